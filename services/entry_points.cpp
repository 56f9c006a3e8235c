/*
 * Carries calls from the executable into the services: each C function runs inside guarded and
 * forwards to the one Production instance, which owns the host, the transport and the queue of
 * early opens. productionInitialize builds the transport on the main thread, and requests are
 * copied and posted there to reach it. Paths opened earlier wait in startup_ and move into the
 * transport when it is made. openSignal_ is handed to the transport too, so pendingOpens reads one
 * signal before and after initialisation.
 */
#include "services/entry_points.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/paths.h"
#include "base/scratch.h"
#include "bridge/engine_functions.h"
#include "platform/app_support.h"
#include "services/locations.h"
#include "worker.h"

namespace quillmere::production {

namespace fs = std::filesystem;

namespace {

// A request waiting for the main thread.
struct Incoming {
    std::string text;
    Reply reply;
};

}  // namespace

Production::Production(Host host) : host_(std::move(host)), openSignal_(std::make_shared<NativeOpenSignal>()) {}

// Whichever entry point runs first builds the instance. It is left allocated at exit, so no static
// destructor can take it away from a thread still calling in.
Production& Production::process() {
    static Production* const instance = new Production(Host::production());
    return *instance;
}

int Production::scanWorkerInitialize(int (*worker)()) {
    (void)host_.office.install();
    return worker();
}

int Production::productionCli() {
    // No mode of the executable dies of a closed pipe; failed writes are
    // reported where they happen.
    ::signal(SIGPIPE, SIG_IGN);
    auto launch = host_.launch();
    // -1 tells the caller that this is not a command-line run and start-up goes on; a result of
    // zero or more is the exit code.
    if (!launch || launch->arguments.empty() || launch->arguments.front() != kCliSwitch) return -1;
    if (launch->has_environment_prefix(kQaEnvironmentPrefix)) return 64;
    // The switch itself is dropped: "--cli a b" hands on "a" and "b".
    return apple::run_desktop_cli(std::vector<std::string>(launch->arguments.begin() + 1, launch->arguments.end()));
}

Outcome<std::unique_ptr<ProductionTransport>> Production::shipping() {
    auto launch = host_.launch();
    // A launch that cannot be read is refused just like one with a QA argument or variable, before
    // a folder is made.
    if (!launch || launch->has_argument_prefix(kQaArgumentPrefix) ||
        launch->has_environment_prefix(kQaEnvironmentPrefix)) {
        return err(foundation(FoundationCode::fileReadNoPermission));
    }
    auto support = host_.application_support();
    if (!support) return err(Failure{support.error().text(), false});
    const fs::path root = support.value() / kStorageRoot;
    const fs::path results = root / kResultsFolder;
    // The resolved destination is checked before create_folders, so a refused location has nothing
    // created in it.
    if (!apple::reject_protected_destination(resolved_location(results.string()), host_.protected_root)) {
        return err(foundation(FoundationCode::fileWriteNoPermission));
    }
    if (auto made = platform::create_folders(results); !made) return err(Failure{made.error().text(), false});
    auto service = std::make_unique<AppleService>(root.string(), host_.standard_defaults(), host_);
    // The early opens are taken only here, after the last step that can fail; a failed attempt
    // leaves startup_ as it was for another try.
    return std::make_unique<ProductionTransport>(std::move(service), openSignal_, std::exchange(startup_, {}));
}

int Production::productionInitialize() {
    // A second call returns 1 and leaves the existing transport in place.
    if (!host_.scheduler.main->is_current() || current_) return 1;
    // What windows and scans killed outright left in the temporary folder
    // (worker scratch, private copies of saved scans) goes first.
    (void)scratch::sweep_temp();
    auto transport = shipping();
    if (!transport) return 1;
    current_ = std::move(transport).value();
    return 0;
}

void Production::attachWindow(void* window) {
    if (window == nullptr || !host_.scheduler.main->is_current() || !current_) return;
    current_->service().presentingWindow = host_.desktop->window(window);
}

void Production::request(const char* text, void* context, Reply::Completion completion) {
    // Without a completion there is nobody to answer, so the request is dropped.
    if (completion == nullptr) return;
    Reply reply(context, completion);
    if (text == nullptr) {
        reply.fail(foundation(FoundationCode::coderReadCorrupt));
        return;
    }
    auto incoming = std::make_shared<Incoming>(Incoming{std::string(), std::move(reply)});
    // Looking one byte past the limit tells a text of exactly kMaxRequestBytes, which is accepted,
    // from a longer one, without scanning the rest of it.
    const std::size_t length = ::strnlen(text, kMaxRequestBytes + 1);
    const bool oversized = length > kMaxRequestBytes;
    if (!oversized) {
        const std::string_view view(text, length);
        incoming->text = paths::validate_utf8(view) ? paths::to_utf8_lossy(view) : std::string(view);
    }
    // current_ is read only inside the posted work because it belongs to the main thread. The
    // closure holds a plain this, so the Production must outlive the work it posts.
    host_.scheduler.main->post([this, incoming, oversized] {
        if (oversized) {
            incoming->reply.fail(foundation(FoundationCode::coderReadCorrupt));
        } else if (current_) {
            current_->receive(std::move(incoming->text), std::move(incoming->reply));
        } else {
            // No transport takes this text over, so it is wiped here before the refusal is sent.
            wipe(incoming->text);
            incoming->reply.fail(foundation(FoundationCode::fileReadNoPermission));
        }
    });
}

// Before initialisation only the newest description is kept; a later one replaces it.
void Production::storeOpenError(std::string description) {
    if (current_) {
        current_->storeOpenError(std::move(description));
    } else {
        startup_.error = std::move(description);
        openSignal_->set(true);
    }
}

int Production::openPaths(const char* text) {
    if (text == nullptr || !host_.scheduler.main->is_current()) return 1;
    const std::size_t length = ::strnlen(text, kMaxOpenListBytes + 1);
    // The steps sit in one lambda so that a failure at any of them reaches storeOpenError below
    // and can be shown later, besides the return value of 1.
    auto queued = [&]() -> Outcome<void> {
        if (length > kMaxOpenListBytes) return err(foundation(FoundationCode::coderReadCorrupt));
        auto parsed = json::parse(std::string_view(text, length), json::Limits{.max_bytes = kMaxOpenListBytes});
        if (!parsed) return err(Failure{parsed.error().to_string(), false});
        const auto* items = parsed->as_array();
        if (items == nullptr) return err(foundation(FoundationCode::coderReadCorrupt));
        QM_TRY(OpenBatch batch, open_batch(*items, host_));
        if (current_) return current_->enqueueOpen(std::move(batch));
        // A full queue refuses the new batch and keeps those already waiting.
        if (startup_.batches.size() >= kMaxOpenBatches) return err(foundation(FoundationCode::fileReadTooLarge));
        startup_.batches.push_back(std::move(batch));
        openSignal_->set(true);
        return {};
    }();
    if (queued) return 0;
    storeOpenError(std::move(queued).error().description);
    return 1;
}

int Production::pendingOpens() const { return openSignal_->value() ? 1 : 0; }

}  // namespace quillmere::production

