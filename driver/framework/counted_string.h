// A UNICODE_STRING that knows whether it owns its buffer.
#pragma once

#include "kernel.h"

enum class StringOwnership : ULONG {
    Borrowed = 0,   // someone else's buffer, never freed here
    PoolOwned = 2,  // allocated by this string, freed by Release
};

// Derives from UNICODE_STRING so that it can be handed to any routine that
// takes one; `ownership` follows the three UNICODE_STRING fields.
class CountedString : public UNICODE_STRING {
public:
    // RtlInitUnicodeString semantics over `text` (all zero for null); the
    // buffer is borrowed. IRQL: any.
    explicit CountedString(PCWSTR text = nullptr);
    // Releases the buffer. IRQL: <= DISPATCH_LEVEL (PagedPool: PASSIVE_LEVEL).
    ~CountedString();
    CountedString(const CountedString&) = delete;
    CountedString& operator=(const CountedString&) = delete;

    // Releases the current buffer, then allocates a zero-filled buffer of
    // `byteSize` bytes and owns it; MaximumLength := byteSize, Length stays 0.
    // Returns the buffer, or null when no memory is available or byteSize
    // does not fit MaximumLength.
    // IRQL: <= DISPATCH_LEVEL for NonPagedPool, PASSIVE_LEVEL for PagedPool.
    PWCH Allocate(POOL_TYPE poolType, ULONG byteSize, ULONG tag);

    // Frees an owned buffer; Buffer := null, Length := MaximumLength := 0.
    // `ownership` keeps its value. IRQL: as the destructor.
    VOID Release();

    StringOwnership ownership;
};
