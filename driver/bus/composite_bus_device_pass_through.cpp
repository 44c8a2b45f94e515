// The bus device's side of the default-pipe serialisation: the queue of the
// children's control requests and the flag that lets one reach the device at
// a time.
#include "bus/composite_bus_device.h"

NTSTATUS CompositeBusDevice::QueuePassThrough(PIRP irp)
{
    KIRQL previousIrql;
    KeAcquireSpinLock(&lock, &previousIrql);
    // The flag is free and nothing waits: the queue would hand this request
    // out at once, so it goes to the device without passing through it,
    // marked pending as the queue would have marked it. One that is
    // cancelled already goes the queue's way, which completes it.
    if (PassThroughFlags() == 0 && passThroughQueue.IsEmpty() && !ReadBooleanAcquire(&irp->Cancel)) {
        IoMarkIrpPending(irp);
        (void)InterlockedExchange(&passThroughFlags, PassThroughBusy | PassThroughSending);
        KeReleaseSpinLock(&lock, previousIrql);
        SendPassThrough(irp);
        KeAcquireSpinLock(&lock, &previousIrql);
        (void)InterlockedExchangeAdd(&passThroughFlags, -PassThroughSending);
        // What came meanwhile is queued: on as StartNextPassThrough's loop.
        StartNextPassThrough(previousIrql);
        return STATUS_PENDING;
    }
    // Whoever clears the flag next starts it, or the StartNextPassThrough
    // below does. One that arrives cancelled is handed back, and completed
    // here with no lock held: its client's completion routine may send
    // again.
    if (passThroughQueue.Enqueue(irp, FALSE) == STATUS_CANCELLED) {
        KeReleaseSpinLock(&lock, previousIrql);
        (void)CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    StartNextPassThrough(previousIrql);
    return STATUS_PENDING;
}

VOID CompositeBusDevice::StartNextPassThrough(KIRQL previousIrql)
{
    for (;;) {
        // A loop further up this or another call chain is inside IoCallDriver
        // and sends the next request once it returns. Every Enqueue is made
        // under lock, so an empty queue stays empty until it is released.
        if (PassThroughFlags() != 0 || passThroughQueue.IsEmpty()) {
            KeReleaseSpinLock(&lock, previousIrql);
            return;
        }
        PIRP irp = passThroughQueue.Dequeue();
        if (irp == nullptr) {
            KeReleaseSpinLock(&lock, previousIrql);
            return;
        }
        (void)InterlockedExchange(&passThroughFlags, PassThroughBusy | PassThroughSending);
        KeReleaseSpinLock(&lock, previousIrql);

        SendPassThrough(irp);

        KeAcquireSpinLock(&lock, &previousIrql);
        (void)InterlockedExchangeAdd(&passThroughFlags, -PassThroughSending);
        // Still with the device: its completion starts the next one.
    }
}

VOID CompositeBusDevice::SendPassThrough(PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PassThroughCompletion, this, TRUE, TRUE, TRUE);
    // The outcome reaches the client through the completion.
    (void)usbLink.Send(irp);
}

NTSTATUS NTAPI CompositeBusDevice::PassThroughCompletion(PDEVICE_OBJECT device, PIRP irp,
                                                         PVOID context)
{
    auto bus = static_cast<CompositeBusDevice*>(context);
    // Completed inside the sender's IoCallDriver (or while it is still
    // returning): the flag is given back without lock and the sender's loop,
    // which clears Sending under lock, sends the next request. A failed
    // exchange means the sender has just cleared Sending; the first guess is
    // the word a sender leaves while its request is with the device.
    LONG flags = PassThroughBusy | PassThroughSending;
    while ((flags & PassThroughSending) != 0) {
        LONG seen = InterlockedCompareExchange(&bus->passThroughFlags, flags & ~PassThroughBusy, flags);
        if (seen == flags) {
            return STATUS_SUCCESS;
        }
        flags = seen;
    }
    // No sender: Sending cannot be set again while Busy is, so the next
    // request is started here.
    KIRQL previousIrql;
    KeAcquireSpinLock(&bus->lock, &previousIrql);
    (void)InterlockedExchangeAdd(&bus->passThroughFlags, -PassThroughBusy);
    bus->StartNextPassThrough(previousIrql);
    // Marked pending when it was queued; the completion goes on up to the
    // child's client with the device's status.
    return STATUS_SUCCESS;
}
