// DriverEntry and the routines it registers: each turns the system's call into
// a virtual call on the driver instance or on the KernelDevice that owns the
// DEVICE_OBJECT.
#include "framework/driver_entry.h"

#include "framework/kernel_device.h"
#include "framework/kernel_driver.h"

namespace {

// IRQL: the caller's. The object exists for as long as IRPs can reach these.
// The dispatch routines below run at the caller's IRQL too (PnP and power:
// PASSIVE_LEVEL; internal device control: <= DISPATCH_LEVEL) and take no lock.
KernelDevice* OwnerOf(PDEVICE_OBJECT device)
{
    return static_cast<KernelDevice*>(device->DeviceExtension);
}

NTSTATUS NTAPI DispatchCreateRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchCreate(irp);
}

NTSTATUS NTAPI DispatchCloseRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchClose(irp);
}

NTSTATUS NTAPI DispatchReadRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchRead(irp);
}

NTSTATUS NTAPI DispatchWriteRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchWrite(irp);
}

NTSTATUS NTAPI DispatchDeviceControlRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchDeviceControl(irp);
}

NTSTATUS NTAPI DispatchInternalDeviceControlRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchInternalDeviceControl(irp);
}

NTSTATUS NTAPI DispatchCleanupRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchCleanup(irp);
}

NTSTATUS NTAPI DispatchPowerRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchPower(irp);
}

NTSTATUS NTAPI DispatchSystemControlRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    return OwnerOf(device)->DispatchSystemControl(irp);
}

// The PnP manager may still send requests to a device object whose owner has
// already let go of it (the back-pointer is cleared before deletion).
NTSTATUS NTAPI DispatchPnpRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    KernelDevice* owner = OwnerOf(device);
    if (owner == nullptr) {
        return KernelDevice::CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    return owner->DispatchPnp(irp);
}

// IRQL: PASSIVE_LEVEL.
NTSTATUS NTAPI AddDeviceRoutine(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    return theDriver->AddDevice(driver, physicalDeviceObject);
}

// IRQL: PASSIVE_LEVEL; called after every device object has been deleted.
VOID NTAPI UnloadRoutine(PDRIVER_OBJECT driver)
{
    PAGED_CODE();
    if (theDriver == nullptr) {
        return;
    }
    theDriver->OnUnload(driver);
    delete theDriver;
    theDriver = nullptr;
}

// Undoes DriverEntry's work after a failure past the creation of the instance.
// IRQL: PASSIVE_LEVEL (the registry path copy is in PagedPool).
VOID ReleaseDriverInstance()
{
    PAGED_CODE();
    delete theDriver;
    theDriver = nullptr;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    PAGED_CODE();
    theDriver = CreateDriverInstance();
    if (theDriver == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    theDriver->driverObject = driver;

    // Zero-filled, so the copy ends in a terminator that Length does not count.
    PWCH copy = theDriver->registryPath.Allocate(PagedPool, ULONG(registryPath->Length) + sizeof(WCHAR),
                                                 PoolTag::RegistryPath);
    if (copy == nullptr) {
        ReleaseDriverInstance();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, registryPath->Buffer, registryPath->Length);
    theDriver->registryPath.Length = registryPath->Length;

    NTSTATUS status = theDriver->OnDriverEntry(driver, registryPath);
    if (status != STATUS_SUCCESS) {
        ReleaseDriverInstance();
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateRoutine;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCloseRoutine;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadRoutine;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWriteRoutine;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControlRoutine;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControlRoutine;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupRoutine;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPowerRoutine;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControlRoutine;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnpRoutine;
    driver->DriverExtension->AddDevice = AddDeviceRoutine;
    driver->DriverUnload = UnloadRoutine;
    return STATUS_SUCCESS;
}
