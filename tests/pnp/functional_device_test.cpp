// The functional device's Plug and Play state machine, driven request by
// request over a scriptable PDO.
#include "pnp_test_devices.h"

#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <optional>

namespace pnp_test {
namespace {

// The status every request starts with, as the PnP manager sends them.
constexpr NTSTATUS kArrival = STATUS_NOT_SUPPORTED;

// Fixture with one functional device attached above the scriptable PDO. Tests that loop over cases
// call TearDown and then SetUp by hand, so the two must leave the same fixture object ready for
// another round.
class FunctionalDeviceTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        log = HookLog{};
        lockedWhileBelow = false;
        // Held by a plain pointer, since the device is deleted by its own code: during
        // IRP_MN_REMOVE_DEVICE or, if a test does not send that, by DetachAndDestroy in TearDown.
        fdo = new TestFunctionalDevice(&log);
        ASSERT_NE(fdo, nullptr);
        ASSERT_EQ(fdo->Attach(pdo->DeviceObject()), STATUS_SUCCESS);
        device = fdo->deviceObject;
        // No request may go down while the device's lock is held.
        pdo->onPnp = [this](PIRP) -> std::optional<NTSTATUS> {
            if (fdo != nullptr && fdo->mutex.Held()) {
                lockedWhileBelow = true;
            }
            return std::nullopt;
        };
    }
    void TearDown() override
    {
        // After a removal fdo may point to freed memory, so the destructor count in the log, not
        // the pointer, tells whether the device is still there.
        if (fdo != nullptr && log.destroyed == 0) {
            fdo->DetachAndDestroy();
        }
        fdo = nullptr;
        EXPECT_FALSE(lockedWhileBelow) << "a request went down with the lock held";
        EXPECT_FALSE(completedUnderLock) << "a request was completed with the lock held";
        // SetUp does not reset this flag, so it is cleared here once judged; otherwise one failing
        // case would fail those after it.
        completedUnderLock = false;
        // Comes last because the base class destroys the PDO and unloads the driver, and the
        // device must be off the stack by then.
        DriverTest::TearDown();
    }

    // A request to the device; its completion must find the lock released.
    Outcome SendToDevice(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {})
    {
        // The callback reads fdo at completion, so the device must still exist then; the tests
        // that send a removal call SendPnp directly. The flag is or-ed in, so a later good request
        // cannot hide an earlier bad one.
        return SendPnp(device, minor, fill, kArrival, 0, [this] { completedUnderLock |= fdo->mutex.Held(); });
    }

    HookLog log;
    TestFunctionalDevice* fdo = nullptr;
    PDEVICE_OBJECT device = nullptr;
    bool lockedWhileBelow = false;
    bool completedUnderLock = false;
};

struct Step {
    UCHAR minor;
    NTSTATUS status;  // returned, and IoStatus.Status at completion
    PnpState state;
    // A cancel restores the state and does not record the pending one here: StopPending with
    // previous Started becomes Started with previous Started.
    PnpState previous;
    // IoStatus.Status as the PDO saw it; nullopt: the request did not go down.
    std::optional<NTSTATUS> arrivalBelow;
};

struct Scenario {
    const char* name;
    std::map<UCHAR, NTSTATUS> lowerFailures;
    NTSTATUS startHook;
    NTSTATUS queryStopHook;
    NTSTATUS queryRemoveHook;
    std::vector<Step> steps;
    // Hook names over all steps in call order, compared exactly, so an extra call fails too.
    std::vector<std::string> hooks;
};

using S = PnpState;
constexpr NTSTATUS OK = STATUS_SUCCESS;
// The usual first step, from Added to Started. Arriving below with kArrival shows that the device
// leaves the status alone until the lower drivers have answered.
const Step kStart{IRP_MN_START_DEVICE, OK, S::Started, S::Added, kArrival};

