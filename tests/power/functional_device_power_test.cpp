// The functional device's power policy over a scriptable lower device.
#include "power_test_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace powertest {
namespace {

using sim::PowerIrpRequest;

// A table whose entries differ from their neighbours, so that a wrong index
// shows.
void FillDeviceStates(DEVICE_CAPABILITIES& capabilities)
{
    const DEVICE_POWER_STATE table[7] = {PowerDeviceD1, PowerDeviceD0, PowerDeviceD1, PowerDeviceD3,
                                         PowerDeviceD2, PowerDeviceD3, PowerDeviceD1};
    for (size_t i = 0; i < 7; ++i) {
        capabilities.DeviceState[i] = table[i];
    }
}

std::vector<PowerIrpRequest> RequestsFor(PDEVICE_OBJECT pdo, UCHAR minor)
{
    std::vector<PowerIrpRequest> found;
    for (const PowerIrpRequest& request : sim::PowerIrpRequests()) {
        if (request.device == pdo && request.minorFunction == minor) {
            found.push_back(request);
        }
    }
    return found;
}

class FunctionalPower : public PowerTest {
protected:
    PDEVICE_OBJECT Pdo() const { return lower->DeviceObject(); }
    PDEVICE_OBJECT Fdo() const { return fdo->deviceObject; }
};

TEST_F(FunctionalPower, MapsSystemStatesThroughTheStoredTable)
{
    EXPECT_EQ(fdo->MapSystemToDeviceState(PowerSystemSleeping3), PowerDeviceUnspecified)
        << "before a capabilities answer the table is empty";
    FillDeviceStates(fdo->capabilities);
    const struct {
        ULONG system;
        DEVICE_POWER_STATE device;
    } cases[] = {
        {0, PowerDeviceD1}, {1, PowerDeviceD0}, {2, PowerDeviceD1}, {3, PowerDeviceD3},
        {4, PowerDeviceD2}, {5, PowerDeviceD3}, {6, PowerDeviceD1},
        // Past the table: PowerSystemMaximum and anything above.
        {7, PowerDeviceD3}, {8, PowerDeviceD3}, {0x80000001u, PowerDeviceD3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("S" + std::to_string(c.system));
        EXPECT_EQ(fdo->MapSystemToDeviceState(SYSTEM_POWER_STATE(c.system)), c.device);
    }
}

TEST_F(FunctionalPower, SleepRequestsTheMappedDeviceIrpAndPassesTheSystemIrpDown)
{
    FillDeviceStates(fdo->capabilities);
    auto sleep = SendPower(Fdo(), IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(sleep->Result().status, STATUS_SUCCESS);

    std::vector<PowerIrpRequest> requested = RequestsFor(Pdo(), IRP_MN_SET_POWER);
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].state.DeviceState, PowerDeviceD2);  // DeviceState[S3]
    // The device IRP passed the hook and was recorded before the lower device
    // saw it; the system IRP went down too.
    std::vector<PowerLower::Received> below = lower->ReceivedRequests();
    ASSERT_EQ(below.size(), 2u);
    EXPECT_EQ(below[0].type, DevicePowerState);
    EXPECT_EQ(below[0].state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(below[0].recordedAbove, PowerDeviceD2);
    EXPECT_EQ(below[1].type, SystemPowerState);
    EXPECT_EQ(below[1].state.SystemState, PowerSystemSleeping3);
    EXPECT_EQ(log.setPowerDown, std::vector<DEVICE_POWER_STATE>{PowerDeviceD2});
    EXPECT_EQ(fdo->devicePowerState, PowerDeviceD2);
    EXPECT_EQ(sim::RecordedPowerState(Fdo(), DevicePowerState).DeviceState, PowerDeviceD2);
}

// As the power policy owner the device holds a system IRP that leaves S0
// until the device IRP it asked for has completed; only then does the
// system IRP go down, so that the system cannot sleep before the device.
TEST_F(FunctionalPower, TheSleepingSystemIrpWaitsForItsDeviceIrp)
{
    FillDeviceStates(fdo->capabilities);
    lower->holdDevicePowerDown = true;
    auto sleep = SendPower(Fdo(), IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(sleep->returned, STATUS_PENDING);
    EXPECT_EQ(sleep->Result().completions, 0);
    std::vector<PowerLower::Received> below = lower->ReceivedRequests();
    ASSERT_EQ(below.size(), 1u) << "only the device IRP went down";
    EXPECT_EQ(below[0].type, DevicePowerState);
    EXPECT_EQ(below[0].state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(fdo->devicePowerState, PowerDeviceD2);

    ASSERT_TRUE(lower->ReleaseDevicePower());
    EXPECT_EQ(sleep->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(sleep->Result().completions, 1);
    EXPECT_TRUE(sleep->Result().markedPending);
    below = lower->ReceivedRequests();
    ASSERT_EQ(below.size(), 2u);
    EXPECT_EQ(below[1].type, SystemPowerState);
    EXPECT_EQ(below[1].state.SystemState, PowerSystemSleeping3);
    EXPECT_EQ(sim::OutstandingIrps(), 1u);  // the test's own
}

TEST_F(FunctionalPower, ARefusedDeviceRequestLeavesTheSystemIrpGoingDown)
{
    FillDeviceStates(fdo->capabilities);
    sim::FailNth(sim::Fault::AllocateIrp, 2);  // the device IRP, after the test's own
    auto sleep = SendPower(Fdo(), IRP_MN_SET_POWER, SystemPowerState, PowerSystemHibernate);
    EXPECT_EQ(sleep->Result().status, STATUS_SUCCESS);
    std::vector<PowerIrpRequest> requested = RequestsFor(Pdo(), IRP_MN_SET_POWER);
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].status, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(lower->ReceivedRequests().size(), 1u);
    EXPECT_EQ(fdo->devicePowerState, PowerDeviceD0);
}

TEST_F(FunctionalPower, ResumeGoesDownFirstAndRequestsD0OnlyAfterSuccess)
{
    FillDeviceStates(fdo->capabilities);
    for (NTSTATUS below : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(below == STATUS_SUCCESS ? "S0 succeeds below" : "S0 fails below");
        fdo->devicePowerState = PowerDeviceD3;
        lower->systemWorkingStatus = below;
        size_t before = RequestsFor(Pdo(), IRP_MN_SET_POWER).size();
        log.stateAtPoweredUp.clear();

        auto resume = SendPower(Fdo(), IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking);
        EXPECT_EQ(resume->returned, STATUS_PENDING);
        EXPECT_EQ(resume->Result().status, below);
        std::vector<PowerIrpRequest> requested = RequestsFor(Pdo(), IRP_MN_SET_POWER);
        if (below == STATUS_SUCCESS) {
            ASSERT_EQ(requested.size(), before + 1);
            EXPECT_EQ(requested.back().state.DeviceState, PowerDeviceD0);  // DeviceState[S0]
            EXPECT_EQ(fdo->devicePowerState, PowerDeviceD0);
            EXPECT_EQ(log.stateAtPoweredUp, std::vector<DEVICE_POWER_STATE>{PowerDeviceD0});
        } else {
            EXPECT_EQ(requested.size(), before);
            EXPECT_EQ(fdo->devicePowerState, PowerDeviceD3);
            EXPECT_TRUE(log.stateAtPoweredUp.empty());
        }
    }
}

TEST_F(FunctionalPower, DeviceSetPowerRecordsDownBeforeAndD0AfterTheLowerDrivers)
{
    const struct {
        const char* name;
        DEVICE_POWER_STATE target;
        NTSTATUS below;
        DEVICE_POWER_STATE recordedBelow;  // what the lower device saw recorded
        DEVICE_POWER_STATE after;
        bool poweredUp;
    } cases[] = {
        {"D2", PowerDeviceD2, STATUS_SUCCESS, PowerDeviceD2, PowerDeviceD2, false},
        {"D3", PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD3, PowerDeviceD3, false},
        {"D0", PowerDeviceD0, STATUS_SUCCESS, PowerDeviceD1, PowerDeviceD0, true},
        {"D0 failed below", PowerDeviceD0, STATUS_DEVICE_POWER_FAILURE, PowerDeviceD1, PowerDeviceD1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fdo->devicePowerState = PowerDeviceD1;
        log = HookLog{};
        lower->powerUpStatus = c.below;
        size_t before = lower->ReceivedRequests().size();

        auto request = SendPower(Fdo(), IRP_MN_SET_POWER, DevicePowerState, c.target);

        EXPECT_EQ(request->Result().status, c.below);
        EXPECT_EQ(request->Result().completions, 1);
        std::vector<PowerLower::Received> below = lower->ReceivedRequests();
        ASSERT_EQ(below.size(), before + 1);
        EXPECT_EQ(below.back().recordedAbove, c.recordedBelow);
        EXPECT_EQ(fdo->devicePowerState, c.after);
        if (c.poweredUp) {
            EXPECT_EQ(log.calls, std::vector<std::string>{"OnPoweredUp"});
            EXPECT_TRUE(log.setPowerDown.empty());
        } else {
            EXPECT_EQ(log.setPowerDown, std::vector<DEVICE_POWER_STATE>{c.target});
            EXPECT_EQ(sim::RecordedPowerState(Fdo(), DevicePowerState).DeviceState, c.target);
        }
    }
}

// Only D0 to D3 are states a device is in: Unspecified, Maximum and beyond
// are neither recorded nor reported, nor shown to the hooks; the request goes
// down as it came.
TEST_F(FunctionalPower, DeviceStatesOutsideD0ToD3TakeTheDefaultPath)
{
    const ULONG states[] = {ULONG(PowerDeviceUnspecified), ULONG(PowerDeviceMaximum), 6, 0xFFFFFFFFu};
    for (UCHAR minor : {IRP_MN_SET_POWER, IRP_MN_QUERY_POWER}) {
        for (ULONG state : states) {
            SCOPED_TRACE((minor == IRP_MN_SET_POWER ? "set-power D" : "query-power D") + std::to_string(state));
            fdo->devicePowerState = PowerDeviceD1;
            log = HookLog{};
            size_t recordedBefore = sim::PowerStateCalls().size();
            size_t before = lower->ReceivedRequests().size();

            auto request = SendPower(Fdo(), minor, DevicePowerState, state);

            EXPECT_EQ(request->Result().status, STATUS_SUCCESS);
            EXPECT_EQ(request->Result().completions, 1);
            std::vector<PowerLower::Received> below = lower->ReceivedRequests();
            ASSERT_EQ(below.size(), before + 1);
            ULONG arrived;
            std::memcpy(&arrived, &below.back().state, sizeof(arrived));
            EXPECT_EQ(arrived, state);
            EXPECT_EQ(fdo->devicePowerState, PowerDeviceD1);
            EXPECT_EQ(sim::PowerStateCalls().size(), recordedBefore);
            EXPECT_TRUE(log.calls.empty());
        }
    }
}

TEST_F(FunctionalPower, QueriesGoThroughTheHookAndOnlyAcceptedOnesGoDown)
{
    FillDeviceStates(fdo->capabilities);
    const struct {
        const char* name;
        POWER_STATE_TYPE type;
        ULONG state;
        NTSTATUS hook;
        NTSTATUS below;
        DEVICE_POWER_STATE target;  // what the hook saw
        NTSTATUS returned;
        NTSTATUS status;
        bool wentDown;
    } cases[] = {
        {"system query mapped", SystemPowerState, PowerSystemSleeping2, STATUS_SUCCESS, STATUS_SUCCESS,
         PowerDeviceD3, STATUS_PENDING, STATUS_SUCCESS, true},
        {"system query past the table", SystemPowerState, 9, STATUS_SUCCESS, STATUS_SUCCESS,
         PowerDeviceD3, STATUS_PENDING, STATUS_SUCCESS, true},
        {"device query", DevicePowerState, PowerDeviceD2, STATUS_SUCCESS, STATUS_SUCCESS, PowerDeviceD2,
         STATUS_PENDING, STATUS_SUCCESS, true},
        {"refused by the hook", DevicePowerState, PowerDeviceD3, STATUS_DEVICE_BUSY, STATUS_SUCCESS,
         PowerDeviceD3, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, false},
        {"refused below", SystemPowerState, PowerSystemSleeping1, STATUS_SUCCESS, STATUS_UNSUCCESSFUL,
         PowerDeviceD1, STATUS_PENDING, STATUS_UNSUCCESSFUL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = HookLog{};
        fdo->queryResult = c.hook;
        lower->queryStatus = c.below;
        size_t before = lower->ReceivedRequests().size();

        auto query = SendPower(Fdo(), IRP_MN_QUERY_POWER, c.type, c.state);

        EXPECT_EQ(query->returned, c.returned);
        EXPECT_EQ(query->Result().status, c.status);
        EXPECT_EQ(log.queryTargets, std::vector<DEVICE_POWER_STATE>{c.target});
        EXPECT_EQ(lower->ReceivedRequests().size(), before + (c.wentDown ? 1 : 0));
        ExpectNoFindings();
    }
    // A type that is neither: no hook, straight down.
    log = HookLog{};
    lower->queryStatus = STATUS_SUCCESS;
    auto odd = SendPower(Fdo(), IRP_MN_QUERY_POWER, 7, 1);
    EXPECT_EQ(odd->Result().status, STATUS_SUCCESS);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(FunctionalPower, RequestWaitWakeArmsOneIrpAndItsCompletionReachesTheHook)
{
    EXPECT_EQ(fdo->RequestWaitWake(), STATUS_UNSUCCESSFUL) << "SystemWake unspecified";
    EXPECT_TRUE(sim::PowerIrpRequests().empty());

    fdo->capabilities.SystemWake = PowerSystemSleeping3;
    EXPECT_EQ(fdo->RequestWaitWake(), STATUS_PENDING);
    ASSERT_TRUE(lower->WaitWakeHeld());
    EXPECT_NE(fdo->waitWakeIrp, nullptr);
    EXPECT_EQ(lower->ReceivedRequests().back().state.SystemState, PowerSystemSleeping3);
    EXPECT_EQ(fdo->RequestWaitWake(), STATUS_UNSUCCESSFUL) << "one is outstanding";

    ASSERT_TRUE(lower->CompleteWaitWake(STATUS_SUCCESS));
    EXPECT_EQ(log.wakeStatuses, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(fdo->waitWakeIrp, nullptr);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
    // Armed again after its completion.
    EXPECT_EQ(fdo->RequestWaitWake(), STATUS_PENDING);
    EXPECT_TRUE(lower->WaitWakeHeld());
}

TEST_F(FunctionalPower, ASecondWaitWakeCancelsTheFirst)
{
    auto first = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    EXPECT_EQ(first->returned, STATUS_PENDING);
    auto second = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    EXPECT_EQ(second->returned, STATUS_PENDING);

    EXPECT_EQ(first->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(first->Result().completions, 1);
    EXPECT_EQ(second->Result().completions, 0);
    EXPECT_EQ(fdo->waitWakeIrp, second->irp);
    EXPECT_EQ(log.wakeStatuses, std::vector<NTSTATUS>{STATUS_CANCELLED});
    ASSERT_TRUE(lower->CompleteWaitWake(STATUS_SUCCESS));
    EXPECT_EQ(second->Result().status, STATUS_SUCCESS);
}

// The earlier IRP's cancellation finishes inside the arming of a new one,
// and its completion asks for another at once (a hook that keeps wake armed):
// that one is armed from within the arming, which then must not arm its own
// over it. One IRP stays armed, the one the lower device holds.
TEST_F(FunctionalPower, AWaitWakeArmedFromTheCancelledOnesCompletionIsNotOverwritten)
{
    fdo->capabilities.SystemWake = PowerSystemSleeping3;
    ASSERT_EQ(fdo->RequestWaitWake(), STATUS_PENDING);
    PIRP first = lower->HeldWaitWake();
    ASSERT_NE(first, nullptr);
    fdo->rearms = 1;

    auto second = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping3);

    EXPECT_EQ(log.wakeStatuses.front(), STATUS_CANCELLED) << "the first was cancelled";
    PIRP armed = lower->HeldWaitWake();
    ASSERT_NE(armed, nullptr);
    EXPECT_NE(armed, first);
    EXPECT_EQ(fdo->waitWakeIrp, armed);
    EXPECT_EQ(fdo->waitWakeOutstanding, 1u);
    // The arming that lost to the one armed meanwhile was refused, unmarked.
    EXPECT_NE(armed, second->irp);
    EXPECT_EQ(second->Result().status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(second->returned, STATUS_DEVICE_BUSY);

    ASSERT_TRUE(lower->CompleteWaitWake(STATUS_SUCCESS));
    EXPECT_EQ(log.wakeStatuses.back(), STATUS_SUCCESS);
    EXPECT_EQ(fdo->waitWakeIrp, nullptr);
    EXPECT_EQ(fdo->waitWakeOutstanding, 0u);
    EXPECT_EQ(sim::OutstandingIrps(), 1u);  // the test's own, refused
}

// An arming that comes right after the last outstanding wait-wake IRP is
// given back (the moment its finishing side drops waitWakeLock, as another
// processor could) must hold a removal's wait: WaitForWaitWakeReturn returns
// only once no wait-wake IRP is below the device any more.
TEST_F(FunctionalPower, AnArmingAsTheLastWaitWakeFinishesHoldsTheRemovalsWaitConcurrency)
{
    fdo->capabilities.SystemWake = PowerSystemSleeping3;
    ASSERT_EQ(fdo->RequestWaitWake(), STATUS_PENDING);
    bool armedAgain = false;
    sim::SetSpinLockReleaseHook([&](PKSPIN_LOCK lock) {
        if (lock == &fdo->waitWakeLock && !armedAgain && fdo->waitWakeOutstanding == 0) {
            armedAgain = true;
            EXPECT_EQ(fdo->RequestWaitWake(), STATUS_PENDING);
        }
    });
    ASSERT_TRUE(lower->CompleteWaitWake(STATUS_SUCCESS));
    sim::SetSpinLockReleaseHook(nullptr);
    ASSERT_TRUE(armedAgain);
    ASSERT_TRUE(lower->WaitWakeHeld());

    std::atomic<bool> secondCompleted{false};
    ULONG outstandingOnReturn = ~0u;
    bool returnedAfterCompletion = false;
    {
        sim::Thread remover([&] {
            fdo->WaitForWaitWakeReturn();
            returnedAfterCompletion = secondCompleted.load();
            outstandingOnReturn = fdo->waitWakeOutstanding;
        });
        // Once the remover waits (or has returned), the clock moves.
        LARGE_INTEGER interval;
        interval.QuadPart = -10 * 10000;  // 10 ms
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
        secondCompleted = true;
        ASSERT_TRUE(lower->CompleteWaitWake(STATUS_CANCELLED));
    }
    EXPECT_TRUE(returnedAfterCompletion) << "the wait ended with the second IRP still below";
    EXPECT_EQ(outstandingOnReturn, 0u);
}

// One thread: what the lower device defers waits until the test runs it.
class DeterministicPower : public FunctionalPower {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        options.deterministic = true;
        return options;
    }
};

// The lower device completes a cancelled wait-wake IRP later: until it has,
// no other is armed, and its completion finishes it at this device.
TEST_F(DeterministicPower, AWaitWakeCancelledButNotYetBackBlocksTheNextArming)
{
    lower->completeCancelLater = true;
    auto first = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    fdo->CancelWaitWake();
    EXPECT_EQ(fdo->waitWakeIrp, nullptr);
    EXPECT_EQ(fdo->cancelledWaitWakeIrp, first->irp);
    fdo->capabilities.SystemWake = PowerSystemSleeping1;
    EXPECT_EQ(fdo->RequestWaitWake(), STATUS_UNSUCCESSFUL);
    auto second = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    EXPECT_EQ(second->Result().status, STATUS_DEVICE_BUSY);
    // A dispatch that marks an IRP pending returns STATUS_PENDING; one that
    // refuses at once returns the refusal unmarked.
    EXPECT_EQ(second->returned, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(second->Result().markedPending);

    EXPECT_EQ(first->Result().completions, 0);
    EXPECT_TRUE(sim::RunDeferred());
    EXPECT_EQ(first->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(first->Result().completions, 1);
    EXPECT_EQ(fdo->cancelledWaitWakeIrp, nullptr);
    EXPECT_EQ(log.wakeStatuses, std::vector<NTSTATUS>{STATUS_CANCELLED});
    EXPECT_EQ(fdo->RequestWaitWake(), STATUS_PENDING);
}

// The lower device gives a cancelled IRP back later. A new arming that
// replaces the armed one waits for it, unsent; a newer one still takes the
// waiting one's place; once the replaced IRP is back, the newest goes down.
TEST_F(DeterministicPower, AnArmingWaitsUnsentUntilTheIrpItReplacesIsBack)
{
    auto first = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    ASSERT_EQ(lower->HeldWaitWake(), first->irp);
    lower->completeCancelLater = true;

    auto second = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    EXPECT_EQ(second->returned, STATUS_PENDING);
    EXPECT_EQ(fdo->nextWaitWakeIrp, second->irp);
    auto third = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    EXPECT_EQ(third->returned, STATUS_PENDING);
    EXPECT_EQ(fdo->nextWaitWakeIrp, third->irp);
    // The waiting one that never went down is given back, as replaced.
    EXPECT_EQ(second->Result().status, STATUS_CANCELLED);
    EXPECT_TRUE(second->Result().markedPending);
    EXPECT_EQ(first->Result().completions, 0);
    EXPECT_EQ(lower->HeldWaitWake(), nullptr);
    EXPECT_EQ(fdo->waitWakeOutstanding, 2u);

    EXPECT_TRUE(sim::RunDeferred());
    EXPECT_EQ(first->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(lower->HeldWaitWake(), third->irp);
    EXPECT_EQ(fdo->waitWakeIrp, third->irp);
    EXPECT_EQ(fdo->nextWaitWakeIrp, nullptr);
    EXPECT_EQ(log.wakeStatuses, (std::vector<NTSTATUS>{STATUS_CANCELLED, STATUS_CANCELLED}));
    EXPECT_EQ(log.replaced, (std::vector<bool>{true, true}));

    ASSERT_TRUE(lower->CompleteWaitWake(STATUS_SUCCESS));
    EXPECT_EQ(third->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(log.replaced.back(), false) << "the wake ends the wait";
    EXPECT_EQ(fdo->waitWakeOutstanding, 0u);
}

// A stop while an arming waits for the IRP it replaced: the waiting one ends
// at once, and the replaced one, when it is back, ends the wait.
TEST_F(DeterministicPower, AStopEndsTheWaitingArmingAndTheReplacedIrpEndsTheWait)
{
    auto first = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    lower->completeCancelLater = true;
    auto second = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
    ASSERT_EQ(fdo->nextWaitWakeIrp, second->irp);

    SentIrp stop(Fdo(), IRP_MJ_PNP, IRP_MN_STOP_DEVICE);
    EXPECT_EQ(stop.Result().status, STATUS_SUCCESS);
    EXPECT_EQ(second->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(fdo->nextWaitWakeIrp, nullptr);
    EXPECT_EQ(first->Result().completions, 0);

    EXPECT_TRUE(sim::RunDeferred());
    EXPECT_EQ(first->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(log.replaced, (std::vector<bool>{true, false}));
    EXPECT_EQ(fdo->waitWakeIrp, nullptr);
    EXPECT_EQ(fdo->waitWakeOutstanding, 0u);
    EXPECT_FALSE(lower->WaitWakeHeld());
}

// The cancel routine below completes the IRP inside IoCancelIrp: the
// completion routine holds it back and the cancelling side finishes it.
TEST_F(FunctionalPower, ACancelCompletedInsideIoCancelIrpIsFinishedByTheCanceller)
{
    RequestLog requester;
    POWER_STATE s1;
    s1.SystemState = PowerSystemSleeping1;
    ASSERT_EQ(PoRequestPowerIrp(Pdo(), IRP_MN_WAIT_WAKE, s1, RequestLog::Done, &requester, nullptr),
              STATUS_PENDING);
    EXPECT_EQ(requester.calls, 0);
    fdo->CancelWaitWake();
    EXPECT_EQ(requester.calls, 1);
    EXPECT_EQ(requester.status, STATUS_CANCELLED);
    EXPECT_EQ(log.wakeStatuses, std::vector<NTSTATUS>{STATUS_CANCELLED});
    EXPECT_EQ(fdo->cancelledWaitWakeIrp, nullptr);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
    fdo->CancelWaitWake();  // nothing left to cancel
    EXPECT_EQ(log.wakeStatuses.size(), 1u);
}

TEST_F(FunctionalPower, StopAndRemovalCancelTheWaitWakeAndRemovalWaitsForIt)
{
    for (UCHAR minor : {IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}) {
        SCOPED_TRACE("minor " + std::to_string(minor));
        log = HookLog{};
        lower->completeCancelLater = minor == IRP_MN_REMOVE_DEVICE;
        auto wake = SendPower(Fdo(), IRP_MN_WAIT_WAKE, DevicePowerState, PowerSystemSleeping1);
        ASSERT_TRUE(lower->WaitWakeHeld());

        SentIrp pnp(Fdo(), IRP_MJ_PNP, minor);

        EXPECT_EQ(pnp.Result().status, STATUS_SUCCESS);
        // The removal returned only once the cancelled IRP had passed this
        // device; above it the completion may still be on its way.
        EXPECT_EQ(log.wakeStatuses, std::vector<NTSTATUS>{STATUS_CANCELLED});
        sim::DrainDeferred();
        EXPECT_EQ(wake->Result().status, STATUS_CANCELLED);
        if (minor == IRP_MN_REMOVE_DEVICE) {
            fdo = nullptr;  // destroyed by the removal
        } else {
            EXPECT_EQ(fdo->waitWakeIrp, nullptr);
        }
    }
}

// CancelWaitWake on one thread while the lower device completes the IRP on
// another: whichever way each round goes, the IRP is finished once, its
// requester hears of it once, and the verifier sees one start-next.
TEST_F(FunctionalPower, WaitWakeCompletionRacingItsCancelConcurrency)
{
    fdo->capabilities.SystemWake = PowerSystemSleeping3;
    constexpr int kRounds = 3000;
    int completedByDevice = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        lower->completeCancelLater = (round % 3) == 2;
        log.wakeStatuses.clear();
        RequestLog requester;
        POWER_STATE s3;
        s3.SystemState = PowerSystemSleeping3;
        ASSERT_EQ(PoRequestPowerIrp(Pdo(), IRP_MN_WAIT_WAKE, s3, RequestLog::Done, &requester, nullptr),
                  STATUS_PENDING);
        ASSERT_TRUE(lower->WaitWakeHeld());
        {
            sim::Thread device([&] {
                if (lower->CompleteWaitWake(STATUS_SUCCESS)) {
                    ++completedByDevice;
                }
            });
            sim::Thread canceller([&] { fdo->CancelWaitWake(); });
        }
        sim::DrainDeferred();
        ASSERT_EQ(requester.calls, 1);
        NTSTATUS status = requester.status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        std::lock_guard<std::mutex> guard(fdo->logMutex);
        ASSERT_EQ(log.wakeStatuses, std::vector<NTSTATUS>{status});
        EXPECT_EQ(fdo->waitWakeIrp, nullptr);
        EXPECT_EQ(fdo->cancelledWaitWakeIrp, nullptr);
        ASSERT_EQ(sim::OutstandingIrps(), 0u);
        ExpectNoFindings();
    }
    // Not asserted: which side wins depends on the host's scheduling.
    RecordProperty("completedByDevice", completedByDevice);
}

}  // namespace
}  // namespace powertest
