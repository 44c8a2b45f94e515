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
    // first and are finished here; stop, removal and queries are handled
    // here first and then passed down. IRP_MN_REMOVE_DEVICE destroys the
    // object: nothing may touch it after that request returns.
    // IRQL: PASSIVE_LEVEL, Lock not held.
    NTSTATUS DispatchPnp(PIRP irp) override;
    // Every power IRP takes the default path for now: PoStartNextPowerIrp,
    // skip, PoCallDriver to the lower device.
    // IRQL: PASSIVE_LEVEL (DO_POWER_PAGABLE), Lock not held.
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

    // Power hooks, filled in by the power handling. Defaults: STATUS_SUCCESS,
    // nothing, nothing, skip and forward (with PoStartNextPowerIrp), nothing.
    // OnQueryPower and OnSetPowerDown: IRQL: PASSIVE_LEVEL, before the IRP
    // goes down. OnWaitWake owns the IRP; IRQL: PASSIVE_LEVEL.
    // OnPoweredUp and OnWaitWakeComplete run in completion routines:
    // IRQL: <= DISPATCH_LEVEL, must not wait or take Lock.
    virtual NTSTATUS OnQueryPower(PIRP irp, DEVICE_POWER_STATE targetState);
    virtual VOID OnSetPowerDown(PIRP irp, DEVICE_POWER_STATE newState);
    virtual VOID OnPoweredUp(PIRP irp);
    virtual NTSTATUS OnWaitWake(PIRP irp);
    virtual VOID OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus);

    // Cancels and forgets the outstanding wait-wake IRP, if any.
    // IRQL: <= DISPATCH_LEVEL; the PnP paths call it with Lock held.
    VOID CancelWaitWake();

    // The link to the stack below; not owned, set by the concrete device.
    LowerDeviceLink* lowerLink;
    // The IRP_MN_WAIT_WAKE passed down and not yet completed; null if none.
    PIRP waitWakeIrp;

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
    NTSTATUS SendDownAndWait(PIRP irp);
    // IoStatus.Status := STATUS_SUCCESS, then skip and forward.
    NTSTATUS PassDownWithSuccess(PIRP irp);
    // PoStartNextPowerIrp, skip, PoCallDriver to the lower device.
    NTSTATUS DefaultPowerHandling(PIRP irp);
};
