// The windowed application's behaviour, apart from the toolkit: the IPC
// command `apple_service`, the close protocol, opened files and the menu and
// window events.
//
//   production::Shell shell(library, runtime, page, app);
//   shell.handle_message(text, reply);          // a message of the page, main thread
//   shell.menu_chosen("new");                   // emits "menu-command" "new"
//   shell.attempt_close("window");              // the close button; returns at once
//   shell.queue_open_paths({"/home/me/Docs"});  // main thread
//
// The toolkit layer (window.h) owns the window, the web view and the event
// loop and forwards their events here; tests drive a Shell with a scripted
// library, a recording page and a runtime of their own.
//
// Threads: the entry points named "main thread" are called there. Library
// requests run on the runtime's blocking pool, one thread each while it
// lasts, so a close never waits behind a slow read; replies and events reach
// the page through the runtime's main thread, an event always before the
// reply of the command that raised it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "entry_points.h"

namespace quillmere::shell::production {

template <class T>
using Result = quillmere::Result<T, std::string>;

using Job = std::function<void()>;

// Where the shell's work runs.
struct Runtime {
    std::function<void(Job)> blocking;  // a pool thread of its own while it runs
    std::function<void(Job)> main;      // later, on the main thread, in order
};

// The page in the main window (any thread).
class Page {
public:
    virtual ~Page() = default;
    // Delivers a host event to every listener; a failure is ignored.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

// The application object (main thread).
class Application {
public:
    virtual ~Application() = default;
    // Ends the event loop; the process exits with `status`.
    virtual void exit(int status) = 0;
    // Shows the window "main" and gives it the keyboard focus, if it exists.
    virtual void present_window() = 0;
};

// The limits of the page's message text (the command service's own).
inline constexpr std::size_t kMaxMessageBytes = 8u << 20;
inline constexpr std::uint32_t kMaxMessageDepth = 128;

class Shell {
public:
    // Called on the main thread with the outcome of one page command.
    using Done = std::function<void(Result<json::Value>)>;
    // Diagnostics for standard error, one line each (without its newline).
    using Diagnostics = std::function<void(std::string_view)>;

    Shell(const EntryPoints& library, Runtime runtime, Page& page, Application& app,
          Diagnostics diagnostics = {});
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // A message of the page's framework: the JSON text
    // {"cmd":"apple_service","payload":{"command":...,"args":...}}. Main
    // thread; `done` runs on the main thread.
    void handle_message(std::string text, Done done);
    // The IPC command itself.
    void apple_service(std::string command, json::Value args, Done done);

    // The close protocol with the origin "app" or "window"; returns at once.
    void attempt_close(std::string origin);
    // Closes the workspace and asks the application to exit 0; blocks, so
    // never on the main thread.
    Result<void> close();

    // Hands opened or dropped paths to the library as one list. A path that
    // is not UTF-8 goes as {"notUtf8": <the path with replacement
    // characters>}, which the library refuses alone. Main thread.
    void queue_open_paths(const std::vector<std::string>& paths);

    void menu_chosen(std::string_view id);
    void focus_gained();

    bool closing() const { return closing_.load(); }

private:
    void emit_if_opens_wait();

    const EntryPoints& library_;
    Runtime runtime_;
    Page& page_;
    Application& app_;
    Diagnostics diagnostics_;
    std::atomic<bool> closing_{false};
};

}  // namespace quillmere::shell::production
