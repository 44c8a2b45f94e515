// The child's side of the default-pipe serialisation: requests passed straight
// down, and the pass-through flag held around work that waits for the device.
#include "bus/composite_child_device.h"

#include "bus/composite_bus_device.h"
#include "framework/wait.h"

namespace {

constexpr ULONG PassThroughPollAttempts = 1000;
constexpr ULONG PassThroughPollIntervalMs = 10;

}  // namespace

NTSTATUS CompositeChildDevice::AcquirePassThrough(PIRP irp)
{
    PAGED_CODE();
    // Never signalled: each wait on it is a pause.
    KEVENT pause;
    KeInitializeEvent(&pause, NotificationEvent, FALSE);

    for (ULONG attempt = 0; attempt < PassThroughPollAttempts; ++attempt) {
        KIRQL previousIrql;
        KeAcquireSpinLock(&busDevice->lock, &previousIrql);
        // While a send loop is running, queued requests go first; while the
        // bus device forgets its configuration, nobody selects.
        if (busDevice->PassThroughFlags() == 0 && !busDevice->exclusiveBarred) {
            (void)InterlockedExchange(&busDevice->passThroughFlags, CompositeBusDevice::PassThroughBusy);
            busDevice->passThroughExclusive = 1;
            KeClearEvent(&busDevice->exclusiveIdle);
            KeReleaseSpinLock(&busDevice->lock, previousIrql);
            return STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&busDevice->lock, previousIrql);
        // Always STATUS_TIMEOUT: nothing signals the event.
        (void)WaitMilliseconds(&pause, PassThroughPollIntervalMs);
    }
    // Information and the URB stay as the client left them.
    return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
}

VOID CompositeChildDevice::ReleasePassThrough()
{
    KIRQL previousIrql;
    KeAcquireSpinLock(&busDevice->lock, &previousIrql);
    // Nothing was sent with PassThroughSending: nobody else changes the word.
    (void)InterlockedExchange(&busDevice->passThroughFlags, 0);
    busDevice->passThroughExclusive = 0;
    // No wait follows: the lock is held.
    (void)KeSetEvent(&busDevice->exclusiveIdle, IO_NO_INCREMENT, FALSE);
    // A request queued meanwhile starts now.
    busDevice->StartNextPassThrough(previousIrql);
}

NTSTATUS CompositeChildDevice::ForwardExclusive(PIRP irp)
{
    PAGED_CODE();
    NTSTATUS status = AcquirePassThrough(irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ForwardToUsbDevice(irp);
    // Given back once IoCallDriver returns, even when the request is still
    // outstanding below.
    ReleasePassThrough();
    return status;
}
