/*
 * Checks how scan work is stopped and how its progress is reported. A ScanControl holds the shared
 * state: stop flags, counts and current activities. A WorkControl adds a deadline and turns that
 * state into one answer, through check, remaining or io_check. Progress calls change the counts,
 * and snapshot or observe turns them into events, mixing in figures mirrored from a worker
 * process. Tests about time install a fake clock first, so that every instant the control records
 * comes from it and the expected milliseconds are exact.
 */
#include "control.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "remote_progress.h"
#include "support/fake_clock.h"
#include "support/stops.h"

namespace quillmere::control {
namespace {

using scan::Status;
using namespace std::chrono_literals;

TEST(ControlWork, UnrepresentableDeadlineMeansNoDeadline) {
    ScanControl control("id");
    // This many seconds cannot be added to the current instant. The result is a work control
    // without a deadline, not one that has already expired, and remaining succeeds with an empty
    // value to say so.
    WorkControl work(control, Duration{UINT64_MAX, 999999999});
    EXPECT_FALSE(work.deadline().has_value());
    EXPECT_EQ(work.check(), std::nullopt);
    auto left = work.remaining();
    ASSERT_TRUE(left.ok());
    EXPECT_FALSE(left.value().has_value());
}

TEST(ControlWork, ResourceStopWinsOverCancelEverywhere) {
    ScanControl control("id");
    WorkControl work(control, Duration::from_secs(60));
    // The cancel comes first and the memory failure second, so the result shows that rank decides
    // between two recorded stops, not which arrived earlier.
    control.cancel();
    control.memory_failure("budget");
    EXPECT_EQ(work.check(), Status::ResourceLimit);
    EXPECT_EQ(control.stop_reason(), Status::ResourceLimit);
    ASSERT_FALSE(work.remaining().ok());
    EXPECT_EQ(work.remaining().error(), Status::ResourceLimit);
    auto io = work.io_check();
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().text(), "Document work stopped: ResourceLimit");
}

TEST(ControlWork, CancelledIoCheckNamesTheStatus) {
    ScanControl control("id");
    WorkControl work = testing::without_deadline(control);
    EXPECT_TRUE(work.io_check().ok());
    control.cancel();
    auto io = work.io_check();
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().kind(), io::Kind::Other);
    EXPECT_EQ(io.error().text(), "Document work stopped: Cancelled");
    EXPECT_EQ(work.remaining().error(), Status::Cancelled);
}

TEST(ControlWork, DeadlineIsReachedExactlyAtItsInstant) {
    testing::ScopedFakeClock fake;
    ScanControl control("id");
    // The deadline lies 2 s and 500 ns ahead. At 2 s and 499 ns one nanosecond is left and work
    // goes on; one more makes the clock equal to the deadline, which already counts as a timeout.
    WorkControl work(control, Duration{2, 500});
    fake.advance(2s + 499ns);
    EXPECT_EQ(work.check(), std::nullopt);
    auto left = work.remaining();
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.value(), (Duration{0, 1}));
    fake.advance(1ns);
    EXPECT_EQ(work.check(), Status::Timeout);
    EXPECT_EQ(work.remaining().error(), Status::Timeout);
}

TEST(ControlWork, StopAfterChecksSeam) {
    for (Status status : {Status::Cancelled, Status::ResourceLimit, Status::Timeout}) {
        ScanControl control("id");
        WorkControl work = testing::without_deadline(control);
        // With 2 as the count, the first two checks pass and the third gives the status. The
        // countdown belongs to the control, so a second WorkControl made from it is stopped as
        // well.
        testing::stop_after_checks(control, 2, status);
        EXPECT_EQ(work.check(), std::nullopt);
        EXPECT_EQ(work.check(), std::nullopt);
        EXPECT_EQ(work.check(), status);
        EXPECT_EQ(testing::without_deadline(control).check(), status) << "every later check stops";
        EXPECT_EQ(control.is_cancelled(), status == Status::Cancelled);
        EXPECT_FALSE(control.memory_warning().has_value());
    }
}

