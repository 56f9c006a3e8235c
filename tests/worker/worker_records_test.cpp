// The worker's records and decisions: the request, the progress value, the
// decoding of record frames, the start-up switch and the parent check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "media.h"
#include "support/temp_dir.h"
#include "worker.h"

namespace quillmere::worker {
namespace {

namespace fs = std::filesystem;

json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

std::string options_text() { return json::to_text(scan::ScanOptions{}); }

Request sample_request() {
    Request r;
    r.root = "/data/source";
    r.scratch = "/tmp/quillmere-worker-abc123";
    r.scan_id = "scan-1";
    return r;
}

TEST(WorkerRequest, WrittenFormKeepsKeyOrderAndPutsThePasswordLast) {
    Request r = sample_request();
    auto plain = write_request(r);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->text(), "{\"root\":\"/data/source\",\"excluded\":null,\"scratch\":\"/tmp/quillmere-worker-abc123\","
                             "\"scan_id\":\"scan-1\",\"options\":" +
                                 options_text() + "}");

    r.excluded = "/data/out";
    r.password = scan::ScanPassword::create("p\"w").value();
    auto secret = write_request(r);
    ASSERT_TRUE(secret.ok());
    const std::string& text = secret->text();
    EXPECT_NE(text.find("\"excluded\":\"/data/out\""), std::string::npos);
    const std::string tail = ",\"password\":\"p\\\"w\"}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    auto back = read_request(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->root, r.root);
    EXPECT_EQ(back->excluded, r.excluded);
    EXPECT_EQ(back->scratch, r.scratch);
    EXPECT_EQ(back->scan_id, "scan-1");
    ASSERT_TRUE(back->password);
    EXPECT_EQ(back->password->bytes(), "p\"w");
    EXPECT_EQ(json::to_text(back->options), options_text());

    Request bad = sample_request();
    bad.root = fs::path(std::string("/data/\xff"));
    auto refused = write_request(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), msg::kInvalidUtf8Path);
}

TEST(WorkerRequest, ReaderAcceptsBothFormsAndRefusesEverythingElse) {
    const std::string opts = options_text();
    const std::string head = "{\"root\":\"/r\",\"scratch\":\"/s\",\"scan_id\":\"id\",\"options\":" + opts;
    const std::string array = "[\"/r\",null,\"/s\",\"id\"," + opts;
    struct Case {
        std::string text;
        bool ok;
        std::optional<std::string> password;  // expected when ok
        std::string error_part;               // expected in the error otherwise
    };
    const std::vector<Case> cases = {
        {head + "}", true, std::nullopt, ""},
        {head + ",\"excluded\":null}", true, std::nullopt, ""},
        {head + ",\"password\":null}", true, std::nullopt, ""},
        {head + ",\"password\":\"pw\"}\n \t", true, "pw", ""},
        {array + "]", true, std::nullopt, ""},
        {array + ",\"pw\"]", true, "pw", ""},
        {array + ",null]", true, std::nullopt, ""},
        {head + ",\"password\":\"" + std::string(1024, 'x') + "\"}", true, std::string(1024, 'x'), ""},
        {head + ",\"password\":\"" + std::string(1025, 'x') + "\"}", false, std::nullopt,
         std::string(scan::ScanPassword::kInvalid)},
        {head + ",\"password\":\"a\\u0000b\"}", false, std::nullopt, std::string(scan::ScanPassword::kInvalid)},
        {head + "}x", false, std::nullopt, ""},
        {head + ",\"Root\":\"/r\"}", false, std::nullopt, "Root"},
        {"{\"root\":\"/r\",\"scratch\":\"/s\",\"scanId\":\"id\",\"options\":" + opts + "}", false, std::nullopt, "scanId"},
        {head + ",\"extra\":1}", false, std::nullopt, "extra"},
        {head + ",\"root\":\"/q\"}", false, std::nullopt, "root"},
        {"{\"root\":\"/r\",\"scan_id\":\"id\",\"options\":" + opts + "}", false, std::nullopt, "scratch"},
        {"[\"/r\",null,\"/s\",\"id\"]", false, std::nullopt, ""},
        {array + ",\"pw\",1]", false, std::nullopt, ""},
        {"{\"root\":1,\"scratch\":\"/s\",\"scan_id\":\"id\",\"options\":" + opts + "}", false, std::nullopt, ""},
        {head.substr(0, head.size() - opts.size()) + "{}}", false, std::nullopt, ""},
        {"\"request\"", false, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        auto read = read_request(c.text);
        ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error().to_string());
        if (c.ok) {
            EXPECT_EQ(read->root, fs::path("/r"));
            EXPECT_FALSE(read->excluded);
            ASSERT_EQ(read->password.has_value(), c.password.has_value());
            if (c.password) {
                EXPECT_EQ(read->password->bytes(), *c.password);
            }
        } else if (!c.error_part.empty()) {
            EXPECT_NE(read.error().to_string().find(c.error_part), std::string::npos) << read.error().to_string();
        }
    }
}