// How arrivalBelow reads: a start, or a cancel with something to undo, goes down with the status
// it came with; queries, stops, surprise removal and cancels sent while Started are marked
// successful first; a query vetoed by its hook does not go down. In the scenario with a stop and a
// new start, state and previous state run Started/Added, StopPending/Started, Stopped/StopPending,
// Started/Stopped. A query that fails, by veto or below, still leaves the device pending, so a
// cancel has to follow.
const Scenario kScenarios[] = {
    {"start", {}, OK, OK, OK, {kStart}, {"OnStartDevice"}},
    {"start failed below leaves the state and calls no hook",
     {{IRP_MN_START_DEVICE, STATUS_DEVICE_POWER_FAILURE}}, OK, OK, OK,
     {{IRP_MN_START_DEVICE, STATUS_DEVICE_POWER_FAILURE, S::Added, S::Constructed, kArrival}},
     {}},
    {"start hook failure stops the device",
     {}, STATUS_INSUFFICIENT_RESOURCES, OK, OK,
     {{IRP_MN_START_DEVICE, STATUS_INSUFFICIENT_RESOURCES, S::Stopped, S::Added, kArrival}},
     {"OnStartDevice"}},
    {"vetoed query-stop stays pending until the cancel",
     {}, OK, STATUS_UNSUCCESSFUL, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, STATUS_UNSUCCESSFUL, S::StopPending, S::Started, std::nullopt},
      {IRP_MN_CANCEL_STOP_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryStop", "OnCancelStop"}},
    {"vetoed query-remove stays pending until the cancel",
     {}, OK, OK, STATUS_DEVICE_BUSY,
     {kStart,
      {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY, S::RemovePending, S::Started, std::nullopt},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryRemove", "OnCancelRemove"}},
    {"cancel while started only goes down",
     {}, OK, OK, OK,
     {kStart,
      {IRP_MN_CANCEL_STOP_DEVICE, OK, S::Started, S::Added, OK},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Added, OK}},
     {"OnStartDevice"}},
    {"query-stop, stop and a new start",
     {}, OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, OK, S::StopPending, S::Started, OK},
      {IRP_MN_STOP_DEVICE, OK, S::Stopped, S::StopPending, OK},
      {IRP_MN_START_DEVICE, OK, S::Started, S::Stopped, kArrival}},
     {"OnStartDevice", "OnQueryStop", "OnStopDevice", "OnStartDevice"}},
    {"query-remove then cancel",
     {}, OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_REMOVE_DEVICE, OK, S::RemovePending, S::Started, OK},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryRemove", "OnCancelRemove"}},
    // A cancel is never failed: whatever the lower drivers answer, the
    // device leaves its pending state and succeeds it.
    {"a cancel-stop failed below still restores the state and succeeds",
     {{IRP_MN_CANCEL_STOP_DEVICE, STATUS_UNSUCCESSFUL}}, OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, OK, S::StopPending, S::Started, OK},
      {IRP_MN_CANCEL_STOP_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryStop", "OnCancelStop"}},
    {"a cancel-remove failed below still restores the state and succeeds",
     {{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_DEVICE_BUSY}}, OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_REMOVE_DEVICE, OK, S::RemovePending, S::Started, OK},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryRemove", "OnCancelRemove"}},
    {"query-remove refused below returns the lower status and stays pending until the cancel",
     {{IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY}}, OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY, S::RemovePending, S::Started, OK},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryRemove", "OnCancelRemove"}},
    {"a cancel acts in every state but Started",
     {}, OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, OK, S::StopPending, S::Started, OK},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Started, kArrival}},
     {"OnStartDevice", "OnQueryStop", "OnCancelRemove"}},
    {"stop without a query",
     {}, OK, OK, OK,
     {kStart, {IRP_MN_STOP_DEVICE, OK, S::Stopped, S::Started, OK}},
     {"OnStartDevice", "OnStopDevice"}},
    {"surprise removal",
     {}, OK, OK, OK,
     {kStart, {IRP_MN_SURPRISE_REMOVAL, OK, S::SurpriseRemoved, S::Started, OK}},
     {"OnStartDevice", "OnSurpriseRemoval"}},
};

