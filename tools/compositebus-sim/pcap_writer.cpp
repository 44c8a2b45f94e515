// USBPcap packets from the simulated device's URB records. A request on the
// default pipe is a control transfer: its setup stage (the 8 setup bytes and
// any OUT data) when it arrives, its complete stage (any IN data) when it
// completes. A selection is the standard request the bus carries for it
// (SET_CONFIGURATION, SET_INTERFACE), and a reset of a halted pipe its
// CLEAR_FEATURE(ENDPOINT_HALT). A bulk or interrupt transfer carries OUT
// data on arrival and IN data on completion. URBs that move nothing on the
// bus (an abort, a frame number, a refused URB) are IRP information packets.
#include "pcap_writer.h"

#include <algorithm>

namespace cbsim {
namespace {

constexpr uint8_t SetConfiguration = 9;
constexpr uint8_t SetInterface = 11;
constexpr uint8_t ClearFeature = 1;
constexpr uint8_t RecipientInterface = 1;
constexpr uint8_t RecipientEndpoint = 2;

constexpr uint32_t UsbPcapHeaderLength = 27;

void Put16(Bytes& out, uint32_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void Put32(Bytes& out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void Put64(Bytes& out, uint64_t value)
{
    Put32(out, uint32_t(value));
    Put32(out, uint32_t(value >> 32));
}

Bytes Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {requestType,         request, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
            uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
}

// What the bus carries for one record.
struct Shape {
    uint8_t transfer = UsbPcapIrpInfo;
    uint8_t endpoint = 0;
    bool in = false;
    Bytes setup;  // control transfers
};

Shape ShapeOf(const simusb::UrbRecord& record)
{
    Shape shape;
    if (record.hasSetupPacket) {
        const USB_DEFAULT_PIPE_SETUP_PACKET& s = record.setup;
        shape.transfer = UsbPcapControl;
        shape.in = (s.bmRequestType & 0x80) != 0;
        shape.setup = Setup(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
        return shape;
    }
    switch (record.function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        shape.transfer = UsbPcapControl;
        shape.setup = Setup(0, SetConfiguration,
                            record.configurationDescriptorNull ? 0 : record.configurationValue, 0, 0);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        shape.transfer = UsbPcapControl;
        shape.setup = Setup(RecipientInterface, SetInterface, record.alternateSetting,
                            record.interfaceNumber, 0);
        break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        if (record.endpointAddress != 0) {
            shape.transfer = UsbPcapControl;
            shape.setup = Setup(RecipientEndpoint, ClearFeature, 0, record.endpointAddress, 0);
        }
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        shape.endpoint = record.endpointAddress;
        if (record.endpointAddress != 0) {
            shape.transfer = record.endpointType == USB_ENDPOINT_TYPE_INTERRUPT ? UsbPcapInterrupt
                                                                                : UsbPcapBulk;
            shape.in = (record.endpointAddress & 0x80) != 0;
        }
        break;
    default:
        shape.endpoint = record.endpointAddress;
        break;
    }
    return shape;
}

}  // namespace

std::vector<UsbPcapPacket> UsbPcapPackets(const std::vector<simusb::UrbRecord>& records,
                                          uint16_t bus)
{
    struct Event {
        uint64_t order;
        size_t record;
        bool completion;
    };
    std::vector<Event> events;
    for (size_t i = 0; i < records.size(); ++i) {
        events.push_back({records[i].submitOrder, i, false});
        if (records[i].completed) {
            events.push_back({records[i].completeOrder, i, true});
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.order < b.order; });

    std::vector<UsbPcapPacket> packets;
    for (const Event& event : events) {
        const simusb::UrbRecord& record = records[event.record];
        const Shape shape = ShapeOf(record);
        UsbPcapPacket packet;
        packet.time = event.completion ? record.completedAt : record.submittedAt;
        packet.irpId = event.record + 1;
        packet.usbdStatus = event.completion ? uint32_t(record.usbdStatus) : 0;
        packet.function = record.function;
        packet.completion = event.completion;
        packet.bus = bus;
        packet.device = record.deviceAddress;
        packet.transfer = shape.transfer;
        if (shape.transfer == UsbPcapControl) {
            // The request goes out on endpoint 0; an IN answer comes back on 0x80.
            packet.endpoint = event.completion && shape.in ? 0x80 : 0x00;
            packet.stage = event.completion ? UsbPcapStageComplete : UsbPcapStageSetup;
            if (!event.completion) {
                packet.data = shape.setup;
                if (!shape.in) {
                    packet.data.insert(packet.data.end(), record.outData.begin(), record.outData.end());
                }
            } else if (shape.in) {
                packet.data = record.inData;
            }
        } else {
            packet.endpoint = shape.endpoint;
            if (shape.transfer != UsbPcapIrpInfo) {
                if (!event.completion && !shape.in) {
                    packet.data = record.outData;
                } else if (event.completion && shape.in) {
                    packet.data = record.inData;
                }
            }
        }
        packets.push_back(std::move(packet));
    }
    return packets;
}

// The simulated machine's clock starts at 2024-01-01 00:00 UTC (its
// KeQuerySystemTime at boot); packets carry virtual time since boot.
constexpr uint64_t MachineBootUnixSeconds = 1704067200;

Bytes UsbPcapFile(const std::vector<UsbPcapPacket>& packets)
{
    Bytes out;
    Put32(out, 0xA1B2C3D4);  // microsecond timestamps
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);  // GMT
    Put32(out, 0);  // accuracy
    Put32(out, 0x40000);  // snapshot length
    Put32(out, LinkTypeUsbPcap);
    for (const UsbPcapPacket& packet : packets) {
        const bool control = packet.transfer == UsbPcapControl;
        const uint32_t headerLength = UsbPcapHeaderLength + (control ? 1 : 0);
        const uint32_t length = headerLength + uint32_t(packet.data.size());
        const uint64_t time = uint64_t(std::max<int64_t>(packet.time, 0));
        Put32(out, uint32_t(MachineBootUnixSeconds + time / 10'000'000));
        Put32(out, uint32_t(time % 10'000'000 / 10));
        Put32(out, length);
        Put32(out, length);
        Put16(out, headerLength);
        Put64(out, packet.irpId);
        Put32(out, packet.usbdStatus);
        Put16(out, packet.function);
        out.push_back(packet.completion ? 1 : 0);
        Put16(out, packet.bus);
        Put16(out, packet.device);
        out.push_back(packet.endpoint);
        out.push_back(packet.transfer);
        Put32(out, uint32_t(packet.data.size()));
        if (control) {
            out.push_back(packet.stage);
        }
        out.insert(out.end(), packet.data.begin(), packet.data.end());
    }
    return out;
}

}  // namespace cbsim
