// Text inputs: the encoding, the format told by content, and the outputs of
// usb-devices, the debugfs devices file and lsusb -t recognised.
#include "text_formats.h"

#include "descriptor_bytes.h"

#include <regex>
#include <set>
#include <sstream>

namespace cbsim {
namespace {

// Decides whether input bytes are text, decodes them and hands the text to the importer for its
// format. TextOf and DecodeText deal with byte order marks; the first refuses binary data, the
// second falls back to the raw bytes. ImportText then tests the formats in a fixed order: lsusb
// -v, summaries of other tools, C arrays, hex dump, and lsusb text again as the last resort.
// Summaries can't be imported, so RecogniseOtherTools answers them with an error that spells out
// the commands to run instead.
bool LooksLikeText(std::string_view data)
{
    size_t control = 0;
    for (unsigned char byte : data) {
        if (byte == 0) {
            return false;
        }
        if (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') {
            ++control;
        }
    }
    // Allows one control character per hundred bytes: 3 in 300 pass, 4 don't. Empty data counts as
    // text.
    return control * 100 <= data.size();
}

std::string Utf16Text(const Bytes& data, bool bigEndian)
{
    std::u16string units;
    // Starts after the two bytes of the byte order mark. An odd byte at the end is dropped.
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
        units.push_back(bigEndian ? char16_t(data[i] << 8 | data[i + 1])
                                  : char16_t(data[i] | data[i + 1] << 8));
    }
    return Utf8FromUtf16(units);
}

// Splits at newlines and removes one carriage return per line, so files with Windows line ends
// match the same patterns. A final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// The devices of usb-devices or the debugfs file: "T:" lines give the bus
// and device number, "P:" lines the IDs. Root hubs are left out.
std::string DeviceLetterList(const std::vector<std::string>& lines)
{
    static const std::regex topology(R"(^T:\s+Bus=\s*(\d{1,6})\b.*Dev#=\s*(\d{1,6})\b)");
    static const std::regex product(R"(^P:\s+Vendor=([0-9a-fA-F]{4})\s+ProdID=([0-9a-fA-F]{4}))");
    std::string list;
    unsigned bus = 0, device = 0;
    size_t shown = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (line.size() > 1024) {
            continue;
        }
        if (std::regex_search(line, match, topology)) {
            // Bus and device number stay set until the next "T:" line, so the "P:" line that
            // follows is listed with them.
            bus = unsigned(std::stoul(match[1].str()));
            device = unsigned(std::stoul(match[2].str()));
        } else if (std::regex_search(line, match, product)) {
            const std::string id = match[1].str() + ":" + match[2].str();
            if (match[1].str() == "1d6b" || shown >= 8) {
                continue;  // a root hub of the Linux Foundation
            }
            ++shown;
            char place[32];
            // lsusb -s takes bus:device, here padded as in 001:004. With at most six digits each,
            // the text fits the buffer.
            std::snprintf(place, sizeof place, "%03u:%03u", bus, device);
            list += "\n  " + id + " (bus " + std::to_string(bus) + ", device " +
                    std::to_string(device) + "): lsusb -v -s " + place + " > device.txt";
        }
    }
    return list;
}

}  // namespace

