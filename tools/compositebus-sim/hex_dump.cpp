// Hex dumps of descriptor bytes, the format told by the first line: xxd
// ("00000000: 1201 0002 ...  ascii"), hexdump -C ("00000000  12 01 ...
// |ascii|", with "*" for repeated lines and the length on the last line), od
// -tx1 with or without its octal offsets, and plain hex (bytes apart, or run
// together as xxd -p prints them). Words of 16 bits (hexdump without -C, od
// -x) are refused: their byte order is the machine's.
#include "descriptor_bytes.h"

#include <cctype>
#include <optional>
#include <regex>
#include <sstream>

namespace cbsim {
namespace {

// Words is recognised only so that DumpReader::Read can refuse it with advice on dumping bytes;
// left out, some such lines would pass for plain hex. OdOffsets is od with its offsets, while od
// -An output has none and counts as Plain.
enum class Layout { Xxd, HexdumpC, OdOffsets, Plain, Words };

// The number counts from 1 with blank lines included, so messages and ByteRun's lines point at the
// line an editor shows.
struct DumpLine {
    size_t number = 0;
    std::string text;
};

// The second group is everything after the colon and one white-space character, hex and characters
// together; Read separates those two. Each of these patterns is a local static, compiled on its
// first use.
const std::regex& XxdLine()
{
    static const std::regex pattern(R"(^([0-9a-fA-F]{4,16}):\s(.*)$)");
    return pattern;
}
// Bytes must stand apart as pairs of digits, which keeps 16-bit groups out. The character column
// between bars is optional.
const std::regex& HexdumpLine()
{
    static const std::regex pattern(R"(^([0-9a-fA-F]{7,16})((?:\s+[0-9a-fA-F]{2})+)\s*(\|.*)?$)");
    return pattern;
}
// Matches the closing line of hexdump -C and od. LayoutOf does not try it, so a first line such as
// "12010002" is plain hex of four bytes and not an offset.
const std::regex& OffsetOnly()
{
    static const std::regex pattern(R"(^([0-9a-fA-F]{7,16})\s*$)");
    return pattern;
}
// Any line that matches here matches HexdumpLine too, so LayoutOf has to try this pattern first
// and then judge by the width of the offset.
const std::regex& OdLine()
{
    static const std::regex pattern(R"(^([0-7]{7,16})((?:\s+[0-9a-fA-F]{2})+)\s*$)");
    return pattern;
}
// xxd prints groups of four digits as well, but the colon after its offset keeps its lines from
// matching.
const std::regex& WordsLine()
{
    static const std::regex pattern(R"(^[0-7]{7,16}(\s+[0-9a-fA-F]{4})+\s*$)");
    return pattern;
}

// The count of digits must be even, so that Append can cut the token into whole bytes: "1201"
// passes as two, "120" is refused.
bool IsHexToken(const std::string& token)
{
    if (token.empty() || token.size() % 2 != 0) {
        return false;
    }
    for (char c : token) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Plain hex: separators are white space, commas and colons; a token is one
// byte ("12", "0x12") or bytes run together ("120100").
std::optional<std::vector<std::string>> PlainTokens(const std::string& text)
{
    // Semicolons separate too. Text made of separators alone gives an empty list, not nullopt,
    // which is why LayoutOf also asks for at least one token.
    std::string spaced = text;
    for (char& c : spaced) {
        if (c == ',' || c == ':' || c == ';') {
            c = ' ';
        }
    }
    std::istringstream stream(spaced);
    std::vector<std::string> tokens;
    std::string token;
    while (stream >> token) {
        // A prefixed token has to be a single byte: "0x12" passes, "0x1201" makes the whole line
        // fail.
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            token = token.substr(2);
            if (token.size() != 2) {
                return std::nullopt;
            }
        }
        if (!IsHexToken(token)) {
            return std::nullopt;
        }
        tokens.push_back(token);
    }
    return tokens;
}

// Lines of the dumps with offsets are short; longer ones are kept from the
// regular expressions, whose recursion grows with the line.
constexpr size_t LongestOffsetLine = 1024;

// The order of the tests matters, because the layouts overlap. "00000000 1201 0002" would pass as
// plain hex if Words were not tried first, and the offset of an xxd line would be taken for data,
// since PlainTokens accepts colons. Plain therefore comes last.
std::optional<Layout> LayoutOf(const std::string& line)
{
    std::smatch match;
    if (line.size() > LongestOffsetLine) {
        std::optional<std::vector<std::string>> tokens = PlainTokens(line);
        return tokens && !tokens->empty() ? std::optional<Layout>(Layout::Plain) : std::nullopt;
    }
    if (std::regex_match(line, WordsLine())) {
        return Layout::Words;
    }
    // Seven digits tell od from hexdump -C, which prints eight: "0000020 12 01" starts at octal
    // 20, byte 16, while "00000020 12 01" starts at hex 20, byte 32.
    if (std::regex_match(line, match, OdLine()) && match[1].str().size() == 7) {
        return Layout::OdOffsets;
    }
    if (std::regex_match(line, HexdumpLine())) {
        return Layout::HexdumpC;
    }
    if (std::regex_match(line, match, XxdLine())) {
        return Layout::Xxd;
    }
    std::optional<std::vector<std::string>> tokens = PlainTokens(line);
    if (tokens && !tokens->empty()) {
        return Layout::Plain;
    }
    return std::nullopt;
}

const char* LayoutName(Layout layout)
{
    switch (layout) {
    case Layout::Xxd: return "xxd";
    case Layout::HexdumpC: return "hexdump -C";
    case Layout::OdOffsets: return "od -tx1";
    case Layout::Plain: return "plain hex";
    case Layout::Words: return "16-bit words";
    }
    return "?";
}

// Blanks at both ends go because the patterns are anchored at the first digit and od -An indents
// its lines. Blank lines are dropped but still counted.
std::vector<DumpLine> NonEmptyLines(const std::string& text)
{
    std::vector<DumpLine> lines;
    std::istringstream stream(text);
    std::string line;
    size_t number = 0;
    while (std::getline(stream, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            continue;
        }
        lines.push_back({number, line.substr(start)});
    }
    return lines;
}

// Reads one dump into the caller's ByteRun. Both members are references, so the file name and the
// run must outlive the reader. The run must arrive with no bytes, because Read reckons offsets
// from run.bytes.size() and nothing here clears it.
class DumpReader {
public:
    DumpReader(const std::string& fileName, ByteRun& run) : fileName(fileName), run(run) {}

