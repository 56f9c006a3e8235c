/*
 * Carries out the page's commands and the close protocol between the library and the page. A
 * message is checked on the calling thread, its request runs on the blocking pool, and the reply
 * is posted back to the main thread. Closing first asks the library with "prepare_close", then
 * either closes the workspace or leaves the decision to the page through "active-close". The jobs
 * capture `this`, so the Shell must outlive every job it has posted.
 */
#include "production/shell.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/encoding.h"
#include "base/paths.h"
#include "bridge/request.h"

namespace quillmere::shell::production {

namespace {

constexpr std::string_view kCommand = "apple_service";
// The open list's item of a path that is not UTF-8 (the library's own key).
constexpr std::string_view kNotUtf8Key = "notUtf8";

void standard_error(std::string_view line) {
    // The view need not end in a NUL, so its length goes along as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// The text of a page message, wiped when it ends.
struct WipedMessage {
    std::string& text;
    ~WipedMessage() { bridge::wipe_text(text); }
};

// The same for the parsed tree: it runs on each return of handle_message, the refusals included.
struct WipedTree {
    json::Value& tree;
    ~WipedTree() { bridge::wipe(tree); }
};

// One library request on the blocking pool, whatever it throws.
Result<json::Value> guarded(const EntryPoints& library, std::string_view command, json::Value args) {
    // An exception must not leave the pool job, or the reply would never be posted; it becomes an
    // error result like a refusal by the library.
    try {
        return bridge::request(library, command, std::move(args));
    } catch (const std::exception& e) {
        return err(std::string("native request task failed: ") + e.what());
    } catch (...) {
        return err(std::string("native request task failed"));
    }
}

}  // namespace

Shell::Shell(const EntryPoints& library, Runtime runtime, Page& page, Application& app, Diagnostics diagnostics)
    : library_(library),
      runtime_(std::move(runtime)),
      page_(page),
      app_(app),
      diagnostics_(diagnostics ? std::move(diagnostics) : Diagnostics(standard_error)) {}

void Shell::handle_message(std::string text, Done done) {
    json::Value message;
    {
        // The inner block ends the raw text as soon as the tree exists, and a failed parse passes
        // through the same destructor.
        WipedMessage wiped{text};
        auto parsed = json::parse(text, json::Limits{.max_bytes = kMaxMessageBytes, .recursion_limit = kMaxMessageDepth});
        if (!parsed) {
            done(err(parsed.error().to_string()));
            return;
        }
        message = std::move(*parsed);
    }
    WipedTree wiped{message};
    const json::Value* cmd = message.get("cmd");
    if (!message.is_object() || cmd == nullptr || !cmd->is_string()) {
        done(err(std::string("invalid IPC message: expected an object with a string `cmd`")));
        return;
    }
    if (*cmd->as_string() != kCommand) {
        done(err("command " + *cmd->as_string() + " not found"));
        return;
    }
    json::Value* payload = message.get("payload");
    json::Value* command = payload ? payload->get("command") : nullptr;
    if (command == nullptr || !command->is_string()) {
        done(err(std::string("invalid args `command` for command `apple_service`: expected a string")));
        return;
    }
    json::Value* args = payload->get("args");
    if (args == nullptr) {
        done(err(std::string("invalid args `args` for command `apple_service`: missing value")));
        return;
    }
    // The command is copied and the arguments are moved out, so the request does not depend on
    // `message`, which ends with this call.
    apple_service(*command->as_string(), std::move(*args), std::move(done));
}

void Shell::apple_service(std::string command, json::Value args, Done done) {
    if (command == "stop_and_close") {
        bridge::wipe(args);
        // close() waits for the library, so it runs on the pool; on success the page gets null as
        // the value.
        runtime_.blocking([this, done = std::move(done)] {
            Result<void> closed = close();
            Result<json::Value> outcome = closed ? Result<json::Value>(json::Value(nullptr))
                                                 : Result<json::Value>(err(closed.error()));
            runtime_.main([done, outcome] { done(outcome); });
        });
        return;
    }
    // Worked out before the capture below moves `command` away. This one command raises no
    // "native-open" after its request.
    const bool takes_opens = command == "take_open_requests";
    runtime_.blocking([this, command = std::move(command), args = std::move(args), done = std::move(done),
                       takes_opens]() mutable {
        Result<json::Value> outcome = guarded(library_, command, std::move(args));
        bridge::wipe(args);
        // Whatever the outcome, the page learns of waiting opens first.
        if (!takes_opens) emit_if_opens_wait();
        runtime_.main([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
    });
}

void Shell::emit_if_opens_wait() {
    if (library_.pending_opens() != 0) page_.emit("native-open", json::Value(nullptr));
}

void Shell::attempt_close(std::string origin) {
    runtime_.blocking([this, origin = std::move(origin)] {
        Result<json::Value> outcome = guarded(library_, "prepare_close", json::Value::object());
        // The reply false means the workspace can be closed at once; true leaves it open and the
        // page is told.
        if (outcome && outcome->is_bool()) {
            if (!*outcome->as_bool()) {
                if (Result<void> closed = close(); !closed) diagnostics_("Native cleanup: " + closed.error());
                return;
            }
        } else if (!outcome) {
            diagnostics_("Native close preparation: error: " + outcome.error());
        } else {
            diagnostics_("Native close preparation: unexpected value: " + json::to_string(*outcome));
        }
        // Reached on true, on an error and on a value that is not a boolean, so a failed
        // preparation never closes the workspace by itself.
        page_.emit("active-close", json::Value(origin));
    });
}

Result<void> Shell::close() {
    // The exchange lets one caller through; a second close during or after the first returns
    // success without another request.
    if (closing_.exchange(true)) return {};
    Result<json::Value> reply = guarded(library_, "close_workspace", json::Value::object());
    if (reply) {
        runtime_.main([this] { app_.exit(0); });
        return {};
    }
    // Cleared only on failure, so that a later attempt can send the request again.
    closing_.store(false);
    return err(std::move(reply.error()));
}

void Shell::queue_open_paths(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    json::Value list = json::Value::array();
    for (const std::string& path : paths) {
        if (encoding::valid_utf8(path)) {
            list.push_back(path);
            continue;
        }
        // JSON text cannot carry it: the library refuses it by the name shown.
        json::Value shown = json::Value::object();
        shown[kNotUtf8Key] = paths::to_utf8_lossy(path);
        list.push_back(std::move(shown));
    }
    // One good and one bad path give ["/home/me/Docs",{"notUtf8":"..."}], in the order they came.
    const std::string text = json::to_string(list);
    library_.open_paths(text.c_str());
    // Sent after the library has the list, so a page that asks at once finds the paths waiting.
    page_.emit("native-open", json::Value(nullptr));
    app_.present_window();
}

void Shell::menu_chosen(std::string_view id) {
    if (id == "quit") {
        attempt_close("app");
        return;
    }
    page_.emit("menu-command", json::Value(id));
}

void Shell::focus_gained() { page_.emit("workspace-foreground", json::Value(nullptr)); }

}  // namespace quillmere::shell::production
