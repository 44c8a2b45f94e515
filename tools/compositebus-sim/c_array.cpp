// C and C++ array initializers of byte values, as firmware sources hold
// their descriptors: `const uint8_t device_desc[] = { 0x12, 0x01, ... };`,
// std::array with one or two levels of braces, xxd -i output. Comments,
// preprocessor lines, strings and everything that is not an array
// initializer are passed over; arrays of wider elements or of strings are
// skipped; in the others only hexadecimal and decimal literals are read, and
// a macro or an expression is refused with its line.
#include "descriptor_bytes.h"

#include <cctype>
#include <regex>
#include <set>

namespace cbsim {
namespace {

// One lexical unit of the source. Text keeps its quotes and covers both string and character
// literals; Punctuation is a single character, so "::" arrives as two tokens. `line` is where the
// token starts, counted from 1, and ends up in the error messages.
struct Token {
    enum class Kind { Identifier, Number, Punctuation, Text } kind;
    std::string text;
    size_t line;
};

// Turns the source into tokens for ParseCArrays, dropping whitespace, comments and directives but
// keeping the line count right across them. It holds references, so both strings must outlive it,
// and its position is not reset, so one object serves one Run.
class Lexer {
public:
    Lexer(const std::string& text, const std::string& fileName) : text(text), fileName(fileName) {}

    // The tokens, or a message.
    std::string Run(std::vector<Token>& tokens)
    {
        // True while nothing but whitespace has been met since the last newline, which is what
        // makes a '#' the start of a directive. A '#' later in a line becomes plain punctuation.
        bool lineStart = true;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\n') {
                ++line;
                ++at;
                lineStart = true;
                continue;
            }
            // The cast matters: bytes above 0x7F may be negative as char, and passing a negative
            // value other than EOF to the <cctype> functions is undefined.
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
                continue;
            }
            if (c == '#' && lineStart) {
                SkipDirective();
                continue;
            }
            lineStart = false;
            if (text.compare(at, 2, "//") == 0) {
                while (at < text.size() && text[at] != '\n') {
                    ++at;
                }
                continue;
            }
            if (text.compare(at, 2, "/*") == 0) {
                const size_t opened = line;
                const size_t end = text.find("*/", at + 2);
                if (end == std::string::npos) {
                    return fileName + ":" + std::to_string(opened) +
                           ": the comment opened here is never closed";
                }
                // The jump to the end of the comment bypasses the newline branch above, so the
                // newlines inside are counted here; otherwise later messages would name too low a
                // line.
                for (size_t i = at; i < end; ++i) {
                    line += text[i] == '\n' ? 1 : 0;
                }
                at = end + 2;
                continue;
            }
            if (c == '"' || c == '\'') {
                const size_t start = at;
                const size_t startLine = line;
                ++at;
                // A backslash takes the next character with it, so \" does not end the literal. A
                // newline does end it, so a lone apostrophe or quote costs at most the rest of its
                // line.
                while (at < text.size() && text[at] != c && text[at] != '\n') {
                    at += text[at] == '\\' ? 2 : 1;
                }
                // Steps over the closing quote. A backslash as the last character of the file
                // pushes `at` past the end, hence the clamp.
                at = std::min(at + 1, text.size());
                tokens.push_back({Token::Kind::Text, text.substr(start, at - start), startLine});
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                const size_t start = at;
                while (at < text.size() &&
                       (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) {
                    ++at;
                }
                tokens.push_back({Token::Kind::Identifier, text.substr(start, at - start), line});
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c))) {
                const size_t start = at;
                // Takes in suffixes, digit separators and stray letters, so that 0x12u or 1'000
                // stays one token and LiteralValue judges it whole instead of seeing a
                // valid-looking first part.
                while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) ||
                                            text[at] == '_' || text[at] == '.' || text[at] == '\'')) {
                    ++at;
                }
                tokens.push_back({Token::Kind::Number, text.substr(start, at - start), line});
                continue;
            }
            tokens.push_back({Token::Kind::Punctuation, std::string(1, c), line});
            ++at;
        }
        return {};
    }

