/*
 * Turns a device's descriptor bytes and two texts into a list of warnings, leaving the device
 * unchanged. One configuration at a time, the bytes are cut into length-prefixed descriptors, the
 * interface and association descriptors are decoded into small records, and the consistency checks
 * run on those records. The checks build on one another: the list of interfaces at alternate
 * setting 0 must be complete before the associations are examined, and the map of claimed
 * interfaces filled there decides which communications interfaces count as unpaired. Text lengths
 * come last, across the whole device.
 */
#include "descriptor_warnings.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace cbsim {
namespace {

// Gives the low byte as two lowercase hex digits, the way class codes are written in the messages:
// 11 becomes "0b".
std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The header of one descriptor. `offset` counts from the start of the configuration, so it can
// index the bytes and go into a warning as it is.
struct Descriptor {
    size_t offset;
    uint8_t length;
    uint8_t type;
};

// Every whole descriptor after the configuration's own, in order; `ended`
// tells where the walk stopped when a descriptor did not fit.
std::vector<Descriptor> DescriptorsOf(const Bytes& configuration, std::optional<size_t>* stoppedAt)
{
    std::vector<Descriptor> found;
    // Below two bytes there is no length and type to read; the result is empty and `stoppedAt`
    // stays unset.
    if (configuration.size() < 2) {
        return found;
    }
    // A first length of 0 or 1 would start the walk inside the configuration's own two-byte
    // header, so it begins at 2 at the earliest. A length past the end skips the loop and leaves
    // `stoppedAt` unset.
    size_t at = std::max<size_t>(configuration[0], 2);
    while (at < configuration.size()) {
        // The first test makes the length and type readable, the second keeps `at` moving, since a
        // length of 0 would loop for ever, and the third compares with what is left. With 40
        // bytes, `at` 37 and a length of 7, only 3 bytes remain, so the walk stops at 37.
        if (configuration.size() - at < 2 || configuration[at] < 2 || configuration[at] > configuration.size() - at) {
            *stoppedAt = at;
            break;
        }
        found.push_back({at, configuration[at], configuration[at + 1]});
        at += configuration[at];
    }
    return found;
}

struct Interface {
    size_t offset;
    uint8_t number, alternate, cls, sub, protocol;
};

struct Association {
    size_t offset;
    uint8_t first, count;
};

// `count` must be at least 1, as the last number is first + count - 1: 2 and 3 give "interfaces
// 2-4".
std::string Range(unsigned first, unsigned count)
{
    return count == 1 ? "interface " + std::to_string(first)
                      : "interfaces " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

void CheckConfiguration(const Bytes& configuration, size_t index, std::vector<DescriptorWarning>& warnings)
{
    // The place goes into the message as well as the fields, so the text can be read alone:
    // "configuration 0, offset 9: ...".
    auto warn = [&](const char* key, std::optional<size_t> offset, std::string message) {
        warnings.push_back({key, index, offset, "configuration " + std::to_string(index) +
                                                     (offset ? ", offset " + std::to_string(*offset) : std::string()) +
                                                     ": " + std::move(message)});
    };
    if (configuration.size() < 9) {
        warn("configurationShort", 0, "the configuration descriptor is " + std::to_string(configuration.size()) +
                                          " bytes, fewer than the 9 of its own fields");
        // The code below reads bytes 2 to 4 without checking the size, so a configuration this
        // short ends here.
        return;
    }
    if (configuration[0] != 9) {
        warn("configurationLength", 0,
             "bLength is " + std::to_string(configuration[0]) + ", not 9 (the driver gives each child a 9-byte head)");
    }
    // Little-endian: the bytes 20 01 give 32 + 256 = 288.
    const unsigned total = configuration[2] | (configuration[3] << 8);
    std::optional<size_t> stoppedAt;
    const std::vector<Descriptor> descriptors = DescriptorsOf(configuration, &stoppedAt);
    // The two cases share a key and exclude each other: a stopped walk is reported only when the
    // total agrees with the bytes held.
    if (total != configuration.size()) {
        warn("totalLengthMismatch", 2,
             "wTotalLength is " + std::to_string(total) + ", the descriptors hold " + std::to_string(configuration.size()) +
                 " bytes");
    } else if (stoppedAt) {
        warn("totalLengthMismatch", *stoppedAt,
             "wTotalLength is " + std::to_string(total) + ", but the descriptors end at byte " +
                 std::to_string(*stoppedAt) + " (a descriptor there does not fit: the rest is ignored)");
    }

    std::vector<Interface> interfaces;
    std::vector<Association> associations;
    for (const Descriptor& d : descriptors) {
        const uint8_t* p = &configuration[d.offset];
        // Types 4 and 11 are the interface and interface association descriptors. The minimum
        // lengths keep the reads through `p` inside the descriptor; a shorter one takes no part in
        // the checks below.
        if (d.type == 4 && d.length >= 9) {
            interfaces.push_back({d.offset, p[2], p[3], p[5], p[6], p[7]});
        } else if (d.type == 11 && d.length >= 8) {
            associations.push_back({d.offset, p[2], p[3]});
        }
    }

    // Interfaces at alternate setting 0, in order; repeats.
    std::vector<Interface> zero;
    std::set<uint8_t> numbers;
    std::set<uint8_t> repeated;
    for (const Interface& interface : interfaces) {
        if (interface.alternate != 0) {
            continue;
        }
        // The first description of a number wins and later ones stay out of `zero`, so a number
        // has one position there. The second set limits the warning to one per number: three
        // descriptions of interface 1 give one warning, at the second.
        if (!numbers.insert(interface.number).second) {
            if (repeated.insert(interface.number).second) {
                warn("repeatedInterfaceNumber", interface.offset,
                     "interface " + std::to_string(interface.number) +
                         " is described again with alternate setting 0: the driver ignores the repeat, and an "
                         "alternate setting of the same interface needs bAlternateSetting 1 or more");
            }
            continue;
        }
        zero.push_back(interface);
    }
    // `numbers` holds distinct numbers seen at alternate setting 0, so further alternate settings
    // and repeats do not raise the count.
    if (configuration[4] != numbers.size()) {
        warn("numInterfacesMismatch", 4,
             "bNumInterfaces is " + std::to_string(configuration[4]) + ", the descriptors hold " +
                 std::to_string(numbers.size()) + (numbers.size() == 1 ? " interface" : " interfaces"));
    }

    // Points into `zero`, which must not be changed from here on, or the pointer could dangle.
    // Only the first ff/01/00 interface in descriptor order is taken.
    const Interface* withheld = nullptr;
    for (const Interface& interface : zero) {
        if (interface.cls == 0xFF && interface.sub == 0x01 && interface.protocol == 0x00) {
            withheld = &interface;
            break;
        }
    }
    // Gives an interface's place in descriptor order among those in `zero`, not its number, or
    // nothing when it is absent. The contiguity check further down compares these places.
    auto positionOf = [&](uint8_t number) -> std::optional<size_t> {
        for (size_t i = 0; i < zero.size(); ++i) {
            if (zero[i].number == number) {
                return i;
            }
        }
        return std::nullopt;
    };

    std::map<unsigned, size_t> claimedBy;  // interface number -> association offset
    for (const Association& a : associations) {
        if (a.count == 0) {
            warn("associationCountZero", a.offset,
                 "the interface association names no interface (bInterfaceCount 0): discovery ends here and "
                 "no later function gets a child");
            continue;
        }
        // The first interface is judged here and the loop below begins at 1, so a missing or
        // withheld first interface is reported once, with its own message.
        if (!positionOf(a.first)) {
            warn("associationNamesAbsentInterface", a.offset,
                 "the interface association begins with interface " + std::to_string(a.first) +
                     ", which the configuration does not have: discovery ends here and no later function gets a child");
        } else if (withheld && withheld->number == a.first) {
            warn("associationNamesWithheldInterface", a.offset,
                 "the interface association begins with interface " + std::to_string(a.first) +
                     " of class ff/01/00, which the driver keeps for the device itself: discovery ends here");
        }
        bool absent = false;
        for (unsigned i = 1; i < a.count; ++i) {
            // The number wraps like the byte it came from: first 254 and count 4 cover 254, 255, 0
            // and 1. The % 256 in the claiming loop must agree with this.
            const uint8_t number = uint8_t(a.first + i);
            if (!positionOf(number)) {
                absent = true;
            } else if (withheld && withheld->number == number) {
                warn("associationNamesWithheldInterface", a.offset,
                     "the interface association for " + Range(a.first, a.count) + " includes interface " +
                         std::to_string(number) + " of class ff/01/00, which the driver keeps for the device itself");
            }
        }
        // One warning covers the missing interfaces after the first; a missing first interface was
        // reported above.
        if (absent && positionOf(a.first)) {
            warn("associationNamesAbsentInterface", a.offset,
                 "the interface association for " + Range(a.first, a.count) +
                     " names interfaces the configuration does not have");
        }
        for (unsigned i = 0; i < a.count; ++i) {
            const unsigned number = (a.first + i) % 256;
            // An existing entry is left alone by emplace, so the association that stands earlier
            // stays the owner. The loop ends at the first clash, which gives at most one overlap
            // warning per association.
            auto [it, inserted] = claimedBy.emplace(number, a.offset);
            if (!inserted) {
                warn("associationsOverlap", a.offset,
                     "the interface association for " + Range(a.first, a.count) + " claims interface " +
                         std::to_string(number) + ", which the association at offset " + std::to_string(it->second) +
                         " claims already: the first takes it, the later function goes without it");
                break;
            }
        }
        // In order: the association stands right before its first interface,
        // and its interfaces follow one another in the descriptors.
        std::optional<size_t> firstAt = positionOf(a.first);
        if (firstAt) {
            // Searches the interfaces at any alternate setting, which are in offset order, for the
            // first one behind the association.
            const Interface* next = nullptr;
            for (const Interface& interface : interfaces) {
                if (interface.offset > a.offset) {
                    next = &interface;
                    break;
                }
            }
            bool contiguous = true;
            for (unsigned i = 1; i < a.count && contiguous; ++i) {
                std::optional<size_t> at = positionOf(uint8_t(a.first + i));
                // An absent interface does not count against the order, since it has its own
                // warning. With `zero` in the order 0, 2, 1, an association for 0-1 expects
                // interface 1 at position 1 but finds it at 2.
                contiguous = !at || *at == *firstAt + i;
            }
            if (next == nullptr || next->number != a.first || !contiguous) {
                warn("associationOutOfOrder", a.offset,
                     "the interface association for " + Range(a.first, a.count) +
                         (next == nullptr || next->number != a.first
                              ? " does not stand right before interface " + std::to_string(a.first)
                              : std::string(" names interfaces that are not together in the descriptors")) +
                         ": the child gets those interfaces' own bytes, and whatever lies between belongs to none");
            }
        }
    }

    // A communications interface that the driver does not pair, followed by
    // a data interface, outside any association.
    for (size_t i = 0; i + 1 < zero.size(); ++i) {
        const Interface& control = zero[i];
        const Interface& data = zero[i + 1];
        // Skips pairs the driver joins by itself and pairs in which either side is claimed by an
        // association. A 02/06 interface directly followed by one of class 0a, both unclaimed, is
        // reported.
        if (control.cls != 0x02 || control.sub == 0x02 || control.sub == 0x0B || control.sub == 0x88 ||
            data.cls != 0x0A || claimedBy.count(control.number) || claimedBy.count(data.number)) {
            continue;
        }
        warn("communicationsWithoutAssociation", control.offset,
             "interface " + std::to_string(control.number) + " (class 02/" + Hex2(control.sub) + "/" +
                 Hex2(control.protocol) + ") and its data interface " + std::to_string(data.number) +
                 " become two children: the driver pairs only subclasses 02, 0b and 88 by itself; an interface "
                 "association for interfaces " + std::to_string(control.number) + "-" + std::to_string(data.number) +
                 " would keep them together");
    }
}

}  // namespace

std::vector<DescriptorWarning> FindDescriptorWarnings(const simusb::DescriptorSet& descriptors,
                                                      const std::string& description,
                                                      const std::string& location)
{
    std::vector<DescriptorWarning> warnings;
    // `c` is the position in the set and becomes the configuration index in the warnings; it is
    // not bConfigurationValue.
    for (size_t c = 0; c < descriptors.ConfigurationCount(); ++c) {
        CheckConfiguration(descriptors.Configuration(c), c, warnings);
    }
    // The driver reads the PDO's texts into 256 bytes with their terminator,
    // and string descriptors as 254 bytes.
    const struct {
        const char* what;
        const std::string& text;
    } properties[] = {{"the device description", description}, {"the location information", location}};
    for (const auto& property : properties) {
        // Counted in UTF-16 units: 256 bytes hold 128 of them, one being the terminator. A
        // character beyond U+FFFF counts twice.
        const size_t characters = Utf16FromUtf8(property.text).size();
        if (characters > 127) {
            warnings.push_back({"textTooLong", std::nullopt, std::nullopt,
                                std::string(property.what) + " is " + std::to_string(characters) +
                                    " characters, more than the 127 the driver reads: children without a string "
                                    "of their own get none"});
        }
    }
    // Collects the string indexes in byte 8 of the interface descriptors, at any alternate
    // setting. As a set, it gives a string shared by several interfaces one warning; index 0 means
    // no string.
    std::set<uint8_t> named;
    for (size_t c = 0; c < descriptors.ConfigurationCount(); ++c) {
        const Bytes& configuration = descriptors.Configuration(c);
        std::optional<size_t> stoppedAt;
        for (const Descriptor& d : DescriptorsOf(configuration, &stoppedAt)) {
            if (d.type == 4 && d.length >= 9 && configuration[d.offset + 8] != 0) {
                named.insert(configuration[d.offset + 8]);
            }
        }
    }
    for (uint8_t index : named) {
        const Bytes* string = descriptors.Find(3, index, descriptors.FirstLanguage());
        // An index that has no string in the first language is passed over.
        if (string != nullptr && string->size() > 254) {
            warnings.push_back({"textTooLong", std::nullopt, std::nullopt,
                                "string " + std::to_string(index) + " is " + std::to_string(string->size()) +
                                    " bytes, more than the 254 the driver reads: a child shows it cut"});
        }
    }
    return warnings;
}

}  // namespace cbsim
