// Data pipes and default-pipe control requests at the simulated device.
#include "hardware_test.h"

#include <gtest/gtest.h>

namespace {

using hwtest::Bytes;
using hwtest::HardwareTest;

// Drives bulk, interrupt and control requests through a configured simulated device. SetUp selects
// the configuration and looks up three pipe handles, which the tests then put into their URBs. A
// test typically prepares the device's behaviour first, such as loopback, a data source, a fault
// or a control answer, and then sends requests. Submit is used where a request should finish by
// itself, InFlight where it should stay pending until a later step releases it. Results are read
// from the URB, the caller's buffer and the device's own records.
class Transfers : public HardwareTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, since the device used below comes from it.
        HardwareTest::SetUp();
        // The fourth value limits both pipes of interface 3 to 1024 bytes per transfer, which the
        // maximum size test depends on.
        hwtest::UrbBuffer urb = hwtest::SelectConfiguration(
            configuration, {{0, 0, 1}, {2, 0, 0}, {3, 0, 2, 1024}});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with null
        // pipe handles.
        ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), urb.get()));
        in = hwtest::PipeFor(*device, 0x83);
        out = hwtest::PipeFor(*device, 0x04);
        interrupt = hwtest::PipeFor(*device, 0x81);
    }

    // Copies the data because the URB takes a writable pointer. The copy and the URB are locals,
    // so the transfer has to be over by the time Submit returns.
    NTSTATUS Write(const Bytes& data)
    {
        Bytes copy = data;
        URB urb;
        hwtest::BuildBulk(&urb, out, copy.data(), ULONG(copy.size()), false);
        return hwtest::Submit(device->Pdo(), &urb);
    }

    const Bytes configuration = hwtest::SmallConfiguration();
    // Directions are seen from the host, as in the endpoint address: 0x83 has the top bit set for
    // IN, 0x04 does not.
    USBD_PIPE_HANDLE in = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
    USBD_PIPE_HANDLE interrupt = nullptr;
};

TEST_F(Transfers, LoopbackReturnsWhatWasWrittenAndHoldsReadsUntilThereIsData)
{
    // From here on, bytes written to 0x04 become the data that reads on 0x83 receive.
    device->Loopback(0x04, 0x83);
    Bytes buffer(16, 0);
    URB read;
    hwtest::BuildBulk(&read, in, buffer.data(), 16, true);
    // Keeps the read outstanding while the test carries on. The URB and its buffer must stay alive
    // and untouched until Wait returns.
    hwtest::InFlight pending(device->Pdo(), &read);
    EXPECT_EQ(STATUS_PENDING, pending.dispatchResult());
    EXPECT_FALSE(pending.Completed());

    ASSERT_EQ(STATUS_SUCCESS, Write({1, 2, 3, 4, 5}));
    EXPECT_EQ(STATUS_SUCCESS, pending.Wait());
    // A short read is a success: the length field held 16 when the read was sent and comes back as
    // 5, the bytes that arrived.
    EXPECT_EQ(5u, read.UrbBulkOrInterruptTransfer.TransferBufferLength);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Bytes(buffer.begin(), buffer.begin() + 5));

    // Data waiting is returned in pieces no larger than each read.
    ASSERT_EQ(STATUS_SUCCESS, Write({6, 7, 8}));
    Bytes two(2);
    hwtest::BuildBulk(&read, in, two.data(), 2, true);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &read));
    EXPECT_EQ((Bytes{6, 7}), two);
    // Built again because completion overwrites fields such as the length. One of the three bytes
    // is left, so this read returns 1 byte; two[1] still holds the 7 from the read before, and
    // just two[0] is compared.
    hwtest::BuildBulk(&read, in, two.data(), 2, true);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &read));
    EXPECT_EQ(1u, read.UrbBulkOrInterruptTransfer.TransferBufferLength);
    EXPECT_EQ(8, two[0]);
}

TEST_F(Transfers, SinkKeepsWritesAndSourceFillsReads)
{
    ASSERT_EQ(STATUS_SUCCESS, Write({9, 8, 7}));
    ASSERT_EQ(STATUS_SUCCESS, Write({6}));
    // Without loopback the device collects OUT data, and the two writes come back joined in order.
    // The record checked next holds the last write alone.
    EXPECT_EQ((Bytes{9, 8, 7, 6}), device->TakeOutData(0x04));
    EXPECT_EQ(Bytes{6}, device->Records().back().outData);

    device->Source(0x83, {0xA, 0xB, 0xC});
    Bytes buffer(7);
    URB read;
    hwtest::BuildBulk(&read, in, buffer.data(), 7, true);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &read));
    // The source repeats its pattern to fill the whole buffer: seven bytes are two rounds of three
    // and the first byte once more.
    EXPECT_EQ((Bytes{0xA, 0xB, 0xC, 0xA, 0xB, 0xC, 0xA}), buffer);
    EXPECT_EQ(0x83, device->Records().back().endpointAddress);
}

