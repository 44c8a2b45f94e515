// The checks of the documented WDM rules that the verifier reports under the
// rule's own name: each fires on a deliberately wrong call, names the rule,
// and stays silent on the right call.
#include "io_test_stack.h"
#include "simkernel/registry.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>

namespace sim::test {
namespace {

// Small device stacks are built in which a single step is right or wrong, and the verifier's
// findings are read back. A row of kWdmCases ties a documented name and a simulator rule to a
// scenario function. The parameterised test runs that function with `wrong` false, expects
// silence, runs it again with `wrong` true and looks for the matching finding. Both runs share one
// machine, so a scenario must clean up after itself, the wrong run included. The table tests at
// the end vary the request, status, IRQL or pool type for one rule at a time.
class WdmRuleTest;

struct WdmCase {
    const char* documented;  // the documented rule the finding must name
    const char* rule;        // the simulator's own rule
    const char* variant;     // tells apart cases of the same rule, or ""
    // Called twice, first with `wrong` false and then true. It gets the fixture by reference
    // because it is a free function.
    void (*scenario)(WdmRuleTest& test, bool wrong);
};

// GoogleTest uses this to print the parameter, which otherwise would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const WdmCase& c)
{
    return out << c.documented;
}

// The using-declarations and TestDriver give the free scenario functions access to the fixture's
// helpers and its driver object.
class WdmRuleTest : public IoTest, public ::testing::WithParamInterface<WdmCase> {
public:
    using IoTest::MakeCompletingDevice;
    using IoTest::MakeDevice;
    using IoTest::MakeIrp;
    PDRIVER_OBJECT TestDriver() const { return driver; }
};

// Sends an originator's IRP to `device` and frees it once it came back.
void SendAndFree(WdmRuleTest& t, PDEVICE_OBJECT device, UCHAR major = IRP_MJ_PNP, UCHAR minor = 0)
{
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator, major, minor);
    IoCallDriver(device, irp);
    // Requires the IRP to be back before IoCallDriver returns, because it is freed next. Scenarios
    // that hold it longer send it by hand.
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// A dispatch routine's return.

void MarkedThenSucceeded(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        // Marking promises a return of STATUS_PENDING, yet the routine returns STATUS_SUCCESS.
        if (wrong) {
            IoMarkIrpPending(irp);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    SendAndFree(t, device);
}

void MarkedThenFailedLater(WdmRuleTest& t, bool wrong)
{
    // The driver's own fault of old: marked, then refused with another status.
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        // Both runs mark the IRP and complete it as busy. Having marked it, the routine must
        // return STATUS_PENDING even though the completion is already done.
        IoMarkIrpPending(irp);
        CompleteWith(irp, STATUS_DEVICE_BUSY);
        return wrong ? STATUS_DEVICE_BUSY : STATUS_PENDING;
    });
    SendAndFree(t, device);
}

void ReturnedWithoutCompleting(WdmRuleTest& t, bool wrong)
{
    // Captured by reference so that the scenario can finish the IRP after the dispatch routine has
    // returned.
    PIRP held = nullptr;
    PDEVICE_OBJECT device = t.MakeDevice([&, wrong](PDEVICE_OBJECT, PIRP irp) {
        if (!wrong) {
            return CompleteWith(irp, STATUS_SUCCESS);
        }
        held = irp;
        return STATUS_SUCCESS;  // kept, and completed only after the return
    });
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(device, originator);
    IoCallDriver(device, irp);
    // The kept IRP must still be completed before it can be freed. In the right run `held` stays
    // null and nothing is completed twice.
    if (held) {
        CompleteWith(held, STATUS_SUCCESS);
    }
    IoFreeIrp(irp);
}

void ReturnUnlikeIoStatus(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_SUCCESS);
        // The IRP carries STATUS_SUCCESS both times; the wrong run tells the caller something
        // else.
        return wrong ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    });
    SendAndFree(t, device);
}

void LowerReturnNotPassedUp(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_NO_SUCH_DEVICE);
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong](PDEVICE_OBJECT, PIRP irp) {
            NTSTATUS status = PassDown(lower, irp);
            // PassDown gives STATUS_NO_SUCH_DEVICE, the lower device's answer, and the wrong run
            // hides it behind STATUS_SUCCESS.
            return wrong ? STATUS_SUCCESS : status;
        },
        lower);
    SendAndFree(t, upper);
}

// ---------------------------------------------------------------------------
// The status a driver completes with.

// Forwards with a routine that takes the IRP back, then completes it itself
// with STATUS_SUCCESS (`succeed`) or with what came up.
PDEVICE_OBJECT WaitingForwarder(WdmRuleTest& t, PDEVICE_OBJECT lower, bool succeed)
{
    // Static because the dispatch lambda outlives this function and hands the probe's address to
    // the completion. It is reset for each IRP, so one forwarder's use does not leak into the
    // next.
    static CompletionProbe keep;
    return t.MakeDevice(
        [lower, succeed](PDEVICE_OBJECT, PIRP irp) {
            keep = CompletionProbe{};
            // Stops the completion at this driver. Without it the IRP would go on to the
            // originator, and the completion below would be a second one.
            keep.result = STATUS_MORE_PROCESSING_REQUIRED;
            PassDown(lower, irp, &keep);  // the lower driver completes at once
            return CompleteWith(irp, succeed ? STATUS_SUCCESS : irp->IoStatus.Status);
        },
        lower);
}

