/*
 * Provides the behaviour of a desktop without a display and decides which desktop answers for the
 * process. One shared pointer holds the installed desktop; current_desktop reads it on each call
 * and falls back to the headless one while it is null. No lock guards that pointer, so it has to
 * be set before other threads read it.
 */
#include "platform/desktop.h"

namespace quillmere::platform {

namespace {

// A window this desktop cannot look at.
class UnknownWindow final : public Window {
public:
    std::optional<WindowState> state() const override { return std::nullopt; }
};

// A panel that was answered when it opened.
class ClosedPanel final : public Panel {
public:
    void cancel() override {}
};

std::shared_ptr<const Desktop>& installed() {
    static std::shared_ptr<const Desktop> desktop;
    return desktop;
}

// Forwards to the desktop installed when the call is made.
class Forwarding final : public Desktop {
public:
    // The target is looked up per call, so a reference taken before install_desktop still reaches
    // the desktop installed later.
    bool copy_text(std::string_view text) const override { return current_desktop().copy_text(text); }
    bool open_folder(const std::string& path) const override { return current_desktop().open_folder(path); }
    std::shared_ptr<Window> window(void* native) const override { return current_desktop().window(native); }
    std::shared_ptr<Panel> open_panel(const PanelSettings& settings,
                                      std::function<void(PanelResult)> done) const override {
        return current_desktop().open_panel(settings, std::move(done));
    }
};

}  // namespace

bool Desktop::copy_text(std::string_view) const { return false; }

bool Desktop::open_folder(const std::string&) const { return false; }

std::shared_ptr<Window> Desktop::window(void*) const { return std::make_shared<UnknownWindow>(); }

std::shared_ptr<Panel> Desktop::open_panel(const PanelSettings&, std::function<void(PanelResult)> done) const {
    // The completion runs before the caller has the panel, so it cannot count on the returned
    // pointer.
    done(PanelResult{});
    return std::make_shared<ClosedPanel>();
}

const Desktop& headless_desktop() {
    static const Desktop desktop;
    return desktop;
}

const Desktop& current_desktop() {
    const auto& desktop = installed();
    // The reference lasts only as long as something owns that desktop; another install_desktop
    // drops this owner. Installing null brings back the headless one.
    return desktop ? *desktop : headless_desktop();
}

void install_desktop(std::shared_ptr<const Desktop> desktop) { installed() = std::move(desktop); }

const Desktop& installed_desktop() {
    static const Forwarding desktop;
    return desktop;
}

}  // namespace quillmere::platform
