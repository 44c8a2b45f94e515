// Per-thread IRQL, spin locks on the KSPIN_LOCK word, and PAGED_CODE.
#include "internal.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cstdio>
#include <thread>
#include <vector>

namespace sim {
namespace {

// One acquisition of a spin lock by this thread, newest last.
struct HeldSpinLock {
    PKSPIN_LOCK lock;
    KIRQL oldIrql;      // what KfAcquireSpinLock returned
    bool atDpcLevel;    // acquired with the AtDpcLevel form
    bool recursive;     // a second acquisition, reported and not taken again
};

std::vector<HeldSpinLock>& HeldSpinLocks()
{
    thread_local std::vector<HeldSpinLock> held;
    return held;
}

// The lock word holds its owner: the owning thread's state, never zero.
ULONG_PTR Me()
{
    return reinterpret_cast<ULONG_PTR>(&detail::CurrentThread());
}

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

HeldSpinLock* FindHeld(PKSPIN_LOCK lock)
{
    std::vector<HeldSpinLock>& held = HeldSpinLocks();
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry) {
        if (entry->lock == lock) {
            return &*entry;
        }
    }
    return nullptr;
}

void ForgetHeld(HeldSpinLock* entry)
{
    std::vector<HeldSpinLock>& held = HeldSpinLocks();
    held.erase(held.begin() + (entry - held.data()));
}

void SetIrql(KIRQL irql)
{
    detail::CurrentThread().irql = irql;
}

// Takes the word, spinning while another thread holds it. Called at
// DISPATCH_LEVEL. Reports recursion instead of deadlocking on it.
void Acquire(PKSPIN_LOCK lock, KIRQL oldIrql, bool atDpcLevel)
{
    if (FindHeld(lock)) {
        Report(rule::SpinLockRecursion, lock,
               LockName(lock) + " acquired again by the thread that holds it");
        HeldSpinLocks().push_back(HeldSpinLock{lock, oldIrql, atDpcLevel, true});
        detail::CurrentThread().spinLocksHeld++;
        return;
    }
    ULONG_PTR me = Me();
    // Started at the first miss, so that a free lock costs nothing more. Not
    // counting this thread's own spinning: only the holder's progress.
    std::optional<detail::HangWatch> watchdog;
    std::string hung;
    bool reported = false;
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            break;
        }
        if (!watchdog) {
            watchdog.emplace(CurrentOptions().hangTimeoutMs, false);
        }
        std::this_thread::yield();
        if (!reported && std::chrono::steady_clock::now() >= watchdog->Due() &&
            watchdog->IsHang(&hung)) {
            reported = true;
            Report(rule::Hang, lock,
                   LockName(lock) + " spun on: the wait " + hung + "; its holder never releases it");
        }
    }
    HeldSpinLocks().push_back(HeldSpinLock{lock, oldIrql, atDpcLevel, false});
    detail::CurrentThread().spinLocksHeld++;
}

// Gives the word back. Returns false (after reporting) when this thread does
// not hold the lock; the word is then left alone.
bool Release(PKSPIN_LOCK lock, const char* routine, HeldSpinLock* released)
{
    HeldSpinLock* entry = FindHeld(lock);
    if (!entry) {
        ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
        Report(rule::SpinLockReleasedTwice, lock,
               std::string(routine) + " of " + LockName(lock) +
                   (owner == 0 ? ", which is not held" : ", which another thread holds"));
        return false;
    }
    *released = *entry;
    if (!entry->recursive) {
        __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
    }
    ForgetHeld(entry);
    detail::CurrentThread().spinLocksHeld--;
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
    KIRQL old = detail::CurrentThread().irql;
    if (NewIrql < old || NewIrql > HIGH_LEVEL) {
        Report(rule::BadIrql, nullptr,
               "KfRaiseIrql from IRQL " + std::to_string(old) + " to IRQL " +
                   std::to_string(NewIrql));
    }
    SetIrql(NewIrql);
    return old;
}

VOID FASTCALL KfLowerIrql(KIRQL NewIrql)
{
    KIRQL old = detail::CurrentThread().irql;
    if (NewIrql > old) {
        Report(rule::BadIrql, nullptr,
               "KfLowerIrql from IRQL " + std::to_string(old) + " to IRQL " +
                   std::to_string(NewIrql));
    }
    SetIrql(NewIrql);
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    KIRQL old = detail::CurrentThread().irql;
    if (old > DISPATCH_LEVEL) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KfAcquireSpinLock of " + LockName(SpinLock) + " at IRQL " + std::to_string(old));
    } else {
        SetIrql(DISPATCH_LEVEL);
    }
    Acquire(SpinLock, old, false);
    return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KIRQL current = detail::CurrentThread().irql;
    HeldSpinLock released;
    if (!Release(SpinLock, "KfReleaseSpinLock", &released)) {
        return;
    }
    if (current != DISPATCH_LEVEL) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KfReleaseSpinLock of " + LockName(SpinLock) + " at IRQL " +
                   std::to_string(current));
    } else if (!released.atDpcLevel && NewIrql != released.oldIrql) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KfReleaseSpinLock of " + LockName(SpinLock) + " to IRQL " +
                   std::to_string(NewIrql) + "; it was acquired at IRQL " +
                   std::to_string(released.oldIrql));
    }
    if (NewIrql > current) {
        Report(rule::BadIrql, SpinLock,
               "KfReleaseSpinLock of " + LockName(SpinLock) + " raises IRQL " +
                   std::to_string(current) + " to " + std::to_string(NewIrql));
    }
    SetIrql(NewIrql);
    RunReleaseHook(SpinLock);
}

VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    KIRQL current = detail::CurrentThread().irql;
    if (current != DISPATCH_LEVEL) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KeAcquireSpinLockAtDpcLevel of " + LockName(SpinLock) + " at IRQL " +
                   std::to_string(current));
    }
    Acquire(SpinLock, current, true);
}

VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    KIRQL current = detail::CurrentThread().irql;
    HeldSpinLock released;
    if (!Release(SpinLock, "KeReleaseSpinLockFromDpcLevel", &released)) {
        return;
    }
    if (current != DISPATCH_LEVEL) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KeReleaseSpinLockFromDpcLevel of " + LockName(SpinLock) + " at IRQL " +
                   std::to_string(current));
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
}

namespace sim::detail {

void ForgetHeldSpinLocks()
{
    HeldSpinLocks().clear();
    CurrentThread().spinLocksHeld = 0;
}

}  // namespace sim::detail
