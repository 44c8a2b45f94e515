// A bus-side link wired straight to a simulated composite device, and a small
// builder for the descriptor bytes the tests serve.
#pragma once

#include "kernel_test.h"

#include "framework/usb_device_link.h"
#include "simusb/composite_device.h"

#include <memory>
#include <vector>

namespace usbtest {

using simusb::Bytes;

struct Endpoint {
    uint8_t address;
    uint8_t attributes;  // 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 64;
};

struct Interface {
    uint8_t number;
    uint8_t alternate;
    uint8_t interfaceClass;
    uint8_t subClass;
    uint8_t protocol;
    std::vector<Endpoint> endpoints;
    Bytes extra = {};  // class-specific bytes after the interface descriptor
};

inline Bytes DeviceDescriptor(uint8_t configurations = 1, uint16_t vendor = 0x04E8,
                              uint16_t product = 0x6860)
{
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vendor), uint8_t(vendor >> 8),
            uint8_t(product), uint8_t(product >> 8), 0x00, 0x01, 1, 2, 3, configurations};
}

// A configuration holding `interfaces` in order; bNumInterfaces counts the
// distinct numbers unless `declaredInterfaces` says otherwise.
inline Bytes Configuration(uint8_t value, const std::vector<Interface>& interfaces,
                           int declaredInterfaces = -1)
{
    Bytes bytes = {9, 2, 0, 0, 0, value, 0, 0x80, 50};
    std::vector<uint8_t> numbers;
    for (const Interface& interface : interfaces) {
        bool seen = false;
        for (uint8_t number : numbers) {
            seen = seen || number == interface.number;
        }
        if (!seen) {
            numbers.push_back(interface.number);
        }
        Bytes descriptor = {9, 4, interface.number, interface.alternate,
                            uint8_t(interface.endpoints.size()), interface.interfaceClass,
                            interface.subClass, interface.protocol, 0};
        bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
        bytes.insert(bytes.end(), interface.extra.begin(), interface.extra.end());
        for (const Endpoint& endpoint : interface.endpoints) {
            Bytes e = {7, 5, endpoint.address, endpoint.attributes, uint8_t(endpoint.maxPacketSize),
                       uint8_t(endpoint.maxPacketSize >> 8), 0};
            bytes.insert(bytes.end(), e.begin(), e.end());
        }
    }
    bytes[2] = uint8_t(bytes.size());
    bytes[3] = uint8_t(bytes.size() >> 8);
    bytes[4] = uint8_t(declaredInterfaces >= 0 ? declaredInterfaces : int(numbers.size()));
    return bytes;
}

// Interfaces 0, 2 and 3 (numbers with a gap); 2 has alternate settings 0 and
// 1, 3 has an alternate setting without endpoints.
inline std::vector<Interface> GappedInterfaces()
{
    return {
        {0, 0, 0x03, 0, 0, {{0x81, 3, 8}}},
        {2, 0, 0x02, 0x02, 0x01, {{0x82, 3, 16}}},
        {2, 1, 0x02, 0x02, 0x01, {{0x83, 2}, {0x03, 2}}},
        {3, 0, 0x0A, 0, 0, {{0x84, 2}, {0x04, 2}}},
        {3, 1, 0x0A, 0, 0, {}},
    };
}

class UsbLinkTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        Serve(DeviceDescriptor(), {Configuration(1, GappedInterfaces())});
    }

    void TearDown() override
    {
        link.reset();
        device.reset();
        KernelTest::TearDown();
    }

    // Replaces the device with one serving these descriptors.
    void Serve(const Bytes& deviceDescriptor, const std::vector<Bytes>& configurations)
    {
        link.reset();
        device.reset();
        simusb::DescriptorSet descriptors;
        descriptors.SetDeviceDescriptor(deviceDescriptor);
        for (size_t index = 0; index < configurations.size(); index++) {
            descriptors.SetConfiguration(index, configurations[index]);
        }
        descriptors.SetLanguages({simusb::LanguageEnglishUs});
        device = std::make_unique<simusb::CompositeDevice>(std::move(descriptors));
        link = std::make_unique<UsbDeviceLink>();
        // The bus device's link as the attach leaves it: the PDO is both the
        // device below and the stack's PDO.
        link->target = device->Pdo();
        link->pdo = device->Pdo();
    }

    std::vector<simusb::UrbRecord> RecordsOf(USHORT function) const
    {
        std::vector<simusb::UrbRecord> found;
        for (const simusb::UrbRecord& record : device->Records()) {
            if (record.function == function) {
                found.push_back(record);
            }
        }
        return found;
    }

    std::unique_ptr<simusb::CompositeDevice> device;
    std::unique_ptr<UsbDeviceLink> link;
};

}  // namespace usbtest
