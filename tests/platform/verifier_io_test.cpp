// Each rule of the I/O manager fires on a deliberately wrong call and stays
// silent on the right one.
#include "io_test_stack.h"
#include "simkernel/registry.h"

namespace sim::test {
namespace {

class VerifierIoTest;

// One row of the table below: a rule and a scenario that can break it. Scenarios are plain
// function pointers, so one that needs a further parameter gets a small wrapper.
struct RuleCase {
    const char* rule;
    // Runs the scenario; `wrong` makes the one fault the rule is about.
    void (*scenario)(VerifierIoTest& test, bool wrong);
};

// Lets GoogleTest print the rule's text for a parameter in place of its raw bytes.
std::ostream& operator<<(std::ostream& out, const RuleCase& c)
{
    return out << c.rule;
}

// The using-declarations make the fixture's helpers public here, so that the scenarios, which are
// free functions, can call them through their reference to the test.
class VerifierIoTest : public IoTest, public ::testing::WithParamInterface<RuleCase> {
public:
    using IoTest::MakeCompletingDevice;
    using IoTest::MakeDevice;
    using IoTest::MakeIrp;
    PDRIVER_OBJECT TestDriver() const { return driver; }
};

// ---------------------------------------------------------------------------
// Completion.

void CompleteTwice(VerifierIoTest& t, bool wrong)
{
    // Both completions happen inside the dispatch routine. The IRP's memory is still valid at the
    // second, because this scenario frees the IRP itself at the end.
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_SUCCESS);
        if (wrong) {
            CompleteWith(irp, STATUS_SUCCESS);
        }
        return STATUS_SUCCESS;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    EXPECT_EQ(originator.calls, 1);  // the second completion is ignored
    IoFreeIrp(irp);
}

void CompleteBuiltIrpTwice(VerifierIoTest& t, bool wrong)
{
    // The I/O manager frees a built IRP at its completion: a second one
    // meets an IRP that no longer exists.
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_SUCCESS);
        if (wrong) {
            // Passes nothing but the pointer. Setting a status first would write into an IRP that
            // is already freed.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        return STATUS_SUCCESS;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    // The event and status block are locals, which is enough because the device completes the
    // request before IoCallDriver returns.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    // No IoFreeIrp follows, unlike in the other scenarios: the IRP is gone once it has completed.
    IoCallDriver(device, irp);
}

void CompleteWithPending(VerifierIoTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        // STATUS_PENDING says that a request is not finished, so it is no valid final status; the
        // dispatch routine's own return value is correct in both runs.
        CompleteWith(irp, wrong ? STATUS_PENDING : STATUS_SUCCESS);
        return STATUS_SUCCESS;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    IoFreeIrp(irp);
}

// Only has to be a routine that can be set, since no one cancels the IRP in the scenario that uses
// it. It still keeps the contract: a cancel routine is entered with the cancel spin lock held and
// must release it at the IRQL saved in the IRP.
VOID NTAPI UnusedCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

void CompleteWithCancelRoutine(VerifierIoTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        // Both runs set a routine and the right one takes it out again, so the runs differ in what
        // the IRP holds at completion and in nothing else.
        IoSetCancelRoutine(irp, &UnusedCancel);
        if (!wrong) {
            IoSetCancelRoutine(irp, nullptr);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    // After the wrong run the routine is still set; it is cleared by hand so that the free meets
    // an ordinary IRP.
    irp->CancelRoutine = nullptr;
    IoFreeIrp(irp);
}

void CompletePastTop(VerifierIoTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    if (wrong) {
        // Must come before IoCallDriver, while the next stack location is still the originator's
        // to fill. Without the routine, completion climbs past the last location with nothing to
        // stop it.
        IoGetNextIrpStackLocation(irp)->CompletionRoutine = nullptr;  // nobody takes it back
    }
    IoCallDriver(device, irp);
    IoFreeIrp(irp);
}

void FreeWhileInUse(VerifierIoTest& t, bool wrong)
{
    PIRP held = nullptr;
    // The device keeps the IRP and returns pending, so it still owns the request when IoCallDriver
    // returns.
    PDEVICE_OBJECT device = t.MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    if (!wrong) {
        // The right run gets the IRP back by completing it; the wrong one goes straight to the
        // free while the device still holds it.
        CompleteWith(held, STATUS_SUCCESS);
    }
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Spin locks, IRQL and pending.

void CallHoldingSpinLock(VerifierIoTest& t, bool wrong)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    PIRP held = nullptr;
    // The lower device completes later, so that only the call is under the lock.
    PDEVICE_OBJECT lower = t.MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong](PDEVICE_OBJECT, PIRP irp) {
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);  // legal IRQL for the major sent
            // The stack location is prepared under the lock in both runs. They differ in whether
            // the release comes before or after IoCallDriver.
            IoCopyCurrentIrpStackLocationToNext(irp);
            if (!wrong) {
                KeReleaseSpinLock(&lock, irql);
            }
            NTSTATUS status = IoCallDriver(lower, irp);
            if (wrong) {
                KeReleaseSpinLock(&lock, irql);
            }
            // Returning the lower device's status unchanged, with no completion routine set, frees
            // this device from marking the IRP pending itself; the lower device's mark is enough.
            return status;
        },
        lower);
    CompletionProbe originator;
    // This major may arrive at DISPATCH_LEVEL, the IRQL that holding the spin lock brings, so the
    // wrong run breaks the lock rule and no rule about IRQL.
    PIRP irp = t.MakeIrp(upper, originator, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    IoCallDriver(upper, irp);
    // Completed once both dispatch routines are done and the lock is free. Completing inside the
    // lower device would run under the upper one's lock and break the completion rule too.
    CompleteWith(held, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

void CompleteHoldingSpinLock(VerifierIoTest& t, bool wrong)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The counterpart of the scenario above for IoCompleteRequest: completion routines of other
    // drivers would run under this driver's lock and could deadlock on it.
    PDEVICE_OBJECT device = t.MakeDevice([&, wrong](PDEVICE_OBJECT, PIRP irp) {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        if (!wrong) {
            KeReleaseSpinLock(&lock, irql);
        }
        CompleteWith(irp, STATUS_SUCCESS);
        if (wrong) {
            KeReleaseSpinLock(&lock, irql);
        }
        return STATUS_SUCCESS;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    IoFreeIrp(irp);
}

// Judged both ways round: completed before and after the dispatch returns.
void PendingWithoutMark(VerifierIoTest& t, bool wrong, bool completeFirst)
{
    PIRP held = nullptr;
    PDEVICE_OBJECT device = t.MakeDevice([&, wrong, completeFirst](PDEVICE_OBJECT, PIRP irp) {
        if (!wrong) {
            IoMarkIrpPending(irp);
        }
        held = irp;
        // In this order the IRP is already complete when STATUS_PENDING is returned, so the
        // missing mark shows only at the return. In the other order the status is known first and
        // the completion comes later, through `held`.
        if (completeFirst) {
            CompleteWith(irp, STATUS_SUCCESS);
        }
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    if (!completeFirst) {
        CompleteWith(held, STATUS_SUCCESS);
    }
    IoFreeIrp(irp);
}

// Fixes the order of completion so that the scenario fits the signature RuleCase asks for; the
// function after it does the same for the other order.
void PendingWithoutMarkCompletedInDispatch(VerifierIoTest& t, bool wrong)
{
    PendingWithoutMark(t, wrong, true);
}

void PendingWithoutMarkCompletedLater(VerifierIoTest& t, bool wrong)
{
    PendingWithoutMark(t, wrong, false);
}

void DispatchChangesIrql(VerifierIoTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Completing at DISPATCH_LEVEL is allowed, so both runs do it raised. What counts is the
        // IRQL at which the dispatch routine returns.
        CompleteWith(irp, STATUS_SUCCESS);
        if (!wrong) {
            KeLowerIrql(old);
        }
        return STATUS_SUCCESS;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    // Holds after the wrong run as well: the simulated kernel restores the IRQL that the routine
    // left raised.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // put back for the rest of the run
    IoFreeIrp(irp);
}

// The context points to the scenario's `wrong` flag; when it is set, the routine returns at
// DISPATCH_LEVEL. STATUS_SUCCESS lets completion go on up to the originator.
NTSTATUS NTAPI RaisingCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (!*static_cast<bool*>(context)) {
        KeLowerIrql(old);
    }
    return STATUS_SUCCESS;
}

void CompletionChangesIrql(VerifierIoTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            // Passing the address of a parameter works because the lower device completes at once,
            // so the routine has run before this scenario returns. The three TRUE values make it
            // run on success, error and cancel.
            IoSetCompletionRoutine(irp, &RaisingCompletion, &wrong, TRUE, TRUE, TRUE);
            return IoCallDriver(lower, irp);
        },
        lower);
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(upper, originator);
    IoCallDriver(upper, irp);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

void UnboundedRecursion(VerifierIoTest& t, bool wrong)
{
    // A device that forwards to itself: ten times, or without end.
    int depth = 0;
    // Declared before the lambda, which captures it by reference: the device's address is known
    // only after MakeDevice returns.
    PDEVICE_OBJECT self = nullptr;
    self = t.MakeDevice([&, wrong](PDEVICE_OBJECT, PIRP irp) {
        // In the right run the tenth entry completes the IRP. In the wrong run the first test
        // fails, so depth is not counted and only the call-depth limit ends the recursion.
        if (!wrong && ++depth == 10) {
            return CompleteWith(irp, STATUS_SUCCESS);
        }
        // Reuses the current stack location for the next call, so the recursion does not run out
        // of locations before it meets the depth limit.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(self, irp);
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(self, originator);
    NTSTATUS status = IoCallDriver(self, irp);
    if (wrong) {
        EXPECT_FALSE(NT_SUCCESS(status));  // the innermost call was refused
        // The refused call left the IRP uncompleted, so the scenario completes it here; the probe
        // then counts one completion in both runs.
        CompleteWith(irp, STATUS_SUCCESS);
    }
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Objects and cancel.

void DeleteWhileAttached(VerifierIoTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT upper = t.MakeCompletingDevice(STATUS_SUCCESS, lower);
    if (!wrong) {
        // Takes the lower device, the one being detached from, not the upper one.
        IoDetachDevice(lower);
    }
    IoDeleteDevice(upper);
    // Deleting the upper device has to undo the attachment even in the wrong run. Otherwise the
    // lower device would be deleted with a stale pointer to it.
    EXPECT_EQ(lower->AttachedDevice, nullptr);
    IoDeleteDevice(lower);
}

VOID NTAPI CancelKeepingLock(PDEVICE_OBJECT, PIRP irp);
// A file-level variable because a cancel routine receives no context of its own. The scenario sets
// it before it creates the device.
bool cancelKeepsLock;

// Called by IoCancelIrp with the cancel spin lock held. The right run releases the lock before
// completing, so that no completion routine runs under it; the wrong run returns with the lock
// still taken.
VOID NTAPI CancelKeepingLock(PDEVICE_OBJECT, PIRP irp)
{
    if (!cancelKeepsLock) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
    }
    CompleteWith(irp, STATUS_CANCELLED);
}

void CancelRoutineKeepsLock(VerifierIoTest& t, bool wrong)
{
    cancelKeepsLock = wrong;
    PDEVICE_OBJECT device = t.MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        // The mark comes before the cancel routine is set: from then on a cancel may complete the
        // IRP, and it must not be touched any more.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, &CancelKeepingLock);
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    // TRUE means that a cancel routine was found and called. It completes the IRP before
    // IoCancelIrp returns, so the IRP can be freed below.
    EXPECT_TRUE(IoCancelIrp(irp));
    // The routine that keeps the lock also leaves the IRQL raised; the next scenario relies on
    // both being put back.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// A loaded driver: what it owes for power IRPs and what it must clean up.

struct LoadedDriverPlan {
    PDEVICE_OBJECT pdo = nullptr;  // the test device below the driver's device
    int startNexts = 1;            // PoStartNextPowerIrp calls per power IRP
    bool keepWaitWake = false;     // complete wait-wake IRPs instead of passing them down
    // Each flag makes LoadedUnload skip one release, which gives one leak for each rule.
    bool leaveDevice = false, leaveIrp = false, leavePool = false, leaveHandle = false;
    // From here on the fields are filled by LoadedEntry. They outlive the driver, so a scenario
    // can release afterwards what the unload left behind.
    PDEVICE_OBJECT device = nullptr;
    PIRP irp = nullptr;
    PVOID pool = nullptr;
    HANDLE handle = nullptr;
};
// Shared by the driver's entry points and the scenarios, because the kernel's signatures leave no
// room for a context. Each load overwrites it.
LoadedDriverPlan plan;

// The number of PoStartNextPowerIrp calls is read from the plan for each IRP, so a scenario can
// change it while the driver is loaded.
NTSTATUS NTAPI LoadedPower(PDEVICE_OBJECT, PIRP irp)
{
    // These calls must come before the skip below, while the current stack location is still this
    // driver's own.
    for (int i = 0; i < plan.startNexts; ++i) {
        PoStartNextPowerIrp(irp);
    }
    if (plan.keepWaitWake && IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_WAIT_WAKE) {
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(plan.pdo, irp);
}

// Releases what LoadedEntry acquired, except what the plan says to leave. The device is detached
// before it is deleted, or the rule about attached devices would fire too.
VOID NTAPI LoadedUnload(PDRIVER_OBJECT)
{
    if (!plan.leaveDevice) {
        IoDetachDevice(plan.pdo);
        IoDeleteDevice(plan.device);
    }
    if (!plan.leaveIrp) {
        IoFreeIrp(plan.irp);
    }
    if (!plan.leavePool) {
        ExFreePoolWithTag(plan.pool, 0);
    }
    if (!plan.leaveHandle) {
        ZwClose(plan.handle);
    }
}

// Acquires one object of each kind the unload rules watch: a device, an IRP, a pool block and a
// registry handle. The results are checked with EXPECT, since an ASSERT cannot return from a
// function that yields a status.
NTSTATUS NTAPI LoadedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_POWER] = &LoadedPower;
    driver->DriverUnload = &LoadedUnload;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &plan.device);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Attaching above the PDO makes power IRPs sent to that stack enter at this driver's device
    // and reach LoadedPower first.
    EXPECT_NE(IoAttachDeviceToDeviceStack(plan.device, plan.pdo), nullptr);
    plan.irp = IoAllocateIrp(1, FALSE);
    plan.pool = ExAllocatePoolWithTag(NonPagedPool, 16, sim::MakeTag("Test"));
    EXPECT_EQ(IoOpenDeviceRegistryKey(plan.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &plan.handle),
              STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT LoadPlannedDriver(VerifierIoTest& t, LoadedDriverPlan newPlan)
{
    // The copy must precede the load, because LoadedEntry reads plan.pdo and stores its objects
    // here. It also clears the pointers of the run before.
    plan = newPlan;
    plan.pdo = t.MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        // The device below does its own part for power IRPs, so a wrong count can come only from
        // the loaded driver.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    // Done before the load because LoadedEntry opens the device's registry key, which takes a
    // physical device object.
    sim::DeclarePdo(plan.pdo);
    PDRIVER_OBJECT loaded = sim::LoadDriver(&LoadedEntry, u"\\Registry\\Machine\\Services\\Planned");
    EXPECT_NE(loaded, nullptr);
    return loaded;
}

VOID NTAPI IgnorePowerCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}

// wrongCount applies to the wrong run alone: 0 for a missing call, 2 for one too many. The right
// run makes exactly one.
void PowerStartNextCount(VerifierIoTest& t, bool wrong, int wrongCount)
{
    LoadedDriverPlan p;
    p.startNexts = wrong ? wrongCount : 1;
    PDRIVER_OBJECT loaded = LoadPlannedDriver(t, p);
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    // STATUS_PENDING is the success value of PoRequestPowerIrp and says that the IRP was sent.
    EXPECT_EQ(PoRequestPowerIrp(plan.pdo, IRP_MN_SET_POWER, d2, &IgnorePowerCompletion, nullptr,
                                nullptr),
              STATUS_PENDING);
    if (!wrong) {
        // A wait-wake IRP may end without one where it is completed: a bus
        // driver's children keep theirs pending.
        plan.startNexts = 0;
        // Changes the live plan, not the local copy p: LoadedPower reads it again for the next
        // IRP, which it completes itself without the call.
        plan.keepWaitWake = true;
        POWER_STATE s3;
        s3.SystemState = PowerSystemSleeping3;
        EXPECT_EQ(PoRequestPowerIrp(plan.pdo, IRP_MN_WAIT_WAKE, s3, &IgnorePowerCompletion,
                                    nullptr, nullptr),
                  STATUS_PENDING);
    }
    sim::UnloadDriver(loaded);
}

void PowerWithoutStartNext(VerifierIoTest& t, bool wrong)
{
    PowerStartNextCount(t, wrong, 0);
}

void PowerWithTwoStartNexts(VerifierIoTest& t, bool wrong)
{
    PowerStartNextCount(t, wrong, 2);
}

// A device that passes a wait-wake IRP down owes its PoStartNextPowerIrp.
void WaitWakePassedDownWithoutStartNext(VerifierIoTest& t, bool wrong)
{
    // keepWaitWake stays false, so the IRP goes on to the device below. With the same count of
    // zero as the allowed case in PowerStartNextCount, only the passing down makes it wrong.
    LoadedDriverPlan p;
    p.startNexts = wrong ? 0 : 1;
    PDRIVER_OBJECT loaded = LoadPlannedDriver(t, p);
    POWER_STATE s3;
    s3.SystemState = PowerSystemSleeping3;
    EXPECT_EQ(PoRequestPowerIrp(plan.pdo, IRP_MN_WAIT_WAKE, s3, &IgnorePowerCompletion, nullptr, nullptr),
              STATUS_PENDING);
    sim::UnloadDriver(loaded);
}

void UnloadLeavingDevice(VerifierIoTest& t, bool wrong)
{
    LoadedDriverPlan p;
    p.leaveDevice = wrong;
    PDRIVER_OBJECT loaded = LoadPlannedDriver(t, p);
    sim::UnloadDriver(loaded);
    // Released by hand after the unload has reported the leak, so that the objects are not still
    // alive when the machine ends. The three scenarios that follow do the same for their objects.
    if (wrong) {
        IoDetachDevice(plan.pdo);
        IoDeleteDevice(plan.device);
    }
}

void UnloadLeavingIrp(VerifierIoTest& t, bool wrong)
{
    LoadedDriverPlan p;
    p.leaveIrp = wrong;
    // The temporary plan is copied into the global one, so plan.irp still holds the IRP after the
    // driver is gone.
    sim::UnloadDriver(LoadPlannedDriver(t, p));
    if (wrong) {
        IoFreeIrp(plan.irp);
    }
}

void UnloadLeavingPool(VerifierIoTest& t, bool wrong)
{
    LoadedDriverPlan p;
    p.leavePool = wrong;
    sim::UnloadDriver(LoadPlannedDriver(t, p));
    if (wrong) {
        ExFreePoolWithTag(plan.pool, 0);
    }
}

void UnloadLeavingHandle(VerifierIoTest& t, bool wrong)
{
    LoadedDriverPlan p;
    p.leaveHandle = wrong;
    // The device, the IRP and the pool block are released as usual, so the open registry key is
    // the one thing left.
    sim::UnloadDriver(LoadPlannedDriver(t, p));
    if (wrong) {
        ZwClose(plan.handle);
    }
}

// A rule may appear more than once, with a different way of breaking it each time:
// PendingNotMarked has both orders of completion, PowerIrpStartNext has no call, two calls and the
// passed-down wait-wake.
const RuleCase kRuleCases[] = {
    {rule::IrpCompletedTwice, &CompleteTwice},
    {rule::IrpCompletedTwice, &CompleteBuiltIrpTwice},
    {rule::IrpCompletedWithPending, &CompleteWithPending},
    {rule::IrpCompletedWithCancelRoutine, &CompleteWithCancelRoutine},
    {rule::IrpCompletedPastTop, &CompletePastTop},
    {rule::IrpFreedWhileInUse, &FreeWhileInUse},
    {rule::CallWithSpinLockHeld, &CallHoldingSpinLock},
    {rule::CompleteWithSpinLockHeld, &CompleteHoldingSpinLock},
    {rule::PendingNotMarked, &PendingWithoutMarkCompletedInDispatch},
    {rule::PendingNotMarked, &PendingWithoutMarkCompletedLater},
    {rule::IrqlChangedByDispatch, &DispatchChangesIrql},
    {rule::IrqlChangedByCompletion, &CompletionChangesIrql},
    {rule::CallDepth, &UnboundedRecursion},
    {rule::DeviceDeletedWhileAttached, &DeleteWhileAttached},
    {rule::CancelSpinLockKept, &CancelRoutineKeepsLock},
    {rule::PowerIrpStartNext, &PowerWithoutStartNext},
    {rule::PowerIrpStartNext, &PowerWithTwoStartNexts},
    {rule::PowerIrpStartNext, &WaitWakePassedDownWithoutStartNext},
    {rule::DeviceObjectLeak, &UnloadLeavingDevice},
    {rule::IrpLeak, &UnloadLeavingIrp},
    {rule::PoolLeak, &UnloadLeavingPool},
    {rule::HandleLeak, &UnloadLeavingHandle},
};

// The right run comes first, on a machine with no findings yet, and must leave none. Whatever the
// rule reports afterwards can then come only from the wrong run.
TEST_P(VerifierIoTest, FiresOnTheWrongCallOnly)
{
    GetParam().scenario(*this, false);
    ExpectNoFindings();
    GetParam().scenario(*this, true);
    ExpectFinding(GetParam().rule);
}

INSTANTIATE_TEST_SUITE_P(Rules, VerifierIoTest, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores. The index separates cases that share a rule, and other
                             // characters of the rule's text become '_'.
                             std::string name = std::to_string(info.index) + "_";
                             for (const char* c = info.param.rule; *c; ++c) {
                                 // The cast matters because std::isalnum is undefined for negative
                                 // values other than EOF, which a plain char can hold.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// What a machine reports when it ends with objects still alive.

class ShutdownLeaksTest : public KernelTest {};

TEST_F(ShutdownLeaksTest, ShutdownReportsWhatIsStillAlive)
{
    PDRIVER_OBJECT driver = sim::CreateDriverObject(u"\\Driver\\Leaky");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(1, FALSE);
    static char buffer[32];
    // An MDL is allocated from pool, which is why it is expected below as a pool leak.
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    ASSERT_NE(irp, nullptr);
    ASSERT_NE(mdl, nullptr);

    sim::Shutdown();
    // Taken between the shutdown that produces the findings and the new boot, so that they belong
    // to this test and not to the machine the fixture shuts down.
    std::vector<sim::Finding> findings = sim::TakeFindings();
    sim::Boot(MachineOptions());  // for the fixture's own shutdown

    struct Expected {
        const char* rule;
        const void* object;
    };
    // The pointers are compared as addresses only; the objects belong to the machine that has
    // ended.
    const Expected expected[] = {{rule::DeviceObjectLeak, device},
                                 {rule::IrpLeak, irp},
                                 {rule::PoolLeak, mdl}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.rule);
        int matches = 0;
        for (const sim::Finding& finding : findings) {
            // Adds 1 for each finding where both rule and object agree, so a leak reported twice
            // fails like one not reported.
            matches += finding.rule == e.rule && finding.object == e.object;
        }
        EXPECT_EQ(matches, 1);
    }
    // With one match for each expected entry, equal sizes prove that nothing else was reported.
    EXPECT_EQ(findings.size(), std::size(expected));
}

}  // namespace
}  // namespace sim::test
