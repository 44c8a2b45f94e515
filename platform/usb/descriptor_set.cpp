// Descriptor data of a simulated device: the sysfs loader with its checks,
// the bounded configuration walk and the lookup of GET_DESCRIPTOR answers.
#include "simusb/descriptor_set.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace simusb {

namespace {

// The device descriptor must match its size exactly, while the other three sizes are minimums, so
// longer descriptors pass.
constexpr size_t DeviceDescriptorSize = 18;
constexpr size_t ConfigurationHeaderSize = 9;
constexpr size_t InterfaceDescriptorSize = 9;
constexpr size_t EndpointDescriptorSize = 7;

// Reads a 16-bit value stored low byte first: bytes 0x20 0x01 give 0x0120. Both p[0] and p[1] must
// be readable; callers check the size beforehand.
uint16_t Word(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Takes unsigned because a uint8_t sent to a stream prints as a character. The prefix is written
// as text, so uppercase affects the digits alone: 10 becomes 0xA.
std::string Hex(unsigned value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// Checks one configuration descriptor at `start` of `data` (its header is
// known to fit); returns an empty string or the error.
std::string CheckConfiguration(const Bytes& data, size_t start, size_t number)
{
    // Besides a header that fits, this relies on FromSysfs having checked that bLength is at least
    // 9 and that wTotalLength covers the header and ends within the data. Without that the reads
    // below could leave the buffer.
    const uint8_t* base = data.data();
    const size_t total = Word(base + start + 2);
    const size_t end = start + total;
    const std::string name = "configuration " + std::to_string(number);

    // A set, because alternate settings of one interface repeat its number and must count once
    // against bNumInterfaces.
    std::set<uint8_t> interfaceNumbers;
    // Interfaces whose endpoints are still being counted.
    struct Pending {
        // Position within the whole input, not within the configuration, so messages point at the
        // byte in the file.
        size_t offset;
        uint8_t number;
        uint8_t alternate;
        uint8_t declared;
        // Wider than a byte so that a long run of endpoints cannot wrap: 256 endpoints counted in
        // a uint8_t would look like 0.
        unsigned found;
    };
    std::optional<Pending> current;
    // Ends the endpoint count of the open interface setting and returns an error if it differs
    // from the declared number. With no setting open it does nothing and returns an empty string,
    // so it can be called before the first interface.
    auto closeInterface = [&]() -> std::string {
        if (current && current->found != current->declared) {
            return "byte " + std::to_string(current->offset) + ": interface " +
                   std::to_string(current->number) + " alternate setting " +
                   std::to_string(current->alternate) + " of " + name + " declares " +
                   std::to_string(current->declared) + " endpoints, " +
                   std::to_string(current->found) + " follow";
        }
        current.reset();
        return {};
    };

    // Starts after the configuration header, using its own bLength so that a longer header is
    // skipped whole. Example: start 18 and total 32 give end 50; a 9-byte header, one 9-byte
    // interface and two 7-byte endpoints put p at 27, 36, 43 and 50, where the loop ends with
    // found at 2.
    size_t p = start + base[start];
    while (p < end) {
        // Both the length and the type byte must lie inside the configuration before they are
        // read.
        if (end - p < 2) {
            return "byte " + std::to_string(p) + ": descriptor header truncated inside " + name +
                   " (1 byte left of its wTotalLength " + std::to_string(total) + ")";
        }
        const size_t length = base[p];
        const uint8_t type = base[p + 1];
        // A length of 0 would keep p in place and loop forever; a length of 1 would not cover the
        // type byte.
        if (length < 2) {
            return "byte " + std::to_string(p) + ": descriptor of type " + Hex(type) + " in " +
                   name + " has bLength " + std::to_string(length) + " (at least 2)";
        }
        // Compares with the bytes left, which cannot wrap since p is below end here. It also
        // ensures that p lands at most on end after the step.
        if (length > end - p) {
            return "byte " + std::to_string(p) + ": descriptor of type " + Hex(type) +
                   " and bLength " + std::to_string(length) + " runs past the end of " + name +
                   " at byte " + std::to_string(end) + " (wTotalLength " + std::to_string(total) +
                   ")";
        }
        // Both types end the endpoints of the preceding setting. After an association descriptor
        // no setting is open, so an endpoint that comes before the next interface is rejected
        // below.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            std::string error = closeInterface();
            if (!error.empty()) {
                return error;
            }
        }
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (length < InterfaceDescriptorSize) {
                return "byte " + std::to_string(p) + ": interface descriptor in " + name +
                       " has bLength " + std::to_string(length) + " (at least 9)";
            }
            // The insert ignores a number seen before, while the pending record starts afresh for
            // every alternate setting with its own endpoint count.
            interfaceNumbers.insert(base[p + 2]);
            current = Pending{p, base[p + 2], base[p + 3], base[p + 4], 0};
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (length < EndpointDescriptorSize) {
                return "byte " + std::to_string(p) + ": endpoint descriptor in " + name +
                       " has bLength " + std::to_string(length) + " (at least 7)";
            }
            if (!current) {
                return "byte " + std::to_string(p) + ": endpoint descriptor in " + name +
                       " before any interface descriptor";
            }
            ++current->found;
        } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            // Reported apart from other types because it usually means that wTotalLength is too
            // large and has swallowed the following configuration. Other types, such as
            // class-specific ones, are stepped over.
            return "byte " + std::to_string(p) + ": configuration descriptor inside " + name +
                   " (its wTotalLength " + std::to_string(total) + " covers the next one)";
        }
        p += length;
    }
    // The last setting has no following interface to close it, so its count is checked here.
    std::string error = closeInterface();
    if (!error.empty()) {
        return error;
    }
    // Compares distinct interface numbers, not settings: interface 0 with alternates 0 and 1 plus
    // interface 1 counts as 2.
    const size_t declared = base[start + 4];
    if (interfaceNumbers.size() != declared) {
        return "byte " + std::to_string(start + 4) + ": " + name + " declares " +
               std::to_string(declared) + " interfaces (bNumInterfaces), " +
               std::to_string(interfaceNumbers.size()) + " are present";
    }
    return {};
}

}  // namespace

