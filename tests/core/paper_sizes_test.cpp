/*
 * Tests the page size breakdown, from one page's width and height in points to a label, a count
 * per label, and JSON. Pages and counts enter through page, add and merge, which keep at most 1000
 * labels outside the kept ones (named sizes, "Size unavailable", "Other sizes") and past that fold
 * them into "Other sizes". Reading stored data does not fold, so a large record stays as it was
 * until bound or a merge works on it. Most checks compare the JSON text, whose keys come out in
 * sorted order, so one string pins down the labels and the counts together.
 */
#include "paper_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillmere::paper_sizes {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A bad text records a failure and yields a default Value, so the caller runs on. ASSERT_TRUE
// cannot be used here, because it returns without a value and this function has one to return.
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
    // A named size matches in either orientation and with each side up to 1 point off: 613 × 793
    // is still Letter, while 613.5 is 1.5 off and gets measured. A4 is 595.28 × 841.89 points, so
    // 842.8 is within the point and 843 is not. 4.5 points is exactly 0.0625 in, a tie that rounds
    // to the even digit, 0.062. Zero, negative, NaN and infinite sides have no size.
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
    // 0.072 points is 0.001 in, the smallest value written in plain decimals.
    EXPECT_EQ(PaperSizes::inches(0.072), "0.001");
    // The choice of form looks at the value before rounding: 0.0719 / 72 is 0.00099861, which
    // three decimals would show as 0.001.
    EXPECT_EQ(PaperSizes::inches(0.0719), "9.986e-4");
    // Just below 1e9 in the plain form still holds; the 72e9 case above, exactly 1e9 in, switches
    // to an exponent.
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
    // Three pages are counted and five declared, so the gap of 2 goes to "Size unavailable". The
    // second call finds the total already at 5 and must add nothing.
    three.reconcile(5);
    EXPECT_EQ(three.to_json_text(), R"({"Letter":3,"Size unavailable":2})");
    three.reconcile(5);
    EXPECT_EQ(three.count(kSizeUnavailable), 2u);

    PaperSizes six;
    for (int i = 0; i < 6; ++i) six.page(612, 792);
    // More pages counted than declared means the labels cannot be trusted, so all of them are
    // dropped and the declared 5 become unavailable. With 0 declared, no entry is left, not even
    // one with a zero count.
    six.reconcile(5);
    EXPECT_EQ(six.to_json_text(), R"({"Size unavailable":5})");
    six.reconcile(0);
    EXPECT_TRUE(six.empty());

    // A sum that overflows is more than any declared count.
    PaperSizes huge(PaperSizes::Map{{"A4", kMax}, {"Letter", 1}});
    // kMax + 1 wraps to 0. A wrapped sum would look like 7 missing pages and leave both bad
    // entries in place.
    huge.reconcile(7);
    EXPECT_EQ(huge.to_json_text(), R"({"Size unavailable":7})");

    PaperSizes into(PaperSizes::Map{{"A4", 1}, {"Letter", 1}});
    EXPECT_EQ(into.merge(PaperSizes(PaperSizes::Map{{"A4", 2}})), std::nullopt);
    EXPECT_EQ(into.to_json_text(), R"({"A4":3,"Letter":1})");
    // A count of zero succeeds but creates no entry, in merge as in add.
    EXPECT_EQ(into.merge(PaperSizes(PaperSizes::Map{{"B5", 0}})), std::nullopt);
    EXPECT_EQ(into.counts().count("B5"), 0u);
    EXPECT_EQ(into.add("A5", 0), std::nullopt);
    EXPECT_EQ(into.counts().count("A5"), 0u);
}

TEST(PaperSizesTally, Overflow) {
    // The limit holds for each label alone: A4 can still reach kMax while Letter is already there.
    // The add that would pass it returns the error text and leaves the count as it was.
    PaperSizes sizes(PaperSizes::Map{{"A4", kMax - 1}, {"Letter", kMax}});
    EXPECT_EQ(sizes.add("A4", 1), std::nullopt);
    EXPECT_EQ(sizes.add("A4", 1), std::string(kTotalOverflow));
    EXPECT_EQ(sizes.count("A4"), kMax);

    // Entries before the overflowing one stay added.
    PaperSizes into(PaperSizes::Map{{"Letter", kMax}});
    // Labels are merged in sorted order, so A4 is in before Letter fails, and Z, which comes
    // after, is not added.
    EXPECT_EQ(into.merge(PaperSizes(PaperSizes::Map{{"A4", 1}, {"Letter", 1}, {"Z", 1}})), std::string(kTotalOverflow));
    EXPECT_EQ(into.to_json_text(), R"({"A4":1,"Letter":18446744073709551615})");
}

