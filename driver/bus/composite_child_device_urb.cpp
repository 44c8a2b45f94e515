// The child's URB filter: its function driver sees a USB device of its own,
// with its own descriptors and configuration, on a device that every child
// shares.
#include "bus/composite_child_device.h"

#include "bus/composite_bus_device.h"

namespace {

// What a failed request leaves in the URB header's Status.
constexpr USBD_STATUS UrbFailure = USBD_STATUS(LONG(0xC0000001u));

// The floor of every interface's MaximumTransferSize.
constexpr ULONG MinimumTransferSize = 4096;

constexpr ULONG SelectionTimeoutMs = CompositeBusDevice::UsbRequestTimeoutMs;

constexpr UCHAR DeviceDescriptorType = 1;
constexpr UCHAR ConfigurationDescriptorType = 2;

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// The reply buffer of a GET request and how many bytes may be written to
// it: TransferBuffer with TransferBufferLength, else the system-space mapping
// of TransferBufferMDL, bounded by the MDL's byte count as well. Null when
// neither gives a buffer. The three request layouts share these fields.
// IRQL: <= DISPATCH_LEVEL.
struct Reply {
    PUCHAR buffer;
    ULONG room;
};

template <typename Request>
Reply ReplyBuffer(const Request& request)
{
    if (request.TransferBuffer != nullptr) {
        return {static_cast<PUCHAR>(request.TransferBuffer), request.TransferBufferLength};
    }
    PMDL mdl = request.TransferBufferMDL;
    if (mdl != nullptr) {
        auto buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        return {buffer, Smaller(request.TransferBufferLength, MmGetMdlByteCount(mdl))};
    }
    return {nullptr, 0};
}

// The bytes of a client's interface record that may be read and written:
// bounded by the record's own Length and by the end of the URB.
ULONG RecordRoom(const USBD_INTERFACE_INFORMATION* record, ULONG bytesToUrbEnd)
{
    return Smaller(record->Length, bytesToUrbEnd);
}

// The transfer size that serves every pipe of the interface: the largest of
// the floor and what the client asked for its pipes, reading only the pipes
// that lie within `room`.
ULONG InterfaceTransferSize(const USBD_INTERFACE_INFORMATION* record, ULONG room)
{
    ULONG pipes = Smaller(record->NumberOfPipes, InterfaceRecord::PipesIn(room));
    ULONG size = MinimumTransferSize;
    for (ULONG index = 0; index < pipes; ++index) {
        if (record->Pipes[index].MaximumTransferSize > size) {
            size = record->Pipes[index].MaximumTransferSize;
        }
    }
    return size;
}

// The bytes a client's URB must claim before a handler of this filter reads
// its fields: the request's layout, or for a configuration selection its
// fields before the interface records (the records, like those of an
// interface selection, are bounded by the header's Length where they are read).
ULONG MinimumRequestLength(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    default:
        return sizeof(struct _URB_HEADER);
    }
}

}  // namespace

NTSTATUS CompositeChildDevice::DispatchInternalDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        auto urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // Data transfers are routed first: they are nearly all a function's
        // requests, and go down as they came. The client's URB is read only
        // as far as its header says it reaches.
        if (urb != nullptr && urb->UrbHeader.Length >= sizeof(struct _URB_HEADER) &&
            urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            return ForwardToUsbDevice(irp);
        }
        if (urb != nullptr) {
            return FilterUrb(irp, urb);
        }
        // Nothing to route by; the USB stack answers a missing URB.
    }
    return ForwardToUsbDevice(irp);
}

NTSTATUS CompositeChildDevice::FilterUrb(PIRP irp, PURB urb)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    if (urb->UrbHeader.Length < MinimumRequestLength(urb->UrbHeader.Function)) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }

    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return UrbSelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return UrbSelectInterface(irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return UrbGetDescriptor(irp, urb);
    case URB_FUNCTION_GET_CONFIGURATION:
        return UrbGetConfiguration(irp, urb);
    case URB_FUNCTION_GET_INTERFACE:
        return UrbGetInterface(irp, urb);

    // Requests on the default pipe: one at a time at the device.
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        return busDevice->QueuePassThrough(irp);

    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return ForwardExclusive(irp);

    default:
        // Data transfers, pipe and frame requests, endpoint and interface
        // descriptors, and every function this filter does not know.
        return ForwardToUsbDevice(irp);
    }
}