TEST(WorkerProgress, ReadsItsSevenMembersFromEitherForm) {
    control::ScanControl control("scan-1");
    json::Value snapshot = json::to_value(control.snapshot("heartbeat", 0));
    snapshot["cancelAcknowledged"] = true;
    snapshot["officeActiveOrPending"] = false;
    snapshot["activePath"] = "a/b.txt";
    snapshot["filesFound"] = std::uint64_t{7};
    snapshot["phase"] = "parsing";
    auto full = json::from_value<RemoteProgress>(snapshot);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    EXPECT_EQ(full->files_found, 7u);
    EXPECT_EQ(full->active_path, "a/b.txt");
    EXPECT_EQ(full->phase, "parsing");
    EXPECT_EQ(full->discovery_coverage, "discovering");

    const std::string base = "\"filesFound\":1,\"discoveryFinished\":false,\"discoveryCoverage\":\"partial\","
                             "\"activeWorkers\":2,\"sampledPeakMemoryBytes\":3";
    struct Case {
        std::string text;
        bool ok;
        std::optional<std::string> active_path;
    };
    const std::vector<Case> cases = {
        {"{" + base + ",\"phase\":\"discovery\"}", true, std::nullopt},
        {"{" + base + ",\"phase\":\"discovery\",\"activePath\":null}", true, std::nullopt},
        {"[1,false,\"partial\",\"x.pdf\",\"hashing\",2,3]", true, "x.pdf"},
        {"[1,false,\"partial\",null,\"hashing\",2,3]", true, std::nullopt},
        {"[1,false,\"partial\",null,\"hashing\",2]", false, std::nullopt},
        {"[1,false,\"partial\",null,\"hashing\",2,3,4]", false, std::nullopt},
        {"{" + base + "}", false, std::nullopt},
        {"{\"filesFound\":\"1\",\"discoveryFinished\":false,\"discoveryCoverage\":\"partial\","
         "\"activeWorkers\":2,\"sampledPeakMemoryBytes\":3,\"phase\":\"p\"}",
         false, std::nullopt},
        {"{" + base + ",\"phase\":\"p\",\"activeWorkers\":-1}", false, std::nullopt},
        {"null", false, std::nullopt},
        {"12", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Duplicate keys never reach this reader: the frame parser refuses them.
        auto value = json::parse(c.text);
        if (!value) {
            EXPECT_FALSE(c.ok);
            continue;
        }
        auto read = json::from_value<RemoteProgress>(value.value());
        ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error().to_string());
        if (c.ok) {
            EXPECT_EQ(read->active_path, c.active_path);
            EXPECT_EQ(read->active_workers, 2u);
            EXPECT_EQ(read->sampled_peak_memory_bytes, 3u);
        }
    }
}

// A record as a worker child sends it.
json::Value sample_record() {
    scan::FileRecord r;
    r.relative_path = "docs/a.pdf";
    r.status = scan::Status::Ok;
    r.size_bytes = 1234;
    r.modified_unix_ms = json::u128{1700000000000};
    r.word_count = 12;
    r.warnings = {"w1"};
    r.content_sha256 = std::string(64, 'A');
    scan::ArchiveSource archive;
    archive.path = "docs/a.zip";
    archive.entries = {"a.pdf"};
    r.archive = archive;
    return r.to_json_value();
}

TEST(WorkerRecords, DecodingKeepsTheRecordAndRebuildsMetrics) {
    const json::Value value = sample_record();
    auto decoded = decode_record(value);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded->to_json_value(), value);
    EXPECT_FALSE(decoded->metrics);

    json::Value array = json::Value::array();
    for (const char* key : {"recordType", "relativePath", "status", "sizeBytes", "modifiedUnixMs", "metrics",
                            "pageCount", "wordCount", "warnings", "archive", "coverageIssue", "contentSha256"}) {
        const json::Value* m = value.get(key);
        array.push_back(m ? *m : json::Value());
    }
    auto from_array = decode_record(array);
    ASSERT_TRUE(from_array.ok()) << from_array.error().text();
    EXPECT_EQ(from_array.value(), decoded.value());
    array.as_array()->pop_back();
    EXPECT_FALSE(decode_record(array).ok());

    json::Value empty = value;
    empty["metrics"] = json::Value::object();
    auto with_empty = decode_record(empty);
    ASSERT_TRUE(with_empty.ok());
    ASSERT_TRUE(with_empty->metrics);
    EXPECT_EQ(with_empty->metrics.value(), scan::Metrics{});

    json::Value media = value;
    media["metrics"] = json::Value::object();
    media["metrics"]["media"] = json::to_value(media::MediaMetrics::measured("wav", 1500));
    auto with_media = decode_record(media);
    ASSERT_TRUE(with_media.ok()) << with_media.error().text();
    EXPECT_EQ(with_media->metrics->media, media["metrics"]["media"]);
}

