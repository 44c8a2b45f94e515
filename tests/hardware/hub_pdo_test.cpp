// The hub's PDO as the Plug and Play manager, the power manager and the bus
// driver's start see it: identifiers, capabilities, texts, the parent hub and
// its node information, wait-wake.
#include "hardware_test.h"

#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "test_function_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using hwtest::HardwareTest;
using simusb::Fault;
using simusb::RequestKind;

// One Plug and Play or power IRP to the PDO, waited for.
struct Answer {
    NTSTATUS status;
    // The IRP's Information. For identifier, text and relation queries it is a pointer to a pool
    // block that the receiver must free.
    ULONG_PTR information;
};

// Sends one IRP with the given minor code; fill, when present, sets the parameters of the stack
// location before the IRP goes out. The result has the same form whether the PDO completes the
// request at once or later.
Answer SendPnp(PDEVICE_OBJECT device, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> fill = {})
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb);
    // A Plug and Play IRP starts out as not supported. A driver that does not handle it leaves
    // that status alone, which is how the tests recognize unanswered requests.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    if (fill) {
        fill(stack);
    }
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return {status, iosb.Information};
}

// Returns the strings of one identifier query. An empty list means that no text came back, and
// *status then tells the reason.
std::vector<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, NTSTATUS* status)
{
    Answer answer = SendPnp(pdo, IRP_MN_QUERY_ID,
                            [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
    *status = answer.status;
    std::vector<std::u16string> parts;
    auto* text = reinterpret_cast<PWSTR>(answer.information);
    if (!text) {
        return parts;
    }
    // Hardware and compatible IDs are a list of terminated strings closed by an empty one. Each
    // step skips a string and its terminator: after a first ID of 30 characters the next begins at
    // p + 31. Device and instance IDs are a single string, with no closing empty one to rely on,
    // so the loop stops after the first.
    for (PWSTR p = text; *p; p += parts.back().size() + 1) {
        parts.emplace_back(p);
        if (type == BusQueryDeviceID || type == BusQueryInstanceID) {
            break;
        }
    }
    ExFreePool(text);
    return parts;
}

using HubPdo = HardwareTest;

// At first the IDs are derived from the descriptor: vendor 0x1234, product 0x5678 and revision
// 0x0102 appear as four hex digits each, and the zero class bytes become the 00 fields. The ID
// lists run from specific to general.
TEST_F(HubPdo, AnswersIdentifiersFromTheDeviceDescriptorOrAsSet)
{
    NTSTATUS status;
    EXPECT_EQ(std::vector<std::u16string>{u"USB\\VID_1234&PID_5678"},
              QueryId(device->Pdo(), BusQueryDeviceID, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ((std::vector<std::u16string>{u"USB\\VID_1234&PID_5678&REV_0102", u"USB\\VID_1234&PID_5678"}),
              QueryId(device->Pdo(), BusQueryHardwareIDs, &status));
    EXPECT_EQ((std::vector<std::u16string>{u"USB\\DevClass_00&SubClass_00&Prot_00",
                                           u"USB\\DevClass_00&SubClass_00", u"USB\\DevClass_00",
                                           u"USB\\COMPOSITE"}),
              QueryId(device->Pdo(), BusQueryCompatibleIDs, &status));
    // The serial number string names the instance.
    EXPECT_EQ(std::vector<std::u16string>{u"SN0042"}, QueryId(device->Pdo(), BusQueryInstanceID, &status));

    // Identifiers that are set explicitly replace the derived ones, here the serial number and the
    // pair of hardware IDs.
    device->SetInstanceId(u"5&2a&0&3");
    device->SetHardwareIds({u"USB\\VID_AAAA&PID_BBBB"});
    EXPECT_EQ(std::vector<std::u16string>{u"5&2a&0&3"}, QueryId(device->Pdo(), BusQueryInstanceID, &status));
    EXPECT_EQ(std::vector<std::u16string>{u"USB\\VID_AAAA&PID_BBBB"},
              QueryId(device->Pdo(), BusQueryHardwareIDs, &status));

    // Identifier types the PDO does not answer keep their status.
    EXPECT_TRUE(QueryId(device->Pdo(), BusQueryContainerID, &status).empty());
    EXPECT_EQ(STATUS_NOT_SUPPORTED, status);
}

// The caller sets Size and Version before the query. The table pairs a system state with a device
// state: working with D0, sleeping 3 with D2 and shutdown with D3. Waking works from sleeping 3
// with the device in D2.
TEST_F(HubPdo, ReportsCapabilitiesWithADeviceStateTable)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    Answer answer = SendPnp(device->Pdo(), IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    EXPECT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(PowerDeviceD0, caps.DeviceState[PowerSystemWorking]);
    EXPECT_EQ(PowerDeviceD2, caps.DeviceState[PowerSystemSleeping3]);
    EXPECT_EQ(PowerDeviceD3, caps.DeviceState[PowerSystemShutdown]);
    // The configuration allows remote wakeup.
    EXPECT_EQ(PowerSystemSleeping3, caps.SystemWake);
    EXPECT_EQ(PowerDeviceD2, caps.DeviceWake);
    EXPECT_EQ(1u, caps.Removable);

    // Starts from the current capabilities, so that just the three changed fields differ.
    DEVICE_CAPABILITIES set = device->Capabilities();
    set.Removable = 0;
    set.SystemWake = PowerSystemSleeping1;
    set.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    device->SetCapabilities(set);
    // Cleared so that values left by the first query cannot satisfy the checks.
    caps = {};
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(STATUS_SUCCESS, SendPnp(device->Pdo(), IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
                                  s->Parameters.DeviceCapabilities.Capabilities = &caps;
                              }).status);
    EXPECT_EQ(0u, caps.Removable);
    EXPECT_EQ(PowerSystemSleeping1, caps.SystemWake);
    EXPECT_EQ(PowerDeviceD1, caps.DeviceState[PowerSystemSleeping1]);
    EXPECT_EQ(sizeof caps, caps.Size);
}

TEST_F(HubPdo, AnswersLifeCycleRequestsAndTheTargetRelation)
{
    // The list ends with a removal, yet the PDO belongs to the fixture's device and goes on
    // answering the queries after the loop.
    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                        IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_STOP_DEVICE,
                        IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}) {
        SCOPED_TRACE(int(minor));
        EXPECT_EQ(STATUS_SUCCESS, SendPnp(device->Pdo(), minor).status);
    }
    EXPECT_EQ(STATUS_NOT_SUPPORTED, SendPnp(device->Pdo(), IRP_MN_QUERY_RESOURCES).status);

    Answer relation = SendPnp(device->Pdo(), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    ASSERT_EQ(STATUS_SUCCESS, relation.status);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(relation.information);
    ASSERT_EQ(1u, relations->Count);
    EXPECT_EQ(device->Pdo(), relations->Objects[0]);
    // The answer carries a reference on the object as well as the pool block, and the receiver
    // releases both. The reference goes first, since it is reached through the block.
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, SendPnp(device->Pdo(), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
                                        s->Parameters.QueryDeviceRelations.Type = BusRelations;
                                    }).status);
}

