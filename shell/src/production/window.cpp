// The GTK and WebKit side of the windowed application: the window "main",
// its web view, the app scheme, the page's channel, menus and the events
// that reach the Shell.
#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge/assets.h"
#include "platform/gtk/desktop.h"
#include "platform/main_thread.h"
#include "platform/process.h"
#include "bridge/request.h"
#include "production/language.h"
#include "production/opened.h"
#include "production/production.h"

namespace quillmere::shell::production {

namespace {

// The name also stands in kPageUri and in the prefix app_scheme_uri tests. The three must change
// together, or the first page is either not served or refused by on_decide_policy.
constexpr const char* kScheme = "quillmere";
constexpr const char* kPageUri = "quillmere://app/index.html";
// kHostScript looks this channel up as `handlers.quillmere`, and run connects its signal with the
// detail "::quillmere". With another name here the script would find no channel and return before
// it defines the host object.
constexpr const char* kChannel = "quillmere";
// Sizes of the web view, not of the window: run adds the menu bar's height to both heights.
constexpr int kWidth = 1100;
constexpr int kHeight = 800;
constexpr int kMinWidth = 360;
constexpr int kMinHeight = 480;
constexpr double kZoomStep = 0.2;
constexpr double kZoomMin = 0.2;
constexpr double kZoomMax = 10.0;

// Runs in every document of the main frame before its own scripts: the
// framework object the page's host client uses, and the shell's marker.
constexpr const char* kHostScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillmere;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  let next = 0;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (cmd, payload) => new Promise((resolve, reject) => {
    let message;
    try { message = stringify({ cmd, payload }); } catch (e) { reject(text(e)); return; }
    if (typeof message !== "string") { reject("IPC message is not JSON"); return; }
    post(message).then((reply) => {
      let r;
      try { r = parse(reply); } catch (e) { reject(text(e)); return; }
      if (r && r.ok === true) resolve(r.value);
      else reject(r && typeof r.error === "string" ? r.error : "IPC reply unreadable");
    }, (e) => reject(text(e)));
  });
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const id = ++next;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => { listeners.delete(id); });
  };
  const emit = (event, payload) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try { entry.handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
    return Promise.resolve();
  };
  const host = {};
  Object.defineProperties(host, {
    invoke: { value: invoke, enumerable: true },
    listen: { value: listen, enumerable: true },
    emit: { value: emit, enumerable: true },
  });
  Object.freeze(host);
  Object.defineProperty(window, "__QUILLMERE_HOST__", { value: host });
  Object.defineProperty(window, "__QUILLMERE_APPLE__", { value: true });
})();)JS";

struct Window;

// Host events by evaluating the writer's JSON text in the page.
class WebPage : public Page {
public:
    WebPage(platform::MainThread& main, Window& window) : main_(main), window_(window) {}
    void emit(std::string_view event, const json::Value& payload) override;

private:
    platform::MainThread& main_;
    Window& window_;
};

class GtkApplication : public Application {
public:
    explicit GtkApplication(Window& window) : window_(window) {}
    void exit(int status) override {
        // Stored before the loop is told to stop, because run returns status() once gtk_main comes
        // back.
        status_ = status;
        gtk_main_quit();
    }
    void present_window() override;
    int status() const { return status_; }

private:
    Window& window_;
    int status_ = 0;
};

// The state shared by the callbacks that receive it as user data. Members are initialised in
// declaration order, so `main` must stand before `page`, which binds a reference to *main. `shell`
// is set later by run because it refers to `page` and `app`; `view` and `window` stay null until
// run builds the widgets.
struct Window {
    explicit Window(const EntryPoints& lib) : library(lib) {}
    const EntryPoints& library;
    // The GLib default context's executor, which the library's own
    // main-thread work shares.
    std::shared_ptr<platform::MainThread> main = platform::glib_main_thread();
    WebPage page{*main, *this};
    GtkApplication app{*this};
    std::unique_ptr<Shell> shell;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Set when on_drag_drop asks for the URI list and cleared by the next data that arrives. It
    // tells the shell's own request from data the web view asked for itself.
    bool dropping = false;
};