    // Read returns this text as its result, and an empty string there means success.
    std::string Fail(size_t line, const std::string& message)
    {
        return fileName + ":" + std::to_string(line) + ": " + message;
    }

    // Keeps run.bytes and run.lines the same length, so that each byte has the number of the line
    // it came from. "1201" adds 0x12 and 0x01 with the same line.
    void Append(size_t line, const std::vector<std::string>& tokens)
    {
        for (const std::string& token : tokens) {
            for (size_t i = 0; i + 1 < token.size(); i += 2) {
                run.bytes.push_back(uint8_t(std::stoul(token.substr(i, 2), nullptr, 16)));
                run.lines.push_back(line);
            }
        }
    }

    // Settles the layout from the first line and holds every later line to it. The caller must
    // have checked that there is a first line and that LayoutOf knows it, since both are used here
    // unchecked. On an error the run keeps the bytes read before it.
    std::string Read(const std::vector<DumpLine>& lines)
    {
        const Layout layout = *LayoutOf(lines.front().text);
        run.line = lines.front().number;
        if (layout == Layout::Words) {
            return Fail(lines.front().number,
                        "16-bit words, as hexdump prints without -C and od -x: their byte order "
                        "is the machine's, not the descriptors'. Dump the bytes with hexdump -C, "
                        "xxd or od -An -tx1 -v");
        }
        // The first offset seen. Offsets count from here and not from zero, so a dump of the
        // middle of a file is accepted.
        std::optional<uint64_t> base;
        std::vector<std::string> previous;  // hexdump -C and od: repeated by "*"
        bool repeat = false;
        size_t repeatLine = 0;
        for (const DumpLine& line : lines) {
            const std::string mismatch = "not a line of " + std::string(LayoutName(layout)) +
                                         " output, as the dump's first line (" +
                                         std::to_string(lines.front().number) + ") is";
            if (line.text == "*") {
                if (layout == Layout::Plain) {
                    return Fail(line.number,
                                "\"*\" stands for repeated lines that od -An left out, and without "
                                "offsets their number is unknown: dump with od -An -tx1 -v");
                }
                if (layout == Layout::Xxd) {
                    return Fail(line.number, mismatch);
                }
                // Nothing can be filled in yet: only the offset on the next line tells how many
                // lines the "*" stands for.
                repeat = true;
                repeatLine = line.number;
                continue;
            }
            std::smatch match;
            std::vector<std::string> tokens;
            std::optional<uint64_t> offset;
            const int radix = layout == Layout::OdOffsets ? 8 : 16;
            // LayoutOf bounded only the first line, so the later ones need the same limit before
            // they reach a regular expression.
            if (layout != Layout::Plain && line.text.size() > LongestOffsetLine) {
                return Fail(line.number, mismatch);
            }
            if (layout == Layout::Xxd) {
                if (!std::regex_match(line.text, match, XxdLine())) {
                    return Fail(line.number, mismatch);
                }
                offset = std::stoull(match[1].str(), nullptr, 16);
                // The hex part ends where two spaces set off the characters.
                const std::string rest = match[2].str();
                // Without two spaces, find gives npos and the whole rest is taken as hex, as when
                // the characters were cut off.
                const std::string hex = rest.substr(0, rest.find("  "));
                std::istringstream stream(hex);
                std::string token;
                while (stream >> token) {
                    if (!IsHexToken(token)) {
                        return Fail(line.number, "\"" + token + "\" is not a group of hex bytes");
                    }
                    tokens.push_back(token);
                }
            } else if (layout == Layout::HexdumpC || layout == Layout::OdOffsets) {
                const std::regex& pattern = layout == Layout::HexdumpC ? HexdumpLine() : OdLine();
                if (std::regex_match(line.text, match, OffsetOnly())) {
                    // The closing line: the length of the data.
                    if (radix == 8 && match[1].str().find_first_of("89abcdefABCDEF") != std::string::npos) {
                        // stoull would stop at the first digit outside the radix and read
                        // "0000018" as 1 without complaint.
                        return Fail(line.number, "\"" + match[1].str() + "\" is not an octal offset");
                    }
                    offset = std::stoull(match[1].str(), nullptr, radix);
                } else if (std::regex_match(line.text, match, pattern)) {
                    offset = std::stoull(match[1].str(), nullptr, radix);
                    std::istringstream stream(match[2].str());
                    std::string token;
                    while (stream >> token) {
                        tokens.push_back(token);
                    }
                } else {
                    return Fail(line.number, mismatch);
                }
            } else {
                std::optional<std::vector<std::string>> plain = PlainTokens(line.text);
                if (!plain) {
                    return Fail(line.number, mismatch + " (hex bytes apart or run together)");
                }
                tokens = std::move(*plain);
            }
            // Each offset must equal the first one plus the bytes read so far: after 16 bytes from
            // 0x10 the next line must say 0x20. The closing line adds no bytes but passes the same
            // test, which finds a dump cut short before it.
            if (offset) {
                if (!base) {
                    base = *offset;
                }
                const uint64_t expected = *base + run.bytes.size();
                if (repeat) {
                    // "*": the previous line again until this offset.
                    const size_t width = previous.size();
                    // With 16 bytes on the previous line, expected 0x10 and the next offset 0x40,
                    // the gap is 0x30 and takes three copies. A gap of 0x38 is refused, as it
                    // would need half a line.
                    if (width == 0 || *offset < expected || (*offset - expected) % width != 0) {
                        return Fail(repeatLine, "\"*\" does not fill whole lines up to the offset "
                                                "on the next line");
                    }
                    // Tested before the fill, so that a huge offset in a few characters of text
                    // cannot make the loop below use up memory.
                    if (*offset - *base > MaximumInputSize) {
                        return Fail(line.number, "the offset runs past 16 MiB");
                    }
                    // The copies are booked to the line of the "*", the place in the dump where
                    // these bytes are stated.
                    while (*base + run.bytes.size() < *offset) {
                        Append(repeatLine, previous);
                    }
                    repeat = false;
                } else if (*offset != expected) {
                    return Fail(line.number, "the line starts at offset " + std::to_string(*offset) +
                                                 " where " + std::to_string(expected) +
                                                 " was expected: a line is missing or repeated");
                }
            } else if (repeat) {
                return Fail(repeatLine, mismatch);
            }
            Append(line.number, tokens);
            if (!tokens.empty()) {
                previous = tokens;
            }
        }
        // od -An aside, a "*" needs a later offset to be resolved; at the end of the text there is
        // none.
        if (repeat) {
            return Fail(repeatLine, "\"*\" on the last line: the length of the data is missing");
        }
        if (run.bytes.empty()) {
            return Fail(lines.front().number, "the dump holds no bytes");
        }
        return {};
    }

private:
    const std::string& fileName;
    ByteRun& run;
};

}  // namespace

// Judges by the first non-empty line alone, so text that passes may still be refused by
// ParseHexDump.
bool LooksLikeHexDump(const std::string& text)
{
    const std::vector<DumpLine> lines = NonEmptyLines(text);
    return !lines.empty() && LayoutOf(lines.front().text).has_value();
}

// Returns an empty string on success, otherwise the message. The test of the first line is
// repeated here because Read relies on it.
std::string ParseHexDump(const std::string& text, const std::string& fileName, ByteRun& run)
{
    const std::vector<DumpLine> lines = NonEmptyLines(text);
    if (lines.empty() || !LayoutOf(lines.front().text)) {
        return fileName + ": not a hex dump";
    }
    DumpReader reader(fileName, run);
    return reader.Read(lines);
}

}  // namespace cbsim
