// What every Plug and Play device of the driver carries: its capabilities,
// its device power state, its PnP state, and the lock of its PnP work.
#pragma once

#include "kernel.h"

#include "framework/kernel_device.h"

enum class PnpState : ULONG {
    Constructed = 0,
    Added = 1,
    Started = 2,
    StopPending = 3,
    Stopped = 4,
    RemovePending = 5,
    Removed = 6,
    SurpriseRemoved = 7,
};

class PnpDevice : public KernelDevice {
public:
    // IRQL: PASSIVE_LEVEL.
    PnpDevice();
    // Nothing of its own to release. IRQL: PASSIVE_LEVEL.
    ~PnpDevice() override;

    // Serialise the PnP and wait-wake work of the device: the bus device's
    // kernel mutex, which its children share. Lock blocks.
    // IRQL: PASSIVE_LEVEL.
    virtual VOID Lock() = 0;
    virtual VOID Unlock() = 0;

    // All zero except Size and Version until a capability query refreshes it.
    DEVICE_CAPABILITIES capabilities;
    DEVICE_POWER_STATE devicePowerState;
    PnpState pnpState;
    PnpState previousPnpState;
};