void SuccessAfterLowerFailed(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_UNSUCCESSFUL);
    // `wrong` becomes `succeed`: the lower STATUS_UNSUCCESSFUL is either replaced by success or
    // passed on as it came.
    PDEVICE_OBJECT upper = WaitingForwarder(t, lower, wrong);
    SendAndFree(t, upper, IRP_MJ_PNP, IRP_MN_START_DEVICE);
}

void CompletedWithPendingStatus(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeDevice([wrong](PDEVICE_OBJECT, PIRP irp) {
        // Sets the status and completes by hand so that the return value stays STATUS_SUCCESS in
        // both runs.
        irp->IoStatus.Status = wrong ? STATUS_PENDING : STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    SendAndFree(t, device);
}

void RemoveFailed(WdmRuleTest& t, bool wrong)
{
    // The remove is completed directly by the one device there is, so the busy status is this
    // driver's own and not one from below.
    PDEVICE_OBJECT device = t.MakeCompletingDevice(wrong ? STATUS_DEVICE_BUSY : STATUS_SUCCESS);
    SendAndFree(t, device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
}

// ---------------------------------------------------------------------------
// Sending.

void PnpSentAtDispatchLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong](PDEVICE_OBJECT, PIRP irp) {
            // Raised around the send alone. The IRP is a PnP one by SendAndFree's default, and the
            // level is restored before the routine returns.
            KIRQL old = PASSIVE_LEVEL;
            if (wrong) {
                KeRaiseIrql(DISPATCH_LEVEL, &old);
            }
            NTSTATUS status = PassDown(lower, irp);
            if (wrong) {
                KeLowerIrql(old);
            }
            return status;
        },
        lower);
    SendAndFree(t, upper);
}

void AllocatedIrpSentAtDispatchLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    CompletionProbe originator;
    // Here the originator is the sender at fault, so the send is made by hand at the raised level
    // and no forwarding driver is involved. APC_LEVEL is still legal.
    PIRP irp = t.MakeIrp(device, originator, IRP_MJ_SYSTEM_CONTROL);
    KIRQL old;
    KeRaiseIrql(wrong ? DISPATCH_LEVEL : APC_LEVEL, &old);
    IoCallDriver(device, irp);
    KeLowerIrql(old);
    IoFreeIrp(irp);
}

// Releases the cancel spin lock with which a cancel routine is entered. The scenario below does
// not cancel the IRP; it just needs a routine that is set.
VOID NTAPI ReleasingCancel(PDEVICE_OBJECT, PIRP cancelled)
{
    IoReleaseCancelSpinLock(cancelled->CancelIrql);
}

void SentWithCancelRoutine(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, nullptr);  // so that the completion is clean either way
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong](PDEVICE_OBJECT, PIRP irp) {
            IoSetCancelRoutine(irp, &ReleasingCancel);
            // The right run clears the routine before the IRP leaves this driver; the wrong one
            // passes it down still set.
            if (!wrong) {
                IoSetCancelRoutine(irp, nullptr);
            }
            return PassDown(lower, irp);
        },
        lower);
    SendAndFree(t, upper);
}

// A dispatch routine that builds a request for `lower`, which keeps it
// pending; the right routine waits for it, the wrong one returns first.
void BuiltRequestNotAwaited(WdmRuleTest& t, bool wrong, bool fsd)
{
    // Filled by the lower device and read by both the upper routine and the end of the scenario,
    // whichever completes the built request.
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = t.MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // Static because the wrong run completes the built request after the dispatch routine has
    // returned, and that completion still writes the event and the status block.
    static KEVENT event;
    static IO_STATUS_BLOCK iosb;
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong, fsd](PDEVICE_OBJECT, PIRP irp) {
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            PIRP built = fsd ? IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr,
                                                            &event, &iosb)
                             : IoBuildDeviceIoControlRequest(0x220003, lower, nullptr, 0, nullptr, 0,
                                                             TRUE, &event, &iosb);
            if (fsd) {
                // The builder takes a major function only, so the PnP minor is set in the location
                // that the lower device will see.
                IoGetNextIrpStackLocation(built)->MinorFunction = IRP_MN_QUERY_ID;
            }
            EXPECT_EQ(IoCallDriver(lower, built), STATUS_PENDING);
            if (!wrong) {
                // Completing the held request is what sets the event, so it has to come before the
                // untimed wait. Clearing `held` keeps the end of the scenario from completing the
                // request again.
                CompleteWith(held, STATUS_SUCCESS);
                held = nullptr;
                EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                          STATUS_SUCCESS);
            }
            return CompleteWith(irp, STATUS_SUCCESS);
        },
        lower);
    SendAndFree(t, upper, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // The wrong run's request is finished here, after the finding, so that it does not stay
    // outstanding on the machine.
    if (held) {
        CompleteWith(held, STATUS_SUCCESS);
    }
}

