// The recovery journal: the content one write records and the strict reader.
#include <algorithm>

#include "base/codec.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "services/office_admission.h"

namespace quillmere::production {
namespace {

using namespace status_word;
namespace st = journal_stage;

// One text covers an empty or oversized journal, a non-object root, a missing base key and a badly
// shaped common field, so a caller cannot tell these apart by message.
constexpr std::string_view kInvalidJournal = "Unknown or invalid Office recovery journal";
constexpr std::string_view kUnvalidatedPreference = "Unvalidated recovery preference";
// Limit handed to strictBase64 for the property specifier. The previous value gets the much
// smaller limit below, because it can only be a scalar of at most 8 bytes.
constexpr std::size_t kMaxPropertyChars = 4096;
constexpr std::size_t kMaxPreviousChars = 64;

// Used for Word versions 1 and 3. It has the page counting stage, which the version 6 list drops
// in favour of the three Word PDF stages.
constexpr std::string_view kWordLegacyStages[] = {st::kValidated,    st::kSecuritySetup,      st::kOpeningCopy,
                                                  st::kRepaginating, st::kCountingPages,      st::kClosingAndRestoring,
                                                  st::kCleanupPending};
constexpr std::string_view kWordStages[] = {st::kValidated,       st::kSecuritySetup,      st::kOpeningCopy,
                                            st::kRepaginating,    st::kClosingAndRestoring, st::kCleanupPending,
                                            st::kExportingWordPdf, st::kCapturedWordPdf,    st::kCopiedWordPdf};
constexpr std::string_view kExcelFirstStages[] = {st::kValidated,          st::kSecuritySetup,  st::kOpeningCopy,
                                                  st::kValidatingScope,    st::kExportingVisible, st::kClosingAndRestoring,
                                                  st::kCleanupPending};
// Version 2 starts at the export, so none of the preparation stages are accepted for it.
constexpr std::string_view kExcelExportStages[] = {st::kExportingWorkbookPdf, st::kCapturedWorkbookPdf,
                                                   st::kCopiedWorkbookPdf, st::kClosingAndRestoring, st::kCleanupPending};
// Shared by Excel versions 3 and 4. The four guard stages in it are valid only for version 4, and
// read() refuses them for version 3 in a separate step.
constexpr std::string_view kExcelStages[] = {st::kValidated,         st::kSecuritySetup,         st::kCreatingGuard,
                                             st::kCapturedGuard,     st::kClosingGuard,          st::kClosedGuard,
                                             st::kOpeningCopy,       st::kValidatingScope,       st::kExportingWorkbookPdf,
                                             st::kCapturedWorkbookPdf, st::kCopiedWorkbookPdf, st::kClosingAndRestoring,
                                             st::kCleanupPending};
constexpr std::string_view kGuardStages[] = {st::kCreatingGuard, st::kCapturedGuard, st::kClosingGuard, st::kClosedGuard};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Expects a pair that extraKeys has already accepted. It refuses nothing itself: Word version 2,
// for example, would simply get the legacy list. The span points at the constant arrays above, so
// it stays valid after the return.
std::span<const std::string_view> stagesOf(NativeOfficeApplication application, std::int64_t version) {
    if (application == NativeOfficeApplication::word) {
        if (version == 6) return kWordStages;
        return kWordLegacyStages;
    }
    if (version == 1) return kExcelFirstStages;
    if (version == 2) return kExcelExportStages;
    return kExcelStages;
}

// The stages a guard phase allows (version 4).
bool phaseAllows(std::string_view phase, std::string_view stage) {
    static constexpr std::string_view kNotCreated[] = {st::kValidated, st::kSecuritySetup, st::kClosingAndRestoring,
                                                       st::kCleanupPending};
    static constexpr std::string_view kCreating[] = {st::kCreatingGuard, st::kCleanupPending};
    static constexpr std::string_view kCreated[] = {st::kCapturedGuard,        st::kOpeningCopy,
                                                    st::kValidatingScope,      st::kExportingWorkbookPdf,
                                                    st::kCapturedWorkbookPdf,  st::kCopiedWorkbookPdf,
                                                    st::kClosingAndRestoring,  st::kCleanupPending};
    static constexpr std::string_view kClosing[] = {st::kClosingGuard, st::kCleanupPending};
    static constexpr std::string_view kClosed[] = {st::kClosedGuard, st::kCleanupPending};
    if (phase == guard_phase::kNotCreated) return among(kNotCreated, stage);
    if (phase == guard_phase::kCreating) return among(kCreating, stage);
    if (phase == guard_phase::kCreated) return among(kCreated, stage);
    if (phase == guard_phase::kClosing) return among(kClosing, stage);
    if (phase == guard_phase::kClosed) return among(kClosed, stage);
    // A phase that matches none of the five allows no stage, so the journal is refused.
    return false;
}

// The keys beside the seven common ones for (version, application); none
// when the pair is refused.
std::optional<std::vector<std::string_view>> extraKeys(std::int64_t version, NativeOfficeApplication application) {
    const bool word = application == NativeOfficeApplication::word;
    switch (version) {
        case 1: return std::vector<std::string_view>{};
        case 2:
            if (word) return std::nullopt;
            return std::vector<std::string_view>{"export"};
        case 3:
            if (word) return std::vector<std::string_view>{"inputProof"};
            return std::vector<std::string_view>{"inputProof", "export"};
        case 4:
            if (word) return std::nullopt;
            return std::vector<std::string_view>{"inputProof", "export", "excelGuard"};
        case 6:
            if (!word) return std::nullopt;
            return std::vector<std::string_view>{"inputProof", "export", "wordProcess"};
        default: return std::nullopt;
    }
}

// The size of this array is part of the exact member count in read(), so adding a key here makes
// journals without it unreadable.
constexpr std::string_view kBaseKeys[] = {"version",     "requestId",   "stage",   "inputCopy",
                                          "preferences", "application", "ownerPID"};

// The size of the data of a previous value's scalar type; none for other types.
std::optional<std::size_t> scalarSize(AECode type) {
    switch (type) {
        case ae::kEnumerated:
        case ae::kLong:
        case ae::kMagnitude: return 4;
        case ae::kShort: return 2;
        case ae::kComp: return 8;
        case ae::kBoolean: return 1;
        // These two types carry the value in the type code itself, so their data must be zero
        // bytes long.
        case ae::kTrue:
        case ae::kFalse: return 0;
        default: return std::nullopt;
    }
}

// The target is not written, so the reader has to take it from its own expected preference. The
// four keys must stay in step with the exact set that readPreference demands. Base64 lets
// arbitrary descriptor bytes travel as JSON text.
json::Value preferenceEntry(const PreferenceTriple& triple) {
    json::Value v = json::Value::object();
    v["propertyType"] = triple.property.type;
    v["property"] = codec::base64_encode(triple.property.data);
    v["previousType"] = triple.previous.type;
    v["previous"] = codec::base64_encode(triple.previous.data);
    return v;
}

// One preference entry against the expected preferences not matched yet.
OfficeResult<PreferenceTriple> readPreference(const json::Value& entry, const std::vector<SafetyPreference>& expected,
                                              std::vector<bool>& matched) {
    // This check comes first because the lookups below dereference the result of get() without
    // testing it.
    if (!hasExactKeys(entry, {"propertyType", "property", "previousType", "previous"})) {
        return officeFail(kUnsupported, kUnvalidatedPreference);
    }
    const auto propertyType = jsonUnsigned(*entry.get("propertyType"), UINT32_MAX);
    const std::string* propertyText = entry.get("property")->as_string();
    const auto propertyBytes = propertyText ? strictBase64(*propertyText, kMaxPropertyChars) : std::nullopt;
    if (!propertyType || !propertyBytes) return officeFail(kUnsupported, kUnvalidatedPreference);

    // Type and bytes must both equal an expected property, so a journal cannot name a setting
    // outside the list for its application. Order does not matter.
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].property.type == *propertyType && expected[i].property.data == *propertyBytes) {
            index = i;
            break;
        }
    }
    // A property that was already matched is refused. With the fixed entry count checked in
    // read(), a repeated entry cannot stand in for a missing one.
    if (!index || matched[*index]) return officeFail(kUnsupported, kUnvalidatedPreference);
    matched[*index] = true;

    const auto previousType = jsonUnsigned(*entry.get("previousType"), UINT32_MAX);
    const std::string* previousText = entry.get("previous")->as_string();
    const auto previousBytes = previousText ? strictBase64(*previousText, kMaxPreviousChars) : std::nullopt;
    // An unreadable type and a type that is not a listed scalar both leave size empty, and the
    // next line refuses either.
    const auto size = previousType ? scalarSize(static_cast<AECode>(*previousType)) : std::nullopt;
    if (!size || !previousBytes) return officeFail(kUnsupported, kUnvalidatedPreference);
    // For example, kLong with 4 decoded bytes passes, while kLong with 2 bytes is refused here.
    if (previousBytes->size() != *size) return officeFail(kUnsupported, "Invalid recovery scalar size");
    const AEDesc previous = AEDesc::scalar(static_cast<AECode>(*previousType), *previousBytes);
    // The previous value is converted for the target of the expected preference, and the converted
    // form is what the record keeps. Property and target also come from the expected list, not
    // from the journal.
    QM_TRY(AEDesc normalised, OfficeAE::preference(previous, expected[*index].target));
    return PreferenceTriple{expected[*index].property, std::move(normalised), expected[*index].target};
}

}  // namespace

