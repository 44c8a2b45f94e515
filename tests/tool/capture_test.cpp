// Captures: the packets the writer makes of the device's traffic, the
// devices the reader takes from pcap and pcapng files of USBPcap and usbmon
// packets, and what it refuses.
#include "capture_builder.h"
#include "pcap_writer.h"
#include "run.h"
#include "tool.h"
#include "tool_test_support.h"

#include <gmock/gmock.h>

#include <sstream>

namespace cbsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the device through the simulated system and returns the URB records of that run. `address`
// is the bus address the device is given, and the scenario adds traffic beyond starting the
// device. A run that broke a rule of the system fails the test here.
std::vector<simusb::UrbRecord> TrafficOf(const ImportedDevice& device, uint8_t address,
                                         std::vector<ScenarioStep> scenario = {})
{
    std::string error;
    std::optional<simusb::DescriptorSet> set = ToDescriptorSet(device, &error);
    EXPECT_TRUE(set) << error;
    Options options;
    options.pcapPath = "capture.pcap";  // only asks for the records
    options.pcapAddress = address;
    options.scenario = std::move(scenario);
    RunReport report = RunOnSimulatedSystem(*set, options);
    EXPECT_TRUE(report.violations.empty());
    return report.traffic;
}

ImportedDevice Gadget()
{
    ImportResult result = ImportDevice(FixtureIn("bytes", "gadget_descriptors.c"), {});
    EXPECT_TRUE(result.device) << result.error;
    return result.device ? *result.device : ImportedDevice{};
}

std::vector<Bytes> UsbPcapPacketBytes(const std::vector<UsbPcapPacket>& packets)
{
    // The records of a file, cut apart again: each is 16 bytes of record
    // header and then the packet.
    const Bytes file = UsbPcapFile(packets);
    std::vector<Bytes> out;
    // 24 bytes of file header come first. The captured length is the little-endian number at
    // offset 8 of a record header: with 36 there, the packet fills bytes 40 to 75 and the next
    // record starts at 76. What comes out can be wrapped again in other containers.
    size_t at = 24;
    while (at + 16 <= file.size()) {
        const size_t length = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | file[at + 11] << 24;
        out.emplace_back(file.begin() + at + 16, file.begin() + at + 16 + length);
        at += 16 + length;
    }
    return out;
}

