/*
 * Manages a UNICODE_STRING's buffer: text borrowed at construction can give way to a pool buffer,
 * and Release, run by both Allocate and the destructor, frees only the latter.
 */
#include "framework/counted_string.h"

#include "framework/pool.h"

CountedString::CountedString(PCWSTR text)
{
    RtlInitUnicodeString(this, text);
    ownership = StringOwnership::Borrowed;
}

CountedString::~CountedString()
{
    Release();
}

PWCH CountedString::Allocate(POOL_TYPE poolType, ULONG byteSize, ULONG tag)
{
    Release();
    // Stays set even when allocation fails; Release then frees nothing, because Buffer is null.
    ownership = StringOwnership::PoolOwned;
    // MaximumLength is 16 bits; a larger buffer could not be described.
    if (byteSize > 0xFFFF) {
        return nullptr;
    }
    Buffer = static_cast<PWCH>(PoolAllocate(poolType, byteSize, tag, true));
    if (Buffer != nullptr) {
        MaximumLength = USHORT(byteSize);
    }
    return Buffer;
}

VOID CountedString::Release()
{
    if (Buffer != nullptr) {
        if (ownership == StringOwnership::PoolOwned) {
            PoolFree(Buffer);
        }
        // Keeps a later Release, such as the destructor's, from freeing the buffer twice.
        Buffer = nullptr;
    }
    Length = 0;
    MaximumLength = 0;
}