TEST(ControlWork, AProbeAnswerIsAppliedAsTheRealStop) {
    // A probe that answers whatever the test last stored; an empty answer means carry on. The
    // counter shows which calls really reach the probe.
    struct Scripted final : StopProbe {
        std::optional<Status> answer;
        int consulted = 0;
        std::optional<Status> consult() override {
            ++consulted;
            return answer;
        }
    };
    struct Case {
        Status answer;
        bool cancelled;
        bool resource_stopped;
    };
    for (const Case& c : {Case{Status::Cancelled, true, false}, Case{Status::ResourceLimit, false, true},
                          Case{Status::Timeout, false, false}}) {
        const std::string name(scan::status_name(c.answer));
        ScanControl control("id");
        auto probe = std::make_shared<Scripted>();
        ASSERT_TRUE(control.attach(probe));
        EXPECT_FALSE(control.attach(std::make_shared<Scripted>())) << "one probe per control";
        EXPECT_FALSE(control.attach(nullptr));
        WorkControl work = testing::without_deadline(control);
        EXPECT_EQ(work.check(), std::nullopt) << name;
        probe->answer = c.answer;
        EXPECT_EQ(work.check(), c.answer) << name;
        EXPECT_EQ(control.is_cancelled(), c.cancelled) << name;
        EXPECT_EQ(control.cancel_requested_ms().has_value(), c.cancelled) << name;
        EXPECT_EQ(control.stop_reason() == Status::ResourceLimit, c.resource_stopped) << name;
        EXPECT_FALSE(control.memory_warning().has_value()) << name;
        // A stop stays on the control; a timeout was that test's answer.
        probe->answer.reset();
        // Cancelled and ResourceLimit were written to the control when the probe gave them, so
        // they outlast the emptied answer. Timeout leaves no mark, and the same check passes
        // again.
        EXPECT_EQ(work.check(), c.answer == Status::Timeout ? std::nullopt : std::optional<Status>(c.answer)) << name;
        // Three checks, three consultations: the probe is asked even when the control is already
        // stopped, while the plain queries such as is_cancelled and stop_reason leave it alone.
        EXPECT_EQ(probe->consulted, 3) << name;
        // A follower has no probe of its own.
        (void)testing::without_deadline(control.follower()).check();
        EXPECT_EQ(probe->consulted, 3) << name;
    }

    // The control's own flags keep their priority over the answer, and the
    // answer over the deadline.
    testing::ScopedFakeClock fake;
    ScanControl control("id");
    auto probe = std::make_shared<Scripted>();
    ASSERT_TRUE(control.attach(probe));
    // The deadline equals the present instant, so it has been reached before the first check. Each
    // answer set below has to outrank that timeout to be seen.
    WorkControl late = WorkControl::with_deadline(control, fake.now());
    EXPECT_EQ(late.check(), Status::Timeout);
    probe->answer = Status::Cancelled;
    EXPECT_EQ(late.remaining().error(), Status::Cancelled);
    // The cancel from the previous step is already on the control, yet the resource limit replaces
    // it. The Timeout answer that follows cannot undo it, which gives the order resource limit,
    // cancel, timeout.
    probe->answer = Status::ResourceLimit;
    EXPECT_EQ(late.io_check().error().text(), "Document work stopped: ResourceLimit");
    probe->answer = Status::Timeout;
    EXPECT_EQ(late.check(), Status::ResourceLimit);
}

TEST(ControlScan, FirstCancelTimeIsKept) {
    testing::ScopedFakeClock fake;
    ScanControl control("id");
    EXPECT_FALSE(control.cancel_requested_ms().has_value());
    fake.advance(1200ms);
    control.cancel();
    fake.advance(300ms);
    // The cancel came at 1200 ms and the clock now stands at 1500 ms, hence 300. The second
    // cancel, at 6500 ms, must not move the recorded time, or the latency would start again from
    // zero.
    EXPECT_EQ(control.snapshot("heartbeat", 1).cancellation_latency_ms, 300u);
    fake.advance(5s);
    control.cancel();
    EXPECT_EQ(control.cancel_requested_ms(), 1200u);
}

