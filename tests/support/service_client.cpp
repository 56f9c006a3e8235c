/*
 * Turns two callback-driven calls into blocking ones: the caller sleeps on a condition variable
 * until another piece of code stores the answer in its stack frame.
 */
#include "support/service_client.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "services/entry_points.h"

namespace quillmere::testing {

std::string service_request(const std::string& text) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> reply;
    } wait;
    quillmere_apple_request(text.c_str(), &wait, [](void* context, const char* reply) {
        auto* w = static_cast<Wait*>(context);
        std::lock_guard lock(w->mutex);
        w->reply = reply;
        // Notified while the lock is held, so the waiter cannot return and destroy done before
        // this call is through with it.
        w->done.notify_all();
    });
    std::unique_lock lock(wait.mutex);
    wait.done.wait(lock, [&] { return wait.reply.has_value(); });
    return *wait.reply;
}

int on_main_thread(std::function<int()> fn) {
    struct Call {
        std::function<int()> fn;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<int> result;
    } call{std::move(fn), {}, {}, {}};
    // Calling this on the main thread would deadlock, as the wait below would block the loop that
    // runs the callback.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            const int r = c->fn();
            std::lock_guard lock(c->mutex);
            c->result = r;
            c->done.notify_all();
            // Removing the source keeps it from running again on a call that is gone.
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.done.wait(lock, [&] { return call.result.has_value(); });
    return *call.result;
}

}  // namespace quillmere::testing
