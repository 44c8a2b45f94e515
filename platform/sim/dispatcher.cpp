// The dispatcher: the clock, every blocking wait, events and mutexes,
// simulated threads and deferred work.
//
// One mutex (DispatcherLock) guards all of it. A waiter is registered in
// `waiters` for the length of its wait, with a condition variable of its
// own; whoever changes state that a predicate reads settles the waiters
// (tests their predicates on their behalf, oldest first) and wakes only
// those it satisfied, so a wake-up is decided when it happens and can never
// be missed. The others are woken only when their wait can end another way:
// the clock passed their deadline, the deadlock check ended it, deferred
// work waits for a thread to run it (deterministic mode), or the machine
// shuts down. Time moves (virtual clock) or a deadlock is declared only when
// every simulated thread is blocked in a wait that is neither settled nor
// expired, and no deferred work is queued or running.
#include "internal.h"
#include "io_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <thread>

namespace sim {
namespace {

using RealClock = std::chrono::steady_clock;
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns

// KeQuerySystemTime counts from 1601; the machine boots on 2024-01-01.
constexpr int64_t kSystemTimeAtBoot = 133485408000000000LL;
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Dispatcher object types, as Windows numbers them.
constexpr UCHAR kNotificationEventObject = 0;
constexpr UCHAR kSynchronizationEventObject = 1;
constexpr UCHAR kMutantObject = 2;

struct Waiter {
    const std::function<bool()>* ready;
    const char* what;
    const void* object;
    int64_t deadline;      // clock time, or kNoDeadline
    bool simulated;        // the waiting thread takes part in the all-blocked test
    bool satisfied = false;
    bool abandoned = false;        // ended by the deadlock check
    bool runningDeferred = false;  // deterministic mode: running a deferred item
    std::condition_variable wake;  // notified with the lock held, while registered
};

// A report to make once the dispatcher lock is released (Describe may ask
// the I/O manager, which has locks of its own).
struct PendingReport {
    const char* rule;
    const void* object;
    std::string message;
};

struct Dispatcher {
    std::mutex lock;
    std::condition_variable workAvailable;  // the worker thread
    std::list<Waiter*> waiters;             // oldest first
    int simulatedThreads = 0;
    std::deque<std::function<void()>> deferred;
    int deferredRunning = 0;
    bool running = false;
    uint64_t generation = 0;  // of the machine, so that stale threads do not count

    bool virtualClock = true;
    bool deterministic = false;
    unsigned hangTimeoutMs = 0;
    int64_t virtualNow = 0;
    int64_t realOffset = 0;  // Advance in real-clock mode
    RealClock::time_point bootReal;

