// A thin owning wrapper over the SQLite C interface: connections, prepared
// statements, a small cache of prepared statements per connection, and a
// progress handler slot. Outside values only ever reach SQL as bound
// parameters; statement texts passed here are fixed texts of the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "saved/subject.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere::saved::sqlite {

// A database error: SQLite's extended result code and its message text (for
// a failed system call, the operating system's text of it where SQLite kept
// its errno: "File too large (os error 27)"); for a disk fault of a connection whose disk was named (Disk), what it is
// about and that path.
struct Error {
    int code = 0;
    std::string message;
    Subject subject = Subject::None;
    std::string path{};
};

// Whose disk a connection's files lie on: its failures that the disk caused
// (full, an I/O error, a file that cannot be opened) are about `subject`,
// the folder `path`; every other failure is the database's own.
struct Disk {
    Subject subject = Subject::None;
    std::string path{};
};
// `e` about `disk` when the disk caused it (SQLITE_FULL, SQLITE_IOERR and
// SQLITE_CANTOPEN, with any extended code) and it is about nothing yet; any
// other error unchanged. Every error of a connection passes through it.
Error on_disk(Error e, const Disk& disk);

template <class T>
using Result = quillmere::Result<T, Error>;

// SQLITE_ROW / SQLITE_DONE as a value.
enum class Step { Row, Done };

class Connection;

// One prepared statement. Owning statements finalise on destruction;
// statements lent from a connection's cache are reset and cleared instead.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    Result<void> bind_text(int index, std::string_view text);
    Result<void> bind_int64(int index, std::int64_t value);
    Result<void> bind_null(int index);
    Result<void> bind_optional_int64(int index, std::optional<std::int64_t> value);

    Result<Step> step();
    // Steps once and requires a row (the "no row" error otherwise).
    Result<void> step_row();
    // Steps to the end, discarding rows.
    Result<void> run();

    bool is_null(int column) const;
    std::int64_t column_int64(int column) const;
    // Text of a column; valid until the next step, reset or destruction.
    std::string_view column_text(int column) const;
    std::int64_t column_bytes(int column) const;

    Result<void> reset();
    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lent, const Disk* disk)
        : db_(db), stmt_(stmt), lent_(lent), disk_(disk) {}
    Error error(int rc) const;
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // For a statement lent from the cache: the cache entry's in-use flag.
    bool* lent_ = nullptr;
    // The connection's disk.
    const Disk* disk_ = nullptr;
};

// Open flags, a subset of SQLite's.
enum class OpenMode {
    ReadOnly,      // SQLITE_OPEN_READONLY
    ReadWrite,     // SQLITE_OPEN_READWRITE, never creates the file
};

// One database connection. Closing is checked by `close`; the destructor
// closes quietly when `close` was not called.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens an existing database file. `defensive` turns on SQLite's
    // defensive mode and turns the trusted schema off before anything is
    // read from the file (for files that may come from anyone). The disk
    // faults of the open and of everything done on the connection are
    // about `disk`.
    static Result<Connection> open(const std::string& path, OpenMode mode, bool defensive, Disk disk = {});

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Runs a fixed batch of statements (no parameters).
    Result<void> exec(const char* sql);
    // Prepares a statement owned by the caller.
    Result<Statement> prepare(std::string_view sql);
    // Lends a prepared statement from this connection's cache, preparing it
    // on first use. The statement returns to the cache (reset, bindings
    // cleared) when the lent object is destroyed; it must not outlive the
    // connection.
    Result<Statement> cached(std::string_view sql);

    // Runs a statement that yields one integer in its first row and column.
    Result<std::int64_t> query_int64(std::string_view sql);

    // Installs a progress handler called every `steps` virtual-machine
    // steps; returning true interrupts the running statement. Replaces any
    // earlier handler. An empty function removes it.
    void set_progress_handler(int steps, std::function<bool()> handler);

    Error last_error() const;
    // Closes the connection and reports a failure to close. The connection
    // is closed afterwards in every case.
    Result<void> close();

    // Number of statements currently held by the cache (for tests).
    std::size_t cached_count() const { return cache_ ? cache_->size() : 0; }

private:
    static constexpr std::size_t kCacheCapacity = 16;
    struct CacheEntry {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
        std::uint64_t used = 0;  // last lending, for eviction
    };
    void drop_cache();
    static int progress_trampoline(void* self);

    sqlite3* db_ = nullptr;
    // Held behind pointers so that their addresses stay put when the
    // connection is moved (SQLite keeps a pointer to the handler context).
    std::unique_ptr<std::vector<std::unique_ptr<CacheEntry>>> cache_;
    std::uint64_t lendings_ = 0;
    std::unique_ptr<std::function<bool()>> progress_;
    std::unique_ptr<Disk> disk_;
};

// The error SQLite gives for a closed or failed handle with this code.
Error error_from_code(int code);

}  // namespace quillmere::saved::sqlite
