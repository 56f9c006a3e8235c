// The native scan settings: JSON form, decoding rules, validity, extension
// normalisation, equality and the recent-scan record.
#include <gtest/gtest.h>

#include "base/json.h"
#include "pages.h"
#include "services/scan_settings.h"

namespace quillmere::production {
namespace {

// Checks the settings types from outside, by encoding, decoding, validating, normalising and
// comparing them. Three of the tests are tables: a row holds a name, an input or a change, and the
// expected outcome, and a loop runs it under a trace so that a failure names its row. Decoding
// rows start from the encoder's own text, which is parsed here, edited in one top-level key and
// printed again, so only that key can explain the result. Range limits are tested apart from
// decoding, because a document may decode and still not be valid.
json::Value tree(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    // EXPECT_TRUE records a failure but does not leave the helper, so text that fails to parse
    // still needs a return value; the caller goes on with a default json::Value.
    return v.ok() ? std::move(v).value() : json::Value();
}

// The built-in settings' JSON with `key` replaced by `value` (absent: removed).
std::string defaults_with(std::string_view key, std::optional<std::string_view> value) {
    json::Value v = tree(ScanDefaults{}.to_json_text());
    // There are three outcomes: nullopt removes the key, the text "null" keeps the key with a JSON
    // null, and other text replaces the value. The wordProfile and includeCloudOnly rows name keys
    // that the built-in text lacks, so there the assignment adds them.
    if (value) {
        // The replacement is parsed as JSON, not pasted in. Rows such as 4.0 and 1e2 therefore
        // rely on the parser and printer keeping them apart from plain integers on the way to the
        // decoder.
        v[key] = tree(*value);
    } else {
        v.as_object()->erase(std::string(key));
    }
    return json::to_string(v);
}

TEST(ScanDefaultsJson, BuiltInFormAndRoundTrip) {
    const ScanDefaults built_in;
    const std::string text = built_in.to_json_text();
    // The comparison is on the whole text, so it fixes key order, the lack of white space and each
    // built-in value. A new field or a changed default must be reflected here.
    EXPECT_EQ(text,
              R"({"includeZip":true,"duplicates":false,"automaticConcurrency":true,"concurrency":4,"timeoutSeconds":120,)"
              R"("automaticReports":true,"pathOrder":false,)"
              R"("presentationProfile":{"version":1,"includeHidden":false,"slidesPerPage":1,"notesPages":false},)"
              R"("textProfile":{"countWords":true,"version":1,"paperWidthPoints":612,"paperHeightPoints":792,)"
              R"("marginPoints":72,"fontSizePoints":10,"lineSpacingPercent":120,"tabWidth":4,"wrap":true},)"
              R"("delimitedProfile":{"version":1,"mode":"sourceText","columnWidthCells":20},)"
              R"("spreadsheetProfile":{"version":1,"savedPrintLayout":false,"paperWidthPoints":612,)"
              R"("paperHeightPoints":792,"marginPoints":72,"scalePercent":100,"includeHidden":false},)"
              R"("imageProfile":{"version":1,"stillImages":"fitOnePage"},)"
              R"("extensionProfile":{"version":1,"rules":[]}})");
    // Seven plain settings and six profiles. The word and spreadsheet counting profiles are unset
    // by default and leave no key behind, not even a null.
    EXPECT_EQ(tree(text).size(), 13u);
    EXPECT_TRUE(built_in.isValid());

    auto back = ScanDefaults::from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, built_in);

    // includeCloudOnly is not written to the JSON, so a true value comes back as false. The last
    // check uses == directly to show that the field still counts in comparison, which makes this
    // round trip lossy on purpose of the test.
    ScanDefaults cloud = built_in;
    cloud.includeCloudOnly = true;
    auto again = ScanDefaults::from_json_text(cloud.to_json_text());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->includeCloudOnly);
    EXPECT_FALSE(*again == cloud);

