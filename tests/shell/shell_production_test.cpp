// The windowed application's behaviour apart from the toolkit: the IPC
// command, the close protocol, opened files, menus and focus, over a
// scripted library.
#include <gtest/gtest.h>

#include <future>

#include "production/language.h"
#include "production/opened.h"
#include "production/shell.h"
#include "shell/scripted_library.h"

namespace {

using namespace quillmere;
using shell::production::Shell;
using quillmere::testing::Answer;
using Events = std::vector<std::string>;

// The shell runs here on two executors: blocking jobs go to the pool, main-thread jobs to the
// library's own loop. Library completions share that loop with the shell's jobs, so the page
// records both in one order. Members are destroyed in reverse, the shell and page before the pool,
// so a test should call settle() before it ends.
class ShellHarness : public ::testing::Test {
protected:
    quillmere::testing::ScriptedLibrary lib;
    shell::EntryPoints table = lib.table();
    quillmere::testing::TestPool pool;
    quillmere::testing::RecordingPage page;
    // The page is passed twice because it serves as both the Page and the Application. Diagnostics
    // go to the same record, marked "stderr ".
    Shell shell{table,
                shell::production::Runtime{[this](shell::production::Job j) { pool.post(std::move(j)); },
                                           [this](shell::production::Job j) { lib.main.post(std::move(j)); }},
                page, page, [this](std::string_view line) { page.note("stderr " + std::string(line)); }};

    // Replies to the script: prepare_close → `busy`, close_workspace → `closed`.
    void answer_close(const char* busy, const char* closed) {
        // Captures bare pointers, so the arguments must outlive the script; the tests pass
        // literals. A null `closed` defers close_workspace, which leaves the close hanging until
        // the test answers it.
        lib.script = [busy, closed](const json::Value& env) {
            // Dereferenced unchecked, so each envelope must carry a string command.
            const std::string command = *env.get("command")->as_string();
            if (command == "prepare_close") return Answer::reply(busy);
            if (command == "close_workspace") return closed ? Answer::reply(closed) : Answer::defer();
            return Answer::reply(R"({"value":null})");
        };
    }

    // Sends one command; the outcome is recorded as an event of the page
    // when it reaches the main thread.
    std::shared_future<void> send(std::string command, std::string_view args = "{}") {
        // Shared, because the callback and this function both need the promise and a promise
        // cannot be copied.
        auto done = std::make_shared<std::promise<void>>();
        std::shared_future<void> future = done->get_future().share();
        auto parsed = json::parse(args);
        shell.apple_service(command, parsed ? *parsed : json::Value(), [this, done](shell::production::Result<json::Value> r) {
            // Noted before the promise is fulfilled, so the outcome is in page.events() as soon as
            // wait() returns.
            page.note(r ? "resolve " + json::to_string(*r) : "reject " + r.error());
            done->set_value();
        });
        return future;
    }

