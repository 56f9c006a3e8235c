// Reading a scan request into the engine's scan options: the defaults, the
// profile order and messages, and the numbers.
#include <gtest/gtest.h>

#include "bridge/scan_request.h"
#include "pages.h"
#include "policies.h"

namespace quillmere::apple {
namespace {

// This is well-formed JSON whose numbers do not fit together: a 72-point margin on each side takes
// 144 points, more than the 100-point paper width. The refusal therefore comes from the profile's
// own check, with a fixed message, and not from the JSON reader.
constexpr const char* kBadText = R"({"version":1,"paperWidthPoints":100,"paperHeightPoints":792,"marginPoints":72,)"
                                 R"("fontSizePoints":10,"lineSpacingPercent":120,"tabWidth":4,"wrap":true})";

TEST(ScanOptions, AbsentProfilesTakeTheDefaultsAndNumbersCarryOver) {
    ScanRequest request;
    request.concurrency = 0;  // the session's check, not this one's
    request.timeout_ms = 1500;
    request.include_zip = false;
    request.include_cloud_only = true;
    request.duplicates = true;
    // The text "null" counts as an absent counting profile, so the default is expected below. The
    // same text in the text profile is refused, as a case in the next test shows.
    request.spreadsheet_counting_profile_json = "null";
    const control::ScanControl control;
    auto options = scan_options(request, control);
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_EQ(options->concurrency, 0u);
    // The milliseconds are split into whole seconds and nanoseconds: 1500 ms gives 1 s and
    // 500000000 ns.
    EXPECT_EQ(options->file_timeout, (control::Duration{1, 500000000}));
    // The request says what to include and the options say what to skip, so the sense is turned
    // round: include_zip false must arrive as skip_zip true.
    EXPECT_TRUE(options->skip_zip);
    EXPECT_TRUE(options->include_cloud_only);
    EXPECT_TRUE(options->duplicates);
    // The options must carry the caller's control itself. With a fresh one, a cancel by the caller
    // would never reach the scan.
    EXPECT_TRUE(options->control.same(control));
    // The request sets none of the next three values, so they are compared with freshly built
    // options rather than literals. A changed engine default then needs no change here.
    const scan::ScanOptions defaults;
    EXPECT_EQ(options->memory_budget_bytes, defaults.memory_budget_bytes);
    EXPECT_EQ(options->hash_timeout, defaults.hash_timeout);
    EXPECT_EQ(options->zip_timeout, defaults.zip_timeout);
    EXPECT_FALSE(options->password.has_value());
    EXPECT_EQ(options->presentation_profile, pages::PresentationProfile{});
    EXPECT_EQ(options->text_profile, pages::TextProfile{});
    EXPECT_EQ(options->word_profile, pages::WordProfile{});
    EXPECT_EQ(options->delimited_profile, pages::DelimitedProfile{});
    EXPECT_EQ(options->spreadsheet_profile, pages::SpreadsheetProfile{});
    EXPECT_EQ(options->spreadsheet_counting_profile, pages::SpreadsheetCountingProfile{});
    EXPECT_EQ(options->image_profile, pages::ImageProfile{});
    EXPECT_EQ(options->extension_profile, policies::ExtensionProfile{});
}

TEST(ScanOptions, ProfilesAreReadInOrderAndTheFirstFailureIsReported) {
    struct Case {
        const char* name;
        ScanRequest request;
        std::string message;  // empty: the JSON reader's text, whatever it is
    };
    // Builds a request in which only the fields touched by `set` differ from the defaults, so an
    // error can come only from the profiles a case names.
    auto with = [](auto set) {
        ScanRequest r;
        set(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"text refused before a wrong Word version",
         with([](ScanRequest& r) {
             // Both profiles are wrong here. Getting the text profile's message proves that it is
             // read before the Word profile.
             r.text_profile_json = kBadText;
             r.word_profile_json = R"({"version":2,"mode":"legacyBodyEstimate"})";
         }),
         std::string(pages::kInvalidTextProfile)},
        {"presentation first of all",
         with([](ScanRequest& r) {
             r.presentation_profile_json =
                 R"({"version":1,"includeHidden":false,"slidesPerPage":5,"notesPages":false})";
             r.text_profile_json = kBadText;
         }),
         std::string(pages::kInvalidPresentationProfile)},
        {"Word version 2", with([](ScanRequest& r) { r.word_profile_json = R"({"version":2,"mode":"legacyBodyEstimate"})"; }),
         std::string(pages::kUseWordProfile1)},
        {"delimited width", with([](ScanRequest& r) {
             r.delimited_profile_json = R"({"version":1,"mode":"table","columnWidthCells":0})";
         }),
         std::string(pages::kInvalidDelimitedProfile)},
        {"image version 2", with([](ScanRequest& r) { r.image_profile_json = R"({"version":2,"stillImages":"uncounted"})"; }),
         std::string(pages::kUseImageProfile1)},
        {"spreadsheet scale", with([](ScanRequest& r) {
             // The paper leaves 612 - 2 * 72 = 468 points of width, so the scale of 401 is the
             // value at fault.
             r.spreadsheet_profile_json = R"({"version":1,"savedPrintLayout":false,"paperWidthPoints":612,)"
                                          R"("paperHeightPoints":792,"marginPoints":72,"scalePercent":401,"includeHidden":false})";
         }),
         std::string(pages::kInvalidSpreadsheetProfile)},
        {"counting version", with([](ScanRequest& r) { r.spreadsheet_counting_profile_json = R"({"mode":"estimate","version":2})"; }),
         std::string(pages::kUseCountingProfile1)},
        {"extension twice", with([](ScanRequest& r) {
             // ".PDF" and "pdf" name the same extension once the dot is dropped and the case is
             // folded, so the two rules collide even though their texts differ.
             r.extension_profile_json = R"({"version":1,"rules":[{"extension":".PDF","handling":{"kind":"onePage"}},)"
                                        R"({"extension":"pdf","handling":{"kind":"uncounted"}}]})";
         }),
         std::string(policies::kDuplicateExtension)},
        {"null is only the counting profile's", with([](ScanRequest& r) { r.text_profile_json = "null"; }), ""},
        {"an empty text is present and invalid", with([](ScanRequest& r) { r.image_profile_json = ""; }), ""},
        {"text after the value", with([](ScanRequest& r) { r.word_profile_json = R"({"version":1,"mode":"localLayoutRender"} x)"; }), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = scan_options(c.request, control::ScanControl());
        ASSERT_FALSE(options.ok());
        EXPECT_EQ(options.error().kind, EngineError::Kind::Operation);
        if (c.message.empty()) {
            EXPECT_NE(options.error().message.find(" at line 1 column "), std::string::npos) << options.error().message;
        } else {
            EXPECT_EQ(options.error().message, c.message);
        }
    }
}

TEST(ScanOptions, KeepsTheModesReadAndTheNormalisedRules) {
    ScanRequest request;
    request.word_profile_json = R"({"version":1,"mode":"localLayoutRender"})";
    request.image_profile_json = R"({"version":1,"stillImages":"uncounted"})";
    request.extension_profile_json =
        R"({"version":1,"rules":[{"extension":"txt","handling":{"kind":"sourceText"}},)"
        R"({"extension":".A-B","handling":{"kind":"assigned","pages":3}},{"extension":"9z","handling":{"kind":"onePage"}}]})";
    auto options = scan_options(request, control::ScanControl());
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_EQ(options->word_profile.mode, pages::WordMode::LocalLayoutRender);
    EXPECT_EQ(options->image_profile.still_images, pages::StillImagePolicy::Uncounted);
    std::vector<std::string> order;
    for (const auto& rule : options->extension_profile.rules) order.push_back(rule.extension);
    // The rules were given as txt, .A-B, 9z. They come back without the dot, in lower case and
    // sorted, digits before letters.
    EXPECT_EQ(order, (std::vector<std::string>{"9z", "a-b", "txt"}));
    // The handling must move with its extension when the rules are sorted: a-b stands second and
    // still has its 3 pages.
    EXPECT_EQ(options->extension_profile.rules[1].handling, policies::ExtensionHandling::assigned(3));
}

}  // namespace
}  // namespace quillmere::apple
