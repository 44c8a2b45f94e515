// The child's power: it has no power of its own. Its D0 waits for the bus
// device's, and its wait-wake requests share the bus device's one.
#include "bus/composite_child_device.h"
#include "pnp/request_field.h"

#include "bus/composite_bus_device.h"
#include "framework/spin_lock_guard.h"

NTSTATUS CompositeChildDevice::DispatchPower(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: {
        // Once the IRP is queued and lock released, its owner may cancel it
        // and this child may be removed and freed: nothing of the child is
        // read after that.
        CompositeBusDevice* bus = busDevice;
        SpinLockGuard guard(&bus->lock);
        JoinBusPowerLocked();
        // Queued under lock, so that a bus wake completing meanwhile either
        // finds it or comes before it.
        NTSTATUS queued = waitWakeQueue.Enqueue(irp, FALSE);
        guard.Release();
        if (queued == STATUS_CANCELLED) {
            // Cancelled by its owner before it got here; completed without
            // the lock, which its owner's completion may take again.
            (void)CompleteIrp(irp, STATUS_CANCELLED, 0);
            return STATUS_PENDING;
        }
        // Refused while the bus device has one outstanding or cannot wake the
        // system: then the parked IRP joins the outstanding one or waits for
        // its owner, a later wake, or the bus device's stop or removal.
        (void)bus->RequestWaitWake();
        return STATUS_PENDING;
    }
    case IRP_MN_SET_POWER: {
        SpinLockGuard guard(&busDevice->lock);
        JoinBusPowerLocked();
        if (RequestFieldValue(stack->Parameters.Power.Type) == DevicePowerState &&
            RequestFieldValue(stack->Parameters.Power.State.DeviceState) == ULONG(PowerDeviceD0) &&
            busDevice->devicePowerState != PowerDeviceD0) {
            // Decided, stored and marked under one hold of lock: the bus
            // device's power-up either sees it or comes after D0 was recorded.
            pendingPowerUpIrp = irp;
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
        guard.Release();
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_POWER:
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_SUCCESS);
    default:
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp);
    }
}

VOID CompositeChildDevice::JoinBusPowerLocked()
{
    if (inPowerList) {
        return;
    }
    InsertTailList(&busDevice->powerChildren, &powerLink);
    inPowerList = TRUE;
}

VOID CompositeChildDevice::LeaveBusPower()
{
    SpinLockGuard guard(&busDevice->lock);
    if (inPowerList) {
        RemoveEntryList(&powerLink);
        inPowerList = FALSE;
    }
    PIRP powerUp = pendingPowerUpIrp;
    pendingPowerUpIrp = nullptr;
    guard.Release();
    if (powerUp != nullptr) {
        PoStartNextPowerIrp(powerUp);
        (void)CompleteIrp(powerUp, STATUS_NO_SUCH_DEVICE, 0);
    }
}

VOID CompositeChildDevice::OnRemoveDevice(PIRP irp)
{
    PAGED_CODE();
    ChildDevice::OnRemoveDevice(irp);
    LeaveBusPower();
    // Out of powerChildren no bus wake reaches the queue any more.
    CompleteWaitWakeIrps(STATUS_CANCELLED);
}
