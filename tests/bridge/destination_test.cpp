// The protected-volume rule and the destination rule of revisions, exports
// and recoveries.
#include <gtest/gtest.h>

#include "bridge/destination.h"
#include "support/temp_dir.h"

namespace quillmere::apple {
namespace {

namespace fs = std::filesystem;

// The rule works on the text of the path alone. Repeated slashes, "." components and a trailing
// slash do not hide the volume, whole components are compared, so CorvalstoneOld passes, and
// letter case counts. A relative path and an empty one pass too.
TEST(ProtectedDestination, RefusesTheVolumeAndEverythingBelowIt) {
    struct Case {
        const char* path;
        bool refused;
    };
    const Case cases[] = {
        {"/Volumes/Corvalstone", true},
        {"/Volumes/Corvalstone/", true},
        {"/Volumes//Corvalstone", true},
        {"/Volumes/./Corvalstone", true},
        {"//Volumes/Corvalstone/a/b.quillmere", true},
        {"/Volumes/Corvalstone/x/../y", true},
        {"/Volumes/CorvalstoneOld/a", false},
        {"/volumes/corvalstone", false},
        {"Volumes/Corvalstone", false},
        {"/Volumes", false},
        {"/Volumes/../Volumes/Corvalstone", false},  // ".." is never resolved here; callers pass canonical parents
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = reject_protected_destination(c.path);
        EXPECT_EQ(!checked.ok(), c.refused);
        if (!checked.ok()) {
            EXPECT_EQ(checked.error(), EngineError::invalid_input(msg::kOutsideProtected));
        }
    }
}

TEST(ReportDestination, JoinsTheCanonicalParentWithTheName) {
    quillmere::testing::TempDir dir;
    // Targets are compared as strings below, so the root has to be canonical itself; a temporary
    // folder reached through a symlink would otherwise make correct answers look different.
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "out");
    fs::create_directories(root / "Vault");
    // The text of a path through this link never names Vault as a folder. Only resolving the
    // parent shows where it leads, which is what the "into-vault" row depends on.
    fs::create_directory_symlink(root / "Vault", root / "into-vault");
    fs::create_directory_symlink(root / "out", root / "link");
    const std::string vault = (root / "Vault").string();

    struct Case {
        std::string destination;
        std::optional<std::string> target;  // none: refused with `error`
        EngineError error;
    };
    const EngineError fresh = EngineError::operation(msg::kNewReportDestination);
    const EngineError outside = EngineError::invalid_input(msg::kOutsideProtected);
    const EngineError missing = EngineError::operation("No such file or directory (os error 2)");
    // The parent must exist and is resolved, while the last name need not exist: link/Export-1
    // comes back as out/Export-1. A bare relative name is refused as missing, not placed in the
    // working directory.
    const std::vector<Case> cases = {
        {(root / "out" / "Export-1").string(), (root / "out" / "Export-1").string(), {}},
        {(root / "link" / "Export-1").string(), (root / "out" / "Export-1").string(), {}},
        {(root / "out" / "Export-1/").string(), (root / "out" / "Export-1").string(), {}},
        {(root / "out/./Export-1").string(), (root / "out" / "Export-1").string(), {}},
        {(root / "out" / "link-free" / "..").string(), std::nullopt, fresh},
        {"", std::nullopt, fresh},
        {"/", std::nullopt, fresh},
        {(root / "absent" / "Export-1").string(), std::nullopt, missing},
        {"relative-name", std::nullopt, missing},
        {vault, std::nullopt, outside},
        {vault + "/Export-1", std::nullopt, outside},
        {(root / "into-vault" / "Export-1").string(), std::nullopt, outside},
        {(root / "VaultOld" / "x").string(), std::nullopt, missing},
    };
    // With this folder present, the row ending in ".." cannot fail for a missing parent, so its
    // refusal is about the last component.
    fs::create_directories(root / "out" / "link-free");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        auto target = report_destination(c.destination, vault);
        if (c.target) {
            ASSERT_TRUE(target.ok()) << target.error().message;
            EXPECT_EQ(target->string(), *c.target);
        } else {
            ASSERT_FALSE(target.ok());
            EXPECT_EQ(target.error(), c.error);
        }
    }
    // A name that merely begins with the protected folder's passes the rule.
    fs::create_directories(root / "VaultOld");
    // The table expects this same destination to be missing, so VaultOld may only be created after
    // the loop.
    EXPECT_TRUE(report_destination((root / "VaultOld" / "x").string(), vault).ok());
}

}  // namespace
}  // namespace quillmere::apple