// ---------------------------------------------------------------- C entry points

namespace {

using quillmere::production::Production;

// An exception here is a fault of the services themselves: the process
// cannot go on with a half-answered entry point.
template <class F>
auto guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        std::abort();
    }
}

int worker_switch() { return quillmere_scan_worker_initialize(); }

}  // namespace

extern "C" {

int32_t quillmere_apple_scan_worker_initialize(void) {
    return guarded([] { return Production::process().scanWorkerInitialize(&worker_switch); });
}

int32_t quillmere_apple_production_cli(void) {
    return guarded([] { return Production::process().productionCli(); });
}

int32_t quillmere_apple_production_initialize(void) {
    return guarded([] { return Production::process().productionInitialize(); });
}

void quillmere_apple_attach_window(void* window) {
    guarded([window] { Production::process().attachWindow(window); });
}

void quillmere_apple_request(const char* request, void* context, quillmere_apple_completion completion) {
    // Capturing by reference is enough, since guarded runs the body before this call returns.
    guarded([&] { Production::process().request(request, context, completion); });
}

int32_t quillmere_apple_open_paths(const char* paths) {
    return guarded([paths] { return Production::process().openPaths(paths); });
}

int32_t quillmere_apple_pending_opens(void) {
    return guarded([] { return Production::process().pendingOpens(); });
}

}  // extern "C"
