// The bus device's power hooks: what it passes on to its children.
//
// The walks run in completion routines, where the mutex that guards the
// children list cannot be taken. They go over powerChildren instead, which
// lock guards and which a child leaves under lock when it is removed: all
// the IRPs to finish are taken out in one hold of lock and completed after
// it is released, so that no child is looked at once lock is dropped.
#include "bus/composite_bus_device.h"

#include "bus/composite_child_device.h"
#include "framework/spin_lock_guard.h"

namespace {

CompositeChildDevice* ChildOfPowerLink(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, CompositeChildDevice, powerLink);
}

}  // namespace

NTSTATUS CompositeBusDevice::OnQueryPower(PIRP irp, DEVICE_POWER_STATE targetState)
{
    // From a state deeper than DeviceWake the device could not signal wake.
    if (LONG(capabilities.DeviceWake) < LONG(targetState)) {
        CancelWaitWake();
    }
    return STATUS_SUCCESS;
}

VOID CompositeBusDevice::OnPoweredUp(PIRP irp)
{
    LIST_ENTRY released;
    InitializeListHead(&released);
    SpinLockGuard guard(&lock);
    for (PLIST_ENTRY link = powerChildren.Flink; link != &powerChildren; link = link->Flink) {
        CompositeChildDevice* child = ChildOfPowerLink(link);
        PIRP powerUp = child->pendingPowerUpIrp;
        child->pendingPowerUpIrp = nullptr;
        if (powerUp != nullptr) {
            // The child holds the IRP pending, so its list link is ours.
            InsertTailList(&released, &powerUp->Tail.Overlay.ListEntry);
        }
    }
    guard.Release();
    // Released even when the bus device's own D0 failed: the children have
    // no power of their own to wait for.
    while (!IsListEmpty(&released)) {
        PIRP powerUp = CONTAINING_RECORD(RemoveHeadList(&released), IRP, Tail.Overlay.ListEntry);
        PoStartNextPowerIrp(powerUp);
        (void)CompleteIrp(powerUp, STATUS_SUCCESS);
    }
}

VOID CompositeBusDevice::OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus, BOOLEAN replaced)
{
    if (replaced) {
        // Cancelled for a newer bus IRP, which the children's requests now
        // wait for: this one's cancellation is not theirs.
        return;
    }
    NTSTATUS status = ioStatus->Status;
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    SpinLockGuard guard(&lock);
    for (PLIST_ENTRY link = powerChildren.Flink; link != &powerChildren; link = link->Flink) {
        CompositeChildDevice* child = ChildOfPowerLink(link);
        // The queue's lock inside lock, as everywhere. A dequeued IRP is no
        // longer cancelable, and its list link is free for this list.
        for (PIRP waitWake = child->waitWakeQueue.Dequeue(); waitWake != nullptr;
             waitWake = child->waitWakeQueue.Dequeue()) {
            InsertTailList(&finished, &waitWake->Tail.Overlay.ListEntry);
        }
    }
    guard.Release();
    // Which function woke the device is not told apart: all share the status.
    // A child's wait-wake IRP gets no PoStartNextPowerIrp.
    while (!IsListEmpty(&finished)) {
        PIRP waitWake = CONTAINING_RECORD(RemoveHeadList(&finished), IRP, Tail.Overlay.ListEntry);
        (void)CompleteIrp(waitWake, status, 0);
    }
}
