// What the tool knows of a device before it is plugged into the simulated
// system: the bytes of Linux's sysfs `descriptors` file (the 18-byte device
// descriptor followed by every configuration descriptor whole) and the texts
// of its string descriptors. Read from that binary file, rebuilt from the text
// `lsusb -v` prints, or taken from the built-in sample.
#pragma once

#include "simusb/descriptor_set.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cbsim {

using Bytes = std::vector<uint8_t>;

// Files above this size are refused before they are read.
inline constexpr size_t MaximumInputSize = 16u * 1024u * 1024u;

struct ImportedDevice {
    Bytes sysfs;
    // String descriptors by index, UTF-8 text. An index missing here is a
    // string the device stalls.
    std::map<uint8_t, std::string> strings;
    // Indices that the source names but gives no text for (lsusb printed the
    // index alone): the device stalls them. Informational.
    std::vector<uint8_t> stalledStrings;
    // String 0 lists US English. Without it every string request stalls.
    bool languageList = true;
    // Where the device came from, for messages ("phone.txt, device 2").
    std::string source;
    // What had to be assumed while rebuilding, one line each.
    std::vector<std::string> notes;
};

// The outcome of every import step: a device, or a message naming the file
// and the line or byte offset.
struct ImportResult {
    std::optional<ImportedDevice> device;
    std::string error;

    static ImportResult Failure(std::string message)
    {
        ImportResult result;
        result.error = std::move(message);
        return result;
    }
};

// Which device of a multi-device lsusb listing to take: empty (there must be
// exactly one), "N" (1-based, in order of appearance) or "VID:PID" in hex.
struct DevicePick {
    std::string text;
};

// The sysfs layout, checked descriptor by descriptor; the message names the
// byte offset. `fileName` prefixes every message.
ImportResult ImportSysfs(const Bytes& data, const std::string& fileName);

// The text of `lsusb -v` for one or more devices.
ImportResult ImportLsusbText(std::string_view text, const std::string& fileName,
                             const DevicePick& pick);

// Reads `path`, detects the format from the content and imports it. With a
// non-empty `stringsPath` (sysfs layout only) the string texts come from that
// file; without it a sysfs device stalls every string request.
ImportResult ImportDeviceFile(const std::string& path, const DevicePick& pick,
                              const std::string& stringsPath);

// The strings file: lines `index: text` (blank lines and lines starting with
// '#' skipped) or a JSON object {"1": "text", ...}. Messages name the line.
std::optional<std::map<uint8_t, std::string>> ParseStringsText(std::string_view text,
                                                                const std::string& fileName,
                                                                std::string* error);

// Reads a whole file of at most MaximumInputSize bytes.
std::optional<Bytes> ReadInputFile(const std::string& path, std::string* error);

// A phone-like composite device used when no --device is given.
ImportedDevice SampleDevice();

// The simulated device's descriptor data: checked through the sysfs reader,
// then the language list and the strings.
std::optional<simusb::DescriptorSet> ToDescriptorSet(const ImportedDevice& device,
                                                     std::string* error);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);

}  // namespace cbsim
