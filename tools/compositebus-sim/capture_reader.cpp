// Reading captures: the pcap and pcapng containers, the USBPcap and usbmon
// packet headers, control transfers paired from their submission and
// completion, and the devices their GET_DESCRIPTOR answers describe.
#include "capture_reader.h"

#include "pcap_writer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace cbsim {
namespace {

constexpr uint32_t PcapMagicMicro = 0xA1B2C3D4;
constexpr uint32_t PcapMagicNano = 0xA1B23C4D;
constexpr uint32_t PcapngSectionHeader = 0x0A0D0D0A;
constexpr uint32_t PcapngByteOrder = 0x1A2B3C4D;
constexpr uint32_t PcapngInterface = 1;
constexpr uint32_t PcapngObsoletePacket = 2;
constexpr uint32_t PcapngSimplePacket = 3;
constexpr uint32_t PcapngEnhancedPacket = 6;

// The fields Usbmon() reads lie within the first 48 bytes of both header forms, so the two sizes
// differ only in where the payload starts.
constexpr size_t UsbmonHeader = 48;
constexpr size_t UsbmonMmappedHeader = 64;
constexpr int UsbmonBrokenPipe = -32;  // -EPIPE: the endpoint stalled

constexpr uint8_t UsbPcapStageData = 1;

uint32_t Swap32(uint32_t value)
{
    // Reverses the four bytes: 0xA1B2C3D4 becomes 0xD4C3B2A1. The magic numbers are compared with
    // their swapped form to detect a file written in the other byte order.
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

// Little- or big-endian reads inside a span; callers check the bounds.
struct Span {
    // Not owned. The spans made here point into the caller's file bytes, which must outlive them.
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool bigEndian = false;

    uint16_t U16(size_t at) const
    {
        return bigEndian ? uint16_t(data[at] << 8 | data[at + 1])
                         : uint16_t(data[at] | data[at + 1] << 8);
    }
    uint32_t U32(size_t at) const
    {
        // Each byte is widened to uint32_t before it is shifted; as a plain int, a top byte of
        // 0x80 or more would be shifted into the sign bit.
        const uint32_t little = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 |
                                uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
        return bigEndian ? Swap32(little) : little;
    }
    uint64_t U64(size_t at) const
    {
        // U32 already puts the bytes of each half in order, so only the order of the halves is
        // left to choose. In a big-endian file the first four bytes are the upper half, and the
        // value named low then moves up by 32 bits.
        const uint64_t low = U32(at);
        const uint64_t high = U32(at + 4);
        return bigEndian ? (low << 32 | high) : (high << 32 | low);
    }
};

// One captured packet, as a view into the file bytes. The span also carries the byte order of the
// file or section it came from, which Usbmon() needs because usbmon headers follow the capturing
// host's order.
struct Packet {
    size_t number = 0;  // 1-based, as Wireshark counts
    size_t offset = 0;  // of the packet data in the file
    uint32_t linkType = 0;
    Span bytes;
};

std::string Hex4(unsigned value)
{
    // Four digits and the terminator fit, because the mask keeps the value at or below ffff.
    // Letters come out in lower case, and device ids are compared as this text.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

// The container: every packet with its link type, or a message.
class Container {
public:
    Container(const Bytes& data, const std::string& fileName) : data(data), fileName(fileName) {}

    bool Read(std::vector<Packet>& packets)
    {
        Span all{data.data(), data.size(), false};
        // The size is tested before the read. A file of fewer than four bytes goes on to ReadPcap,
        // whose 24-byte check turns it down with a message.
        if (data.size() >= 4 && all.U32(0) == PcapngSectionHeader) {
            return ReadPcapng(packets);
        }
        return ReadPcap(packets);
    }

    std::string error;
    // Remarks that don't stop the import, such as a truncated tail. ImportCapture puts them in
    // front of the imported device's own notes.
    std::vector<std::string> notes;

private:
    // Always returns false, so a caller can record the error and leave in one statement. The
    // offset is counted from the start of the file.
    bool Fail(size_t offset, const std::string& message)
    {
        error = fileName + ": byte " + std::to_string(offset) + ": " + message;
        return false;
    }

    // Unlike Fail, this only leaves a note: a capture that was cut off while being written is
    // still usable, so the callers stop their loop and keep the packets read so far.
    void CutShort(size_t offset, const std::string& what)
    {
        notes.push_back("byte " + std::to_string(offset) + ": " + what +
                        " is cut short at the end of the file; it is ignored");
    }

    // Walks the classic format: a 24-byte file header, then records of a 16-byte header followed
    // by the captured bytes. A bad file header is an error, a truncated record at the end only a
    // note.
    bool ReadPcap(std::vector<Packet>& packets)
    {
        if (data.size() < 24) {
            return Fail(0, "the pcap file header needs 24 bytes, the file holds " +
                               std::to_string(data.size()));
        }
        Span file{data.data(), data.size(), false};
        const uint32_t magic = file.U32(0);
        // The magic is read as little-endian. A big-endian file starts with A1 B2 C3 D4, which
        // reads as 0xD4C3B2A1, the swapped constant, and the later reads through this span then
        // switch order. The microsecond and nanosecond forms are treated alike, since timestamps
        // are not used.
        if (magic == Swap32(PcapMagicMicro) || magic == Swap32(PcapMagicNano)) {
            file.bigEndian = true;
        } else if (magic != PcapMagicMicro && magic != PcapMagicNano) {
            return Fail(0, "not a pcap file (its magic number is not a pcap one)");
        }
        const unsigned major = file.U16(4);
        const unsigned minor = file.U16(6);
        if (major != 2) {
            return Fail(4, "pcap version " + std::to_string(major) + "." + std::to_string(minor) +
                               "; this reader knows version 2");
        }
        // The link type sits in the low 16 bits of this field; the upper bits can carry other
        // information and would spoil the comparison with the known link types.
        const uint32_t linkType = file.U32(20) & 0xFFFF;
        size_t offset = 24;
        size_t number = 0;
        while (offset < data.size()) {
            if (data.size() - offset < 16) {
                CutShort(offset, "the header of packet " + std::to_string(number + 1));
                break;
            }
            const uint32_t captured = file.U32(offset + 8);
            // The check above guarantees that at least 16 bytes remain, so the subtraction cannot
            // wrap, whereas adding an untrusted length to the offset might. With 100 bytes left, a
            // record may claim up to 84; 85 counts as cut short.
            if (captured > data.size() - offset - 16) {
                CutShort(offset, "packet " + std::to_string(number + 1));
                break;
            }
            Packet packet;
            packet.number = ++number;
            packet.offset = offset + 16;
            packet.linkType = linkType;
            packet.bytes = {data.data() + offset + 16, captured, file.bigEndian};
            packets.push_back(packet);
            offset += 16 + captured;
        }
        return true;
    }

    // Walks the blocks of the file. Each block has a type, a length, a body and the length again;
    // a section header sets the byte order for what follows, interface blocks declare link types,
    // and packet blocks refer to those by position. Other block types are stepped over by their
    // length.
    bool ReadPcapng(std::vector<Packet>& packets)
    {
        struct Interface {
            uint32_t linkType;
            uint32_t snapLength;
        };
        // The index in this vector is the interface id that packet blocks use, so the entries must
        // stay in the order in which they are declared.
        std::vector<Interface> interfaces;
        Span file{data.data(), data.size(), false};
        size_t offset = 0;
        size_t number = 0;
        bool section = false;
        while (offset < data.size()) {
            // Twelve bytes are the smallest block: type, opening length and closing length with an
            // empty body.
            if (data.size() - offset < 12) {
                CutShort(offset, "a block");
                break;
            }
            // The section header's type reads the same in either byte order.
            Span probe = file;
            probe.bigEndian = false;
            const uint32_t type = probe.U32(offset) == PcapngSectionHeader ? PcapngSectionHeader
                                                                           : file.U32(offset);
            if (type == PcapngSectionHeader) {
                if (data.size() - offset < 28) {
                    CutShort(offset, "a section header block");
                    break;
                }
                // The byte order has to be settled here, before the block length below is read,
                // because that length is already in the new section's order. A file may hold
                // several sections with different orders.
                const uint32_t order = probe.U32(offset + 8);
                if (order == PcapngByteOrder) {
                    file.bigEndian = false;
                } else if (order == Swap32(PcapngByteOrder)) {
                    file.bigEndian = true;
                } else {
                    return Fail(offset + 8, "the section header's byte-order magic is not pcapng's");
                }
                if (file.U16(offset + 12) != 1) {
                    return Fail(offset + 12, "pcapng version " + std::to_string(file.U16(offset + 12)) +
                                                 "; this reader knows version 1");
                }
                // Interface ids start again from 0 in each section, so those of an earlier section
                // must not remain. The packet number is not reset and runs on through the whole
                // file.
                interfaces.clear();
                section = true;
            } else if (!section) {
                return Fail(offset, "a pcapng file starts with a section header block");
            }
            const uint32_t length = file.U32(offset + 4);
            // The minimum of 12 keeps the body length and the position of the closing length from
            // wrapping, and makes sure the loop moves forward.
            if (length < 12 || length % 4 != 0) {
                return Fail(offset + 4, "block length " + std::to_string(length) +
                                            " (a multiple of 4, at least 12)");
            }
            if (length > data.size() - offset) {
                CutShort(offset, "a block of " + std::to_string(length) + " bytes");
                break;
            }
            if (file.U32(offset + length - 4) != length) {
                return Fail(offset + length - 4,
                            "the block's closing length differs from its opening one (" +
                                std::to_string(length) + ")");
            }
            const size_t body = offset + 8;
            const size_t bodyLength = length - 12;
            // Appends a packet after checking that its interface was declared in this section. The
            // position is an absolute file offset, and the caller must already have checked that
            // the captured bytes lie inside the block.
            auto addPacket = [&](uint32_t interface, size_t at, size_t captured) {
                if (interface >= interfaces.size()) {
                    return Fail(offset, "a packet on interface " + std::to_string(interface) +
                                            ", which no interface description block declares");
                }
                Packet packet;
                packet.number = ++number;
                packet.offset = at;
                packet.linkType = interfaces[interface].linkType;
                packet.bytes = {data.data() + at, captured, file.bigEndian};
                packets.push_back(packet);
                return true;
            };
            if (type == PcapngInterface) {
                if (bodyLength < 8) {
                    return Fail(offset, "an interface description block needs 20 bytes");
                }
                // The body starts with a 16-bit link type and two reserved bytes, so the snap
                // length is found at 4.
                interfaces.push_back({file.U16(body), file.U32(body + 4)});
            } else if (type == PcapngEnhancedPacket || type == PcapngObsoletePacket) {
                if (bodyLength < 20) {
                    return Fail(offset, "a packet block needs 32 bytes");
                }
                // The older packet block has a 16-bit interface id and uses the next two bytes for
                // something else, so reading 32 bits would give a wrong id. The captured length is
                // at 12 in both layouts.
                const uint32_t interface =
                    type == PcapngEnhancedPacket ? file.U32(body) : file.U16(body);
                const uint32_t captured = file.U32(body + 12);
                // The room after the 20 fixed bytes also includes padding and options, so a
                // smaller captured length is normal and only a larger one is an error.
                if (captured > bodyLength - 20) {
                    return Fail(body + 12, "the packet claims " + std::to_string(captured) +
                                               " bytes, its block holds " +
                                               std::to_string(bodyLength - 20));
                }
                if (!addPacket(interface, body + 20, captured)) {
                    return false;
                }
            } else if (type == PcapngSimplePacket) {
                if (bodyLength < 4) {
                    return Fail(offset, "a simple packet block needs 16 bytes");
                }
                // A simple packet block stores only the original length, not the captured one, so
                // the captured length is the smallest of the original length, the room in the
                // block and the snap length. With an original length of 150, room for 100 and a
                // snap length of 64, 64 bytes are taken.
                size_t captured = std::min<size_t>(file.U32(body), bodyLength - 4);
                if (!interfaces.empty() && interfaces[0].snapLength != 0) {
                    captured = std::min<size_t>(captured, interfaces[0].snapLength);
                }
                // This block type has no interface field and belongs to interface 0. If none is
                // declared, addPacket reports it, which is why the snap length test above must
                // tolerate an empty list.
                if (!addPacket(0, body + 4, captured)) {
                    return false;
                }
            }
            offset += length;
        }
        return true;
    }

    // Both members are references, so the bytes and the name given to the constructor must outlive
    // the container, and the bytes must also outlive the packets it produced.
    const Bytes& data;
    const std::string& fileName;
};

// One control transfer, its request and its answer.
struct Transfer {
    unsigned bus = 0;
    unsigned address = 0;
    Bytes setup;
    Bytes data;  // IN data
    // A transfer can be answered without having succeeded or stalled, for example when it was
    // cancelled. DevicesOf treats a stall as the device's refusal of a string, but other failures
    // as no information.
    bool answered = false;
    bool succeeded = false;
    bool stalled = false;
    size_t packet = 0;  // of the submission
};

// Turns packets into transfers. A submission appends a transfer and remembers its index under bus
// and request id; a completion looks that index up and fills in the outcome. Packets must be added
// in capture order, or completions would not find their submissions.
class TransferCollector {
public:
    explicit TransferCollector(std::vector<Transfer>& transfers) : transfers(transfers) {}

    // Transfers whose completion never comes stay unanswered.
    void Add(const Packet& packet)
    {
        if (packet.linkType == LinkTypeUsbPcap) {
            UsbPcap(packet);
        } else if (packet.linkType == LinkTypeUsbLinux || packet.linkType == LinkTypeUsbLinuxMmapped) {
            Usbmon(packet);
        } else {
            otherLinks.insert(packet.linkType);
        }
    }

    // Counts packets by link type, including malformed ones and those that are not control
    // transfers, so that ImportCapture can tell a capture without USB from one without usable
    // descriptors.
    size_t usbPackets = 0;
    size_t problems = 0;       // USB packets that could not be read
    std::string firstProblem;  // the first of them
    std::set<uint32_t> otherLinks;

private:
    void Problem(const Packet& packet, const std::string& message)
    {
        // Every problem is counted but only the first is described, which keeps the final note
        // short even if thousands of packets are unreadable.
        ++problems;
        if (firstProblem.empty()) {
            firstProblem = "packet " + std::to_string(packet.number) + " (byte " +
                           std::to_string(packet.offset) + "): " + message;
        }
    }

    void UsbPcap(const Packet& packet)
    {
        const Span& p = packet.bytes;
        if (p.size < 27) {
            ++usbPackets;
            return Problem(packet, "a USBPcap header needs 27 bytes, the packet holds " +
                                       std::to_string(p.size));
        }
        Span little = p;
        little.bigEndian = false;  // USBPcap headers are little-endian
        const size_t headerLength = little.U16(0);
        // The header states its own length, and the payload starts there, so longer headers are
        // accepted. The upper bound also keeps the subtraction from the packet size below from
        // wrapping.
        if (headerLength < 27 || headerLength > p.size) {
            ++usbPackets;
            return Problem(packet, "USBPcap header length " + std::to_string(headerLength) +
                                       " in a packet of " + std::to_string(p.size) + " bytes");
        }
        ++usbPackets;
        const uint64_t irp = little.U64(2);
        const uint32_t status = little.U32(10);
        // Bit 0 of the info byte gives the direction: set when the request travels back up from
        // the bus driver, which makes this packet the completion.
        const bool completion = (p.data[16] & 1) != 0;
        const unsigned bus = little.U16(17);
        const unsigned address = little.U16(19);
        const uint8_t transfer = p.data[22];
        const size_t dataLength = little.U32(23);
        if (transfer != UsbPcapControl) {
            return;
        }
        // The stage byte exists only in control headers of 28 bytes or more. A shorter header is
        // taken as the complete stage, so its submission opens no transfer, and its completion
        // would close a pending one.
        const uint8_t stage = headerLength >= 28 ? p.data[27] : UsbPcapStageComplete;
        // A packet shortened by the snap length holds fewer bytes than its header declares, so the
        // payload is limited to what is really there.
        const size_t available = std::min(dataLength, p.size - headerLength);
        const uint8_t* payload = p.data + headerLength;
        const auto key = std::make_pair(uint64_t(bus), irp);
        if (!completion) {
            if (stage == UsbPcapStageSetup && available >= 8) {
                Transfer t;
                t.bus = bus;
                t.address = address;
                t.setup.assign(payload, payload + 8);
                t.packet = packet.number;
                // The index is taken before the push, so it is that of the new element. If a
                // request id is used again while an older transfer is still pending, the new one
                // takes over the key and the old one stays unanswered.
                pending[key] = transfers.size();
                transfers.push_back(std::move(t));
            }
            return;
        }
        auto found = pending.find(key);
        // The submission came before the capture started or was not readable. Without its setup
        // bytes nobody can tell what was asked, so the answer is dropped.
        if (found == pending.end()) {
            return;
        }
        Transfer& t = transfers[found->second];
        // Bit 7 of the request type marks a device-to-host transfer. The bytes are appended, not
        // assigned, because one transfer can have a data stage and a complete stage that both come
        // through here. The setup bytes are present, since transfers are created only with all
        // eight.
        if ((t.setup[0] & 0x80) != 0) {
            t.data.insert(t.data.end(), payload, payload + available);
        }
        t.answered = true;
        // The top two bits of a USBD status mark an error. A stall, 0xC0000004, has both set and
        // therefore counts as failed; 0 counts as success. When there are several completions, the
        // last one decides.
        t.succeeded = (status & 0xC0000000) == 0;
        t.stalled = status == uint32_t(USBD_STATUS_STALL_PID);
        // After a data stage the entry must stay, so that the completion that ends the transfer
        // still finds it. Any other stage ends it, and the request id is free for reuse.
        if (stage != UsbPcapStageData) {
            pending.erase(found);
        }
    }

    void Usbmon(const Packet& packet)
    {
        const Span& p = packet.bytes;
        const size_t header = packet.linkType == LinkTypeUsbLinux ? UsbmonHeader : UsbmonMmappedHeader;
        if (p.size < header) {
            ++usbPackets;
            return Problem(packet, "a usbmon header needs " + std::to_string(header) +
                                       " bytes, the packet holds " + std::to_string(p.size));
        }
        ++usbPackets;
        const uint64_t id = p.U64(0);
        const char type = char(p.data[8]);
        const uint8_t transfer = p.data[9];
        const unsigned address = p.data[11];
        const unsigned bus = p.U16(12);
        // The flag works the other way round from what one might expect: zero means that the setup
        // bytes in the header are valid.
        const bool setupPresent = p.data[14] == 0;
        const int32_t status = int32_t(p.U32(28));
        const size_t captured = p.U32(36);
        if (transfer != UsbPcapControl) {
            return;  // the transfer types are numbered alike
        }
        const size_t available = std::min(captured, p.size - header);
        const uint8_t* payload = p.data + header;
        const auto key = std::make_pair(uint64_t(bus), id);
        if (type == 'S') {
            if (setupPresent) {
                Transfer t;
                t.bus = bus;
                t.address = address;
                // Usbmon keeps the setup packet inside its header, at bytes 40 to 47, and not in
                // the payload as USBPcap does. The header size check above covers both header
                // forms.
                t.setup.assign(p.data + 40, p.data + 48);
                t.packet = packet.number;
                pending[key] = transfers.size();
                transfers.push_back(std::move(t));
            }
            return;
        }
        if (type != 'C' && type != 'E') {
            return Problem(packet, std::string("usbmon event type '") +
                                       (type >= 0x20 && type < 0x7F ? std::string(1, type) : "?") +
                                       "' (expected S, C or E)");
        }
        auto found = pending.find(key);
        if (found == pending.end()) {
            return;
        }
        Transfer& t = transfers[found->second];
        // Usbmon reports a single completion for the whole transfer, so the data is assigned. An
        // 'E' event is a failed submission and brings no answer data; it still closes the transfer
        // as answered but not succeeded.
        if (type == 'C' && (t.setup[0] & 0x80) != 0) {
            t.data.assign(payload, payload + available);
        }
        t.answered = true;
        t.succeeded = type == 'C' && status == 0;
        t.stalled = status == UsbmonBrokenPipe;
        pending.erase(found);
    }

    std::vector<Transfer>& transfers;
    // Holds indexes and not pointers, because the vector reallocates as transfers are added.
    std::map<std::pair<uint64_t, uint64_t>, size_t> pending;  // (bus, id) to transfer
};

// What the capture holds of one device.
struct CapturedDevice {
    unsigned bus = 0;
    unsigned address = 0;
    size_t firstPacket = 0;
    Bytes device;  // the longest device descriptor answer
    std::map<uint8_t, Bytes> configurations;             // the longest answer per index
    std::map<uint8_t, size_t> configurationPackets;      // of that answer
    std::map<std::pair<uint8_t, uint16_t>, std::optional<Bytes>> strings;  // nullopt: stalled

    std::string Id() const
    {
        // The vendor and product ids end at byte 12. The placeholder can't equal an id made from
        // hex digits, so such a device is never matched by --pick VID:PID. Bytes 34 12 at offset 8
        // give "1234".
        if (device.size() < 12) {
            return "????:????";
        }
        return Hex4(device[8] | device[9] << 8) + ":" + Hex4(device[10] | device[11] << 8);
    }
    std::string Place() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "%03u:%03u", bus, address);
        return text;
    }
};

// Groups the answered descriptor requests by device, in the order of their submission. The devices
// come out in order of first appearance, which is the numbering that DeviceList shows and --pick N
// uses.
std::vector<CapturedDevice> DevicesOf(const std::vector<Transfer>& transfers)
{
    std::vector<CapturedDevice> devices;
    // Maps a bus and address to the device now found there. When another device takes over the
    // address, only this entry is replaced; the earlier device stays in the result.
    std::map<std::pair<unsigned, unsigned>, size_t> current;
    for (const Transfer& t : transfers) {
        // Only standard requests to the device itself: 0x80 is device-to-host with the device as
        // recipient, 6 is GET_DESCRIPTOR. Requests to an interface, which start with 0x81, are
        // left out.
        const bool getDescriptor = t.setup[0] == 0x80 && t.setup[1] == 6;
        // Address 0 is shared by devices that have not been given an address yet, so an answer
        // there can't be assigned to one of them.
        if (!getDescriptor || t.address == 0 || !t.answered) {
            continue;
        }
        // The request's value field holds the descriptor type in its high byte and the index in
        // its low byte; for strings, the next field is the language.
        const uint8_t type = t.setup[3];
        const uint8_t index = t.setup[2];
        const uint16_t language = uint16_t(t.setup[4] | t.setup[5] << 8);
        const auto place = std::make_pair(t.bus, t.address);
        auto found = current.find(place);
        // Another device descriptor at the same address: another device
        // was plugged in there.
        const bool fullDevice = type == USB_DEVICE_DESCRIPTOR_TYPE && t.succeeded && t.data.size() >= 18;
        // Both descriptors must be whole to be compared, so a host's first short read of 8 bytes
        // does not look like a different device. An identical descriptor is taken as the same
        // device, and its later answers are added to what is already held.
        if (found != current.end() && fullDevice && devices[found->second].device.size() >= 18 &&
            !std::equal(t.data.begin(), t.data.begin() + 18, devices[found->second].device.begin())) {
            current.erase(found);
            found = current.end();
        }
        if (found == current.end()) {
            CapturedDevice device;
            device.bus = t.bus;
            device.address = t.address;
            device.firstPacket = t.packet;
            found = current.emplace(place, devices.size()).first;
            devices.push_back(std::move(device));
        }
        // This reference is taken only after the push above, which may move the elements of the
        // vector.
        CapturedDevice& device = devices[found->second];
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            if (t.succeeded && t.data.size() > device.device.size()) {
                device.device = t.data;
            }
        } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            auto kept = device.configurations.find(index);
            // Hosts usually read the first 9 bytes to learn the total length and then ask again
            // for everything. Of answers of 9 and 34 bytes the second is kept, whichever comes
            // first; among equally long ones the first stays.
            if (t.succeeded && (kept == device.configurations.end() || t.data.size() > kept->second.size())) {
                device.configurations[index] = t.data;
                device.configurationPackets[index] = t.packet;
            }
        } else if (type == USB_STRING_DESCRIPTOR_TYPE) {
            // Failures other than a stall leave no entry, so that Build can tell a string the
            // device refused from one the capture says nothing about.
            if (t.succeeded) {
                device.strings[{index, language}] = t.data;
            } else if (t.stalled) {
                device.strings[{index, language}] = std::nullopt;
            }
        }
    }
    return devices;
}

