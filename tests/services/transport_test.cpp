// The request transport, the reply envelope, the opened-file queue and the
// production start-up, driven through Production as the C entry points do.
#include "services/transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/entry_points.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::Fakes;
using testing::TempDir;

// Shared answer for input that cannot be read in the expected shape, both for requests and for
// opened-path lists.
const std::string kCorrupt(description(FoundationCode::coderReadCorrupt));

// Expected replies go through the same failure_envelope as real ones, so comparisons with it check
// which text was chosen; the escaping itself is pinned by the literals in RepliesAreByteExact.
std::string error_envelope(std::string_view text) {
    return failure_envelope(Failure{std::string(text), false});
}

// What the completion function saw.
struct Completions {
    // Guards both vectors, which grow together under one lock, so threads[i] is the thread that
    // delivered texts[i].
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
    // Has the plain function-pointer shape that request takes, so the object travels through
    // context. The text is copied here, which leaves the test independent of how long the pointer
    // stays valid.
    static void completed(void* context, const char* text) {
        auto* self = static_cast<Completions*>(context);
        std::lock_guard lock(self->mutex);
        self->texts.emplace_back(text);
        self->threads.push_back(std::this_thread::get_id());
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

// Gives each test a temporary directory, a set of fakes and one Production that is created on
// first use. Tests can therefore exercise the state before initialisation through production(), or
// call ready() to start from an initialised one.
class Entry : public ::testing::Test {
protected:
    Entry() {
        // Both the support folder and the protected root lie below the temporary directory, so a
        // test can build, link and inspect them without touching real volumes.
        fakes.host.application_support = [this]() -> io::Result<fs::path> { return dir.path() / "support"; };
        fakes.host.protected_root = (dir.path() / "Volumes" / "Corvalstone").string();
    }
    Production& production() {
        if (!made) made = std::make_unique<Production>(fakes.host);
        return *made;
    }
    // Succeeds once per test only, because a second productionInitialize returns 1 and would fail
    // the expectation here.
    Production& ready() {
        EXPECT_EQ(production().productionInitialize(), 0);
        return production();
    }
    // Sends one request and pumps the main thread until its reply.
    std::string send(const std::string& text) {
        Completions c;
        production().request(text.c_str(), &c, &Completions::completed);
        EXPECT_TRUE(fakes.main->run_until([&] { return c.count() > 0; }));
        // The drain gives a surplus reply the chance to arrive while c, which lives on this stack
        // frame, still exists; the count after it then shows exactly one.
        fakes.drain();
        EXPECT_EQ(c.count(), 1u) << "one reply per request";
        return c.texts.empty() ? std::string() : c.texts[0];
    }
    // Both parts are spliced in unescaped: args must be JSON text already, which also lets tests
    // pass values that are not objects.
    std::string command(const std::string& name, const std::string& args = "{}") {
        return send(R"({"command":")" + name + R"(","args":)" + args + "}");
    }
    int open(const std::string& list) { return production().openPaths(list.c_str()); }

    // Members are destroyed in reverse order, so Production goes first, then the fakes it was
    // built from, and the directory last. Keep that order when adding members.
    TempDir dir;
    Fakes fakes;
    std::unique_ptr<Production> made;
};

// ---------------------------------------------------------------- start-up

// A start with these arguments and environment names, and its answer.
struct LaunchCase {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int expected;
};

TEST_F(Entry, InitialisationRunsOnceOnTheMainThread) {
    // Starts at a value that the assertions below do not expect, so a call that never assigned its
    // result would show.
    int off_main = -2;
    std::thread([&] { off_main = production().productionInitialize(); }).join();
    EXPECT_EQ(off_main, 1);
    // The refused call leaves no transport behind and does not use up the one permitted
    // initialisation, as the next call still returns 0.
    EXPECT_EQ(production().current(), nullptr);
    EXPECT_EQ(production().productionInitialize(), 0);
    ProductionTransport* first = production().current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(production().productionInitialize(), 1) << "a second initialisation is refused";
    EXPECT_EQ(production().current(), first);
    const fs::path results = dir.path() / "support" / "Quillmere" / "Results";
    EXPECT_TRUE(fs::is_directory(results));
    AppleService& service = first->service();
    EXPECT_FALSE(service.documentBusy());
    EXPECT_FALSE(service.isWorking());
    EXPECT_EQ(service.choices.size(), 1u);
    EXPECT_EQ(service.choices.at("destination"), results.string());
    EXPECT_EQ(command("results_folder"), "{\"value\":" + bridgeString(results.string()).value() + "}");
}

// The first four rows show that a match may stand at any position among the arguments and that the
// bare environment prefix is enough. The last row collects near misses, with a single dash, other
// letter case or a name cut short, and all of them pass.
TEST_F(Entry, QualityRunsAreRefused) {
    const std::vector<LaunchCase> cases = {
        {{"--qa"}, {}, 1},
        {{"x", "--qa-run=1"}, {}, 1},
        {{}, {"QUILLMERE_APPLE_QA_"}, 1},
        {{}, {"QUILLMERE_APPLE_QA_ANYTHING"}, 1},
        {{"-qa", "--QA", "--q"}, {"quillmere_apple_qa_x", "QUILLMERE_APPLE_Q"}, 0},
    };
    for (const LaunchCase& c : cases) {
        // Initialisation works once per Production, so each row needs a new one with its own
        // launch data.
        Fakes local;
        local.host.application_support = [this]() -> io::Result<fs::path> { return dir.path() / "support"; };
        local.host.launch = [c]() -> io::Result<platform::Launch> {
            return platform::Launch{c.arguments, c.environment};
        };
        Production p(local.host);
        EXPECT_EQ(p.productionInitialize(), c.expected) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}

// The first row names the protected folder itself and the second reaches it through a link, so
// links must be resolved before comparing. The third resolves to CorvalstoneArchive, which merely
// begins with the same letters: a plain string prefix test would wrongly refuse it, so whole path
// components have to match.
TEST_F(Entry, ResultsFolderOnTheProtectedVolumeIsRefused) {
    fs::create_directories(dir.path() / "Volumes" / "Corvalstone");
    fs::create_directories(dir.path() / "Volumes" / "CorvalstoneArchive");
    fs::create_directory_symlink(dir.path() / "Volumes" / "Corvalstone", dir.path() / "into");
    fs::create_directory_symlink(dir.path() / "Volumes" / "CorvalstoneArchive", dir.path() / "beside");
    const std::vector<std::pair<fs::path, int>> cases = {
        {dir.path() / "Volumes" / "Corvalstone", 1},
        {dir.path() / "into" / "support", 1},
        {dir.path() / "beside" / "support", 0},
    };
    for (const auto& [support, expected] : cases) {
        Fakes local;
        local.host.protected_root = fakes.host.protected_root;
        local.host.application_support = [support = support]() -> io::Result<fs::path> { return support; };
        Production p(local.host);
        EXPECT_EQ(p.productionInitialize(), expected) << support;
    }
    // Start-up otherwise creates Quillmere/Results below the support folder, so the check has to
    // come before any folder is created.
    EXPECT_FALSE(fs::exists(dir.path() / "Volumes" / "Corvalstone" / "Quillmere")) << "nothing was made there";
}

// The answer -1 means that the command line was not asked for: --cli counts only as the first
// argument and in this exact spelling. Otherwise the result is an exit status, 64 for the row with
// a QA name in the environment and 1 for an unknown command.
TEST_F(Entry, CommandLineSwitch) {
    const std::vector<LaunchCase> cases = {
        {{}, {}, -1},
        {{"scan", "--cli"}, {}, -1},
        {{"--CLI"}, {}, -1},
        {{"--cli", "--help"}, {"QUILLMERE_APPLE_QA_"}, 64},
        {{"--cli", "no-such-command"}, {}, 1},
    };
    for (const LaunchCase& c : cases) {
        fakes.host.launch = [c]() -> io::Result<platform::Launch> {
            return platform::Launch{c.arguments, c.environment};
        };
        Production p(fakes.host);
        ::testing::internal::CaptureStderr();
        // Called without productionInitialize, since the switch is decided before any transport is
        // needed.
        EXPECT_EQ(p.productionCli(), c.expected);
        (void)::testing::internal::GetCapturedStderr();
    }
}

// ---------------------------------------------------------------- requests

TEST_F(Entry, EveryRequestWithACompletionGetsExactlyOneReply) {
    Completions none;
    // Without a completion function there is nobody to answer, so these two calls must leave the
    // count at zero; the single reply counted below belongs to the third call.
    production().request(nullptr, &none, nullptr);
    production().request("{}", &none, nullptr);
    production().request(nullptr, &none, &Completions::completed);
    ASSERT_EQ(none.count(), 1u) << "a null text is refused at once";
    EXPECT_EQ(none.texts[0], error_envelope(kCorrupt));
    // The refusal is delivered inside the request call, on the caller's own thread, so a caller
    // must be ready for its completion to run before request returns.
    EXPECT_EQ(none.threads[0], std::this_thread::get_id());
    EXPECT_EQ(fakes.main->run_pending(), 0u) << "nothing else was scheduled";

    EXPECT_EQ(command("cancel_scan"), error_envelope(description(FoundationCode::fileReadNoPermission)))
        << "before initialisation";
    ready();
    EXPECT_EQ(command("cancel_scan"), R"({"value":null})");
    EXPECT_EQ(production().current()->jobs(), 0u) << "replied jobs leave";
}

TEST_F(Entry, RequestsThatAreNotEnvelopesAreCorrupt) {
    ready();
    std::string deep;
    for (int i = 0; i < 130; ++i) deep += "[";
    // The text value alone fills kMaxRequestBytes, so the JSON around it takes the request over
    // the limit although it is otherwise well formed.
    std::string huge = R"({"command":"copy_text","args":{"text":")" + std::string(kMaxRequestBytes, 'a') + "\"}}";
    // These cover empty text, text that is not JSON, JSON that is not an object, a command that is
    // missing, not a string or given twice, unclosed nesting, and excess length. The reply does
    // not tell them apart.
    for (const std::string& text : std::vector<std::string>{
             "", "nonsense", "[]", R"("copy_text")", R"({"command":4})", R"({"args":{}})",
             R"({"command":"a","command":"b"})", R"({"command":)" + deep, huge}) {
        EXPECT_EQ(send(text), error_envelope(kCorrupt)) << text.substr(0, 40);
    }
}

// Arguments of the wrong type do not spoil the envelope: the command still runs and complains
// about its own missing field, just as it does when args is left out.
TEST_F(Entry, ArgumentsThatAreNotAnObjectAreEmpty) {
    ready();
    for (const char* args : {"[1]", "4", "\"text\"", "null"}) {
        EXPECT_EQ(command("copy_text", args), error_envelope("Missing text")) << args;
    }
    EXPECT_EQ(send(R"({"command":"copy_text"})"), error_envelope("Missing text"));
}

TEST_F(Entry, RepliesAreByteExact) {
    ready();
    EXPECT_EQ(command("cancel_export", R"({"ignored":[1,2]})"), R"({"value":null})");
    EXPECT_EQ(command("resume_workspace"), error_envelope("Unknown native command: resume_workspace"));
    EXPECT_EQ(command("scan_report"), R"({"error":"Missing scanId"})");
    EXPECT_EQ(command("scan_update", R"({"scanId":"x"})"), R"({"error":"The active scan changed"})");
    // The fake still records the text when copying fails, so one request shows both the error
    // reply and the decoded argument, in which \/ has become a plain slash.
    fakes.desktop->copy_works = false;
    EXPECT_EQ(command("copy_text", R"({"text":"a \"quoted\" \/ slash"})"),
              R"({"error":"The text could not be copied"})");
    EXPECT_EQ(fakes.desktop->copied, std::optional<std::string>("a \"quoted\" / slash"));
    // A failure text with quotes and slashes reads back unchanged.
    const std::string envelope = error_envelope(R"(say "a/b" \ now)");
    // Replies write a slash as \/, so a/b goes out as a\/b; a change of JSON writer that drops
    // this would alter the bytes.
    EXPECT_EQ(envelope, R"({"error":"say \"a\/b\" \\ now"})");
    EXPECT_EQ(*fixture::parse(envelope).get("error")->as_string(), R"(say "a/b" \ now)");
}