void BuiltControlRequestNotAwaited(WdmRuleTest& t, bool wrong)
{
    BuiltRequestNotAwaited(t, wrong, false);
}

void BuiltFsdRequestNotAwaited(WdmRuleTest& t, bool wrong)
{
    BuiltRequestNotAwaited(t, wrong, true);
}

// ---------------------------------------------------------------------------
// IRQL of single routines.

// Runs `body` at `irql` and comes back to PASSIVE_LEVEL.
template <typename Body>
void AtIrql(KIRQL irql, Body body)
{
    // The body runs at the raised level and must leave it as it found it. For PASSIVE_LEVEL both
    // IRQL calls are left out, so callers are expected to be at PASSIVE_LEVEL already.
    KIRQL old = PASSIVE_LEVEL;
    if (irql != PASSIVE_LEVEL) {
        KeRaiseIrql(irql, &old);
    }
    body();
    if (irql != PASSIVE_LEVEL) {
        KeLowerIrql(old);
    }
}

void SetEventWithWaitAtDispatch(WdmRuleTest&, bool wrong)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The level is the same in both runs. The last argument makes the difference: TRUE announces a
    // wait to follow, and that is not allowed at DISPATCH_LEVEL.
    AtIrql(DISPATCH_LEVEL, [&] { KeSetEvent(&event, IO_NO_INCREMENT, wrong ? TRUE : FALSE); });
}

void ClearEventAboveDispatch(WdmRuleTest&, bool wrong)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    // DISPATCH_LEVEL is the highest legal level for the call, so the right run tests the limit
    // itself.
    AtIrql(wrong ? HIGH_LEVEL : DISPATCH_LEVEL, [&] { KeClearEvent(&event); });
}

void ReleaseMutexWithWaitAtDispatch(WdmRuleTest&, bool wrong)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The mutex must be owned before it can be released, and this wait has to happen before the
    // level is raised.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Both releases pass TRUE for the wait, so APC_LEVEL is the limit, not DISPATCH_LEVEL.
    AtIrql(wrong ? DISPATCH_LEVEL : APC_LEVEL, [&] { KeReleaseMutex(&mutex, TRUE); });
}

void BuildControlRequestAtDispatch(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = nullptr;
    AtIrql(wrong ? DISPATCH_LEVEL : APC_LEVEL, [&] {
        irp = IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE, &event,
                                            &iosb);
    });
    ASSERT_NE(irp, nullptr);
    // Sent so that completion releases the built IRP. By now the level is back to PASSIVE_LEVEL,
    // which leaves the building as the one call under test.
    IoCallDriver(device, irp);
}

void CreateDeviceAtApcLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = nullptr;
    AtIrql(wrong ? APC_LEVEL : PASSIVE_LEVEL, [&] {
        // Success is expected at APC_LEVEL too: the verifier records the call and lets it go
        // through. The device is then deleted outside the raised section.
        EXPECT_EQ(IoCreateDevice(t.TestDriver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
    });
    IoDeleteDevice(device);
}

void DeleteDeviceAtDispatch(WdmRuleTest& t, bool wrong)
{
    // APC_LEVEL is legal; DISPATCH_LEVEL is not.
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    AtIrql(wrong ? DISPATCH_LEVEL : APC_LEVEL, [&] { IoDeleteDevice(device); });
}

void DetachDeviceAtApcLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    // Puts a second device on `lower`, because IoDetachDevice takes the lower device and separates
    // what is attached above it.
    t.MakeCompletingDevice(STATUS_SUCCESS, lower);
    AtIrql(wrong ? APC_LEVEL : PASSIVE_LEVEL, [&] { IoDetachDevice(lower); });
}

void AllocateAboveDispatch(WdmRuleTest&, bool wrong)
{
    void* block = nullptr;
    AtIrql(wrong ? HIGH_LEVEL : DISPATCH_LEVEL,
           [&] { block = ExAllocatePoolWithTag(NonPagedPool, 8, sim::MakeTag("Wdm1")); });
    // Freed after the level is lowered again, so that the free cannot break a rule of its own.
    // This relies on the allocation having succeeded at HIGH_LEVEL as well.
    ExFreePoolWithTag(block, 0);
}

void AcquireSpinLockAboveDispatch(WdmRuleTest&, bool wrong)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The acquire moves to DISPATCH_LEVEL and the release returns to the saved level. From
    // APC_LEVEL that is a raise; from HIGH_LEVEL it would be a lowering.
    AtIrql(wrong ? HIGH_LEVEL : APC_LEVEL, [&] {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        KeReleaseSpinLock(&lock, irql);
    });
}

void ZeroSizeAllocation(WdmRuleTest&, bool wrong)
{
    // One byte is the smallest legal request. The block is freed in both runs, so a zero-sized one
    // must be a real block too.
    void* block = ExAllocatePoolWithTag(NonPagedPool, wrong ? 0 : 1, sim::MakeTag("Wdm0"));
    ExFreePoolWithTag(block, 0);
}

void PagedPoolFreedAtDispatch(WdmRuleTest&, bool wrong)
{
    void* block = ExAllocatePoolWithTag(PagedPool, 8, sim::MakeTag("WdmP"));
    // The allocation is made at PASSIVE_LEVEL in both runs, so the level of the free is all that
    // is judged.
    AtIrql(wrong ? DISPATCH_LEVEL : APC_LEVEL, [&] { ExFreePoolWithTag(block, 0); });
}

