// Events, mutexes and waits across simulated threads, and the verifier's
// rules for them.
#include "kernel_test.h"

#include <atomic>
#include <memory>
#include <vector>

namespace {

using sim::test::KernelTest;

// Covers events, mutexes and the waits on them, first on one thread and then between several. The
// helpers wrap KeWaitForSingleObject with a relative, a zero or no time-out, and the tests compare
// the returned status and the state the object is left in. Many tests keep their threads in an
// inner scope, because destroying a sim::Thread waits for it and makes the results safe to read.
// The virtual clock serves as a witness: if it still reads 0, no wait had to time out. Misuse is
// expected to appear as a verifier finding.
class DispatcherTest : public KernelTest {};

// Negative means relative to now: 50 ms becomes -500,000 units, and 0 stays 0, which makes a wait
// a poll.
LARGE_INTEGER Milliseconds(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    return interval;
}

NTSTATUS Wait(PVOID object, int64_t ms)
{
    LARGE_INTEGER timeout = Milliseconds(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// A zero time-out tests the object once and returns without blocking. A successful poll still has
// the side effects of a wait, such as resetting a synchronization event.
NTSTATUS Poll(PVOID object)
{
    return Wait(object, 0);
}

NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(DispatcherTest, EventStateAndPreviousStates)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // Set and reset return the state from before the call, so the first set gives 0 and the second
    // gives 1.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // Unlike KeResetEvent, this returns nothing, so the state has to be read separately.
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    KEVENT initiallySet;
    KeInitializeEvent(&initiallySet, SynchronizationEvent, TRUE);
    EXPECT_EQ(KeReadStateEvent(&initiallySet), 1);
}

TEST_F(DispatcherTest, NotificationEventStaysSignalledForEveryWaiter)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(DispatcherTest, SynchronizationEventSatisfiesOneWaitPerSignal)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "a satisfied wait resets it";
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SetReleasesEveryThreadWaitingOnANotificationEvent)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Atomic because the waiting threads add to it at the same time.
    std::atomic<int> released{0};
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int i = 0; i < 4; ++i) {
            threads.push_back(std::make_unique<sim::Thread>([&] {
                if (WaitForever(&event) == STATUS_SUCCESS) {
                    released++;
                }
            }));
        }
        // Some threads may not have reached their wait yet. A notification event stays set, so
        // those arriving late pass as well and the count does not depend on timing.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    }
    EXPECT_EQ(released.load(), 4);
}

TEST_F(DispatcherTest, EachSetOfASynchronizationEventReleasesOneWaiter)
{
    KEVENT event;
    KEVENT done;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<sim::Thread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(std::make_unique<sim::Thread>([&] {
            EXPECT_EQ(WaitForever(&event), STATUS_SUCCESS);
            released++;
            // Reports each release to the booting thread, which sets the event again only after it
            // has seen the last release.
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        }));
    }
    for (int round = 1; round <= 3; ++round) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(WaitForever(&done), STATUS_SUCCESS);
        // Give a wrongly released second waiter its chance to show up.
        EXPECT_EQ(Wait(&done, 50), STATUS_TIMEOUT);
        // Counts the releases directly, so a second waiter would show even if its signal had
        // merged with the first in the done event.
        EXPECT_EQ(released.load(), round);
    }
    // Destroying the thread objects waits for them, so the event is read only after the last
    // waiter has gone.
    threads.clear();
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, PingPongBetweenThreadsNeverMissesAWakeUp)
{
    KEVENT ping;
    KEVENT pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    // Many rounds, to give a wake-up that slips between checking the event and going to sleep a
    // chance to appear.
    constexpr int kRounds = 20000;
    sim::Thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForever(&ping), STATUS_SUCCESS);
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // The two sides strictly alternate, so neither event is set while still signalled and no
        // signal can be lost by merging.
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(WaitForever(&pong), STATUS_SUCCESS);
    }
    partner.Join();
    EXPECT_EQ(sim::Now(), 0) << "nobody waited with a time-out";
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwner)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    EXPECT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    // The state counts down from 1 when free: 0 after the first acquisition and -1 after the
    // second.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    // Release returns the previous state, so -1 says that one more release is needed and 0 that
    // this one frees the mutex.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(mutex.OwnerThread, nullptr);
}

