/*
 * Wraps a SQLite connection and its statements in owning, move-only style types that return
 * failures as Error values. Connection opens the file, prepares statements and lends some from a
 * cache; a Statement either finalizes its handle or gives it back. Errors combine SQLite's
 * extended code with errno, so errno is cleared before the calls that may touch the disk and read
 * before anything else can change it. Statements hold raw pointers into the Connection's heap
 * data, the lending flag and the Disk.
 */
#include "saved/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>

#include "base/io_error.h"

namespace quillmere::saved::sqlite {

Error error_from_code(int code) {
    const char* text = sqlite3_errstr(code);
    return Error{code, text ? text : "unknown SQLite error"};
}

// Names the file or folder behind a disk fault. The low byte of an extended code is its primary
// code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR. A subject already set on
// the error is kept.
Error on_disk(Error e, const Disk& disk) {
    const int primary = e.code & 0xff;
    const bool fault = primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
    if (fault && e.subject == Subject::None && disk.subject != Subject::None) {
        e.subject = disk.subject;
        e.path = disk.path;
    }
    return e;
}

namespace {

Error on_disk(Error e, const Disk* disk) { return disk ? on_disk(std::move(e), *disk) : e; }

// The codes SQLite gives when one of its system calls failed. Its other
// disk faults (a short read, a file system that reports corruption) come
// from no failed call.
bool system_call_fault(int code) {
    // Compares the whole extended code, so an I/O code not listed goes to the default although its
    // primary code is SQLITE_IOERR. SQLITE_FULL goes there too: it keeps SQLite's text, while
    // on_disk still adds the path.
    switch (code) {
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_IOERR_READ:
        case SQLITE_IOERR_WRITE:
        case SQLITE_IOERR_FSYNC:
        case SQLITE_IOERR_DIR_FSYNC:
        case SQLITE_IOERR_TRUNCATE:
        case SQLITE_IOERR_FSTAT:
        case SQLITE_IOERR_UNLOCK:
        case SQLITE_IOERR_RDLOCK:
        case SQLITE_IOERR_DELETE:
        case SQLITE_IOERR_ACCESS:
        case SQLITE_IOERR_CHECKRESERVEDLOCK:
        case SQLITE_IOERR_LOCK:
        case SQLITE_IOERR_CLOSE:
        case SQLITE_IOERR_DIR_CLOSE:
        case SQLITE_IOERR_SHMOPEN:
        case SQLITE_IOERR_SHMSIZE:
        case SQLITE_IOERR_SHMMAP:
        case SQLITE_IOERR_SEEK:
        case SQLITE_IOERR_MMAP:
            return true;
        default:
            return false;
    }
}

// The error with extended code `code`: for a failed system call, the
// operating system's text of it ("File too large (os error 27)") where the
// call left its errno, else SQLite's own text. `os` is errno as the SQLite
// call that failed left it, errno having been cleared before that call; so
// it is the errno of a system call SQLite made in it. (sqlite3_system_errno
// keeps it for a statement that aborts, but not for a commit that fails.)
Error db_error(int code, const char* text, int os) {
    if (system_call_fault(code) && os > 0) return Error{code, io::os_text(os)};
    return Error{code, text ? text : "unknown SQLite error"};
}

Error connection_error(sqlite3* db, int rc, const Disk* disk) {
    // Saved first, since the calls below could change errno.
    const int os = errno;
    // SQLite leaves the handle null when it cannot allocate one, so the code's general text has to
    // serve.
    if (!db) return on_disk(db_error(rc, sqlite3_errstr(rc), os), disk);
    int code = sqlite3_extended_errcode(db);
    // The connection may have no error recorded for this failure; the caller's `rc` then stands
    // in.
    if (code == SQLITE_OK) code = rc;
    return on_disk(db_error(code, sqlite3_errmsg(db), os), disk);
}

}  // namespace

// ---- Statement ----

Statement::~Statement() { release(); }

// The source is left empty, so its destructor releases nothing and the handle has one owner.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), lent_(other.lent_), disk_(other.disk_) {
    other.db_ = nullptr;
    other.stmt_ = nullptr;
    other.lent_ = nullptr;
    other.disk_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = other.stmt_;
        lent_ = other.lent_;
        disk_ = other.disk_;
        other.db_ = nullptr;
        other.stmt_ = nullptr;
        other.lent_ = nullptr;
        other.disk_ = nullptr;
    }
    return *this;
}

