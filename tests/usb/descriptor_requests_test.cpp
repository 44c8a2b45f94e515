// Descriptor requests of the bus device's link: the URB they send, short
// reads, time-outs and the choice of a string's language.
#include "usb_fixture.h"

namespace usbtest {
namespace {

// Calls the link's descriptor methods against a simulated device and checks the returned status,
// the bytes delivered and the URBs the device recorded. A test first sets a fault or changes the
// served descriptors, then makes the call, since both act on requests that come later. Fetching a
// string takes two requests: the language list at index 0, then the string in the language chosen
// from it. The parameterised suite covers that choice.
class DescriptorRequestTest : public UsbLinkTest {};

TEST_F(DescriptorRequestTest, DeviceDescriptorArrivesWhole)
{
    USB_DEVICE_DESCRIPTOR descriptor;
    ASSERT_EQ(link->GetDeviceDescriptor(&descriptor, 2500), STATUS_SUCCESS);
    EXPECT_EQ(descriptor.idVendor, 0x04E8);
    EXPECT_EQ(descriptor.idProduct, 0x6860);

    auto requests = RecordsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(requests.size(), 1u);
    // The URB header must state the size of the descriptor request structure, not of the whole URB
    // union.
    EXPECT_EQ(requests[0].headerLength, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    EXPECT_EQ(requests[0].descriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    // The structure has a fixed size of 18 bytes, so one request is enough and no head is read
    // first.
    EXPECT_EQ(requests[0].requestedLength, 18u);
}

TEST_F(DescriptorRequestTest, ShortDeviceDescriptorIsUnsuccessful)
{
    // Only 8 of the 18 bytes arrive. The transfer itself reports no error, so the link has to
    // compare the count, or the caller would read fields that were not filled in.
    device->SetFault(simusb::RequestKind::Descriptor,
                     simusb::Fault::Short(8).OfDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE));
    USB_DEVICE_DESCRIPTOR descriptor;
    EXPECT_EQ(link->GetDeviceDescriptor(&descriptor, 2500), STATUS_UNSUCCESSFUL);
}

TEST_F(DescriptorRequestTest, FailureStatusOfTheStackIsReturnedUnchanged)
{
    // A status other than the general STATUS_UNSUCCESSFUL is used, so replacing the stack's code
    // with that one would show.
    device->SetFault(simusb::RequestKind::Descriptor, simusb::Fault::Fail(STATUS_DEVICE_DATA_ERROR));
    USB_DEVICE_DESCRIPTOR descriptor;
    EXPECT_EQ(link->GetDeviceDescriptor(&descriptor, 2500), STATUS_DEVICE_DATA_ERROR);
}

TEST_F(DescriptorRequestTest, CountReportsTheBytesTransferredAndIsUntouchedOnFailure)
{
    UCHAR buffer[64] = {};
    // 12345 is larger than the 64-byte buffer, so it cannot be mistaken for a transferred count.
    ULONG count = 12345;
    ASSERT_EQ(link->GetConfigurationDescriptor(0, buffer, 9, &count, 2500), STATUS_SUCCESS);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(buffer[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);

    // Set again because the successful call left 9 here, and the check below needs a known earlier
    // value.
    count = 12345;
    device->SetFault(simusb::RequestKind::Descriptor, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(link->GetConfigurationDescriptor(0, buffer, sizeof(buffer), &count, 2500),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 12345u);
}

TEST_F(DescriptorRequestTest, DeviceThatNeverAnswersTimesOutAfterCancellationCompleted)
{
    device->SetFault(simusb::RequestKind::Descriptor, simusb::Fault::NeverComplete());
    int64_t before = sim::Now();
    USB_DEVICE_DESCRIPTOR descriptor;
    EXPECT_EQ(link->GetDeviceDescriptor(&descriptor, 2500), STATUS_IO_TIMEOUT);
    // 2.5 s of virtual time, in 100 ns units; the request was cancelled and
    // completed before the call returned, so nothing is held any more.
    EXPECT_GE(sim::Now() - before, 25'000'000);
    EXPECT_EQ(device->HeldRequests(), 0u);
    auto requests = RecordsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(requests.size(), 1u);
    // The device sees a cancelled request while the caller gets STATUS_IO_TIMEOUT, so the link
    // translates the status.
    EXPECT_EQ(requests[0].status, STATUS_CANCELLED);
}

TEST_F(DescriptorRequestTest, NoTimeOutWaitsForALateAnswer)
{
    device->SetFault(simusb::RequestKind::Descriptor, simusb::Fault::CompleteLater());
    USB_DEVICE_DESCRIPTOR descriptor;
    // A limit of 0 means wait without end. If it meant expire at once, this late answer would be
    // lost to a time-out.
    EXPECT_EQ(link->GetDeviceDescriptor(&descriptor, 0), STATUS_SUCCESS);
}

TEST_F(DescriptorRequestTest, NoIrpMeansInsufficientResourcesAndNothingSent)
{
    // Makes the next IRP allocation fail. The empty record list below shows that the call gave up
    // before reaching the device.
    sim::FailNth(sim::Fault::AllocateIrp, 1);
    USB_DEVICE_DESCRIPTOR descriptor;
    EXPECT_EQ(link->GetDeviceDescriptor(&descriptor, 2500), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(device->Records().empty());
}

// The language list as the device serves it, the language asked for, and
// the language the string must then be read in.
struct LanguageCase {
    const char* name;
    std::vector<uint16_t> languages;  // empty with raw bytes or no list
    // Takes precedence over both other ways of giving the list.
    bool noList;
    // A complete string descriptor: its length, type 3, then language identifiers of two bytes
    // each, low byte first.
    Bytes rawList;
    uint16_t requested;
    uint16_t expected;
};

void PrintTo(const LanguageCase& c, std::ostream* out)
{
    *out << c.name;
}

class StringLanguageTest : public UsbLinkTest,
                           public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(StringLanguageTest, StringIsReadInTheChosenLanguage)
{
    const LanguageCase& c = GetParam();
    simusb::DescriptorSet& descriptors = device->Descriptors();
    if (c.noList) {
        descriptors.RemoveLanguageList();
    } else if (!c.rawList.empty()) {
        descriptors.SetLanguageListBytes(c.rawList);
    } else {
        descriptors.SetLanguages(c.languages);
    }
    // The string is stored under the expected language, so the successful read and the recorded
    // language identifier confirm the same choice.
    descriptors.SetString(5, u"Modem", c.expected);

    UCHAR buffer[256] = {};
    EXPECT_EQ(link->GetStringDescriptor(5, c.requested, buffer, 254, nullptr, 2500), STATUS_SUCCESS);
    auto requests = RecordsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].descriptorIndex, 0);
    // The list is requested with the caller's language identifier; only the second request carries
    // the chosen one.
    EXPECT_EQ(requests[0].languageId, c.requested);
    EXPECT_EQ(requests[1].descriptorIndex, 5);
    EXPECT_EQ(requests[1].languageId, c.expected);
    // The text starts at offset 2, after the length and type bytes.
    EXPECT_EQ(buffer[2], 'M');
}

// A requested language is kept only if it is listed; otherwise the first entry is used, or 0 when
// there is none. The odd list has length 5, so (5 - 2) / 2 gives one whole entry, 0x0409. The
// leftover 0x07 matches the low byte of the requested 0x0407 but does not count as a match.
INSTANTIATE_TEST_SUITE_P(
    Languages, StringLanguageTest,
    ::testing::Values(
        LanguageCase{"SingleLanguageForAnyRequest", {0x0409}, false, {}, 0, 0x0409},
        LanguageCase{"ListedLanguageIsKept", {0x0409, 0x0407, 0x040C}, false, {}, 0x0407, 0x0407},
        LanguageCase{"UnlistedLanguageFallsBackToFirst", {0x0409, 0x0407}, false, {}, 0x0411, 0x0409},
        LanguageCase{"MissingListGivesLanguageZero", {}, true, {}, 0x0409, 0},
        LanguageCase{"HeaderOnlyListGivesLanguageZero", {}, false, {2, 3}, 0x0409, 0},
        LanguageCase{"OddLengthListIgnoresTheHalfEntry", {}, false, {5, 3, 0x09, 0x04, 0x07}, 0x0407,
                     0x0409}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

TEST_F(DescriptorRequestTest, FailedLanguageListStillRequestsTheString)
{
    device->Descriptors().SetString(4, u"Port", 0);
    // The fault applies to a single request and is used up by the language list, which also has
    // the string type. The string request after it succeeds.
    device->SetFault(simusb::RequestKind::Descriptor,
                     simusb::Fault::Fail(STATUS_UNSUCCESSFUL).OfDescriptorType(USB_STRING_DESCRIPTOR_TYPE));
    UCHAR buffer[256] = {};
    EXPECT_EQ(link->GetStringDescriptor(4, 0x0409, buffer, 254, nullptr, 2500), STATUS_SUCCESS);
    auto requests = RecordsOf(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(requests.size(), 2u);
    // The caller asked for 0x0409, but without a list the string is requested in language 0, under
    // which it was stored above.
    EXPECT_EQ(requests[1].languageId, 0);
}

TEST_F(DescriptorRequestTest, StringTheDeviceLacksReportsTheStall)
{
    UCHAR buffer[256] = {};
    // No string is set at index 9. The check asks only for some failure status and does not pin
    // down which.
    EXPECT_FALSE(NT_SUCCESS(link->GetStringDescriptor(9, 0, buffer, 254, nullptr, 2500)));
}

}  // namespace
}  // namespace usbtest
