#include "framework/wide_string.h"

namespace {

// Characters before the terminator. IRQL: any (the text must be resident).
ULONG TextLength(PCWSTR text)
{
    ULONG characters = 0;
    while (text[characters] != 0) {
        characters++;
    }
    return characters;
}

}  // namespace

WideString::~WideString()
{
    Release();
}

VOID WideString::Release()
{
    if (buffer != nullptr) {
        PoolFree(buffer);
        buffer = nullptr;
    }
    byteLength = 0;
}

bool WideString::SetText(PCWSTR text, POOL_TYPE poolType)
{
    ULONG size = (TextLength(text) + 1) * sizeof(WCHAR);
    Release();
    buffer = static_cast<PWCHAR>(PoolAllocate(poolType, size, PoolTag::StringBuffer, false));
    if (buffer == nullptr) {
        return false;
    }
    RtlCopyMemory(buffer, text, size);
    byteLength = size;
    return true;
}

bool WideString::AppendToMultiString(PCWSTR text, POOL_TYPE poolType)
{
    ULONG textBytes = (TextLength(text) + 1) * sizeof(WCHAR);
    // An empty string needs room for the list-ending zero as well; a filled
    // one already has it.
    ULONG size = buffer != nullptr ? byteLength + textBytes : textBytes + sizeof(WCHAR);
    auto grown = static_cast<PWCHAR>(PoolAllocate(poolType, size, PoolTag::StringBuffer, false));
    if (grown == nullptr) {
        return false;
    }
    ULONG writeOffset = 0;
    if (buffer != nullptr) {
        RtlCopyMemory(grown, buffer, byteLength);
        // Over the old list-ending zero.
        writeOffset = byteLength - sizeof(WCHAR);
    }
    auto write = reinterpret_cast<PUCHAR>(grown) + writeOffset;
    RtlCopyMemory(write, text, textBytes);
    *reinterpret_cast<PWCHAR>(write + textBytes) = 0;

    if (buffer != nullptr) {
        PoolFree(buffer);
    }
    buffer = grown;
    byteLength = size;
    return true;
}
