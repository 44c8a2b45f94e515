// Per-thread IRQL, spin locks on the KSPIN_LOCK word, and PAGED_CODE.
//
// Every spin-lock acquisition and release goes through Acquire and Release
// below; what the verifier checks around them is reported from out-of-line
// routines, so that a lock taken and given back without a fault costs a
// compare-exchange, a store and the per-thread record of held locks.
#include "internal.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

namespace sim {
namespace {

// One acquisition of a spin lock by this thread.
struct HeldSpinLock {
    PKSPIN_LOCK lock;
    KIRQL oldIrql;      // what KfAcquireSpinLock returned
    bool atDpcLevel;    // acquired with the AtDpcLevel form
    bool recursive;     // a second acquisition, reported and not taken again
};

// The spin locks this thread holds, oldest first: the verifier's record of
// who holds what. The first few live in place, so that the usual acquire and
// release touch no allocator and no lock; deeper nesting goes on in
// `deeper`, made when first needed and freed once it empties.
struct HeldSpinLocks {
    static constexpr int kInPlace = 8;
    HeldSpinLock inPlace[kInPlace]{};
    int count{0};
    std::vector<HeldSpinLock>* deeper{nullptr};

    HeldSpinLock& At(int index)
    {
        return index < kInPlace ? inPlace[index] : (*deeper)[size_t(index - kInPlace)];
    }

    void Push(const HeldSpinLock& entry)
    {
        if (count < kInPlace) {
            inPlace[count++] = entry;
            return;
        }
        PushDeeper(entry);
    }

    [[gnu::noinline]] void PushDeeper(const HeldSpinLock& entry)
    {
        if (!deeper) {
            deeper = new std::vector<HeldSpinLock>;
        }
        deeper->push_back(entry);
        count++;
    }

    // The newest entry for `lock`, or -1.
    [[gnu::noinline]] int Find(PKSPIN_LOCK lock)
    {
        for (int index = count - 1; index >= 0; --index) {
            if (At(index).lock == lock) {
                return index;
            }
        }
        return -1;
    }

    void Remove(int index)
    {
        for (int later = index + 1; later < count; ++later) {
            At(later - 1) = At(later);
        }
        count--;
        if (count >= kInPlace) {
            deeper->pop_back();
        }
        if (deeper && deeper->empty()) {
            delete deeper;
            deeper = nullptr;
        }
    }

