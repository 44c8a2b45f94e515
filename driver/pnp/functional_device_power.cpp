// The power half of the functional device: the power policy of its stack and
// the one wait-wake IRP it keeps armed below it.
//
// The wait-wake IRP can be cancelled (CancelWaitWake: the arming, stop,
// removal, a query deeper than the wake state) while the lower driver
// completes it. IoCancelIrp must not reach an IRP whose completion has
// finished, so the two sides settle it under waitWakeLock: whoever takes the
// IRP out of waitWakeIrp first owns it. When the completion routine finds it
// taken by the cancelling side and IoCancelIrp has not yet returned, it holds
// the IRP back (STATUS_MORE_PROCESSING_REQUIRED) and the cancelling side
// finishes it; otherwise the completion routine finishes it. Either way the
// IRP gets one OnWaitWakeComplete and one PoStartNextPowerIrp here.
//
// An IRP that a new one replaces (OnWaitWake cancels the armed one first) is
// not the end of the wait: OnWaitWakeComplete hears that it was replaced, so
// that whoever waits for wake keeps waiting on the new one. While the
// replaced one is still on its way back, the new one is parked in
// nextWaitWakeIrp and goes down once the replaced one is finished; a stop or
// removal meanwhile ends the parked one, and the replaced one then ends the
// wait as usual.
#include "pnp/functional_device.h"
#include "pnp/request_field.h"

#include "framework/spin_lock_guard.h"

namespace {

// The last entry of the DeviceState table: PowerSystemShutdown.
constexpr ULONG LastMappedSystemState = 6;

}  // namespace

namespace {

// A state a device can be in, D0 to D3. Any other value sent in a request
// (Unspecified, Maximum, or one the enumeration does not name) takes the
// default path instead of being recorded and reported.
bool IsDeviceState(ULONG state)
{
    return state >= ULONG(PowerDeviceD0) && state <= ULONG(PowerDeviceD3);
}

}  // namespace

NTSTATUS FunctionalDevice::DispatchPower(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return OnWaitWake(irp);
    case IRP_MN_QUERY_POWER:
        return QueryPower(irp);
    case IRP_MN_SET_POWER:
        // The type is read as a number: an unknown one takes the default path.
        switch (RequestFieldValue(stack->Parameters.Power.Type)) {
        case SystemPowerState:
            return SetSystemPower(irp, RequestFieldValue(stack->Parameters.Power.State.SystemState));
        case DevicePowerState:
            if (!IsDeviceState(RequestFieldValue(stack->Parameters.Power.State.DeviceState))) {
                return DefaultPowerHandling(irp);
            }
            return SetDevicePower(irp, stack->Parameters.Power.State.DeviceState);
        default:
            return DefaultPowerHandling(irp);
        }
    default:
        return DefaultPowerHandling(irp);
    }
}

NTSTATUS FunctionalDevice::QueryPower(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DEVICE_POWER_STATE target;
    switch (RequestFieldValue(stack->Parameters.Power.Type)) {
    case SystemPowerState:
        target = MapSystemToDeviceState(RequestFieldValue(stack->Parameters.Power.State.SystemState));
        break;
    case DevicePowerState:
        if (!IsDeviceState(RequestFieldValue(stack->Parameters.Power.State.DeviceState))) {
            return DefaultPowerHandling(irp);
        }
        target = stack->Parameters.Power.State.DeviceState;
        break;
    default:
        return DefaultPowerHandling(irp);
    }
    NTSTATUS status = OnQueryPower(irp, target);
    PoStartNextPowerIrp(irp);
    if (status != STATUS_SUCCESS) {
        // A refused query does not go down.
        return CompleteIrp(irp, status);
    }
    IoMarkIrpPending(irp);
    IoSkipCurrentIrpStackLocation(irp);
    // The answer travels up with the IRP; what PoCallDriver returns adds nothing.
    (void)PoCallDriver(lowerLink->target, irp);
    return STATUS_PENDING;
}

