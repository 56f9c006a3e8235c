// Source discovery: the walk of the source tree, and the metadata helpers
// the whole pipeline shares.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dataless.h"
#include "discovery.h"
#include "base/paths.h"
#include "readers.h"
#include "scan.h"
#include "scan_internal.h"

namespace quillmere::scan {

namespace fs = std::filesystem;

// Walks a directory tree depth first and sorts what it meets: files that can be measured, and zip
// archives, become jobs, while other files, links, special entries and failures become finished
// records. A stack of open listings drives the walk: run takes one name at a time from the top
// frame, and visit then emits a record, queues a job or pushes a frame. Each relative path is
// carried twice, as raw bytes for matching the protected paths and as UTF-8 for display. A stop
// request ends the walk quietly, whereas a closed channel ends it with an error.
bool unchanged(const Metadata& before, const Metadata& after) {
    // Only the later state is tested for being a regular file, so a path since replaced by a
    // folder or link counts as changed even when size and time agree.
    return after.is_regular() && before.size == after.size && before.modified == after.modified;
}

// Returns false and leaves the record alone unless the entry is dataless and such entries are left
// out. Otherwise it clears any count, metrics and hash, so a cloud-only record carries no results
// from an earlier step.
bool skip_cloud(const Metadata& metadata, const ScanOptions& options, FileRecord& record) {
    if (options.include_cloud_only || !metadata.is_dataless()) return false;
    record.status = Status::CloudOnly;
    record.word_count.reset();
    record.metrics.reset();
    record.content_sha256.reset();
    record.coverage_issue = true;
    if (metadata.is_dir()) record.record_type = RecordType::DiscoveryIssue;
    return true;
}

// A missing time or one before 1970 gives none. Nanoseconds are cut, not rounded: 1 s and
// 999,999,999 ns give 1000 + 999 = 1999.
std::optional<UnixMs> modified_ms(const Metadata& metadata) {
    if (!metadata.modified || metadata.modified->secs < 0) return std::nullopt;
    const auto& t = *metadata.modified;
    return static_cast<UnixMs>(static_cast<std::uint64_t>(t.secs)) * 1000 +
           static_cast<UnixMs>(static_cast<std::uint64_t>(t.nanos) / 1000000u);
}

namespace {

// A file with one of these extensions is a candidate even when no reader in the table claims it.
constexpr std::array<std::string_view, 8> kDiscoveryExtensions = {"pdf",  "xlsx", "xlsm", "pptx",
                                                                   "pptm", "docx", "docm", "odt"};
// Each frame on the stack keeps a listing open, so this bounds the open listings as well as the
// depth. The root is the first frame, so a folder 127 levels below it is still entered and one at
// level 128 is not.
constexpr std::size_t kMaxOpenListings = 128;

// A path without a trailing separator, lexically normalised.
fs::path normal(const fs::path& p) {
    // Normalising "/a/b/." leaves "/a/b/", whose last element is empty; taking the parent gives
    // "/a/b". The root path is left out because it has no shorter form.
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// `target` below `base`, as the raw relative text discovery builds ("" for
// `base` itself), or none when it is not inside.
std::optional<std::string> inside(const fs::path& base, const fs::path& target) {
    // Whole components are compared, not characters, so "/database" is not inside "/data". Base
    // "/a" and target "/a/b/c" give "b/c".
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (t == target.end() || *b != *t) return std::nullopt;
    }
    std::string rel;
    for (; t != target.end(); ++t) {
        // A trailing separator shows up as an empty last component, which would otherwise leave a
        // slash at the end of the text.
        if (t->empty()) continue;
        if (!rel.empty()) rel.push_back('/');
        rel += t->native();
    }
    return rel;
}

// A path that does not exist yet cannot be canonicalised, so it is used as it stands.
fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// The paths discovery never walks (the scan's own output and scratch
// folder), as relative texts below the root. Each is compared as given and
// canonicalised, against the root as given and canonicalised, so that a root
// or output reached through a link is still recognised.
struct Protected {
    std::vector<std::string> relative;