NTSTATUS CompositeChildDevice::UrbGetDescriptor(PIRP irp, PURB urb)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    Reply reply = ReplyBuffer(request);
    if (reply.buffer == nullptr) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    ULONG copied;
    if (request.DescriptorType == DeviceDescriptorType) {
        // One configuration: the child's own.
        USB_DEVICE_DESCRIPTOR device = busDevice->deviceDescriptor;
        device.bNumConfigurations = 1;
        copied = Smaller(reply.room, sizeof(device));
        RtlCopyMemory(reply.buffer, &device, copied);
    } else if (request.DescriptorType == ConfigurationDescriptorType) {
        // The same descriptor whatever index or language is asked for.
        copied = Smaller(reply.room, configDescriptor.length);
        if (copied != 0) {
            RtlCopyMemory(reply.buffer, configDescriptor.data, copied);
        }
    } else {
        // Strings and the rest: the device answers, through the queue.
        return busDevice->QueuePassThrough(irp);
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    request.TransferBufferLength = copied;
    return CompleteIrp(irp, STATUS_SUCCESS, copied);
}

NTSTATUS CompositeChildDevice::UrbGetConfiguration(PIRP irp, PURB urb)
{
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST& request = urb->UrbControlGetConfigurationRequest;
    Reply reply = ReplyBuffer(request);
    if (reply.buffer == nullptr || reply.room == 0) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    reply.buffer[0] = currentConfiguration;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    request.TransferBufferLength = 1;
    return CompleteIrp(irp, STATUS_SUCCESS, 1);
}