NTSTATUS FunctionalDevice::SetSystemPower(PIRP irp, ULONG state)
{
    if (state == PowerSystemWorking) {
        // The device powers up only once the lower drivers are back in S0.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemWorkingCompletion, this, TRUE, TRUE, TRUE);
        // Finished in the completion routine, which also starts the next IRP.
        (void)PoCallDriver(lowerLink->target, irp);
        return STATUS_PENDING;
    }
    // Going down, the system IRP waits here until the device IRP it asks for
    // has completed, so that the system cannot sleep before the device has;
    // that IRP's completion sends it on.
    IoMarkIrpPending(irp);
    sleepingSystemIrp = irp;
    POWER_STATE powerState;
    powerState.DeviceState = MapSystemToDeviceState(state);
    NTSTATUS status = PoRequestPowerIrp(lowerLink->pdo, IRP_MN_SET_POWER, powerState,
                                        SleepDevicePowerDone, this, nullptr);
    if (status != STATUS_PENDING) {
        // Not sent: the device stays where it is, and the system IRP goes on
        // regardless. What the lower drivers do with it reaches the
        // requester through its completion.
        sleepingSystemIrp = nullptr;
        (void)DefaultPowerHandling(irp);
    }
    return STATUS_PENDING;
}

VOID NTAPI FunctionalDevice::SleepDevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                                  PIO_STATUS_BLOCK)
{
    FunctionalDevice* device = static_cast<FunctionalDevice*>(context);
    PIRP systemIrp = device->sleepingSystemIrp;
    device->sleepingSystemIrp = nullptr;
    // Whatever became of the device IRP, the system goes on to sleep; the
    // system IRP's outcome travels up with it.
    (void)device->DefaultPowerHandling(systemIrp);
}

NTSTATUS FunctionalDevice::SetDevicePower(PIRP irp, DEVICE_POWER_STATE state)
{
    if (state == PowerDeviceD0) {
        // Recorded once the lower drivers have powered up.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, PowerUpCompletion, this, TRUE, TRUE, TRUE);
        return PoCallDriver(lowerLink->target, irp);
    }
    // The new state holds before the hardware below leaves the old one.
    OnSetPowerDown(irp, state);
    SetDevicePowerState(state);
    return DefaultPowerHandling(irp);
}

VOID FunctionalDevice::RequestDevicePower(DEVICE_POWER_STATE state)
{
    POWER_STATE powerState;
    powerState.DeviceState = state;
    // A refused request leaves the device where it is; the system IRP that
    // asked for it proceeds regardless.
    (void)PoRequestPowerIrp(lowerLink->pdo, IRP_MN_SET_POWER, powerState, PowerRequestDone,
                            nullptr, nullptr);
}

VOID FunctionalDevice::SetDevicePowerState(DEVICE_POWER_STATE state)
{
    devicePowerState = state;
    POWER_STATE powerState;
    powerState.DeviceState = state;
    // The previous state that PoSetPowerState returns is already known here.
    (void)PoSetPowerState(deviceObject, DevicePowerState, powerState);
}

DEVICE_POWER_STATE FunctionalDevice::MapSystemToDeviceState(ULONG state)
{
    ULONG index = state;
    if (index > LastMappedSystemState) {
        return PowerDeviceD3;
    }
    return capabilities.DeviceState[index];
}

NTSTATUS NTAPI FunctionalDevice::SystemWorkingCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    FunctionalDevice* device = static_cast<FunctionalDevice*>(context);
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        ULONG state = RequestFieldValue(IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState);
        device->RequestDevicePower(device->MapSystemToDeviceState(state));
    }
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FunctionalDevice::PowerUpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    FunctionalDevice* device = static_cast<FunctionalDevice*>(context);
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        // Before the hook, so that whatever waits for D0 sees it already set.
        device->SetDevicePowerState(PowerDeviceD0);
    }
    device->OnPoweredUp(irp);
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

VOID NTAPI FunctionalDevice::PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID,
                                              PIO_STATUS_BLOCK)
{
}

