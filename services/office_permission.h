// Asking the system whether this process may automate Word or Excel, so
// that a consent prompt shows while the user looks at the window and not in
// the middle of a scan. One request at a time for the whole process; the
// answer is kept per application for the command service (the owner) that
// asked, until it closes.
//
//   auto& permission = NativeOfficePermission::shared();
//   auto state = permission.start(owner, NativeOfficeApplication::word, true, &NativeOfficePermission::request);
//   // "pending" at once; later:
//   permission.status(owner, NativeOfficeApplication::word);   // "granted", "denied", ...
//   permission.close(owner);                                    // forgets this owner's answers
//
// Rules kept:
// - The lock guards a few fields only; it is never held while the system
//   is asked, so the main thread never waits for a consent prompt.
// - `pending` is the gate: while a request runs every start and status of
//   every owner answers "pending". A request's id ties its completion to the
//   start that made it, so a completion never touches a later request.
// - `request` blocks until the system answers and refuses to run on the
//   main thread. On Linux no Office runs, so it answers "notRunning".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/office_host.h"
#include "services/native_office.h"

namespace quillmere::production {

class NativeOfficePermission {
public:
    enum class State : std::uint8_t { pending, granted, denied, notRunning, unavailable };
    // "pending", "granted", "denied", "notRunning", "unavailable".
    static std::string_view raw(State state);

    using Request = std::function<State(NativeOfficeApplication)>;
    using Work = std::function<void()>;
    using Dispatch = std::function<void(Work)>;

    NativeOfficePermission() = default;
    static NativeOfficePermission& shared();

    // Begins one request unless one runs; answers at once.
    State start(const std::string& owner, NativeOfficeApplication application, bool supported, Request request,
                Dispatch dispatch = defaultDispatch());
    State status(const std::string& owner, NativeOfficeApplication application) const;
    void close(const std::string& owner);
    // A request is running.
    bool pending() const;

    // Runs the work on a detached background thread.
    static Dispatch defaultDispatch();

    // Asks the system about the one running instance of the application
    // (the process's Office layer; refused on the main thread).
    static State request(NativeOfficeApplication application);
    static State request(platform::OfficeHost& host, NativeOfficeApplication application, bool onMainThread);

private:
    struct Pending {
        std::string id;
        std::string owner;
        NativeOfficeApplication application;
    };
    mutable std::mutex lock_;
    std::optional<Pending> pending_;
    std::map<NativeOfficeApplication, State> results_;
    std::optional<std::string> owner_;
};

}  // namespace quillmere::production
