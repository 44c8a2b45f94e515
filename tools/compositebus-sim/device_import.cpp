// Reading a device file: the format is told by its content (see
// ImportDeviceData for the order), the sysfs layout is checked by the same
// reader the simulated device uses.
#include "device_import.h"

#include "capture_reader.h"
#include "text_formats.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

namespace cbsim {

// Parses the data only to have the layout checked. The parsed set is dropped and the raw bytes are
// kept, which ToDescriptorSet parses again.
ImportResult ImportSysfs(const Bytes& data, const std::string& fileName)
{
    std::string problem;
    if (!simusb::DescriptorSet::FromSysfs(data, &problem)) {
        return ImportResult::Failure(fileName + ": " + problem);
    }
    ImportedDevice device;
    device.sysfs = data;
    device.source = fileName;
    // While this is false, ToDescriptorSet removes the language list; ApplyStringsFile turns it
    // on.
    device.languageList = false;
    ImportResult result;
    result.device = std::move(device);
    return result;
}

// Tells three forms apart by the colon and the digit counts: "2" is a number, "1:4" a bus and
// device, "1d6b:0002" a vendor and product. Other text, or none, raises no error here; `parsed`
// comes back with its defaults.
ParsedPick ParsePick(const DevicePick& pick)
{
    ParsedPick parsed;
    const std::string& text = pick.text;
    const size_t colon = text.find(':');
    // Checking the characters first keeps std::stoul from throwing on text without digits and from
    // accepting a sign, spaces or a 0x prefix. The casts are needed because isdigit and isxdigit
    // are undefined for negative char values.
    auto digits = [](const std::string& part, bool hex) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    };
    if (text.empty()) {
        return parsed;
    }
    if (colon == std::string::npos) {
        // With six digits at most the value stays below 1000000, so the conversion cannot
        // overflow.
        if (digits(text, false) && text.size() <= 6) {
            parsed.kind = ParsedPick::Kind::Number;
            parsed.number = unsigned(std::stoul(text));
        }
        return parsed;
    }
    const std::string left = text.substr(0, colon);
    const std::string right = text.substr(colon + 1);
    // Four digits on both sides are read as hex even when they look decimal: 1234:5678 gives
    // vendor 0x1234. Bus and device have at most three digits, so the two forms cannot overlap.
    if (left.size() == 4 && right.size() == 4 && digits(left, true) && digits(right, true)) {
        parsed.kind = ParsedPick::Kind::VendorProduct;
        parsed.vendor = uint16_t(std::stoul(left, nullptr, 16));
        parsed.product = uint16_t(std::stoul(right, nullptr, 16));
    } else if (left.size() <= 3 && right.size() <= 3 && digits(left, false) && digits(right, false)) {
        parsed.kind = ParsedPick::Kind::BusDevice;
        parsed.bus = unsigned(std::stoul(left));
        parsed.device = unsigned(std::stoul(right));
    }
    return parsed;
}

namespace {

// Reads to the end of the input under a size limit that also works when the length is not known
// beforehand. On failure `error` is set and the bytes read so far are dropped.
std::optional<Bytes> ReadStream(std::istream& in, const std::string& name, std::string* error)
{
    Bytes data;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short, so gcount, not the buffer size, tells how many
        // bytes are new. The size is checked after each chunk, which cuts off an endless pipe
        // within 64 KiB past the limit.
        data.insert(data.end(), buffer, buffer + in.gcount());
        if (data.size() > MaximumInputSize) {
            *error = name + ": more than " + std::to_string(MaximumInputSize) +
                     " bytes (16 MiB); device files that large are refused";
            return std::nullopt;
        }
    }
    // Reaching the end of the input also ends the loop; the bad bit is what marks a real read
    // error.
    if (in.bad()) {
        *error = name + ": reading failed";
        return std::nullopt;
    }
    return data;
}

std::string IndexList(const std::vector<uint8_t>& indexes)
{
    std::string list;
    for (uint8_t index : indexes) {
        list += (list.empty() ? "" : ", ") + std::to_string(index);
    }
    return list;
}

}  // namespace

