/*
 * Carries a render request to the registered C callback and reads its reply, while the callback's
 * side may poll the stop state of that work. The render publishes its control in a process-wide
 * atomic pointer for the length of the call. The polling entry points compare the pointer they are
 * given with the published one and dereference only the latter. A counter of running polls holds
 * the render back until none of them can still be using the control.
 */
#include "bridge/native_office.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "control.h"

namespace quillmere::native_office {

namespace {

// The control of the callback in flight, and the polls reading it.
std::atomic<const control::WorkControl*> g_in_flight{nullptr};
std::atomic<std::uint64_t> g_polls{0};

// Marks `work` as the control of the callback in flight for its lifetime.
// One callback runs at a time in a process; a second waits for the first.
// Its end waits for the polls that may still read the control.
class InFlight {
public:
    explicit InFlight(const control::WorkControl& work) {
        const control::WorkControl* expected = nullptr;
        // A failed exchange writes the pointer it found into `expected`. Without the reset to
        // null, the next try would match the other render's control and replace it while that
        // callback still runs.
        while (!g_in_flight.compare_exchange_weak(expected, &work)) {
            expected = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~InFlight() {
        // The pointer is cleared before the wait: a poll that counts itself in later loads null,
        // and one that loaded the control earlier is already in the count. Waiting first would let
        // a new poll slip in between.
        g_in_flight.store(nullptr);
        while (g_polls.load() != 0) std::this_thread::yield();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// `read` applied to the control when it is the one in flight, else `other`.
template <class T, class F>
T with_control(const void* control, T other, F read) {
    // Counting in must come before the load, or the destructor could see zero polls while this one
    // holds a pointer to a control about to go.
    g_polls.fetch_add(1);
    const auto* in_flight = g_in_flight.load();
    T result = other;
    if (control != nullptr && control == in_flight) result = read(*in_flight);
    g_polls.fetch_sub(1);
    return result;
}

}  // namespace

office_render::OfficeRenderOutcome NativeProvider::render(const office_render::RenderRequest& request,
                                                          const control::WorkControl& work) {
    using office_render::OfficeRenderOutcome;
    auto text = office_render::write_request(request);
    if (!text)
        return OfficeRenderOutcome::failed(scan::Status::Unsupported, std::string(office_render::msg::kRequestNotEncoded));
    if (text->size() > office_render::kMaxRequestBytes)
        return OfficeRenderOutcome::failed(scan::Status::Unsupported, std::string(office_render::msg::kRequestTooLarge));

    std::vector<std::uint8_t> reply(office_render::kReplyCapacity, 0);
    std::int64_t length = 0;
    {
        InFlight in_flight(work);
        // The braces end the in-flight mark as soon as the callback returns, so the next render
        // need not wait for this reply to be parsed.
        length = callback_(reinterpret_cast<const std::uint8_t*>(text->data()), text->size(),
                           const_cast<control::WorkControl*>(&work), reply.data(), reply.size());
    }
    // The signed test comes first, since a negative length would turn into a huge unsigned one.
    // With 65,536 bytes of capacity, 0 and 65,537 both fall through to the clean-up outcome.
    if (length >= 1 && static_cast<std::uint64_t>(length) <= reply.size()) {
        auto read = office_render::read_reply(
            std::string_view(reinterpret_cast<const char*>(reply.data()), static_cast<std::size_t>(length)));
        if (read) return std::move(read).value();
    }
    return OfficeRenderOutcome::cleanup_pending(std::string(office_render::msg::kInvalidOwnershipResult));
}

}  // namespace quillmere::native_office

using namespace quillmere;

extern "C" int32_t quillmere_office_register(quillmere_office_render_callback callback, const uint8_t* scratch,
                                             uint64_t scratch_length) noexcept {
    if (callback == nullptr || scratch == nullptr || scratch_length < 1 ||
        scratch_length > native_office::kMaxScratchBytes)
        return -1;
    const std::string text(reinterpret_cast<const char*>(scratch), static_cast<std::size_t>(scratch_length));
    // A value from validate_utf8 means the bytes were refused; an empty result lets the
    // registration go on.
    if (paths::validate_utf8(text)) return -1;
    auto registered = office_render::register_provider(std::make_shared<native_office::NativeProvider>(callback),
                                                       std::filesystem::path(text));
    return registered ? 0 : -1;
}

extern "C" int32_t quillmere_office_control_state(const void* control) noexcept {
    return native_office::with_control<std::int32_t>(control, 3, [](const control::WorkControl& work) {
        const auto status = work.check();
        if (!status) return 0;
        if (*status == scan::Status::Cancelled) return 1;
        if (*status == scan::Status::Timeout) return 2;
        return 3;
    });
}

extern "C" uint64_t quillmere_office_remaining_ms(const void* control) noexcept {
    return native_office::with_control<std::uint64_t>(control, 0, [](const control::WorkControl& work) -> std::uint64_t {
        // Two layers: an empty outer value means stopped and gives 0, an empty inner one means no
        // deadline and gives the maximum.
        const auto left = work.remaining();
        if (!left) return 0;
        if (!*left) return std::numeric_limits<std::uint64_t>::max();
        const control::Duration d = **left;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Tested before multiplying, so that the product cannot wrap. The sum needs its own test
        // below, as up to 999 ms may be added to a product already near the limit. For example, 2
        // s and 345,678,901 ns give 2000 + 345 = 2345.
        if (d.secs > kMax / 1000) return kMax;
        const std::uint64_t ms = d.secs * 1000;
        const std::uint64_t extra = d.nanos / 1000000;
        return ms > kMax - extra ? kMax : ms + extra;
    });
}
