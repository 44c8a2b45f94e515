// The concrete child: its capabilities and interface queries, the
// DEVICE_OBJECT it gets (or not), and the IRPs it gives back before it goes.
#include "bus_fixture.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace bustest {
namespace {

constexpr ULONG kChildConfigurationTag = sim::MakeTag("USBM");

// Three single-interface functions: HID 0, vendor 1, HID 2.
Bytes ThreeFunctions()
{
    return Configuration(1, 3,
                         Join({Interface(0, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8),
                               Interface(1, 0, 0xFF, 0x00, 0x00, 1), Endpoint(0x82, 2),
                               Interface(2, 0, 0x03, 0, 0, 1), Endpoint(0x83, 3, 8)}));
}

// A PnP request sent to a device object and waited for; the IRP is the
// test's and comes back through a stopped completion.
struct PnpRequest {
    PnpRequest(PDEVICE_OBJECT target, UCHAR minor, NTSTATUS arrival)
    {
        irp = IoAllocateIrp(target->StackSize, FALSE);
        if (irp == nullptr) {
            ADD_FAILURE() << "no IRP";
            return;
        }
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->IoStatus.Status = arrival;
        irp->IoStatus.Information = 0x5A5A;
        PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
        location->MajorFunction = IRP_MJ_PNP;
        location->MinorFunction = minor;
        IoSetCompletionRoutine(irp, Completion, &done, TRUE, TRUE, TRUE);
    }
    ~PnpRequest()
    {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }
    NTSTATUS Send(PDEVICE_OBJECT target)
    {
        returned = IoCallDriver(target, irp);
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return irp->IoStatus.Status;
    }
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PIRP irp = nullptr;
    KEVENT done;
    NTSTATUS returned = STATUS_PENDING;
};

class ChildTest : public BusTest {};

// The child's queue and held power-up, put in place by hand.
class ChildLinked : public LinkedBusTest {
protected:
    static NTSTATUS NTAPI HoldPowerUp(PDEVICE_OBJECT, PIRP irp)
    {
        KIRQL irql;
        KeAcquireSpinLock(&heldBy->busDevice->lock, &irql);
        IoMarkIrpPending(irp);
        heldBy->pendingPowerUpIrp = irp;
        KeReleaseSpinLock(&heldBy->busDevice->lock, irql);
        return STATUS_PENDING;
    }
    static NTSTATUS NTAPI PowerUpCompleted(PDEVICE_OBJECT, PIRP irp, PVOID)
    {
        powerUpCompletions++;
        powerUpStatus = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static inline CompositeChildDevice* heldBy = nullptr;
    static inline int powerUpCompletions = 0;
    static inline NTSTATUS powerUpStatus = STATUS_PENDING;
};

TEST_F(ChildTest, CapabilitiesAreTheBusDevicesWithoutUiNumberAndRemovable)
{
    Plug(DeviceDescriptor(), {ThreeFunctions()});
    DEVICE_CAPABILITIES hub{};
    hub.Removable = 1;
    hub.LockSupported = 1;
    hub.DeviceD2 = 1;
    hub.WakeFromD2 = 1;
    hub.Address = 4;
    hub.UINumber = 9;
    hub.D1Latency = 10;
    hub.DeviceWake = PowerDeviceD2;
    hub.SystemWake = PowerSystemSleeping3;
    for (int state = PowerSystemWorking; state < PowerSystemMaximum; state++) {
        hub.DeviceState[state] = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    }
    hub.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    device->SetCapabilities(hub);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // The bus device's own capabilities, as it answered them after its start.
    ASSERT_TRUE(BusNode().hasCapabilities);
    DEVICE_CAPABILITIES expected = BusNode().capabilities;
    expected.UINumber = 0xFFFFFFFF;
    expected.Removable = 0;
    std::vector<sim::pnp::NodeInfo> nodes = ChildNodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (const sim::pnp::NodeInfo& info : nodes) {
        ASSERT_TRUE(info.hasCapabilities);
        EXPECT_EQ(std::memcmp(&info.capabilities, &expected, sizeof(expected)), 0);
        EXPECT_EQ(info.capabilities.DeviceState[PowerSystemSleeping1], PowerDeviceD2);
        EXPECT_EQ(info.capabilities.SurpriseRemovalOK, 1u);
        EXPECT_EQ(info.capabilities.Address, 4u);
    }
}

TEST_F(ChildTest, QueryInterfaceReachesTheDeviceBelowTheBusUntouched)
{
    Plug(DeviceDescriptor(), {ThreeFunctions()});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<PDEVICE_OBJECT> children = ChildPdos();
    ASSERT_EQ(children.size(), 3u);
    PDEVICE_OBJECT child = children[1];
    EXPECT_EQ(child->StackSize, device->Pdo()->StackSize + 1);

    std::vector<NTSTATUS> seenAtPdo;
    sim::SetTraceHook([&](const sim::TraceEvent& event) {
        if (event.kind == sim::TraceKind::Dispatch && event.device == device->Pdo() &&
            event.majorFunction == IRP_MJ_PNP && event.minorFunction == IRP_MN_QUERY_INTERFACE) {
            seenAtPdo.push_back(event.irp->IoStatus.Status);
        }
    });
    size_t before = device->PnpRequests().size();
    PnpRequest request(child, IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED);
    // The hub's PDO answers no interface: it completes with what arrived.
    EXPECT_EQ(request.Send(child), STATUS_NOT_SUPPORTED);
    sim::SetTraceHook({});
    EXPECT_EQ(request.returned, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(request.irp->IoStatus.Information, 0x5A5Au);
    EXPECT_EQ(seenAtPdo, std::vector<NTSTATUS>{STATUS_NOT_SUPPORTED});
    std::vector<UCHAR> minors = device->PnpRequests();
    ASSERT_EQ(minors.size(), before + 1);
    EXPECT_EQ(minors.back(), IRP_MN_QUERY_INTERFACE);
}

TEST_F(ChildTest, ChildDeviceObjectFailureSkipsThatFunctionOnly)
{
    Plug(DeviceDescriptor(), {ThreeFunctions()});
    // The bus device's own object is the first made, the children's follow.
    sim::FailNth(sim::Fault::CreateDevice, 3);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<simclients::ChildView> children = ChildViews();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].node.deviceId, u"USB\\VID_00AB&PID_00CD&MI_00");
    EXPECT_EQ(children[1].node.deviceId, u"USB\\VID_00AB&PID_00CD&MI_02");
    for (const simclients::ChildView& child : children) {
        EXPECT_EQ(child.reporting, simclients::Reporting::Reported);
    }
    std::vector<sim::ErrorLogEntry> entries = sim::ErrorLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Strings(), std::vector<std::u16string>{u"Unable to create device object."});
    // The skipped function's configuration buffer went back to the pool.
    size_t childConfigurations = 0;
    for (const sim::PoolBlock& block : sim::OutstandingPool()) {
        childConfigurations += block.tag == kChildConfigurationTag ? 1 : 0;
    }
    EXPECT_EQ(childConfigurations, 2u);
}

