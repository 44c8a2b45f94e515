// What the tool knows of a device before it is plugged into the simulated
// system: the bytes of Linux's sysfs `descriptors` file (the 18-byte device
// descriptor followed by every configuration descriptor whole) and the texts
// of its string descriptors. Read from that binary file, rebuilt from the text
// `lsusb -v` prints, or taken from the built-in sample.
#pragma once

#include "simusb/descriptor_set.h"

#include <cstdint>
#include <istream>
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
    // Indices whose text the source could not know (lsusb run without root, a
    // capture that holds no request for them): the simulated device stalls
    // them too, and the output calls them unknown, for the reason given
    // ("not read by lsusb").
    std::vector<uint8_t> unknownStrings;
    std::string unknownReason;
    std::string unknownAdvice;  // how to get them ("run sudo lsusb -v ...")
    // String 0 lists US English. Without it every string request stalls.
    bool languageList = true;
    // Where the device came from, for messages ("phone.txt, device 2").
    std::string source;
    // What had to be assumed while rebuilding, one line each.
    std::vector<std::string> notes;
    // What the user should know before trusting the run, one line each;
    // shown on standard error.
    std::vector<std::string> warnings;

    // A configuration rebuilt with bytes that the source left out (lsusb
    // text run with --approximate): its wTotalLength is what was rebuilt.
    struct Approximation {
        size_t configuration = 0;  // index
        uint8_t value = 0;         // bConfigurationValue
        // The interfaces whose descriptors may differ from the device's; empty
        // when the missing bytes cannot be placed (every interface may).
        std::vector<uint8_t> interfaces;
        std::string detail;  // how many bytes were missing where
    };
    std::vector<Approximation> approximations;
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

// Which device of a multi-device lsusb listing or capture to take: empty
// (there must be exactly one), "N" (1-based, in order of appearance),
// "VID:PID" in hex or "BUS:DEVICE" in decimal as lsusb writes them.
struct DevicePick {
    std::string text;
};

// What the import may do beyond reading the file.
struct ImportOptions {
    DevicePick pick;
    std::string stringsPath;   // --strings: texts by index, over those of the file
    bool approximate = false;  // --approximate: lsusb text that left bytes out is taken
};

// A pick parsed: which of the three forms, with its numbers.
struct ParsedPick {
    enum class Kind { None, Number, VendorProduct, BusDevice } kind = Kind::None;
    unsigned number = 0;               // Number
    uint16_t vendor = 0, product = 0;  // VendorProduct
    unsigned bus = 0, device = 0;      // BusDevice
};
ParsedPick ParsePick(const DevicePick& pick);

// The sysfs layout, checked descriptor by descriptor; the message names the
// byte offset. `fileName` prefixes every message.
ImportResult ImportSysfs(const Bytes& data, const std::string& fileName);

// The text of `lsusb -v` for one or more devices. With `approximate` a
// configuration that does not add up to its wTotalLength is taken as rebuilt.
ImportResult ImportLsusbText(std::string_view text, const std::string& fileName,
                             const DevicePick& pick, bool approximate = false);

// Reads `path` ("-": standard input), detects the format from the content
// and imports it: a sysfs device folder, the sysfs descriptors file, a pcap
// or pcapng capture, lsusb text, a hex dump or C array initializers of the
// descriptor bytes, with UTF-16 text decoded. With a non-empty `stringsPath`
// the texts of that file are laid over those of the device (a sysfs device
// without them stalls every string request).
ImportResult ImportDeviceFile(const std::string& path, const DevicePick& pick,
                              const std::string& stringsPath);
ImportResult ImportDevice(const std::string& path, const ImportOptions& options,
                          std::istream* standardInput = nullptr);

// The same for bytes already read, `fileName` naming them in messages.
ImportResult ImportDeviceData(const Bytes& data, const std::string& fileName,
                              const ImportOptions& options);

// The strings file: lines `index: text` (blank lines and lines starting with
// '#' skipped) or a JSON object {"1": "text", ...}. Messages name the line.
std::optional<std::map<uint8_t, std::string>> ParseStringsText(std::string_view text,
                                                                const std::string& fileName,
                                                                std::string* error);

// Reads a whole file of at most MaximumInputSize bytes.
std::optional<Bytes> ReadInputFile(const std::string& path, std::string* error);

// A phone-like composite device used when no --device is given.
ImportedDevice SampleDevice();

// Lays the texts of a strings file over the device's: known, stalled or
// unknown strings of those indexes become the file's texts.
bool ApplyStringsFile(ImportedDevice& device, const std::string& path, std::string* error);

// The warnings to show for the device: its own and one for unknown strings.
std::vector<std::string> WarningsOf(const ImportedDevice& device);

// The simulated device's descriptor data: checked through the sysfs reader,
// then the language list and the strings.
std::optional<simusb::DescriptorSet> ToDescriptorSet(const ImportedDevice& device,
                                                     std::string* error);

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace cbsim