NTSTATUS CompositeChildDevice::UrbGetInterface(PIRP irp, PURB urb)
{
    struct _URB_CONTROL_GET_INTERFACE_REQUEST& request = urb->UrbControlGetInterfaceRequest;
    Reply reply = ReplyBuffer(request);
    if (reply.buffer == nullptr || reply.room == 0) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    // Read under the table's lock: another child's selection may replace the
    // entry at any moment.
    UCHAR alternateSetting;
    if (!busDevice->interfaces.CurrentAlternateSetting(UCHAR(request.Interface), &alternateSetting)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    reply.buffer[0] = alternateSetting;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    request.TransferBufferLength = 1;
    return CompleteIrp(irp, STATUS_SUCCESS, 1);
}

NTSTATUS CompositeChildDevice::SelectClientInterface(PIRP irp, PURB urb, PUSBD_INTERFACE_INFORMATION record,
                                                     ULONG room, ULONG generation)
{
    PAGED_CODE();
    ULONG transferSize = InterfaceTransferSize(record, room);
    UCHAR interfaceNumber = record->InterfaceNumber;
    UCHAR alternateSetting = record->AlternateSetting;

    NTSTATUS status = AcquirePassThrough(irp);
    if (!NT_SUCCESS(status)) {
        return status;  // the IRP is completed
    }
    status = busDevice->interfaces.SelectInterface(busDevice->configDescriptor, interfaceNumber, alternateSetting,
                                                   transferSize, SelectionTimeoutMs,
                                                   InterfaceRecord::PipesIn(room), generation);
    // Copied back before the flag is given up, so that no teardown clears
    // the entry first; copied while the entry cannot be freed, and only when
    // every pipe fits the record: nothing is written past the client's URB.
    NTSTATUS copied = STATUS_SUCCESS;
    if (status == STATUS_SUCCESS) {
        copied = busDevice->interfaces.CopyEntry(interfaceNumber, record, room);
    }
    ReleasePassThrough();

    // A setting with more pipes than the record holds was refused before the
    // device was asked: nothing has changed.
    if (status == STATUS_BUFFER_TOO_SMALL || copied == STATUS_BUFFER_TOO_SMALL) {
        urb->UrbHeader.Status = USBD_STATUS_BUFFER_TOO_SMALL;
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    if (status != STATUS_SUCCESS) {
        urb->UrbHeader.Status = UrbFailure;
        return CompleteIrp(irp, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
    if (!NT_SUCCESS(copied)) {
        urb->UrbHeader.Status = UrbFailure;
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CompositeChildDevice::UrbSelectConfiguration(PIRP irp, PURB urb)
{
    PAGED_CODE();
    struct _URB_SELECT_CONFIGURATION& request = urb->UrbSelectConfiguration;
    // The table this request is for: one cleared or selected anew before a
    // part of it is carried out is another's.
    const ULONG generation = busDevice->interfaces.Generation();

    if (request.ConfigurationDescriptor == nullptr) {
        // Deconfiguration: every interface of the child back to alternate
        // setting 0, once per interface descriptor.
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        PUCHAR position = nullptr;
        for (;;) {
            PUSB_INTERFACE_DESCRIPTOR found = configDescriptor.FindInterface(
                position, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any);
            if (found == nullptr) {
                break;
            }
            NTSTATUS status = AcquirePassThrough(irp);
            if (!NT_SUCCESS(status)) {
                return status;  // the IRP is completed
            }
            result = busDevice->interfaces.SelectInterface(
                busDevice->configDescriptor, found->bInterfaceNumber, 0, MinimumTransferSize, SelectionTimeoutMs,
                InterfaceTable::AnyPipeCount, generation);
            ReleasePassThrough();
            if (result != STATUS_SUCCESS) {
                break;
            }
            position = reinterpret_cast<PUCHAR>(found) + sizeof(USB_INTERFACE_DESCRIPTOR);
            if (position >= configDescriptor.end) {
                break;
            }
        }
        currentConfiguration = 0;
        return CompleteIrp(irp, result);
    }

    // The client must hand back the child's own descriptor. The headers first:
    // they hold wTotalLength, so the whole comparison reads no further than
    // the client's descriptor claims.
    if (configDescriptor.data == nullptr || configDescriptor.length < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        !RtlEqualMemory(request.ConfigurationDescriptor, configDescriptor.data,
                        sizeof(USB_CONFIGURATION_DESCRIPTOR)) ||
        !RtlEqualMemory(request.ConfigurationDescriptor, configDescriptor.data, configDescriptor.length)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }

    ULONG interfaceCount = configDescriptor.Header()->bNumInterfaces;
    if (interfaceCount == 0) {
        urb->UrbHeader.Status = UrbFailure;
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    }

    ULONG urbLength = urb->UrbHeader.Length;
    ULONG offset = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (ULONG index = 0; index < interfaceCount; ++index) {
        // Each record must lie inside the URB and inside its own Length.
        if (urbLength < offset || urbLength - offset < InterfaceRecord::HeaderSize) {
            urb->UrbHeader.Status = USBD_STATUS_BUFFER_TOO_SMALL;
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        auto record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
        ULONG room = RecordRoom(record, urbLength - offset);
        if (room < InterfaceRecord::HeaderSize) {
            urb->UrbHeader.Status = USBD_STATUS_BUFFER_TOO_SMALL;
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        NTSTATUS status = SelectClientInterface(irp, urb, record, room, generation);
        if (!NT_SUCCESS(status)) {
            return status;  // completed; what was selected so far stays selected
        }
        // NumberOfPipes as copied back, which fitted the room.
        offset += InterfaceRecord::Size(record->NumberOfPipes);
    }

    currentConfiguration = configDescriptor.Header()->bConfigurationValue;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS CompositeChildDevice::UrbSelectInterface(PIRP irp, PURB urb)
{
    PAGED_CODE();
    const ULONG generation = busDevice->interfaces.Generation();
    ULONG urbLength = urb->UrbHeader.Length;
    constexpr ULONG offset = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    PUSBD_INTERFACE_INFORMATION record = &urb->UrbSelectInterface.Interface;
    if (urbLength < offset + InterfaceRecord::HeaderSize ||
        RecordRoom(record, urbLength - offset) < InterfaceRecord::HeaderSize) {
        urb->UrbHeader.Status = USBD_STATUS_BUFFER_TOO_SMALL;
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    // The configuration handle is the client's and not needed: the parent's
    // stays inside the bus device.
    NTSTATUS status = SelectClientInterface(irp, urb, record, RecordRoom(record, urbLength - offset), generation);
    if (!NT_SUCCESS(status)) {
        return status;  // completed
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return CompleteIrp(irp, STATUS_SUCCESS);
}