// The stack above is leaving: what the device still holds for it is failed
// before the removal returns, so no completion reaches a removed driver.
TEST_F(HubPdo, RemovalAndSurpriseRemovalFailWhatTheDeviceHolds)
{
    // The second pass uses the same device, so a surprise removal must not keep it from accepting
    // a new request.
    for (UCHAR minor : {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}) {
        SCOPED_TRACE(int(minor));
        // Keeps the vendor request pending, so that the removal is what completes it.
        device->SetFault(simusb::RequestKind::Control, simusb::Fault::NeverComplete());
        simusb::Bytes buffer(2);
        URB urb;
        hwtest::BuildVendorClass(&urb, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, buffer.data(), 2, true);
        hwtest::InFlight request(device->Pdo(), &urb);
        EXPECT_EQ(STATUS_PENDING, request.dispatchResult());
        ASSERT_FALSE(request.Completed());

        EXPECT_EQ(STATUS_SUCCESS, SendPnp(device->Pdo(), minor).status);
        // Asserted before Wait, which would block for good on a request that the removal left
        // open. The IRP and the URB each carry a status of their own, and both must report the
        // missing device.
        ASSERT_TRUE(request.Completed());
        EXPECT_EQ(STATUS_NO_SUCH_DEVICE, request.Wait());
        EXPECT_EQ(USBD_STATUS_DEVICE_GONE, urb.UrbHeader.Status);
        EXPECT_EQ(0u, device->HeldRequests());
        EXPECT_EQ(0u, device->DefaultPipeRequestsOutstanding());
    }
}

