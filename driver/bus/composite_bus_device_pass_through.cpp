// The bus device's side of the default-pipe serialisation: the queue of the
// children's control requests and the flag that lets one reach the device at
// a time.
#include "bus/composite_bus_device.h"

NTSTATUS CompositeBusDevice::QueuePassThrough(PIRP irp)
{
    // Whoever clears the flag next starts it, or the StartNextPassThrough
    // below does. One that arrives cancelled is handed back, and completed
    // here with no lock held: its client's completion routine may send
    // again.
    if (passThroughQueue.Enqueue(irp, FALSE) == STATUS_CANCELLED) {
        (void)CompleteIrp(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }

    KIRQL previousIrql;
    KeAcquireSpinLock(&lock, &previousIrql);
    StartNextPassThrough(previousIrql);
    return STATUS_PENDING;
}

VOID CompositeBusDevice::StartNextPassThrough(KIRQL previousIrql)
{
    for (;;) {
        // A loop further up this or another call chain is inside IoCallDriver
        // and sends the next request once it returns.
        if (passThroughBusy || passThroughSending) {
            KeReleaseSpinLock(&lock, previousIrql);
            return;
        }
        PIRP irp = passThroughQueue.Dequeue();
        if (irp == nullptr) {
            KeReleaseSpinLock(&lock, previousIrql);
            return;
        }
        passThroughBusy = 1;
        passThroughSending = 1;
        KeReleaseSpinLock(&lock, previousIrql);

        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, PassThroughCompletion, this, TRUE, TRUE, TRUE);
        // The outcome reaches the client through the completion.
        (void)usbLink.Send(irp);

        KeAcquireSpinLock(&lock, &previousIrql);
        passThroughSending = 0;
        // Still with the device: its completion starts the next one.
    }
}

NTSTATUS NTAPI CompositeBusDevice::PassThroughCompletion(PDEVICE_OBJECT device, PIRP irp,
                                                         PVOID context)
{
    auto bus = static_cast<CompositeBusDevice*>(context);
    KIRQL previousIrql;
    KeAcquireSpinLock(&bus->lock, &previousIrql);
    bus->passThroughBusy = 0;
    if (bus->passThroughSending) {
        // Completed inside the sender's IoCallDriver (or while it is still
        // returning): its loop sends the next request.
        KeReleaseSpinLock(&bus->lock, previousIrql);
    } else {
        bus->StartNextPassThrough(previousIrql);
    }
    // Marked pending when it was queued; the completion goes on up to the
    // child's client with the device's status.
    return STATUS_SUCCESS;
}
