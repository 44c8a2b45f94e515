/*
 * Opens a device's registry key and moves DWORD settings through it. Reading runs
 * RtlQueryRegistryValues with a one-entry table, whose callback QueryValue puts the data and its
 * verdict into a request on ReadDword's stack. Two statuses therefore come back, the walk's and
 * the request's, and a read succeeds only when both do. Open has to succeed before a read or
 * write, as both work on handle.
 */
#include "framework/registry_key.h"

NTSTATUS RegistryKey::Open(PDEVICE_OBJECT device, ULONG keyType, ACCESS_MASK desiredAccess)
{
    PAGED_CODE();
    Close();
    NTSTATUS status = IoOpenDeviceRegistryKey(device, keyType, desiredAccess, &handle);
    if (!NT_SUCCESS(status)) {
        handle = nullptr;
    }
    return status;
}

VOID RegistryKey::Close()
{
    PAGED_CODE();
    if (handle != nullptr) {
        // Nothing to do about a failed close of our own handle.
        (void)ZwClose(handle);
        handle = nullptr;
    }
}

NTSTATUS NTAPI RegistryKey::QueryValue(PWSTR valueName, ULONG valueType, PVOID valueData,
                                       ULONG valueLength, PVOID context, PVOID entryContext)
{
    PAGED_CODE();
    auto request = static_cast<ValueRequest*>(entryContext);
    if (request->expectedType == REG_DWORD) {
        if (valueType != REG_DWORD) {
            // A REG_SZ value under this name ends here: the walk itself succeeds, data keeps its
            // initial 0, and ReadDword returns this mismatch.
            request->status = STATUS_OBJECT_TYPE_MISMATCH;
        } else if (request->size < sizeof(ULONG)) {
            request->status = STATUS_BUFFER_TOO_SMALL;
            request->size = sizeof(ULONG);
        } else if (valueLength < sizeof(ULONG)) {
            request->status = STATUS_UNSUCCESSFUL;
        } else {
            // Copies exactly 4 bytes: a longer REG_DWORD value, say 8 bytes, passes the checks and
            // yields its first 4.
            RtlCopyMemory(request->buffer, valueData, sizeof(ULONG));
            request->size = sizeof(ULONG);
            request->status = STATUS_SUCCESS;
        }
    }
    // The outcome travels in the request, so the registry walk never stops here.
    return STATUS_SUCCESS;
}

NTSTATUS RegistryKey::ReadDword(PCWSTR name, PULONG value)
{
    PAGED_CODE();
    ULONG data = 0;
    ValueRequest request;
    request.expectedType = REG_DWORD;
    request.buffer = &data;
    request.size = sizeof(data);
    // Stands if QueryValue is not called, so a walk that delivered nothing is not taken for
    // success.
    request.status = STATUS_UNSUCCESSFUL;

    RTL_QUERY_REGISTRY_TABLE table[2];
    // The zeroed second entry, with neither routine nor name, ends the table.
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = QueryValue;
    // Turns a missing value into a failed walk, which ReadDword reports with *value set to 0.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &request;
    table[0].DefaultType = REG_NONE;

    // With RTL_REGISTRY_HANDLE the path argument is the key handle.
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(handle), table,
                                             nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        *value = 0;
        return status;
    }
    *value = data;
    return request.status;
}

NTSTATUS RegistryKey::WriteDword(PCWSTR name, ULONG value)
{
    PAGED_CODE();
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(handle, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

VOID RegistryKey::ReadDwordWithDefault(PCWSTR name, ULONG defaultValue, PULONG value)
{
    PAGED_CODE();
    if (ReadDword(name, value) == STATUS_SUCCESS) {
        return;
    }
    // A failed write-back changes nothing for this start: the default is used.
    (void)WriteDword(name, defaultValue);
    *value = defaultValue;
}
