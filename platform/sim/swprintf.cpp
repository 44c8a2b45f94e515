// The kernel's wide printf for a 16-bit WCHAR. The host's wide functions work
// on a 32-bit wchar_t, so the formatter is our own. Conversions follow the
// Microsoft run-time library: in a wide format %s and %c take wide
// arguments, %S and %C narrow ones; 'h' makes a string or character narrow
// and 'l' or 'w' wide; 'l' on an integer is 32 bits (LONG), 'll' and 'I64'
// are 64 bits, 'I' is the pointer's size.
#include "internal.h"

#include <cstdarg>
#include <cstdint>

namespace {

class Output {
public:
    Output(WCHAR* buffer, size_t capacity) : buffer(buffer), capacity(capacity) {}

    // Counts each character but stores only those that fit: with a capacity of 3, "abcd" stores
    // "abc" and Written() gives 4. _vsnwprintf recognises a cut text by this count.
    void Put(WCHAR character)
    {
        if (written < capacity) {
            buffer[written] = character;
        }
        ++written;
    }
    void Repeat(WCHAR character, int count)
    {
        for (int i = 0; i < count; ++i) {
            Put(character);
        }
    }
    size_t Written() const { return written; }

private:
    WCHAR* buffer;
    size_t capacity;
    size_t written = 0;
};

enum class Size { Default, Short, Long, LongLong, PointerSized, Wide };

struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    // Kept apart from an explicit 0, which prints no digits for the value zero and no characters
    // of a string.
    int precision = -1;  // none
    Size size = Size::Default;
};

// Padding behind a value is asked for with zeroAllowed false, as zeros there would read as part of
// the value.
void Pad(Output& out, const Conversion& spec, int length, bool zeroAllowed)
{
    if (spec.width > length) {
        out.Repeat(spec.zero && zeroAllowed ? u'0' : u' ', spec.width - length);
    }
}

// Integers: sign or prefix, then at least `precision` digits, in a field of
// `width` padded with spaces, or with zeros after the prefix for '0'.
void PutInteger(Output& out, const Conversion& spec, uint64_t magnitude, bool negative,
                bool isSigned, unsigned base, bool upper)
{
    // Digits are stored lowest first and put out backwards. The longest case is a 64-bit value in
    // base 8, which has 22 digits.
    WCHAR digits[24];
    int digitCount = 0;
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t rest = magnitude;
    // Zero yields no digits here. The default minimum of one digit then supplies its "0" as a
    // leading zero, while a precision of 0 prints no digit.
    while (rest != 0) {
        digits[digitCount++] = WCHAR(alphabet[rest % base]);
        rest /= base;
    }
    int minimumDigits = spec.precision < 0 ? 1 : spec.precision;

    WCHAR prefix[2];
    int prefixLength = 0;
    if (isSigned) {
        if (negative) {
            prefix[prefixLength++] = u'-';
        } else if (spec.plus) {
            prefix[prefixLength++] = u'+';
        } else if (spec.space) {
            prefix[prefixLength++] = u' ';
        }
    } else if (spec.alternate && magnitude != 0) {
        if (base == 16) {
            prefix[prefixLength++] = u'0';
            prefix[prefixLength++] = upper ? u'X' : u'x';
        } else if (base == 8 && minimumDigits <= digitCount) {
            // For octal, '#' asks for a leading zero, added only if the precision does not already
            // give one. 8 is "10", two digits, so the minimum becomes 3 and the text "010";
            // "%#.5o" gives "00010" without this.
            minimumDigits = digitCount + 1;
        }
    }

    int leadingZeros = minimumDigits > digitCount ? minimumDigits - digitCount : 0;
    int length = prefixLength + leadingZeros + digitCount;
    // '-' and a precision each switch the '0' flag off. Otherwise the zeros go between prefix and
    // digits: "%#06x" of 255 has a length of 4, so two zeros follow the prefix and give "0x00ff".
    bool zeroFill = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroFill) {
        Pad(out, spec, length, false);
    }
    for (int i = 0; i < prefixLength; ++i) {
        out.Put(prefix[i]);
    }
    if (zeroFill && spec.width > length) {
        out.Repeat(u'0', spec.width - length);
    }
    out.Repeat(u'0', leadingZeros);
    while (digitCount > 0) {
        out.Put(digits[--digitCount]);
    }
    if (spec.left) {
        Pad(out, spec, length, false);
    }
}

