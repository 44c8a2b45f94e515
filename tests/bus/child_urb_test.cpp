// The children's URB filter, end to end: the generic function driver on each
// child of a started composite device, the simulated device below.
#include "child_urb_fixture.h"

#include <atomic>
#include <memory>
#include <optional>

#include <cstddef>
#include <cstring>

namespace bustest {
namespace {

using simclients::GenericFunction;
using simclients::RequestResult;

constexpr USBD_STATUS kUrbFailure = USBD_STATUS(LONG(0xC0000001u));
constexpr int64_t kOneMillisecond = 10000;  // in the clock's 100 ns units

// ---------------------------------------------------------------------------
// Routing

enum class Route {
    Down,      // reaches the device at once, whatever holds the flag
    Queued,    // waits in the bus device's queue until the flag is free
    Flag,      // polls for the flag itself, without queueing
    Answered,  // answered by the child; never reaches the device
};

Route ExpectedRoute(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return Route::Flag;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
        return Route::Answered;
    default:
        break;
    }
    if ((function >= 0x0D && function <= 0x15) || (function >= 0x17 && function <= 0x1C) ||
        (function >= 0x1F && function <= 0x23)) {
        return Route::Queued;
    }
    return Route::Down;
}

const char* RouteName(Route route)
{
    switch (route) {
    case Route::Down: return "passed down";
    case Route::Queued: return "queued";
    case Route::Flag: return "waits for the flag";
    case Route::Answered: return "answered";
    }
    return "?";
}

class RoutingTest : public ChildUrbTest, public ::testing::WithParamInterface<USHORT> {};

// With the flag held by another child, each route shows: a request passed
// down reaches the device at once and unchanged, a queued one only once the
// flag is given back, one that needs the flag gives up after the poll, and
// the child's own answers never reach the device.
TEST_P(RoutingTest, EachFunctionCodeTakesItsRoute)
{
    PlugAndStart();
    const USHORT function = GetParam();
    const Route route = ExpectedRoute(function);
    SCOPED_TRACE(std::string("function 0x") + std::to_string(function) + " " + RouteName(route));

    PDEVICE_OBJECT sender = ChildOf(1);
    auto holder = HoldFlag();
    WatchDevice();

    URB urb{};
    urb.UrbHeader.Length = sizeof(URB);
    urb.UrbHeader.Function = function;
    if (function == URB_FUNCTION_SELECT_INTERFACE) {
        // A record that fits, so that the request gets as far as the flag.
        urb.UrbSelectInterface.Interface.Length = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
        urb.UrbSelectInterface.Interface.InterfaceNumber = 1;
    }
    const URB sent = urb;
    ChildIrp irp(sender, &urb);
    const int64_t before = sim::Now();
    const NTSTATUS returned = irp.Send();
    const std::vector<Arrival> whileHeld = TakeArrivals();

    switch (route) {
    case Route::Down:
        ASSERT_EQ(whileHeld.size(), 1u);
        EXPECT_EQ(whileHeld[0].irp, irp.irp);
        EXPECT_EQ(whileHeld[0].urb, &urb);
        EXPECT_EQ(whileHeld[0].ioControlCode, ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
        EXPECT_TRUE(irp.Completed());
        break;
    case Route::Queued:
        EXPECT_EQ(returned, STATUS_PENDING);
        EXPECT_TRUE(whileHeld.empty());
        EXPECT_FALSE(irp.Completed());
        break;
    case Route::Flag:
        EXPECT_TRUE(whileHeld.empty());
        EXPECT_EQ(irp.status, STATUS_UNSUCCESSFUL);
        EXPECT_GE(sim::Now() - before, 10000 * kOneMillisecond);
        // The URB is left as the client gave it.
        EXPECT_EQ(std::memcmp(&urb, &sent, sizeof(URB)), 0);
        break;
    case Route::Answered:
        EXPECT_TRUE(whileHeld.empty());
        EXPECT_EQ(irp.status, STATUS_INVALID_PARAMETER);  // no reply buffer
        EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sim::Now(), before);
        break;
    }

    holder->Release();
    const std::vector<Arrival> afterRelease = TakeArrivals();
    if (route == Route::Queued) {
        ASSERT_EQ(afterRelease.size(), 1u);
        EXPECT_EQ(afterRelease[0].irp, irp.irp);
        EXPECT_EQ(afterRelease[0].urb, &urb);
        EXPECT_TRUE(irp.Completed());
    } else {
        EXPECT_TRUE(afterRelease.empty());
    }
}

std::vector<USHORT> EveryFunctionCode()
{
    std::vector<USHORT> codes;
    for (USHORT code = 0; code <= 0x3F; code++) {
        codes.push_back(code);
    }
    return codes;
}

INSTANTIATE_TEST_SUITE_P(FunctionCodes, RoutingTest, ::testing::ValuesIn(EveryFunctionCode()),
                         [](const ::testing::TestParamInfo<USHORT>& info) {
                             char name[16];
                             std::snprintf(name, sizeof(name), "Function%02X", info.param);
                             return std::string(name);
                         });

// Internal requests other than URB submission go down as they are, while the
// flag is held, whatever their code.
TEST_F(ChildUrbTest, OtherInternalRequestsPassDownUnchanged)
{
    PlugAndStart();
    auto holder = HoldFlag();
    WatchDevice();
    const ULONG codes[] = {IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO,
                           CTL_CODE(FILE_DEVICE_USB, 0x7FF, METHOD_NEITHER, FILE_ANY_ACCESS)};
    // Room for whatever the device writes through the first argument.
    ULONG_PTR answer[16] = {};
    for (ULONG code : codes) {
        SCOPED_TRACE(code);
        ChildIrp irp(ChildOf(2), reinterpret_cast<PURB>(answer), code);
        irp.Send();
        std::vector<Arrival> seen = TakeArrivals();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].irp, irp.irp);
        EXPECT_EQ(seen[0].ioControlCode, code);
        EXPECT_EQ(seen[0].urb, nullptr);
        EXPECT_TRUE(irp.Completed());
    }
    holder->Release();
}

