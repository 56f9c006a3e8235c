/*
 * Checks the two halves of duplicate detection: hashing a file into a scan record, and grouping
 * finished fingerprints in an Index. The hash tests write real files, measure them, sometimes
 * falsify the measurement or the stop conditions, and read the status, digest and warnings left in
 * the record. The index tests feed made-up digest and size pairs through add_parts and read the
 * outcome from summary. The halves share no state.
 */
#include "duplicates.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "scan.h"
#include "base/sha256.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::duplicates {
namespace {

using scan::Status;

// Hashes `path` as a scan would, with `before` as the metadata measured.
scan::FileRecord hash(const std::filesystem::path& path, const platform::Metadata& before,
                      control::Duration limit = control::Duration::from_secs(120),
                      const control::ScanControl& scan_control = control::ScanControl("id")) {
    scan::FileRecord r;
    // Hashing adds nothing to a record that is not Ok, so the status has to be set before the
    // call. The page count is there so that a test can see it cleared.
    r.status = Status::Ok;
    r.page_count = pages::PageCount::pdf(1, "v");
    control::WorkControl work(scan_control, control::Duration::from_secs(60));
    hash_file_controlled(path, before, limit, r, work);
    return r;
}

platform::Metadata metadata(const std::filesystem::path& path) {
    return platform::system_file_system().symlink_metadata(path).value();
}

TEST(DuplicatesHash, DigestOfTheBytesInUppercase) {
    quillmere::testing::TempDir dir;
    auto empty = dir.write("empty.pdf", "");
    auto r = hash(empty, metadata(empty));
    EXPECT_EQ(r.content_sha256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(r.status, Status::Ok);

    std::string big(200000, 'q');
    auto file = dir.write("big.pdf", big);
    EXPECT_EQ(hash(file, metadata(file)).content_sha256, sha256::hex_of(big));
}

TEST(DuplicatesHash, LengthDifferingFromTheMeasurementLosesTheMeasurement) {
    quillmere::testing::TempDir dir;
    auto file = dir.write("a.pdf", "0123456789");
    // The file holds 10 bytes, so both values disagree with it, one from each side. The page count
    // must go too, because it may describe other bytes.
    for (std::uint64_t measured : {std::uint64_t{4}, std::uint64_t{40}}) {
        platform::Metadata before = metadata(file);
        before.size = measured;  // grown or truncated since it was measured
        auto r = hash(file, before);
        EXPECT_EQ(r.status, Status::ChangedDuringRead);
        EXPECT_FALSE(r.page_count.has_value());
        EXPECT_FALSE(r.content_sha256.has_value());
        EXPECT_EQ(r.warnings, std::vector<std::string>{"Source metadata changed during duplicate checking"});
    }
}

TEST(DuplicatesHash, StopsAndLimitsLeaveTheRecordOk) {
    quillmere::testing::TempDir dir;
    auto file = dir.write("a.pdf", "content");
    // A limit of zero runs out at once. Unlike a changed file, this costs the record just its
    // digest: the status stays Ok and a warning gives the reason.
    auto slow = hash(file, metadata(file), control::Duration{0, 0});
    EXPECT_EQ(slow.status, Status::Ok);
    EXPECT_FALSE(slow.content_sha256.has_value());
    EXPECT_EQ(slow.warnings, std::vector<std::string>{"Duplicate check incomplete: Duplicate hash time limit"});

    control::ScanControl cancelled("id");
    cancelled.cancel();
    auto stopped = hash(file, metadata(file), control::Duration::from_secs(9), cancelled);
    EXPECT_EQ(stopped.status, Status::Ok);
    EXPECT_EQ(stopped.warnings,
              std::vector<std::string>{"Duplicate check incomplete: Document work stopped: Cancelled"});

    scan::FileRecord not_ok;
    not_ok.status = Status::Timeout;
    hash_file_controlled(file, metadata(file), control::Duration::from_secs(1), not_ok,
                         testing::without_deadline(control::ScanControl("id")));
    EXPECT_FALSE(not_ok.content_sha256.has_value());
    EXPECT_TRUE(not_ok.warnings.empty());
}

std::string digest_text(char first, char fill = '0') {
    std::string t(64, fill);
    t[0] = first;
    return t;
}

TEST(DuplicatesIndex, GroupsCountsAndOrder) {
    Index index;
    const std::string a9 = "A9" + std::string(62, '1');
    const std::string b1 = "B1" + std::string(62, '2');
    // Seven records make three keys: a9 with size 5 three times, a9 with size 3 twice, b1 with
    // size 10 twice. Additional copies are files less groups, 7 - 3 = 4. The record passed with
    // false is left out, or checked would be 8.
    for (int i = 0; i < 3; ++i) index.add_parts(true, a9, 5);
    index.add_parts(true, a9, 3);
    index.add_parts(true, "a9" + std::string(62, '1'), 3);  // lower case from a saved record
    index.add_parts(true, b1, 10);
    index.add_parts(true, b1, 10);
    index.add_parts(false, b1, 10);
    DuplicateSummary s = index.summary(true, false);
    EXPECT_EQ(s.status, "complete");
    EXPECT_EQ(s.checked, 7u);
    EXPECT_EQ(s.groups, 3u);
    EXPECT_EQ(s.files, 7u);
    EXPECT_EQ(s.additional_copies, 4u);
    ASSERT_EQ(s.known_groups.size(), 3u);
    // Groups are ordered by digest, then size, not by insertion: a9 with size 3 comes before size
    // 5, which was added first.
    EXPECT_EQ(s.known_groups[0], (DuplicateGroup{a9, 3, 2}));
    EXPECT_EQ(s.known_groups[1], (DuplicateGroup{a9, 5, 3}));
    EXPECT_EQ(s.known_groups[2], (DuplicateGroup{b1, 10, 2}));
    EXPECT_EQ(json::to_text(s).rfind("{\"status\":\"complete\",\"checked\":7,\"groups\":3,\"files\":7,"
                                     "\"additionalCopies\":4,\"knownGroups\":[{\"contentSha256\":\"A9",
                                     0),
              0u);
    EXPECT_EQ(index.summary(false, false).status, "notRequested");
    EXPECT_EQ(index.summary(true, true).status, "partial");
}

TEST(DuplicatesIndex, UnusableFingerprintsMakeThePartial) {
    // The third value is 64 bytes long but starts with a two-byte character, so a length test
    // alone would let it through.
    for (const std::string& bad : {std::string(63, 'A'), digest_text('G'), "\xC3\xA9" + std::string(62, 'A')}) {
        Index index;
        index.add_parts(true, bad, 1);
        EXPECT_EQ(index.ok_records(), 1u);
        EXPECT_EQ(index.fingerprinted(), 0u);
        EXPECT_EQ(index.summary(true, false).status, "partial");
    }
    Index sizeless;
    sizeless.add_parts(true, digest_text('A'), std::nullopt);
    EXPECT_EQ(sizeless.summary(true, false).status, "partial");
}

TEST(DuplicatesIndex, KeyLimitOverflow) {
    Index index(2);
    index.add_parts(true, digest_text('1'), 1);
    index.add_parts(true, digest_text('2'), 1);
    index.add_parts(true, digest_text('3'), 1);
    // Keys 1 and 2 fill the index, so 3 finds no room. The repeat of 1 still joins its existing
    // key and forms the one group; checked counts the record without a key too.
    index.add_parts(true, digest_text('1'), 1);
    EXPECT_TRUE(index.overflowed());
    DuplicateSummary s = index.summary(true, false);
    EXPECT_EQ(s.status, "partial");
    EXPECT_EQ(s.checked, 4u);
    EXPECT_EQ(s.groups, 1u);
}

}  // namespace
}  // namespace quillmere::duplicates