// `n` labels of sizes no named size has, from `first` on: "1 × 69.444 in",
// "1.014 × 69.444 in", ...
PaperSizes distinct(int first, int n, std::uint64_t pages = 1) {
    PaperSizes::Map map;
    // Neighbouring widths differ by 1/72 in, about 0.014, so three decimals keep the labels apart.
    // That matters because emplace skips a label the map already has, which would leave fewer than
    // `n`. The 5000 point side keeps these sizes clear of the named ones.
    for (int i = first; i < first + n; ++i) map.emplace(PaperSizes::label(72 + i, 5000), pages);
    return PaperSizes(std::move(map));
}

// The sum wraps on overflow, so use this only on breakdowns with small counts, as the tests below
// do.
std::uint64_t total(const PaperSizes& sizes) {
    std::uint64_t sum = 0;
    for (const auto& [label, count] : sizes.counts()) sum += count;
    return sum;
}

TEST(PaperSizesBound, AWalkPastTheBoundFoldsTheOtherLabels) {
    PaperSizes walk;
    walk.page(612, 792);
    walk.page(0, 792);
    for (int i = 0; i < 1000; ++i) walk.page(72 + i, 5000);
    EXPECT_FALSE(walk.folded());
    // The 1000 other labels plus Letter and "Size unavailable", which do not count toward the
    // bound.
    EXPECT_EQ(walk.counts().size(), 1002u);
    walk.page(72, 5000);  // a size it has: still within the bound
    EXPECT_FALSE(walk.folded());
    std::vector<std::string> warnings{"earlier"};
    walk.warn(warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{"earlier"}) << "no warning within the bound";

    // The fold counts pages, not labels: 1000 from the loop, the repeated 72 point page and this
    // one make 1002.
    walk.page(72 + 1000, 5000);  // the 1001st other size
    EXPECT_TRUE(walk.folded());
    EXPECT_EQ(walk.to_json_text(), R"({"Letter":1,"Other sizes":1002,"Size unavailable":1})");
    walk.warn(warnings);
    walk.warn(warnings);
    EXPECT_EQ(warnings, (std::vector<std::string>{"earlier", std::string(kOtherSizesFolded)})) << "once, after the rest";
    // Once folded, even a size that had its own label before goes to "Other sizes". A4 and an
    // unusable size still get their own entries.
    walk.page(72, 5000);
    walk.page(595, 842);
    walk.page(-1, 5);
    EXPECT_EQ(walk.to_json_text(), R"({"A4":1,"Letter":1,"Other sizes":1003,"Size unavailable":2})");
    // The entries add up to 1 + 1 + 1003 + 2 = 1007, so the 3 missing pages raise "Size
    // unavailable" from 2 to 5.
    walk.reconcile(1010);
    EXPECT_EQ(walk.to_json_text(), R"({"A4":1,"Letter":1,"Other sizes":1003,"Size unavailable":5})");

    // add keeps the same bound; adding the fold label folds what is there.
    PaperSizes added = distinct(0, 1000);
    // This label is already held, so only its count grows. The later new label is the 1001st and
    // folds 1000 + 4 + 3 = 1007 pages, while ARCH E1 stays out of it.
    EXPECT_EQ(added.add(PaperSizes::label(72, 5000), 4), std::nullopt);
    EXPECT_EQ(added.add("ARCH E1", 2), std::nullopt);
    EXPECT_FALSE(added.folded());
    EXPECT_EQ(added.add("a size of its own", 3), std::nullopt);
    EXPECT_EQ(added.to_json_text(), R"({"ARCH E1":2,"Other sizes":1007})");
    PaperSizes told = distinct(0, 2);
    EXPECT_EQ(told.add(kOtherSizes, 5), std::nullopt);
    EXPECT_EQ(told.to_json_text(), R"({"Other sizes":7})");

    // Named sizes never fold: each keeps its own label.
    PaperSizes named;
    for (double w : {612.0, 648.0, 792.0, 1224.0, 1584.0, 2448.0, 864.0, 1296.0, 1728.0, 2592.0, 2160.0})
        for (double h : {792.0, 1008.0, 1224.0, 1584.0, 2448.0, 3168.0, 864.0, 1296.0, 1728.0, 2592.0, 3456.0, 3024.0})
            named.page(w, h);
    // These 1001 labels force the fold, so the checks below show that named sizes survive it.
    for (int i = 0; i < 1001; ++i) named.page(72 + i, 5000);
    for (std::string_view label : {"Letter", "Legal", "Tabloid", "ANSI C", "ANSI D", "ANSI E", "ARCH A", "ARCH B",
                                   "ARCH C", "ARCH D", "ARCH E", "ARCH E1"}) {
        EXPECT_TRUE(PaperSizes::kept(label)) << label;
        EXPECT_GT(named.count(label), 0u) << label;
    }
    EXPECT_TRUE(PaperSizes::kept("A4") && PaperSizes::kept(kSizeUnavailable) && PaperSizes::kept(kOtherSizes));
    EXPECT_FALSE(PaperSizes::kept("8.5 × 11.111 in"));
    // Folding moves pages between labels but loses none: 132 from the grid and 1001 from the loop.
    EXPECT_EQ(total(named), 11u * 12u + 1001u);
}

