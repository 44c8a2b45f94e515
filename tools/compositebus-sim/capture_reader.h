// A device taken from a capture of its traffic: the device, configuration
// and string descriptors that the GET_DESCRIPTOR answers in it hold.
#pragma once

#include "device_import.h"

namespace cbsim {

// Whether the bytes begin as a pcap file (either byte order, microsecond or
// nanosecond timestamps) or a pcapng file.
bool LooksLikeCapture(const Bytes& data);

// pcap or pcapng with the USBPcap link type (249) or Linux usbmon's (189,
// and 220 with the mmapped header). Packets that cannot be read as USB are
// skipped and counted in the notes; a file that is no capture, or a device
// whose descriptors the capture does not hold whole, is refused.
ImportResult ImportCapture(const Bytes& data, const std::string& fileName, const DevicePick& pick);

}  // namespace cbsim