template <typename Character>
void PutText(Output& out, const Conversion& spec, const Character* text)
{
    static const char nullText[] = "(null)";
    if (text == nullptr) {
        // The replacement text keeps the width and precision, so "%.3s" of a null pointer prints
        // "(nu". It is not null itself, so the call goes one level deep.
        Conversion shown = spec;
        PutText(out, shown, nullText);
        return;
    }
    int length = 0;
    while (text[length] != 0 && (spec.precision < 0 || length < spec.precision)) {
        ++length;
    }
    if (!spec.left) {
        Pad(out, spec, length, true);
    }
    // The cast to unsigned matters where char is signed: the byte 0xE9 must become 0x00E9, and
    // with its sign it would widen to 0xFFE9.
    for (int i = 0; i < length; ++i) {
        // A narrow character is widened as Latin-1, which is what the kernel's
        // conversion gives for the ASCII texts that drivers format.
        out.Put(WCHAR(static_cast<std::make_unsigned_t<Character>>(text[i])));
    }
    if (spec.left) {
        Pad(out, spec, length, false);
    }
}

// The character goes out as it is, even a zero, which then stands in the middle of the text and is
// counted. The precision has no effect.
void PutCharacter(Output& out, const Conversion& spec, WCHAR character)
{
    if (!spec.left) {
        Pad(out, spec, 1, true);
    }
    out.Put(character);
    if (spec.left) {
        Pad(out, spec, 1, false);
    }
}

// Leaves the cursor on the first non-digit and gives 0 if there are no digits. Once the value
// reaches 100000 further digits are read but not added, so it stays at 999999 or less and cannot
// overflow an int.
int ReadNumber(const WCHAR*& cursor)
{
    int value = 0;
    while (*cursor >= u'0' && *cursor <= u'9') {
        if (value < 100000) {
            value = value * 10 + (*cursor - u'0');
        }
        ++cursor;
    }
    return value;
}

// Formats into `buffer`, storing at most `capacity` characters and no
// terminator; returns the number of characters the whole text has.
size_t Format(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list arguments)
{
    Output out(buffer, capacity);
    const WCHAR* cursor = format;
    while (*cursor != 0) {
        if (*cursor != u'%') {
            out.Put(*cursor++);
            continue;
        }
        ++cursor;
        Conversion spec;
        // Flags may come in any order and repeat. A '0' here is a flag and not part of the width,
        // so "%08x" means zero fill and a width of 8.
        for (;; ++cursor) {
            if (*cursor == u'-') {
                spec.left = true;
            } else if (*cursor == u'0') {
                spec.zero = true;
            } else if (*cursor == u'+') {
                spec.plus = true;
            } else if (*cursor == u' ') {
                spec.space = true;
            } else if (*cursor == u'#') {
                spec.alternate = true;
            } else {
                break;
            }
        }
        if (*cursor == u'*') {
            ++cursor;
            spec.width = va_arg(arguments, int);
            // A negative width argument means '-' with its absolute value: -5 aligns left in 5
            // columns.
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
        } else {
            spec.width = ReadNumber(cursor);
        }
        if (*cursor == u'.') {
            ++cursor;
            if (*cursor == u'*') {
                ++cursor;
                spec.precision = va_arg(arguments, int);
                if (spec.precision < 0) {
                    spec.precision = -1;
                }
            } else {
                // A '.' without digits reads as a precision of 0.
                spec.precision = ReadNumber(cursor);
            }
        }
        if (*cursor == u'h') {
            spec.size = Size::Short;
            ++cursor;
        } else if (*cursor == u'l') {
            ++cursor;
            spec.size = Size::Long;
            if (*cursor == u'l') {
                spec.size = Size::LongLong;
                ++cursor;
            }
        } else if (*cursor == u'w') {
            spec.size = Size::Wide;
            ++cursor;
        } else if (*cursor == u'I') {
            // The longer forms have to be tried before a plain 'I'. cursor[2] is read only when
            // cursor[1] matched, so the look-ahead does not pass the terminator.
            if (cursor[1] == u'6' && cursor[2] == u'4') {
                spec.size = Size::LongLong;
                cursor += 3;
            } else if (cursor[1] == u'3' && cursor[2] == u'2') {
                spec.size = Size::Long;
                cursor += 3;
            } else {
                spec.size = Size::PointerSized;
                ++cursor;
            }
        }

        WCHAR conversion = *cursor;
        if (conversion == 0) {
            break;  // a lone '%' at the end prints nothing
        }
        ++cursor;
        switch (conversion) {
        case u'd':
        case u'i': {
            // The type given to va_arg must match what the caller passed, or this and the
            // following arguments are read wrongly. A short arrives promoted to int and is cut
            // back here: 70000 with "%hd" prints 4464.
            int64_t value;
            if (spec.size == Size::LongLong) {
                value = va_arg(arguments, long long);
            } else if (spec.size == Size::PointerSized) {
                value = va_arg(arguments, intptr_t);
            } else if (spec.size == Size::Short) {
                value = short(va_arg(arguments, int));
            } else {
                value = va_arg(arguments, int);
            }
            // Negated in unsigned arithmetic, since the smallest int64_t has no positive
            // counterpart in its own type.
            uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
            PutInteger(out, spec, magnitude, value < 0, true, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            uint64_t value;
            if (spec.size == Size::LongLong) {
                value = va_arg(arguments, unsigned long long);
            } else if (spec.size == Size::PointerSized) {
                value = va_arg(arguments, uintptr_t);
            } else if (spec.size == Size::Short) {
                value = uint16_t(va_arg(arguments, unsigned));
            } else {
                value = va_arg(arguments, unsigned);
            }
            unsigned base = conversion == u'u' ? 10 : conversion == u'o' ? 8 : 16;
            PutInteger(out, spec, value, false, false, base, conversion == u'X');
            break;
        }
        case u'p': {
            // Prints all the pointer's digits, 16 for an 8-byte pointer, in upper case and without
            // "0x". Setting the precision also turns the '0' flag off in PutInteger.
            Conversion pointer = spec;
            pointer.precision = int(2 * sizeof(void*));
            pointer.alternate = false;
            PutInteger(out, pointer, uintptr_t(va_arg(arguments, void*)), false, false, 16, true);
            break;
        }
        case u'c':
        case u'C': {
            // An explicit size overrides the letter's default: "%C" is narrow, "%lC" and "%wC" are
            // wide, and 'h' makes either letter narrow.
            bool narrow = spec.size == Size::Short ||
                          (conversion == u'C' && spec.size != Size::Long && spec.size != Size::Wide);
            int value = va_arg(arguments, int);
            PutCharacter(out, spec, narrow ? WCHAR(uint8_t(value)) : WCHAR(value));
            break;
        }
        case u's':
        case u'S': {
            // The same rule as for characters, but here it decides the pointer type that is read
            // and the unit in which the text is stepped through.
            bool narrow = spec.size == Size::Short ||
                          (conversion == u'S' && spec.size != Size::Long && spec.size != Size::Wide);
            if (narrow) {
                PutText(out, spec, va_arg(arguments, const char*));
            } else {
                PutText(out, spec, va_arg(arguments, const WCHAR*));
            }
            break;
        }
        case u'%':
            out.Put(u'%');
            break;
        default:
            // Unknown conversions print their letter, as the run-time library does.
            out.Put(conversion);
            break;
        }
    }
    return out.Written();
}

}  // namespace

