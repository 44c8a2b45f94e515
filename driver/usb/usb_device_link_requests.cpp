// The USB requests of the bus device's link to the real device: URBs sent
// down the bus device's own stack and waited for.
#include "framework/usb_device_link.h"

namespace {

// String descriptor 0: the list of language IDs the device supports.
constexpr UCHAR LanguageListIndex = 0;
constexpr ULONG LanguageListBufferSize = 256;
// A list that names at least one language: header plus one 16-bit ID.
constexpr ULONG LanguageListMinimum = 4;

// IRQL: any.
USHORT ReadLittleEndian16(const UCHAR* bytes)
{
    return USHORT(bytes[0] | (bytes[1] << 8));
}

}  // namespace

NTSTATUS UsbDeviceLink::SubmitUrb(PURB urb, ULONG timeoutMs)
{
    PAGED_CODE();
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;

    // On a time-out the send has cancelled the IRP and waited for its
    // completion, so the IRP and the URB are no longer in use below.
    NTSTATUS status = SendSynchronously(irp, timeoutMs);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS UsbDeviceLink::GetDescriptor(UCHAR descriptorType, UCHAR descriptorIndex,
                                      USHORT languageId, PVOID buffer, ULONG bufferLength,
                                      PULONG transferred, ULONG timeoutMs)
{
    PAGED_CODE();
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = USHORT(sizeof(request));
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBufferLength = bufferLength;
    request.TransferBuffer = buffer;
    request.TransferBufferMDL = nullptr;
    request.UrbLink = nullptr;
    request.Index = descriptorIndex;
    request.DescriptorType = descriptorType;
    request.LanguageId = languageId;

    NTSTATUS status = SubmitUrb(&urb, timeoutMs);
    if (NT_SUCCESS(status) && transferred != nullptr) {
        // Callers size their walks by this count: it never exceeds the
        // buffer they gave, whatever the stack below reports.
        ULONG count = request.TransferBufferLength;
        *transferred = count < bufferLength ? count : bufferLength;
    }
    return status;
}

NTSTATUS UsbDeviceLink::GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor, ULONG timeoutMs)
{
    PAGED_CODE();
    ULONG transferred = 0;
    NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor,
                                    sizeof(USB_DEVICE_DESCRIPTOR), &transferred, timeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (transferred != sizeof(USB_DEVICE_DESCRIPTOR)) {
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS UsbDeviceLink::GetConfigurationDescriptor(UCHAR configurationIndex, PVOID buffer,
                                                   ULONG bufferLength, PULONG transferred,
                                                   ULONG timeoutMs)
{
    PAGED_CODE();
    return GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, configurationIndex, 0, buffer,
                         bufferLength, transferred, timeoutMs);
}

NTSTATUS UsbDeviceLink::GetStringDescriptor(UCHAR stringIndex, USHORT languageId, PVOID buffer,
                                            ULONG bufferLength, PULONG transferred,
                                            ULONG timeoutMs)
{
    PAGED_CODE();
    UCHAR languages[LanguageListBufferSize];
    RtlZeroMemory(languages, sizeof(languages));
    ULONG listLength = 0;
    NTSTATUS listStatus = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, LanguageListIndex, languageId,
                                        languages, sizeof(languages), &listLength, timeoutMs);

    // A list that cannot be read or names no language leaves the choice at
    // 0; the string is requested all the same and only its status counts.
    USHORT chosen = 0;
    bool listed = NT_SUCCESS(listStatus) && listLength >= LanguageListMinimum;
    if (listed) {
        for (ULONG offset = 2; offset + 1 < listLength; offset += 2) {
            if (ReadLittleEndian16(&languages[offset]) == languageId) {
                chosen = languageId;
                break;
            }
        }
        if (languageId == 0 || chosen == 0) {
            chosen = ReadLittleEndian16(&languages[2]);
        }
    }

    return GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, stringIndex, chosen, buffer, bufferLength,
                         transferred, timeoutMs);
}
