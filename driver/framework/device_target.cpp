#include "framework/device_target.h"

#include "framework/wait.h"

NTSTATUS NTAPI DeviceTarget::SyncCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // No IoMarkIrpPending: the sender always waits for the event.
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DeviceTarget::SendSynchronously(PIRP irp, ULONG timeoutMs)
{
    PAGED_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncCompletion, &event, TRUE, TRUE, TRUE);

    // The event is waited for in every case, even when the lower driver
    // completed at once; its result is the IRP's status.
    (void)IoCallDriver(target, irp);

    if (timeoutMs == 0) {
        // Cannot time out: no limit was given.
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return irp->IoStatus.Status;
    }
    if (WaitMilliseconds(&event, timeoutMs) == STATUS_TIMEOUT) {
        // Whether the cancel reached a cancel routine does not matter: the
        // lower driver completes the IRP either way, and the event (on this
        // stack) must not be left to a completion that comes after return.
        (void)IoCancelIrp(irp);
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return STATUS_IO_TIMEOUT;
    }
    return irp->IoStatus.Status;
}

NTSTATUS DeviceTarget::QueryLowerId(BUS_QUERY_ID_TYPE idType, PWCHAR* id, ULONG timeoutMs)
{
    PAGED_CODE();
    *id = nullptr;

    // An IRP of the driver's own rather than a threaded one, so that a late
    // answer can be cancelled and waited for and the IRP freed only then.
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = idType;
    // Every PnP IRP starts out as not supported, so that a stack that does not
    // handle it reports so.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;

    NTSTATUS status = SendSynchronously(irp, timeoutMs);
    NTSTATUS answered = irp->IoStatus.Status;
    ULONG_PTR answer = irp->IoStatus.Information;
    IoFreeIrp(irp);

    if (!NT_SUCCESS(status)) {
        // A string that came with a completion after the time-out is nobody's.
        if (NT_SUCCESS(answered) && answer != 0) {
            ExFreePoolWithTag(reinterpret_cast<PVOID>(answer), 0);
        }
        return status;
    }
    // A lower driver's success without a string answers nothing.
    if (answer == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *id = reinterpret_cast<PWCHAR>(answer);
    return status;
}
