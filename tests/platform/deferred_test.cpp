// Deferred work: on the worker thread at DISPATCH_LEVEL, or (deterministic
// mode) in FIFO order on the thread that blocks, before the clock moves.
#include "kernel_test.h"

#include <atomic>
#include <thread>

namespace {

using sim::test::KernelTest;

// Queues work with sim::Defer and checks where, when and in what order it runs. By default a
// worker thread runs the items at DISPATCH_LEVEL; in deterministic mode they stay queued until a
// thread blocks or the test runs them itself. In both modes the virtual clock may not move while
// items are outstanding. Items refer to locals of the test, so a test must let them finish before
// it returns, mostly with sim::DrainDeferred. The helper here turns milliseconds into a negative,
// and so relative, time-out: 10 ms is -100,000 units.
LARGE_INTEGER Milliseconds(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    return interval;
}

NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

class DeferredTest : public KernelTest {};

TEST_F(DeferredTest, RunsOnAnotherThreadAtDispatchLevel)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Starts at the level that is not expected, so the check fails unless the item really ran at
    // DISPATCH_LEVEL.
    KIRQL irql = PASSIVE_LEVEL;
    std::thread::id ranOn;
    sim::Defer([&] {
        irql = KeGetCurrentIrql();
        ranOn = std::this_thread::get_id();
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(WaitForever(&done), STATUS_SUCCESS);
    // The event is set from inside the item, which may still be returning when the wait ends;
    // draining lets it finish before its results are read.
    sim::DrainDeferred();
    EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_F(DeferredTest, ClockDoesNotMoveWhileDeferredWorkRuns)
{
    // The only simulated thread blocks on a time-out once the item runs, and
    // the item goes on until that wait is blocked (or, were the clock to
    // move, over): then only the running item keeps the clock still.
    std::atomic<bool> running{false};
    std::atomic<bool> waitEnded{false};
    // -1 is not a time the clock can show, so it would reveal an item that did not run.
    int64_t seenByItem = -1;
    sim::Defer([&] {
        running = true;
        while (sim::BlockedWaits() == 0 && !waitEnded.load()) {
            std::this_thread::yield();
        }
        seenByItem = sim::Now();
    });
    // The wait must not begin before the item is running, or it would not show that a running item
    // holds the clock.
    while (!running.load()) {
        std::this_thread::yield();
    }
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Milliseconds(10);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // Lets the item leave its loop in case it missed the moment when the wait was blocked.
    waitEnded = true;
    sim::DrainDeferred();
    EXPECT_EQ(seenByItem, 0) << "the time-out expired while the item still ran";
    EXPECT_EQ(sim::Now(), 10 * 10000) << "the time-out expired once the item returned";
}

TEST_F(DeferredTest, ItemReturningAtAnotherIrqlIsAFinding)
{
    // Items are entered at DISPATCH_LEVEL and must return at it; this one comes back at
    // PASSIVE_LEVEL.
    sim::Defer([] { KeLowerIrql(PASSIVE_LEVEL); });
    sim::DrainDeferred();
    ExpectFinding(sim::rule::BadIrql);
}

TEST_F(DeferredTest, ItemReturningWithASpinLockHeldIsAFinding)
{
    // Static, so the lambda can use it without a capture and it outlives the item that leaves it
    // held.
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // This variant does not change the IRQL, so the lock left behind is the only thing wrong. It
    // is reported under the same rule as a wrong IRQL.
    sim::Defer([] { KeAcquireSpinLockAtDpcLevel(&lock); });
    sim::DrainDeferred();
    ExpectFinding(sim::rule::BadIrql);
}

class DeterministicTest : public KernelTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        // No worker runs the items in this mode, which makes their order repeatable.
        options.deterministic = true;
        return options;
    }
};

TEST_F(DeterministicTest, ItemsRunInOrderOnTheThreadThatBlocks)
{
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    for (int i = 1; i <= 3; ++i) {
        // The number is captured by value because the loop has ended by the time the item runs.
        sim::Defer([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            if (i == 2) {
                // Queued while running: goes after the ones already queued.
                sim::Defer([&] { order.push_back(4); });
            }
            if (i == 3) {
                // The third item satisfies the wait, so the blocked thread returns while the
                // fourth item, queued behind it, has not run yet.
                KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
            }
        });
    }
    EXPECT_TRUE(order.empty()) << "nothing runs before a thread blocks";
    EXPECT_EQ(WaitForever(&done), STATUS_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (std::thread::id id : threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Runs the item that was left over when the wait ended.
    sim::DrainDeferred();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DeterministicTest, DeferredWorkRunsBeforeTheClockMoves)
{
    int64_t seen = -1;
    sim::Defer([&] { seen = sim::Now(); });
    LARGE_INTEGER interval = Milliseconds(100);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    // The item saw time 0 although the thread was already in its 100 ms delay: queued work runs
    // before the clock jumps.
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(sim::Now(), 100 * 10000);
}

TEST_F(DeterministicTest, RunDeferredRunsWhatIsQueuedNow)
{
    std::vector<int> order;
    EXPECT_FALSE(sim::RunDeferred());
    sim::Defer([&] {
        order.push_back(1);
        sim::Defer([&] { order.push_back(2); });
    });
    // One call runs the items queued when it starts and returns whether there were any. The inner
    // item was added during the call, so it needs the next one.
    EXPECT_TRUE(sim::RunDeferred());
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_TRUE(sim::RunDeferred());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(sim::RunDeferred());
}

TEST_F(DeterministicTest, SameScriptGivesTheSameInterleaving)
{
    auto run = [] {
        std::vector<int> trace;
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        for (int i = 0; i < 20; ++i) {
            sim::Defer([&trace, &event, i] {
                trace.push_back(i);
                // Items 4, 9, 14 and 19 set the event, one for each of the four waits below.
                // Together the waits use up all 20 items, so none is left referring to the locals
                // of a finished run.
                if (i % 5 == 4) {
                    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
                }
            });
        }
        for (int round = 0; round < 4; ++round) {
            LARGE_INTEGER timeout = Milliseconds(10);
            NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
            // Successful waits are traced as 100 to 103 and time-outs as 200 to 203, so the trace
            // shows where each wait ended and how.
            trace.push_back(status == STATUS_SUCCESS ? 100 + round : 200 + round);
        }
        return trace;
    };
    std::vector<int> first = run();
    std::vector<int> second = run();
    EXPECT_EQ(first, second);
    // Each wait is satisfied by the fifth item after the last one.
    std::vector<int> expected;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 5; ++i) {
            expected.push_back(round * 5 + i);
        }
        expected.push_back(100 + round);
    }
    // Two equal runs could both be wrong, so the trace is also compared with the expected one: 0
    // to 4, 100, 5 to 9, 101 and so on.
    EXPECT_EQ(first, expected);
}

}  // namespace
