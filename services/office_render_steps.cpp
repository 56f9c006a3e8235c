// The render's local steps: events with their time-outs and process checks,
// document and sheet inventories, Excel's startup folders, the safety
// preferences and the guard workbook.
#include <chrono>
#include <set>

#include "base/unicode.h"
#include "services/office_render_service.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Gate before any number is read from a reply: other types, such as text or a missing value, are
// not coerced. documentCount also uses it to decide whether Word needs to be asked a second time.
bool isIntegerType(AECode type) {
    return type == ae::kLong || type == ae::kShort || type == ae::kMagnitude || type == ae::kComp;
}

// An integer reply as a non-negative 32-bit value.
std::optional<std::int32_t> nonNegative(const AEDesc& reply) {
    if (!isIntegerType(reply.type)) return std::nullopt;
    // An unreadable value and a negative one give the same empty result, so callers have one
    // failure to handle. Zero passes, because an empty inventory is a valid answer.
    const auto v = OfficeAE::longValue(reply);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

// In Apple events a null descriptor as container or direct object stands for the application
// itself.
AEDesc theApplication() { return AEDesc::null(); }

}  // namespace

// ---------------------------------------------------------------- events

OfficeResult<double> NativeOfficeRender::eventTimeout(CleanupDeadline until) const {
    // With no clean-up deadline the event belongs to the request and gets the engine's time.
    // Otherwise a deadline 5 s away gives 2.0, one 0.7 s away gives 0.7, and one reached or passed
    // refuses the event before it is sent.
    if (!until) return remaining();
    const auto left = std::chrono::duration<double>(*until - host.uptime()).count();
    if (left <= 0) return officeFail(kTimeout, "Office cleanup deadline expired", true);
    return std::min(left, 2.0);
}

// Exactly one running process may carry the bundle identifier: with two, the answer is false even
// if one of them matches. The launch bits are compared besides the pid because the system can give
// a pid to a later process.
bool NativeOfficeRender::sameProcess(std::int32_t pid, const std::string& launchBits) const {
    const auto running = host.running(bundleIdentifier(application));
    if (running.size() != 1) return false;
    const auto& only = running.front();
    return !only.terminated && only.pid == pid && launchBitsOf(only) == launchBits;
}

// Every event of this file except those of makeOwnedBlank goes out here. The Word identity is
// checked before each event once wordProcess is set; for Excel the callers place sameExcelProcess
// around their steps instead.
OfficeResult<AEDesc> NativeOfficeRender::send(std::string_view eventClass, std::string_view eventId,
                                              const std::vector<AEItem>& parameters, CleanupDeadline until) {
    QM_TRY(double timeout, eventTimeout(until));
    if (!events) return officeFail(kUnsupported, "Office connection unavailable");
    if (wordProcess && !sameProcess(wordProcess->pid, wordProcess->launchBits)) {
        return officeFail(kUnsupported, "Word process changed", preferencesTouched);
    }
    auto reply = events->send(OfficeAE::code(eventClass), OfficeAE::code(eventId), parameters, timeout);
    if (!reply) {
        // An error that is not Office's own says nothing about whether the event was carried out.
        // It is therefore recorded as uncertain and replaced by a general message, while a native
        // error is passed on as it came.
        if (!reply.error().isNative()) {
            completionUncertain = true;
            return officeFail(kInaccessible, "Office event completion is unconfirmed", true);
        }
        // The flag is sticky: a certain error after an uncertain one leaves it set, and a
        // successful event does not clear it here.
        completionUncertain = completionUncertain || reply.error().uncertain;
        return err(std::move(reply.error()));
    }
    return std::move(reply).value();
}

OfficeResult<AEDesc> NativeOfficeRender::get(const AEDesc& specifier, CleanupDeadline until) {
    return send("core", "getd", {{ae::kDirectObject, specifier}}, until);
}

// The reply is dropped, so success means only that the event returned without error. Callers that
// depend on the new value read it back with get.
OfficeResult<void> NativeOfficeRender::set(const AEDesc& specifier, const AEDesc& value, CleanupDeadline until) {
    QM_TRY_VOID(send("core", "setd", {{ae::kDirectObject, specifier}, {fourCC("data"), value}}, until));
    return {};
}

// The returned function holds this object's address and must not outlive it. It carries the
// deadline rather than a fixed time-out, so each read gets only the time still left at that
// moment.
NativeExcelGuardRecord::PropertyRead NativeOfficeRender::propertyRead(CleanupDeadline until) {
    return [this, until](const AEDesc& specifier) { return get(specifier, until); };
}

