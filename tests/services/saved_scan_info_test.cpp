// The services' record of a saved scan's information: the decoding rules and
// the engine's own scan information read back.
#include <gtest/gtest.h>

#include "base/json.h"
#include "saved/export_fixture.h"
#include "saved/saved.h"
#include "saved/summary.h"
#include "scan.h"
#include "services/saved_scan_info.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

// Holds the keys the "full ledger" case needs to decode. The "ledger without totals" case is
// derived from this text, so a second key missing here could change which path that case reports.
constexpr std::string_view kLedger =
    R"({"counted":{"files":1,"pages":2},"rendered":{"files":0,"pages":0},"estimated":{"files":0,"pages":0},)"
    R"("assigned":{"files":0,"pages":0},"filesWithoutCount":0,"filesWithoutProfile":0,)"
    R"("totals":{"countedRendered":2,"withEstimates":2,"withAssignments":2,"withEstimatesAssignments":2}})";
// Carries no optional profile. One case inserts a wordProfile at offset 1, straight after the
// opening brace, with its own trailing comma, so this text must start with "{" and have a member
// following it.
constexpr std::string_view kSettings =
    R"({"ruleVersion":"r","qpdfVersion":"q","xlsxParserVersion":"x","concurrency":4,"memoryBudgetBytes":1,)"
    R"("includeZip":true,"duplicates":false,"fileTimeoutMs":1,"zipTimeoutMs":1,"hashTimeoutMs":1})";

// Takes a raw JSON fragment without a leading comma and appends it to the three required keys. An
// empty fragment adds no comma, which keeps the text valid JSON.
std::string info_with(std::string_view members) {
    std::string text = R"({"scanId":"s","state":"completed","coverage":"complete")";
    if (!members.empty()) text += std::string(",") + std::string(members);
    return text + "}";
}

// Removes a top-level key by parsing, erasing and writing the object again. The parse result is
// dereferenced unchecked, so the argument must be a valid JSON object.
std::string without(std::string_view object, std::string_view key) {
    auto v = json::parse(object);
    v->as_object()->erase(std::string(key));
    return json::to_string(*v);
}

TEST(SavedScanInfoDecoding, EdgeCases) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // none: decodes
    };
    // Errors are compared as whole strings, path included, so the table also fixes the decoding
    // order. With {"coverage":1,"state":2} the missing scanId is reported before either wrong
    // type, and an elapsedMs of -1 is reported although state and coverage are missing.
    // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit number can hold.
    const std::vector<Case> cases = {
        {"the three required keys", info_with(""), std::nullopt},
        {"without coverage", R"({"scanId":"s","state":"completed"})", "Missing value at coverage"},
        {"state null", R"({"scanId":"s","state":null,"coverage":"complete"})", "Missing value at state"},
        {"first failure in key order", R"({"coverage":1,"state":2})", "Missing value at scanId"},
        {"elapsed before state", R"({"scanId":"s","elapsedMs":-1})",
         "Expected a whole number from zero up that fits in 64 bits at elapsedMs"},
        {"empty summary", info_with(R"("summary":{})"), std::nullopt},
        {"ledger without totals", info_with(R"("summary":{"pageCounts":)" + without(kLedger, "totals") + "}"),
         "Missing value at summary.pageCounts.totals"},
        {"full ledger", info_with(R"("summary":{"pageCounts":)" + std::string(kLedger) + "}"), std::nullopt},
        {"settings without hashTimeoutMs", info_with(R"("settings":)" + without(kSettings, "hashTimeoutMs")),
         "Missing value at settings.hashTimeoutMs"},
        {"settings with a profile of the wrong shape",
         info_with(R"("settings":)" + std::string(kSettings).insert(1, R"("wordProfile":{"version":1},)")),
         "Missing value at settings.wordProfile.mode"},
        {"settings absent", info_with(R"("settings":null)"), std::nullopt},
        {"known groups are not read",
         info_with(R"("summary":{"duplicates":{"status":"complete","groups":1,"knownGroups":[{"files":["a","b"]}]}})"),
         std::nullopt},
        {"groups as a list", info_with(R"("summary":{"duplicates":{"status":"complete","groups":[1]}})"),
         "Expected a whole number from zero up that fits in 64 bits at summary.duplicates.groups"},
        {"elapsed -1", info_with(R"("elapsedMs":-1)"), "Expected a whole number from zero up that fits in 64 bits at elapsedMs"},
        {"elapsed 1.5", info_with(R"("elapsedMs":1.5)"), "Expected a whole number from zero up that fits in 64 bits at elapsedMs"},
        {"elapsed past 64 bits", info_with(R"("elapsedMs":18446744073709551616)"),
         "Expected a whole number from zero up that fits in 64 bits at elapsedMs"},
        {"duplicate check as 1", info_with(R"("duplicateCheckRequested":1)"), "Expected true or false at duplicateCheckRequested"},
        {"duplicate check as true", info_with(R"("duplicateCheckRequested":true)"), std::nullopt},
        {"warnings with a number", info_with(R"("summary":{"warnings":["a",2]})"), "Expected a string at summary.warnings[1]"},
        {"summary as a list", info_with(R"("summary":[])"), "Expected an object at summary"},
        {"extra keys", info_with(R"("schemaVersion":1,"revision":3,"declaredSourcePathStyle":"windows")"), std::nullopt},
        {"text outside the listed states", R"({"scanId":"s","state":"weird","coverage":"unknown"})", std::nullopt},
        {"not an object", "3", "Expected an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = SavedScanInfo::from_json_text(c.text);
        if (c.error) {
            // The assertion ends the whole test when a bad text decodes, because the next line
            // reads an error that would not exist.
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().text(), *c.error);
        } else {
            // The error text is read only when the expectation fails, so a decoded value is not
            // asked for its error.
            EXPECT_TRUE(decoded.ok()) << decoded.error().text();
        }
    }

    // Optional members that are absent from the text must stay empty and not turn into default
    // values. The first case of the table has already shown that this text decodes, so the result
    // is dereferenced directly.
    auto minimal = SavedScanInfo::from_json_text(info_with(""));
    EXPECT_FALSE(minimal->source || minimal->summary || minimal->settings || minimal->elapsedMs ||
                 minimal->declaredSourcePathStyle);
    // When both keys are present, sourcePathStyle supplies declaredSourcePathStyle: "posix" is
    // kept and "windows" is dropped.
    auto style = SavedScanInfo::from_json_text(info_with(R"("sourcePathStyle":"posix","declaredSourcePathStyle":"windows")"));
    EXPECT_EQ(style->declaredSourcePathStyle, std::optional<std::string>("posix"));
}

