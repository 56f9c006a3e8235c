// The seven C entry points of the services library and the process-wide
// state behind them.
//
//   // the executable's start-up, in this order:
//   if (int code = quillmere_apple_scan_worker_initialize(); code >= 0) return code;   // a scan worker
//   if (int code = quillmere_apple_production_cli(); code >= 0) return code;           // "--cli ..."
//   if (quillmere_apple_production_initialize() != 0) abort_start_up();                // main thread
//   quillmere_apple_attach_window(window);
//   quillmere_apple_request(R"({"command":"intake_state","args":{}})", context, completed);   // any thread
//   quillmere_apple_open_paths(R"(["/home/me/Docs"])");                                // main thread
//   if (quillmere_apple_pending_opens()) emit_native_open();                          // any thread
//
// Each entry point is a thin wrapper around a member of Production; the
// process has one (Production::process(), never destroyed), and tests make
// their own from a Host of fakes. Texts passed in belong to the caller and
// are copied (or refused) before the call returns; a reply text lives only
// during its completion call. No exception leaves an entry point.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/host.h"
#include "services/transport.h"

extern "C" {
typedef void (*quillmere_apple_completion)(void* context, const char* reply);

int32_t quillmere_apple_scan_worker_initialize(void);
int32_t quillmere_apple_production_cli(void);
int32_t quillmere_apple_production_initialize(void);
void quillmere_apple_attach_window(void* window);
void quillmere_apple_request(const char* request, void* context, quillmere_apple_completion completion);
int32_t quillmere_apple_open_paths(const char* paths);
int32_t quillmere_apple_pending_opens(void);
}

namespace quillmere::production {

inline constexpr std::string_view kQaArgumentPrefix = "--qa";
inline constexpr std::string_view kQaEnvironmentPrefix = "QUILLMERE_APPLE_QA_";
inline constexpr std::string_view kCliSwitch = "--cli";

class Production {
public:
    explicit Production(Host host);
    Production(const Production&) = delete;
    Production& operator=(const Production&) = delete;

    // The process's own (Host::production()).
    static Production& process();

    // quillmere_apple_scan_worker_initialize: installs the Office service
    // (its result ignored), then runs the worker switch `worker`.
    int scanWorkerInitialize(int (*worker)());
    int productionCli();
    int productionInitialize();
    void attachWindow(void* window);
    void request(const char* text, void* context, Reply::Completion completion);
    int openPaths(const char* text);
    int pendingOpens() const;

    // Main thread. Null before a successful initialisation.
    ProductionTransport* current() { return current_.get(); }
    const Host& host() const { return host_; }

private:
    // The production factory.
    Outcome<std::unique_ptr<ProductionTransport>> shipping();
    void storeOpenError(std::string description);

    Host host_;
    std::unique_ptr<ProductionTransport> current_;  // main thread
    std::shared_ptr<NativeOpenSignal> openSignal_;
    OpenQueue startup_;  // main thread; taken over by the transport
};

}  // namespace quillmere::production