private:
    // Skips to the end of a directive, following backslash continuations, so braces and brackets
    // in a macro body never reach the parser. It stops on the final newline without consuming it:
    // Run then counts the line and sets lineStart again.
    void SkipDirective()
    {
        while (at < text.size() && text[at] != '\n') {
            if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\n') {
                ++line;
                at += 2;
                continue;
            }
            ++at;
        }
    }

    const std::string& text;
    const std::string& fileName;
    size_t at = 0;
    size_t line = 1;
};

// Element types wider than a byte, and so not descriptor bytes.
bool IsWideType(const std::string& word)
{
    // Compared with whole identifiers, so "unsigned short" is caught through "short". A match
    // makes ParseCArrays skip the array silently instead of refusing the source.
    static const std::set<std::string> wide = {
        "uint16_t", "uint32_t", "uint64_t", "int16_t", "int32_t", "int64_t", "int", "short",
        "long", "float", "double", "wchar_t", "char16_t", "char32_t", "u16", "u32", "u64",
        "WORD", "DWORD", "USHORT", "ULONG", "UINT", "size_t", "uint16", "uint32", "__u16",
        "__u32", "__le16", "__le32", "bool"};
    return wide.count(word) != 0;
}

bool IsPunctuation(const Token& token, char c)
{
    return token.kind == Token::Kind::Punctuation && token.text.size() == 1 && token.text[0] == c;
}

// A literal's value, or a message saying what it is instead.
std::optional<unsigned long> LiteralValue(const std::string& literal, std::string* problem)
{
    // Group 1 is the digits without prefix and suffix: "0x12u" yields "12", read in base 16 as 18.
    static const std::regex hex(R"(^0[xX]([0-9a-fA-F]+)[uUlL]*$)");
    // A leading zero is accepted for "0" alone, so 010 falls through to the octal pattern and is
    // refused instead of being read as ten.
    static const std::regex decimal(R"(^(0|[1-9][0-9]*)[uUlL]*$)");
    static const std::regex octal(R"(^0[0-7]+[uUlL]*$)");
    std::smatch match;
    std::string digits;
    int base = 10;
    // Checked before any matching, which keeps the regular expressions off long input.
    if (literal.size() > 24) {
        *problem = "does not fit in a byte";
        return std::nullopt;
    }
    if (std::regex_match(literal, match, hex)) {
        digits = match[1].str();
        base = 16;
    } else if (std::regex_match(literal, match, decimal)) {
        digits = match[1].str();
    } else if (std::regex_match(literal, octal)) {
        *problem = "an octal literal; write it in hexadecimal or decimal";
        return std::nullopt;
    } else {
        *problem = "not a hexadecimal or decimal literal";
        return std::nullopt;
    }
    // Eight digits are at most 0xFFFFFFFF, which fits even a 32-bit unsigned long, so std::stoul
    // cannot throw for being out of range.
    if (digits.size() > 8) {
        *problem = "does not fit in a byte";
        return std::nullopt;
    }
    const unsigned long value = std::stoul(digits, nullptr, base);
    if (value > 0xFF) {
        *problem = "does not fit in a byte";
        return std::nullopt;
    }
    return value;
}

}  // namespace

// A quick guess from the raw text, with comments and strings not told apart from code. True does
// not promise that ParseCArrays finds bytes: `int x[] = {1};` passes here and yields no run there.
bool LooksLikeCArrays(const std::string& text)
{
    // "name[...] = {", "name[] {" or "array<...> name = {", scanned by hand:
    // a regular expression over a whole file recurses as deep as it is long.
    auto skipSpace = [&](size_t at) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        return at;
    };
    // The '=' is optional, which covers both `name[] = {` and `name[] {`.
    auto opensInitializer = [&](size_t at) {
        at = skipSpace(at);
        if (at < text.size() && text[at] == '=') {
            at = skipSpace(at + 1);
        }
        return at < text.size() && text[at] == '{';
    };
    for (size_t at = text.find(']'); at != std::string::npos; at = text.find(']', at + 1)) {
        if (opensInitializer(at + 1)) {
            return true;
        }
    }
    for (size_t at = text.find("array"); at != std::string::npos; at = text.find("array", at + 1)) {
        size_t p = skipSpace(at + 5);
        if (p >= text.size() || text[p] != '<') {
            continue;
        }
        const size_t close = text.find('>', p);
        if (close == std::string::npos || close - p > 200) {
            continue;
        }
        p = skipSpace(close + 1);
        const size_t name = p;
        while (p < text.size() && (std::isalnum(static_cast<unsigned char>(text[p])) || text[p] == '_')) {
            ++p;
        }
        // A name is required, so an unnamed temporary such as `array<uint8_t, 2>{` does not count.
        if (p > name && opensInitializer(p)) {
            return true;
        }
    }
    return false;
}

