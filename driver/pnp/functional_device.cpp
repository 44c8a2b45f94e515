#include "pnp/functional_device.h"

FunctionalDevice::FunctionalDevice()
    : lowerLink(nullptr),
      sleepingSystemIrp(nullptr),
      waitWakeIrp(nullptr),
      cancelledWaitWakeIrp(nullptr),
      waitWakeCancelReturned(FALSE),
      waitWakeHeldBack(FALSE),
      waitWakeReplaced(FALSE),
      nextWaitWakeIrp(nullptr),
      waitWakeOutstanding(0)
{
    KeInitializeEvent(&waitWakeIdle, NotificationEvent, TRUE);
    KeInitializeSpinLock(&waitWakeLock);
}

FunctionalDevice::~FunctionalDevice() {}

NTSTATUS FunctionalDevice::DispatchPnp(PIRP irp)
{
    PAGED_CODE();
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return QueryStopOrRemove(irp, false);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return QueryStopOrRemove(irp, true);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CancelStopOrRemove(irp, false);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return CancelStopOrRemove(irp, true);
    case IRP_MN_STOP_DEVICE:
        return StopOrSurpriseRemoval(irp, false);
    case IRP_MN_SURPRISE_REMOVAL:
        return StopOrSurpriseRemoval(irp, true);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryDeviceRelations(irp);
    default:
        // The lower drivers answer what this device does not handle.
        return lowerLink->ForwardIrp(irp);
    }
}

NTSTATUS FunctionalDevice::DispatchSystemControl(PIRP irp)
{
    PAGED_CODE();
    return lowerLink->ForwardIrp(irp);
}

VOID FunctionalDevice::PreQueryCapabilities(PDEVICE_CAPABILITIES capabilities) {}

VOID FunctionalDevice::PostQueryCapabilities(PDEVICE_CAPABILITIES capabilities) {}

NTSTATUS FunctionalDevice::QueryDeviceRelations(PIRP irp)
{
    PAGED_CODE();
    return lowerLink->ForwardIrp(irp);
}

NTSTATUS FunctionalDevice::OnStartDevice(PIRP irp)
{
    return STATUS_SUCCESS;
}

NTSTATUS FunctionalDevice::OnQueryStop()
{
    return STATUS_SUCCESS;
}

VOID FunctionalDevice::OnCancelStop() {}

VOID FunctionalDevice::OnStopDevice() {}

NTSTATUS FunctionalDevice::OnQueryRemove()
{
    return STATUS_SUCCESS;
}

VOID FunctionalDevice::OnCancelRemove() {}

VOID FunctionalDevice::OnRemoveDevice() {}

VOID FunctionalDevice::OnSurpriseRemoval() {}

NTSTATUS FunctionalDevice::StartDevice(PIRP irp)
{
    PAGED_CODE();
    // The lower drivers must have started before this device may use them.
    NTSTATUS status = SendDownAndWait(irp);
    Lock();
    if (NT_SUCCESS(status)) {
        status = OnStartDevice(irp);
        previousPnpState = pnpState;
        if (status == STATUS_SUCCESS) {
            pnpState = PnpState::Started;
        } else {
            pnpState = PnpState::Stopped;
        }
        irp->IoStatus.Status = status;
    }
    // A started stack is at full power; PoSetPowerState is left to the
    // power handling.
    devicePowerState = PowerDeviceD0;
    Unlock();
    // The IRP keeps the lower drivers' status when they failed.
    (void)CompleteIrp(irp);
    return status;
}

NTSTATUS FunctionalDevice::QueryStopOrRemove(PIRP irp, bool remove)
{
    PAGED_CODE();
    Lock();
    NTSTATUS status = remove ? OnQueryRemove() : OnQueryStop();
    // Pending even on a veto: the PnP manager's cancel brings the state back.
    previousPnpState = pnpState;
    pnpState = remove ? PnpState::RemovePending : PnpState::StopPending;
    Unlock();
    if (status != STATUS_SUCCESS) {
        return CompleteIrp(irp, status);
    }
    return PassDownWithSuccess(irp);
}

NTSTATUS FunctionalDevice::CancelStopOrRemove(PIRP irp, bool remove)
{
    PAGED_CODE();
    // A cancel of a query that never reached this device (or was answered
    // while Started) only has to go on down.
    if (pnpState == PnpState::Started) {
        return PassDownWithSuccess(irp);
    }
    // The lower drivers leave their pending state first. A cancel is never
    // failed: this device leaves its own pending state and succeeds the
    // request whatever they answered.
    (void)SendDownAndWait(irp);
    Lock();
    if (remove) {
        OnCancelRemove();
    } else {
        OnCancelStop();
    }
    pnpState = previousPnpState;
    Unlock();
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS FunctionalDevice::StopOrSurpriseRemoval(PIRP irp, bool surprise)
{
    PAGED_CODE();
    Lock();
    if (surprise) {
        OnSurpriseRemoval();
    } else {
        OnStopDevice();
    }
    previousPnpState = pnpState;
    pnpState = surprise ? PnpState::SurpriseRemoved : PnpState::Stopped;
    CancelWaitWake();
    Unlock();
    return PassDownWithSuccess(irp);
}

NTSTATUS FunctionalDevice::RemoveDevice(PIRP irp)
{
    PAGED_CODE();
    Lock();
    OnRemoveDevice();
    previousPnpState = pnpState;
    pnpState = PnpState::Removed;
    CancelWaitWake();
    Unlock();

    // The lower drivers see the removal while this device is still attached;
    // only then may it leave the stack and go away.
    NTSTATUS status = PassDownWithSuccess(irp);
    // The removal below ended the cancelled wait-wake IRP, whose completion
    // routine may still be on its way.
    WaitForWaitWakeReturn();
    lowerLink->DetachFromStack();
    DeleteDeviceObject();
    delete this;
    return status;
}

NTSTATUS FunctionalDevice::QueryCapabilities(PIRP irp)
{
    PAGED_CODE();
    PDEVICE_CAPABILITIES callerCapabilities =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (callerCapabilities == nullptr) {
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    }
    Lock();
    PreQueryCapabilities(callerCapabilities);
    Unlock();

    NTSTATUS status = SendDownAndWait(irp);
    if (!NT_SUCCESS(status)) {
        return CompleteIrp(irp);
    }
    // Checked again: the lower drivers had the IRP in their hands meanwhile.
    callerCapabilities = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (callerCapabilities == nullptr) {
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    }
    Lock();
    PostQueryCapabilities(callerCapabilities);
    if (callerCapabilities != &capabilities) {
        RtlCopyMemory(&capabilities, callerCapabilities, sizeof(DEVICE_CAPABILITIES));
    }
    Unlock();
    // The IRP keeps the lower drivers' status, which is also the result.
    (void)CompleteIrp(irp);
    return status;
}

NTSTATUS FunctionalDevice::SendDownAndWait(PIRP irp)
{
    PAGED_CODE();
    IoCopyCurrentIrpStackLocationToNext(irp);
    return lowerLink->SendSynchronously(irp, 0);
}

NTSTATUS FunctionalDevice::PassDownWithSuccess(PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    return lowerLink->ForwardIrp(irp);
}
