// Run-time library string and memory routines.
#include "internal.h"

namespace {

// The longest text a UNICODE_STRING can describe with room for a terminator.
constexpr size_t kMaximumTextBytes = 0xFFFC;

}  // namespace

// Points at the source without copying it, so the source must outlive the string.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString,
                                PCWSTR SourceString)
{
    if (DestinationString == nullptr) {
        sim::Report(sim::rule::BadParameter, nullptr, "RtlInitUnicodeString without a destination");
        return;
    }
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t characters = 0;
    while (SourceString[characters] != 0) {
        ++characters;
    }
    size_t bytes = characters * sizeof(WCHAR);
    // Keeps both fields within 16 bits: 40000 characters are 80000 bytes, cut to 65532, and
    // MaximumLength becomes 65534.
    if (bytes > kMaximumTextBytes) {
        bytes = kMaximumTextBytes;
    }
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
}

// Counts equal bytes from the start, up to the first difference: "abxd" against "abcd" gives 2. A
// result equal to Length means the blocks match, and Length 0 reads neither.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    auto first = static_cast<const unsigned char*>(Source1);
    auto second = static_cast<const unsigned char*>(Source2);
    SIZE_T same = 0;
    while (same < Length && first[same] == second[same]) {
        ++same;
    }
    return same;
}
