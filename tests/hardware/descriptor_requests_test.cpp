// GET_DESCRIPTOR_FROM_DEVICE at the simulated device: every type with
// partial lengths, string languages and stalls, buffers by MDL.
#include "hardware_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using hwtest::Bytes;
using hwtest::HardwareTest;

// Get drives most of these tests: it builds a request, submits it to the PDO of the simulated
// device and hands back the NTSTATUS, the URB status and the bytes moved. The tests compare that
// result with descriptors from the hwtest helpers or with data they first install through
// Descriptors(). Changes to the set take effect on the next request, so a test must install its
// data before it calls Get. The last tests build their URBs by hand, because they need an MDL, no
// buffer at all, or a URB that is nothing but a header.
struct Read {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    Bytes data;
};

class DescriptorRequests : public HardwareTest {
protected:
    // Reads one descriptor into a buffer with 16 guard bytes behind the requested length. With
    // length 8 the buffer has 24 bytes of 0xEE; if 8 are moved, bytes 8 to 23 must still be 0xEE.
    Read Get(uint8_t type, uint8_t index, uint16_t language, ULONG length)
    {
        Bytes buffer(length + 16, 0xEE);
        URB urb;
        hwtest::BuildDescriptorRequest(&urb, type, index, language, buffer.data(), length);
        // A status the device never writes stays pending and cannot pass for success.
        urb.UrbHeader.Status = USBD_STATUS_PENDING;
        NTSTATUS status = hwtest::Submit(device->Pdo(), &urb);
        // The field works both ways: it goes in as the length asked for and comes out as the count
        // of bytes moved.
        const ULONG moved = urb.UrbControlDescriptorRequest.TransferBufferLength;
        EXPECT_LE(moved, length);
        // Nothing is written past what was transferred.
        for (size_t i = moved; i < buffer.size(); ++i) {
            EXPECT_EQ(0xEE, buffer[i]) << "byte " << i;
        }
        // EXPECT_LE does not stop the test, so the minimum keeps a wrong count from growing the
        // buffer past the request.
        buffer.resize(std::min<size_t>(moved, length));
        return {status, urb.UrbHeader.Status, buffer};
    }
};

// Copies the first n bytes; n is clamped, so a value past the end gives the whole vector.
Bytes Prefix(const Bytes& bytes, size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
}

TEST_F(DescriptorRequests, TransferWhatWasAskedForUpToTheDescriptorsLength)
{
    const Bytes deviceDescriptor = hwtest::SmallDeviceDescriptor();
    const Bytes configuration = hwtest::SmallConfiguration();
    struct Case {
        uint8_t type;
        uint8_t index;
        ULONG length;
        Bytes expected;
    };
    // A request longer than the descriptor succeeds with what there is: 64 yields the 18 device
    // bytes, and 4096 yields the whole configuration. The 40 byte read ends in the middle of a
    // nested descriptor, which shows that the cut is made by bytes and not at descriptor borders.
    // Length 0 needs no data and still succeeds.
    const Case cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, Prefix(deviceDescriptor, 8)},
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, deviceDescriptor},
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 64, deviceDescriptor},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, Prefix(configuration, 9)},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 40, Prefix(configuration, 40)},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 4096, configuration},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " length " << c.length);
        Read read = Get(c.type, c.index, 0, c.length);
        EXPECT_EQ(STATUS_SUCCESS, read.status);
        EXPECT_EQ(USBD_STATUS_SUCCESS, read.usbdStatus);
        EXPECT_EQ(c.expected, read.data);
    }
}

TEST_F(DescriptorRequests, StallForWhatTheDeviceDoesNotHave)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t index;
        uint16_t language;
    };
    const Case cases[] = {
        {"configuration index past the last", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0},
        {"string index not defined", USB_STRING_DESCRIPTOR_TYPE, 9, simusb::LanguageEnglishUs},
        {"string in a language not defined", USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407},
        {"device qualifier", USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 255 is the largest value bLength can hold, so a short buffer cannot be the reason for a
        // failure here.
        Read read = Get(c.type, c.index, c.language, 255);
        EXPECT_EQ(STATUS_UNSUCCESSFUL, read.status);
        EXPECT_EQ(USBD_STATUS_STALL_PID, read.usbdStatus);
        EXPECT_TRUE(read.data.empty());
    }
}

TEST_F(DescriptorRequests, AnswerStringsPerIndexAndLanguage)
{
    device->Descriptors().SetLanguages({0x0409, 0x0407});
    device->Descriptors().SetString(2, u"Geraet", 0x0407);
    // Length 3 leaves one byte of text, which is half a UTF-16 unit, so this descriptor can only
    // come from raw bytes.
    device->Descriptors().SetStringBytes(4, 0x0409, {3, 3, 'x'});  // served as given

    // Two header bytes and six UTF-16 units of two bytes, low byte first, make the length 14.
    const Bytes english = {14, 3, 'G', 0, 'a', 0, 'd', 0, 'g', 0, 'e', 0, 't', 0};
    const Bytes german = {14, 3, 'G', 0, 'e', 0, 'r', 0, 'a', 0, 'e', 0, 't', 0};
    EXPECT_EQ(english, Get(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, 255).data);
    EXPECT_EQ(german, Get(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407, 255).data);
    EXPECT_EQ(Prefix(german, 2), Get(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0407, 2).data);
    EXPECT_EQ((Bytes{3, 3, 'x'}), Get(USB_STRING_DESCRIPTOR_TYPE, 4, 0x0409, 255).data);
}