TEST_F(DispatcherTest, MutexKeepsOtherThreadsOutUntilReleased)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    NTSTATUS whileHeld = STATUS_PENDING;
    // Joined in the same statement, so the poll is over before the mutex is touched again. It has
    // to come from another thread, since the owner's own poll would succeed.
    sim::Thread([&] { whileHeld = Poll(&mutex); }).Join();
    EXPECT_EQ(whileHeld, STATUS_TIMEOUT);

    NTSTATUS afterRelease = STATUS_PENDING;
    PKTHREAD ownerSeen = nullptr;
    sim::Thread waiter([&] {
        afterRelease = WaitForever(&mutex);
        // Compared inside the waiter while it holds the mutex; after the release the owner field
        // would no longer show it.
        ownerSeen = mutex.OwnerThread == KeGetCurrentThread() ? KeGetCurrentThread() : nullptr;
        KeReleaseMutex(&mutex, FALSE);
    });
    // The owner's second acquisition must succeed even if the waiter is already queued.
    EXPECT_EQ(Wait(&mutex, 0), STATUS_SUCCESS) << "the owner reacquires at once";
    KeReleaseMutex(&mutex, FALSE);
    // Two acquisitions need two releases, and only this one lets the waiter in.
    KeReleaseMutex(&mutex, FALSE);
    waiter.Join();
    EXPECT_EQ(afterRelease, STATUS_SUCCESS);
    EXPECT_NE(ownerSeen, nullptr) << "the mutex passed to the waiter";
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(DispatcherTest, MutexSerialisesThreads)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    long counter = 0;  // deliberately not atomic
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.push_back(std::make_unique<sim::Thread>([&] {
                for (int i = 0; i < 5000; ++i) {
                    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
                    // The separate read and write would lose updates if two threads were inside
                    // together, and the total would fall short of 4 * 5000 = 20,000.
                    long seen = counter;
                    counter = seen + 1;
                    KeReleaseMutex(&mutex, FALSE);
                }
            }));
        }
    }
    EXPECT_EQ(counter, 20000);
}

TEST_F(DispatcherTest, ReleaseByANonOwnerIsAFindingAndChangesNothing)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The mutex is free here, so the caller is not its owner either. The release is reported and
    // the state stays 1.
    EXPECT_FINDING(sim::rule::MutexNotOwner, KeReleaseMutex(&mutex, FALSE));
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);

    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    sim::Thread([&] { KeReleaseMutex(&mutex, FALSE); }).Join();
    ExpectFinding(sim::rule::MutexNotOwner);
    // Still 0, acquired once: the other thread's release did not count, and the owner can release
    // as usual.
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    KeReleaseMutex(&mutex, FALSE);
    ExpectNoFindings();
}

TEST_F(DispatcherTest, WaitAtDispatchLevelIsAFindingUnlessItPolls)
{
    KEVENT event;
    // The event starts signalled, so a wait would succeed at once. The findings below therefore
    // come from the IRQL and not from actual blocking.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Poll(&event), STATUS_SUCCESS);
    ExpectNoFindings();
    EXPECT_FINDING(sim::rule::WaitAtDispatch, WaitForever(&event));
    // The time-out's length makes no difference; at DISPATCH_LEVEL only a zero time-out is
    // accepted.
    EXPECT_FINDING(sim::rule::WaitAtDispatch, Wait(&event, 10));
    LARGE_INTEGER interval = Milliseconds(1);
    EXPECT_FINDING(sim::rule::WaitAtDispatch,
                   KeDelayExecutionThread(KernelMode, FALSE, &interval));
    KeLowerIrql(old);
    // The same call that was a finding above is fine again at PASSIVE_LEVEL.
    EXPECT_EQ(Wait(&event, 10), STATUS_SUCCESS);
}

TEST_F(DispatcherTest, WaitOnAnObjectNeverInitialisedIsAFinding)
{
    // Zeroed but not passed to KeInitializeEvent, so the wait is refused with an error status
    // instead of being treated as an unset event.
    KEVENT event = {};
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_FINDING(sim::rule::BadParameter, status = Poll(&event));
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

// Wake-ups go only to the waiters a change satisfies: these stress that
// nobody is left asleep. A missed wake-up leaves every thread blocked, so the
// virtual clock jumps to the long time-outs below and the waits fail instead
// of hanging.
class DispatcherConcurrencyTest : public KernelTest {};

TEST_F(DispatcherConcurrencyTest, ATokenPassedRoundARingOfThreadsNeverWaitsForTheClock)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    // Far longer than the test needs, so this time-out expires only if all the threads are asleep.
    constexpr int64_t kHourMs = 3600 * 1000;
    KEVENT turn[kThreads];
    KMUTEX mutex;
    for (KEVENT& event : turn) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    KeInitializeMutex(&mutex, 0);
    long counter = 0;  // guarded by the mutex, and by the token
    std::atomic<int> failures{0};
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.push_back(std::make_unique<sim::Thread>([&, i] {
                for (int round = 0; round < kRounds; ++round) {
                    // Thread i waits for its turn before it asks for the mutex. A failure of
                    // either wait ends the thread, and the token then stops.
                    if (Wait(&turn[i], kHourMs) != STATUS_SUCCESS ||
                        Wait(&mutex, kHourMs) != STATUS_SUCCESS) {
                        failures++;
                        return;
                    }
                    counter++;
                    KeReleaseMutex(&mutex, FALSE);
                    // Passes the token on, wrapping from thread 5 back to thread 0. The very last
                    // set finds no one waiting and leaves turn[0] signalled.
                    KeSetEvent(&turn[(i + 1) % kThreads], IO_NO_INCREMENT, FALSE);
                }
            }));
        }
        // The booting thread takes the mutex now and then while the token
        // goes round, so that the mutex has waiters of its own.
        KeSetEvent(&turn[0], IO_NO_INCREMENT, FALSE);
        // These acquisitions are not tied to the token, so they compete with whichever ring thread
        // wants the mutex at that moment.
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(Wait(&mutex, kHourMs), STATUS_SUCCESS);
            KeReleaseMutex(&mutex, FALSE);
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // 6 threads times 2000 rounds, so 12,000 passes if no turn was lost or doubled.
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_EQ(sim::Now(), 0) << "a wait slept until the clock moved";
    ExpectNoFindings();
}

