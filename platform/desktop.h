// The desktop around the command service: the clipboard, opening a folder
// for the user, and the main window.
//
//   const Desktop& desktop = platform::headless_desktop();
//   if (!desktop.copy_text("a b c")) fail("The text could not be copied");
//   std::shared_ptr<Window> window = desktop.window(native_handle);   // a weak reference
//   if (auto state = window->state(); state && state->visible) ...;
//
// This build has no toolkit: the base class is a desktop without a display,
// whose clipboard and folder opener refuse and whose windows report
// nothing. Tests subclass it; the window system of the desktop shell
// replaces it.
#pragma once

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
};

const Desktop& headless_desktop();

}  // namespace quillmere::platform
