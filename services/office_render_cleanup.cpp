// The render's document verification, observation, clean-up and journal
// writer.
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/uuid.h"
#include "services/office_render_service.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// The path a full-path reply names, standardised with its links resolved.
std::optional<std::string> pathOfReply(const AEDesc& reply) {
    std::optional<std::string> path;
    // Three reply shapes are accepted: text that is an absolute path, text that parses as a file
    // URL, and a file URL descriptor. A bare name such as "report.docx" ends as nullopt, which
    // compares unequal to every path, so callers treat it as a mismatch.
    if (const auto text = OfficeAE::textValue(reply)) {
        if (!text->empty() && text->front() == '/') {
            path = *text;
        } else if (auto url = parseFileURL(*text)) {
            path = url->path;
        }
    } else if (reply.type == fourCC("furl")) {
        if (auto url = parseFileURL(reply.data)) path = url->path;
    }
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    const std::string standard = standardizedPath(*path);
    // When the links cannot be resolved, the standardised spelling stands in, so a path that no
    // longer exists still yields something to compare.
    return realPath(standard).value_or(standard);
}

}  // namespace

// Asks Office for the document's full path and compares it with the input copy's. The document is
// addressed by name, so this check ties that name to the owned file before it is closed.
// paths.input must already be in resolved form, because the reply is resolved and the comparison
// is exact.
OfficeResult<void> NativeOfficeRender::verifyDocument(CleanupDeadline until) {
    if (!document || paths.input.empty()) {
        return officeFail(kInaccessible, "Owned Office document identity unavailable", true);
    }
    QM_TRY(AEDesc reply, get(OfficeAE::property(word() ? "1500" : "2558", *document), until));
    if (pathOfReply(reply) != paths.input) {
        return officeFail(kInaccessible, "Owned Office document path changed; close refused", true);
    }
    return {};
}

OfficeResult<json::Value> NativeOfficeRender::observation() {
    // The two counts bracket the path and read-only queries, so a document opened or closed
    // between them shows up as differing numbers in the record.
    QM_TRY(std::int32_t before, documentCount());
    QM_TRY(AEDesc pathReply, get(OfficeAE::property(word() ? "1500" : "2558", *document)));
    const auto path = pathOfReply(pathReply);
    QM_TRY(AEDesc readOnlyReply, get(OfficeAE::property(word() ? "1556" : "1830", *document)));
    QM_TRY(AEDesc readOnly, OfficeAE::preference(readOnlyReply, AEDesc::boolean(true)));
    std::string pathClass = "unrecognized";
    if (path == paths.input) {
        pathClass = "input";
    } else if (exported && path == standardizedPath(exported->url)) {
        pathClass = "export";
    }
    QM_TRY(std::int32_t after, documentCount());
    auto opened = files::open_regular(paths.input);
    if (!opened) return err(passedOn(opened.error()));
    auto digest = NativeOfficeLayoutService::hash(opened->fd.get(), control);
    opened->fd.reset();
    if (!digest) return err(std::move(digest.error()));

    json::Value record = json::Value::object();
    record["documentPathClass"] = pathClass;
    // A reply with no boolean form is recorded as false, which unchanged() then refuses.
    record["readOnly"] = OfficeAE::booleanForm(readOnly).value_or(false);
    record["documentsBefore"] = before;
    record["documentsAfter"] = after;
    record["inputCopySHA256"] = std::move(digest).value();
    return record;
}

// Accepts an observation() record when the path class is "input", read-only is true, both counts
// are 1 and the digest equals the captured proof. A missing or wrongly typed member counts as a
// change.
bool NativeOfficeRender::unchanged(const json::Value& record) const {
    auto text = [&](std::string_view key) -> const std::string* {
        const json::Value* v = record.get(key);
        return v ? v->as_string() : nullptr;
    };
    auto one = [&](std::string_view key) {
        const json::Value* v = record.get(key);
        // The range 1 to 1 admits a single value: counts of 1 and 1 pass, while 1 and 2 fail
        // because another document appeared during the observation.
        return v && v->is_integer() && jsonSigned(*v, 1, 1).has_value();
    };
    const json::Value* readOnly = record.get("readOnly");
    const std::string* pathClass = text("documentPathClass");
    const std::string* digest = text("inputCopySHA256");
    return pathClass && *pathClass == "input" && readOnly && readOnly->as_bool() == true && one("documentsBefore") &&
           one("documentsAfter") && digest && inputProof && *digest == inputProof->sha256;
}