    std::thread worker;
    bool stopWorker = false;
};

Dispatcher& D()
{
    static Dispatcher* dispatcher = new Dispatcher;  // never destroyed
    return *dispatcher;
}

std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

// Holds the lock.
int64_t NowLocked(const Dispatcher& d)
{
    if (d.virtualClock) {
        return d.virtualNow;
    }
    return std::chrono::duration_cast<Ticks>(RealClock::now() - d.bootReal).count() + d.realOffset;
}

RealClock::time_point RealTimeOf(const Dispatcher& d, int64_t clockTime)
{
    return d.bootReal + std::chrono::duration_cast<RealClock::duration>(
                            Ticks(clockTime - d.realOffset));
}

bool Blocked(const Dispatcher& d, const Waiter& waiter, int64_t now)
{
    return !waiter.satisfied && !waiter.abandoned && !waiter.runningDeferred &&
           waiter.deadline > now;
}

// Holds the lock. Tests every unsettled predicate, oldest waiter first, and
// wakes the waiters it satisfied.
bool SettleLocked(Dispatcher& d)
{
    bool any = false;
    for (Waiter* waiter : d.waiters) {
        if (!waiter->satisfied && !waiter->abandoned && (*waiter->ready)()) {
            waiter->satisfied = true;
            waiter->wake.notify_one();
            any = true;
        }
    }
    return any;
}

// Holds the lock. Wakes the waiters whose deadline the clock has reached.
void WakeExpiredLocked(Dispatcher& d)
{
    int64_t now = NowLocked(d);
    for (Waiter* waiter : d.waiters) {
        if (waiter->deadline <= now) {
            waiter->wake.notify_one();
        }
    }
}

// Holds the lock. Wakes every waiter to look at its state again: a change
// that no predicate describes (deferred work to run in deterministic mode,
// the real clock's offset, the end of the machine).
void WakeAllLocked(Dispatcher& d)
{
    for (Waiter* waiter : d.waiters) {
        waiter->wake.notify_one();
    }
}

// Holds the lock. When nothing can run any more, moves the clock to the
// earliest deadline or, if there is none, declares the deadlock and ends
// every simulated wait. Returns whether it changed anything.
bool CheckProgressLocked(Dispatcher& d, std::vector<PendingReport>& reports)
{
    // Settled whether or not the machine runs: a wait may outlive it.
    if (SettleLocked(d)) {
        return true;
    }
    if (!d.running) {
        return false;
    }
    if (!d.deferred.empty() || d.deferredRunning != 0 || d.simulatedThreads == 0) {
        return false;
    }
    int64_t now = NowLocked(d);
    int blocked = 0;
    int64_t earliest = kNoDeadline;
    for (const Waiter* waiter : d.waiters) {
        if (!Blocked(d, *waiter, now)) {
            continue;
        }
        earliest = std::min(earliest, waiter->deadline);
        if (waiter->simulated) {
            blocked++;
        }
    }
    if (blocked < d.simulatedThreads) {
        return false;
    }
    if (earliest != kNoDeadline) {
        if (!d.virtualClock) {
            return false;  // real time will get there
        }
        d.virtualNow = earliest;
        WakeExpiredLocked(d);
        return true;
    }
    std::string message = "deadlock: every simulated thread waits and nothing can wake it:";
    const void* first = nullptr;
    for (Waiter* waiter : d.waiters) {
        if (waiter->simulated && Blocked(d, *waiter, now)) {
            waiter->abandoned = true;
            waiter->wake.notify_one();
            message += std::string(" [") + waiter->what + " " + Hex(waiter->object) + "]";
            if (!first) {
                first = waiter->object;
            }
        }
    }
    message += "; the waits end with STATUS_TIMEOUT";
    reports.push_back(PendingReport{rule::Hang, first, message});
    return true;
}

void Flush(std::vector<PendingReport>& reports)
{
    for (const PendingReport& report : reports) {
        Report(report.rule, report.object, report.message);
    }
    reports.clear();
}

// Runs one deferred item on this thread at DISPATCH_LEVEL and checks what it
// leaves behind. Called without the lock.
void RunItem(std::function<void()>& item)
{
    detail::ThreadState& thread = detail::CurrentThread();
    detail::StressDeferredLocks locksAside;
    detail::DeferredEventsAside eventsAside;
    KIRQL savedIrql = thread.irql;
    int savedLocks = thread.spinLocksHeld;
    thread.irql = DISPATCH_LEVEL;
    thread.spinLocksHeld = 0;
    {
        // An arbitrary context: not the driver whose wait it runs in.
        detail::DriverContext none(nullptr);
        item();
    }
    if (thread.irql != DISPATCH_LEVEL) {
        Report(rule::BadIrql, nullptr,
               "deferred work returned at IRQL " + std::to_string(thread.irql) +
                   " (it runs at DISPATCH_LEVEL)");
    }
    if (thread.spinLocksHeld != 0) {
        Report(rule::BadIrql, nullptr,
               "deferred work returned holding " + std::to_string(thread.spinLocksHeld) +
                   " spin lock(s)");
        detail::ForgetHeldSpinLocks();
    }
    thread.irql = savedIrql;
    thread.spinLocksHeld = savedLocks;
}

// Pops and runs one deferred item; the lock is held on entry and on return.
void RunOneLocked(Dispatcher& d, std::unique_lock<std::mutex>& guard, Waiter* waiter,
                  std::vector<PendingReport>& reports)
{
    std::function<void()> item = std::move(d.deferred.front());
    d.deferred.pop_front();
    d.deferredRunning++;
    if (waiter) {
        waiter->runningDeferred = true;
    }
    guard.unlock();
    RunItem(item);
    item = nullptr;  // whatever it captured goes now, outside the lock
    guard.lock();
    if (waiter) {
        waiter->runningDeferred = false;
    }
    d.deferredRunning--;
    // What the item changed was settled by whoever changed it; the end of
    // deferred work may let the clock move.
    CheckProgressLocked(d, reports);
}

void WorkerMain(Dispatcher* d)
{
    detail::CurrentThread() = detail::ThreadState{};
    std::vector<PendingReport> reports;
    std::unique_lock<std::mutex> guard(d->lock);
    for (;;) {
        d->workAvailable.wait(guard, [d] { return d->stopWorker || !d->deferred.empty(); });
        if (d->deferred.empty()) {
            break;  // stopping, and nothing is left
        }
        RunOneLocked(*d, guard, nullptr, reports);
        if (!reports.empty()) {
            guard.unlock();
            Flush(reports);
            guard.lock();
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
namespace detail {

std::mutex& DispatcherLock()
{
    return D().lock;
}

NTSTATUS BlockUntil(const std::function<bool()>& ready, const LARGE_INTEGER* timeout,
                    const char* what, const void* object)
{
    Dispatcher& d = D();
    std::vector<PendingReport> reports;
    std::unique_lock<std::mutex> guard(d.lock);
    if (ready()) {
        return STATUS_SUCCESS;
    }
    if (timeout && timeout->QuadPart == 0) {
        return STATUS_TIMEOUT;
    }
    int64_t deadline = kNoDeadline;
    if (timeout) {
        deadline = timeout->QuadPart < 0 ? NowLocked(d) - timeout->QuadPart
                                         : timeout->QuadPart - kSystemTimeAtBoot;
    }
    Waiter waiter{&ready, what, object, deadline, CurrentThread().simulated && d.running};
    d.waiters.push_back(&waiter);
    // Counts this thread too: in deterministic mode it runs the deferred work.
    HangWatch watchdog(d.hangTimeoutMs, true);
    std::string hung;

    NTSTATUS result;
    for (;;) {
        if (waiter.satisfied || ready()) {
            result = STATUS_SUCCESS;
            break;
        }
        if (waiter.abandoned || NowLocked(d) >= waiter.deadline) {
            result = STATUS_TIMEOUT;
            break;
        }
        if (RealClock::now() >= watchdog.Due() && watchdog.IsHang(&hung)) {
            reports.push_back(PendingReport{rule::Hang, object,
                                            std::string("wait for ") + what + " " + Hex(object) +
                                                " " + hung + "; it ends with STATUS_TIMEOUT"});
            result = STATUS_TIMEOUT;
            break;
        }
        if (d.deterministic && !d.deferred.empty()) {
            RunOneLocked(d, guard, &waiter, reports);
            continue;
        }
        if (CheckProgressLocked(d, reports)) {
            continue;
        }
        auto wakeAt = watchdog.Due();
        if (!d.virtualClock && waiter.deadline != kNoDeadline) {
            wakeAt = std::min(wakeAt, RealTimeOf(d, waiter.deadline));
        }
        if (!reports.empty()) {
            // Report without the lock, then look again.
            guard.unlock();
            Flush(reports);
            guard.lock();
            continue;
        }
        if (wakeAt == RealClock::time_point::max()) {
            waiter.wake.wait(guard);
        } else {
            waiter.wake.wait_until(guard, wakeAt);
        }
    }
    d.waiters.remove(&waiter);
    if (d.deterministic && !d.deferred.empty()) {
        WakeAllLocked(d);  // someone else runs what is left
    }
    guard.unlock();
    Flush(reports);
    return result;
}

void WakeWaiters()
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    SettleLocked(d);
}

void BootDispatcher()
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    const Options& options = CurrentOptions();
    d.waiters.clear();
    d.deferred.clear();
    d.deferredRunning = 0;
    d.simulatedThreads = 1;  // the booting thread
    d.generation++;
    d.virtualClock = options.virtualClock;
    d.deterministic = options.deterministic;
    d.hangTimeoutMs = options.hangTimeoutMs;
    d.virtualNow = 0;
    d.realOffset = 0;
    d.bootReal = RealClock::now();
    d.stopWorker = false;
    d.running = true;
    if (!d.deterministic) {
        d.worker = std::thread(WorkerMain, &d);
    }
}

void ShutdownDispatcher()
{
    Dispatcher& d = D();
    std::thread worker;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.stopWorker = true;
        d.workAvailable.notify_all();
        worker.swap(d.worker);
    }
    if (worker.joinable()) {
        worker.join();
    }
    std::lock_guard<std::mutex> guard(d.lock);
    d.running = false;
    d.deferred.clear();
    d.simulatedThreads = 0;
    WakeAllLocked(d);
}

}  // namespace detail

// ---------------------------------------------------------------------------
int64_t Now()
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    return NowLocked(d);
}

void Advance(uint64_t milliseconds)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    int64_t ticks = int64_t(milliseconds) * 10000;
    if (d.virtualClock) {
        d.virtualNow += ticks;
        WakeExpiredLocked(d);
    } else {
        d.realOffset += ticks;
        WakeAllLocked(d);  // every deadline is nearer in real time
    }
}

