// The ODS reader's attribute and value functions and its style tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "office.h"
#include "support/ods_writer.h"
#include "support/stops.h"
#include "xlsx/ods.h"

namespace quillmere::xlsx::ods {
namespace {

using scan::Status;
using xml::Attribute;
using xml::Element;

// Gives a control that the calling test has no handle to cancel, because the scan control behind
// it is a temporary. The stop checks at the end of the last test build their own scan control for
// that reason.
control::WorkControl work() { return testing::without_deadline(control::ScanControl("ods-values")); }

// Builds a parsed element by hand so the attribute functions can be tested without running the XML
// parser. The views are copied into strings, so the element may outlive the arguments. Attribute
// order is kept, which matters because several tests depend on the first duplicate winning.
Element element(std::string_view ns, std::string_view local, xml::Attributes attributes = {}) {
    return Element{std::string(ns), std::string(local), std::move(attributes)};
}

// Attributes are written as namespace, local name, value. This one is always in the ODF table
// namespace; tests that need an unprefixed attribute spell out an empty namespace instead.
Attribute table_attr(std::string_view local, std::string_view value) {
    return Attribute{std::string(office::kOdfTable), std::string(local), std::string(value)};
}

// ---------------------------------------------------------------- values

TEST(OdsValues, AttributeLookupMatchesNamespaceAndLocalNameInDocumentOrder) {
    // Three attributes share the local name "name", so a lookup that ignored the namespace would
    // return "plain" for the style query, and one that let later duplicates win would return
    // "second".
    const Element e = element(office::kOdfStyle, "style",
                              {{"", "name", "plain"},
                               {std::string(office::kOdfStyle), "name", "first"},
                               {std::string(office::kOdfStyle), "name", "second"},
                               {std::string(office::kOdfTable), "family", "t"}});
    EXPECT_EQ(attr(e, office::kOdfStyle, "name"), "first");
    // An empty namespace is matched like any other: it finds the unprefixed attribute and is not a
    // wildcard.
    EXPECT_EQ(attr(e, "", "name"), "plain");
    // "family" does exist on the element, but in the table namespace, so the style lookup has to
    // come back empty.
    EXPECT_EQ(attr(e, office::kOdfStyle, "family"), std::nullopt);
    EXPECT_EQ(attr(e, office::kOdfText, "name"), std::nullopt);
    EXPECT_TRUE(is(e, "style"));
    // The local name alone is not enough for a match; the same name in the table namespace is
    // refused.
    EXPECT_FALSE(is(element(office::kOdfTable, "style"), "style"));
}

TEST(OdsValues, DocumentRootAndVersion) {
    // An empty error means the root must be accepted; otherwise the failure must equal the given
    // one.
    struct Case {
        Element root;
        std::string_view expected;
        std::optional<Error> error;
    };
    // Adds one version attribute per entry, so an empty list gives a root with no version and two
    // entries give a duplicated attribute.
    auto office_root = [](std::string_view local, std::vector<std::string> versions) {
        xml::Attributes attributes;
        for (const auto& v : versions) attributes.append() = Attribute{std::string(office::kOdfOffice), "version", v};
        return element(office::kOdfOffice, local, attributes);
    };
    const Error unsupported{Status::Unsupported, std::string(kUnsupportedVersion)};
    const Error wrong{Status::Damaged, std::string(kInvalidRoot)};
    // Versions 1.0, 1.2 and 1.4 pass, while 1.5 and 2.0 do not. "1.2.1" shows that a supported
    // prefix is not enough, and a missing version counts as unsupported. With "1.9" before "1.2"
    // the first attribute decides, so the root is refused. The last two cases carry a good version
    // but the wrong local name or namespace, and report an invalid root instead.
    const std::vector<Case> cases = {
        {office_root("document-content", {"1.2"}), kContentRoot, std::nullopt},
        {office_root("document-styles", {"1.4"}), kStylesRoot, std::nullopt},
        {office_root("document-content", {"1.0"}), kContentRoot, std::nullopt},
        {office_root("document-content", {"1.5"}), kContentRoot, unsupported},
        {office_root("document-content", {"2.0"}), kContentRoot, unsupported},
        {office_root("document-content", {"1.2.1"}), kContentRoot, unsupported},
        {office_root("document-content", {}), kContentRoot, unsupported},
        {office_root("document-content", {"1.9", "1.2"}), kContentRoot, unsupported},
        {office_root("document-styles", {"1.2"}), kContentRoot, wrong},
        {element(office::kOdfText, "document-content", {{std::string(office::kOdfOffice), "version", "1.2"}}),
         kContentRoot, wrong},
    };
    for (const Case& c : cases) {
        auto r = root(c.root, c.expected);
        if (c.error) {
            // A failed ASSERT leaves the test body at once, so the error below is never read from
            // a successful result.
            ASSERT_FALSE(r.ok()) << c.root.local;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r.ok()) << c.root.local;
        }
    }
}

TEST(OdsValues, NamesOfOneTo1024Bytes) {
    EXPECT_EQ(*name("Sheet1"), "Sheet1");
    EXPECT_EQ(name(std::string(1024, 'n'))->size(), 1024u);
    // Both sides of the range, 0 and 1025 bytes, give the same limit error; an empty name is not
    // reported as damage.
    for (const std::string& bad : {std::string(), std::string(1025, 'n')}) {
        auto r = name(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (Error{Status::ResourceLimit, std::string(kNameLimit)}));
    }
}

TEST(OdsValues, Lengths) {
    // Lengths are expected in thousandths of a point, so one inch is 72 * 1000 = 72000. Exactly
    // one of the two outcomes applies: a number when the text is accepted, or a reason when it is
    // not.
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> milli;
        std::string_view reason;
    };
    // The upper bound of 10000pt is inclusive. "0.0005pt" is half a unit and rounds up to 1, and
    // "0.8925in" is 0.8925 * 72000 = 64260. Signs and exponents are accepted as long as the result
    // is in range, so "-0pt" is 0 but "-1pt" fails. Units are case-sensitive, and a missing unit
    // is an unsupported one: "12" and "" fail on the unit, while "pt" has a valid unit but no
    // number and fails as geometry.
    const std::vector<Case> cases = {
        {"0pt", 0, ""},
        {"10000pt", 10000000, ""},
        {"0.0005pt", 1, ""},
        {"-0pt", 0, ""},
        {"2.54cm", 72000, ""},
        {"25.4mm", 72000, ""},
        {"1in", 72000, ""},
        {"72pt", 72000, ""},
        {"6pc", 72000, ""},
        {"0.8925in", 64260, ""},
        {"+1.5e1pt", 15000, ""},
        {"10001pt", std::nullopt, kInvalidGeometry},
        {"-1pt", std::nullopt, kInvalidGeometry},
        {"1e400pt", std::nullopt, kInvalidGeometry},
        {"nanpt", std::nullopt, kInvalidGeometry},
        {"pt", std::nullopt, kInvalidGeometry},
        {"1 pt", std::nullopt, kInvalidGeometry},
        {"12PT", std::nullopt, kUnsupportedUnits},
        {"10px", std::nullopt, kUnsupportedUnits},
        {"12", std::nullopt, kUnsupportedUnits},
        {"t", std::nullopt, kUnsupportedUnits},
        {"", std::nullopt, kUnsupportedUnits},
    };
    for (const Case& c : cases) {
        auto r = length(c.text);
        if (c.milli) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, *c.milli) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            // The failure is compared with a bare reason rather than a status and message. A style
            // with such a length can therefore still be collected, as the "px" column style
            // further down shows.
            EXPECT_EQ(r.error(), c.reason) << c.text;
        }
    }
}