// The script text is built on the calling thread, so neither argument has to outlive the call;
// only the evaluation moves to the main thread. The event "menu-command" with the payload "new"
// ends in `.emit("menu-command","new");`. The leading `&&` test makes the script do nothing in a
// document without the host object.
void WebPage::emit(std::string_view event, const json::Value& payload) {
    std::string script = "window.__QUILLMERE_HOST__&&window.__QUILLMERE_HOST__.emit(";
    json::append_quoted(script, event);
    script += ',';
    json::append(script, payload);
    script += ");";
    main_.post([this, script = std::move(script)] {
        // Tested inside the job, on the main thread, where run sets the pointer. An event that
        // comes before the view exists is dropped, not kept.
        if (window_.view == nullptr) return;
        // No callback is given, so a script that throws goes unreported, as Page::emit promises.
        webkit_web_view_evaluate_javascript(window_.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkApplication::present_window() {
    if (window_.window != nullptr) gtk_window_present(GTK_WINDOW(window_.window));
}

// ------------------------------------------------------------ the app scheme

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as the empty path.
    auto response = assets::serve(assets::web_assets(), path ? path : "");
    if (!response) {
        GError* error = g_error_new_literal(g_quark_from_static_string("quillmere-assets"), 1,
                                            response.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = response->body.size();
    // g_bytes_new copies the body, so the stream stays valid after `response` ends with this
    // function. The stream then holds the bytes and the reply holds the stream, which is why each
    // local reference can be dropped right away.
    GBytes* bytes = g_bytes_new(response->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    const std::string media(response->media_type);
    webkit_uri_scheme_response_set_content_type(reply, media.c_str());
    webkit_uri_scheme_response_set_status(reply, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media.c_str());
    // Only some responses carry a policy; for the others the header is left out, not sent empty.
    if (response->policy) soup_message_headers_append(headers, "Content-Security-Policy", response->policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

bool app_scheme_uri(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, "quillmere://app/");
}

// ------------------------------------------------------------ the page's channel

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The answer may come long after this handler has returned, so the reply and the context are
    // held by references of their own until then.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    // Must run exactly once for each message: it drops both references taken above, so a second
    // call would use freed objects and no call would leave the page's promise open. handle_message
    // keeps to this by calling `done` once on each of its paths. The text has the form kHostScript
    // parses, {"ok":true,"value":...} or {"ok":false,"error":"..."}.
    auto answer = [reply, context](const Result<json::Value>& outcome) {
        json::Value out = json::Value::object();
        if (outcome) {
            out["ok"] = true;
            out["value"] = *outcome;
        } else {
            out["ok"] = false;
            out["error"] = outcome.error();
        }
        const std::string text = json::to_string(out);
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        g_object_unref(context);
        webkit_script_message_reply_unref(reply);
    };
    // Only the app's own page in the main view reaches the library.
    if (!app_scheme_uri(webkit_web_view_get_uri(w->view)) || !jsc_value_is_string(value)) {
        // Answered with an error instead of silence, so that the promise in the page is rejected.
        answer(err(std::string("IPC is available only to the application's page")));
        return TRUE;
    }
    // The call returns a new C string that this function has to free with g_free.
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    if (raw) {
        std::memset(raw, 0, std::strlen(raw));
        g_free(raw);
    }
    w->shell->handle_message(std::move(text), answer);
    // TRUE tells WebKit that the reply is taken care of, even if it has not been sent yet.
    return TRUE;
}

// ------------------------------------------------------------ navigation

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Targets that would open a new window are ignored whatever their URI, even one of the
        // app's own.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!app_scheme_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Other decisions, such as those on responses, are left to WebKit's default handler.
    return FALSE;
}

// Null means no view is made for a page that asks for a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ------------------------------------------------------------ drops

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) {
            // Set before the data is asked for, since on_drag_data_received ignores whatever
            // arrives while it is false.
            w->dropping = true;
            gtk_drag_get_data(widget, context, uri_list, time);
            // TRUE claims the drop; the data follows in a separate signal, and that handler has to
            // finish the drag.
            return TRUE;
        }
    }
    // A drop without a URI list, such as dragged text, goes on to the web view's own handling.
    return FALSE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
    auto* w = static_cast<Window*>(user);
    // Returning without stopping the signal lets the web view receive the data it requested.
    if (!w->dropping) return;
    w->dropping = false;
    // This handler runs before the widget class's own, so stopping here keeps the web view from
    // treating the same drop a second time.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    std::vector<std::string> paths;
    // A source may deliver nothing or report a negative length; the list then stays empty and
    // queue_open_paths returns at once.
    if (bytes != nullptr && length > 0) {
        paths = opened::uri_list_paths(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    }
    // The third argument is the delete flag: FALSE tells the source to keep its files, as the drop
    // only opens them.
    gtk_drag_finish(context, TRUE, FALSE, time);
    w->shell->queue_open_paths(paths);
}

// ------------------------------------------------------------ window events

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->shell->attempt_close("window");
    return TRUE;  // the window stays until the close protocol ends the process
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<Window*>(data)->shell->focus_gained();
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
}

gboolean on_quit_signal(gpointer data) {
    static_cast<Window*>(data)->shell->attempt_close("app");
    // GLib calls this from the main loop, not inside the signal handler, so ordinary code may run
    // here. Keeping the source lets a second signal start another attempt when the first did not
    // end the process.
    return G_SOURCE_CONTINUE;
}

// ------------------------------------------------------------ menus

struct MenuAction {
    Window* window;
    // Empty for the Edit items, which are recognised by `command` instead.
    std::string id;                          // the shell's own items
    const char* command = nullptr;  // Edit items
};

void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<MenuAction*>(data);
    Window& w = *action->window;
    // The order of the tests decides who acts: "about" and "minimize" are handled here, an item
    // with an editing command goes to the web view, and what remains goes to the Shell, which
    // closes on "quit" and forwards the other ids to the page.
    if (action->id == "about") {
        const std::string name(kProductName), version(kVersion);
        gtk_show_about_dialog(GTK_WINDOW(w.window), "program-name", name.c_str(), "version", version.c_str(),
                              "logo-icon-name", "folder-documents", nullptr);
    } else if (action->id == "minimize") {
        gtk_window_iconify(GTK_WINDOW(w.window));
    } else if (action->command != nullptr) {
        webkit_web_view_execute_editing_command(w.view, action->command);
    } else {
        w.shell->menu_chosen(action->id);
    }
}

GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accel, Window& w, const char* label, std::string id,
                    guint key = 0, GdkModifierType mods = GDK_CONTROL_MASK, const char* command = nullptr) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    // The item owns its action: the destroy function given below deletes it when the signal
    // connection goes away. A plain g_signal_connect would have no such hook.
    auto* action = new MenuAction{&w, std::move(id), command};
    g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item), action,
                          [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); }, GConnectFlags(0));
    // A key of 0, the default, means no shortcut, as for "about". The shortcut raises "activate",
    // so keyboard and mouse take the same path through on_menu_item.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// Returns the inner menu, to which items are added, and not the visible entry in the bar, which