    // Only the exact text matches. Entries below a protected folder need no test, because visit
    // returns before that folder is opened.
    bool contains(const std::string& rel) const {
        for (const auto& p : relative) {
            if (p == rel) return true;
        }
        return false;
    }
};

// Pairs every form of the root with every form of each target and keeps the pairs that nest. With
// root "/link" pointing to "/real" and scratch "/link/tmp", both "/link/tmp" and "/real/tmp"
// reduce to "tmp"; the duplicate does no harm. A target equal to the root gives an empty text,
// which matches the root itself, so nothing is walked.
Protected protected_paths(const fs::path& root, const std::optional<fs::path>& excluded, const fs::path& scratch) {
    std::vector<fs::path> bases{normal(root)};
    fs::path canon_root = canonical_or_self(root);
    if (normal(canon_root) != bases[0]) bases.push_back(normal(canon_root));

    std::vector<fs::path> targets;
    // Targets are made absolute first, so a relative root can match them only through its
    // canonical form.
    auto add_forms = [&](const fs::path& p) {
        std::error_code ec;
        fs::path absolute = fs::absolute(p, ec);
        fs::path given = normal(ec ? p : absolute);
        targets.push_back(given);
        fs::path canon = normal(canonical_or_self(given));
        if (canon != given) targets.push_back(canon);
    };
    add_forms(scratch);
    if (excluded) {
        add_forms(*excluded);
        std::error_code ec;
        // An excluded saved document takes its log and shared-memory files
        // and its report folder beside it ("X.quillmere.reports").
        if (fs::is_regular_file(*excluded, ec)) {
            for (const char* suffix : {"-wal", "-shm", ".reports"}) {
                fs::path side = *excluded;
                side += suffix;
                add_forms(side);
            }
        }
    }
    Protected out;
    for (const auto& base : bases) {
        for (const auto& target : targets) {
            if (auto rel = inside(base, target)) out.relative.push_back(std::move(*rel));
        }
    }
    return out;
}

// Root, options and channels are held by reference and must outlive the walker.
class Walker {
public:
    Walker(const fs::path& root, const std::optional<fs::path>& excluded, const fs::path& scratch,
           const ScanOptions& options, JobSender& jobs, RecordSender& records, const Environment& env)
        : root_(root),
          options_(options),
          control_(options.control),
          jobs_(jobs),
          records_(records),
          readers_(env.reader_table()),
          fs_(env.fs()),
          protected_(protected_paths(root, excluded, scratch)) {}

    // A root that is not a folder is dealt with entirely by the first visit, which leaves the
    // stack empty.
    Result<void, Error> run() {
        // The root first, then the listings on the stack, depth first.
        QM_TRY_VOID(visit(root_, std::string(), std::string(), false, Parent{}));
        while (!stack_.empty()) {
            if (control_.is_stopped()) return {};
            // This reference is good only until visit is called, since a push there may move the
            // frames. The listing itself lives on the heap, so the pointer handed to visit stays
            // valid.
            Frame& top = stack_.back();
            auto next = top.listing->next();
            if (!next) {
                // A listing that fails partway keeps the entries already visited, and the folder
                // gets one issue record. The frame is moved out before the pop because its display
                // path is still needed.
                Frame failed = std::move(top);
                stack_.pop_back();
                FileRecord issue = base_record(failed.display);
                QM_TRY_VOID(emit(discovery_issue(std::move(issue), next.error()), failed.lossy));
                continue;
            }
            if (!next.value()) {
                stack_.pop_back();
                continue;
            }
            const std::string& name = *next.value();
            fs::path child = top.path / name;
            std::string raw = top.raw.empty() ? name : top.raw + "/" + name;
            std::string display = top.display.empty() ? paths::to_utf8_lossy(std::string_view(name))
                                                      : top.display + "/" + paths::to_utf8_lossy(std::string_view(name));
            // Once one name on the path is not UTF-8, every entry below it is marked too, because
            // their display paths contain the replaced bytes.
            const bool lossy = top.lossy || !utf8(name);
            QM_TRY_VOID(visit(child, std::move(raw), std::move(display), lossy, Parent{top.listing.get(), &name}));
        }
        // visit also returns success when a stop cuts it short, so the flag is tested again before
        // discovery is declared complete.
        if (!control_.is_stopped()) control_.finish_discovery();
        return {};
    }

private:
    struct Frame {
        fs::path path;
        std::string raw;      // relative path bytes below the root
        std::string display;  // the same as UTF-8
        bool lossy;           // display replaced bytes that are not UTF-8
        std::unique_ptr<platform::Listing> listing;
    };