// A bulk transfer reaches its pipe with the client's own URB and buffer,
// while another child holds the flag.
TEST_F(ChildUrbTest, BulkTransferReachesThePipeUnserialised)
{
    PlugAndStart();
    GenericFunction* client = ClientOf(1);
    auto holder = HoldFlag();
    WatchDevice();

    Bytes data = {1, 2, 3, 4, 5};
    URB urb{};
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb.UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(transfer);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = client->PipeHandle(0x02);
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    transfer.TransferBufferLength = ULONG(data.size());
    transfer.TransferBuffer = data.data();
    ChildIrp irp(ChildOf(1), &urb);
    irp.Send();

    std::vector<Arrival> seen = TakeArrivals();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].urb, &urb);
    EXPECT_EQ(irp.status, STATUS_SUCCESS);
    EXPECT_EQ(device->TakeOutData(0x02), data);
    holder->Release();
}

// ---------------------------------------------------------------------------
// Descriptor, configuration and interface answers

struct DescriptorCase {
    const char* name;
    uint8_t type;
    uint8_t index;
    ULONG length;
};

class DescriptorTest : public ChildUrbTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, AnsweredFromTheChildsOwnDescriptors)
{
    PlugAndStart();
    const DescriptorCase& c = GetParam();
    const size_t recordsBefore = device->Records().size();

    Bytes expected;
    if (c.type == USB_DEVICE_DESCRIPTOR_TYPE) {
        expected = DeviceDescriptor(3);
        expected[17] = 1;  // one configuration: the child's
    } else {
        expected = ExpectedChildConfiguration(2);
    }
    expected.resize(std::min<size_t>(expected.size(), c.length));

