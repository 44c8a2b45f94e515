// Type fields of Plug and Play requests read as the numbers they hold.
#pragma once

#include "kernel.h"

// The sender may use values that the enumeration does not name, which the
// enumeration type itself cannot hold, so the field is read as its bytes.
// IRQL: any.
template <class Enum>
inline ULONG RequestFieldValue(const Enum& field)
{
    static_assert(sizeof(Enum) == sizeof(ULONG), "a 32-bit request field");
    ULONG value = 0;
    RtlCopyMemory(&value, &field, sizeof(value));
    return value;
}