    // The open listing an entry came from, and its name there (none for the root).
    struct Parent {
        const platform::Listing* listing = nullptr;
        const std::string* name = nullptr;
    };

    static bool utf8(std::string_view name) { return !paths::validate_utf8(name); }

    // A path the system cannot take: the record names the limit.
    static FileRecord path_limited(FileRecord record) {
        record.coverage_issue = true;
        record.status = Status::ResourceLimit;
        record.warnings.emplace_back(msg::kPathLimit);
        return record;
    }

    static FileRecord base_record(std::string display) {
        FileRecord r;
        r.relative_path = std::move(display);
        return r;
    }

    // A blocked error counts as cloud-only just while such files are left out; with them included,
    // the same error means the entry is inaccessible.
    FileRecord discovery_issue(FileRecord record, const io::Error& error) const {
        record.record_type = RecordType::DiscoveryIssue;
        record.coverage_issue = true;
        record.status = !options_.include_cloud_only && dataless::blocked(error) ? Status::CloudOnly
                                                                                  : Status::Inaccessible;
        record.warnings.push_back(io_warning(error));
        return record;
    }

    // `lossy`: the record's path shows a name that is not UTF-8 with
    // replacement characters, so it cannot name the entry exactly.
    Result<void, Error> emit(FileRecord record, bool lossy) {
        // An empty path stands for the root folder, which is shown as ".".
        if (record.relative_path.empty()) record.relative_path = ".";
        if (lossy) record.warnings.emplace_back(msg::kNameNotUtf8);
        // The counters are updated before the send, because the record is moved away by it. Folder
        // issues do not count as discovered files.
        if (record.is_file()) control_.discovered();
        if (record.coverage_issue) control_.coverage_failed();
        if (!records_.send(std::move(record))) return err(Error::other(std::string(msg::kResultConsumerClosed)));
        return {};
    }

    Result<void, Error> send_job(FileRecord record, const Metadata& metadata, const fs::path& path, bool archive,
                                 bool lossy) {
        if (record.relative_path.empty()) record.relative_path = ".";
        // Counting comes before the send, so a receiver never holds a job that is not yet counted.
        if (archive) {
            control_.archive_discovered();
        } else {
            control_.discovered();
        }
        if (!jobs_.send(Job{std::move(record), metadata, path, lossy})) {
            return err(Error::other(std::string(msg::kParserQueueClosed)));
        }
        return {};
    }

    // Decides by path alone and opens nothing. A rule in the options wins before any reader is
    // asked.
    bool candidate(const fs::path& path) const {
        const std::string& p = path.native();
        if (has_rule(options_, p)) return true;
        if (readers_.email_supports(p) || readers_.office_supports(p) || readers_.xlsx_supports(p) ||
            readers_.presentation_supports(p) || readers_.images_supports(p) || readers_.media_supports(p) ||
            readers_.text_supports(p)) {
            return true;
        }
        for (std::string_view ext : kDiscoveryExtensions) {
            if (paths::has_extension(p, ext)) return true;
        }
        return false;
    }