TEST(ControlScan, DefaultIdentityIsAFreshUuid) {
    ScanControl a;
    ScanControl b;
    EXPECT_EQ(a.scan_id().size(), 36u);
    EXPECT_NE(a.scan_id(), b.scan_id());
    ScanControl copy = a;
    copy.cancel();
    EXPECT_TRUE(a.is_cancelled()) << "copies share one state";
}

TEST(ControlScan, ActivityKeepsTheStartOfItsStretch) {
    testing::ScopedFakeClock fake;
    ScanControl control("id");
    control.active("a.pdf", Phase::Parsing);
    Instant first = control.progress().activities.begin()->second.since;
    fake.advance(1s);
    // A second call from the same thread replaces its entry instead of adding one. Path and phase
    // change, but the start time stays until idle ends the stretch.
    control.active("b.pdf", Phase::Hashing);
    auto progress = control.progress();
    ASSERT_EQ(progress.activities.size(), 1u);
    const Activity& a = progress.activities.begin()->second;
    EXPECT_EQ(a.path, "b.pdf");
    EXPECT_EQ(a.phase, Phase::Hashing);
    EXPECT_EQ(a.since, first);
    control.idle();
    // The second call finds no entry to remove and must do no harm.
    control.idle();
    EXPECT_TRUE(control.progress().activities.empty());
}

TEST(ControlScan, CompletedCountsByStatusAndType) {
    struct Case {
        bool file;
        Status status;
        bool coverage;
        std::uint64_t processed, pdf_pages;
        bool coverage_failure;
    };
    // The columns after the coverage flag are the expected results. Provisional counts as
    // processed but adds no verified pages, Unstarted and Cancelled count only as completed
    // records, and a coverage issue that is no file sets the failure flag. The Ok row alone adds
    // the 5 pages and 9 cells.
    const Case cases[] = {
        {true, Status::Provisional, false, 1, 0, false},
        {true, Status::Unstarted, false, 0, 0, false},
        {true, Status::Cancelled, false, 0, 0, false},
        {false, Status::Inaccessible, true, 0, 0, true},
        {true, Status::Ok, false, 1, 5, false},
    };
    for (const Case& c : cases) {
        ScanControl control("id");
        CompletedRecord r;
        r.file = c.file;
        r.status = c.status;
        r.coverage_issue = c.coverage;
        r.pdf_pages = 5;
        r.populated_cells = 9;
        control.completed(r);
        auto p = control.progress();
        EXPECT_EQ(p.completed_records, 1u);
        EXPECT_EQ(p.files_processed, c.processed) << scan::status_name(c.status);
        EXPECT_EQ(p.verified_pdf_pages, c.pdf_pages) << scan::status_name(c.status);
        // Cells follow the same rule as pages, so the page column also tells which row may add
        // them.
        EXPECT_EQ(p.verified_populated_cells, c.pdf_pages ? 9u : 0u);
        EXPECT_EQ(p.coverage_failure, c.coverage_failure);
    }
}

// ---------------------------------------------------------------- events