// ---------------------------------------------------------------- inventory

OfficeResult<std::int32_t> NativeOfficeRender::documentCount(CleanupDeadline until) {
    const std::string_view documentClass = word() ? "docu" : "X141";
    const AEDesc kind = AEDesc::typeCode(OfficeAE::code(documentClass));
    QM_TRY(AEDesc reply, send("core", "cnte", {{ae::kDirectObject, theApplication()}, {fourCC("kocl"), kind}}, until));
    // Excel has no second form of the question: strictCount alone decides whether its reply is a
    // count.
    if (!word()) return OfficeAE::strictCount(reply);
    // Only a reply of a non-integer type leads to the second question. A negative integer does
    // not; it fails the check below.
    if (!isIntegerType(reply.type)) {
        // Every document, counted by itself: '----' alone.
        QM_TRY(reply, send("core", "cnte", {{ae::kDirectObject, OfficeAE::objects("docu")}}, until));
    }
    const auto count = nonNegative(reply);
    if (!count) return officeFail(kInaccessible, "Office document inventory was not confirmed", preferencesTouched);
    return *count;
}

// The document reference is dereferenced unchecked, so the target has to be open and stored in
// `document` before this is called.
OfficeResult<std::int32_t> NativeOfficeRender::sheetCount(std::string_view sheetClass) {
    QM_TRY(AEDesc reply, send("core", "cnte",
                              {{ae::kDirectObject, *document},
                               {fourCC("kocl"), AEDesc::typeCode(OfficeAE::code(sheetClass))}}));
    const auto count = nonNegative(reply);
    if (!count) return officeFail(kUnsupported, "Excel workbook sheet inventory was not confirmed");
    return *count;
}

OfficeResult<std::vector<std::string>> NativeOfficeRender::workbookSheets() {
    constexpr std::string_view kRefused =
        "Excel requires only visible ordinary worksheets; named selection requires one physical worksheet";
    constexpr std::string_view kUnconfirmed = "Excel worksheet names or visibility were not confirmed";
    const bool visible = request.policy.sheets && request.policy.sheets->kind == "visible";

    // The total is compared with the two specific counts, so a sheet of another kind shows up as a
    // difference. With three sheets of which one is a chart, n is 3 and worksheets is 2, and the
    // workbook is refused.
    QM_TRY(std::int32_t n, sheetCount("X128"));
    if (n < 1 || n > 256) return officeFail(kUnsupported, kRefused);
    QM_TRY(std::int32_t worksheets, sheetCount("XwSH"));
    if (worksheets != n) return officeFail(kUnsupported, kRefused);
    QM_TRY(std::int32_t charts, sheetCount("XcSH"));
    // Unless the policy asks for the visible sheets, the workbook must hold exactly one sheet.
    if (charts != 0 || (!visible && n != 1)) return officeFail(kUnsupported, kRefused);

    std::vector<std::string> names;
    std::set<std::string> seen;
    // Object indexes in Apple events start at 1, so the loop runs from 1 to n inclusive.
    for (std::int32_t i = 1; i <= n; ++i) {
        const AEDesc sheet = OfficeAE::object("XwSH", "indx", AEDesc::int32(i), *document);
        QM_TRY(AEDesc name, get(OfficeAE::property("pnam", sheet)));
        QM_TRY(AEDesc shown, get(OfficeAE::property("pvis", sheet)));
        const auto text = OfficeAE::textValue(name);
        // Names are compared in lower case for duplicates, so "Data" and "DATA" in one workbook
        // are refused, while the list keeps the original spelling. The visibility must equal this
        // one enumerated value; any other reply fails.
        if (!text || !isSheetName(*text) || !seen.insert(unicode::full_lower(*text)).second ||
            !OfficeAE::same(shown, AEDesc::enumerated(0x0270FFFF))) {
            return officeFail(kUnsupported, kUnconfirmed);
        }
        names.push_back(*text);
    }
    // Here n is 1, so the requested list has to hold exactly that one name, in the same spelling
    // and case.
    if (!visible && (!request.policy.sheets->names || names != *request.policy.sheets->names)) {
        return officeFail(kUnsupported, "Excel worksheet does not match the requested name");
    }
    return names;
}

// It asks the host and sends no event, so it uses none of an event's time-out. A missing guard
// record fails too, which lets callers dereference `guard` after it has succeeded.
OfficeResult<void> NativeOfficeRender::sameExcelProcess() const {
    if (!guard) return officeFail(kUnsupported, "Excel guard process identity unavailable");
    if (!sameProcess(guard->pid, guard->launchBits)) return officeFail(kUnsupported, "Excel guard process changed", true);
    return {};
}

