/*
 * Checks that Office permission is asked for once per process and remembered per owner, and how
 * one system question becomes a state. The first test holds requests open on worker threads, so
 * the pending state lasts until the test releases the answer. The second calls the static request
 * function directly against a scripted Office. In both tests a step builds on the owner, answers
 * or processes left by the one before, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "services/office_permission.h"
#include "support/scripted_office.h"

namespace quillmere::production {
namespace {

using State = NativeOfficePermission::State;
constexpr auto kWord = NativeOfficeApplication::word;
constexpr auto kExcel = NativeOfficeApplication::excel;

// A request that answers `answer` once released; the work runs on a thread
// the test joins.
struct Latched {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
    State answer = State::granted;
    std::vector<std::thread> threads;

    NativeOfficePermission::Request request() {
        return [this](NativeOfficeApplication) {
            std::unique_lock<std::mutex> held(m);
            ++calls;
            // The wait tests the flag itself, so a release that comes before the worker gets here
            // is not lost.
            cv.wait(held, [&] { return released; });
            return answer;
        };
    }
    NativeOfficePermission::Dispatch dispatch() {
        return [this](NativeOfficePermission::Work work) { threads.emplace_back(std::move(work)); };
    }
    // Joins outside the lock, because a worker needs `m` to leave its wait. The flag returns to
    // false only after the join, so the next request blocks again.
    void release() {
        {
            std::lock_guard<std::mutex> held(m);
            released = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
        std::lock_guard<std::mutex> held(m);
        released = false;
    }
    // Destroying a joinable std::thread ends the program, so threads still held when a test leaves
    // are joined here.
    ~Latched() { release(); }
};

TEST(OfficePermission, OneRequestPerProcessAndAnswersPerOwner) {
    NativeOfficePermission p;
    Latched l;
    EXPECT_EQ(p.status("A", kWord), State::unavailable);
    EXPECT_EQ(p.start("A", kWord, false, l.request(), l.dispatch()), State::unavailable);
    EXPECT_EQ(p.start("A", kWord, true, l.request(), l.dispatch()), State::pending);
    EXPECT_TRUE(p.pending());
    // Pending covers the whole process: Excel and owner B read it too, though only A asked, and
    // only for Word.
    EXPECT_EQ(p.status("A", kExcel), State::pending);
    EXPECT_EQ(p.status("B", kWord), State::pending);
    EXPECT_EQ(p.start("A", kExcel, true, l.request(), l.dispatch()), State::pending);
    EXPECT_EQ(l.threads.size(), 1u);  // nothing new started
    l.release();
    EXPECT_FALSE(p.pending());
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(p.status("A", kWord), State::granted);
    EXPECT_EQ(p.status("A", kExcel), State::unavailable);
    EXPECT_EQ(p.status("B", kWord), State::unavailable);

    p.close("B");  // not the owner: nothing happens
    EXPECT_EQ(p.status("A", kWord), State::granted);

    l.answer = State::denied;
    EXPECT_EQ(p.start("B", kExcel, true, l.request(), l.dispatch()), State::pending);
    l.release();
    EXPECT_EQ(p.status("B", kExcel), State::denied);
    EXPECT_EQ(p.status("A", kWord), State::unavailable);  // a new owner emptied the old answers

    // Closed while its request runs: the answer is never recorded.
    EXPECT_EQ(p.start("B", kWord, true, l.request(), l.dispatch()), State::pending);
    p.close("B");
    // Closing does not end the running request, so the process stays pending until it returns.
    EXPECT_EQ(p.status("B", kWord), State::pending);
    l.release();
    EXPECT_EQ(p.status("B", kWord), State::unavailable);
    // The close also dropped the denial recorded for Excel above.
    EXPECT_EQ(p.status("B", kExcel), State::unavailable);

    // A request function that says "pending" leaves no pending answer.
    l.answer = State::pending;
    EXPECT_EQ(p.start("C", kWord, true, l.request(), l.dispatch()), State::pending);
    l.release();
    EXPECT_EQ(p.status("C", kWord), State::unavailable);
    EXPECT_FALSE(p.pending());
}

TEST(OfficePermission, TheSystemQuestion) {
    testing::RenderRig rig;
    auto& office = rig.office;
    auto ask = [&](bool mainThread = false) { return NativeOfficePermission::request(office, kWord, mainThread); };
    EXPECT_EQ(ask(), State::notRunning);
    office.start(kWord);
    EXPECT_EQ(ask(true), State::unavailable);
    // The call flagged as main thread is turned away before the system is asked.
    EXPECT_EQ(office.permissionAsks, 0);
    EXPECT_EQ(ask(), State::granted);
    EXPECT_EQ(office.permissionAsks, 1);
    const struct {
        std::int32_t code;
        State state;
    } answers[] = {{-1743, State::denied}, {-600, State::notRunning}, {-1712, State::unavailable}};
    for (const auto& a : answers) {
        office.permission = [&](pid_t, bool asked) {
            EXPECT_TRUE(asked);
            return a.code;
        };
        EXPECT_EQ(ask(), a.state) << a.code;
    }
    // With the override gone the scripted Office grants again, so the refusals below come from the
    // process list alone.
    office.permission = {};
    office.word.processes.front().terminated = true;
    EXPECT_EQ(ask(), State::unavailable);
    office.word.processes.front().terminated = false;
    // Two live Word processes leave no single one to ask about.
    office.word.processes.push_back({office.word.processes.front().pid + 1, 1'700'000'100.0, false, std::nullopt});
    EXPECT_EQ(ask(), State::unavailable);

    // The Linux layer: no Office runs.
    EXPECT_EQ(NativeOfficePermission::request(platform::linuxOfficeHost(), kExcel, false), State::notRunning);
    EXPECT_EQ(NativeOfficePermission::raw(State::notRunning), "notRunning");
}

}  // namespace
}  // namespace quillmere::production
