// The commands on the open saved scan after a real scan of a small tree:
// the reads, the revisions with their source grant, recovery, the report
// folder and the recent summaries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/apple_service.h"
#include "services/transport.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {

// Defined beside the handlers.
struct RecentTotals {
    std::uint64_t pages = 0;
    std::uint64_t files = 0;
    std::optional<std::uint64_t> excluded;
};
Outcome<RecentTotals> recentTotals(std::string_view ledger_json);
std::optional<std::uint64_t> recordIndexOf(std::string_view text);

namespace {

namespace fs = std::filesystem;
using fixture::error_of;
using fixture::Fakes;
using fixture::FakeDesktop;
using fixture::parse;
using testing::TempDir;

std::string js(const std::string& text) { return bridgeString(text).value(); }

constexpr const char* kChanged = "The saved scan changed or another operation is running";

class Saved : public ::testing::Test {
protected:
    Saved() {
        dir.write("src/a.txt", "alpha beta gamma\n");
        dir.write("src/sub/b.csv", "x,y\n1,2\n");
        for (int i = 0; i < 28; ++i) dir.write("src/types/f." + std::string("x") + std::to_string(i), "t");
        fs::create_directories(results());
        service = std::make_unique<AppleService>(root().string(), fakes.defaults, fakes.host);
        service->choices["source"] = source();
    }
    ~Saved() override {
        if (gate) gate->release();
        if (service) {
            service->document->cancel();
            (void)fixture::run(fakes, service->document->stopAndWait());
        }
        fakes.drain();
    }
    fs::path root() const { return dir.path() / "Quillmere"; }
    std::string source() const { return (dir.path() / "src").string(); }
    fs::path results() const { return root() / "Results"; }
    Outcome<std::string> cmd(const std::string& name, const std::string& args = "{}") {
        return fixture::call(fakes, *service, name, args);
    }
    // Scans the tree to its end and opens the saved scan; its id.
    std::string scan(bool reports = false) {
        const std::string settings = std::string(R"("includeZip":true,"duplicates":false,"automaticConcurrency":true,)") +
                                     R"("concurrency":4,"timeoutSeconds":120,"automaticReports":)" +
                                     (reports ? "true" : "false") + R"(,"pathOrder":false)";
        auto started = cmd("start_scan", R"({"request":{"source":)" + js(source()) + R"(,"destination":)" +
                                             js(results().string()) + "," + settings + "}}");
        EXPECT_TRUE(started.ok()) << error_of(started);
        if (!started) return {};
        const std::string id = *parse(*started).get("scanId")->as_string();
        for (int i = 0; i < 100000; ++i) {
            auto reply = cmd("scan_update", R"({"scanId":)" + js(id) + "}");
            if (!reply || parse(*reply).get("document") || parse(*reply).get("error")) break;
            fakes.main->run_until([] { return false; }, std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(service->reader) << "the scan's document is open";
        return id;
    }
    std::string ids(const std::string& id) const {
        return R"("scanId":)" + js(id) + R"(,"documentToken":)" + js(service->documentToken);
    }
    // Starts a command as a task of its own; the test pumps it.
    Task<Outcome<std::string>> begin(const std::string& name, const std::string& args) {
        auto body = [](AppleService& s, std::string n, Args a) -> Async<Outcome<std::string>> {
            co_return co_await s.invoke(n, a);
        };
        return spawn(fakes.host.scheduler, body(*service, name, fixture::args_of(args)));
    }
    Outcome<std::string> end(const Task<Outcome<std::string>>& task) {
        EXPECT_TRUE(fakes.main->run_until([&] { return task.done(); }));
        return task.get();
    }

    TempDir dir;
    Fakes fakes;
    std::shared_ptr<fixture::Gate> gate;
    std::unique_ptr<AppleService> service;
};

// ---------------------------------------------------------------- reads

TEST_F(Saved, ReadsOfTheOpenScan) {
    EXPECT_EQ(error_of(cmd("scan_report", R"({"scanId":"x"})")), "Open this saved scan first");
    const std::string id = scan();
    EXPECT_EQ(error_of(cmd("scan_report")), "Missing scanId");
    EXPECT_EQ(error_of(cmd("scan_report", R"({"scanId":"other"})")), "Open this saved scan first");
    EXPECT_TRUE(service->reads.empty());
    const std::string scan_id = R"("scanId":)" + js(id);
    auto report = cmd("scan_report", "{" + scan_id + "}");
    ASSERT_TRUE(report.ok()) << error_of(report);
    EXPECT_TRUE(parse(*report).get("files"));
    // Arguments may sit in "request".
    EXPECT_EQ(cmd("scan_report", R"({"request":{)" + scan_id + "}}").value(), *report);

    // Pages of 25 types; an offset that is not an unsigned integer is 0.
    struct Page {
        std::string offset;
        std::size_t records;
    };
    const auto first = parse(cmd("report_types", "{" + scan_id + "}").value());
    const std::size_t total = first.get("total")->as_u64().value();
    ASSERT_GT(total, 25u);
    for (const Page& page : std::vector<Page>{{"", 25}, {R"(,"offset":25)", total - 25}, {R"(,"offset":-1)", 25},
                                              {R"(,"offset":2.5)", 25}, {R"(,"offset":"25")", 25}}) {
        auto reply = cmd("report_types", "{" + scan_id + page.offset + "}");
        ASSERT_TRUE(reply.ok()) << error_of(reply) << page.offset;
        EXPECT_EQ(parse(*reply).get("records")->size(), page.records) << page.offset;
    }

    EXPECT_TRUE(cmd("saved_duplicate_groups", "{" + scan_id + "}").ok());
    EXPECT_TRUE(cmd("query_saved_files", "{" + scan_id + R"(,"query":{"limit":2}})").ok());

    // The top folder has no parent; a subfolder's parent is a location.
    auto top = cmd("saved_folders", "{" + scan_id + "}");
    ASSERT_TRUE(top.ok()) << error_of(top);
    EXPECT_TRUE(parse(*top).get("parent")->is_null());
    auto sub = cmd("saved_folders", "{" + scan_id + R"(,"query":{"location":{"path":"sub","archives":[]}}})");
    ASSERT_TRUE(sub.ok()) << error_of(sub);
    EXPECT_TRUE(parse(*sub).get("parent")->is_object()) << *sub;
    EXPECT_NE(error_of(cmd("saved_folders", "{" + scan_id + R"(,"query":[1]})")).find("EngineError.Operation"),
              std::string::npos) << "the engine reads the query first";
    EXPECT_TRUE(service->reads.empty()) << "entries leave after errors too";
    EXPECT_FALSE(service->isWorking());
}

TEST_F(Saved, CancelReadByName) {
    const std::string id = scan();
    const std::string scan_id = "{\"scanId\":" + js(id) + "}";
    // Reads wait inside the open view's fork until the gate opens.
    auto held = std::make_shared<fixture::Gate>();
    service->reader->set_locked_hook([held] { held->wait_released(); });
    auto one = begin("query_saved_files", scan_id);
    auto two = begin("query_saved_files", scan_id);
    auto report = begin("scan_report", scan_id);
    ASSERT_TRUE(fakes.main->run_until([&] { return service->reads.size() == 3; }));
    EXPECT_TRUE(service->isWorking());
    EXPECT_EQ(error_of(cmd("cancel_read", R"({"command":""})")), "Unknown saved read");
    EXPECT_EQ(error_of(cmd("cancel_read", R"({"command":"open_scan"})")), "Unknown saved read");
    EXPECT_EQ(cmd("cancel_read", R"({"command":"query_saved_files"})").value(), "null");
    held->release();
    EXPECT_NE(error_of(end(one)), "<ok>");
    EXPECT_NE(error_of(end(two)), "<ok>");
    EXPECT_TRUE(end(report).ok()) << "another command's read goes on";
    EXPECT_TRUE(service->reads.empty());
    EXPECT_FALSE(service->isWorking());

    // A number as the command cancels every read.
    auto again = std::make_shared<fixture::Gate>();
    service->reader->set_locked_hook([again] { again->wait_released(); });
    auto three = begin("scan_report", scan_id);
    ASSERT_TRUE(fakes.main->run_until([&] { return service->reads.size() == 1; }));
    EXPECT_EQ(cmd("cancel_read", R"({"command":5})").value(), "null");
    again->release();
    EXPECT_NE(error_of(end(three)), "<ok>");
    service->reader->set_locked_hook(nullptr);
}

// ---------------------------------------------------------------- closing

// The replies of requests sent to a transport.
struct Replies {
    std::vector<std::string> texts;
    static void completed(void* context, const char* text) { static_cast<Replies*>(context)->texts.emplace_back(text); }
};

class Closing : public Saved {
protected:
    void make_transport() {
        AppleService* raw = service.get();
        transport = std::make_unique<ProductionTransport>(std::move(service), signal, OpenQueue{});
        live = raw;
    }
    ~Closing() override {
        if (transport) {
            send("close_workspace");
            fakes.main->run_until([&] { return transport->closed(); }, std::chrono::seconds(20));
        }
        fakes.drain();
    }
    // Sends a request; its reply's index among the replies.
    std::size_t send(const std::string& command, const std::string& args = "{}") {
        const std::size_t index = sent++;
        slots.push_back(std::make_unique<Replies>());
        transport->receive(R"({"command":")" + command + R"(","args":)" + args + "}",
                           Reply(slots.back().get(), &Replies::completed));
        return index;
    }
    // The reply of request `index` once it has come.
    std::string reply(std::size_t index) {
        EXPECT_TRUE(fakes.main->run_until([&] { return !slots[index]->texts.empty(); }));
        return slots[index]->texts.empty() ? std::string() : slots[index]->texts.front();
    }
    bool answered(std::size_t index) const { return !slots[index]->texts.empty(); }

    std::shared_ptr<NativeOpenSignal> signal = std::make_shared<NativeOpenSignal>();
    std::unique_ptr<ProductionTransport> transport;
    AppleService* live = nullptr;
    std::vector<std::unique_ptr<Replies>> slots;
    std::size_t sent = 0;
};

TEST_F(Closing, PrepareCloseAndOneSharedCleanup) {
    const std::string id = scan();
    make_transport();
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})") << "idle";
    // A picker open when the close is prepared answers null first.
    const std::size_t choose = send("choose", R"({"kind":"export"})");
    ASSERT_TRUE(fakes.main->run_until([&] { return live->panel != nullptr; }));
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})");
    EXPECT_EQ(reply(choose), R"({"value":null})");
    EXPECT_EQ(live->panel, nullptr);

    // A read in flight keeps the close waiting.
    auto held = std::make_shared<fixture::Gate>();
    live->reader->set_locked_hook([held] { held->wait_released(); });
    const std::size_t read = send("scan_report", R"({"scanId":)" + js(id) + "}");
    ASSERT_TRUE(fakes.main->run_until([&] { return live->reads.size() == 1; }));
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":true})");
    const OpenBatch batch{{dir.path().string()}, Lease()};
    ASSERT_TRUE(transport->enqueueOpen(batch).ok());
    EXPECT_TRUE(signal->value());

    const std::size_t first = send("close_workspace");
    const std::size_t second = send("close_workspace");
    EXPECT_TRUE(transport->pendingOpens().empty()) << "waiting opens are dropped";
    EXPECT_FALSE(signal->value());
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":true})") << "during the cleanup";
    EXPECT_EQ(reply(send("intake_state")), R"({"error":")" + std::string(description(FoundationCode::userCancelled)) + R"("})");
    EXPECT_FALSE(answered(first));
    held->release();
    EXPECT_EQ(reply(first), R"({"value":null})");
    EXPECT_EQ(reply(second), R"({"value":null})");
    EXPECT_NE(reply(read).find("error"), std::string::npos) << "the read was cancelled";
    EXPECT_TRUE(transport->closed());
    EXPECT_EQ(fakes.closed_permissions.size(), 2u) << "one cleanup: the close and the service's close cancel";
    EXPECT_EQ(live->reader, nullptr);
    EXPECT_TRUE(live->grants.empty() && live->choices.empty());
    EXPECT_EQ(reply(send("prepare_close")), R"({"value":false})") << "after the cleanup";
    EXPECT_EQ(reply(send("close_workspace")), R"({"value":null})") << "closed: at once";
    EXPECT_EQ(fakes.closed_permissions.size(), 2u) << "without touching the service";
}

}  // namespace
}  // namespace quillmere::production