TEST_F(ChildTest, NoChildAtAllFailsTheStart)
{
    struct Case {
        const char* name;
        bool failConfigurationBuffer;  // else the only child's DEVICE_OBJECT
        NTSTATUS status;
    };
    const Case cases[] = {
        {"the configuration buffer cannot be allocated", true, STATUS_NO_MEMORY},
        {"the only child's device object cannot be made", false, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(),
             {Configuration(1, 1, Join({Interface(0, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8)}))});
        if (c.failConfigurationBuffer) {
            sim::FailEveryAllocationWithTag(kChildConfigurationTag);
        } else {
            sim::FailNth(sim::Fault::CreateDevice, 2);
        }
        EXPECT_EQ(Start(), c.status);
        sim::ClearFaults();
        EXPECT_EQ(sim::pnp::Inspect(node).problem, c.status);
        // The removal after the failed start took the bus device away.
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
        RemoveDevice();
    }
}

TEST_F(ChildLinked, CompleteWaitWakeIrpsCompletesOldestFirst)
{
    Plug(DeviceDescriptor(), {ThreeFunctions()});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CompositeChildDevice* child = Children()[0];
    std::vector<PIRP> order;
    sim::SetTraceHook([&](const sim::TraceEvent& event) {
        if (event.kind == sim::TraceKind::Completion && event.device == child->deviceObject) {
            order.push_back(event.irp);
        }
    });
    HandQueuedIrp older(child->deviceObject, IRP_MJ_POWER, IRP_MN_WAIT_WAKE);
    HandQueuedIrp newer(child->deviceObject, IRP_MJ_POWER, IRP_MN_WAIT_WAKE);
    EXPECT_EQ(child->waitWakeQueue.Enqueue(older.irp, FALSE), STATUS_PENDING);
    EXPECT_EQ(child->waitWakeQueue.Enqueue(newer.irp, FALSE), STATUS_PENDING);
    child->CompleteWaitWakeIrps(STATUS_SUCCESS);
    sim::SetTraceHook({});
    EXPECT_EQ(order, (std::vector<PIRP>{older.irp, newer.irp}));
    for (const HandQueuedIrp* irp : {&older, &newer}) {
        EXPECT_EQ(irp->completions, 1);
        EXPECT_EQ(irp->status, STATUS_SUCCESS);
        EXPECT_EQ(irp->information, 0u);
    }
    EXPECT_TRUE(IsListEmpty(&child->waitWakeQueue.queued));
    // An empty queue gives nothing.
    child->CompleteWaitWakeIrps(STATUS_CANCELLED);
    EXPECT_EQ(older.completions, 1);
}

