/*
 * Wraps the kernel pool routines and builds the object allocation operators on them.
 */
#include "framework/pool.h"

PVOID PoolAllocate(POOL_TYPE poolType, SIZE_T byteSize, ULONG tag, bool zeroFill)
{
    PVOID block = ExAllocatePoolWithTag(poolType, byteSize, tag);
    if (block != nullptr && zeroFill) {
        RtlZeroMemory(block, byteSize);
    }
    return block;
}

VOID PoolFree(PVOID block)
{
    // Tag 0 asks for no tag match, so one routine frees blocks of every PoolTag.
    ExFreePoolWithTag(block, 0);
}

void* PoolObject::operator new(size_t byteSize) noexcept
{
    return PoolAllocate(NonPagedPool, byteSize, PoolTag::Object, true);
}

void PoolObject::operator delete(void* object) noexcept
{
    if (object != nullptr) {
        PoolFree(object);
    }
}
