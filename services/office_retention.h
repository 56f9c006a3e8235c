// Recovery of an interrupted request's export folder: the export that the
// journal proved (re-proved, later removed after a confirmed clean-up), an
// empty folder, and the retention of an unconfirmed Word export - a PDF
// Word may have written completely, partly or not at all, which is never
// copied for counting and never deleted.
//
//   // recovery, after admitting and before addressing Office:
//   auto held = NativeExcelExport::recovering(root, requestId, journal.exportRecord, application, control);
//   // an unconfirmed Word export instead:
//   auto prepared = NativeExcelExport::prepareUnconfirmedWordExport(root, requestId, record, scratch, control);
//   auto retained = NativeExcelExport::retainUnconfirmedWordExport(root, requestId, record, scratch, digest,
//                                                                 false, std::move(*prepared), control, checkpoint);
//
// The retention moves the export out of "Word Exports" into the request's
// scratch as "UnconfirmedWordExport.pdf", after a durable intent
// "WordPDF-retention.json" binds its proof to the journal's digest. On disk
// it is always in one of three states (file in the export folder without
// intent; with intent; both in the scratch), each recognised and continued
// from; anything else stops with every file left as it is.
//
// Rules kept: nothing here deletes, truncates or overwrites a file; the only
// changes are the exclusively created intent, the exclusive rename and a
// capture's mode change to 0600. Every file is reached relative to a held
// folder descriptor without following links and re-proved after each step.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "services/office_export.h"

namespace quillmere::production {

inline constexpr std::string_view kRetentionIntentName = "WordPDF-retention.json";
inline constexpr std::string_view kRetainedExportName = "UnconfirmedWordExport.pdf";
inline constexpr std::size_t kMaxRetentionIntentBytes = 8192;

struct NativeExcelExport::WordRetention {
    std::string scratch;      // the request's engine scratch folder
    files::Fd directory;      // held open
    struct stat identity {};  // its status when opened
    files::Fd intent;         // "WordPDF-retention.json", held open
    std::string bytes;        // the intent's exact bytes
};

// Up to `cap` bytes of an open file from offset 0 (pread; read errors
// passed on).
OfficeResult<std::string> readFromStart(int fd, std::size_t cap);

// The retention intent's checks on its bytes alone (size, JSON, exact keys,
// version, request identifier, digest): its proof value, or none. The
// fuzz target reads intents through it.
std::optional<json::Value> retentionIntentProof(std::string_view bytes, std::string_view requestID,
                                                std::string_view journalSHA256);

}  // namespace quillmere::production