std::optional<Bytes> ReadInputFile(const std::string& path, std::string* error)
{
    // Asking for the status first lets a directory or an oversized file be refused before it is
    // opened.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        *error = path + ": is a directory, not a file";
        return std::nullopt;
    }
    // Only a regular file's size is judged here; a pipe passes and meets the limit in ReadStream.
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > MaximumInputSize) {
        *error = path + ": the file holds " + std::to_string(status.st_size) +
                 " bytes; device files above " + std::to_string(MaximumInputSize) +
                 " bytes (16 MiB) are refused";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot be opened: " + std::strerror(errno);
        return std::nullopt;
    }
    // Read at most one byte past the limit: a pipe does not tell its size.
    return ReadStream(file, path, error);
}

// Texts from the file replace those the device has under the same index, and its other strings
// remain. The device is changed only after reading and parsing have both succeeded, so a failure
// leaves it as it was.
bool ApplyStringsFile(ImportedDevice& device, const std::string& path, std::string* error)
{
    std::optional<Bytes> data = ReadInputFile(path, error);
    if (!data) {
        return false;
    }
    const std::string text = DecodeText(*data);
    std::optional<std::map<uint8_t, std::string>> strings = ParseStringsText(text, path, error);
    if (!strings) {
        return false;
    }
    auto drop = [](std::vector<uint8_t>& list, uint8_t index) {
        list.erase(std::remove(list.begin(), list.end(), index), list.end());
    };
    for (auto& [index, value] : *strings) {
        device.strings[index] = value;
        // A string that now has a text is neither stalled nor unknown; left in `unknownStrings`,
        // it would still be named by WarningsOf.
        drop(device.stalledStrings, index);
        drop(device.unknownStrings, index);
    }
    // Without this, ToDescriptorSet would return before setting a single string.
    device.languageList = true;
    return true;
}

// Adds the unknown strings, as they stand at the time of the call, to a copy of the stored
// warnings. Called before a strings file is applied, it would name strings which that file
// supplies.
std::vector<std::string> WarningsOf(const ImportedDevice& device)
{
    std::vector<std::string> warnings = device.warnings;
    if (!device.unknownStrings.empty()) {
        const bool one = device.unknownStrings.size() == 1;
        std::string warning = device.source + ": " + (one ? "string " : "strings ") +
                              IndexList(device.unknownStrings) + (one ? " is" : " are") +
                              " unknown (" + device.unknownReason + "); the simulated device " +
                              "stalls " + (one ? "it" : "them") +
                              ", and a child that would show " + (one ? "it" : "one") +
                              " gets the generic description.";
        if (!device.unknownAdvice.empty()) {
            warning += " " + device.unknownAdvice;
        }
        warning += " Texts can be given with --strings FILE.";
        warnings.push_back(warning);
    }
    return warnings;
}

namespace {

ImportResult WithStringsFile(ImportResult result, const ImportOptions& options)
{
    // A failed import passes through with its own message. In the other direction, a strings file
    // that cannot be used fails the whole import, even though the device itself was read.
    if (!result.device || options.stringsPath.empty()) {
        return result;
    }
    std::string error;
    if (!ApplyStringsFile(*result.device, options.stringsPath, &error)) {
        return ImportResult::Failure(error);
    }
    return result;
}

}  // namespace

