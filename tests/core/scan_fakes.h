// Stand-ins for the scan's neighbours in tests: a reader table whose calls
// are recorded, a file-system layer that can mark entries cloud-only or
// refuse them, and senders that collect what discovery sends.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "readers.h"
#include "scan.h"

namespace quillmere::testing {

// An estimated one-page count, as a text reader would give it.
inline pages::PageCount estimated_pages(std::uint64_t n) {
    // Pages takes n as it stands, while the Estimated basis decides how a summary treats the
    // count: ScanSummary adds it to the estimated pages and does not raise verified_documents.
    pages::PageCount c;
    c.pages = n;
    c.basis = pages::PageBasis::Estimated;
    c.method = "source-text-layout";
    c.method_version = "quillmere-source-text/1";
    c.profile = json::Value::object();
    c.profile["kind"] = "sourceText";
    c.profile["version"] = std::uint64_t{1};
    c.supporting = json::Value::object();
    return c;
}

// The installed name tests with measuring calls that succeed at once and
// log which reader ran on which path.
class FakeReaders {
public:
    // Starts from the installed table and replaces entries one by one, so an entry not assigned
    // below keeps its installed function. The replacements capture this; the mutex member makes
    // the class neither copyable nor movable, so that pointer cannot end up referring to another
    // object.
    FakeReaders() : table_(readers::installed()) {
        // Captures nothing and is copied into each reader that uses it, so it stays usable after
        // the constructor returns.
        auto outcome = [](scan::Status status) {
            scan::ReaderOutcome o;
            o.status = status;
            o.page_count = estimated_pages(1);
            return o;
        };
        table_.media = [this](const readers::Path& p, const readers::Work&) {
            log("media", p);
            // Media gives an empty metrics object and no page count, unlike the readers built on
            // outcome.
            return readers::MediaCounts{json::Value::object(), scan::Status::Ok, {}};
        };
        table_.presentation = [this, outcome](const readers::Path& p, const readers::Work&,
                                              const pages::PresentationProfile&) {
            log("presentation", p);
            return outcome(scan::Status::Ok);
        };
        table_.images = [this, outcome](const readers::Path& p, const readers::Work&, const pages::ImageProfile&) {
            log("images", p);
            return outcome(scan::Status::Ok);
        };
        table_.email = [this, outcome](const readers::Path& p, const readers::Work&, const pages::TextProfile&) {
            log("email", p);
            return outcome(scan::Status::Ok);
        };
        table_.office = [this, outcome](const readers::Path& p, const readers::Work&, const pages::TextProfile&) {
            log("office", p);
            return outcome(scan::Status::Ok);
        };
        table_.office_render = [this, outcome](const readers::Path& p, const readers::Work&) {
            log("office_render", p);
            return outcome(scan::Status::Ok);
        };
        table_.office_body_words = [this](const readers::Path& p,
                                          const readers::Work&) -> Result<std::uint64_t, std::string> {
            log("body_words", p);
            // Differs from the 7 that the text reader gives, so a word count in a record shows
            // which of the two supplied it.
            return std::uint64_t{42};
        };
        table_.delimited = [this, outcome](const readers::Path& p, const readers::Work&,
                                           const pages::DelimitedProfile&, const pages::TextProfile&) {
            log("delimited", p);
            return outcome(scan::Status::Ok);
        };
        table_.text = [this, outcome](const readers::Path& p, const readers::Work& work, const pages::TextProfile&,
                                      bool count_words) {
            // Logged before work.check(), whose result is dropped: the call is recorded and ends
            // Ok whatever the check returns.
            log("text", p);
            (void)work.check();
            // The word count is present only when asked for; without count_words it is empty
            // rather than zero.
            return readers::TextCounts{outcome(scan::Status::Ok),
                                       count_words ? std::optional<std::uint64_t>(7) : std::nullopt};
        };
        table_.xlsx = [this, outcome](const readers::Path& p, const readers::Work&, const pages::SpreadsheetProfile&,
                                      const pages::SpreadsheetCountingProfile&) {
            log("xlsx", p);
            return readers::SheetCounts{outcome(scan::Status::Ok), std::nullopt};
        };
        table_.pdf = [this](const readers::Path& p, const readers::Work&, std::optional<std::string_view>) {
            log("pdf", p);
            readers::PdfMeasurement m;
            m.status = scan::Status::Ok;
            // Two pages, against one from the outcome-based readers, with an empty paper size
            // tally. The password argument is ignored, so a locked file cannot be imitated without
            // replacing this entry.
            m.pages = std::make_pair(std::uint64_t{2}, paper_sizes::PaperSizes{});
            return m;
        };
        table_.pdf_version = [] { return std::string("test-pdf/1"); };
    }

    // Hands out the live table, so a test can swap a single reader after construction.
    readers::Table& table() { return table_; }
    // The environment holds the address of table_, so this object must outlive every scan that
    // uses it.
    scan::Environment env(const platform::FileSystem* fs = nullptr) const { return scan::Environment{&table_, fs}; }

    // The readers called, in order, as "reader:file name".
    std::vector<std::string> calls() const {
        // Returns a copy taken under the lock, so the caller can walk it while readers on other
        // threads still log.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void log(std::string_view reader, const readers::Path& p) {
        std::lock_guard lock(mutex_);
        // Keeps the file name only: a PDF at sub/a.pdf logs as "pdf:a.pdf", the same as an a.pdf
        // in any other directory.
        calls_.push_back(std::string(reader) + ":" + p.filename().string());
    }

private:
    readers::Table table_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The real layer, with per-path overrides.
class FakeFileSystem : public platform::FileSystem {
public:
    // Keys in these three containers must equal path.string() exactly; nothing is normalised, so
    // "d/a" and "d/./a" are different entries.
    std::set<std::string> dataless;          // metadata carries the dataless flag
    std::map<std::string, int> open_errors;  // open fails with this errno
    std::map<std::string, int> listing_errors;
    mutable int opens = 0;

    io::Result<platform::Metadata> symlink_metadata(const std::filesystem::path& path) const override {
        auto m = platform::FileSystem::symlink_metadata(path);
        // The real call comes first, so a marked entry must exist on disk. The flag is added to
        // the real ones, and an error passes through unchanged.
        if (m && dataless.count(path.string())) m.value().flags |= platform::kDatalessFlag;
        return m;
    }
    io::Result<files::Opened> open_read(const std::filesystem::path& path) const override {
        // Counted before the override is looked up, so a refused open counts too. Listings are not
        // counted.
        ++opens;
        if (auto it = open_errors.find(path.string()); it != open_errors.end()) return io::fail_os(it->second);
        return platform::FileSystem::open_read(path);
    }
    io::Result<std::unique_ptr<platform::Listing>> open_listing(const std::filesystem::path& path) const override {
        if (auto it = listing_errors.find(path.string()); it != listing_errors.end()) return io::fail_os(it->second);
        return platform::FileSystem::open_listing(path);
    }
};

struct CollectedJobs final : scan::JobSender {
    std::vector<scan::Job> jobs;
    std::function<void()> on_send;
    bool send(scan::Job&& job) override {
        jobs.push_back(std::move(job));
        // Runs after the job is stored and on the sending thread, so the hook finds the new job at
        // the back of jobs and can act, for instance cancel, between two sends.
        if (on_send) on_send();
        return true;
    }
};

struct CollectedRecords final : scan::RecordSender {
    std::vector<scan::FileRecord> records;
    bool send(scan::FileRecord&& record) override {
        records.push_back(std::move(record));
        // Reports success each time, so the sending side never sees a closed receiver here.
        return true;
    }
};

}  // namespace quillmere::testing
