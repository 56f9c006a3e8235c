/*
 * Expands a ZIP file into one record for each reported member, going down into ZIPs inside it.
 * Expander::expand sets up a Timer and a Source that serve all nesting levels, nested() opens one
 * archive, and walk_entries filters its entries, extracts the accepted ones to scratch files and
 * has scan::parse_document measure them. An archive's own record is sent after those of its
 * members. The walk returns true or false for complete or incomplete expansion; an io error
 * instead stops all levels, for example when the consumer has closed. Problems of a single member
 * become warnings on its record and the walk goes on.
 */
#include "archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "readers.h"
#include "scan.h"

namespace quillmere::archive {

// ---------------------------------------------------------------------------
// Failures.

Failure from_io(const io::Error& error) { return Failure{error.text(), scan::Status::Inaccessible}; }
Failure damaged(std::string_view message) { return Failure{std::string(message), scan::Status::Damaged}; }
Failure damaged(const io::Error& error) { return Failure{error.text(), scan::Status::Damaged}; }
Failure limited(std::string_view message) { return Failure{std::string(message), scan::Status::ResourceLimit}; }

namespace {

Err<Failure> fail(Failure failure) { return Err<Failure>{std::move(failure)}; }

// The status a reading-layer error carries; input errors as `io_status` says.
scan::Status status_of(zip::ErrorKind kind, scan::Status io_status) {
    switch (kind) {
        case zip::ErrorKind::Io: return io_status;
        case zip::ErrorKind::Limit: return scan::Status::ResourceLimit;
        case zip::ErrorKind::Unsupported: return scan::Status::Unsupported;
        case zip::ErrorKind::Password: return scan::Status::PasswordRequired;
        case zip::ErrorKind::Damaged:
        case zip::ErrorKind::Verification:
        case zip::ErrorKind::Checksum:
        case zip::ErrorKind::Length: return scan::Status::Damaged;
    }
    // Reached only for a value outside the enumeration; the switch has no default label, so a
    // compiler can point out a kind that was added but not handled.
    return scan::Status::Damaged;
}

// A directory or local-header error: input errors of the directory reading
// are the file's (Inaccessible), those of the local header are Damaged.
Failure reading_failure(const zip::Error& error, scan::Status io_status) {
    return Failure{error.message, status_of(error.kind, io_status)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading layer.

Result<zip::Archive> directory(std::shared_ptr<zip::Input> file) {
    auto archive = zip::Archive::open(std::move(file));
    if (!archive) return fail(reading_failure(archive.error(), scan::Status::Inaccessible));
    return std::move(archive).value();
}

Result<std::string> decode_name(std::string_view raw, bool utf8) {
    auto name = zip::decode_name(raw, utf8);
    if (!name) return fail(damaged(name.error().message));
    return std::move(name).value();
}

std::optional<std::uint64_t> dos_time(std::uint16_t time, std::uint16_t date) { return zip::dos_time(time, date); }

namespace {

// Decodes one scalar value of valid UTF-8 at `i`, advancing it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of bytes that follow. For C3 A9 that is 1: C3 & 1F = 3, then
    // (3 << 6) | 29 hex = E9, which is U+00E9.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    // The bound on `i` keeps the read inside the text even if a sequence is cut off at its end.
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that do not have the continuation form 10xxxxxx, so C3 A9 counts as one
    // character, not two.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

}  // namespace

// Expects '/' as the only separator, so walk_entries converts backslashes first; a name such as
// "..\x" would otherwise pass as one harmless-looking part.
bool safe_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || scalar_count(name) > kMaxNameChars) return false;
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = next_scalar(name, i);
        // Refuses colons and the control characters: below 20 hex, DELETE, and the range 80 to 9F,
        // which is why whole characters are decoded rather than bytes compared.
        if (c == ':' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
    }
    std::size_t start = 0;
    // The test is <= so that the part after a trailing slash is also seen: "a/" gives "a" and an
    // empty part, which is allowed, and then start is 3 and the loop ends.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        // Whole parts are compared, so "a/../b" is refused while "a..b" passes.
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

Result<std::uint64_t> entry_data(const zip::Archive& archive, std::size_t index) {
    auto offset = archive.data_offset(index);
    if (!offset) return fail(reading_failure(offset.error(), scan::Status::Damaged));
    return *offset;
}

// Used where an encrypted member or its second directory reading cannot be opened; the reader's
// own text is replaced by a fixed message for each kind.
Failure zip_failure(const zip::Error& error) {
    switch (error.kind) {
        case zip::ErrorKind::Unsupported: return Failure{std::string(msg::kUnsupportedEncryption), scan::Status::Unsupported};
        case zip::ErrorKind::Password: return Failure{std::string(msg::kWrongPassword), scan::Status::PasswordRequired};
        default: return damaged(msg::kContentsNotVerified);
    }
}

// ---------------------------------------------------------------------------
// Timer.

Timer::Timer(control::ScanControl control, control::Duration limit)
    : control_(std::move(control)), started_(control_.now()), limit_(limit.to_std()) {}

// Time spent outside the expansion is taken off: 90 s elapsed with 30 s excluded charges 60 s. The
// result never falls below zero.
std::chrono::nanoseconds Timer::charged() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(control_.now() - started_);
    return elapsed > excluded_ ? elapsed - excluded_ : std::chrono::nanoseconds{0};
}

Result<void> Timer::check() const {
    const control::State& state = control_.state();
    // Tested before the cancel flag, so when both are set the stop is reported as a resource limit
    // and not as a cancellation.
    if (state.resource_stopped.load()) {
        return fail(Failure{fmt::format(fmt::runtime(msg::kStopped), scan::status_name(scan::Status::ResourceLimit)),
                            scan::Status::ResourceLimit});
    }
    if (state.cancelled.load()) {
        return fail(Failure{fmt::format(fmt::runtime(msg::kStopped), scan::status_name(scan::Status::Cancelled)),
                            scan::Status::Cancelled});
    }
    // Without a limit the timer never expires, but the two stop flags above still apply.
    if (limit_ && charged() > *limit_) return fail(Failure{std::string(msg::kTimeLimit), scan::Status::Timeout});
    return {};
}

// Sends a copy of the record and keeps the time spent in send() off the clock, so a slow consumer
// does not use up the ZIP's time limit. A closed consumer becomes an io error, which callers pass
// up to end the walk.
io::Result<void> Timer::emit(const scan::FileRecord& record, scan::RecordSender& sender) {
    const control::Instant start = control_.now();
    if (record.coverage_issue) control_.coverage_failed();
    scan::FileRecord copy = record;
    const bool sent = sender.send(std::move(copy));
    exclude(std::chrono::duration_cast<std::chrono::nanoseconds>(control_.now() - start));
    if (!sent) return io::fail(io::Error::other(std::string(scan::msg::kResultConsumerClosed)));
    return {};
}

// ---------------------------------------------------------------------------
// Extraction.

namespace {

// What a failed read of member data means for a plain or an encrypted member.
Failure plain_read_failure(const zip::Error& error) {
    switch (error.kind) {
        case zip::ErrorKind::Limit: return limited(msg::kExpandedEntryLimit);
        case zip::ErrorKind::Verification:
        case zip::ErrorKind::Checksum:
        case zip::ErrorKind::Length: return damaged(msg::kChecksumMismatch);
        // The remaining kinds keep the reader's own message; input errors count as damage here.
        default: return reading_failure(error, scan::Status::Damaged);
    }
}

Failure encrypted_read_failure(const zip::Error& error) {
    switch (error.kind) {
        case zip::ErrorKind::Limit: return limited(msg::kExpandedEntryLimit);
        // The authentication code verified, so the password is proven and
        // the CRC-32 on record is wrong.
        case zip::ErrorKind::Checksum:
        case zip::ErrorKind::Length: return damaged(msg::kEncryptedChecksumMismatch);
        // Any other failure is reported as a password matter, because the contents were not proven
        // to match the password.
        default: return Failure{std::string(msg::kNotVerified), scan::Status::PasswordRequired};
    }
}

Failure write_failure(const io::Error& error, const std::filesystem::path& scratch_path) {
    return Failure{fmt::format("{} (scratch file {})", error.text(), paths::to_utf8_lossy(scratch_path)),
                   scan::Status::Inaccessible};
}

// The declared size is also the cap, so a member that expands to more than it declares is stopped
// there instead of filling the scratch folder.
std::uint64_t member_cap(const Entry& entry) { return std::min(entry.size, kMemberSizeLimit); }

// The loop shared by both kinds of member: timer check, one 64 KiB read,
// write. The reader applies the cap and, at its end, its checks.
template <class MapError>
Result<std::uint64_t> copy_out(zip::EntryReader& reader, int scratch_fd, const std::filesystem::path& scratch_path,
                               const Timer& timer, MapError map_error) {
    std::array<std::uint8_t, kChunk> buffer;
    std::uint64_t total = 0;
    for (;;) {
        // Checked before each chunk, so a cancel or timeout takes effect after at most one more
        // read and write.
        QM_TRY_VOID(timer.check());
        auto got = reader.read(buffer);
        if (!got) return fail(map_error(got.error()));
        // A read of zero bytes is the end of the member, reached only after the reader's own
        // checks have passed.
        if (*got == 0) return total;
        total += *got;
        auto written = files::write_all(
            scratch_fd, std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
        if (!written) return fail(write_failure(written.error(), scratch_path));
    }
}

}  // namespace

Result<void> extract(const zip::Archive& archive, std::size_t index, int scratch_fd,
                     const std::filesystem::path& scratch_path, const Timer& timer) {
    const Entry& entry = archive.entries().at(index);
    zip::ReadOptions options;
    options.limit = member_cap(entry);
    // The reader itself compares the length with the declared size, so the total that copy_out
    // returns is not needed below.
    options.exact_length = true;
    auto reader = archive.open_entry(index, options);
    if (!reader) {
        // Local-header failures keep their own messages.
        return fail(reading_failure(reader.error(), scan::Status::Damaged));
    }
    QM_TRY_VOID(copy_out(*reader, scratch_fd, scratch_path, timer, plain_read_failure));
    return {};
}

Result<void> extract_encrypted(const zip::Archive& decompressor, std::size_t index, const Entry& entry,
                               std::uint64_t data_limit, std::string_view password, int scratch_fd,
                               const std::filesystem::path& scratch_path, const Timer& timer) {
    QM_TRY_VOID(timer.check());
    // `decompressor` is a second reading of the same file. Its directory must start where the
    // walk's did, or the index could mean a different member.
    if (decompressor.directory_offset() != data_limit) return fail(damaged(msg::kDirectoryMismatch));
    if (index >= decompressor.entries().size()) return fail(damaged(msg::kContentsNotVerified));

    zip::ReadOptions options;
    options.password = password;
    options.limit = member_cap(entry);
    // The length check is left out of the reader and made after the copy, where a mismatch gets
    // the message for encrypted members.
    options.exact_length = false;
    auto reader = decompressor.open_entry(index, options);
    if (!reader) return fail(zip_failure(reader.error()));

    const Entry& seen = reader->entry();
    const bool plain_method = reader->method() == zip::kMethodStored || reader->method() == zip::kMethodDeflate;
    // Compares the second reading's entry with the walk's before a byte is written. The method
    // inside the encryption must also be stored or deflate.
    if (seen.raw_name != entry.raw_name || seen.header_offset != entry.header_offset || seen.size != entry.size ||
        seen.compressed_size != entry.compressed_size || !plain_method) {
        return fail(damaged(msg::kEncryptedMetadataMismatch));
    }

    QM_TRY(std::uint64_t total, copy_out(*reader, scratch_fd, scratch_path, timer, encrypted_read_failure));
    // The reader has verified the CRC-32 (where one is recorded) and the
    // authentication code; the length is the walk's own check.
    if (total != entry.size) return fail(damaged(msg::kEncryptedChecksumMismatch));
    // copy_out checks the time before each read, not after the last; this catches a limit or
    // cancel that came during the final one.
    QM_TRY_VOID(timer.check());
    return {};
}

// ---------------------------------------------------------------------------
// Budget and source.

bool Budget::admit(std::uint64_t size) {
    std::uint64_t current = expanded_bytes.load(std::memory_order_relaxed);
    for (;;) {
        // Subtracting avoids an overflow that current + size could have. With a limit of 100 and
        // 70 used, 30 is admitted (70 > 70 is false) and 31 is refused (70 > 69).
        if (size > kScanBytesLimit || current > kScanBytesLimit - size) return false;
        // A failed exchange loads the newest total into `current`, so the next pass tests the
        // limit again with it.
        if (expanded_bytes.compare_exchange_weak(current, current + size, std::memory_order_relaxed)) return true;
    }
}

// Looks at the outermost ZIP file on disk, also while a nested one is being read. If its metadata
// cannot be obtained, it counts as changed.
Result<void> Source::check() const {
    const platform::FileSystem& file_system = fs ? *fs : platform::system_file_system();
    auto now = file_system.symlink_metadata(zip_path);
    if (now && scan::unchanged(expected, *now)) return {};
    return fail(Failure{std::string(msg::kSourceChanged), scan::Status::ChangedDuringRead});
}

// ---------------------------------------------------------------------------
// Expansion.

namespace {

// Extensions whose members are always worth extracting.
constexpr std::array<std::string_view, 9> kCountable = {"xlsx", "xlsm", "pptx", "pptm", "docx",
                                                        "docm", "pdf",  "odt",  "zip"};

// A product beyond 64 bits becomes UINT64_MAX; if it wrapped, a large compressed size could yield
// a tiny size limit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop below would not make sensible
    // progress.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string slashes(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

// The state of one archive at one nesting level, made by nested() for the length of its call. The
// reference members point to objects of the callers, which stay alive until that call returns.
struct Expander::Walk {
    Walk(const std::filesystem::path& path, scan::FileRecord container, const scan::ArchiveSource& parent,
         const Source& source, int depth, Timer& timer, scan::RecordSender& sender)
        : path(path), container(std::move(container)), parent(parent), source(source), depth(depth), timer(timer),
          sender(sender) {}