// Gives UTF-8 text without its byte order mark, or nothing for binary data. UTF-16 has to be
// decoded before the check, since its ASCII characters contain zero bytes that LooksLikeText would
// refuse.
std::optional<std::string> TextOf(const Bytes& data)
{
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        std::string text = Utf16Text(data, false);
        return LooksLikeText(text) ? std::optional<std::string>(text) : std::nullopt;
    }
    if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        std::string text = Utf16Text(data, true);
        return LooksLikeText(text) ? std::optional<std::string>(text) : std::nullopt;
    }
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    if (!LooksLikeText(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

// For callers that need some text in any case: data that TextOf refuses comes back byte for byte.
std::string DecodeText(const Bytes& data)
{
    std::optional<std::string> text = TextOf(data);
    return text ? *text : std::string(data.begin(), data.end());
}

// Returns a complete error message, or an empty string when the text is from none of these tools.
std::string RecogniseOtherTools(const std::string& text, const std::string& fileName)
{
    const std::vector<std::string> lines = Lines(text);
    bool topology = false, deviceLine = false, bandwidth = false, tree = false;
    static const std::regex treeRoot(R"(^/:\s+Bus \d+\.Port \d+: Dev \d+)");
    static const std::regex treeBranch(R"(^\s*\|__ Port \d+: Dev \d+)");
    for (const std::string& line : lines) {
        if (line.size() > 1024) {
            continue;  // no line of these tools is that long
        }
        // rfind with position 0 tests for a prefix without searching the rest of the line.
        topology = topology || line.rfind("T:  Bus=", 0) == 0;
        deviceLine = deviceLine || line.rfind("D:  Ver=", 0) == 0;
        bandwidth = bandwidth || line.rfind("B:  Alloc=", 0) == 0;
        tree = tree || std::regex_search(line, treeRoot) || std::regex_search(line, treeBranch);
    }
    const std::string need =
        " It lacks the class-specific descriptors by which the driver divides a device. Run, "
        "as root (so that lsusb reads the strings),";
    // Both line types are required, so a stray "T:" line in other text isn't enough. The "B:"
    // bandwidth lines then tell the debugfs file from usb-devices.
    if (topology && deviceLine) {
        const std::string list = DeviceLetterList(lines);
        return fileName + ": this is " +
               (bandwidth ? std::string("the debugfs file /sys/kernel/debug/usb/devices")
                          : std::string("the output of usb-devices")) +
               ", a summary of each device's descriptors." + need +
               (list.empty() ? std::string(" lsusb -v -d VID:PID > device.txt") : list) +
               "\nand pass that file with --device, or pass the device's sysfs folder "
               "(/sys/bus/usb/devices/<bus>-<port>).";
    }
    if (tree) {
        static const std::regex bus(R"(Bus (\d{1,6})\.)");
        static const std::regex dev(R"(Port \d+: Dev (\d{1,6})\b)");
        std::string list;
        // lsusb -t prints a line per interface, so a device can appear several times; the set
        // lists it once. The size is tested after the insertion, so the eighth device is still
        // listed and the ninth isn't.
        std::set<std::pair<unsigned, unsigned>> seen;
        unsigned current = 0;
        for (const std::string& line : lines) {
            std::smatch match;
            if (line.size() > 1024) {
                continue;
            }
            // A root line sets the bus for the branches below it. After "/:  Bus 02.Port 1: Dev
            // 1", the branch "|__ Port 3: Dev 4" gives 002:004.
            if (std::regex_search(line, match, treeRoot) && std::regex_search(line, match, bus)) {
                current = unsigned(std::stoul(match[1].str()));
                continue;
            }
            if (std::regex_search(line, match, treeBranch) && std::regex_search(line, match, dev)) {
                const unsigned device = unsigned(std::stoul(match[1].str()));
                if (seen.insert({current, device}).second && seen.size() <= 8) {
                    char place[32];
                    std::snprintf(place, sizeof place, "%03u:%03u", current, device);
                    list += "\n  lsusb -v -s " + std::string(place) + " > device.txt";
                }
            }
        }
        return fileName + ": this is the tree of lsusb -t, which names ports, interfaces and "
                          "drivers but holds no descriptors." +
               need + (list.empty() ? std::string(" lsusb -v > all.txt") : list) +
               "\nand pass that file with --device.";
    }
    return {};
}

ImportResult ImportText(const std::string& text, const std::string& fileName,
                        const ImportOptions& options)
{
    for (const std::string& line : Lines(text)) {
        size_t start = line.find_first_not_of(" \t");
        // The whole line after its indentation must match. Finding it settles the format before
        // the other checks run.
        if (start != std::string::npos && line.compare(start, std::string::npos, "Device Descriptor:") == 0) {
            return ImportLsusbText(text, fileName, options.pick, options.approximate);
        }
    }
    const std::string other = RecogniseOtherTools(text, fileName);
    if (!other.empty()) {
        return ImportResult::Failure(other);
    }
    const bool arrays = LooksLikeCArrays(text);
    // C arrays take precedence, so at most one of the two flags is set.
    const bool dump = !arrays && LooksLikeHexDump(text);
    // Both formats hold a single device, so a pick is refused rather than silently ignored.
    if ((arrays || dump) && !options.pick.text.empty()) {
        return ImportResult::Failure(fileName + ": --pick applies to lsusb text and captures; this "
                                                "file holds the descriptor bytes of one device");
    }
    if (arrays) {
        std::vector<ByteRun> runs;
        const std::string error = ParseCArrays(text, fileName, runs);
        if (!error.empty()) {
            return ImportResult::Failure(error);
        }
        return ImportDescriptorRuns(runs, fileName, "these C arrays", true);
    }
    if (dump) {
        ByteRun run;
        const std::string error = ParseHexDump(text, fileName, run);
        if (!error.empty()) {
            return ImportResult::Failure(error);
        }
        return ImportDescriptorRuns({run}, fileName, "this hex dump", false);
    }
    ImportResult result = ImportLsusbText(text, fileName, options.pick, options.approximate);
    // Depends on the exact start of ImportLsusbText's message. If that wording changes, the hint
    // about the other formats disappears without an error.
    if (!result.device && result.error.rfind(fileName + ": no device in this text", 0) == 0) {
        result.error += "; nor is it a hex dump or C arrays of descriptor bytes (--help lists the "
                        "formats read)";
    }
    return result;
}

}  // namespace cbsim
