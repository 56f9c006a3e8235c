// The GTK desktop on a real display (run under xvfb-run): a chooser closed
// from code answers as cancelled, the clipboard keeps the copied text and
// the window reference is weak.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/gtk/desktop.h"

namespace quillmere::platform {
namespace {

// Iterates the default main context until `done` holds (or 20 s pass).
template <class F>
bool spin_until(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

class GtkDesktopSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        // CTest runs this under xvfb-run (package xvfb), so a display is
        // always there.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open a display: run under xvfb-run -a";
    }
};

TEST_F(GtkDesktopSmoke, AChooserCancelledFromCodeAnswersCancelled) {
    auto desktop = gtk_desktop();
    for (const bool files : {false, true}) {
        std::optional<PanelResult> answer;
        auto panel = desktop->open_panel(
            PanelSettings{.files = files, .folders = !files, .createFolders = !files, .title = "Choose folder to count"},
            [&](PanelResult r) { answer = std::move(r); });
        g_main_context_iteration(nullptr, FALSE);
        EXPECT_FALSE(answer.has_value()) << "open until answered";
        panel->cancel();
        ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
        EXPECT_EQ(answer->kind, PanelResult::Kind::Cancelled);
        panel->cancel();  // a second cancel answers nothing more
    }
}

TEST_F(GtkDesktopSmoke, ClipboardRoundTrip) {
    const std::string text = "pages: 12 \xE2\x80\x93 r\xC3\xA9sum\xC3\xA9";
    ASSERT_TRUE(gtk_desktop()->copy_text(text));
    gchar* back = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), text);
    g_free(back);
}

TEST_F(GtkDesktopSmoke, WindowReferenceIsWeak) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto window = gtk_desktop()->window(widget);
    ASSERT_TRUE(window->state().has_value());
    EXPECT_FALSE(window->state()->visible);
    gtk_widget_show(widget);
    EXPECT_TRUE(spin_until([&] { return window->state() && window->state()->visible; }));
    gtk_widget_destroy(widget);
    EXPECT_TRUE(spin_until([&] { return !window->state().has_value(); }));
}

}  // namespace
}  // namespace quillmere::platform