    // Each profile's text is one the engine reads as its own record.
    EXPECT_TRUE(pages::TextProfile::from_json_text(json::to_text(*built_in.textProfile)).ok());
    // This profile is unset in the built-in settings, so one is built by hand: layout mode, one
    // named sheet and print areas. The slash in the sheet name also serves the escaping check
    // below.
    SpreadsheetCountingProfile counting{1, "localOfficeLayout", SpreadsheetCountingProfile::Sheets{"named", std::vector<std::string>{"Sheet/1"}},
                                        "nativePrintRange"};
    EXPECT_TRUE(pages::SpreadsheetCountingProfile::from_json_text(json::to_text(counting)).ok());
    ScanDefaults with_counting = built_in;
    with_counting.spreadsheetCountingProfile = counting;
    // The encoder writes a slash inside a string as \/, so Sheet/1 appears in the text as
    // Sheet\/1.
    EXPECT_NE(with_counting.to_json_text().find(R"("Sheet\/1")"), std::string::npos);
}

TEST(ScanDefaultsJson, DecodingRules) {
    struct Case {
        const char* name;
        std::string text;
        // The message is compared in full, including the path after "at", so rewording an error or
        // changing how paths are built breaks these rows.
        std::optional<std::string> error;  // none: decodes
    };
    // A required key fails in the same way whether it is missing or null, while a profile may be
    // either. Decoding checks types and the shape of extension rules but not ranges or mode names:
    // concurrency -3 and the word mode "guess" both decode. 9223372036854775808 is 2^63, one more
    // than a signed 64-bit integer holds. For kinds other than assigned, the mere presence of
    // pages is an error, even when it is null.
    const std::vector<Case> cases = {
        {"without pathOrder", defaults_with("pathOrder", std::nullopt), "Missing value at pathOrder"},
        {"pathOrder null", defaults_with("pathOrder", "null"), "Missing value at pathOrder"},
        {"without textProfile", defaults_with("textProfile", std::nullopt), std::nullopt},
        {"profile null", defaults_with("imageProfile", "null"), std::nullopt},
        {"unknown keys", defaults_with("includeCloudOnly", "true"), std::nullopt},
        {"boolean as number", defaults_with("includeZip", "1"), "Expected true or false at includeZip"},
        {"integer as float", defaults_with("concurrency", "4.0"), "Expected an integer that fits in 64 bits at concurrency"},
        {"integer as exponent", defaults_with("timeoutSeconds", "1e2"),
         "Expected an integer that fits in 64 bits at timeoutSeconds"},
        {"integer past 64 bits", defaults_with("concurrency", "9223372036854775808"),
         "Expected an integer that fits in 64 bits at concurrency"},
        {"out of range decodes", defaults_with("concurrency", "-3"), std::nullopt},
        {"nested failure names its path",
         defaults_with("textProfile", R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":72,)"
                                      R"("fontSizePoints":"10","lineSpacingPercent":120,"tabWidth":4,"wrap":true})"),
         "Expected an integer that fits in 64 bits at textProfile.fontSizePoints"},
        {"unknown mode decodes", defaults_with("wordProfile", R"({"version":2,"mode":"guess"})"), std::nullopt},
        {"one page with pages",
         defaults_with("extensionProfile", R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"onePage","pages":1}}]})"),
         "Only fixed pages have a page value at extensionProfile.rules[0].handling.pages"},
        {"one page with null pages",
         defaults_with("extensionProfile", R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"uncounted","pages":null}}]})"),
         "Only fixed pages have a page value at extensionProfile.rules[0].handling.pages"},
        {"unknown kind",
         defaults_with("extensionProfile", R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"fixed"}}]})"),
         "Unknown extension rule at extensionProfile.rules[0].handling.kind"},
        {"kind in capitals",
         defaults_with("extensionProfile", R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"ASSIGNED","pages":2}}]})"),
         "Unknown extension rule at extensionProfile.rules[0].handling.kind"},
        {"negative assigned pages",
         defaults_with("extensionProfile", R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"assigned","pages":-1}}]})"),
         "Expected a whole number from zero up that fits in 64 bits at extensionProfile.rules[0].handling.pages"},
        {"not an object", "[]", "Expected an object"},
        {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = ScanDefaults::from_json_text(c.text);
        if (c.error) {
            // ASSERT leaves the test at once, so error() is not read from a result that decoded.
            // The rows after it are then not run.
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().text(), *c.error);
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(decoded.ok()) << decoded.error().text();
        }
    }
    auto without_text = ScanDefaults::from_json_text(defaults_with("textProfile", std::nullopt));
    // A profile missing from the JSON stays unset instead of being filled with its built-in
    // values, and settings without it are still valid.
    EXPECT_FALSE(without_text->textProfile.has_value());
    EXPECT_TRUE(without_text->isValid());
}

