// Scan options, the document password and their JSON forms.
#include <string.h>

#include <cstring>
#include <utility>

#include "scan_options.h"

namespace quillmere::control {

// Turns durations and scan options into JSON and back, and manages the memory behind the document
// password. Text becomes a password through create, which checks it, and assign, which copies it
// into a private buffer. Assignment and destruction go through wipe, so old bytes are zeroed
// before their buffer is freed. The options writer and reader name the same keys, and neither
// handles the password.
void write_json(json::Writer& w, const Duration& d) {
    w.begin_object().member("secs", d.secs).member("nanos", d.nanos).end_object();
}

json::Outcome read_json(json::Reader in, Duration& out) {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    QM_TRY_VOID(in.record("Duration").field("secs", secs).field("nanos", nanos).read());
    // At most 4, as nanos is 32 bits wide. With secs 1 and nanos 2500000000 the carry is 2 and the
    // result is 3 s and 500000000 ns.
    std::uint64_t carry = nanos / 1000000000u;
    // Compared by subtraction because secs + carry would itself wrap round. out is still untouched
    // on this return.
    if (secs > UINT64_MAX - carry) return err(in.error("overflow deserializing Duration"));
    out = Duration{secs + carry, static_cast<std::uint32_t>(nanos % 1000000000u)};
    return {};
}

}  // namespace quillmere::control

namespace quillmere::scan {

// ---------------------------------------------------------------- ScanPassword

Result<ScanPassword, std::string> ScanPassword::create(std::string_view text) {
    // The limit counts bytes, not characters; exactly 1024 pass, and so does an empty text.
    if (text.size() > kMaxBytes || text.find('\0') != std::string_view::npos) return err(std::string(kInvalid));
    ScanPassword p;
    p.assign(text);
    return p;
}

void ScanPassword::assign(std::string_view text) {
    // The old buffer goes first, so text must not point into this object's own data. An empty text
    // then leaves a null buffer and size 0, which bytes() shows as "".
    wipe();
    if (text.empty()) return;
    data_ = std::make_unique<char[]>(text.size());
    std::memcpy(data_.get(), text.data(), text.size());
    size_ = text.size();
}

void ScanPassword::wipe() noexcept {
    // A plain memset just before the memory is freed may be optimised away; explicit_bzero is not.
    // It needs the pointer and size_, so it precedes both resets.
    if (data_) ::explicit_bzero(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

ScanPassword::ScanPassword(const ScanPassword& other) { assign(other.bytes()); }

ScanPassword::ScanPassword(ScanPassword&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    // Moving the pointer leaves the source's size_ as it was; unless zeroed, its bytes() would
    // claim that length over the literal "".
    other.size_ = 0;
}

ScanPassword& ScanPassword::operator=(const ScanPassword& other) {
    // On self-assignment, assign would wipe the very bytes it is about to copy.
    if (this != &other) assign(other.bytes());
    return *this;
}

ScanPassword& ScanPassword::operator=(ScanPassword&& other) noexcept {
    if (this != &other) {
        // Moving into data_ alone would free the old buffer without zeroing it.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

ScanPassword::~ScanPassword() { wipe(); }

void write_json(json::Writer& w, const ScanPassword& password) { w.string(password.bytes()); }

json::Outcome read_json(json::Reader in, ScanPassword& out) {
    std::string text;
    auto read = in.read_string(text);
    // The outcome is held, not returned at once, so that the text is wiped before either error
    // return below.
    auto password = read ? ScanPassword::create(text) : Result<ScanPassword, std::string>(err(std::string()));
    ::explicit_bzero(text.data(), text.size());
    if (!read) return read;
    if (!password) return err(in.error(std::move(password).error()));
    out = std::move(password).value();
    return {};
}

// ---------------------------------------------------------------- ScanOptions

Result<void, std::string> ScanOptions::set_password(std::optional<std::string_view> text) {
    // No text removes the password, whereas an empty text stores a present but empty one.
    if (!text) {
        password.reset();
        return {};
    }
    auto created = ScanPassword::create(*text);
    if (!created) return err(std::move(created).error());
    password = std::move(created).value();
    return {};
}

void ScanOptions::write_json(json::Writer& w) const {
    w.begin_object()
        .member("concurrency", concurrency)
        .member("memory_budget_bytes", memory_budget_bytes)
        .member("file_timeout", file_timeout)
        .member("skip_zip", skip_zip)
        .member("include_cloud_only", include_cloud_only)
        .member("duplicates", duplicates)
        .member("hash_timeout", hash_timeout)
        .member("zip_timeout", zip_timeout)
        .member("presentation_profile", presentation_profile)
        .member("text_profile", text_profile)
        .member("word_profile", word_profile)
        .member("delimited_profile", delimited_profile)
        .member("spreadsheet_profile", spreadsheet_profile)
        .member("spreadsheet_counting_profile", spreadsheet_counting_profile)
        .member("image_profile", image_profile)
        .member("extension_profile", extension_profile)
        .end_object();
}

json::Outcome ScanOptions::read_json(json::Reader in, ScanOptions& out) {
    return in.record("ScanOptions")
        .field("concurrency", out.concurrency)
        .field("memory_budget_bytes", out.memory_budget_bytes)
        .field("file_timeout", out.file_timeout)
        .field("skip_zip", out.skip_zip)
        .field("include_cloud_only", out.include_cloud_only)
        .field("duplicates", out.duplicates)
        .field("hash_timeout", out.hash_timeout)
        .field("zip_timeout", out.zip_timeout)
        .field("presentation_profile", out.presentation_profile)
        .field("text_profile", out.text_profile)
        .field("word_profile", out.word_profile, json::defaulted)
        .field("delimited_profile", out.delimited_profile)
        .field("spreadsheet_profile", out.spreadsheet_profile)
        .field("spreadsheet_counting_profile", out.spreadsheet_counting_profile, json::defaulted_or_null)
        .field("image_profile", out.image_profile)
        .field("extension_profile", out.extension_profile)
        .read();
}

}  // namespace quillmere::scan