TEST(WorkerRecords, DecodingRefusesWhatTheShapeOrTheMetricsRuleOut) {
    const std::string xlsx_counts = "\"worksheetCount\":3,\"populatedCells\":1,\"populatedRows\":1,\"formulaCells\":0,"
                                    "\"hiddenPopulatedCells\":0,\"chartsheetCount\":0";
    const std::string sheet = "{\"name\":\"S\",\"visibility\":\"\",\"populatedCells\":1,\"populatedRows\":1,"
                              "\"formulaCells\":0,\"hiddenPopulatedCells\":0}";
    struct Case {
        std::string name;
        std::string key;      // member of the sample record to set ("" leaves it)
        std::string json;     // its value, or "-" to remove it
        std::string expected;  // "" accepted; else a part of the error
    };
    const std::vector<Case> cases = {
        {"extra key", "thirteenth", "1", "thirteenth"},
        {"type case", "recordType", "\"File\"", std::string(msg::kInvalidRecordType)},
        {"type prefix", "recordType", "\"discovery\"", std::string(msg::kInvalidRecordType)},
        {"discovery issue", "recordType", "\"discoveryIssue\"", ""},
        {"bad status", "status", "\"fine\"", "fine"},
        {"no warnings", "warnings", "-", "warnings"},
        {"empty warnings", "warnings", "[]", ""},
        {"no coverage flag", "coverageIssue", "-", "coverageIssue"},
        {"size negative", "sizeBytes", "-1", "-1"},
        {"any hash", "contentSha256", "\"not a hash\"", ""},
        {"metrics null", "metrics", "null", ""},
        {"metrics scalar", "metrics", "5", ""},
        {"xlsx ok", "metrics", "{\"xlsx\":{" + xlsx_counts + ",\"sheets\":[" + sheet + "],\"chartsheets\":[]}}", ""},
        {"xlsx null format", "metrics",
         "{\"xlsx\":{\"format\":null," + xlsx_counts + ",\"sheets\":[],\"chartsheets\":[]}}", ""},
        {"xlsx number format", "metrics",
         "{\"xlsx\":{\"format\":1," + xlsx_counts + ",\"sheets\":[],\"chartsheets\":[]}}", "expected a string"},
        {"xlsx no chartsheets", "metrics", "{\"xlsx\":{" + xlsx_counts + ",\"sheets\":[]}}",
         std::string(xlsx::kMissingChartsheets)},
        {"xlsx sheets object", "metrics", "{\"xlsx\":{" + xlsx_counts + ",\"sheets\":{},\"chartsheets\":[]}}",
         std::string(xlsx::kMissingWorksheets)},
        {"xlsx number", "metrics", "{\"xlsx\":4}", "worksheetCount"},
        {"pdf pages float", "metrics", "{\"pdfPages\":2.0}", "2"},
        {"pdf pages negative", "metrics", "{\"pdfPages\":-1}", "-1"},
        {"paper ok", "metrics", "{\"pdfPages\":3,\"paperSizes\":{\"Letter\":3}}", ""},
        {"paper sum", "metrics", "{\"pdfPages\":4,\"paperSizes\":{\"Letter\":3}}",
         std::string(paper_sizes::kInvalidBreakdown)},
        {"paper no pages", "metrics", "{\"paperSizes\":{\"Letter\":3}}", std::string(paper_sizes::kInvalidBreakdown)},
        {"paper zero", "metrics", "{\"pdfPages\":0,\"paperSizes\":{\"Letter\":0}}",
         std::string(paper_sizes::kInvalidBreakdown)},
        {"paper long label", "metrics", "{\"pdfPages\":1,\"paperSizes\":{\"" + std::string(97, 'L') + "\":1}}",
         std::string(paper_sizes::kInvalidBreakdown)},
        {"media refused", "metrics", "{\"media\":{\"durationMs\":1}}", "container"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value value = sample_record();
        if (c.json == "-") {
            value.as_object()->erase(c.key);
        } else {
            value[c.key] = parse(c.json);
        }
        auto decoded = decode_record(value);
        if (c.expected.empty()) {
            EXPECT_TRUE(decoded.ok()) << decoded.error().text();
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_NE(decoded.error().text().find(c.expected), std::string::npos) << decoded.error().text();
        }
    }
    EXPECT_FALSE(decode_record(json::Value()).ok());
    EXPECT_FALSE(decode_record(json::Value("record")).ok());
}

TEST(WorkerOptions, NativeOfficeNeedsAProviderAndANativeProfile) {
    scan::ScanOptions word;
    word.word_profile.mode = pages::WordMode::LocalLayoutRender;
    scan::ScanOptions word_two = word;
    word_two.word_profile.version = 2;
    scan::ScanOptions sheets;
    sheets.spreadsheet_counting_profile = pages::SpreadsheetCountingProfile::local_office_layout(
        1, office_render::SheetSelection{}, office_render::PrintAreaPolicy::NativePrintRange);
    scan::ScanOptions sheets_two = sheets;
    sheets_two.spreadsheet_counting_profile.version = 2;
    const std::vector<std::tuple<const char*, scan::ScanOptions, bool>> cases = {
        {"defaults", scan::ScanOptions{}, false}, {"word", word, true},         {"word 2", word_two, false},
        {"sheets", sheets, true},                 {"sheets 2", sheets_two, false},
    };
    for (const auto& [name, options, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(native_cancellation(options, true), expected);
        EXPECT_FALSE(native_cancellation(options, false));
    }
}

TEST(WorkerSwitch, OnlyTheExactWorkerArgumentsRunAWorker) {
    using Action = Decision::Action;
    const std::vector<std::string> prefix = {"--cli"};
    const std::string marker(kMarker);
    struct Case {
        std::vector<std::string> arguments;
        io::Result<fs::path> executable;
        Action action;
        int code;
    };
    const fs::path app = "/usr/local/bin/app";
    const fs::path misnamed = "/opt/Tool/QuillmereScanWorker";
    const fs::path bundled = "/Applications/Q.app/Contents/MacOS/App";
    const std::vector<Case> cases = {
        {{"--cli", marker}, app, Action::RunWorker, 0},
        {{"--cli", marker}, misnamed, Action::RunWorker, 0},
        {{"--cli", marker}, io::fail_os(ENOENT), Action::RunWorker, 0},
        {{"--cli", marker, "extra"}, app, Action::Record, 0},
        {{"--cli", marker, "extra"}, misnamed, Action::Exit, kExitMisnamed},
        {{marker}, app, Action::Record, 0},
        {{marker, "--cli"}, app, Action::Record, 0},
        {{"--cli", marker + "x"}, app, Action::Record, 0},
        {{}, bundled, Action::InProcess, 0},
        {{"--cli", "scan"}, io::fail_os(ENOENT), Action::Exit, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Decision d = decide(c.arguments, prefix, c.executable);
        EXPECT_EQ(d.action, c.action);
        if (d.action == Action::Exit) {
            EXPECT_EQ(d.exit_code, c.code);
            EXPECT_EQ(d.message, c.code == 1 ? "Scan worker unavailable: No such file or directory (os error 2)\n" : "");
        }
        if (d.action == Action::Record) {
            // Outside a bundle the executable starts itself.
            EXPECT_EQ(d.program, (Program{c.executable.value(), {"--cli", marker}}));
        }
    }
}

// An application bundle laid out in a temporary folder:
// Q.app/Contents/{MacOS/App, MacOS/Other, Resources/App, Helpers/QuillmereScanWorker}.
struct FakeBundle {
    testing::TempDir dir;
    fs::path contents = dir.path() / "Q.app/Contents";
    fs::path app = dir.write("Q.app/Contents/MacOS/App", "#!");
    fs::path other = dir.write("Q.app/Contents/MacOS/Other", "#!");
    fs::path resources = dir.write("Q.app/Contents/Resources/App", "#!");
    fs::path worker = contents / "Helpers/QuillmereScanWorker";
};

TEST(WorkerSwitch, ABundleRecordsItsWorkerCopyOrNone) {
    using Action = Decision::Action;
    const std::vector<std::string> prefix = {"--cli"};
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        std::function<void(FakeBundle&)> layout;  // what becomes of Helpers/QuillmereScanWorker
        Action action;
    };
    const std::vector<Case> cases = {
        {"worker copy present", [](FakeBundle& b) { b.dir.write("Q.app/Contents/Helpers/QuillmereScanWorker", "#!"); },
         Action::Record},
        {"worker copy a link to a file",
         [](FakeBundle& b) {
             fs::create_directories(b.worker.parent_path());
             fs::create_symlink(b.app, b.worker);
         },
         Action::Record},
        {"worker copy missing", [](FakeBundle&) {}, Action::InProcess},
        {"worker copy a folder", [](FakeBundle& b) { fs::create_directories(b.worker); }, Action::InProcess},
        {"worker copy a dangling link",
         [](FakeBundle& b) {
             fs::create_directories(b.worker.parent_path());
             fs::create_symlink(b.contents / "gone", b.worker);
         },
         Action::InProcess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBundle bundle;
        c.layout(bundle);
        const Decision d = decide(none, prefix, bundle.app);
        EXPECT_EQ(d.action, c.action);
        if (c.action == Action::Record) {
            EXPECT_EQ(d.program, (Program{bundle.worker, {"--cli", std::string(kMarker)}}));
        }
        // The worker arguments still run the worker inside a bundle.
        const std::vector<std::string> worker_form = {"--cli", std::string(kMarker)};
        EXPECT_EQ(decide(worker_form, prefix, bundle.app).action, Action::RunWorker);
    }

    // Only a folder named exactly "MacOS" makes a bundle; the worker copy
    // itself can only run as a worker.
    FakeBundle bundle;
    bundle.dir.write("Q.app/Contents/Helpers/QuillmereScanWorker", "#!");
    const fs::path lower = bundle.dir.write("Q.app/Contents/macos/App", "#!");
    EXPECT_EQ(decide(none, prefix, lower).program.program, lower);
    const Decision misnamed = decide(none, prefix, bundle.worker);
    EXPECT_EQ(misnamed.action, Action::Exit);
    EXPECT_EQ(misnamed.exit_code, kExitMisnamed);
}

TEST(WorkerParentCheck, ABundlesWorkerCopyServesTheBundlesExecutables) {
    FakeBundle bundle;
    bundle.dir.write("Q.app/Contents/Helpers/QuillmereScanWorker", "#!");
    const fs::path foreign = bundle.dir.write("R.app/Contents/MacOS/App", "#!");
    const fs::path tools = bundle.dir.write("Q.app/Contents/Tools/QuillmereScanWorker", "#!");
    const fs::path renamed = bundle.dir.write("Q.app/Contents/Helpers/Worker", "#!");
    fs::create_directory_symlink(bundle.contents / "MacOS", bundle.dir.path() / "linked");
    struct Case {
        const char* name;
        fs::path parent;
        fs::path own;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the bundle's application", bundle.app, bundle.worker, true},
        {"another executable of the bundle", bundle.other, bundle.worker, true},
        {"reached through a link", bundle.dir.path() / "linked/App", bundle.worker, true},
        {"outside Contents/MacOS", bundle.resources, bundle.worker, false},
        {"another bundle", foreign, bundle.worker, false},
        {"worker copy outside Helpers", bundle.app, tools, false},
        {"worker copy of another name", bundle.app, renamed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = parent::accepts(c.parent, c.own);
        EXPECT_EQ(checked.ok(), c.accepted);
        if (!c.accepted && !checked.ok()) {
            EXPECT_EQ(checked.error().text(), msg::kParentRequired);
        }
    }
}

TEST(WorkerSwitch, TheFirstRecordedProgramStays) {
    Registry registry;
    EXPECT_EQ(registry.program(), nullptr);
    EXPECT_TRUE(registry.record(Program{"/first", {"--cli", std::string(kMarker)}}));
    EXPECT_FALSE(registry.record(Program{"/second", {}}));
    ASSERT_NE(registry.program(), nullptr);
    EXPECT_EQ(registry.program()->program, fs::path("/first"));
    // This test program never ran the switch: its scans stay in process.
    EXPECT_FALSE(configured());
}

TEST(WorkerParentCheck, AcceptsOnlyTheSameExecutableCanonically) {
    testing::TempDir dir;
    const fs::path app = dir.write("bin/app", "#!");
    const fs::path other = dir.write("bin/other", "#!");
    fs::create_symlink(app, dir.path() / "link");
    fs::create_directory(dir.path() / "via");
    fs::create_directory_symlink(dir.path() / "bin", dir.path() / "via/bin");

    EXPECT_TRUE(parent::accepts(app, app).ok());
    EXPECT_TRUE(parent::accepts(dir.path() / "link", app).ok());
    EXPECT_TRUE(parent::accepts(dir.path() / "via/bin//app", app).ok());
    auto refused = parent::accepts(other, app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), msg::kParentRequired);
    auto missing = parent::accepts(dir.path() / "gone", app);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace quillmere::worker