TEST_F(DescriptorRequests, AnswerTheLanguageListAsSet)
{
    struct Case {
        const char* name;
        std::function<void(simusb::DescriptorSet&)> set;
        NTSTATUS status;
        Bytes list;
    };
    // The list has a two byte header and two bytes per language, low byte first: one language
    // gives length 4, two give 6. A list with a header and no languages is still a successful
    // read, while a removed list stalls.
    const Case cases[] = {
        {"single", [](simusb::DescriptorSet& d) { d.SetLanguages({0x0409}); }, STATUS_SUCCESS,
         {4, 3, 0x09, 0x04}},
        {"several", [](simusb::DescriptorSet& d) { d.SetLanguages({0x0407, 0x0409}); },
         STATUS_SUCCESS, {6, 3, 0x07, 0x04, 0x09, 0x04}},
        {"header only", [](simusb::DescriptorSet& d) { d.SetLanguageListBytes({2, 3}); },
         STATUS_SUCCESS, {2, 3}},
        {"missing", [](simusb::DescriptorSet& d) { d.RemoveLanguageList(); }, STATUS_UNSUCCESSFUL,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(device->Descriptors());
        // String index 0 addresses the language list itself, so no language is chosen and wIndex
        // is 0.
        Read read = Get(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 256);
        EXPECT_EQ(c.status, read.status);
        EXPECT_EQ(c.list, read.data);
    }
    // The last case removed the list, so it has to be set again before the first language can be
    // asked for.
    device->Descriptors().SetLanguages({0x0407, 0x0409});
    EXPECT_EQ(0x0407, device->Descriptors().FirstLanguage());
}

TEST_F(DescriptorRequests, RecordEachRequestWithItsSetupPacket)
{
    // Empties the record list, so that the two requests below are entries 0 and 1.
    device->TakeRecords();
    Get(USB_STRING_DESCRIPTOR_TYPE, 3, 0x0409, 100);
    Get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9);
    std::vector<simusb::UrbRecord> records = device->Records();
    ASSERT_EQ(2u, records.size());
    const simusb::UrbRecord& string = records[0];
    EXPECT_EQ(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, string.function);
    EXPECT_TRUE(string.hasSetupPacket);
    EXPECT_EQ(0x80, string.setup.bmRequestType);
    EXPECT_EQ(6, string.setup.bRequest);
    // wValue carries the descriptor type in the high byte and the index in the low byte: type 3
    // and index 3 give 0x0303.
    EXPECT_EQ(0x0303, string.setup.wValue);
    EXPECT_EQ(0x0409, string.setup.wIndex);
    // wLength keeps the 100 bytes asked for, while transferred counts the 14 that the string
    // really has.
    EXPECT_EQ(100, string.setup.wLength);
    EXPECT_EQ(0x0409, string.languageId);
    EXPECT_EQ(14u, string.transferred);  // "SN0042"
    EXPECT_TRUE(string.completed);
    EXPECT_EQ(USBD_STATUS_SUCCESS, string.usbdStatus);
    EXPECT_EQ(9u, records[1].transferred);
    EXPECT_EQ(9u, records[1].requestedLength);
}

TEST_F(DescriptorRequests, FillTheBufferThatAnMdlDescribesWhenThereIsNoTransferBuffer)
{
    Bytes buffer(18, 0);
    PMDL mdl = IoAllocateMdl(buffer.data(), ULONG(buffer.size()), FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, mdl);
    // IoAllocateMdl merely describes the address range; this call fills in the pages behind it,
    // which must happen before the MDL is handed to a driver.
    MmBuildMdlForNonPagedPool(mdl);
    URB urb;
    hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, 18);
    urb.UrbControlDescriptorRequest.TransferBufferMDL = mdl;
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(hwtest::SmallDeviceDescriptor(), buffer);
    // Frees the MDL alone; the memory it describes belongs to the vector.
    IoFreeMdl(mdl);
}

TEST_F(DescriptorRequests, RejectALengthWithoutAnyBuffer)
{
    URB urb;
    // 18 bytes are asked for with nowhere to put them. The length must come back as 0, or a caller
    // would take the 18 it sent for bytes received.
    hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, 18);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(USBD_STATUS_INVALID_PARAMETER, urb.UrbHeader.Status);
    EXPECT_EQ(0u, urb.UrbControlDescriptorRequest.TransferBufferLength);
}

TEST_F(DescriptorRequests, RejectUnknownUrbFunctions)
{
    for (USHORT function : {USHORT(URB_FUNCTION_ISOCH_TRANSFER), USHORT(0x0016), USHORT(0x0050)}) {
        SCOPED_TRACE(function);
        // Only the header: the device must not read past it.
        auto urb = std::make_unique<_URB_HEADER>();
        // make_unique zeroes the header, so Status starts out equal to success and the check below
        // proves that the device wrote it.
        urb->Length = sizeof(_URB_HEADER);
        urb->Function = function;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), reinterpret_cast<URB*>(urb.get())));
        EXPECT_EQ(USBD_STATUS_INVALID_URB_FUNCTION, urb->Status);
    }
}

}  // namespace
