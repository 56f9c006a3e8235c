// The Excel guard workbook: typed counts, creation and proof of the blank.
#include "services/excel_guard.h"

namespace quillmere::production {
namespace {

using status_word::kUnsupported;

const AECode kCore = fourCC("core");

// The container is null, meaning the application itself, so this names its first workbook by
// position.
AEDesc workbookOne() { return OfficeAE::object("X141", "indx", AEDesc::int32(1), AEDesc::null()); }

OfficeResult<AEDesc> readProperty(NativeOfficeEvents& events, std::string_view code, const AEDesc& of,
                                  double timeout) {
    return events.send(kCore, fourCC("getd"), {{ae::kDirectObject, OfficeAE::property(code, of)}}, timeout);
}

bool isCountType(AECode type) {
    return type == ae::kLong || type == ae::kShort || type == ae::kMagnitude || type == ae::kComp;
}

// The expected value in the reply's own type.
std::optional<AEDesc> countAs(AECode type, std::int32_t expected) {
    if (type == ae::kLong) return AEDesc::int32(expected);
    if (type == ae::kShort) return AEDesc::int16(static_cast<std::int16_t>(expected));
    if (type == ae::kMagnitude) return AEDesc::uint32(static_cast<std::uint32_t>(expected));
    if (type == ae::kComp) return AEDesc::int64(expected);
    return std::nullopt;
}

}  // namespace

OfficeResult<AEDesc> workbookCount(NativeOfficeEvents& events, double timeoutSeconds) {
    return events.send(kCore, fourCC("cnte"),
                       {{ae::kDirectObject, AEDesc::null()}, {fourCC("kocl"), AEDesc::typeCode(fourCC("X141"))}},
                       timeoutSeconds);
}

bool workbookCountMatches(const AEDesc& reply, std::int32_t expected) {
    // The unsigned cast makes one test cover both ends of the range: -1 becomes 4294967295 and is
    // refused along with 3 and above.
    if (static_cast<std::uint32_t>(expected) > 2 || !isCountType(reply.type)) return false;
    const auto as = countAs(reply.type, expected);
    return as && OfficeAE::same(*as, reply);
}

bool createdBlankReferenceValid(const AEDesc& reply) {
    // Four items together with the four keys found below leave no room for an extra or repeated
    // key.
    if (reply.type != ae::kObjectSpecifier || reply.items.size() != 4) return false;
    const AEDesc* want = reply.item(fourCC("want"));
    const AEDesc* from = reply.item(fourCC("from"));
    const AEDesc* form = reply.item(fourCC("form"));
    const AEDesc* seld = reply.item(fourCC("seld"));
    if (!want || !from || !form || !seld) return false;
    if (!OfficeAE::same(*want, AEDesc::typeCode(fourCC("X141"))) || !OfficeAE::same(*from, AEDesc::null())) return false;
    // Only position 1 is accepted, because the new workbook has to be the sole one open.
    if (OfficeAE::same(*form, AEDesc::enumerated(fourCC("indx")))) return OfficeAE::same(*seld, AEDesc::int32(1));
    if (OfficeAE::same(*form, AEDesc::enumerated(fourCC("name")))) {
        const auto name = OfficeAE::textValue(*seld);
        return name && OfficeAE::validBlankName(*name);
    }
    return false;
}

// An empty path and a full name equal to the bare name show that the workbook has no place on
// disk, and saved must read as true, meaning no unsaved changes. A reply that does not decode as
// text or as a boolean fails the proof.
bool ownedBlankProof(const AEDesc& name, const AEDesc& path, const AEDesc& fullName, const AEDesc& saved,
                     std::string_view expectedName) {
    if (!OfficeAE::validBlankName(expectedName)) return false;
    const auto shown = OfficeAE::textValue(name);
    const auto location = OfficeAE::textValue(path);
    const auto full = OfficeAE::textValue(fullName);
    return shown && *shown == expectedName && location && location->empty() && full && *full == expectedName &&
           OfficeAE::booleanForm(saved) == true;
}

OfficeResult<CalculationTuple> readCalculation(const std::function<OfficeResult<AEDesc>(const AEDesc&)>& read) {
    CalculationTuple tuple;
    for (std::string_view code : OfficeAE::calculationProperties()) {
        // A failed read or conversion returns at once, so the caller gets a complete tuple or
        // none.
        QM_TRY(AEDesc value, read(OfficeAE::property(code, AEDesc::null())));
        QM_TRY(AEDesc canonical, OfficeAE::calculationCanonical(value, code));
        tuple.emplace(std::string(code), std::move(canonical));
    }
    return tuple;
}

OfficeResult<std::string> makeOwnedBlank(NativeOfficeEvents& events, const EventTimeout& timeout,
                                         const ProcessConfirmation& confirmProcess, BlankCreationProgress& progress) {
    // The timeout is asked for again before each event, so a budget that runs down over the
    // sequence is honoured, and an exhausted one can stop it between events.
    auto count = [&]() -> OfficeResult<AEDesc> {
        QM_TRY(double seconds, timeout());
        return workbookCount(events, seconds);
    };
    auto read = [&](std::string_view code) -> OfficeResult<AEDesc> {
        QM_TRY(double seconds, timeout());
        return readProperty(events, code, workbookOne(), seconds);
    };
    constexpr std::string_view kNotZero = "Blank creation requires exactly zero workbooks";

    QM_TRY_VOID(confirmProcess());
    // Zero is counted twice, with the process confirmed before, between and after, so a workbook
    // appearing or a process being replaced in between stops the creation.
    QM_TRY(AEDesc before, count());
    if (!workbookCountMatches(before, 0)) return officeFail(kUnsupported, kNotZero);
    QM_TRY_VOID(confirmProcess());
    QM_TRY(AEDesc again, count());
    if (!workbookCountMatches(again, 0)) return officeFail(kUnsupported, kNotZero);
    QM_TRY_VOID(confirmProcess());

    QM_TRY(double seconds, timeout());
    // Set before sending, not after: if the send fails or times out, Excel may still have made the
    // workbook, and requested without proven tells the caller so. A failing timeout call just
    // above leaves it false, since nothing was sent.
    progress.requested = true;
    QM_TRY(AEDesc created, events.send(kCore, fourCC("crel"), {{fourCC("kocl"), AEDesc::typeCode(fourCC("X141"))}},
                                       seconds));
    // From here the refusals pass true, marking the outcome as uncertain because a workbook may
    // now exist.
    if (!createdBlankReferenceValid(created)) return officeFail(kUnsupported, "Created blank reference is unconfirmed", true);

    QM_TRY_VOID(confirmProcess());
    QM_TRY(AEDesc one, count());
    if (!workbookCountMatches(one, 1)) return officeFail(kUnsupported, "Created blank inventory is unconfirmed", true);
    QM_TRY(AEDesc shown, read("pnam"));
    const auto name = OfficeAE::textValue(shown);
    if (!name || !OfficeAE::validBlankName(*name)) {
        return officeFail(kUnsupported, "Created blank name is unconfirmed", true);
    }
    // A reply by name must agree with what workbook 1 calls itself: a reply of "Book2" while the
    // inventory shows "Book3" is refused. A reply by position carries no name to compare. Both
    // items are known to exist from createdBlankReferenceValid.
    if (OfficeAE::same(*created.item(fourCC("form")), AEDesc::enumerated(fourCC("name"))) &&
        OfficeAE::textValue(*created.item(fourCC("seld"))) != *name) {
        return officeFail(kUnsupported, "Created blank reply and inventory differ", true);
    }
    QM_TRY(AEDesc path, read("1289"));
    QM_TRY(AEDesc fullName, read("1773"));
    QM_TRY(AEDesc saved, read("1842"));
    constexpr std::string_view kOwnership = "Created blank ownership is unconfirmed";
    if (!ownedBlankProof(shown, path, fullName, saved, *name)) return officeFail(kUnsupported, kOwnership, true);
    // The properties were read one event at a time from whichever workbook was first, so the count
    // is repeated to catch another being opened meanwhile.
    QM_TRY(AEDesc still, count());
    if (!workbookCountMatches(still, 1)) return officeFail(kUnsupported, kOwnership, true);
    QM_TRY_VOID(confirmProcess());
    // Set last, once the process has also been confirmed again; an earlier return leaves it false.
    progress.proven = true;
    return *name;
}

}  // namespace quillmere::production
