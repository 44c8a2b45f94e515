// The clock: virtual time-outs, sim::Advance, absolute time-outs, the real
// clock, and hangs turned into findings.
#include "kernel_test.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using sim::test::KernelTest;

// Exercises the simulated clock through kernel waits. With the virtual clock, time stands still
// while a simulated thread runs and jumps to the next deadline once they all wait, so the tests
// can demand exact times. When no deadline is left, or the real-time watchdog runs out, the wait
// ends with STATUS_TIMEOUT and a Hang finding. The derived fixtures choose another clock or a
// short watchdog through MachineOptions.
constexpr int64_t kMs = 10000;  // clock units per millisecond

// Negative values are relative to now, as the kernel's time-out convention has it: 2500 ms becomes
// -25,000,000 units.
LARGE_INTEGER Milliseconds(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * kMs;
    return interval;
}

NTSTATUS Wait(PVOID object, int64_t ms)
{
    LARGE_INTEGER timeout = Milliseconds(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// A null time-out gives the clock no deadline to jump to, so only a signal or hang detection ends
// this wait.
NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

void Delay(int64_t ms)
{
    LARGE_INTEGER interval = Milliseconds(ms);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}

class ClockTest : public KernelTest {};

TEST_F(ClockTest, TimeOutOfAWaitNobodySatisfiesMovesTheClockExactly)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(sim::Now(), 0);
    // This is the only simulated thread, so its wait lets the clock jump straight to the deadline
    // without 2.5 real seconds passing.
    EXPECT_EQ(Wait(&event, 2500), STATUS_TIMEOUT);
    EXPECT_EQ(sim::Now(), 2500 * kMs);
    Delay(40);
    EXPECT_EQ(sim::Now(), 2540 * kMs);
}

TEST_F(ClockTest, PollAgainstAnEventSetFromAnotherThreadEndsWhenItIsSet)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    sim::Thread completer([&] {
        Delay(3000);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    int polls = 0;
    NTSTATUS status = STATUS_TIMEOUT;
    // The limit on polls ends the loop even if the event were never seen as set.
    while (polls < 1000 && status == STATUS_TIMEOUT) {
        status = Wait(&event, 10);
        polls++;
    }
    completer.Join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Both deadlines fall on 3000 ms; either may be seen first.
    EXPECT_GE(polls, 300);
    EXPECT_LE(polls, 301);
    EXPECT_GE(sim::Now(), 3000 * kMs);
    EXPECT_LE(sim::Now(), 3010 * kMs);
}

TEST_F(ClockTest, PollThatIsNeverSatisfiedCostsTenVirtualSeconds)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Wait(&event, 10), STATUS_TIMEOUT);
    }
    // A thousand polls of 10 ms add up without rounding: 10,000 ms, or 100,000,000 units.
    EXPECT_EQ(sim::Now(), 10000 * kMs);
}

TEST_F(ClockTest, ClockWaitsForEverySimulatedThread)
{
    // While one thread is busy (not waiting), the others' time-outs must not
    // expire: the clock only jumps when everybody waits.
    KEVENT go;
    KEVENT timedOut;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KeInitializeEvent(&timedOut, NotificationEvent, FALSE);
    std::atomic<bool> busyDone{false};
    std::atomic<int> spins{0};
    sim::Thread waiter([&] {
        EXPECT_EQ(Wait(&go, 100), STATUS_TIMEOUT);
        KeSetEvent(&timedOut, IO_NO_INCREMENT, FALSE);
    });
    sim::Thread busy([&] {
        // Plain computing without a kernel wait, which is what has to hold back the other thread's
        // 100 ms time-out.
        while (spins.load() < 200000) {
            spins++;
        }
        EXPECT_EQ(KeReadStateEvent(&timedOut), 0) << "time moved while a thread ran";
        busyDone = true;
    });
    // The booting thread has to block as well, or it would keep the clock still itself and the
    // waiter could not time out.
    EXPECT_EQ(WaitForever(&timedOut), STATUS_SUCCESS);
    EXPECT_TRUE(busyDone.load());
    EXPECT_EQ(sim::Now(), 100 * kMs);
}

TEST_F(ClockTest, AdvanceExpiresWaitsWhoseDeadlinePasses)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    // An absolute deadline, so that it does not matter when the wait begins.
    LARGE_INTEGER deadline;
    KeQuerySystemTime(&deadline);
    deadline.QuadPart += 1000 * kMs;
    sim::Thread waiter([&] {
        // A positive time-out is an absolute system time, so the wait ends at the same moment
        // however late this thread starts.
        status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline);
        done = true;
    });
    // The booting thread keeps running, so only Advance can move the clock.
    sim::Advance(999);
    EXPECT_FALSE(done.load());
    // 999 + 1 reaches the deadline exactly, and a deadline that is reached counts as expired.
    sim::Advance(1);
    // Joining first makes the plain variable status safe to read, since the waiter has then
    // finished writing it.
    waiter.Join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(sim::Now(), 1000 * kMs);
}

TEST_F(ClockTest, AbsoluteTimeOutIsSystemTime)
{
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    // The sign tells absolute from relative, so the deadline built from this value must be
    // positive.
    EXPECT_GT(start.QuadPart, 0);
    LARGE_INTEGER deadline;
    deadline.QuadPart = start.QuadPart + 500 * kMs;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline),
              STATUS_TIMEOUT);
    LARGE_INTEGER end;
    KeQuerySystemTime(&end);
    EXPECT_EQ(end.QuadPart - start.QuadPart, 500 * kMs);
}

