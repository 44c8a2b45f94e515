// The --strings file: string descriptor texts by index, as lines
// "index: text" or as a JSON object {"index": "text", ...}.
#include "device_import.h"

#include <cctype>

namespace cbsim {
namespace {

// Turns a list of string texts into a map from descriptor index to text, in one of two notations.
// ParseStringsText looks at the first character that isn't white space and calls either ParseJson
// or ParseLines on a fresh parser. Both pass their pairs to Add, which checks index, length and
// duplicates, so the two notations share the same limits. Failures go through Fail, which writes
// the caller's error text and returns false, and that false travels up unchanged. The parser holds
// a view of the text and a reference to the file name, so both must outlive it.
class StringsParser {
public:
    StringsParser(std::string_view text, const std::string& fileName, std::string* error)
        : text(text), fileName(fileName), error(error)
    {
    }

    // Returns false so that a caller can report and stop in one statement. The message takes the
    // form "file:line: text".
    bool Fail(size_t line, const std::string& message)
    {
        *error = fileName + ":" + std::to_string(line) + ": " + message;
        return false;
    }

    bool Add(size_t line, const std::string& indexText, std::string value)
    {
        size_t index = 0;
        // Four characters are enough for "255" and "0xFF", and they keep std::stoul below from
        // overflowing. An empty index is refused here too.
        bool valid = !indexText.empty() && indexText.size() <= 4;
        int base = 10;
        size_t start = 0;
        // The prefix must be a lowercase "0x" with at least one digit after it. A bare "0x" stays
        // in base 10, where the x fails the digit check.
        if (indexText.size() > 2 && (indexText.compare(0, 2, "0x") == 0)) {
            base = 16;
            start = 2;
        }
        for (size_t i = start; valid && i < indexText.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(indexText[i]);
            valid = base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
        }
        if (valid) {
            index = std::stoul(indexText.substr(start), nullptr, base);
        }
        if (!valid || index < 1 || index > 255) {
            return Fail(line, "\"" + indexText + "\" is not a string index from 1 to 255");
        }
        // A descriptor's length is one byte, so it ends at 255: two header bytes and 126 UTF-16
        // units make 254. The limit is therefore counted in UTF-16 units, not in UTF-8 bytes.
        if (Utf16FromUtf8(value).size() > 126) {
            return Fail(line, "the text of string " + std::to_string(index) +
                                  " is longer than the 126 characters a string descriptor holds");
        }
        // The range check above makes the narrowing to uint8_t lossless. emplace leaves an
        // existing entry alone, so a repeated index is an error even when it is spelled
        // differently, such as 10 and 0x0A.
        if (!strings.emplace(static_cast<uint8_t>(index), std::move(value)).second) {
            return Fail(line, "string " + std::to_string(index) + " is given twice");
        }
        return true;
    }

    // Splits the text by hand and stops at the first bad line. Blank lines and lines starting with
    // # are skipped but still counted, so error messages give the real line number. Text without
    // entries succeeds with an empty map.
    bool ParseLines()
    {
        size_t line = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view raw = text.substr(start, end - start);
            // On a last line without a newline this moves start one past the size, which ends the
            // loop.
            start = end + 1;
            ++line;
            if (!raw.empty() && raw.back() == '\r') {
                raw.remove_suffix(1);
            }
            size_t first = 0;
            while (first < raw.size() && std::isspace(static_cast<unsigned char>(raw[first]))) {
                ++first;
            }
            if (first == raw.size() || raw[first] == '#') {
                continue;
            }
            // The first colon ends the index, so the text may contain colons itself: "3: a:b"
            // gives string 3 the text "a:b".
            const size_t colon = raw.find(':', first);
            if (colon == std::string_view::npos) {
                return Fail(line, "expected \"index: text\"");
            }
            std::string index(raw.substr(first, colon - first));
            while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back()))) {
                index.pop_back();
            }
            // One space after the colon separates; the rest is the text as written.
            std::string_view value = raw.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            if (!Add(line, index, std::string(value))) {
                return false;
            }
        }
        return true;
    }

    // JSON: an object whose keys are indices and whose values are strings.
    bool ParseJson()
    {
        SkipSpace();
        if (!Expect('{')) {
            return false;
        }
        SkipSpace();
        if (Peek() == '}') {
            ++position;
            return End();
        }
        for (;;) {
            SkipSpace();
            // Taken before the key and value are read, so that a bad or repeated index is reported
            // at its key even when the value stands on a later line.
            const size_t keyLine = line;
            std::string key;
            if (!ReadString(&key)) {
                return false;
            }
            SkipSpace();
            if (!Expect(':')) {
                return false;
            }
            SkipSpace();
            std::string value;
            if (!ReadString(&value)) {
                return false;
            }
            if (!Add(keyLine, key, std::move(value))) {
                return false;
            }
            SkipSpace();
            // After a comma the loop demands another key, so a trailing comma as in {"1": "a",}
            // fails at the closing brace.
            if (Peek() == ',') {
                ++position;
                continue;
            }
            if (!Expect('}')) {
                return false;
            }
            return End();
        }
    }

    std::map<uint8_t, std::string> strings;

