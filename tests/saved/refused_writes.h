// A disk that takes no more writes into one database file, for as long as
// the object lives: SQLite's default file layer is wrapped so that every
// write into the main database file at `path` (its log and shared-memory
// files are written as ever) fails with SQLite's write error, as a disk that
// cannot grow that file makes it fail. In a saved scan's log mode only
// folding the log writes into the database file, so its commits succeed
// and its folds fail. The previous default comes back when it ends.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

namespace quillmere::testing {

class RefusedWrites {
public:
    explicit RefusedWrites(std::string path) {
        real_ = sqlite3_vfs_find(nullptr);
        EXPECT_NE(real_, nullptr);
        target() = std::move(path);
        real() = real_;
        wrapper_ = *real_;
        wrapper_.zName = "quillmere-refused-writes";
        wrapper_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        wrapper_.xOpen = &RefusedWrites::open;
        wrapper_.pNext = nullptr;
        EXPECT_EQ(sqlite3_vfs_register(&wrapper_, 1), SQLITE_OK);
    }
    ~RefusedWrites() {
        EXPECT_EQ(sqlite3_vfs_unregister(&wrapper_), SQLITE_OK);
        EXPECT_EQ(sqlite3_vfs_register(real_, 1), SQLITE_OK);
    }
    RefusedWrites(const RefusedWrites&) = delete;
    RefusedWrites& operator=(const RefusedWrites&) = delete;

private:
    // The wrapping file: its own methods first, the real file right after.
    struct File {
        sqlite3_file base;
        bool refused;
    };
    static std::string& target() {
        static std::string path;
        return path;
    }
    static sqlite3_vfs*& real() {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        auto* file = reinterpret_cast<File*>(f);
        file->base.pMethods = nullptr;
        const int rc = real()->xOpen(real(), name, inner(f), flags, out_flags);
        if (rc != SQLITE_OK) return rc;
        file->refused = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && target() == name;
        static const sqlite3_io_methods methods = make_methods();
        file->base.pMethods = &methods;
        return SQLITE_OK;
    }

    static sqlite3_io_methods make_methods() {
        sqlite3_io_methods m{};
        m.iVersion = 3;
        m.xClose = [](sqlite3_file* f) {
            sqlite3_file* in = inner(f);
            return in->pMethods ? in->pMethods->xClose(in) : SQLITE_OK;
        };
        m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); };
        m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            if (reinterpret_cast<File*>(f)->refused) return SQLITE_IOERR_WRITE;
            return inner(f)->pMethods->xWrite(inner(f), b, n, o);
        };
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return inner(f)->pMethods->xTruncate(inner(f), s); };
        m.xSync = [](sqlite3_file* f, int fl) { return inner(f)->pMethods->xSync(inner(f), fl); };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return inner(f)->pMethods->xFileSize(inner(f), s); };
        m.xLock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); };
        m.xFileControl = [](sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); };
        m.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); };
        m.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** out) {
            return inner(f)->pMethods->xShmMap(inner(f), p, s, e, out);
        };
        m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); };
        m.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); };
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return inner(f)->pMethods->xFetch(inner(f), o, n, p); };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); };
        return m;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs wrapper_{};
};

}  // namespace quillmere::testing