// The test PDO fails requests that must not fail when a scenario tells it
// to: those findings are its own, and none may name the functional device.
void ExpectMustNotFailOnlyBelow()
{
    for (const sim::Finding& finding : sim::TakeFindings(sim::rule::MustNotFail)) {
        EXPECT_THAT(finding.message, ::testing::StartsWith("device object"));
        EXPECT_THAT(finding.message, ::testing::HasSubstr(" of TestPdo completed"));
    }
}

TEST_F(FunctionalDeviceTest, FollowsTheStateTable)
{
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        // A fresh device and PDO for every scenario.
        TearDown();
        // gtest has already run SetUp once and will run TearDown once more, so tearing down first
        // keeps the calls paired: the first pass drops an unused device, and the last device is
        // left for gtest.
        SetUp();
        for (const auto& [minor, status] : scenario.lowerFailures) {
            pdo->FailMinor(minor, status);
        }
        fdo->startResult = scenario.startHook;
        fdo->queryStopResult = scenario.queryStopHook;
        fdo->queryRemoveResult = scenario.queryRemoveHook;

        for (const Step& step : scenario.steps) {
            SCOPED_TRACE("minor " + std::to_string(step.minor));
            size_t belowBefore = pdo->ReceivedRequests().size();
            // Primed with D3 before each step so that D0 afterwards must come from this request.
            // The check below wants D0 after a failed start as well, and D3 untouched after other
            // requests.
            fdo->devicePowerState = PowerDeviceD3;
            Outcome outcome = SendToDevice(step.minor);
            EXPECT_EQ(outcome.returned, step.status);
            EXPECT_EQ(outcome.status, step.status);
            EXPECT_EQ(fdo->pnpState, step.state);
            EXPECT_EQ(fdo->previousPnpState, step.previous);
            if (step.minor == IRP_MN_START_DEVICE) {
                EXPECT_EQ(fdo->devicePowerState, PowerDeviceD0);
            } else {
                EXPECT_EQ(fdo->devicePowerState, PowerDeviceD3);
            }
            std::vector<sim::test::TestPdo::Received> below = pdo->ReceivedRequests();
            if (step.arrivalBelow) {
                ASSERT_EQ(below.size(), belowBefore + 1);
                EXPECT_EQ(below.back().minorFunction, step.minor);
                EXPECT_EQ(below.back().statusOnArrival, *step.arrivalBelow);
            } else {
                EXPECT_EQ(below.size(), belowBefore);
            }
        }
        EXPECT_EQ(log.calls, scenario.hooks);
        EXPECT_TRUE(log.allUnderLock);
        ExpectMustNotFailOnlyBelow();
    }
}