// Takes the first reading of Excel's two startup paths and keeps it in `startup`, the baseline
// that validateStartup checks later replies against. It needs the process identity in `guard`
// beforehand.
OfficeResult<void> NativeOfficeRender::admitStartup() {
    QM_TRY_VOID(sameExcelProcess());
    QM_TRY(AEDesc path, get(OfficeAE::property("1310", theApplication())));
    QM_TRY(AEDesc alternate, get(OfficeAE::property("1202", theApplication())));
    QM_TRY(startup, NativeOfficeAdmission::ExcelStartup::create(path, alternate, host));
    // The count comes last so that a workbook opened while the paths were being read and admitted
    // is noticed.
    QM_TRY(std::int32_t count, documentCount());
    if (count != 0) return officeFail(kUnsupported, "Excel inventory changed during startup admission");
    return {};
}

// Both paths are read again and checked against the admitted ones. The process check stands on
// both sides of the reads, so replies from an Excel that was replaced in between are not accepted.
OfficeResult<void> NativeOfficeRender::validateStartup() {
    if (!startup) return officeFail(kUnsupported, "Excel startup admission unavailable");
    QM_TRY_VOID(sameExcelProcess());
    QM_TRY(AEDesc path, get(OfficeAE::property("1310", theApplication())));
    QM_TRY(AEDesc alternate, get(OfficeAE::property("1202", theApplication())));
    QM_TRY_VOID(startup->validate(path, alternate, host));
    return sameExcelProcess();
}

// ---------------------------------------------------------------- safety preferences

OfficeResult<void> NativeOfficeRender::snapshotPreferences() {
    // Runs before anything is switched. Each value is stored in the form OfficeAE::preference
    // gives for its target, so the comparisons made later by `same` compare like with like.
    snapshot.clear();
    for (const auto& row : OfficeAE::safetyPreferences(application)) {
        QM_TRY(AEDesc value, get(row.property));
        QM_TRY(AEDesc previous, OfficeAE::preference(value, row.target));
        snapshot.push_back({row.property, std::move(previous), row.target});
    }
    return {};
}

OfficeResult<void> NativeOfficeRender::applyPreferences() {
    // Set before the first write, because restorePreferences returns early while it is false. If
    // the second of three writes failed and this were still false, the first would stay switched.
    preferencesTouched = true;
    // The journal is saved before each write, not once for the loop, so no preference changes
    // without a successful save just ahead of it. The value is then read back, since a set that
    // returned does not prove that it took effect.
    for (const auto& triple : snapshot) {
        stage = std::string(journal_stage::kSecuritySetup);
        QM_TRY_VOID(saveJournal());
        QM_TRY_VOID(set(triple.property, triple.target));
        QM_TRY(AEDesc value, get(triple.property));
        QM_TRY(AEDesc form, OfficeAE::preference(value, triple.target));
        if (!OfficeAE::same(form, triple.target)) return officeFail(kUnsupported, "Office safety policy could not be confirmed");
    }
    // Preferences are switched with nothing open; a document that appeared meanwhile may have been
    // opened under the old settings, so the step fails.
    QM_TRY(std::int32_t count, documentCount());
    if (count != 0) return officeFail(kUnsupported, "Office documents changed during safety setup", true);
    return {};
}

// Compares with the target values, not the previous ones: the protective settings must still be in
// force when closeGuard sends its close event.
OfficeResult<void> NativeOfficeRender::verifyAppliedExcelSafety(CleanupDeadline until) {
    QM_TRY_VOID(sameExcelProcess());
    for (const auto& triple : snapshot) {
        QM_TRY(AEDesc value, get(triple.property, until));
        QM_TRY(AEDesc form, OfficeAE::preference(value, triple.target));
        if (!OfficeAE::same(form, triple.target)) {
            return officeFail(kUnsupported, "Excel safety controls changed before close", true);
        }
    }
    return sameExcelProcess();
}

// Restoring the old settings is allowed only while no workbook is open. The count lies between two
// process checks so that a zero from a newly started Excel does not pass.
OfficeResult<void> NativeOfficeRender::idleExcelSafetyFence(CleanupDeadline until) {
    QM_TRY_VOID(sameExcelProcess());
    QM_TRY(std::int32_t count, documentCount(until));
    if (count != 0) return officeFail(kUnsupported, "Excel safety restoration requires zero workbooks", true);
    return sameExcelProcess();
}