    void Clear()
    {
        delete deeper;
        deeper = nullptr;
        count = 0;
    }
};

// Constant-initialised: reached without a guard or a call.
thread_local HeldSpinLocks heldSpinLocks;

std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

std::string LockName(PKSPIN_LOCK lock)
{
    return "spin lock " + Hex(lock);
}

// The verifier's findings, built out of line.
[[gnu::cold, gnu::noinline]] void ReportIrqlChange(const char* routine, KIRQL from, KIRQL to)
{
    Report(rule::BadIrql, nullptr,
           std::string(routine) + " from IRQL " + std::to_string(from) + " to IRQL " + std::to_string(to));
}

// "<routine> of spin lock 0x... at IRQL n".
[[gnu::cold, gnu::noinline]] void ReportLockAtIrql(PKSPIN_LOCK lock, const char* routine, KIRQL irql,
                                                   const char* documented)
{
    std::string message = std::string(routine) + " of " + LockName(lock) + " at IRQL " + std::to_string(irql);
    if (documented != nullptr) {
        Report(rule::SpinLockWrongIrql, documented, lock, message);
    } else {
        Report(rule::SpinLockWrongIrql, lock, message);
    }
}

[[gnu::cold, gnu::noinline]] void ReportReleaseToAnotherIrql(PKSPIN_LOCK lock, KIRQL to, KIRQL acquiredAt)
{
    Report(rule::SpinLockWrongIrql, lock,
           "KfReleaseSpinLock of " + LockName(lock) + " to IRQL " + std::to_string(to) +
               "; it was acquired at IRQL " + std::to_string(acquiredAt));
}

[[gnu::cold, gnu::noinline]] void ReportReleaseRaises(PKSPIN_LOCK lock, KIRQL current, KIRQL to)
{
    Report(rule::BadIrql, lock,
           "KfReleaseSpinLock of " + LockName(lock) + " raises IRQL " + std::to_string(current) + " to " +
               std::to_string(to));
}

[[gnu::cold, gnu::noinline]] void ReportRecursion(PKSPIN_LOCK lock, bool atDpcLevel)
{
    Report(rule::SpinLockRecursion, atDpcLevel ? "SpinLockDpc" : "SpinLock", lock, LockName(lock) + " acquired again by the thread that holds it");
}

[[gnu::cold, gnu::noinline]] void ReportNotHeld(PKSPIN_LOCK lock, const char* routine)
{
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    Report(rule::SpinLockReleasedTwice,
           std::string(routine) == "KeReleaseSpinLockFromDpcLevel" ? "SpinLockDpc" : "SpinlockRelease", lock,
           std::string(routine) + " of " + LockName(lock) +
               (owner == 0 ? ", which is not held" : ", which another thread holds"));
}

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until the word is free and takes it for `me`. The lock is held by
// another thread: the word is read until it looks free (its cache line stays
// shared meanwhile), with pauses between reads that grow to 64, and after a
// while the processor is given up between reads. The real clock is read only
// here, for the hang watchdog.
[[gnu::noinline]] void SpinUntilTaken(PKSPIN_LOCK lock, ULONG_PTR me)
{
    constexpr unsigned kReadsBeforeYielding = 64;
    // Not counting this thread's own spinning: only the holder's progress.
    detail::HangWatch watchdog(CurrentOptions().hangTimeoutMs, false);
    std::string hung;
    bool reported = false;
    for (unsigned attempt = 0;; ++attempt) {
        ULONG_PTR expected = 0;
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        if (attempt < kReadsBeforeYielding) {
            // Backing off: fewer readers between the holder's writes.
            for (unsigned pause = 0; pause < (1u << (attempt < 6 ? attempt : 6)); ++pause) {
                Pause();
            }
            continue;
        }
        std::this_thread::yield();
        if (!reported && std::chrono::steady_clock::now() >= watchdog.Due() && watchdog.IsHang(&hung)) {
            reported = true;
            Report(rule::Hang, lock, LockName(lock) + " spun on: the wait " + hung + "; its holder never releases it");
        }
    }
}

// Takes the word for `thread` (the calling thread), spinning while another
// thread holds it, and records the acquisition. Called at DISPATCH_LEVEL.
// Reports recursion instead of deadlocking on it. An uncontended acquisition
// is one compare-exchange: no clock, no mutex.
[[gnu::always_inline]] inline void Acquire(detail::ThreadState& thread, PKSPIN_LOCK lock, KIRQL oldIrql,
                                           bool atDpcLevel)
{
    HeldSpinLocks& held = heldSpinLocks;
    bool recursive = held.count != 0 && held.Find(lock) >= 0;
    if (recursive) {
        ReportRecursion(lock, atDpcLevel);
    } else {
        // The word holds its owner: the owning thread's state, never zero.
        ULONG_PTR me = reinterpret_cast<ULONG_PTR>(&thread);
        ULONG_PTR expected = 0;
        if (!__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            SpinUntilTaken(lock, me);
        }
    }
    held.Push(HeldSpinLock{lock, oldIrql, atDpcLevel, recursive});
    thread.spinLocksHeld++;
    if (!recursive && detail::StressOn(detail::kStressDeadlock)) { detail::NoteLockAcquired(lock, false); }
}

// Release of any but the newest acquisition, of a recursive one, or of a
// lock this thread does not hold (reported: returns false, the word is left
// alone).
[[gnu::noinline]] bool ReleaseOther(detail::ThreadState& thread, PKSPIN_LOCK lock, const char* routine,
                                    HeldSpinLock* released)
{
    HeldSpinLocks& held = heldSpinLocks;
    int index = held.Find(lock);
    if (index < 0) {
        ReportNotHeld(lock, routine);
        return false;
    }
    *released = held.At(index);
    if (!released->recursive) {
        __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
        if (detail::StressOn(detail::kStressDeadlock)) { detail::NoteLockReleased(lock); }
    }
    held.Remove(index);
    thread.spinLocksHeld--;
    return true;
}

// Gives the word back and forgets the acquisition; *released is what was
// recorded of it. Returns false (after reporting) when this thread does not
// hold the lock; the word is then left alone.
[[gnu::always_inline]] inline bool Release(detail::ThreadState& thread, PKSPIN_LOCK lock, const char* routine,
                                           HeldSpinLock* released)
{
    HeldSpinLocks& held = heldSpinLocks;
    int newest = held.count - 1;
    if (newest < 0 || newest >= HeldSpinLocks::kInPlace || held.inPlace[newest].lock != lock ||
        held.inPlace[newest].recursive) {
        return ReleaseOther(thread, lock, routine, released);
    }
    *released = held.inPlace[newest];
    __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
    if (detail::StressOn(detail::kStressDeadlock)) { detail::NoteLockReleased(lock); }
    held.count = newest;
    thread.spinLocksHeld--;
    return true;
}

struct ReleaseHookState {
    std::mutex lock;  // guards hook
    SpinLockReleaseHook hook;
};

ReleaseHookState& ReleaseHooks()
{
    static auto* state = new ReleaseHookState;
    return *state;
}

// Read on every release: the hook's state is looked at only when one is set.
std::atomic<bool> releaseHookSet{false};

void RunReleaseHook(PKSPIN_LOCK lock)
{
    if (detail::StressOn(detail::kStressFuzz)) { detail::StressSyncPoint(); }
    if (!releaseHookSet.load(std::memory_order_acquire)) {
        return;
    }
    thread_local bool running = false;
    if (running) {
        return;
    }
    SpinLockReleaseHook hook;
    {
        std::lock_guard<std::mutex> guard(ReleaseHooks().lock);
        hook = ReleaseHooks().hook;
    }
    if (!hook) {
        return;
    }
    running = true;
    hook(lock);
    running = false;
}

}  // namespace

void SetSpinLockReleaseHook(SpinLockReleaseHook hook)
{
    std::lock_guard<std::mutex> guard(ReleaseHooks().lock);
    releaseHookSet.store(bool(hook), std::memory_order_release);
    ReleaseHooks().hook = std::move(hook);
}

}  // namespace sim