    RequestResult result = ClientOf(2)->GetDescriptor(c.type, c.index, 0x0409, c.length);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(result.transferred, expected.size());
    EXPECT_EQ(result.data, expected);
    EXPECT_EQ(device->Records().size(), recordsBefore) << "the device was asked";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DescriptorTest,
    ::testing::Values(DescriptorCase{"DeviceFirstEightBytes", 1, 0, 8},
                      DescriptorCase{"DeviceWhole", 1, 0, 18},
                      DescriptorCase{"DeviceLongerBuffer", 1, 0, 255},
                      DescriptorCase{"ConfigurationHeader", 2, 0, 9},
                      DescriptorCase{"ConfigurationWhole", 2, 0, 4096},
                      DescriptorCase{"ConfigurationOtherIndex", 2, 2, 255},
                      DescriptorCase{"ConfigurationCutShort", 2, 0, 20}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST_F(ChildUrbTest, ConfigurationHeaderTellsTheChildsOwnTotalLength)
{
    PlugAndStart();
    for (uint8_t number = 0; number < 3; number++) {
        SCOPED_TRACE(int(number));
        RequestResult head = ClientOf(number)->GetDescriptor(2, 0, 0, 9);
        ASSERT_EQ(head.data.size(), 9u);
        EXPECT_EQ(ULONG(head.data[2] | head.data[3] << 8), ExpectedChildConfiguration(number).size());
        EXPECT_EQ(head.data[4], 1) << "one interface per child";
        EXPECT_EQ(head.data[5], kConfigurationValue);
    }
    // What each client read at start is the child's descriptor, not the device's.
    EXPECT_EQ(ClientOf(0)->ConfigurationDescriptor(), ExpectedChildConfiguration(0));
}

TEST_F(ChildUrbTest, StringDescriptorIsAskedOfTheDeviceThroughTheQueue)
{
    PlugAndStart();
    device->Descriptors().SetString(5, u"Gadget");
    auto holder = HoldFlag();

    Bytes reply(64, 0);
    URB urb{};
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
    request.Index = 5;
    request.LanguageId = simusb::LanguageEnglishUs;
    request.TransferBuffer = reply.data();
    request.TransferBufferLength = ULONG(reply.size());
    ChildIrp irp(ChildOf(1), &urb);
    EXPECT_EQ(irp.Send(), STATUS_PENDING);
    EXPECT_FALSE(irp.Completed());

    holder->Release();
    ASSERT_TRUE(irp.Completed());
    EXPECT_EQ(irp.status, STATUS_SUCCESS);
    ASSERT_EQ(request.TransferBufferLength, 2u + 2 * 6);
    EXPECT_EQ(reply[1], USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(reply[2], 'G');
}

// The reply buffer test comes first: with no buffer, nothing else is looked
// at, whatever the request.
TEST_F(ChildUrbTest, RequestsWithoutReplyBufferAreInvalid)
{
    PlugAndStart();
    const struct {
        USHORT function;
        uint8_t descriptorType;
    } cases[] = {
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE},
        {URB_FUNCTION_GET_CONFIGURATION, 0},
        {URB_FUNCTION_GET_INTERFACE, 0},
    };
    const size_t recordsBefore = device->Records().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.function << " type " << int(c.descriptorType));
        URB urb{};
        urb.UrbHeader.Length = sizeof(URB);
        urb.UrbHeader.Function = c.function;
        urb.UrbHeader.Status = USBD_STATUS_PENDING;
        urb.UrbControlDescriptorRequest.DescriptorType = c.descriptorType;
        urb.UrbControlDescriptorRequest.TransferBufferLength = 18;
        ChildIrp irp(ChildOf(2), &urb);
        EXPECT_EQ(irp.Send(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(irp.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(irp.irp->IoStatus.Information, 0u);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_PENDING);
        EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    }
    EXPECT_EQ(device->Records().size(), recordsBefore);
}

// A client's URB claiming fewer bytes than its request needs is refused
// before any field past its length is read; the block is exactly as long as
// the URB claims, so that AddressSanitizer sees any read beyond it.
TEST_F(ChildUrbTest, ShortRequestsAreRefusedWithoutReadingPastTheirLength)
{
    PlugAndStart();
    const size_t recordsBefore = device->Records().size();
    const struct {
        USHORT function;
        size_t length;
    } cases[] = {
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(struct _URB_HEADER)},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) - 1},
        {URB_FUNCTION_GET_CONFIGURATION, sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) - 1},
        {URB_FUNCTION_GET_INTERFACE, sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST) - 1},
        {URB_FUNCTION_SELECT_CONFIGURATION, FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.function << " length " << c.length);
        std::unique_ptr<uint8_t[]> block(new uint8_t[c.length]());
        auto urb = reinterpret_cast<PURB>(block.get());
        urb->UrbHeader.Length = USHORT(c.length);
        urb->UrbHeader.Function = c.function;
        ChildIrp irp(ChildOf(2), urb);
        EXPECT_EQ(irp.Send(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(irp.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    }

    // Shorter than the header itself: nothing of the URB is written either.
    std::unique_ptr<uint8_t[]> tiny(new uint8_t[4]());
    auto urb = reinterpret_cast<PURB>(tiny.get());
    urb->UrbHeader.Length = 4;
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    ChildIrp irp(ChildOf(2), urb);
    EXPECT_EQ(irp.Send(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->Records().size(), recordsBefore);
}

// A function whose only interface has no endpoint: the client's record ends
// where its pipe array would begin, and the client reads no further.
TEST_F(ChildUrbTest, FunctionWithoutEndpointsIsSelectedByItsClient)
{
    Plug(DeviceDescriptor(), {Configuration(1, 1, Join({Interface(0, 0, 0xFF, 0x42, 0x01, 0)}))});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(ChildPdos().size(), 1u);
    simclients::GenericFunction* function = clients->FunctionOn(ChildPdos()[0]);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->StartStatus(), STATUS_SUCCESS);
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE), 1u);
}

// A function that has fewer interfaces than its association or the pairing
// rule names: its driver's selection, built from the child's descriptor,
// carries a record for every interface the descriptor counts, and succeeds.
TEST_F(ChildUrbTest, FunctionsWithFewerInterfacesThanNamedAreSelectedByTheirClients)
{
    const struct {
        const char* name;
        Bytes configuration;
        size_t children;
    } cases[] = {
        {"association naming a missing interface",
         Configuration(1, 2,
                       Join({Association(0, 3, 0xFF, 0x30), Interface(0, 0, 0xFF, 0x30, 0x00, 1), Endpoint(0x81, 2),
                             Interface(1, 0, 0xFF, 0x30, 0x01, 1), Endpoint(0x02, 2)})),
         1},
        {"control interface without its data interface",
         Configuration(1, 2,
                       Join({Interface(0, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8),
                             Interface(1, 0, 0x02, 0x02, 0x01, 1), ClassSpecific(5, 0x00), Endpoint(0x82, 3, 8)})),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(), {c.configuration});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(ChildPdos().size(), c.children);
        for (PDEVICE_OBJECT child : ChildPdos()) {
            simclients::GenericFunction* function = clients->FunctionOn(child);
            ASSERT_NE(function, nullptr);
            EXPECT_EQ(function->StartStatus(), STATUS_SUCCESS);
        }
        RemoveDevice();
    }
}