TEST(ScanDefaultsValidity, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(ScanDefaults&)> change;
        bool valid;
    };
    // Everything but the list of names is acceptable here, as the 1024-byte and padded rows show,
    // so a refusal comes from the names alone.
    auto named = [](std::vector<std::string> names) {
        return SpreadsheetCountingProfile{1, "onePagePerTab", SpreadsheetCountingProfile::Sheets{"named", std::move(names)},
                                          std::nullopt};
    };
    // The names S0 to S256 are all different, so the row with 257 of them fails for their number
    // and not for a duplicate.
    std::vector<std::string> many(257);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "S" + std::to_string(i);
    // Limits are probed in pairs where possible: a timeout of 86400 passes and 86401 fails, a
    // scale of 400 passes and 401 fails. A margin of 306 is half of the 612-point width, so two
    // margins leave nothing. Sheet names are compared without regard to case and by canonical
    // equivalence, so "Sheet1" and "sheet1" collide, as do the composed and decomposed forms of
    // the same accented letter.
    const std::vector<Case> cases = {
        {"concurrency 0 even when automatic", [](ScanDefaults& d) { d.concurrency = 0; }, false},
        {"concurrency 17", [](ScanDefaults& d) { d.concurrency = 17; }, false},
        {"timeout 86400", [](ScanDefaults& d) { d.timeoutSeconds = 86400; }, true},
        {"timeout 86401", [](ScanDefaults& d) { d.timeoutSeconds = 86401; }, false},
        {"timeout 0", [](ScanDefaults& d) { d.timeoutSeconds = 0; }, false},
        {"5 slides", [](ScanDefaults& d) { d.presentationProfile->slidesPerPage = 5; }, false},
        {"6 slides with notes",
         [](ScanDefaults& d) {
             // Notes pages pass with 1 slide per page in the next row, so it is the pairing with 6
             // slides that is refused here.
             d.presentationProfile->slidesPerPage = 6;
             d.presentationProfile->notesPages = true;
         },
         false},
        {"1 slide with notes", [](ScanDefaults& d) { d.presentationProfile->notesPages = true; }, true},
        {"one column of 72-point text",
         [](ScanDefaults& d) {
             // The margins take 2 × 60 of the 200 points and leave 80 for 72-point text. The
             // margin is below half the width, so this row is not refused for the same reason as
             // the 306-point one.
             d.textProfile->paperWidthPoints = 200;
             d.textProfile->marginPoints = 60;
             d.textProfile->fontSizePoints = 72;
         },
         false},
        {"no row of text",
         [](ScanDefaults& d) {
             // A line needs 72 × 300 / 100 = 216 points, but with no margin the page offers only
             // 144, so not even one row fits.
             d.textProfile->paperHeightPoints = 144;
             d.textProfile->marginPoints = 0;
             d.textProfile->fontSizePoints = 72;
             d.textProfile->lineSpacingPercent = 300;
         },
         false},
        {"margin of half the width", [](ScanDefaults& d) { d.textProfile->marginPoints = 306; }, false},
        {"negative margin", [](ScanDefaults& d) { d.spreadsheetProfile->marginPoints = -1; }, false},
        {"scale 400", [](ScanDefaults& d) { d.spreadsheetProfile->scalePercent = 400; }, true},
        {"scale 401", [](ScanDefaults& d) { d.spreadsheetProfile->scalePercent = 401; }, false},
        {"Word mode unknown", [](ScanDefaults& d) { d.wordProfile = WordProfile{1, "guess"}; }, false},
        {"delimited table of 200", [](ScanDefaults& d) { d.delimitedProfile = DelimitedProfile{1, "table", 200}; }, true},
        {"delimited mode unknown", [](ScanDefaults& d) { d.delimitedProfile->mode = "Table"; }, false},
        {"image version 2", [](ScanDefaults& d) { d.imageProfile->version = 2; }, false},
        {"estimate with sheets",
         [](ScanDefaults& d) {
             // The estimate mode takes no sheet selection, so even "all" makes the profile
             // invalid.
             d.spreadsheetCountingProfile =
                 SpreadsheetCountingProfile{1, "estimate", SpreadsheetCountingProfile::Sheets{"all", {}}, {}};
         },
         false},
        {"local layout without print areas",
         [](ScanDefaults& d) {
             // The last {} leaves the print areas unset, which this mode does not allow; the tabs
             // row below shows the reverse, a mode that refuses them.
             d.spreadsheetCountingProfile =
                 SpreadsheetCountingProfile{1, "localOfficeLayout", SpreadsheetCountingProfile::Sheets{"visible", {}}, {}};
         },
         false},
        {"tabs with print areas",
         [](ScanDefaults& d) {
             d.spreadsheetCountingProfile = SpreadsheetCountingProfile{
                 1, "onePagePerTab", SpreadsheetCountingProfile::Sheets{"visible", {}}, "nativePrintRange"};
         },
         false},
        {"mode Estimate", [](ScanDefaults& d) { d.spreadsheetCountingProfile = SpreadsheetCountingProfile{1, "Estimate", {}, {}}; },
         false},
        {"names differing in case only", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"Sheet1", "sheet1"}); }, false},
        {"names equal after lower-casing non-ASCII", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"ÄRGER", "ärger"}); },
         false},
        {"names canonically equal", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"caf\u00e9", "cafe\u0301"}); },
         false},
        {"name of three spaces", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"   "}); }, false},
        {"name of a no-break space", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"\u00a0"}); }, false},
        {"name with a tab", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"a\tb"}); }, false},
        {"name with a format character", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({"a\u200bb"}); }, false},
        {"name of 1024 bytes", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({std::string(1024, 'x')}); }, true},
        {"name of 1025 bytes", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({std::string(1025, 'x')}); }, false},
        {"padded names", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named({" Sheet1 ", "Sheet2"}); }, true},
        {"257 names", [&](ScanDefaults& d) { d.spreadsheetCountingProfile = named(many); }, false},
        {"256 names",
         [&](ScanDefaults& d) {
             // Takes S0 to S255, exactly the largest number of names accepted.
             d.spreadsheetCountingProfile = named(std::vector<std::string>(many.begin(), many.begin() + 256));
         },
         true},
        {"all with an empty list",
         [](ScanDefaults& d) {
             // The list is present but empty, which differs from an unset one: "all" must come
             // without a list, just as "named" must come with one.
             d.spreadsheetCountingProfile = SpreadsheetCountingProfile{
                 1, "onePagePerTab", SpreadsheetCountingProfile::Sheets{"all", std::vector<std::string>{}}, {}};
         },
         false},
        {"named without names",
         [](ScanDefaults& d) {
             d.spreadsheetCountingProfile =
                 SpreadsheetCountingProfile{1, "onePagePerTab", SpreadsheetCountingProfile::Sheets{"named", {}}, {}};
         },
         false},
        {"bad extension rule", [](ScanDefaults& d) { d.extensionProfile->rules = {{"tar.gz", {}}}; }, false},
        {"absent profiles", [](ScanDefaults& d) { d = ScanDefaults{}; d.textProfile.reset(); d.extensionProfile.reset(); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from fresh built-in settings, so changes do not add up and the change
        // under test is the only departure from a valid state.
        ScanDefaults d;
        c.change(d);
        EXPECT_EQ(d.isValid(), c.valid);
    }
}

