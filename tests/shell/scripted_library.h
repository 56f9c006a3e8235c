// A scripted services library behind the shell's table of entry points, a
// main thread of its own and a blocking pool that joins its threads: what
// the shell's suites, fuzz targets and benchmark drive the shell with.
//
//   ScriptedLibrary lib;                        // one at a time per process
//   lib.script = [](const json::Value& env) { return Answer::reply(R"({"value":1})"); };
//   auto reply = bridge::request(lib.table(), "intake_state", json::Value::object());
//   lib.envelopes();                            // what reached the library
//
// Completions arrive on the scripted main thread, as the real library's do.
// An answer may be deferred and given later with answer_deferred().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "entry_points.h"
#include "production/shell.h"

namespace quillmere::testing {

// A serial executor on a thread of its own.
class TestLoop {
public:
    // The thread starts inside this constructor and at once uses the mutex, the condition
    // variable, the queue and the flag. They must stay declared above thread_ so that they are
    // built first.
    TestLoop() : thread_([this] { loop(); }) {}
    // Jobs already queued still run before the join returns, as do jobs those jobs post, because
    // loop() leaves only on an empty queue. Destroying the loop from one of its own jobs would
    // make the thread join itself.
    ~TestLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }
    bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // The wait ends with an empty queue only when stopping_ is set, so this is the
                // sole way out, and it comes after the queue has drained.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs with the mutex released, so a job may call post() on this same loop without
            // deadlock.
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// One thread per job; the destructor joins them all.
class TestPool {
public:
    ~TestPool() { join(); }
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(job));
    }
    // Each pass swaps the vector out and joins without holding the lock, so a running job can
    // still post(). A job that posts another does so before its own thread ends, so the next pass
    // finds the new one; only a pass that finds nothing returns. Must not be called from a job of
    // this pool, which would then join itself.
    void join() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (auto& t : threads) t.join();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// What the script decides for one request. Reply carries JSON text, Null completes with a null
// pointer, and Defer holds the completion back until answer_deferred() supplies the text.
struct Answer {
    enum class Kind { Reply, Null, Defer, Drop } kind = Kind::Reply;
    std::string text;
    static Answer reply(std::string t) { return {Kind::Reply, std::move(t)}; }
    static Answer null() { return {Kind::Null, {}}; }
    static Answer defer() { return {Kind::Defer, {}}; }
};

// The entry points capture nothing and find their object through current(), so a table works only
// while the library it came from is alive. A request runs the script on the calling thread, is
// recorded, and is then either queued as deferred or completed through `main`.
class ScriptedLibrary {
public:
    using Script = std::function<Answer(const json::Value& envelope)>;

    ScriptedLibrary() { current() = this; }
    ~ScriptedLibrary() { current() = nullptr; }

    // Called without mutex_ held, so a script may use the accessors below; the request it is
    // answering is not in envelopes() yet. Assignment takes no lock either, so replace the script
    // only while no request is running.
    Script script = [](const json::Value&) { return Answer::reply(R"({"value":null})"); };
    std::int32_t initialize_result = 0;

    shell::EntryPoints table() const {
        shell::EntryPoints t;
        t.scan_worker_initialize = [] { return std::int32_t{-1}; };
        t.production_cli = [] { return std::int32_t{-1}; };
        // Reads the field at call time, so a test may change initialize_result after it has taken
        // the table.
        t.production_initialize = [] { return current()->initialize_result; };
        t.attach_window = [](void*) {};
        t.request = [](const char* text, void* context, shell::EntryPoints::Completion done) {
            current()->request(text, context, done);
        };
        t.pending_opens = [] { return current()->pending.load(); };
        t.open_paths = [](const char* text) {
            ScriptedLibrary& lib = *current();
            std::lock_guard lock(lib.mutex_);
            lib.open_lists_.push_back(text);
            // Nothing in this class lowers the signal again; a test that wants it down stores 0
            // itself.
            lib.pending = 1;  // the open signal, as the library raises it
            return std::int32_t{0};
        };
        return t;
    }