// Waits `milliseconds` of virtual time. The clock moves only while every
// simulated thread waits, so on return every other thread of the test is
// blocked in a kernel wait or has ended.
void PauseVirtual(int64_t milliseconds)
{
    LARGE_INTEGER pause;
    pause.QuadPart = -milliseconds * kOneMillisecond;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

// A client's selection is with the device when the bus device stops: the
// stop's teardown waits for it, unconfigures the device after it, and the
// restart's table holds only what the restart selected, so that every pipe
// handle the new clients get is one the device knows.
TEST_F(ChildUrbTest, ConcurrencyAStopWaitsForAChildsSelectionWithTheDevice)
{
    PlugAndStart();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::HoldUntilReleased());
        GenericFunction* client = ClientOf(2);
        NTSTATUS selection = STATUS_PENDING;
        sim::Thread selector([&] { selection = client->SelectInterface(2, 1); });
        while (device->HeldRequests() == 0) {
            PauseVirtual(1);
        }
        device->TakeRecords();
        std::atomic<bool> stopped{false};
        NTSTATUS stopStatus = STATUS_PENDING;
        sim::Thread stopper([&] {
            stopStatus = sim::pnp::Stop(node);
            stopped = true;
        });
        PauseVirtual(100);
        EXPECT_FALSE(stopped.load()) << "the stop ran while the selection was with the device";
        EXPECT_EQ(UnconfigureRequests(), 0u);

        EXPECT_EQ(device->ReleaseHeld(), 1u);
        selector.Join();
        stopper.Join();
        EXPECT_EQ(selection, STATUS_SUCCESS);
        EXPECT_EQ(stopStatus, STATUS_SUCCESS);
        std::vector<simusb::UrbRecord> records = device->TakeRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records.back().configurationDescriptorNull) << "the unconfigure request came last";

        sim::pnp::ProcessPending();
        ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();
        // Each interface's entry is the restart's, at alternate setting 0:
        // the bus device answers GET_INTERFACE from its table.
        for (uint8_t number : {0, 1, 2}) {
            SCOPED_TRACE("interface " + std::to_string(number));
            RequestResult current = ClientOf(number)->GetInterface(number);
            EXPECT_EQ(current.status, STATUS_SUCCESS);
            EXPECT_EQ(current.data, Bytes{0});
        }
        std::vector<simusb::PipeState> pipes = device->Pipes();
        size_t handles = 0;
        for (PDEVICE_OBJECT child : ChildPdos()) {
            GenericFunction* function = clients->FunctionOn(child);
            ASSERT_NE(function, nullptr);
            ASSERT_EQ(function->StartStatus(), STATUS_SUCCESS);
            for (const simclients::SelectedInterface& selected : function->Interfaces()) {
                for (const USBD_PIPE_INFORMATION& pipe : selected.pipes) {
                    bool known = false;
                    for (const simusb::PipeState& state : pipes) {
                        known = known || state.handle == pipe.PipeHandle;
                    }
                    EXPECT_TRUE(known) << "interface " << int(selected.header.InterfaceNumber) << " endpoint 0x"
                                       << std::hex << int(pipe.EndpointAddress);
                    handles++;
                }
            }
        }
        EXPECT_EQ(handles, 5u);
    }
}

// A re-selection the device refuses leaves the interface as it was: its
// alternate setting is still reported and it can be selected again.
TEST_F(ChildUrbTest, AReselectionTheDeviceRefusesLeavesTheInterfaceUsable)
{
    PlugAndStart();
    device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ClientOf(2)->SelectInterface(2, 1), STATUS_UNSUCCESSFUL);
    RequestResult current = ClientOf(2)->GetInterface(2);
    EXPECT_EQ(current.status, STATUS_SUCCESS);
    EXPECT_EQ(current.data, Bytes{0});
    EXPECT_EQ(ClientOf(2)->SelectInterface(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(device->AlternateSetting(2), std::optional<uint8_t>(1));
}

// A buffer described by an MDL only is written through its system mapping.
TEST_F(ChildUrbTest, ReplyBufferDescribedByAnMdl)
{
    PlugAndStart();
    ASSERT_EQ(ClientOf(2)->SelectInterface(2, 1), STATUS_SUCCESS);

    const Bytes deviceDescriptor = DeviceDescriptor(3);
    const struct {
        USHORT function;
        Bytes expected;
    } cases[] = {
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Bytes(deviceDescriptor.begin(), deviceDescriptor.begin() + 8)},
        {URB_FUNCTION_GET_CONFIGURATION, {kConfigurationValue}},
        {URB_FUNCTION_GET_INTERFACE, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        Bytes reply(c.expected.size(), 0xEE);
        PMDL mdl = IoAllocateMdl(reply.data(), ULONG(reply.size()), FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        URB urb{};
        urb.UrbHeader.Length = sizeof(URB);
        urb.UrbHeader.Function = c.function;
        // The three GET layouts share the buffer fields.
        urb.UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
        urb.UrbControlDescriptorRequest.TransferBufferLength = ULONG(reply.size());
        urb.UrbControlDescriptorRequest.TransferBufferMDL = mdl;
        urb.UrbControlGetInterfaceRequest.Interface = 2;
        ChildIrp irp(ChildOf(2), &urb);
        irp.Send();
        EXPECT_EQ(irp.status, STATUS_SUCCESS);
        EXPECT_EQ(irp.irp->IoStatus.Information, c.expected.size());
        EXPECT_EQ(reply, c.expected);
        IoFreeMdl(mdl);
    }
}

// A client whose MDL describes fewer bytes than its TransferBufferLength
// claims gets no more than the MDL holds: the bytes behind it stay as they
// were, and the lengths reported are what was written.
TEST_F(ChildUrbTest, AReplyThroughAnMdlIsBoundedByTheMdlsByteCount)
{
    PlugAndStart();
    const Bytes deviceDescriptor = DeviceDescriptor(3);
    const Bytes configuration = ConfigurationOf(ChildOf(2));
    const struct {
        const char* name;
        USHORT function;
        uint8_t descriptorType;
        ULONG mdlBytes;
        NTSTATUS status;
        Bytes expected;  // at the start of the buffer; the rest untouched
    } cases[] = {
        {"device descriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 8, STATUS_SUCCESS,
         Bytes(deviceDescriptor.begin(), deviceDescriptor.begin() + 8)},
        {"configuration descriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9,
         STATUS_SUCCESS, Bytes(configuration.begin(), configuration.begin() + 9)},
        {"configuration, empty MDL", URB_FUNCTION_GET_CONFIGURATION, 0, 0, STATUS_INVALID_PARAMETER, {}},
        {"interface, empty MDL", URB_FUNCTION_GET_INTERFACE, 0, 0, STATUS_INVALID_PARAMETER, {}},
    };
    constexpr size_t kBuffer = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply(kBuffer, 0xEE);
        PMDL mdl = IoAllocateMdl(reply.data(), c.mdlBytes, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        URB urb{};
        urb.UrbHeader.Length = sizeof(URB);
        urb.UrbHeader.Function = c.function;
        urb.UrbControlDescriptorRequest.DescriptorType = c.descriptorType;
        urb.UrbControlDescriptorRequest.TransferBufferLength = ULONG(kBuffer);
        urb.UrbControlDescriptorRequest.TransferBufferMDL = mdl;
        urb.UrbControlGetInterfaceRequest.Interface = 2;
        ChildIrp irp(ChildOf(2), &urb);
        irp.Send();
        EXPECT_EQ(irp.status, c.status);
        Bytes expected = c.expected;
        expected.resize(kBuffer, 0xEE);
        EXPECT_EQ(reply, expected);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(irp.irp->IoStatus.Information, c.mdlBytes);
            EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, c.mdlBytes);
        }
        IoFreeMdl(mdl);
    }
}

