// Per-file measurement: one file through its extension rule or exactly one
// format reader, under the document's work control.
#include <fmt/format.h>

#include "dataless.h"
#include "duplicates.h"
#include "base/paths.h"
#include "paper_sizes.h"
#include "readers.h"
#include "scan.h"
#include "scan_internal.h"
#include "words.h"

namespace quillmere::scan {

namespace {

using Family = ReaderResult::Family;

// A stop found by a stop test: the stop status replaces whatever was there.
void stopped(FileRecord& record, Status status, bool drop_page_count) {
    // Word count and metrics are dropped because a stopped run may have filled them only in part.
    // The page count goes only when the caller asks, which parse_document does once a reader may
    // have run.
    record.status = status;
    record.word_count.reset();
    record.metrics.reset();
    if (drop_page_count) record.page_count.reset();
    record.warnings.push_back(control::stopped_message(status));
}

// Wraps an outcome that carries nothing beyond status, messages and page count, so word count,
// media metrics and sheet metrics stay at their defaults.
ReaderResult plain(ReaderOutcome outcome) {
    ReaderResult r;
    r.family = Family::Plain;
    r.outcome = std::move(outcome);
    return r;
}

// An extension rule in place of every reader.
ReaderResult apply_rule(const std::filesystem::path& path, const policies::ExtensionRule& rule,
                        const control::WorkControl& work, const ScanOptions& options, const readers::Table& readers) {
    using Kind = policies::ExtensionHandling::Kind;
    // OnePage, Assigned and Uncounted return from inside the switch without touching the file's
    // contents. SourceText breaks out and goes on to the text reader below.
    switch (rule.handling.kind) {
        case Kind::OnePage:
        case Kind::Assigned: {
            ReaderOutcome outcome;
            outcome.page_count = pages::PageCount::extension_assignment(rule);
            // The status stays Unsupported although a page count is set, since the number comes
            // from the rule and nothing was read.
            outcome.status = Status::Unsupported;
            // OnePage ignores the rule's own page number. An Assigned rule with pages 12 reports
            // 12 in the message, a OnePage rule reports 1.
            std::uint64_t assigned = rule.handling.kind == Kind::OnePage ? 1 : rule.handling.pages;
            outcome.messages.push_back(fmt::format(fmt::runtime(msg::kRuleAssigned), rule.extension, assigned));
            return plain(std::move(outcome));
        }
        case Kind::Uncounted: {
            ReaderOutcome outcome;
            outcome.status = Status::Unsupported;
            outcome.messages.push_back(fmt::format(fmt::runtime(msg::kRuleUncounted), rule.extension));
            return plain(std::move(outcome));
        }
        case Kind::SourceText:
            break;
    }
    // Word counting is switched off here, and plain() would not carry a word count onward in any
    // case.
    readers::TextCounts counts = readers.text(path, work, options.text_profile, false);
    ReaderOutcome outcome = std::move(counts.outcome);
    if (outcome.page_count) {
        json::Value& profile = outcome.page_count->profile;
        // A key can only be set on an object, so a profile of another kind is replaced by an empty
        // object before the rule is recorded in it.
        if (!profile.is_object()) profile = json::Value::object();
        profile["extensionRule"] = json::to_value(rule);
    }
    // Added whether or not the text reader produced a page count, so the record shows that a rule
    // chose this reader.
    outcome.messages.push_back(fmt::format(fmt::runtime(msg::kRuleSourceText), rule.extension));
    return plain(std::move(outcome));
}

bool word_extension(std::string_view path) {
    auto ext = paths::lower_extension(path);
    return ext && (*ext == "doc" || *ext == "docx" || *ext == "docm");
}

// The reader that measures a file: a rule's (its source text, or none), else
// the first family that claims it.
readers::Route route_for(const std::filesystem::path& path, const FileRecord& record,
                         const policies::ExtensionRule* rule, const ScanOptions& options,
                         const readers::Table& readers) {
    using readers::Route;
    // A rule wins over every family test below. The result also feeds the memory allowance, so
    // Route::None there stands for a file that no reader will open.
    if (rule != nullptr) {
        return rule->handling.kind == policies::ExtensionHandling::Kind::SourceText ? Route::Text : Route::None;
    }
    const std::string& p = path.native();
    // The tests run in order and the first match wins, so moving one changes the reader of any
    // file that two families claim.
    if (readers.media_supports(p)) return Route::Media;
    if (readers.presentation_supports(p)) return Route::Presentation;
    if (readers.images_supports(p)) return Route::Images;
    if (readers.email_supports(p)) return Route::Email;
    if (readers.office_supports(p)) {
        // Rendering needs both the LocalLayoutRender mode and a doc, docx or docm extension. Other
        // files the office family claims take the ordinary office route even in that mode.
        if (options.word_profile.mode == pages::WordMode::LocalLayoutRender && word_extension(p)) {
            return Route::OfficeRender;
        }
        return Route::Office;
    }
    // Outside Table mode a delimited file is not claimed here and goes on to the text and later
    // tests.
    if (options.delimited_profile.mode == pages::DelimitedMode::Table && readers.delimited_supports(p)) {
        return Route::Delimited;
    }
    // For a file taken from an archive, the last entry name is tested as well as the path. With
    // entries ending in "notes.txt", that name alone can select the text reader.
    const bool member_text = record.archive && !record.archive->entries.empty() &&
                             readers.text_supports(record.archive->entries.back());
    if (readers.text_supports(p) || member_text) return Route::Text;
    if (readers.xlsx_supports(p)) return Route::Xlsx;
    // PDF is the fallback: a file that no test above claims goes to the PDF reader, which then
    // decides its status.
    return Route::Pdf;
}

// The one reader that measures a file no rule covers, by its route.
ReaderResult choose_reader(readers::Route route, const std::filesystem::path& path, const control::WorkControl& work,
                           const ScanOptions& options, const readers::Table& readers) {
    using readers::Route;
    const std::string& p = path.native();
    // Each case returns except None and Pdf, which leave the switch for the PDF code below. None
    // arises only under a rule, and parse_document sends those files to apply_rule instead.
    switch (route) {
        case Route::Media: {
            readers::MediaCounts media = readers.media(path, work);
            ReaderResult r;
            r.family = Family::Media;
            r.outcome.status = media.status;
            r.outcome.messages = std::move(media.messages);
            r.media = std::move(media.metrics);
            return r;
        }
        case Route::Presentation: return plain(readers.presentation(path, work, options.presentation_profile));
        case Route::Images: return plain(readers.images(path, work, options.image_profile));
        case Route::Email: return plain(readers.email(path, work, options.text_profile));
        case Route::OfficeRender: return plain(readers.office_render(path, work));
        case Route::Office: return plain(readers.office(path, work, options.text_profile));
        case Route::Delimited:
            return plain(readers.delimited(path, work, options.delimited_profile, options.text_profile));
        case Route::Text: {
            // Words are counted when the profile asks for them and words::eligible accepts the
            // path; either one alone is not enough.
            bool count_words = options.text_profile.count_words && words::eligible(p);
            readers::TextCounts counts = readers.text(path, work, options.text_profile, count_words);
            ReaderResult r;
            r.family = Family::SourceText;
            r.outcome = std::move(counts.outcome);
            r.word_count = counts.words;
            return r;
        }
        case Route::Xlsx: {
            readers::SheetCounts counts =
                readers.xlsx(path, work, options.spreadsheet_profile, options.spreadsheet_counting_profile);
            ReaderResult r;
            r.family = Family::Spreadsheet;
            r.outcome = std::move(counts.outcome);
            r.xlsx = std::move(counts.metrics);
            return r;
        }
        case Route::None:
        case Route::Pdf:
            break;
    }
    // The view does not own the password bytes, so what it points to must outlive the readers.pdf
    // call.
    std::optional<std::string_view> password;
    if (options.password) password = options.password->bytes();
    readers::PdfMeasurement pdf = readers.pdf(path, work, password);
    ReaderResult r;
    r.family = Family::Pdf;
    r.outcome.status = pdf.status;
    r.outcome.messages = std::move(pdf.diagnostics);
    // Raw page number and paper sizes are kept whenever the reader delivers them, even with a
    // status other than Ok. The official page_count below is set only for Ok.
    if (pdf.pages) {
        r.pdf_pages = pdf.pages->first;
        r.pdf_paper_sizes = std::move(pdf.pages->second);
        // The page walk keeps the bound as it adds pages; whatever the
        // reader handed back is bounded here all the same.
        if (r.pdf_paper_sizes.bound()) r.pdf_paper_sizes.warn(r.outcome.messages);
        if (pdf.status == Status::Ok) r.outcome.page_count = pages::PageCount::pdf(pdf.pages->first, readers.pdf_version());
    }
    return r;
}

// Adds a word count to a record that has already been folded. A failure here becomes a warning and
// leaves status and page count as they were.
void body_words(const std::filesystem::path& path, FileRecord& record, const control::WorkControl& work,
                const readers::Table& readers) {
    // With these statuses the measurement is already void, so a second read of the file would be
    // wasted.
    if (record.status == Status::Timeout || record.status == Status::Cancelled ||
        record.status == Status::ChangedDuringRead) {
        return;
    }
    // Returns without marking the record, because parse_document runs the same check right after
    // this call and records the stop there.
    if (work.check()) return;
    auto words = readers.office_body_words(path, work);
    if (words) {
        record.word_count = words.value();
    } else {
        record.warnings.push_back(fmt::format(fmt::runtime(msg::kBodyWords), words.error()));
    }
}

}  // namespace

// The order matters: pick the route, wait for memory, start the clock, open, measure, look for a
// stop, compare metadata, release memory, then hash.
void parse_document(const std::filesystem::path& path, const Metadata& before, FileRecord& record,
                    const ScanOptions& options, const Environment& env) {
    const readers::Table& readers = env.reader_table();
    const platform::FileSystem& fs = env.fs();
    const control::ScanControl& control = options.control;
    const policies::ExtensionRule* rule = rule_for(options, path.native());
    const readers::Route route = route_for(path, record, rule, options, readers);

    // The file waits for its working memory beside the files in measurement
    // when the scan plans it; its time starts once it is let in, since the
    // wait is none of its own work. A thread that has to wait shows no work
    // meanwhile (an archive's member leaves its archive's activity).
    std::optional<memory::Admission::Grant> grant;
    if (env.admission != nullptr && readers.allowance) {
        const memory::Allowance wanted = readers.allowance(route, path.native(), before.size, control.memory_budget());
        // The non-blocking attempt comes first so that the thread is reported idle only when it
        // really has to wait.
        grant = env.admission->try_admit(wanted);
        if (!grant) {
            control.idle();
            grant = env.admission->admit(wanted);
        }
        // Still no grant after the blocking call means the wait ended without admission. The
        // scan's stop reason is used, or Cancelled when it gives none.
        if (!grant) {
            stopped(record, control.stop_reason().value_or(Status::Cancelled), false);
            return;
        }
    }
    control::WorkControl work(control, options.file_timeout);
    control.active(record.relative_path, control::Phase::Parsing);

    // Catches a stop that arrived before any work on the file. No reader has run, so the page
    // count is left alone.
    if (auto stop = work.check()) {
        stopped(record, *stop, false);
        return;
    }

    // A failed metadata lookup is passed over here; the open below then reports the problem.
    if (auto now = fs.symlink_metadata(path); now && skip_cloud(now.value(), options, record)) return;

    // The input stays open (the safe open: no FIFO or device can block this
    // thread) while the file is measured, until the change check is done.
    const bool finished = [&] {
        // The handle is local to the lambda and closes when it returns. A result of true means the
        // record is final; false lets the steps after the lambda run.
        auto opened = fs.open_read(path);
        if (!opened) {
            const io::Error& e = opened.error();
            // A blocked open counts as cloud-only just when cloud files are excluded. Otherwise it
            // is an ordinary access failure.
            if (!options.include_cloud_only && dataless::blocked(e)) {
                record.status = Status::CloudOnly;
                record.coverage_issue = true;
            } else {
                record.status = Status::Inaccessible;
            }
            record.warnings.push_back(io_warning(e));
            return false;
        }
        if (rule != nullptr) {
            fold(record, apply_rule(path, *rule, work, options, readers));
            // A zip handled by a rule is flagged as a coverage issue whatever the rule produced.
            if (paths::has_extension(path.native(), "zip")) record.coverage_issue = true;
        } else {
            fold(record, choose_reader(route, path, work, options, readers));
            if (options.text_profile.count_words && paths::has_extension(path.native(), "docx")) {
                body_words(path, record, work, readers);
            }
        }
        // Tested before the change check, so a stop takes precedence over ChangedDuringRead.
        if (auto stop = work.check()) {
            stopped(record, *stop, true);
            return true;
        }
        auto after = fs.symlink_metadata(path);
        // Metadata that can no longer be read counts as a change too. All results are dropped,
        // since they may mix old and new contents.
        if (!after || !unchanged(before, after.value())) {
            record.status = Status::ChangedDuringRead;
            record.word_count.reset();
            record.metrics.reset();
            record.page_count.reset();
            record.warnings.emplace_back(msg::kChanged);
        }
        return false;
    }();
    if (finished) return;

    // Covers a stop that came after the last check inside the lambda, including the path where the
    // open failed.
    if (auto stop = work.check()) stopped(record, *stop, true);
    // The fingerprint reads in small steps: the file's working memory is
    // given back before it.
    if (grant) grant->release();

    // Only a fully measured file is hashed; any other status ends here with the record as it
    // stands.
    if (!options.duplicates || record.status != Status::Ok) return;
    if (!options.include_cloud_only) {
        // Looked up again because the file may have become dataless since the first check. The
        // record keeps its Ok status and its counts, with a warning in place of a fingerprint.
        if (auto now = fs.symlink_metadata(path); now && now.value().is_dataless()) {
            record.warnings.emplace_back(msg::kCloudDuplicate);
            return;
        }
    }
    control.active(record.relative_path, control::Phase::Hashing);
    duplicates::hash_file_controlled(path, before, options.hash_timeout, record, work, fs);
}

}  // namespace quillmere::scan