TEST(OdsValues, RepeatCounts) {
    // The maximum is a parameter because rows and columns have different limits; the cases use
    // 16384 and 1048576, and both are inclusive.
    struct Case {
        std::optional<std::string_view> value;
        std::uint32_t maximum;
        Result<std::uint32_t> expected;
    };
    // An absent attribute means one. A leading plus and leading zeros are accepted. One above the
    // maximum is a resource limit, whereas zero, a minus sign, empty text and 4294967296, which is
    // 2^32 and does not fit in 32 bits, are damage, each with its own message.
    const std::vector<Case> cases = {
        {std::nullopt, 16384, 1u},
        {"+3", 16384, 3u},
        {"03", 16384, 3u},
        {"16384", 16384, 16384u},
        {"1048576", 1048576, 1048576u},
        {"16385", 16384, err(Error{Status::ResourceLimit, std::string(kPositionLimit)})},
        {"0", 16384, err(damaged(kZeroRepeat))},
        {"-3", 16384, err(damaged("invalid digit found in string"))},
        {"", 16384, err(damaged("cannot parse integer from empty string"))},
        {"4294967296", 16384, err(damaged("number too large to fit in target type"))},
    };
    for (const Case& c : cases) {
        xml::Attributes attributes;
        attributes.append() = Attribute{"", "number-columns-repeated", "7"};  // unprefixed: never read
        // In the absent case only the unprefixed 7 is on the element, so reading it by mistake
        // would give 7 instead of the expected 1.
        if (c.value) attributes.append() = table_attr("number-columns-repeated", *c.value);
        auto r = repeat(element(office::kOdfTable, "table-cell", attributes), "number-columns-repeated", c.maximum);
        // Both results must agree on success before either is opened, since the branches below
        // read the value or the error from both.
        ASSERT_EQ(r.ok(), c.expected.ok()) << c.value.value_or("(absent)");
        if (r.ok()) {
            EXPECT_EQ(*r, *c.expected);
        } else {
            EXPECT_EQ(r.error(), c.expected.error()) << c.value.value_or("(absent)");
        }
    }
}