// One signal satisfies many waits at once: each of them must be woken.
TEST_F(DispatcherConcurrencyTest, ASignalThatReleasesManyWaitersWakesEveryOne)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    constexpr int64_t kHourMs = 3600 * 1000;
    // One gate for each round, because an opened notification event stays open. With a single
    // shared gate, fast threads would run on into later rounds.
    std::vector<KEVENT> gate(kRounds);      // notification: opens once for everybody
    std::vector<KEVENT> arrived(kRounds);   // set by the last one through
    for (int round = 0; round < kRounds; ++round) {
        KeInitializeEvent(&gate[size_t(round)], NotificationEvent, FALSE);
        KeInitializeEvent(&arrived[size_t(round)], SynchronizationEvent, FALSE);
    }
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    int through[kRounds] = {};  // guarded by the mutex
    std::atomic<int> failures{0};
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.push_back(std::make_unique<sim::Thread>([&] {
                for (int round = 0; round < kRounds; ++round) {
                    if (Wait(&gate[size_t(round)], kHourMs) != STATUS_SUCCESS ||
                        Wait(&mutex, kHourMs) != STATUS_SUCCESS) {
                        failures++;
                        return;
                    }
                    // Counted while holding the mutex, so exactly one thread sees the count reach
                    // 6 and reports the round.
                    bool last = ++through[round] == kThreads;
                    KeReleaseMutex(&mutex, FALSE);
                    if (last) {
                        KeSetEvent(&arrived[size_t(round)], IO_NO_INCREMENT, FALSE);
                    }
                }
            }));
        }
        for (int round = 0; round < kRounds; ++round) {
            KeSetEvent(&gate[size_t(round)], IO_NO_INCREMENT, FALSE);
            // The next gate opens only after all six threads have passed this one, so each signal
            // faces the full set of waiters.
            ASSERT_EQ(Wait(&arrived[size_t(round)], kHourMs), STATUS_SUCCESS) << "round " << round;
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sim::Now(), 0) << "a wait slept until the clock moved";
    ExpectNoFindings();
}

// Time-outs end where they fall, each waiter woken by the jump that reaches
// its own deadline; a wait satisfied meanwhile is not disturbed by the jumps.
TEST_F(DispatcherConcurrencyTest, EveryTimeOutEndsAtItsOwnDeadlineWhileOthersAreSignalled)
{
    // Out of order, so wake-ups cannot simply follow the order of arrival, and with 10 twice, so
    // one jump has to wake two threads.
    const int64_t deadlinesMs[] = {30, 10, 50, 10, 20, 40};
    constexpr int kWaiters = sizeof(deadlinesMs) / sizeof(deadlinesMs[0]);
    KEVENT never;
    KEVENT signalled;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&signalled, NotificationEvent, FALSE);
    int64_t endedAt[kWaiters] = {};
    NTSTATUS status[kWaiters] = {};
    NTSTATUS signalledStatus = STATUS_PENDING;
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int i = 0; i < kWaiters; ++i) {
            threads.push_back(std::make_unique<sim::Thread>([&, i] {
                status[i] = Wait(&never, deadlinesMs[i]);
                // Read before this thread waits again. While it runs the clock cannot move on, so
                // this is the exact time of the jump that woke it.
                endedAt[i] = sim::Now();
            }));
        }
        // Its deadline lies far beyond the others, so reaching it would push the final time to
        // 1000 ms.
        threads.push_back(std::make_unique<sim::Thread>([&] { signalledStatus = Wait(&signalled, 1000); }));
        // Signalled from here once the clock has passed the second deadline.
        LARGE_INTEGER interval;
        // 25 ms adds a stop between the deadlines, so the clock should go through 10, 20, 25, 30,
        // 40 and 50 ms.
        interval.QuadPart = -25 * 10000;
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        KeSetEvent(&signalled, IO_NO_INCREMENT, FALSE);
    }
    for (int i = 0; i < kWaiters; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status[i], STATUS_TIMEOUT);
        // For example, the third waiter must end at 50 * 10000 = 500,000 units although five other
        // time-outs expired before it.
        EXPECT_EQ(endedAt[i], deadlinesMs[i] * 10000);
    }
    EXPECT_EQ(signalledStatus, STATUS_SUCCESS);
    // The clock stops at the last real time-out; the satisfied wait left no 1000 ms deadline
    // behind to pull it further.
    EXPECT_EQ(sim::Now(), 50 * 10000);
    ExpectNoFindings();
}

}  // namespace
