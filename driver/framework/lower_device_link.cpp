/*
 * Attaches a device object to a stack, keeps the device below it for the later detach, and reads
 * properties through pdo, which a successful attach must set first.
 */
#include "framework/lower_device_link.h"

NTSTATUS LowerDeviceLink::AttachToStack(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    target = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (target == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    pdo = physicalDeviceObject;
    return STATUS_SUCCESS;
}

VOID LowerDeviceLink::DetachFromStack()
{
    PAGED_CODE();
    // A null target skips IoDetachDevice, so a repeated call does nothing more.
    if (target != nullptr) {
        IoDetachDevice(target);
        target = nullptr;
    }
    pdo = nullptr;
}

NTSTATUS LowerDeviceLink::GetPdoProperty(DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                         PVOID buffer, PULONG resultLength)
{
    PAGED_CODE();
    return IoGetDeviceProperty(pdo, property, bufferLength, buffer, resultLength);
}
