// A functional device object: a device object of this driver attached above
// the PDO of another driver. It owns the Plug and Play state machine of its
// stack and forwards every request down through lowerLink.
#pragma once

#include "kernel.h"

#include "framework/lower_device_link.h"
#include "framework/pnp_device.h"

class FunctionalDevice : public PnpDevice {
public:
    // IRQL: PASSIVE_LEVEL.
    FunctionalDevice();
    // Releases nothing of its own. IRQL: PASSIVE_LEVEL.
    ~FunctionalDevice() override;

    // The PnP state machine. Start, cancel and capability requests go down
    // first and are finished here (a cancel always succeeds, whatever the
    // lower drivers answered); stop, removal and queries are handled here
    // first and then passed down. IRP_MN_REMOVE_DEVICE destroys the
    // object: nothing may touch it after that request returns.
    // IRQL: PASSIVE_LEVEL, Lock not held.
    NTSTATUS DispatchPnp(PIRP irp) override;
    // The power policy of the stack: system set-power requests the matching
    // device set-power (a sleeping state's system IRP waits for it before it
    // goes down; S0 goes down first), device set-power records the state
    // around the hooks, queries go through OnQueryPower, wait-wake through
    // OnWaitWake; the rest goes down. IRQL: wait-wake PASSIVE_LEVEL; the rest
    // PASSIVE_LEVEL, or DISPATCH_LEVEL when this device is not
    // DO_POWER_PAGABLE (or a completion below runs there). Lock not held.
    NTSTATUS DispatchPower(PIRP irp) override;
    // Skip and forward. IRQL: PASSIVE_LEVEL.
    NTSTATUS DispatchSystemControl(PIRP irp) override;

    // Hooks of the state machine; the defaults consent and do nothing.
    // Each is called with Lock held, except QueryDeviceRelations, which takes
    // it itself when it needs it. Only STATUS_SUCCESS consents.
    // IRQL: PASSIVE_LEVEL.

    // Before the capability query goes down, with the caller's structure.
    virtual VOID PreQueryCapabilities(PDEVICE_CAPABILITIES capabilities);
    // After the lower drivers answered the capability query successfully;
    // what the hook leaves is what capabilities then stores.
    virtual VOID PostQueryCapabilities(PDEVICE_CAPABILITIES capabilities);
    // Owns the IRP. Default: skip and forward. Called without Lock.
    virtual NTSTATUS QueryDeviceRelations(PIRP irp);
    // After the lower drivers started successfully; a failure leaves the
    // device Stopped and is the status of the start.
    virtual NTSTATUS OnStartDevice(PIRP irp);
    virtual NTSTATUS OnQueryStop();
    virtual VOID OnCancelStop();
    virtual VOID OnStopDevice();
    virtual NTSTATUS OnQueryRemove();
    virtual VOID OnCancelRemove();
    virtual VOID OnRemoveDevice();
    virtual VOID OnSurpriseRemoval();