TEST_F(Entry, IllFormedUtf8IsReplacedBeforeParsing) {
    ready();
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and b is one. The single bad byte becomes U+FFFD, the three bytes EF BF BD, and the request
    // then parses normally.
    EXPECT_EQ(command("copy_text", "{\"text\":\"a\xff" "b\"}"), R"({"value":null})");
    EXPECT_EQ(fakes.desktop->copied, std::optional<std::string>("a\xEF\xBF\xBD" "b"));
}

TEST_F(Entry, WindowAttachment) {
    // Only lends a non-null address to stand for a window.
    int handle = 0;
    production().attachWindow(&handle);
    ready();
    EXPECT_EQ(production().current()->service().presentingWindow, nullptr) << "a window before start-up is forgotten";
    std::thread([&] { production().attachWindow(&handle); }).join();
    production().attachWindow(nullptr);
    // Covers both calls above: the attachment from another thread had no effect, and a null handle
    // leaves the pointer null.
    EXPECT_EQ(production().current()->service().presentingWindow, nullptr);
    production().attachWindow(&handle);
    EXPECT_NE(production().current()->service().presentingWindow, nullptr);
}

// ---------------------------------------------------------------- opened files

std::string path_list(const std::vector<std::string>& paths) {
    // Building the list as a JSON value leaves quoting and escaping to the writer, so any path
    // that is valid UTF-8 can be passed.
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.push_back(p);
    return json::to_string(list);
}