std::string DeviceList(const std::vector<CapturedDevice>& devices)
{
    std::string list;
    for (size_t i = 0; i < devices.size(); ++i) {
        list += "\n  " + std::to_string(i + 1) + "  " + devices[i].Id() + "  bus " +
                std::to_string(devices[i].bus) + " device " + std::to_string(devices[i].address) +
                "  (from packet " + std::to_string(devices[i].firstPacket) + ")";
    }
    return list;
}

// UTF-16LE text of a string descriptor, inside its bLength and the bytes.
std::string TextOfString(const Bytes& descriptor)
{
    std::u16string text;
    // The shorter of the declared and the actual length applies, so neither padding after the
    // string nor a truncated answer is misread. An empty answer counts as length 0 and gives an
    // empty text.
    const size_t length = std::min<size_t>(descriptor.empty() ? 0 : descriptor[0], descriptor.size());
    // Skips the length and type bytes and takes whole pairs only. With a length of 7, the pairs at
    // 2 and 4 are read and the single byte at 6 is left out.
    for (size_t i = 2; i + 1 < length; i += 2) {
        text.push_back(char16_t(descriptor[i] | descriptor[i + 1] << 8));
    }
    return Utf8FromUtf16(text);
}

// String indexes the standard descriptors name, in order.
std::vector<uint8_t> NamedStrings(const Bytes& sysfs)
{
    std::vector<uint8_t> named;
    std::set<uint8_t> seen;
    auto name = [&](uint8_t index) {
        // Index 0 means that the descriptor has no string. The set drops repeated indexes, while
        // the vector keeps the order of first mention.
        if (index != 0 && seen.insert(index).second) {
            named.push_back(index);
        }
    };
    if (sysfs.size() >= 18) {
        name(sysfs[14]);
        name(sysfs[15]);
        name(sysfs[16]);
    }
    size_t p = 18;
    // A length below 2 would stop the walk from advancing, and one beyond the remaining bytes
    // would read past the end; either ends the walk. With fewer than 18 bytes the first condition
    // already fails, so the subtraction can't wrap.
    while (p + 2 <= sysfs.size() && sysfs[p] >= 2 && sysfs[p] <= sysfs.size() - p) {
        const uint8_t length = sysfs[p];
        const uint8_t type = sysfs[p + 1];
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && length >= 9) {
            name(sysfs[p + 6]);
        } else if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && length >= 8) {
            name(sysfs[p + 7]);
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
            name(sysfs[p + 8]);
        }
        // Endpoint and class-specific descriptors name no string here and are passed over by their
        // own length.
        p += length;
    }
    return named;
}