    // Power hooks. Defaults: STATUS_SUCCESS, nothing, nothing, arming of the
    // wait-wake IRP below this device, nothing.
    // OnQueryPower and OnSetPowerDown: IRQL: <= DISPATCH_LEVEL, as
    // DispatchPower, before the IRP goes down; must not wait or take Lock. OnWaitWake owns the IRP; IRQL: PASSIVE_LEVEL. The default
    // cancels the armed IRP and arms the new one in its place (parked until
    // the cancelled one is back), or refuses it with STATUS_DEVICE_BUSY,
    // unmarked, while one cancelled for another reason is still on its way
    // back or another was armed meanwhile.
    // OnPoweredUp and OnWaitWakeComplete run in completion routines:
    // IRQL: <= DISPATCH_LEVEL, must not wait or take Lock. OnWaitWakeComplete
    // hears of every wait-wake IRP that comes back; `replaced` is TRUE for one
    // that a new IRP cancelled to take its place, which is not the end of the
    // wait.
    virtual NTSTATUS OnQueryPower(PIRP irp, DEVICE_POWER_STATE targetState);
    virtual VOID OnSetPowerDown(PIRP irp, DEVICE_POWER_STATE newState);
    virtual VOID OnPoweredUp(PIRP irp);
    virtual NTSTATUS OnWaitWake(PIRP irp);
    virtual VOID OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus, BOOLEAN replaced);

    // Cancels and forgets the armed wait-wake IRP, if any. When its
    // completion arrives while IoCancelIrp is still running, the completion
    // holds the IRP back and this call finishes it afterwards.
    // IRQL: <= DISPATCH_LEVEL, no spin lock held; the PnP paths and the
    // arming call it with Lock held.
    VOID CancelWaitWake();
    // Asks the power manager for a wait-wake IRP on this device's own stack,
    // armed when it reaches OnWaitWake. STATUS_UNSUCCESSFUL while one is
    // outstanding or when the device cannot wake the system.
    // IRQL: PASSIVE_LEVEL, no lock needed.
    NTSTATUS RequestWaitWake();
    // Records `state` and reports it with PoSetPowerState.
    // IRQL: <= DISPATCH_LEVEL.
    VOID SetDevicePowerState(DEVICE_POWER_STATE state);
    // DeviceState[state] of the stored capabilities; PowerDeviceD3 for a
    // state past the table. IRQL: any.
    DEVICE_POWER_STATE MapSystemToDeviceState(ULONG state);
    // Blocks until no wait-wake IRP of this device is below it any more and
    // the side that gave the last one back has let go of waitWakeLock, so
    // that no completion routine can reach a destroyed object.
    // IRQL: PASSIVE_LEVEL, Lock not held.
    VOID WaitForWaitWakeReturn();

    // Completion routines of the power IRPs; context: the device. Each runs
    // on success, error and cancel and returns STATUS_SUCCESS (the wait-wake
    // completion also STATUS_MORE_PROCESSING_REQUIRED, see CancelWaitWake).
    // IRQL: <= DISPATCH_LEVEL, any thread.
    static NTSTATUS NTAPI PowerUpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static NTSTATUS NTAPI SystemWorkingCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static NTSTATUS NTAPI WaitWakeCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    // Completion function of this device's PoRequestPowerIrp calls: nothing
    // to do. IRQL: <= DISPATCH_LEVEL.
    static VOID NTAPI PowerRequestDone(PDEVICE_OBJECT device, UCHAR minorFunction,
                                       POWER_STATE powerState, PVOID context,
                                       PIO_STATUS_BLOCK ioStatus);
    // Completion function of the device set-power that a system set-power
    // to a sleeping state asked for; context: the device. Sends the held
    // system IRP on. IRQL: <= DISPATCH_LEVEL.
    static VOID NTAPI SleepDevicePowerDone(PDEVICE_OBJECT device, UCHAR minorFunction,
                                           POWER_STATE powerState, PVOID context,
                                           PIO_STATUS_BLOCK ioStatus);

    // The link to the stack below; not owned, set by the concrete device.
    LowerDeviceLink* lowerLink;
    // A system set-power IRP to a sleeping state, pending here until the
    // device set-power it asked for has completed; null when none. The power
    // manager sends one system IRP at a time: written by the dispatch before
    // the device IRP is asked for, taken by that IRP's completion function.
    PIRP sleepingSystemIrp;
    // The IRP_MN_WAIT_WAKE armed below and not yet completed or cancelled;
    // null if none. Guarded by waitWakeLock (the arming also holds Lock).
    PIRP waitWakeIrp;
    // A wait-wake IRP that CancelWaitWake took out of waitWakeIrp and whose
    // cancellation and completion have not both happened yet. At most one:
    // no IRP is armed while it is set. Guarded by waitWakeLock.
    PIRP cancelledWaitWakeIrp;
    // For cancelledWaitWakeIrp: IoCancelIrp has returned; its completion
    // routine has run and holds the IRP back; a new IRP cancelled it to take
    // over its wait. Guarded by waitWakeLock.
    BOOLEAN waitWakeCancelReturned;
    BOOLEAN waitWakeHeldBack;
    BOOLEAN waitWakeReplaced;
    // A wait-wake IRP that arrived while the one it replaced was still on
    // its way back: pending here, counted in waitWakeOutstanding, and passed
    // down as waitWakeIrp once that one is finished. Null if none; only while
    // cancelledWaitWakeIrp is set. Guarded by waitWakeLock.
    PIRP nextWaitWakeIrp;
    // Wait-wake IRPs passed down and not yet finished here; waitWakeIdle is
    // signalled while it is 0 (both changed in one hold of waitWakeLock).
    // Guarded by waitWakeLock.
    ULONG waitWakeOutstanding;
    KEVENT waitWakeIdle;
    // Guards the wait-wake fields above; taken alone, inside Lock when both
    // are held. No IRP is cancelled or completed while it is held.
    KSPIN_LOCK waitWakeLock;