ImportResult ImportDeviceData(const Bytes& raw, const std::string& fileName,
                              const ImportOptions& options)
{
    if (raw.empty()) {
        return ImportResult::Failure(fileName + ": the file is empty");
    }
    const bool picking = !options.pick.text.empty();
    ImportResult result;
    // The capture test comes first, then the two leading bytes of a device descriptor; whatever
    // remains must be text. The pick is handed on to the capture and text readers.
    if (LooksLikeCapture(raw)) {
        result = ImportCapture(raw, fileName, options.pick);
    } else if (raw[0] == 18 && (raw.size() < 2 || raw[1] == 1)) {
        // The bytes 12 01 are the length and type of a device descriptor. A file of the single
        // byte 12 comes here too, so it is the sysfs reader that judges it.
        if (picking) {
            return ImportResult::Failure(fileName + ": --pick applies to lsusb text and captures; "
                                                    "this file is the sysfs descriptors of one device");
        }
        result = ImportSysfs(raw, fileName);
    } else {
        const std::optional<std::string> text = TextOf(raw);
        if (!text) {
            return ImportResult::Failure(
                fileName + ": byte 0: neither the sysfs descriptors layout (which starts with 12 01, "
                           "an 18-byte device descriptor) nor the text of lsusb -v, nor a pcap or "
                           "pcapng capture" +
                (raw.size() >= 2 && (raw[0] == 0 || raw[1] == 0)
                     ? std::string(" (UTF-16 text is read when it starts with a byte-order mark)")
                     : std::string()));
        }
        result = ImportText(*text, fileName, options);
    }
    return WithStringsFile(std::move(result), options);
}

ImportResult ImportDevice(const std::string& path, const ImportOptions& options,
                          std::istream* standardInput)
{
    std::string error;
    // A dash stands for standard input; `standardInput` may be null, and then std::cin is read.
    if (path == "-") {
        std::optional<Bytes> data =
            ReadStream(standardInput ? *standardInput : std::cin, "standard input", &error);
        if (!data) {
            return ImportResult::Failure(error);
        }
        return ImportDeviceData(*data, "standard input", options);
    }
    struct stat status {};
    // A failing stat is not reported here: the path goes on to ReadInputFile, which repeats the
    // call and words the message.
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        // A folder does not pass through ImportDeviceData, which applies the strings file for the
        // other inputs, so it is applied here.
        return WithStringsFile(ImportSysfsFolder(path, options), options);
    }
    std::optional<Bytes> data = ReadInputFile(path, &error);
    if (!data) {
        return ImportResult::Failure(error);
    }
    return ImportDeviceData(*data, path, options);
}

ImportResult ImportDeviceFile(const std::string& path, const DevicePick& pick,
                              const std::string& stringsPath)
{
    ImportOptions options;
    options.pick = pick;
    options.stringsPath = stringsPath;
    return ImportDevice(path, options);
}

// A surrogate without its partner becomes U+FFFD, so malformed text does not stop the conversion.
std::string Utf8FromUtf16(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of `i` then
            // passes over the low half, which would otherwise be taken for a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The value decides between one and four bytes; U+00E9 takes two, C3 A9.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Utf16FromUtf8(std::string_view text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t code = 0xFFFD;
        size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            // A continuation byte, or one from F8 up, cannot start a character; length 0 makes it
            // invalid below.
            length = 0;
        }
        // The bound is tested before the loop, so a character cut off at the end of the text is
        // not read past it.
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(u'\uFFFD');
            // Only one byte is passed over, so a good character behind a broken lead survives: E2
            // 41 gives U+FFFD and then "A".
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::optional<simusb::DescriptorSet> ToDescriptorSet(const ImportedDevice& device,
                                                     std::string* error)
{
    std::optional<simusb::DescriptorSet> set = simusb::DescriptorSet::FromSysfs(device.sysfs, error);
    if (!set) {
        return set;
    }
    // Any texts in `device.strings` are left unused in this case.
    if (!device.languageList) {
        set->RemoveLanguageList();
        return set;
    }
    set->SetLanguages({simusb::LanguageEnglishUs});
    for (const auto& [index, text] : device.strings) {
        std::u16string wide = Utf16FromUtf8(text);
        // A string descriptor holds at most 126 UTF-16 units.
        if (wide.size() > 126) {
            // The length byte counts the two header bytes as well: 2 + 2 * 126 = 254 fits, while
            // one more unit would need 256. The text is shortened without a message.
            wide.resize(126);
        }
        set->SetString(index, wide);
    }
    return set;
}

}  // namespace cbsim