private:
    // Gives a NUL at the end of the text, so callers can compare without a bounds check of their
    // own.
    char Peek() const { return position < text.size() ? text[position] : '\0'; }

    void SkipSpace()
    {
        while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
            if (text[position] == '\n') {
                ++line;
            }
            ++position;
        }
    }

    // Consumes the character only if it matches. On a mismatch the position stays put, which lets
    // the message tell a wrong character from the end of the text.
    bool Expect(char c)
    {
        if (Peek() != c) {
            return Fail(line, std::string("JSON: expected '") + c + "'" +
                                  (position < text.size() ? "" : " before the end of the file"));
        }
        ++position;
        return true;
    }

    bool End()
    {
        SkipSpace();
        if (position != text.size()) {
            return Fail(line, "JSON: text after the closing brace");
        }
        return true;
    }

    // Appends one code point as one to four UTF-8 bytes, with six bits in each continuation byte.
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Surrogates must be joined or refused
    // before the call, as ReadString does.
    static void AppendUtf8(std::string& out, uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool ReadHex4(uint32_t* code)
    {
        if (text.size() - position < 4) {
            return Fail(line, "JSON: \\u needs four hex digits");
        }
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[position++];
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return Fail(line, "JSON: \\u needs four hex digits");
            }
            *code = *code * 16 + static_cast<uint32_t>(std::stoul(std::string(1, c), nullptr, 16));
        }
        return true;
    }

    // Appends to *out rather than replacing it, so callers pass an empty string. Keys come through
    // here as well, so escapes work in them too.
    bool ReadString(std::string* out)
    {
        if (!Expect('"')) {
            return false;
        }
        for (;;) {
            if (position >= text.size()) {
                return Fail(line, "JSON: unterminated string");
            }
            const char c = text[position++];
            if (c == '"') {
                return true;
            }
            // Refusing raw line breaks also keeps the line count right, since SkipSpace is the one
            // place that counts them.
            if (c == '\n') {
                return Fail(line, "JSON: line break inside a string");
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (position >= text.size()) {
                return Fail(line, "JSON: unterminated string");
            }
            const char escape = text[position++];
            switch (escape) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t code = 0;
                if (!ReadHex4(&code)) {
                    return false;
                }
                if (code >= 0xD800 && code < 0xDC00 && text.substr(position, 2) == "\\u") {
                    position += 2;
                    uint32_t low = 0;
                    if (!ReadHex4(&low)) {
                        return false;
                    }
                    if (low < 0xDC00 || low >= 0xE000) {
                        return Fail(line, "JSON: unpaired surrogate");
                    }
                    // Each half carries ten bits. For D83D DE00 this is 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xD800 && code < 0xE000) {
                    return Fail(line, "JSON: unpaired surrogate");
                }
                AppendUtf8(*out, code);
                break;
            }
            default:
                return Fail(line, std::string("JSON: unknown escape \\") + escape);
            }
        }
    }

    std::string_view text;
    const std::string& fileName;
    std::string* error;
    size_t position = 0;
    // Used by the JSON reader; ParseLines counts with a local variable of the same name.
    size_t line = 1;
};

}  // namespace

std::optional<std::map<uint8_t, std::string>> ParseStringsText(std::string_view text,
                                                                const std::string& fileName,
                                                                std::string* error)
{
    StringsParser parser(text, fileName, error);
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    // An opening brace can't begin a valid "index: text" line, so it settles the notation.
    const bool json = first < text.size() && text[first] == '{';
    if (!(json ? parser.ParseJson() : parser.ParseLines())) {
        return std::nullopt;
    }
    return std::move(parser.strings);
}

}  // namespace cbsim