TEST(ControlEvents, IdleHeartbeatAndFinished) {
    ScanControl control("scan-1");
    auto idle = control.snapshot("heartbeat", 3);
    EXPECT_FALSE(idle.active_path.has_value());
    EXPECT_EQ(idle.phase, "discovery");
    EXPECT_EQ(idle.discovery_coverage, "discovering");
    EXPECT_FALSE(idle.cancellation_latency_ms.has_value());
    std::string text = json::to_text(idle);
    // Two kinds of missing value are told apart: the latency and the summary are left out of the
    // text entirely, while an absent active path is written as null.
    EXPECT_EQ(text.find("cancellationLatencyMs"), std::string::npos);
    EXPECT_EQ(text.find("summary"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and also fixes the order of the first keys.
    EXPECT_EQ(text.rfind("{\"eventType\":\"heartbeat\",\"scanId\":\"scan-1\",\"sequence\":3,", 0), 0u) << text;
    EXPECT_NE(text.find("\"activePath\":null,\"phase\":\"discovery\"}"), std::string::npos) << text;

    control.active("x.pdf", Phase::Parsing);
    auto finished = control.snapshot("finished", 4);
    // The event type overrides the phase of the activity still under way, but its path and worker
    // count are reported as they stand.
    EXPECT_EQ(finished.phase, "finished");
    EXPECT_EQ(finished.active_path, "x.pdf");
    EXPECT_EQ(finished.active_workers, 1u);
}

TEST(ControlEvents, OldestActivityIsShown) {
    testing::ScopedFakeClock fake;
    ScanControl control("id");
    // Activities are kept per thread, so a second entry needs a second thread. Joining it before
    // the clock moves makes its start time certain, and its entry remains because idle was not
    // called there.
    std::thread([&] { control.active("old.pdf", Phase::Hashing); }).join();
    fake.advance(8s);
    control.active("new.pdf", Phase::Parsing);
    auto event = control.snapshot("heartbeat", 1);
    EXPECT_EQ(event.active_path, "old.pdf");
    EXPECT_EQ(event.phase, "hashing");
    EXPECT_EQ(event.active_workers, 2u);
}

TEST(ControlEvents, DiscoveryStateAndCoverage) {
    ScanControl control("id");
    control.archive_discovered();
    // Walking the folders is over, but an archive found earlier is still open. Discovery counts as
    // finished only when both are done.
    control.finish_discovery();
    auto pending = control.snapshot("heartbeat", 1);
    EXPECT_FALSE(pending.discovery_finished);
    EXPECT_EQ(pending.discovery_coverage, "discovering");
    control.archive_finished();
    EXPECT_EQ(control.snapshot("heartbeat", 2).discovery_coverage, "complete");
    control.coverage_failed();
    auto failed = control.snapshot("heartbeat", 3);
    EXPECT_TRUE(failed.discovery_finished);
    EXPECT_EQ(failed.discovery_coverage, "partial");

    ScanControl stopped("id2");
    stopped.archive_discovered();
    stopped.finish_discovery();
    // With the archive still open a running scan would read \"discovering\". A stopped one will
    // get no further, so it reads \"partial\".
    stopped.cancel();
    EXPECT_EQ(stopped.snapshot("heartbeat", 1).discovery_coverage, "partial");
}

TEST(ControlEvents, ObserveAgesTheCacheWhileTheLockIsBusy) {
    testing::ScopedFakeClock fake;
    ScanControl control("id");
    control.discovered();
    fake.advance(1000ms);
    ProgressEvent cache = control.snapshot("started", 0);
    ASSERT_EQ(cache.elapsed_ms, 1000u);
    control.discovered();
    fake.advance(250ms);
    {
        // While the progress lock is held elsewhere, observe falls back on the cache: type and
        // sequence are renewed, the elapsed time grows from 1000 to 1250 ms, and the age of 250 ms
        // tells how old the counters are.
        std::lock_guard busy(control.state().progress_mutex);
        ASSERT_TRUE(control.observe("heartbeat", 7, cache).ok());
    }
    EXPECT_EQ(cache.event_type, "heartbeat");
    EXPECT_EQ(cache.sequence, 7u);
    EXPECT_EQ(cache.files_found, 1u) << "counters unchanged";
    EXPECT_EQ(cache.elapsed_ms, 1250u);
    EXPECT_EQ(cache.snapshot_age_ms, 250u);

    // With the lock free the cache is replaced by a new snapshot, so the second file appears and
    // the age returns to 0.
    ASSERT_TRUE(control.observe("heartbeat", 8, cache).ok());
    EXPECT_EQ(cache.files_found, 2u);
    EXPECT_EQ(cache.snapshot_age_ms, 0u);
}

TEST(ControlEvents, ObserveRefusesAnotherControlsCache) {
    ScanControl a("a");
    ScanControl b("b");
    ProgressEvent cache = b.snapshot("started", 0);
    auto refused = a.observe("heartbeat", 1, cache);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Progress cache scan mismatch");
    // The refusal comes before anything is written: the cache still carries its own scan and event
    // type.
    EXPECT_EQ(cache.scan_id, "b");
    EXPECT_EQ(cache.event_type, "started");
}

TEST(ControlEvents, MirroredWorkerProgress) {
    ScanControl control("id");
    for (int i = 0; i < 5; ++i) control.discovered();
    control.active("local.pdf", Phase::Parsing);
    worker::RemoteProgress remote;
    remote.files_found = 3;
    remote.discovery_finished = true;
    remote.discovery_coverage = "partial";
    remote.active_path = "child.pdf";
    remote.phase = "recovering";
    remote.active_workers = 4;
    // Files found is the larger of the local 5 and the mirrored 3. The active path and worker
    // count come from the worker instead of the local activity, and a phase text that is not
    // recognised, here \"recovering\", is shown as \"discovery\".
    control.apply_remote(remote);
    auto event = control.snapshot("heartbeat", 1);
    EXPECT_EQ(event.files_found, 5u);
    EXPECT_EQ(event.active_workers, 4u);
    EXPECT_EQ(event.active_path, "child.pdf");
    EXPECT_EQ(event.phase, "discovery");
    EXPECT_EQ(event.discovery_coverage, "partial");

    remote.phase = "hashing";
    control.apply_remote(remote);
    EXPECT_EQ(control.snapshot("heartbeat", 2).phase, "hashing");

    control.clear_remote(false, false);
    // After clearing, neither the worker's four nor the earlier local activity is left in the
    // event.
    auto cleared = control.snapshot("heartbeat", 3);
    EXPECT_EQ(cleared.active_workers, 0u);
    EXPECT_FALSE(cleared.active_path.has_value());
    EXPECT_FALSE(cleared.discovery_finished);
}

// A worker's mirrored count lags behind the records the parent commits
// once it stops reading frames: files found never reads below the file
// records handed on.
TEST(ControlEvents, FilesFoundNeverTrailTheCommittedFileRecords) {
    ScanControl control("id");
    worker::RemoteProgress remote;
    remote.files_found = 1;
    remote.discovery_coverage = "partial";
    control.apply_remote(remote);
    CompletedRecord file;
    file.status = Status::Cancelled;
    // Three file records lift the mirrored count of 1 to 3. The issue added next is not a file, so
    // it raises completed records to 4 and leaves files found alone.
    for (int i = 0; i < 3; ++i) control.completed(file);
    CompletedRecord issue;
    issue.file = false;
    issue.status = Status::Inaccessible;
    control.completed(issue);
    control.clear_remote(false, true);
    const ProgressEvent finished = control.snapshot("finished", 4);
    EXPECT_EQ(finished.files_found, 3u);
    EXPECT_EQ(finished.completed_records, 4u);
    // A larger mirrored count stands.
    remote.files_found = 9;
    control.apply_remote(remote);
    EXPECT_EQ(control.snapshot("heartbeat", 5).files_found, 9u);
}

// A follower stops with its leader but keeps counts of its own; stopping
// the follower leaves the leader running.
TEST(ControlScan, AFollowerSharesTheStopButNotTheCounts) {
    for (const bool resource : {false, true}) {
        ScanControl leader("scan");
        // The follower has the leader's scan id but a state of its own, which is why same() denies
        // they are equal while a stop on the leader still reaches it.
        const ScanControl follower = leader.follower();
        EXPECT_EQ(follower.scan_id(), "scan");
        EXPECT_FALSE(follower.same(leader));
        follower.exported();
        follower.active("records", Phase::ExportRecords);
        EXPECT_EQ(leader.progress().completed_records, 0u);
        EXPECT_TRUE(leader.progress().activities.empty());
        EXPECT_FALSE(follower.is_stopped());
        if (resource) {
            leader.memory_failure("Memory budget exceeded");
        } else {
            leader.cancel();
        }
        EXPECT_TRUE(follower.is_stopped());
        EXPECT_EQ(follower.is_cancelled(), !resource);
        EXPECT_EQ(follower.stop_reason(), resource ? Status::ResourceLimit : Status::Cancelled);
        EXPECT_EQ(testing::without_deadline(follower).check(),
                  resource ? Status::ResourceLimit : Status::Cancelled);
    }
    ScanControl leader("scan");
    const ScanControl follower = leader.follower();
    follower.cancel();
    EXPECT_FALSE(leader.is_stopped());
}

}  // namespace
}  // namespace quillmere::control