// Appends one ByteRun per byte array and returns an empty string, or returns a message at the
// first thing it refuses; runs found before that stay in `runs`. Each '{' is classified by the
// tokens since the last statement boundary. An array initializer is consumed whole, while any
// other brace is entered, so arrays inside namespaces, classes and functions are found too.
std::string ParseCArrays(const std::string& text, const std::string& fileName,
                         std::vector<ByteRun>& runs)
{
    std::vector<Token> tokens;
    Lexer lexer(text, fileName);
    std::string error = lexer.Run(tokens);
    if (!error.empty()) {
        return error;
    }
    auto where = [&](const Token& token) { return fileName + ":" + std::to_string(token.line) + ": "; };

    size_t statement = 0;  // first token of the current statement
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (IsPunctuation(token, ';') || IsPunctuation(token, '}')) {
            // A closing brace ends a statement as well, so that words from a finished body, a wide
            // type for instance, do not count towards the next declaration.
            statement = i + 1;
            continue;
        }
        if (!IsPunctuation(token, '{')) {
            continue;
        }
        // The declaration before the brace: name[...] = {, name[] {, or
        // std::array<...> name = {.
        bool array = false, standardArray = false, wide = false;
        std::string name;
        for (size_t k = statement; k < i; ++k) {
            const Token& t = tokens[k];
            // The first bracket after an identifier gives the name; later ones are ignored, so
            // `buf[SIZES[0]]` is named buf. The test against `statement` keeps k - 1 within this
            // declaration.
            if (IsPunctuation(t, '[') && k > statement && tokens[k - 1].kind == Token::Kind::Identifier &&
                name.empty()) {
                array = true;
                name = tokens[k - 1].text;
            }
            if (t.kind == Token::Kind::Identifier && t.text == "array" && k + 1 < i &&
                IsPunctuation(tokens[k + 1], '<')) {
                standardArray = true;
            }
            if (t.kind == Token::Kind::Identifier && IsWideType(t.text)) {
                wide = true;
            }
            // `array` is already set once the name's bracket has passed, so a parenthesis in the
            // size, as in `buf[(4)]`, does no harm, while the star in `*list[]` comes earlier and
            // marks the array to be skipped.
            if (IsPunctuation(t, '(') || IsPunctuation(t, '*')) {
                // A function body or an array of pointers.
                wide = wide || !array;
            }
        }
        const Token& before = tokens[i - (i > 0 ? 1 : 0)];
        if (standardArray && !array) {
            // Searched backwards from the brace: in `std::array<uint8_t, 4> desc = {` the nearest
            // identifier is desc, not the element type.
            for (size_t k = i; k-- > statement;) {
                if (tokens[k].kind == Token::Kind::Identifier) {
                    name = tokens[k].text;
                    break;
                }
            }
        }
        // The token right before the brace decides. `= {` and `] {` open an initializer, and for
        // std::array so does `name {`; a function body follows ')' and does not.
        const bool initializer = i > statement && (IsPunctuation(before, '=') || IsPunctuation(before, ']') ||
                                                   (standardArray && before.kind == Token::Kind::Identifier));
        // Not an array: scanning goes on inside the brace, with its contents as a fresh statement.
        if (!(array || standardArray) || !initializer) {
            statement = i + 1;
            continue;
        }
        // The elements up to the matching brace.
        size_t depth = 0;
        size_t end = i;
        // Starts on the opening brace itself, so depth is 1 after the first step and returns to 0
        // at its match. Braces within literals cannot upset the count, being part of Text tokens.
        for (; end < tokens.size(); ++end) {
            if (IsPunctuation(tokens[end], '{')) {
                ++depth;
            } else if (IsPunctuation(tokens[end], '}') && --depth == 0) {
                break;
            }
        }
        if (end == tokens.size()) {
            return where(token) + "the initializer of " + name + " opened here is never closed";
        }
        size_t first = i + 1;
        size_t last = end;  // one past the elements
        if (first < last && IsPunctuation(tokens[first], '{')) {
            // std::array's second level of braces; anything deeper is an
            // array of arrays or structures.
            size_t inner = first;
            size_t innerDepth = 0;
            for (; inner < last; ++inner) {
                if (IsPunctuation(tokens[inner], '{')) {
                    ++innerDepth;
                } else if (IsPunctuation(tokens[inner], '}') && --innerDepth == 0) {
                    break;
                }
            }
            // True if the inner braces hold everything, give or take a trailing comma: {{1, 2}}
            // and {{1, 2},} pass, {{1}, {2}} does not. A third level can pass too, and is then
            // refused in the element loop because '{' is not a number.
            const bool single = inner + 1 == last || (inner + 2 == last && IsPunctuation(tokens[inner + 1], ','));
            if (!standardArray || !single) {
                // Tested before refusing, so a nested table of wider elements is skipped and does
                // not fail the whole source.
                if (wide) {
                    i = end;
                    statement = end + 1;
                    continue;
                }
                return where(tokens[first]) + "the initializer of " + name +
                       " holds braces within braces: only flat arrays of byte values are read";
            }
            first = first + 1;
            last = inner;
        }
        // The first element alone decides. A literal in quotes further on, after a number, is an
        // error instead.
        const bool strings = first < last && tokens[first].kind == Token::Kind::Text;
        if (wide || strings) {
            i = end;
            statement = end + 1;
            continue;
        }
        ByteRun run;
        run.name = name;
        run.line = token.line;
        // Values and commas must alternate. A trailing comma leaves this true at the end, which is
        // accepted, and an empty initializer gives a run without bytes; `1,,2` is refused at the
        // second comma.
        bool expectValue = true;
        for (size_t k = first; k < last; ++k) {
            const Token& element = tokens[k];
            if (IsPunctuation(element, ',')) {
                if (expectValue) {
                    return where(element) + "an empty element in the initializer of " + name;
                }
                expectValue = true;
                continue;
            }
            // Two tokens without a comma between them: in `0x10 | 1` the 0x10 has been stored and
            // the '|' is refused here. A leading sign, as in `-1`, fails the number test below.
            if (!expectValue) {
                return where(element) + "\"" + element.text + "\" in the initializer of " + name +
                       " is part of an expression; only hexadecimal and decimal literals are read";
            }
            if (element.kind == Token::Kind::Text) {
                return where(element) + element.text + " in the initializer of " + name +
                       " is a character or string literal; only hexadecimal and decimal "
                       "literals are read";
            }
            if (element.kind != Token::Kind::Number) {
                return where(element) + "\"" + element.text + "\" in the initializer of " + name +
                       " is a macro or an expression; only hexadecimal and decimal literals are "
                       "read. Replace it with its value (gcc -E shows the source with macros "
                       "expanded), or give the bytes as a hex dump";
            }
            std::string problem;
            const std::optional<unsigned long> value = LiteralValue(element.text, &problem);
            if (!value) {
                return where(element) + element.text + " in the initializer of " + name + ": " +
                       problem;
            }
            run.bytes.push_back(uint8_t(*value));
            // Kept in step with `bytes`: lines[n] is the source line of bytes[n].
            run.lines.push_back(element.line);
            expectValue = false;
        }
        runs.push_back(std::move(run));
        // Leaves i on the closing brace, so the loop's increment moves past the whole initializer.
        i = end;
        statement = end + 1;
    }
    // Also reached when the source has arrays but all were skipped as wide or as strings. The test
    // is on the caller's vector, so runs already in it count.
    if (runs.empty()) {
        return fileName + ": no array initializer of byte values in this source";
    }
    return {};
}

}  // namespace cbsim