TEST_F(Entry, OpenPathsAreValidatedAsAWholeBatch) {
    ready();
    const std::string invalid(description(FoundationCode::fileReadInvalidFileName));
    // One more than the 64 paths that a batch may hold.
    std::vector<std::string> many(65, dir.path().string());
    struct Case {
        std::string list;
        std::string error;
    };
    // A list of the right shape with an unacceptable path or number of paths gets the file-name
    // error, while a wrong shape or excess length gets the corrupt one. One relative path is
    // enough to refuse the valid path beside it, and the last row passes the size limit by its two
    // brackets.
    const std::vector<Case> cases = {
        {"[]", invalid},
        {path_list(many), invalid},
        {path_list({dir.path().string(), "relative/path"}), invalid},
        {path_list({"~/Documents"}), invalid},
        {R"(["/a\u0000b"])", invalid},
        {R"(["/a", 4])", kCorrupt},
        {R"({"path":"/a"})", kCorrupt},
        {"[" + std::string(kMaxOpenListBytes, ' ') + "]", kCorrupt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.list), 1) << c.list.substr(0, 40);
        EXPECT_EQ(production().pendingOpens(), 1) << "the refusal waits to be reported";
        EXPECT_EQ(command("take_open_requests"), error_envelope(c.error)) << c.list.substr(0, 40);
        EXPECT_EQ(production().pendingOpens(), 0);
        EXPECT_TRUE(production().current()->pendingOpens().empty()) << "nothing was queued in part";
    }
    // Text that does not parse at all is reported with the parser's message instead of the fixed
    // corrupt text.
    EXPECT_EQ(open("[x"), 1);
    const std::string reader_error = *fixture::parse(command("take_open_requests")).get("error")->as_string();
    EXPECT_NE(reader_error.find("line 1"), std::string::npos) << "the JSON reader's own error";
    // Exactly 1 MiB is read, and 64 paths are one batch.
    std::string padded = path_list(std::vector<std::string>(64, dir.path().string()));
    // Adds exactly the missing number of spaces after the opening bracket, so the length becomes
    // size + (limit - size) = limit. The list must start out shorter than the limit, or the
    // unsigned subtraction would wrap.
    padded.insert(1, kMaxOpenListBytes - padded.size(), ' ');
    EXPECT_EQ(open(padded), 0);
    EXPECT_EQ(production().current()->pendingOpens().front().urls.size(), 64u);
    int off_main = -2;
    std::thread([&] { off_main = production().openPaths(R"(["/a"])"); }).join();
    EXPECT_EQ(off_main, 1);
    EXPECT_EQ(production().openPaths(nullptr), 1);
}

