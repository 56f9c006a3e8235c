// A writer killed at a random point loses nothing whose append returned:
// a child process appends records and reports each returned append over a
// pipe; the parent kills it with SIGKILL at a random moment and then opens
// a snapshot of what the child left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>

#include "saved/saved.h"
#include "support/temp_dir.h"

namespace quillmere::saved {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void child_writer(const fs::path& doc, int ack) {
    auto w = Writer::create(doc, doc.parent_path());
    if (!w.ok()) _exit(3);
    for (std::uint64_t i = 1;; ++i) {
        json::Value r = json::parse(R"({"recordType":"file","status":"ok","warnings":[],"metrics":{"pdfPages":1}})").value();
        r["relativePath"] = json::Value("dir/file-" + std::to_string(i) + ".pdf");
        r["sizeBytes"] = json::Value(i);
        auto stored = w->append_value(std::move(r));
        if (!stored.ok()) _exit(4);
        std::uint64_t id = *stored->get("fileId")->as_u64();
        if (::write(ack, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(5);
        if (i % 64 == 0 && !w->persist().ok()) _exit(6);
    }
}

bool read_ack(int fd, std::uint64_t& id) {
    std::size_t got = 0;
    auto* p = reinterpret_cast<char*>(&id);
    while (got < sizeof id) {
        ssize_t n = ::read(fd, p + got, sizeof id - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

TEST(SavedDurability, EveryReturnedAppendSurvivesSigkill) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    testing::TempDir dir;

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::path doc = dir.path() / ("killed-" + std::to_string(round) + ".quillmere");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            child_writer(doc, fds[1]);
        }
        ::close(fds[1]);

        // Let a random number of appends return, then kill at a random
        // moment inside the following ones.
        const std::uint64_t wanted = std::uniform_int_distribution<std::uint64_t>(1, 150)(random);
        std::uint64_t last = 0, id = 0;
        while (last < wanted && read_ack(fds[0], id)) {
            ASSERT_EQ(id, last + 1);
            last = id;
        }
        ASSERT_EQ(last, wanted) << "the child writer stopped early";
        const unsigned spin = std::uniform_int_distribution<unsigned>(0, 400000)(random);
        for (unsigned i = 0; i < spin; ++i) {
            asm volatile("" ::: "memory");  // keep the spin from being optimised away
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        // Acknowledgements sent before the kill count as returned appends.
        while (read_ack(fds[0], id)) {
            ASSERT_EQ(id, last + 1);
            last = id;
        }
        ::close(fds[0]);

        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(reader->info.state, "interrupted");
        auto st = reader->connection.prepare("SELECT seq, json_extract(payload,'$.fileId'), size FROM records ORDER BY seq");
        ASSERT_TRUE(st.ok());
        std::uint64_t seen = 0;
        for (;;) {
            auto step = st->step();
            ASSERT_TRUE(step.ok());
            if (*step == sqlite::Step::Done) break;
            ++seen;
            EXPECT_EQ(st->column_int64(0), static_cast<std::int64_t>(seen));
            EXPECT_EQ(st->column_int64(1), static_cast<std::int64_t>(seen));
            EXPECT_EQ(st->column_int64(2), static_cast<std::int64_t>(seen));
        }
        // Every returned append is there; at most the one being written when
        // the child died may be there too.
        EXPECT_GE(seen, last);
        EXPECT_LE(seen, last + 1);
    }
}

}  // namespace
}  // namespace quillmere::saved