VOID NTAPI IgnoreRequestCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}

// A caller may ask PoRequestPowerIrp for the IRP it creates. The wrong run does so for a
// set-power; the right one passes null for that argument.
void RequestedPowerIrpKept(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT target = t.MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        // The requested power IRP arrives here, and the next one must be let through before it is
        // completed.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    PDEVICE_OBJECT requester = t.MakeDevice([&, wrong](PDEVICE_OBJECT, PIRP irp) {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PIRP requested = nullptr;
        EXPECT_EQ(PoRequestPowerIrp(target, IRP_MN_SET_POWER, d0, &IgnoreRequestCompletion, nullptr,
                                    wrong ? &requested : nullptr),
                  STATUS_PENDING);
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    SendAndFree(t, requester, IRP_MJ_INTERNAL_DEVICE_CONTROL);
}

// File-level, like the flag below, because MarkingCompletion is a plain function that is
// registered with a null context.
KEVENT completionEvent;
bool completionSignals = false;

NTSTATUS NTAPI MarkingCompletion(PDEVICE_OBJECT, PIRP completed, PVOID)
{
    // A routine that lets the completion go on has to hand the pending mark up to the next
    // location itself. This is right in both runs; the signal below is what must not come with it.
    if (completed->PendingReturned) {
        IoMarkIrpPending(completed);
    }
    if (completionSignals) {
        KeSetEvent(&completionEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_SUCCESS;
}

// A completion routine that marks the IRP pending must not also set an event
// for a waiter: the waiter would go on with an IRP still on its way up.
void CompletionMarksAndSignals(WdmRuleTest& t, bool wrong)
{
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = t.MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    // Set anew for each run, since the flag and the event survive from the right run into the
    // wrong one.
    completionSignals = wrong;
    KeInitializeEvent(&completionEvent, NotificationEvent, FALSE);
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, &MarkingCompletion, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(lower, irp);
        },
        lower);
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(upper, originator, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // The upper routine returns the lower STATUS_PENDING. The completion that follows therefore
    // finds PendingReturned set and reaches the marking branch.
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    CompleteWith(held, STATUS_SUCCESS);
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(irp);
}

// The event of a built request is the I/O manager's to set.
void BuiltRequestEventSetByDriver(WdmRuleTest& t, bool wrong)
{
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = t.MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong](PDEVICE_OBJECT, PIRP irp) {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb;
            PIRP built = IoBuildDeviceIoControlRequest(0x220003, lower, nullptr, 0, nullptr, 0, TRUE,
                                                       &event, &iosb);
            EXPECT_EQ(IoCallDriver(lower, built), STATUS_PENDING);
            if (wrong) {
                // The wrong run sets the event while the request is still outstanding, which would
                // release a waiter too early.
                KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            }
            // Completed in both runs before the wait and the return, because the event and the
            // status block live in this routine's frame.
            CompleteWith(held, STATUS_SUCCESS);
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
            return CompleteWith(irp, STATUS_SUCCESS);
        },
        lower);
    SendAndFree(t, upper, IRP_MJ_INTERNAL_DEVICE_CONTROL);
}

// ---------------------------------------------------------------------------
// Objects and IRPs handled by the wrong party.

void AttachToUnknownTarget(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT upper = nullptr;
    // Created without a place in any stack, so the attach below is its first.
    ASSERT_EQ(IoCreateDevice(t.TestDriver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper),
              STATUS_SUCCESS);
    // Memory that is no device object but is large and aligned enough to be addressed as one. It
    // is static so that the pointer stays valid.
    alignas(16) static char notADevice[512];
    PDEVICE_OBJECT target = wrong ? reinterpret_cast<PDEVICE_OBJECT>(notADevice) : lower;
    // The attach must be refused for the false target, with null as its result, and must succeed
    // for the real one.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, target) != nullptr, !wrong);
}

void AttachTwice(WdmRuleTest& t, bool wrong)
{
    // AddDevice attaches the device object it has just created, once.
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT other = t.MakeCompletingDevice(STATUS_SUCCESS);
    // Already attached to `lower` when it is made, so one further attach is one too many, even to
    // a different and valid target.
    PDEVICE_OBJECT upper = t.MakeCompletingDevice(STATUS_SUCCESS, lower);
    if (wrong) {
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, other), nullptr);
    }
}

// An IRP from either builder is released by its completion. The right run therefore sends it and
// does not touch it again, while the wrong run frees it unsent.
void FreeOfABuiltIrp(WdmRuleTest& t, bool wrong, bool fsd)
{
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = fsd ? IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr,
                                                  &event, &iosb)
                   : IoBuildDeviceIoControlRequest(0x220003, device, nullptr, 0, nullptr, 0, TRUE,
                                                   &event, &iosb);
    ASSERT_NE(irp, nullptr);
    if (wrong) {
        IoFreeIrp(irp);  // the I/O manager's to free
    } else {
        IoCallDriver(device, irp);
    }
}