NTSTATUS FunctionalDevice::OnQueryPower(PIRP irp, DEVICE_POWER_STATE targetState)
{
    return STATUS_SUCCESS;
}

VOID FunctionalDevice::OnSetPowerDown(PIRP irp, DEVICE_POWER_STATE newState) {}

VOID FunctionalDevice::OnPoweredUp(PIRP irp) {}

VOID FunctionalDevice::OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus, BOOLEAN replaced) {}

NTSTATUS FunctionalDevice::OnWaitWake(PIRP irp)
{
    PAGED_CODE();
    Lock();
    // One wait-wake IRP at a time: an earlier one goes, and this one takes
    // over its wait.
    CancelArmedWaitWake(TRUE);

    SpinLockGuard guard(&waitWakeLock);
    // The cancellation may have finished the earlier IRP on the spot, and its
    // completion may have armed another from within (the hook asking again):
    // that one is armed below and stays. Or one cancelled for another reason
    // (a stop, a deeper power state) is still on its way back: the wait ends
    // with it. Either way this one is refused, unmarked.
    if (waitWakeIrp != nullptr || (cancelledWaitWakeIrp != nullptr && !waitWakeReplaced)) {
        guard.Release();
        Unlock();
        PoStartNextPowerIrp(irp);
        return CompleteIrp(irp, STATUS_DEVICE_BUSY);
    }
    if (waitWakeOutstanding++ == 0) {
        KeClearEvent(&waitWakeIdle);
    }
    IoMarkIrpPending(irp);
    if (cancelledWaitWakeIrp != nullptr) {
        // The one it replaces is still on its way back, and its completion
        // routine would have no slot to settle this one's cancellation in:
        // this one waits here and goes down once that one is finished. One
        // parked before it is replaced in turn; it never went down.
        PIRP older = nextWaitWakeIrp;
        nextWaitWakeIrp = irp;
        guard.Release();
        Unlock();
        EndUnsentWaitWake(older);
        return STATUS_PENDING;
    }
    waitWakeIrp = irp;
    guard.Release();
    Unlock();
    SendWaitWake(irp);
    return STATUS_PENDING;
}

NTSTATUS FunctionalDevice::RequestWaitWake()
{
    PAGED_CODE();
    SpinLockGuard guard(&waitWakeLock);
    bool outstanding = waitWakeIrp != nullptr || cancelledWaitWakeIrp != nullptr ||
                       nextWaitWakeIrp != nullptr;
    guard.Release();
    if (outstanding || capabilities.SystemWake == PowerSystemUnspecified) {
        return STATUS_UNSUCCESSFUL;
    }
    POWER_STATE powerState;
    powerState.SystemState = capabilities.SystemWake;
    return PoRequestPowerIrp(lowerLink->pdo, IRP_MN_WAIT_WAKE, powerState, PowerRequestDone,
                             nullptr, nullptr);
}

VOID FunctionalDevice::CancelWaitWake()
{
    CancelArmedWaitWake(FALSE);
}

VOID FunctionalDevice::CancelArmedWaitWake(BOOLEAN replaced)
{
    SpinLockGuard guard(&waitWakeLock);
    PIRP irp = waitWakeIrp;
    PIRP parked = nullptr;
    if (!replaced) {
        // A parked IRP never went down: it ends here, and the one on its way
        // back ahead of it ends the wait after all.
        parked = nextWaitWakeIrp;
        nextWaitWakeIrp = nullptr;
        if (parked != nullptr) {
            waitWakeReplaced = FALSE;
        }
    }
    if (irp == nullptr) {
        guard.Release();
        EndUnsentWaitWake(parked);
        return;
    }
    waitWakeIrp = nullptr;
    cancelledWaitWakeIrp = irp;
    waitWakeReplaced = replaced;
    waitWakeCancelReturned = FALSE;
    waitWakeHeldBack = FALSE;
    guard.Release();

    // The IRP cannot finish while this call runs: a completion meanwhile
    // holds it back. Whether a cancel routine ran is the lower driver's
    // affair.
    (void)IoCancelIrp(irp);

    SpinLockGuard again(&waitWakeLock);
    bool finishHere = waitWakeHeldBack != FALSE;
    BOOLEAN wasReplaced = FALSE;
    PIRP next = nullptr;
    if (finishHere) {
        wasReplaced = TakeNextWaitWakeLocked(&next);
    } else {
        waitWakeCancelReturned = TRUE;
    }
    again.Release();
    if (finishHere) {
        FinishWaitWake(irp, wasReplaced);
        // The completion stopped at this device's location and goes on upward.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (next != nullptr) {
            SendWaitWake(next);
        }
    }
}