using namespace sim;

KIRQL NTAPI KeGetCurrentIrql(VOID)
{
    return detail::CurrentThread().irql;
}

KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL old = thread.irql;
    if (NewIrql < old || NewIrql > HIGH_LEVEL) {
        ReportIrqlChange("KfRaiseIrql", old, NewIrql);
    }
    thread.irql = NewIrql;
    return old;
}

VOID FASTCALL KfLowerIrql(KIRQL NewIrql)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL old = thread.irql;
    if (NewIrql > old) {
        ReportIrqlChange("KfLowerIrql", old, NewIrql);
    }
    thread.irql = NewIrql;
    if (detail::StressOn(detail::kStressFuzz)) { detail::StressSyncPoint(); }
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL old = thread.irql;
    if (old > DISPATCH_LEVEL) {
        ReportLockAtIrql(SpinLock, "KfAcquireSpinLock", old, "IrqlKeDispatchLte");
    } else {
        thread.irql = DISPATCH_LEVEL;
    }
    Acquire(thread, SpinLock, old, false);
    return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL current = thread.irql;
    HeldSpinLock released;
    if (!Release(thread, SpinLock, "KfReleaseSpinLock", &released)) {
        return;
    }
    if (current != DISPATCH_LEVEL) {
        ReportLockAtIrql(SpinLock, "KfReleaseSpinLock", current, nullptr);
    } else if (!released.atDpcLevel && NewIrql != released.oldIrql) {
        ReportReleaseToAnotherIrql(SpinLock, NewIrql, released.oldIrql);
    }
    if (NewIrql > current) {
        ReportReleaseRaises(SpinLock, current, NewIrql);
    }
    thread.irql = NewIrql;
    RunReleaseHook(SpinLock);
}

VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL current = thread.irql;
    if (current != DISPATCH_LEVEL) {
        ReportLockAtIrql(SpinLock, "KeAcquireSpinLockAtDpcLevel", current, "IrqlDispatch");
    }
    Acquire(thread, SpinLock, current, true);
}

VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL current = thread.irql;
    HeldSpinLock released;
    if (!Release(thread, SpinLock, "KeReleaseSpinLockFromDpcLevel", &released)) {
        return;
    }
    if (current != DISPATCH_LEVEL) {
        ReportLockAtIrql(SpinLock, "KeReleaseSpinLockFromDpcLevel", current, "IrqlDispatch");
    }
    RunReleaseHook(SpinLock);
}

VOID SimPagedCodeCheck(const char* file, int line)
{
    KIRQL irql = detail::CurrentThread().irql;
    if (irql > APC_LEVEL) {
        Report(rule::PagedCodeAtDispatch, nullptr,
               std::string("pageable code at ") + file + ":" + std::to_string(line) +
                   " runs at IRQL " + std::to_string(irql));
    }
    // Code that handles a set-power request should not be pageable, since
    // the paging device may be powered down; no code of this driver is in
    // a pageable section, so this is advised only.
    if (detail::InLoadedDispatch(IRP_MJ_POWER, IRP_MN_SET_POWER)) {
        Advise("PagedCodeAtPowerTrans", std::string("PAGED_CODE at ") + file + ":" +
                                            std::to_string(line) +
                                            " while handling IRP_MN_SET_POWER");
    }
}

namespace sim::detail {

void ForgetHeldSpinLocks()
{
    heldSpinLocks.Clear();
    CurrentThread().spinLocksHeld = 0;
}

}  // namespace sim::detail
