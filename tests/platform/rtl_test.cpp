// Run-time library string and memory routines.
#include "kernel_test.h"

namespace {

// Length counts bytes without the terminator and MaximumLength counts them with it: five 2-byte
// characters give 10 and 12, empty text 0 and 2, a null pointer 0 and 0.
TEST(RtlInitUnicodeString, CountsBytesOfTheText)
{
    struct Case {
        const char* label;
        PCWSTR text;
        USHORT length;
        USHORT maximumLength;
    } cases[] = {
        {"five characters", WTEXT("abcde"), 10, 12},
        {"empty", WTEXT(""), 0, 2},
        {"none", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All three fields start as junk, so one that the call leaves unset shows as a mismatch.
        UNICODE_STRING string{0x7777, 0x7777, reinterpret_cast<PWCH>(0x10)};
        RtlInitUnicodeString(&string, c.text);
        EXPECT_EQ(string.Length, c.length);
        EXPECT_EQ(string.MaximumLength, c.maximumLength);
        EXPECT_EQ(string.Buffer, c.text);
    }
}

TEST(RtlCompareMemory, ReturnsTheLengthOfTheMatchingPrefix)
{
    const uint8_t a[] = {1, 2, 3, 4, 5};
    // Differs from a only at index 3: a length of 5 must stop there.
    const uint8_t b[] = {1, 2, 3, 9, 5};
    struct Case {
        const void* second;
        SIZE_T length;
        SIZE_T expected;
    } cases[] = {
        {a, 5, 5},
        {b, 5, 3},
        {b, 2, 2},
        {b, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(RtlCompareMemory(a, c.second, c.length), c.expected);
    }
}

}  // namespace
