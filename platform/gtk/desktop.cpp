/*
 * Connects the Desktop interface to GTK 3 and GIO. gtk_desktop hands out one shared object without
 * state of its own; the windows and panels it returns belong to their callers. A chooser holds its
 * completion from construction until either a response signal or cancel passes through answer,
 * which empties the slot so that a second answer finds nothing to run.
 */
#include "platform/gtk/desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <limits>
#include <utility>

namespace quillmere::platform {

namespace {

// A weak reference to a GtkWindow: GObject clears the pointer when the
// window is finalised.
class GtkWeakWindow final : public Window {
public:
    explicit GtkWeakWindow(GtkWindow* window) : window_(window) {
        // GObject stores the address of window_ and later writes null there, so this object must
        // stay where it is; that is why copying is deleted.
        if (window_ != nullptr) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    ~GtkWeakWindow() override {
        // Without this, a window that outlives this object would have GObject write into freed
        // memory. A null pointer means the window went first and the registration with it.
        if (window_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    GtkWeakWindow(const GtkWeakWindow&) = delete;
    GtkWeakWindow& operator=(const GtkWeakWindow&) = delete;

    std::optional<WindowState> state() const override {
        if (window_ == nullptr) return std::nullopt;
        WindowState state;
        state.active = gtk_window_is_active(window_) != FALSE;
        // A widget can be marked visible while it is not mapped, for example inside a hidden
        // parent, so both must hold.
        state.visible = gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE &&
                        gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE;
        state.key = gtk_window_has_toplevel_focus(window_) != FALSE;
        return state;
    }

private:
    GtkWindow* window_;
};

// One free-standing native chooser; answers once, through the user's
// response or a cancel from code.
class GtkChooser final : public Panel {
public:
    GtkChooser(const PanelSettings& settings, std::function<void(PanelResult)> done) : done_(std::move(done)) {
        // `files` wins when both flags are set, and a folder chooser opens when neither is.
        const GtkFileChooserAction action =
            settings.files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        native_ = gtk_file_chooser_native_new(settings.title.c_str(), nullptr, action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native_);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        gtk_file_chooser_set_create_folders(chooser, settings.createFolders ? TRUE : FALSE);
        // GTK offers only local files by default. Remote ones are let through here so that
        // on_response can report them as NotLocal.
        gtk_file_chooser_set_local_only(chooser, FALSE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native_), FALSE);
        // The handler gets a raw pointer to this object, which the destructor disconnects.
        // Connecting before the dialog is shown means no response is missed.
        g_signal_connect(native_, "response", G_CALLBACK(&GtkChooser::on_response), this);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native_));
    }
    ~GtkChooser() override {
        // Disconnecting comes first so that tearing down the dialog cannot call back into this
        // object. The owner has to keep the panel until it has answered: destroying it earlier
        // drops the completion without running it.
        g_signal_handlers_disconnect_by_data(native_, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_));
        g_object_unref(native_);
    }
    GtkChooser(const GtkChooser&) = delete;
    GtkChooser& operator=(const GtkChooser&) = delete;

    void cancel() override {
        // An empty completion means the panel has answered already, so cancelling again does
        // nothing.
        if (!done_) return;
        // Hiding ends the interaction without a response signal.
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native_));
        answer(PanelResult{});
    }

private:
    static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* self = static_cast<GtkChooser*>(data);
        PanelResult result;
        if (response == GTK_RESPONSE_ACCEPT) {
            // Accepted starts as NotLocal and becomes Chosen only when the file has a local path;
            // g_file_get_path returns null for one that has none.
            result.kind = PanelResult::Kind::NotLocal;
            if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                if (gchar* path = g_file_get_path(file)) {
                    result.kind = PanelResult::Kind::Chosen;
                    result.path = path;
                    g_free(path);
                }
                g_object_unref(file);
            }
        }
        self->answer(std::move(result));
    }
    void answer(PanelResult result) {
        // The slot is emptied before the call, so a completion that calls cancel does not run
        // twice. It runs from a local variable and no member is touched afterwards, so it may also
        // release the panel.
        if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
    }

    GtkFileChooserNative* native_ = nullptr;
    std::function<void(PanelResult)> done_;
};

class GtkDesktop final : public Desktop {
public:
    bool copy_text(std::string_view text) const override {
        // GTK takes the length as a gint, where a negative value means null-terminated text; a
        // larger size must not reach the cast below.
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<gint>::max())) return false;
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) return false;
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Asks for the text to be kept by a clipboard manager, so that it can outlast this
        // process.
        gtk_clipboard_store(clipboard);
        return true;
    }

    bool open_folder(const std::string& path) const override {
        GError* error = nullptr;
        // The conversion needs an absolute path; a relative one gives null and ends in false.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (uri == nullptr) {
            g_clear_error(&error);
            return false;
        }
        const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        g_clear_error(&error);
        return launched != FALSE;
    }

    std::shared_ptr<Window> window(void* native) const override {
        // The type check reads the object behind the pointer, so a non-null handle must be a live
        // GObject. Null and other types get the base class's window, whose state is always none.
        if (native == nullptr || !GTK_IS_WINDOW(native)) return Desktop::window(native);
        return std::make_shared<GtkWeakWindow>(GTK_WINDOW(native));
    }

    std::shared_ptr<Panel> open_panel(const PanelSettings& settings,
                                      std::function<void(PanelResult)> done) const override {
        return std::make_shared<GtkChooser>(settings, std::move(done));
    }
};

}  // namespace

std::shared_ptr<const Desktop> gtk_desktop() {
    static const std::shared_ptr<const Desktop> desktop = std::make_shared<GtkDesktop>();
    return desktop;
}

}  // namespace quillmere::platform
