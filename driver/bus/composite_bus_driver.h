// The driver of this system: one instance, whose AddDevice places a bus
// device above every composite USB device the PnP manager finds.
#pragma once

#include "kernel.h"

#include "framework/kernel_driver.h"

class CompositeBusDriver : public KernelDriver {
public:
    CompositeBusDriver() {}
    // Nothing of its own to release. IRQL: PASSIVE_LEVEL.
    ~CompositeBusDriver() override {}

    // Builds a CompositeBusDevice and attaches it above `physicalDeviceObject`.
    // STATUS_INSUFFICIENT_RESOURCES without memory for it; otherwise the
    // status of its Attach (the device is destroyed unless that succeeded).
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) override;
};