TEST(CaptureWriter, EachRequestIsASubmissionAndACompletionInTheOrderTheDeviceSawThem)
{
    // Address 9 returns in the expected values below, as the value of SET_ADDRESS and as the
    // device of the later requests.
    const std::vector<simusb::UrbRecord> records = TrafficOf(Gadget(), 9, {ScenarioStep::Traffic});
    const std::vector<UsbPcapPacket> packets = UsbPcapPackets(records, 3);
    ASSERT_EQ(packets.size(), 2 * records.size());

    // Every URB: its submission first, then its completion, with an ID of its own.
    std::map<uint64_t, int> seen;
    // The state per IRP ID is 0 when unseen, 1 once submitted and 2 once completed. A submission
    // must find 0 and a completion 1, so a repeated packet or a completion ahead of its submission
    // fails.
    for (const UsbPcapPacket& packet : packets) {
        EXPECT_EQ(packet.bus, 3);
        int& state = seen[packet.irpId];
        EXPECT_EQ(state, packet.completion ? 1 : 0) << "IRP " << packet.irpId;
        state = packet.completion ? 2 : 1;
    }
    // With two packets per record and at most two accepted per ID, this count also shows that no
    // request lacks its completion.
    EXPECT_EQ(seen.size(), records.size());

    // Returns the first matching submission together with the next packet of the same ID, its
    // completion. If nothing matches, the failure is recorded and an empty pair returned, so the
    // other cases are still checked.
    auto find = [&](auto predicate) {
        for (size_t i = 0; i + 1 < packets.size(); ++i) {
            if (!packets[i].completion && predicate(packets[i])) {
                for (size_t k = i + 1; k < packets.size(); ++k) {
                    if (packets[k].irpId == packets[i].irpId) {
                        return std::make_pair(packets[i], packets[k]);
                    }
                }
            }
        }
        ADD_FAILURE() << "no such request";
        return std::make_pair(UsbPcapPacket{}, UsbPcapPacket{});
    };
    // Compares the 8 setup bytes alone, so OUT data behind them does not matter; the minimum keeps
    // the range inside packets with less data than that.
    auto setupIs = [](Bytes setup) {
        return [setup](const UsbPcapPacket& p) {
            return p.transfer == UsbPcapControl && Bytes(p.data.begin(), p.data.begin() + std::min<size_t>(8, p.data.size())) == setup;
        };
    };
    // The file holds the 18-byte device descriptor followed by the configuration, so the expected
    // answers below are cut from it at byte 18.
    const Bytes device = ReadBytes(FixtureIn("bytes", "gadget.descriptors"));
    struct Case {
        const char* what;
        std::pair<UsbPcapPacket, UsbPcapPacket> request;
        uint16_t function;
        uint16_t address;
        uint8_t transfer;
        uint8_t endpointIn, endpointOut;  // of the completion and of the submission
        Bytes submitted, returned;
    };
    // Setup packets are little-endian: {0x80, 6, 0, 1, 0, 0, 64, 0} is GET_DESCRIPTOR for the
    // device descriptor with room for 64 bytes, answered with 18. SET_ADDRESS itself still travels
    // to address 0, as the device takes its new address only afterwards. The selection of a
    // configuration appears as the SET_CONFIGURATION request that the bus carries for it.
    const std::vector<Case> cases = {
        {"the hub's first read, at address 0", find(setupIs({0x80, 6, 0, 1, 0, 0, 64, 0})),
         URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, UsbPcapControl, 0x80, 0x00,
         {0x80, 6, 0, 1, 0, 0, 64, 0}, Bytes(device.begin(), device.begin() + 18)},
        {"the address set", find(setupIs({0, 5, 9, 0, 0, 0, 0, 0})), URB_FUNCTION_CONTROL_TRANSFER,
         0, UsbPcapControl, 0x00, 0x00, {0, 5, 9, 0, 0, 0, 0, 0}, {}},
        {"the whole configuration", find(setupIs({0x80, 6, 0, 2, 0, 0, 98, 0})),
         URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 9, UsbPcapControl, 0x80, 0x00,
         {0x80, 6, 0, 2, 0, 0, 98, 0}, Bytes(device.begin() + 18, device.end())},
        {"the selection, as SET_CONFIGURATION", find(setupIs({0, 9, 1, 0, 0, 0, 0, 0})),
         URB_FUNCTION_SELECT_CONFIGURATION, 9, UsbPcapControl, 0x00, 0x00, {0, 9, 1, 0, 0, 0, 0, 0}, {}},
        {"a class request to the first interface", find(setupIs({0xA1, 1, 0, 0, 0, 0, 8, 0})),
         URB_FUNCTION_CLASS_INTERFACE, 9, UsbPcapControl, 0x80, 0x00, {0xA1, 1, 0, 0, 0, 0, 8, 0}, {}},
        {"a bulk write", find([](const UsbPcapPacket& p) { return p.endpoint == 0x02; }),
         URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 9, UsbPcapBulk, 0x02, 0x02, Bytes(512, 0x5A), {}},
        {"a bulk read", find([](const UsbPcapPacket& p) { return p.endpoint == 0x83; }),
         URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 9, UsbPcapBulk, 0x83, 0x83, {},
         {0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A,
          0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A,
          0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A,
          0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A, 0xC5, 0x3A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UsbPcapPacket& submission = c.request.first;
        const UsbPcapPacket& completion = c.request.second;
        EXPECT_EQ(submission.function, c.function);
        EXPECT_EQ(submission.device, c.address);
        EXPECT_EQ(completion.device, c.address);
        EXPECT_EQ(submission.transfer, c.transfer);
        // In a control read the two ends differ: the setup goes out on endpoint 0x00 and the data
        // comes back on 0x80. A bulk pipe has one direction, so both packets carry the same
        // address.
        EXPECT_EQ(submission.endpoint, c.endpointOut);
        EXPECT_EQ(completion.endpoint, c.endpointIn);
        EXPECT_EQ(submission.data, c.submitted);
        EXPECT_EQ(completion.data, c.returned);
        EXPECT_EQ(completion.usbdStatus, uint32_t(USBD_STATUS_SUCCESS));
        if (c.transfer == UsbPcapControl) {
            EXPECT_EQ(submission.stage, UsbPcapStageSetup);
            EXPECT_EQ(completion.stage, UsbPcapStageComplete);
        }
    }
}

TEST(CaptureWriter, RequestsWithoutASetupPacketAreWhatTheBusCarriesForThem)
{
    // The smallest completed record, with its submission ordered before its completion. Fields a
    // case does not set keep their defaults, which is what the last case below relies on.
    auto record = [](USHORT function) {
        simusb::UrbRecord r;
        r.function = function;
        r.completed = true;
        r.submitOrder = 1;
        r.completeOrder = 2;
        r.deviceAddress = 4;
        r.usbdStatus = USBD_STATUS_SUCCESS;
        return r;
    };
    simusb::UrbRecord unconfigure = record(URB_FUNCTION_SELECT_CONFIGURATION);
    // Selecting a null configuration descriptor means unconfiguring the device, so the request
    // must carry value 0 and not the 3 set here.
    unconfigure.configurationDescriptorNull = true;
    unconfigure.configurationValue = 3;  // not used without a descriptor
    simusb::UrbRecord alternate = record(URB_FUNCTION_SELECT_INTERFACE);
    alternate.interfaceNumber = 2;
    alternate.alternateSetting = 1;
    simusb::UrbRecord reset = record(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    reset.endpointAddress = 0x83;
    simusb::UrbRecord abort = record(URB_FUNCTION_ABORT_PIPE);
    abort.endpointAddress = 0x83;
    simusb::UrbRecord interrupt = record(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    interrupt.endpointAddress = 0x81;
    interrupt.endpointType = USB_ENDPOINT_TYPE_INTERRUPT;
    interrupt.inData = {1, 2};
    // Has neither an endpoint address nor a type, so the writer cannot tell which kind of transfer
    // it was.
    simusb::UrbRecord unknownPipe = record(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    struct Case {
        const char* what;
        simusb::UrbRecord record;
        uint8_t transfer;
        uint8_t endpoint;
        Bytes submitted, returned;
    };
    // The alternate setting becomes SET_INTERFACE with the setting, 1, as its value and the
    // interface, 2, as its index. The pipe reset becomes CLEAR_FEATURE for the halt of endpoint
    // 0x83. An abort puts nothing on the bus, so it is expected as an information packet without
    // data, as is the transfer on an unknown pipe.
    const std::vector<Case> cases = {
        {"unconfigure", unconfigure, UsbPcapControl, 0, {0, 9, 0, 0, 0, 0, 0, 0}, {}},
        {"an alternate setting", alternate, UsbPcapControl, 0, {1, 11, 1, 0, 2, 0, 0, 0}, {}},
        {"a halted pipe reset", reset, UsbPcapControl, 0, {2, 1, 0, 0, 0x83, 0, 0, 0}, {}},
        {"an abort", abort, UsbPcapIrpInfo, 0x83, {}, {}},
        {"an interrupt read", interrupt, UsbPcapInterrupt, 0x81, {}, {1, 2}},
        {"a transfer on a pipe the device does not know", unknownPipe, UsbPcapIrpInfo, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<UsbPcapPacket> packets = UsbPcapPackets({c.record}, 1);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].transfer, c.transfer);
        EXPECT_EQ(packets[0].endpoint, c.endpoint);
        EXPECT_EQ(packets[0].device, 4);
        EXPECT_EQ(packets[0].data, c.submitted);
        EXPECT_EQ(packets[1].data, c.returned);
        EXPECT_TRUE(packets[1].completion);
    }
}

TEST(CaptureWriter, LaysOutThePcapHeaderAndEveryPacketHeader)
{
    UsbPcapPacket setup;
    // Counted in units of 100 ns, while the file stores whole microseconds: the final 9 is
    // dropped, and 345678 appears as the bytes 4E 46 05 00.
    setup.time = 12'345'678'9;  // 12.3456789 s
    setup.irpId = 0x1122334455667788ull;
    setup.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    setup.bus = 0x0102;
    setup.device = 7;
    setup.endpoint = 0;
    setup.transfer = UsbPcapControl;
    setup.stage = UsbPcapStageSetup;
    setup.data = {0x80, 6, 0, 3, 0, 0, 0xFF, 0};
    // A completion without data. Its time, ID and bus are left at their defaults, so the expected
    // bytes pin these down too: the base time, ID 0 and bus 1.
    UsbPcapPacket bulk;
    bulk.completion = true;
    bulk.usbdStatus = uint32_t(USBD_STATUS_STALL_PID);
    bulk.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.device = 7;
    bulk.endpoint = 0x81;
    bulk.transfer = UsbPcapBulk;
    const Bytes file = UsbPcapFile({setup, bulk});
    // A control packet's header is 28 bytes, one more than the 27 of a bulk packet, because it
    // ends with the stage. With 8 setup bytes the first packet is 36 long. The numbers in the
    // USBPcap headers are little-endian and unaligned, so the fields follow each other without
    // padding.
    const Bytes expected = {
        0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 249, 0, 0, 0,
        // 12 s after the machine's boot (2024-01-01 00:00 UTC) and 345678 us, 36 bytes of 36
        0x8C, 0x00, 0x92, 0x65, 0x4E, 0x46, 0x05, 0, 36, 0, 0, 0, 36, 0, 0, 0,
        28, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0x0B, 0, 0, 0x02, 0x01,
        7, 0, 0, 2, 8, 0, 0, 0, 0, 0x80, 6, 0, 3, 0, 0, 0xFF, 0,
        0x80, 0x00, 0x92, 0x65, 0, 0, 0, 0, 27, 0, 0, 0, 27, 0, 0, 0,
        27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0xC0, 0x09, 0, 1, 1, 0, 7, 0, 0x81, 3, 0, 0, 0, 0,
    };
    EXPECT_EQ(file, expected);
}

// The device of the capture must be the device the capture was made of.
void ExpectSameDevice(const ImportResult& result, const ImportedDevice& original)
{
    // The assertion leaves just this helper, not the test that called it. The strings must be
    // equal as a whole, so the traffic has to have asked for each string the source has.
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->sysfs, original.sysfs);
    EXPECT_EQ(result.device->languageList, original.languageList);
    EXPECT_EQ(result.device->strings, original.strings);
}

TEST(CaptureReader, TakesTheDeviceFromEveryContainerAndLinkType)
{
    const ImportedDevice gadget = Gadget();
    const std::vector<simusb::UrbRecord> records = TrafficOf(gadget, 5, {ScenarioStep::Traffic});
    // The USBPcap packets without their pcap file, to be put into other containers by the builder,
    // which shares no code with the tool's writer.
    const std::vector<Bytes> usbPcap = UsbPcapPacketBytes(UsbPcapPackets(records, 1));
    struct Case {
        const char* what;
        Bytes file;
    };
    // Link type 249 is USBPcap, 189 usbmon with its 48-byte header and 220 the mmapped form with
    // 64 bytes. USBPcap headers stay little-endian even inside a big-endian file, while usbmon
    // headers are in the byte order of the machine that captured them, so those cases switch
    // packet and container together.
    const std::vector<Case> cases = {
        {"USBPcap in pcap, as the tool writes it", UsbPcapFile(UsbPcapPackets(records, 1))},
        {"USBPcap in big-endian pcap with nanoseconds", PcapFile(249, usbPcap, true, true)},
        {"USBPcap in pcapng with simple packet blocks", PcapngFile(249, usbPcap, false, true)},
        {"usbmon in pcap", PcapFile(189, UsbmonPackets(records, 2, false, false))},
        {"mmapped usbmon in big-endian pcap", PcapFile(220, UsbmonPackets(records, 2, true, true), true)},
        {"mmapped usbmon in pcapng", PcapngFile(220, UsbmonPackets(records, 2, true, false))},
        {"usbmon in big-endian pcapng", PcapngFile(189, UsbmonPackets(records, 2, false, true), true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImportResult result = ImportDeviceData(c.file, "capture", {});
        ExpectSameDevice(result, gadget);
        EXPECT_EQ(result.device->source, "capture");
    }
}

TEST(CaptureReader, PicksOneOfSeveralDevicesByNumberIdOrBusAndDevice)
{
    const ImportedDevice gadget = Gadget();
    const ImportedDevice board = ImportFixture("phone-android-rndis-acm-iad-1004-62c4.txt");
    // Three devices: the gadget at 1:5, the phone at 2:7, the gadget again at 1:9.
    std::vector<Bytes> packets = UsbmonPackets(TrafficOf(gadget, 5), 1, false, false);
    // UsbmonPackets starts its IDs from the same number on each call, so the IDs of the first
    // device come again for the next ones. Pairs must be matched as they occur and not by ID over
    // the whole file.
    for (const Bytes& packet : UsbmonPackets(TrafficOf(board, 7), 2, false, false)) {
        packets.push_back(packet);
    }
    for (const Bytes& packet : UsbmonPackets(TrafficOf(gadget, 9), 1, false, false)) {
        packets.push_back(packet);
    }
    const Bytes file = PcapFile(189, packets);
    // Packets 1 to 4 are at address 0, before the address is set.
    const std::string list = "\n  1  1209:c0de  bus 1 device 5  (from packet 5)"
                             "\n  2  1004:62c4  bus 2 device 7  (from packet";
    // The expected message is compared as a beginning, so it can stop before packet numbers that
    // depend on the length of the traffic.
    struct Case {
        const char* pick;
        const ImportedDevice* device;  // null: refused
        std::string message;
    };
    // A pick may be a place in the list, an ID with hexadecimal digits in either case, or a bus
    // and a device with or without leading zeros. 3:5 fails although device 5 exists on bus 1,
    // because both halves must match. 1209:c0de fits the gadget at 1:5 and again at 1:9, so the ID
    // alone cannot decide.
    const std::vector<Case> cases = {
        {"2", &board, ""},
        {"1004:62C4", &board, ""},
        {"002:007", &board, ""},
        {"1:9", &gadget, ""},
        {"", nullptr, "capture: the capture describes 3 devices; choose one with --pick N, --pick "
                      "VID:PID or --pick BUS:DEVICE:" + list},
        {"4", nullptr, "capture: --pick 4 matches no device; the capture describes 3 devices:" + list},
        {"3:5", nullptr, "capture: --pick 3:5 matches no device"},
        {"1209:c0de", nullptr, "capture: --pick 1209:c0de matches 2 devices; choose one with --pick N:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick);
        ImportOptions options;
        options.pick.text = c.pick;
        ImportResult result = ImportDeviceData(file, "capture", options);
        if (c.device) {
            ExpectSameDevice(result, *c.device);
            // With several devices in the capture, the source also says which one was taken.
            EXPECT_THAT(result.device->source, StartsWith("capture, device "));
        } else {
            EXPECT_FALSE(result.device);
            EXPECT_THAT(result.error, StartsWith(c.message));
        }
    }
}

TEST(CaptureReader, TheDeviceOfAnUnplugAndAReplugAtOneAddressIsTheLastOne)
{
    // The phone is plugged in at 1:5, then the gadget at the same address.
    const ImportedDevice phone = ImportFixture("phone-android-rndis-acm-iad-1004-62c4.txt");
    // Both devices have bus 1 and address 5, so address alone cannot separate them. The reader
    // must see the second enumeration as a new device; mixing the two would give the gadget
    // descriptors or strings of the phone.
    std::vector<Bytes> packets = UsbmonPackets(TrafficOf(phone, 5), 1, false, false);
    for (const Bytes& packet : UsbmonPackets(TrafficOf(Gadget(), 5), 1, false, false)) {
        packets.push_back(packet);
    }
    ImportOptions second;
    second.pick.text = "2";
    ExpectSameDevice(ImportDeviceData(PcapFile(189, packets), "capture", second), Gadget());
}

TEST(CaptureReader, StringsTheCaptureDoesNotHoldAreUnknownAndStallsAreStalls)
{
    const ImportedDevice gadget = Gadget();
    std::vector<simusb::UrbRecord> records = TrafficOf(gadget, 5);
    // Without the hub's requests, the device's strings and the association's
    // (4) are never asked for; and string 6 stalls.
    std::vector<simusb::UrbRecord> kept;
    for (simusb::UrbRecord record : records) {
        // String 0 is kept because it is the list of languages, not a text.
        if (record.fromHub && record.descriptorType == USB_STRING_DESCRIPTOR_TYPE && record.descriptorIndex != 0) {
            continue;
        }
        // The packet builder turns this status into usbmon's -32 and sends no data. The request is
        // thus present but refused, which the reader must tell apart from one that was never made.
        if (record.descriptorType == USB_STRING_DESCRIPTOR_TYPE && record.descriptorIndex == 6) {
            record.usbdStatus = USBD_STATUS_STALL_PID;
            record.inData.clear();
        }
        kept.push_back(record);
    }
    ImportResult result = ImportDeviceData(PcapFile(189, UsbmonPackets(kept, 1, false, false)), "capture", {});
    ASSERT_TRUE(result.device) << result.error;
    EXPECT_EQ(result.device->sysfs, gadget.sysfs);
    // The three outcomes stay separate: 6 was asked for and stalled, 1 to 4 were never asked for,
    // and 5 was answered.
    EXPECT_EQ(result.device->stalledStrings, std::vector<uint8_t>{6});
    EXPECT_EQ(result.device->unknownStrings, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(result.device->unknownReason, "not in the capture");
    EXPECT_EQ(result.device->strings.count(5), 1u) << "the driver asks for the interfaces' strings";
}

TEST(CaptureReader, RefusesWhatHoldsNoWholeDeviceWithTheByteOrPacket)
{
    const std::vector<simusb::UrbRecord> records = TrafficOf(Gadget(), 5);
    // Drops the records the predicate picks and wraps the rest as usbmon packets, so that such a
    // case is a well-formed file in which just those requests are absent.
    auto without = [&](auto drop) {
        std::vector<simusb::UrbRecord> kept;
        for (const simusb::UrbRecord& record : records) {
            if (!drop(record)) {
                kept.push_back(record);
            }
        }
        return PcapFile(189, UsbmonPackets(kept, 1, false, false));
    };
    const Bytes good = UsbPcapFile(UsbPcapPackets(records, 1));
    Bytes version = good;
    // Byte 4 is the low byte of the major version, which turns 2.4 into 3.4.
    version[4] = 3;
    Bytes badBlock = PcapngFile(249, UsbPcapPacketBytes(UsbPcapPackets(records, 1)));
    // The section header block takes 28 bytes: 12 for its type and two lengths, 16 for its body.
    // The interface block starts there and has its length 4 bytes on, at byte 32, the position the
    // message names.
    badBlock[4 + 28] = 13;  // the interface block's length
    Bytes badClose = PcapngFile(249, UsbPcapPacketBytes(UsbPcapPackets(records, 1)));
    // The closing length fills the last 4 bytes of that block, from byte 24. It now says 32
    // against the opening 28.
    badClose[28 - 4] = 0x20;  // the section header block's closing length
    Bytes badOrder = PcapngFile(249, {});
    // The magic is the first field of the body, behind the type and the length, hence byte 8.
    badOrder[8] = 0x55;
    ByteWriter wrongInterface;
    {
        Bytes section = PcapngFile(249, {});
        // Keeps the section header alone and adds an enhanced packet block by hand. Its length of
        // 32 is 12 for the frame and 20 for five zero fields, the first of which is the interface
        // number; the packet in it is empty.
        wrongInterface.Append(Bytes(section.begin(), section.begin() + 28));  // without any interface
        wrongInterface.U32(6);
        wrongInterface.U32(32);
        for (int i = 0; i < 5; ++i) {
            wrongInterface.U32(0);
        }
        wrongInterface.U32(32);
    }
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    };
    // The second configuration case keeps the short read of 9 bytes that comes before the whole
    // one, so a configuration descriptor is answered but never completely. That must give another
    // message than no answer at all.
    const std::vector<Case> cases = {
        {"a pcap header cut short", Bytes(good.begin(), good.begin() + 20),
         "capture: byte 0: the pcap file header needs 24 bytes, the file holds 20"},
        {"another pcap version", version, "capture: byte 4: pcap version 3.4; this reader knows version 2"},
        {"an Ethernet capture", PcapFile(1, {Bytes(60, 0)}),
         "capture: 1 packets, none of them USB (link type 1); this reader takes USBPcap captures"},
        {"USB traffic without descriptor requests",
         without([](const simusb::UrbRecord& r) { return r.setup.bRequest == 6; }),
         "USB packets but no answered GET_DESCRIPTOR request at a device address; capture the device "
         "from the moment it is plugged in"},
        {"no answer for the configuration",
         without([](const simusb::UrbRecord& r) { return r.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE; }),
         "capture: the device: the capture holds no answer for configuration descriptor 0 of the 1 the "
         "device declares; capture the device from the moment it is plugged in"},
        {"the configuration's first 9 bytes alone",
         without([](const simusb::UrbRecord& r) {
             return r.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.requestedLength > 9;
         }),
         "capture: the device: configuration descriptor 0 is answered with 9 bytes at most (packet "},
        {"a pcapng block length that is no multiple of 4", badBlock,
         "capture: byte 32: block length 13 (a multiple of 4, at least 12)"},
        {"a pcapng block whose lengths differ", badClose,
         "capture: byte 24: the block's closing length differs from its opening one (28)"},
        {"a pcapng byte-order magic", badOrder,
         "capture: byte 8: the section header's byte-order magic is not pcapng's"},
        {"a packet of an interface never described", wrongInterface.bytes,
         "capture: byte 28: a packet on interface 0, which no interface description block declares"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImportResult result = ImportDeviceData(c.file, "capture", {});
        EXPECT_FALSE(result.device);
        // Checked apart from the case's own text, because some of the expected messages leave out
        // the name of the capture.
        EXPECT_THAT(result.error, StartsWith("capture: "));
        EXPECT_THAT(result.error, HasSubstr(c.message));
    }
}

TEST(CaptureReader, APacketCutShortAtTheEndOrUnreadableIsSkippedWithANote)
{
    const ImportedDevice gadget = Gadget();
    const std::vector<simusb::UrbRecord> records = TrafficOf(gadget, 5);
    std::vector<Bytes> packets = UsbPcapPacketBytes(UsbPcapPackets(records, 1));
    // Inserted at index 4, it becomes packet 5, the number the note must give. Its 10 bytes are
    // too few for a USBPcap header of 27, and it stands between two finished requests, so no pair
    // is broken.
    packets.insert(packets.begin() + 4, Bytes(10, 0xEE));  // no USBPcap header
    Bytes file = PcapFile(249, packets);
    // The last record header still promises the full packet, so the file ends inside its bytes.
    // The device is expected whole all the same, since its descriptors and strings were read
    // earlier.
    file.resize(file.size() - 3);  // the capture was stopped mid-packet
    ImportResult result = ImportDeviceData(file, "capture", {});
    ExpectSameDevice(result, gadget);
    EXPECT_THAT(result.device->notes, ::testing::Contains(HasSubstr("is cut short at the end of the file; it is ignored")));
    // The count is 1 and not 2: the packet cut off at the end has a note of its own and is not
    // counted among the unreadable ones.
    EXPECT_THAT(result.device->notes,
                ::testing::Contains(StartsWith("1 packets could not be read and were skipped; the first: "
                                               "packet 5 (byte ")));
}

}  // namespace
}  // namespace cbsim::test
