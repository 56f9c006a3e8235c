/*
 * Checks SHA-256 hashing and its hex form against fixed digests, in one call and through a Hasher
 * fed piecemeal. Parsing is then tried with lower case, a missing digit and a wrong one.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillmere::sha256 {
namespace {

constexpr const char* kAbc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr const char* kEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

TEST(Sha256, KnownDigestsInUpperCase) {
    EXPECT_EQ(hex_of("abc"), kAbc);
    EXPECT_EQ(hex_of(""), kEmpty);
    // 1,000,000 x "a" (FIPS 180-2 test vector), fed in uneven chunks.
    Hasher h;
    std::string chunk(777, 'a');
    // 777 is no multiple of SHA-256's 64-byte block, so updates end at changing offsets within a
    // block. 1287 full chunks make 999,999 bytes, and the last update carries 1.
    std::size_t left = 1'000'000;
    while (left > 0) {
        std::size_t n = std::min(left, chunk.size());
        h.update(std::string_view(chunk.data(), n));
        left -= n;
    }
    EXPECT_EQ(to_hex(h.finish()), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
    // The hasher starts afresh after finish.
    h.update("abc");
    EXPECT_EQ(to_hex(h.finish()), kAbc);
}

TEST(Sha256, ParsingAcceptsEitherCase) {
    std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    auto d = parse_hex(lower);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_hex(*d), kAbc);
    EXPECT_TRUE(hex_equal(lower, kAbc));
    EXPECT_FALSE(hex_equal(kEmpty, kAbc));
    EXPECT_FALSE(parse_hex(lower.substr(1)).has_value());
    EXPECT_FALSE(parse_hex(lower.substr(1) + "g").has_value());
    // Identical text is not enough: what does not parse as a digest equals nothing, itself
    // included.
    EXPECT_FALSE(hex_equal("not hex", "not hex"));
}

}  // namespace
}  // namespace quillmere::sha256
