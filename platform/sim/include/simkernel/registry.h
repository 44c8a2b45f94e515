// The Plug and Play manager's records as tests and device models see them:
// the registry keys of physical device objects, their device properties, the
// requests to re-query device relations, and the system error log.
//
// A device object is a PDO as far as these routines are concerned once a test
// or device model declares it (DeclarePdo, or setting any value or property
// on it implicitly), or once its Flags carry DO_BUS_ENUMERATED_DEVICE, which
// the Plug and Play manager sets on every PDO it has been told about.
// IoOpenDeviceRegistryKey and IoGetDeviceProperty fail with
// STATUS_INVALID_DEVICE_REQUEST for any other device object, as Windows does
// for a functional or filter device object.
//
// Everything here is forgotten at Boot. What a device object had goes with it
// when it is deleted (open handles stay usable until they are closed).
#pragma once

#include "simkernel/sim.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

namespace rule {
// A routine documented for PASSIVE_LEVEL only (registry, device properties)
// called at a raised IRQL.
inline constexpr const char* PassiveLevelOnly = "passive-level-routine-at-raised-irql";
}  // namespace rule

// ---------------------------------------------------------------------------
// Registry. keyType is PLUGPLAY_REGKEY_DEVICE (the hardware key) or
// PLUGPLAY_REGKEY_DRIVER (the software key). Value names compare without
// regard to case, as Windows compares them.
void DeclarePdo(PDEVICE_OBJECT pdo);

struct RegistryValue {
    std::u16string name;        // as it was first written
    ULONG type;                 // REG_DWORD, REG_SZ, ...
    std::vector<uint8_t> data;  // exactly the bytes written
};

// Creates or replaces a value, as ZwSetValueKey does.
void SetRegistryValue(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name, ULONG type,
                      const void* data, size_t size);
void SetRegistryDword(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name,
                      uint32_t value);
// REG_SZ with its terminating zero.
void SetRegistryString(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name,
                       const std::u16string& text);
// REG_MULTI_SZ: each string with its terminator, then one more zero.
void SetRegistryMultiString(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name,
                            const std::vector<std::u16string>& strings);

std::optional<RegistryValue> GetRegistryValue(PDEVICE_OBJECT pdo, ULONG keyType,
                                              const std::u16string& name);
// The value if it is a REG_DWORD of exactly 4 bytes, else nothing.
std::optional<uint32_t> GetRegistryDword(PDEVICE_OBJECT pdo, ULONG keyType,
                                         const std::u16string& name);
// Every value of the key, in the order they were created.
std::vector<RegistryValue> RegistryValues(PDEVICE_OBJECT pdo, ULONG keyType);
// Returns whether there was such a value.
bool DeleteRegistryValue(PDEVICE_OBJECT pdo, ULONG keyType, const std::u16string& name);

// Handles that IoOpenDeviceRegistryKey returned and ZwClose has not closed.
size_t OpenRegistryHandles();

// ---------------------------------------------------------------------------
// Device properties, as IoGetDeviceProperty returns them.
void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const void* data,
                       size_t size);
// A text property (description, location, ...) with its terminating zero.
void SetDevicePropertyString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                             const std::u16string& text);
// A multi-string property (hardware and compatible IDs).
void SetDevicePropertyMultiString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                                  const std::vector<std::u16string>& strings);
void ClearDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property);

// ---------------------------------------------------------------------------
// IoInvalidateDeviceRelations: every call is recorded in order. The hook, if
// one is installed, is called after the record is kept, on the caller's thread
// and at the caller's IRQL (up to DISPATCH_LEVEL), with no lock of the
// simulated kernel held. The real Plug and Play manager acts later from a
// worker thread, so a hook that sends IRPs should hand the work to a
// passive-level thread rather than send them from inside the call.
struct RelationInvalidation {
    PDEVICE_OBJECT device;
    DEVICE_RELATION_TYPE type;
};
std::vector<RelationInvalidation> RelationInvalidations();
std::vector<RelationInvalidation> TakeRelationInvalidations();
using InvalidationHook = std::function<void(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type)>;
void SetInvalidationHook(InvalidationHook hook);  // empty to remove

// ---------------------------------------------------------------------------
// The error log: every entry written with IoWriteErrorLogEntry, in order.
// IoAllocateErrorLogEntry fails (returns null) for a null I/O object, for an
// EntrySize above ERROR_LOG_MAXIMUM_SIZE or below the packet's fixed part
// (FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData)), and when pool fault
// injection (Fault::PoolAllocation) says so: the entry comes from the I/O
// manager's own pool, so it counts as a pool allocation for FailNth but is
// not charged to a driver and has no tag to fail by. A new entry is filled
// with 0xA5, not zeros: its contents are undefined until the driver fills it.
struct ErrorLogEntry {
    PVOID ioObject;              // the device or driver object it was allocated for
    size_t size;                 // the EntrySize it was allocated with
    std::vector<uint8_t> bytes;  // its `size` bytes as they were when written

    // The packet's fixed fields (a copy; bytes past the entry read as zero).
    IO_ERROR_LOG_PACKET Packet() const;
    // The insertion strings (NumberOfStrings of them from StringOffset), each
    // cut at its terminator or at the end of the entry.
    std::vector<std::u16string> Strings() const;
};
std::vector<ErrorLogEntry> ErrorLogEntries();
// Entries allocated and neither written nor freed yet.
size_t PendingErrorLogEntries();

}  // namespace sim