void FreeOfABuiltControlIrp(WdmRuleTest& t, bool wrong)
{
    FreeOfABuiltIrp(t, wrong, false);
}

void FreeOfABuiltFsdIrp(WdmRuleTest& t, bool wrong)
{
    FreeOfABuiltIrp(t, wrong, true);
}

void AllocatorCompletesItsOwnIrp(WdmRuleTest&, bool wrong)
{
    // Never sent, the IRP has no driver's stack location as its current one, so completing it runs
    // past the top of its two locations. The IoFreeIrp that follows is the legal end in both runs.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    if (wrong) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // never sent: it is freed, not completed
    }
    IoFreeIrp(irp);
}

void RegistryCloseAtApcLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT pdo = t.MakeCompletingDevice(STATUS_SUCCESS);
    // IoOpenDeviceRegistryKey requires a physical device object, so the device is declared as one
    // first.
    sim::DeclarePdo(pdo);
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    // The key was opened at PASSIVE_LEVEL above, so that the close is the only call made at the
    // raised level.
    AtIrql(wrong ? APC_LEVEL : PASSIVE_LEVEL, [&] { ZwClose(key); });
}

void RegistryOpenAtApcLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT pdo = t.MakeCompletingDevice(STATUS_SUCCESS);
    sim::DeclarePdo(pdo);
    HANDLE key = nullptr;
    // The mirror of the scenario above: here the open is raised and the close is not. The open
    // still yields a usable handle at APC_LEVEL.
    AtIrql(wrong ? APC_LEVEL : PASSIVE_LEVEL,
           [&] { EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS); });
    ZwClose(key);
}

void ErrorLogEntryAboveDispatch(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    PVOID entry = IoAllocateErrorLogEntry(device, UCHAR(sizeof(IO_ERROR_LOG_PACKET)));
    ASSERT_NE(entry, nullptr);
    // Writing the entry also gives it back to the system, so there is no separate free.
    AtIrql(wrong ? HIGH_LEVEL : DISPATCH_LEVEL, [&] { IoWriteErrorLogEntry(entry); });
}

void FsdIrpSentAtDispatchLevel(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT device = t.MakeCompletingDevice(STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &event,
                                            &iosb);
    ASSERT_NE(irp, nullptr);
    // The synchronous request is built at PASSIVE_LEVEL and just its sending is raised. The
    // completion releases it, so it is not touched afterwards.
    AtIrql(wrong ? DISPATCH_LEVEL : APC_LEVEL, [&] { IoCallDriver(device, irp); });
}

