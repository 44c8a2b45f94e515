// The power manager's system transitions over a small device tree: a bus
// device with two children, each with a function driver.
#include "kernel_test.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "test_function_driver.h"
#include "test_pdo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::pnp::Node;
using sim::test::TestFunctionDriver;
using sim::test::TestPdo;

// The device whose power queries the children's driver refuses; null: none.
PDEVICE_OBJECT gRefusingFdo = nullptr;

// The children's power dispatch: refuses the queries of gRefusingFdo,
// passes everything else down, as a function driver that is not the policy
// owner does.
NTSTATUS NTAPI RefusingPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    // Must run while the current stack location is still this driver's, so it comes before both
    // the completion and the skip.
    PoStartNextPowerIrp(irp);
    // A refusal completes the IRP right here, so the devices below in that stack never see the
    // query. Set-power IRPs for the same device still go down, which is how it can be told to
    // return to the working state after refusing.
    if (fdo == gRefusingFdo && IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_QUERY_POWER) {
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_BUSY;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(sim::AttachedTo(fdo), irp);
}

// A power policy owner on one child's stack, for the MarkPowerDown rule: for
// a system set-power to a sleeping state it requests a device set-power for
// its PDO and sends the system IRP on from that IRP's completion (`waits`),
// or at once. With `holdDeviceIrp` the device IRP stops at the owner itself
// until the test sends it on.
struct PolicyOwner {
    // The device object that gets the owner's treatment. Both children share one dispatch routine,
    // so this comparison is what limits the behaviour to one of them; with null, PolicyOwnerPower
    // passes everything down.
    PDEVICE_OBJECT fdo = nullptr;
    bool waits = false;
    bool holdDeviceIrp = false;
    // Set once, by the first device set-power that is stopped. As long as it is not null, later
    // device IRPs pass straight down, even with `holdDeviceIrp` still set.
    PIRP heldDeviceIrp = nullptr;
};
// A global because a dispatch routine receives just the device object and the IRP. The test that
// uses it resets it before and after its run.
PolicyOwner gPolicyOwner;

// Sends on an IRP that the dispatch routine pended earlier. It goes straight to the device below
// and does not re-enter PolicyOwnerPower, so a held IRP cannot be held a second time. The status
// is dropped because the dispatch routine has already returned STATUS_PENDING for this IRP.
void PassPowerDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    (void)PoCallDriver(sim::AttachedTo(fdo), irp);
}

// Completion of the requested device IRP. The context is the pended system IRP when the owner
// waits, and it is released from here; it is null when the owner already sent the system IRP down
// by itself.
VOID NTAPI DeviceIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    if (context != nullptr) {
        PassPowerDown(gPolicyOwner.fdo, static_cast<PIRP>(context));
    }
}

// Sees two kinds of set-power for the owner's device: the system IRP, from which it requests a D3
// device IRP, and that device IRP itself, which arrives here because power requests enter at the
// top of the stack. Queries, wake-ups and the sibling's IRPs fall through to the plain pass-down
// at the end.
NTSTATUS NTAPI PolicyOwnerPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool setPower = fdo == gPolicyOwner.fdo && stack->MinorFunction == IRP_MN_SET_POWER;
    // A set-power to PowerSystemWorking is left out, so waking requests no device IRP and cannot
    // raise the ordering question under test.
    if (setPower && stack->Parameters.Power.Type == SystemPowerState &&
        stack->Parameters.Power.State.SystemState != PowerSystemWorking) {
        POWER_STATE d3;
        d3.DeviceState = PowerDeviceD3;
        if (gPolicyOwner.waits) {
            // Marked before the request, because DeviceIrpDone may run, and send this IRP on,
            // before PoRequestPowerIrp returns. After the request the IRP must not be touched here
            // any more.
            IoMarkIrpPending(irp);
            // The system IRP travels as the context, so its way down starts when the device IRP
            // has completed. That gives the order MarkPowerDown asks for.
            EXPECT_EQ(PoRequestPowerIrp(sim::AttachedTo(fdo), IRP_MN_SET_POWER, d3, DeviceIrpDone, irp,
                                        nullptr),
                      STATUS_PENDING);
            return STATUS_PENDING;
        }
        // With a null context the completion has nothing to release. Control then falls through to
        // the end of the function and the system IRP goes down at once, whether or not the device
        // IRP is done.
        EXPECT_EQ(PoRequestPowerIrp(sim::AttachedTo(fdo), IRP_MN_SET_POWER, d3, DeviceIrpDone, nullptr,
                                    nullptr),
                  STATUS_PENDING);
    } else if (setPower && stack->Parameters.Power.Type == DevicePowerState && gPolicyOwner.holdDeviceIrp &&
               gPolicyOwner.heldDeviceIrp == nullptr) {
        // Neither PoStartNextPowerIrp nor the pass-down happens for a held IRP; PassPowerDown
        // makes up for both when the test lets it go.
        IoMarkIrpPending(irp);
        gPolicyOwner.heldDeviceIrp = irp;
        return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(sim::AttachedTo(fdo), irp);
}