TEST_F(ChildUrbTest, GetConfigurationFollowsTheChildsSelections)
{
    clients->selectAtStart = false;
    PlugAndStart();
    GenericFunction* client = ClientOf(1);

    RequestResult answer = client->GetConfiguration();
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.transferred, 1u);
    EXPECT_EQ(answer.data, Bytes{0});

    ASSERT_EQ(client->SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(client->GetConfiguration().data, Bytes{kConfigurationValue});
    // Another child's selection is its own.
    EXPECT_EQ(ClientOf(0)->GetConfiguration().data, Bytes{0});

    ASSERT_EQ(client->Deconfigure(), STATUS_SUCCESS);
    EXPECT_EQ(client->GetConfiguration().data, Bytes{0});
}

TEST_F(ChildUrbTest, GetInterfaceAnswersTheParentsCurrentAlternateSetting)
{
    PlugAndStart();
    EXPECT_EQ(ClientOf(2)->GetInterface(2).data, Bytes{0});
    ASSERT_EQ(ClientOf(2)->SelectInterface(2, 1), STATUS_SUCCESS);

    RequestResult answer = ClientOf(2)->GetInterface(2);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(answer.transferred, 1u);
    EXPECT_EQ(answer.data, Bytes{1});
    // The table is the parent's: every child sees the same setting.
    EXPECT_EQ(ClientOf(0)->GetInterface(2).data, Bytes{1});
    EXPECT_EQ(RecordsOf(URB_FUNCTION_GET_INTERFACE), 0u);
}