TEST(ExtensionNormalisation, EdgeCases) {
    using H = ExtensionHandling;
    auto rule = [](std::string ext, H h = {}) { return ExtensionRule{std::move(ext), h}; };
    struct Case {
        const char* name;
        std::vector<ExtensionRule> rules;
        // Unset means that normalising refuses the profile; an empty list means that it succeeds
        // with no rules, as in the last row.
        std::optional<std::vector<std::string>> order;  // none: refused
    };
    std::vector<ExtensionRule> many;
    // The extensions e0 to e64 are distinct and well formed, so only their number, 65, can cause
    // the refusal.
    for (int i = 0; i < 65; ++i) many.push_back(rule("e" + std::to_string(i)));
    // One leading dot is dropped and letters are lower-cased before duplicates are sought, so
    // ".PDF" and "pdf" clash and the whole profile is refused, not merged. Sorting is by byte:
    // "9z" comes before the letters, and "a-b" before "a_b" because the hyphen is 0x2D and the
    // underscore 0x5F. Assigned pages must be above zero and fit a signed 64-bit integer, hence
    // the pair around 2^63.
    const std::vector<Case> cases = {
        {".PDF and pdf", {rule(".PDF"), rule("pdf")}, std::nullopt},
        {".PDF alone", {rule(".PDF")}, std::vector<std::string>{"pdf"}},
        {"inner dot", {rule("tar.gz")}, std::nullopt},
        {"two leading dots", {rule("..pdf")}, std::nullopt},
        {"a lone dot", {rule(".")}, std::nullopt},
        {"33 letters", {rule(std::string(33, 'a'))}, std::nullopt},
        {"32 letters", {rule(std::string(32, 'a'))}, std::vector<std::string>{std::string(32, 'a')}},
        {"byte order", {rule("txt"), rule("a_b"), rule("A-B"), rule("9z")}, std::vector<std::string>{"9z", "a-b", "a_b", "txt"}},
        {"65 rules", many, std::nullopt},
        {"0 pages", {rule("a", H{H::Kind::assigned, 0})}, std::nullopt},
        {"2^63 pages", {rule("a", H{H::Kind::assigned, 9223372036854775808ull})}, std::nullopt},
        {"2^63 - 1 pages", {rule("a", H{H::Kind::assigned, 9223372036854775807ull})}, std::vector<std::string>{"a"}},
        {"no rules", {}, std::vector<std::string>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExtensionProfile profile{1, c.rules};
        const auto normal = profile.normalized();
        // Both sides must agree on whether there is a result; after this, a present result
        // guarantees that the expected order may be dereferenced.
        ASSERT_EQ(normal.has_value(), c.order.has_value());
        if (!normal) continue;
        std::vector<std::string> order;
        for (const ExtensionRule& r : normal->rules) order.push_back(r.fileExtension);
        EXPECT_EQ(order, *c.order);
    }
    // An unknown version is refused even with no rules to check. The extra parentheses keep the
    // comma inside the braces from splitting the macro's argument.
    EXPECT_FALSE((ExtensionProfile{2, {}}.normalized()));
    // Handling must travel with its extension when rules are sorted: "B" becomes "b" and moves
    // behind "a", still with its 3 assigned pages.
    const auto kept = ExtensionProfile{1, {rule("B", H{H::Kind::assigned, 3}), rule("a", H{H::Kind::sourceText, 0})}}.normalized();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->rules, (std::vector<ExtensionRule>{rule("a", H{H::Kind::sourceText, 0}), rule("b", H{H::Kind::assigned, 3})}));
}

