// The bus device's and its children's power over the simulated power
// manager: sleep and resume, a failing power-up below, refused queries, the
// children's shared wait-wake and its end at stop and removal.
#include "bus_fixture.h"
#include "power_test_devices.h"
#include "simkernel/power.h"
#include "test_function_driver.h"

#include <atomic>
#include <functional>
#include <memory>

namespace bustest {
namespace {

using powertest::RequestLog;
using sim::power::SetSystemState;

// Two functions: an AT-command port (interfaces 0 and 1) and a HID
// interface (2). Remote wakeup is set, so the hub PDO reports S3 and D2 as
// the wake states and the table S0 D0, S1 to S3 D2, S4 and S5 D3.
Bytes TwoFunctionConfiguration()
{
    return Configuration(
        1, 3,
        Join({Interface(0, 0, 0x02, 0x02, 0x01, 1), ClassSpecific(5, 0x00), Endpoint(0x81, 3, 8),
              Interface(1, 0, 0x0A, 0, 0, 2), Endpoint(0x82, 2), Endpoint(0x02, 2),
              Interface(2, 0, 0x03, 0, 0, 1), Endpoint(0x83, 3, 8)}));
}

// A power request of a child's function driver, as PoRequestPowerIrp makes it.
struct ChildRequest {
    RequestLog log;
    PIRP irp = nullptr;
};

// Whether `irp` is held, not completed, where `device` has it: its current
// stack location is the device's.
bool HeldAt(PIRP irp, PDEVICE_OBJECT device)
{
    return IoGetCurrentIrpStackLocation(irp)->DeviceObject == device;
}

// Every scenario runs over a hub PDO that is pageable for power and over one
// that is not (the bus device and its children then take set-power and
// query-power at DISPATCH_LEVEL).
class BusPowerTest : public BusTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        functionDriver = std::make_unique<sim::test::TestFunctionDriver>(u"ChildFunctionDriver");
        for (const char16_t* id : {u"USB\\VID_00AB&PID_00CD&MI_00", u"USB\\VID_00AB&PID_00CD&MI_02"}) {
            sim::pnp::RegisterFunctionDriver(id, functionDriver->DriverObject());
        }
        PlugTwoFunctions();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_NE(BusFdo(), nullptr);
        children = ChildPdos();
        ASSERT_EQ(children.size(), 2u);
        for (const sim::pnp::NodeInfo& child : ChildNodes()) {
            ASSERT_EQ(child.state, sim::pnp::NodeState::Started);
        }
        ASSERT_TRUE(BusNode().hasCapabilities);
        ASSERT_EQ(BusNode().capabilities.SystemWake, PowerSystemSleeping3);
        ASSERT_EQ(BusNode().capabilities.DeviceWake, PowerDeviceD2);
        (void)sim::power::TakeSystemIrps();
    }
    void TearDown() override
    {
        if (sim::power::SystemState() != PowerSystemWorking) {
            EXPECT_EQ(SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
        }
        RemoveDevice();
        sim::pnp::UnregisterFunctionDriver(functionDriver->DriverObject());
        functionDriver.reset();
        BusTest::TearDown();
    }

    void PlugTwoFunctions()
    {
        Plug(DeviceDescriptor(), {TwoFunctionConfiguration()});
        device->SetPowerPagable(GetParam());
    }

    // A request of `minor` on child `index`'s stack; completed or pending.
    // The IRP is kept for the test unless the request is made from inside a
    // driver (a trace hook), where the verifier holds the pointer unsafe.
    std::unique_ptr<ChildRequest> RequestOnChild(size_t index, UCHAR minor, ULONG state,
                                                 bool keepIrp = true)
    {
        auto request = std::make_unique<ChildRequest>();
        POWER_STATE powerState;
        powerState.SystemState = SYSTEM_POWER_STATE(state);
        EXPECT_EQ(PoRequestPowerIrp(children[index], minor, powerState, RequestLog::Done,
                                    &request->log, keepIrp ? &request->irp : nullptr),
                  STATUS_PENDING);
        return request;
    }

    // The power requests that reached the hub PDO, as (minor, state) pairs;
    // the state is the system state for wait-wake and system IRPs.
    std::vector<std::pair<UCHAR, ULONG>> HubRequests(POWER_STATE_TYPE type)
    {
        std::vector<std::pair<UCHAR, ULONG>> seen;
        for (const auto& record : device->PowerRequests()) {
            if (record.minorFunction == IRP_MN_WAIT_WAKE || record.type == type) {
                seen.emplace_back(record.minorFunction, ULONG(record.state.SystemState));
            }
        }
        return seen;
    }

    size_t HubWaitWakes()
    {
        size_t count = 0;
        for (const auto& record : device->PowerRequests()) {
            count += record.minorFunction == IRP_MN_WAIT_WAKE;
        }
        return count;
    }

    std::unique_ptr<sim::test::TestFunctionDriver> functionDriver;
    std::vector<PDEVICE_OBJECT> children;  // the child PDOs
};

using Requests = std::vector<std::pair<UCHAR, ULONG>>;

TEST_P(BusPowerTest, SleepAndResumeHoldTheChildrensD0UntilTheBusDeviceIsInD0)
{
    ASSERT_EQ(SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    // The bus device asked for DeviceState[S3] and let the system IRP go on.
    EXPECT_EQ(HubRequests(DevicePowerState), (Requests{{IRP_MN_SET_POWER, PowerDeviceD2}}));
    EXPECT_EQ(HubRequests(SystemPowerState),
              (Requests{{IRP_MN_QUERY_POWER, PowerSystemSleeping3}, {IRP_MN_SET_POWER, PowerSystemSleeping3}}));
    EXPECT_EQ(BusPowerState(), PowerDeviceD2);
    EXPECT_EQ(device->DevicePowerState(), PowerDeviceD2);
    // The children went down with it; each function driver powers its own down.
    for (size_t i = 0; i < children.size(); ++i) {
        auto down = RequestOnChild(i, IRP_MN_SET_POWER, PowerDeviceD3);
        EXPECT_EQ(down->log.calls, 1);
        EXPECT_EQ(down->log.status, STATUS_SUCCESS);
    }
    std::vector<std::unique_ptr<ChildRequest>> ups;
    for (size_t i = 0; i < children.size(); ++i) {
        ups.push_back(RequestOnChild(i, IRP_MN_SET_POWER, PowerDeviceD0));
        EXPECT_EQ(ups.back()->log.calls, 0) << "child " << i << " waits for the bus device";
        EXPECT_TRUE(HeldAt(ups.back()->irp, children[i])) << "held by the child";
    }

    ASSERT_EQ(SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    // S0 went down before D0 was asked for; then both children were released.
    std::vector<simusb::CompositeDevice::PowerRecord> records = device->PowerRequests();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].type, SystemPowerState);
    EXPECT_EQ(records[records.size() - 2].state.SystemState, PowerSystemWorking);
    EXPECT_EQ(records.back().type, DevicePowerState);
    EXPECT_EQ(records.back().state.DeviceState, PowerDeviceD0);
    EXPECT_EQ(BusPowerState(), PowerDeviceD0);
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        EXPECT_EQ(ups[i]->log.calls, 1);
        EXPECT_EQ(ups[i]->log.status, STATUS_SUCCESS);
    }
    // In D0 a child's D0 completes at once.
    auto again = RequestOnChild(0, IRP_MN_SET_POWER, PowerDeviceD0);
    EXPECT_EQ(again->log.calls, 1);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// The power manager's sleep: the bus device's system IRP goes down to the
// hub only after the device IRP it asked for (held by the hub here) has
// completed; the verifier's MarkPowerDown check sees the order.
TEST_P(BusPowerTest, TheSleepWaitsForTheBusDevicesDeviceIrpConcurrency)
{
    device->HoldDevicePower(true);
    std::atomic<NTSTATUS> slept{STATUS_PENDING};
    {
        sim::Thread sleeper([&] { slept = SetSystemState(PowerSystemSleeping3); });
        // The clock moves only while the sleeper waits too (or is done).
        for (int tries = 0; tries < 100 && device->HeldUntilReleased() == 0; ++tries) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10 * 1000;  // 1 ms
            (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        ASSERT_EQ(device->HeldUntilReleased(), 1u);
        EXPECT_EQ(HubRequests(SystemPowerState), (Requests{{IRP_MN_QUERY_POWER, PowerSystemSleeping3}}))
            << "the system IRP must wait for the device IRP";
        EXPECT_EQ(slept.load(), STATUS_PENDING);
        EXPECT_EQ(device->ReleaseHeld(), 1u);
    }
    EXPECT_EQ(slept.load(), STATUS_SUCCESS);
    EXPECT_EQ(HubRequests(SystemPowerState),
              (Requests{{IRP_MN_QUERY_POWER, PowerSystemSleeping3}, {IRP_MN_SET_POWER, PowerSystemSleeping3}}));
    EXPECT_EQ(device->DevicePowerState(), PowerDeviceD2);
    EXPECT_EQ(BusPowerState(), PowerDeviceD2);
    device->HoldDevicePower(false);
}

TEST_P(BusPowerTest, AFailedPowerUpBelowStillReleasesTheChildren)
{
    ASSERT_EQ(SetSystemState(PowerSystemSleeping1), STATUS_SUCCESS);
    auto up = RequestOnChild(1, IRP_MN_SET_POWER, PowerDeviceD0);
    EXPECT_EQ(up->log.calls, 0);
    device->FailPowerUp(STATUS_DEVICE_POWER_FAILURE);

    ASSERT_EQ(SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(device->PowerRequests().back().status, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(BusPowerState(), PowerDeviceD2) << "a failed D0 is not recorded";
    EXPECT_EQ(up->log.calls, 1);
    EXPECT_EQ(up->log.status, STATUS_SUCCESS);
    device->FailPowerUp(STATUS_SUCCESS);
}

TEST_P(BusPowerTest, ARefusedQueryBelowKeepsEveryDeviceInS0)
{
    device->RefusePowerQueries(STATUS_DEVICE_BUSY);
    EXPECT_EQ(SetSystemState(PowerSystemSleeping3), STATUS_DEVICE_BUSY);
    EXPECT_EQ(sim::power::SystemState(), PowerSystemWorking);
    // Children were asked first and accepted; the bus device's answer was
    // the hub PDO's refusal. Every one then heard S0; nobody left D0.
    std::vector<sim::power::SystemIrp> irps = sim::power::TakeSystemIrps();
    ASSERT_EQ(irps.size(), 6u);
    EXPECT_EQ(irps[2].node, node);
    EXPECT_EQ(irps[2].minorFunction, IRP_MN_QUERY_POWER);
    EXPECT_EQ(irps[2].status, STATUS_DEVICE_BUSY);
    for (size_t i = 3; i < irps.size(); ++i) {
        EXPECT_EQ(irps[i].minorFunction, IRP_MN_SET_POWER);
        EXPECT_EQ(irps[i].state, PowerSystemWorking);
    }
    EXPECT_EQ(BusPowerState(), PowerDeviceD0);
    EXPECT_EQ(HubRequests(DevicePowerState), (Requests{{IRP_MN_SET_POWER, PowerDeviceD0}}));
    device->RefusePowerQueries(STATUS_SUCCESS);
}

TEST_P(BusPowerTest, AQueryDeeperThanDeviceWakeCancelsTheArmedWaitWake)
{
    const struct {
        const char* name;
        POWER_STATE_TYPE type;
        ULONG state;
        bool cancels;
    } cases[] = {
        {"D1", DevicePowerState, PowerDeviceD1, false},
        {"D2, the wake state", DevicePowerState, PowerDeviceD2, false},
        {"D3", DevicePowerState, PowerDeviceD3, true},
        {"S3, mapped to D2", SystemPowerState, PowerSystemSleeping3, false},
        {"S4, mapped to D3", SystemPowerState, PowerSystemHibernate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wake = RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
        ASSERT_TRUE(device->WaitWakePending());

        RequestLog query;
        POWER_STATE state;
        state.SystemState = SYSTEM_POWER_STATE(c.state);
        if (c.type == DevicePowerState) {
            EXPECT_EQ(PoRequestPowerIrp(device->Pdo(), IRP_MN_QUERY_POWER, state, RequestLog::Done, &query,
                                        nullptr),
                      STATUS_PENDING);
        } else {
            // The power manager's query of the whole tree; the machine goes
            // down and comes back.
            ASSERT_EQ(SetSystemState(SYSTEM_POWER_STATE(c.state)), STATUS_SUCCESS);
            ASSERT_EQ(SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
            query.calls = 1;
            query.status = STATUS_SUCCESS;
        }
        EXPECT_EQ(query.calls, 1);
        EXPECT_EQ(query.status, STATUS_SUCCESS) << "the bus device never refuses";
        EXPECT_EQ(device->WaitWakePending(), !c.cancels);
        if (c.cancels) {
            // The cancelled bus IRP ended the child's request with its status.
            EXPECT_EQ(wake->log.calls, 1);
            EXPECT_EQ(wake->log.status, STATUS_CANCELLED);
            // Nothing is left of the bus device's own wait-wake either.
            EXPECT_EQ(sim::OutstandingIrps(), 0u);
        } else {
            EXPECT_EQ(wake->log.calls, 0);
            ASSERT_TRUE(device->SignalWake());
            EXPECT_EQ(wake->log.status, STATUS_SUCCESS);
        }
    }
}

TEST_P(BusPowerTest, TheChildrensWaitWakesShareOneArmedIrpAndItsStatus)
{
    for (NTSTATUS outcome : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(outcome == STATUS_SUCCESS ? "wake signalled" : "wait-wake failed below");
        size_t armedBefore = HubWaitWakes();
        std::vector<std::unique_ptr<ChildRequest>> wakes;
        wakes.push_back(RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3));
        wakes.push_back(RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3));
        wakes.push_back(RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3));
        EXPECT_EQ(HubWaitWakes(), armedBefore + 1) << "one bus wait-wake for all";
        EXPECT_EQ(HubRequests(SystemPowerState).back(),
                  (std::pair<UCHAR, ULONG>{IRP_MN_WAIT_WAKE, PowerSystemSleeping3}));
        for (const auto& wake : wakes) {
            EXPECT_EQ(wake->log.calls, 0);
        }

        ASSERT_TRUE(outcome == STATUS_SUCCESS ? device->SignalWake() : device->FailWaitWake(outcome));

        for (size_t i = 0; i < wakes.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_EQ(wakes[i]->log.calls, 1);
            EXPECT_EQ(wakes[i]->log.status, outcome);
            EXPECT_EQ(wakes[i]->log.information, 0u);
        }
        // No request is left in a child's queue, nor the bus device's own.
        EXPECT_EQ(sim::OutstandingIrps(), 0u);
    }
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// Two children arm at about the same time: the second child's request is
// made in the moment after the first child's found no bus IRP outstanding
// and before the first child's bus IRP is sent (as another processor
// could): when that bus IRP has just reached the bus device, before its
// dispatch routine runs. The later bus IRP takes the earlier one's place;
// the children's requests stay parked meanwhile and both end with the wake.
TEST_P(BusPowerTest, TwoChildrenArmingTogetherBothHearTheWake)
{
    std::unique_ptr<ChildRequest> second;
    bool made = false;
    PDEVICE_OBJECT fdo = BusFdo();
    sim::SetTraceHook([&](const sim::TraceEvent& event) {
        if (made || event.kind != sim::TraceKind::Dispatch || event.device != fdo ||
            event.majorFunction != IRP_MJ_POWER || event.minorFunction != IRP_MN_WAIT_WAKE) {
            return;
        }
        made = true;
        second = RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3, false);
    });
    auto first = RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
    sim::SetTraceHook(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(HubWaitWakes(), 2u) << "each child's request sent a bus IRP";
    ASSERT_TRUE(device->WaitWakePending());
    EXPECT_EQ(first->log.calls, 0);
    EXPECT_EQ(second->log.calls, 0);

    ASSERT_TRUE(device->SignalWake());
    for (const auto* request : {first.get(), second.get()}) {
        EXPECT_EQ(request->log.calls, 1);
        EXPECT_EQ(request->log.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// The same on two threads, however they meet: once both have armed, both
// requests are parked under an armed bus IRP, and the wake reaches both.
TEST_P(BusPowerTest, TwoChildrenArmingOnTwoThreadsBothHearTheWakeConcurrency)
{
    constexpr int kRounds = 400;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<ChildRequest> first;
        std::unique_ptr<ChildRequest> second;
        {
            sim::Thread one([&] { first = RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3); });
            sim::Thread two([&] { second = RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3); });
        }
        ASSERT_EQ(first->log.calls, 0) << std::hex << first->log.status;
        ASSERT_EQ(second->log.calls, 0) << std::hex << second->log.status;
        ASSERT_TRUE(device->SignalWake());
        for (const auto* request : {first.get(), second.get()}) {
            ASSERT_EQ(request->log.calls, 1);
            ASSERT_EQ(request->log.status, STATUS_SUCCESS);
        }
        ASSERT_EQ(sim::OutstandingIrps(), 0u);
        ExpectNoFindings();
    }
}

TEST_P(BusPowerTest, AChildsWaitWakeCancelledByItsOwnerLeavesTheBusIrpArmed)
{
    auto kept = RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
    auto cancelled = RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
    EXPECT_TRUE(IoCancelIrp(cancelled->irp));
    EXPECT_EQ(cancelled->log.calls, 1);
    EXPECT_EQ(cancelled->log.status, STATUS_CANCELLED);
    // Left outstanding: the kept request and the bus device's own at the device.
    EXPECT_EQ(sim::OutstandingIrps(), 2u);
    EXPECT_TRUE(device->WaitWakePending());
    EXPECT_EQ(kept->log.calls, 0);

    ASSERT_TRUE(device->SignalWake());
    EXPECT_EQ(kept->log.status, STATUS_SUCCESS);
    EXPECT_EQ(cancelled->log.calls, 1);
}

// A wait-wake IRP that its owner cancelled before it reached the child is
// completed as cancelled, without the bus device's spin lock held, so that
// its owner may arm again from the completion (taking that lock again).
TEST_P(BusPowerTest, AChildsWaitWakeThatArrivesCancelledIsCompletedWithoutTheBusLock)
{
    struct Arrival {
        std::function<std::unique_ptr<ChildRequest>()> armAgain;
        int completions = 0;
        NTSTATUS status = STATUS_PENDING;
        std::unique_ptr<ChildRequest> again;
        static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
        {
            auto* self = static_cast<Arrival*>(context);
            self->completions++;
            self->status = irp->IoStatus.Status;
            self->again = self->armAgain();
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    } arrival;
    arrival.armAgain = [this] { return RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3); };
    PDEVICE_OBJECT child = children[0];
    PIRP irp = NewWaitWakeIrp(child, Arrival::Completion, &arrival);
    ASSERT_NE(irp, nullptr);
    EXPECT_FALSE(IoCancelIrp(irp)) << "not sent yet: only the flag is set";

    EXPECT_EQ(PoCallDriver(child, irp), STATUS_PENDING);
    ExpectNoFindings();
    EXPECT_EQ(arrival.completions, 1);
    EXPECT_EQ(arrival.status, STATUS_CANCELLED);
    ASSERT_NE(arrival.again, nullptr);
    EXPECT_EQ(arrival.again->log.calls, 0) << "the request made from the completion is parked";
    ASSERT_TRUE(device->SignalWake());
    EXPECT_EQ(arrival.again->log.status, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

// Once the child's wait-wake dispatch has queued its IRP and released the
// bus device's lock, the IRP's owner may cancel it and the child may be
// removed and destroyed (on another processor) before the dispatch has asked
// the bus device to arm: from then on the dispatch must not read the child.
// The child goes as the bus device's stop and restart withdraw it and the
// PnP manager removes it; the moment is the first spin-lock release that
// leaves the dispatch at PASSIVE_LEVEL with the IRP holding a cancel routine
// (queued, every lock of the dispatch released).
TEST_P(BusPowerTest, AChildDestroyedRightAfterItQueuedAWaitWakeIsNotReadAgain)
{
    PDEVICE_OBJECT childObject = children[0];
    sim::pnp::Node childNode = sim::pnp::FindNode(childObject);
    ASSERT_NE(childNode, nullptr);
    struct Outcome {
        int completions = 0;
        NTSTATUS status = STATUS_PENDING;
        static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
        {
            auto* self = static_cast<Outcome*>(context);
            self->completions++;
            self->status = irp->IoStatus.Status;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    } outcome;
    PIRP irp = NewWaitWakeIrp(childObject, Outcome::Completion, &outcome);
    ASSERT_NE(irp, nullptr);

    bool removed = false;
    sim::SetSpinLockReleaseHook([&](PKSPIN_LOCK) {
        if (removed || KeGetCurrentIrql() != PASSIVE_LEVEL || irp->CancelRoutine == nullptr) {
            return;
        }
        removed = true;
        EXPECT_TRUE(IoCancelIrp(irp)) << "queued, with its cancel routine set";
        // Stopped, the bus device withdraws its children; restarted, it
        // reports new ones, and the PnP manager removes the old.
        EXPECT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
        EXPECT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();
    });
    EXPECT_EQ(PoCallDriver(childObject, irp), STATUS_PENDING);
    sim::SetSpinLockReleaseHook(nullptr);

    ASSERT_TRUE(removed);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.status, STATUS_CANCELLED);
    EXPECT_EQ(sim::pnp::Inspect(childNode).state, sim::pnp::NodeState::Deleted) << "the child was destroyed";
    IoFreeIrp(irp);
}

// A removed child's held D0 and parked wait-wake are ended at its removal;
// the bus device's later power-up and wake reach only the children left.
TEST_P(BusPowerTest, ARemovedChildsHeldRequestsEndWithItAndTheBusEventsPassItBy)
{
    ASSERT_EQ(SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
    auto goneUp = RequestOnChild(0, IRP_MN_SET_POWER, PowerDeviceD0);
    auto keptUp = RequestOnChild(1, IRP_MN_SET_POWER, PowerDeviceD0);
    auto goneWake = RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
    auto keptWake = RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
    EXPECT_EQ(goneUp->log.calls + keptUp->log.calls + goneWake->log.calls + keptWake->log.calls, 0);

    std::vector<sim::pnp::Node> childNodes = sim::pnp::Inspect(node).children;
    ASSERT_EQ(childNodes.size(), 2u);
    ASSERT_EQ(sim::pnp::Remove(childNodes[0]), STATUS_SUCCESS);
    EXPECT_EQ(goneUp->log.calls, 1);
    EXPECT_EQ(goneUp->log.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(goneWake->log.calls, 1);
    EXPECT_EQ(goneWake->log.status, STATUS_CANCELLED);

    ASSERT_EQ(SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(keptUp->log.calls, 1);
    EXPECT_EQ(keptUp->log.status, STATUS_SUCCESS);
    ASSERT_TRUE(device->SignalWake());
    EXPECT_EQ(keptWake->log.status, STATUS_SUCCESS);
    EXPECT_EQ(goneUp->log.calls, 1);
    EXPECT_EQ(goneWake->log.calls, 1);
    // Power requests after its removal find the child as before.
    auto later = RequestOnChild(0, IRP_MN_SET_POWER, PowerDeviceD3);
    EXPECT_EQ(later->log.status, STATUS_SUCCESS);
}

// The bus device's wake walks the children while its stop withdraws them on
// another thread and the PnP manager removes and destroys them: every parked
// request ends exactly once, and nothing reaches a child after it is gone.
TEST_P(BusPowerTest, WakeWalkRacingTheChildrensDestructionConcurrency)
{
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        children = ChildPdos();
        ASSERT_EQ(children.size(), 2u);
        auto first = RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
        auto second = RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3);
        ASSERT_TRUE(device->WaitWakePending());
        {
            sim::Thread stopper([&] {
                EXPECT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
                sim::pnp::ProcessPending();  // the children turn Missing and go
            });
            sim::Thread waker([&] { (void)device->SignalWake(); });
        }
        for (const auto* request : {first.get(), second.get()}) {
            ASSERT_EQ(request->log.calls, 1);
            NTSTATUS status = request->log.status;
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        }
        ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();
        ASSERT_EQ(sim::OutstandingIrps(), 0u);
        ExpectNoFindings();
    }
}

TEST_P(BusPowerTest, StopRemovalAndSurpriseRemovalEndEveryChildsWaitWake)
{
    enum class Operation { Stop, Remove, SurpriseRemove };
    const struct {
        const char* name;
        Operation operation;
    } cases[] = {
        {"stop", Operation::Stop},
        {"removal", Operation::Remove},
        {"surprise removal", Operation::SurpriseRemove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (device == nullptr) {
            PlugTwoFunctions();
            ASSERT_EQ(Start(), STATUS_SUCCESS);
            children = ChildPdos();
            ASSERT_EQ(children.size(), 2u);
        }
        std::vector<std::unique_ptr<ChildRequest>> wakes;
        wakes.push_back(RequestOnChild(0, IRP_MN_WAIT_WAKE, PowerSystemSleeping3));
        wakes.push_back(RequestOnChild(1, IRP_MN_WAIT_WAKE, PowerSystemSleeping3));
        ASSERT_TRUE(device->WaitWakePending());

        switch (c.operation) {
        case Operation::Stop:
            EXPECT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
            break;
        case Operation::Remove:
            EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
            break;
        case Operation::SurpriseRemove:
            EXPECT_EQ(sim::pnp::SurpriseRemove(node), STATUS_SUCCESS);
            break;
        }
        sim::pnp::ProcessPending();

        for (size_t i = 0; i < wakes.size(); ++i) {
            SCOPED_TRACE("child " + std::to_string(i));
            EXPECT_EQ(wakes[i]->log.calls, 1);
            EXPECT_EQ(wakes[i]->log.status, STATUS_CANCELLED);
        }
        EXPECT_FALSE(device->WaitWakePending()) << "the bus device's wait-wake was cancelled";
        EXPECT_EQ(sim::OutstandingIrps(), 0u);
        if (c.operation == Operation::Stop) {
            RemoveDevice();
        } else {
            node = nullptr;
        }
        device.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(HubPdo, BusPowerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PowerPagable" : "NotPowerPagable";
                         });

}  // namespace
}  // namespace bustest
