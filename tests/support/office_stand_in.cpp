/*
 * Plays the native Office renderer in-process for tests, driven by a script instead of a real
 * application. set_stand_in() stores the script, the extern "C" entry point copies it, records the
 * call, checks the request and writes a JSON reply into the caller's buffer, and stand_in_calls()
 * returns what was recorded. Script, calls and the PDF counter share one mutex, which is released
 * before script callbacks run and before an answer is made. StandInLatch lets a test hold a thread
 * at a known point until it is opened or the control reports a stop.
 */
#include "support/office_stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "bridge/native_office.h"
#include "support/pdf_writer.h"

namespace quillmere::testing {

namespace {

constexpr std::uint64_t kMaxRequest = 32768;
constexpr std::uint64_t kMaxInputBytes = 67108864;
constexpr std::uint64_t kMaxPdf = 268435456;

constexpr std::string_view kInvalidRequest = "Invalid local Word request";
constexpr std::string_view kInvalidWordPolicy = "Invalid local Word policy";
constexpr std::string_view kInvalidSheets =
    "Excel supports visible worksheets or one physical named worksheet with saved print areas";
constexpr std::string_view kUnownedCopy = "Use a unique owned Office copy and fresh PDF in private scratch";

// The mutex guards all the other members; code outside this struct works on copies taken under the
// lock.
struct State {
    std::mutex mutex;
    StandInScript script;
    std::vector<StandInCall> calls;
    std::size_t pdfs_kept = 0;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
State& state() {
    static State s;
    return s;
}

json::Value reply(std::string_view state_name) {
    json::Value v = json::Value::object();
    v["state"] = state_name;
    return v;
}

json::Value failed(std::string_view status, std::string_view reason) {
    json::Value v = reply("failed");
    v["status"] = status;
    v["reason"] = reason;
    return v;
}

// Returns null both for an absent member and for one that is not a string, so the checks below
// treat the two alike. The pointer refers into the request and lives only as long as it does.
const std::string* text_member(const json::Value& request, std::string_view key) {
    const json::Value* v = request.get(key);
    return v ? v->as_string() : nullptr;
}

bool absolute_text(const std::string* path) {
    return path && !path->empty() && (*path)[0] == '/' && path->find('\0') == std::string::npos &&
           path->find('\n') == std::string::npos;
}

bool lower_hex64(const std::string* text) {
    if (!text || text->size() != 64) return false;
    for (char c : *text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The name "Quillmere-{uuid}.{extension}" with an extension of the route.
bool owned_copy_name(const std::filesystem::path& input, bool spreadsheet) {
    // The prefix has 10 characters and the UUID 36, so the dot must be at index 46 and the
    // extension starts at 47. The length test comes first to keep the substr and index calls
    // within the name.
    const std::string name = input.filename().native();
    constexpr std::string_view kPrefix = "Quillmere-";
    if (name.rfind(kPrefix, 0) != 0 || name.size() < kPrefix.size() + 37) return false;
    if (!uuid::is_valid(std::string_view(name).substr(kPrefix.size(), 36)) || name[kPrefix.size() + 36] != '.')
        return false;
    const std::string extension = name.substr(kPrefix.size() + 37);
    return spreadsheet ? extension == "xlsx" : (extension == "doc" || extension == "docx");
}

// The service's refusals, in its order; none when the request is served.
std::optional<std::string_view> refusal(const json::Value& request) {
    const std::string* input = text_member(request, "input");
    const std::string* output = text_member(request, "output_pdf");
    const std::string* scratch = text_member(request, "scratch");
    const json::Value* max = request.get("max_pdf_bytes");
    // A missing limit, or one that as_u64 does not yield, becomes 0 and so fails the range test of
    // 1 to 268435456.
    const std::uint64_t max_bytes = max ? max->as_u64().value_or(0) : 0;  // 0 is refused below
    if (!absolute_text(input) || !absolute_text(output) || !absolute_text(scratch) ||
        !lower_hex64(text_member(request, "source_sha256")) || max_bytes < 1 || max_bytes > kMaxPdf)
        return kInvalidRequest;

    const json::Value* policy = request.get("policy");
    const std::string* kind = policy ? text_member(*policy, "kind") : nullptr;
    const bool spreadsheet = kind && *kind == "spreadsheet";
    if (!spreadsheet) {
        // A Word policy must consist of kind alone, so one further member is enough for refusal. A
        // missing policy also ends here, since it cannot name the spreadsheet kind.
        if (!kind || *kind != "wordCurrentPrintSettings" || policy->size() != 1) return kInvalidWordPolicy;
    } else {
        const json::Value* sheets = policy->get("sheets");
        const std::string* sheets_kind = sheets ? text_member(*sheets, "kind") : nullptr;
        bool ok = sheets_kind && *sheets_kind == "visible";
        if (sheets_kind && *sheets_kind == "named") {
            const json::Value* names = sheets->get("names");
            const json::Value* first = names ? names->at(0) : nullptr;
            const std::string* name = first ? first->as_string() : nullptr;
            // Exactly one name of 1 to 1024 bytes is accepted; an array of two fails even if its
            // first name is good.
            ok = names && names->size() == 1 && name && !name->empty() && name->size() <= 1024;
        }
        const std::string* areas = text_member(*policy, "printAreas");
        if (!ok || !areas || *areas != "savedPrintAreasOrNativePrintRange") return kInvalidSheets;
    }

    const std::filesystem::path in(*input), out(*output), folder(*scratch);
    struct stat st {};
    // lstat does not follow links, so a dangling symlink at the output path counts as existing.
    // Only ENOENT proves the path free; other errors leave the output refused.
    const bool fresh_output = ::lstat(out.c_str(), &st) != 0 && errno == ENOENT;
    // A symlink is not a regular file under lstat, so a linked input is refused whatever it points
    // to.
    const bool input_ok = ::lstat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          static_cast<std::uint64_t>(st.st_size) <= kMaxInputBytes;
    // The folder comparison is textual by path element: with input /s/a.docx, a scratch of /s
    // matches but /s/ does not.
    if (in.parent_path() != folder || out.parent_path() != folder || out.extension() != ".pdf" || !fresh_output ||
        !owned_copy_name(in, spreadsheet) || !input_ok)
        return kUnownedCopy;
    return std::nullopt;
}

// Called only with a nonzero control state; codes other than 1 and 2 are reported as a resource
// limit.
std::string_view stop_status(std::int32_t code) {
    switch (code) {
        case 1: return "cancelled";
        case 2: return "timeout";
        default: return "resourceLimit";
    }
}

json::Value receipt(const StandInScript& script, const json::Value& request) {
    json::Value v = json::Value::object();
    v["context"] = stand_in_context();
    // Without a scripted policy the request's own is echoed. The dereference relies on refusal()
    // having required a policy before any answer is made.
    v["appliedPolicy"] = script.applied_policy ? *script.applied_policy : *request.get("policy");
    json::Value limitations = json::Value::array();
    for (const auto& l : script.limitations) limitations.push_back(l);
    v["limitations"] = std::move(limitations);
    return v;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The answer of a served request, as sorted-key JSON (or the raw bytes).
std::string answer(const StandInScript& script, const StandInCall& call) {
    // Raw bytes bypass JSON entirely, which is why the Raw case in the switch below has nothing to
    // do.
    if (script.answer == StandInAnswer::Raw) return script.raw;
    json::Value v;
    switch (script.answer) {
        case StandInAnswer::Complete: {
            if (script.write_output) {
                script.write_output(call.output_pdf);
            } else {
                write_file(call.output_pdf, pdf_simple(script.pdf_pages));
            }
            if (!script.keep_pdfs.empty()) {
                std::size_t n = 0;
                {
                    // Only the counter needs the lock; each call takes its own number, starting at
                    // 1, and copies outside the lock. A failed copy is ignored and does not change
                    // the reply.
                    std::lock_guard lock(state().mutex);
                    n = ++state().pdfs_kept;
                }
                std::error_code ec;
                std::filesystem::copy_file(call.output_pdf, script.keep_pdfs / (std::to_string(n) + ".pdf"), ec);
            }
            // A complete reply carries the receipt members at its top level, whereas nativePages
            // nests them under receipt.
            v = receipt(script, call.parsed);
            v["state"] = "complete";
            break;
        }
        case StandInAnswer::NativePages:
            v = reply("nativePages");
            v["pages"] = script.native_pages;
            v["receipt"] = receipt(script, call.parsed);
            v["statistic"] = "wordRepaginatedPages";
            break;
        case StandInAnswer::Failed: v = failed(script.status, script.reason); break;
        case StandInAnswer::CleanupPending:
            v = reply("cleanupPending");
            v["reason"] = script.reason;
            v["ownership"] = script.ownership;
            break;
        case StandInAnswer::Raw: break;
    }
    return json::to_string(v, json::WriteOptions{.escape_slash = true});
}

}  // namespace

// Clearing the calls and the counter with the script starts each setup afresh. A call already
// running keeps the script copy it took.
void set_stand_in(StandInScript script) {
    std::lock_guard lock(state().mutex);
    state().script = std::move(script);
    state().calls.clear();
    state().pdfs_kept = 0;
}

std::vector<StandInCall> stand_in_calls() {
    std::lock_guard lock(state().mutex);
    return state().calls;
}

// The digests are taken from fixed strings, so they are the same on every run and tests can
// compare against them.
json::Value stand_in_context() {
    json::Value v = json::Value::object();
    v["rendererId"] = "quillmere-test-stand-in";
    v["rendererVersion"] = "Stand-in 1";
    v["rendererExecutableSha256"] = sha256::to_hex_lower(sha256::digest("quillmere test stand-in"));
    v["fontPolicyId"] = "stand-in-fonts";
    v["fontContextSha256"] = sha256::to_hex_lower(sha256::digest("stand-in fonts"));
    v["layoutPolicyId"] = "stand-in-layout";
    return v;
}

void StandInLatch::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
}

// Returns true once the latch is open and false when the control reports a stop. An already open
// latch returns true without asking the control.
bool StandInLatch::wait(void* control) {
    std::unique_lock lock(mutex_);
    // Set and announced before blocking, so that another thread can see through reached() that
    // this one has arrived.
    reached_ = true;
    wake_.notify_all();
    while (!open_) {
        // The control is queried with the mutex released, so open() and reached() are not held up
        // by that call.
        lock.unlock();
        const bool stopped = quillmere_office_control_state(control) != 0;
        lock.lock();
        if (stopped) return false;
        // The 1 ms limit is needed because a stop does not signal wake_; without it a stopped
        // render would sleep until open().
        wake_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

bool StandInLatch::reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
}

}  // namespace quillmere::testing

using namespace quillmere;
using namespace quillmere::testing;

extern "C" std::int64_t quillmere_test_office_stand_in(const std::uint8_t* request, std::uint64_t request_length,
                                                       void* control, std::uint8_t* reply_buffer,
                                                       std::uint64_t reply_capacity) {
    // These refusals, like the one for a script that is not installed, return -1 before a call is
    // recorded and leave the buffer untouched.
    if (request == nullptr || reply_buffer == nullptr || control == nullptr || request_length == 0 ||
        request_length > kMaxRequest || reply_capacity == 0)
        return -1;
    StandInScript script;
    {
        // Working from a copy lets the callbacks run unlocked. Holding this non-recursive mutex
        // further would deadlock when answer() locks it again.
        std::lock_guard lock(state().mutex);
        script = state().script;
    }
    if (!script.installed) return -1;

    StandInCall call;
    call.request.assign(reinterpret_cast<const char*>(request), static_cast<std::size_t>(request_length));
    call.control_state = quillmere_office_control_state(control);
    call.remaining_ms = quillmere_office_remaining_ms(control);
    auto parsed = json::parse(call.request);
    // On a parse failure the parsed value keeps its default, and the object test below turns that
    // into an unsupported reply.
    if (parsed) call.parsed = std::move(parsed).value();
    for (auto [key, target] : {std::pair{"input", &call.input}, std::pair{"output_pdf", &call.output_pdf},
                               std::pair{"scratch", &call.scratch}}) {
        if (const std::string* text = text_member(call.parsed, key)) *target = *text;
    }
    {
        // Recorded before validation, so tests also see requests that are then refused.
        std::lock_guard lock(state().mutex);
        state().calls.push_back(call);
    }

    std::string text;
    if (!call.parsed.is_object()) {
        text = json::to_string(failed("unsupported", kInvalidRequest), json::WriteOptions{.escape_slash = true});
    } else if (auto refused = refusal(call.parsed)) {
        text = json::to_string(failed("unsupported", *refused), json::WriteOptions{.escape_slash = true});
    } else {
        if (script.during) script.during(call, control);
        // Read again because the callback may have waited while the control was stopped; a stop
        // here replaces the scripted answer and no PDF is written.
        const std::int32_t code = quillmere_office_control_state(control);
        if (code != 0) {
            text = json::to_string(failed(stop_status(code), "Stand-in render stopped"),
                                   json::WriteOptions{.escape_slash = true});
        } else {
            text = answer(script, call);
        }
    }

    // Returns the scripted length whatever was copied, so a test can report a size that disagrees
    // with the data. The copy itself stays within capacity: 10 bytes into a buffer of 4 copies 4.
    // This holds for a refused request too, as the test looks at the script and not at the text.
    if (script.answer == StandInAnswer::Raw && script.length) {
        std::memcpy(reply_buffer, text.data(), std::min<std::uint64_t>(text.size(), reply_capacity));
        return *script.length;
    }
    // A reply that does not fit is not truncated: nothing is copied and -1 is returned. One of
    // exactly the capacity fits, as no terminator is added.
    if (text.empty() || text.size() > reply_capacity) return -1;
    std::memcpy(reply_buffer, text.data(), text.size());
    return static_cast<std::int64_t>(text.size());
}
