// Runs of descriptor bytes sorted by type into a device: the device
// descriptor, the configurations whole (wTotalLength bytes each), the string
// descriptors in the order of their indexes. Every step stays inside the run.
#include "descriptor_bytes.h"

#include <cstdio>
#include <regex>

namespace cbsim {
namespace {

// Two hex digits for messages, so 5 prints as "05". The mask keeps the output at two digits, well
// within the buffer.
std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// "array name (line 12)" or "the dump".
std::string Named(const ByteRun& run)
{
    return run.name.empty() ? std::string("the dump") : run.name;
}

// One descriptor, or one whole configuration, cut out of a run. Bytes and lines run in parallel:
// lines[i] is the source line of bytes[i], and line is that of the first byte.
struct Piece {
    Bytes bytes;
    std::vector<size_t> lines;
    size_t line = 0;
};

// Copies the range without checking it. The caller must have made sure that length is at least 1
// and that from + length stays within the run, and run.lines must be as long as run.bytes.
Piece Take(const ByteRun& run, size_t from, size_t length)
{
    Piece piece;
    piece.bytes.assign(run.bytes.begin() + from, run.bytes.begin() + from + length);
    piece.lines.assign(run.lines.begin() + from, run.lines.begin() + from + length);
    piece.line = run.lines[from];
    return piece;
}

}  // namespace

// Works in three stages: cuts the runs into pieces by type, joins the device descriptor and the
// configurations into the sysfs layout for DescriptorSet to check, then decodes the strings. With
// skipOthers, a run that does not look like a descriptor is noted and passed over; without it,
// every run must begin with a device descriptor. Once a run is accepted, any malformed byte in it
// fails the whole import.
ImportResult ImportDescriptorRuns(const std::vector<ByteRun>& runs, const std::string& fileName,
                                  const std::string& format, bool skipOthers)
{
    ImportedDevice device;
    device.source = fileName;
    std::optional<Piece> deviceDescriptor;
    std::vector<Piece> configurations;
    std::vector<Piece> strings;
    auto at = [&](size_t line) { return fileName + ":" + std::to_string(line) + ": "; };

    for (const ByteRun& run : runs) {
        const Bytes& b = run.bytes;
        // Judged by the first two bytes alone. A run starting 04 03 counts as a string descriptor
        // if it has at least 4 bytes. The size test comes first because an empty or one-byte run
        // has no type to read.
        const bool known = b.size() >= 2 && ((b[0] == 18 && b[1] == USB_DEVICE_DESCRIPTOR_TYPE) ||
                                             (b[0] == 9 && b[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE) ||
                                             (b[1] == USB_STRING_DESCRIPTOR_TYPE && b[0] >= 2 &&
                                              b[0] <= b.size()));
        const bool startsWithDevice = b.size() >= 2 && b[0] == 18 && b[1] == USB_DEVICE_DESCRIPTOR_TYPE;
        if (!known || (!skipOthers && !startsWithDevice)) {
            if (skipOthers) {
                device.notes.push_back("line " + std::to_string(run.line) + ": " + Named(run) +
                                       " is no device, configuration or string descriptor; skipped");
                continue;
            }
            return ImportResult::Failure(
                at(run.line) + Named(run) + " does not start with a device descriptor (12 01, "
                "the first bytes of the sysfs descriptors file)" +
                (b.size() >= 2 ? " but with " + Hex2(b[0]) + " " + Hex2(b[1]) : std::string()));
        }
        // A run may hold several descriptors back to back. Each branch moves p past what it took,
        // and by at least 2 bytes, so the loop ends.
        size_t p = 0;
        while (p < b.size()) {
            const size_t line = run.lines[p];
            // Two bytes are needed to read the length and the type.
            if (b.size() - p < 2) {
                return ImportResult::Failure(at(line) + "a stray byte at the end of " + Named(run));
            }
            const size_t length = b[p];
            const uint8_t type = b[p + 1];
            const size_t left = b.size() - p;
            // A length of 0 would leave p where it is and loop forever; 1 would not even cover the
            // type byte.
            if (length < 2) {
                return ImportResult::Failure(at(line) + "a descriptor of bLength " +
                                             std::to_string(length) + " in " + Named(run) +
                                             " (at least 2)");
            }
            if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
                if (length != 18 || left < 18) {
                    return ImportResult::Failure(at(line) + "the device descriptor in " + Named(run) +
                                                 " has bLength " + std::to_string(length) + " and " +
                                                 std::to_string(std::min<size_t>(left, 18)) +
                                                 " bytes; it has 18");
                }
                // The import describes one device, so a second descriptor is refused even if it
                // comes from another run.
                if (deviceDescriptor) {
                    return ImportResult::Failure(at(line) + "a second device descriptor (the first "
                                                 "is at line " +
                                                 std::to_string(deviceDescriptor->line) + ")");
                }
                deviceDescriptor = Take(run, p, 18);
                p += 18;
            } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                // wTotalLength and bConfigurationValue are read next, so the nine bytes of the
                // header must be there.
                if (length < 9 || left < 9) {
                    return ImportResult::Failure(at(line) + "the configuration descriptor in " +
                                                 Named(run) + " is cut short: " +
                                                 std::to_string(std::min(left, length)) + " of 9 bytes");
                }
                // Little-endian: 09 02 20 00 gives 0x0020, so 32 bytes belong to this
                // configuration.
                const size_t total = b[p + 2] | b[p + 3] << 8;
                // The upper bound keeps Take inside the run, and the lower one keeps at least the
                // header itself. The interfaces and endpoints within total are carried along here
                // without being looked at.
                if (total < 9 || total > left) {
                    return ImportResult::Failure(
                        at(line) + "configuration descriptor " + std::to_string(configurations.size()) +
                        " (bConfigurationValue " + std::to_string(b[p + 5]) + ") has wTotalLength " +
                        std::to_string(total) + " but " + Named(run) + " holds " + std::to_string(left) +
                        " bytes from there");
                }
                configurations.push_back(Take(run, p, total));
                p += total;
            } else if (type == USB_STRING_DESCRIPTOR_TYPE) {
                if (length > left) {
                    return ImportResult::Failure(at(line) + "a string descriptor of bLength " +
                                                 std::to_string(length) + " with " +
                                                 std::to_string(left) + " bytes left in " + Named(run));
                }
                strings.push_back(Take(run, p, length));
                p += length;
            } else {
                // A wTotalLength that is too small ends up here. If it says 25 where the
                // configuration has 32 bytes, the walk resumes at byte 25 and may meet an endpoint
                // descriptor, type 0x05.
                return ImportResult::Failure(
                    at(line) + "a descriptor of type 0x" + Hex2(type) + " in " + Named(run) +
                    " outside any configuration (a device, configuration or string descriptor "
                    "was expected; the descriptors of a configuration count in its wTotalLength)");
            }
        }
    }

