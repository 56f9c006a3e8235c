/*
 * Checks that a recovery journal written by NativeOfficeJournalContent reads back through
 * NativeOfficeRecoveryRecord with the same values, and that altered journals are refused with a
 * fixed reason. The helpers build a journal for one application and stage. The round-trip tests
 * walk the stages in order and add the export and guard data as it falls due. The refusal tests
 * turn a journal into a JSON tree, change it, serialise it again and pass it to the reader, which
 * works on strings held in memory.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/codec.h"
#include "services/office_admission.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

namespace st = journal_stage;
using Record = NativeOfficeRecoveryRecord;

constexpr std::string_view kLaunchBits = "41d954fc40000000";
// The basename has to carry the request id, and the reader compares the two exactly. The extension
// is missing here because content() adds it to suit the application.
const std::string kInput = "/h/.local/share/app/NativeOfficeLayout/quillmere-office-layout-Ab12Cd/Quillmere-" +
                           std::string(testing::kRequestId);

// Fills the fields with values near their edges where there is one: 999,999,999 is the highest
// nanosecond count below a full second. One link is required, as a journal with two is refused
// further down.
NativeOfficeInputProof inputProof() {
    NativeOfficeInputProof p;
    p.device = (std::uint64_t{1} << 40) + 7;  // above 2^32: the full dev_t is kept
    p.inode = 123456789;
    p.bytes = 4096;
    p.seconds = 1'700'000'000;
    p.nanos = 999'999'999;
    p.mode = 0600;
    p.links = 1;
    p.sha256 = std::string(64, 'd');
    return p;
}

// The values differ from those of inputProof(), so a mix-up of the two proofs would show in a
// comparison.
NativeExcelExport::Proof exportProof() {
    return {(std::uint64_t{1} << 33), 99, 2048, 1'700'000'001, 5, std::string(64, 'e')};
}

// Builds the export entry in its two forms: the intent alone, with a null proof, while the PDF is
// being exported, and intent plus proof once it has been captured. The intent is derived from
// request id and application, which is why one made for Excel is refused in a Word journal.
json::Value exportObject(NativeOfficeApplication application, bool captured) {
    json::Value v = json::Value::object();
    json::Value intent = json::Value::object();
    for (const auto& [k, text] : NativeExcelExport::intentFor(testing::kRequestId, application)) intent[k] = text;
    v["intent"] = std::move(intent);
    v["proof"] = captured ? exportProof().journalValue() : json::Value(nullptr);
    return v;
}

// Holds one enumeration, one boolean, one integer and one floating-point number, so the round trip
// covers four value types.
CalculationTuple calculation() {
    return {{"1208", AEDesc::enumerated(0x023DEFF7)},
            {"1267", AEDesc::boolean(true)},
            {"1272", AEDesc::int32(100)},
            {"1271", AEDesc::float64(0.001)}};
}

// Assembles what bytes() demands for the application, but leaves the export unset. The Excel guard
// comes straight from fromIdentity(), which suits the validated stage but not the opening-copy
// stage; tests of later stages must set phase, name and calculation themselves.
NativeOfficeJournalContent content(NativeOfficeApplication application, std::string_view stage) {
    NativeOfficeJournalContent c;
    c.application = application;
    c.requestId = std::string(testing::kRequestId);
    c.stage = std::string(stage);
    c.inputCopy = kInput + (application == NativeOfficeApplication::word ? ".docx" : ".xlsx");
    c.ownerPID = 4242;
    c.inputProof = inputProof();
    const auto prefs = OfficeAE::safetyPreferences(application);
    const AEDesc previous[] = {AEDesc::enumerated(0x00A30001), AEDesc::boolean(true), AEDesc::boolean(false)};
    // Word has two preferences and Excel three, so Word leaves the last entry of `previous`
    // unused. A fourth preference would need a fourth entry there, or the loop would read past the
    // array.
    for (std::size_t i = 0; i < prefs.size(); ++i) c.preferences.push_back({prefs[i].property, previous[i], prefs[i].target});
    if (application == NativeOfficeApplication::word) {
        c.wordProcess = NativeWordProcessRecord{9001, std::string(kLaunchBits)};
    } else {
        // The result is dereferenced unchecked, so the pid and launch bits given here must be ones
        // fromIdentity() accepts.
        c.excelGuard = *NativeExcelGuardRecord::fromIdentity(9002, std::string(kLaunchBits));
    }
    return c;
}

// The journal as a JSON tree, for edits.
json::Value tree(const NativeOfficeJournalContent& c) { return *c.value(); }

// Edited trees go through the service's own JSON writer, so a test has no quoting or number
// formatting of its own to get wrong.
std::string text(const json::Value& v) { return NativeOfficeLayoutService::json(v); }

TEST(OfficeJournal, EveryWordStageReadsBack) {
    const std::string_view stages[] = {st::kValidated,       st::kSecuritySetup,  st::kOpeningCopy,
                                       st::kExportingWordPdf, st::kCapturedWordPdf, st::kCopiedWordPdf,
                                       st::kClosingAndRestoring, st::kCleanupPending};
    // Both flags stay true once set, so the order of the stage list matters. At the exporting
    // stage there is an intent with a null proof; at the copied stage neither comparison matches
    // any more, yet intent and proof are both still present.
    bool exported = false, captured = false;
    for (std::string_view stage : stages) {
        exported = exported || stage == st::kExportingWordPdf;
        captured = captured || stage == st::kCapturedWordPdf;
        NativeOfficeJournalContent c = content(NativeOfficeApplication::word, stage);
        if (exported) c.exportObject = exportObject(NativeOfficeApplication::word, captured);
        auto bytes = c.bytes();
        // The stage is streamed so that a failure in the loop says where it happened. The ASSERT
        // is needed because the next line dereferences the result.
        ASSERT_TRUE(bytes.ok()) << stage;
        auto record = Record::read(*bytes);
        ASSERT_TRUE(record.ok()) << stage << ": " << record.error().reason;
        EXPECT_EQ(record->version, 6);
        EXPECT_EQ(record->stage, stage);
        EXPECT_EQ(record->application, NativeOfficeApplication::word);
        EXPECT_EQ(record->requestID, testing::kRequestId);
        EXPECT_EQ(record->ownerPID, 4242);
        EXPECT_EQ(record->input, c.inputCopy);
        EXPECT_EQ(record->inputProof, inputProof());
        EXPECT_EQ(record->wordProcess, c.wordProcess);
        // Before the export starts the journal still has an "export" key; the reader turns its
        // null into an empty optional.
        EXPECT_EQ(record->exportRecord.has_value(), exported) << stage;
        if (exported) {
            EXPECT_TRUE(*record->exportRecord == *c.exportObject);
        }
        ASSERT_EQ(record->preferences.size(), 2u);
        EXPECT_TRUE(OfficeAE::same(record->preferences[0].previous, AEDesc::enumerated(0x00A30001)));
        EXPECT_TRUE(OfficeAE::same(record->preferences[1].target, AEDesc::boolean(false)));
        // Word journals are not eligible for this at any stage in the list, whereas the Excel test
        // below expects the opposite.
        EXPECT_FALSE(record->excelExplicitRestorationEligible());
    }
    // Sorted keys, no white space, "/" escaped.
    auto bytes = *content(NativeOfficeApplication::word, st::kValidated).bytes();
    const char* keys[] = {"application", "export", "inputCopy", "inputProof", "ownerPID",
                          "preferences", "requestId", "stage", "version", "wordProcess"};
    // Each search begins at the previous hit, so a key found too early in the text makes the test
    // fail. The quotes and the colon in the pattern keep it from matching a value.
    std::size_t at = 0;
    for (const char* key : keys) {
        const std::size_t found = bytes.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_EQ(bytes.find(' '), std::string::npos);
    EXPECT_NE(bytes.find(R"("inputCopy":"\/h\/.local)"), std::string::npos);
    // 2^40 + 7 written out in full: the device number must not be cut to 32 bits or turned into a
    // floating-point form.
    EXPECT_NE(bytes.find(R"("device":1099511627783)"), std::string::npos);
}

TEST(OfficeJournal, EveryExcelStageReadsBack) {
    // Pairs a stage with the guard phase it needs. The reader refuses a journal where the two
    // disagree, so a new stage needs its phase here too.
    struct Step {
        std::string_view stage;
        std::string_view phase;
    } steps[] = {
        {st::kValidated, guard_phase::kNotCreated},         {st::kSecuritySetup, guard_phase::kNotCreated},
        {st::kCreatingGuard, guard_phase::kCreating},       {st::kCapturedGuard, guard_phase::kCreated},
        {st::kOpeningCopy, guard_phase::kCreated},          {st::kValidatingScope, guard_phase::kCreated},
        {st::kExportingWorkbookPdf, guard_phase::kCreated}, {st::kCapturedWorkbookPdf, guard_phase::kCreated},
        {st::kCopiedWorkbookPdf, guard_phase::kCreated},    {st::kClosingAndRestoring, guard_phase::kCreated},
        {st::kClosingGuard, guard_phase::kClosing},         {st::kClosedGuard, guard_phase::kClosed},
        {st::kCleanupPending, guard_phase::kClosed},
    };
    bool exported = false, captured = false;
    for (const auto& step : steps) {
        exported = exported || step.stage == st::kExportingWorkbookPdf;
        captured = captured || step.stage == st::kCapturedWorkbookPdf;
        NativeOfficeJournalContent c = content(NativeOfficeApplication::excel, step.stage);
        c.excelGuard->phase = std::string(step.phase);
        // Name and calculation exist from the created phase on, and they remain through closing
        // and closed. Before that they stay unset, as the guard workbook has not been captured
        // yet.
        if (step.phase != guard_phase::kNotCreated && step.phase != guard_phase::kCreating) {
            c.excelGuard->name = "Book12";
            c.excelGuard->calculation = calculation();
        }
        if (exported) c.exportObject = exportObject(NativeOfficeApplication::excel, captured);
        auto record = Record::read(*c.bytes());
        ASSERT_TRUE(record.ok()) << step.stage << ": " << record.error().reason;
        EXPECT_EQ(record->version, 4);
        // Compares the guard as a whole, so phase, name and calculation are covered along with the
        // process identity.
        EXPECT_EQ(record->excelGuard, c.excelGuard) << step.stage;
        EXPECT_EQ(record->preferences.size(), 3u);
        EXPECT_TRUE(record->excelExplicitRestorationEligible());
        EXPECT_EQ(record->exportRecord.has_value(), exported);
    }
    const std::string bytes = *content(NativeOfficeApplication::excel, st::kValidated).bytes();
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The
    // calculation is null because content() leaves the guard without one.
    EXPECT_EQ(bytes.rfind(R"({"application":"com.microsoft.Excel","excelGuard":{"calculation":null,)", 0), 0u);
}

TEST(OfficeJournal, WriterNeedsItsRecords) {
    // One record is removed at a time, so the reason must name that very record. The input proof
    // is tried with Word; beyond it, Word needs its process identity and Excel its guard.
    auto noProof = content(NativeOfficeApplication::word, st::kValidated);
    noProof.inputProof.reset();
    EXPECT_EQ(noProof.bytes().error().reason, "Office input proof unavailable");
    auto noProcess = content(NativeOfficeApplication::word, st::kValidated);
    noProcess.wordProcess.reset();
    EXPECT_EQ(noProcess.bytes().error().reason, "Word journal process identity unavailable");
    auto noGuard = content(NativeOfficeApplication::excel, st::kValidated);
    noGuard.excelGuard.reset();
    EXPECT_EQ(noGuard.bytes().error().reason, "Excel guard intent unavailable");
}

TEST(OfficeJournal, ReaderRefusals) {
    using Edit = std::function<void(json::Value&)>;
    const auto word = NativeOfficeApplication::word;
    const auto excel = NativeOfficeApplication::excel;
    // Replaces type and data together. Changing one alone would leave bytes that do not belong to
    // the type, and the case would no longer test the value it is named for.
    auto previousOf = [](json::Value& v, std::size_t i, AEDesc d) {
        (*v["preferences"].as_array())[i]["previousType"] = d.type;
        (*v["preferences"].as_array())[i]["previous"] = codec::base64_encode(d.data);
    };
    // Turns a Word journal into version 3. The two keys have to go along with the number, because
    // the set of keys is checked against the version and a leftover key would be refused as an
    // unknown schema.
    auto wordV3 = [](json::Value& v) {
        v.as_object()->erase("export");
        v.as_object()->erase("wordProcess");
        v["version"] = 3;
    };
    // `stage` goes to content() and `edit` then alters the tree. The reason is compared exactly,
    // so when a journal breaks several rules the cases also pin which check speaks first.
    // Neighbouring cases mark limits: ownerPID 1 is refused, 2 is accepted and 2^31 is refused,
    // being too large for a signed 32-bit number. For the enumeration, a short 2 is accepted,
    // while an integer 7 has a permitted type and size but not a permitted value.
    struct Case {
        const char* what;
        NativeOfficeApplication application;
        std::string_view stage;
        Edit edit;
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {"version 5", word, st::kValidated, [](auto& v) { v["version"] = 5; }, "Unknown or invalid Office recovery journal"},
        {"version true", word, st::kValidated, [](auto& v) { v["version"] = true; }, "Unknown or invalid Office recovery journal"},
        {"version 3.5", word, st::kValidated, [](auto& v) { v["version"] = 3.5; }, "Unknown or invalid Office recovery journal"},
        {"version 3.0 is 3", word, st::kValidated, [&](auto& v) { wordV3(v); v["version"] = 3.0; }, nullptr},
        {"Word version 3 stage", word, st::kCountingPages, wordV3, nullptr},
        {"ownerPID 1", word, st::kValidated, [](auto& v) { v["ownerPID"] = 1; }, "Unknown or invalid Office recovery journal"},
        {"ownerPID 2", word, st::kValidated, [](auto& v) { v["ownerPID"] = 2; }, nullptr},
        {"ownerPID 2^31", word, st::kValidated, [](auto& v) { v["ownerPID"] = std::uint64_t{1} << 31; },
         "Unknown or invalid Office recovery journal"},
        {"line feed in the input", word, st::kValidated,
         [](auto& v) { v["inputCopy"] = "/a\n/Quillmere-" + std::string(testing::kRequestId) + ".docx"; },
         "Unknown or invalid Office recovery journal"},
        {"relative input", word, st::kValidated,
         [](auto& v) { v["inputCopy"] = "Quillmere-" + std::string(testing::kRequestId) + ".docx"; },
         "Unknown or invalid Office recovery journal"},
        {"request id not a UUID", word, st::kValidated, [](auto& v) { v["requestId"] = "previous-request"; },
         "Unknown or invalid Office recovery journal"},
        {"unknown application", word, st::kValidated, [](auto& v) { v["application"] = "com.microsoft.Powerpoint"; },
         "Unknown or invalid Office recovery journal"},
        {"one preference for Word", word, st::kValidated, [](auto& v) { v["preferences"].as_array()->pop_back(); },
         "Unknown or invalid Office recovery journal"},
        {"missing stage", word, st::kValidated, [](auto& v) { v.as_object()->erase("stage"); },
         "Unknown or invalid Office recovery journal"},
        {"an extra key", word, st::kValidated, [](auto& v) { v["note"] = "x"; }, "Unknown Office recovery journal schema"},
        {"Word version 4", word, st::kValidated, [](auto& v) { v["version"] = 4; }, "Unknown Office recovery journal schema"},
        {"Excel version 6", excel, st::kValidated, [](auto& v) { v["version"] = 6; }, "Unknown Office recovery journal schema"},
        {"proof not an object", word, st::kValidated, [](auto& v) { v["inputProof"] = nullptr; }, "V3 recovery requires input proof"},
        {"bad proof", word, st::kValidated, [](auto& v) { v["inputProof"]["links"] = 2; }, "Unknown Office input proof"},
        {"process not an object", word, st::kValidated, [](auto& v) { v["wordProcess"] = "9001"; }, "Missing Word recovery process"},
        {"bad process", word, st::kValidated, [](auto& v) { v["wordProcess"]["pid"] = 1; }, "Invalid Word recovery process"},
        {"unknown stage", word, "counting-pages", [](auto&) {}, "Unknown Office recovery stage"},
        {"guard stage in Word", word, st::kCreatingGuard, [](auto&) {}, "Unknown Office recovery stage"},
        {"Excel version 3 guard stage", excel, st::kCreatingGuard,
         [](auto& v) {
             // Dropping the guard and lowering the version together gives a version 3 journal that
             // gets as far as the stage rule, which is the one under test.
             v.as_object()->erase("excelGuard");
             v["version"] = 3;
         },
         "Guard stage requires v4"},
        {"guard not an object", excel, st::kValidated, [](auto& v) { v["excelGuard"] = nullptr; }, "Missing Excel guard intent"},
        {"phase and stage differ", excel, st::kOpeningCopy, [](auto&) {}, "Excel guard stage and phase differ"},
        {"duplicate preference", excel, st::kValidated,
         [](auto& v) { (*v["preferences"].as_array())[2] = (*v["preferences"].as_array())[1]; }, "Unvalidated recovery preference"},
        {"foreign property", word, st::kValidated,
         [](auto& v) {
             (*v["preferences"].as_array())[0]["property"] =
                 codec::base64_encode(OfficeAE::property("1180", AEDesc::null()).data);
         },
         "Unvalidated recovery preference"},
        {"property with a line break", word, st::kValidated,
         [](auto& v) {
             // The break goes in after the first four characters, a full base64 group, so a
             // decoder that skips white space would still give the right property. The reader has
             // to refuse the text all the same.
             std::string b64 = *(*v["preferences"].as_array())[0]["property"].as_string();
             (*v["preferences"].as_array())[0]["property"] = b64.substr(0, 4) + "\n" + b64.substr(4);
         },
         "Unvalidated recovery preference"},
        {"previous of an unknown type", word, st::kValidated, [&](auto& v) { previousOf(v, 0, AEDesc::float64(1)); },
         "Unvalidated recovery preference"},
        {"short of 4 bytes", word, st::kValidated,
         [&](auto& v) { previousOf(v, 0, AEDesc::scalar(ae::kShort, std::string(4, '\0'))); }, "Invalid recovery scalar size"},
        {"short 2 for the enumeration", word, st::kValidated, [&](auto& v) { previousOf(v, 0, AEDesc::int16(2)); }, nullptr},
        {"integer 7 for the enumeration", word, st::kValidated, [&](auto& v) { previousOf(v, 0, AEDesc::int32(7)); },
         "Office safety preferences could not be confirmed"},
        {"null export at an Excel export stage", excel, st::kCapturedWorkbookPdf,
         [](auto& v) {
             // This stage calls for a guard in the created phase with name and calculation. A
             // complete one is put in so that the null export is the only thing left to refuse.
             NativeExcelGuardRecord guard = *NativeExcelGuardRecord::fromIdentity(9002, std::string(kLaunchBits));
             guard.phase = "created";
             guard.name = "Book1";
             guard.calculation = calculation();
             v["excelGuard"] = guard.value();
         },
         "Missing v3 Excel export intent"},
        {"null export at a Word PDF stage", word, st::kCopiedWordPdf, [](auto&) {}, "Missing Word PDF probe export intent"},
        {"export not an object", word, st::kValidated, [](auto& v) { v["export"] = "none"; },
         "Missing Excel export recovery intent"},
        {"Excel version 2 without export", excel, st::kClosingAndRestoring,
         [](auto& v) {
             // Version 2 has neither of these keys, so they are removed with the change of number.
             // The export stays null, and at this stage that is what the reader objects to.
             for (const char* k : {"inputProof", "excelGuard"}) v.as_object()->erase(k);
             v["version"] = 2;
         },
         "Missing Excel export recovery intent"},
        {"foreign export intent", word, st::kValidated,
         [](auto& v) { v["export"] = exportObject(NativeOfficeApplication::excel, false); },
         "Unknown Word export recovery intent"},
        {"Word input named .xlsx", word, st::kValidated,
         [](auto& v) { v["inputCopy"] = kInput + ".xlsx"; }, "Unknown Office input basename"},
        {"request id case differs from the input", word, st::kValidated,
         [](auto& v) { v["requestId"] = "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6"; }, "Unknown Office input basename"},
    };
    for (const auto& c : cases) {
        // Builds a new tree per case, so edits do not add up.
        json::Value v = tree(content(c.application, c.stage));
        c.edit(v);
        auto record = Record::read(text(v));
        if (c.reason == nullptr) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a record that was read.
            EXPECT_TRUE(record.ok()) << c.what << ": " << record.error().reason;
            continue;
        }
        // ASSERT rather than EXPECT, since error() below needs a failed result.
        ASSERT_FALSE(record.ok()) << c.what;
        EXPECT_EQ(record.error().reason, c.reason) << c.what;
        EXPECT_EQ(record.error().status, "unsupported") << c.what;
    }
}

TEST(OfficeJournal, ReaderBoundsAndSyntax) {
    const std::string bytes = *content(NativeOfficeApplication::word, st::kValidated).bytes();
    // Trailing spaces bring the journal to exactly 65,536 bytes, which is still accepted; the next
    // line adds one more and is refused. This shows that the limit counts white space too.
    std::string padded = bytes + std::string(65536 - bytes.size(), ' ');
    EXPECT_TRUE(Record::read(padded).ok());
    EXPECT_EQ(Record::read(padded + " ").error().reason, "Unknown or invalid Office recovery journal");
    EXPECT_EQ(Record::read("").error().reason, "Unknown or invalid Office recovery journal");
    // Valid JSON, but an array where an object is needed, so it gets the general reason and not a
    // syntax error.
    EXPECT_EQ(Record::read("[1]").error().reason, "Unknown or invalid Office recovery journal");
    // Cutting off the closing brace leaves broken JSON. That error is told apart by its Json
    // origin, so the test looks at the origin and not at the reason text.
    auto syntax = Record::read(bytes.substr(0, bytes.size() - 1));
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().origin, NativeOfficeError::Origin::Json);
}

}  // namespace
}  // namespace quillmere::production
