// Root of every device class: owns one DEVICE_OBJECT and receives every IRP
// sent to it through ten virtual dispatch operations.
#pragma once

#include "kernel.h"

#include "framework/pool.h"

// DEVICE_OBJECTs are created without an extension; their DeviceExtension field
// holds the owning KernelDevice instead, and is cleared before deletion.
class KernelDevice : public PoolObject {
public:
    // Severities of LogError; any other value counts as an error.
    static constexpr ULONG SeverityInformational = 0;
    static constexpr ULONG SeverityWarning = 1;
    static constexpr ULONG SeverityError = 2;
    // Error codes written to the log: severity bits, customer bit, facility 7.
    static constexpr NTSTATUS InformationalErrorCode = NTSTATUS(0x60070001u);
    static constexpr NTSTATUS WarningErrorCode = NTSTATUS(0xA0070002u);
    static constexpr NTSTATUS ErrorErrorCode = NTSTATUS(0xE0070003u);

    // IRQL: PASSIVE_LEVEL.
    KernelDevice();
    // Deletes the DEVICE_OBJECT if the owner has not. IRQL: PASSIVE_LEVEL.
    virtual ~KernelDevice();
    KernelDevice(const KernelDevice&) = delete;
    KernelDevice& operator=(const KernelDevice&) = delete;

    // Each receives the IRP of its major function and owns it: completes it,
    // queues it (returning STATUS_PENDING) or passes it on. Every default is
    // DefaultDispatch. IRQL: the caller's (PnP and power: PASSIVE_LEVEL;
    // internal device control: <= DISPATCH_LEVEL).
    virtual NTSTATUS DispatchPnp(PIRP irp);
    virtual NTSTATUS DispatchPower(PIRP irp);
    virtual NTSTATUS DispatchSystemControl(PIRP irp);
    virtual NTSTATUS DispatchCreate(PIRP irp);
    virtual NTSTATUS DispatchCleanup(PIRP irp);
    virtual NTSTATUS DispatchClose(PIRP irp);
    virtual NTSTATUS DispatchRead(PIRP irp);
    virtual NTSTATUS DispatchWrite(PIRP irp);
    virtual NTSTATUS DispatchDeviceControl(PIRP irp);
    virtual NTSTATUS DispatchInternalDeviceControl(PIRP irp);

    // Creates the owned DEVICE_OBJECT for theDriver's driver object, with no
    // extension, and points it back at this object. On failure logs
    // "Unable to create device object." and returns the status; deviceObject
    // stays null. The caller sets the device object's flags afterwards.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS CreateDeviceObject(PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                                ULONG deviceCharacteristics, BOOLEAN exclusive);
    // Clears the back-pointer, then deletes the DEVICE_OBJECT; nothing when
    // there is none. IRQL: PASSIVE_LEVEL.
    VOID DeleteDeviceObject();
    // One more object-manager reference on deviceObject, for a DEVICE_RELATIONS
    // list whose receiver drops it. IRQL: <= DISPATCH_LEVEL.
    PDEVICE_OBJECT ReferenceDeviceObject();

    // Completes with STATUS_NOT_SUPPORTED and Information 0.
    // IRQL: <= DISPATCH_LEVEL.
    static NTSTATUS DefaultDispatch(PIRP irp);
    // Each completes with IO_NO_INCREMENT and returns the status the IRP was
    // completed with: status and information set; status only; IoStatus as it
    // is. IRQL: <= DISPATCH_LEVEL, no spin lock held.
    static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
    static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status);
    static NTSTATUS CompleteIrp(PIRP irp);

    // Writes one error-log entry carrying `text` (cut to 55 characters) as its
    // insertion string, against `ioObject` (a DEVICE_OBJECT or DRIVER_OBJECT)
    // or, when that is null, theDriver's driver object. Writes nothing when
    // there is no driver instance or no entry can be allocated.
    // IRQL: <= DISPATCH_LEVEL.
    static VOID LogError(ULONG severity, PCWSTR text, NTSTATUS finalStatus, ULONG uniqueErrorValue,
                         PVOID ioObject);
    // LogError's sibling for entries that carry data: `dumpWords` words of
    // `dumpData` as the packet's DumpData, then `text` as its insertion
    // string, cut to LogTextCharacters(dumpWords) so that the entry stays
    // within ERROR_LOG_MAXIMUM_SIZE. IRQL: <= DISPATCH_LEVEL.
    static VOID LogErrorWithData(ULONG severity, PCWSTR text, NTSTATUS finalStatus, ULONG uniqueErrorValue,
                                 PVOID ioObject, const ULONG* dumpData, ULONG dumpWords);
    // The longest text, without its terminator, that LogErrorWithData keeps
    // beside `dumpWords` words of data. IRQL: any.
    static constexpr ULONG LogTextCharacters(ULONG dumpWords)
    {
        return (ERROR_LOG_MAXIMUM_SIZE - FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) - dumpWords * sizeof(ULONG)) /
                   sizeof(WCHAR) -
               1;
    }

    // The owned DEVICE_OBJECT; null before CreateDeviceObject and after
    // DeleteDeviceObject.
    PDEVICE_OBJECT deviceObject;
};
