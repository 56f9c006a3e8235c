// Helpers of the command-service suites: a Host made of fakes (a main
// thread the test pumps, a real blocking pool, scriptable platform layers,
// an in-memory settings store and a scan runtime of the test's own), and
// ways to run a coroutine or a command to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/desktop.h"
#include "platform/main_thread.h"
#include "platform/resource_values.h"
#include "platform/security_scope.h"
#include "platform/user_defaults.h"
#include "services/apple_service.h"
#include "services/host.h"
#include "services/tasks.h"
#include "scan.h"

namespace quillmere::production::fixture {

// Records every start and stop; refuses the locations it is told to.
class FakeScope : public platform::SecurityScope {
public:
    bool start(const std::string& path) const override {
        std::lock_guard lock(mutex);
        started.push_back(path);
        return refused.count(path) == 0;
    }
    void stop(const std::string& path) const override {
        std::lock_guard lock(mutex);
        stopped.push_back(path);
    }
    io::Result<std::vector<std::uint8_t>> bookmark(const std::string& path) const override {
        {
            std::lock_guard lock(mutex);
            if (no_bookmark.count(path) != 0) return io::fail_os(EACCES);
        }
        return platform::SecurityScope::bookmark(path);
    }
    mutable std::mutex mutex;
    mutable std::vector<std::string> started;
    mutable std::vector<std::string> stopped;
    std::set<std::string> refused;
    std::set<std::string> no_bookmark;
};

// The system's answers, except a capacity the test sets.
class FakeResources : public platform::ResourceValues {
public:
    io::Result<std::optional<std::uint64_t>> available_capacity(const std::string& path) const override {
        if (capacity_error) return io::fail_os(*capacity_error);
        if (capacity) return *capacity;
        return platform::ResourceValues::available_capacity(path);
    }
    // Set: the volume reports this (none: it reports nothing).
    std::optional<std::optional<std::uint64_t>> capacity;
    std::optional<int> capacity_error;
};

// A clipboard that keeps the text, a folder opener that records, windows
// with a state the test sets, and panels that answer from a script (in
// order) or, with the script empty, wait until cancelled.
class FakeDesktop : public platform::Desktop {
public:
    bool copy_text(std::string_view text) const override {
        copied = std::string(text);
        return copy_works;
    }
    bool open_folder(const std::string& path) const override {
        opened.push_back(path);
        return open_works;
    }
    std::shared_ptr<platform::Window> window(void*) const override { return fake_window; }
    std::shared_ptr<platform::Panel> open_panel(const platform::PanelSettings& settings,
                                                std::function<void(platform::PanelResult)> done) const override {
        panels.push_back(settings);
        auto panel = std::make_shared<FakePanel>(std::move(done));
        if (!answers.empty()) {
            platform::PanelResult answer = answers.front();
            answers.pop_front();
            panel->answer(answer);
        }
        waiting = panel;
        return panel;
    }
    class FakePanel : public platform::Panel {
    public:
        explicit FakePanel(std::function<void(platform::PanelResult)> done) : done_(std::move(done)) {}
        void cancel() override { answer(platform::PanelResult{}); }
        void answer(const platform::PanelResult& result) {
            if (auto done = std::exchange(done_, nullptr)) done(result);
        }
        bool open() const { return static_cast<bool>(done_); }

    private:
        std::function<void(platform::PanelResult)> done_;
    };
    class FakeWindow : public platform::Window {
    public:
        std::optional<platform::WindowState> state() const override { return current; }
        std::optional<platform::WindowState> current = platform::WindowState{true, true, true};
    };
    static platform::PanelResult chosen(std::string path) {
        return platform::PanelResult{platform::PanelResult::Kind::Chosen, std::move(path)};
    }
    mutable std::optional<std::string> copied;
    bool copy_works = true;
    mutable std::vector<std::string> opened;
    bool open_works = true;
    mutable std::deque<platform::PanelResult> answers;
    mutable std::vector<platform::PanelSettings> panels;
    mutable std::shared_ptr<FakePanel> waiting;
    std::shared_ptr<FakeWindow> fake_window = std::make_shared<FakeWindow>();
};

struct Fakes {
    std::shared_ptr<platform::ManualExecutor> main = std::make_shared<platform::ManualExecutor>();
    std::shared_ptr<platform::BlockingPool> pool = platform::BlockingPool::create();
    std::shared_ptr<FakeScope> scope = std::make_shared<FakeScope>();
    std::shared_ptr<FakeResources> resources = std::make_shared<FakeResources>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    bool permission_pending = false;
    std::vector<std::string> closed_permissions;
    Host host;

