#include "paper_sizes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.h"

namespace quillmere::paper_sizes {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

TEST(PaperSizesLabel, NamedAndMeasured) {
    struct Case {
        double w, h;
        const char* label;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {612, 792, "Letter"},           {792, 612, "Letter"},           {613, 793, "Letter"},
        {611, 791, "Letter"},           {613.5, 792, "8.521 × 11 in"},  {842, 595, "A4"},
        {595, 842.8, "A4"},             {595, 843, "8.264 × 11.708 in"}, {720, 1080, "10 × 15 in"},
        {612, 1008, "Legal"},           {2160, 3024, "ARCH E1"},        {2384, 3370, "A0"},
        {298, 419, "A6"},               {4.5, 4.5, "0.062 × 0.062 in"}, {0, 792, "Size unavailable"},
        {-612, 792, "Size unavailable"}, {nan, 792, "Size unavailable"}, {612, inf, "Size unavailable"},
        {0.05, 72e9, "6.944e-4 × 1.000e9 in"},
    };
    for (const auto& c : cases) EXPECT_EQ(PaperSizes::label(c.w, c.h), c.label) << c.w << " x " << c.h;

    EXPECT_EQ(PaperSizes::inches(612), "8.5");
    EXPECT_EQ(PaperSizes::inches(792), "11");
    EXPECT_EQ(PaperSizes::inches(800), "11.111");
    EXPECT_EQ(PaperSizes::inches(500), "6.944");
    EXPECT_EQ(PaperSizes::inches(0.072), "0.001");
    EXPECT_EQ(PaperSizes::inches(0.0719), "9.986e-4");
    EXPECT_EQ(PaperSizes::inches(72e9 - 1), "999999999.986");
}

TEST(PaperSizesTally, PageAddMergeReconcile) {
    PaperSizes sizes;
    sizes.page(612, 792);
    sizes.page(792, 612);
    sizes.page(595, 842);
    EXPECT_EQ(sizes.to_json_text(), R"({"A4":1,"Letter":2})");

    PaperSizes three;
    for (int i = 0; i < 3; ++i) three.page(612, 792);
    three.reconcile(5);
    EXPECT_EQ(three.to_json_text(), R"({"Letter":3,"Size unavailable":2})");
    three.reconcile(5);
    EXPECT_EQ(three.count(kSizeUnavailable), 2u);

    PaperSizes six;
    for (int i = 0; i < 6; ++i) six.page(612, 792);
    six.reconcile(5);
    EXPECT_EQ(six.to_json_text(), R"({"Size unavailable":5})");
    six.reconcile(0);
    EXPECT_TRUE(six.empty());

    // A sum that overflows is more than any declared count.
    PaperSizes huge(PaperSizes::Map{{"A4", kMax}, {"Letter", 1}});
    huge.reconcile(7);
    EXPECT_EQ(huge.to_json_text(), R"({"Size unavailable":7})");

    PaperSizes into(PaperSizes::Map{{"A4", 1}, {"Letter", 1}});
    EXPECT_EQ(into.merge(PaperSizes(PaperSizes::Map{{"A4", 2}})), std::nullopt);
    EXPECT_EQ(into.to_json_text(), R"({"A4":3,"Letter":1})");
    EXPECT_EQ(into.merge(PaperSizes(PaperSizes::Map{{"B5", 0}})), std::nullopt);
    EXPECT_EQ(into.counts().count("B5"), 0u);
    EXPECT_EQ(into.add("A5", 0), std::nullopt);
    EXPECT_EQ(into.counts().count("A5"), 0u);
}

TEST(PaperSizesTally, Overflow) {
    PaperSizes sizes(PaperSizes::Map{{"A4", kMax - 1}, {"Letter", kMax}});
    EXPECT_EQ(sizes.add("A4", 1), std::nullopt);
    EXPECT_EQ(sizes.add("A4", 1), std::string(kTotalOverflow));
    EXPECT_EQ(sizes.count("A4"), kMax);

    // Entries before the overflowing one stay added.
    PaperSizes into(PaperSizes::Map{{"Letter", kMax}});
    EXPECT_EQ(into.merge(PaperSizes(PaperSizes::Map{{"A4", 1}, {"Letter", 1}, {"Z", 1}})), std::string(kTotalOverflow));
    EXPECT_EQ(into.to_json_text(), R"({"A4":1,"Letter":18446744073709551615})");
}

TEST(PaperSizesMetrics, FromMetrics) {
    const auto read = [](std::string_view metrics) {
        auto r = PaperSizes::from_metrics(parse(metrics));
        return r.ok() ? r->to_json_text() : r.error();
    };
    const std::string invalid(kInvalidBreakdown);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2,"A4":1},"pdfPages":3})"), R"({"A4":1,"Letter":2})");
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2,"A4":1},"pdfPages":4})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2,"A4":0},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2.0},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":-2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2},"pdfPages":"2"})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{")" + std::string(96, 'x') + R"(":2},"pdfPages":2})"),
              R"({")" + std::string(96, 'x') + R"(":2})");
    EXPECT_EQ(read(R"({"paperSizes":{")" + std::string(97, 'x') + R"(":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"a\tb":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"a\u0085b":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"a\u007fb":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"8.5 × 11 in":2},"pdfPages":2})"), R"({"8.5 × 11 in":2})");
    EXPECT_EQ(read(R"({"paperSizes":{"A4":18446744073709551615,"B":1},"pdfPages":0})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{},"pdfPages":0})"), "{}");
    EXPECT_EQ(read(R"({"paperSizes":{}})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":[],"pdfPages":0})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":"Letter","pdfPages":0})"), invalid);
    EXPECT_EQ(read(R"({"pdfPages":7})"), R"({"Size unavailable":7})");
    EXPECT_EQ(read(R"({"paperSizes":null,"pdfPages":7})"), R"({"Size unavailable":7})");
    EXPECT_EQ(read(R"({"pdfPages":0})"), "{}");
    EXPECT_EQ(read(R"({"pdfPages":null})"), "{}");
    EXPECT_EQ(read(R"({"pdfPages":7.0})"), "{}");
    EXPECT_EQ(read(R"({})"), "{}");
    EXPECT_EQ(read("null"), "{}");
    EXPECT_EQ(read("[1]"), "{}");
}

TEST(PaperSizesJson, ReadAndWrite) {
    auto read = PaperSizes::from_json_text(R"({"Letter":1,"A4":0,"Letter":3})");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->to_json_text(), R"({"A4":0,"Letter":3})");
    EXPECT_EQ(*PaperSizes::from_json_value(read->to_json_value()), *read);
    EXPECT_EQ(json::to_string(read->to_json_value()), read->to_json_text());

    auto bad = PaperSizes::from_json_text(R"({"A4":-1})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "invalid value: integer `-1`, expected u64 at line 1 column 8");
    bad = PaperSizes::from_json_text(R"([1])");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace quillmere::paper_sizes