TEST_F(Transfers, AbortCompletesThePipesHeldTransfersAsCancelled)
{
    Bytes a(8), b(8), c(8);
    URB first, second, other;
    hwtest::BuildBulk(&first, in, a.data(), 8, true);
    hwtest::BuildBulk(&second, in, b.data(), 8, true);
    hwtest::BuildBulk(&other, interrupt, c.data(), 8, true);
    hwtest::InFlight one(device->Pdo(), &first);
    hwtest::InFlight two(device->Pdo(), &second);
    hwtest::InFlight three(device->Pdo(), &other);
    // No data has been supplied on either endpoint, so all three reads are waiting.
    EXPECT_EQ(3u, device->HeldRequests());

    URB abort;
    hwtest::BuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, in);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &abort));
    EXPECT_EQ(STATUS_CANCELLED, one.Wait());
    EXPECT_EQ(STATUS_CANCELLED, two.Wait());
    EXPECT_EQ(USBD_STATUS_CANCELED, first.UrbHeader.Status);
    EXPECT_EQ(USBD_STATUS_CANCELED, second.UrbHeader.Status);
    // The abort named the bulk pipe, so the read on the interrupt pipe must still be waiting.
    EXPECT_FALSE(three.Completed());

    // Supplying data completes the last read, which shows that it still works and leaves no
    // request pointing at this test's locals.
    device->SupplyInData(0x81, {0x55});
    EXPECT_EQ(STATUS_SUCCESS, three.Wait());
    EXPECT_EQ(0x55, c[0]);
}

TEST_F(Transfers, RejectsTransfersAboveTheSelectedMaximumTransferSize)
{
    // SetUp asked for 1024 on interface 3 alone, so the last pipe in the list is one of its two.
    EXPECT_EQ(1024u, device->Pipes().back().maximumTransferSize);
    // Tests both sides of the limit: 1024 bytes are accepted, 1025 refused.
    EXPECT_EQ(STATUS_SUCCESS, Write(Bytes(1024)));
    URB urb;
    Bytes big(1025);
    hwtest::BuildBulk(&urb, out, big.data(), 1025, false);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(USBD_STATUS_INVALID_PARAMETER, urb.UrbHeader.Status);
}

TEST_F(Transfers, AStallHaltsThePipeUntilItIsReset)
{
    // Makes a bulk transfer fail as a stall. The test doesn't remove the fault itself, yet the
    // transfer after the reset is expected to succeed.
    device->SetFault(simusb::RequestKind::Bulk, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
    URB urb;
    Bytes data(4);
    hwtest::BuildBulk(&urb, out, data.data(), 4, false);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(USBD_STATUS_STALL_PID, urb.UrbHeader.Status);
    // The NTSTATUS is the same for both failures, so the USBD status shows the difference: the
    // first transfer met the stall, while this one is refused because the pipe is already halted.
    hwtest::BuildBulk(&urb, out, data.data(), 4, false);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(USBD_STATUS_ENDPOINT_HALTED, urb.UrbHeader.Status);

    URB reset;
    hwtest::BuildPipeRequest(&reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, out);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &reset));
    EXPECT_EQ(0x04, device->Records().back().endpointAddress);
    hwtest::BuildBulk(&urb, out, data.data(), 4, false);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &urb));

    // A reset needs a handle the device gave out; this one is made up.
    hwtest::BuildPipeRequest(&reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                             reinterpret_cast<PVOID>(0x77));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, hwtest::Submit(device->Pdo(), &reset));
    EXPECT_EQ(USBD_STATUS_INVALID_PIPE_HANDLE, reset.UrbHeader.Status);
}