    const std::filesystem::path& path;
    // The archive's own record, held back until the walk or abort() sends it.
    scan::FileRecord container;
    const scan::ArchiveSource& parent;
    const Source& source;
    int depth;
    Timer& timer;
    scan::RecordSender& sender;

    // Kept beside the archive because extract_member duplicates its descriptor for the second
    // reading.
    std::shared_ptr<zip::FdInput> input;
    std::optional<zip::Archive> archive;
    // Opened at the first encrypted member and then used again for later ones in the same archive.
    std::optional<zip::Archive> decompressor;
    // Names already accepted, with '/' as separator, to detect repeats within this one archive.
    std::set<std::string> seen;
    std::uint64_t file_members = 0;
    // Becomes false when a ZIP member was not fully expanded, and reaches the caller as the
    // result, level by level.
    bool complete = true;

    // Records the failure on the container, emits it and ends the walk incomplete.
    io::Result<bool> abort(const Failure& failure) {
        container.status = failure.status;
        container.coverage_issue = true;
        container.warnings.push_back(failure.message);
        QM_TRY_VOID(timer.emit(container, sender));
        // False says incomplete, not failed: the failure is already on the container's record, and
        // an outer walk goes on with its next entry.
        return false;
    }
    // Timer, then source.
    Result<void> checks() const {
        QM_TRY_VOID(timer.check());
        return source.check();
    }
};

Expander Expander::with_budget(std::optional<std::filesystem::path> scratch_parent, const scan::ScanOptions& options,
                               std::shared_ptr<Budget> budget, const scan::Environment& env) {
    Expander expander;
    expander.scratch_parent_ = std::move(scratch_parent);
    expander.options_ = options;
    expander.env_ = env;
    // The budget is shared, so expanders given the same one draw on a single entry count and byte
    // total.
    expander.budget_ = std::move(budget);
    return expander;
}

io::Result<std::filesystem::path> Expander::scratch() {
    // The scratch folder is made at the first member that needs it and then kept, so an archive
    // with nothing to extract creates none.
    if (scratch_folder_.empty()) {
        auto folder = scratch_parent_ ? scratch::Folder::create(*scratch_parent_, scratch::kZipPrefix)
                                      : scratch::Folder::create_in_temp(scratch::kZipPrefix);
        if (!folder) return io::fail(std::move(folder).error());
        scratch_folder_ = std::move(folder).value();
    }
    return scratch_folder_.path();
}

io::Result<bool> Expander::expand(const std::filesystem::path& zip_path, const scan::Metadata& metadata,
                                  scan::FileRecord record, scan::RecordSender& sender) {
    const Source source{zip_path, metadata, &env_.fs()};
    // Started once for the outer ZIP and passed down, so nested archives use up the same limit and
    // do not get a fresh one.
    Timer timer(options_.control, options_.zip_timeout);
    scan::ArchiveSource top;
    // These fields are read before `record` is moved away in the last statement.
    top.path = record.relative_path;
    top.size_bytes = record.size_bytes;
    top.modified_unix_ms = record.modified_unix_ms;
    return nested(zip_path, std::move(record), top, source, 0, timer, sender);
}

io::Result<bool> Expander::nested(const std::filesystem::path& archive_path, scan::FileRecord container,
                                  const scan::ArchiveSource& parent, const Source& source, int depth, Timer& timer,
                                  scan::RecordSender& sender) {
    Walk walk(archive_path, std::move(container), parent, source, depth, timer, sender);
    if (auto r = walk.checks(); !r) return walk.abort(r.error());
    // The outer ZIP has depth 0, so archives at depths 0 to kNestingLimit - 1 are opened and the
    // next one down is only reported.
    if (depth >= kNestingLimit) return walk.abort(limited(msg::kNestingLimit));

    auto opened = env_.fs().open_read(archive_path);
    if (!opened) return walk.abort(from_io(opened.error()));
    walk.input = std::make_shared<zip::FdInput>(opened->fd.release(), true);
    auto archive = directory(walk.input);
    if (!archive) return walk.abort(archive.error());
    walk.archive.emplace(std::move(archive).value());

    return walk_entries(walk);
}

io::Result<bool> Expander::walk_entries(Walk& walk) {
    const control::ScanControl& control = options_.control;
    const readers::Table& readers = env_.reader_table();
    const std::vector<Entry>& entries = walk.archive->entries();

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // Counted before any filter, so directories, links and refused members use up the entry
        // limit too.
        const std::uint64_t n = budget_->count_entry();
        if (auto r = walk.checks(); !r) return walk.abort(r.error());
        if (n > kScanEntryLimit) return walk.abort(limited(msg::kEntryLimit));

        const std::string normalised = slashes(entry.name);
        // An overlong name is not copied into the records; a placeholder made with the running
        // entry number stands in for it.
        const std::string display = scalar_count(entry.name) > kMaxNameChars
                                        ? fmt::format(fmt::runtime(msg::kInvalidEntryName), n)
                                        : entry.name;
        scan::FileRecord member;
        member.record_type = scan::RecordType::File;
        // Nesting repeats the separator: a member c.txt of b.zip inside a.zip becomes
        // "a.zip!/b.zip!/c.txt".
        member.relative_path = walk.container.relative_path + "!/" + slashes(display);
        // The starting status; it stays for members that are listed but not of a countable kind.
        member.status = scan::Status::Unsupported;
        member.size_bytes = entry.size;
        if (auto ms = entry.modified_unix_ms()) member.modified_unix_ms = scan::UnixMs(*ms);
        scan::ArchiveSource source = walk.parent;
        // Starts from a copy of the parent's source, so the list names the entries from the
        // outermost ZIP inwards.
        source.entries.push_back(display);
        member.archive = source;

        const std::string ext = paths::lower_extension(normalised).value_or(std::string());
        const bool is_zip = ext == "zip";
        auto emit_member = [&](scan::Status status, std::string_view warning, bool coverage) -> io::Result<void> {
            member.status = status;
            member.coverage_issue = coverage;
            if (!warning.empty()) member.warnings.emplace_back(warning);
            // A ZIP member that was not read may hide further files, so the whole expansion counts
            // as incomplete; other members leave the flag alone.
            if (coverage && is_zip) walk.complete = false;
            return walk.timer.emit(member, walk.sender);
        };

        // Unsafe or repeated names.
        const bool safe = safe_name(normalised);
        // The comparison uses the converted name, so "a\b.txt" and "a/b.txt" are repeats. The
        // first is kept and each later one is reported as damaged.
        if (!safe || walk.seen.contains(normalised)) {
            control.discovered();
            QM_TRY_VOID(emit_member(scan::Status::Damaged, msg::kUnsafeName, true));
            continue;
        }
        walk.seen.insert(normalised);

        // Links and special entries; directories.
        const std::uint32_t type = entry.mode() & 0xF000;
        if (type != 0 && type != 0x4000 && type != 0x8000) {
            control.discovered();
            QM_TRY_VOID(emit_member(scan::Status::SkippedLink, msg::kLinkEntry, false));
            continue;
        }
        // Directories get no record. The trailing slash recognises them when the mode carries no
        // type.
        if (type == 0x4000 || normalised.ends_with('/')) continue;

        control.discovered();
        // Counts files whether or not they can be read, so the "no files" warning below is not
        // given for an archive whose files were merely refused.
        ++walk.file_members;

        if (entry.encrypted() && !options_.password) {
            QM_TRY_VOID(emit_member(scan::Status::PasswordRequired, msg::kEncryptedEntry, true));
            continue;
        }

        // An extension rule makes a member countable whatever its type, and for a ZIP it also
        // means measuring it as one file instead of expanding it.
        const bool rule = options_.extension_profile.rule(normalised) != nullptr;
        const bool countable = std::find(kCountable.begin(), kCountable.end(), ext) != kCountable.end() ||
                               readers.text_supports(normalised) || readers.images_supports(normalised) ||
                               readers.media_supports(normalised) || readers.email_supports(normalised) ||
                               readers.office_supports(normalised) || readers.xlsx_supports(normalised) ||
                               readers.presentation_supports(normalised) || rule;
        if (!countable) {
            // Listed as Unsupported without a warning or coverage issue, and without extracting
            // anything.
            QM_TRY_VOID(walk.timer.emit(member, walk.sender));
            continue;
        }

        const bool method_ok = entry.method == zip::kMethodStored || entry.method == zip::kMethodDeflate ||
                               (entry.method == zip::kMethodAes && entry.encrypted());
        if (!method_ok) {
            QM_TRY_VOID(emit_member(scan::Status::Unsupported, msg::kUnsupportedCompression, true));
            continue;
        }

        // A member that cannot be extracted: a change of the source wins
        // over the member's own failure.
        auto refuse_member = [&](Failure failure) -> io::Result<void> {
            if (auto r = walk.source.check(); !r) failure = r.error();
            return emit_member(failure.status, failure.message, true);
        };

        // Two limits on the declared size: a fixed one and one relative to the compressed size.
        // The floor lets small members through that compress very well; without it, a compressed
        // size of 0 would allow 0 bytes.
        const bool size_ok = entry.size <= kMemberSizeLimit &&
                             entry.size <= std::max(saturating_mul(kRatioLimit, entry.compressed_size), kRatioFloor);
        if (!size_ok) {
            QM_TRY_VOID(emit_member(scan::Status::ResourceLimit, msg::kSizeLimit, true));
            continue;
        }
        // The scan's budget is charged only for a member whose local header
        // holds, so that directory records sharing one header cannot spend
        // it on members that are never extracted. The charge is still made
        // before any byte is expanded, and never given back.
        if (auto local = entry_data(*walk.archive, i); !local) {
            QM_TRY_VOID(refuse_member(std::move(local).error()));
            continue;
        }
        if (!budget_->admit(entry.size)) {
            QM_TRY_VOID(emit_member(scan::Status::ResourceLimit, msg::kSizeLimit, true));
            continue;
        }

        control.active(member.relative_path, control::Phase::Expanding);
        auto extracted = extract_member(walk, i, ext);
        if (!extracted) {
            QM_TRY_VOID(refuse_member(std::move(extracted).error()));
            continue;
        }
        scratch::File scratch_file = std::move(extracted).value();

        // The member's record is moved into nested(), which sends it as the container of its own
        // walk, so it is not sent here. walk.source is passed on unchanged to keep watching the
        // outer ZIP, while `source` names the inner one's place in it.
        if (is_zip && !rule) {
            QM_TRY(bool inner, nested(scratch_file.path(), std::move(member), source, walk.source, walk.depth + 1,
                                      walk.timer, walk.sender));
            if (!inner) walk.complete = false;
            continue;  // the scratch file goes with scratch_file
        }

        // Measure the member as a file.
        const control::Instant started = walk.timer.now();
        // Failing to examine our own scratch file is an io error that ends the whole walk, unlike
        // a failure of the member.
        QM_TRY(scan::Metadata metadata, env_.fs().symlink_metadata(scratch_file.path()));
        scan::parse_document(scratch_file.path(), metadata, member, options_, env_);
        const std::string scratch_text = paths::to_utf8_lossy(scratch_file.path());
        // Warnings may quote the scratch file's path, which means nothing to the user, so the
        // member's path inside the ZIP replaces it.
        for (std::string& warning : member.warnings) replace_all(warning, scratch_text, member.relative_path);
        walk.timer.exclude(std::chrono::duration_cast<std::chrono::nanoseconds>(walk.timer.now() - started));
        control.active(walk.container.relative_path, control::Phase::Expanding);
        // If the ZIP changed while the member was measured, the results may belong to neither
        // version. They are removed and the record carries the change instead.
        if (auto r = walk.source.check(); !r) {
            member.status = r.error().status;
            member.metrics.reset();
            member.page_count.reset();
            member.word_count.reset();
            member.content_sha256.reset();
            member.coverage_issue = true;
            member.warnings.push_back(r.error().message);
        }
        if (is_zip) walk.complete = false;  // a ZIP measured under its extension rule
        QM_TRY_VOID(walk.timer.emit(member, walk.sender));
    }

