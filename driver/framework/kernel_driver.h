// The driver as a whole: the abstract driver class and its one instance.
#pragma once

#include "kernel.h"

#include "framework/counted_string.h"
#include "framework/pool.h"

class KernelDriver : public PoolObject {
public:
    // IRQL: PASSIVE_LEVEL.
    KernelDriver();
    // Releases registryPath. IRQL: PASSIVE_LEVEL (the copy is in PagedPool).
    virtual ~KernelDriver();
    KernelDriver(const KernelDriver&) = delete;
    KernelDriver& operator=(const KernelDriver&) = delete;

    // Called once by DriverEntry after driverObject and registryPath are set,
    // with the registry path as the system passed it. Anything but
    // STATUS_SUCCESS fails the load. Default: STATUS_SUCCESS.
    // IRQL: PASSIVE_LEVEL.
    virtual NTSTATUS OnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    // Called once by the unload routine, before the instance is destroyed.
    // Default: nothing. IRQL: PASSIVE_LEVEL.
    virtual VOID OnUnload(PDRIVER_OBJECT driver);
    // The system's AddDevice call for `physicalDeviceObject`.
    // IRQL: PASSIVE_LEVEL.
    virtual NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject) = 0;

    // The system's driver object; set by DriverEntry before anything else.
    PDRIVER_OBJECT driverObject;
    // Zero-terminated PagedPool copy of the registry path given to DriverEntry.
    CountedString registryPath;
};

// The one driver instance: set by DriverEntry, null before it, after unload
// and after a failed entry. Written only by DriverEntry and the unload
// routine, which never run concurrently with anything else of the driver;
// read without a lock everywhere else.
extern KernelDriver* theDriver;

// Supplied by the concrete driver: allocates and constructs the single
// instance of its driver class, or returns null when no memory is available.
// IRQL: PASSIVE_LEVEL.
KernelDriver* CreateDriverInstance();
