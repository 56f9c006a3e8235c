// The security scope, the Application Support folder and the resource
// values on Linux.
#include "platform/security_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/app_support.h"
#include "platform/resource_values.h"
#include "support/temp_dir.h"

namespace quillmere::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SecurityScope, BookmarksFindTheirPathAndTellWhenItChanged) {
    TempDir dir;
    const fs::path file = dir.write("doc.quillmere", "x");
    const SecurityScope& scope = system_security_scope();
    EXPECT_TRUE(scope.start(file.string()));
    scope.stop(file.string());
    auto mark = scope.bookmark(file.string());
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(scope.resolve(*mark).value(), (ResolvedBookmark{file.string(), false}));
    // The first file lives on under another name, so its inode cannot pass to the new one. The
    // path then holds a file that is surely different, and the bookmark still resolves to that
    // path but is marked stale.
    fs::rename(file, dir.path() / "moved");
    dir.write("doc.quillmere", "another file");
    EXPECT_EQ(scope.resolve(*mark).value(), (ResolvedBookmark{file.string(), true})) << "stale, used as is";
    fs::remove(file);
    EXPECT_EQ(scope.resolve(*mark).error().os_code(), ENOENT) << "a gone path fails";
    EXPECT_FALSE(scope.bookmark(file.string()).ok());
    EXPECT_FALSE(scope.bookmark("relative").ok());
}

// Apart from the empty and the four-byte one, each bad bookmark is a good one with a single thing
// changed, so a refusal points to the check for that thing. All must give the same error text.
TEST(SecurityScope, OnlyWellFormedBookmarksResolve) {
    TempDir dir;
    auto good = system_security_scope().bookmark(dir.path().string()).value();
    std::vector<std::vector<std::uint8_t>> bad = {{}, {'Q', 'M', 'B', 'K'}};
    auto version = good;
    version[4] = 2;
    bad.push_back(version);
    auto magic = good;
    magic[0] = 'X';
    bad.push_back(magic);
    auto relative = good;
    // The path starts at byte 21, after the header. Replacing its leading slash makes it relative.
    relative[21] = 'r';
    bad.push_back(relative);
    auto nul = good;
    // A NUL inside the path would end it early in any system call that takes a C string.
    nul.back() = 0;
    bad.push_back(nul);
    std::vector<std::uint8_t> huge(kMaxBookmarkBytes + 1, '/');
    // The header stays valid and the path still starts with a slash, so what is left to refuse is
    // the length, one byte over the limit.
    std::copy(good.begin(), good.begin() + 21, huge.begin());
    bad.push_back(huge);
    for (const auto& mark : bad) {
        auto resolved = system_security_scope().resolve(mark);
        ASSERT_FALSE(resolved.ok());
        EXPECT_EQ(resolved.error().text(), kBadBookmark);
    }
}

TEST(ApplicationSupport, TheDataHomeIsMadePrivateAndFoldersGetDefaultAttributes) {
    TempDir dir;
    const fs::path base = dir.path() / "data" / "home";
    // Neither "data" nor "home" exists yet, so the missing parent has to be made as well.
    EXPECT_EQ(application_support(base.c_str()).value(), base);
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The umask belongs to the whole process. Fixing it at 022 makes the result the same on every
    // machine, 0777 less 022 being 0755, and the old mask is put back below.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(create_folders(base / "Quillmere" / "Results").ok());
    ASSERT_EQ(::stat((base / "Quillmere" / "Results").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "0777 before the umask";
    EXPECT_TRUE(create_folders(base / "Quillmere" / "Results").ok()) << "an existing folder is no failure";
    dir.write("file", "x");
    // A regular file stands where a parent folder is needed, so the error must be ENOTDIR and not
    // pass for an existing folder.
    EXPECT_EQ(create_folders(dir.path() / "file" / "below").error().os_code(), ENOTDIR);
    ::umask(mask);
    auto home = user_database_home();
    ASSERT_TRUE(home.ok());
    EXPECT_TRUE(home->is_absolute());
}

TEST(ResourceValues, ItemsAreReadWithoutFollowingALink) {
    TempDir dir;
    fs::create_directories(dir.path() / "folder");
    fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
    const ResourceValues& values = system_resource_values();
    EXPECT_TRUE(values.is_directory((dir.path() / "folder").string()).value());
    // A link to a folder is a successful read that answers false, while the missing item below is
    // an error. Callers can tell the two apart.
    EXPECT_FALSE(values.is_directory((dir.path() / "link").string()).value());
    EXPECT_FALSE(values.is_directory((dir.path() / "gone").string()).ok());
    EXPECT_TRUE(values.is_readable(dir.path().string()));
    auto capacity = values.available_capacity(dir.path().string());
    ASSERT_TRUE(capacity.ok());
    // Two layers: the read can fail, as for the missing path below, or succeed without a figure.
    // Here both must be there.
    EXPECT_TRUE(capacity->has_value());
    EXPECT_FALSE(values.available_capacity((dir.path() / "gone").string()).ok());
}

}  // namespace
}  // namespace quillmere::platform