void DpcLevelLockTakenTwice(WdmRuleTest&, bool wrong)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    AtIrql(DISPATCH_LEVEL, [&] {
        KeAcquireSpinLockAtDpcLevel(&lock);
        if (wrong) {
            // On a real system the second acquire would spin forever. The simulator has to report
            // it and return, after which the inner release balances it.
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeReleaseSpinLockFromDpcLevel(&lock);
        }
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
}

void CancelSpinLockReleasedUnheld(WdmRuleTest&, bool wrong)
{
    KIRQL irql = PASSIVE_LEVEL;
    // The right run pairs the release with an acquire, which also fills `irql`. In the wrong run
    // nobody holds the lock and the level passed is the one already in force.
    if (!wrong) {
        IoAcquireCancelSpinLock(&irql);
    }
    IoReleaseCancelSpinLock(irql);
}

// A dispatch routine gives back what it took before it returns: the handle
// closed, the reference dropped (after the return, for the wrong one).
void RegistryHandleKeptPastReturn(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT pdo = t.MakeCompletingDevice(STATUS_SUCCESS);
    sim::DeclarePdo(pdo);
    // Lives outside the dispatch routine so that the wrong run can close the handle after the
    // return has been judged.
    HANDLE key = nullptr;
    PDEVICE_OBJECT device = t.MakeDevice([&, wrong](PDEVICE_OBJECT, PIRP irp) {
        EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
        if (!wrong) {
            ZwClose(key);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    SendAndFree(t, device, IRP_MJ_PNP, IRP_MN_START_DEVICE);
    if (wrong) {
        ZwClose(key);
    }
}

void DeviceReferenceKeptPastReturn(WdmRuleTest& t, bool wrong)
{
    PDEVICE_OBJECT lower = t.MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT top = nullptr;
    PDEVICE_OBJECT device = t.MakeDevice([&, wrong](PDEVICE_OBJECT, PIRP irp) {
        // Nothing is attached above `lower`, so the call gives back `lower` itself with a
        // reference that somebody has to drop.
        top = IoGetAttachedDeviceReference(lower);
        if (!wrong) {
            ObDereferenceObject(top);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    SendAndFree(t, device, IRP_MJ_PNP, IRP_MN_START_DEVICE);
    // Drops the late reference, so that it does not keep the device alive beyond the scenario.
    if (wrong) {
        ObDereferenceObject(top);
    }
}

// Handed from HoldingDispatch to the scenario. It is file-level because a driver's dispatch table
// takes plain functions, without captures.
PIRP heldByOtherDriver = nullptr;

NTSTATUS NTAPI HoldingDispatch(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    heldByOtherDriver = irp;
    return STATUS_PENDING;
}

// A driver completes only what its own device holds: not an IRP it passed
// down and the lower driver still has.
void CompletedWhileHeldBelow(WdmRuleTest& t, bool wrong)
{
    // A second driver object is essential: devices from MakeDevice all serve the test's own
    // driver, and the rule concerns an IRP held by another one.
    PDRIVER_OBJECT other = sim::CreateDriverObject(u"\\Driver\\Holder");
    other->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &HoldingDispatch;
    PDEVICE_OBJECT lower = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    // The device is made by hand, so the flag is cleared here before the upper device is stacked
    // on it.
    lower->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    PDEVICE_OBJECT upper = t.MakeDevice(
        [&, wrong](PDEVICE_OBJECT, PIRP irp) {
            NTSTATUS status = PassDown(lower, irp);
            if (wrong) {
                // The wrong run completes the IRP although the lower driver has just reported it
                // pending.
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            return status;
        },
        lower);
    CompletionProbe originator;
    PIRP irp = t.MakeIrp(upper, originator, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    // The rightful holder completes it in both runs, so the refused completion must have left the
    // IRP intact.
    CompleteWith(heldByOtherDriver, STATUS_SUCCESS);
    IoFreeIrp(irp);
    // The stack is taken down from the link first, then the upper device, then the lower one.
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
}

// The documented name may repeat, and the variant then keeps the generated test names unique. The
// three IrqlKeDispatchLte rows, for instance, cover three routines, and the spin lock one is even
// filed under a different simulator rule.
const WdmCase kWdmCases[] = {
    {"CompleteRequest", rule::CompletedByNonOwner, "", &CompletedWhileHeldBelow},
    {"ZwRegistryOpen", rule::HandleOpenAtReturn, "", &RegistryHandleKeptPastReturn},
    {"DanglingDeviceObjectReference", rule::ReferenceHeldAtReturn, "", &DeviceReferenceKeptPastReturn},
    {"ForwardedAtBadIrqlFsdSync", rule::ForwardedAtBadIrql, "", &FsdIrpSentAtDispatchLevel},
    {"SpinLockDpc", rule::SpinLockRecursion, "", &DpcLevelLockTakenTwice},
    {"CancelSpinlockRelease", rule::SpinLockReleasedTwice, "", &CancelSpinLockReleasedUnheld},
    {"IrqlZwPassive", rule::PassiveLevelOnly, "", &RegistryCloseAtApcLevel},
    {"IrqlIoRtlZwPassive", rule::PassiveLevelOnly, "", &RegistryOpenAtApcLevel},
    {"IrqlDispatch", rule::BadIrql, "", &ErrorLogEntryAboveDispatch},
    {"PnpSameDeviceObject", rule::BadParameter, "", &AttachToUnknownTarget},
    {"AddDevice", rule::BadParameter, "", &AttachTwice},
    {"IoBuildDeviceControlNoFree", rule::BadParameter, "", &FreeOfABuiltControlIrp},
    {"IoBuildSynchronousFsdRequestNoFree", rule::BadParameter, "", &FreeOfABuiltFsdIrp},
    {"IoAllocateComplete", rule::IrpCompletedPastTop, "", &AllocatorCompletesItsOwnIrp},
    {"CompletionEventChecking", rule::MarkAndSignalInCompletion, "", &CompletionMarksAndSignals},
    {"IoBuildDeviceIoControlSetEvent", rule::BuiltIrpEventSetByDriver, "", &BuiltRequestEventSetByDriver},
    {"MarkIrpPending", rule::MarkedButNotPending, "CompletedAtOnce", &MarkedThenSucceeded},
    {"MarkIrpPending", rule::MarkedButNotPending, "RefusedWithAnotherStatus", &MarkedThenFailedLater},
    {"IrpProcessingComplete", rule::ReturnedWithoutCompleting, "", &ReturnedWithoutCompleting},
    {"DV-0xC9-0x224", rule::ReturnDiffersFromStatus, "", &ReturnUnlikeIoStatus},
    {"LowerDriverReturn", rule::LowerReturnChanged, "", &LowerReturnNotPassedUp},
    {"CompleteRequestStatusCheck", rule::SuccessAfterLowerFailure, "SuccessAfterFailure",
     &SuccessAfterLowerFailed},
    {"CompleteRequestStatusCheck", rule::IrpCompletedWithPending, "PendingStatus",
     &CompletedWithPendingStatus},
    {"PnpRemove", rule::MustNotFail, "", &RemoveFailed},
    {"ForwardedAtBadIrql", rule::ForwardedAtBadIrql, "", &PnpSentAtDispatchLevel},
    {"ForwardedAtBadIrqlAllocate", rule::ForwardedAtBadIrql, "", &AllocatedIrpSentAtDispatchLevel},
    {"DV-0xC9-0x203", rule::CallWithCancelRoutine, "", &SentWithCancelRoutine},
    {"IoBuildDeviceControlWait", rule::BuiltIrpOutlivesStack, "", &BuiltControlRequestNotAwaited},
    {"IoBuildSynchronousFsdRequestWait", rule::BuiltIrpOutlivesStack, "", &BuiltFsdRequestNotAwaited},
    {"IrqlKeSetEvent", rule::BadIrql, "", &SetEventWithWaitAtDispatch},
    {"IrqlKeDispatchLte", rule::BadIrql, "KeClearEvent", &ClearEventAboveDispatch},
    {"IrqlKeDispatchLte", rule::BadIrql, "KeReleaseMutex", &ReleaseMutexWithWaitAtDispatch},
    {"IrqlKeDispatchLte", rule::SpinLockWrongIrql, "KeAcquireSpinLock", &AcquireSpinLockAboveDispatch},
    {"IrqlIoPassive1", rule::BadIrql, "IoBuildDeviceIoControlRequest", &BuildControlRequestAtDispatch},
    {"IrqlIoPassive1", rule::BadIrql, "IoCreateDevice", &CreateDeviceAtApcLevel},
    {"IrqlIoApcLte", rule::BadIrql, "", &DeleteDeviceAtDispatch},
    {"IrqlIoPassive3", rule::BadIrql, "", &DetachDeviceAtApcLevel},
    {"IrqlExAllocatePool", rule::BadIrql, "", &AllocateAboveDispatch},
    {"IrqlExFree3", rule::PoolFreeIrql, "", &PagedPoolFreedAtDispatch},
    {"DV-Automatic", rule::ZeroSizeAllocation, "ZeroSize", &ZeroSizeAllocation},
    {"RequestedPowerIrp", rule::RequestedPowerIrpKept, "", &RequestedPowerIrpKept},
};

TEST_P(WdmRuleTest, FiresOnTheWrongCallOnly)
{
    GetParam().scenario(*this, false);
    // Silence here means that whatever is found later was caused by the wrong run.
    ExpectNoFindings();
    GetParam().scenario(*this, true);
    // A wrong call may break more rules than this one; this one must be among them.
    std::vector<sim::Finding> findings = sim::TakeFindings(GetParam().rule);
    // Matching the simulator rule is not enough, since several documented rules share one.
    // BadIrql, for example, stands behind many of the IRQL rows.
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [](const sim::Finding& finding) {
        return finding.documented == GetParam().documented;
    })) << "no finding " << GetParam().rule << " [" << GetParam().documented << "]";
    // Empties the record of the further findings that a wrong call is allowed to cause.
    sim::TakeFindings();
}

// The parameter's name is what the table of rules cites: the documented
// rule, then its variant.
std::string WdmCaseName(const ::testing::TestParamInfo<WdmCase>& info)
{
    std::string name;
    for (const char* c = info.param.documented; *c; ++c) {
        // Test names allow letters, digits and underscores, so "DV-0xC9-0x224" becomes
        // "DV_0xC9_0x224". The cast is needed because std::isalnum is undefined for negative char
        // values.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    // An empty variant adds no underscore. With one, the name reads like
    // "MarkIrpPending_CompletedAtOnce".
    if (*info.param.variant) {
        name += std::string("_") + info.param.variant;
    }
    return name;
}

// "Rules" becomes the prefix of the suite name, so changing it, the suite or a variant also
// changes the test names that the rules table cites.
INSTANTIATE_TEST_SUITE_P(Rules, WdmRuleTest, ::testing::ValuesIn(kWdmCases), WdmCaseName);

// ---------------------------------------------------------------------------
// Tables of one rule over its inputs.

class WdmTableTest : public IoTest {};

// The four requests a driver must never fail, and one it may.
TEST_F(WdmTableTest, OnlyTheFourRequestsThatMustNotFailAreFindingsWhenFailed)
{
    struct Case {
        UCHAR minor;
        // False for the two requests that a driver is free to refuse.
        bool mustNotFail;
    };
    const Case cases[] = {{IRP_MN_CANCEL_STOP_DEVICE, true},  {IRP_MN_CANCEL_REMOVE_DEVICE, true},
                          {IRP_MN_SURPRISE_REMOVAL, true},    {IRP_MN_REMOVE_DEVICE, true},
                          {IRP_MN_QUERY_REMOVE_DEVICE, false}, {IRP_MN_START_DEVICE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::MinorFunctionName(IRP_MJ_PNP, c.minor));
        // The failure is the same for each minor, so the minor alone decides whether it is a
        // finding.
        PDEVICE_OBJECT device = MakeCompletingDevice(STATUS_UNSUCCESSFUL);
        CompletionProbe originator;
        PIRP irp = MakeIrp(device, originator, IRP_MJ_PNP, c.minor);
        IoCallDriver(device, irp);
        IoFreeIrp(irp);
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::MustNotFail);
        EXPECT_EQ(findings.size(), c.mustNotFail ? 1u : 0u);
        for (const sim::Finding& finding : findings) {
            EXPECT_EQ(finding.documented, "PnpRemove");
            // Just the address is compared; the IRP itself has been freed above.
            EXPECT_EQ(finding.object, irp);
        }
        IoDeleteDevice(device);
    }
}

// A driver succeeds the four whatever the lower driver said: its success
// after a lower failure is no finding for them, and is one for the others.
TEST_F(WdmTableTest, SuccessAfterALowerFailureIsAFindingExceptForTheFour)
{
    struct Case {
        UCHAR major;
        UCHAR minor;
        // What the lower device completes with. The upper one turns each of these into
        // STATUS_SUCCESS.
        NTSTATUS lower;
        bool finding;
    };
    const Case cases[] = {
        {IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, STATUS_UNSUCCESSFUL, false},
        {IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_UNSUCCESSFUL, false},
        {IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, STATUS_UNSUCCESSFUL, false},
        {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, STATUS_UNSUCCESSFUL, false},
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_UNSUCCESSFUL, true},
        {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_UNSUCCESSFUL, true},
        // Nobody below handled it: the PnP IRP's initial status, no failure.
        {IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_NOT_SUPPORTED, false},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_NOT_SUPPORTED, true},
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::MinorFunctionName(c.major, c.minor) + " over " + sim::StatusName(c.lower));
        PDEVICE_OBJECT lower = MakeCompletingDevice(c.lower);
        PDEVICE_OBJECT upper = MakeDevice(
            [lower](PDEVICE_OBJECT, PIRP irp) {
                // May live on the stack because the lower device completes inside PassDown, so the
                // probe is no longer needed when the routine returns.
                CompletionProbe keep;
                keep.result = STATUS_MORE_PROCESSING_REQUIRED;
                PassDown(lower, irp, &keep);
                // Allowed because the probe kept the IRP at this driver. For the STATUS_SUCCESS
                // row nothing is changed, hence no finding.
                return CompleteWith(irp, STATUS_SUCCESS);
            },
            lower);
        CompletionProbe originator;
        PIRP irp = MakeIrp(upper, originator, c.major, c.minor);
        IoCallDriver(upper, irp);
        IoFreeIrp(irp);
        // The count is exact, so a rule that reported the same IRP twice would fail here as well.
        EXPECT_EQ(sim::TakeFindings(sim::rule::SuccessAfterLowerFailure).size(), c.finding ? 1u : 0u);
        sim::TakeFindings(sim::rule::MustNotFail);  // the lower device's, for the four
        ExpectNoFindings();
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }
}

// Which majors may be sent at DISPATCH_LEVEL, and nothing above it.
TEST_F(WdmTableTest, SendsAtRaisedIrqlAreFindingsByMajor)
{
    struct Case {
        UCHAR major;
        KIRQL irql;
        bool finding;
    };
    const Case cases[] = {
        {IRP_MJ_PNP, DISPATCH_LEVEL, true},
        {IRP_MJ_SYSTEM_CONTROL, DISPATCH_LEVEL, true},
        {IRP_MJ_PNP, APC_LEVEL, false},
        {IRP_MJ_POWER, DISPATCH_LEVEL, false},
        {IRP_MJ_READ, DISPATCH_LEVEL, false},
        {IRP_MJ_WRITE, DISPATCH_LEVEL, false},
        {IRP_MJ_DEVICE_CONTROL, DISPATCH_LEVEL, false},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, DISPATCH_LEVEL, false},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, DISPATCH_LEVEL + 1, true},
    };
    // One device serves all rows. It completes at once, so the whole round trip happens at the
    // row's IRQL.
    PDEVICE_OBJECT device = MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::MajorFunctionName(c.major) + " at IRQL " + std::to_string(c.irql));
        CompletionProbe originator;
        // Power IRPs go out as a query, while the other majors use minor 0.
        PIRP irp = MakeIrp(device, originator, c.major, c.major == IRP_MJ_POWER ? IRP_MN_QUERY_POWER : 0);
        // The IRP is built and freed outside the raised section, so the level applies to the send
        // and the completion inside it.
        AtIrql(c.irql, [&] { IoCallDriver(device, irp); });
        IoFreeIrp(irp);
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::ForwardedAtBadIrql);
        EXPECT_EQ(findings.size(), c.finding ? 1u : 0u);
        ExpectNoFindings();
    }
}