// owns it as its submenu.
GtkWidget* add_menu(GtkWidget* bar, const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

// The underscore in a label marks the mnemonic letter. An item needs either an id that
// on_menu_item or the page knows, or an editing command with an empty id.
GtkWidget* build_menus(Window& w, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* app = add_menu(bar, "_Quillmere");
    add_item(app, accel, w, "_About Quillmere", "about");
    add_separator(app);
    add_item(app, accel, w, "_Quit Quillmere", "quit", GDK_KEY_q);
    GtkWidget* file = add_menu(bar, "_File");
    add_item(file, accel, w, "_New Scan", "new", GDK_KEY_n);
    add_item(file, accel, w, "_Open Saved Scan…", "open", GDK_KEY_o);
    // The window tries its accelerators before the focused widget sees the key, so Ctrl+C would
    // not reach the page by itself; these items hand the action to the web view as an editing
    // command.
    GtkWidget* edit = add_menu(bar, "_Edit");
    add_item(edit, accel, w, "_Undo", "", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO);
    add_item(edit, accel, w, "_Redo", "", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
             WEBKIT_EDITING_COMMAND_REDO);
    add_separator(edit);
    add_item(edit, accel, w, "Cu_t", "", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT);
    add_item(edit, accel, w, "_Copy", "", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY);
    add_item(edit, accel, w, "_Paste", "", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE);
    add_item(edit, accel, w, "Select _All", "", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    GtkWidget* window = add_menu(bar, "_Window");
    add_item(window, accel, w, "_Minimize", "minimize", GDK_KEY_m);
    return bar;
}

// Page zoom by keyboard: Ctrl with plus or minus in steps of 0.2 within 0.2
// to 10, Ctrl with zero back to 1.
gboolean zoom(GtkAccelGroup*, GObject*, guint key, GdkModifierType, gpointer data) {
    auto* w = static_cast<Window*>(data);
    double level = webkit_web_view_get_zoom_level(w->view);
    switch (key) {
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: level += kZoomStep; break;
        case GDK_KEY_minus: case GDK_KEY_KP_Subtract: level -= kZoomStep; break;
        // The keys registered in add_zoom_keys leave only the two zeros for this case.
        default: level = 1.0; break;
    }
    // Adding 0.2 again and again drifts in binary, so the level is brought back to whole tenths:
    // 0.6000000000000001 becomes 0.6.
    level = std::round(level * 10.0) / 10.0;
    // Applied after the rounding: one step down from 0.2 gives 0 and is raised to 0.2, one step up
    // from 10 gives 10.2 and is lowered to 10.
    level = std::clamp(level, kZoomMin, kZoomMax);
    webkit_web_view_set_zoom_level(w->view, level);
    return TRUE;
}

void add_zoom_keys(Window& w, GtkAccelGroup* accel) {
    // Plus and equal are both listed because they share a key on many layouts, and the number pad
    // sends key values of its own.
    for (guint key : {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_KP_Add, GDK_KEY_minus, GDK_KEY_KP_Subtract, GDK_KEY_0,
                      GDK_KEY_KP_0}) {
        // On such layouts plus needs Shift, so each key is registered with and without it: seven
        // keys give fourteen connections.
        for (GdkModifierType mods : {GDK_CONTROL_MASK, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}) {
            // The accelerator group takes over the new closure, so it is not released here; each
            // connection needs its own.
            GClosure* closure = g_cclosure_new(G_CALLBACK(zoom), &w, nullptr);
            gtk_accel_group_connect(accel, key, mods, GtkAccelFlags(0), closure);
        }
    }
}

// ------------------------------------------------------------ automation

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    // Hands the session the window's existing view and makes no new one. That view has to be
    // created as controlled by automation, which run does when it builds it.
    return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quillmere");
    webkit_application_info_set_version(info, 1, 2, 4);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Connected for each session as it starts; `data` is the Window that run gave to the context.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

void start_failed(std::string_view reason) {
    std::fprintf(stderr, "Quillmere host initialization failed: %.*s\n", static_cast<int>(reason.size()),
                 reason.data());
}

}  // namespace

// Starts everything in a fixed order: environment, GTK, the library's service, the Shell, the web
// view, the window, and last the event loop. A failure before the Window exists returns
// kStartFailed; after that point the function returns only when the loop ends. The callbacks get
// w.get() as a raw pointer, which holds because the Window is released to a static pointer and not
// destroyed.
int run(const EntryPoints& library, std::function<void(Job)> blocking, int argc, char** argv) {
    // The remote inspector serves only an automation launch on loopback;
    // otherwise no variable may open the page to another process.
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        // strcmp needs a NUL at the end; the view has one because it is made from a string
        // literal.
        if (std::strcmp(argv[i], opened::kAutomationSwitch.data()) == 0) automation = true;
    }
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    // Both are needed, the switch and a loopback server. The switch alone, or the variable alone,
    // leaves automation off.
    automation = automation && inspector != nullptr && opened::loopback_server(inspector);
    if (!automation) {
        // Removed before GTK and the web context are set up, so that WebKit does not find the
        // variables when it starts.
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }

    // May take GTK's own options out of argc and argv, so the launch paths are read from them only
    // afterwards. It also sets the process locale, which the language test below asks for.
    if (!gtk_init_check(&argc, &argv)) {
        start_failed("Cannot open display");
        return kStartFailed;
    }
    quillmere::platform::install_desktop(quillmere::platform::gtk_desktop());
    g_set_application_name(std::string(kProductName).c_str());
    g_set_prgname(std::string(kApplicationId).c_str());

    // Set-up: the library's command service first; no request before it.
    if (library.production_initialize() != 0) {
        start_failed(kInitializationRefused);
        return kStartFailed;
    }

    auto w = std::make_unique<Window>(library);
    // The Shell gets a copy of the shared pointer to the executor, so posting to the main thread
    // does not go through the Window.
    w->shell = std::make_unique<Shell>(
        library, Runtime{std::move(blocking), [main = w->main](Job job) { main->post(std::move(job)); }}, w->page,
        w->app);

    WebKitWebContext* context = webkit_web_context_new();
    // The locale gtk_init took from the environment; one without a language
    // would leave the page's number format without grouping.
    if (!language::names_language(std::setlocale(LC_CTYPE, nullptr))) {
        // The list ends with a null pointer, as WebKit expects for a string array.
        const gchar* const languages[] = {language::kDefaultLanguage, nullptr};
        webkit_web_context_set_preferred_languages(context, languages);
    }
    // Registered before the view loads kPageUri; the first page itself comes through serve_asset.
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), w.get());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the top frame gets the host object, and it is there before the page's first script
    // runs.
    WebKitUserScript* script = webkit_user_script_new(kHostScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive while nobody listens.
    g_signal_connect(content, "script-message-with-reply-received::quillmere", G_CALLBACK(on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context, the content manager and the automation flag can be given only at construction,
    // hence g_object_new with properties.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to the settings and the content manager, so the local ones
    // can go.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, std::string(kProductName).c_str());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());

    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menus = build_menus(*w, accel);
    gtk_box_pack_start(GTK_BOX(box), menus, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    add_zoom_keys(*w, accel);
    g_object_unref(accel);
    gtk_container_add(GTK_CONTAINER(w->window), box);

    // The sizes are the web view's: the menu bar sits above it in the window.
    gint bar_minimum = 0, bar = 0;
    // A hidden widget reports a preferred height of 0, so the box is shown before the menu bar is
    // measured. The window itself stays hidden until its sizes are set.
    gtk_widget_show_all(box);
    gtk_widget_get_preferred_height(menus, &bar_minimum, &bar);
    // With a menu bar 28 high the window starts at 1100 by 828 and cannot go below 360 by 508,
    // which leaves the web view its 800 and 480.
    gtk_window_set_default_size(window, kWidth, kHeight + bar);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight + bar;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

    g_object_unref(context);  // the web view holds it
    // Loaded only after the scheme, the script, the message handler and the policy handler are in
    // place, since the first page needs them all.
    webkit_web_view_load_uri(w->view, kPageUri);
    gtk_widget_show_all(w->window);
    // Keys typed right after the start go to the page and not to the menu bar.
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    library.attach_window(w->window);

    // A stop signal ignored when the program started (nohup, a shell's
    // background job) stays ignored; the others close the window.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (!platform::signal_ignored(signal)) g_unix_signal_add(signal, on_quit_signal, w.get());
    }

    // Folders and saved scans given at launch wait for the page like any
    // other opened files.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    char* cwd = g_get_current_dir();
    std::vector<std::string> launch = opened::launch_paths(arguments, cwd);
    g_free(cwd);
    if (!launch.empty()) {
        // Posted, not called, so the paths are handed over once the loop runs. The raw Shell
        // pointer stays good because the Shell lives on the heap and releasing the Window does not
        // move it.
        w->main->post([shell = w->shell.get(), launch = std::move(launch)] { shell->queue_open_paths(launch); });
    }

    // The window, and the threads still blocked in the library, end with the
    // process: kept reachable, never destroyed.
    static Window* const kept = w.release();
    // Blocks until GtkApplication::exit calls gtk_main_quit; the status stored there becomes the
    // return value.
    gtk_main();
    return kept->app.status();
}

}  // namespace quillmere::shell::production

// The window module's entry (loaded by the executable in window mode only).
extern "C" __attribute__((visibility("default"))) int quillmere_shell_window_run(
    const quillmere::shell::EntryPoints* library, int argc, char** argv) {
    // Never destroyed (a pool thread may still wait in the library when the
    // process ends), and reachable until then.
    static auto* const pool =
        new std::shared_ptr<quillmere::platform::BlockingPool>(quillmere::platform::BlockingPool::create());
    // The lambda needs no capture because `pool` is static, so the function object stays usable
    // for as long as the process runs.
    return quillmere::shell::production::run(
        *library, [](quillmere::shell::production::Job job) { (*pool)->post(std::move(job)); }, argc, argv);
}