TEST_F(ChildUrbTest, GetConfigurationAndInterfaceRefuseWhatTheyCannotAnswer)
{
    PlugAndStart();
    const struct {
        const char* name;
        USHORT function;
        ULONG length;
        USHORT interfaceNumber;
    } cases[] = {
        {"configuration, no room", URB_FUNCTION_GET_CONFIGURATION, 0, 0},
        {"interface, no room", URB_FUNCTION_GET_INTERFACE, 0, 2},
        {"interface without entry", URB_FUNCTION_GET_INTERFACE, 1, 7},
        {"only the low byte names the interface", URB_FUNCTION_GET_INTERFACE, 1, 0x0107},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t reply = 0xEE;
        URB urb{};
        urb.UrbHeader.Length = sizeof(URB);
        urb.UrbHeader.Function = c.function;
        urb.UrbHeader.Status = USBD_STATUS_PENDING;
        urb.UrbControlGetInterfaceRequest.TransferBuffer = &reply;
        urb.UrbControlGetInterfaceRequest.TransferBufferLength = c.length;
        urb.UrbControlGetInterfaceRequest.Interface = c.interfaceNumber;
        ChildIrp irp(ChildOf(0), &urb);
        EXPECT_EQ(irp.Send(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(reply, 0xEE);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_PENDING);
    }
}

// ---------------------------------------------------------------------------
// Selections

// The clients' selections at start reach the parent one interface each, and
// each client holds the handles the device gave out for its interface.
TEST_F(ChildUrbTest, SelectConfigurationHandsTheClientTheParentsPipes)
{
    PlugAndStart();
    for (uint8_t number = 0; number < 3; number++) {
        SCOPED_TRACE(int(number));
        std::vector<simclients::SelectedInterface> selected = ClientOf(number)->Interfaces();
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0].header.InterfaceNumber, number);
        EXPECT_EQ(selected[0].header.AlternateSetting, 0);
        EXPECT_NE(selected[0].header.InterfaceHandle, nullptr);
        std::vector<simusb::PipeState> pipes;
        for (const simusb::PipeState& pipe : device->Pipes()) {
            if (pipe.interfaceNumber == number) {
                pipes.push_back(pipe);
            }
        }
        ASSERT_EQ(selected[0].pipes.size(), pipes.size());
        for (size_t index = 0; index < pipes.size(); index++) {
            EXPECT_EQ(selected[0].pipes[index].PipeHandle, pipes[index].handle);
            EXPECT_EQ(selected[0].pipes[index].EndpointAddress, pipes[index].endpointAddress);
        }
        EXPECT_EQ(ReportedConfiguration(number), kConfigurationValue);
    }
    // Never the configuration itself: the bus device selected it once.
    size_t configurationSelections = 0;
    for (const simusb::UrbRecord& record : device->Records()) {
        if (record.function == URB_FUNCTION_SELECT_CONFIGURATION) {
            configurationSelections++;
        }
    }
    EXPECT_EQ(configurationSelections, 1u);
}

struct ChangedByteCase {
    const char* name;
    size_t offset;  // into the child's descriptor; SIZE_MAX: its last byte
};

class ForeignDescriptorTest : public ChildUrbTest,
                              public ::testing::WithParamInterface<ChangedByteCase> {};

TEST_P(ForeignDescriptorTest, SelectionWithAnotherDescriptorSendsNothing)
{
    PlugAndStart();
    Bytes foreign = ConfigurationOf(ChildOf(2));
    ASSERT_FALSE(foreign.empty());
    size_t offset = GetParam().offset == SIZE_MAX ? foreign.size() - 1 : GetParam().offset;
    foreign[offset] ^= 0x01;
    const size_t selectionsBefore = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    USBD_STATUS usbdStatus = 0;

    NTSTATUS status = ClientOf(2)->SelectConfiguration(
        4096,
        [&](PURB urb) {
            urb->UrbSelectConfiguration.ConfigurationDescriptor =
                reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(foreign.data());
            urb->UrbHeader.Status = USBD_STATUS_PENDING;
        },
        &usbdStatus);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbdStatus, USBD_STATUS_PENDING) << "the URB is not touched";
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE), selectionsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ForeignDescriptorTest,
    ::testing::Values(ChangedByteCase{"Length", 0}, ChangedByteCase{"TotalLength", 2},
                      ChangedByteCase{"ConfigurationValue", 5}, ChangedByteCase{"InterfaceClass", 9 + 5},
                      ChangedByteCase{"LastEndpointByte", SIZE_MAX}),
    [](const ::testing::TestParamInfo<ChangedByteCase>& info) { return std::string(info.param.name); });

struct TransferSizeCase {
    const char* name;
    ULONG asked[2];  // for the two pipes of interface 1
    ULONG selected;  // what every pipe of the interface is selected with
};

class TransferSizeTest : public ChildUrbTest, public ::testing::WithParamInterface<TransferSizeCase> {};

TEST_P(TransferSizeTest, EveryPipeOfTheInterfaceGetsTheLargestAskedOrTheFloor)
{
    clients->selectAtStart = false;
    PlugAndStart();
    const TransferSizeCase& c = GetParam();
    device->TakeRecords();

    NTSTATUS status = ClientOf(1)->SelectConfiguration(4096, [&](PURB urb) {
        PUSBD_INTERFACE_INFORMATION record = &urb->UrbSelectConfiguration.Interface;
        ASSERT_EQ(record->NumberOfPipes, 2u);
        record->Pipes[0].MaximumTransferSize = c.asked[0];
        record->Pipes[1].MaximumTransferSize = c.asked[1];
    });
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::vector<simusb::UrbRecord> records = device->TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(records[0].interfaceNumber, 1);
    EXPECT_EQ(records[0].maximumTransferSizes, (std::vector<ULONG>{c.selected, c.selected}));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferSizeTest,
    ::testing::Values(TransferSizeCase{"OnePipeAbove", {100, 8192}, 8192},
                      TransferSizeCase{"BothBelow", {100, 200}, 4096},
                      TransferSizeCase{"BothZero", {0, 0}, 4096},
                      TransferSizeCase{"JustAbove", {4097, 4096}, 4097},
                      TransferSizeCase{"ComparedUnsigned", {0x80000000u, 64}, 0x80000000u}),
    [](const ::testing::TestParamInfo<TransferSizeCase>& info) { return std::string(info.param.name); });