// Word's preferences go back in snapshot order, Excel's in the fixed order of the three codes
// below. The function can be repeated: a preference that already has its previous value is only
// read.
OfficeResult<void> NativeOfficeRender::restorePreferences(CleanupDeadline until) {
    std::vector<const PreferenceTriple*> order;
    if (word()) {
        for (const auto& triple : snapshot) order.push_back(&triple);
    } else {
        for (std::string_view code : {"1203", "Xaso", "1331"}) {
            const AEDesc property = OfficeAE::property(code, theApplication());
            for (const auto& triple : snapshot) {
                if (OfficeAE::same(triple.property, property)) {
                    order.push_back(&triple);
                    break;
                }
            }
        }
        // Checked before any write, so an incomplete Excel snapshot changes nothing. It also comes
        // before the preferencesTouched test and therefore fails even when no preference was
        // switched.
        if (order.size() != 3) return officeFail(kUnsupported, "Excel safety preferences are incomplete", true);
    }
    if (!preferencesTouched) return {};
    auto formOf = [&](const PreferenceTriple& triple) -> OfficeResult<AEDesc> {
        QM_TRY(AEDesc value, get(triple.property, until));
        return OfficeAE::preference(value, triple.target);
    };
    for (const PreferenceTriple* triple : order) {
        if (!word()) QM_TRY_VOID(idleExcelSafetyFence(until));
        QM_TRY(AEDesc now, formOf(*triple));
        // Suppose the previous value was 1 and the target 3. Reading 3 writes 1 back; reading 1
        // writes nothing; reading 2 means that someone else changed it, and that choice is left
        // alone. Where previous and target are equal there is nothing to write.
        if (OfficeAE::same(now, triple->target) && !OfficeAE::same(now, triple->previous)) {
            if (!word()) QM_TRY_VOID(idleExcelSafetyFence(until));
            QM_TRY_VOID(set(triple->property, triple->previous, until));
        } else if (!OfficeAE::same(now, triple->previous)) {
            return officeFail(kInaccessible, "Office preference changed concurrently; restoration paused", true);
        }
        QM_TRY(AEDesc back, formOf(*triple));
        if (!OfficeAE::same(back, triple->previous)) {
            return officeFail(kInaccessible, "Office preference restoration unconfirmed", true);
        }
        if (!word()) QM_TRY_VOID(idleExcelSafetyFence(until));
    }
    if (word()) return {};
    // A second pass over all of them, since the check inside the loop cannot notice that an
    // earlier preference changed while a later one was being written.
    for (const auto& triple : snapshot) {
        QM_TRY_VOID(idleExcelSafetyFence(until));
        QM_TRY(AEDesc back, formOf(triple));
        if (!OfficeAE::same(back, triple.previous)) {
            return officeFail(kInaccessible, "Excel final safety restoration readback failed", true);
        }
    }
    return idleExcelSafetyFence(until);
}

// ---------------------------------------------------------------- the guard workbook

OfficeResult<void> NativeOfficeRender::createGuard() {
    // Besides checking the startup paths this proves that `guard` is set, which the next lines
    // rely on.
    QM_TRY_VOID(validateStartup());
    guard->phase = std::string(guard_phase::kCreating);
    stage = std::string(journal_stage::kCreatingGuard);
    // The intent is saved before Excel is asked for a workbook, so a stop during creation leaves a
    // journal that says one may exist.
    QM_TRY_VOID(saveJournal());
    if (!events) return officeFail(kUnsupported, "Excel connection unavailable");
    // Time and process identity are passed as functions so they can be asked afresh during the
    // creation, and the progress goes into the member `blank`, which outlives a failed call.
    QM_TRY(std::string name, makeOwnedBlank(*events, [this] { return remaining(); },
                                            [this] { return sameExcelProcess(); }, blank));
    QM_TRY_VOID(validateStartup());

    if (!guard) return officeFail(kUnsupported, "Excel guard intent unavailable");
    // The name joins the journal together with the calculation and the
    // phase "created": a journal of phase "creating" names no guard.
    NativeExcelGuardRecord named = *guard;
    named.name = name;
    const auto read = propertyRead();
    QM_TRY_VOID(named.verifyBlank(read));
    // The calculation settings are read twice and must agree, because the first reading becomes
    // the baseline of every later verifyExcelGuard. A baseline that was still changing would make
    // those checks fail without cause.
    QM_TRY(CalculationTuple first, readCalculation(read));
    QM_TRY(CalculationTuple second, readCalculation(read));
    QM_TRY(std::int32_t count, documentCount());
    if (!OfficeAE::calculationMatches(first, second)) {
        return officeFail(kUnsupported, "Excel guard calculation baseline is unstable", true);
    }
    if (count != 1) return officeFail(kUnsupported, "Excel guard workbook inventory is not one", true);
    QM_TRY_VOID(sameExcelProcess());
    // The record is filled in only after all checks on the copy have passed; until then it still
    // describes a guard without a name.
    guard->name = name;
    guard->calculation = std::move(first);
    guard->phase = std::string(guard_phase::kCreated);
    stage = std::string(journal_stage::kCapturedGuard);
    QM_TRY_VOID(saveJournal());
    return verifyExcelGuard(1, {});
}