namespace {

// The driver's Windows version has the Ntstrsafe routines only as a static
// library; this driver formats with a bounded _snwprintf and terminates the
// result itself, so the classic routine is advised, not a finding.
void AdviseUnsafeString(const char* routine)
{
    if (sim::detail::RunningLoadedDriver()) {
        sim::Advise("SafeStrings", std::string("the driver formats with ") + routine +
                                       ", not an RtlStringCch routine");
    }
}

}  // namespace

int swprintf(WCHAR* buffer, const WCHAR* format, ...)
{
    AdviseUnsafeString("swprintf");
    if (buffer == nullptr || format == nullptr) {
        sim::Report(sim::rule::BadParameter, buffer, "swprintf without a buffer or a format");
        return -1;
    }
    va_list arguments;
    va_start(arguments, format);
    // There is no size to check against, so the caller's buffer must have room for the whole text
    // and the terminator.
    size_t length = Format(buffer, SIZE_MAX, format, arguments);
    va_end(arguments);
    buffer[length] = 0;
    return int(length);
}

int _snwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = _vsnwprintf(buffer, count, format, arguments);
    va_end(arguments);
    return result;
}

int _vsnwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, va_list arguments)
{
    // The image's _snwprintf comes here through its export.
    AdviseUnsafeString("_snwprintf");
    // A null buffer is accepted with a count of 0, as nothing is stored then.
    if (format == nullptr || (buffer == nullptr && count != 0)) {
        sim::Report(sim::rule::BadParameter, buffer, "_snwprintf without a buffer or a format");
        return -1;
    }
    size_t length = Format(buffer, count, format, arguments);
    // With a count of 4, "abc" is terminated and returns 3, "abcd" fills the buffer without a
    // terminator and returns 4, and "abcde" stores "abcd" without a terminator and returns -1.
    if (length < count) {
        buffer[length] = 0;
        return int(length);
    }
    return length == count ? int(length) : -1;
}