// Returns the first match if a setting occurs twice, or null if there is none. The pointer leads
// into this layout's own list, so it must not outlive the layout or a change to that list.
const InterfaceLayout* ConfigurationLayout::Find(uint8_t number, uint8_t alternate) const
{
    for (const InterfaceLayout& setting : interfaces) {
        if (setting.number == number && setting.alternate == alternate) {
            return &setting;
        }
    }
    return nullptr;
}

// Tolerant counterpart of the loader's check: it reports no errors but keeps what it could read
// and sets truncated when the bytes run out or a length is unusable. It walks the bytes actually
// given and does not consult wTotalLength, so declared counts may differ from what is listed.
ConfigurationLayout ParseConfiguration(const Bytes& configuration)
{
    ConfigurationLayout layout;
    const size_t size = configuration.size();
    const uint8_t* base = configuration.data();
    if (size < ConfigurationHeaderSize) {
        layout.truncated = true;
        return layout;
    }
    layout.value = base[5];
    layout.attributes = base[7];
    layout.declaredInterfaces = base[4];
    // A header length below 2 cannot lead to a next descriptor, so p goes straight to the end and
    // no interfaces are listed.
    size_t p = base[0] >= 2 ? base[0] : size;
    while (p < size) {
        // The order matters: the first test guarantees that base[p] and base[p + 1] exist, the
        // second that the walk advances, the third that the fields read below are in range.
        if (size - p < 2 || base[p] < 2 || base[p] > size - p) {
            layout.truncated = true;
            break;
        }
        const size_t length = base[p];
        const uint8_t type = base[p + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= InterfaceDescriptorSize) {
            InterfaceLayout setting;
            setting.offset = p;
            setting.number = base[p + 2];
            setting.alternate = base[p + 3];
            setting.declaredEndpoints = base[p + 4];
            setting.interfaceClass = base[p + 5];
            setting.subClass = base[p + 6];
            setting.protocol = base[p + 7];
            layout.interfaces.push_back(setting);
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= EndpointDescriptorSize &&
                   !layout.interfaces.empty()) {
            // An endpoint belongs to the interface setting listed last, which is how descriptor
            // order expresses ownership. Endpoints ahead of the first interface, or shorter than 7
            // bytes, are skipped.
            EndpointLayout endpoint;
            endpoint.address = base[p + 2];
            endpoint.attributes = base[p + 3];
            endpoint.maxPacketSize = Word(base + p + 4);
            endpoint.interval = base[p + 6];
            layout.interfaces.back().endpoints.push_back(endpoint);
        }
        p += length;
    }
    return layout;
}

// A new set already has a language list with one entry, so FirstLanguage works before any string
// is added. Sets built by FromSysfs start this way too, as the loaded data fills in just the
// device and configurations.
DescriptorSet::DescriptorSet()
{
    SetLanguages({LanguageEnglishUs});
}