// Builds the tree anew for each test: the bus driver is added to busPdo, answers the bus relations
// query with the two child PDOs, and the children's hardware ID then leads to childDriver. Tests
// start transitions through sim::power and compare the recorded system IRPs, in order, with a list
// of steps. The children's power dispatch is the point where a test changes a driver's behaviour.
class PowerManagerTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The global outlives the fixture, so a test that stopped early could otherwise leave a
        // pointer into a tree that is gone.
        gRefusingFdo = nullptr;
        busPdo = std::make_unique<TestPdo>(u"PowerBusPdo");
        busPdo->deviceId = u"ROOT\\POWERBUS";
        busPdo->hardwareIds = {u"ROOT\\POWERBUS"};
        busDriver = std::make_unique<TestFunctionDriver>(u"PowerBusDriver");
        childDriver = std::make_unique<TestFunctionDriver>(u"PowerChildDriver");
        // Replaces the power entry alone; the other major functions stay as TestFunctionDriver set
        // them.
        childDriver->DriverObject()->MajorFunction[IRP_MJ_POWER] = RefusingPower;
        for (int i = 0; i < 2; ++i) {
            auto child = std::make_unique<TestPdo>(u"PowerChild");
            child->deviceId = u"BUS\\POWERCHILD";
            // Both children have the same device ID, so the instance ID tells them apart: i = 0
            // gives "0" and i = 1 gives "1".
            child->instanceId = std::u16string(1, char16_t(u'0' + i));
            child->hardwareIds = {u"BUS\\POWERCHILD"};
            children.push_back(std::move(child));
        }
        // Registered before the bus device is added, so that the driver can be found as soon as
        // the bus reports its children.
        sim::pnp::RegisterFunctionDriver(u"BUS\\POWERCHILD", childDriver->DriverObject());
        busDriver->onBusRelations = [this](PDEVICE_OBJECT, PIRP irp) { ReportChildren(irp); };
        // When the bus goes away its children go with it: they are no longer reported, so
        // ReportChildren skips them, and their device objects are deleted.
        busDriver->onRemove = [this](PDEVICE_OBJECT) {
            for (auto& child : children) {
                child->reported = false;
                child->Delete();
            }
        };
        ASSERT_EQ(sim::pnp::AddDevice(busPdo->DeviceObject(), busDriver->DriverObject(), &bus),
                  STATUS_SUCCESS);
        // Lets the queued device work run. The loop below relies on the children having been
        // enumerated and started by now.
        sim::pnp::ProcessPending();
        for (auto& child : children) {
            Node node = sim::pnp::FindNode(child->DeviceObject());
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(sim::pnp::Inspect(node).state, sim::pnp::NodeState::Started);
            // Pushed in the order of `children`, so childNodes[0] is instance "0" and
            // childNodes[1] is instance "1". The expected IRP orders depend on this.
            childNodes.push_back(node);
        }
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure in SetUp, in which case there may be no bus
        // node to remove.
        if (bus != nullptr) {
            EXPECT_EQ(sim::pnp::Remove(bus), STATUS_SUCCESS);
        }
        // The tree is removed first, then the registration, and the drivers and PDOs are destroyed
        // last, so that neither a node nor the registration refers to an object that is gone.
        sim::pnp::UnregisterFunctionDriver(childDriver->DriverObject());
        children.clear();
        childDriver.reset();
        busDriver.reset();
        busPdo.reset();
        KernelTest::TearDown();
    }

    // Answers the bus relations query. The list comes from paged pool and holds one reference per
    // child; by the PnP convention both pass to whoever sent the query.
    void ReportChildren(PIRP irp)
    {
        std::vector<PDEVICE_OBJECT> listed;
        for (auto& child : children) {
            if (child->reported && !child->Deleted()) {
                listed.push_back(child->DeviceObject());
            }
        }
        // The structure already contains one array slot, so the size is counted from the offset of
        // Objects. With 8-byte pointers two children need 8 + 16 = 24 bytes; an empty list would
        // come to 8, which the allocation raises to the full structure size.
        size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + listed.size() * sizeof(PDEVICE_OBJECT);
        auto* relations = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, std::max(bytes, sizeof(DEVICE_RELATIONS)), sim::MakeTag("PwrB")));
        ASSERT_NE(relations, nullptr);
        relations->Count = ULONG(listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            // The receiver drops one reference for each listed object, so each needs its own here.
            ObReferenceObject(listed[i]);
            relations->Objects[i] = listed[i];
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    }

    // The part of a recorded system IRP that the tests compare. The power action is left out and
    // is checked separately where it matters.
    struct Step {
        Node node;
        UCHAR minor;
        SYSTEM_POWER_STATE state;
        NTSTATUS status;
    };
    static std::vector<Step> Steps(const std::vector<sim::power::SystemIrp>& irps)
    {
        std::vector<Step> steps;
        for (const auto& irp : irps) {
            steps.push_back({irp.node, irp.minorFunction, irp.state, irp.status});
        }
        return steps;
    }
    // Takes the record, so each call sees just the IRPs since the last take. The order counts as
    // well as the content, and the size is asserted first because the loop indexes both lists.
    void ExpectSteps(const std::vector<Step>& expected)
    {
        std::vector<Step> seen = Steps(sim::power::TakeSystemIrps());
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE("system IRP " + std::to_string(i));
            EXPECT_EQ(seen[i].node, expected[i].node);
            EXPECT_EQ(seen[i].minor, expected[i].minor);
            EXPECT_EQ(seen[i].state, expected[i].state);
            EXPECT_EQ(seen[i].status, expected[i].status);
        }
    }

    std::unique_ptr<TestPdo> busPdo;
    std::unique_ptr<TestFunctionDriver> busDriver;
    std::unique_ptr<TestFunctionDriver> childDriver;
    std::vector<std::unique_ptr<TestPdo>> children;
    Node bus = nullptr;
    std::vector<Node> childNodes;
};