TEST(OdsValues, BooleansAndVisibility) {
    EXPECT_TRUE(*boolean("true"));
    EXPECT_TRUE(*boolean("1"));
    EXPECT_FALSE(*boolean("false"));
    EXPECT_FALSE(*boolean("0"));
    // Matching is exact: another letter case, a synonym, empty text and a leading space are all
    // damage, not false.
    for (std::string_view bad : {"True", "yes", "", " true"}) {
        auto r = boolean(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), damaged(kInvalidBoolean));
    }
    // Adds one visibility attribute per value, so an empty list leaves the row without the
    // attribute.
    auto row = [](std::vector<std::string_view> values) {
        xml::Attributes attributes;
        for (auto v : values) attributes.append() = table_attr("visibility", v);
        return element(office::kOdfTable, "table-row", attributes);
    };
    EXPECT_TRUE(*hidden(row({"collapse"})));
    EXPECT_TRUE(*hidden(row({"filter"})));
    // The first of two visibility attributes decides, so "visible" wins over the later "collapse".
    // With no attribute at all the row is shown.
    EXPECT_FALSE(*hidden(row({"visible", "collapse"})));
    EXPECT_FALSE(*hidden(row({})));
    // "hidden" is not one of the accepted words, and an unknown word is an error rather than a
    // visible row.
    auto bad = hidden(row({"hidden"}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), damaged(kInvalidVisibility));
}

TEST(OdsValues, Durations) {
    // Components are optional, but at least one is needed. M means months before the T and minutes
    // after it, so "P1M" and "PT1M" are both valid. Seconds may have a fraction with digits on
    // either side of the point, and a leading minus is allowed.
    for (std::string_view good :
         {"P1Y2M3DT4H5M6.5S", "PT0S", "-P1D", "PT.5S", "P1M", "PT1M", "P0D", "PT12H30M", "PT5.S", "P10000Y"}) {
        EXPECT_TRUE(duration(good)) << good;
    }
    // These fail on one rule or another: no component at all, a T with nothing after it, a
    // fraction on something other than seconds, components out of order or repeated, digits
    // without a designator, a second T, a plus sign, weeks, or lower case. "PT.S" fails because
    // the point needs a digit on at least one side.
    for (std::string_view bad :
         {"P",    "-P",    "PT",       "P1DT",    "P1.5D", "PT1M1H",          "P1W",   "P1Y2",  "",     "1D",
          "+P1D", "P1D1D", "PT1H1.5M", "PT1..5S", "PT.S",  "P1Y2M3DT4H5M6S7", "PTT1H", "P1T1H", "pt1h", "P1DT1D"}) {
        EXPECT_FALSE(duration(bad)) << bad;
    }
}

