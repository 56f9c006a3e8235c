// Saved scans made by the store's own writer, for the export, summary and
// record-walk suites.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "saved/saved.h"
#include "saved/summary.h"
#include "support/saved_finish.h"

namespace quillmere::saved::fixture {

namespace fs = std::filesystem;

inline json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().to_string());
    return v.ok() ? std::move(v).value() : json::Value();
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A verified PDF file record.
inline json::Value pdf_record(std::string path, std::uint64_t pages = 3) {
    json::Value r = parse(R"({"recordType":"file","status":"ok","warnings":[]})");
    r["relativePath"] = json::Value(std::move(path));
    r["metrics"]["pdfPages"] = json::Value(pages);
    return r;
}

// A finished saved scan with `records` appended in order. Without a summary
// the scan's summary is the one rebuilt from the records.
inline std::string build_scan(const fs::path& path, const std::vector<json::Value>& records,
                              std::optional<json::Value> summary = std::nullopt,
                              std::string_view state = "completed") {
    auto created = Writer::create(path, path.parent_path());
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    if (!created.ok()) return {};
    Writer w = std::move(created).value();
    for (const json::Value& r : records) {
        auto appended = w.append_value(r);
        EXPECT_TRUE(appended.ok()) << json::to_string(r) << ": " << (appended.ok() ? "" : appended.error().message);
    }
    if (!summary) {
        auto rebuilt = import::summarize(w.connection, false, false);
        EXPECT_TRUE(rebuilt.ok()) << (rebuilt.ok() ? "" : rebuilt.error().message);
        summary = rebuilt.ok() ? std::move(rebuilt).value() : json::Value::object();
    }
    std::string id = w.scan_id();
    auto finished = saved::fixture::finish_stated(std::move(w), std::move(*summary), state);
    EXPECT_TRUE(finished.ok()) << (finished.ok() ? "" : finished.error().message);
    return id;
}

// Replaces the stored payload of one record behind the store's back.
inline void corrupt_payload(const fs::path& path, std::int64_t seq, const std::string& payload) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE records SET payload=?1 WHERE seq=?2", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, seq);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Runs one fixed statement on a document behind the store's back.
inline void exec_sql(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace quillmere::saved::fixture
