// The traffic of the simulated device as a capture that Wireshark opens: a
// pcap file with the USBPcap link type, one packet where each URB reached
// the device and one where it completed, from the device's URB records.
#pragma once

#include "device_import.h"

#include "simusb/composite_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cbsim {

inline constexpr uint32_t LinkTypeUsbPcap = 249;
inline constexpr uint32_t LinkTypeUsbLinux = 189;
inline constexpr uint32_t LinkTypeUsbLinuxMmapped = 220;

// USBPcap's transfer types.
inline constexpr uint8_t UsbPcapIsochronous = 0;
inline constexpr uint8_t UsbPcapInterrupt = 1;
inline constexpr uint8_t UsbPcapControl = 2;
inline constexpr uint8_t UsbPcapBulk = 3;
inline constexpr uint8_t UsbPcapIrpInfo = 0xFE;  // an URB that moves no data on the bus

// Control transfer stages, in the byte after the header of control packets.
inline constexpr uint8_t UsbPcapStageSetup = 0;
inline constexpr uint8_t UsbPcapStageComplete = 3;

// One packet as the writer lays it out; `data` follows the header.
struct UsbPcapPacket {
    int64_t time = 0;  // the clock's 100 ns units
    uint64_t irpId = 0;
    uint32_t usbdStatus = 0;
    uint16_t function = 0;
    bool completion = false;  // PDO to FDO
    uint16_t bus = 1;
    uint16_t device = 0;
    uint8_t endpoint = 0;  // number and direction
    uint8_t transfer = UsbPcapControl;
    uint8_t stage = UsbPcapStageSetup;  // control transfers only
    Bytes data;
};

// The packets of the records, in the order the device saw the URBs arrive
// and complete. Each URB is given an IRP ID of its own.
std::vector<UsbPcapPacket> UsbPcapPackets(const std::vector<simusb::UrbRecord>& records,
                                          uint16_t bus);

// A whole pcap file (microsecond timestamps, little-endian) of the packets.
Bytes UsbPcapFile(const std::vector<UsbPcapPacket>& packets);

}  // namespace cbsim