// Ends this object's hold on the handle and may be called again, as a null `stmt_` returns at
// once. A lent statement is reset and its bindings cleared before the flag drops, so the next
// borrower finds no old values and no open read.
void Statement::release() {
    if (!stmt_) return;
    if (lent_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *lent_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    lent_ = nullptr;
    db_ = nullptr;
    disk_ = nullptr;
}

Error Statement::error(int rc) const { return connection_error(db_, rc, disk_); }

Result<void> Statement::bind_text(int index, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return err(error_from_code(SQLITE_TOOBIG));
    // The length goes to SQLite as an int, hence the bound above. SQLITE_TRANSIENT makes SQLite
    // copy the text, so the caller's view may end after this call.
    int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return err(error(rc));
    return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return err(error(rc));
    return {};
}

Result<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return err(error(rc));
    return {};
}

Result<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
}

Result<Step> Statement::step() {
    errno = 0;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    // Built before the reset, which could change both errno and the connection's error.
    Error e = error(rc);
    // A failed step leaves the statement needing a reset before reuse.
    sqlite3_reset(stmt_);
    return err(std::move(e));
}

// Stops on the first row, ready for the column getters, and does not look for a second. An empty
// result is an error with code SQLITE_DONE.
Result<void> Statement::step_row() {
    QM_TRY(Step s, step());
    if (s != Step::Row) return err(Error{SQLITE_DONE, "Query returned no rows"});
    return {};
}

// Steps to the end and discards any rows. The statement is not reset afterwards; a caller that
// reuses it calls reset().
Result<void> Statement::run() {
    for (;;) {
        QM_TRY(Step s, step());
        if (s == Step::Done) return {};
    }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

// The text is fetched before its length because the fetch may convert the value to UTF-8 and
// change the byte count. The view points into SQLite's memory and ends with the next step, reset
// or release. NULL and empty text both give an empty view; is_null tells them apart.
std::string_view Statement::column_text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (!text || n <= 0) return {};
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

std::int64_t Statement::column_bytes(int column) const { return sqlite3_column_bytes(stmt_, column); }

// Keeps the bindings, unlike the release of a lent statement. SQLite's reset repeats the error of
// a failed step, but step() has already reset in that case.
Result<void> Statement::reset() {
    errno = 0;
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return err(error(rc));
    return {};
}

// ---- Connection ----

Connection::~Connection() {
    if (db_) {
        drop_cache();
        // With owned statements still open, close_v2 puts off the real close until the last is
        // finalized.
        sqlite3_close_v2(db_);
    }
}

// Cache entries, progress handler and Disk sit behind unique_ptr, so their addresses survive the
// move and the pointers held by statements and by SQLite stay good.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      cache_(std::move(other.cache_)),
      lendings_(other.lendings_),
      progress_(std::move(other.progress_)),
      disk_(std::move(other.disk_)) {
    other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) {
            drop_cache();
            sqlite3_close_v2(db_);
        }
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        lendings_ = other.lendings_;
        progress_ = std::move(other.progress_);
        disk_ = std::move(other.disk_);
        other.db_ = nullptr;
    }
    return *this;
}

Result<Connection> Connection::open(const std::string& path, OpenMode mode, bool defensive, Disk disk) {
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use it at
    // once. Without a create flag, a missing file is an error.
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |= mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    sqlite3* db = nullptr;
    errno = 0;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle, which carries the error and must be closed after
        // it is read.
        Error e = connection_error(db, rc, &disk);
        sqlite3_close_v2(db);
        return err(std::move(e));
    }
    // From here `c` owns the handle, so the early returns below close it.
    Connection c;
    c.db_ = db;
    c.cache_ = std::make_unique<std::vector<std::unique_ptr<CacheEntry>>>();
    c.disk_ = std::make_unique<Disk>(std::move(disk));
    sqlite3_extended_result_codes(db, 1);
    if (defensive) {
        // Neither setting touches the file; both hold before its schema is read.
        int on = -1;
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
        // The setting is read back through `on`. If SQLite reports success but the value is not
        // the one asked for, the connection holds no error, so a plain SQLITE_ERROR is returned.
        if (rc != SQLITE_OK || on != 1) return err(rc != SQLITE_OK ? c.last_error() : error_from_code(SQLITE_ERROR));
        int trusted = -1;
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &trusted);
        if (rc != SQLITE_OK || trusted != 0) return err(rc != SQLITE_OK ? c.last_error() : error_from_code(SQLITE_ERROR));
    }
    return c;
}

Error Connection::last_error() const { return connection_error(db_, SQLITE_ERROR, disk_.get()); }