TEST(PaperSizesBound, BoundFoldsABreakdownReadAsGiven) {
    struct Case {
        const char* name;
        PaperSizes given;
        bool folded;
        std::uint64_t other_sizes;
    } cases[] = {
        {"at the bound", distinct(0, 1000), false, 0},
        {"past the bound", distinct(0, 1001, 2), true, 2002},
        {"the fold label beside others",
         PaperSizes(PaperSizes::Map{{std::string(kOtherSizes), 4}, {"A4", 1}, {"1 × 2 in", 1}, {"3 × 4 in", 2}}), true,
         7},
        {"named sizes only", PaperSizes(PaperSizes::Map{{"A4", 3}, {"Letter", 1}}), false, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = total(c.given);
        const std::size_t size = c.given.counts().size();
        // bound returns whether the breakdown ended up folded. The fold label alone is enough to
        // fold the others beside it, here 4 + 1 + 2 = 7, although two labels are far below the
        // bound.
        EXPECT_EQ(c.given.bound(), c.folded);
        EXPECT_EQ(c.given.count(kOtherSizes), c.other_sizes);
        EXPECT_EQ(total(c.given), before);
        if (c.folded) {
            for (const auto& [label, count] : c.given.counts()) EXPECT_TRUE(PaperSizes::kept(label)) << label;
        } else {
            EXPECT_EQ(c.given.counts().size(), size);
        }
    }

    // A stored record past the bound reads as it was stored.
    json::Value metrics = json::Value::object();
    metrics["paperSizes"] = distinct(0, 1500).to_json_value();
    // One page per label, so this must be 1500: from_metrics refuses a breakdown whose sum differs
    // from pdfPages.
    metrics["pdfPages"] = json::Value(std::uint64_t{1500});
    auto stored = PaperSizes::from_metrics(metrics);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, distinct(0, 1500));

    // Other labels whose counts do not sum stay as they are.
    PaperSizes huge = distinct(0, 1001);
    // One label at kMax and 1000 more pages cannot be summed into a single entry, so bound leaves
    // everything unfolded and returns false.
    huge = PaperSizes([&] { auto m = huge.counts(); m.begin()->second = kMax; return m; }());
    const PaperSizes before = huge;
    EXPECT_FALSE(huge.bound());
    EXPECT_EQ(huge, before);
    PaperSizes into = distinct(0, 1000);
    // The fold would need kMax + 1000 pages in one entry. The add is refused before anything
    // changes, unlike merge, which keeps the entries it added before the failure.
    EXPECT_EQ(into.add(kOtherSizes, kMax), std::string(kTotalOverflow));
    EXPECT_EQ(into, distinct(0, 1000));
}

