// Per-thread IRQL, spin locks on the KSPIN_LOCK word, and PAGED_CODE.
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
        if (!deeper) {
            deeper = new std::vector<HeldSpinLock>;
        }
        deeper->push_back(entry);
        count++;
    }

    // The newest entry for `lock`, or -1.
    int Find(PKSPIN_LOCK lock)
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

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until the word is free and takes it for `me`. The lock is held by
// another thread: the word is read until it looks free (its cache line stays
// shared meanwhile), with a pause between reads, and after a while the
// processor is given up between reads. The real clock is read only here,
// for the hang watchdog.
[[gnu::noinline]] void SpinUntilTaken(PKSPIN_LOCK lock, ULONG_PTR me)
{
    constexpr unsigned kPausesBeforeYielding = 128;
    auto start = std::chrono::steady_clock::now();
    bool reported = false;
    for (unsigned attempt = 0;; ++attempt) {
        ULONG_PTR expected = 0;
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        if (attempt < kPausesBeforeYielding) {
            Pause();
            continue;
        }
        std::this_thread::yield();
        unsigned limit = CurrentOptions().hangTimeoutMs;
        if (!reported && limit != 0 &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limit)) {
            reported = true;
            Report(rule::Hang, lock,
                   LockName(lock) + " spun on for " + std::to_string(limit) +
                       " ms of real time: its holder never releases it");
        }
    }
}

// Takes the word for `thread` (the calling thread), spinning while another
// thread holds it, and records the acquisition. Called at DISPATCH_LEVEL.
// Reports recursion instead of deadlocking on it. An uncontended acquisition
// is one compare-exchange: no clock, no mutex.
void Acquire(detail::ThreadState& thread, PKSPIN_LOCK lock, KIRQL oldIrql, bool atDpcLevel)
{
    HeldSpinLocks& held = heldSpinLocks;
    if (held.count != 0 && held.Find(lock) >= 0) {
        Report(rule::SpinLockRecursion, lock,
               LockName(lock) + " acquired again by the thread that holds it");
        held.Push(HeldSpinLock{lock, oldIrql, atDpcLevel, true});
        thread.spinLocksHeld++;
        return;
    }
    // The word holds its owner: the owning thread's state, never zero.
    ULONG_PTR me = reinterpret_cast<ULONG_PTR>(&thread);
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        SpinUntilTaken(lock, me);
    }
    held.Push(HeldSpinLock{lock, oldIrql, atDpcLevel, false});
    thread.spinLocksHeld++;
}

// Gives the word back and forgets the acquisition. Returns false (after
// reporting) when this thread does not hold the lock; the word is then left
// alone.
bool Release(detail::ThreadState& thread, PKSPIN_LOCK lock, const char* routine, HeldSpinLock* released)
{
    HeldSpinLocks& held = heldSpinLocks;
    int index = held.Find(lock);
    if (index < 0) {
        ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
        Report(rule::SpinLockReleasedTwice, lock,
               std::string(routine) + " of " + LockName(lock) +
                   (owner == 0 ? ", which is not held" : ", which another thread holds"));
        return false;
    }
    *released = held.At(index);
    if (!released->recursive) {
        __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
    }
    held.Remove(index);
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
        Report(rule::BadIrql, nullptr,
               "KfRaiseIrql from IRQL " + std::to_string(old) + " to IRQL " +
                   std::to_string(NewIrql));
    }
    thread.irql = NewIrql;
    return old;
}

VOID FASTCALL KfLowerIrql(KIRQL NewIrql)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL old = thread.irql;
    if (NewIrql > old) {
        Report(rule::BadIrql, nullptr,
               "KfLowerIrql from IRQL " + std::to_string(old) + " to IRQL " +
                   std::to_string(NewIrql));
    }
    thread.irql = NewIrql;
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL old = thread.irql;
    if (old > DISPATCH_LEVEL) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KfAcquireSpinLock of " + LockName(SpinLock) + " at IRQL " + std::to_string(old));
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
    thread.irql = NewIrql;
    RunReleaseHook(SpinLock);
}

VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    detail::ThreadState& thread = detail::CurrentThread();
    KIRQL current = thread.irql;
    if (current != DISPATCH_LEVEL) {
        Report(rule::SpinLockWrongIrql, SpinLock,
               "KeAcquireSpinLockAtDpcLevel of " + LockName(SpinLock) + " at IRQL " +
                   std::to_string(current));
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
    heldSpinLocks.Clear();
    CurrentThread().spinLocksHeld = 0;
}

}  // namespace sim::detail