// Each control URB function puts its own setup packet on the wire.
TEST_F(Transfers, ControlRequestsAreRecordedWithTheSetupPacketTheyMake)
{
    struct Case {
        USHORT function;
        bool in;
        uint8_t requestType;
    };
    // The request type joins direction (0x80 for IN), type (0x20 class, 0x40 vendor) and recipient
    // (0 device, 1 interface, 2 endpoint, 3 other). A class request to an interface with IN data
    // is 0x80 + 0x20 + 0x01 = 0xA1; a vendor request to "other" with OUT data is 0x40 + 0x03 =
    // 0x43.
    const Case cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, true, 0xC0},     {URB_FUNCTION_VENDOR_INTERFACE, false, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, true, 0xC2},   {URB_FUNCTION_VENDOR_OTHER, false, 0x43},
        {URB_FUNCTION_CLASS_DEVICE, false, 0x20},     {URB_FUNCTION_CLASS_INTERFACE, true, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, false, 0x22},   {URB_FUNCTION_CLASS_OTHER, true, 0xA3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function 0x" << std::hex << c.function);
        Bytes buffer = {1, 2, 3};
        URB urb;
        hwtest::BuildVendorClass(&urb, c.function, 0x22, 0x0301, 0x0002, buffer.data(), 3, c.in);
        EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &urb));
        const simusb::UrbRecord record = device->Records().back();
        EXPECT_EQ(c.requestType, record.setup.bmRequestType);
        EXPECT_EQ(0x22, record.setup.bRequest);
        EXPECT_EQ(0x0301, record.setup.wValue);
        EXPECT_EQ(0x0002, record.setup.wIndex);
        // wLength is the size asked for, so it stays 3 even for the IN requests that return
        // nothing.
        EXPECT_EQ(3, record.setup.wLength);
        // Default answer: success without data; an OUT request's data is kept.
        EXPECT_EQ(c.in ? 0u : 3u, urb.UrbControlVendorClassRequest.TransferBufferLength);
        EXPECT_EQ(c.in ? Bytes{} : buffer, record.outData);
    }

    // Clearing a feature carries no data, so wLength is 0. The URB's Index becomes wIndex, here
    // the endpoint address, and request type 0x02 is a standard request to an endpoint.
    URB feature{};
    feature.UrbControlFeatureRequest.Hdr.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
    feature.UrbControlFeatureRequest.Hdr.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    feature.UrbControlFeatureRequest.FeatureSelector = 0;
    feature.UrbControlFeatureRequest.Index = 0x83;
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &feature));
    const simusb::UrbRecord record = device->Records().back();
    EXPECT_EQ(0x02, record.setup.bmRequestType);
    EXPECT_EQ(1, record.setup.bRequest);
    EXPECT_EQ(0x83, record.setup.wIndex);
    EXPECT_EQ(0, record.setup.wLength);
}

TEST_F(Transfers, ControlAnswersComeFromTheTable)
{
    device->SetControlAnswer(0xA1, 0x21, simusb::ControlAnswer::Data({1, 2, 3, 4, 5, 6, 7}));
    // The last two arguments narrow the answer by wValue and wIndex: -1 leaves the value open and
    // 3 picks the index. The request with index 2 therefore still gets the general answer set
    // above.
    device->SetControlAnswer(0xA1, 0x21, simusb::ControlAnswer::Stall(), -1, 3);
    Bytes buffer(4);
    URB urb;
    // The answer has seven bytes but the request asks for four, so the first four are returned and
    // the length is 4.
    hwtest::BuildVendorClass(&urb, URB_FUNCTION_CLASS_INTERFACE, 0x21, 0, 2, buffer.data(), 4, true);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(4u, urb.UrbControlVendorClassRequest.TransferBufferLength);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), buffer);

    hwtest::BuildVendorClass(&urb, URB_FUNCTION_CLASS_INTERFACE, 0x21, 0, 3, buffer.data(), 4, true);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(USBD_STATUS_STALL_PID, urb.UrbHeader.Status);
}

TEST_F(Transfers, GetConfigurationAndGetInterfaceReportTheDevicesState)
{
    // Starts at a value the device wouldn't report, so reading 1 shows that the answer was
    // written.
    UCHAR value = 0xEE;
    URB urb{};
    urb.UrbControlGetConfigurationRequest.Hdr.Length = sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
    urb.UrbControlGetConfigurationRequest.Hdr.Function = URB_FUNCTION_GET_CONFIGURATION;
    urb.UrbControlGetConfigurationRequest.TransferBuffer = &value;
    urb.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &urb));
    EXPECT_EQ(1, value);

    // SetUp left interface 2 in setting 0; moving it to 1 makes the device report a changed state.
    hwtest::UrbBuffer select = hwtest::SelectInterface(device->ConfigurationHandle(), {2, 1, 2});
    ASSERT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), select.get()));
    URB get{};
    get.UrbControlGetInterfaceRequest.Hdr.Length = sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST);
    get.UrbControlGetInterfaceRequest.Hdr.Function = URB_FUNCTION_GET_INTERFACE;
    get.UrbControlGetInterfaceRequest.TransferBuffer = &value;
    get.UrbControlGetInterfaceRequest.TransferBufferLength = 1;
    get.UrbControlGetInterfaceRequest.Interface = 2;
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &get));
    EXPECT_EQ(1, value);
    EXPECT_EQ(2, device->Records().back().interfaceNumber);
    // The configuration skips number 1, so the device stalls the request. The rest of the URB is
    // used again as it is.
    get.UrbControlGetInterfaceRequest.Interface = 1;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, hwtest::Submit(device->Pdo(), &get));
    EXPECT_EQ(USBD_STATUS_STALL_PID, get.UrbHeader.Status);
}

}  // namespace
