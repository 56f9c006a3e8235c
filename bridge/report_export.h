// The reports of a loaded saved view written into a new report folder:
// "results.csv", "results.jsonl" and "export-state.json".
//
//   auto exporter = ReportExport::create();               // its own control
//   auto done = exporter->run_snapshot(view, "/Users/me/Scan-1/Export-1", false);
//   main thread: exporter->cancel();                       // stops this export only
//
// Rules it keeps: the destination rule comes first (nothing is written when
// it fails); the source view's lock is held only while its snapshot is
// forked, so the view serves other reads during the export; the export
// creates the folder itself with a plain create, so an existing file or
// folder there is refused and left untouched; a folder once created stays,
// its state file telling "failed" or "cancelled". A cancelled export answers
// "Export cancelled", also every later run, which then creates nothing.
// Never Busy; InvalidInput only for the protected volume.
#pragma once

#include <memory>
#include <string_view>

#include "bridge/engine_error.h"
#include "bridge/saved_results.h"
#include "control.h"

namespace quillmere::apple {

class ReportExport {
public:
    // `new`: an idle export with a fresh control.
    static std::shared_ptr<ReportExport> create();
    ReportExport(const ReportExport&) = delete;
    ReportExport& operator=(const ReportExport&) = delete;

    // Writes the reports of `source` into the new folder `destination`;
    // `path_order` orders the records by path (ties by record index), else
    // by record index. Blocks until the export has ended.
    Result<void> run_snapshot(std::shared_ptr<SavedResults> source, std::string_view destination, bool path_order);
    // Sets this export's cancel flag; any thread, returns at once.
    void cancel() noexcept;

private:
    ReportExport() = default;
    const control::ScanControl control_;
};

}  // namespace quillmere::apple
