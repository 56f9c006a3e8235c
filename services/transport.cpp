/*
 * Answers JSON command requests with a value or error envelope and holds lists of opened files
 * until a command takes them. receive() either answers at once or spawns serve() as a job in
 * jobs_, which runs the command, replies and removes itself. Closing cancels the jobs, waits for
 * them, then closes the service, and other commands are refused from its start. raise() mirrors
 * the open queue and stored error into the signal, so it must follow each change to them.
 */
#include "services/transport.h"

#include "base/paths.h"
#include "base/uuid.h"
#include "saved/saved.h"
#include "scan.h"
#include "services/locations.h"

namespace quillmere::production {

namespace {

constexpr std::string_view kFailedEnvelope = R"({"error":"Native operation failed"})";

}  // namespace

// ---------------------------------------------------------------- reply

Reply::Reply(Reply&& other) noexcept : context_(other.context_), completion_(std::exchange(other.completion_, nullptr)) {}

Reply::~Reply() {
    if (completion_ != nullptr) send(std::string(kFailedEnvelope));
}

void Reply::send(const std::string& text) {
    // Clearing the member before the call makes a reply single use: a second send(), or the
    // destructor after a send, finds null and does nothing.
    Completion completion = std::exchange(completion_, nullptr);
    if (completion != nullptr) completion(context_, text.c_str());
}

void Reply::fail(const Failure& failure) { send(failure_envelope(failure)); }

// The value is pasted in as is, so it must already be valid JSON: true gives {"value":true}, and
// plain text would need its quotes.
std::string success_envelope(std::string_view value_json) {
    std::string out = "{\"value\":";
    out.append(value_json).push_back('}');
    return out;
}

std::string failure_envelope(const Failure& failure) {
    json::Value envelope = json::Value::object();
    envelope["error"] = failure.description;
    auto written = bridgeJSON(envelope);
    return written ? std::move(written).value() : std::string(kFailedEnvelope);
}

// ---------------------------------------------------------------- signal

void NativeOpenSignal::set(bool value) {
    std::lock_guard lock(lock_);
    value_ = value;
}

bool NativeOpenSignal::value() const {
    std::lock_guard lock(lock_);
    return value_;
}

// ---------------------------------------------------------------- transport

ProductionTransport::ProductionTransport(std::unique_ptr<AppleService> service,
                                         std::shared_ptr<NativeOpenSignal> signal, OpenQueue startup)
    : service_(std::move(service)),
      pendingOpens_(std::move(startup.batches)),
      pendingOpenError_(std::move(startup.error)),
      signal_(std::move(signal)) {
    raise();
}

void ProductionTransport::raise() { signal_->set(!pendingOpens_.empty() || pendingOpenError_.has_value()); }

void ProductionTransport::receive(std::string text, Reply reply) {
    auto parsed = json::parse(text, json::Limits{.max_bytes = kMaxRequestBytes});
    const std::string* command = nullptr;
    if (parsed && parsed->is_object()) {
        if (const json::Value* member = parsed->get("command")) command = member->as_string();
    }
    if (command == nullptr) {
        if (parsed) wipe(parsed.value());
        wipe(text);
        reply.fail(foundation(FoundationCode::coderReadCorrupt));
        return;
    }
    // Tested before closing_, so closing can be asked for again: while cleanup runs the request
    // joins it, and after a failed close it starts a new one.
    if (*command == "close_workspace") {
        wipe(parsed.value());
        wipe(text);
        closeWorkspace(std::move(reply));
        return;
    }
    // Answered without a job once closing has begun: true while cleanup is still running, false
    // when it has ended.
    if (*command == "prepare_close" && closing_) {
        wipe(parsed.value());
        wipe(text);
        reply.send(success_envelope(cleanup_ ? "true" : "false"));
        return;
    }
    if (closing_) {
        wipe(parsed.value());
        wipe(text);
        reply.fail(foundation(FoundationCode::userCancelled));
        return;
    }
    std::string id = uuid::v4_upper();
    // command points into parsed, so the name is copied before parsed is moved into the job.
    std::string name = *command;
    // spawn() never runs the job inline, so its entry is in jobs_ before serve() can erase it.
    jobs_.emplace(id, spawn(service_->host.scheduler,
                            serve(id, std::move(name), std::move(parsed).value(), std::move(text), std::move(reply))));
}

Async<void> ProductionTransport::serve(std::string id, std::string command, json::Value request, std::string text,
                                       Reply reply) {
    Outcome<std::string> result = err(bridgeFailure(msg::kNativeFailed));
    try {
        if (command == "take_open_requests") {
            result = co_await takeOpenRequests();
        } else if (command == "prepare_close") {
            result = co_await prepareClose();
        } else {
            static const Args kNoArguments;
            // Missing or non-object args count as an empty set. members refers into request, which
            // must stay intact until the command ends.
            const json::Value* args = request.get("args");
            const Args& members = args != nullptr && args->is_object() ? *args->as_object() : kNoArguments;
            result = co_await service_->invoke(command, members);
        }
    } catch (...) {
        result = err(bridgeFailure(msg::kNativeFailed));
    }
    if (result) {
        reply.send(success_envelope(*result));
    } else {
        reply.fail(result.error());
    }
    wipe(request);
    wipe(text);
    // Erased last, so prepareClose() counts the job until it has replied. The running frame holds
    // the task state itself.
    jobs_.erase(id);
}

// ---------------------------------------------------------------- closing

void ProductionTransport::closeWorkspace(Reply reply) {
    if (closed_) {
        reply.send(success_envelope("null"));
        return;
    }
    // A second request during cleanup skips this block and waits for the same task through its own
    // answerClose().
    if (!cleanup_) {
        closing_ = true;
        service_->cancelOperations();
        pendingOpens_.clear();
        pendingOpenError_.reset();
        raise();
        std::vector<Task<void>> snapshot;
        // Handles are copied because jobs erase themselves from jobs_ while cleanUp() is
        // suspended, which would invalidate a loop over the map.
        for (const auto& [id, job] : jobs_) snapshot.push_back(job);
        for (const Task<void>& job : snapshot) job.cancel();
        cleanup_ = spawn(service_->host.scheduler, cleanUp(std::move(snapshot)));
    }
    (void)spawn(service_->host.scheduler, answerClose(cleanup_, std::move(reply)));
}

Async<Outcome<void>> ProductionTransport::cleanUp(std::vector<Task<void>> snapshot) {
    // Cancelling only sets a flag, so each job is awaited to its end before the service is closed.
    for (const Task<void>& job : snapshot) co_await job;
    Outcome<void> closed = co_await service_->close();
    if (closed) closed_ = true;
    // Nothing suspends after closed_ is set, so a new request sees either a running cleanup or its
    // outcome. Emptying cleanup_ lets a failed close be retried; answerClose() has its own copy.
    cleanup_ = Task<Outcome<void>>();
    co_return closed;
}

Async<void> ProductionTransport::answerClose(Task<Outcome<void>> cleanup, Reply reply) {
    Outcome<void> closed = co_await cleanup;
    if (closed) {
        reply.send(success_envelope("null"));
    } else {
        reply.fail(closed.error());
    }
}

Async<Outcome<std::string>> ProductionTransport::prepareClose() {
    AppleService& service = *service_;
    if (service.panel) service.panel->cancel();
    co_await yield_once();
    // This request is itself in jobs_, so one entry means no other job: size 1 with an idle
    // service gives false, size 2 gives true.
    co_return std::string(service.isWorking() || jobs_.size() >= 2 ? "true" : "false");
}

// ---------------------------------------------------------------- opened files

Failure notUtf8Location(std::string_view kind, std::string_view path) {
    std::string_view role = saved::role::kSource;
    std::string_view text = scan::msg::kSourcePathUtf8;
    if (kind == kind::kDestination || kind == kind::kExport || kind == kind::kRecovery) {
        role = saved::role::kOutput;
        text = scan::msg::kOutputPathUtf8;
    } else if (kind == kind::kScan) {
        role = saved::role::kSavedScan;
        text = description(FoundationCode::fileReadInvalidFileName);
    }
    std::string out(role);
    out.append(paths::to_utf8_lossy(path)).append(": ").append(text);
    return bridgeFailure(out);
}

// A malformed item rejects the whole list, while a path marked as not UTF-8 is set aside: one good
// path and one marked path give a batch of one URL with refused text.
Outcome<OpenBatch> open_batch(const json::Value::Array& items, const Host& host) {
    if (items.empty() || items.size() > kMaxOpenPaths) return err(foundation(FoundationCode::fileReadInvalidFileName));
    std::vector<std::string> urls;
    std::string refused;
    for (const json::Value& item : items) {
        if (const std::string* path = item.as_string()) {
            if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
                return err(foundation(FoundationCode::fileReadInvalidFileName));
            }
            urls.push_back(file_location(*path));
            continue;
        }
        const json::Value::Object* members = item.as_object();
        const json::Value* shown = members != nullptr && members->size() == 1 ? item.get(kNotUtf8Key) : nullptr;
        if (shown == nullptr || !shown->is_string()) return err(foundation(FoundationCode::coderReadCorrupt));
        if (!refused.empty()) refused.append("\n");
        // A dropped saved scan is refused as the chooser refuses one: by its
        // own role and text.
        const std::string& name = *shown->as_string();
        const bool saved_scan = paths::has_extension(name, kSavedScanExtension);
        refused.append(notUtf8Location(saved_scan ? kind::kScan : kind::kSource, name).description);
    }
    if (urls.empty()) return err(bridgeFailure(refused));
    // Access starts only after the whole list has passed, so a rejected list starts none. The
    // lease must be made before urls is moved.
    Lease access = SecurityScopeLease::make(host.scope, urls);
    return OpenBatch{std::move(urls), std::move(access),
                     refused.empty() ? std::nullopt : std::optional<std::string>(std::move(refused))};
}

