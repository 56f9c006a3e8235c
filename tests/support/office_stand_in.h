// A stand-in for the native render service, for tests and benchmarks: a C
// render callback that keeps the service's side of the contract (the -1
// rules, the 32,768-byte request bound, the refusals of a request with
// their texts, one reply with sorted keys and "/" written as "\/") and is
// scripted per test. It writes its PDF with the PDF writer and never
// claims a Word or Excel identity.
//
//   testing::StandInScript script;
//   script.pdf_pages = 3;
//   script.during = [&](const testing::StandInCall& call, void* control) { latch.wait(control); };
//   testing::set_stand_in(std::move(script));
//   auto provider = std::make_shared<native_office::NativeProvider>(&quillmere_test_office_stand_in);
//
// The script is process-wide (a C callback has no context); calls are
// recorded in arrival order. While it "renders" the stand-in polls both
// control entry points; a stop they report is answered as a failed render
// with the stop's status.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillmere::testing {

// What the stand-in answers once a request passes its checks.
enum class StandInAnswer : std::uint8_t { Complete, NativePages, Failed, CleanupPending, Raw };

// One call as the stand-in saw it.
struct StandInCall {
    std::string request;                  // the request bytes
    json::Value parsed;                   // the request (null when not JSON)
    std::filesystem::path input;          // "input", "output_pdf", "scratch" (empty when absent)
    std::filesystem::path output_pdf;
    std::filesystem::path scratch;
    std::int32_t control_state = -1;      // quillmere_office_control_state at entry
    std::uint64_t remaining_ms = 0;       // quillmere_office_remaining_ms at entry
};

struct StandInScript {
    bool installed = true;  // false: every call returns -1
    StandInAnswer answer = StandInAnswer::Complete;
    // Complete: a PDF of `pdf_pages` pages is written at "output_pdf", unless
    // `write_output` is set (it then makes whatever stands there, or nothing).
    std::size_t pdf_pages = 1;
    std::function<void(const std::filesystem::path& output_pdf)> write_output;
    // When not empty, every PDF written is also copied here as "{n}.pdf" (n from 1).
    std::filesystem::path keep_pdfs;
    std::uint64_t native_pages = 1;                   // NativePages
    std::string status = "unsupported";               // Failed
    std::string reason = "Stand-in render refused";  // Failed, CleanupPending
    json::Value ownership;                            // CleanupPending
    std::vector<std::string> limitations;             // the receipt's
    std::optional<json::Value> applied_policy;        // default: the request's policy
    std::string raw;                                  // Raw: the reply bytes (at most the capacity is copied)
    std::optional<std::int64_t> length;               // Raw: the length returned (default: raw's)
    // Runs after the request checks and before the answer: latches, folder
    // swaps, touching the source.
    std::function<void(const StandInCall& call, void* control)> during;
};

// Replaces the script and forgets the calls.
void set_stand_in(StandInScript script);
// The calls so far, oldest first.
std::vector<StandInCall> stand_in_calls();

// The context every receipt of the stand-in carries.
json::Value stand_in_context();

// A latch for `during` hooks: wait() blocks until open() or until the
// control reports a stop (false then), polling the control every millisecond.
class StandInLatch {
public:
    void open();
    bool wait(void* control);
    // True once a call is waiting on the latch (or has passed it).
    bool reached() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    bool reached_ = false;
};

}  // namespace quillmere::testing

// The render callback of the stand-in.
extern "C" std::int64_t quillmere_test_office_stand_in(const std::uint8_t* request, std::uint64_t request_length,
                                                       void* control, std::uint8_t* reply,
                                                       std::uint64_t reply_capacity);