// `label` names the device in messages: "the device", "device 2 (...)".
ImportResult Build(const CapturedDevice& captured, const std::string& fileName,
                   const std::string& label, const std::string& source)
{
    const std::string who = fileName + ": " + label;
    const std::string advice =
        "; capture the device from the moment it is plugged in, so that the capture holds its "
        "enumeration";
    if (captured.device.size() < 18 || captured.device[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return ImportResult::Failure(who + ": the capture holds no whole device descriptor (" +
                                     std::to_string(captured.device.size()) + " of 18 bytes)" + advice);
    }
    ImportedDevice device;
    device.source = source;
    Bytes sysfs(captured.device.begin(), captured.device.begin() + 18);
    const unsigned count = sysfs[17];
    for (unsigned c = 0; c < count; ++c) {
        auto found = captured.configurations.find(uint8_t(c));
        if (found == captured.configurations.end()) {
            return ImportResult::Failure(who + ": the capture holds no answer for configuration " +
                                         "descriptor " + std::to_string(c) + " of the " +
                                         std::to_string(count) + " the device declares" + advice);
        }
        const Bytes& configuration = found->second;
        const size_t packet = captured.configurationPackets.at(uint8_t(c));
        // A host that read only the configuration header leaves 9 bytes with a total of, say, 34,
        // and this is refused below. With fewer than 4 bytes the total can't be read and becomes
        // 0; the 9-byte minimum then rejects the answer, and the message leaves the total out.
        const size_t total = configuration.size() >= 4 ? size_t(configuration[2] | configuration[3] << 8) : 0;
        if (configuration.size() < 9 || configuration.size() < total) {
            return ImportResult::Failure(
                who + ": configuration descriptor " + std::to_string(c) + " is answered with " +
                std::to_string(configuration.size()) + " bytes at most (packet " +
                std::to_string(packet) + ")" +
                (total ? " of its wTotalLength " + std::to_string(total) : std::string()) + advice);
        }
        // Copies the declared total only, so extra bytes at the end of an answer don't shift the
        // configuration that follows.
        sysfs.insert(sysfs.end(), configuration.begin(), configuration.begin() + total);
    }
    std::string problem;
    if (!simusb::DescriptorSet::FromSysfs(sysfs, &problem)) {
        return ImportResult::Failure(who + ": the descriptors in the capture are inconsistent, at " +
                                     problem);
    }
    device.sysfs = sysfs;

    // The language list, then the strings in its first language.
    auto languages = captured.strings.find({0, 0});
    std::optional<uint16_t> language;
    if (languages != captured.strings.end()) {
        // Either the device stalled the request for the list, or its answer is too short to hold a
        // single language id after the two header bytes.
        if (!languages->second || languages->second->size() < 4) {
            device.languageList = false;
        } else {
            language = uint16_t((*languages->second)[2] | (*languages->second)[3] << 8);
        }
    } else {
        // No request for the list: the language of the strings answered,
        // US English first.
        for (const auto& [key, answer] : captured.strings) {
            // The first answered string sets the language, and a later one in US English replaces
            // it. Once US English is chosen nothing replaces it, so strings in languages 0x0407
            // and 0x0409 give 0x0409 in either order.
            if (key.first != 0 && answer && (!language || key.second == simusb::LanguageEnglishUs)) {
                language = key.second;
            }
        }
        device.languageList = language.has_value();
    }
    if (device.languageList && language) {
        for (const auto& [key, answer] : captured.strings) {
            // Index 0 is the language list and not a text. Strings in other languages are left
            // out, because the result is keyed by index alone.
            if (key.first == 0 || key.second != *language) {
                continue;
            }
            if (answer) {
                device.strings[key.first] = TextOfString(*answer);
            } else {
                device.stalledStrings.push_back(key.first);
            }
        }
        if (*language != simusb::LanguageEnglishUs) {
            device.notes.push_back("the strings are in language 0x" + Hex4(*language) +
                                   "; the simulated device serves them as US English (0x0409)");
        }
        // Lists the strings the descriptors refer to but the host never got an answer for. If the
        // product string is index 2 and only 1 and 3 were requested, 2 ends up here.
        for (uint8_t index : NamedStrings(sysfs)) {
            if (device.strings.count(index) == 0 &&
                std::find(device.stalledStrings.begin(), device.stalledStrings.end(), index) ==
                    device.stalledStrings.end()) {
                device.unknownStrings.push_back(index);
            }
        }
        device.unknownReason = "not in the capture";
    }
    ImportResult result;
    result.device = std::move(device);
    return result;
}

}  // namespace