    // Waits for the blocking work and the main thread's queue.
    Events settle() {
        // The order matters: pool jobs post their results to the main loop, so the marker queued
        // after the join runs behind all of them. The join blocks while a pool job waits for a
        // deferred answer, so give that answer first. Pool work started by a main-thread job
        // during the flush is not waited for.
        pool.join();
        std::promise<void> flushed;
        lib.main.post([&] { flushed.set_value(); });
        flushed.get_future().wait();
        return page.events();
    }
};

// The command closes without asking prepare_close, even though the script could answer it, and its
// arguments are not used. The exit is recorded before the caller's own reply.
TEST_F(ShellHarness, StopAndCloseIsTheShellsOwn) {
    answer_close(R"({"value":false})", R"({"value":null})");
    send("stop_and_close", R"({"ignored":true})").wait();
    EXPECT_EQ(settle(), (Events{"exit 0", "resolve null"}));
    EXPECT_EQ(lib.commands(), (Events{"close_workspace"}));
    EXPECT_TRUE(shell.closing());
}

// The signal stays up through the first two commands, yet one native-open is expected: it comes
// ahead of the first reply, even though that reply is an error, and take_open_requests adds none.
// The signal is lowered before intake_state, which therefore announces nothing.
TEST_F(ShellHarness, WaitingOpensAreAnnouncedBeforeTheReply) {
    lib.pending = 1;
    lib.script = [](const json::Value& env) {
        return *env.get("command")->as_string() == "scan_update" ? Answer::reply(R"({"error":"The active scan changed"})")
                                                                 : Answer::reply(R"({"value":{"kind":"folders"}})");
    };
    send("scan_update", R"({"scanId":"x"})").wait();
    send("take_open_requests").wait();
    lib.pending = 0;
    send("intake_state").wait();
    EXPECT_EQ(settle(), (Events{"native-open null", "reject The active scan changed", R"(resolve {"kind":"folders"})",
                                R"(resolve {"kind":"folders"})"}));
}

// A prepare_close answer of false means nothing is in progress, so the shell goes straight on to
// close_workspace and exits without involving the page.
TEST_F(ShellHarness, QuitWithNothingInProgressClosesWithoutAnEvent) {
    answer_close(R"({"value":false})", R"({"value":null})");
    shell.menu_chosen("quit");
    EXPECT_EQ(settle(), (Events{"exit 0"}));
    EXPECT_EQ(lib.commands(), (Events{"prepare_close", "close_workspace"}));
}

// An answer of true stops the attempt after prepare_close, and the page is told who asked: the
// quit menu item counts as "app". The shell is not closing afterwards, so the second attempt
// starts afresh.
TEST_F(ShellHarness, WorkInProgressAsksThePageWithTheOrigin) {
    answer_close(R"({"value":true})", R"({"value":null})");
    shell.menu_chosen("quit");
    // Lets the first attempt finish, so that the second is a new attempt and not one made during
    // the first.
    settle();
    shell.attempt_close("window");
    EXPECT_EQ(settle(), (Events{R"(active-close "app")", R"(active-close "window")"}));
    EXPECT_EQ(lib.commands(), (Events{"prepare_close", "prepare_close"}));
    EXPECT_FALSE(shell.closing());
}

// Anything but a plain true or false, including an error and a null reply, is treated like work in
// progress: the page is asked, and close_workspace is not sent.
TEST_F(ShellHarness, UnclearPreparationIsReportedAndAsksThePage) {
    struct Case {
        std::optional<std::string> reply;
        const char* diagnostic;
    } cases[] = {
        {R"({"error":"Another native operation is running"})",
         "stderr Native close preparation: error: Another native operation is running"},
        {R"({"value":"no"})", R"(stderr Native close preparation: unexpected value: "no")"},
        {R"({"value":null})", "stderr Native close preparation: unexpected value: null"},
        {std::nullopt, "stderr Native close preparation: error: Native response unavailable"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        lib.script = [&](const json::Value&) { return c.reply ? Answer::reply(*c.reply) : Answer::null(); };
        shell.attempt_close("app");
        Events events = settle();
        // Each case must add exactly two events, the diagnostic and then the question. Stopping
        // here on a mismatch keeps the two index accesses below within range.
        ASSERT_EQ(events.size(), seen + 2);
        EXPECT_EQ(events[seen], c.diagnostic);
        EXPECT_EQ(events[seen + 1], R"(active-close "app")");
        seen = events.size();
    }
    // Parentheses, not braces: this builds a list of four equal strings, one for each case.
    EXPECT_EQ(lib.commands(), Events(4, "prepare_close"));
}

// While a close is under way, another stop_and_close resolves without reaching the library, so its
// "resolve null" precedes the exit and the first caller's reply.
TEST_F(ShellHarness, SecondStopAndCloseResolvesAtOnceWithOneCloseWorkspace) {
    answer_close(R"({"value":true})", nullptr);
    auto first = send("stop_and_close");
    // Makes sure the first request has reached the library; otherwise the second could overtake
    // it.
    lib.wait_deferred(1);
    send("stop_and_close").wait();  // while the first still waits for the library
    // Reads the events directly, since settle() would block on the first close, which has no
    // answer yet.
    EXPECT_EQ(page.events(), (Events{"resolve null"}));
    lib.answer_deferred(R"({"value":null})");
    first.wait();
    EXPECT_EQ(settle(), (Events{"resolve null", "exit 0", "resolve null"}));
    EXPECT_EQ(lib.commands(), (Events{"close_workspace"}));
}

// The same failure is reported in two ways: the menu has no caller, so it goes to stderr, while
// stop_and_close rejects its caller. Either way closing() must fall back to false, or the third
// attempt would be ignored as a repeat.
TEST_F(ShellHarness, FailedCloseLeavesTheApplicationRunningAndCanBeRetried) {
    answer_close(R"({"value":false})", R"({"error":"Saved results could not be closed"})");
    shell.menu_chosen("quit");
    EXPECT_EQ(settle(), (Events{"stderr Native cleanup: Saved results could not be closed"}));
    EXPECT_FALSE(shell.closing());
    send("stop_and_close").wait();
    EXPECT_EQ(settle().back(), "reject Saved results could not be closed");
    answer_close(R"({"value":false})", R"({"value":null})");
    shell.attempt_close("window");
    EXPECT_EQ(settle().back(), "exit 0");
    // The two close_workspace entries in a row come from the quit and then from stop_and_close,
    // which sends no prepare_close of its own.
    EXPECT_EQ(lib.commands(), (Events{"prepare_close", "close_workspace", "close_workspace", "prepare_close",
                                      "close_workspace"}));
}

TEST_F(ShellHarness, OpenedPathsGoToTheLibraryAsOneList) {
    // An empty list does nothing: no list reaches the library, and no event or window follows.
    shell.queue_open_paths({});
    shell.queue_open_paths({"/a/one.pdf", "/a/two", "/a/thr\"ee"});
    // A path that is not UTF-8 goes by the name it shows, for the library to refuse alone.
    shell.queue_open_paths({"/ok", std::string("/bad\xff", 5)});
    // Checked before settle(), so the paths must have been handed over by the time
    // queue_open_paths returns. The invalid byte 0xff appears as U+FFFD, and the object form marks
    // that entry, leaving /ok beside it a plain string.
    EXPECT_EQ(lib.open_lists(),
              (Events{R"(["/a/one.pdf","/a/two","/a/thr\"ee"])", "[\"/ok\",{\"notUtf8\":\"/bad\xEF\xBF\xBD\"}]"}));
    // One announcement and one raised window for each non-empty list, not for each path.
    EXPECT_EQ(settle(), (Events{"native-open null", "present", "native-open null", "present"}));
    EXPECT_TRUE(lib.envelopes().empty());
}

// Repeated focus is passed on each time, without merging. None of these sends a request, in
// contrast to the "quit" item.
TEST_F(ShellHarness, MenuItemsAndFocusReachOnlyThePage) {
    shell.menu_chosen("new");
    shell.menu_chosen("open");
    shell.focus_gained();
    shell.focus_gained();
    EXPECT_EQ(settle(), (Events{R"(menu-command "new")", R"(menu-command "open")", "workspace-foreground null",
                                "workspace-foreground null"}));
    EXPECT_TRUE(lib.envelopes().empty());
}

TEST_F(ShellHarness, PageMessagesAreCheckedBeforeAnythingIsSent) {
    std::string deep = R"({"cmd":"apple_service","payload":{"command":"x","args":)";
    // The brackets balance, so the text is well-formed JSON and its depth is the only ground for
    // refusal.
    for (int i = 0; i < 130; ++i) deep += '[';
    for (int i = 0; i < 130; ++i) deep += ']';
    deep += "}}";
    std::string large = R"({"cmd":"apple_service","payload":{"command":"x","args":{"t":")";
    // The filler alone is as long as the limit, so with the text around it the message is over,
    // whatever the constant's value.
    large += std::string(shell::production::kMaxMessageBytes, 'a');
    large += "\"}}}";
    struct Case {
        std::string text;
        std::string outcome;  // prefix of the recorded outcome
    } cases[] = {
        {"not json", "reject expected ident at line 1 column 2"},
        {deep, "reject recursion limit exceeded"},
        {large, "reject "},
        {R"(["apple_service"])", "reject invalid IPC message"},
        {R"({"cmd":"plugin:window|set_title","payload":{}})", "reject command plugin:window|set_title not found"},
        {R"({"cmd":"apple_service","payload":{"args":{}}})", "reject invalid args `command`"},
        {R"({"cmd":"apple_service","payload":{"command":1,"args":{}}})", "reject invalid args `command`"},
        {R"({"cmd":"apple_service","payload":{"command":"intake_state"}})", "reject invalid args `args`"},
        {R"({"cmd":"apple_service","payload":{"command":"intake_state","args":{"a":1}}})", "resolve null"},
    };
    for (const Case& c : cases) {
        std::promise<void> done;
        // The callback refers to locals of this iteration, so the wait below must stay before the
        // end of the loop body.
        shell.handle_message(c.text, [&](shell::production::Result<json::Value> r) {
            page.note(r ? "resolve " + json::to_string(*r) : "reject " + r.error());
            done.set_value();
        });
        done.get_future().wait();
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // message is cut to 80 characters so that a failure does not print the oversized one in
        // full.
        EXPECT_EQ(page.events().back().rfind(c.outcome, 0), 0u) << c.text.substr(0, 80) << " -> " << page.events().back();
    }
    // Only the last case got through; each rejected message was stopped before the library saw it.
    EXPECT_EQ(lib.envelopes(), (Events{R"({"args":{"a":1},"command":"intake_state"})"}));
    settle();
}