TEST(OdsValues, GridPaths) {
    const Element root = element(office::kOdfOffice, "document-content");
    const Element body = element(office::kOdfOffice, "body");
    const Element sheet = element(office::kOdfOffice, "spreadsheet");
    const Element table = element(office::kOdfTable, "table");
    // Puts the given elements beneath the fixed chain from document root to table. With nothing
    // below, the stack ends at the table itself, which is a valid place for rows.
    auto path = [&](std::vector<Element> below) {
        std::vector<Element> stack = {root, body, sheet, table};
        stack.insert(stack.end(), below.begin(), below.end());
        return stack;
    };
    auto t = [](std::string_view local) { return element(office::kOdfTable, local); };
    // The flag chooses which grouping elements may stand between the table and the current
    // position: those for rows when true, those for columns when false.
    struct Case {
        std::vector<Element> stack;
        bool row_family;
        bool expected;
    };
    // Groups of the right family may be nested, as a row group inside header rows is. A group of
    // the other family, a group from a foreign namespace, or a row inside the path breaks it. The
    // last two cases show that the table is required at its own position: a stack ending at the
    // spreadsheet is too short, and one with "table-rows" in the table's place is refused even
    // though its length would do.
    const std::vector<Case> cases = {
        {path({}), true, true},
        {path({t("table-header-rows"), t("table-row-group")}), true, true},
        {path({t("table-rows")}), true, true},
        {path({t("table-column-group")}), true, false},
        {path({element("urn:other", "table-row-group")}), true, false},
        {path({t("table-row-group"), t("table-row")}), true, false},
        {path({t("table-columns"), t("table-header-columns")}), false, true},
        {path({t("table-row-group")}), false, false},
        {{root, body, sheet}, true, false},
        {{root, body, sheet, t("table-rows"), t("table-rows")}, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(grid_path(c.stack, c.stack.size(), c.row_family), c.expected) << "case " << i;
    }
}

// ---------------------------------------------------------------- styles

Result<Styles> collect(const std::string& styles_children, const std::string& automatic = "") {
    // Both passes fill the same table, styles document first and then the automatic styles of the
    // content document. That is how a name used in one can clash with the same name in the other.
    // The first pass that fails ends the function with its error.
    Styles styles;
    const auto control = work();
    StylesHandler from_styles{styles, kStylesRoot};
    QM_TRY_VOID(xml::parse_controlled(testing::ods_styles(styles_children), from_styles, control));
    StylesHandler from_content{styles, kContentRoot};
    QM_TRY_VOID(xml::parse_controlled(testing::ods_content(automatic, ""), from_content, control));
    return styles;
}

// Reports a failed collection but still returns, with an empty table, because a gtest ASSERT
// cannot be used in a function that returns a value. Later expectations in the calling test may
// then fail as a consequence, so read the first failure.
Styles must_collect(const std::string& styles_children, const std::string& automatic = "") {
    auto r = collect(styles_children, automatic);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : Styles{};
}

// The extra text is pasted straight into the start tag, so it has to begin with a space, as in "
// style:parent-style-name=...". Nothing is escaped.
std::string column_style(const std::string& name, const std::string& width, const std::string& extra = "") {
    return "<style:style style:name=\"" + name + "\" style:family=\"table-column\"" + extra +
           "><style:table-column-properties style:column-width=\"" + width + "\"/></style:style>";
}

TEST(OdsStyles, CollectFailures) {
    struct Case {
        std::string styles;
        std::string automatic;
        Error expected;
    };
    const std::string long_name(1025, 's');
    std::string many;
    // The loop includes 2048, so it makes 2049 distinct names: the failure comes from the count
    // and not from a duplicate.
    for (int i = 0; i <= 2048; ++i)
        many += "<style:style style:name=\"s" + std::to_string(i) + "\" style:family=\"table-cell\"/>";
    // A family is required on default styles too, and the name limit covers the parent name as
    // well as the style's own. Duplicates are judged per family, both within one document and
    // across the two, as the "co1" case shows. Booleans are checked while collecting, so a bad one
    // fails the whole collection even if no cell ever uses the style.
    const std::vector<Case> cases = {
        {"<style:style style:name=\"a\"/>", "", damaged(kFamilyMissing)},
        {"<style:default-style/>", "", damaged(kFamilyMissing)},
        {"<style:style style:family=\"table-cell\"/>", "", damaged(kStyleNameMissing)},
        {"<style:style style:name=\"\" style:family=\"table-cell\"/>", "", limit(kNameLimit)},
        {"<style:style style:name=\"" + long_name + "\" style:family=\"table\"/>", "", limit(kNameLimit)},
        {"<style:style style:name=\"a\" style:parent-style-name=\"\" style:family=\"table\"/>", "", limit(kNameLimit)},
        {many, "", limit(kStyleLimit)},
        {"<style:style style:name=\"a\" style:family=\"table-row\"/><style:style style:name=\"a\" "
         "style:family=\"table-row\"/>",
         "", damaged(kDuplicateStyle)},
        {column_style("co1", "1in"), column_style("co1", "2in"), damaged(kDuplicateStyle)},
        {"<style:default-style style:family=\"table-cell\"/><style:default-style style:family=\"table-cell\"/>", "",
         damaged(kDuplicateDefault)},
        {"<style:style style:name=\"r\" style:family=\"table-row\"><style:table-row-properties "
         "style:use-optimal-row-height=\"maybe\"/></style:style>",
         "", damaged(kInvalidBoolean)},
        {"<style:style style:name=\"c\" style:family=\"table-column\"><style:table-column-properties "
         "style:use-optimal-column-width=\"yes\"/></style:style>",
         "", damaged(kInvalidBoolean)},
        {"",
         "<style:style style:name=\"t\" style:family=\"table\"><style:table-properties table:display=\"no\"/>"
         "</style:style>",
         damaged(kInvalidBoolean)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = collect(cases[i].styles, cases[i].automatic);
        ASSERT_FALSE(r.ok()) << "case " << i;
        EXPECT_EQ(r.error(), cases[i].expected) << "case " << i;
    }
}

TEST(OdsStyles, OtherFamiliesAndPlacesAreSkipped) {
    // The unnamed paragraph style shows that the family is looked at before the name: a missing
    // name is an error only for families that are kept.
    const Styles styles = must_collect(
        "<style:style style:family=\"paragraph\"/>"  // no name, skipped
        "<style:style style:name=\"x\" style:family=\"graphic\"/>"
        "<number:number-style style:name=\"N0\"/>"
        "<style:style style:name=\"a\" style:family=\"table-row\"/>"
        "<style:style style:name=\"a\" style:family=\"table-cell\"/>",  // same name, other family
        "<style:style style:name=\"b\" style:family=\"table-cell\"/>");
    // The three are row "a", cell "a" and cell "b". The graphic style and the number style add
    // nothing to the count.
    EXPECT_EQ(styles.named_count(), 3u);
    EXPECT_NE(styles.definition(Family::Row, "a"), nullptr);
    EXPECT_NE(styles.definition(Family::Cell, "b"), nullptr);
    EXPECT_EQ(styles.definition(Family::Table, "x"), nullptr);
}

TEST(OdsStyles, ResolvedProperties) {
    // The column default of 1.5in, 1.5 * 72000 = 108000, is what shows through wherever a column
    // style gives no usable width of its own.
    const Styles styles = must_collect(
        "<style:default-style style:family=\"table-column\"><style:table-column-properties "
        "style:column-width=\"1.5in\"/></style:default-style>" +
        column_style("cm", "2.54cm") + column_style("in", "1in") + column_style("pt", "72pt") +
        column_style("px", "10px") + column_style("child", "3in", " style:parent-style-name=\"in\"") +
        "<style:style style:name=\"bare\" style:family=\"table-column\"/>"
        "<style:style style:name=\"rel\" style:family=\"table-column\"><style:table-column-properties "
        "style:rel-column-width=\"1*\"/></style:style>"
        "<style:style style:name=\"relw\" style:family=\"table-column\"><style:table-column-properties "
        "style:column-width=\"1in\" style:rel-column-width=\"1*\"/></style:style>"
        "<style:style style:name=\"auto\" style:family=\"table-column\"><style:table-column-properties "
        "style:column-width=\"1in\" style:use-optimal-column-width=\"true\"/></style:style>"
        "<style:style style:name=\"min\" style:family=\"table-row\"><style:table-row-properties "
        "style:min-row-height=\"1in\"/></style:style>"
        "<style:style style:name=\"twice\" style:family=\"table-row\"><style:table-row-properties "
        "style:row-height=\"20pt\" style:use-optimal-row-height=\"true\"/><style:table-row-properties/>"
        "</style:style>"
        "<style:style style:name=\"both\" style:family=\"table-cell\"><style:table-cell-properties "
        "fo:wrap-option=\"sometimes\"/><style:map style:condition=\"cell-content()=1\" "
        "style:apply-style-name=\"x\"/></style:style>"
        "<style:style style:name=\"zero\" style:family=\"table-cell\"><style:table-cell-properties "
        "style:rotation-angle=\"0\" style:writing-mode=\"lr-tb\" fo:wrap-option=\"wrap\"/></style:style>"
        "<style:style style:name=\"turned\" style:family=\"table-cell\"><style:table-cell-properties "
        "style:rotation-angle=\"90\"/></style:style>"
        "<style:style style:name=\"degrees\" style:family=\"table-cell\"><style:table-cell-properties "
        "style:rotation-angle=\"0deg\"/></style:style>"
        "<style:style style:name=\"vertical\" style:family=\"table-cell\"><style:table-cell-properties "
        "style:writing-mode=\"tb-rl\"/></style:style>"
        "<style:style style:name=\"inherits\" style:family=\"table-cell\" style:parent-style-name=\"zero\">"
        "<style:table-cell-properties fo:wrap-option=\"no-wrap\"/></style:style>"
        "<style:style style:name=\"hidden\" style:family=\"table\"><style:table-properties "
        "table:display=\"false\"/></style:style>");
    const auto control = work();
    auto width = [&](std::string_view name) { return styles.resolve(Family::Column, name, control)->width; };
    EXPECT_EQ(width("cm"), 72000u);
    EXPECT_EQ(width("in"), 72000u);
    EXPECT_EQ(width("pt"), 72000u);
    EXPECT_EQ(width("child"), 216000u);  // the nearer style wins
    EXPECT_EQ(width("bare"), 108000u);   // the family default fills in
    // The unusable "10px" is dropped, so the default width applies, but the reason for dropping it
    // stays on the result.
    EXPECT_EQ(width("px"), 108000u);
    EXPECT_EQ(styles.resolve(Family::Column, "px", control)->reasons,
              (std::set<std::string, std::less<>>{std::string(kUnsupportedUnits)}));
    // Without a name, resolution gives just the family default.
    EXPECT_EQ(styles.resolve(Family::Column, std::nullopt, control)->width, 108000u);

    // Here a successful resolution can still carry reasons why the style is not supported. Its
    // error is those reasons joined into one text, or empty when there are none.
    auto reasons = [&](Family f, std::string_view name) { return styles.resolve(f, name, control)->error(); };
    EXPECT_EQ(reasons(Family::Column, "rel"), std::string(kRelativeWidths));
    // An absolute width beside the relative one is enough to clear the reason that "rel" gets. For
    // "auto" it is not: asking for an optimal width is reported even though 1in is given.
    EXPECT_EQ(reasons(Family::Column, "relw"), std::nullopt);
    EXPECT_EQ(reasons(Family::Column, "auto"), std::string(kRelativeWidths));
    EXPECT_EQ(reasons(Family::Row, "min"), std::string(kMinimumHeights));
    // Two reasons are joined with "; ". They are held in an ordered set, so the text comes out
    // alphabetically, whatever the order in the XML.
    EXPECT_EQ(reasons(Family::Cell, "both"), "Conditional ODS cell styles require native layout; Unknown ODS wrapping");
    EXPECT_EQ(reasons(Family::Cell, "zero"), std::nullopt);
    EXPECT_EQ(reasons(Family::Cell, "turned"), std::string(kRotatedCells));
    // Only the plain "0" of the "zero" style counts as unrotated; "0deg" is reported just like a
    // real rotation.
    EXPECT_EQ(reasons(Family::Cell, "degrees"), std::string(kRotatedCells));
    EXPECT_EQ(reasons(Family::Cell, "vertical"), std::string(kRotatedCells));

    const Props twice = *styles.resolve(Family::Row, "twice", control);
    // The second, empty properties element does not clear the height: 20pt from the first one
    // remains as 20000.
    EXPECT_EQ(twice.height, 20000u);
    EXPECT_EQ(twice.optimal_height, std::nullopt);  // the later element of the same kind sets it again
    EXPECT_EQ(styles.resolve(Family::Cell, "zero", control)->wrap, true);
    // An explicit "no-wrap" is a value of its own and overrides the parent's "wrap". The unknown
    // word in "both" leaves wrapping unset instead, which is different from false.
    EXPECT_EQ(styles.resolve(Family::Cell, "inherits", control)->wrap, false);
    EXPECT_EQ(styles.resolve(Family::Cell, "both", control)->wrap, std::nullopt);
    EXPECT_EQ(styles.resolve(Family::Table, "hidden", control)->display, false);
}

TEST(OdsStyles, ChainsCyclesAndMissingStyles) {
    std::string chain;
    // Links c1 to c2 and so on up to c65, which has no parent. Starting at c1 the chain holds 65
    // styles, and starting at c2 it holds 64, which puts the two on either side of the limit.
    for (int i = 1; i <= 65; ++i) {
        chain += "<style:style style:name=\"c" + std::to_string(i) + "\" style:family=\"table-cell\"" +
                 (i < 65 ? " style:parent-style-name=\"c" + std::to_string(i + 1) + "\"" : std::string()) + "/>";
    }
    // A cycle, an overlong chain and a missing parent are all accepted while collecting; they come
    // to light only when a style that leads into them is resolved.
    const Styles styles = must_collect(chain +
                                       "<style:style style:name=\"a\" style:family=\"table-cell\" "
                                       "style:parent-style-name=\"b\"/><style:style style:name=\"b\" "
                                       "style:family=\"table-cell\" style:parent-style-name=\"a\"/>"
                                       "<style:style style:name=\"orphan\" style:family=\"table-cell\" "
                                       "style:parent-style-name=\"gone\"/>");
    const auto control = work();
    EXPECT_TRUE(styles.resolve(Family::Cell, "c2", control).ok());  // 64 styles
    struct Case {
        std::string_view name;
        Error expected;
    };
    // An unknown name and a known style whose parent is unknown give the same missing-style error.
    for (const Case& c : {Case{"c1", limit(kInheritanceLimit)}, Case{"a", damaged(kCyclicStyle)},
                          Case{"orphan", damaged(kStyleMissing)}, Case{"nothing", damaged(kStyleMissing)}}) {
        auto r = styles.resolve(Family::Cell, c.name, control);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
        // Cell geometry folds a Damaged failure into a reason; others stay failures.
        auto g = styles.geometry(c.name, control);
        if (c.expected.status == Status::Damaged) {
            ASSERT_TRUE(g.ok()) << c.name;
            // The folded failure becomes the only reason on an otherwise successful result, so the
            // geometry call succeeds and the message is found in its error text.
            EXPECT_EQ(g->error(), c.expected.message);
        } else {
            ASSERT_FALSE(g.ok());
            EXPECT_EQ(g.error(), c.expected);
        }
    }
    // Resolution without a name never fails; a stop fails a named one.
    const control::ScanControl scan("ods-stop");
    const auto stopped = testing::without_deadline(scan);
    // The work control was made before this call and still sees the cancellation, so the two share
    // their state.
    scan.cancel();
    EXPECT_TRUE(styles.resolve(Family::Cell, std::nullopt, stopped).ok());
    // "c2" resolves normally elsewhere in this test, and "b" is part of the cycle. Both must now
    // report the stop, so cancellation is noticed before the cycle is. The stop has the same
    // Damaged status as a cyclic style, and only the message tells them apart.
    for (std::string_view name : {"c2", "b"}) {
        auto r = styles.resolve(Family::Cell, name, stopped);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), damaged("Document work stopped: Cancelled"));
    }
}

}  // namespace
}  // namespace quillmere::xlsx::ods
