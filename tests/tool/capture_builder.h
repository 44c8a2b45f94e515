// Captures made for the reader's tests, written from the published layouts
// (pcap, pcapng, Linux usbmon's packet) independently of the tool's writer:
// the device's URB records as usbmon packets, and packets of any link type
// in pcap (either byte order, micro- or nanosecond) or pcapng files.
#pragma once

#include "device_import.h"

#include "simusb/composite_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cbsim::test {

class ByteWriter {
public:
    explicit ByteWriter(bool bigEndian = false) : bigEndian(bigEndian) {}

    void U8(uint32_t value) { bytes.push_back(uint8_t(value)); }
    void U16(uint32_t value)
    {
        if (bigEndian) {
            U8(value >> 8);
            U8(value);
        } else {
            U8(value);
            U8(value >> 8);
        }
    }
    void U32(uint32_t value)
    {
        if (bigEndian) {
            U16(value >> 16);
            U16(value & 0xFFFF);
        } else {
            U16(value & 0xFFFF);
            U16(value >> 16);
        }
    }
    void U64(uint64_t value)
    {
        if (bigEndian) {
            U32(uint32_t(value >> 32));
            U32(uint32_t(value));
        } else {
            U32(uint32_t(value));
            U32(uint32_t(value >> 32));
        }
    }
    void Append(const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    void Pad4()
    {
        while (bytes.size() % 4 != 0) {
            U8(0);
        }
    }

    bool bigEndian;
    Bytes bytes;
};

// The control requests of the records (the others are left out) as usbmon
// packets: 'S' with the setup and any OUT data, 'C' with any IN data and
// the status (0, or -EPIPE for a stall).
inline std::vector<Bytes> UsbmonPackets(const std::vector<simusb::UrbRecord>& records, uint16_t bus,
                                        bool mmapped, bool bigEndian)
{
    std::vector<Bytes> packets;
    uint64_t id = 0xFFFF880012340000ull;
    for (const simusb::UrbRecord& record : records) {
        if (!record.hasSetupPacket) {
            continue;
        }
        id += 0x40;
        const bool in = (record.setup.bmRequestType & 0x80) != 0;
        for (int completion = 0; completion < 2; ++completion) {
            const Bytes& data = completion ? (in ? record.inData : Bytes()) : (in ? Bytes() : record.outData);
            ByteWriter w(bigEndian);
            w.U64(id);
            w.U8(completion ? 'C' : 'S');
            w.U8(2);  // control
            w.U8(in ? 0x80 : 0x00);
            w.U8(record.deviceAddress);
            w.U16(bus);
            w.U8(completion ? '-' : 0);  // setup present on submission
            w.U8(data.empty() ? (in ? '<' : '>') : 0);
            w.U64(1700000000);
            w.U32(0);
            const int32_t status = completion ? (record.usbdStatus == USBD_STATUS_SUCCESS ? 0 : -32) : -115;
            w.U32(uint32_t(status));
            w.U32(completion ? uint32_t(data.size()) : record.setup.wLength);
            w.U32(uint32_t(data.size()));
            const USB_DEFAULT_PIPE_SETUP_PACKET& s = record.setup;
            const Bytes setup = {s.bmRequestType, s.bRequest, uint8_t(s.wValue), uint8_t(s.wValue >> 8),
                                 uint8_t(s.wIndex), uint8_t(s.wIndex >> 8), uint8_t(s.wLength),
                                 uint8_t(s.wLength >> 8)};
            w.Append(completion ? Bytes(8, 0) : setup);
            if (mmapped) {
                w.U32(0);  // interval
                w.U32(0);  // start frame
                w.U32(0);  // transfer flags
                w.U32(0);  // iso descriptors
            }
            w.Append(data);
            packets.push_back(w.bytes);
        }
    }
    return packets;
}

inline Bytes PcapFile(uint32_t linkType, const std::vector<Bytes>& packets, bool bigEndian = false,
                      bool nanoseconds = false)
{
    ByteWriter w(bigEndian);
    w.U32(nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4);
    w.U16(2);
    w.U16(4);
    w.U32(0);
    w.U32(0);
    w.U32(65535);
    w.U32(linkType);
    uint32_t second = 1700000000;
    for (const Bytes& packet : packets) {
        w.U32(second++);
        w.U32(0);
        w.U32(uint32_t(packet.size()));
        w.U32(uint32_t(packet.size()));
        w.Append(packet);
    }
    return w.bytes;
}

// One section; packets as enhanced packet blocks on interface 0, or every
// other one as a simple packet block.
inline Bytes PcapngFile(uint32_t linkType, const std::vector<Bytes>& packets, bool bigEndian = false,
                        bool simpleBlocks = false)
{
    ByteWriter w(bigEndian);
    auto block = [&](uint32_t type, const Bytes& body) {
        const uint32_t length = uint32_t(12 + ((body.size() + 3) / 4) * 4);
        w.U32(type);
        w.U32(length);
        w.Append(body);
        w.Pad4();
        w.U32(length);
    };
    ByteWriter section(bigEndian);
    section.U32(0x1A2B3C4D);
    section.U16(1);
    section.U16(0);
    section.U64(~0ull);
    block(0x0A0D0D0A, section.bytes);
    ByteWriter interface(bigEndian);
    interface.U16(linkType);
    interface.U16(0);
    interface.U32(0);
    // An option, to be passed over: if_name "usbmon1", then the end of options.
    interface.U16(2);
    interface.U16(7);
    interface.Append({'u', 's', 'b', 'm', 'o', 'n', '1', 0});
    interface.U16(0);
    interface.U16(0);
    block(1, interface.bytes);
    // A block of a type the reader does not know, to be passed over.
    block(0x00000BAD, Bytes{1, 2, 3, 4});
    for (size_t i = 0; i < packets.size(); ++i) {
        ByteWriter body(bigEndian);
        if (simpleBlocks && i % 2 == 1) {
            body.U32(uint32_t(packets[i].size()));
            body.Append(packets[i]);
            block(3, body.bytes);
            continue;
        }
        body.U32(0);
        body.U32(0);
        body.U32(uint32_t(i));
        body.U32(uint32_t(packets[i].size()));
        body.U32(uint32_t(packets[i].size()));
        body.Append(packets[i]);
        block(6, body.bytes);
    }
    return w.bytes;
}

}  // namespace cbsim::test
