// One complete USB configuration descriptor in pool memory (the configuration
// descriptor and everything its wTotalLength covers), and its searches.
#pragma once

#include "kernel.h"

class UsbDeviceLink;

// Plain structure embedded in its owner: the bus device's copy of the selected
// configuration, or a child's own descriptor. Not locked: the owner fetches or
// adopts it before anyone searches it, and releases it at destruction.
struct ConfigDescriptorBuffer {
    // Largest configuration the driver accepts from a device.
    static constexpr ULONG MaximumTotalLength = 4096;
    // Any value of a search key.
    static constexpr LONG Any = -1;

    // All four fields zero. IRQL: any.
    ConfigDescriptorBuffer() : deviceLink(nullptr), data(nullptr), length(0), end(nullptr) {}
    // Release. IRQL: <= DISPATCH_LEVEL.
    ~ConfigDescriptorBuffer() { Release(); }
    ConfigDescriptorBuffer(const ConfigDescriptorBuffer&) = delete;
    ConfigDescriptorBuffer& operator=(const ConfigDescriptorBuffer&) = delete;

    // Reads configuration `configurationIndex` whole from the device through
    // deviceLink: its 9-byte head first, then wTotalLength bytes (at most
    // MaximumTotalLength) into a "USBC" block. What arrives may be less than
    // wTotalLength; length and end cover only that. On any failure the buffer
    // is left empty: the read's status, STATUS_UNSUCCESSFUL for a short or
    // malformed head, a total above the maximum or a whole read whose total
    // differs from the head's, STATUS_NO_MEMORY.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS Fetch(UCHAR configurationIndex, ULONG timeoutMs);

    // Takes ownership of a NonPagedPool block holding a complete configuration
    // descriptor whose wTotalLength is the block's size. The buffer must be
    // empty. IRQL: <= DISPATCH_LEVEL.
    VOID Adopt(PVOID block);

    // Frees what is held (ExFreePoolWithTag, tag 0) and empties the buffer;
    // nothing for an empty buffer. IRQL: <= DISPATCH_LEVEL.
    VOID Release();

    // The next whole descriptor of `descriptorType` after the descriptor at
    // `position` (null: after the configuration descriptor itself), or null.
    // With `before`, only descriptors that start before it count, and the
    // search ends there. IRQL: any.
    PUCHAR FindNext(PUCHAR position, UCHAR descriptorType, const UCHAR* before = nullptr) const;

    // The first whole interface descriptor at or after `position` (null: the
    // start) whose fields equal every key that is not Any; a key outside
    // 0..255 other than Any never matches. IRQL: any.
    PUSB_INTERFACE_DESCRIPTOR FindInterface(PUCHAR position, LONG interfaceNumber,
                                            LONG alternateSetting, LONG interfaceClass,
                                            LONG interfaceSubClass, LONG interfaceProtocol) const;

    // The configuration descriptor at the start of data; null when empty.
    PUSB_CONFIGURATION_DESCRIPTOR Header() const
    {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data);
    }

    // The link Fetch reads through; not owned; null for a child's buffer.
    UsbDeviceLink* deviceLink;
    // The descriptor bytes, owned; null when empty.
    PUCHAR data;
    // Bytes held.
    ULONG length;
    // Just past the last byte held; data + length.
    PUCHAR end;
};