TEST_F(HubPdo, KeepsDescriptionAndLocationAsDeviceProperties)
{
    device->SetDescription(u"USB Composite Device");
    device->SetLocation(u"Port_#0001.Hub_#0002");
    WCHAR buffer[64] = {};
    ULONG length = 0;
    // The length is given in bytes: 64 characters are 128 bytes.
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(device->Pdo(), DevicePropertyDeviceDescription,
                                                  sizeof buffer, buffer, &length));
    EXPECT_EQ(std::u16string(u"USB Composite Device"), buffer);
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(device->Pdo(), DevicePropertyLocationInformation,
                                                  sizeof buffer, buffer, &length));
    EXPECT_EQ(std::u16string(u"Port_#0001.Hub_#0002"), buffer);

    // The same description is available through a Plug and Play query, where the text comes in a
    // pool block that is freed here.
    Answer text = SendPnp(device->Pdo(), IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
    });
    ASSERT_EQ(STATUS_SUCCESS, text.status);
    EXPECT_EQ(std::u16string(u"USB Composite Device"), reinterpret_cast<PWSTR>(text.information));
    ExFreePool(reinterpret_cast<PVOID>(text.information));
}

// The request a bus driver's start makes: the parent hub's PDO, then the node
// information from the top of its stack.
class ParentHub : public HardwareTest {
protected:
    NTSTATUS GetParentHub(PDEVICE_OBJECT* hub)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, device->Pdo(),
                                                 nullptr, 0, hub, sizeof(PDEVICE_OBJECT), TRUE,
                                                 &event, &iosb);
        // The address of the result travels in Argument1, where this internal request carries its
        // pointer. It is stored after the build call has filled the stack location.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = hub;
        NTSTATUS status = IoCallDriver(device->Pdo(), irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    // Climbs the attachment chain from the hub's PDO to the topmost device and sends the request
    // there, so it enters the hub's stack from above. A smaller length lets a test offer a buffer
    // that is too short.
    NTSTATUS GetNodeInformation(USB_NODE_INFORMATION* node, ULONG length = sizeof(USB_NODE_INFORMATION))
    {
        PDEVICE_OBJECT top = device->ParentHubPdo();
        while (top->AttachedDevice) {
            top = top->AttachedDevice;
        }
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_GET_NODE_INFORMATION, top, nullptr, 0,
                                                 node, length, FALSE, &event, &iosb);
        NTSTATUS status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }
};

TEST_F(ParentHub, IsReportedWithItsPdoAndAnswersNodeInformationAsSelfOrBusPowered)
{
    PDEVICE_OBJECT hub = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, GetParentHub(&hub));
    EXPECT_EQ(device->ParentHubPdo(), hub);
    EXPECT_EQ(device->ParentHubTop(), hub->AttachedDevice);

    for (bool busPowered : {false, true}) {
        SCOPED_TRACE(busPowered);
        device->SetParentHubBusPowered(busPowered);
        USB_NODE_INFORMATION node;
        // Filled with 0xCC so that a field the hub leaves unwritten cannot pass: HubIsBusPowered
        // would read 0xCC, neither 0 nor 1.
        std::memset(&node, 0xCC, sizeof node);
        ASSERT_EQ(STATUS_SUCCESS, GetNodeInformation(&node));
        EXPECT_EQ(UsbHub, node.NodeType);
        EXPECT_EQ(0x29, node.u.HubInformation.HubDescriptor.bDescriptorType);
        EXPECT_EQ(busPowered ? 1 : 0, node.u.HubInformation.HubIsBusPowered);
    }
}

