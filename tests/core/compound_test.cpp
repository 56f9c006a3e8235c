/*
 * Checks a budgeted, stoppable file reader against real files in a temporary directory. Each test
 * builds an Input through the fixture, drives it with reads and seeks, and then looks at two
 * counters: the read budget falls by the bytes delivered, the work budget by one per call. The
 * scan control handed in is shared with the test, so cancelling it or planting a stop changes what
 * the next call answers. Refusals come back as errors that convert to a scan status with a fixed
 * text.
 */
#include "compound.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/xlsx.h"

namespace quillmere::compound {
namespace {

using scan::Status;

class CompoundInputTest : public ::testing::Test {
protected:
    // An input over a file of `size` bytes (sparse, reading as zeros).
    Input make(std::uint64_t size, control::ScanControl scan, std::uint64_t read_budget = kReadBudget,
               std::uint64_t work_budget = kWorkBudget) {
        // O_EXCL refuses a name that exists, so the counter gives every input of one test a file
        // of its own.
        auto path = dir_.path() / ("f" + std::to_string(++count_));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        return Input(files::Fd(fd), testing::without_deadline(std::move(scan)), "XLS", read_budget,
                     work_budget);
    }
    Input make(std::uint64_t size) { return make(size, control::ScanControl("compound-test")); }

    testing::TempDir dir_;
    int count_ = 0;
};

TEST_F(CompoundInputTest, ReadsAtMost64KiB) {
    Input input = make(300000);
    std::vector<std::uint8_t> buf(100000);
    auto got = input.read(buf);
    ASSERT_TRUE(got.ok());
    // The file and the buffer are both larger than 65536, so the cap alone decides the size of
    // this read.
    EXPECT_EQ(*got, 65536u);
    EXPECT_EQ(input.read_budget(), kReadBudget - 65536);
    EXPECT_EQ(input.work_budget(), kWorkBudget - 1);
}

TEST_F(CompoundInputTest, WorkBudgetCountsReadsAndSeeks) {
    Input input = make(16);
    // The loop stops one call short of the budget, which leaves exactly one unit for the read
    // below.
    for (std::uint64_t i = 0; i + 1 < kWorkBudget; ++i) ASSERT_TRUE(input.seek(SeekFrom::start(0)).ok()) << i;
    std::uint8_t byte;
    ASSERT_TRUE(input.read(std::span<std::uint8_t>(&byte, 1)).ok());  // the 2,000,000th call
    auto seek = input.seek(SeekFrom::start(0));
    ASSERT_FALSE(seek.ok());
    EXPECT_EQ(xlsx::Error::from(seek.error()), (xlsx::Error{Status::ResourceLimit, "XLS compound work limit"}));
    auto read = input.read(std::span<std::uint8_t>(&byte, 1));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "XLS compound work limit");
}

TEST_F(CompoundInputTest, ReadBudgetComparesTheRequest) {
    const std::uint64_t size = kReadBudget;
    Input input = make(size);
    std::vector<std::uint8_t> buf(65536);
    // Stopping 4096 bytes short lets the next read use up the budget exactly. Subtracting what was
    // delivered, not what was asked, keeps the sum right if a read comes back short.
    std::uint64_t to_read = kReadBudget - 4096;
    while (to_read > 0) {
        auto got = input.read(std::span<std::uint8_t>(buf.data(), std::min<std::uint64_t>(buf.size(), to_read)));
        ASSERT_TRUE(got.ok());
        to_read -= *got;
    }
    ASSERT_EQ(input.read_budget(), 4096u);
    auto exact = input.read(std::span<std::uint8_t>(buf.data(), 4096));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, 4096u);
    // The file is as long as the budget, so the position is now at its end and a read could
    // deliver nothing. It is refused all the same, because the 512 bytes asked for exceed the 0
    // left.
    auto over = input.read(std::span<std::uint8_t>(buf.data(), 512));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(xlsx::Error::from(over.error()), (xlsx::Error{Status::ResourceLimit, "XLS compound read limit: 64 MiB"}));

    // At the end of the file a read returns 0: one call, no budget.
    Input small = make(10);
    ASSERT_TRUE(small.seek(SeekFrom::end(0)).ok());
    auto eof = small.read(buf);
    ASSERT_TRUE(eof.ok());
    EXPECT_EQ(*eof, 0u);
    EXPECT_EQ(small.read_budget(), kReadBudget);
    EXPECT_EQ(small.work_budget(), kWorkBudget - 2);
}

TEST_F(CompoundInputTest, StopsAroundReadsAndBeforeSeeks) {
    // Stopped before the call: no budget changes.
    control::ScanControl before("before");
    Input stopped = make(100, before);
    before.cancel();
    std::vector<std::uint8_t> buf(10);
    auto r = stopped.read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(xlsx::Error::from(r.error()), (xlsx::Error{Status::Damaged, "Document work stopped: Cancelled"}));
    EXPECT_EQ(stopped.work_budget(), kWorkBudget);

    // A stop that arrives during the read: the bytes were read and counted.
    control::ScanControl during("during");
    Input input = make(100, during);
    // One check is let through: the test before the read passes and the one after it fails, so the
    // caller gets an error although 10 bytes were charged.
    testing::stop_after_checks(during, 1, Status::Cancelled);
    auto mid = input.read(buf);
    ASSERT_FALSE(mid.ok());
    EXPECT_EQ(mid.error().text(), "Document work stopped: Cancelled");
    EXPECT_EQ(input.read_budget(), kReadBudget - 10);

    // A seek has no test after it.
    control::ScanControl seeking("seeking");
    Input seeker = make(100, seeking);
    testing::stop_after_checks(seeking, 1, Status::Timeout);
    auto at = seeker.seek(SeekFrom::start(50));
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, 50u);
    auto next = seeker.seek(SeekFrom::current(1));
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text(), "Document work stopped: Timeout");
}

TEST_F(CompoundInputTest, SystemErrorsPassThrough) {
    // A directory opens read-only but cannot be read, which gives a genuine system error without
    // any mocking.
    int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Input input(files::Fd(fd), testing::without_deadline(control::ScanControl("dir")), "DOC native admission",
                kReadBudget, kWorkBudget);
    std::vector<std::uint8_t> buf(10);
    auto r = input.read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), io::Error::os(EISDIR));
    EXPECT_EQ(input.work_limit_text(), "DOC native admission compound work limit");
}

}  // namespace
}  // namespace quillmere::compound