struct Thread::State {
    std::thread thread;
    uint64_t generation = 0;
    bool finished = false;  // guarded by the dispatcher lock
    bool joined = false;
};

Thread::Thread(std::function<void()> body) : state(new State)
{
    Dispatcher& d = D();
    {
        // Counted before it starts, so that the clock cannot jump past it.
        std::lock_guard<std::mutex> guard(d.lock);
        state->generation = d.generation;
        if (d.running) {
            d.simulatedThreads++;
        }
    }
    State* self = state;
    state->thread = std::thread([self, body = std::move(body)] {
        detail::ThreadState& thread = detail::CurrentThread();
        thread = detail::ThreadState{};
        thread.simulated = true;
        body();
        if (thread.irql != PASSIVE_LEVEL || thread.spinLocksHeld != 0) {
            Report(rule::BadIrql, nullptr,
                   "simulated thread ended at IRQL " + std::to_string(thread.irql) +
                       " holding " + std::to_string(thread.spinLocksHeld) + " spin lock(s)");
        }
        thread.simulated = false;
        Dispatcher& d = D();
        std::vector<PendingReport> reports;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            self->finished = true;
            if (d.running && self->generation == d.generation) {
                d.simulatedThreads--;
            }
            // Settles whoever joins it.
            CheckProgressLocked(d, reports);
        }
        Flush(reports);
    });
}

