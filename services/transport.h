// The request transport: one JSON request text in, exactly one reply
// envelope out, each request served by its own main-thread task; and the
// queue of files opened from the file manager.
//
//   ProductionTransport transport(std::move(service), signal, std::move(startup));
//   transport.receive(R"({"command":"intake_state","args":{}})", std::move(reply));   // main thread
//   // later, on the main thread: reply's completion gets {"value":{...}} or {"error":"..."}
//   transport.enqueueOpen({"/home/me/Docs"});    // one batch, leased; the signal is raised
//   auto batch = open_batch(list, host);          // ["/home/me/Docs", {"notUtf8": "/home/me/caf\uFFFD"}]
//
// Rules it keeps:
// - Envelope: an object with a string "command" and an optional object
//   "args" (anything else counts as {}); a text that is not such an object
//   is refused as corrupt data. Success is {"value":<the handler's JSON>}
//   byte for byte; failure is {"error":<description>} written sorted, or
//   {"error":"Native operation failed"} when even that cannot be written.
// - Every accepted request is a job until it has replied; the request's
//   text and parsed arguments are wiped when it ends, and nothing of a
//   request is ever logged.
// - close_workspace and prepare_close are the transport's own: the first
//   close cancels every job and the service's work, drops the waiting
//   opens, and starts the one cleanup (wait for the jobs in order, then the
//   service's close); every close_workspace meanwhile shares it. Once
//   closing, ordinary commands are refused for good; a failed cleanup is
//   started again by the next close_workspace.
// - At most kMaxOpenBatches batches of 1 to kMaxOpenPaths absolute paths
//   wait; a refusal is kept as the pending open error, reported before any
//   batch. The open signal is the one thing shared across threads.
// - A path that is not UTF-8 cannot travel to the page: the shell hands it
//   on as {"notUtf8": <the path shown with replacement characters>}, and
//   only such paths are refused, in the command line's words. The others
//   of their list open, and the refusal is reported once they are taken.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/apple_service.h"
#include "services/replies.h"
#include "services/security_scope_lease.h"
#include "services/tasks.h"

namespace quillmere::production {

inline constexpr std::size_t kMaxOpenPaths = 64;
inline constexpr std::size_t kMaxOpenBatches = 16;
inline constexpr std::size_t kMaxOpenListBytes = 1u << 20;
// The largest request text read; a longer one is refused unread. An escaped
// 1 MiB text to copy fits.
inline constexpr std::size_t kMaxRequestBytes = 8u << 20;

// The completion function of one request and its context, used once.
class Reply {
public:
    using Completion = void (*)(void* context, const char* reply);
    Reply(void* context, Completion completion) : context_(context), completion_(completion) {}
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    // A reply never sent is answered with the fixed failure, so that no
    // request goes without its one answer.
    ~Reply();

    void send(const std::string& text);
    void fail(const Failure& failure);
    bool sent() const { return completion_ == nullptr; }

private:
    void* context_;
    Completion completion_;  // null once used
};

// The envelope texts.
std::string success_envelope(std::string_view value_json);
std::string failure_envelope(const Failure& failure);

// Whether opened files or an open error wait; read on any thread.
class NativeOpenSignal {
public:
    void set(bool value);
    bool value() const;

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

// One batch of opened files with the access taken when it was queued, and
// the refusal of the items of its list that could not be opened.
struct OpenBatch {
    std::vector<std::string> urls;
    Lease access;
    std::optional<std::string> refused = std::nullopt;
};

// The key of an open list's item that stands for a path not UTF-8.
inline constexpr std::string_view kNotUtf8Key = "notUtf8";

// The refusal of a location whose path is not UTF-8 (the page and a scan's
// worker take paths as JSON text): the command line's role of the location,
// the path with replacement characters and its text, as in
// "Source: /data/caf\uFFFD: Scan source path is not valid UTF-8". `kind` is
// the chooser's kind; files and folders opened from outside are sources.
Failure notUtf8Location(std::string_view kind, std::string_view path);

// A batch of the open list `items` (1 to kMaxOpenPaths items: absolute
// paths without NUL, each made a location, and the items of paths not
// UTF-8) with access started to all of its paths; refused as a whole when
// an item is neither or when no path is left to open.
Outcome<OpenBatch> open_batch(const json::Value::Array& items, const Host& host);

// What waits before the transport exists.
struct OpenQueue {
    std::deque<OpenBatch> batches;
    std::optional<std::string> error;
};

class ProductionTransport {
public:
    // Takes over the opened files and the open error queued before it.
    ProductionTransport(std::unique_ptr<AppleService> service, std::shared_ptr<NativeOpenSignal> signal,
                        OpenQueue startup);
    ProductionTransport(const ProductionTransport&) = delete;
    ProductionTransport& operator=(const ProductionTransport&) = delete;

    // Main thread; returns without waiting for the command.
    void receive(std::string text, Reply reply);
    // Queues one batch (main thread); refused while closing or when
    // kMaxOpenBatches wait.
    Outcome<void> enqueueOpen(OpenBatch batch);
    // Records a refused batch (main thread).
    void storeOpenError(std::string description);

    AppleService& service() { return *service_; }
    std::size_t jobs() const { return jobs_.size(); }
    bool closing() const { return closing_; }
    bool closed() const { return closed_; }
    bool cleaningUp() const { return static_cast<bool>(cleanup_); }
    const std::deque<OpenBatch>& pendingOpens() const { return pendingOpens_; }
    const std::optional<std::string>& pendingOpenError() const { return pendingOpenError_; }

private:
    Async<void> serve(std::string id, std::string command, json::Value request, std::string text, Reply reply);
    Async<Outcome<std::string>> takeOpenRequests();
    Async<Outcome<std::string>> prepareClose();
    void closeWorkspace(Reply reply);
    Async<Outcome<void>> cleanUp(std::vector<Task<void>> snapshot);
    static Async<void> answerClose(Task<Outcome<void>> cleanup, Reply reply);
    void raise();

    std::unique_ptr<AppleService> service_;
    std::map<std::string, Task<void>> jobs_;
    bool closing_ = false;
    bool closed_ = false;
    Task<Outcome<void>> cleanup_;
    std::deque<OpenBatch> pendingOpens_;
    std::optional<std::string> pendingOpenError_;
    std::shared_ptr<NativeOpenSignal> signal_;
};

}  // namespace quillmere::production
