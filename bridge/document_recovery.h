// Recovery of a saved scan that never completed into a new document: its
// committed records copied, its summary rebuilt, the new document finished
// "interrupted".
//
//   auto recovery = DocumentRecovery::create();             // its own control
//   auto info = recovery->run_snapshot(view, "/Users/me/Recovered-1.quillmere");
//   main thread: recovery->cancel();                          // stops this recovery only
//
// Rules it keeps: the destination rule and the source checks run before any
// file is created; the source view's lock is held only while its snapshot
// is forked; the source is only read; an existing file at the destination
// is refused and never replaced; a recovery that fails after creating its
// document leaves it in place. A cancelled object fails every run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bridge/engine_error.h"
#include "bridge/saved_results.h"
#include "control.h"

namespace quillmere::apple {

class DocumentRecovery {
public:
    // `new`: a fresh control, not cancelled.
    static std::shared_ptr<DocumentRecovery> create();
    DocumentRecovery(const DocumentRecovery&) = delete;
    DocumentRecovery& operator=(const DocumentRecovery&) = delete;

    // Recovers the scan loaded in `source` into the new file `destination`;
    // returns the new document's saved::ScanInfo JSON (state "interrupted").
    Result<std::string> run_snapshot(std::shared_ptr<SavedResults> source, std::string_view destination);
    // Sets this recovery's cancel flag for good; any thread, returns at once.
    void cancel() noexcept;

private:
    DocumentRecovery() = default;
    const control::ScanControl control_;
};

}  // namespace quillmere::apple