TEST(ScanSettingsEquality, FieldsOrderAndCanonicalTexts) {
    using H = ExtensionHandling;
    ScanDefaults a;
    ScanDefaults b;
    EXPECT_EQ(a, b);
    b.includeCloudOnly = true;
    EXPECT_NE(a, b);

    a.wordProfile = WordProfile{1, "caf\u00e9"};
    b = a;
    // The same visible text in other bytes: é is one code point in a and the letter e plus a
    // combining accent in b. A plain byte comparison would call them different.
    b.wordProfile->mode = "cafe\u0301";
    EXPECT_EQ(a, b) << "canonically equivalent texts are equal";

    // Both hold the same two rules. Comparison does not normalise first, so profiles that would
    // normalise to the same order are still unequal here.
    a.extensionProfile->rules = {{"a", {}}, {"b", {}}};
    b.extensionProfile->rules = {{"b", {}}, {"a", {}}};
    EXPECT_NE(a, b) << "rules compare in order";

    // The page number counts only for assigned handling; for onePage, 5 and 0 compare as equal.
    EXPECT_EQ((H{H::Kind::onePage, 5}), (H{H::Kind::onePage, 0}));
    EXPECT_NE((H{H::Kind::assigned, 5}), (H{H::Kind::assigned, 4}));
    // An unset first field is not treated as if it held its default, so the two profiles differ.
    EXPECT_NE((TextProfile{std::nullopt}), TextProfile{});
}