// Undoes the request in a fixed order: owned document, Excel guard workbook, preferences, export
// artifact, journal. An error returns at once and leaves the journal in place for recovery, so the
// journal must stay last.
OfficeResult<void> NativeOfficeRender::cleanup() {
    if (completionUncertain) return officeFail(kInaccessible, "Office event may still be active", true);
    // A Word failure between the export event and the second matching observation lands here,
    // before anything is closed or restored.
    if (word() && exportRequested && !captureConfirmed) {
        return officeFail(kInaccessible,
                          "Word PDF post-export identity is unconfirmed; preserve document, settings, journal and "
                          "export for operator review",
                          true);
    }
    // The deadline is read off the monotonic clock, so a clock step cannot
    // stretch or cut the clean-up.
    const CleanupDeadline until = host.uptime() + std::chrono::seconds(word() ? 2 : 10);

    if (!word()) {
        if (blank.requested && !blank.proven) {
            return officeFail(kUnsupported, "Excel guard creation is unconfirmed; operator recovery required", true);
        }
        if (guard && guard->phase != guard_phase::kNotCreated && guard->phase != guard_phase::kClosed) {
            // The expected count is 2 while the input copy is open beside the guard, and 1 when
            // the guard stands alone.
            QM_TRY_VOID(verifyExcelGuard(documentOpened ? 2 : 1, until));
        }
    }
    if (openRequested) {
        // The open event was sent but did not return success, so a document may or may not exist.
        // Closing by name could then hit one this request does not own.
        if (!documentOpened) return officeFail(kInaccessible, "Office open ownership unconfirmed", true);
        QM_TRY_VOID(verifyDocument(until));
        if (word() && exportRequested) {
            QM_TRY(std::int32_t count, documentCount(until));
            QM_TRY(AEDesc readOnly, get(OfficeAE::property("1556", *document), until));
            const auto form = OfficeAE::preference(readOnly, AEDesc::boolean(true));
            if (count != 1 || !form || !OfficeAE::same(*form, AEDesc::boolean(true))) {
                return officeFail(kUnsupported, "Word PDF cleanup identity or read-only state changed", true);
            }
        }
        if (!word()) QM_TRY_VOID(verifyAppliedExcelSafety(until));
        QM_TRY_VOID(send("core", "clos",
                         {{ae::kDirectObject, *document}, {fourCC("savo"), AEDesc::enumerated(fourCC("no  "))}}, until));
        // Both flags drop as soon as the close succeeds, before the count that may fail, so the
        // state no longer claims an open document.
        documentOpened = false;
        openRequested = false;
        QM_TRY(std::int32_t left, documentCount(until));
        // A created Excel guard is still open at this point, so one workbook must remain. Word, or
        // Excel without a created guard, must be down to zero.
        if (left != (!word() && guard && guard->phase == guard_phase::kCreated ? 1 : 0)) {
            return officeFail(kInaccessible, "Office document cleanup cannot be confirmed", true);
        }
    }
    if (!word() && guard && guard->phase == guard_phase::kCreated) QM_TRY_VOID(closeGuard(until));
    QM_TRY_VOID(restorePreferences(until));

    if (exported && exportRequested && !exportReleased) {
        // By now the document and guard are closed and the preferences restored. An export without
        // proof still stops the run, keeping both the artifact and the journal that names it.
        if (!exported->proof) {
            return officeFail(kInaccessible, "Excel export completion is unconfirmed; retain its journal and artifact",
                              true);
        }
        QM_TRY_VOID(exported->removeAfterConfirmedOfficeCleanup(true));
        exportReleased = true;
    }
    // A request none of whose journal writes succeeded, that left no journal
    // and changed no preference, has nothing to resolve: no marker was ever
    // claimed for it.
    if (journal && !journalWritten && !preferencesTouched) {
        auto look = lstatNoFollow(*journal);
        if (!look && look.error() == ENOENT) journal.reset();
    }
    if (journal) {
        const std::string requestId = ownership.count("requestId") ? ownership["requestId"] : std::string();
        if (admission && uuid::is_valid(requestId)) {
            auto resolved = admission->resolve(*journal, requestId, application, {});
            if (!resolved) {
                // The resolve can fail after the journal has already become a receipt. Ownership
                // then points at the receipt, and journalResolved turns the later saveJournal() in
                // cleanupPending() into a no-op, so the old journal is not written again.
                if (admission->resolvedJournal()) {
                    ownership["journal"] = *admission->resolvedJournal();
                    journalResolved = true;
                }
                return err(std::move(resolved.error()));
            }
        } else if (::unlink(journal->c_str()) != 0) {
            return err(passedOn(io::Error::last_os()));
        }
        journal.reset();
    }
    return {};
}

// Writes the request's whole current state, not a change to it. Callers set stage first, so the
// journal names a step before that step's event goes out. With no journal, or a resolved one, it
// succeeds without writing.
OfficeResult<void> NativeOfficeRender::saveJournal() {
    if (!journal || journalResolved) return {};
    NativeOfficeJournalContent content;
    content.application = application;
    const auto id = ownership.find("requestId");
    content.requestId = id == ownership.end() ? std::string() : id->second;
    content.stage = stage;
    content.inputCopy = paths.input;
    content.preferences = snapshot;
    content.ownerPID = static_cast<std::int32_t>(::getpid());
    content.inputProof = inputProof;
    content.wordProcess = wordProcess;
    if (exported) content.exportObject = exported->journalObject();
    content.excelGuard = guard;
    QM_TRY(std::string bytes, content.bytes());
    QM_TRY_VOID(NativeOfficeLayoutService::writePrivateJournal(bytes, *journal));
    // Stays true after the first success, even if a later write fails, because cleanup() uses it
    // to tell whether a journal was ever put down.
    journalWritten = true;
    return {};
}

}  // namespace quillmere::production