TEST_F(ParentHub, RequestsFailOnDemand)
{
    device->SetFault(RequestKind::ParentHubInfo, Fault::Fail(STATUS_NOT_SUPPORTED));
    PDEVICE_OBJECT hub = nullptr;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, GetParentHub(&hub));
    EXPECT_EQ(nullptr, hub);

    // A fault set this way is used up by one request: the first node query fails and the next
    // succeeds without a reset.
    device->SetFault(RequestKind::NodeInformation, Fault::Fail(STATUS_DEVICE_NOT_CONNECTED));
    USB_NODE_INFORMATION node{};
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, GetNodeInformation(&node));
    EXPECT_EQ(STATUS_SUCCESS, GetNodeInformation(&node));
    // Deferred: still answered, from another context.
    device->SetFault(RequestKind::NodeInformation, Fault::CompleteLater());
    EXPECT_EQ(STATUS_SUCCESS, GetNodeInformation(&node));
    // 40 bytes cannot hold the node information structure.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, GetNodeInformation(&node, 40));
}

class Power : public HardwareTest {
protected:
    // A power IRP from the power manager, left in flight.
    struct PowerIrp {
        // Allocated by Send and freed by Finish; a request dropped without Finish would leak it.
        PIRP irp;
        KEVENT done;
    };