// Judges by the first four bytes alone, with the same magic numbers that Container accepts. A true
// result does not mean that the rest of the file can be read.
bool LooksLikeCapture(const Bytes& data)
{
    if (data.size() < 4) {
        return false;
    }
    Span span{data.data(), data.size(), false};
    const uint32_t magic = span.U32(0);
    return magic == PcapngSectionHeader || magic == PcapMagicMicro || magic == PcapMagicNano ||
           magic == Swap32(PcapMagicMicro) || magic == Swap32(PcapMagicNano);
}

// Runs the stages in order: container to packets, packets to transfers, transfers to devices, then
// one device to the result. The packets point into the data argument, but the transfers hold their
// own copies of the bytes.
ImportResult ImportCapture(const Bytes& data, const std::string& fileName, const DevicePick& pick)
{
    Container container(data, fileName);
    std::vector<Packet> packets;
    if (!container.Read(packets)) {
        return ImportResult::Failure(container.error);
    }
    std::vector<Transfer> transfers;
    TransferCollector collector(transfers);
    for (const Packet& packet : packets) {
        collector.Add(packet);
    }
    if (collector.usbPackets == 0) {
        std::string links;
        for (uint32_t link : collector.otherLinks) {
            links += (links.empty() ? "" : ", ") + std::to_string(link);
        }
        return ImportResult::Failure(
            fileName + ": " + std::to_string(packets.size()) + " packets, none of them USB" +
            (links.empty() ? std::string() : " (link type " + links + ")") +
            "; this reader takes USBPcap captures (link type 249, from Wireshark on Windows) "
            "and Linux usbmon captures (189 and 220)");
    }

    const std::vector<CapturedDevice> devices = DevicesOf(transfers);
    if (devices.empty()) {
        return ImportResult::Failure(
            fileName + ": " + std::to_string(collector.usbPackets) +
            " USB packets but no answered GET_DESCRIPTOR request at a device address; capture "
            "the device from the moment it is plugged in, so that the capture holds its "
            "enumeration");
    }

    size_t chosen = 0;
    const ParsedPick parsed = ParsePick(pick);
    // Without a pick every device matches, so a capture with one device needs no option; several
    // are turned down below with a list to choose from.
    std::vector<size_t> matches;
    for (size_t i = 0; i < devices.size(); ++i) {
        const CapturedDevice& d = devices[i];
        switch (parsed.kind) {
        case ParsedPick::Kind::None:
            matches.push_back(i);
            break;
        case ParsedPick::Kind::Number:
            if (parsed.number == i + 1) {
                matches.push_back(i);
            }
            break;
        case ParsedPick::Kind::VendorProduct:
            // Both sides are formatted by Hex4, so the case in which the ids were typed does not
            // matter here.
            if (d.Id() == Hex4(parsed.vendor) + ":" + Hex4(parsed.product)) {
                matches.push_back(i);
            }
            break;
        case ParsedPick::Kind::BusDevice:
            if (d.bus == parsed.bus && d.address == parsed.device) {
                matches.push_back(i);
            }
            break;
        }
    }
    const std::string described = "the capture describes " + std::to_string(devices.size()) +
                                  (devices.size() == 1 ? " device:" : " devices:") +
                                  DeviceList(devices);
    if (parsed.kind == ParsedPick::Kind::None && devices.size() > 1) {
        // Reuses the sentence up to its first colon, for example "the capture describes 2
        // devices", so that the advice can be placed before the list.
        return ImportResult::Failure(fileName + ": " + described.substr(0, described.find(':')) +
                                     "; choose one with --pick N, --pick VID:PID or --pick "
                                     "BUS:DEVICE:" + DeviceList(devices));
    }
    if (matches.empty()) {
        return ImportResult::Failure(fileName + ": --pick " + pick.text + " matches no device; " +
                                     described);
    }
    // Possible with VID:PID when two devices of the same model were captured, and with BUS:DEVICE
    // when an address was reused by another device. A number can match only once.
    if (matches.size() > 1) {
        return ImportResult::Failure(fileName + ": --pick " + pick.text + " matches " +
                                     std::to_string(matches.size()) +
                                     " devices; choose one with --pick N:" + DeviceList(devices));
    }
    chosen = matches.front();
    const CapturedDevice& device = devices[chosen];
    std::string source = fileName;
    std::string label = "the device";
    if (devices.size() > 1) {
        label = "device " + std::to_string(chosen + 1) + " (bus " + std::to_string(device.bus) +
                " device " + std::to_string(device.address) + ", " + device.Id() + ")";
        source += ", " + label;
    }
    ImportResult result = Build(device, fileName, label, source);
    // A failed build has no device to attach notes to, so its message is returned as it is.
    if (result.device) {
        // Container notes go in front of those Build made, so remarks on the file come before
        // remarks on the device; unreadable packets are reported last.
        result.device->notes.insert(result.device->notes.begin(), container.notes.begin(),
                                    container.notes.end());
        if (collector.problems > 0) {
            result.device->notes.push_back(std::to_string(collector.problems) +
                                           " packets could not be read and were skipped; the "
                                           "first: " + collector.firstProblem);
        }
    }
    return result;
}

}  // namespace cbsim
