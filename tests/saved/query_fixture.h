// Saved scans for the report-query suites: record builders and a scan that is
// written with the store's own writer and opened as a private snapshot.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pages.h"
#include "policies.h"
#include "saved/export_fixture.h"
#include "saved/query.h"
#include "saved/saved.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace quillmere::saved::qfix {

namespace fs = std::filesystem;
using fixture::parse;

// A file record with status "ok" unless changed; `metrics` as JSON text.
inline json::Value file(std::string path, std::string status = "ok", std::string_view metrics = "{\"pdfPages\":1}") {
    json::Value r = parse(R"({"recordType":"file","warnings":[]})");
    r["relativePath"] = json::Value(std::move(path));
    r["status"] = json::Value(status);
    if (status == "ok" || status == "provisional") r["metrics"] = parse(metrics);
    return r;
}

inline json::Value pdf(std::string path, std::uint64_t pages, std::optional<std::uint64_t> size = std::nullopt) {
    json::Value r = file(std::move(path), "ok", "{\"pdfPages\":" + std::to_string(pages) + "}");
    if (size) r["sizeBytes"] = json::Value(*size);
    return r;
}

// A generic page count of the given basis.
inline json::Value count(std::uint64_t pages, std::string_view basis, std::string_view method = "source-text-layout") {
    json::Value c = parse(
        R"({"profile":{"version":1},"limitations":[],"supporting":{},"methodVersion":"quillmere-test/1"})");
    c["pages"] = json::Value(pages);
    c["basis"] = json::Value(basis);
    c["method"] = json::Value(method);
    return c;
}

// A record whose pages were assigned by an extension rule.
inline json::Value assigned_by_rule(std::string path, std::string extension, std::uint64_t pages) {
    json::Value r = file(std::move(path), "unsupported");
    policies::ExtensionRule rule{std::move(extension), policies::ExtensionHandling::assigned(pages)};
    r["pageCount"] = pages::PageCount::extension_assignment(rule)->to_json_value();
    return r;
}

// A workbook record (status "ok") with sheets and chart sheets.
inline json::Value workbook(std::string path, std::uint64_t cells, std::size_t sheets = 2, std::size_t charts = 1) {
    json::Value x = parse(R"({"populatedRows":1,"formulaCells":2,"hiddenPopulatedCells":0})");
    x["populatedCells"] = json::Value(cells);
    x["worksheetCount"] = json::Value(static_cast<std::uint64_t>(sheets));
    x["chartsheetCount"] = json::Value(static_cast<std::uint64_t>(charts));
    x["sheets"] = json::Value::array();
    for (std::size_t i = 0; i < sheets; ++i) {
        json::Value s = parse(
            R"({"visibility":"visible","populatedCells":1,"populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0})");
        s["name"] = json::Value("Sheet" + std::to_string(i + 1));
        x["sheets"].push_back(std::move(s));
    }
    x["chartsheets"] = json::Value::array();
    for (std::size_t i = 0; i < charts; ++i) {
        json::Value s = parse(R"({"visibility":"hidden"})");
        s["name"] = json::Value("Chart" + std::to_string(i + 1));
        x["chartsheets"].push_back(std::move(s));
    }
    json::Value r = file(std::move(path), "ok", "{}");
    r["metrics"] = json::Value::object();
    r["metrics"]["xlsx"] = std::move(x);
    return r;
}

// A member of a ZIP archive: outermost ZIP path and the member path at each
// level.
inline json::Value member(std::string zip, std::vector<std::string> entries, std::uint64_t pages = 1) {
    std::string relative = zip;
    for (const auto& e : entries) relative += "!/" + e;
    json::Value r = pdf(relative, pages);
    r["archive"]["path"] = json::Value(std::move(zip));
    r["archive"]["entries"] = json::Value::array();
    for (auto& e : entries) r["archive"]["entries"].push_back(json::Value(std::move(e)));
    return r;
}

inline json::Value discovery_issue(std::string path) {
    json::Value r = parse(R"({"recordType":"discoveryIssue","status":"inaccessible","warnings":["Permission denied"]})");
    r["relativePath"] = json::Value(std::move(path));
    return r;
}

