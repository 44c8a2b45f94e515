// Stands in for driver/ while it has no sources, so that the cross build,
// the layout assertions of kernel.h, the link against the kernel's import
// libraries and the image inspection are exercised from the start. It is
// never part of an image built from the driver's own sources.
#include "kernel.h"

namespace {

KSPIN_LOCK probeLock;

// IRQL: PASSIVE_LEVEL.
VOID NTAPI ProbeUnload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);
}

}  // namespace

// Touches one routine of each import library and refuses to load: this image
// drives no device.
// IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    driver->DriverUnload = ProbeUnload;
    KeInitializeSpinLock(&probeLock);
    KIRQL irql = KfAcquireSpinLock(&probeLock);
    KfReleaseSpinLock(&probeLock, irql);
    USB_CONFIGURATION_DESCRIPTOR configuration = {};
    USBD_INTERFACE_LIST_ENTRY interfaces[1] = {};
    PURB urb = USBD_CreateConfigurationRequestEx(&configuration, interfaces);
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, 0);
    }
    return STATUS_NOT_SUPPORTED;
}
