// A USB device's sysfs folder, or a copy of one: `descriptors` holds the
// bytes; `manufacturer`, `product` and `serial` the texts of the device
// descriptor's strings; `configuration` the active configuration's; and each
// interface folder (`1-2:1.0`: configuration 1, interface 0) its current
// setting's text in `interface`.
#include "text_formats.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

namespace cbsim {
namespace {

namespace fs = std::filesystem;

// The text of a sysfs attribute, without its newline; nothing when absent.
std::optional<std::string> Attribute(const fs::path& file)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    // The message is dropped on purpose: a file that can't be read counts as absent, and its
    // string is later listed as unknown.
    std::string message;
    std::optional<Bytes> data = ReadInputFile(file.string(), &message);
    if (!data) {
        return std::nullopt;
    }
    std::string text = DecodeText(*data);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Reads a short unsigned number and gives nothing for absent, blank or malformed text. Leading
// spaces are allowed because sysfs pads some values, such as " 0" in bAlternateSetting. The limit
// of four digits keeps std::stoul in range.
std::optional<unsigned> Number(const std::optional<std::string>& text, int base)
{
    if (!text) {
        return std::nullopt;
    }
    const size_t start = text->find_first_not_of(' ');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const std::string digits = text->substr(start);
    const bool valid = std::all_of(digits.begin(), digits.end(), [base](char c) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!valid || digits.size() > 4) {
        return std::nullopt;
    }
    return unsigned(std::stoul(digits, nullptr, base));
}

// The configuration of the sysfs bytes with this bConfigurationValue.
std::optional<Bytes> ConfigurationOf(const simusb::DescriptorSet& set, unsigned value)
{
    const Bytes* configuration = set.ConfigurationByValue(uint8_t(value));
    return configuration ? std::optional<Bytes>(*configuration) : std::nullopt;
}

// Builds the end of the "is a directory, not a file," message by guessing which folder was meant:
// one interface of a device, a folder of several devices, or something else. It returns text in
// each case.
std::string Missing(const fs::path& folder)
{
    std::error_code error;
    // A path with a trailing slash has an empty filename, so the name is taken from its parent
    // path.
    const std::string name = folder.filename().empty() ? folder.parent_path().filename().string()
                                                       : folder.filename().string();
    if (fs::exists(folder / "bInterfaceNumber", error)) {
        // Cuts at the colon: "1-2:1.0" gives "1-2", the device's folder.
        const std::string parent = name.substr(0, name.find(':'));
        return " but the folder of one interface of a device (it holds bInterfaceNumber): pass "
               "the device's folder, " + parent + ", instead";
    }
    std::vector<std::string> devices;
    // Matches device folders such as "1-2", "1-2.4" and "usb1". Interface folders don't match
    // because of their colon.
    static const std::regex deviceName(R"(^(\d+-[\d.]+|usb\d+)$)");
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string entryName = entry.path().filename().string();
        if (std::regex_match(entryName, deviceName)) {
            devices.push_back(entryName);
        }
    }
    // Directory order is unspecified; sorting keeps the message and its suggested folder stable.
    // The order is by text, so "1-10" comes before "1-2".
    std::sort(devices.begin(), devices.end());
    if (!devices.empty()) {
        std::string list;
        for (size_t i = 0; i < devices.size() && i < 6; ++i) {
            list += (i ? ", " : "") + devices[i];
        }
        return " but a folder of several USB devices (" + list +
               (devices.size() > 6 ? ", ..." : "") + "): pass one of them, such as " +
               (folder / devices.front()).string();
    }
    return " and no USB device's sysfs folder: it holds no descriptors file. The folder of a "
           "device, /sys/bus/usb/devices/<bus>-<port> (such as 1-2), holds one, and so does a "
           "copy made with cp -r";
}

}  // namespace

