// The windowed application: the mode a plain launch of the executable runs
// in.
//
//   int main(int argc, char** argv) {
//       if (int code = lib.scan_worker_initialize(); code >= 0) return code;
//       if (int code = lib.production_cli(); code >= 0) return code;
//       auto run = load(kWindowModule, kWindowEntry);   // GTK and WebKit come with it
//       return run(&lib, argc, argv);
//   }
//
// The window layer is a module of its own beside the executable, loaded only
// here: WebKit alone costs a process tens of milliseconds to load, and every
// scan worker and command-line run starts the same executable.
//
// run() initialises GTK (only here: the command line and the scan worker
// never touch it), asks the library to create its command service, builds
// the window "main" with its web view, menus and handlers, hands the window
// to the library and runs the event loop until the close protocol ends it.
// A start that fails writes "Quillmere host initialization failed: " and
// the reason to standard error and returns 101; a completed close returns 0.
#pragma once

#include <functional>
#include <string_view>

#include "entry_points.h"
#include "production/shell.h"

namespace quillmere::shell::production {

inline constexpr std::string_view kProductName = "Quillmere";
inline constexpr std::string_view kVersion = "1.2.4";
inline constexpr std::string_view kApplicationId = "org.quillmere.Quillmere";
inline constexpr int kStartFailed = 101;

inline constexpr std::string_view kInitializationRefused = "Production native initialization refused";

// The module beside the executable and its entry, an
// int(const EntryPoints*, int argc, char** argv) with C linkage.
inline constexpr std::string_view kWindowModule = "libQuillmereAppleShell.so";
inline constexpr std::string_view kWindowEntry = "quillmere_shell_window_run";
using WindowEntry = int (*)(const EntryPoints* library, int argc, char** argv);

// `blocking` runs each job on a pool thread of its own while it lasts.
int run(const EntryPoints& library, std::function<void(Job)> blocking, int argc, char** argv);


}  // namespace quillmere::shell::production