TEST_F(ClockTest, DeadlockOfTheOnlyThreadIsAHangFinding)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    // No other thread could set the event and no deadline is pending. The wait is reported and
    // then returns, which lets the test go on.
    EXPECT_FINDING(sim::rule::Hang, status = WaitForever(&never));
    EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST_F(ClockTest, DeadlockOfSeveralThreadsNamesEveryWait)
{
    KEVENT first;
    KEVENT second;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    NTSTATUS other = STATUS_SUCCESS;
    sim::Thread thread([&] { other = WaitForever(&second); });
    NTSTATUS mine = WaitForever(&first);
    thread.Join();
    EXPECT_EQ(mine, STATUS_TIMEOUT);
    EXPECT_EQ(other, STATUS_TIMEOUT);
    auto findings = sim::TakeFindings(sim::rule::Hang);
    // The two blocked threads form one deadlock and give one finding, not one for each wait.
    ASSERT_EQ(findings.size(), 1u);
    char first_address[32];
    char second_address[32];
    // The message is searched for the addresses of both events, formatted with %p, to prove that
    // each wait is named in it.
    std::snprintf(first_address, sizeof first_address, "%p", static_cast<void*>(&first));
    std::snprintf(second_address, sizeof second_address, "%p", static_cast<void*>(&second));
    EXPECT_NE(findings[0].message.find(first_address), std::string::npos) << findings[0].message;
    EXPECT_NE(findings[0].message.find(second_address), std::string::npos) << findings[0].message;
}

TEST_F(ClockTest, ADeadlineElsewhereIsNotADeadlock)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    sim::Thread setter([&] {
        Delay(5000);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    // This wait has no deadline of its own, but the setter's delay has one, so the clock jumps to
    // 5000 ms instead of reporting a hang.
    EXPECT_EQ(WaitForever(&event), STATUS_SUCCESS);
    setter.Join();
    EXPECT_EQ(sim::Now(), 5000 * kMs);
}

class WatchdogTest : public KernelTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        // Real milliseconds, unlike the virtual time-outs in the tests below; a small value keeps
        // a provoked hang short.
        options.hangTimeoutMs = 50;
        return options;
    }
};

TEST_F(WatchdogTest, WaitThatOutlastsTheRealTimeLimitIsAHang)
{
    // A thread that never waits keeps the virtual clock still, so only the
    // real-time watchdog can end the wait.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<bool> stop{false};
    sim::Thread busy([&] {
        while (!stop.load()) {
        }
    });
    // A virtual minute that does not pass, because the busy thread holds the clock. The final
    // check that the clock still reads 0 shows that the watchdog ended the wait.
    NTSTATUS status = Wait(&never, 60000);
    // The busy thread leaves its loop only on this flag, so it must be set before the join.
    stop = true;
    busy.Join();
    auto findings = sim::TakeFindings(sim::rule::Hang);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].message.find("with the process running"), std::string::npos)
        << findings[0].message;
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(sim::Now(), 0);
}

TEST_F(WatchdogTest, WaitWhileTheOtherThreadWaitsOutsideTheKernelIsAHang)
{
    // A simulated thread blocked on a lock of the host keeps the clock still
    // and uses no processor: the watchdog sees that nothing else can run.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    sim::Thread blocked([&] {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is checked under the lock, so a release set before the thread gets here is
        // not missed.
        changed.wait(guard, [&] { return release; });
    });
    NTSTATUS status = Wait(&never, 60000);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    blocked.Join();
    auto findings = sim::TakeFindings(sim::rule::Hang);
    ASSERT_EQ(findings.size(), 1u);
    // The wording differs from the busy-thread case above, which shows that the watchdog tells an
    // idle process from a running one.
    EXPECT_NE(findings[0].message.find("no other thread of the process able to run"),
              std::string::npos)
        << findings[0].message;
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(sim::Now(), 0);
}

TEST_F(WatchdogTest, SpinLockWhoseHolderNeverReleasesItIsAHang)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    sim::Thread holder([&] {
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock, &oldIrql);
        held = true;
        while (!release.load()) {
        }
        KeReleaseSpinLock(&lock, oldIrql);
    });
    // Without this the booting thread could take the lock first, and there would be nothing to
    // report.
    while (!held.load()) {
        std::this_thread::yield();
    }
    // Lets the holder go once the spinner below has reported.
    std::thread releaser([&] {
        // The holder is let go only after a finding exists, so the acquire below has to spin until
        // the watchdog reports it.
        while (sim::Findings().empty()) {
            std::this_thread::yield();
        }
        release = true;
    });
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock, &oldIrql);
    KeReleaseSpinLock(&lock, oldIrql);
    releaser.join();
    holder.Join();
    auto findings = sim::TakeFindings(sim::rule::Hang);
    ASSERT_EQ(findings.size(), 1u);
    // For a spin lock the finding also carries the lock itself as its object.
    EXPECT_EQ(findings[0].object, &lock);
    EXPECT_NE(findings[0].message.find("never releases it"), std::string::npos)
        << findings[0].message;
}

class RealClockTest : public KernelTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        // Time now passes by itself, so these tests compare differences from a start value and set
        // lower bounds only.
        options.virtualClock = false;
        return options;
    }
};

TEST_F(RealClockTest, TimeOutsTakeRealTime)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    int64_t start = sim::Now();
    EXPECT_EQ(Wait(&event, 20), STATUS_TIMEOUT);
    EXPECT_GE(sim::Now() - start, 20 * kMs);
}

TEST_F(RealClockTest, AdvanceMovesTheRealClockToo)
{
    int64_t start = sim::Now();
    // The clock is moved on by a minute; the real time that passes meanwhile can only add to the
    // difference.
    sim::Advance(60000);
    EXPECT_GE(sim::Now() - start, 60000 * kMs);
}

}  // namespace