constexpr UCHAR Q = IRP_MN_QUERY_POWER;
constexpr UCHAR SET = IRP_MN_SET_POWER;
constexpr NTSTATUS OK = STATUS_SUCCESS;

// Going down, a child must be finished before the parent it depends on, and no set is sent until
// all three queries have succeeded. Waking runs the exact reverse of the sleep order: bus, a, b
// against b, a, bus.
TEST_F(PowerManagerTest, SleepQueriesThenSetsChildrenFirstAndWakeSetsParentsFirst)
{
    const Node a = childNodes[0], b = childNodes[1];
    ASSERT_EQ(sim::power::SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::SystemState(), PowerSystemSleeping3);
    ExpectSteps({{b, Q, PowerSystemSleeping3, OK},
                 {a, Q, PowerSystemSleeping3, OK},
                 {bus, Q, PowerSystemSleeping3, OK},
                 {b, SET, PowerSystemSleeping3, OK},
                 {a, SET, PowerSystemSleeping3, OK},
                 {bus, SET, PowerSystemSleeping3, OK}});

    ASSERT_EQ(sim::power::SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::SystemState(), PowerSystemWorking);
    ExpectSteps({{bus, SET, PowerSystemWorking, OK},
                 {a, SET, PowerSystemWorking, OK},
                 {b, SET, PowerSystemWorking, OK}});
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// The queries run b, a, bus, and a refuses, so the round stops there. The set-power back to S0
// goes to a as well, although it was the one that refused, and it follows the wake order, a before
// b.
TEST_F(PowerManagerTest, ARefusedQueryKeepsS0AndTellsEveryDeviceAskedSoFar)
{
    const Node a = childNodes[0], b = childNodes[1];
    // The last entry of the stack must be the device object that RefusingPower is called with, or
    // the comparison there would not match and no query would be refused.
    gRefusingFdo = sim::pnp::Inspect(a).stack.back();
    EXPECT_EQ(sim::power::SetSystemState(PowerSystemHibernate), STATUS_DEVICE_BUSY);
    EXPECT_EQ(sim::power::SystemState(), PowerSystemWorking);
    // The bus device was never asked, so it hears nothing.
    ExpectSteps({{b, Q, PowerSystemHibernate, OK},
                 {a, Q, PowerSystemHibernate, STATUS_DEVICE_BUSY},
                 {a, SET, PowerSystemWorking, OK},
                 {b, SET, PowerSystemWorking, OK}});

    // The same transition succeeds once nobody refuses, so the failed attempt left nothing behind.
    // Three nodes with one query and one set each make the 6 IRPs.
    gRefusingFdo = nullptr;
    EXPECT_EQ(sim::power::SetSystemState(PowerSystemHibernate), STATUS_SUCCESS);
    std::vector<sim::power::SystemIrp> irps = sim::power::TakeSystemIrps();
    ASSERT_EQ(irps.size(), 6u);
    EXPECT_EQ(irps.back().action, PowerActionHibernate);
}

TEST_F(PowerManagerTest, RefusesStatesOutOfRangeAndMovesBetweenSleepingStates)
{
    // `from` is entered first and must succeed; `status` is what the move on to `to` returns. In
    // each row the state stays at `from` and no IRP is sent, including S1 to S3, which is refused,
    // and S0 to S0, which succeeds with nothing to do.
    struct Case {
        SYSTEM_POWER_STATE from;
        SYSTEM_POWER_STATE to;
        NTSTATUS status;
    };
    const Case cases[] = {
        {PowerSystemWorking, PowerSystemUnspecified, STATUS_INVALID_PARAMETER},
        {PowerSystemWorking, PowerSystemMaximum, STATUS_INVALID_PARAMETER},
        {PowerSystemSleeping1, PowerSystemSleeping3, STATUS_INVALID_PARAMETER},
        {PowerSystemWorking, PowerSystemWorking, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        // The IRPs of this first move are thrown away right after it, so that the emptiness check
        // below judges the second move alone.
        ASSERT_EQ(sim::power::SetSystemState(c.from), STATUS_SUCCESS);
        (void)sim::power::TakeSystemIrps();
        EXPECT_EQ(sim::power::SetSystemState(c.to), c.status);
        EXPECT_EQ(sim::power::SystemState(), c.from);
        EXPECT_TRUE(sim::power::TakeSystemIrps().empty());
        // Each row must begin in S0, since a direct move from S1 to another sleeping state would
        // be refused.
        ASSERT_EQ(sim::power::SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    }
}

// MarkPowerDown: a system set-power to a sleeping state that completes while
// the device set-power its stack's policy owner requested for it is still
// outstanding is a finding; one that the owner holds until its device IRP is
// done is not.
TEST_F(PowerManagerTest, ASleepingSystemIrpMustNotCompleteBeforeItsDeviceIrp)
{
    // Swapped in while the tree is running. Both children use this driver object, but just the
    // device stored in gPolicyOwner.fdo acts as an owner.
    childDriver->DriverObject()->MajorFunction[IRP_MJ_POWER] = PolicyOwnerPower;
    gPolicyOwner = PolicyOwner{};
    gPolicyOwner.fdo = sim::pnp::Inspect(childNodes[0]).stack.back();

    // First the correct order: the system IRP is pended and released by DeviceIrpDone, so the
    // whole transition ends without a finding.
    gPolicyOwner.waits = true;
    ASSERT_EQ(sim::power::SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    ExpectNoFindings();
    ASSERT_EQ(sim::power::SetSystemState(PowerSystemWorking), STATUS_SUCCESS);

    // Now the wrong order: the device IRP is stopped at the owner while the system IRP goes down
    // and completes. The transition itself still succeeds; the finding is the sole sign of it.
    gPolicyOwner.waits = false;
    gPolicyOwner.holdDeviceIrp = true;
    EXPECT_FINDING(sim::rule::MarkPowerDown,
                   ASSERT_EQ(sim::power::SetSystemState(PowerSystemHibernate), STATUS_SUCCESS));
    // Shows that the device IRP really was outstanding during the transition, and guards the call
    // that sends it on.
    ASSERT_NE(gPolicyOwner.heldDeviceIrp, nullptr);
    PassPowerDown(gPolicyOwner.fdo, gPolicyOwner.heldDeviceIrp);
    // A device IRP that completes after its system IRP was judged counts for
    // nothing later.
    ASSERT_EQ(sim::power::SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    ExpectNoFindings();
    // The usual dispatch returns before TearDown removes the tree, and the reset drops the pointer
    // to a device IRP that has completed.
    childDriver->DriverObject()->MajorFunction[IRP_MJ_POWER] = RefusingPower;
    gPolicyOwner = PolicyOwner{};
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

}  // namespace
