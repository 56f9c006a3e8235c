// The records of the automated Word process and of the Excel guard workbook.
#include "base/codec.h"
#include "services/office_admission.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Converts process identities and the Excel guard's state to and from JSON, refusing whatever does
// not have the exact expected shape. Records start from a live identity through fromIdentity or
// from stored JSON through fromValue, and value writes the form that fromValue reads. For the
// guard, the phase decides whether name and calculation must be absent or present. The stored name
// later builds the object specifier through which verifyBlank questions the workbook, using a
// reader the caller supplies.
constexpr std::string_view kInvalidGuard = "Invalid Excel guard intent";
constexpr std::string_view kInvalidScalar = "Invalid Excel guard scalar";
constexpr std::string_view kNotBlank = "Excel guard is no longer an unchanged unsaved blank";
// Wide enough for the largest scalar calculationCanonical accepts: an eight-byte double takes 12
// base64 characters with padding.
constexpr std::size_t kMaxGuardDataChars = 16;

constexpr std::string_view kPhases[] = {guard_phase::kNotCreated, guard_phase::kCreating, guard_phase::kCreated,
                                        guard_phase::kClosing, guard_phase::kClosed};

// Both halves are required, because a process number alone can be reused by a later process.
// Numbers 0 and 1 are refused.
bool validIdentity(std::optional<std::int32_t> pid, const std::optional<std::string>& launchBits) {
    return pid && *pid >= 2 && launchBits && OfficeAE::validLaunchBits(*launchBits);
}

