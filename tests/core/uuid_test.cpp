/*
 * Checks that generated ids are distinct version 4 UUIDs in the requested letter case, then pins
 * both validators with fixed strings. is_valid takes either case and other versions, while
 * is_v4_lower also demands lower case, version 4 and the matching variant.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillmere::uuid {
namespace {

TEST(Uuid, RandomVersion4LowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = v4();
        ASSERT_TRUE(is_v4_lower(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    std::string upper = v4_upper();
    EXPECT_TRUE(is_valid(upper));
    EXPECT_FALSE(is_v4_lower(upper));
}

TEST(Uuid, Validity) {
    EXPECT_TRUE(is_valid("3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c"));
    EXPECT_TRUE(is_valid("3F2B8C1E-9A4D-1E7F-B1C2-0D9E8F7A6B5C"));
    EXPECT_TRUE(is_v4_lower("3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c"));
    EXPECT_FALSE(is_v4_lower("3f2b8c1e-9a4d-1e7f-b1c2-0d9e8f7a6b5c"));  // version 1
    EXPECT_FALSE(is_v4_lower("3f2b8c1e-9a4d-4e7f-c1c2-0d9e8f7a6b5c"));  // other variant
    EXPECT_FALSE(is_valid("3f2b8c1e9a4d4e7fb1c20d9e8f7a6b5c"));
    EXPECT_FALSE(is_valid("{3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c}"));
    EXPECT_FALSE(is_valid("3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5g"));
    // Still 36 characters with four hyphens, but the last hyphen sits one place late.
    EXPECT_FALSE(is_valid("3f2b8c1e-9a4d-4e7f-b1c20-d9e8f7a6b5c"));
}

}  // namespace
}  // namespace quillmere::uuid