// Writes a real scan document, opens it again and passes the engine's own JSON to the services'
// decoder. A key renamed or reshaped on one side alone shows up here, which the handwritten texts
// above cannot reveal.
TEST(SavedScanInfoDecoding, ReadsTheEnginesOwnScanInformation) {
    quillmere::testing::TempDir dir;
    const auto doc = dir.path() / "scan.quillmere";
    {
        // The block ends the writer's scope before the reader opens the same document.
        auto w = saved::Writer::create(doc, dir.path());
        ASSERT_TRUE(w.ok());
        scan::ScanOptions options;
        // The extension rule, spreadsheet profile and word mode are set explicitly so that the
        // checks at the end can recognise them after the trip through the document.
        options.extension_profile.rules = {{"log", policies::ExtensionHandling::assigned(2)}};
        options.spreadsheet_counting_profile = pages::SpreadsheetCountingProfile::local_office_layout(
            1, office_render::SheetSelection::named({"Q1"}), office_render::PrintAreaPolicy::NativePrintRange);
        options.word_profile.mode = pages::WordMode::LocalLayoutRender;
        ASSERT_TRUE(w->set_scan_options(options).ok());
        ASSERT_TRUE(w->append_value(saved::fixture::pdf_record("a.pdf", 4)).ok());
        // The summary is computed over the writer's connection after the record was appended,
        // which is why its 4 pages are counted. It must also come before finish_stated, which
        // takes the writer by move.
        auto summary = saved::import::summarize(w->connection, false, false);
        ASSERT_TRUE(summary.ok());
        ASSERT_TRUE(saved::fixture::finish_stated(std::move(*w), std::move(summary).value(), "completed").ok());
    }
    auto reader = saved::Reader::open(doc);
    ASSERT_TRUE(reader.ok());
    auto info = SavedScanInfo::from_json_text(reader->info.to_json_text());
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->scanId, reader->info.scan_id);
    EXPECT_EQ(info->state, "completed");
    // Both levels are optional, so they are asserted together before the counts are read through
    // them.
    ASSERT_TRUE(info->summary && info->summary->pageCounts);
    EXPECT_EQ(info->summary->pageCounts->counted.pages, 4u);
    // The engine's summary comes back without a rule version here, and the decoder has to leave
    // the member empty instead of failing.
    EXPECT_FALSE(info->summary->ruleVersion.has_value());
    EXPECT_EQ(info->source, reader->info.source);
    ASSERT_TRUE(info->settings);
    const SavedScanSettings& settings = *info->settings;
    EXPECT_EQ(settings.wordProfile, (WordProfile{1, "localLayoutRender"}));
    ASSERT_TRUE(settings.spreadsheetCountingProfile);
    EXPECT_TRUE(settings.spreadsheetCountingProfile->isValid());
    EXPECT_EQ(settings.spreadsheetCountingProfile->printAreas, std::optional<std::string>("nativePrintRange"));
    ASSERT_TRUE(settings.extensionProfile);
    EXPECT_EQ(settings.extensionProfile->rules,
              (std::vector<ExtensionRule>{{"log", ExtensionHandling{ExtensionHandling::Kind::assigned, 2}}}));
    // Neither the timeout of 120000 ms nor the concurrency of 4 was set above, so these are the
    // engine's defaults and change with them.
    EXPECT_EQ(settings.fileTimeoutMs, 120000u);
    EXPECT_EQ(settings.concurrency, 4u);
}

}  // namespace
}  // namespace quillmere::production