// Every order and grouping of the same breakdowns adds up to the same
// result: folded exactly when one holds the fold label or their other labels
// together pass the bound.
TEST(PaperSizesBound, MergeOrderDoesNotMatter) {
    const PaperSizes letters(PaperSizes::Map{{"Letter", 5}, {"A4", 2}, {std::string(kSizeUnavailable), 1}});
    const PaperSizes folded_one(PaperSizes::Map{{std::string(kOtherSizes), 9}, {"A4", 1}});
    // Stored by an older scan: past the bound, never folded.
    const PaperSizes stored_large = distinct(2000, 1500);
    // The breakdowns as given, added label by label with no bound.
    const auto unbounded = [](std::initializer_list<PaperSizes> parts) {
        PaperSizes::Map sum;
        for (const PaperSizes& p : parts)
            for (const auto& [label, count] : p.counts()) sum[label] += count;
        return PaperSizes(std::move(sum));
    };
    const auto folded_into = [](std::uint64_t others, PaperSizes::Map kept) {
        // `kept` must not hold the fold label already, or emplace would leave the old count in
        // place.
        kept.emplace(std::string(kOtherSizes), others);
        return PaperSizes(std::move(kept));
    };
    const PaperSizes::Map letters_map{{"A4", 2}, {"Letter", 5}, {std::string(kSizeUnavailable), 1}};
    struct Case {
        const char* name;
        // Four parts in each case, padded with empty ones where needed: the pairwise merge below
        // indexes order[0] to order[3], and the final check expects 4! = 24 orders.
        std::vector<PaperSizes> parts;
        // The bound looks at distinct labels after merging, while the fold adds pages. In the
        // first case 400 + 400 + 400 labels overlap by 200, giving exactly 1000 and no fold. In
        // the third, 400 + 400 + 201 = 1001 labels do fold.
        PaperSizes expected;  // what every order and grouping gives
    } cases[] = {
        {"within the bound together",
         {distinct(0, 400), distinct(200, 400), distinct(600, 400), letters},
         unbounded({distinct(0, 1000), distinct(200, 200), letters})},
        {"exactly the bound",
         {distinct(0, 500), distinct(500, 500), letters, distinct(0, 10)},
         unbounded({distinct(0, 1000), distinct(0, 10), letters})},
        {"past the bound only together",
         {distinct(0, 400), distinct(400, 400), distinct(800, 201), letters},
         folded_into(1001, letters_map)},
        {"one holds the fold label",
         {distinct(0, 3), folded_one, letters, distinct(10, 5)},
         folded_into(9 + 3 + 5, {{"A4", 3}, {"Letter", 5}, {std::string(kSizeUnavailable), 1}})},
        {"one read past the bound",
         {distinct(0, 3), letters, stored_large, distinct(0, 1)},
         folded_into(3 + 1500 + 1, letters_map)},
        // Read as stored past the bound, then merged with one page of a
        // size it holds already: folded whichever comes first.
        {"read past the bound beside a label it holds",
         {distinct(0, 1001), PaperSizes(PaperSizes::Map{{PaperSizes::label(72 + 5, 5000), 1}}), PaperSizes(),
          PaperSizes()},
         folded_into(1002, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PaperSizes& expected = c.expected;

        std::vector<std::size_t> order(c.parts.size());
        // next_permutation stops after the last sorted order, so it visits all of them only when
        // started from the ascending one.
        std::iota(order.begin(), order.end(), 0);
        int orders = 0;
        do {
            // One after another into an empty breakdown, as a summary adds records.
            PaperSizes sum;
            for (std::size_t i : order) ASSERT_EQ(sum.merge(c.parts[i]), std::nullopt);
            EXPECT_EQ(sum, expected) << "order " << orders;
            // Into the first part itself, and in pairs merged together, as
            // per-folder totals are.
            PaperSizes into = c.parts[order[0]];
            for (std::size_t k = 1; k < order.size(); ++k) ASSERT_EQ(into.merge(c.parts[order[k]]), std::nullopt);
            EXPECT_EQ(into, expected) << "order " << orders;
            PaperSizes left, right;
            ASSERT_EQ(left.merge(c.parts[order[0]]), std::nullopt);
            ASSERT_EQ(left.merge(c.parts[order[1]]), std::nullopt);
            ASSERT_EQ(right.merge(c.parts[order[2]]), std::nullopt);
            ASSERT_EQ(right.merge(c.parts[order[3]]), std::nullopt);
            // Either half may be folded already or still be within the bound alone. Joining them
            // must give the same as merging one by one.
            ASSERT_EQ(left.merge(right), std::nullopt);
            EXPECT_EQ(left, expected) << "order " << orders;
            ++orders;
        } while (std::next_permutation(order.begin(), order.end()));
        EXPECT_EQ(orders, 24);
    }
}

TEST(PaperSizesMetrics, FromMetrics) {
    const auto read = [](std::string_view metrics) {
        auto r = PaperSizes::from_metrics(parse(metrics));
        return r.ok() ? r->to_json_text() : r.error();
    };
    const std::string invalid(kInvalidBreakdown);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2,"A4":1},"pdfPages":3})"), R"({"A4":1,"Letter":2})");
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2,"A4":1},"pdfPages":4})"), invalid);
    // A stored zero count is refused even though the sum matches pdfPages.
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2,"A4":0},"pdfPages":2})"), invalid);
    // Counts must be JSON integers; 2.0 is refused although its value is whole.
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2.0},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":-2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"Letter":2},"pdfPages":"2"})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"":2},"pdfPages":2})"), invalid);
    // A label may be 96 of these one-byte characters long, and 97 is too many.
    EXPECT_EQ(read(R"({"paperSizes":{")" + std::string(96, 'x') + R"(":2},"pdfPages":2})"),
              R"({")" + std::string(96, 'x') + R"(":2})");
    EXPECT_EQ(read(R"({"paperSizes":{")" + std::string(97, 'x') + R"(":2},"pdfPages":2})"), invalid);
    // Control characters are refused in labels: a tab, U+0085 and U+007F. Other text beyond ASCII,
    // such as the × sign, is accepted.
    EXPECT_EQ(read(R"({"paperSizes":{"a\tb":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"a\u0085b":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"a\u007fb":2},"pdfPages":2})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{"8.5 × 11 in":2},"pdfPages":2})"), R"({"8.5 × 11 in":2})");
    EXPECT_EQ(read(R"({"paperSizes":{"Other sizes":2,"A4":1},"pdfPages":3})"), R"({"A4":1,"Other sizes":2})");
    // The sum wraps to 0 and would equal pdfPages, so the overflow itself has to be detected.
    EXPECT_EQ(read(R"({"paperSizes":{"A4":18446744073709551615,"B":1},"pdfPages":0})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":{},"pdfPages":0})"), "{}");
    // With a breakdown present, pdfPages is required, even for an empty one.
    EXPECT_EQ(read(R"({"paperSizes":{}})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":[],"pdfPages":0})"), invalid);
    EXPECT_EQ(read(R"({"paperSizes":"Letter","pdfPages":0})"), invalid);
    // With no breakdown, or a null one, every declared page counts as unavailable. A pdfPages that
    // is null or not an integer then gives an empty result rather than an error.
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
    // This reader is looser than from_metrics: a zero count is kept, and for a repeated key the
    // last value wins, so Letter is 3 and not 4.
    auto read = PaperSizes::from_json_text(R"({"Letter":1,"A4":0,"Letter":3})");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->to_json_text(), R"({"A4":0,"Letter":3})");
    EXPECT_EQ(*PaperSizes::from_json_value(read->to_json_value()), *read);
    EXPECT_EQ(json::to_string(read->to_json_value()), read->to_json_text());

    auto bad = PaperSizes::from_json_text(R"({"A4":-1})");
    ASSERT_FALSE(bad.ok());
    // Column 8 is the last character of -1, where the number has been read in full.
    EXPECT_EQ(bad.error().to_string(), "invalid value: integer `-1`, expected u64 at line 1 column 8");
    bad = PaperSizes::from_json_text(R"([1])");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace quillmere::paper_sizes
