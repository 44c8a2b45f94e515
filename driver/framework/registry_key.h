// An open registry key from which DWORD settings are read, with a default
// written back when a setting is missing or unusable.
#pragma once

#include "kernel.h"

class RegistryKey {
public:
    // No key open. IRQL: any.
    RegistryKey() : handle(nullptr) {}
    // Closes the key. IRQL: PASSIVE_LEVEL.
    ~RegistryKey() { Close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Closes any open key, then IoOpenDeviceRegistryKey on `device`
    // (e.g. PLUGPLAY_REGKEY_DEVICE); handle stays null on failure.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS Open(PDEVICE_OBJECT device, ULONG keyType, ACCESS_MASK desiredAccess);
    // ZwClose when a key is open. IRQL: PASSIVE_LEVEL.
    VOID Close();

    // Reads REG_DWORD value `name`. A missing value, one of another type or
    // one shorter than 4 bytes fails, and *value is then 0 unless the value
    // was read. IRQL: PASSIVE_LEVEL.
    NTSTATUS ReadDword(PCWSTR name, PULONG value);
    // Writes `value` as REG_DWORD under `name`. IRQL: PASSIVE_LEVEL.
    NTSTATUS WriteDword(PCWSTR name, ULONG value);
    // ReadDword; when that is anything but STATUS_SUCCESS, writes
    // `defaultValue` back under `name` (replacing a value of another type)
    // and yields it. IRQL: PASSIVE_LEVEL.
    VOID ReadDwordWithDefault(PCWSTR name, ULONG defaultValue, PULONG value);

    HANDLE handle;  // the open key, or null

private:
    // How the query routine hands one value back.
    struct ValueRequest {
        ULONG expectedType;
        PVOID buffer;
        ULONG size;  // in: bytes of buffer; out: bytes stored, or needed
        NTSTATUS status;
    };

    // Query routine of RtlQueryRegistryValues, `entryContext` a ValueRequest.
    // Reports through the request and always returns STATUS_SUCCESS.
    // IRQL: PASSIVE_LEVEL.
    static NTSTATUS NTAPI QueryValue(PWSTR valueName, ULONG valueType, PVOID valueData,
                                     ULONG valueLength, PVOID context, PVOID entryContext);
};
