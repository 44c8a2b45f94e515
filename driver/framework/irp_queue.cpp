#include "framework/irp_queue.h"

#include "framework/kernel_device.h"
#include "framework/spin_lock_guard.h"

namespace {

constexpr int OwnerSlot = 3;

// Poll interval while a cancel routine still holds one of the queue's IRPs:
// it has claimed the IRP and has yet to take queueLock and unlink it.
constexpr LONGLONG CancelRoutinePollInterval = -10 * 1000;  // 1 ms, relative

PLIST_ENTRY LinkOf(PIRP irp)
{
    return &irp->Tail.Overlay.ListEntry;
}

PIRP IrpOf(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry);
}

}  // namespace

IrpQueue::IrpQueue() : cancelsRunning(0), held(0)
{
    KeInitializeSpinLock(&queueLock);
    InitializeListHead(&queued);
    InitializeListHead(&cancelling);
}

VOID IrpQueue::OnCancel(PIRP irp) {}

NTSTATUS IrpQueue::Enqueue(PIRP irp, BOOLEAN atHead)
{
    IoMarkIrpPending(irp);
    SpinLockGuard guard(&queueLock);
    // Before the cancel routine goes in, so that it finds the queue however
    // soon it runs.
    irp->Tail.Overlay.DriverContext[OwnerSlot] = this;
    IoSetCancelRoutine(irp, QueueCancelRoutine);
    // IoCancelIrp may be setting the flag on another processor right now.
    if (ReadBooleanAcquire(&irp->Cancel)) {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            // Withdrawn before the I/O manager claimed it: the caller's to
            // complete, since it may hold a spin lock of its own around this.
            irp->Tail.Overlay.DriverContext[OwnerSlot] = nullptr;
            return STATUS_CANCELLED;
        }
        // The cancel routine is on its way: queue the IRP, the routine waits
        // for queueLock and then unlinks and completes it.
    }
    if (atHead) {
        InsertHeadList(&queued, LinkOf(irp));
    } else {
        InsertTailList(&queued, LinkOf(irp));
    }
    InterlockedIncrement(&held);
    return STATUS_PENDING;
}

PIRP IrpQueue::Dequeue()
{
    SpinLockGuard guard(&queueLock);
    while (!IsListEmpty(&queued)) {
        PIRP irp = IrpOf(RemoveHeadList(&queued));
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            irp->Tail.Overlay.DriverContext[OwnerSlot] = nullptr;
            InterlockedDecrement(&held);
            return irp;
        }
        // Being cancelled: park it where its cancel routine will find it.
        InsertTailList(&cancelling, LinkOf(irp));
    }
    return nullptr;
}

VOID IrpQueue::CancelAll(PFILE_OBJECT fileObject)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);

    SpinLockGuard guard(&queueLock);
    PLIST_ENTRY link = queued.Flink;
    while (link != &queued) {
        PLIST_ENTRY next = link->Flink;
        PIRP irp = IrpOf(link);
        if (fileObject == nullptr || IoGetCurrentIrpStackLocation(irp)->FileObject == fileObject) {
            RemoveEntryList(link);
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
                irp->Tail.Overlay.DriverContext[OwnerSlot] = nullptr;
                InsertTailList(&taken, link);
                InterlockedDecrement(&held);
            } else {
                InsertTailList(&cancelling, link);
            }
        }
        link = next;
    }
    guard.Release();

    while (!IsListEmpty(&taken)) {
        (void)KernelDevice::CompleteIrp(IrpOf(RemoveHeadList(&taken)), STATUS_CANCELLED, 0);
    }
}

VOID NTAPI IrpQueue::QueueCancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);

    auto queue = static_cast<IrpQueue*>(irp->Tail.Overlay.DriverContext[OwnerSlot]);
    irp->Tail.Overlay.DriverContext[OwnerSlot] = nullptr;

    SpinLockGuard guard(&queue->queueLock);
    // In `queued` or in `cancelling`: unlinking works the same for either.
    RemoveEntryList(LinkOf(irp));
    InterlockedDecrement(&queue->held);
    // The owner may destroy the queue once it is idle; until OnCancel has
    // returned, this routine still uses it.
    InterlockedIncrement(&queue->cancelsRunning);
    guard.Release();

    queue->OnCancel(irp);
    InterlockedDecrement(&queue->cancelsRunning);
    (void)KernelDevice::CompleteIrp(irp, STATUS_CANCELLED, 0);
}

bool IrpQueue::IsIdle()
{
    SpinLockGuard guard(&queueLock);
    return IsListEmpty(&queued) && IsListEmpty(&cancelling) &&
           InterlockedCompareExchange(&cancelsRunning, 0, 0) == 0;
}

VOID IrpQueue::CancelAllAndWaitUntilIdle()
{
    PAGED_CODE();
    for (;;) {
        CancelAll(nullptr);
        if (IsIdle()) {
            return;
        }
        LARGE_INTEGER interval;
        interval.QuadPart = CancelRoutinePollInterval;
        // The wait only lets the cancel routine run; its status adds nothing.
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}