// The upper bound makes the narrowing cast lossless.
std::optional<std::int32_t> processId(const json::Value& value) {
    auto pid = jsonSigned(value, 2, INT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

bool validLaunchBitsValue(const json::Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr && OfficeAE::validLaunchBits(*text);
}

bool isPhase(std::string_view text) {
    for (std::string_view phase : kPhases) {
        if (phase == text) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- Word

OfficeResult<NativeWordProcessRecord> NativeWordProcessRecord::fromIdentity(std::optional<std::int32_t> pid,
                                                                            const std::optional<std::string>& launchBits) {
    if (!validIdentity(pid, launchBits)) return officeFail(kUnsupported, "Word process identity unavailable");
    return NativeWordProcessRecord{*pid, *launchBits};
}

// Keys are checked first, so the get calls below have something to dereference.
OfficeResult<NativeWordProcessRecord> NativeWordProcessRecord::fromValue(const json::Value& value) {
    if (!hasExactKeys(value, {"pid", "launchBits"})) return officeFail(kUnsupported, "Invalid Word recovery process");
    const auto pid = processId(*value.get("pid"));
    if (!pid || !validLaunchBitsValue(*value.get("launchBits"))) {
        return officeFail(kUnsupported, "Invalid Word recovery process");
    }
    return NativeWordProcessRecord{*pid, *value.get("launchBits")->as_string()};
}

json::Value NativeWordProcessRecord::value() const {
    json::Value v = json::Value::object();
    v["pid"] = pid;
    v["launchBits"] = launchBits;
    return v;
}

// ---------------------------------------------------------------- Excel guard

OfficeResult<NativeExcelGuardRecord> NativeExcelGuardRecord::fromIdentity(std::optional<std::int32_t> pid,
                                                                          const std::optional<std::string>& launchBits) {
    if (!validIdentity(pid, launchBits)) {
        return officeFail(kUnsupported, "Excel process lifecycle identity is unavailable");
    }
    NativeExcelGuardRecord record;
    record.pid = *pid;
    record.launchBits = *launchBits;
    return record;
}

// Checks the fields one at a time and then, at the end, whether their combination fits the phase.
OfficeResult<NativeExcelGuardRecord> NativeExcelGuardRecord::fromValue(const json::Value& value) {
    if (!hasExactKeys(value, {"pid", "launchBits", "phase", "name", "calculation"})) {
        return officeFail(kUnsupported, kInvalidGuard);
    }
    const auto pid = processId(*value.get("pid"));
    const std::string* phase = value.get("phase")->as_string();
    if (!pid || !validLaunchBitsValue(*value.get("launchBits")) || phase == nullptr || !isPhase(*phase)) {
        return officeFail(kUnsupported, kInvalidGuard);
    }
    NativeExcelGuardRecord record;
    record.pid = *pid;
    record.launchBits = *value.get("launchBits")->as_string();
    record.phase = *phase;

    const json::Value& name = *value.get("name");
    if (!name.is_null()) {
        if (name.as_string() == nullptr || !OfficeAE::validBlankName(*name.as_string())) {
            return officeFail(kUnsupported, "Invalid Excel guard name");
        }
        record.name = *name.as_string();
    }

    const json::Value& calculation = *value.get("calculation");
    if (!calculation.is_null()) {
        const auto* entries = calculation.as_array();
        // Exactly four entries, which keeps the indexing by property position below within the
        // array.
        if (entries == nullptr || entries->size() != 4) return officeFail(kUnsupported, "Invalid Excel guard tuple");
        for (const auto& entry : *entries) {
            if (!entry.is_object()) return officeFail(kUnsupported, "Invalid Excel guard tuple");
        }
        CalculationTuple tuple;
        const auto& codes = OfficeAE::calculationProperties();
        // Position matters: entry i must name property i of calculationProperties. A list with the
        // right four entries in another order is refused, and so is a duplicate.
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const json::Value& entry = (*entries)[i];
            if (!hasExactKeys(entry, {"property", "descriptorType", "data"})) return officeFail(kUnsupported, kInvalidScalar);
            const std::string* property = entry.get("property")->as_string();
            const auto type = jsonUnsigned(*entry.get("descriptorType"), UINT32_MAX);
            const std::string* data = entry.get("data")->as_string();
            std::optional<std::string> bytes = data ? strictBase64(*data, kMaxGuardDataChars) : std::nullopt;
            std::optional<AEDesc> desc;
            // A wrong property, bad type number or undecodable data leaves desc empty, so all
            // three end in the same refusal below.
            if (property && *property == codes[i] && type && bytes) {
                desc = AEDesc::fromData(static_cast<AECode>(*type), std::move(*bytes));
            }
            if (!desc) return officeFail(kUnsupported, kInvalidScalar);
            QM_TRY(AEDesc canonical, OfficeAE::calculationCanonical(*desc, codes[i]));
            // Stored data must already be in canonical form. For property 1267, a kTrue descriptor
            // with no data canonicalizes to a kBoolean with one byte, so the two differ and the
            // record is refused.
            if (!OfficeAE::same(canonical, *desc)) return officeFail(kUnsupported, "Noncanonical Excel guard scalar");
            tuple.emplace(std::string(codes[i]), std::move(*desc));
        }
        record.calculation = std::move(tuple);
    }

    const bool early = record.phase == guard_phase::kNotCreated || record.phase == guard_phase::kCreating;
    const bool complete = record.name.has_value() && record.calculation.has_value();
    const bool empty = !record.name && !record.calculation;
    // Name and calculation go together. In the two early phases both must be null; from created
    // onward both must be set. A created record with a name but a null calculation is refused, as
    // is a creating record that already has a name.
    if (early ? !empty : !complete) return officeFail(kUnsupported, "Incomplete Excel guard intent");
    return record;
}

json::Value NativeExcelGuardRecord::value() const {
    json::Value v = json::Value::object();
    v["pid"] = pid;
    v["launchBits"] = launchBits;
    v["phase"] = phase;
    v["name"] = name ? json::Value(*name) : json::Value(nullptr);
    if (calculation) {
        json::Value list = json::Value::array();
        // Walks the fixed property order rather than the map's own, since fromValue checks entries
        // by position.
        for (std::string_view code : OfficeAE::calculationProperties()) {
            auto found = calculation->find(code);
            // A missing property is skipped here, and the shorter list is then refused by
            // fromValue.
            if (found == calculation->end()) continue;
            json::Value entry = json::Value::object();
            entry["property"] = code;
            entry["descriptorType"] = found->second.type;
            entry["data"] = codec::base64_encode(found->second.data);
            list.push_back(std::move(entry));
        }
        v["calculation"] = std::move(list);
    } else {
        // Written as null rather than left out, because fromValue demands all five keys.
        v["calculation"] = nullptr;
    }
    return v;
}

// Without a name there is nothing to address, which is the case in the early phases.
std::optional<AEDesc> NativeExcelGuardRecord::object() const {
    if (!name) return std::nullopt;
    return OfficeAE::object("X141", "name", AEDesc::text(*name), AEDesc::null());
}

// Asks for four properties in turn and stops at the first failed read or mismatch. Errors from the
// reader pass through unchanged.
OfficeResult<void> NativeExcelGuardRecord::verifyBlank(const PropertyRead& read) const {
    const auto workbook = object();
    if (!workbook) return officeFail(kUnsupported, "Excel guard ownership is unconfirmed");
    QM_TRY(AEDesc shown, read(OfficeAE::property("pnam", *workbook)));
    // textValue yields nothing for a descriptor that is not valid text, and an empty optional
    // differs from any string, so an unreadable reply counts as a mismatch.
    if (OfficeAE::textValue(shown) != *name) return officeFail(kUnsupported, "Excel guard name changed");
    QM_TRY(AEDesc path, read(OfficeAE::property("1289", *workbook)));
    if (OfficeAE::textValue(path) != std::string()) return officeFail(kUnsupported, kNotBlank);
    QM_TRY(AEDesc fullName, read(OfficeAE::property("1773", *workbook)));
    if (OfficeAE::textValue(fullName) != *name) return officeFail(kUnsupported, kNotBlank);
    QM_TRY(AEDesc saved, read(OfficeAE::property("1842", *workbook)));
    // An undecodable boolean is an empty optional, which is unequal to true and therefore refused.
    if (OfficeAE::booleanForm(saved) != true) return officeFail(kUnsupported, kNotBlank);
    return {};
}

}  // namespace quillmere::production
