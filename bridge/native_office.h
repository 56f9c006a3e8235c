// The seam between the engine's render client and the native render
// service: the C entry points through which the service registers its
// render callback once per process and polls the stop state of the document
// it renders, and the provider that turns one render into one call of that
// callback.
//
//   // The service, once at process start (a second call returns -1):
//   int32_t rc = quillmere_office_register(&render_callback, scratch, scratch_length);
//   // Inside render_callback(request, length, control, reply, capacity):
//   while (rendering) {
//       if (quillmere_office_control_state(control) != 0) return answer_stopped();
//       wait_at_most(quillmere_office_remaining_ms(control));
//   }
//
// Rules kept:
// - Nothing escapes an entry point: they are noexcept, and an exception
//   inside one ends the process.
// - The control pointer a callback receives is the document's work control,
//   valid only while that callback runs. The control entry points answer
//   for the control of the callback in flight and for nothing else: any
//   other pointer (null, stale, foreign) gives 3 ("stopped") and 0
//   milliseconds, and a callback's return waits for the polls in progress.
// - The request is compact JSON without a terminating zero byte; the reply
//   buffer holds 65,536 zero bytes; a result outside 1 to 65,536 or an
//   unreadable reply is an unconfirmed clean-up. A request longer than the
//   service reads (32,768 bytes) is refused before the call.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QUILLMERE_OFFICE_NOEXCEPT noexcept
#else
#define QUILLMERE_OFFICE_NOEXCEPT
#endif

// The render callback: the request bytes and length, the Office render
// control, the reply buffer and its capacity. Returns the reply's length.
typedef int64_t (*quillmere_office_render_callback)(const uint8_t* request, uint64_t request_length,
                                                    void* control, uint8_t* reply, uint64_t reply_capacity);

// 0 registered; -1 refused (null callback or scratch, a scratch length
// outside 1..8192, scratch bytes not UTF-8, a scratch folder refused, or a
// provider already registered in this process).
__attribute__((visibility("default"))) int32_t quillmere_office_register(quillmere_office_render_callback callback,
                                                                         const uint8_t* scratch,
                                                                         uint64_t scratch_length)
    QUILLMERE_OFFICE_NOEXCEPT;

// 0 go on, 1 cancelled, 2 deadline passed, 3 stopped (resource limit, or
// not the control of the callback in flight).
__attribute__((visibility("default"))) int32_t quillmere_office_control_state(const void* control)
    QUILLMERE_OFFICE_NOEXCEPT;

// Milliseconds left before the document's deadline (rounded down); 2^64 - 1
// without a deadline; 0 when stopped or not the control of the callback in
// flight.
__attribute__((visibility("default"))) uint64_t quillmere_office_remaining_ms(const void* control)
    QUILLMERE_OFFICE_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

#include "office_render.h"

namespace quillmere::native_office {

inline constexpr std::size_t kMaxScratchBytes = 8192;

// The provider of a registered callback: one render is one call.
class NativeProvider final : public office_render::LocalOfficeLayoutProvider {
public:
    explicit NativeProvider(quillmere_office_render_callback callback) : callback_(callback) {}

    // Writes the request (a path that is not UTF-8: failed Unsupported
    // "Local Office request could not be encoded"; a request over 32,768
    // bytes: failed Unsupported "Local Office request exceeds 32768 bytes";
    // no call either way), calls the callback with `work` as the control
    // and reads the reply (anything unusable: cleanup pending "Local Office
    // returned an invalid ownership result" with null ownership).
    office_render::OfficeRenderOutcome render(const office_render::RenderRequest& request,
                                              const control::WorkControl& work) override;

private:
    quillmere_office_render_callback callback_;
};

}  // namespace quillmere::native_office

#endif  // __cplusplus
