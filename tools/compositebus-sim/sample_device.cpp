// The built-in sample: a phone in its composite mode, with the functions
// that the grouping rules treat differently: an RNDIS pair behind an
// interface association, a CDC ACM modem pair, an OBEX pair, a serial port
// with a vendor protocol, a vendor interface and mass storage.
#include "device_import.h"

namespace cbsim {
namespace {

class ConfigurationBuilder {
public:
    explicit ConfigurationBuilder(uint8_t value, uint8_t stringIndex)
    {
        // Bus-powered, remote wakeup, 500 mA.
        bytes = {9, 2, 0, 0, 0, value, stringIndex, 0xA0, 250};
    }

    void Association(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t protocol,
                     uint8_t stringIndex)
    {
        Append({8, 11, first, count, cls, sub, protocol, stringIndex});
    }

    void Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t sub,
                   uint8_t protocol, uint8_t stringIndex)
    {
        Append({9, 4, number, alternate, endpoints, cls, sub, protocol, stringIndex});
        if (alternate == 0) {
            ++interfaces;
        }
    }

    void Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
    {
        Append({7, 5, address, attributes, static_cast<uint8_t>(maxPacket),
                static_cast<uint8_t>(maxPacket >> 8), interval});
    }

    // Header, call management, abstract control model and union of a
    // communications interface `control` whose data interface is `data`.
    void ModemFunctionals(uint8_t control, uint8_t data, uint8_t acmCapabilities)
    {
        Append({5, 0x24, 0x00, 0x10, 0x01});
        Append({5, 0x24, 0x01, 0x00, data});
        Append({4, 0x24, 0x02, acmCapabilities});
        Append({5, 0x24, 0x06, control, data});
    }

    void Append(std::initializer_list<uint8_t> descriptor)
    {
        bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    }

    Bytes Finish()
    {
        bytes[2] = static_cast<uint8_t>(bytes.size());
        bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
        bytes[4] = interfaces;
        return bytes;
    }

private:
    Bytes bytes;
    uint8_t interfaces = 0;
};

}  // namespace

ImportedDevice SampleDevice()
{
    constexpr uint8_t Bulk = 2;
    constexpr uint8_t Interrupt = 3;

    ImportedDevice device;
    device.source = "built-in sample";
    // USB 2.0, class from the interface associations, 64-byte control pipe,
    // VID 04E8 PID 6860, release 4.00, strings 1-3, one configuration.
    device.sysfs = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xE8, 0x04, 0x60, 0x68,
                    0x00, 0x04, 1, 2, 3, 1};

    ConfigurationBuilder configuration(1, 4);
    // RNDIS: control and data under one association.
    configuration.Association(0, 2, 0xE0, 0x01, 0x03, 5);
    configuration.Interface(0, 0, 1, 0xE0, 0x01, 0x03, 5);
    configuration.ModemFunctionals(0, 1, 0x00);
    configuration.Endpoint(0x81, Interrupt, 8, 9);
    configuration.Interface(1, 0, 2, 0x0A, 0x00, 0x00, 6);
    configuration.Endpoint(0x82, Bulk, 512, 0);
    configuration.Endpoint(0x01, Bulk, 512, 0);
    // The modem: abstract control model with AT commands, and its data.
    configuration.Interface(2, 0, 1, 0x02, 0x02, 0x01, 7);
    configuration.ModemFunctionals(2, 3, 0x02);
    configuration.Endpoint(0x83, Interrupt, 16, 9);
    configuration.Interface(3, 0, 2, 0x0A, 0x00, 0x00, 8);
    configuration.Endpoint(0x84, Bulk, 512, 0);
    configuration.Endpoint(0x02, Bulk, 512, 0);
    // OBEX: header, OBEX and union; the data interface idles in alternate 0.
    configuration.Interface(4, 0, 0, 0x02, 0x0B, 0x00, 9);
    configuration.Append({5, 0x24, 0x00, 0x10, 0x01});
    configuration.Append({5, 0x24, 0x15, 0x00, 0x01});
    configuration.Append({5, 0x24, 0x06, 4, 5});
    configuration.Interface(5, 0, 0, 0x0A, 0x00, 0x00, 0);
    configuration.Interface(5, 1, 2, 0x0A, 0x00, 0x00, 10);
    configuration.Endpoint(0x85, Bulk, 512, 0);
    configuration.Endpoint(0x03, Bulk, 512, 0);
    // A serial port with the vendor's own protocol.
    configuration.Interface(6, 0, 1, 0x02, 0x02, 0xFF, 11);
    configuration.ModemFunctionals(6, 7, 0x02);
    configuration.Endpoint(0x86, Interrupt, 16, 9);
    configuration.Interface(7, 0, 2, 0x0A, 0x00, 0x00, 0);
    configuration.Endpoint(0x87, Bulk, 512, 0);
    configuration.Endpoint(0x04, Bulk, 512, 0);
    // The vendor interface.
    configuration.Interface(8, 0, 2, 0xFF, 0x01, 0x00, 12);
    configuration.Endpoint(0x88, Bulk, 512, 0);
    configuration.Endpoint(0x05, Bulk, 512, 0);
    // Mass storage, SCSI over bulk-only transport.
    configuration.Interface(9, 0, 2, 0x08, 0x06, 0x50, 13);
    configuration.Endpoint(0x89, Bulk, 512, 0);
    configuration.Endpoint(0x06, Bulk, 512, 0);

    const Bytes bytes = configuration.Finish();
    device.sysfs.insert(device.sysfs.end(), bytes.begin(), bytes.end());

    device.strings = {
        {1, "SAMSUNG"},
        {2, "SAMSUNG_Android"},
        {3, "R58M12ABCDE"},
        {4, "Composite configuration"},
        {5, "RNDIS Communications Control"},
        {6, "RNDIS Ethernet Data"},
        {7, "CDC Abstract Control Model (ACM)"},
        {8, "CDC ACM Data"},
        {9, "OBEX Object Push"},
        {10, "OBEX Data"},
        {11, "Samsung Serial Port"},
        {12, "Samsung Diagnostic Port"},
        {13, "Mass Storage"},
    };
    return device;
}

}  // namespace cbsim
