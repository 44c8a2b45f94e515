// Devices written descriptor by descriptor for the tests of the explanation:
// a configuration built from a few calls, served unchecked (so that the
// mistakes a device maker makes reach the driver as they are), and the run
// explained as the tool explains it.
#pragma once

#include "descriptor_warnings.h"
#include "explain.h"
#include "run.h"

#include "simusb/descriptor_set.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace cbsim::test {

class CraftedConfiguration {
public:
    explicit CraftedConfiguration(uint8_t value = 1, uint8_t attributes = 0xA0) : bytes{9, 2, 0, 0, 0, value, 0, attributes, 50}
    {
    }

    CraftedConfiguration& Association(uint8_t first, uint8_t count, uint8_t cls = 0xEF, uint8_t sub = 0x02,
                                      uint8_t protocol = 0x01)
    {
        return Raw({8, 11, first, count, cls, sub, protocol, 0});
    }
    CraftedConfiguration& Interface(uint8_t number, uint8_t cls, uint8_t sub, uint8_t protocol, uint8_t alternate = 0,
                                    uint8_t string = 0, uint8_t endpoints = 0)
    {
        Raw({9, 4, number, alternate, endpoints, cls, sub, protocol, string});
        for (uint8_t e = 0; e < endpoints; ++e) {
            Raw({7, 5, uint8_t(0x81 + nextEndpoint++), 2, 0x00, 0x02, 0});
        }
        return *this;
    }
    // A class-specific descriptor (type 0x24) of `length` bytes.
    CraftedConfiguration& ClassSpecific(uint8_t length = 5)
    {
        Bytes descriptor(length, 0);
        descriptor[0] = length;
        descriptor[1] = 0x24;
        bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
        return *this;
    }
    CraftedConfiguration& Raw(std::initializer_list<uint8_t> descriptor)
    {
        bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
        return *this;
    }
    // wTotalLength the length of the bytes, bNumInterfaces the number of
    // distinct interfaces; either can be told otherwise.
    Bytes Finish(int totalLength = -1, int numInterfaces = -1) const
    {
        Bytes out = bytes;
        std::vector<uint8_t> numbers;
        for (size_t at = 9; at + 2 <= out.size() && out[at] >= 2; at += out[at]) {
            if (out[at + 1] == 4 && at + 3 < out.size() && out[at + 3] == 0 &&
                std::find(numbers.begin(), numbers.end(), out[at + 2]) == numbers.end()) {
                numbers.push_back(out[at + 2]);
            }
        }
        const unsigned total = totalLength < 0 ? unsigned(out.size()) : unsigned(totalLength);
        out[2] = uint8_t(total);
        out[3] = uint8_t(total >> 8);
        out[4] = uint8_t(numInterfaces < 0 ? numbers.size() : unsigned(numInterfaces));
        return out;
    }

private:
    Bytes bytes;
    uint8_t nextEndpoint = 0;
};

inline simusb::DescriptorSet CraftedDevice(const std::vector<Bytes>& configurations, uint16_t vendor = 0x1209,
                                           uint16_t product = 0x0001)
{
    simusb::DescriptorSet set;
    set.SetDeviceDescriptor({18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, uint8_t(vendor), uint8_t(vendor >> 8),
                             uint8_t(product), uint8_t(product >> 8), 0x00, 0x01, 0, 0, 0,
                             uint8_t(configurations.size())});
    for (size_t c = 0; c < configurations.size(); ++c) {
        set.SetConfiguration(c, configurations[c]);
    }
    set.SetLanguages({simusb::LanguageEnglishUs});
    return set;
}

// The run of the device, explained and checked for warnings as the tool does.
inline RunReport ExplainedRun(const simusb::DescriptorSet& device, const Options& options = {})
{
    RunReport report = RunOnSimulatedSystem(device, options);
    report.descriptorWarnings = FindDescriptorWarnings(device, report.description, report.location);
    report.explanation = Explain(report);
    return report;
}

}  // namespace cbsim::test
