// The power calls a driver makes: PoRequestPowerIrp, PoCallDriver,
// PoStartNextPowerIrp and PoSetPowerState.
#include "io_test_stack.h"

#include <vector>

namespace sim::test {
namespace {

// Sends power requests through a two-device stack and checks what the drivers, the requester and
// the simulator's logs each saw. A request enters at the upper device, whose dispatch lambda
// passes it to the lower one, which completes it or holds it. On completion the callback writes
// its arguments into the RequestSeen passed as context, so that object must stay alive until the
// callback has run. The lambdas store what they received in fixture members or test locals,
// because the IRP may be gone once the request returns.
struct RequestSeen {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    // Starts at a value that no power minor code has. Zero would not do, since it equals
    // IRP_MN_WAIT_WAKE and would hide a callback that never came.
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    PVOID context = nullptr;
    IO_STATUS_BLOCK status{};
    // Sampled inside the callback, to show whether the IRP still exists at that moment.
    size_t outstandingIrps = 0;
};

// The context must point to a live RequestSeen. The calls are counted while the other fields are
// overwritten, so a repeated callback shows as a count of 2. The status block is copied, because
// the tests read it after the callback has returned and the IRP is freed.
VOID NTAPI RecordRequestCompletion(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                   PVOID context, PIO_STATUS_BLOCK status)
{
    auto* seen = static_cast<RequestSeen*>(context);
    seen->calls++;
    seen->device = device;
    seen->minor = minor;
    seen->state = state;
    seen->context = context;
    seen->status = *status;
    seen->outstandingIrps = sim::OutstandingIrps();
}

class PowerCallsTest : public IoTest {
protected:
    // A PDO that completes power IRPs with STATUS_SUCCESS (or keeps wait-wake
    // pending), under an FDO that passes them down.
    void SetUp() override
    {
        IoTest::SetUp();
        // The lower device is created first, because the upper one is attached to it.
        pdo = MakeDevice([this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            // Copied before completion, since the IRP and its stack locations must not be read
            // once it is completed.
            received = *stack;
            receivedStackCount = irp->StackCount;
            receivedStatus = irp->IoStatus.Status;
            PoStartNextPowerIrp(irp);
            // A held IRP must be marked pending and answered with STATUS_PENDING. The test then
            // has to complete heldWaitWake itself, or the IRP stays outstanding.
            if (stack->MinorFunction == IRP_MN_WAIT_WAKE && keepWaitWake) {
                IoMarkIrpPending(irp);
                heldWaitWake = irp;
                return STATUS_PENDING;
            }
            return CompleteWith(irp, STATUS_SUCCESS);
        });
        fdo = MakeDevice(
            [this](PDEVICE_OBJECT, PIRP irp) {
                // Called before the skip, while the current stack location is still this driver's
                // own. The skip then lets the lower device reuse that location, as this driver
                // sets no completion routine.
                PoStartNextPowerIrp(irp);
                IoSkipCurrentIrpStackLocation(irp);
                return PoCallDriver(pdo, irp);
            },
            pdo);
    }

    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    IO_STACK_LOCATION received{};
    CCHAR receivedStackCount = 0;
    NTSTATUS receivedStatus = 0;
    bool keepWaitWake = false;
    PIRP heldWaitWake = nullptr;
};

TEST_F(PowerCallsTest, RequestGoesToTheTopOfTheStackAndReportsItsCompletion)
{
    struct Case {
        const char* name;
        UCHAR minor;
        POWER_STATE state;
    };
    // POWER_STATE is a union, so each variable gets only the member that fits its request: a
    // device state for set and query, a system state for wait-wake.
    POWER_STATE d3, d2, s3;
    d3.DeviceState = PowerDeviceD3;
    d2.DeviceState = PowerDeviceD2;
    s3.SystemState = PowerSystemSleeping3;
    const Case cases[] = {{"set power", IRP_MN_SET_POWER, d3},
                          {"query power", IRP_MN_QUERY_POWER, d2},
                          {"wait wake", IRP_MN_WAIT_WAKE, s3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestSeen seen;
        PIRP irp = nullptr;
        // The request names the lower device, but the IRP starts at the top of its stack. The
        // drivers complete it at once, so the callback has run before STATUS_PENDING comes back.
        // By then irp is a stale pointer, good only for the null check.
        EXPECT_EQ(PoRequestPowerIrp(pdo, c.minor, c.state, &RecordRequestCompletion, &seen, &irp),
                  STATUS_PENDING);
        EXPECT_NE(irp, nullptr);
        // The stack count must match the upper device's size, which shows that the IRP was sized
        // for the whole stack and not just for the device named.
        EXPECT_EQ(receivedStackCount, fdo->StackSize);
        EXPECT_EQ(received.MajorFunction, IRP_MJ_POWER);
        EXPECT_EQ(received.MinorFunction, c.minor);
        // A new power IRP carries this status until a driver changes it, and the upper device
        // passes it on untouched.
        EXPECT_EQ(receivedStatus, STATUS_NOT_SUPPORTED);
        if (c.minor == IRP_MN_WAIT_WAKE) {
            EXPECT_EQ(received.Parameters.WaitWake.PowerState, PowerSystemSleeping3);
        } else {
            EXPECT_EQ(received.Parameters.Power.Type, DevicePowerState);
            EXPECT_EQ(received.Parameters.Power.State.DeviceState, c.state.DeviceState);
        }
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.device, pdo);
        EXPECT_EQ(seen.minor, c.minor);
        // For wait-wake this compares the system state through the other union member.
        EXPECT_EQ(seen.state.DeviceState, c.state.DeviceState);
        EXPECT_EQ(seen.context, &seen);
        EXPECT_EQ(seen.status.Status, STATUS_SUCCESS);
        EXPECT_EQ(seen.outstandingIrps, 1u);  // freed after the callback
        EXPECT_EQ(sim::OutstandingIrps(), 0u);
        EXPECT_EQ(sim::ObjectReferences(fdo), 0);
    }
    std::vector<sim::PowerIrpRequest> requests = sim::PowerIrpRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].device, pdo);
    EXPECT_EQ(requests[2].minorFunction, IRP_MN_WAIT_WAKE);
    // The log keeps what PoRequestPowerIrp returned, not the STATUS_SUCCESS the IRP was completed
    // with.
    EXPECT_EQ(requests[2].status, STATUS_PENDING);
}