Outcome<void> ProductionTransport::enqueueOpen(OpenBatch batch) {
    if (closing_ || pendingOpens_.size() >= kMaxOpenBatches) return err(foundation(FoundationCode::userCancelled));
    pendingOpens_.push_back(std::move(batch));
    raise();
    return {};
}

void ProductionTransport::storeOpenError(std::string description) {
    pendingOpenError_ = std::move(description);
    raise();
}

Async<Outcome<std::string>> ProductionTransport::takeOpenRequests() {
    AppleService& service = *service_;
    if (service.isWorking()) co_return std::string("null");
    // The stored error goes out before any batch, which also leaves its slot empty for the refused
    // text below.
    if (pendingOpenError_) {
        std::string error = std::move(*pendingOpenError_);
        pendingOpenError_.reset();
        raise();
        co_return err(bridgeFailure(error));
    }
    if (pendingOpens_.empty()) co_return std::string("null");
    OpenBatch batch = std::move(pendingOpens_.front());
    pendingOpens_.pop_front();
    // The paths of its list that could not be opened are reported next.
    if (batch.refused) pendingOpenError_ = std::move(*batch.refused);
    // With refused text stored, the signal stays true even if no batch remains; the next call that
    // finds the service idle returns the text and lowers it.
    raise();
    co_return co_await service.admitOpenedURLs(std::move(batch.urls), std::move(batch.access));
}

}  // namespace quillmere::production
