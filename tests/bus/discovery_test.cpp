// Function discovery end to end: a device plugged into the PnP manager and
// started gives exactly the children, identifiers, texts, configuration
// descriptors and order that its configuration calls for.
#include "bus_fixture.h"

#include <cstring>
#include <map>

namespace bustest {
namespace {

// One child the test expects, compared field by field with what the PnP manager reports. The
// deviceId doubles as the sole hardware id, so there is no separate field for that. The data holds
// the child's interface descriptors with everything that belongs to them, and no association
// descriptor.
struct ExpectedChild {
    std::u16string deviceId;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    // Counts interface numbers, not interface descriptors: alternate settings of one number add
    // nothing. An interface 1 with settings 0 and 1 still counts once.
    uint8_t interfaces;
    Bytes data;  // the function data behind the child's 9-byte header
};

// One row of the table test: what the simulated device offers and the children that must come of
// it. A row that leaves children empty states that the device starts and yields none.
struct DiscoveryCase {
    const char* name;
    Bytes configuration;
    // Keyed by string index, the number an interface descriptor gives as its last argument below.
    // An index that an interface names but this map lacks stands for a device that cannot deliver
    // the string.
    std::map<uint8_t, std::u16string> strings;
    std::vector<ExpectedChild> children;  // in the order of the bus's list
    // Passed to Plug. When false, the expected location of the children is no longer kLocation.
    bool withLocation = true;
};

// The three ids run from most to least specific: class with subclass and protocol, class with
// subclass, class alone. The test compares whole vectors, so this order is part of what is
// checked.
std::vector<std::u16string> Compatible(const char16_t* a, const char16_t* b, const char16_t* c)
{
    return {a, b, c};
}

// Interfaces of a device with one of each kind of function.
namespace mixed {
// The arguments are the first interface number, the number of interfaces, then class, subclass and
// protocol. This one covers interfaces 0 and 1. It is kept apart from the video constants because
// its bytes must not show up in the child's data.
const Bytes association = Association(0, 2, 0x0E, 0x03, 0x00);
// The arguments of Interface are number, alternate setting, class, subclass, protocol, endpoint
// count and string index; the last ones may be left out. Here interface 0 has one endpoint and
// names string 4. Endpoint takes the address, the attributes and, where it matters, the packet
// size.
const Bytes video = Join({Interface(0, 0, 0x0E, 0x01, 0x00, 1, 4), Endpoint(0x81, 3, 16)});
// Two descriptors with the same number but alternate settings 0 and 1. Both belong to interface 1,
// so they must travel together into the child and count once. They are also no repeat in the sense
// of the error-log test, which repeats setting 0.
const Bytes videoStream = Join({Interface(1, 0, 0x0E, 0x02, 0x00), Interface(1, 1, 0x0E, 0x02, 0x00, 1),
                                Endpoint(0x82, 5, 512)});
// The class-specific descriptors sit between the interface and its endpoint. They have to be
// carried over in place, since the child's bytes are compared as one block. String 5 supplies both
// texts of this child.
const Bytes acm = Join({Interface(2, 0, 0x02, 0x02, 0x01, 1, 5), ClassSpecific(5, 0x00),
                        ClassSpecific(5, 0x01), ClassSpecific(4, 0x02), ClassSpecific(5, 0x06),
                        Endpoint(0x83, 3, 8)});
// A data interface that no association ties to interface 2. The expected list still joins the two,
// because the communications interface before it has subclass 02.
const Bytes acmData = Join({Interface(3, 0, 0x0A, 0, 0, 2), Endpoint(0x84, 2), Endpoint(0x04, 2)});
const Bytes obex = Join({Interface(4, 0, 0x02, 0x0B, 0x00), ClassSpecific(5, 0x00)});
const Bytes obexData = Join({Interface(5, 0, 0x0A, 0, 0), Interface(5, 1, 0x0A, 0, 0, 2), Endpoint(0x85, 2),
                             Endpoint(0x05, 2)});
// Differs from acm in class triple only by protocol 0xFF instead of 0x01. That one byte moves this
// port to the head of the expected list, although its interfaces come later in the configuration.
const Bytes vendorSerial = Join({Interface(6, 0, 0x02, 0x02, 0xFF, 1), Endpoint(0x86, 3, 8)});
const Bytes vendorSerialData = Join({Interface(7, 0, 0x0A, 0, 0, 2), Endpoint(0x87, 2), Endpoint(0x07, 2)});
// Class FF, subclass 01, protocol 00: the first interface with this triple gets no child.
// Interface 8 is therefore missing from the expected children below.
const Bytes withheld = Join({Interface(8, 0, 0xFF, 0x01, 0x00, 2), Endpoint(0x88, 2), Endpoint(0x08, 2)});
// The control interface and the two streaming interfaces after it form one child of three
// interfaces, with no association to say so.
const Bytes audioControl = Join({Interface(9, 0, 0x01, 0x01, 0x00), ClassSpecific(9, 0x01)});
const Bytes audioOut = Join({Interface(10, 0, 0x01, 0x02, 0x00), Interface(10, 1, 0x01, 0x02, 0x00, 1),
                             Endpoint(0x09, 1, 192)});
const Bytes audioIn = Join({Interface(11, 0, 0x01, 0x02, 0x00), Interface(11, 1, 0x01, 0x02, 0x00, 1),
                            Endpoint(0x8A, 1, 192)});
const Bytes hid = Join({Interface(12, 0, 0x03, 0x00, 0x00, 1, 6), Endpoint(0x8B, 3, 8)});
}  // namespace mixed

std::vector<DiscoveryCase> Cases()
{
    std::vector<DiscoveryCase> cases;
    {
        using namespace mixed;
        DiscoveryCase c;
        c.name = "every kind of function, vendor-protocol port first";
        // Thirteen is the device's own interface count, numbers 0 to 12, and includes the withheld
        // one. The children account for 2 + 2 + 2 + 2 + 3 + 1 = 12 of them, and interface 8 is the
        // thirteenth.
        c.configuration = Configuration(1, 13,
                                        Join({association, video, videoStream, acm, acmData, obex,
                                              obexData, vendorSerial, vendorSerialData, withheld,
                                              audioControl, audioOut, audioIn, hid}));
        // String 6 is named by the HID interface but the device lacks it.
        c.strings = {{4, u"Camera"}, {5, u"Modem"}};
        // The order is not that of the interface numbers. The vendor-protocol port (6) leads, the
        // AT port (2) follows, then the association (0), and after it the remaining functions by
        // position: 4, 9 and 12. The MI_ part is the first interface number in two hex digits, so
        // 12 becomes 0C.
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_06",
             Compatible(u"USB\\CLASS_02&SUBCLASS_02&PROT_FF", u"USB\\CLASS_02&SUBCLASS_02", u"USB\\CLASS_02"),
             kDescription, kLocation, 2, Join({vendorSerial, vendorSerialData})},
            {u"USB\\VID_00AB&PID_00CD&MI_02",
             Compatible(u"USB\\CLASS_02&SUBCLASS_02&PROT_01", u"USB\\CLASS_02&SUBCLASS_02", u"USB\\CLASS_02"),
             u"Modem", u"Modem", 2, Join({acm, acmData})},
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_0E&SUBCLASS_01&PROT_00", u"USB\\CLASS_0E&SUBCLASS_01", u"USB\\CLASS_0E"),
             u"Camera", u"Camera", 2, Join({video, videoStream})},
            {u"USB\\VID_00AB&PID_00CD&MI_04",
             Compatible(u"USB\\CLASS_02&SUBCLASS_0B&PROT_00", u"USB\\CLASS_02&SUBCLASS_0B", u"USB\\CLASS_02"),
             kDescription, kLocation, 2, Join({obex, obexData})},
            {u"USB\\VID_00AB&PID_00CD&MI_09",
             Compatible(u"USB\\CLASS_01&SUBCLASS_01&PROT_00", u"USB\\CLASS_01&SUBCLASS_01", u"USB\\CLASS_01"),
             kDescription, kLocation, 3, Join({audioControl, audioOut, audioIn})},
            {u"USB\\VID_00AB&PID_00CD&MI_0C",
             Compatible(u"USB\\CLASS_03&SUBCLASS_00&PROT_00", u"USB\\CLASS_03&SUBCLASS_00", u"USB\\CLASS_03"),
             kDescription, kLocation, 1, hid},
        };
        cases.push_back(c);
    }
    {
        Bytes first = Join({Interface(0, 0, 0x0E, 0x01, 0x00, 1), Endpoint(0x81, 3, 16)});
        Bytes second = Interface(1, 0, 0x0E, 0x02, 0x00);
        Bytes third = Interface(2, 0, 0x01, 0x01, 0x00);
        Bytes fourth = Join({Interface(3, 0, 0x01, 0x02, 0x00), Interface(3, 1, 0x01, 0x02, 0x00, 1),
                             Endpoint(0x03, 1, 192)});
        DiscoveryCase c;
        c.name = "two associations: no association descriptor in either child";
        // The second association descriptor lies directly behind interface 1. A span that ran on
        // to the next interface descriptor would drag those bytes into the first child, which the
        // comparison with first and second alone rules out.
        c.configuration = Configuration(
            2, 4, Join({Association(0, 2, 0x0E), first, second, Association(2, 2, 0x01), third, fourth}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_0E&SUBCLASS_01&PROT_00", u"USB\\CLASS_0E&SUBCLASS_01", u"USB\\CLASS_0E"),
             kDescription, kLocation, 2, Join({first, second})},
            {u"USB\\VID_00AB&PID_00CD&MI_02",
             Compatible(u"USB\\CLASS_01&SUBCLASS_01&PROT_00", u"USB\\CLASS_01&SUBCLASS_01", u"USB\\CLASS_01"),
             kDescription, kLocation, 2, Join({third, fourth})},
        };
        cases.push_back(c);
    }
    {
        Bytes hid = Join({Interface(0, 0, 0x03, 0x01, 0x02, 1), Endpoint(0x81, 3, 8)});
        Bytes first = Join({Interface(1, 0, 0xFF, 0x42, 0x01, 2), Endpoint(0x82, 2), Endpoint(0x02, 2)});
        Bytes second = Interface(2, 0, 0xFF, 0x42, 0x02);
        DiscoveryCase c;
        c.name = "an association after a plain interface comes first and is cut from its span";
        // The association descriptor follows the endpoint of interface 0 and comes before
        // interface 1. Interface 0's child must end after its endpoint, 9 + 7 = 16 bytes of data,
        // and not take in the 8 bytes of the association.
        c.configuration = Configuration(1, 3, Join({hid, Association(1, 2, 0xFF, 0x42), first, second}));
        // Interface 1 precedes interface 0 here: functions described by an association are listed
        // ahead of a plain one, even when the plain one stands first in the configuration.
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_01",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_42&PROT_01", u"USB\\CLASS_FF&SUBCLASS_42", u"USB\\CLASS_FF"),
             kDescription, kLocation, 2, Join({first, second})},
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_03&SUBCLASS_01&PROT_02", u"USB\\CLASS_03&SUBCLASS_01", u"USB\\CLASS_03"),
             kDescription, kLocation, 1, hid},
        };
        cases.push_back(c);
    }
    {
        // Builds a control interface and its data interface under the next number. For port(3,
        // 0xFF) that gives interface 3 with endpoint 0x83 and interface 4 with endpoints 0x84 and
        // 0x04. The casts bring the int results of the arithmetic back to a byte.
        auto port = [](uint8_t number, uint8_t protocol) {
            return Join({Interface(number, 0, 0x02, 0x02, protocol, 1), Endpoint(uint8_t(0x80 | number), 3, 8),
                         Interface(uint8_t(number + 1), 0, 0x0A, 0, 0, 2),
                         Endpoint(uint8_t(0x81 + number), 2), Endpoint(uint8_t(number + 1), 2)});
        };
        Bytes firstAt = port(0, 0x01);
        Bytes vendor = Join({Interface(2, 0, 0xFF, 0x00, 0x00, 1), Endpoint(0x8F, 2)});
        Bytes vendorProtocol = port(3, 0xFF);
        Bytes secondAt = port(5, 0x01);
        DiscoveryCase c;
        c.name = "serial ports alternate vendor protocol and AT commands";
        c.configuration = Configuration(1, 7, Join({firstAt, vendor, vendorProtocol, secondAt}));
        auto at = Compatible(u"USB\\CLASS_02&SUBCLASS_02&PROT_01", u"USB\\CLASS_02&SUBCLASS_02", u"USB\\CLASS_02");
        // With one vendor-protocol port (3) and two AT ports (0 and 5), the list opens with 3 and
        // then 0. The second AT port has no vendor-protocol port left to follow, so it keeps its
        // place behind the plain vendor interface 2.
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_03",
             Compatible(u"USB\\CLASS_02&SUBCLASS_02&PROT_FF", u"USB\\CLASS_02&SUBCLASS_02", u"USB\\CLASS_02"),
             kDescription, kLocation, 2, vendorProtocol},
            {u"USB\\VID_00AB&PID_00CD&MI_00", at, kDescription, kLocation, 2, firstAt},
            {u"USB\\VID_00AB&PID_00CD&MI_02",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_00&PROT_00", u"USB\\CLASS_FF&SUBCLASS_00", u"USB\\CLASS_FF"),
             kDescription, kLocation, 1, vendor},
            {u"USB\\VID_00AB&PID_00CD&MI_05", at, kDescription, kLocation, 2, secondAt},
        };
        cases.push_back(c);
    }
    {
        Bytes ecm = Join({Interface(0, 0, 0x02, 0x06, 0x00, 1), ClassSpecific(5, 0x00), Endpoint(0x81, 3, 16)});
        Bytes data = Join({Interface(1, 0, 0x0A, 0, 0), Interface(1, 1, 0x0A, 0, 0, 2), Endpoint(0x82, 2),
                           Endpoint(0x02, 2)});
        DiscoveryCase c;
        c.name = "a communications interface of another subclass stands alone; no location";
        // The same layout as a serial port or obex pair, except for subclass 06. The data
        // interface is not joined to it and becomes a child of its own, with both of its alternate
        // settings in one block.
        c.configuration = Configuration(1, 2, Join({ecm, data}));
        c.withLocation = false;
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_02&SUBCLASS_06&PROT_00", u"USB\\CLASS_02&SUBCLASS_06", u"USB\\CLASS_02"),
             kDescription, u"", 1, ecm},
            {u"USB\\VID_00AB&PID_00CD&MI_01",
             Compatible(u"USB\\CLASS_0A&SUBCLASS_00&PROT_00", u"USB\\CLASS_0A&SUBCLASS_00", u"USB\\CLASS_0A"),
             kDescription, u"", 1, data},
        };
        cases.push_back(c);
    }
    {
        DiscoveryCase c;
        c.name = "only the withheld vendor interface: no child";
        // The start must still succeed: the test asserts success before it compares the number of
        // children with zero.
        c.configuration = Configuration(1, 1, Join({Interface(0, 0, 0xFF, 0x01, 0x00, 1), Endpoint(0x81, 2)}));
        cases.push_back(c);
    }
    {
        Bytes second = Join({Interface(1, 0, 0xFF, 0x01, 0x00, 1), Endpoint(0x82, 2)});
        Bytes vendor = Join({Interface(2, 0, 0xFF, 0xFF, 0xFF, 1), Endpoint(0x83, 2)});
        DiscoveryCase c;
        c.name = "only the first withheld interface is withheld";
        // Interfaces 0 and 1 carry the same class triple, so only their position tells them apart.
        // Interface 2 shares just the class and gets its child as usual.
        c.configuration = Configuration(
            1, 3, Join({Interface(0, 0, 0xFF, 0x01, 0x00, 1), Endpoint(0x81, 2), second, vendor}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_01",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_01&PROT_00", u"USB\\CLASS_FF&SUBCLASS_01", u"USB\\CLASS_FF"),
             kDescription, kLocation, 1, second},
            {u"USB\\VID_00AB&PID_00CD&MI_02",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_FF&PROT_FF", u"USB\\CLASS_FF&SUBCLASS_FF", u"USB\\CLASS_FF"),
             kDescription, kLocation, 1, vendor},
        };
        cases.push_back(c);
    }
    {
        // The interfaces' bytes in the order the association names them.
        Bytes two = Join({Interface(2, 0, 0xFF, 0x10, 0x02, 2), Endpoint(0x82, 2), Endpoint(0x02, 2)});
        Bytes one = Join({Interface(1, 0, 0xFF, 0x10, 0x01, 1), Endpoint(0x81, 3, 8)});
        DiscoveryCase c;
        c.name = "an association naming its interfaces out of order gets each of them";
        // In the configuration interface 2 comes before interface 1, yet the child's data has one
        // before two. The bytes are gathered per interface number, not copied as a single stretch.
        c.configuration = Configuration(1, 2, Join({Association(1, 2, 0xFF, 0x10), two, one}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_01",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_10&PROT_01", u"USB\\CLASS_FF&SUBCLASS_10", u"USB\\CLASS_FF"),
             kDescription, kLocation, 2, Join({one, two})},
        };
        cases.push_back(c);
    }
    {
        // The withheld interface inside an association: the child holds the
        // two others, and no byte of the withheld one.
        Bytes control = Join({Interface(0, 0, 0x02, 0x02, 0x01, 1), ClassSpecific(5, 0x00), Endpoint(0x81, 3, 8)});
        Bytes vendor = Join({Interface(1, 0, 0xFF, 0x01, 0x00, 2), Endpoint(0x82, 2), Endpoint(0x02, 2)});
        Bytes data = Join({Interface(2, 0, 0x0A, 0, 0, 2), Endpoint(0x83, 2), Endpoint(0x03, 2)});
        DiscoveryCase c;
        c.name = "an association around the withheld interface gets the others";
        // The association spans three numbers, 0 to 2, but the child counts two interfaces. Its
        // data is the control and data interfaces joined over the gap, so one copy from the first
        // to the last would fail here.
        c.configuration = Configuration(1, 3, Join({Association(0, 3, 0x02, 0x02, 0x01), control, vendor, data}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_02&SUBCLASS_02&PROT_01", u"USB\\CLASS_02&SUBCLASS_02", u"USB\\CLASS_02"),
             kDescription, kLocation, 2, Join({control, data})},
        };
        cases.push_back(c);
    }
    {
        // Two associations whose interfaces interleave in the configuration:
        // each child holds exactly its own two.
        Bytes zero = Join({Interface(0, 0, 0xFF, 0x20, 0x00, 1), Endpoint(0x81, 2)});
        Bytes one = Join({Interface(1, 0, 0xFF, 0x20, 0x01, 1), Endpoint(0x82, 2)});
        Bytes two = Join({Interface(2, 0, 0xFF, 0x21, 0x00, 1), Endpoint(0x83, 2)});
        Bytes three = Join({Interface(3, 0, 0xFF, 0x21, 0x01, 1), Endpoint(0x84, 2)});
        DiscoveryCase c;
        c.name = "associations whose interfaces interleave share nothing";
        // The bytes run 0, 2, 1, 3, so interface 2 lies between the two interfaces of the first
        // association, and interface 1 between those of the second. Membership goes by number;
        // position would mix them.
        c.configuration = Configuration(
            1, 4, Join({Association(0, 2, 0xFF, 0x20), zero, Association(2, 2, 0xFF, 0x21), two, one, three}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_20&PROT_00", u"USB\\CLASS_FF&SUBCLASS_20", u"USB\\CLASS_FF"),
             kDescription, kLocation, 2, Join({zero, one})},
            {u"USB\\VID_00AB&PID_00CD&MI_02",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_21&PROT_00", u"USB\\CLASS_FF&SUBCLASS_21", u"USB\\CLASS_FF"),
             kDescription, kLocation, 2, Join({two, three})},
        };
        cases.push_back(c);
    }
    {
        // bNumInterfaces counts the interfaces whose descriptors the child
        // holds, not those the association named.
        Bytes zero = Join({Interface(0, 0, 0xFF, 0x30, 0x00, 1), Endpoint(0x81, 2)});
        Bytes one = Join({Interface(1, 0, 0xFF, 0x30, 0x01, 1), Endpoint(0x82, 2)});
        DiscoveryCase c;
        c.name = "an association naming an interface the configuration lacks counts what it holds";
        // The association claims interfaces 0 to 2 while only 0 and 1 exist. A missing later
        // interface just lowers the count to two; a missing first interface ends discovery, as the
        // last case shows.
        c.configuration = Configuration(1, 2, Join({Association(0, 3, 0xFF, 0x30), zero, one}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_FF&SUBCLASS_30&PROT_00", u"USB\\CLASS_FF&SUBCLASS_30", u"USB\\CLASS_FF"),
             kDescription, kLocation, 2, Join({zero, one})},
        };
        cases.push_back(c);
    }
    {
        Bytes hid = Join({Interface(0, 0, 0x03, 0x00, 0x00, 1), Endpoint(0x81, 3, 8)});
        Bytes acm = Join({Interface(1, 0, 0x02, 0x02, 0x01, 1), ClassSpecific(5, 0x00), Endpoint(0x82, 3, 8)});
        DiscoveryCase c;
        c.name = "a control interface without its data interface counts one";
        // Interface 1 is the last one, so the search for its data interface runs into the end of
        // the configuration. The control interface still gets a child, with a count of one instead
        // of two.
        c.configuration = Configuration(1, 2, Join({hid, acm}));
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_03&SUBCLASS_00&PROT_00", u"USB\\CLASS_03&SUBCLASS_00", u"USB\\CLASS_03"),
             kDescription, kLocation, 1, hid},
            {u"USB\\VID_00AB&PID_00CD&MI_01",
             Compatible(u"USB\\CLASS_02&SUBCLASS_02&PROT_01", u"USB\\CLASS_02&SUBCLASS_02", u"USB\\CLASS_02"),
             kDescription, kLocation, 1, acm},
        };
        cases.push_back(c);
    }
    {
        // The children's header is nine bytes whatever bLength the device
        // gives its configuration descriptor.
        Bytes hid = Join({Interface(0, 0, 0x03, 0x00, 0x00, 1), Endpoint(0x81, 3, 8)});
        // These three bytes become the tail of the configuration descriptor once its length is set
        // to 12. Read as a descriptor of their own they would claim a length of 0xA1, so the walk
        // has to start at offset 12 and not at 9.
        Bytes body = Join({Bytes{0xA1, 0xA2, 0xA3}, hid});
        Bytes configuration = Configuration(1, 1, body);
        // Byte 0 is bLength. It is changed after Configuration has built the block.
        configuration[0] = 12;
        DiscoveryCase c;
        c.name = "a configuration descriptor of twelve bytes gives the child a nine-byte header";
        c.configuration = configuration;
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_03&SUBCLASS_00&PROT_00", u"USB\\CLASS_03&SUBCLASS_00", u"USB\\CLASS_03"),
             kDescription, kLocation, 1, hid},
        };
        cases.push_back(c);
    }
    {
        DiscoveryCase c;
        c.name = "an empty interface string counts as none";
        c.configuration = Configuration(1, 1, Join({Interface(0, 0, 0x03, 0x00, 0x00, 1, 4), Endpoint(0x81, 3, 8)}));
        c.strings = {{4, u""}};
        c.children = {
            {u"USB\\VID_00AB&PID_00CD&MI_00",
             Compatible(u"USB\\CLASS_03&SUBCLASS_00&PROT_00", u"USB\\CLASS_03&SUBCLASS_00", u"USB\\CLASS_03"),
             kDescription, kLocation, 1, Join({Interface(0, 0, 0x03, 0x00, 0x00, 1, 4), Endpoint(0x81, 3, 8)})},
        };
        cases.push_back(c);
    }
    {
        DiscoveryCase c;
        c.name = "an association whose first interface is missing ends discovery";
        // Interface 5 does not exist, so the association has no interface to start a child from.
        // Interfaces 0 and 1 behind it are sound by themselves but get no child either, and the
        // start still succeeds.
        c.configuration = Configuration(
            1, 2, Join({Association(5, 1), Interface(0, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8),
                        Interface(1, 0, 0x03, 0, 0, 1), Endpoint(0x82, 3, 8)}));
        cases.push_back(c);
    }
    return cases;
}