// Set-power and query-power reach a device without DO_POWER_PAGABLE at
// DISPATCH_LEVEL; wait-wake, and every request to a pageable device, at the
// caller's PASSIVE_LEVEL. Each device is judged by its own flag.
TEST_F(PowerCallsTest, SetAndQueryPowerReachADeviceThatIsNotPageableAtDispatchLevel)
{
    // Vectors rather than single values: comparing with a one-element list also proves that the
    // device was entered exactly once.
    std::vector<KIRQL> seenAtFdo;
    std::vector<KIRQL> seenAtPdo;
    PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        seenAtPdo.push_back(KeGetCurrentIrql());
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            seenAtFdo.push_back(KeGetCurrentIrql());
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(bottom, irp);
        },
        bottom);
    struct Case {
        UCHAR minor;
        bool topPageable;
        bool bottomPageable;
        KIRQL atTop;
        KIRQL atBottom;
    };
    // The third row is the mixed case: the pageable top is entered at PASSIVE_LEVEL, and the IRQL
    // is raised to DISPATCH_LEVEL only on the way to the device below it.
    const Case cases[] = {
        {IRP_MN_SET_POWER, false, false, DISPATCH_LEVEL, DISPATCH_LEVEL},
        {IRP_MN_QUERY_POWER, false, false, DISPATCH_LEVEL, DISPATCH_LEVEL},
        {IRP_MN_SET_POWER, true, false, PASSIVE_LEVEL, DISPATCH_LEVEL},
        {IRP_MN_SET_POWER, true, true, PASSIVE_LEVEL, PASSIVE_LEVEL},
        {IRP_MN_QUERY_POWER, true, true, PASSIVE_LEVEL, PASSIVE_LEVEL},
        {IRP_MN_WAIT_WAKE, false, false, PASSIVE_LEVEL, PASSIVE_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minor) + (c.topPageable ? " pageable" : " not pageable") + " over" +
                     (c.bottomPageable ? " pageable" : " not pageable"));
        // The devices are reused by every row, so the flag is cleared as well as set, and their
        // other flags are left as they are.
        top->Flags = c.topPageable ? (top->Flags | DO_POWER_PAGABLE) : (top->Flags & ~ULONG(DO_POWER_PAGABLE));
        bottom->Flags =
            c.bottomPageable ? (bottom->Flags | DO_POWER_PAGABLE) : (bottom->Flags & ~ULONG(DO_POWER_PAGABLE));
        seenAtFdo.clear();
        seenAtPdo.clear();
        RequestSeen seen;
        POWER_STATE state;
        state.DeviceState = PowerDeviceD2;
        ASSERT_EQ(PoRequestPowerIrp(top, c.minor, state, RecordRequestCompletion, &seen, nullptr), STATUS_PENDING);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seenAtFdo, std::vector<KIRQL>{c.atTop});
        EXPECT_EQ(seenAtPdo, std::vector<KIRQL>{c.atBottom});
        // Any raise made for the dispatch routines must be undone by the time the request returns.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST_F(PowerCallsTest, HeldWaitWakeReportsWhenItIsCompleted)
{
    keepWaitWake = true;
    RequestSeen seen;
    POWER_STATE s1;
    s1.SystemState = PowerSystemSleeping1;
    PIRP irp = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, s1, &RecordRequestCompletion, &seen, &irp),
              STATUS_PENDING);
    // The IRP has not been completed, so the pointer given to the requester is still valid and is
    // the one the driver holds.
    EXPECT_EQ(heldWaitWake, irp);
    EXPECT_EQ(seen.calls, 0);
    // Completes the IRP outside any dispatch routine, after the request has returned. Only now
    // does the callback run, with the status given here, and the IRP is freed.
    CompleteWith(heldWaitWake, STATUS_CANCELLED);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status.Status, STATUS_CANCELLED);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