// Each interface descriptor of the child, alternate settings included, sends
// one reset to alternate setting 0.
TEST_F(ChildUrbTest, DeconfigurationResetsEveryInterfaceDescriptor)
{
    PlugAndStart();
    ASSERT_EQ(ClientOf(2)->SelectInterface(2, 1), STATUS_SUCCESS);
    ASSERT_EQ(device->AlternateSetting(2), 1);
    device->TakeRecords();

    EXPECT_EQ(ClientOf(2)->Deconfigure(), STATUS_SUCCESS);
    std::vector<simusb::UrbRecord> records = device->TakeRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const simusb::UrbRecord& record : records) {
        EXPECT_EQ(record.function, URB_FUNCTION_SELECT_INTERFACE);
        EXPECT_EQ(record.interfaceNumber, 2);
        EXPECT_EQ(record.alternateSetting, 0);
        EXPECT_EQ(record.maximumTransferSizes, (std::vector<ULONG>{4096, 4096}));
    }
    EXPECT_EQ(device->AlternateSetting(2), 0);
    EXPECT_EQ(ReportedConfiguration(2), 0);
    // The device stays configured for the other children.
    EXPECT_EQ(device->ConfigurationValue(), kConfigurationValue);
}

TEST_F(ChildUrbTest, DeconfigurationStopsAtTheFirstFailedReset)
{
    PlugAndStart();
    device->TakeRecords();
    device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::Fail(STATUS_IO_DEVICE_ERROR));
    EXPECT_EQ(ClientOf(2)->Deconfigure(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(device->TakeRecords().size(), 1u);
    EXPECT_EQ(ReportedConfiguration(2), 0) << "cleared whether or not the resets succeeded";
}

TEST_F(ChildUrbTest, SelectInterfaceOfAnotherChildsInterface)
{
    PlugAndStart();
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    // Room for the three pipes: the client's own descriptor does not know
    // the interface.
    ASSERT_EQ(ClientOf(0)->SelectInterface(2, 1, 4096, 3, &usbdStatus), STATUS_SUCCESS);
    EXPECT_EQ(usbdStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device->AlternateSetting(2), 1);

    simclients::SelectedInterface selected{};
    for (const simclients::SelectedInterface& each : ClientOf(0)->Interfaces()) {
        if (each.header.InterfaceNumber == 2) {
            selected = each;
        }
    }
    EXPECT_EQ(selected.header.AlternateSetting, 1);
    EXPECT_EQ(selected.header.NumberOfPipes, 3u);
    ASSERT_EQ(selected.pipes.size(), 3u);
    EXPECT_EQ(selected.pipes[2].EndpointAddress, 0x84);
    EXPECT_NE(selected.pipes[2].PipeHandle, nullptr);
    EXPECT_EQ(ReportedConfiguration(0), kConfigurationValue) << "neither tested nor changed";
}

struct SelectionFailureCase {
    const char* name;
    uint8_t alternateSetting;
    bool deviceFails;
    NTSTATUS status;
    size_t selectionsSent;
};

class SelectionFailureTest : public ChildUrbTest,
                             public ::testing::WithParamInterface<SelectionFailureCase> {};

TEST_P(SelectionFailureTest, FailureReachesTheClientWithTheUrbMarked)
{
    PlugAndStart();
    const SelectionFailureCase& c = GetParam();
    if (c.deviceFails) {
        device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::Fail(STATUS_IO_DEVICE_ERROR));
    }
    const size_t before = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    EXPECT_EQ(ClientOf(2)->SelectInterface(2, c.alternateSetting, 4096, 3, &usbdStatus), c.status);
    EXPECT_EQ(usbdStatus, kUrbFailure);
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE) - before, c.selectionsSent);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SelectionFailureTest,
    ::testing::Values(SelectionFailureCase{"MissingAlternateSetting", 5, false, STATUS_INVALID_PARAMETER, 0},
                      SelectionFailureCase{"DeviceFails", 1, true, STATUS_IO_DEVICE_ERROR, 1}),
    [](const ::testing::TestParamInfo<SelectionFailureCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The copy-back stays inside the client's URB

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;
constexpr size_t kSelectInterfaceHeader = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
constexpr size_t kInterfaceHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);

size_t RecordSize(size_t pipes)
{
    return kInterfaceHeader + pipes * sizeof(USBD_PIPE_INFORMATION);
}

struct CopyBackCase {
    const char* name;
    size_t urbPipes;     // pipe records inside the header's Length
    size_t recordPipes;  // pipe records inside the record's own Length
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};

class CopyBackTest : public ChildUrbTest, public ::testing::WithParamInterface<CopyBackCase> {};

