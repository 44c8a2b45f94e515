// The driver image's entry point. The dispatch, AddDevice and unload routines
// that it registers are private to driver_entry.cpp.
#pragma once

#include "kernel.h"

// Creates theDriver (through CreateDriverInstance), copies the registry path,
// calls OnDriverEntry and registers the ten dispatch routines, the AddDevice
// routine and the unload routine. On failure the instance is released again
// and theDriver is null: the system calls nothing of a driver whose entry
// failed, so nothing else would free it.
// IRQL: PASSIVE_LEVEL.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