class DiscoveryTest : public BusTest {};

// Runs each case through a full life: plug, set the strings, start, compare, remove. The ASSERT
// lines leave the test at once, so a failed start or a wrong number of children also skips the
// remaining cases.
TEST_F(DiscoveryTest, ChildrenIdentifiersTextsDescriptorsAndOrderFollowTheConfiguration)
{
    for (const DiscoveryCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Plug comes first because the device used just below belongs to the case being run. The
        // strings go in before Start, since the texts of the children depend on them.
        Plug(DeviceDescriptor(), {c.configuration}, c.withLocation);
        for (const auto& [index, text] : c.strings) {
            device->Descriptors().SetString(index, text);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(sim::pnp::Inspect(node).state, sim::pnp::NodeState::Started);

        // What the PnP manager learnt, in the order the relations gave.
        std::vector<simclients::ChildView> children = ChildViews();
        // Must stop the test on a mismatch: the loop below uses one index for both lists.
        ASSERT_EQ(children.size(), c.children.size());
        for (size_t index = 0; index < children.size(); index++) {
            const ExpectedChild& expected = c.children[index];
            const sim::pnp::NodeInfo& info = children[index].node;
            SCOPED_TRACE(Narrow(expected.deviceId));
            EXPECT_EQ(children[index].reporting, simclients::Reporting::Reported);
            EXPECT_EQ(info.deviceId, expected.deviceId);
            EXPECT_EQ(info.hardwareIds, std::vector<std::u16string>{expected.deviceId});
            EXPECT_EQ(info.compatibleIds, expected.compatibleIds);
            // The instance id is the same for each child; the children of one device differ by the
            // MI_ part of the device id.
            EXPECT_EQ(info.instanceId, kInstanceId);
            EXPECT_EQ(info.description, expected.description);
            EXPECT_EQ(info.location, expected.location);
            // Has to be done while the device is still plugged in, because it goes through the
            // child's device object. The expected block is made from the device's configuration,
            // the child's own interface count and the expected data.
            EXPECT_EQ(ConfigurationOf(info.pdo),
                      ChildConfiguration(c.configuration, expected.interfaces, expected.data));
        }
        RemoveDevice();
        // Checked per case, so that a device object left behind is blamed on the case that left it
        // and does not carry over into the next.
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    }
}

// The bytes of an error-log entry the bus device writes: a zeroed 40-byte
// packet with the warning code, the dump data, then the text.
Bytes LogEntry(ULONG uniqueValue, const std::vector<uint32_t>& dump, const std::u16string& text)
{
    // Each dump entry takes four bytes and pushes the text back. Two entries give a DumpDataSize
    // of 8 and a StringOffset of 48; without a dump the text starts at 40.
    const size_t dumpBytes = dump.size() * 4;
    // The added 1 makes room for the terminating zero of the text. It is never written separately,
    // since the whole vector starts out as zeros, as do the packet fields not set below.
    Bytes bytes(40 + dumpBytes + (text.size() + 1) * 2, 0);
    auto put16 = [&](size_t at, uint16_t value) { std::memcpy(&bytes[at], &value, 2); };
    auto put32 = [&](size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    put16(2, uint16_t(dumpBytes));       // DumpDataSize
    put16(4, 1);                          // NumberOfStrings
    put16(6, uint16_t(40 + dumpBytes));  // StringOffset
    put32(12, 0xA0070002u);               // the warning code
    put32(16, uniqueValue);
    put32(20, uint32_t(STATUS_DEVICE_DATA_ERROR));
    for (size_t index = 0; index < dump.size(); index++) {
        put32(40 + index * 4, dump[index]);
    }
    // Two bytes per UTF-16 unit, without the terminator.
    std::memcpy(&bytes[40 + dumpBytes], text.data(), text.size() * 2);
    return bytes;
}

// The interfaces an entry names: the association's offset, then a bit per
// interface number, in the words up to the highest number's.
std::vector<uint32_t> AssociationDump(uint32_t offset, const std::vector<uint8_t>& interfaces)
{
    // With no interfaces the dump would stay at this single word. The bit words are added only as
    // numbers call for them.
    std::vector<uint32_t> dump(1, offset);
    for (uint8_t number : interfaces) {
        // Word 0 is the offset, so number n needs 2 + n / 32 words in all. Number 4 needs two
        // words, number 200 needs eight. The words skipped on the way are filled with zeros.
        if (dump.size() < 2u + number / 32) {
            dump.resize(2u + number / 32, 0);
        }
        // Interfaces 1, 2 and 4 set bits 1, 2 and 4 of word 1, giving 0x16. Interfaces 200 and 201
        // set bits 8 and 9 of word 7.
        dump[1 + number / 32] |= 1u << (number % 32);
    }
    return dump;
}

// Device data that loses a function is written to the error log against the
// bus device: a repeated interface (once per number), and an association
// that ends discovery, with the interfaces left without a child.
TEST_F(DiscoveryTest, RepeatedInterfacesAndAssociationsWithoutAChildAreLogged)
{
    Bytes first = Join({Interface(0, 0, 0x03, 0x00, 0x00, 1), Endpoint(0x81, 3, 8)});
    // Interface 0 again at alternate setting 0, but with another class. It goes into the
    // configuration twice, and a single log entry is expected for both.
    Bytes repeat = Join({Interface(0, 0, 0x08, 0x06, 0x50, 1), Endpoint(0x82, 2)});
    Bytes vendor = Join({Interface(1, 0, 0xFF, 0x00, 0x00, 1), Endpoint(0x83, 2)});
    auto hid = [](uint8_t number) { return Join({Interface(number, 0, 0x03, 0, 0, 1), Endpoint(uint8_t(0x80 | number), 3, 8)}); };
    Bytes sixteen;
    std::vector<uint8_t> evenNumbers;
    // Even numbers only, so that no two are adjacent and the text cannot shorten them to a range
    // such as 0-1.
    for (uint8_t number = 0; number <= 30; number += 2) {
        sixteen = Join({sixteen, hid(number)});
        evenNumbers.push_back(number);
    }
    // The entries are the complete packets expected for one start, in the order written. The
    // device ids show which functions survive.
    struct Case {
        const char* name;
        Bytes configuration;
        std::vector<std::u16string> deviceIds;
        std::vector<Bytes> entries;
    };
    // The first argument of LogEntry separates the two events: 1 for a repeated interface, 2 for
    // an association that ends discovery. Offsets count from the start of the configuration: 9 is
    // right behind its header, and 33 is 9 + 8 for the first association + 16 for interface 0. The
    // text for the sixteen interfaces stops after three numbers, which makes that entry 40 + 8 +
    // 104 = 152 bytes, while its dump still names all sixteen.
    const Case cases[] = {
        {"an interface number repeated at alternate setting 0",
         Configuration(1, 2, Join({first, repeat, repeat, vendor})),
         {u"USB\\VID_00AB&PID_00CD&MI_00", u"USB\\VID_00AB&PID_00CD&MI_01"},
         {LogEntry(1, {}, u"Interface 0 described twice; repeat ignored.")}},
        {"an association whose first interface is missing",
         Configuration(1, 2, Join({Association(5, 1), hid(0), hid(1)})),
         {},
         {LogEntry(2, AssociationDump(9, {0, 1}), u"Association at 9: no child for interfaces 0-1")}},
        {"an association of no interfaces, after a function",
         Configuration(1, 4, Join({Association(0, 1), hid(0), Association(3, 0), hid(1), hid(2), hid(4)})),
         {u"USB\\VID_00AB&PID_00CD&MI_00"},
         {LogEntry(2, AssociationDump(33, {1, 2, 4}), u"Association at 33: no child for interfaces 1-2,4")}},
        {"more interfaces left than the text holds",
         Configuration(1, 16, Join({Association(0, 0), sixteen})),
         {},
         {LogEntry(2, AssociationDump(9, evenNumbers), u"Association at 9: no child for interfaces 0,2,4,...")}},
        // Seven words of interface numbers leave no room for the list.
        {"interfaces numbered above 200",
         Configuration(1, 2, Join({Association(250, 1), hid(200), hid(201)})),
         {},
         {LogEntry(2, AssociationDump(9, {200, 201}), u"Association at 9: no child")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(), {c.configuration});
        // The log keeps the entries of earlier cases, so each case looks only at what was added
        // after this point.
        const size_t before = sim::ErrorLogEntries().size();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        std::vector<std::u16string> deviceIds;
        for (const sim::pnp::NodeInfo& child : ChildNodes()) {
            deviceIds.push_back(child.deviceId);
        }
        EXPECT_EQ(deviceIds, c.deviceIds);
        std::vector<sim::ErrorLogEntry> entries = sim::ErrorLogEntries();
        // Guards the indexing below and also catches surplus entries, such as a second one for the
        // same repeated interface.
        ASSERT_EQ(entries.size(), before + c.entries.size());
        for (size_t index = 0; index < c.entries.size(); index++) {
            const sim::ErrorLogEntry& entry = entries[before + index];
            EXPECT_EQ(entry.ioObject, BusFdo());
            EXPECT_EQ(entry.size, c.entries[index].size());
            EXPECT_EQ(entry.bytes, c.entries[index]);
        }
        RemoveDevice();
    }
    EXPECT_EQ(sim::PendingErrorLogEntries(), 0u);
}

// Only the device id and hardware id are compared. The sole interface has number 2, which shows
// that MI_ takes the descriptor's number and not a position in the list.
TEST_F(DiscoveryTest, ConfigurationNumberInDeviceIdsWhenAsked)
{
    struct Case {
        uint32_t configInPnpId;
        uint32_t usbConfiguration;
        const char16_t* deviceId;
    };
    // Any nonzero switch value counts as on, as the 7 shows; with 0 the configuration number is
    // ignored. The number is written in hex with at least two digits: 0x03 gives CF_03, and 0x1FF
    // keeps all three digits.
    const Case cases[] = {
        {0, 0x1A, u"USB\\VID_00AB&PID_00CD&MI_02"},
        {1, 0x1A, u"USB\\VID_00AB&PID_00CD&CF_1A&MI_02"},
        {7, 0x03, u"USB\\VID_00AB&PID_00CD&CF_03&MI_02"},
        {1, 0x1FF, u"USB\\VID_00AB&PID_00CD&CF_1FF&MI_02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.deviceId));
        Plug(DeviceDescriptor(),
             {Configuration(1, 1, Join({Interface(2, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8)}))});
        // Both settings are made after Plug and before Start, because the id is put together from
        // them during the start.
        SetSetting(u"ConfigInPnpId", c.configInPnpId);
        SetSetting(u"UsbConfiguration", c.usbConfiguration);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        std::vector<sim::pnp::NodeInfo> children = ChildNodes();
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].deviceId, c.deviceId);
        EXPECT_EQ(children[0].hardwareIds, std::vector<std::u16string>{c.deviceId});
        RemoveDevice();
    }
}

// Uses the other fixture because the test below reads fields of the bus device itself through
// Bus(), where the tests above look from outside.
class DiscoveryLinked : public LinkedBusTest {};

// The two settings as the bus device holds them after reading them.
TEST_F(DiscoveryLinked, ConfigurationSettingsAreKeptAsRead)
{
    struct Case {
        uint32_t configInPnpId;
        uint32_t usbConfiguration;
    };
    // The same pairs as in the device id test. The 7 must come back as 7, not reduced to 1, and
    // 0x1FF must not be cut to a byte.
    const Case cases[] = {{0, 0x1A}, {1, 0x1A}, {7, 0x03}, {1, 0x1FF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configInPnpId);
        Plug(DeviceDescriptor(),
             {Configuration(1, 1, Join({Interface(2, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8)}))});
        SetSetting(u"ConfigInPnpId", c.configInPnpId);
        SetSetting(u"UsbConfiguration", c.usbConfiguration);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Read before RemoveDevice, while the bus device still exists.
        EXPECT_EQ(Bus()->configInPnpId, c.configInPnpId);
        EXPECT_EQ(Bus()->usbConfiguration, c.usbConfiguration);
        RemoveDevice();
    }
}

}  // namespace
}  // namespace bustest