// Alternate setting 1 of interface 2 has three pipes. Whatever room the
// client gives, nothing is written past the smaller of the URB's and the
// record's length; the selection itself is made on the parent.
TEST_P(CopyBackTest, SelectInterfaceWritesOnlyInsideTheRoomGiven)
{
    PlugAndStart();
    const CopyBackCase& c = GetParam();
    const size_t urbLength = kSelectInterfaceHeader + RecordSize(c.urbPipes);
    const size_t room = kSelectInterfaceHeader + std::min(RecordSize(c.urbPipes), RecordSize(c.recordPipes));
    Bytes block(urbLength + kGuardBytes, 0);
    std::memset(block.data() + room, kGuard, block.size() - room);

    auto urb = reinterpret_cast<PURB>(block.data());
    urb->UrbHeader.Length = USHORT(urbLength);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    PUSBD_INTERFACE_INFORMATION record = &urb->UrbSelectInterface.Interface;
    record->Length = USHORT(RecordSize(c.recordPipes));
    record->InterfaceNumber = 2;
    record->AlternateSetting = 1;
    record->NumberOfPipes = ULONG(std::min(c.urbPipes, c.recordPipes));

    const size_t selectionsBefore = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(ClientOf(2)->Submit(urb), c.status);
    EXPECT_EQ(urb->UrbHeader.Status, c.usbdStatus);
    // A record without room for the setting's pipes is refused before the
    // device is asked: nothing changes.
    const bool selected = c.status == STATUS_SUCCESS;
    EXPECT_EQ(device->AlternateSetting(2), selected ? 1 : 0);
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE) - selectionsBefore, selected ? 1u : 0u);
    for (size_t index = room; index < block.size(); index++) {
        ASSERT_EQ(block[index], kGuard) << "written at byte " << index << " past the room of " << room;
    }
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(record->NumberOfPipes, 3u);
        EXPECT_EQ(record->Pipes[2].EndpointAddress, 0x84);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, CopyBackTest,
    ::testing::Values(
        CopyBackCase{"EnoughRoom", 3, 3, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        CopyBackCase{"UrbTooShort", 2, 3, STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL},
        CopyBackCase{"RecordLengthTooShort", 3, 2, STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL},
        CopyBackCase{"NoPipeRoom", 0, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<CopyBackCase>& info) { return std::string(info.param.name); });

// The client's URB is allocated exactly as long as its header says, so that
// a write past it is caught by the address sanitizer.
TEST_F(ChildUrbTest, SelectInterfaceIntoAnExactlySizedUrbTooSmallForThePipes)
{
    PlugAndStart();
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    EXPECT_EQ(ClientOf(2)->SelectInterface(2, 1, 4096, 2, &usbdStatus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbdStatus, USBD_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(device->AlternateSetting(2), 0);
}

// A record header outside the URB is not read: nothing is selected.
TEST_F(ChildUrbTest, SelectionRecordOutsideTheUrbIsRefusedUnread)
{
    PlugAndStart();
    const size_t before = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    const struct {
        const char* name;
        USHORT function;
        size_t recordOffset;
    } cases[] = {
        {"interface", URB_FUNCTION_SELECT_INTERFACE, kSelectInterfaceHeader},
        {"configuration", URB_FUNCTION_SELECT_CONFIGURATION,
         FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface)},
    };
    Bytes descriptor = ConfigurationOf(ChildOf(2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header ends in the middle of the record's header.
        const size_t urbLength = c.recordOffset + kInterfaceHeader / 2;
        Bytes block(urbLength + kGuardBytes, kGuard);
        std::memset(block.data(), 0, urbLength);
        auto urb = reinterpret_cast<PURB>(block.data());
        urb->UrbHeader.Length = USHORT(urbLength);
        urb->UrbHeader.Function = c.function;
        urb->UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
        if (c.function == URB_FUNCTION_SELECT_INTERFACE) {
            urb->UrbSelectInterface.ConfigurationHandle = nullptr;
        }
        EXPECT_EQ(ClientOf(2)->Submit(urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_BUFFER_TOO_SMALL);
        for (size_t index = urbLength; index < block.size(); index++) {
            ASSERT_EQ(block[index], kGuard) << "byte " << index;
        }
    }
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE), before);
}

// SELECT_CONFIGURATION whose record lies in the URB but whose pipes do not:
// refused before the parent's interface is selected, nothing written past
// the URB.
TEST_F(ChildUrbTest, SelectConfigurationCopyBackStaysInsideTheUrb)
{
    PlugAndStart();
    Bytes descriptor = ConfigurationOf(ChildOf(1));
    ASSERT_GT(descriptor.size(), 9u);
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(descriptor.data() + 9);
    PURB made = USBD_CreateConfigurationRequestEx(
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data()), list);
    ASSERT_NE(made, nullptr);
    const size_t fullLength = made->UrbHeader.Length;
    Bytes block(fullLength + kGuardBytes, 0);
    std::memcpy(block.data(), made, fullLength);
    ExFreePool(made);

    // One pipe less than interface 1 has, and guard bytes behind.
    const size_t shortLength = fullLength - sizeof(USBD_PIPE_INFORMATION);
    std::memset(block.data() + shortLength, kGuard, block.size() - shortLength);
    auto urb = reinterpret_cast<PURB>(block.data());
    urb->UrbHeader.Length = USHORT(shortLength);
    const size_t before = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);

    EXPECT_EQ(ClientOf(1)->Submit(urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_BUFFER_TOO_SMALL);
    for (size_t index = shortLength; index < block.size(); index++) {
        ASSERT_EQ(block[index], kGuard) << "written at byte " << index;
    }
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE), before) << "nothing selected on the parent";
    EXPECT_EQ(ReportedConfiguration(1), kConfigurationValue) << "unchanged by the failure";
}

}  // namespace
}  // namespace bustest
