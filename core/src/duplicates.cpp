/*
 * Computes SHA-256 digests of files and counts how many records share the same digest and size.
 * hash_file_controlled runs per file and leaves in the record a digest, a warning or a changed
 * status. Index::add then takes the finished records, so hashing must come before it for a record
 * to be grouped. Index::summary reads the accumulated map and counters without altering them, and
 * write_json puts the result out as one object.
 */
#include "duplicates.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "scan.h"
#include "base/sha256.h"

namespace quillmere::duplicates {

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte goes first, so 0x3F gives "3" and then "F".
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

// ---------------------------------------------------------------- summary JSON

namespace {

void write_group(json::Writer& w, const DuplicateGroup& g) {
    w.begin_object()
        .member("contentSha256", g.content_sha256)
        .member("sizeBytes", g.size_bytes)
        .member("files", g.files)
        .end_object();
}

}  // namespace

void DuplicateSummary::write_json(json::Writer& w) const {
    w.begin_object()
        .member("status", status)
        .member("checked", checked)
        .member("groups", groups)
        .member("files", files)
        .member("additionalCopies", additional_copies)
        .key("knownGroups")
        .begin_array();
    // With no groups the loop writes nothing and "knownGroups" stays an empty array.
    for (const auto& g : known_groups) write_group(w, g);
    w.end_array().end_object();
}

// ---------------------------------------------------------------- Index

void Index::add(const scan::FileRecord& record) {
    add_parts(record.status == scan::Status::Ok, record.content_sha256, record.size_bytes);
}

void Index::add_parts(bool ok, const std::optional<std::string>& content_sha256, std::optional<std::uint64_t> size) {
    if (!ok) return;
    // Counted before the fingerprint is examined, so an Ok record without a usable digest or size
    // leaves this counter ahead of fingerprinted_, which summary() reports as "partial".
    ++ok_records_;
    if (!content_sha256 || !size) return;
    auto digest = sha256::parse_hex(*content_sha256);
    if (!digest) return;
    ++fingerprinted_;
    // Size is part of the key, so equal digests with different sizes form separate groups.
    Key key{*digest, *size};
    auto it = groups_by_key_.find(key);
    if (it != groups_by_key_.end()) {
        ++it->second;
    } else if (groups_by_key_.size() < key_limit_) {
        groups_by_key_.emplace(key, 1);
    } else {
        // The limit bounds distinct keys, not records. With a limit of 2 and the keys A, B, C, A,
        // the C is dropped and sets the flag, while the second A still raises its count to 2.
        overflowed_ = true;
    }
}

DuplicateSummary Index::summary(bool requested, bool incomplete) const {
    DuplicateSummary s;
    // The map orders digests by their bytes, which is the order of their
    // uppercase hexadecimal texts; sizes follow within one digest.
    for (const auto& [key, count] : groups_by_key_) {
        // A key seen once has no duplicate, so it is left out of the groups and of the file total.
        if (count < 2) continue;
        s.known_groups.push_back(DuplicateGroup{hex(key.first.data(), key.first.size()), key.second, count});
        s.files += count;
    }
    s.groups = s.known_groups.size();
    // One file per group counts as the original: groups of 3 and 2 files give 5 files, 2 groups
    // and 3 additional copies. Each listed group holds at least 2 files, so the subtraction can't
    // wrap.
    s.additional_copies = s.files - s.groups;
    s.checked = fingerprinted_;
    // Not being requested takes precedence over the signs of missing data tested next.
    if (!requested) {
        s.status = "notRequested";
    } else if (overflowed_ || fingerprinted_ != ok_records_ || incomplete) {
        s.status = "partial";
    } else {
        s.status = "complete";
    }
    return s;
}

// ---------------------------------------------------------------- hashing

namespace {

constexpr std::size_t kBuffer = 65536;

// The digest of the file, or the message of what stopped it.
Result<sha256::Digest, std::string> digest_file(const std::filesystem::path& path, const platform::Metadata& before,
                                               control::Duration hash_timeout, const control::WorkControl& work,
                                               const platform::FileSystem& fs) {
    if (auto stop = work.check()) return err(control::stopped_message(*stop));
    auto opened = fs.open_read(path);
    if (!opened) return err(opened.error().text());
    // The descriptor is borrowed from opened, which must stay alive until the loop ends.
    const int fd = opened.value().fd.get();

    const std::uint64_t expected = before.size;
    const control::Instant hash_started = clock::now();
    const std::optional<control::Instant> hash_limit = hash_timeout.after(hash_started);
    const control::State& state = work.scan_control().state();
    // An outside stop is reported ahead of this file's own time limit.
    auto limits = [&]() -> std::optional<std::string> {
        if (auto stop = work.check()) return control::stopped_message(*stop);
        if (hash_limit && clock::now() >= *hash_limit) return std::string(msg::kHashTimeLimit);
        return std::nullopt;
    };
    auto resource_stopped = [&] { return state.resource_stopped.load(std::memory_order_acquire); };

    if (resource_stopped()) return err(control::stopped_message(scan::Status::ResourceLimit));
    auto buffer = std::make_unique<std::uint8_t[]>(kBuffer);
    sha256::Hasher hasher;
    std::uint64_t total = 0;
    for (;;) {
        if (auto stop = limits()) return err(std::move(*stop));
        auto got = files::pread_some(fd, std::span<std::uint8_t>(buffer.get(), kBuffer), total);
        if (!got) return err(got.error().text());
        // Checked again after the read, so data from a read that outlasted a limit is not hashed.
        if (auto stop = limits()) return err(std::move(*stop));
        const std::uint64_t n = got.value();
        if (n == 0) {
            // Only a read of zero bytes ends the loop, which also exposes growth. With 100000
            // expected bytes, full reads bring 65536 and 34464, and a third must bring 0.
            if (total == expected) return hasher.finish();
            return err(std::string(msg::kLengthChanged));
        }
        // Must precede the sum in the next test, which could otherwise wrap.
        if (total > UINT64_MAX - n) return err(std::string(msg::kLengthOverflow));
        if (total + n > expected) return err(std::string(msg::kLengthChanged));
        hasher.update(std::span<const std::uint8_t>(buffer.get(), n));
        total += n;
        if (resource_stopped()) return err(control::stopped_message(scan::Status::ResourceLimit));
    }
}

}  // namespace

void hash_file_controlled(const std::filesystem::path& path, const platform::Metadata& before,
                          control::Duration hash_timeout, scan::FileRecord& record, const control::WorkControl& work,
                          const platform::FileSystem& fs) {
    if (record.status != scan::Status::Ok) return;
    record.content_sha256.reset();
    auto digest = digest_file(path, before, hash_timeout, work, fs);
    // Looked up even when hashing failed, since a changed file outranks the hashing error. Failing
    // to get the metadata counts as a change too.
    auto after = fs.symlink_metadata(path);
    if (!after || !scan::unchanged(before, after.value())) {
        record.status = scan::Status::ChangedDuringRead;
        // The measurements were taken from contents that may no longer exist, so they are
        // withdrawn together with the digest.
        record.word_count.reset();
        record.metrics.reset();
        record.page_count.reset();
        record.content_sha256.reset();
        record.warnings.emplace_back(msg::kChanged);
        return;
    }
    if (digest) {
        record.content_sha256 = sha256::to_hex(digest.value());
    } else {
        // The status stays Ok and the earlier measurements remain; just the digest is absent.
        record.warnings.push_back(fmt::format(fmt::runtime(msg::kIncomplete), digest.error()));
    }
}

}  // namespace quillmere::duplicates