TEST_F(PowerCallsTest, RequestRefusesOtherMinorsAndMissingIrps)
{
    RequestSeen seen;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PIRP irp = nullptr;
    // The minor code is refused before an IRP is handed out, so irp stays null and the callback is
    // not called.
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_POWER_SEQUENCE, d0, &RecordRequestCompletion, &seen,
                                &irp),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(irp, nullptr);
    // Armed just before the valid request, so the first IRP allocation that follows is the one
    // that fails.
    sim::FailNth(sim::Fault::AllocateIrp, 1);
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, &RecordRequestCompletion, &seen, &irp),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(irp, nullptr);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(sim::ObjectReferences(fdo), 0);  // the stack reference was given back

    std::vector<sim::PowerIrpRequest> requests = sim::PowerIrpRequests();
    // Refused and failed requests are logged too, in call order and with the status each one
    // returned.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].minorFunction, IRP_MN_POWER_SEQUENCE);
    EXPECT_EQ(requests[0].status, STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(requests[1].status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(PowerCallsTest, SetPowerStateReturnsThePreviousStateOfThatType)
{
    POWER_STATE d3, d0, s4;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    s4.SystemState = PowerSystemHibernate;
    // Nothing has been set yet, so the previous states show the defaults: D0 for the device and
    // working for the system.
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, d3).DeviceState, PowerDeviceD0);
    EXPECT_EQ(PoSetPowerState(fdo, SystemPowerState, s4).SystemState, PowerSystemWorking);
    // Returns D3 although a system state was set in between, because the two types are stored
    // separately.
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, d0).DeviceState, PowerDeviceD3);
    EXPECT_EQ(sim::RecordedPowerState(fdo, DevicePowerState).DeviceState, PowerDeviceD0);
    EXPECT_EQ(sim::RecordedPowerState(fdo, SystemPowerState).SystemState, PowerSystemHibernate);
    // Each device has its own.
    EXPECT_EQ(sim::RecordedPowerState(pdo, DevicePowerState).DeviceState, PowerDeviceD0);

    std::vector<sim::PowerStateCall> calls = sim::PowerStateCalls();
    // Only the three PoSetPowerState calls are logged; reading a recorded state adds no entry.
    // Each entry also keeps the state it replaced.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].device, fdo);
    EXPECT_EQ(calls[0].type, DevicePowerState);
    EXPECT_EQ(calls[0].state.DeviceState, PowerDeviceD3);
    EXPECT_EQ(calls[2].previous.DeviceState, PowerDeviceD3);
}

}  // namespace
}  // namespace sim::test