TEST_F(Entry, OpensBeforeStartUpWaitAndAreTakenOver) {
    fs::create_directories(dir.path() / "a");
    // Sixteen batches fill the queue, and each open counts as one batch however many paths it
    // holds.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(open(path_list({(dir.path() / "a").string()})), 0);
    EXPECT_EQ(open(path_list({(dir.path() / "a").string()})), 1) << "a seventeenth batch before start-up";
    // The answer is a yes or no, not a number: sixteen batches and one refusal are waiting, yet it
    // is 1.
    EXPECT_EQ(production().pendingOpens(), 1);
    ready();
    EXPECT_EQ(production().pendingOpens(), 1) << "also across the creation of the transport";
    EXPECT_EQ(production().current()->pendingOpens().size(), 16u);
    EXPECT_EQ(command("take_open_requests"), error_envelope(description(FoundationCode::fileReadTooLarge)))
        << "the error comes before any batch";
    const std::string folders = R"({"value":{"kind":"folders","paths":[)" +
                                bridgeString((dir.path() / "a").string()).value() + "]}}";
    EXPECT_EQ(command("take_open_requests"), folders);
    // The take above left fifteen batches, so this one fits and the next is refused. An overflow
    // now reports userCancelled, where the one before start-up reported fileReadTooLarge.
    EXPECT_EQ(open(path_list({(dir.path() / "a").string()})), 0);
    EXPECT_EQ(open(path_list({(dir.path() / "a").string()})), 1) << "a seventeenth batch after start-up";
    EXPECT_EQ(command("take_open_requests"), error_envelope(description(FoundationCode::userCancelled)));
    // Fifteen older batches and the new one make sixteen; the refused batch left only its error,
    // which has been taken already.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(command("take_open_requests"), folders);
    EXPECT_EQ(production().pendingOpens(), 0) << "the last batch was taken";
    EXPECT_EQ(command("take_open_requests"), R"({"value":null})");
}

