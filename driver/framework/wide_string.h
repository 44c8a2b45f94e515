// An owned, pool-allocated wide-character string: either one zero-terminated
// string (SetText) or a multi-string, a run of zero-terminated strings ended by
// one more zero character (AppendToMultiString on an empty string).
// Guarded by its owner.
#pragma once

#include "kernel.h"

#include "framework/pool.h"

class WideString : public PoolObject {
public:
    // Empty. IRQL: any.
    WideString() : buffer(nullptr), byteLength(0) {}
    // Releases the buffer. IRQL: as Release.
    virtual ~WideString();
    WideString(const WideString&) = delete;
    WideString& operator=(const WideString&) = delete;

    // Replaces the contents with `text` and its terminator in a new buffer of
    // `poolType` (PoolTag::StringBuffer). Returns false, leaving the string
    // empty, when no memory is available.
    // IRQL: PASSIVE_LEVEL for PagedPool, <= DISPATCH_LEVEL for NonPagedPool.
    bool SetText(PCWSTR text, POOL_TYPE poolType);

    // Appends `text` as one more string of the multi-string (a new buffer of
    // `poolType`). Returns false, leaving the contents as they were, when no
    // memory is available. IRQL: as SetText.
    bool AppendToMultiString(PCWSTR text, POOL_TYPE poolType);

    // Frees the buffer; the string is empty afterwards.
    // IRQL: <= APC_LEVEL for a PagedPool buffer, else <= DISPATCH_LEVEL.
    VOID Release();

    PWCHAR buffer;     // null when empty
    ULONG byteLength;  // bytes held, every terminating zero included; 0 when empty
};
