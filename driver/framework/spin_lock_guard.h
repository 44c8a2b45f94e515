// Holds a spin lock for a scope and restores the IRQL that was current
// before it was taken.
#pragma once

#include "kernel.h"

class SpinLockGuard {
public:
    // Acquires `lock`, raising to DISPATCH_LEVEL. IRQL: <= DISPATCH_LEVEL.
    explicit SpinLockGuard(PKSPIN_LOCK lock) : lock(lock) { KeAcquireSpinLock(lock, &previousIrql); }
    // Releases the lock unless Release already did. IRQL: DISPATCH_LEVEL.
    ~SpinLockGuard() { Release(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

    // Releases early, so that an IRP can be completed or sent without the
    // lock. IRQL: DISPATCH_LEVEL, back to the previous IRQL afterwards.
    VOID Release()
    {
        if (lock != nullptr) {
            PKSPIN_LOCK held = lock;
            lock = nullptr;
            KeReleaseSpinLock(held, previousIrql);
        }
    }

    PKSPIN_LOCK lock;    // null once released
    KIRQL previousIrql;  // IRQL before the lock was taken
};