private:
    // Each handles one minor function; same contract as DispatchPnp.
    NTSTATUS StartDevice(PIRP irp);
    NTSTATUS QueryStopOrRemove(PIRP irp, bool remove);
    NTSTATUS CancelStopOrRemove(PIRP irp, bool remove);
    NTSTATUS StopOrSurpriseRemoval(PIRP irp, bool surprise);
    NTSTATUS RemoveDevice(PIRP irp);
    NTSTATUS QueryCapabilities(PIRP irp);

    // IoCopyCurrentIrpStackLocationToNext, then sent and waited for without
    // a time-out; the IRP's status after the lower drivers completed it.
    // IRQL: PASSIVE_LEVEL, Lock not held.
    NTSTATUS SendDownAndWait(PIRP irp);
    // IoStatus.Status := STATUS_SUCCESS, then skip and forward.
    // IRQL: PASSIVE_LEVEL, Lock not held.
    NTSTATUS PassDownWithSuccess(PIRP irp);
    // PoStartNextPowerIrp, skip, PoCallDriver to the lower device.
    NTSTATUS DefaultPowerHandling(PIRP irp);
    // Each handles one kind of power request; same contract as DispatchPower.
    NTSTATUS QueryPower(PIRP irp);
    NTSTATUS SetSystemPower(PIRP irp, ULONG state);
    NTSTATUS SetDevicePower(PIRP irp, DEVICE_POWER_STATE state);
    // Asks for a device set-power of `state` on this stack without waiting
    // for it (the return to S0); a refusal is left alone, since the system
    // request has gone on either way.
    // IRQL: <= DISPATCH_LEVEL.
    VOID RequestDevicePower(DEVICE_POWER_STATE state);
    // CancelWaitWake; `replaced`: the arming of a new IRP cancels this one
    // to take over its wait. Without it a parked IRP is ended as well.
    // IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID CancelArmedWaitWake(BOOLEAN replaced);
    // For the side that finishes cancelledWaitWakeIrp: clears it and moves a
    // parked IRP into waitWakeIrp (*next, null if none); returns whether the
    // cancelled one was replaced. IRQL: DISPATCH_LEVEL, waitWakeLock held.
    BOOLEAN TakeNextWaitWakeLocked(PIRP* next);
    // Passes a wait-wake IRP that this device holds pending down, with its
    // completion routine. IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID SendWaitWake(PIRP irp);
    // Ends a parked IRP that never went down with STATUS_CANCELLED, as a
    // replaced one; nothing for null. IRQL: <= DISPATCH_LEVEL, no spin lock
    // held.
    VOID EndUnsentWaitWake(PIRP irp);
    // The last steps of a wait-wake IRP at this device, whoever finishes it:
    // OnWaitWakeComplete, PoStartNextPowerIrp, and the outstanding count.
    // Nothing of the object is touched after waitWakeLock is released.
    // IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID FinishWaitWake(PIRP irp, BOOLEAN replaced);
};