    // A last check after the final entry, also reached for an empty archive. A failure is noted on
    // the container but not sent through abort(), because the shared emit below sends the record.
    if (auto r = walk.checks(); !r) {
        walk.container.status = r.error().status;
        walk.container.coverage_issue = true;
        walk.container.warnings.push_back(r.error().message);
        walk.complete = false;
    } else {
        walk.container.status = scan::Status::ArchiveExpanded;
        if (walk.file_members == 0) walk.container.warnings.emplace_back(msg::kNoFiles);
    }
    QM_TRY_VOID(walk.timer.emit(walk.container, walk.sender));
    return walk.complete;
}

// Puts one member into a new scratch file and returns it open. On failure the file object is
// dropped with the return, so the caller has nothing to clean up.
Result<scratch::File> Expander::extract_member(Walk& walk, std::size_t index, const std::string& ext) {
    auto folder = scratch();
    if (!folder) return fail(from_io(folder.error()));
    auto created = scratch::create_file(*folder, scratch::kMemberPrefix, ext);
    if (!created) return fail(from_io(created.error()));
    scratch::File file = std::move(created).value();

    const zip::Archive& archive = *walk.archive;
    const Entry& entry = archive.entries()[index];
    if (entry.encrypted()) {
        // The walk has checked the local header before admitting the member.
        if (!walk.decompressor) {
            // A second reading of the same file: pread on its own descriptor,
            // so no file offset is shared with the walk.
            const int copy = fcntl(walk.input->fd(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return fail(from_io(io::Error::last_os()));
            // The archive is opened on the duplicate, so closing either descriptor leaves the
            // other usable.
            auto opened = zip::Archive::open(std::make_shared<zip::FdInput>(copy, true));
            if (!opened) return fail(zip_failure(opened.error()));
            walk.decompressor.emplace(std::move(opened).value());
        }
        QM_TRY_VOID(extract_encrypted(*walk.decompressor, index, entry, archive.directory_offset(),
                                      options_.password->bytes(), file.fd(), file.path(), walk.timer));
    } else {
        QM_TRY_VOID(extract(archive, index, file.fd(), file.path(), walk.timer));
    }
    // Checked once more after the copy, so bytes from a ZIP that changed during extraction are not
    // passed on to be measured.
    QM_TRY_VOID(walk.source.check());
    return file;
}

}  // namespace quillmere::archive
