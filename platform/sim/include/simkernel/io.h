// The I/O manager as tests and device models see it, beyond sim.h: what the
// power calls recorded, MDL accounting and the I/O manager's own rules.
#pragma once

#include "simkernel/sim.h"

#include <vector>

namespace sim {

// Power IRPs and PoStartNextPowerIrp (rule::PowerIrpStartNext): each time a
// power IRP reaches a device of a driver loaded with LoadDriver, that device
// owes exactly one PoStartNextPowerIrp while it holds the IRP (in its dispatch
// routine, or in its completion routine, where its own location is current);
// an IRP_MN_WAIT_WAKE IRP may also have none at the device that completes
// it (the last one it reached). Devices of CreateDriverObject
// drivers (tests, device models) owe nothing. The count is judged as
// completion reaches the IRP's top location.

namespace rule {
// IoDeleteDevice on a device that has not detached from the device below.
inline constexpr const char* DeviceDeletedWhileAttached = "device-deleted-while-attached";
// Completion of an IoAllocateIrp IRP ran past its top location: nothing
// stopped it with STATUS_MORE_PROCESSING_REQUIRED, so nobody owns it any more.
inline constexpr const char* IrpCompletedPastTop = "irp-completed-past-top";
// A cancel routine returned still holding the cancel spin lock.
inline constexpr const char* CancelSpinLockKept = "cancel-routine-kept-cancel-spin-lock";
}  // namespace rule

// One PoSetPowerState call.
struct PowerStateCall {
    PDEVICE_OBJECT device;
    POWER_STATE_TYPE type;
    POWER_STATE state;
    POWER_STATE previous;  // what the call returned
};
std::vector<PowerStateCall> PowerStateCalls();

// One PoRequestPowerIrp call, accepted or not.
struct PowerIrpRequest {
    PDEVICE_OBJECT device;  // the PDO named in the call
    UCHAR minorFunction;
    POWER_STATE state;
    NTSTATUS status;  // what the call returned
};
std::vector<PowerIrpRequest> PowerIrpRequests();

// The last state PoSetPowerState recorded for the device (D0 and
// PowerSystemWorking before any call).
POWER_STATE RecordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type);

// MDLs allocated and not yet freed.
size_t OutstandingMdls();

}  // namespace sim