TEST_F(ChildLinked, DestroyedChildGivesBackItsWaitWakeAndHeldPowerUpIrps)
{
    Plug(DeviceDescriptor(), {ThreeFunctions()});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
    CompositeChildDevice* child = Children()[0];
    sim::pnp::Node childNode = ChildNodes()[0].node;

    // Arrived after the stop had flushed the queue, as a late function
    // driver's would; and a D0 request still waiting for the bus device.
    HandQueuedIrp wake(child->deviceObject, IRP_MJ_POWER, IRP_MN_WAIT_WAKE);
    EXPECT_EQ(child->waitWakeQueue.Enqueue(wake.irp, FALSE), STATUS_PENDING);
    // The D0 request is held as the power handling holds it: a device of the
    // test receives it and parks it in the child's pendingPowerUpIrp.
    heldBy = child;
    powerUpCompletions = 0;
    powerUpStatus = STATUS_PENDING;
    PDRIVER_OBJECT holder = sim::CreateDriverObject(u"\\Driver\\PowerUpHolder");
    holder->MajorFunction[IRP_MJ_POWER] = HoldPowerUp;
    PDEVICE_OBJECT holderDevice = nullptr;
    ASSERT_EQ(IoCreateDevice(holder, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &holderDevice), STATUS_SUCCESS);
    PIRP powerUp = IoAllocateIrp(holderDevice->StackSize, FALSE);
    ASSERT_NE(powerUp, nullptr);
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(powerUp);
    location->MajorFunction = IRP_MJ_POWER;
    location->MinorFunction = IRP_MN_SET_POWER;
    location->Parameters.Power.Type = DevicePowerState;
    location->Parameters.Power.State.DeviceState = PowerDeviceD0;
    IoSetCompletionRoutine(powerUp, PowerUpCompleted, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(PoCallDriver(holderDevice, powerUp), STATUS_PENDING);
    EXPECT_EQ(child->pendingPowerUpIrp, powerUp);

    // After the restart the enumeration finds the child Absent: Missing,
    // removed, destroyed.
    ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);
    sim::pnp::ProcessPending();
    EXPECT_EQ(sim::pnp::Inspect(childNode).state, sim::pnp::NodeState::Deleted);
    std::vector<CompositeChildDevice*> listed = Children();
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), child), listed.end());
    EXPECT_EQ(wake.completions, 1);
    EXPECT_EQ(wake.status, STATUS_CANCELLED);
    EXPECT_EQ(powerUpCompletions, 1);
    EXPECT_EQ(powerUpStatus, STATUS_NO_SUCH_DEVICE);
    // The parked IRP stands at the test's device, not the child's: the child
    // completing it is, to the verifier, a driver completing what another
    // holds. That is this test's construction, and the one finding.
    EXPECT_EQ(sim::TakeFindings(sim::rule::CompletedByNonOwner).size(), 1u);
    IoFreeIrp(powerUp);
    IoDeleteDevice(holderDevice);
}

}  // namespace
}  // namespace bustest
