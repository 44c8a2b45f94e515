// Rebuilds descriptor bytes from the text `lsusb -v` prints.
//
// lsusb prints every descriptor as a header line ("Interface Descriptor:",
// "CDC Union:", "VideoStreaming Interface Descriptor:") followed by one line
// per field in byte order, named in the USB descriptor tables' notation, whose
// prefix gives the field's size (b 1, w 2, dw 4, bcd 2 in BCD, id 2, t 3,
// guid 16, i a string index). Explanation lines under a field ("Transfer Type
// Bulk", "(Bus Powered)") do not follow that notation and are skipped. The
// bytes of a descriptor are its fields in the order printed, followed by any
// "junk at descriptor end" bytes; where lsusb printed fields past bLength (it
// warns "Descriptor too short") the excess is dropped. Communications-class
// functional descriptors are printed without their three header bytes, which
// are put back from the header's name. Descriptors lsusb did not decode are
// printed as hex ("** UNRECOGNIZED:") and taken as they are.
#include "device_import.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

namespace cbsim {
namespace {

struct Line {
    size_t number = 0;
    size_t indent = 0;
    std::string text;  // without the indentation and trailing white space
};

struct DeviceText {
    size_t busLine = 0;
    unsigned bus = 0, device = 0;  // from the Bus line
    std::string busId;  // "0fce:d089" from the Bus line
    // lsusb said it could not open the device: it ran without the right to
    // read the device's strings.
    bool notOpened = false;
    std::string name;
    size_t descriptorLine = 0;
    std::vector<Line> lines;  // the indented lines under "Device Descriptor:"
};

enum class Kind {
    Device,
    Configuration,
    Standard,  // interface, interface association
    Endpoint,
    Communications,  // functional descriptor printed without its header
    Generic,         // class-specific, printed with bLength
    Raw,             // hex dump
    Ignored,         // a sub-section that is no descriptor (HID report items)
    Unknown,
};

struct Field {
    size_t line = 0;
    std::string name;  // as printed, index included: "bmaControls( 0)"
    std::string base;  // without the index
    bool indexed = false;
    std::string value;  // the rest of the line
};

struct Block {
    size_t line = 0;
    std::string header;
    Kind kind = Kind::Unknown;
    uint8_t subtype = 0;  // functional descriptor subtype
    std::vector<Field> fields;
    Bytes extra;  // junk at the end, hex dumps
    bool tooShort = false;
};

struct FunctionalName {
    const char* name;
    uint8_t subtype;
};

// Functional descriptor subtypes of the communications class, by the name
// lsusb prints after "CDC ".
constexpr FunctionalName FunctionalNames[] = {
    {"Header", 0x00},
    {"Call Management", 0x01},
    {"ACM", 0x02},
    {"Direct Line", 0x03},
    {"Telephone Ringer", 0x04},
    {"Telephone Call", 0x05},
    {"Union", 0x06},
    {"Country Selection", 0x07},
    {"Telephone Operational Modes", 0x08},
    {"USB Terminal", 0x09},
    {"Network Channel", 0x0A},
    {"Protocol Unit", 0x0B},
    {"Extension Unit", 0x0C},
    {"Multi-Channel", 0x0D},
    {"CAPI", 0x0E},
    {"Ethernet", 0x0F},
    {"ATM Networking", 0x10},
    {"WHCM", 0x11},
    {"MDLM", 0x12},
    {"MDLM detail", 0x13},
    {"Device Management", 0x14},
    {"OBEX", 0x15},
    {"Command Set", 0x16},
    {"Command Set Detail", 0x17},
    {"Telephone Control Model", 0x18},
    {"OBEX Service Identifier", 0x19},
    {"NCM", 0x1A},
    {"MBIM", 0x1B},
    {"MBIM Extended", 0x1C},
};

constexpr uint8_t ClassSpecificInterfaceType = 0x24;
constexpr uint8_t EndpointCompanionType = 0x30;

std::string Trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string Hex4(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04x", value & 0xFFFF);
    return buffer;
}

std::vector<Line> SplitLines(std::string_view text)
{
    std::vector<Line> lines;
    size_t number = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view raw = text.substr(start, end - start);
        ++number;
        size_t indent = 0;
        while (indent < raw.size() && (raw[indent] == ' ' || raw[indent] == '\t')) {
            indent += 1;
        }
        Line line;
        line.number = number;
        line.indent = indent;
        line.text = Trim(raw.substr(indent));
        if (!line.text.empty()) {
            lines.push_back(std::move(line));
        }
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    // Text pasted with a quote indentation: measure from the leftmost line.
    size_t margin = SIZE_MAX;
    for (const Line& line : lines) {
        margin = std::min(margin, line.indent);
    }
    for (Line& line : lines) {
        line.indent -= margin;
    }
    return lines;
}

// Sections of lsusb's output that do not describe a configuration.
bool IsSkippedSection(const std::string& text)
{
    static const char* const sections[] = {
        "Device Qualifier", "Binary Object Store", "Hub Descriptor", "Device Status",
        "Debug descriptor", "Other Speed Configuration",
    };
    for (const char* section : sections) {
        if (StartsWith(text, section)) {
            return true;
        }
    }
    return false;
}

// "Couldn't open device, some information will be missing" and its kin.
bool IsPermissionMessage(const std::string& text)
{
    static const char* const starts[] = {"Couldn't", "couldn't", "can't", "Can't", "cannot",
                                         "Cannot", "Unable", "unable"};
    for (const char* start : starts) {
        if (StartsWith(text, start)) {
            return true;
        }
    }
    return false;
}

const std::regex& BusLinePattern()
{
    static const std::regex pattern(
        R"(^Bus\s+(\d+)\s+Device\s+(\d+):\s+ID\s+([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\s*(.*)$)");
    return pattern;
}

const std::regex& FieldPattern()
{
    // A field name in the USB descriptor tables' notation, a few names lsusb spells
    // its own way, an optional "( 0)" or "[ 0]" index, then the value.
    static const std::regex pattern(
        R"(^([a-z]+[A-Z0-9][A-Za-z0-9_]*|MaxPower|MaxStreams|Mult|BaSourcePin)(\(\s*\d+\)|\[\s*\d+\])?\s+(\S.*)$)");
    return pattern;
}

std::vector<DeviceText> SplitDevices(const std::vector<Line>& lines)
{
    std::vector<DeviceText> devices;
    std::optional<DeviceText> announced;
    enum class Mode { Outside, InDevice, Skipping } mode = Mode::Outside;
    for (const Line& line : lines) {
        if (line.indent == 0) {
            std::smatch match;
            if (std::regex_match(line.text, match, BusLinePattern())) {
                DeviceText device;
                device.busLine = line.number;
                device.bus = unsigned(std::stoul(match[1].str().substr(0, 6)));
                device.device = unsigned(std::stoul(match[2].str().substr(0, 6)));
                device.busId = match[3].str() + ":" + match[4].str();
                device.name = Trim(match[5].str());
                announced = device;
                mode = Mode::Outside;
            } else if (line.text == "Device Descriptor:") {
                DeviceText device = announced ? *announced : DeviceText{};
                announced.reset();
                device.descriptorLine = line.number;
                devices.push_back(std::move(device));
                mode = Mode::InDevice;
            } else if (IsSkippedSection(line.text)) {
                mode = Mode::Skipping;
            } else if (IsPermissionMessage(line.text)) {
                if (announced && StartsWith(line.text, "Couldn't open device")) {
                    announced->notOpened = true;
                }
            } else {
                // A shell prompt or other text at the margin ends the device.
                mode = Mode::Outside;
            }
            continue;
        }
        if (mode == Mode::InDevice) {
            devices.back().lines.push_back(line);
        }
    }
    return devices;
}

std::optional<Bytes> ParseHexBytes(std::string_view text)
{
    Bytes bytes;
    std::istringstream stream{std::string(text)};
    std::string token;
    while (stream >> token) {
        if (token.size() > 2 || token.empty()) {
            return std::nullopt;
        }
        for (char c : token) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return bytes;
}

std::optional<uint64_t> ParseNumber(const std::string& token)
{
    if (token.empty()) {
        return std::nullopt;
    }
    int base = 10;
    size_t start = 0;
    if (StartsWith(token, "0x") || StartsWith(token, "0X")) {
        base = 16;
        start = 2;
    }
    if (start == token.size() || token.size() - start > 16) {
        return std::nullopt;
    }
    for (size_t i = start; i < token.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        if (base == 16 ? !std::isxdigit(c) : !std::isdigit(c)) {
            return std::nullopt;
        }
    }
    return std::stoull(token.substr(start), nullptr, base);
}

// "2.00" -> 0x0200: lsusb prints the two bytes of a BCD field as hex.
std::optional<uint64_t> ParseBcd(const std::string& token)
{
    const size_t dot = token.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= token.size() || dot > 2 ||
        token.size() - dot - 1 > 2) {
        return std::nullopt;
    }
    std::optional<uint64_t> high = ParseNumber("0x" + token.substr(0, dot));
    std::optional<uint64_t> low = ParseNumber("0x" + token.substr(dot + 1));
    if (!high || !low) {
        return std::nullopt;
    }
    return (*high << 8) | *low;
}

std::string FirstToken(const std::string& value)
{
    const size_t end = value.find_first_of(" \t");
    return end == std::string::npos ? value : value.substr(0, end);
}

std::string AfterFirstToken(const std::string& value)
{
    const size_t end = value.find_first_of(" \t");
    return end == std::string::npos ? std::string() : Trim(value.substr(end));
}

void AppendLittleEndian(Bytes& out, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

size_t HexDigits(const std::string& token)
{
    if (!StartsWith(token, "0x") && !StartsWith(token, "0X")) {
        return 0;
    }
    return token.size() - 2;
}

// A rebuilt descriptor with the line it came from, for the mapping of byte
// offsets back to the text.
struct Piece {
    size_t line = 0;
    Bytes bytes;
};

class Rebuilder {
public:
    Rebuilder(const std::string& fileName, ImportedDevice& device)
        : fileName(fileName), device(device)
    {
    }

    // Fails with a message naming the line.
    bool Fail(size_t line, const std::string& message)
    {
        if (error.empty()) {
            error = fileName + ":" + std::to_string(line) + ": " + message;
        }
        return false;
    }

    void Note(size_t line, const std::string& message)
    {
        device.notes.push_back("line " + std::to_string(line) + ": " + message);
    }

    bool EmitFields(const Block& block, const std::vector<const Field*>& fields, Bytes& out)
    {
        size_t controlSize = 0;
        for (const Field* field : fields) {
            if (!EmitField(block, *field, controlSize, out)) {
                return false;
            }
            if (field->base == "bControlSize") {
                controlSize = out.back();
            }
        }
        return true;
    }

    bool EmitField(const Block& block, const Field& field, size_t controlSize, Bytes& out)
    {
        const std::string& base = field.base;
        const std::string token = FirstToken(field.value);
        auto bad = [&]() {
            return Fail(field.line, field.name + ": cannot read the value \"" + field.value + "\"");
        };

        if (base == "MaxPower") {
            // Printed in mA: units of 2 mA, or of 8 mA for a SuperSpeed device.
            if (!EndsWith(token, "mA")) {
                return bad();
            }
            std::optional<uint64_t> milliamps = ParseNumber(token.substr(0, token.size() - 2));
            const uint64_t unit = superSpeed ? 8 : 2;
            if (!milliamps || *milliamps / unit > 0xFF) {
                return bad();
            }
            if (*milliamps % unit != 0) {
                Note(field.line, "MaxPower " + token + " is not a multiple of " +
                                     std::to_string(unit) + " mA; rounded down");
            }
            out.push_back(static_cast<uint8_t>(*milliamps / unit));
            return true;
        }
        if (base == "bSlaveInterface") {
            std::istringstream stream(field.value);
            std::string each;
            while (stream >> each) {
                std::optional<uint64_t> number = ParseNumber(each);
                if (!number || *number > 0xFF) {
                    return bad();
                }
                out.push_back(static_cast<uint8_t>(*number));
            }
            return true;
        }
        if (!field.value.empty() && field.value[0] == '{') {
            std::string digits;
            for (char c : field.value) {
                if (c == '}') {
                    break;
                }
                if (std::isxdigit(static_cast<unsigned char>(c))) {
                    digits += c;
                }
            }
            if (digits.size() != 32) {
                return bad();
            }
            // lsusb prints a GUID's bytes in their order in the descriptor.
            for (size_t i = 0; i < 32; i += 2) {
                out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
            }
            return true;
        }
        if (base == "dwClockFrequency" && EndsWith(token, "MHz")) {
            const std::string number = token.substr(0, token.size() - 3);
            char* end = nullptr;
            const double megahertz = std::strtod(number.c_str(), &end);
            if (end == number.c_str() || *end != '\0' || megahertz < 0 || megahertz > 4294.0) {
                return bad();
            }
            AppendLittleEndian(out, static_cast<uint64_t>(std::llround(megahertz * 1e6)), 4);
            return true;
        }

        size_t size = 1;
        std::optional<uint64_t> value;
        if (StartsWith(base, "bcd")) {
            size = 2;
            value = ParseBcd(token);
        } else if (StartsWith(base, "bm")) {
            value = ParseNumber(token);
            const size_t digits = HexDigits(token);
            const bool controls = base == "bmControls" || base == "bmaControls";
            if (field.indexed) {
                // Arrays of control bitmaps are printed one byte a line unless
                // the value itself is wider.
                size = digits > 2 ? (digits + 1) / 2 : (digits == 0 && controlSize ? controlSize : 1);
            } else if (controls && controlSize > 0) {
                size = controlSize;
            } else if (digits > 4) {
                size = 4;
            } else if (digits > 2) {
                size = 2;
            }
        } else if (StartsWith(base, "guid")) {
            return bad();  // a GUID is printed in braces, handled above
        } else if (StartsWith(base, "dw")) {
            size = 4;
            value = ParseNumber(token);
        } else if (StartsWith(base, "id") || (base[0] == 'w')) {
            size = 2;
            value = ParseNumber(token);
        } else if (base[0] == 't') {
            size = 3;  // audio sampling frequencies
            value = ParseNumber(token);
        } else {
            value = ParseNumber(token);
        }
        if (!value) {
            return bad();
        }
        if (size < 8 && *value >> (8 * size) != 0) {
            return Fail(field.line, field.name + ": " + token + " does not fit in " +
                                        std::to_string(size) + (size == 1 ? " byte" : " bytes"));
        }
        if (base.size() >= 2 && base[0] == 'i' && std::isupper(static_cast<unsigned char>(base[1]))) {
            TakeString(field, static_cast<uint8_t>(*value));
        }
        (void)block;
        AppendLittleEndian(out, *value, size);
        return true;
    }

    // A string index with the text lsusb printed after it. No text (or lsusb's
    // "(??)" / "(error)") is a string the device did not return.
    void TakeString(const Field& field, uint8_t index)
    {
        if (index == 0) {
            return;
        }
        std::string text = AfterFirstToken(field.value);
        if (text == "(?\?)" || text == "(error)") {
            text.clear();
        }
        if (text.empty()) {
            if (device.strings.count(index) == 0 && stalled.insert(index).second) {
                device.stalledStrings.push_back(index);
            }
            return;
        }
        auto found = device.strings.find(index);
        if (found == device.strings.end()) {
            device.strings.emplace(index, text);
        } else if (found->second != text) {
            Note(field.line, "string " + std::to_string(index) + " printed as \"" + text +
                                 "\" here and \"" + found->second + "\" before; the first is kept");
        }
    }

    // Fits what was printed to the bLength printed. Returns false on a hard
    // error; a descriptor printed short is recorded in `incomplete`, and with
    // `approximate` filled up with zeros so that the walk stays in step.
    bool FitToLength(const Block& block, Bytes& bytes)
    {
        const size_t declared = bytes.empty() ? 0 : bytes[0];
        if (declared < 2) {
            return Fail(block.line, block.header + " bLength " + std::to_string(declared) +
                                        " (at least 2)");
        }
        if (bytes.size() > declared) {
            if (!block.tooShort) {
                Note(block.line, block.header + " fields printed past bLength " +
                                     std::to_string(declared) + "; the excess is dropped");
            }
            bytes.resize(declared);
        } else if (bytes.size() < declared) {
            incomplete.push_back("line " + std::to_string(block.line) + " (" + block.header +
                                 " " + std::to_string(declared - bytes.size()) + " of " +
                                 std::to_string(declared) + " bytes not printed)");
            padded.push_back(approximate ? declared - bytes.size() : 0);
            if (approximate) {
                bytes.resize(declared, 0);
            }
        }
        return true;
    }

    bool Rebuild(const Block& block, std::vector<Piece>& pieces)
    {
        std::vector<const Field*> fields;
        std::vector<const Field*> companion;
        for (const Field& field : block.fields) {
            if (block.kind == Kind::Endpoint &&
                (field.base == "bMaxBurst" || field.base == "MaxStreams" || field.base == "Mult")) {
                companion.push_back(&field);
            } else {
                fields.push_back(&field);
            }
        }
        Piece piece;
        piece.line = block.line;
        switch (block.kind) {
        case Kind::Ignored:
            return true;
        case Kind::Unknown:
            incomplete.push_back("line " + std::to_string(block.line) + " (\"" + block.header +
                                 "\", which this importer cannot rebuild)");
            padded.push_back(0);
            return true;
        case Kind::Raw:
            piece.bytes = block.extra;
            if (piece.bytes.empty() || piece.bytes[0] != piece.bytes.size()) {
                Note(block.line, "the hex dump holds " + std::to_string(piece.bytes.size()) +
                                     " bytes, its first byte (bLength) says " +
                                     std::to_string(piece.bytes.empty() ? 0 : piece.bytes[0]));
            }
            break;
        case Kind::Communications: {
            Bytes body;
            if (!EmitFields(block, fields, body)) {
                return false;
            }
            body.insert(body.end(), block.extra.begin(), block.extra.end());
            if (body.size() + 3 > 0xFF) {
                return Fail(block.line, block.header + " is longer than 255 bytes");
            }
            piece.bytes = {static_cast<uint8_t>(body.size() + 3), ClassSpecificInterfaceType,
                           block.subtype};
            piece.bytes.insert(piece.bytes.end(), body.begin(), body.end());
            break;
        }
        default:
            if (fields.empty() || fields.front()->base != "bLength") {
                incomplete.push_back("line " + std::to_string(block.line) + " (" + block.header +
                                     " printed without bLength)");
                padded.push_back(0);
                return true;
            }
            if (!EmitFields(block, fields, piece.bytes)) {
                return false;
            }
            piece.bytes.insert(piece.bytes.end(), block.extra.begin(), block.extra.end());
            if (!FitToLength(block, piece.bytes)) {
                return false;
            }
            break;
        }
        pieces.push_back(std::move(piece));

        if (!companion.empty()) {
            // lsusb shows the SuperSpeed endpoint companion only through these
            // lines; wBytesPerInterval is not among them.
            Piece extra;
            extra.line = companion.front()->line;
            extra.bytes = {6, EndpointCompanionType, 0, 0, 0, 0};
            for (const Field* field : companion) {
                std::optional<uint64_t> value = ParseNumber(FirstToken(field->value));
                if (!value || *value > 0xFFFF) {
                    return Fail(field->line, field->name + ": cannot read the value \"" +
                                                 field->value + "\"");
                }
                if (field->base == "bMaxBurst" && *value <= 15) {
                    extra.bytes[2] = static_cast<uint8_t>(*value);
                } else if (field->base == "MaxStreams" && *value >= 1) {
                    uint8_t exponent = 0;
                    while ((1u << exponent) < *value && exponent < 16) {
                        ++exponent;
                    }
                    extra.bytes[3] = exponent;
                } else if (field->base == "Mult" && *value >= 1 && *value <= 3) {
                    extra.bytes[3] = static_cast<uint8_t>(*value - 1);
                } else {
                    return Fail(field->line, field->name + " " + field->value + " is out of range");
                }
            }
            Note(extra.line, "SuperSpeed endpoint companion rebuilt from the lines printed; "
                             "wBytesPerInterval was not printed and is taken as 0");
            pieces.push_back(std::move(extra));
        }
        return true;
    }

    const std::string& fileName;
    ImportedDevice& device;
    std::string error;
    std::set<uint8_t> stalled;
    bool superSpeed = false;
    bool approximate = false;
    std::vector<std::string> incomplete;  // of the configuration being rebuilt
    std::vector<size_t> padded;           // for each: the zeros put in its place (0: none)
};

Kind KindOfHeader(const std::string& header, uint8_t* subtype)
{
    if (header == "Configuration Descriptor") {
        return Kind::Configuration;
    }
    if (header == "Interface Descriptor" || header == "Interface Association") {
        return Kind::Standard;
    }
    if (header == "Endpoint Descriptor") {
        return Kind::Endpoint;
    }
    if (StartsWith(header, "CDC ")) {
        const std::string name = header.substr(4);
        for (const FunctionalName& entry : FunctionalNames) {
            if (name == entry.name) {
                *subtype = entry.subtype;
                return Kind::Communications;
            }
        }
        return Kind::Unknown;
    }
    if (StartsWith(header, "Report Descriptor")) {
        return Kind::Ignored;
    }
    if (EndsWith(header, "Descriptor")) {
        return Kind::Generic;
    }
    return Kind::Unknown;
}

// A line holding a descriptor lsusb could not decode: "** UNRECOGNIZED:  05
// 24 00 10 01", "INVALID CDC (Union): 04 24 06 00".
bool IsHexDump(const std::string& text, Bytes* bytes)
{
    if (text.find("UNRECOGNIZED") == std::string::npos && !StartsWith(text, "INVALID")) {
        return false;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::optional<Bytes> parsed = ParseHexBytes(text.substr(colon + 1));
    if (!parsed || parsed->empty()) {
        return false;
    }
    *bytes = std::move(*parsed);
    return true;
}

bool ParseBlocks(const DeviceText& text, Rebuilder& rebuilder, std::vector<Block>& blocks)
{
    Block device;
    device.line = text.descriptorLine;
    device.header = "Device Descriptor";
    device.kind = Kind::Device;
    blocks.push_back(device);
    for (const Line& line : text.lines) {
        Block& current = blocks.back();
        const std::string& t = line.text;
        Bytes dump;
        if (t == "Warning: Descriptor too short") {
            current.tooShort = true;
            continue;
        }
        if (StartsWith(t, "junk at descriptor end:") || StartsWith(t, "Invalid desc subtype:")) {
            std::optional<Bytes> bytes = ParseHexBytes(t.substr(t.find(':') + 1));
            if (!bytes) {
                return rebuilder.Fail(line.number, "cannot read the bytes of \"" + t + "\"");
            }
            current.extra.insert(current.extra.end(), bytes->begin(), bytes->end());
            continue;
        }
        if (IsHexDump(t, &dump)) {
            Block raw;
            raw.line = line.number;
            raw.header = "hex dump";
            raw.kind = Kind::Raw;
            raw.extra = std::move(dump);
            blocks.push_back(std::move(raw));
            continue;
        }
        std::smatch match;
        if (std::regex_match(t, match, FieldPattern())) {
            if (current.kind == Kind::Ignored) {
                continue;
            }
            Field field;
            field.line = line.number;
            field.base = match[1].str();
            field.indexed = match[2].matched;
            field.name = field.base + match[2].str();
            field.value = Trim(match[3].str());
            current.fields.push_back(std::move(field));
            continue;
        }
        if (EndsWith(t, ":") || StartsWith(t, "Report Descriptor")) {
            Block block;
            block.line = line.number;
            block.header = EndsWith(t, ":") ? t.substr(0, t.size() - 1) : t;
            block.kind = KindOfHeader(block.header, &block.subtype);
            blocks.push_back(std::move(block));
            continue;
        }
        // Explanations of the field above ("Transfer Type  Bulk").
    }
    return true;
}

const Field* FindField(const Block& block, const std::string& name)
{
    for (const Field& field : block.fields) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

// The error for a configuration that does not add up.
std::string NotAddingUp(const std::string& fileName, size_t line, unsigned value, size_t declared,
                        size_t printed, const std::vector<std::string>& incomplete)
{
    std::string message = fileName + ":" + std::to_string(line) + ": configuration " +
                           std::to_string(value) + " (bConfigurationValue " + std::to_string(value) +
                           "): wTotalLength is " + std::to_string(declared) +
                           " but the descriptors lsusb printed add up to " + std::to_string(printed) +
                           " bytes (";
    if (printed <= declared) {
        message += std::to_string(declared - printed) + " bytes missing";
    } else {
        message += std::to_string(printed - declared) + " bytes too many";
    }
    message += ")";
    if (!incomplete.empty()) {
        message += "; not rebuilt:";
        for (const std::string& each : incomplete) {
            message += " " + each + ";";
        }
        message.pop_back();
    }
    message +=
        ". lsusb does not print every byte of every descriptor. The sysfs descriptors file of the "
        "same device (/sys/bus/usb/devices/<bus>-<port>/descriptors) holds the exact bytes: "
        "pass it with --device (and its strings with --strings). Or run with --approximate: "
        "the bytes rebuilt are then taken as the configuration, and the children they make "
        "are marked approximate.";
    return message;
}

ImportResult RebuildDevice(const DeviceText& text, const std::string& fileName,
                           const std::string& source, bool approximate)
{
    ImportedDevice device;
    device.source = source;
    Rebuilder rebuilder(fileName, device);
    rebuilder.approximate = approximate;
    std::vector<Block> blocks;
    if (!ParseBlocks(text, rebuilder, blocks)) {
        return ImportResult::Failure(rebuilder.error);
    }

    const Field* bcdUsb = FindField(blocks.front(), "bcdUSB");
    if (bcdUsb) {
        std::optional<uint64_t> version = ParseBcd(FirstToken(bcdUsb->value));
        rebuilder.superSpeed = version && *version >= 0x0300;
    }

    std::vector<Piece> pieces;
    if (!rebuilder.Rebuild(blocks.front(), pieces)) {
        return ImportResult::Failure(rebuilder.error);
    }
    if (!rebuilder.incomplete.empty() || pieces.front().bytes.size() != 18 ||
        pieces.front().bytes[1] != 1) {
        return ImportResult::Failure(fileName + ":" + std::to_string(text.descriptorLine) +
                                     ": the device descriptor lsusb printed is not 18 bytes of "
                                     "type 1");
    }

    // One run of pieces per configuration.
    struct Missing {
        std::string what;
        size_t padded;  // zeros put in its place; 0 when its size is unknown
        std::optional<uint8_t> interface;  // the interface it belongs to
    };
    struct ConfigurationText {
        const Block* block;
        std::vector<Piece> pieces;
        std::vector<Missing> incomplete;
        std::optional<uint8_t> interface;  // the interface being rebuilt
    };
    std::vector<ConfigurationText> configurations;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        if (block.kind == Kind::Configuration) {
            configurations.push_back({&block, {}, {}, std::nullopt});
        } else if (configurations.empty()) {
            if (block.kind == Kind::Ignored) {
                continue;
            }
            return ImportResult::Failure(fileName + ":" + std::to_string(block.line) + ": " +
                                         block.header + " before any configuration descriptor");
        }
        rebuilder.incomplete.clear();
        rebuilder.padded.clear();
        if (block.header == "Interface Descriptor") {
            if (const Field* number = FindField(block, "bInterfaceNumber")) {
                std::optional<uint64_t> value = ParseNumber(FirstToken(number->value));
                if (value && *value <= 0xFF) {
                    configurations.back().interface = uint8_t(*value);
                }
            }
        }
        if (!rebuilder.Rebuild(block, configurations.back().pieces)) {
            return ImportResult::Failure(rebuilder.error);
        }
        // Without its own bytes first, the configuration's header would be
        // read from whatever descriptor follows.
        if (block.kind == Kind::Configuration &&
            (configurations.back().pieces.empty() ||
             configurations.back().pieces.front().bytes.size() < 9)) {
            return ImportResult::Failure(fileName + ":" + std::to_string(block.line) +
                                         ": the configuration descriptor is not printed whole");
        }
        for (size_t k = 0; k < rebuilder.incomplete.size(); ++k) {
            configurations.back().incomplete.push_back(
                {rebuilder.incomplete[k], k < rebuilder.padded.size() ? rebuilder.padded[k] : 0,
                 configurations.back().interface});
        }
    }

    const uint8_t declaredCount = pieces.front().bytes[17];
    if (configurations.empty()) {
        return ImportResult::Failure(fileName + ":" + std::to_string(text.descriptorLine) +
                                     ": the device has no configuration descriptor in the text");
    }
    if (configurations.size() != declaredCount) {
        return ImportResult::Failure(
            fileName + ":" + std::to_string(text.descriptorLine) +
            ": bNumConfigurations is " + std::to_string(declaredCount) + " but lsusb printed " +
            std::to_string(configurations.size()) + " configuration descriptors");
    }

    for (size_t c = 0; c < configurations.size(); ++c) {
        ConfigurationText& configuration = configurations[c];
        Bytes& header = configuration.pieces.front().bytes;
        size_t printed = 0;
        size_t zeros = 0;
        for (const Piece& piece : configuration.pieces) {
            printed += piece.bytes.size();
        }
        std::vector<std::string> incomplete;
        for (const Missing& missing : configuration.incomplete) {
            incomplete.push_back(missing.what);
            zeros += missing.padded;
        }
        const size_t declared = header[2] | (header[3] << 8);
        if (printed == declared && configuration.incomplete.empty()) {
            pieces.insert(pieces.end(), configuration.pieces.begin(), configuration.pieces.end());
            continue;
        }
        if (!approximate) {
            return ImportResult::Failure(NotAddingUp(fileName, configuration.block->line, header[5],
                                                     declared, printed - zeros, incomplete));
        }
        if (printed > 0xFFFF) {
            return ImportResult::Failure(fileName + ":" + std::to_string(configuration.block->line) +
                                         ": the descriptors rebuilt add up to more than 65535 bytes");
        }
        // Taken as rebuilt: wTotalLength becomes what was rebuilt, and the
        // interfaces the gaps belong to are those that may differ.
        ImportedDevice::Approximation approximation;
        approximation.configuration = c;
        approximation.value = header[5];
        std::set<uint8_t> interfaces;
        bool unplaced = false;
        std::string places;
        for (const Missing& missing : configuration.incomplete) {
            if (!missing.interface) {
                unplaced = true;
            } else {
                interfaces.insert(*missing.interface);
            }
            places += "; " + missing.what +
                      (missing.padded ? ", " + std::to_string(missing.padded) +
                                            (missing.padded == 1 ? " zero" : " zeros") + " put in"
                                      : "") +
                      (missing.interface ? ", interface " + std::to_string(*missing.interface) : "");
        }
        std::string detail = "wTotalLength " + std::to_string(declared) + ", " +
                             std::to_string(printed) + " bytes rebuilt";
        if (printed < declared) {
            detail += ": " + std::to_string(declared - printed) + " bytes missing";
        } else if (printed > declared) {
            detail += ": " + std::to_string(printed - declared) + " bytes more than declared";
        }
        const bool unknownGaps = std::any_of(configuration.incomplete.begin(),
                                             configuration.incomplete.end(),
                                             [](const Missing& missing) { return missing.padded == 0; });
        if (printed != declared && !unknownGaps) {
            // lsusb printed nothing in their place: they may be anywhere.
            unplaced = true;
            detail += ", their place unknown";
        }
        detail += places;
        if (!unplaced) {
            approximation.interfaces.assign(interfaces.begin(), interfaces.end());
        }
        approximation.detail = detail;
        header[2] = uint8_t(printed);
        header[3] = uint8_t(printed >> 8);
        device.notes.push_back("line " + std::to_string(configuration.block->line) +
                               ": configuration " + std::to_string(c) + " (bConfigurationValue " +
                               std::to_string(header[5]) + ") taken as rebuilt (--approximate): " +
                               detail);
        std::string which = "every interface";
        if (!approximation.interfaces.empty()) {
            which = "interfaces";
            for (uint8_t number : approximation.interfaces) {
                which += " " + std::to_string(number);
            }
        }
        device.warnings.push_back(source + ": configuration " + std::to_string(c) +
                                  " (bConfigurationValue " + std::to_string(header[5]) +
                                  ") is approximate: " + detail.substr(0, detail.find(';')) +
                                  "; the children made of " + which +
                                  " may differ from the device's, and are marked approximate.");
        device.approximations.push_back(std::move(approximation));
        pieces.insert(pieces.end(), configuration.pieces.begin(), configuration.pieces.end());
    }

    std::vector<std::pair<size_t, size_t>> offsets;  // byte offset, line
    for (const Piece& piece : pieces) {
        offsets.emplace_back(device.sysfs.size(), piece.line);
        device.sysfs.insert(device.sysfs.end(), piece.bytes.begin(), piece.bytes.end());
    }

    // The rebuilt bytes go through the same checks as a sysfs file; a failure
    // is reported at the line of the descriptor that holds the offset.
    std::string problem;
    if (!simusb::DescriptorSet::FromSysfs(device.sysfs, &problem)) {
        size_t line = text.descriptorLine;
        std::smatch match;
        if (std::regex_search(problem, match, std::regex(R"(^byte (\d+))"))) {
            const size_t offset = std::stoul(match[1].str());
            for (const auto& [start, number] : offsets) {
                if (start <= offset) {
                    line = number;
                }
            }
        }
        return ImportResult::Failure(fileName + ":" + std::to_string(line) +
                                     ": the descriptors rebuilt from the text are inconsistent (" +
                                     problem + ")");
    }
    device.languageList = true;
    std::sort(device.stalledStrings.begin(), device.stalledStrings.end());
    // Without the right to open the device lsusb prints string indexes
    // without their texts: those strings are unknown, not stalled.
    if (!device.stalledStrings.empty() && (text.notOpened || device.strings.empty())) {
        device.unknownStrings = std::move(device.stalledStrings);
        device.stalledStrings.clear();
        device.unknownReason = "not read by lsusb";
        device.unknownAdvice =
            std::string(text.notOpened ? "lsusb said \"Couldn't open device\": "
                                       : "lsusb printed no string's text: ") +
            "it reads a device's strings only with the right to open the device, which needs "
            "root. Run sudo lsusb -v for the texts.";
    }
    ImportResult result;
    result.device = std::move(device);
    return result;
}

// "0fce:d089" of a device: its idVendor and idProduct lines, else its Bus line.
std::string DeviceId(const DeviceText& device)
{
    std::string vendor, product;
    for (const Line& line : device.lines) {
        if (StartsWith(line.text, "idVendor")) {
            vendor = FirstToken(Trim(line.text.substr(8)));
        } else if (StartsWith(line.text, "idProduct")) {
            product = FirstToken(Trim(line.text.substr(9)));
        }
    }
    std::optional<uint64_t> v = ParseNumber(vendor);
    std::optional<uint64_t> p = ParseNumber(product);
    if (v && p) {
        return Hex4(static_cast<unsigned>(*v)) + ":" + Hex4(static_cast<unsigned>(*p));
    }
    std::string id = device.busId;
    for (char& c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

std::string DeviceList(const std::vector<DeviceText>& devices)
{
    std::string list;
    for (size_t i = 0; i < devices.size(); ++i) {
        list += "\n  " + std::to_string(i + 1) + "  " + DeviceId(devices[i]);
        if (!devices[i].name.empty()) {
            list += "  " + devices[i].name;
        }
        list += "  (line " + std::to_string(devices[i].busLine ? devices[i].busLine
                                                               : devices[i].descriptorLine) +
                ")";
    }
    return list;
}

}  // namespace

ImportResult ImportLsusbText(std::string_view text, const std::string& fileName,
                             const DevicePick& pick, bool approximate)
{
    const std::vector<Line> lines = SplitLines(text);
    const std::vector<DeviceText> devices = SplitDevices(lines);
    if (devices.empty()) {
        bool shortList = false;
        for (const Line& line : lines) {
            shortList = shortList || std::regex_match(line.text, BusLinePattern());
        }
        return ImportResult::Failure(
            fileName + ": no device in this text: there is no \"Device Descriptor:\" line" +
            (shortList ? " (this looks like the short list of plain lsusb; use the output of "
                         "lsusb -v)"
                       : " (expected the output of lsusb -v)"));
    }

    size_t chosen = 0;
    const std::string& wanted = pick.text;
    if (wanted.empty()) {
        if (devices.size() > 1) {
            return ImportResult::Failure(fileName + ": the text describes " +
                                         std::to_string(devices.size()) +
                                         " devices; choose one with --pick N or --pick VID:PID:" +
                                         DeviceList(devices));
        }
    } else if (ParsePick(pick).kind == ParsedPick::Kind::BusDevice) {
        const ParsedPick place = ParsePick(pick);
        std::vector<size_t> matches;
        for (size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].busLine != 0 && devices[i].bus == place.bus &&
                devices[i].device == place.device) {
                matches.push_back(i);
            }
        }
        if (matches.size() != 1) {
            return ImportResult::Failure(fileName + ": --pick " + wanted + " matches " +
                                         (matches.empty() ? std::string("no device")
                                                          : std::to_string(matches.size()) + " devices") +
                                         " by its Bus and Device numbers; the text describes:" +
                                         DeviceList(devices));
        }
        chosen = matches.front();
    } else if (wanted.find(':') == std::string::npos) {
        std::optional<uint64_t> index = ParseNumber(wanted);
        if (!index || *index < 1 || *index > devices.size()) {
            return ImportResult::Failure(fileName + ": --pick " + wanted + " matches no device; " +
                                         "the text describes " + std::to_string(devices.size()) +
                                         (devices.size() == 1 ? " device:" : " devices:") +
                                         DeviceList(devices));
        }
        chosen = *index - 1;
    } else {
        std::string lower = wanted;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::vector<size_t> matches;
        for (size_t i = 0; i < devices.size(); ++i) {
            if (DeviceId(devices[i]) == lower) {
                matches.push_back(i);
            }
        }
        if (matches.empty()) {
            return ImportResult::Failure(fileName + ": --pick " + wanted +
                                         " matches no device; the text describes:" +
                                         DeviceList(devices));
        }
        if (matches.size() > 1) {
            return ImportResult::Failure(fileName + ": --pick " + wanted + " matches " +
                                         std::to_string(matches.size()) +
                                         " devices; choose one with --pick N:" +
                                         DeviceList(devices));
        }
        chosen = matches.front();
    }

    std::string source = fileName;
    if (devices.size() > 1) {
        source += ", device " + std::to_string(chosen + 1) + " (" + DeviceId(devices[chosen]) + ")";
    }
    return RebuildDevice(devices[chosen], fileName, source, approximate);
}

}  // namespace cbsim