// The host must be empty or localhost in any letter case; user name, port, query and fragment are
// dropped. The scheme need not be file, but there must be an absolute path, which rules out
// mailto. Escapes are decoded to raw bytes, so %2F becomes a slash and %ff a byte that is not
// UTF-8, while the malformed %zz stays as written.
TEST(ShellOpened, UrisYieldPathsByTheHostRule) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///home/me/Docs", "/home/me/Docs"},
        {"file://localhost/home/me/A%20B", "/home/me/A B"},
        {"file://LocalHost/x", "/x"},
        {"file://server/share/x", std::nullopt},
        {"file://user@localhost:8/x?q#f", "/x"},
        {"other:///srv/a%2Fb.quillmere", "/srv/a/b.quillmere"},
        {"file:/srv/x", "/srv/x"},
        {"file://", "/"},
        {"mailto:me@example.org", std::nullopt},
        {"/not/a/uri", std::nullopt},
        {"file:///bad%ff%zz", std::string("/bad\xff%zz")},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::production::opened::path_from_uri(c.uri), c.path) << c.uri;
}

TEST(ShellOpened, LaunchArgumentsAndDroppedLists) {
    using shell::production::opened::launch_paths;
    using shell::production::opened::uri_list_paths;
    // Relative names are resolved against the given directory and tidied, so ./a/../b/ becomes
    // /home/me/b. Options, remote hosts and URIs without a path are left out without an error.
    EXPECT_EQ(launch_paths({"Docs", "./a/../b/", "/abs/c", "file:///srv/s.quillmere", "file://host/x", "--automation",
                            "mailto:x"},
                           "/home/me"),
              (Events{"/home/me/Docs", "/home/me/b", "/abs/c", "/srv/s.quillmere"}));
    // Lines may end in CRLF or a bare LF. Comments, blank lines and files on other hosts are
    // skipped, and the rest keep their order.
    EXPECT_EQ(uri_list_paths("# comment\r\nfile:///tmp/a.pdf\r\nfile://elsewhere/b\r\n\r\nfile:///tmp/c%20d\n"),
              (Events{"/tmp/a.pdf", "/tmp/c d"}));
}