// Expects the device descriptor followed directly by the configurations, with nothing between or
// after them. The first problem ends the load with nullopt, so a caller does not receive a partly
// filled set.
std::optional<DescriptorSet> DescriptorSet::FromSysfs(const Bytes& data, std::string* error)
{
    // The error pointer is optional; with null the message is dropped and the result is still
    // nullopt.
    auto fail = [&](std::string message) -> std::optional<DescriptorSet> {
        if (error) {
            *error = std::move(message);
        }
        return std::nullopt;
    };
    if (data.size() < DeviceDescriptorSize) {
        return fail("byte 0: the data holds " + std::to_string(data.size()) +
                    " bytes; a device descriptor needs 18");
    }
    if (data[0] != DeviceDescriptorSize) {
        return fail("byte 0: device descriptor bLength is " + std::to_string(data[0]) +
                    ", expected 18");
    }
    if (data[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return fail("byte 1: descriptor type is " + Hex(data[1]) + ", expected 0x1 (device)");
    }

    DescriptorSet set;
    set.device.assign(data.begin(), data.begin() + DeviceDescriptorSize);
    size_t offset = DeviceDescriptorSize;
    // Configurations lie back to back, so wTotalLength gives the start of the next. With 50 bytes
    // of data and a total of 32, offset goes from 18 to 50 and the loop ends.
    while (offset < data.size()) {
        const size_t number = set.configurations.size();
        const std::string name = "configuration " + std::to_string(number);
        const size_t remaining = data.size() - offset;
        // Must come first, since the checks below read up to byte 3 of the header.
        if (remaining < ConfigurationHeaderSize) {
            return fail("byte " + std::to_string(offset) + ": " + name + " header truncated: " +
                        std::to_string(remaining) + " of 9 bytes");
        }
        if (data[offset + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            return fail("byte " + std::to_string(offset + 1) + ": " + name +
                        " has descriptor type " + Hex(data[offset + 1]) +
                        ", expected 0x2 (configuration)");
        }
        if (data[offset] < ConfigurationHeaderSize) {
            return fail("byte " + std::to_string(offset) + ": " + name + " has bLength " +
                        std::to_string(data[offset]) + " (at least 9)");
        }
        const size_t total = Word(data.data() + offset + 2);
        // Together with the bLength check this keeps total at 9 or more, so offset moves forward
        // on each round.
        if (total < data[offset]) {
            return fail("byte " + std::to_string(offset + 2) + ": " + name + " wTotalLength " +
                        std::to_string(total) + " is shorter than its own header");
        }
        if (total > remaining) {
            return fail("byte " + std::to_string(offset + 2) + ": " + name + " wTotalLength " +
                        std::to_string(total) + " runs past the end of the data (" +
                        std::to_string(remaining) + " bytes remain)");
        }
        std::string problem = CheckConfiguration(data, offset, number);
        if (!problem.empty()) {
            return fail(problem);
        }
        set.configurations.emplace_back(data.begin() + offset, data.begin() + offset + total);
        offset += total;
    }
    // Compared after the walk, when the real number of configurations is known. A count of 0 with
    // no configurations passes.
    const size_t declared = data[17];
    if (declared != set.configurations.size()) {
        return fail("byte 17: device descriptor declares " + std::to_string(declared) +
                    " configurations (bNumConfigurations), the data holds " +
                    std::to_string(set.configurations.size()));
    }
    return set;
}

std::optional<DescriptorSet> DescriptorSet::FromSysfsFile(const std::string& path,
                                                          std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) {
            *error = path + ": cannot be opened";
        }
        return std::nullopt;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string problem;
    // Uses a local message so that the path can be put in front of it, even though the caller may
    // have passed null.
    std::optional<DescriptorSet> set = FromSysfs(data, &problem);
    if (!set && error) {
        *error = path + ": " + problem;
    }
    return set;
}

void DescriptorSet::SetDeviceDescriptor(Bytes descriptor)
{
    device = std::move(descriptor);
}

// Replaces an existing entry or appends when index equals the current count. A larger index makes
// at() throw std::out_of_range, so no gaps arise. The bytes are stored unchecked, which lets a
// test device serve malformed ones.
void DescriptorSet::SetConfiguration(size_t index, Bytes configuration)
{
    if (index == configurations.size()) {
        configurations.push_back(std::move(configuration));
    } else {
        configurations.at(index) = std::move(configuration);
    }
}

// Looks up by bConfigurationValue in byte 5, which is separate from the index that Find uses.
// Entries too short for a full header are passed over, and the first match wins.
const Bytes* DescriptorSet::ConfigurationByValue(uint8_t value) const
{
    for (const Bytes& configuration : configurations) {
        if (configuration.size() >= ConfigurationHeaderSize && configuration[5] == value) {
            return &configuration;
        }
    }
    return nullptr;
}

// Needs bytes 8 and 9, hence a size of at least 10; a shorter or empty device descriptor yields 0.
// The two getters below follow the same pattern.
uint16_t DescriptorSet::VendorId() const
{
    return device.size() >= 10 ? Word(device.data() + 8) : 0;
}

uint16_t DescriptorSet::ProductId() const
{
    return device.size() >= 12 ? Word(device.data() + 10) : 0;
}

uint16_t DescriptorSet::DeviceRelease() const
{
    return device.size() >= 14 ? Word(device.data() + 12) : 0;
}

void DescriptorSet::SetLanguages(const std::vector<uint16_t>& languages)
{
    // The length byte must hold 2 + 2 * count: 126 languages give 254, while 127 would give 256
    // and wrap to 0.
    if (languages.size() > 126) {
        throw std::invalid_argument("a language list holds at most 126 languages");
    }
    Bytes list{uint8_t(2 + 2 * languages.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (uint16_t language : languages) {
        list.push_back(uint8_t(language));
        list.push_back(uint8_t(language >> 8));
    }
    languageList = std::move(list);
}

void DescriptorSet::RemoveLanguageList()
{
    languageList.reset();
}

void DescriptorSet::SetLanguageListBytes(Bytes raw)
{
    languageList = std::move(raw);
}

// Returns 0 if the list was removed or is too short for one entry; StringText then looks for
// strings stored under language 0.
uint16_t DescriptorSet::FirstLanguage() const
{
    if (!languageList || languageList->size() < 4) {
        return 0;
    }
    return Word(languageList->data() + 2);
}

// Counts UTF-16 code units, so a character outside the basic plane uses two of the 126. Setting
// the same index and language again replaces the earlier text.
void DescriptorSet::SetString(uint8_t index, std::u16string_view text, uint16_t language)
{
    if (text.size() > 126) {
        throw std::invalid_argument("a string descriptor holds at most 126 characters");
    }
    Bytes descriptor{uint8_t(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : text) {
        descriptor.push_back(uint8_t(c));
        descriptor.push_back(uint8_t(c >> 8));
    }
    strings[{index, language}] = std::move(descriptor);
}

void DescriptorSet::SetStringBytes(uint8_t index, uint16_t language, Bytes raw)
{
    strings[{index, language}] = std::move(raw);
}

// Decodes the string in the first listed language. Index 0 is refused because it holds language
// codes, not text.
std::optional<std::u16string> DescriptorSet::StringText(uint8_t index) const
{
    if (index == 0) {
        return std::nullopt;
    }
    const Bytes* descriptor = Find(USB_STRING_DESCRIPTOR_TYPE, index, FirstLanguage());
    if (!descriptor || descriptor->size() < 2) {
        return std::nullopt;
    }
    // Raw bytes may carry a length that disagrees with their size, so the smaller of the two
    // bounds the read. An odd last byte is dropped: with length 5 the loop takes bytes 2 and 3 and
    // stops at 4.
    const size_t length = std::min<size_t>((*descriptor)[0], descriptor->size());
    std::u16string text;
    for (size_t i = 2; i + 1 < length; i += 2) {
        text.push_back(char16_t(Word(descriptor->data() + i)));
    }
    return text;
}

void DescriptorSet::SetDescriptor(uint8_t type, uint8_t index, Bytes raw)
{
    others[{type, index}] = std::move(raw);
}

// Null means that the set has no such descriptor. Otherwise the pointer refers to storage owned by
// the set, so it must not be used after the set is gone or that entry is replaced. The language
// matters for strings with a nonzero index and is ignored elsewhere.
const Bytes* DescriptorSet::Find(uint8_t type, uint8_t index, uint16_t language) const
{
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return device.empty() ? nullptr : &device;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return index < configurations.size() ? &configurations[index] : nullptr;
    case USB_STRING_DESCRIPTOR_TYPE: {
        if (index == 0) {
            return languageList ? &*languageList : nullptr;
        }
        auto found = strings.find({index, language});
        return found == strings.end() ? nullptr : &found->second;
    }
    default: {
        auto found = others.find({type, index});
        return found == others.end() ? nullptr : &found->second;
    }
    }
}

}  // namespace simusb