    // Atomic because the entry points read it without mutex_, possibly on another thread than the
    // one that sets it.
    std::atomic<std::int32_t> pending{0};
    TestLoop main;

    std::vector<std::string> envelopes() const {
        std::lock_guard lock(mutex_);
        return envelopes_;
    }
    // Takes a copy of the envelopes first and parses it with the lock released. An envelope that
    // does not parse, or has no string under "command", is listed as "?", so positions still match
    // envelopes().
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const std::string& text : envelopes()) {
            auto parsed = json::parse(text);
            const json::Value* name = parsed ? parsed->get("command") : nullptr;
            out.push_back(name && name->as_string() ? *name->as_string() : std::string("?"));
        }
        return out;
    }
    std::vector<std::string> open_lists() const {
        std::lock_guard lock(mutex_);
        return open_lists_;
    }
    std::size_t deferred() const {
        std::lock_guard lock(mutex_);
        return deferred_.size();
    }
    // Waits until `n` requests are deferred.
    void wait_deferred(std::size_t n) const {
        // Counts requests that are deferred now, not all that ever were: after one of two is
        // answered, waiting for 2 needs a new one. There is no timeout, so the script must really
        // defer that many.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return deferred_.size() >= n; });
    }
    // Answers the oldest deferred request (on the main thread).
    void answer_deferred(std::optional<std::string> reply) {
        Deferred d;
        {
            std::lock_guard lock(mutex_);
            // Needs at least one deferred request, since front() of an empty deque is undefined.
            // Call wait_deferred(1) first when the request comes from another thread.
            d = deferred_.front();
            deferred_.pop_front();
        }
        // The job owns a copy of the reply, so the pointer passed to the completion is valid for
        // the length of that call. An empty optional becomes a null reply.
        main.post([d, reply] { d.done(d.context, reply ? reply->c_str() : nullptr); });
    }

private:
    struct Deferred {
        void* context;
        shell::EntryPoints::Completion done;
    };
    static ScriptedLibrary*& current() {
        static ScriptedLibrary* lib = nullptr;
        return lib;
    }
    void request(const char* text, void* context, shell::EntryPoints::Completion done) {
        if (done == nullptr) return;
        if (text == nullptr) {
            // Null text is answered on the calling thread, not through `main`, and leaves no trace
            // in envelopes().
            done(context, R"({"error":"Native request unavailable"})");
            return;
        }
        std::string envelope(text);
        auto parsed = json::parse(envelope);
        // Text that is not JSON still reaches the script, as a default-constructed value.
        Answer answer = script(parsed ? *parsed : json::Value());
        {
            std::lock_guard lock(mutex_);
            // Recorded before the completion is queued or the waiter woken, so whoever sees the
            // reply or the deferral also finds the envelope.
            envelopes_.push_back(envelope);
            if (answer.kind == Answer::Kind::Defer) {
                deferred_.push_back({context, done});
                changed_.notify_all();
                return;
            }
        }
        main.post([answer, context, done] {
            done(context, answer.kind == Answer::Kind::Null ? nullptr : answer.text.c_str());
        });
    }

    mutable std::mutex mutex_;
    // Signals growth of deferred_ only. It is mutable, like the mutex, so that const members can
    // lock and wait.
    mutable std::condition_variable changed_;
    std::vector<std::string> envelopes_;
    std::vector<std::string> open_lists_;
    std::deque<Deferred> deferred_;
};

// The page and application of a Shell under test.
class RecordingPage : public shell::production::Page, public shell::production::Application {
public:
    // Each event becomes one line, the name, a space and the JSON payload: emitting "active-close"
    // with the string app gives active-close "app", quotes included.
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(event) + " " + json::to_string(payload));
    }
    void exit(int status) override {
        std::lock_guard lock(mutex_);
        events_.push_back("exit " + std::to_string(status));
    }
    void present_window() override {
        std::lock_guard lock(mutex_);
        events_.push_back("present");
    }
    // Lets a test put its own outcomes into the same list, so one comparison checks their order
    // against the shell's events.
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace quillmere::testing
