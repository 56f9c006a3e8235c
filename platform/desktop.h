// The desktop around the command service: the clipboard, opening a folder
// for the user, the main window and the open panel that picks a location.
//
//   const Desktop& desktop = platform::current_desktop();
//   if (!desktop.copy_text("a b c")) fail("The text could not be copied");
//   std::shared_ptr<Window> window = desktop.window(native_handle);   // a weak reference
//   if (auto state = window->state(); state && state->visible) ...;
//   auto panel = desktop.open_panel({.folders = true, .title = "Choose folder to count"},
//                                   [](PanelResult r) { ... });   // later, on the main thread
//   panel->cancel();                                             // answers Cancelled
//
// The base class is a desktop without a display: its clipboard and folder
// opener refuse, its windows report nothing and its panels answer
// Cancelled. The windowed mode installs the toolkit's desktop
// (install_desktop) before the services start; command-line and worker
// modes never do. Tests subclass it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform {

struct WindowState {
    bool active = false;   // the application is the active one
    bool visible = false;
    bool key = false;      // the window takes the keyboard
    bool operator==(const WindowState&) const = default;
};

// A weak reference to a native window.
class Window {
public:
    virtual ~Window() = default;
    // None once the window is gone.
    virtual std::optional<WindowState> state() const = 0;
};

// What an open panel offers: files or folders (never both), one selection.
struct PanelSettings {
    bool files = false;
    bool folders = true;
    bool createFolders = false;
    std::string title;
};

struct PanelResult {
    enum class Kind : unsigned char { Cancelled, Chosen, NotLocal };
    Kind kind = Kind::Cancelled;
    std::string path;  // Chosen: the local path
};

// An open panel; the completion runs once, on the main thread.
class Panel {
public:
    virtual ~Panel() = default;
    // Closes the panel as if the user had cancelled it (main thread).
    virtual void cancel() = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Replaces the clipboard's text; false when it could not be set.
    virtual bool copy_text(std::string_view text) const;
    // Shows the folder to the user; false when nothing could show it.
    virtual bool open_folder(const std::string& path) const;
    // A weak reference to the window behind `native` (never null for a
    // non-null handle).
    virtual std::shared_ptr<Window> window(void* native) const;
    // Shows a free-standing open panel (main thread). `done` runs exactly
    // once, on the main thread, possibly before this returns (the base
    // class answers Cancelled at once).
    virtual std::shared_ptr<Panel> open_panel(const PanelSettings& settings,
                                              std::function<void(PanelResult)> done) const;
};

const Desktop& headless_desktop();

// The desktop the process uses: the installed one, else the headless one.
// Installing is done once, before the services start.
const Desktop& current_desktop();
void install_desktop(std::shared_ptr<const Desktop> desktop);
// A desktop that forwards every call to current_desktop() at call time.
const Desktop& installed_desktop();

}  // namespace quillmere::platform