    if (!deviceDescriptor) {
        return ImportResult::Failure(fileName + ": no device descriptor (18 bytes starting 12 01) in " +
                                     format);
    }
    // Grows in step with device.sysfs, so that lines[n] is the source line of byte n. The device
    // descriptor goes first wherever it stood in the input; the configurations keep their order.
    std::vector<size_t> lines = deviceDescriptor->lines;
    device.sysfs = deviceDescriptor->bytes;
    for (const Piece& configuration : configurations) {
        device.sysfs.insert(device.sysfs.end(), configuration.bytes.begin(), configuration.bytes.end());
        lines.insert(lines.end(), configuration.lines.begin(), configuration.lines.end());
    }
    std::string problem;
    if (!simusb::DescriptorSet::FromSysfs(device.sysfs, &problem)) {
        // Messages name the byte of the sysfs layout; its line is more use.
        size_t line = deviceDescriptor->line;
        std::smatch match;
        if (std::regex_search(problem, match, std::regex(R"(^byte (\d+))"))) {
            // Byte 20 lies 2 bytes into the first configuration, so lines[20] points there. An
            // offset past the end falls back to the last line, and a message that names no byte
            // keeps the line of the device descriptor.
            const size_t offset = std::stoul(match[1].str());
            line = offset < lines.size() ? lines[offset] : lines.back();
        }
        return ImportResult::Failure(at(line) + problem);
    }

    // String descriptors by index in their order: the language list first.
    device.languageList = !strings.empty();
    // Starts at 1 because the first descriptor is the language list, not a text.
    for (size_t i = 1; i < strings.size(); ++i) {
        const Bytes& s = strings[i].bytes;
        std::u16string text;
        // Skips the length and type bytes, then reads little-endian UTF-16 units: 06 03 41 00 42
        // 00 gives "AB". An odd byte at the end is dropped.
        for (size_t k = 2; k + 1 < s.size(); k += 2) {
            text.push_back(char16_t(s[k] | s[k + 1] << 8));
        }
        // The key is 8 bits wide, so index 256 would wrap around to 0.
        if (i > 255) {
            return ImportResult::Failure(at(strings[i].line) + "more than 255 string descriptors");
        }
        device.strings[uint8_t(i)] = Utf8FromUtf16(text);
    }
    if (!strings.empty()) {
        const Bytes& languages = strings.front().bytes;
        // Only a note, not a failure: the texts are still usable. The size test guards the two
        // reads after it, since a descriptor of 2 bytes is accepted above.
        if (languages.size() < 4 || languages[2] != 0x09 || languages[3] != 0x04) {
            device.notes.push_back("line " + std::to_string(strings.front().line) +
                                   ": the first string descriptor, taken as the language list, does "
                                   "not list US English (0x0409) first; the strings are served as US "
                                   "English");
        }
        device.notes.push_back("string descriptors taken in their order as strings 0 (the language "
                               "list) to " + std::to_string(strings.size() - 1) +
                               "; --strings FILE gives texts by index");
    }
    ImportResult result;
    result.device = std::move(device);
    return result;
}

}  // namespace cbsim