TEST_F(Entry, OpenedBatchesWaitWhileTheServiceWorks) {
    ready();
    fs::create_directories(dir.path() / "a");
    EXPECT_EQ(open(path_list({(dir.path() / "a").string()})), 0);
    AppleService& service = production().current()->service();
    // An entry in reads is enough to make the service count as working. The null reply then looks
    // like an empty queue, but the batch stays and pendingOpens still says so.
    service.reads.emplace("read", AppleService::Read{apple::SavedResults::create(), "scan_report"});
    EXPECT_EQ(command("take_open_requests"), R"({"value":null})");
    EXPECT_EQ(production().pendingOpens(), 1);
    service.reads.clear();
    // Busy but not working: the batch is taken and refused.
    fakes.permission_pending = true;
    EXPECT_EQ(command("take_open_requests"), R"({"error":"Another native operation is running"})");
    EXPECT_EQ(production().pendingOpens(), 0);
    EXPECT_TRUE(production().current()->pendingOpens().empty());
}

TEST_F(Entry, OpenedFilesBecomeFoldersOrOneSavedScan) {
    ready();
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b.quillmere";  // a folder, whatever its name
    fs::create_directories(a);
    fs::create_directories(b);
    // The upper-case extension still marks a saved scan, and a one-letter file is accepted at this
    // stage because the reply only names the path.
    const fs::path scan = dir.path() / "Kept.QUILLMERE";
    const fs::path text = dir.path() / "notes.txt";
    dir.write(scan.filename().string(), "x");
    dir.write(text.filename().string(), "x");
    fs::create_directory_symlink(a, dir.path() / "link");
    AppleService& service = production().current()->service();
    // Planted so that the later check can show it being removed.
    service.choices["scanDirectory"] = dir.path().string();
    struct Case {
        std::vector<std::string> paths;
        std::string reply;
    };
    const std::string mixed = R"({"error":"Choose a folder to scan or a saved scan to open"})";
    // Folders come back in the order given and without a trailing slash. A saved scan must come
    // alone, so scan plus folder and even two scans are refused, as are other files and a link to
    // a folder.
    const std::vector<Case> cases = {
        {{b.string() + "/", a.string()},
         R"({"value":{"kind":"folders","paths":[)" + bridgeString(b.string()).value() + "," +
             bridgeString(a.string()).value() + "]}}"},
        {{scan.string()}, R"({"value":{"kind":"scan","path":)" + bridgeString(scan.string()).value() + "}}"},
        {{scan.string(), a.string()}, mixed},
        {{scan.string(), scan.string()}, mixed},
        {{text.string()}, mixed},
        {{(dir.path() / "link").string()}, mixed},
    };
    for (const Case& c : cases) {
        // Each row is taken before the next is opened, so a reply cannot come from an earlier row.
        ASSERT_EQ(open(path_list(c.paths)), 0);
        EXPECT_EQ(command("take_open_requests"), c.reply) << c.paths[0];
    }
    // The folders from the first row are still recorded after the later scan and the refused rows.
    EXPECT_EQ(service.openedFolders, (std::vector<std::string>{b.string(), a.string()}));
    EXPECT_EQ(service.choices.at("scan"), scan.string());
    EXPECT_EQ(service.choices.count("scanDirectory"), 0u) << "a saved-scan open drops the recorded folder";
    EXPECT_TRUE(service.grants.count("scan"));
    // Opening succeeds for a path that does not exist, because the file system is consulted only
    // when the batch is taken.
    ASSERT_EQ(open(path_list({(dir.path() / "gone").string()})), 0);
    const std::string gone = *fixture::parse(command("take_open_requests")).get("error")->as_string();
    EXPECT_NE(gone.find("No such file or directory"), std::string::npos) << gone;
    EXPECT_EQ(service.admitted(a.string(), "source").value(), a.string()) << "opened folders are sources";
    EXPECT_FALSE(service.admitted(a.string(), "destination").ok()) << "and nothing else";
}