inline json::Value folder_record(std::string path, std::string status) {
    json::Value r = parse(R"({"recordType":"file","kind":"directory","warnings":[]})");
    r["relativePath"] = json::Value(std::move(path));
    r["status"] = json::Value(std::move(status));
    return r;
}

inline json::Value with(json::Value r, std::string_view key, json::Value v) {
    r[key] = std::move(v);
    return r;
}

// The record with a content fingerprint of 64 times `digit` and a size.
inline json::Value hashed_as(json::Value r, char digit, std::uint64_t size) {
    r["contentSha256"] = json::Value(std::string(64, digit));
    r["sizeBytes"] = json::Value(size);
    return r;
}

// A finished scan of `count` PDF records in "docs" whose names hold 350
// capital letters A with stroke (700 bytes), half of them one duplicate
// group and half another, appended in one transaction. The derived read
// table holds far more than the document: a stored record fits two to a
// page, a row of the table one, as it holds the path, the folded path and
// the folded name, and folded each letter takes 3 bytes.
inline void build_long_names(const fs::path& path, std::size_t count) {
    std::string letters;
    for (int i = 0; i < 350; ++i) letters += "\u023A";
    auto created = Writer::create(path, path.parent_path());
    ASSERT_TRUE(created.ok()) << created.error().message;
    Writer w = std::move(created).value();
    ASSERT_TRUE(w.connection.exec("BEGIN").ok());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i) + "-" + letters + ".pdf";
        auto appended = w.append_value(hashed_as(pdf("docs/" + name, 1), i % 2 == 0 ? 'a' : 'b', 7));
        ASSERT_TRUE(appended.ok()) << appended.error().message;
    }
    ASSERT_TRUE(w.connection.exec("COMMIT").ok());
    ASSERT_TRUE(saved::fixture::finish_incomplete_stated(std::move(w), "completed", true).ok());
}

// A finished saved scan of `records`, opened as a private snapshot.
class Scan {
public:
    explicit Scan(const std::vector<json::Value>& records, std::optional<json::Value> summary = std::nullopt) {
        path_ = dir_.path() / "scan.quillmere";
        fixture::build_scan(path_, records, std::move(summary));
        auto r = Reader::open(path_);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (r.ok()) reader_.emplace(std::move(r).value());
    }

    // The reader; a scan that did not open fails the test here (an
    // exception the test framework reports) instead of being used.
    Reader& reader() {
        if (!reader_) throw std::runtime_error("the saved scan did not open");
        return *reader_;
    }
    const fs::path& path() const { return path_; }

    // A fork of the reader under `control`.
    Reader fork(const control::ScanControl& control = control::ScanControl()) {
        auto f = Reader::fork_controlled(reader(), control);
        if (!f.ok()) throw std::runtime_error("no fork: " + f.error().message);
        return std::move(f).value();
    }

    // The names of the derived indexes of the reader's connection.
    std::vector<std::string> derived_indexes() { return indexes_of(*reader_); }

    // The names of the derived indexes in the TEMP schema of a reader's
    // connection.
    static std::vector<std::string> indexes_of(Reader& reader) {
        std::vector<std::string> names;
        auto st = reader.connection.prepare(
            "SELECT name FROM temp.sqlite_schema WHERE type='index' AND name GLOB 'quillmere_read_*' ORDER BY name");
        EXPECT_TRUE(st.ok());
        while (st.ok() && st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row)
            names.emplace_back(st->column_text(0));
        return names;
    }

private:
    testing::TempDir dir_;
    fs::path path_;
    std::optional<Reader> reader_;
};

// The member of `record` at the path `keys`, or null where there is none.
inline json::Value member_at(const json::Value& record, std::initializer_list<std::string_view> keys) {
    const json::Value* v = &record;
    for (std::string_view key : keys)
        if (v = v->get(key); !v) return json::Value();
    return *v;
}

// The relative paths of a page's records, in order.
inline std::vector<std::string> paths_of(const Page& page) {
    std::vector<std::string> out;
    for (const auto& r : page.records) {
        const json::Value path = member_at(r, {"relativePath"});
        out.push_back(path.as_string() ? *path.as_string() : "<no relativePath>");
    }
    return out;
}

inline Query query_of(std::string_view text) {
    auto q = Query::from_json_text(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message);
    return q.ok() ? std::move(q).value() : Query{};
}

}  // namespace quillmere::saved::qfix
