// The Office commands with and without a native Office service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/apple_service.h"
#include "services/office_commands.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

using fixture::error_of;
using fixture::Fakes;

// Any fault in the arguments of either permission command gives this one message, whether a key is
// missing, extra or of the wrong type.
constexpr const char* kChoose = "Choose Word or Excel";
constexpr const char* kConfirm =
    "Cancel the outstanding Office prompt and close the Quillmere copy before restoring settings";

// Drives the commands through an AppleService built on fakes. The callbacks read status and
// recovered through this at call time, so a test can change either after the service exists.
class Office : public ::testing::Test {
protected:
    // Not run from SetUp, so that a test can call install() first and the service is built on a
    // host that already has its callbacks.
    void make() {
        service = std::make_unique<AppleService>((dir.path() / "Quillmere").string(), fakes.defaults, fakes.host);
        int handle = 0;
        service->presentingWindow = fakes.desktop->window(&handle);
    }
    Outcome<std::string> cmd(const std::string& name, const std::string& args = "{}") {
        return fixture::call(fakes, *service, name, args);
    }
    // A service that is installed: states and bytes the test chooses.
    void install() {
        OfficeCommands& office = fakes.host.officeCommands;
        office.registered = [] { return true; };
        // The two applications answer differently, so a command that dropped or swapped its
        // argument would show.
        office.permission_status = [](const std::string&, NativeOfficeApplication a) {
            return std::string(a == NativeOfficeApplication::word ? "granted" : "denied");
        };
        // Records the owner of each request that gets through, which later proves both who asked
        // and how often.
        office.permission_start = [this](const std::string& owner, NativeOfficeApplication) {
            started.push_back(owner);
            return std::string("pending");
        };
        office.status_snapshot = [this] { return OfficeCommands::Bytes(status.begin(), status.end()); };
        // Recovery must reach the service only with confirmation given, so the callback checks the
        // flag itself.
        office.recover = [this](bool confirmed) {
            EXPECT_TRUE(confirmed);
            return OfficeCommands::Bytes(recovered.begin(), recovered.end());
        };
    }

    testing::TempDir dir;
    Fakes fakes;
    std::unique_ptr<AppleService> service;
    std::vector<std::string> started;
    std::string status = R"({"canRecover":true,"state":"idle","version":1})";
    std::string recovered = R"({"state":"restored"})";
};

TEST_F(Office, WithoutAnOfficeService) {
    make();
    EXPECT_EQ(cmd("office_capabilities").value(), R"({"excel":false,"permissionPreparation":false,"word":false})");
    EXPECT_EQ(cmd("office_status").value(), R"({"canRecover":false,"state":"unavailable","version":1})");
    EXPECT_EQ(cmd("office_permission_status", R"({"application":"word"})").value(), R"({"state":"unavailable"})");
    EXPECT_EQ(cmd("office_permission_start", R"({"application":"excel"})").value(), R"({"state":"unavailable"})");
    // With no service installed the command answers with the same error as when work is active.
    EXPECT_EQ(error_of(cmd("office_recover", R"({"quiescenceConfirmed":true})")),
              "Office recovery is unavailable while work is active");
    // Called directly because the command above returns an error and does not show this reply,
    // which reports failure as JSON.
    const auto direct = OfficeCommands::none().recover(true);
    EXPECT_EQ(std::string(direct.begin(), direct.end()),
              R"({"reason":"Native Office service is unavailable","state":"failed"})");
}

TEST_F(Office, ArgumentsAreExact) {
    install();
    make();
    // The application name is case-sensitive, and the object must hold that one key, as a string,
    // and nothing else.
    for (const char* args : {R"({"application":"Word"})", R"({"application":"word","x":1})", "{}",
                             R"({"application":1})", R"({"app":"word"})"}) {
        EXPECT_EQ(error_of(cmd("office_permission_status", args)), kChoose) << args;
        EXPECT_EQ(error_of(cmd("office_permission_start", args)), kChoose) << args;
    }
    // Only the JSON value true confirms: the number 1 is not taken as true, and an extra key
    // spoils a valid confirmation.
    for (const char* args : {R"({"quiescenceConfirmed":1})", R"({"quiescenceConfirmed":false})",
                             R"({"quiescenceConfirmed":true,"x":true})", "{}"}) {
        EXPECT_EQ(error_of(cmd("office_recover", args)), kConfirm) << args;
    }
    EXPECT_EQ(cmd("office_recover", R"({"quiescenceConfirmed":true})").value(), recovered);
    EXPECT_EQ(cmd("office_permission_status", R"({"application":"excel"})").value(), R"({"state":"denied"})");
    // The snapshot is passed on as the service wrote it.
    EXPECT_EQ(cmd("office_status").value(), status);
    // Neither this byte nor the lone 0xc3 below is valid UTF-8, so each must become an error and
    // not reach the caller as a result.
    status = "\xff";
    EXPECT_EQ(error_of(cmd("office_status")), "Office status unavailable");
    recovered = "\xc3";
    EXPECT_EQ(error_of(cmd("office_recover", R"({"quiescenceConfirmed":true})")),
              "Office recovery response unavailable");
}

TEST_F(Office, PermissionStartNeedsTheFrontWindowAndAnIdleService) {
    install();
    make();
    const std::string word = R"({"application":"word"})";
    const std::string refused = "Return to Quillmere before checking Office access";
    // Each state turns off one of the three flags, which shows that every one of them is required.
    for (const platform::WindowState state : {platform::WindowState{false, true, true},
                                              platform::WindowState{true, false, true},
                                              platform::WindowState{true, true, false}}) {
        fakes.desktop->fake_window->current = state;
        EXPECT_EQ(error_of(cmd("office_permission_start", word)), refused);
    }
    fakes.desktop->fake_window->current.reset();
    EXPECT_EQ(error_of(cmd("office_permission_start", word)), refused) << "the window is gone";
    fakes.desktop->fake_window->current = platform::WindowState{true, true, true};
    // The window is now in order, so the refusal comes from mutating alone. Status then answers
    // busy with canRecover false, although the snapshot would say idle and true.
    service->mutating = true;
    EXPECT_EQ(error_of(cmd("office_permission_start", word)), refused);
    EXPECT_EQ(cmd("office_status").value(), R"({"canRecover":false,"state":"busy","version":1})");
    EXPECT_EQ(error_of(cmd("office_recover", R"({"quiescenceConfirmed":true})")),
              "Office recovery is unavailable while work is active");
    service->mutating = false;
    EXPECT_EQ(cmd("office_permission_start", word).value(), R"({"state":"pending"})");
    // Exactly one entry: none of the refused attempts above reached the service, and the one that
    // did carried the owner of this AppleService.
    EXPECT_EQ(started, std::vector<std::string>{service->officePermissionOwner});
    // While the request is pending only the short list passes.
    fakes.permission_pending = true;
    EXPECT_EQ(error_of(cmd("office_recover", R"({"quiescenceConfirmed":true})")),
              "Finish the Office permission request before continuing");
    EXPECT_EQ(cmd("office_capabilities").value(), R"({"excel":true,"permissionPreparation":true,"word":true})");
    EXPECT_EQ(cmd("office_status").value(), R"({"canRecover":false,"state":"busy","version":1})");
}

}  // namespace
}  // namespace quillmere::production