    Result<void, Error> visit(const fs::path& path, std::string raw, std::string display, bool lossy,
                              const Parent& parent) {
        if (control_.is_stopped()) return {};
        // A protected entry leaves no record at all.
        if (protected_.contains(raw)) return {};

        FileRecord record = base_record(std::move(display));
        // A path too long for the system is read relative to its open
        // folder, and only for its record: nothing is opened by that path.
        const bool fits = platform::path_fits(path);
        // The root has no parent listing through which its metadata could be read, so a root path
        // that is too long ends here.
        if (!fits && parent.listing == nullptr) {
            record.record_type = RecordType::DiscoveryIssue;
            return emit(path_limited(std::move(record)), lossy);
        }
        auto meta = fits ? fs_.symlink_metadata(path) : parent.listing->metadata(*parent.name);
        if (!meta) return emit(discovery_issue(std::move(record), meta.error()), lossy);
        const Metadata& m = meta.value();

        if (m.is_regular()) {
            record.size_bytes = m.size;
            // Only the root arrives with an empty path. When it is a file it is shown by its own
            // name, and lossy is worked out here because run passed false.
            if (record.relative_path.empty()) {
                auto name = paths::file_name(path.native());
                record.relative_path = name ? paths::to_utf8_lossy(*name) : std::string();
                lossy = name && !utf8(*name);
            }
        }
        record.modified_unix_ms = modified_ms(m);

        // Links are recorded and not followed, the root included.
        if (m.is_symlink()) {
            record.status = Status::SkippedLink;
            return emit(std::move(record), lossy);
        }
        // This comes before any listing or job, so a dataless entry is neither opened nor queued.
        if (skip_cloud(m, options_, record)) return emit(std::move(record), lossy);

        if (m.is_dir()) {
            if (stack_.size() >= kMaxOpenListings) {
                record.record_type = RecordType::DiscoveryIssue;
                record.coverage_issue = true;
                record.status = Status::ResourceLimit;
                record.warnings.emplace_back(msg::kDepthLimit);
                return emit(std::move(record), lossy);
            }
            if (!fits) {
                record.record_type = RecordType::DiscoveryIssue;
                return emit(path_limited(std::move(record)), lossy);
            }
            auto listing = fs_.open_listing(path);
            if (!listing) return emit(discovery_issue(std::move(record), listing.error()), lossy);
            // The display text was moved into the record earlier and is taken back from it here. A
            // folder that is entered gets no record of its own.
            stack_.push_back(
                Frame{path, std::move(raw), std::move(record.relative_path), lossy, std::move(listing).value()});
            return {};
        }

        if (m.is_regular()) {
            // Being a candidate wins over the zip extension, so a zip file covered by a rule is
            // measured as a file, even with skip_zip set.
            const bool measured = candidate(path);
            const bool archive = !measured && paths::has_extension(path.native(), "zip");
            if (archive && options_.skip_zip) {
                record.coverage_issue = true;
                record.warnings.emplace_back(msg::kZipSkipped);
                return emit(std::move(record), lossy);
            }
            // Files nobody measures still get a plain record. They leave before the length test,
            // since their path is not handed to a reader.
            if (!measured && !archive) return emit(std::move(record), lossy);
            if (!fits) return emit(path_limited(std::move(record)), lossy);
            return send_job(std::move(record), m, path, archive, lossy);
        }

        record.warnings.emplace_back(msg::kSpecialEntry);
        return emit(std::move(record), lossy);
    }

    const fs::path& root_;
    const ScanOptions& options_;
    const control::ScanControl& control_;
    JobSender& jobs_;
    RecordSender& records_;
    const readers::Table& readers_;
    const platform::FileSystem& fs_;
    Protected protected_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<void, Error> discover(const fs::path& root, const std::optional<fs::path>& excluded, const fs::path& scratch,
                             const ScanOptions& options, JobSender& jobs, RecordSender& records,
                             const Environment& env) {
    // The policy stays in scope until the walk returns, and failure to create it ends discovery
    // before the root is touched.
    auto policy = dataless::Policy::create(options.include_cloud_only);
    if (!policy) return err(Error::from_io(policy.error()));
    Walker walker(root, excluded, scratch, options, jobs, records, env);
    return walker.run();
}

}  // namespace quillmere::scan
