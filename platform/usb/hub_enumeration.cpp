// The hub's enumeration of a newly connected device: the requests a hub
// driver makes on the default pipe before any driver loads on the device,
// answered from the descriptor data and recorded like URBs.
#include "device_state.h"

#include <algorithm>
#include <set>

namespace simusb {

namespace {

constexpr uint8_t SetAddress = 5;
constexpr uint8_t GetDescriptor = 6;
constexpr uint8_t DirectionIn = 0x80;
// A hub reads string descriptors with room for the longest one.
constexpr uint16_t StringRequestLength = 255;

}  // namespace

void CompositeDevice::State::Enumerate(uint8_t newAddress)
{
    if (unplugged) {
        return;
    }
    auto request = [this](uint8_t requestType, uint8_t code, uint16_t value, uint16_t index,
                          uint16_t length, const Bytes* answer) {
        UrbRecord record;
        record.fromHub = true;
        record.function = code == GetDescriptor ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                                                : URB_FUNCTION_CONTROL_TRANSFER;
        record.hasSetupPacket = true;
        record.setup.bmRequestType = requestType;
        record.setup.bRequest = code;
        record.setup.wValue = value;
        record.setup.wIndex = index;
        record.setup.wLength = length;
        if (code == GetDescriptor) {
            record.descriptorType = uint8_t(value >> 8);
            record.descriptorIndex = uint8_t(value);
            record.languageId = index;
        }
        record.requestedLength = length;
        StampArrival(record);
        const bool stalls = code == GetDescriptor && answer == nullptr;
        if (answer) {
            const size_t n = std::min<size_t>(answer->size(), length);
            record.inData.assign(answer->begin(), answer->begin() + n);
        }
        record.transferred = ULONG(record.inData.size());
        record.status = stalls ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        record.usbdStatus = stalls ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
        record.completed = true;
        StampCompletion(record);
        (void)AddRecord(record);
        return record.inData;
    };
    auto getDescriptor = [&](uint8_t type, uint8_t index, uint16_t language, uint16_t length) {
        return request(DirectionIn, GetDescriptor, uint16_t(type << 8 | index), language, length,
                       descriptors.Find(type, index, language));
    };

    // At address 0 the hub asks for 64 bytes, to learn the default pipe's
    // packet size whatever it is; the device answers with its 18.
    address = 0;
    (void)getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64);
    (void)request(0, SetAddress, newAddress, 0, 0, nullptr);
    address = newAddress;

    const Bytes deviceDescriptor = getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18);
    std::vector<uint8_t> stringIndexes;
    std::set<uint8_t> named;
    auto name = [&](uint8_t index) {
        if (index != 0 && named.insert(index).second) {
            stringIndexes.push_back(index);
        }
    };
    if (deviceDescriptor.size() >= 18) {
        name(deviceDescriptor[14]);
        name(deviceDescriptor[15]);
        name(deviceDescriptor[16]);
    }
    const unsigned configurations = deviceDescriptor.size() >= 18 ? deviceDescriptor[17] : 0;
    for (unsigned c = 0; c < configurations; ++c) {
        const Bytes header = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, uint8_t(c), 0, 9);
        if (header.size() < 4) {
            continue;
        }
        const uint16_t total = uint16_t(header[2] | header[3] << 8);
        const Bytes whole = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, uint8_t(c), 0, total);
        // Strings of the standard descriptors, walked inside what came back.
        size_t p = 0;
        while (p + 2 <= whole.size() && whole[p] >= 2 && whole[p] <= whole.size() - p) {
            const uint8_t length = whole[p];
            const uint8_t type = whole[p + 1];
            if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && length >= 9) {
                name(whole[p + 6]);
            } else if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && length >= 8) {
                name(whole[p + 7]);
            } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
                name(whole[p + 8]);
            }
            p += length;
        }
    }

    const Bytes languages = getDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, StringRequestLength);
    if (languages.size() < 4) {
        return;  // no language list: a hub reads no strings
    }
    const uint16_t language = uint16_t(languages[2] | languages[3] << 8);
    for (uint8_t index : stringIndexes) {
        (void)getDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, language, StringRequestLength);
    }
}

}  // namespace simusb
