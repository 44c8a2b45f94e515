// The kernel's wide printf for a 16-bit WCHAR, against texts written out by hand.
#include "kernel_test.h"

#include <string>
#include <vector>

namespace {

std::string Narrow(const std::u16string& text)
{
    std::string narrow;
    for (char16_t c : text) {
        narrow += c < 0x80 ? char(c) : '?';
    }
    return narrow;
}

struct Formatted {
    std::u16string text;
    int returned;
};

// The arguments are taken by value, so the arrays `wide` and `narrow` decay to pointers before
// they reach the variadic call. The text and its terminator must fit in 128 units.
template <typename... Arguments>
Formatted Format(const WCHAR* format, Arguments... arguments)
{
    WCHAR buffer[128];
    // With '#' in place of stray zeros, a forgotten terminator shows up as extra '#' characters in
    // the returned text.
    for (WCHAR& c : buffer) {
        c = u'#';
    }
    int returned = swprintf(buffer, format, arguments...);
    return {std::u16string(buffer), returned};
}

struct Case {
    const char* label;
    Formatted actual;
    std::u16string expected;
};

TEST(Swprintf, FormatsAsTheKernelDoes)
{
    const WCHAR wide[] = WTEXT("wide");
    const char narrow[] = "narrow";
    const WCHAR* noText = nullptr;
    ULONG allBits = 0xFFFFFFFFu;
    LONG negative = -42;
    // The cases are formatted while this array is initialised, before the first check. Some
    // expected values need working out: %hd of 70000 keeps the low 16 bits, 70000 - 65536 = 4464.
    // %02X of 0x123 gives 123, because a width is a minimum and cuts nothing. In [%06.3d] the
    // precision makes 007 and the rest of the width is filled with spaces. A star width of -3
    // means left-aligned in three columns, so 9 gives "9  ".
    Case cases[] = {
        {"device identifier with configuration",
         Format(WTEXT("USB\\VID_%04X&PID_%04X&CF_%02X&MI_%02X"), 0x00AB, 0x1A, 0x123, 2),
         u"USB\\VID_00AB&PID_001A&CF_123&MI_02"},
        {"device identifier", Format(WTEXT("USB\\VID_%04X&PID_%04X&MI_%02X"), 0x045E, 0xABCD, 0),
         u"USB\\VID_045E&PID_ABCD&MI_00"},
        {"compatible identifier",
         Format(WTEXT("USB\\CLASS_%02X&SUBCLASS_%02X&PROT_%02X"), 0x02, 0x0B, 0xFF),
         u"USB\\CLASS_02&SUBCLASS_0B&PROT_FF"},
        {"lower-case hex", Format(WTEXT("%x %04x"), 0xABCDu, 0x1Au), u"abcd 001a"},
        {"hex of all bits", Format(WTEXT("%X"), allBits), u"FFFFFFFF"},
        {"unsigned of all bits", Format(WTEXT("%u"), allBits), u"4294967295"},
        {"'l' is 32 bits", Format(WTEXT("%lu %ld %lx"), allBits, negative, allBits),
         u"4294967295 -42 ffffffff"},
        {"64 bits", Format(WTEXT("%I64X %llu"), 0x123456789ABCDEF0ull, 18446744073709551615ull),
         u"123456789ABCDEF0 18446744073709551615"},
        {"'h' truncates", Format(WTEXT("%hd %hx"), 70000, 0x12345), u"4464 2345"},
        {"signed", Format(WTEXT("%d %i %d"), -42, 7, 0), u"-42 7 0"},
        {"most negative", Format(WTEXT("%d"), -2147483647 - 1), u"-2147483648"},
        {"width", Format(WTEXT("[%5d][%-5d][%5X]"), 42, 42, 0xAB), u"[   42][42   ][   AB]"},
        {"zero fill after the sign", Format(WTEXT("%05d"), -42), u"-0042"},
        {"precision is minimum digits", Format(WTEXT("[%5.3d][%.0d]"), 42, 0), u"[  042][]"},
        {"precision overrides zero fill", Format(WTEXT("[%06.3d]"), 7), u"[   007]"},
        {"left wins over zero", Format(WTEXT("[%-05d]"), 3), u"[3    ]"},
        {"sign flags", Format(WTEXT("%+d % d %+d"), 5, 5, -5), u"+5  5 -5"},
        {"alternate hex", Format(WTEXT("%#x %#X %#x"), 0x1F, 0x1F, 0), u"0x1f 0X1F 0"},
        {"star width and precision", Format(WTEXT("[%*d][%.*d][%*d]"), 4, 1, 3, 2, -3, 9),
         u"[   1][002][9  ]"},
        {"wide string", Format(WTEXT("%s|%ls|%ws"), wide, wide, wide), u"wide|wide|wide"},
        {"narrow string", Format(WTEXT("%S|%hs"), narrow, narrow), u"narrow|narrow"},
        {"string width and precision", Format(WTEXT("[%6s][%-6s][%.2s]"), wide, wide, wide),
         u"[  wide][wide  ][wi]"},
        {"null string", Format(WTEXT("%s"), noText), u"(null)"},
        {"characters", Format(WTEXT("%c%c%C%hc"), u'A', 0x263A, 'b', 'c'), u"A\u263Abc"},
        {"percent and unknown", Format(WTEXT("100%% %y")), u"100% y"},
        {"plain text", Format(WTEXT("no conversions")), u"no conversions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The narrowed comparison comes first because its failure message is readable; the wide
        // one below catches differences that '?' hides.
        EXPECT_EQ(Narrow(c.actual.text), Narrow(c.expected));
        EXPECT_EQ(c.actual.text, c.expected);
        // The return value counts the units written without the terminator, so it equals the
        // length of the expected text.
        EXPECT_EQ(c.actual.returned, int(c.expected.size()));
    }
}

TEST(Swprintf, PointerIsUpperCaseHexOfPointerWidth)
{
    void* pointer = reinterpret_cast<void*>(uintptr_t(0xBEEF));
    // Two digits for each byte of a pointer, zero-filled and without a 0x prefix: 16 digits in a
    // 64-bit build, 8 in a 32-bit one.
    std::u16string expected = sizeof(void*) == 8 ? u"000000000000BEEF" : u"0000BEEF";
    EXPECT_EQ(Format(WTEXT("%p"), pointer).text, expected);
}

// Runs the five-digit text "12345" against counts above, at and below its length. At 8 the
// terminator fits; at 5 the text fills the count and 5 is returned with no terminator; at 4 the
// first four digits are stored and the result is -1; at 0 nothing is stored.
TEST(Swprintf, BoundedFormTerminatesOnlyWhenThereIsRoom)
{
    struct Case {
        const char* label;
        size_t count;
        int returned;
        std::u16string stored;  // what the buffer holds, up to the first '#'
        bool terminated;
    } cases[] = {
        {"room to spare", 8, 5, u"12345", true},
        {"exactly the text", 5, 5, u"12345", false},
        {"one short", 4, -1, u"1234", false},
        {"nothing", 0, -1, u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Ten units for a largest count of 8, so buffer[c.count] exists in each case and can serve
        // as a guard.
        WCHAR buffer[10];
        for (WCHAR& w : buffer) {
            w = u'#';
        }
        EXPECT_EQ(_snwprintf(buffer, c.count, WTEXT("%d"), 12345), c.returned);
        std::u16string stored;
        size_t i = 0;
        // The count is tested first, so nothing beyond it is read here. The index left in i tells
        // how the text ended: with count 5 it stops at 5, equal to the count, which the check
        // below takes as not terminated.
        while (i < c.count && buffer[i] != 0 && buffer[i] != u'#') {
            stored += buffer[i++];
        }
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(i < c.count && buffer[i] == 0, c.terminated);
        EXPECT_EQ(buffer[c.count], u'#') << "wrote past the count";
    }
}

}  // namespace