// The start hook may use the lower drivers only once they have started.
TEST_F(FunctionalDeviceTest, StartWaitsForTheLowerDriversBeforeItsHook)
{
    bool lowerCompleted = false;
    // Takes the place of the fixture's hook, so this test does not watch the lock on the way down.
    pdo->onPnp = [&](PIRP irp) -> std::optional<NTSTATUS> {
        if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_START_DEVICE) {
            return std::nullopt;
        }
        // Marked before the completion is queued, since the IRP must not be touched once another
        // context may complete it.
        IoMarkIrpPending(irp);
        sim::Defer([irp, &lowerCompleted] {
            // Raised before IoCompleteRequest, which can let the device go on to its start hook at
            // once.
            lowerCompleted = true;
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    };
    bool completedBeforeHook = false;
    fdo->onStart = [&](PIRP) {
        // Copied while the hook runs; read after the request, lowerCompleted would be true
        // whatever the order was.
        completedBeforeHook = lowerCompleted;
        return STATUS_SUCCESS;
    };

    Outcome outcome = SendPnp(device, IRP_MN_START_DEVICE);

    // The PDO returned STATUS_PENDING, so success here means that the dispatch routine itself
    // waited and handed back the final status.
    EXPECT_EQ(outcome.returned, STATUS_SUCCESS);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_TRUE(completedBeforeHook);
    EXPECT_EQ(fdo->pnpState, PnpState::Started);
}

struct RemovalCase {
    const char* name;
    std::vector<UCHAR> before;
    NTSTATUS lowerResult;
    std::vector<std::string> hooks;
};

// The device is gone when the removal returns, so the result is read from what outlives it: the
// log, the driver's device objects and the PDO. A failure from below changes the returned status
// but none of the cleanup, as the third case shows with STATUS_UNSUCCESSFUL.
TEST_F(FunctionalDeviceTest, RemovalPassesDownThenDetachesDeletesAndDestroys)
{
    const RemovalCase cases[] = {
        {"after query-remove", {IRP_MN_QUERY_REMOVE_DEVICE}, STATUS_SUCCESS,
         {"OnStartDevice", "OnQueryRemove", "OnRemoveDevice"}},
        {"after surprise removal", {IRP_MN_SURPRISE_REMOVAL}, STATUS_SUCCESS,
         {"OnStartDevice", "OnSurpriseRemoval", "OnRemoveDevice"}},
        {"the lower driver's result is returned", {}, STATUS_UNSUCCESSFUL,
         {"OnStartDevice", "OnRemoveDevice"}},
    };
    for (const RemovalCase& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        if (!NT_SUCCESS(each.lowerResult)) {
            pdo->FailMinor(IRP_MN_REMOVE_DEVICE, each.lowerResult);
        }
        ASSERT_EQ(SendPnp(device, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
        for (UCHAR minor : each.before) {
            ASSERT_EQ(SendPnp(device, minor).status, STATUS_SUCCESS);
        }

        Outcome outcome = SendPnp(device, IRP_MN_REMOVE_DEVICE);
        ExpectMustNotFailOnlyBelow();

        EXPECT_EQ(outcome.returned, each.lowerResult);
        EXPECT_EQ(log.destroyed, 1);
        EXPECT_EQ(log.calls, each.hooks);
        EXPECT_TRUE(log.allUnderLock);
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
        EXPECT_EQ(pdo->DeviceObject()->AttachedDevice, nullptr);
        std::vector<sim::test::TestPdo::Received> below = pdo->ReceivedRequests();
        ASSERT_FALSE(below.empty());
        EXPECT_EQ(below.back().minorFunction, IRP_MN_REMOVE_DEVICE);
        // SendPnp sent STATUS_NOT_SUPPORTED, so the device must have set success before passing
        // the removal down.
        EXPECT_EQ(below.back().statusOnArrival, STATUS_SUCCESS);
        // Cleared so that neither the PDO hook nor the next TearDown can follow a dangling
        // pointer.
        fdo = nullptr;
    }
}

// An IRP standing for the outstanding wait-wake request, cancelable.
struct CancelRecord {
    int cancels = 0;
};
// A cancel routine gets no context argument, so the record is reached through this global. It
// points to a local of the running case and must be null again before that local goes away.
CancelRecord* gCancelRecord = nullptr;

// Counts the cancel without completing the IRP, so the test keeps ownership and frees it.
VOID NTAPI RecordCancel(PDEVICE_OBJECT, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held and has to release it, at the
    // IRQL saved in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gCancelRecord->cancels++;
}

TEST_F(FunctionalDeviceTest, StopSurpriseRemovalAndRemovalCancelTheWaitWake)
{
    for (UCHAR minor : {IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}) {
        for (bool outstanding : {true, false}) {
            SCOPED_TRACE("minor " + std::to_string(minor) + (outstanding ? " with" : " without") +
                         " a wait-wake IRP");
            TearDown();
            SetUp();
            CancelRecord record;
            gCancelRecord = &record;
            PIRP waitWake = nullptr;
            if (outstanding) {
                // One stack location is enough, as this IRP is not sent to a driver; only its
                // cancel routine matters.
                waitWake = IoAllocateIrp(1, FALSE);
                ASSERT_NE(waitWake, nullptr);
                (void)IoSetCancelRoutine(waitWake, RecordCancel);
                fdo->waitWakeIrp = waitWake;
            }
            ASSERT_EQ(SendPnp(device, IRP_MN_START_DEVICE).status, STATUS_SUCCESS);

            EXPECT_EQ(SendPnp(device, minor).status, STATUS_SUCCESS);

            EXPECT_EQ(record.cancels, outstanding ? 1 : 0);
            if (outstanding) {
                EXPECT_TRUE(waitWake->Cancel);
                IoFreeIrp(waitWake);
            }
            if (minor == IRP_MN_REMOVE_DEVICE) {
                EXPECT_EQ(log.destroyed, 1);
                fdo = nullptr;
            } else {
                // The device must forget the IRP, or a later stop or removal would cancel it again
                // after the test has freed it.
                EXPECT_EQ(fdo->waitWakeIrp, nullptr);
            }
            gCancelRecord = nullptr;
        }
    }
}

struct CapabilityCase {
    const char* name;
    bool nullPointer;
    NTSTATUS lowerFailure;      // STATUS_SUCCESS: the PDO answers
    bool lowerClearsPointer;
    NTSTATUS status;
    std::vector<std::string> hooks;
    bool stored;                // capabilities now holds the caller's structure
};

TEST_F(FunctionalDeviceTest, CapabilitiesAreRefreshedAfterTheLowerDriversAndTheHooks)
{
    // The hooks show how far processing gets: a null structure is refused before either hook,
    // while a failure below, or a structure that has vanished on the way back, stops it between
    // the first hook and the second.
    const CapabilityCase cases[] = {
        {"answered", false, STATUS_SUCCESS, false, STATUS_SUCCESS,
         {"PreQueryCapabilities", "PostQueryCapabilities"}, true},
        {"no structure", true, STATUS_SUCCESS, false, STATUS_UNSUCCESSFUL, {}, false},
        {"failed below", false, STATUS_DEVICE_NOT_CONNECTED, false, STATUS_DEVICE_NOT_CONNECTED,
         {"PreQueryCapabilities"}, false},
        {"structure gone after the lower drivers", false, STATUS_SUCCESS, true, STATUS_UNSUCCESSFUL,
         {"PreQueryCapabilities"}, false},
    };
    for (const CapabilityCase& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        pdo->capabilities.Address = 5;
        pdo->capabilities.DeviceWake = PowerDeviceD2;
        pdo->capabilities.D1Latency = 7;
        if (!NT_SUCCESS(each.lowerFailure)) {
            pdo->FailMinor(IRP_MN_QUERY_CAPABILITIES, each.lowerFailure);
        }
        if (each.lowerClearsPointer) {
            // Stack locations are used from high to low, so the current one plus 1 belongs to the
            // driver above, here the functional device. Its pointer is cleared while the PDO's own
            // location keeps the structure, so the device finds null when it looks again after the
            // lower drivers.
            pdo->onPnp = [](PIRP irp) -> std::optional<NTSTATUS> {
                (IoGetCurrentIrpStackLocation(irp) + 1)->Parameters.DeviceCapabilities.Capabilities = nullptr;
                return std::nullopt;
            };
        }
        // Each hook leaves a mark: the PDO must see UINumber 3 on arrival, and the stored copy
        // must hold D2Latency 22, which proves that it is taken after the second hook.
        fdo->preCapabilities = [](PDEVICE_CAPABILITIES caller) { caller->UINumber = 3; };
        fdo->postCapabilities = [](PDEVICE_CAPABILITIES caller) { caller->D2Latency = 22; };
        // Snapshot for the failing cases, which must not change the stored capabilities.
        DEVICE_CAPABILITIES before = fdo->capabilities;

        DEVICE_CAPABILITIES caller{};
        caller.Size = sizeof(caller);
        caller.Version = 1;
        Outcome outcome = SendToDevice(IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& stack) {
            stack.Parameters.DeviceCapabilities.Capabilities = each.nullPointer ? nullptr : &caller;
        });

        EXPECT_EQ(outcome.returned, each.status);
        EXPECT_EQ(outcome.status, each.status);
        EXPECT_EQ(log.calls, each.hooks);
        EXPECT_TRUE(log.allUnderLock);
        if (each.nullPointer) {
            EXPECT_TRUE(pdo->ReceivedRequests().empty());
        } else {
            EXPECT_EQ(pdo->CapabilitiesOnArrival().UINumber, 3u) << "the pre-hook runs before the query goes down";
        }
        if (each.stored) {
            EXPECT_EQ(std::memcmp(&fdo->capabilities, &caller, sizeof(caller)), 0);
            EXPECT_EQ(fdo->capabilities.Address, 5u);
            EXPECT_EQ(fdo->capabilities.DeviceWake, PowerDeviceD2);
            EXPECT_EQ(fdo->capabilities.D2Latency, 22u);
        } else {
            EXPECT_EQ(std::memcmp(&fdo->capabilities, &before, sizeof(before)), 0);
        }
    }
}

struct PassDownCase {
    UCHAR major;
    UCHAR minor;
};

// What this device does not handle reaches the lower driver with IoStatus
// as it arrived: the PDO answers each of these with the status it got.
TEST_F(FunctionalDeviceTest, UnhandledRequestsGoDownUntouched)
{
    // Neither success nor kArrival, so a status written by the device on the way would show.
    constexpr NTSTATUS kDistinct = STATUS_NO_SUCH_DEVICE;
    const PassDownCase cases[] = {
        {IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE},
        {IRP_MJ_PNP, IRP_MN_QUERY_ID},
        {IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE},
        {IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION},
        {IRP_MJ_PNP, IRP_MN_QUERY_RESOURCE_REQUIREMENTS},
        {IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS},
        {IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL + 1},
        {IRP_MJ_SYSTEM_CONTROL, 0},
    };
    // One device serves all cases, since none may change it; the checks after the loop confirm
    // that no hook ran and the state is still Added.
    for (const PassDownCase& each : cases) {
        SCOPED_TRACE("major " + std::to_string(each.major) + " minor " + std::to_string(each.minor));
        size_t belowBefore = pdo->ReceivedRequests().size();
        Outcome outcome = Send(device, each.major, each.minor,
                               [](IO_STACK_LOCATION& stack) {
                                   stack.Parameters.QueryDeviceRelations.Type = RemovalRelations;
                               },
                               kDistinct, 0x1234);
        EXPECT_EQ(outcome.returned, kDistinct);
        EXPECT_EQ(outcome.status, kDistinct);
        EXPECT_EQ(outcome.information, 0x1234u);
        if (each.major == IRP_MJ_PNP) {
            std::vector<sim::test::TestPdo::Received> below = pdo->ReceivedRequests();
            ASSERT_EQ(below.size(), belowBefore + 1);
            EXPECT_EQ(below.back().statusOnArrival, kDistinct);
        }
    }
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(fdo->pnpState, PnpState::Added);
}

// Power requests that the power handling does not keep take the default
// path: the verifier checks PoStartNextPowerIrp on each one. (Queries, wake
// and power-up are the power tests' subject.)
TEST_F(FunctionalDeviceTest, PowerRequestsGoDownWithTheirNextPowerIrpStarted)
{
    for (UCHAR minor : {IRP_MN_POWER_SEQUENCE, IRP_MN_SET_POWER}) {
        SCOPED_TRACE("minor " + std::to_string(minor));
        // The same parameters go with both minors. D3 makes the set-power request a power-down,
        // which keeps it on the default path.
        Outcome outcome = Send(device, IRP_MJ_POWER, minor, [](IO_STACK_LOCATION& stack) {
            stack.Parameters.Power.Type = DevicePowerState;
            stack.Parameters.Power.State.DeviceState = PowerDeviceD3;
        });
        // The PDO answers power requests with success.
        EXPECT_EQ(outcome.returned, STATUS_SUCCESS);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        ExpectNoFindings();
    }
    EXPECT_EQ(fdo->waitWakeIrp, nullptr);
}

}  // namespace
}  // namespace pnp_test
