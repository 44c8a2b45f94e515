// The device object to which a device sends its IRPs, and the ways an IRP
// goes down: passed on, or sent and waited for.
#pragma once

#include "kernel.h"

#include "framework/pool.h"

class DeviceTarget : public PoolObject {
public:
    // Time-out of the driver's own requests to the device, in milliseconds.
    static constexpr ULONG DefaultTimeoutMs = 2500;

    // IRQL: any.
    DeviceTarget() : target(nullptr) {}
    // Releases nothing: the target is neither referenced nor owned.
    virtual ~DeviceTarget() {}
    DeviceTarget(const DeviceTarget&) = delete;
    DeviceTarget& operator=(const DeviceTarget&) = delete;

    // IoCallDriver(target, irp); the caller has prepared the next stack
    // location or skipped the current one. IRQL: <= DISPATCH_LEVEL.
    NTSTATUS Send(PIRP irp) { return IoCallDriver(target, irp); }

    // Passes the caller's IRP down without a completion routine and returns
    // what the lower driver returns; IoStatus is left as it is. Inline: every
    // data transfer of a child takes this way. IRQL: <= DISPATCH_LEVEL.
    NTSTATUS ForwardIrp(PIRP irp)
    {
        IoSkipCurrentIrpStackLocation(irp);
        return Send(irp);
    }

    // Sends an IRP whose next stack location the caller has prepared and waits
    // for its completion, which is stopped so that the IRP belongs to the
    // caller again on return. `timeoutMs` 0 waits without limit; otherwise a
    // request still running after that long is cancelled, waited for until it
    // has completed, and STATUS_IO_TIMEOUT is returned whatever it ended with.
    // Else returns the IRP's IoStatus.Status. The wait after the cancel has no
    // limit: the IRP, and whatever its stack location points at, stay in use
    // below until then, so a lower driver that ignores the cancel holds the
    // caller until it completes the IRP. IRQL: PASSIVE_LEVEL.
    NTSTATUS SendSynchronously(PIRP irp, ULONG timeoutMs);

    // Sends IRP_MN_QUERY_ID of `idType` down and waits for it as
    // SendSynchronously does, with `timeoutMs`. On success *id is the
    // zero-terminated string (multi-string for the list types) that the lower
    // driver allocated; the caller frees it with ExFreePoolWithTag(tag 0). On
    // failure *id is null; a success without a string is STATUS_UNSUCCESSFUL,
    // and a string that arrives after the time-out is freed here.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS QueryLowerId(BUS_QUERY_ID_TYPE idType, PWCHAR* id, ULONG timeoutMs);

    // Completion routine of SendSynchronously, `context` its event: signals
    // it and stops the completion, so that the sender keeps the IRP, on
    // success, error and cancel alike. IRQL: <= DISPATCH_LEVEL, any thread.
    static NTSTATUS NTAPI SyncCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    // The device object IRPs are sent to; null until attached.
    PDEVICE_OBJECT target;
};
