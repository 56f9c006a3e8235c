// The executable: scan worker, command line or the desktop shell.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "entry_points.h"
#include "platform/process.h"
#include "production/production.h"
#include "services/entry_points.h"

namespace {

namespace production = quillmere::shell::production;

// The services library's seven entry points.
const quillmere::shell::EntryPoints kLibrary{
    quillmere_apple_scan_worker_initialize, quillmere_apple_production_cli, quillmere_apple_production_initialize,
    quillmere_apple_attach_window,          quillmere_apple_request,        quillmere_apple_pending_opens,
    quillmere_apple_open_paths,
};

int start_failed(const std::string& reason) {
    std::fprintf(stderr, "Quillmere host initialization failed: %s\n", reason.c_str());
    return production::kStartFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // A scan worker runs (or is refused) and its exit code ends the process;
    // any other start records the worker program of its later scans.
    if (const int code = kLibrary.scan_worker_initialize(); code >= 0) return code;
    // "--cli ...": the command line runs and its exit code ends the process.
    if (const int code = kLibrary.production_cli(); code >= 0) return code;
    // The window: its module lies beside the executable.
    auto exe = quillmere::platform::executable_path();
    if (!exe) return start_failed(exe.error().text());
    const std::string module = (exe->parent_path() / std::string(production::kWindowModule)).string();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return start_failed(dlerror());
    auto run = reinterpret_cast<production::WindowEntry>(dlsym(handle, std::string(production::kWindowEntry).c_str()));
    if (run == nullptr) return start_failed(dlerror());
    return run(&kLibrary, argc, argv);
}
