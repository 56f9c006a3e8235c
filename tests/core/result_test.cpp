/*
 * Checks that an error from a nested call reaches the outer caller unchanged, and that each scan
 * status survives a trip to its JSON form and back.
 */
#include "base/result.h"
#include "status.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillmere;

namespace {
Result<int, std::string> half(int v) {
    if (v % 2) return err(std::string("odd"));
    return v / 2;
}
Result<int, std::string> quarter(int v) {
    QM_TRY(int h, half(v));
    QM_TRY(int q, half(h));
    return q;
}
}  // namespace

TEST(Result, PropagatesFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    // 6 halves to 3, which is odd, so the second step fails inside quarter; 8 goes through 4 to 2.
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "odd");
}

TEST(Status, NamesAndJsonForms) {
    EXPECT_EQ(scan::status_json(scan::Status::ChangedDuringRead), "changedDuringRead");
    EXPECT_EQ(scan::status_name(scan::Status::ChangedDuringRead), "ChangedDuringRead");
    EXPECT_EQ(scan::status_from_json("ok"), scan::Status::Ok);
    EXPECT_FALSE(scan::status_from_json("Ok").has_value());
    EXPECT_FALSE(scan::status_from_json("OK").has_value());
    for (int i = 0; i < scan::kStatusCount; ++i) {
        auto s = static_cast<scan::Status>(i);
        EXPECT_EQ(scan::status_from_json(scan::status_json(s)), s);
    }
}