TEST(RecentScanJson, DecodesEncodesAndKeepsBookmarks) {
    auto minimal = RecentScan::from_json_text(
        R"({"id":"s1","source":"/src","state":"running","coverage":"partial","path":"/r/Results.quillmere"})");
    ASSERT_TRUE(minimal.ok()) << minimal.error().text();
    // The optional fields are tested for presence, not value: a record with just the five required
    // keys leaves them unset.
    EXPECT_FALSE(minimal->started || minimal->bookmark || minimal->directoryBookmark || minimal->discoveryFinished ||
                 minimal->discoveryCoverage);
    EXPECT_EQ(RecentScan::from_json_text(R"({"id":"s1","source":"/src","state":"running","coverage":"partial"})")
                  .error()
                  .text(),
              "Missing value at path");
    EXPECT_EQ(RecentScan::from_json_text(
                  R"({"id":"s","source":"s","state":"s","coverage":"c","path":"p","bookmark":"not base64!"})")
                  .error()
                  .text(),
              "Expected Base64 data at bookmark");

    RecentScan full = *minimal;
    full.started = "2024-05-01T10:00:00+00:00";
    // Five bytes, including a zero and 0xFF, show that the data is handled as binary. 00 FF 10
    // encodes to AP8Q, and the remaining two bytes to YWI=, with padding.
    full.bookmark = Bytes{0x00, 0xff, 0x10, 'a', 'b'};
    // An empty bookmark is present, not unset: it is written as "" and must come back as empty
    // data, which the comparison after decoding tells apart from a missing one.
    full.directoryBookmark = Bytes{};
    full.discoveryFinished = true;
    full.discoveryCoverage = "complete";
    const std::string text = full.to_json_text();
    EXPECT_EQ(text, R"({"id":"s1","source":"\/src","started":"2024-05-01T10:00:00+00:00","state":"running",)"
                    R"("coverage":"partial","path":"\/r\/Results.quillmere","bookmark":"AP8QYWI=","directoryBookmark":"",)"
                    R"("discoveryFinished":true,"discoveryCoverage":"complete"})");
    auto back = RecentScan::from_json_text(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->path, full.path);
    EXPECT_EQ(back->bookmark, full.bookmark);
    EXPECT_EQ(back->directoryBookmark, full.directoryBookmark);
    EXPECT_EQ(back->discoveryFinished, full.discoveryFinished);
}

}  // namespace
}  // namespace quillmere::production