// Any complete 127.x.x.x address counts, as do localhost and the bracketed ::1, each with a port.
TEST(ShellOpened, InspectorServerMustBeLoopback) {
    using shell::production::opened::loopback_server;
    for (const char* yes : {"127.0.0.1:8000", "127.1.2.3:1", "localhost:9", "[::1]:8000"}) {
        EXPECT_TRUE(loopback_server(yes)) << yes;
    }
    for (const char* no : {"0.0.0.0:8000", "10.0.0.1:8000", "127.0.0.1.example.org:80", "127.0.0:80", "[::]:80",
                           "[::1:80", "localhost.example.org:80", "", "127..0.1:80", "127.0.0.1000:1"}) {
        EXPECT_FALSE(loopback_server(no)) << no;
    }
}

TEST(ShellLanguage, LocalesWithoutALanguageGetTheDefault) {
    using shell::production::language::names_language;
    // C and POSIX count in either letter case and with any suffix after a dot or an at sign. An
    // empty name is treated the same way, as is the null pointer below.
    for (const char* none : {"C", "POSIX", "C.UTF-8", "C.utf8", "c", "posix", "POSIX.UTF-8", "C@euro", ""}) {
        EXPECT_FALSE(names_language(none)) << none;
    }
    EXPECT_FALSE(names_language(nullptr));
    // Cy_GB begins with a C, so it shows that the name is compared as a whole and not by its first
    // letter.
    for (const char* named : {"en_US.UTF-8", "de_DE", "fr_CA.ISO-8859-1", "sr_RS@latin", "ja_JP.eucJP", "Cy_GB"}) {
        EXPECT_TRUE(names_language(named)) << named;
    }
}

}  // namespace