// ---------------------------------------------------------------- writing

OfficeResult<json::Value> NativeOfficeJournalContent::value() const {
    json::Value v = json::Value::object();
    v["version"] = 1;
    v["requestId"] = requestId;
    v["stage"] = stage;
    v["inputCopy"] = inputCopy;
    json::Value list = json::Value::array();
    for (const auto& triple : preferences) list.push_back(preferenceEntry(triple));
    v["preferences"] = std::move(list);
    v["application"] = bundleIdentifier(application);
    v["ownerPID"] = ownerPID;
    if (!inputProof) return officeFail(kUnsupported, "Office input proof unavailable");
    v["version"] = 3;
    v["inputProof"] = inputProof->value();
    // The key is written even without an export, as null, because versions 4 and 6 require the key
    // to be present.
    v["export"] = exportObject ? *exportObject : json::Value(nullptr);
    if (application == NativeOfficeApplication::word) {
        if (!wordProcess) return officeFail(kUnsupported, "Word journal process identity unavailable");
        v["version"] = 6;
        v["wordProcess"] = wordProcess->value();
    } else {
        if (!excelGuard) return officeFail(kUnsupported, "Excel guard intent unavailable");
        v["version"] = 4;
        v["excelGuard"] = excelGuard->value();
    }
    return v;
}