// Imports the descriptor bytes first, then pairs the text files with string indices. The files
// hold texts without indices, so each index is read from the descriptor that names the string.
// Problems with the descriptors file are failures, while a missing text merely leaves its index in
// unknownStrings.
ImportResult ImportSysfsFolder(const std::string& path, const ImportOptions& options)
{
    const fs::path folder(path);
    std::error_code error;
    if (!fs::exists(folder / "descriptors", error)) {
        return ImportResult::Failure(path + ": is a directory, not a file," + Missing(folder));
    }
    if (!options.pick.text.empty()) {
        return ImportResult::Failure(path + ": --pick applies to lsusb text and captures; this "
                                            "folder is one device");
    }
    const std::string descriptorsPath = (folder / "descriptors").string();
    std::string message;
    std::optional<Bytes> data = ReadInputFile(descriptorsPath, &message);
    if (!data) {
        return ImportResult::Failure(message);
    }
    if (data->empty()) {
        return ImportResult::Failure(descriptorsPath + ": the file is empty");
    }
    ImportResult result = ImportSysfs(*data, descriptorsPath);
    if (!result.device) {
        return result;
    }
    ImportedDevice& device = *result.device;
    // The device is reported under the folder the user passed, not under the descriptors file
    // inside it.
    device.source = path;
    std::string problem;
    const std::optional<simusb::DescriptorSet> set = simusb::DescriptorSet::FromSysfs(device.sysfs, &problem);
    const Bytes& d = device.sysfs;

    // Texts by the file that holds them, each mapped to its index.
    auto take = [&](uint8_t index, const std::optional<std::string>& text) {
        // Index 0 means that the descriptor names no string. When two descriptors share an index,
        // the later text replaces the earlier one.
        if (index != 0 && text) {
            device.strings[index] = *text;
        }
    };
    // Bytes 14, 15 and 16 of the device descriptor are iManufacturer, iProduct and iSerialNumber.
    // If byte 14 is 1, the text of the manufacturer file becomes string 1.
    take(d[14], Attribute(folder / "manufacturer"));
    take(d[15], Attribute(folder / "product"));
    take(d[16], Attribute(folder / "serial"));
    // Without a readable number here, the configuration's text is skipped and the import goes on.
    const std::optional<unsigned> active = Number(Attribute(folder / "bConfigurationValue"), 10);
    if (active) {
        if (std::optional<Bytes> configuration = ConfigurationOf(*set, *active)) {
            // Byte 6 of a configuration descriptor is iConfiguration.
            take((*configuration)[6], Attribute(folder / "configuration"));
        }
    }
    // At most six digits per number, so the std::stoul calls below can't overflow.
    static const std::regex interfaceName(R"(^[^:]+:(\d{1,6})\.(\d{1,6})$)");
    std::vector<fs::path> interfaces;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, interfaceName)) {
            interfaces.push_back(entry.path());
        }
    }
    // Gives a stable order to the notes, and to which text wins when interfaces share a string
    // index.
    std::sort(interfaces.begin(), interfaces.end());
    for (const fs::path& interface : interfaces) {
        std::smatch match;
        const std::string name = interface.filename().string();
        std::regex_match(name, match, interfaceName);
        const unsigned value = unsigned(std::stoul(match[1].str()));
        const unsigned number = unsigned(std::stoul(match[2].str()));
        // The interface file describes the current setting, so the alternate number decides which
        // descriptor supplies the index. Setting 0 is assumed when the file gives no number.
        const unsigned alternate = Number(Attribute(interface / "bAlternateSetting"), 10).value_or(0);
        std::optional<Bytes> configuration = ConfigurationOf(*set, value);
        if (!configuration || number > 255 || alternate > 255) {
            device.notes.push_back(name + ": no such interface in the descriptors; its text is not used");
            continue;
        }
        const simusb::ConfigurationLayout layout = simusb::ParseConfiguration(*configuration);
        const simusb::InterfaceLayout* setting = layout.Find(uint8_t(number), uint8_t(alternate));
        if (!setting) {
            device.notes.push_back(name + ": no such interface in the descriptors; its text is not used");
            continue;
        }
        // Byte 8 of an interface descriptor is iInterface, and offset is where that descriptor
        // starts within the configuration. For an interface at offset 9, the index is byte 17.
        take((*configuration)[setting->offset + 8], Attribute(interface / "interface"));
    }

    // Strings the standard descriptors name that no file gave.
    std::set<uint8_t> named;
    // Collects an index once, in ascending order, and skips those that already have a text. It
    // must therefore run after the take calls.
    auto name = [&](uint8_t index) {
        if (index != 0 && device.strings.count(index) == 0) {
            named.insert(index);
        }
    };
    name(d[14]);
    name(d[15]);
    name(d[16]);
    // Goes through inactive configurations and alternate settings too, whose strings sysfs doesn't
    // show.
    for (size_t c = 0; c < set->ConfigurationCount(); ++c) {
        const Bytes& configuration = set->Configuration(c);
        name(configuration[6]);
        size_t p = configuration[0];
        // Both header bytes must be present, and the length must be at least 2 and fit in what
        // remains. This guarantees progress and keeps reads in bounds; a malformed descriptor ends
        // the walk of its configuration.
        while (p + 2 <= configuration.size() && configuration[p] >= 2 &&
               configuration[p] <= configuration.size() - p) {
            // The minimum lengths, 9 here and 8 for an association, make sure that the string
            // index byte lies inside the descriptor.
            if (configuration[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[p] >= 9) {
                name(configuration[p + 8]);
            } else if (configuration[p + 1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE &&
                       configuration[p] >= 8) {
                name(configuration[p + 7]);
            }
            p += configuration[p];
        }
    }
    device.languageList = !device.strings.empty();
    device.unknownStrings.assign(named.begin(), named.end());
    device.unknownReason = "not in the sysfs folder";
    device.unknownAdvice = "sysfs shows only the strings of the device, the active configuration "
                           "and the current interface settings.";
    return result;
}

}  // namespace cbsim