    Fakes() {
        host.scheduler = Scheduler{main, pool};
        host.scope = scope;
        host.resources = resources;
        host.desktop = desktop;
        host.engine = std::make_shared<apple::ScanRuntime>();
        host.office = OfficePresence{[] { return -1; }, [this] { return permission_pending; },
                                     [this](const std::string& owner) { closed_permissions.push_back(owner); }};
        host.launch = [] { return platform::Launch{}; };
        host.standard_defaults = [this]() -> std::shared_ptr<platform::UserDefaults> { return defaults; };
    }
    // Every job of the pool and the main thread has run.
    void drain() {
        for (int i = 0; i < 1000; ++i) {
            main->run_pending();
            pool->wait_idle();
            if (main->queued() == 0) return;
        }
    }
    ~Fakes() { drain(); }
};

// A scan the test lets finish: hands `records` records to the sink, then
// waits until released (ending with `status`) or cancelled (cancelled).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    // Waits until released (for gates that hold back other work).
    void wait_released() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    // Waits until the scan function runs.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return entered; });
    }
};

inline apple::ScanRuntime::ScanFunction gated(std::shared_ptr<Gate> gate, scan::ScanStatus status = scan::ScanStatus::Complete,
                                              std::size_t records = 1) {
    return [=](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
               const scan::ScanOptions& options,
               const scan::RecordSink& sink) -> quillmere::Result<scan::ScanSummary, scan::Error> {
        scan::ScanSummary summary = scan::new_summary(options);
        for (std::size_t i = 0; i < records; ++i) {
            scan::FileRecord r;
            r.relative_path = "f" + std::to_string(i) + ".bin";
            r.status = scan::Status::Unsupported;
            if (auto sent = sink(r); !sent) return err(sent.error());
            (void)summary.add(r);
        }
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        while (!gate->open && !options.control.is_cancelled()) {
            gate->changed.wait_for(lock, std::chrono::milliseconds(2));
        }
        summary.status = gate->open ? status : scan::ScanStatus::Cancelled;
        return summary;
    };
}

// Runs `work` as a task to its end, pumping the main thread.
template <class T>
T run(Fakes& fakes, Async<T> work) {
    Task<T> task = spawn(fakes.host.scheduler, std::move(work));
    const bool finished = fakes.main->run_until([&] { return task.done(); });
    EXPECT_TRUE(finished) << "the task did not end";
    return task.get();
}

inline json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

inline Args args_of(const std::string& json_text) { return *parse(json_text).as_object(); }

// How many entries a folder holds.
inline std::size_t entries(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// `text` as a JSON string, for building arguments.
inline std::string js(const std::string& text) { return bridgeString(text).value(); }

// One command through the dispatcher.
inline Outcome<std::string> call(Fakes& fakes, AppleService& service, const std::string& command,
                                 const std::string& args_json = "{}") {
    auto body = [](AppleService& s, std::string name, Args args) -> Async<Outcome<std::string>> {
        co_return co_await s.invoke(name, args);
    };
    return run(fakes, body(service, command, args_of(args_json)));
}

// The error text of a failed outcome ("<ok>" when it succeeded).
template <class T>
std::string error_of(const Outcome<T>& outcome) {
    return outcome ? std::string("<ok>") : outcome.error().description;
}

}  // namespace quillmere::production::fixture