Result<void> Connection::exec(const char* sql) {
    char* message = nullptr;
    errno = 0;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error e = db_error(sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc), errno);
        // SQLite allocated the message; it is freed once the Error has been built from it.
        sqlite3_free(message);
        return err(on_disk(std::move(e), disk_.get()));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return err(error_from_code(SQLITE_TOOBIG));
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    errno = 0;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return err(connection_error(db_, rc, disk_.get()));
    if (!stmt) return err(Error{SQLITE_MISUSE, "Empty SQL statement"});
    return Statement(db_, stmt, nullptr, disk_.get());
}

// Lends a statement kept under its exact SQL text, so a difference in spacing makes another entry.
// Preparing comes before evicting, so SQL that fails to compile costs no cached statement.
Result<Statement> Connection::cached(std::string_view sql) {
    auto& cache = *cache_;
    for (auto& entry : cache) {
        if (entry->sql == sql) {
            if (entry->in_use) return prepare(sql);  // lent already: an owned one serves this caller
            entry->in_use = true;
            entry->used = ++lendings_;
            return Statement(db_, entry->stmt, &entry->in_use, disk_.get());
        }
    }
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return err(error_from_code(SQLITE_TOOBIG));
    sqlite3_stmt* stmt = nullptr;
    errno = 0;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return err(connection_error(db_, rc, disk_.get()));
    if (!stmt) return err(Error{SQLITE_MISUSE, "Empty SQL statement"});
    if (cache.size() >= kCacheCapacity) {
        // Evict the least recently lent statement that is not in use.
        std::size_t victim = cache.size();
        for (std::size_t i = 0; i < cache.size(); ++i) {
            // With `used` at 5 (in use), 3 and 8, the entry with 3 is the victim. A `victim` equal
            // to the size means none found yet.
            if (!cache[i]->in_use && (victim == cache.size() || cache[i]->used < cache[victim]->used)) victim = i;
        }
        if (victim == cache.size()) return Statement(db_, stmt, nullptr, disk_.get());  // all lent: do not cache
        sqlite3_finalize(cache[victim]->stmt);
        cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    auto entry = std::make_unique<CacheEntry>();
    entry->sql = std::string(sql);
    entry->stmt = stmt;
    entry->in_use = true;
    entry->used = ++lendings_;
    // Points into the heap entry, not the vector, so later growth or erasure of other entries does
    // not move it.
    bool* flag = &entry->in_use;
    cache.push_back(std::move(entry));
    return Statement(db_, stmt, flag, disk_.get());
}

// Reads the first column of the first row; SQL NULL comes back as 0, and no row is an error.
Result<std::int64_t> Connection::query_int64(std::string_view sql) {
    QM_TRY(Statement st, prepare(sql));
    QM_TRY_VOID(st.step_row());
    return st.column_int64(0);
}

int Connection::progress_trampoline(void* self) {
    auto* handler = static_cast<std::function<bool()>*>(self);
    // A nonzero answer makes SQLite interrupt the running statement, so a handler returns true to
    // stop it.
    return (*handler)() ? 1 : 0;
}

void Connection::set_progress_handler(int steps, std::function<bool()> handler) {
    if (!db_) return;
    if (!handler) {
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        progress_.reset();
        return;
    }
    auto next = std::make_unique<std::function<bool()>>(std::move(handler));
    // SQLite is given the new handler before the assignment below destroys the old one, so it
    // never holds a freed pointer.
    sqlite3_progress_handler(db_, steps, &Connection::progress_trampoline, next.get());
    progress_ = std::move(next);
}

// Finalizes entries whether lent or not, so statements lent from the cache must be released before
// the connection closes.
void Connection::drop_cache() {
    if (!cache_) return;
    for (auto& entry : *cache_) sqlite3_finalize(entry->stmt);
    cache_->clear();
}

// Unlike the destructor, reports a close that fails. A second call, or one on a moved-from
// connection, succeeds and does nothing.
Result<void> Connection::close() {
    if (!db_) return {};
    drop_cache();
    sqlite3* db = db_;
    db_ = nullptr;
    errno = 0;
    // Refuses with SQLITE_BUSY while owned statements remain. The handler is then detached before
    // `progress_` is freed, as the connection lives on until they are finalized.
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        Error e = connection_error(db, rc, disk_.get());
        // Statements still open elsewhere: let SQLite finish closing later.
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        sqlite3_close_v2(db);
        progress_.reset();
        return err(std::move(e));
    }
    progress_.reset();
    return {};
}

}  // namespace quillmere::saved::sqlite
