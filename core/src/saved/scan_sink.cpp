/*
 * Bridges the scan pipeline's two-step sink to the saved store. The first step prepares a record
 * through the shared preparer and builds its results line. The commit it returns owns those bytes,
 * stores them and then writes the line. Both steps run inside `guarded`, so a std::exception from
 * a callback comes back as a scan error. The two finish functions take the Writer by value and use
 * it up.
 */
#include "saved/scan_sink.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "saved/scan_error.h"

namespace quillmere::saved {

namespace {

// `step`'s own answer, or an exception it threw as the scan's error.
template <class T, class F>
quillmere::Result<T, scan::Error> guarded(F&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return err(scan::Error::other(e.what()));
    }
}

}  // namespace

scan::RecordSink record_sink(RecordPreparer& preparer, ShownText shown, CommitRecord commit, WriteLine write_line) {
    struct Steps {
        ShownText shown;
        CommitRecord commit;
        WriteLine write_line;
    };
    // Shared by the sink and every commit it hands out.
    auto steps = std::make_shared<const Steps>(Steps{std::move(shown), std::move(commit), std::move(write_line)});
    // The callbacks are shared by pointer, so a commit may outlive this call; `preparer` is
    // captured by reference and is not kept alive.
    return scan::RecordSink::in_two_steps(
        [&preparer, steps](const scan::FileRecord& record) -> quillmere::Result<scan::RecordCommit, scan::Error> {
            return guarded<scan::RecordCommit>([&]() -> quillmere::Result<scan::RecordCommit, scan::Error> {
                auto prepared = preparer.prepare(record);
                if (!prepared) return err(scan_error(prepared.error(), steps->shown(prepared.error())));
                PreparedRecord stored = std::move(prepared).value();
                stored.record = json::Value();  // the commit stores the payload, not the tree
                std::string line;
                if (steps->write_line) {
                    line.reserve(stored.payload.size() + 1);
                    line.append(stored.payload).push_back('\n');
                }
                // Measured before the moves below empty both strings. A payload of 100 bytes
                // counts 100 + 101 = 201 with a results line, and 100 without one.
                const std::size_t held = stored.payload.size() + line.size();
                return scan::RecordCommit{
                    [steps, stored = std::move(stored),
                     line = std::move(line)](const scan::FileRecord&) -> quillmere::Result<void, scan::Error> {
                        return guarded<void>([&]() -> quillmere::Result<void, scan::Error> {
                            // The store comes first: a record whose commit fails gets no results
                            // line.
                            if (auto committed = steps->commit(stored); !committed)
                                return err(scan::Error::other(steps->shown(committed.error())));
                            if (!steps->write_line) return {};
                            if (auto written = steps->write_line(line); !written)
                                return err(scan::Error::other(std::move(written).error()));
                            return {};
                        });
                    },
                    held};
            });
        });
}

Result<ScanInfo> finish_scan(Writer writer, const scan::ScanSummary& summary, bool interrupted) {
    return std::move(writer).finish(json::to_value(summary), summary.status, terminal_state(summary.status, interrupted),
                                    Writer::Fold::MayWait);
}

// An exception leaving a noexcept function would end the process, so the catch-all swallows it.
void finish_failed(Writer writer, bool duplicates_requested) noexcept {
    try {
        (void)std::move(writer).finish_incomplete(State::Failed, duplicates_requested);
    } catch (...) {
    }
}

}  // namespace quillmere::saved
