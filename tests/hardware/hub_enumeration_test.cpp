// The hub's enumeration of the simulated device, and what the record keeps of
// every request for a capture: times, order, address and the data returned.
#include "hardware_test.h"

#include <gtest/gtest.h>

namespace {

using hwtest::Bytes;
using hwtest::HardwareTest;

// An empty answer stands both for a request without a data stage and for a stall; usbdStatus tells
// them apart.
struct Expected {
    uint8_t address;
    Bytes setup;  // the 8 bytes on the wire
    Bytes answer;
    USBD_STATUS usbdStatus;
};

// Puts the 16-bit fields low byte first, as they travel on the bus: wValue 0x0302, a string with
// index 2, becomes 2, 3.
Bytes SetupBytes(const simusb::UrbRecord& record)
{
    const USB_DEFAULT_PIPE_SETUP_PACKET& s = record.setup;
    return {s.bmRequestType, s.bRequest, uint8_t(s.wValue), uint8_t(s.wValue >> 8),
            uint8_t(s.wIndex), uint8_t(s.wIndex >> 8), uint8_t(s.wLength), uint8_t(s.wLength >> 8)};
}

// The first byte counts itself, the type byte 3 and two bytes per character, so "Maker" gives 2 +
// 10 = 12. Being a single byte, it limits the text to 126 characters.
Bytes StringDescriptor(const std::u16string& text)
{
    Bytes bytes = {uint8_t(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    return bytes;
}

class HubEnumeration : public HardwareTest {
protected:
    // The size assertion comes first because the loop indexes both lists. Submissions and
    // completions are compared on one scale: each submission must be greater than the completion
    // before it, which rules out overlapping requests.
    void ExpectRequests(const std::vector<Expected>& expected)
    {
        const std::vector<simusb::UrbRecord> records = device->Records();
        ASSERT_EQ(records.size(), expected.size());
        uint64_t order = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            const simusb::UrbRecord& record = records[i];
            EXPECT_TRUE(record.fromHub);
            EXPECT_TRUE(record.hasSetupPacket);
            EXPECT_TRUE(record.completed);
            EXPECT_EQ(record.deviceAddress, expected[i].address);
            EXPECT_EQ(SetupBytes(record), expected[i].setup);
            EXPECT_EQ(record.inData, expected[i].answer);
            EXPECT_EQ(record.transferred, expected[i].answer.size());
            EXPECT_EQ(record.usbdStatus, expected[i].usbdStatus);
            // Each request is answered before the next one is made.
            EXPECT_GT(record.submitOrder, order);
            EXPECT_GT(record.completeOrder, record.submitOrder);
            order = record.completeOrder;
        }
    }
};

TEST_F(HubEnumeration, ReadsEveryDescriptorAndEveryNamedStringBeforeAnyDriverLoads)
{
    // Interface 0 names string 4, which the device has; interface 3 names
    // string 9, which it stalls.
    Bytes configuration = hwtest::SmallConfiguration();
    // Both offsets lead to the last byte of an interface descriptor, its string index: 9 + 8 = 17
    // is in interface 0, and 57 + 8 = 65 is in interface 3, past both alternates of interface 2.
    configuration[9 + 8] = 4;
    configuration[9 + 9 + 7 + 9 + 9 + 7 + 7 + 8] = 9;
    Bytes deviceDescriptor = hwtest::SmallDeviceDescriptor(2);
    deviceDescriptor[7] = 8;  // an 8-byte default pipe: the answer comes in three packets
    simusb::DescriptorSet set;
    set.SetDeviceDescriptor(deviceDescriptor);
    set.SetConfiguration(0, configuration);
    set.SetString(1, u"Maker");
    set.SetString(2, u"Gadget");
    set.SetString(3, u"SN0042");
    set.SetString(4, u"Sensor");
    Plug(set);

    device->Enumerate(7);
    EXPECT_EQ(device->Address(), 7);
    const Bytes header(configuration.begin(), configuration.begin() + 9);
    // The low byte is the whole length here, since the configuration has 85 bytes.
    const uint8_t total = configuration[2];
    const USBD_STATUS ok = USBD_STATUS_SUCCESS;
    const USBD_STATUS stall = USBD_STATUS_STALL_PID;
    // Each row is address, setup bytes, answer and status. In the first setup packet 0x80, 6 reads
    // a descriptor, 0, 1 is index 0 of type 1, and 64, 0 is the length asked for, of which 18
    // bytes come back. The second row assigns address 7, used from then on. The language list
    // returns 0x09, 0x04, and the string requests repeat it in their index field.
    ExpectRequests({
        // The device descriptor at address 0, asked with room for any packet size.
        {0, {0x80, 6, 0, 1, 0, 0, 64, 0}, deviceDescriptor, ok},
        {0, {0x00, 5, 7, 0, 0, 0, 0, 0}, {}, ok},
        {7, {0x80, 6, 0, 1, 0, 0, 18, 0}, deviceDescriptor, ok},
        {7, {0x80, 6, 0, 2, 0, 0, 9, 0}, header, ok},
        {7, {0x80, 6, 0, 2, 0, 0, total, 0}, configuration, ok},
        // bNumConfigurations says 2; the device has one.
        {7, {0x80, 6, 1, 2, 0, 0, 9, 0}, {}, stall},
        {7, {0x80, 6, 0, 3, 0, 0, 255, 0}, {4, 3, 0x09, 0x04}, ok},
        {7, {0x80, 6, 1, 3, 0x09, 0x04, 255, 0}, StringDescriptor(u"Maker"), ok},
        {7, {0x80, 6, 2, 3, 0x09, 0x04, 255, 0}, StringDescriptor(u"Gadget"), ok},
        {7, {0x80, 6, 3, 3, 0x09, 0x04, 255, 0}, StringDescriptor(u"SN0042"), ok},
        {7, {0x80, 6, 4, 3, 0x09, 0x04, 255, 0}, StringDescriptor(u"Sensor"), ok},
        {7, {0x80, 6, 9, 3, 0x09, 0x04, 255, 0}, {}, stall},
    });
}

TEST_F(HubEnumeration, ReadsNoStringsOfADeviceWithoutALanguageList)
{
    simusb::DescriptorSet set = hwtest::SmallDevice();
    // The strings stay set, but without string 0 there is no language to ask for them in, so the
    // stalled language request must be the last record.
    set.RemoveLanguageList();
    Plug(set);
    device->Enumerate(1);
    const std::vector<simusb::UrbRecord> records = device->Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(SetupBytes(records.back()), (Bytes{0x80, 6, 0, 3, 0, 0, 255, 0}));
    EXPECT_EQ(records.back().usbdStatus, USBD_STATUS_STALL_PID);
}

TEST_F(HubEnumeration, AnUnpluggedDeviceIsNotEnumerated)
{
    device->Unplug();
    device->Enumerate(3);
    EXPECT_TRUE(device->Records().empty());
    EXPECT_EQ(device->Address(), 0);
}

TEST_F(HubEnumeration, LaterRequestsCarryTheAddressTheirOrderAndTheDataReturned)
{
    device->Enumerate(5);
    // Empties the record, so that the enumeration does not count among the four requests below.
    device->TakeRecords();

    Bytes buffer(18, 0);
    URB read;
    hwtest::BuildDescriptorRequest(&read, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
    ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &read));
    // A read that the device holds, and a request that overtakes it.
    const Bytes configuration = hwtest::SmallConfiguration();
    // The pipe counts match the endpoints of each chosen alternate: one, none and two. Interface 3
    // has to be opened here, because the bulk read needs the handle of 0x83.
    hwtest::UrbBuffer select =
        hwtest::SelectConfiguration(configuration, {{0, 0, 1}, {2, 0, 0}, {3, 0, 2}});
    ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), select.get()));
    Bytes held(4, 0);
    URB bulk;
    hwtest::BuildBulk(&bulk, hwtest::PipeFor(*device, 0x83), held.data(), 4, true);
    // Declared after bulk and held, so it is destroyed before them: if an assertion leaves the
    // test early, the open request is cancelled while its buffer still exists.
    hwtest::InFlight pending(device->Pdo(), &bulk);
    ASSERT_EQ(STATUS_PENDING, pending.dispatchResult());
    Bytes status(2, 0);
    URB get;
    hwtest::BuildVendorClass(&get, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, status.data(), 2, true);
    device->SetControlAnswer(0xC0, 1, simusb::ControlAnswer::Data({0xAB, 0xCD}));
    ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &get));
    // Three bytes end the four-byte read, which succeeds because BuildBulk allows short transfers.
    device->SupplyInData(0x83, {1, 2, 3});
    ASSERT_EQ(STATUS_SUCCESS, pending.Wait());

    const std::vector<simusb::UrbRecord> records = device->Records();
    ASSERT_EQ(records.size(), 4u);
    for (const simusb::UrbRecord& record : records) {
        EXPECT_FALSE(record.fromHub);
        EXPECT_EQ(record.deviceAddress, 5);
        EXPECT_TRUE(record.completed);
    }
    // Records stand in order of submission, so the held read is at index 2 although it completes
    // last.
    EXPECT_EQ(records[0].inData, hwtest::SmallDeviceDescriptor());
    EXPECT_EQ(records[2].inData, (Bytes{1, 2, 3}));
    EXPECT_EQ(records[3].inData, (Bytes{0xAB, 0xCD}));
    // The held read arrived before the vendor request and completed after it.
    EXPECT_LT(records[2].submitOrder, records[3].submitOrder);
    EXPECT_GT(records[2].completeOrder, records[3].completeOrder);
    EXPECT_LT(records[0].completeOrder, records[1].submitOrder);
}

}  // namespace
