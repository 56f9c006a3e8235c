// Helpers of the engine-interface suites: a recording scan observer, the
// shape every session's updates must have, and the independent integrity
// check of a saved document.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/scan_session.h"

namespace quillmere::apple::fixture {

namespace fs = std::filesystem;

// What a recording observer saw; it outlives the observer.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ScanUpdate> updates;
    bool released = false;
    // Run on the owner thread for every update, before it is recorded.
    std::function<void(const ScanUpdate&)> on_update;

    std::vector<ScanUpdate> seen() {
        std::lock_guard lock(mutex);
        return updates;
    }
    // Waits (at most a minute, as a safety net) for `done`.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), done);
    }
    bool wait_terminal() {
        return wait_for([&] { return !updates.empty() && updates.back().terminal; });
    }
    bool wait_released() {
        return wait_for([&] { return released; });
    }
};

class Recorder : public ScanObserver {
public:
    explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~Recorder() override {
        {
            std::lock_guard lock(log_->mutex);
            log_->released = true;
        }
        log_->changed.notify_all();
    }
    void updated(ScanUpdate update) noexcept override {
        if (log_->on_update) log_->on_update(update);
        {
            std::lock_guard lock(log_->mutex);
            log_->updates.push_back(std::move(update));
        }
        log_->changed.notify_all();
    }

private:
    std::shared_ptr<Log> log_;
};

inline std::string event_type(const ScanUpdate& update) {
    auto v = json::parse(update.progress_json);
    if (!v.ok() || !v->get("eventType") || !v->get("eventType")->as_string()) return "?";
    return *v->get("eventType")->as_string();
}

// The order every session keeps: "started" at 0, then heartbeats with at
// most one "cancellationRequested" (exactly one when `cancelled`), then one
// terminal "finished"; consecutive sequences, the same document throughout,
// an error only on the terminal update.
inline void expect_well_formed(const std::vector<ScanUpdate>& updates, const std::string& document, bool cancelled) {
    ASSERT_GE(updates.size(), 2u);
    std::size_t cancellations = 0;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const ScanUpdate& u = updates[i];
        const bool last = i + 1 == updates.size();
        EXPECT_EQ(u.sequence, i);
        auto progress = json::parse(u.progress_json);
        ASSERT_TRUE(progress.ok()) << u.progress_json;
        EXPECT_EQ(progress->get("sequence")->as_u64(), std::optional<std::uint64_t>(i));
        EXPECT_EQ(u.document, document);
        EXPECT_EQ(u.terminal, last);
        if (!last) {
            EXPECT_FALSE(u.error.has_value());
        }
        const std::string type = event_type(u);
        if (i == 0) {
            EXPECT_EQ(type, "started");
        } else if (last) {
            EXPECT_EQ(type, "finished");
        } else {
            EXPECT_TRUE(type == "heartbeat" || type == "cancellationRequested") << type;
            if (type == "cancellationRequested") ++cancellations;
        }
    }
    EXPECT_EQ(cancellations, cancelled ? 1u : 0u);
}

// Debian's sqlite3 (always installed with the build's packages) reads the
// document on its own and must find it intact.
inline void expect_intact(const fs::path& document) {
    ASSERT_TRUE(fs::exists("/usr/bin/sqlite3")) << "sqlite3 is required for this check";
    const std::string command = "/usr/bin/sqlite3 -readonly '" + document.string() + "' 'pragma integrity_check;'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, "ok\n") << document;
}

}  // namespace quillmere::apple::fixture
