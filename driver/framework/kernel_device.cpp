/*
 * Ties a C++ object to one DEVICE_OBJECT through its DeviceExtension, which the dispatch routines
 * read to find the object. CreateDeviceObject sets that pointer and DeleteDeviceObject clears it,
 * so the object must outlive the time between the two. An IRP whose operation a derived class does
 * not override runs through DefaultDispatch into CompleteIrp and ends there as not supported. Both
 * logging methods share WriteLogEntry and differ in how much text they let it keep beside the dump
 * data.
 */
#include "framework/kernel_device.h"

#include "framework/kernel_driver.h"

namespace {

// The dump data, then the insertion string, start at the packet's DumpData.
// LogError's text may fill the rest of a 152-byte entry.
constexpr ULONG ErrorLogStringOffset = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
constexpr ULONG ErrorLogMaximumTextBytes = 112;
// 112 bytes hold 56 WCHARs; one is kept for the terminator, which leaves 55.
constexpr ULONG ErrorLogMaximumTextCharacters = ErrorLogMaximumTextBytes / sizeof(WCHAR) - 1;

// IRQL: any.
NTSTATUS ErrorCodeFor(ULONG severity)
{
    switch (severity) {
    case KernelDevice::SeverityInformational:
        return KernelDevice::InformationalErrorCode;
    case KernelDevice::SeverityWarning:
        return KernelDevice::WarningErrorCode;
    default:
        return KernelDevice::ErrorErrorCode;
    }
}

// One entry: the packet, `dumpWords` words of dump data, then `text` cut to
// `maximumCharacters` as the one insertion string. Nothing when there is no
// object to log against or no entry. IRQL: <= DISPATCH_LEVEL.
VOID WriteLogEntry(ULONG severity, PCWSTR text, ULONG maximumCharacters, NTSTATUS finalStatus,
                   ULONG uniqueErrorValue, PVOID ioObject, const ULONG* dumpData, ULONG dumpWords)
{
    // Counting stops once the text is known to need cutting.
    ULONG characters = 0;
    while (characters <= maximumCharacters && text[characters] != 0) {
        characters++;
    }
    // With a maximum of 55, a 60-character text stops the count at 56 and is cut to 55, while a
    // text of exactly 55 stops at its terminator and stays whole.
    if (characters > maximumCharacters) {
        characters = maximumCharacters;
    }
    ULONG textBytes = (characters + 1) * sizeof(WCHAR);
    ULONG dumpBytes = dumpWords * sizeof(ULONG);

    if (ioObject == nullptr) {
        if (theDriver == nullptr) {
            return;
        }
        ioObject = theDriver->driverObject;
    }

    // StringOffset counts from the start of the packet, not from DumpData. Two dump words take 8
    // bytes, so the string then starts 8 bytes after DumpData.
    ULONG stringOffset = ErrorLogStringOffset + dumpBytes;
    ULONG entrySize = stringOffset + textBytes;
    // The size parameter is a UCHAR, so the caller's text limit and dump size together must keep
    // the entry within 255 bytes.
    auto entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ioObject, UCHAR(entrySize)));
    if (entry == nullptr) {
        return;
    }
    // Packet fields not set below go into the log as zero.
    RtlZeroMemory(entry, entrySize);
    entry->DumpDataSize = USHORT(dumpBytes);
    entry->NumberOfStrings = 1;
    entry->StringOffset = USHORT(stringOffset);
    entry->ErrorCode = ErrorCodeFor(severity);
    entry->UniqueErrorValue = uniqueErrorValue;
    entry->FinalStatus = finalStatus;
    // LogError passes a null dumpData with zero words, so there is nothing to copy from.
    if (dumpBytes != 0) {
        RtlCopyMemory(entry->DumpData, dumpData, dumpBytes);
    }
    auto insertion = reinterpret_cast<PWCHAR>(reinterpret_cast<PUCHAR>(entry) + stringOffset);
    RtlCopyMemory(insertion, text, characters * sizeof(WCHAR));
    insertion[characters] = 0;
    // Hands the entry over to the I/O manager; it must be neither touched nor freed afterwards.
    IoWriteErrorLogEntry(entry);
}

}  // namespace

KernelDevice::KernelDevice() : deviceObject(nullptr) {}

KernelDevice::~KernelDevice()
{
    // Does nothing when a derived class has already deleted the device object, since deviceObject
    // is null by then.
    DeleteDeviceObject();
}

NTSTATUS KernelDevice::DispatchPnp(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchPower(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchSystemControl(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchCreate(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchCleanup(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchClose(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchRead(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchWrite(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchDeviceControl(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::DispatchInternalDeviceControl(PIRP irp)
{
    return DefaultDispatch(irp);
}

NTSTATUS KernelDevice::CreateDeviceObject(PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                                          ULONG deviceCharacteristics, BOOLEAN exclusive)
{
    PAGED_CODE();
    PDEVICE_OBJECT created = nullptr;
    // An extension size of 0 leaves the DeviceExtension field free for the back-pointer. The
    // result goes into a local, so a failure leaves deviceObject untouched.
    NTSTATUS status = IoCreateDevice(theDriver->driverObject, 0, deviceName, deviceType,
                                     deviceCharacteristics, exclusive, &created);
    if (status != STATUS_SUCCESS) {
        // There is no device object to log against yet, so the null makes the entry go to the
        // driver object.
        LogError(SeverityError, WTEXT("Unable to create device object."), status, 0, nullptr);
        return status;
    }
    created->DeviceExtension = this;
    deviceObject = created;
    return STATUS_SUCCESS;
}

VOID KernelDevice::DeleteDeviceObject()
{
    PAGED_CODE();
    if (deviceObject == nullptr) {
        return;
    }
    // From here on, PnP IRPs that still reach the device object are answered
    // by the dispatch routine's null test instead of a destroyed object.
    deviceObject->DeviceExtension = nullptr;
    IoDeleteDevice(deviceObject);
    // Makes a second call, such as the destructor's, return early.
    deviceObject = nullptr;
}

PDEVICE_OBJECT KernelDevice::ReferenceDeviceObject()
{
    // Needs an existing device object; null is not tested for.
    ObReferenceObject(deviceObject);
    return deviceObject;
}

NTSTATUS KernelDevice::DefaultDispatch(PIRP irp)
{
    // Replaces whatever status the IRP arrived with, so an override that must keep that status
    // uses the one-argument CompleteIrp instead.
    return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS KernelDevice::CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returned from the parameter, because the IRP may be freed as soon as it is completed.
    return status;
}

NTSTATUS KernelDevice::CompleteIrp(PIRP irp, NTSTATUS status)
{
    // Information stays as an earlier handler left it, such as a byte count or a pointer.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS KernelDevice::CompleteIrp(PIRP irp)
{
    // Read before completing: the IRP may be gone afterwards.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID KernelDevice::LogError(ULONG severity, PCWSTR text, NTSTATUS finalStatus,
                            ULONG uniqueErrorValue, PVOID ioObject)
{
    WriteLogEntry(severity, text, ErrorLogMaximumTextCharacters, finalStatus, uniqueErrorValue, ioObject,
                  nullptr, 0);
}

VOID KernelDevice::LogErrorWithData(ULONG severity, PCWSTR text, NTSTATUS finalStatus, ULONG uniqueErrorValue,
                                    PVOID ioObject, const ULONG* dumpData, ULONG dumpWords)
{
    WriteLogEntry(severity, text, LogTextCharacters(dumpWords), finalStatus, uniqueErrorValue, ioObject,
                  dumpData, dumpWords);
}
