/*
 * Checks the destination, forks the source view's reader and hands the fork to the store's
 * exporter, under this object's own control.
 */
#include "bridge/report_export.h"

#include "bridge/destination.h"
#include "saved/export.h"

namespace quillmere::apple {

std::shared_ptr<ReportExport> ReportExport::create() { return std::shared_ptr<ReportExport>(new ReportExport()); }

Result<void> ReportExport::run_snapshot(std::shared_ptr<SavedResults> source, std::string_view destination,
                                        bool path_order) {
    QM_TRY(const std::filesystem::path target, report_destination(destination));
    // An empty view fails here with kOpenFirst and a broken one with kPoisonedLock, before the
    // exporter is called.
    QM_TRY(const saved::Reader fork, source->fork(control_));
    auto exported = saved::export_::export_reader_controlled(fork, target, path_order, control_);
    if (!exported) return err(operation(exported.error()));
    return {};
}

void ReportExport::cancel() noexcept { control_.cancel(); }

}  // namespace quillmere::apple