Thread::~Thread()
{
    Join();
    delete state;
}

void Thread::Join()
{
    if (state->joined) {
        return;
    }
    State* self = state;
    // A kernel wait, so that the clock may move while the joiner waits.
    NTSTATUS status = detail::BlockUntil([self] { return self->finished; }, nullptr,
                                         "end of thread", self);
    (void)status;  // a deadlock was reported; the thread is joined all the same
    state->thread.join();
    state->joined = true;
}

void Defer(std::function<void()> work)
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    d.deferred.push_back(std::move(work));
    if (d.deterministic) {
        WakeAllLocked(d);  // waiting threads run deferred work
    } else {
        d.workAvailable.notify_one();
    }
}

bool RunDeferred()
{
    Dispatcher& d = D();
    std::vector<PendingReport> reports;
    std::unique_lock<std::mutex> guard(d.lock);
    size_t queued = d.deferred.size();
    bool ran = false;
    for (size_t i = 0; i < queued && !d.deferred.empty(); ++i) {
        RunOneLocked(d, guard, nullptr, reports);
        ran = true;
    }
    guard.unlock();
    Flush(reports);
    return ran;
}

void DrainDeferred()
{
    Dispatcher& d = D();
    NTSTATUS status = detail::BlockUntil(
        [&d] { return d.deferred.empty() && d.deferredRunning == 0; }, nullptr,
        "deferred work", nullptr);
    (void)status;  // a hang was reported
}

size_t BlockedWaits()
{
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    int64_t now = NowLocked(d);
    // A waiter is listed and checks the progress in one hold of the lock.
    return size_t(std::count_if(d.waiters.begin(), d.waiters.end(),
                                [&](const Waiter* waiter) { return Blocked(d, *waiter, now); }));
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Events, mutexes and waits.
using namespace sim;

namespace {

bool Initialised(const DISPATCHER_HEADER& header, size_t size)
{
    return header.Size == UCHAR(size / sizeof(LONG));
}

// A routine that signals or resets a dispatcher object runs at DISPATCH_LEVEL
// at most; one told that a wait follows (Wait TRUE) at APC_LEVEL at most,
// since the wait must be possible.
void CheckSignalIrql(const char* routine, BOOLEAN wait, const char* documented)
{
    KIRQL irql = detail::CurrentThread().irql;
    if (irql > (wait ? APC_LEVEL : DISPATCH_LEVEL)) {
        Report(rule::BadIrql, documented, nullptr,
               std::string(routine) + (wait ? " with Wait TRUE" : "") + " called at IRQL " +
                   std::to_string(irql));
    }
}

// A driver that blocks while it starts its device holds up the whole start
// sequence; this driver does so by design, so it is advised, not a finding.
void AdviseStartWait(const char* what)
{
    if (detail::InLoadedDispatch(IRP_MJ_PNP, IRP_MN_START_DEVICE)) {
        if (std::string(what) == "event") {
            Advise("StartDeviceWait", "the driver waits on an event while it handles IRP_MN_START_DEVICE");
        }
        Advise("StartDeviceWait3",
               std::string("the driver waits (") + what + ") while it handles IRP_MN_START_DEVICE");
    }
}

}  // namespace

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard<std::mutex> guard(D().lock);
    Event->Header.Type = Type == SynchronizationEvent ? kSynchronizationEventObject
                                                      : kNotificationEventObject;
    Event->Header.Size = UCHAR(sizeof(KEVENT) / sizeof(LONG));
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    CheckSignalIrql("KeSetEvent", Wait, "IrqlKeSetEvent");
    detail::NoteEventSet(Event);
    Dispatcher& d = D();
    std::lock_guard<std::mutex> guard(d.lock);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SettleLocked(d);
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    CheckSignalIrql("KeClearEvent", FALSE, "IrqlKeDispatchLte");
    std::lock_guard<std::mutex> guard(D().lock);
    Event->Header.SignalState = 0;
}

LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    CheckSignalIrql("KeResetEvent", FALSE, "IrqlKeDispatchLte");
    std::lock_guard<std::mutex> guard(D().lock);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> guard(D().lock);
    return Event->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    std::lock_guard<std::mutex> guard(D().lock);
    Mutex->Header.Type = kMutantObject;
    Mutex->Header.Size = UCHAR(sizeof(KMUTEX) / sizeof(LONG));
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    CheckSignalIrql("KeReleaseMutex", Wait, "IrqlKeDispatchLte");
    Dispatcher& d = D();
    PKTHREAD me = KeGetCurrentThread();
    std::unique_lock<std::mutex> guard(d.lock);
    LONG previous = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != me || previous > 0) {
        guard.unlock();
        Report(rule::MutexNotOwner, Mutex,
               "KeReleaseMutex of mutex " + Hex(Mutex) + (previous > 0
                                                          ? ", which no thread holds"
                                                          : " by a thread that does not own it"));
        return previous;
    }
    // SignalState counts down from 1 with each (recursive) acquisition.
    Mutex->Header.SignalState = previous + 1;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        SettleLocked(d);
    }
    guard.unlock();
    if (detail::StressOn(detail::kStressDeadlock)) { detail::NoteLockReleased(Mutex); }
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> guard(D().lock);
    return Mutex->Header.SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0)) {
        Report(rule::WaitAtDispatch, Object,
               "KeWaitForSingleObject on " + Hex(Object) + " at IRQL " + std::to_string(irql) +
                   (Timeout ? " with a time-out" : " without a time-out"));
    }
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    if (!Object) {
        Report(rule::BadParameter, nullptr, "KeWaitForSingleObject on a null object");
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR type = header->Type;
    bool known = (type == kMutantObject && Initialised(*header, sizeof(KMUTEX))) ||
                 (type != kMutantObject && Initialised(*header, sizeof(KEVENT)));
    if (!known) {
        Report(rule::BadParameter, Object,
               "KeWaitForSingleObject on " + Hex(Object) +
                   ", which is not an initialised event or mutex");
        return STATUS_INVALID_PARAMETER;
    }
    if (!Timeout || Timeout->QuadPart != 0) {
        AdviseStartWait(type == kMutantObject ? "mutex" : "event");
    }
    if (!Timeout && type != kMutantObject) {
        detail::CheckUntimedWait(static_cast<PKEVENT>(Object));
    }
    if (type == kMutantObject) {
        auto* mutex = static_cast<PKMUTEX>(Object);
        PKTHREAD me = KeGetCurrentThread();
        NTSTATUS status = detail::BlockUntil(
            [mutex, me] {
                LONG state = mutex->Header.SignalState;
                if (state > 0 || mutex->OwnerThread == me) {
                    mutex->Header.SignalState = state - 1;
                    mutex->OwnerThread = me;
                    return true;
                }
                return false;
            },
            Timeout, "mutex", Object);
        if (status == STATUS_SUCCESS && detail::StressOn(detail::kStressDeadlock)) { detail::NoteLockAcquired(mutex, true); }
        return status;
    }
    auto* event = static_cast<PKEVENT>(Object);
    if (type == kSynchronizationEventObject) {
        return detail::BlockUntil(
            [event] {
                if (event->Header.SignalState == 0) {
                    return false;
                }
                event->Header.SignalState = 0;
                return true;
            },
            Timeout, "synchronization event", Object);
    }
    return detail::BlockUntil([event] { return event->Header.SignalState != 0; }, Timeout,
                              "notification event", Object);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval)
{
    if (!Interval) {
        Report(rule::BadParameter, nullptr, "KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL && Interval->QuadPart != 0) {
        Report(rule::WaitAtDispatch, "IrqlKeApcLte1", nullptr,
               "KeDelayExecutionThread at IRQL " + std::to_string(irql));
    }
    if (Interval->QuadPart != 0) {
        AdviseStartWait("delay");
    }
    NTSTATUS status = detail::BlockUntil([] { return false; }, Interval, "delay", nullptr);
    (void)status;  // always the time-out: the delay is over
    return STATUS_SUCCESS;
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = kSystemTimeAtBoot + Now();
}

PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
    return reinterpret_cast<PKTHREAD>(&detail::CurrentThread());
}
