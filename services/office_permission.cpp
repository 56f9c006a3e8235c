// The automation-permission request and its per-owner answers.
#include "services/office_permission.h"

#include <thread>

#include "base/uuid.h"
#include "platform/main_thread.h"
#include "services/office_events.h"
#include "services/office_install.h"

namespace quillmere::production {

std::string_view NativeOfficePermission::raw(State state) {
    switch (state) {
        case State::pending: return "pending";
        case State::granted: return "granted";
        case State::denied: return "denied";
        case State::notRunning: return "notRunning";
        // Leaves the switch for the shared return below, which also answers for a value outside
        // the enumeration.
        case State::unavailable: break;
    }
    return "unavailable";
}

NativeOfficePermission& NativeOfficePermission::shared() {
    // Never deleted, because work on a detached thread holds a raw pointer to this object and may
    // finish late.
    static NativeOfficePermission* const instance = new NativeOfficePermission();
    return *instance;
}

NativeOfficePermission::Dispatch NativeOfficePermission::defaultDispatch() {
    return [](Work work) { std::thread(std::move(work)).detach(); };
}

NativeOfficePermission::State NativeOfficePermission::status(const std::string& owner,
                                                             NativeOfficeApplication application) const {
    std::lock_guard<std::mutex> held(lock_);
    // Comes before the owner check: while one request is out, every owner and either application
    // reads "pending".
    if (pending_) return State::pending;
    if (!owner_ || *owner_ != owner) return State::unavailable;
    auto found = results_.find(application);
    return found == results_.end() ? State::unavailable : found->second;
}

bool NativeOfficePermission::pending() const {
    std::lock_guard<std::mutex> held(lock_);
    return pending_.has_value();
}

void NativeOfficePermission::close(const std::string& owner) {
    std::lock_guard<std::mutex> held(lock_);
    // Leaves pending_ alone. A request still running goes on blocking new ones, and its answer is
    // dropped on arrival because the owner is gone.
    if (owner_ && *owner_ == owner) {
        owner_.reset();
        results_.clear();
    }
}

NativeOfficePermission::State NativeOfficePermission::start(const std::string& owner,
                                                            NativeOfficeApplication application, bool supported,
                                                            Request request, Dispatch dispatch) {
    const std::string id = uuid::v4();
    {
        std::unique_lock<std::mutex> held(lock_);
        if (!supported) return State::unavailable;
        if (pending_) {
            held.unlock();
            held.lock();
            return pending_ ? State::pending : State::unavailable;
        }
        // A new owner must not see the previous owner's answers. The same owner keeps the other
        // application's: a granted Word stays granted while Excel is asked.
        if (!owner_ || *owner_ != owner) results_.clear();
        owner_ = owner;
        pending_ = Pending{id, owner, application};
        results_[application] = State::pending;
    }
    // Dispatched after the lock is released, since the work takes lock_ itself and a dispatch that
    // runs it at once would otherwise deadlock.
    dispatch([this, id, owner, application, request = std::move(request)] {
        State answer = request ? request(application) : State::unavailable;
        // A finished request may not store "pending", which would then stay with no request left
        // to replace it.
        if (answer == State::pending) answer = State::unavailable;
        std::lock_guard<std::mutex> held(lock_);
        // The identifier ties the answer to its own request, so work that ends late cannot clear a
        // different one.
        if (!pending_ || pending_->id != id) return;
        pending_.reset();
        if (owner_ && *owner_ == owner) results_[application] = answer;
    });
    return State::pending;
}

NativeOfficePermission::State NativeOfficePermission::request(NativeOfficeApplication application) {
    return request(NativeOfficeRegistration::process().host(), application, platform::is_process_main_thread());
}

NativeOfficePermission::State NativeOfficePermission::request(platform::OfficeHost& host,
                                                              NativeOfficeApplication application, bool onMainThread) {
    if (onMainThread) return State::unavailable;
    const auto instances = host.running(bundleIdentifier(application));
    if (instances.empty()) return State::notRunning;
    // With two running instances it would be unclear which one the permission concerns, so only a
    // single live one is accepted; none at all was answered as "notRunning" above.
    if (instances.size() != 1 || instances.front().terminated) return State::unavailable;
    const platform::RunningOffice found = instances.front();
    WordAppleEvents events(host, application, ConnectTrace{}, found);
    // This control never reports a stop or an expired deadline, so it sets no time limit on the
    // connection.
    const NativeOfficeControl always = [] { return NativeOfficeControlState::running(UINT64_MAX); };
    if (!events.connect(always)) return State::unavailable;
    // The application may have quit while the connection was being made, so it is looked at again
    // before its process identifier is used.
    if (host.refreshed(found).terminated) return State::notRunning;
    if (found.pid <= 0) return State::unavailable;
    switch (host.automationPermission(found.pid, true)) {
        case 0: return State::granted;
        case -1743: return State::denied;
        case platform::kProcessNotFound: return State::notRunning;
        // Codes not listed here become "unavailable", so a failed query is not reported as the
        // user's refusal.
        default: return State::unavailable;
    }
}

}  // namespace quillmere::production