// The shell hands on a path that is not UTF-8 by the name it shows: only
// that path is refused, in the command line's words, after its list's other
// paths; a list of such paths alone is refused as it comes.
TEST_F(Entry, OpenedPathsNotUtf8AreRefusedAloneByRoleAndShownPath) {
    ready();
    const fs::path a = dir.path() / "a";
    fs::create_directories(a);
    // EF BF BD is U+FFFD, the replacement character that stands where the undecodable byte was.
    const std::string shown = (dir.path() / "caf\xEF\xBF\xBD").string();
    const std::string refusal = "Source: " + shown + ": Scan source path is not valid UTF-8";
    const std::string item = R"({"notUtf8":)" + json::to_string(json::Value(shown)) + "}";
    // Returns 0 because a usable path remains: the folder is queued as a batch and the refusal is
    // kept separately, to be handed out after it.
    ASSERT_EQ(open("[" + bridgeString(a.string()).value() + "," + item + "]"), 0);
    EXPECT_EQ(command("take_open_requests"),
              R"({"value":{"kind":"folders","paths":[)" + bridgeString(a.string()).value() + "]}}");
    EXPECT_EQ(production().pendingOpens(), 1) << "the refusal waits to be reported";
    EXPECT_EQ(command("take_open_requests"), error_envelope(refusal));
    EXPECT_EQ(command("take_open_requests"), R"({"value":null})");
    // With no usable path left the call returns 1 and queues no batch. Each refused item adds its
    // own line, so the same path listed twice gives the sentence twice.
    EXPECT_EQ(open("[" + item + "," + item + "]"), 1);
    EXPECT_EQ(command("take_open_requests"), error_envelope(refusal + "\n" + refusal));
    EXPECT_TRUE(production().current()->pendingOpens().empty());
    // A dropped saved scan whose name is not UTF-8 is refused as a saved scan.
    const std::string scan_shown = (dir.path() / "caf\xEF\xBF\xBD.quillmere").string();
    // The shown name still ends in .quillmere, which selects the saved-scan wording over the
    // source wording.
    ASSERT_EQ(open(R"([{"notUtf8":)" + json::to_string(json::Value(scan_shown)) + "}]"), 1);
    EXPECT_EQ(command("take_open_requests"),
              error_envelope("Saved scan: " + scan_shown +
                             ": The file could not be opened because its name is not valid."));
    // The object form must hold notUtf8 with a string value and nothing else; a number, an extra
    // key or an empty object makes the whole list corrupt.
    for (const std::string bad : {R"([{"notUtf8":4}])", R"([{"notUtf8":"/x","more":1}])", R"([{}])"}) {
        EXPECT_EQ(open(bad), 1) << bad;
        EXPECT_EQ(command("take_open_requests"), error_envelope(kCorrupt)) << bad;
    }
    // The chooser's locations, each by its role.
    const std::string raw = (dir.path() / "caf\xff").string();
    // The raw path holds the byte FF itself, yet the result equals the refusal built from the
    // shown path, so the replacement happens inside notUtf8Location.
    EXPECT_EQ(notUtf8Location("source", raw).description, refusal);
    EXPECT_EQ(notUtf8Location("export", raw).description, "Output: " + shown + ": Output path is not valid UTF-8");
    EXPECT_EQ(notUtf8Location("scan", raw).description,
              "Saved scan: " + shown + ": The file could not be opened because its name is not valid.");
}

}  // namespace
}  // namespace quillmere::production
