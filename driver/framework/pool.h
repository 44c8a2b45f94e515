// Pool allocation with the driver's tags, and the allocation operator that
// every object the driver creates with `new` inherits.
#pragma once

#include "kernel.h"

#include <cstddef>

// A tag as the pool tracker shows it: the first character is the low byte.
constexpr ULONG MakePoolTag(char first, char second, char third, char fourth)
{
    return ULONG(UCHAR(first)) | ULONG(UCHAR(second)) << 8 | ULONG(UCHAR(third)) << 16 |
           ULONG(UCHAR(fourth)) << 24;
}

namespace PoolTag {
// NonPagedPool, zero-filled: every object created with the allocation operator.
constexpr ULONG Object = MakePoolTag('L', 'b', 'K', 'n');
// PagedPool, zero-filled: the copy of the driver's registry path.
constexpr ULONG RegistryPath = MakePoolTag('U', 'S', 't', 'r');
// Pool type chosen by the caller, not zero-filled: WideString buffers.
constexpr ULONG StringBuffer = MakePoolTag('S', 't', 'r', 'B');
// NonPagedPool, zero-filled: configuration descriptor copy, interface and pipe
// entries, URBs and configuration request lists.
constexpr ULONG UsbConfiguration = MakePoolTag('U', 'S', 'B', 'C');
// NonPagedPool, zero-filled: a child's own configuration descriptor.
constexpr ULONG ChildConfiguration = MakePoolTag('U', 'S', 'B', 'M');
// PagedPool, not zero-filled: the bus device's DEVICE_RELATIONS answer.
constexpr ULONG BusRelations = MakePoolTag('B', 'P', 'd', 'o');
// PagedPool, not zero-filled: what a child hands back to PnP queries.
constexpr ULONG ChildQuery = MakePoolTag('C', 'P', 'd', 'o');
}  // namespace PoolTag

// ExAllocatePoolWithTag, then zero the block when `zeroFill` is set.
// Returns null when no memory is available.
// IRQL: <= DISPATCH_LEVEL for NonPagedPool, PASSIVE_LEVEL for PagedPool.
PVOID PoolAllocate(POOL_TYPE poolType, SIZE_T byteSize, ULONG tag, bool zeroFill);

// ExFreePoolWithTag with tag 0. `block` must not be null.
// IRQL: <= DISPATCH_LEVEL (PagedPool blocks: <= APC_LEVEL).
VOID PoolFree(PVOID block);

// Mix-in for every class whose objects the driver creates with `new`: the
// object comes from NonPagedPool under PoolTag::Object, zero-filled before the
// constructor runs, and goes back through the (virtual) destructor. Because
// operator new is noexcept, `new` yields null on failure and the constructor is
// then not run. The class has no data, so it does not change the layout.
class PoolObject {
public:
    // IRQL: <= DISPATCH_LEVEL.
    static void* operator new(size_t byteSize) noexcept;
    // Does nothing for null. IRQL: <= DISPATCH_LEVEL.
    static void operator delete(void* object) noexcept;
    // Construction in memory that someone else owns.
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};
