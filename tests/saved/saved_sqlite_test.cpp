/*
 * These tests run the SQLite wrapper against real database files in temporary directories. They
 * cover refusing a missing file, lending and bounding cached statements, interrupting a long
 * query, and the code and text an error carries. Tests that need a table start from make_db, which
 * builds it with the raw C API and hands back a Connection opened on the same path.
 */
#include "saved/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace quillmere::saved::sqlite {
namespace {

// The raw API creates the file because Connection::open will not. EXPECT is used since gtest's
// ASSERT macros cannot return from a function with a return value.
Connection make_db(const testing::TempDir& dir) {
    std::string path = (dir.path() / "t.db").string();
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE t(a INTEGER, b TEXT);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    auto c = Connection::open(path, OpenMode::ReadWrite, true);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

TEST(SavedSqlite, OpenNeverCreatesAFile) {
    testing::TempDir dir;
    auto missing = Connection::open((dir.path() / "missing.db").string(), OpenMode::ReadWrite, false);
    ASSERT_FALSE(missing.ok());
    // Extended result codes keep the primary code in the low byte, so the mask accepts any variant
    // of SQLITE_CANTOPEN.
    EXPECT_EQ(missing.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
}

TEST(SavedSqlite, CachedStatementsAreReusedAndLentOnce) {
    testing::TempDir dir;
    Connection db = make_db(dir);
    const char* insert = "INSERT INTO t(a,b) VALUES(?1,?2)";
    for (int i = 0; i < 3; ++i) {
        // Each lending ends with its pass, so the next pass finds the statement free and the cache
        // holds one entry after three inserts.
        auto st = db.cached(insert);
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind_int64(1, i).ok());
        // A text with quotes and a NUL-free payload goes in as a parameter.
        ASSERT_TRUE(st->bind_text(2, "x'); DROP TABLE t; --").ok());
        ASSERT_TRUE(st->run().ok());
    }
    EXPECT_EQ(db.cached_count(), 1u);
    {
        // While one lending is out, the same text gives an owned statement.
        auto a = db.cached("SELECT count(*) FROM t");
        auto b = db.cached("SELECT count(*) FROM t");
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_TRUE(a->step_row().ok());
        ASSERT_TRUE(b->step_row().ok());
        EXPECT_EQ(a->column_int64(0), 3);
        EXPECT_EQ(b->column_int64(0), 3);
    }
    // The insert and the count make two entries; the second lending of the count text was owned
    // and added none.
    EXPECT_EQ(db.cached_count(), 2u);
    auto q = db.query_int64("SELECT count(*) FROM t WHERE b LIKE 'x%'");
    ASSERT_TRUE(q.ok());
    // Three matches show that the quoted text was stored as data and the table survived.
    EXPECT_EQ(*q, 3);
    // The cache stays bounded.
    for (int i = 0; i < 40; ++i) {
        auto st = db.cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(st.ok());
    }
    EXPECT_LE(db.cached_count(), 16u);
    EXPECT_TRUE(db.close().ok());
}

TEST(SavedSqlite, ProgressHandlerInterruptsAndErrorsCarryText) {
    testing::TempDir dir;
    Connection db = make_db(dir);
    int calls = 0;
    // SQLite calls this about every 100 virtual machine steps; the fourth call returns true and
    // interrupts.
    db.set_progress_handler(100, [&calls] { return ++calls > 3; });
    auto r = db.query_int64(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<100000000) SELECT count(*) FROM c");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, SQLITE_INTERRUPT);
    EXPECT_EQ(r.error().message, "interrupted");
    // The handler must go first, as calls stays above 3 and would interrupt later statements too.
    db.set_progress_handler(0, {});
    auto bad = db.exec("SELECT * FROM nowhere;");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "no such table: nowhere");
    auto none = db.prepare("SELECT a FROM t");
    ASSERT_TRUE(none.ok());
    // The table is empty, and step_row treats a missing row as an error.
    auto row = none->step_row();
    ASSERT_FALSE(row.ok());

    // A code of the I/O kind that no failed system call raised keeps
    // SQLite's own text, whatever errno held before the call.
    const auto raise_io = [](sqlite3_context* ctx, int, sqlite3_value**) {
        sqlite3_result_error_code(ctx, SQLITE_IOERR_WRITE);
    };
    ASSERT_EQ(sqlite3_create_function_v2(db.handle(), "raise_io", 0, SQLITE_UTF8, nullptr, raise_io, nullptr, nullptr,
                                         nullptr),
              SQLITE_OK);
    auto stepped = db.prepare("SELECT raise_io()");
    ASSERT_TRUE(stepped.ok());
    // ENOSPC is planted right before the call, so a message built from stale errno would show up
    // here. It is planted again before exec because the calls between may change it.
    errno = ENOSPC;
    auto io_step = stepped->step();
    ASSERT_FALSE(io_step.ok());
    EXPECT_EQ(io_step.error().code, SQLITE_IOERR_WRITE);
    EXPECT_EQ(io_step.error().message, "disk I/O error");
    errno = ENOSPC;
    auto io_exec = db.exec("SELECT raise_io();");
    ASSERT_FALSE(io_exec.ok());
    EXPECT_EQ(io_exec.error().code, SQLITE_IOERR_WRITE);
    EXPECT_EQ(io_exec.error().message, "disk I/O error");
}

}  // namespace
}  // namespace quillmere::saved::sqlite
