#include "platform/desktop.h"

namespace quillmere::platform {

namespace {

// A window this desktop cannot look at.
class UnknownWindow final : public Window {
public:
    std::optional<WindowState> state() const override { return std::nullopt; }
};

}  // namespace

bool Desktop::copy_text(std::string_view) const { return false; }

bool Desktop::open_folder(const std::string&) const { return false; }

std::shared_ptr<Window> Desktop::window(void*) const { return std::make_shared<UnknownWindow>(); }

const Desktop& headless_desktop() {
    static const Desktop desktop;
    return desktop;
}

}  // namespace quillmere::platform
