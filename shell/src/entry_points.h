// The services library as the shell sees it: a table of its C entry points.
//
//   const shell::EntryPoints& lib = shell::library_entry_points();  // the real library
//   if (lib.production_initialize() != 0) refuse();
//   lib.request(envelope, context, &bridge::completed);
//
// The executable fills the table with the library's own functions; tests
// fill it with a scripted library. Nothing in the shell calls the library
// except through a table, so every path is reachable from a test.
#pragma once

#include <cstdint>

namespace quillmere::shell {

struct EntryPoints {
    using Completion = void (*)(void* context, const char* reply);

    std::int32_t (*scan_worker_initialize)() = nullptr;
    std::int32_t (*production_cli)() = nullptr;
    // Main thread only.
    std::int32_t (*production_initialize)() = nullptr;
    void (*attach_window)(void* window) = nullptr;
    // Any thread; the completion arrives once, on the main thread.
    void (*request)(const char* request, void* context, Completion completion) = nullptr;
    // Any thread.
    std::int32_t (*pending_opens)() = nullptr;
    // Main thread only.
    std::int32_t (*open_paths)(const char* json) = nullptr;
};

}  // namespace quillmere::shell
