// A scan saved as it runs, for every front end that saves one (the command
// line, the window's session): the record sink that stores the pipeline's
// records in the scan's saved document, and the document's end.
//
//     saved::RecordPreparer preparer = writer.preparer();
//     const scan::RecordSink sink = saved::record_sink(preparer, shown,
//         [&](const saved::PreparedRecord& r) { return writer.commit(r); });
//     auto scanned = scan::scan_with_options(source, excluded, options, sink);
//     if (!scanned) saved::finish_failed(std::move(writer), options.duplicates);
//     else auto info = saved::finish_scan(std::move(writer), *scanned);
//
// Rules it keeps:
// - Each record is checked and encoded, with its results line when there is
//   one, on the scan's side before its turn to commit comes; the commit only
//   stores it and writes the line. The bytes a waiting commit holds are what
//   it stores and writes.
// - A record past the saved bound is refused as it stands (saved::scan_error);
//   every other failure, an exception among them, is the scan's error, with
//   the text the front end shows for it.
// - Once the scan's end is committed it stands: a log that cannot be folded
//   into the file yet (a disk that just filled) stays beside it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "saved/saved.h"
#include "scan.h"

namespace quillmere::saved {

// The text a front end shows for a store error (with the role or the folder
// it is about).
using ShownText = std::function<std::string(const Error& error)>;
// The commit of one prepared record, on the writer's side.
using CommitRecord = std::function<Result<void>(const PreparedRecord& record)>;
// Writes one results line (the record's payload and "\n") after its commit;
// its failure text is the scan's error as it is.
using WriteLine = std::function<quillmere::Result<void, std::string>(std::string_view line)>;

// The two-step sink over `preparer`, which must outlive it. Without
// `write_line` no results line is made.
scan::RecordSink record_sink(RecordPreparer& preparer, ShownText shown, CommitRecord commit,
                             WriteLine write_line = {});

// Ends the document with the scan's summary in the terminal state of its
// status (terminal_state), Writer::Fold::MayWait.
Result<ScanInfo> finish_scan(Writer writer, const scan::ScanSummary& summary, bool interrupted = false);

// Ends the document of a scan that failed without a summary, as "failed",
// from the records stored so far; its own failure is ignored.
void finish_failed(Writer writer, bool duplicates_requested) noexcept;

}  // namespace quillmere::saved