// `count` is the number of open workbooks expected, the guard included, so 1 means the guard
// alone. Counts and process checks enclose the other reads, so a workbook opened or closed
// meanwhile fails the check.
OfficeResult<void> NativeOfficeRender::verifyExcelGuard(std::int32_t count, CleanupDeadline until) {
    constexpr std::string_view kInventory = "Excel owned-workbook inventory changed";
    if (!guard || !guard->calculation) return officeFail(kUnsupported, "Excel guard tuple unavailable", true);
    QM_TRY_VOID(sameExcelProcess());
    QM_TRY(std::int32_t before, documentCount(until));
    if (before != count) return officeFail(kUnsupported, kInventory, true);
    const auto read = propertyRead(until);
    QM_TRY_VOID(guard->verifyBlank(read));
    QM_TRY(CalculationTuple now, readCalculation(read));
    if (!OfficeAE::calculationMatches(now, *guard->calculation)) {
        return officeFail(kUnsupported, "Excel calculation tuple changed; no calculation settings were written", true);
    }
    // Once the target is open it has to be the request's own document and still read-only. A reply
    // with no boolean form fails just like false.
    if (documentOpened) {
        QM_TRY_VOID(verifyDocument(until));
        if (!document) return officeFail(kUnsupported, "Excel target read-only state changed", true);
        QM_TRY(AEDesc readOnly, get(OfficeAE::property("1830", *document), until));
        auto form = OfficeAE::calculationCanonical(readOnly, "1267");
        if (!form || !OfficeAE::same(*form, AEDesc::boolean(true))) {
            return officeFail(kUnsupported, "Excel target read-only state changed", true);
        }
    }
    // The input file is looked at without following a link and must still match the proof; a link
    // put in its place would not.
    if (inputProof) {
        auto look = lstatNoFollow(paths.input);
        if (!look) return officeFail(kUnsupported, "Office recovery input is missing or inaccessible");
        if (!inputProof->matches(*look)) return officeFail(kUnsupported, "Office recovery input proof differs; retained");
    }
    QM_TRY(std::int32_t after, documentCount(until));
    if (after != count) return officeFail(kUnsupported, kInventory, true);
    return sameExcelProcess();
}

// Closing follows a strict order: prove the guard, prove the safety settings, journal the intent,
// close, confirm, journal the result. A failure at any step leaves the phase at the last one set,
// so the journal does not claim a closure that was not seen.
OfficeResult<void> NativeOfficeRender::closeGuard(CleanupDeadline until) {
    QM_TRY_VOID(verifyExcelGuard(1, until));
    QM_TRY_VOID(verifyAppliedExcelSafety(until));
    guard->phase = std::string(guard_phase::kClosing);
    stage = std::string(journal_stage::kClosingGuard);
    QM_TRY_VOID(saveJournal());
    const auto workbook = guard->object();
    if (!workbook) return officeFail(kUnsupported, "Excel guard close reference unavailable", true);
    // The guard is closed without saving. The code "no  " needs its two trailing spaces to make up
    // four characters.
    QM_TRY_VOID(send("core", "clos", {{ae::kDirectObject, *workbook}, {fourCC("savo"), AEDesc::enumerated(fourCC("no  "))}},
                     until));
    // The process is checked before the count, because an Excel that quit and started again would
    // also report zero workbooks.
    QM_TRY_VOID(sameExcelProcess());
    QM_TRY(std::int32_t count, documentCount(until));
    if (count != 0) return officeFail(kUnsupported, "Excel guard closure is unconfirmed", true);
    guard->phase = std::string(guard_phase::kClosed);
    stage = std::string(journal_stage::kClosedGuard);
    return saveJournal();
}

}  // namespace quillmere::production
