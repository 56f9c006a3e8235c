// The free functions: folder-location parents and the command-line entry.
#include <gtest/gtest.h>

#include "bridge/engine_functions.h"
#include "cli/cli.h"

namespace quillmere::apple {
namespace {

TEST(ParentFolderLocation, WalksUpFoldersAndArchives) {
    struct Case {
        std::string location;
        std::optional<std::string> parent;
    };
    // Each entry of "archives" is a folder inside one archive. Going up from "docs/x" stays in
    // z.zip and gives "docs", while going up from "" leaves the archive and gives "in", the folder
    // that holds it. The top folder has no parent, which is an answer without a value and not an
    // error.
    const std::vector<Case> cases = {
        {R"({"path":"","archives":[]})", std::nullopt},
        {"{}", std::nullopt},
        {R"({"path":"a"})", R"({"path":"","archives":[]})"},
        {R"({"path":"a/b/c/","archives":[]})", R"({"path":"a/b","archives":[]})"},
        {R"({"path":"z.zip","archives":["docs/x"]})", R"({"path":"z.zip","archives":["docs"]})"},
        {R"({"path":"in/z.zip","archives":[""]})", R"({"path":"in","archives":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        auto parent = parent_folder_location(c.location);
        ASSERT_TRUE(parent.ok()) << parent.error().message;
        EXPECT_EQ(*parent, c.parent);
    }
}

TEST(ParentFolderLocation, BoundsTheTextBeforeParsingIt) {
    const std::string head = R"({"path":")";
    const std::string tail = R"("})";
    // The frame takes 9 + 2 bytes, so 65,525 letters fill the text to exactly the limit. They form
    // one folder name, whose parent is the top folder.
    const std::string exact = head + std::string(kMaxLocationBytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), 65536u);
    auto parsed = parent_folder_location(exact);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, std::optional<std::string>(R"({"path":"","archives":[]})"));

    // This text is one byte too long and also malformed; getting the size message shows that the
    // length is tested first.
    const std::string over = std::string(65537, '{');
    EXPECT_EQ(parent_folder_location(over).error(), EngineError::operation(msg::kLocationTooLarge));

    // Broken JSON, a wrong type, an unknown key and a repeated key are all refused. The wording is
    // left open, but it may not be empty.
    for (const std::string bad : {"[", R"({"path":1})", R"({"folder":"a"})", R"({"path":"a","path":"b"})"}) {
        SCOPED_TRACE(bad);
        auto refused = parent_folder_location(bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, EngineError::Kind::Operation);
        EXPECT_FALSE(refused.error().message.empty());
    }
}

// The answer to `schema` with a name that is not UTF-8 depends on its bytes:
// a name turned into text on the way would be an unknown schema instead.
TEST(RunDesktopCli, HandsTheWordsToTheCommandLineUnchanged) {
    EXPECT_EQ(run_desktop_cli({}), cli::run({}));
    ::testing::internal::CaptureStderr();
    const int code = run_desktop_cli({"schema", "\xff"});
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, cli::kExitFailed);
    EXPECT_NE(told.find(cli::msg::kSchemaUtf8), std::string::npos) << told;
}

}  // namespace
}  // namespace quillmere::apple
