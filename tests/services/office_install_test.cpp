/*
 * Runs the native Office registration through install, render callback, control polling and status
 * snapshot. Outside the Linux test, a fresh InstalledRig supplies a folder tree, a scripted host
 * and the registration under test; a test bends the tree or the host first and then calls
 * install(), because a callback before that answers -1. The rig also counts engine registrations
 * and keeps the registered path, so a refusal ahead of the engine can be told from a refusal by
 * it. The Linux test uses the real host layer instead and expects no registration and no folders.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "services/office_install.h"
#include "services/office_wiring.h"
#include "support/scripted_office.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

using testing::InstalledRig;
using testing::ScriptedOffice;
using Entitlement = platform::OfficeHost::Entitlement;
using Handle = InstalledRig::Handle;

// Compared byte for byte, so the key order and the absence of spaces are part of what the tests
// demand.
constexpr std::string_view kUnavailable = R"({"canRecover":false,"state":"unavailable","version":1})";

// Text that does not parse, or that has no string under "state", comes back whole in parentheses.
// It then cannot equal a bare state name, and the failed comparison prints what was really
// returned.
std::string stateOf(const std::string& snapshot) {
    auto v = json::parse(snapshot);
    const json::Value* s = v ? v->get("state") : nullptr;
    return s && s->as_string() ? *s->as_string() : "(" + snapshot + ")";
}

// `body` with XDG_DATA_HOME set to `folder`, the variable restored after.
std::int32_t withDataHome(const std::string& folder, const std::function<std::int32_t()>& body) {
    // The value is copied into `saved` before setenv, since the pointer from getenv may no longer
    // be valid once the variable changes. The environment belongs to the whole process, so no
    // other thread may read or change it while `body` runs.
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    const std::int32_t result = body();
    // An empty variable and an unset one are different states: the first is set back to "", the
    // second is removed again.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    return result;
}

TEST(OfficeInstall, InstallsOnceAndRefusesAScratchParent) {
    InstalledRig rig;
    // The scratch parent is turned down before the engine is asked, hence the count of 0, and the
    // registration stays usable for the install that follows.
    EXPECT_EQ(rig.registration.install(std::string("/tmp")), -1);
    EXPECT_EQ(rig.registrations, 0);
    EXPECT_EQ(rig.registration.statusSnapshot(), kUnavailable);

    ASSERT_EQ(rig.registration.install(), 0);
    EXPECT_EQ(rig.registrations, 1);
    EXPECT_EQ(rig.registered, rig.tree.root());
    const auto service = rig.registration.service();
    ASSERT_TRUE(service);
    // The two paths differ: recovery works in the root handed to the engine, while the shared
    // support folder is the base that root lies under.
    EXPECT_EQ(service->recoveryRoot, rig.tree.root());
    EXPECT_EQ(service->sharedOfficeApplicationSupport, rig.tree.base());
    EXPECT_FALSE(service->pending.has_value());

    // Repeating the install is answered with 0 from the existing state, without a second engine
    // registration. A forbidden parent is still refused at this point, and that refusal must leave
    // the live service object in place.
    EXPECT_EQ(rig.registration.install(), 0);
    EXPECT_EQ(rig.registration.install(std::string("/tmp")), -1);
    EXPECT_EQ(rig.registrations, 1);
    EXPECT_EQ(rig.registration.service(), service);
}

TEST(OfficeInstall, BundleEntitlementAndIdentifierRules) {
    struct Case {
        const char* name;
        // Changes one rig just before install(). It returns void because the ASSERT macros need
        // that; a failed ASSERT inside leaves the arrangement alone, and the loop still goes on to
        // install().
        std::function<void(InstalledRig&)> arrange;
        std::int32_t expected;
    };
    const std::string id(nativeOfficeBundleIdentifier());
    // Puts the running executable into `folder` of the bundle. The folder name is captured by
    // value, as the returned function runs long after the argument is gone.
    auto worker = [](const std::string& folder) {
        return [folder](InstalledRig& rig) {
            const std::string bundle = rig.tree.home() + "/Applications/Quillmere.app";
            rig.office.processExecutable = bundle + folder + "/QuillmereScanWorker";
            rig.office.mainBundleOf.reset();  // no fallback to the main bundle
        };
    };
    const std::vector<Case> cases = {
        {"main bundle", [](InstalledRig&) {}, 0},
        {"worker in Contents/Helpers", worker("/Contents/Helpers"), 0},
        {"worker in Contents/MacOS", worker("/Contents/MacOS"), -1},
        {"worker in Resources/Helpers", worker("/Resources/Helpers"), -1},
        {"worker without a bundle there",
         [&](InstalledRig& rig) {
             // worker() clears the main bundle, so it has to run before the assignment below. With
             // a valid main bundle back in place, the -1 shows that a worker in Contents/Helpers
             // needs the enclosing bundle and does not fall back.
             worker("/Contents/Helpers")(rig);
             rig.office.bundles.clear();
             rig.office.mainBundleOf = platform::OfficeHost::Bundle{id};
         },
         -1},
        {"no main bundle", [](InstalledRig& rig) { rig.office.mainBundleOf.reset(); }, -1},
        {"no identifier", [](InstalledRig& rig) { rig.office.mainBundleOf->identifier.reset(); }, -1},
        {"identifier in other case",
         [](InstalledRig& rig) { rig.office.mainBundleOf->identifier = "app.quillmere.quillmereapple"; }, -1},
        {"another known identifier",
         [](InstalledRig& rig) { rig.office.mainBundleOf->identifier = "app.quillmere.QuillmereApple.dev"; }, -1},
        {"sandboxed", [](InstalledRig& rig) { rig.office.entitlement = Entitlement::granted; }, -1},
        {"entitlement not a boolean", [](InstalledRig& rig) { rig.office.entitlement = Entitlement::notBoolean; }, -1},
        {"entitlement query failed", [](InstalledRig& rig) { rig.office.entitlement = Entitlement::queryFailed; }, -1},
        {"entitlement false", [](InstalledRig& rig) { rig.office.entitlement = Entitlement::denied; }, 0},
        {"no executable", [](InstalledRig& rig) { rig.office.processExecutable.clear(); }, -1},
        {"no home", [](InstalledRig& rig) { rig.office.home.reset(); }, -1},
        {"a relative home", [](InstalledRig& rig) { rig.office.home = "home/someone"; }, -1},
        {"the data folder through a link",
         [](InstalledRig& rig) {
             // The rename frees the name for the link. Path and contents stay reachable as before,
             // so the link itself is the one reason left for a refusal.
             const std::string local = rig.tree.home() + "/.local";
             ASSERT_EQ(::rename(local.c_str(), (local + "-real").c_str()), 0);
             ASSERT_EQ(::symlink((local + "-real").c_str(), local.c_str()), 0);
         },
         -1},
        {"root 0750", [](InstalledRig& rig) { ::chmod(rig.tree.root().c_str(), 0750); }, -1},
        {"root 0701", [](InstalledRig& rig) { ::chmod(rig.tree.root().c_str(), 0701); }, -1},
        {"root of another user", [](InstalledRig& rig) { ASSERT_EQ(::chown(rig.tree.root().c_str(), 65534, 65534), 0); },
         -1},
        {"engine refuses", [](InstalledRig& rig) { rig.registerResult = -1; }, -1},
    };
    // A new rig for each case keeps one arrangement from leaking into the next, and the trace puts
    // the case name into failure messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledRig rig;
        c.arrange(rig);
        EXPECT_EQ(rig.registration.install(), c.expected);
        EXPECT_EQ(rig.registration.registered(), c.expected == 0);
        if (c.expected == 0) {
            EXPECT_EQ(rig.registered, rig.tree.root());
        } else if (rig.registerResult == 0) {
            // Host and folder refusals must come before the engine is called. The case with
            // registerResult -1 is left out, because there the engine is asked and the attempt is
            // counted.
            EXPECT_EQ(rig.registrations, 0);
        }
    }
}

// The recovery root lies under the same base the per-user admission
// validates roots in, wherever the environment points the data folder.
TEST(OfficeInstall, RecoveryRootAndAdmissionShareTheUserDatabaseBase) {
    InstalledRig rig;
    const std::string elsewhere = rig.tree.folder(rig.tree.home() + "/xdg-data");
    // The variable points elsewhere during install() alone and is restored before the render
    // below, so root and admission are compared under two different environments.
    const std::int32_t installed = withDataHome(elsewhere, [&] { return rig.registration.install(); });
    ASSERT_EQ(installed, 0);
    EXPECT_EQ(rig.registered, rig.tree.root());
    ASSERT_TRUE(rig.registration.service());
    EXPECT_EQ(rig.registration.service()->recoveryRoot, rig.tree.root());
    // Nothing may have been created in the folder the variable named.
    EXPECT_TRUE(testing::namesIn(elsewhere).empty());

    const auto rendered = rig.call(rig.word().json);
    ASSERT_GT(rendered.result, 0);
    // The result is a byte count, and the buffer behind it still holds filler, so the reply is cut
    // to length before parsing.
    EXPECT_EQ(stateOf(rendered.buffer.substr(0, static_cast<std::size_t>(rendered.result))), "complete");
    EXPECT_EQ(rig.registration.statusSnapshot(), R"({"canRecover":false,"state":"idle","version":1})");
}

TEST(OfficeInstall, MissingRootIsCreatedPrivateAndAFailedInstallCanBeRetried) {
    InstalledRig rig;
    std::filesystem::remove_all(rig.tree.installation());
    // The engine refuses this first attempt, after the folders have already been made.
    rig.registerResult = -1;
    EXPECT_EQ(rig.registration.install(), -1);
    struct stat st {};
    ASSERT_EQ(::lstat(rig.tree.root().c_str(), &st), 0);  // created folders stay
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode has
    // to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(rig.registration.registered());
    rig.registerResult = 0;
    EXPECT_EQ(rig.registration.install(), 0);
    // One refused attempt plus one successful retry: a failure is not remembered as an
    // installation.
    EXPECT_EQ(rig.registrations, 2);
}

TEST(OfficeInstall, LinuxLayerInstallsNothing) {
    testing::TempDir data;
    int registrations = 0;
    // This engine would accept with 0 if asked, so a count of 0 proves that install() gave up
    // earlier, at the host layer.
    NativeOfficeRegistration registration(
        platform::linuxOfficeHost(),
        NativeOfficeEngine{[&](quillmere_office_render_callback, const std::uint8_t*, std::uint64_t) {
                               ++registrations;
                               return 0;
                           },
                           [](const void*) { return 0; }, [](const void*) { return std::uint64_t{0}; }},
        &nativeOfficeCallback);
    EXPECT_EQ(withDataHome(data.path().string(), [&] { return registration.install(); }), -1);
    EXPECT_EQ(registrations, 0);
    EXPECT_FALSE(registration.registered());
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
    EXPECT_EQ(registration.statusSnapshot(), kUnavailable);
    EXPECT_EQ(registration.recoverIdlePreferences(true),
              R"({"reason":"Native Office service is unavailable","state":"failed"})");
    // The process's own registration, on Linux, has nothing either.
    EXPECT_EQ(installNativeOfficeLayout(), -1);
    EXPECT_FALSE(nativeOfficeLayoutRegistered());
    EXPECT_FALSE(nativeOfficePermissionAvailable());
    EXPECT_EQ(nativeOfficeStatusSnapshot(), kUnavailable);
    // What the command service forwards to.
    const OfficeCommands commands = nativeOfficeCommands();
    EXPECT_FALSE(commands.registered());
    // The command hands back a range of bytes, turned into a string here for the comparison.
    const auto status = commands.status_snapshot();
    EXPECT_EQ(std::string(status.begin(), status.end()), kUnavailable);
    EXPECT_EQ(nativeOfficePresence().install(), -1);
    EXPECT_FALSE(nativeOfficePresence().permission_pending());
}

TEST(OfficeCallback, ArgumentsLengthsAndCapacities) {
    InstalledRig rig;
    const std::string bad = "[1]";  // a request that fails the same way every time
    EXPECT_EQ(rig.call(bad).result, -1);  // no service yet
    ASSERT_EQ(rig.registration.install(), 0);

    Handle handle;
    std::uint8_t reply[64];
    const auto* request = reinterpret_cast<const std::uint8_t*>(bad.data());
    // One pointer is null at a time, and the length 3 matches "[1]", so no other argument can
    // cause the refusal.
    EXPECT_EQ(rig.registration.callback(nullptr, 3, &handle, reply, sizeof reply), -1);
    EXPECT_EQ(rig.registration.callback(request, 3, nullptr, reply, sizeof reply), -1);
    EXPECT_EQ(rig.registration.callback(request, 3, &handle, nullptr, sizeof reply), -1);
    EXPECT_EQ(rig.call(bad, 0).result, -1);
    EXPECT_EQ(rig.call("", 65536).result, -1);
    // One byte over the limit of 32,768 that the padded request further down still meets.
    EXPECT_EQ(rig.call(std::string(32769, ' '), 65536).result, -1);
    // None of the refusals above may have reached the Office host.
    EXPECT_TRUE(rig.office.log.empty());

    const auto whole = rig.call(bad);
    ASSERT_GT(whole.result, 0);
    const std::string answer = whole.buffer.substr(0, static_cast<std::size_t>(whole.result));
    EXPECT_EQ(answer, NativeOfficeLayoutService::failed("inaccessible", "Local Office request failed"));
    EXPECT_EQ(whole.buffer[static_cast<std::size_t>(whole.result)], '\xAA');  // no terminator

    const auto exact = rig.call(bad, answer.size());
    EXPECT_EQ(exact.result, static_cast<std::int64_t>(answer.size()));
    EXPECT_EQ(exact.buffer, answer);
    // A reply that lacks one byte of room is not truncated: the call gives -1 and leaves the 0xAA
    // filler untouched.
    const auto short1 = rig.call(bad, answer.size() - 1);
    EXPECT_EQ(short1.result, -1);
    EXPECT_EQ(short1.buffer, std::string(answer.size() - 1, '\xAA'));

    // 32,768 bytes reach the pipeline: a real render of a padded request.
    const auto word = rig.word();
    std::string padded = word.json;
    // The spaces go in front of the last character, the closing brace, where JSON allows white
    // space. A 768-byte request would get 32,000 of them. The request must be shorter than 32,768
    // bytes, or the unsigned subtraction wraps.
    padded.insert(padded.size() - 1, std::string(32768 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 32768u);
    const auto rendered = rig.call(padded);
    ASSERT_GT(rendered.result, 0);
    EXPECT_EQ(stateOf(rendered.buffer.substr(0, static_cast<std::size_t>(rendered.result))), "complete");
}

TEST(OfficeCallback, ControlCodes) {
    InstalledRig rig;
    using Kind = NativeOfficeControlState::Kind;
    // Code 0 passes the remaining time through, even UINT64_MAX. The other codes drop it, so 99
    // becomes 0, and a code outside the known ones, such as 7, counts as Stopped.
    const struct {
        Handle handle;
        Kind kind;
        std::uint64_t ms;
    } cases[] = {
        {{0, UINT64_MAX}, Kind::Running, UINT64_MAX}, {{0, 1500}, Kind::Running, 1500},
        {{1, 99}, Kind::Cancelled, 0},                {{2, 99}, Kind::DeadlineExpired, 0},
        {{3, 99}, Kind::Stopped, 0},                  {{7, 99}, Kind::Stopped, 0},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const and the code is changed below. control() gets its
        // address, so it has to live as long as the function made from it is called.
        Handle handle = c.handle;
        const auto state = rig.registration.control(&handle)();
        EXPECT_EQ(state.kind, c.kind) << c.handle.code;
        EXPECT_EQ(state.remainingMs, c.ms) << c.handle.code;
        handle.code = 1;  // each call asks the engine afresh
        EXPECT_EQ(rig.registration.control(&handle)().kind, Kind::Cancelled);
    }
}

TEST(OfficeStatusSnapshot, UnavailableIdleBusyAndPending) {
    InstalledRig rig;
    EXPECT_EQ(rig.registration.statusSnapshot(), kUnavailable);
    ASSERT_EQ(rig.registration.install(), 0);
    EXPECT_EQ(rig.registration.statusSnapshot(), R"({"canRecover":false,"state":"idle","version":1})");

    // While a render holds the service, the snapshot answers at once.
    std::string during;
    // The hook runs in the middle of the render and waits for the other thread. A snapshot that
    // waited for the service would therefore hang the test, as the render cannot go on until
    // join() returns. The join also makes `during` readable afterwards without a lock.
    rig.office.on("core", "cnte", "", 1, [&](ScriptedOffice&) {
        std::thread other([&] { during = rig.registration.statusSnapshot(); });
        other.join();
        return ScriptedOffice::Response();
    });
    const auto rendered = rig.call(rig.word().json);
    ASSERT_GT(rendered.result, 0);
    EXPECT_EQ(during, R"({"canRecover":false,"state":"busy","version":1})");

    // Nothing on disk, but this process holds an unconfirmed render.
    rig.registration.service()->pending = std::map<std::string, std::string>{{"journal", "/x"}, {"requestId", "y"}};
    EXPECT_EQ(rig.registration.statusSnapshot(), R"({"canRecover":false,"state":"operatorReview","version":1})");
    // The pending render is still set here, so a missing support folder outranks it in the
    // snapshot.
    rig.registration.service()->sharedOfficeApplicationSupport.reset();
    EXPECT_EQ(rig.registration.statusSnapshot(), kUnavailable);
}

}  // namespace
}  // namespace quillmere::production