BOOLEAN FunctionalDevice::TakeNextWaitWakeLocked(PIRP* next)
{
    cancelledWaitWakeIrp = nullptr;
    *next = nextWaitWakeIrp;
    nextWaitWakeIrp = nullptr;
    if (*next != nullptr) {
        waitWakeIrp = *next;
    }
    return waitWakeReplaced;
}

VOID FunctionalDevice::SendWaitWake(PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, WaitWakeCompletion, this, TRUE, TRUE, TRUE);
    // The IRP was marked pending; its status reaches the requester upward.
    (void)PoCallDriver(lowerLink->target, irp);
}

VOID FunctionalDevice::EndUnsentWaitWake(PIRP irp)
{
    if (irp == nullptr) {
        return;
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    // The wait is ended, or taken over, by another IRP.
    FinishWaitWake(irp, TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI FunctionalDevice::WaitWakeCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    FunctionalDevice* device = static_cast<FunctionalDevice*>(context);
    SpinLockGuard guard(&device->waitWakeLock);
    BOOLEAN replaced = FALSE;
    PIRP next = nullptr;
    if (device->waitWakeIrp == irp) {
        device->waitWakeIrp = nullptr;
    } else if (device->cancelledWaitWakeIrp == irp) {
        if (device->waitWakeCancelReturned == FALSE) {
            // IoCancelIrp is still running on another thread (or below this
            // frame): CancelWaitWake finishes the IRP once it has returned.
            device->waitWakeHeldBack = TRUE;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        replaced = device->TakeNextWaitWakeLocked(&next);
    }
    guard.Release();
    device->FinishWaitWake(irp, replaced);
    if (next != nullptr) {
        // Still counted, the parked IRP keeps the object alive after this
        // one was given back.
        device->SendWaitWake(next);
    }
    return STATUS_SUCCESS;
}

VOID FunctionalDevice::FinishWaitWake(PIRP irp, BOOLEAN replaced)
{
    // waitWakeIrp no longer names this IRP, so a request made from the hook
    // (a child asking again) arms a new one instead of being refused.
    OnWaitWakeComplete(&irp->IoStatus, replaced);
    PoStartNextPowerIrp(irp);
    // Decided and signalled in one hold of the lock: an arming, which clears
    // the event under the same lock, comes either before the count drops or
    // after the signal, never between them. Releasing the lock is the last
    // touch of the object; a removal waiting for the signal takes the lock
    // before it goes on.
    SpinLockGuard guard(&waitWakeLock);
    if (--waitWakeOutstanding == 0) {
        (void)KeSetEvent(&waitWakeIdle, IO_NO_INCREMENT, FALSE);
    }
}

VOID FunctionalDevice::WaitForWaitWakeReturn()
{
    PAGED_CODE();
    for (;;) {
        // Without a time-out the wait ends only with the event signalled.
        (void)KeWaitForSingleObject(&waitWakeIdle, Executive, KernelMode, FALSE, nullptr);
        // The lock is free only once the signalling side has let go of it.
        SpinLockGuard guard(&waitWakeLock);
        if (waitWakeOutstanding == 0) {
            return;
        }
        // Armed again since the signal, which cleared the event.
    }
}

NTSTATUS FunctionalDevice::DefaultPowerHandling(PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lowerLink->target, irp);
}
