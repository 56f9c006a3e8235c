/*
 * Runs a recovery as a chain in which each step can end it: resolve the destination, fork the
 * source view into a reader, copy from that fork. Fork and copy share one control, so a single
 * cancel reaches both.
 */
#include "bridge/document_recovery.h"

#include "bridge/destination.h"
#include "saved/recovery.h"

namespace quillmere::apple {

std::shared_ptr<DocumentRecovery> DocumentRecovery::create() {
    return std::shared_ptr<DocumentRecovery>(new DocumentRecovery());
}

Result<std::string> DocumentRecovery::run_snapshot(std::shared_ptr<SavedResults> source,
                                                   std::string_view destination) {
    QM_TRY(const std::filesystem::path target, report_destination(destination));
    QM_TRY(const saved::Reader fork, source->fork(control_));
    auto recovered = saved::import::recover_reader_controlled(fork, target, control_);
    if (!recovered) return err(operation(recovered.error()));
    return recovered->to_json_text();
}

void DocumentRecovery::cancel() noexcept { control_.cancel(); }

}  // namespace quillmere::apple
