#include "usb/config_descriptor_buffer.h"

#include "framework/pool.h"
#include "framework/usb_device_link.h"
#include "usb/descriptor_walk.h"

namespace {

// IRQL: any.
bool KeyMatches(LONG key, UCHAR field)
{
    return key == ConfigDescriptorBuffer::Any || key == LONG(field);
}

}  // namespace

NTSTATUS ConfigDescriptorBuffer::Fetch(UCHAR configurationIndex, ULONG timeoutMs)
{
    PAGED_CODE();
    Release();

    USB_CONFIGURATION_DESCRIPTOR head;
    RtlZeroMemory(&head, sizeof(head));
    ULONG transferred = 0;
    NTSTATUS status = deviceLink->GetConfigurationDescriptor(configurationIndex, &head, sizeof(head),
                                                             &transferred, timeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (transferred != sizeof(head)) {
        return STATUS_UNSUCCESSFUL;
    }

    // A total shorter than the head itself would leave the configuration
    // fields that every user reads outside the block.
    ULONG total = head.wTotalLength;
    if (total > MaximumTotalLength || total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_UNSUCCESSFUL;
    }

    PUCHAR block = static_cast<PUCHAR>(
        PoolAllocate(NonPagedPool, total, PoolTag::UsbConfiguration, true));
    if (block == nullptr) {
        return STATUS_NO_MEMORY;
    }

    transferred = 0;
    status = deviceLink->GetConfigurationDescriptor(configurationIndex, block, total, &transferred,
                                                    timeoutMs);
    if (!NT_SUCCESS(status)) {
        PoolFree(block);
        return status;
    }
    // Less than wTotalLength is accepted; less than the head is not, for the
    // same reason as above.
    if (transferred < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        PoolFree(block);
        return STATUS_UNSUCCESSFUL;
    }
    // The block is sized by the first answer, and the copy goes to the USB
    // stack as the configuration to select, which reads it as far as its own
    // wTotalLength: a device that now claims another total is not believed.
    if (reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block)->wTotalLength != total) {
        PoolFree(block);
        return STATUS_UNSUCCESSFUL;
    }

    data = block;
    length = transferred;
    end = data + length;
    return status;
}

VOID ConfigDescriptorBuffer::Adopt(PVOID block)
{
    data = static_cast<PUCHAR>(block);
    length = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block)->wTotalLength;
    end = data + length;
}

VOID ConfigDescriptorBuffer::Release()
{
    if (data == nullptr) {
        return;
    }
    PoolFree(data);
    data = nullptr;
    length = 0;
    end = nullptr;
}

PUCHAR ConfigDescriptorBuffer::FindNext(PUCHAR position, UCHAR descriptorType, const UCHAR* before) const
{
    const UCHAR* stop = before != nullptr ? before : end;
    // The descriptor at the starting position is never a candidate.
    PUCHAR descriptor = DescriptorWalk::Next(position != nullptr ? position : data, end);
    for (; descriptor != nullptr && descriptor < stop; descriptor = DescriptorWalk::Next(descriptor, end)) {
        if (DescriptorWalk::IsReadableAs(descriptor, end, descriptorType)) {
            return descriptor;
        }
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR ConfigDescriptorBuffer::FindInterface(PUCHAR position,
                                                                LONG interfaceNumber,
                                                                LONG alternateSetting,
                                                                LONG interfaceClass,
                                                                LONG interfaceSubClass,
                                                                LONG interfaceProtocol) const
{
    PUCHAR descriptor = position != nullptr ? position : data;
    if (DescriptorWalk::WholeLength(descriptor, end) == 0) {
        return nullptr;
    }
    // Unlike FindNext, the descriptor at the position is itself a candidate.
    for (; descriptor != nullptr; descriptor = DescriptorWalk::Next(descriptor, end)) {
        if (!DescriptorWalk::IsReadableAs(descriptor, end, USB_INTERFACE_DESCRIPTOR_TYPE)) {
            continue;
        }
        PUSB_INTERFACE_DESCRIPTOR candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(descriptor);
        if (KeyMatches(interfaceNumber, candidate->bInterfaceNumber) &&
            KeyMatches(alternateSetting, candidate->bAlternateSetting) &&
            KeyMatches(interfaceClass, candidate->bInterfaceClass) &&
            KeyMatches(interfaceSubClass, candidate->bInterfaceSubClass) &&
            KeyMatches(interfaceProtocol, candidate->bInterfaceProtocol)) {
            return candidate;
        }
    }
    return nullptr;
}
