/*
 * Supplies the defaults a concrete driver inherits: entry succeeds, unload does nothing, and
 * destruction frees the registry path copy.
 */
#include "framework/kernel_driver.h"

KernelDriver* theDriver = nullptr;

KernelDriver::KernelDriver() : driverObject(nullptr), registryPath(nullptr) {}

KernelDriver::~KernelDriver()
{
    PAGED_CODE();
    registryPath.Release();
}

NTSTATUS KernelDriver::OnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    PAGED_CODE();
    return STATUS_SUCCESS;
}

VOID KernelDriver::OnUnload(PDRIVER_OBJECT driver)
{
    PAGED_CODE();
}
