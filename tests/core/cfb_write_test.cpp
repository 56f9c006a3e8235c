/*
 * Checks the writer of single-stream compound files by reading its images back with the strict
 * reader, all in memory through MemorySource. The cases cover stream sizes around the format's
 * thresholds, names at the limit of what an entry can hold, and a cancelled scan that must stop
 * the opening.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cfb.h"
#include "support/stops.h"

namespace quillmere::cfb {
namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 251);
    return s;
}

// Every size class: empty, mini stream, the cutoff, regular sectors, and a
// FAT past the header's 109 entries (DIFAT sectors).
TEST(CompoundWriter, OneStreamImagesReadBackStrictly) {
    // 4095 and 4096 lie on either side of the mini stream cutoff. The last size needs 32769
    // sectors of 512 bytes; at 128 entries a FAT sector that is more than 256 FAT sectors, so the
    // numbers beyond the header's 109 fill more than one DIFAT sector of 127.
    for (std::size_t size : {0u, 1u, 64u, 65u, 4095u, 4096u, 4097u, 70000u, 16777216u + 24u}) {
        const std::string data = pattern(size);
        auto image = write_single_stream("Workbook", data);
        ASSERT_TRUE(image.ok()) << size;
        EXPECT_EQ(image->size() % 512, 0u);
        auto file = File::open(std::make_unique<MemorySource>(*image), Mode::Strict);
        ASSERT_TRUE(file.ok()) << size << ": " << file.error().text();
        EXPECT_EQ(file->major_version(), 3);
        ASSERT_EQ(file->root().children.size(), 1u);
        auto entry = file->find("Workbook");
        ASSERT_TRUE(entry);
        auto back = file->read_stream(*entry, 1u << 25);
        ASSERT_TRUE(back.ok()) << size;
        EXPECT_TRUE(*back == data) << size;
        // Overhead: the container's own sectors only.
        EXPECT_LT(image->size(), data.size() + data.size() / 64 + 4096) << size;
    }
}

TEST(CompoundWriter, RefusesNamesItCannotStore) {
    // The last name has 34 characters. An entry's name field holds 32 units including the
    // terminator, so the 31 characters accepted below are the longest name that fits.
    for (std::string_view name : {"", "a/b", "x:y", "0123456789012345678901234567890123"})
        EXPECT_EQ(write_single_stream(name, "x").error().text(), kBadName) << name;
    EXPECT_TRUE(write_single_stream("0123456789012345678901234567890", "x").ok());
}

TEST(CompoundWriter, MemorySourceAppliesTheStopTest) {
    auto image = write_single_stream("Workbook", "abc");
    control::ScanControl scan("cfb-memory");
    auto work = testing::without_deadline(scan);
    // Cancelled after work was made from the scan, so the source must ask for the current state
    // rather than rely on the one at its creation.
    scan.cancel();
    auto file = File::open(std::make_unique<MemorySource>(*image, &work), Mode::Strict);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), "Document work stopped: Cancelled");
}

}  // namespace
}  // namespace quillmere::cfb
