#include "bus/composite_bus_driver.h"

#include "bus/composite_bus_device.h"

KernelDriver* CreateDriverInstance()
{
    PAGED_CODE();
    // PoolObject's allocation: null without memory, and then no constructor runs.
    return new CompositeBusDriver();
}

NTSTATUS CompositeBusDriver::AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    CompositeBusDevice* busDevice = new CompositeBusDevice();
    if (busDevice == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = busDevice->Attach(driverObject, physicalDeviceObject);
    if (status != STATUS_SUCCESS) {
        // Attach leaves no DEVICE_OBJECT behind, so nothing else refers to it.
        delete busDevice;
    }
    // On success the DEVICE_OBJECT's back-pointer is the only reference; the
    // removal destroys the bus device.
    return status;
}
