// The descriptors a simulated USB device answers with: its device descriptor,
// its configuration descriptors (each whole, wTotalLength bytes), its string
// descriptors per (index, language) with the language list in string 0, and
// any other descriptor by type and index.
//
// Built from the layout of Linux's sysfs `descriptors` file (the 18-byte
// device descriptor followed by every configuration descriptor whole), which
// is checked byte by byte, or piece by piece through the setters, which store
// what they are given unchecked so that malformed data can be served too.
#pragma once

#include "kernel.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simusb {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t LanguageEnglishUs = 0x0409;

// One alternate setting of an interface with its endpoints, as the
// configuration bytes describe it.
struct EndpointLayout {
    uint8_t address = 0;     // bEndpointAddress
    uint8_t attributes = 0;  // bmAttributes
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};
struct InterfaceLayout {
    size_t offset = 0;  // of the interface descriptor within the configuration
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    uint8_t declaredEndpoints = 0;  // bNumEndpoints
    std::vector<EndpointLayout> endpoints;  // those that follow it, before the next interface
};
struct ConfigurationLayout {
    uint8_t value = 0;          // bConfigurationValue
    uint8_t attributes = 0;     // bmAttributes
    uint8_t declaredInterfaces = 0;  // bNumInterfaces
    std::vector<InterfaceLayout> interfaces;  // every interface descriptor in order
    // The walk stopped at a descriptor that does not fit (bLength below 2 or
    // past the end); what follows it is treated as absent.
    bool truncated = false;

    const InterfaceLayout* Find(uint8_t number, uint8_t alternate) const;
};

// Walks configuration bytes without ever reading past them, whatever the
// lengths inside claim.
ConfigurationLayout ParseConfiguration(const Bytes& configuration);

class DescriptorSet {
public:
    DescriptorSet();

    // The sysfs layout. On inconsistent data returns nothing and sets *error
    // to a message that names the byte offset concerned.
    static std::optional<DescriptorSet> FromSysfs(const Bytes& data, std::string* error);
    static std::optional<DescriptorSet> FromSysfsFile(const std::string& path, std::string* error);

    // Unchecked setters.
    void SetDeviceDescriptor(Bytes descriptor);
    // Replaces configuration `index`, or appends it when index is the count.
    void SetConfiguration(size_t index, Bytes configuration);

    const Bytes& DeviceDescriptor() const { return device; }
    size_t ConfigurationCount() const { return configurations.size(); }
    const Bytes& Configuration(size_t index) const { return configurations.at(index); }
    // The configuration whose bConfigurationValue is `value`, or null.
    const Bytes* ConfigurationByValue(uint8_t value) const;
    uint16_t VendorId() const;
    uint16_t ProductId() const;
    uint16_t DeviceRelease() const;

    // String 0. A list of language IDs; no list at all (string 0 stalls); or
    // raw bytes (a 2-byte list, for instance).
    void SetLanguages(const std::vector<uint16_t>& languages);
    void RemoveLanguageList();
    void SetLanguageListBytes(Bytes raw);
    // The first language that string 0 lists, or 0 when it lists none.
    uint16_t FirstLanguage() const;

    // A string descriptor from UTF-16 text (at most 126 characters) or raw.
    void SetString(uint8_t index, std::u16string_view text, uint16_t language = LanguageEnglishUs);
    void SetStringBytes(uint8_t index, uint16_t language, Bytes raw);
    // Text of string `index` in the first listed language, if the device has it.
    std::optional<std::u16string> StringText(uint8_t index) const;

    // Any other descriptor (device qualifier, BOS, ...) by type and index.
    void SetDescriptor(uint8_t type, uint8_t index, Bytes raw);

    // What GET_DESCRIPTOR(type, index, language) returns from the device, or
    // null when the device stalls the request.
    const Bytes* Find(uint8_t type, uint8_t index, uint16_t language) const;

private:
    Bytes device;
    std::vector<Bytes> configurations;
    std::optional<Bytes> languageList;
    std::map<std::pair<uint8_t, uint16_t>, Bytes> strings;
    std::map<std::pair<uint8_t, uint8_t>, Bytes> others;
};

}  // namespace simusb
