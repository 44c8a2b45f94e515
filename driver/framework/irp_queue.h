// A cancel-safe queue of IRPs that a device cannot finish yet. The queue owns
// what it holds: it marks each IRP pending on the way in and completes with
// STATUS_CANCELLED whatever is cancelled or flushed while inside. An IRP
// handed out by Dequeue, or handed back by Enqueue because it arrived
// cancelled, belongs to the caller again.
//
// Who completes a cancelled IRP is settled by the atomic exchange of its
// CancelRoutine: whoever takes the routine back non-null (the queue) or calls
// it (the I/O manager) completes the IRP, exactly once.
//
// While queued an IRP uses Tail.Overlay.ListEntry (its link in `queued` or
// `cancelling`) and Tail.Overlay.DriverContext[3] (the owning queue).
#pragma once

#include "kernel.h"

class IrpQueue {
public:
    // Both lists empty, queueLock free. IRQL: any.
    IrpQueue();
    // Releases nothing: the owner empties the queue first. IRQL: any.
    ~IrpQueue() {}
    IrpQueue(const IrpQueue&) = delete;
    IrpQueue& operator=(const IrpQueue&) = delete;

    // Called by the cancel routine for an IRP that has left the lists, just
    // before it is completed. Default: nothing. IRQL: <= DISPATCH_LEVEL.
    virtual VOID OnCancel(PIRP irp);

    // Marks `irp` pending and queues it (before all others when `atHead`).
    // Returns STATUS_PENDING when it is queued: the queue owns it and the
    // caller must not touch it afterwards. Returns STATUS_CANCELLED when it
    // was cancelled before it could be queued: it is marked pending and
    // handed back, and the caller completes it with STATUS_CANCELLED once it
    // has released its own locks. Either way the caller's dispatch routine
    // returns STATUS_PENDING.
    // IRQL: <= DISPATCH_LEVEL. May be called with the caller's own spin lock
    // held (that lock first, queueLock inside it): nothing is completed here.
    NTSTATUS Enqueue(PIRP irp, BOOLEAN atHead);

    // The IRP that has waited longest and can still be taken, or null. It can
    // no longer be cancelled through the queue; the caller completes it or
    // passes it on. IRQL: <= DISPATCH_LEVEL; as Enqueue for locks.
    PIRP Dequeue();

    // Takes out and completes with STATUS_CANCELLED every queued IRP or, when
    // `fileObject` is given, those whose current stack location names it; in
    // queue order, after the lock is released.
    // IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID CancelAll(PFILE_OBJECT fileObject);

    // The cancel routine of every queued IRP; entered by the I/O manager with
    // the cancel spin lock held. IRQL: DISPATCH_LEVEL.
    static VOID NTAPI QueueCancelRoutine(PDEVICE_OBJECT device, PIRP irp);

    // True when no IRP is in either list and no cancel routine is still
    // between unlinking an IRP and its OnCancel call: only then may the
    // owner destroy the queue. IRQL: <= DISPATCH_LEVEL.
    bool IsIdle();
    // True when no IRP is in either list, read without queueLock. An
    // Enqueue on another processor may not be counted yet, and an IRP on
    // its way out may still be: an owner that makes every Enqueue under a
    // lock of its own, and asks under that lock, learns for certain that
    // nothing waits. IRQL: any.
    bool IsEmpty() { return InterlockedCompareExchange(&held, 0, 0) == 0; }
    // For an owner about to destroy the queue: completes every queued IRP
    // with STATUS_CANCELLED (anything queued meanwhile too) and returns once
    // the queue is idle, that is once every cancel routine on its way to one
    // of its IRPs has let go of it. IRQL: PASSIVE_LEVEL, no lock held.
    VOID CancelAllAndWaitUntilIdle();

    // Guards both lists and the links of the IRPs in them. Always the
    // innermost lock: callers may hold their own around it; the cancel
    // routine takes it alone, after dropping the cancel spin lock.
    KSPIN_LOCK queueLock;
    // IRPs waiting, in arrival order.
    LIST_ENTRY queued;
    // IRPs met by Dequeue or CancelAll after the I/O manager had claimed their
    // cancel routine; they stay here until that routine unlinks and completes
    // them, and nothing else takes them out.
    LIST_ENTRY cancelling;
    // Cancel routines that have unlinked their IRP and not yet returned from
    // OnCancel; raised under queueLock, so that IsIdle never misses one.
    LONG volatile cancelsRunning;
    // IRPs in `queued` and `cancelling`; changed under queueLock, read by
    // IsEmpty without it.
    LONG volatile held;
};
