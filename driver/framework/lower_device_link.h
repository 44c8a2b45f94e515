// The link of an attached device object to the stack below it.
#pragma once

#include "kernel.h"

#include "framework/device_target.h"

// `target` is what IoAttachDeviceToDeviceStack returned (the former top of the
// stack: the PDO or a filter above it), `pdo` the device object attached to.
// Neither is referenced or owned, and destruction does not detach: detaching
// is an explicit step of the removal.
class LowerDeviceLink : public DeviceTarget {
public:
    // IRQL: any.
    LowerDeviceLink() : pdo(nullptr) {}
    ~LowerDeviceLink() override {}

    // Attaches `device` above the stack of `physicalDeviceObject`. Returns
    // STATUS_UNSUCCESSFUL, with target null and pdo unchanged, when the
    // attach fails. IRQL: PASSIVE_LEVEL.
    NTSTATUS AttachToStack(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDeviceObject);
    // Detaches when attached; afterwards target and pdo are null.
    // IRQL: PASSIVE_LEVEL.
    VOID DetachFromStack();
    // IoGetDeviceProperty on pdo with the same arguments, its status
    // unchanged. IRQL: PASSIVE_LEVEL.
    NTSTATUS GetPdoProperty(DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength, PVOID buffer,
                            PULONG resultLength);

    // The physical device object at the bottom of the stack.
    PDEVICE_OBJECT pdo;
};