    static NTSTATUS NTAPI Done(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(&static_cast<PowerIrp*>(context)->done, IO_NO_INCREMENT, FALSE);
        // Keeps the IRP from being released, so that Finish can read its status.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends a power IRP and returns without waiting; the outcome is collected by Finish. The
    // request lives on the heap because the completion routine holds its address while the
    // unique_ptr moves to the caller.
    std::unique_ptr<PowerIrp> Send(UCHAR minor, std::function<void(PIO_STACK_LOCATION)> fill)
    {
        auto request = std::make_unique<PowerIrp>();
        KeInitializeEvent(&request->done, NotificationEvent, FALSE);
        request->irp = IoAllocateIrp(device->Pdo()->StackSize, FALSE);
        request->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(request->irp);
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = minor;
        fill(stack);
        IoSetCompletionRoutine(request->irp, Done, request.get(), TRUE, TRUE, TRUE);
        PoCallDriver(device->Pdo(), request->irp);
        return request;
    }

    // Blocks until completion, so a request that the device holds must be released, signalled,
    // failed or cancelled before this call. It then frees the IRP and empties the caller's
    // pointer, which can take a new request.
    NTSTATUS Finish(std::unique_ptr<PowerIrp>& request)
    {
        KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = request->irp->IoStatus.Status;
        IoFreeIrp(request->irp);
        request.reset();
        return status;
    }

    std::unique_ptr<PowerIrp> WaitWake()
    {
        return Send(IRP_MN_WAIT_WAKE, [](PIO_STACK_LOCATION s) {
            // Sleeping 3 is also the wake state in the default capabilities.
            s->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
        });
    }
};

TEST_F(Power, SetPowerSucceedsAndIsRecorded)
{
    auto request = Send(IRP_MN_SET_POWER, [](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = DevicePowerState;
        s->Parameters.Power.State.DeviceState = PowerDeviceD2;
    });
    EXPECT_EQ(STATUS_SUCCESS, Finish(request));
    EXPECT_EQ(PowerDeviceD2, device->DevicePowerState());
}

TEST_F(Power, PowerUpAndQueriesFailOnDemandAndEveryRequestIsRecorded)
{
    // Sends one device power request and waits for it, so the records follow the order of the
    // calls.
    auto devicePower = [this](UCHAR minor, DEVICE_POWER_STATE state) {
        auto request = Send(minor, [state](PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = DevicePowerState;
            s->Parameters.Power.State.DeviceState = state;
        });
        return Finish(request);
    };
    // Both settings stay in force until STATUS_SUCCESS clears them. The power-up failure concerns
    // the change to D0: the change to D3 still succeeds.
    device->FailPowerUp(STATUS_DEVICE_POWER_FAILURE);
    device->RefusePowerQueries(STATUS_DEVICE_BUSY);
    EXPECT_EQ(STATUS_SUCCESS, devicePower(IRP_MN_SET_POWER, PowerDeviceD3));
    EXPECT_EQ(STATUS_DEVICE_POWER_FAILURE, devicePower(IRP_MN_SET_POWER, PowerDeviceD0));
    // A failed power-up leaves the device, and what it reported, where it was.
    EXPECT_EQ(PowerDeviceD3, device->DevicePowerState());
    // Checks what was reported to the power manager, apart from the device's own state.
    EXPECT_EQ(PowerDeviceD3, sim::RecordedPowerState(device->Pdo(), DevicePowerState).DeviceState);
    EXPECT_EQ(STATUS_DEVICE_BUSY, devicePower(IRP_MN_QUERY_POWER, PowerDeviceD2));

    device->FailPowerUp(STATUS_SUCCESS);
    device->RefusePowerQueries(STATUS_SUCCESS);
    EXPECT_EQ(STATUS_SUCCESS, devicePower(IRP_MN_QUERY_POWER, PowerDeviceD2));
    EXPECT_EQ(STATUS_SUCCESS, devicePower(IRP_MN_SET_POWER, PowerDeviceD0));
    EXPECT_EQ(PowerDeviceD0, device->DevicePowerState());

    struct Expected {
        UCHAR minor;
        DEVICE_POWER_STATE state;
        NTSTATUS status;
    };
    const Expected expected[] = {
        {IRP_MN_SET_POWER, PowerDeviceD3, STATUS_SUCCESS},
        {IRP_MN_SET_POWER, PowerDeviceD0, STATUS_DEVICE_POWER_FAILURE},
        {IRP_MN_QUERY_POWER, PowerDeviceD2, STATUS_DEVICE_BUSY},
        {IRP_MN_QUERY_POWER, PowerDeviceD2, STATUS_SUCCESS},
        {IRP_MN_SET_POWER, PowerDeviceD0, STATUS_SUCCESS},
    };
    // Failed and refused requests are recorded too, so five calls give five entries.
    std::vector<simusb::CompositeDevice::PowerRecord> records = device->PowerRequests();
    ASSERT_EQ(std::size(expected), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(expected[i].minor, records[i].minorFunction);
        EXPECT_EQ(DevicePowerState, records[i].type);
        EXPECT_EQ(expected[i].state, records[i].state.DeviceState);
        EXPECT_EQ(expected[i].status, records[i].status);
    }
}

// Held device set-power IRPs are carried out only when released: the state
// changes, is reported and the IRP completes then, in arrival order; system
// set-power and queries are not held.
TEST_F(Power, DeviceSetPowerIsHeldUntilReleased)
{
    auto devicePower = [this](DEVICE_POWER_STATE state) {
        return Send(IRP_MN_SET_POWER, [state](PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = DevicePowerState;
            s->Parameters.Power.State.DeviceState = state;
        });
    };
    device->HoldDevicePower(true);
    auto d2 = devicePower(PowerDeviceD2);
    auto d3 = devicePower(PowerDeviceD3);
    auto system = Send(IRP_MN_SET_POWER, [](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = SystemPowerState;
        s->Parameters.Power.State.SystemState = PowerSystemSleeping3;
    });
    // This would block for good if the system request were held as well; it returns while the two
    // device requests are still waiting.
    EXPECT_EQ(STATUS_SUCCESS, Finish(system));
    EXPECT_EQ(2u, device->HeldUntilReleased());
    EXPECT_EQ(PowerDeviceD0, device->DevicePowerState());
    // A held request is recorded on arrival, with a pending status until its release.
    EXPECT_EQ(STATUS_PENDING, device->PowerRequests()[0].status);

    EXPECT_EQ(2u, device->ReleaseHeld());
    EXPECT_EQ(STATUS_SUCCESS, Finish(d2));
    EXPECT_EQ(STATUS_SUCCESS, Finish(d3));
    // D3 was sent last; a release in the opposite order would have ended in D2.
    EXPECT_EQ(PowerDeviceD3, device->DevicePowerState());
    EXPECT_EQ(PowerDeviceD3, sim::RecordedPowerState(device->Pdo(), DevicePowerState).DeviceState);
    EXPECT_EQ(0u, device->ReleaseHeld());

    device->HoldDevicePower(false);
    auto d0 = devicePower(PowerDeviceD0);
    EXPECT_EQ(STATUS_SUCCESS, Finish(d0));
    EXPECT_EQ(PowerDeviceD0, device->DevicePowerState());
}

TEST_F(Power, WaitWakeIsHeldUntilWakeIsSignalled)
{
    auto wake = WaitWake();
    EXPECT_TRUE(device->WaitWakePending());
    // A second one while the first is held.
    auto second = WaitWake();
    // The second is refused while the first stays held, as the wake signal below then completes
    // it.
    EXPECT_EQ(STATUS_DEVICE_BUSY, Finish(second));

    EXPECT_TRUE(device->SignalWake());
    EXPECT_EQ(STATUS_SUCCESS, Finish(wake));
    EXPECT_FALSE(device->WaitWakePending());
    // With the held wait-wake completed, there is nothing left to signal.
    EXPECT_FALSE(device->SignalWake());
}

TEST_F(Power, WaitWakeCanBeFailedOrCancelled)
{
    auto wake = WaitWake();
    EXPECT_TRUE(device->FailWaitWake(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Finish(wake));

    wake = WaitWake();
    sim::Thread canceller([&] { IoCancelIrp(wake->irp); });
    // Joined before Finish, which frees the IRP that the thread is cancelling.
    canceller.Join();
    EXPECT_EQ(STATUS_CANCELLED, Finish(wake));
    EXPECT_FALSE(device->WaitWakePending());
}

TEST_F(Power, WaitWakeIsRefusedWithoutRemoteWakeup)
{
    DEVICE_CAPABILITIES caps = device->Capabilities();
    // An unspecified wake state says that the device cannot wake the system, so the PDO completes
    // the request instead of holding it.
    caps.SystemWake = PowerSystemUnspecified;
    device->SetCapabilities(caps);
    auto wake = WaitWake();
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Finish(wake));
}

TEST_F(HubPdo, BecomesADeviceNodeOfThePnpManager)
{
    sim::test::TestFunctionDriver functionDriver(u"CompositeFunction");
    sim::pnp::Node node = nullptr;
    // Adding the device makes it a started node with the function driver attached to the PDO. The
    // checks below look at the state, the identifiers, the attached device and the start request
    // separately.
    ASSERT_EQ(STATUS_SUCCESS, device->AddToPnpManager(functionDriver.DriverObject(), &node));
    sim::pnp::NodeInfo info = sim::pnp::Inspect(node);
    EXPECT_EQ(sim::pnp::NodeState::Started, info.state);
    EXPECT_EQ(u"USB\\VID_1234&PID_5678", info.deviceId);
    EXPECT_EQ(u"SN0042", info.instanceId);
    EXPECT_NE(nullptr, functionDriver.FdoOn(device->Pdo()));
    const std::vector<UCHAR> seen = device->PnpRequests();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), UCHAR(IRP_MN_START_DEVICE)));

    ASSERT_EQ(STATUS_SUCCESS, sim::pnp::Remove(node));
    EXPECT_EQ(nullptr, functionDriver.FdoOn(device->Pdo()));
    // Destroyed here, while functionDriver still exists; left to TearDown, the device would
    // outlive that local driver.
    device.reset();
}

}  // namespace
