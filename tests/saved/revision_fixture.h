// Saved scans built here for the revision, retry and recovery suites, and
// the records they hold.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "export_fixture.h"
#include "saved/saved.h"
#include "saved/summary.h"
#include "scan.h"
#include "support/saved_finish.h"

namespace quillmere::saved::fixture {

// How build() makes a saved scan.
struct Build {
    // The scan's source folder; default: the document's folder.
    std::optional<std::filesystem::path> source = std::nullopt;
    bool no_source = false;
    // Members written over the summary rebuilt from the records.
    std::string summary = "{}";
    std::string state = "completed";
    // Amends the scan information before the records are appended.
    std::function<void(Writer&)> adjust = {};
};

// Scans `folder` into a finished saved scan at `doc`, as the application
// does (the document's own folder left out).
inline void scan_into(const std::filesystem::path& folder, const std::filesystem::path& doc,
                      const scan::ScanOptions& options = {}) {
    auto w = Writer::create(doc, folder);
    ASSERT_TRUE(w.ok()) << w.error().message;
    ASSERT_TRUE(w->set_scan_options(options).ok());
    auto summary = scan::scan_with_options(folder, doc.parent_path(), options,
                                           [&](const scan::FileRecord& r) -> quillmere::Result<void, scan::Error> {
                                               auto stored = w->append_record(r);
                                               if (!stored.ok()) return err(scan::Error::other(stored.error().message));
                                               return {};
                                           });
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    ASSERT_TRUE(saved::fixture::finish_stated(std::move(*w), json::to_value(*summary), "completed").ok());
}

// A finished scan of `records`, appended in one transaction.
inline void build(const std::filesystem::path& doc, const std::vector<json::Value>& records, const Build& how = {}) {
    const std::optional<std::filesystem::path> source =
        how.no_source ? std::nullopt : std::optional<std::filesystem::path>(how.source.value_or(doc.parent_path()));
    auto w = Writer::create(doc, source);
    ASSERT_TRUE(w.ok()) << w.error().message;
    if (how.adjust) how.adjust(*w);
    ASSERT_TRUE(w->connection.exec("BEGIN;").ok());
    for (const json::Value& r : records) ASSERT_TRUE(w->append_value(r).ok()) << json::to_string(r);
    ASSERT_TRUE(w->connection.exec("COMMIT;").ok());
    auto summary = import::summarize(w->connection, false, false);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    const json::Value extra = parse(how.summary);
    for (const auto& [k, v] : *extra.as_object()) (*summary)[k] = v;
    auto finished = saved::fixture::finish_stated(std::move(*w), std::move(summary).value(), how.state);
    ASSERT_TRUE(finished.ok()) << finished.error().message;
}

// Every stored record of a document, in record order.
inline std::vector<json::Value> records_of(const std::filesystem::path& doc) {
    auto reader = Reader::open(doc);
    EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().message);
    std::vector<json::Value> out;
    if (!reader.ok()) return out;
    EXPECT_TRUE(reader->each(false, [&](json::Value& r, std::int64_t) -> Result<void> {
        out.push_back(std::move(r));
        return {};
    }).ok());
    return out;
}

// A record without the identity keys the store writes.
inline json::Value unstamped(json::Value r) {
    for (const char* key : {"scanId", "fileId", "sourceScanId", "sourceFileId"}) r.as_object()->erase(key);
    return r;
}

// A discovery issue of a folder that could not be read.
inline json::Value issue_record(std::string path = "locked") {
    json::Value r = parse(R"({"recordType":"discoveryIssue","status":"inaccessible","warnings":["denied"],"coverageIssue":true})");
    r["relativePath"] = json::Value(std::move(path));
    return r;
}

}  // namespace quillmere::saved::fixture
