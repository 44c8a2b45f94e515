// The one way of stepping through USB descriptors held in a buffer. The bytes
// come from the device and are untrusted: a descriptor counts only when its
// head and its whole bLength lie inside the bytes held, and a descriptor whose
// bLength is below 2 or runs past the end ends the walk (the rest is treated
// as absent). Every search over descriptors goes through these.
#pragma once

#include "kernel.h"

namespace DescriptorWalk {

// The smallest bLength under which a descriptor of `descriptorType` cannot be
// read as one: the layouts this driver interprets, 2 for every other type.
// IRQL: any.
constexpr ULONG MinimumLength(UCHAR descriptorType)
{
    switch (descriptorType) {
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return sizeof(USB_CONFIGURATION_DESCRIPTOR);
    case USB_INTERFACE_DESCRIPTOR_TYPE:
        return sizeof(USB_INTERFACE_DESCRIPTOR);
    case USB_ENDPOINT_DESCRIPTOR_TYPE:
        return sizeof(USB_ENDPOINT_DESCRIPTOR);
    case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
        return sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
    default:
        return sizeof(USB_COMMON_DESCRIPTOR);
    }
}

// bLength of the descriptor at `descriptor` when it is whole: at least three
// bytes remain before `end` (a head and one field), bLength is at least 2 and
// the descriptor ends at or before `end`. 0 otherwise. IRQL: any.
inline ULONG WholeLength(const UCHAR* descriptor, const UCHAR* end)
{
    if (descriptor == nullptr || descriptor >= end) {
        return 0;
    }
    ULONG_PTR remaining = ULONG_PTR(end - descriptor);
    if (remaining < 3) {
        return 0;
    }
    ULONG length = descriptor[0];
    if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > remaining) {
        return 0;
    }
    return length;
}

// The descriptor after the whole descriptor at `descriptor`, or null when
// that one is not whole or nothing whole follows. IRQL: any.
inline PUCHAR Next(PUCHAR descriptor, const UCHAR* end)
{
    ULONG length = WholeLength(descriptor, end);
    if (length == 0) {
        return nullptr;
    }
    PUCHAR next = descriptor + length;
    return WholeLength(next, end) != 0 ? next : nullptr;
}

// Whether the whole descriptor at `descriptor` has `descriptorType` and is
// long enough to be read as one. IRQL: any.
inline bool IsReadableAs(const UCHAR* descriptor, const UCHAR* end, UCHAR descriptorType)
{
    ULONG length = WholeLength(descriptor, end);
    return length != 0 && descriptor[1] == descriptorType && length >= MinimumLength(descriptorType);
}

}  // namespace DescriptorWalk