// Paged pool is freed at APC_LEVEL at most, nonpaged pool at DISPATCH_LEVEL.
TEST_F(WdmTableTest, PoolFreesAtRaisedIrqlAreFindingsByPoolType)
{
    struct Case {
        POOL_TYPE type;
        KIRQL irql;
        bool finding;
    };
    // Each pool type is tried at its limit and one step above it: PagedPool at APC_LEVEL and
    // DISPATCH_LEVEL, NonPagedPool at DISPATCH_LEVEL and one level higher.
    const Case cases[] = {{PagedPool, APC_LEVEL, false},       {PagedPool, DISPATCH_LEVEL, true},
                          {NonPagedPool, DISPATCH_LEVEL, false}, {NonPagedPool, DISPATCH_LEVEL + 1, true},
                          {NonPagedPool, PASSIVE_LEVEL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.type)) + " at IRQL " + std::to_string(c.irql));
        // Allocated at PASSIVE_LEVEL, which is legal for both pool types.
        void* block = ExAllocatePoolWithTag(c.type, 16, sim::MakeTag("WdmF"));
        AtIrql(c.irql, [&] { ExFreePoolWithTag(block, 0); });
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::PoolFreeIrql);
        ASSERT_EQ(findings.size(), c.finding ? 1u : 0u);
        EXPECT_TRUE(sim::OutstandingPool().empty()) << "freed all the same";
        ExpectNoFindings();
    }
}

}  // namespace
}  // namespace sim::test