OfficeResult<std::string> NativeOfficeJournalContent::bytes() const {
    QM_TRY(json::Value v, value());
    return NativeOfficeLayoutService::json(v);
}

// ---------------------------------------------------------------- reading

bool NativeOfficeRecoveryRecord::excelExplicitRestorationEligible() const {
    return version == 4 && application == NativeOfficeApplication::excel && excelGuard.has_value();
}

// Checks run from the outside in: size, syntax, common fields, exact key set, then the parts that
// depend on version and application. Later steps dereference members without testing them because
// an earlier step proved them present, so the order must be kept. The first failure ends the read
// and no partial record is returned.
OfficeResult<NativeOfficeRecoveryRecord> NativeOfficeRecoveryRecord::read(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxJournalBytes) return officeFail(kUnsupported, kInvalidJournal);
    auto parsed = json::parse(bytes, json::Limits{.max_bytes = kMaxJournalBytes, .recursion_limit = 128});
    if (!parsed) return err(passedOn(parsed.error()));
    const json::Value& root = *parsed;
    const auto* members = root.as_object();
    if (members == nullptr) return officeFail(kUnsupported, kInvalidJournal);
    // Presence must be settled here, as the lines below dereference each of these members
    // directly.
    for (std::string_view key : kBaseKeys) {
        if (root.get(key) == nullptr) return officeFail(kUnsupported, kInvalidJournal);
    }

    NativeOfficeRecoveryRecord record;
    const auto version = jsonSigned(*root.get("version"), 1, 6);
    const std::string* bundle = root.get("application")->as_string();
    // Word is only a filler for a missing or unknown bundle. knownApplication, tested in the shape
    // check, keeps it from being taken as real.
    const NativeOfficeApplication application =
        bundle ? applicationForBundle(*bundle).value_or(NativeOfficeApplication::word) : NativeOfficeApplication::word;
    const bool knownApplication = bundle && applicationForBundle(*bundle).has_value();
    const std::string* stage = root.get("stage")->as_string();
    const std::string* requestId = root.get("requestId")->as_string();
    // The lower bound leaves out process IDs 0 and 1, and the upper bound lets the later cast to
    // 32 bits keep the value.
    const auto ownerPID = jsonSigned(*root.get("ownerPID"), 2, INT32_MAX);
    const std::string* inputCopy = root.get("inputCopy")->as_string();
    const auto* preferences = root.get("preferences")->as_array();
    // The order inside the condition matters: version, strings and array are tested before they
    // are dereferenced, and empty() before front(). Word must list exactly 2 preferences and Excel
    // exactly 3.
    const bool shaped =
        version && *version != 5 && knownApplication && stage && requestId && uuid::is_valid(*requestId) && ownerPID &&
        inputCopy && !inputCopy->empty() && inputCopy->front() == '/' &&
        inputCopy->find('\0') == std::string::npos && inputCopy->find('\n') == std::string::npos && preferences &&
        preferences->size() == (application == NativeOfficeApplication::word ? 2u : 3u);
    if (!shaped) return officeFail(kUnsupported, kInvalidJournal);
    record.version = *version;
    record.application = application;
    record.stage = *stage;
    record.requestID = *requestId;
    // Only this copy is lower-cased. requestID keeps the spelling in the journal, and the export
    // proof and file name checks below use that one.
    record.uuid = paths::ascii_lower(*requestId);
    record.ownerPID = static_cast<std::int32_t>(*ownerPID);
    record.input = *inputCopy;

    const auto extra = extraKeys(record.version, record.application);
    // An equal count plus the presence of each required key rules out unknown members. Version 1
    // needs 7 members, Excel version 2 needs 8, and versions 4 and 6 need 10.
    if (!extra || members->size() != std::size(kBaseKeys) + extra->size()) {
        return officeFail(kUnsupported, "Unknown Office recovery journal schema");
    }
    for (std::string_view key : *extra) {
        if (root.get(key) == nullptr) return officeFail(kUnsupported, "Unknown Office recovery journal schema");
    }

    // The versions that get here are 3, 4 and 6, and extraKeys lists inputProof for each of them,
    // so the lookup cannot be null.
    if (record.version >= 3) {
        const json::Value& proof = *root.get("inputProof");
        if (!proof.is_object()) return officeFail(kUnsupported, "V3 recovery requires input proof");
        QM_TRY(NativeOfficeInputProof parsedProof, NativeOfficeInputProof::fromValue(proof));
        record.inputProof = std::move(parsedProof);
    }

    const auto stages = stagesOf(record.application, record.version);
    if (record.version == 6) {
        const json::Value& process = *root.get("wordProcess");
        if (!process.is_object()) return officeFail(kUnsupported, "Missing Word recovery process");
        QM_TRY(NativeWordProcessRecord word, NativeWordProcessRecord::fromValue(process));
        record.wordProcess = std::move(word);
    }
    // For version 4 this is the first of two stage checks; the guard phase narrows the choice
    // further below.
    if (std::find(stages.begin(), stages.end(), record.stage) == stages.end()) {
        return officeFail(kUnsupported, "Unknown Office recovery stage");
    }
    if (record.version == 4) {
        const json::Value& guard = *root.get("excelGuard");
        if (!guard.is_object()) return officeFail(kUnsupported, "Missing Excel guard intent");
        QM_TRY(NativeExcelGuardRecord parsedGuard, NativeExcelGuardRecord::fromValue(guard));
        if (!phaseAllows(parsedGuard.phase, record.stage)) {
            return officeFail(kUnsupported, "Excel guard stage and phase differ");
        }
        record.excelGuard = std::move(parsedGuard);
    } else if (among(kGuardStages, record.stage)) {
        return officeFail(kUnsupported, "Guard stage requires v4");
    }

    const std::vector<SafetyPreference> expected = OfficeAE::safetyPreferences(record.application);
    // One flag per expected preference, shared across the loop so that readPreference can spot
    // repeats. The record keeps the entries in journal order.
    std::vector<bool> matched(expected.size(), false);
    for (const auto& entry : *preferences) {
        QM_TRY(PreferenceTriple triple, readPreference(entry, expected, matched));
        record.preferences.push_back(std::move(triple));
    }

    // Version 1 and Word version 3 have no export key, since the member count refused it above, so
    // they skip this block.
    if (const json::Value* exportValue = root.get("export")) {
        const bool word = record.application == NativeOfficeApplication::word;
        // Null means that no export was recorded, which is fine until the stage says one has
        // begun. A version 4 journal at the opening stage may hold null, but at the captured
        // workbook stage it may not. Version 2 with null falls through to the object check and is
        // refused there.
        if (exportValue->is_null() && record.version != 2) {
            static constexpr std::string_view kWordExportStages[] = {st::kExportingWordPdf, st::kCapturedWordPdf,
                                                                     st::kCopiedWordPdf};
            static constexpr std::string_view kExcelExportOnly[] = {st::kExportingWorkbookPdf, st::kCapturedWorkbookPdf,
                                                                    st::kCopiedWorkbookPdf};
            if (word && among(kWordExportStages, record.stage)) {
                return officeFail(kUnsupported, "Missing Word PDF probe export intent");
            }
            if (!word && among(kExcelExportOnly, record.stage)) {
                return officeFail(kUnsupported, "Missing v3 Excel export intent");
            }
        } else if (!exportValue->is_object()) {
            return officeFail(kUnsupported, "Missing Excel export recovery intent");
        } else {
            // The export must pass the check against this request and application before its JSON
            // is stored unchanged in the record.
            QM_TRY_VOID(NativeExcelExport::recoveryProof(*exportValue, record.requestID, record.application));
            record.exportRecord = *exportValue;
        }
    }

    // The file name must be built from the same request ID as the journal. For a request R, Word
    // accepts Quillmere-R.doc or Quillmere-R.docx and Excel only Quillmere-R.xlsx. The comparison
    // is exact, so letter case counts too.
    const std::string name = lastComponent(record.input);
    const std::string stem = "Quillmere-" + record.requestID + ".";
    const bool named = record.application == NativeOfficeApplication::word
                           ? (name == stem + "doc" || name == stem + "docx")
                           : name == stem + "xlsx";
    if (!named) return officeFail(kUnsupported, "Unknown Office input basename");
    return record;
}

}  // namespace quillmere::production
