// How a scan is asked to run: its options (with the document password) and
// what it runs against (the readers and the file-system layer). The options
// travel as JSON in a worker's request; the password and the control never
// do.
//
//     scan::ScanOptions options;
//     options.concurrency = 8;
//     if (auto set = options.set_password(text); !set) refuse(set.error());
//     const scan::Environment env{.readers = &fake_readers};   // tests
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "base/json.h"
#include "pages.h"
#include "platform/file_system.h"
#include "policies.h"
#include "base/result.h"

namespace quillmere::readers {
struct Table;
}

namespace quillmere::memory {
class Admission;
}

namespace quillmere::control {
// A duration in JSON: {"secs": u64, "nanos": u32}; both keys required;
// nanos of a second or more carry into the seconds ("overflow deserializing
// Duration" when the sum does not fit).
void write_json(json::Writer& w, const Duration& d);
json::Outcome read_json(json::Reader in, Duration& out);
}  // namespace quillmere::control

namespace quillmere::scan {

// The document password: 0..1024 bytes, no NUL; wiped when dropped.
class ScanPassword {
public:
    static constexpr std::size_t kMaxBytes = 1024;
    static constexpr std::string_view kInvalid = "Password is too long or contains an unsupported character";

    static Result<ScanPassword, std::string> create(std::string_view text);

    ScanPassword(const ScanPassword& other);
    ScanPassword(ScanPassword&& other) noexcept;
    ScanPassword& operator=(const ScanPassword& other);
    ScanPassword& operator=(ScanPassword&& other) noexcept;
    ~ScanPassword();

    std::string_view bytes() const { return std::string_view(data_.get() ? data_.get() : "", size_); }
    // Debugging text: always "[redacted]".
    std::string_view debug_text() const { return "[redacted]"; }
    bool operator==(const ScanPassword& other) const { return bytes() == other.bytes(); }

    ScanPassword() = default;  // the empty password

private:
    void assign(std::string_view text);
    void wipe() noexcept;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// A password in JSON: a string of its text; an absent one is null. Reading
// checks it with ScanPassword::create and wipes the text it read.
void write_json(json::Writer& w, const ScanPassword& password);
json::Outcome read_json(json::Reader in, ScanPassword& out);

inline constexpr std::uint64_t kDefaultMemoryBudget = 536870912;

struct ScanOptions {
    std::uint64_t concurrency = 4;
    std::uint64_t memory_budget_bytes = kDefaultMemoryBudget;
    control::Duration file_timeout = control::Duration::from_secs(120);
    bool skip_zip = false;
    bool include_cloud_only = false;
    bool duplicates = false;
    control::Duration hash_timeout = control::Duration::from_secs(120);
    control::Duration zip_timeout = control::Duration::from_secs(120);
    pages::PresentationProfile presentation_profile;
    pages::TextProfile text_profile;
    pages::WordProfile word_profile;
    pages::DelimitedProfile delimited_profile;
    pages::SpreadsheetProfile spreadsheet_profile;
    pages::SpreadsheetCountingProfile spreadsheet_counting_profile;
    pages::ImageProfile image_profile;
    policies::ExtensionProfile extension_profile;
    std::optional<ScanPassword> password;  // never in JSON
    control::ScanControl control;          // never in JSON; shared by copies

    // With a text: checked, and on failure the old password stays.
    Result<void, std::string> set_password(std::optional<std::string_view> text);

    // The 16 snake_case keys, in declaration order (json::to_text), or a
    // tree (json::to_value). Neither password nor control is written.
    void write_json(json::Writer& w) const;
    // Strict reader: every key but "word_profile" and
    // "spreadsheet_counting_profile" (null allowed) required, unknown keys
    // refused; gives no password and a fresh control.
    static json::Outcome read_json(json::Reader in, ScanOptions& out);
};

// What a scan runs against: the readers and the file-system layer. The
// defaults are the production ones; tests and benchmarks replace them. The
// scan driver hands its threads a copy that carries the scan's admission.
struct Environment {
    const readers::Table* readers = nullptr;          // null: readers::installed()
    const platform::FileSystem* file_system = nullptr;  // null: platform::system_file_system()
    // Where a file waits for its working memory (memory::Admission) before
    // its reader starts; null: nothing planned. A caller that sets one keeps
    // it for every scan it runs with this environment.
    memory::Admission* admission = nullptr;

    const readers::Table& reader_table() const;
    const platform::FileSystem& fs() const;
};

}  // namespace quillmere::scan
