// IoCompleteRequest as drivers rely on it: bottom-up order, the invoke-on
// flags, STATUS_MORE_PROCESSING_REQUIRED and pending propagation.
#include "io_test_stack.h"

namespace sim::test {
namespace {

// Sends IRPs through small stacks of fake drivers and checks how IoCompleteRequest climbs back up.
// Devices are built from the bottom, since each dispatch lambda passes the IRP to the device made
// before it. Completion probes record the calls, status, device, stack location and pending flag
// that a routine saw, and the originator's probe shows whether completion reached the top. The
// tests free their IRPs themselves after completion, and those that build stacks in a loop also
// take the devices down in each pass.
class CompletionTest : public IoTest {};

TEST_F(CompletionTest, RoutinesRunBottomUpEachWithItsOwnDevice)
{
    std::vector<int> order;
    // A probe's fields here are the status its routine returns, the shared list it appends to and
    // the number it appends.
    CompletionProbe fromTop{STATUS_SUCCESS, &order, 1};
    CompletionProbe fromMiddle{STATUS_SUCCESS, &order, 2};
    CompletionProbe originator{STATUS_SUCCESS, &order, 3};

    PDEVICE_OBJECT bottom = MakeCompletingDevice(STATUS_SUCCESS);
    // The last argument is the device this one is attached above.
    PDEVICE_OBJECT middle = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) { return PassDown(bottom, irp, &fromMiddle); }, bottom);
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) { return PassDown(middle, irp, &fromTop); }, middle);

    PIRP irp = MakeIrp(top, originator);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    // The middle driver's routine runs first because it sits nearest the bottom, then the top
    // driver's, then the originator's.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(fromMiddle.device, middle);
    EXPECT_EQ(fromTop.device, top);
    EXPECT_EQ(originator.device, nullptr);  // the allocator has no location of its own
    // Each routine runs with its own driver's location current.
    EXPECT_EQ(fromMiddle.currentLocation, 2);
    EXPECT_EQ(fromTop.currentLocation, 3);
    // The three devices use locations 1 to 3 from the bottom up, so the originator's routine runs
    // with the index one past the top.
    EXPECT_EQ(originator.currentLocation, 4);
    IoFreeIrp(irp);
}

TEST_F(CompletionTest, InvokeOnFlagsChooseWhichCompletionsCallTheRoutine)
{
    // One row per completion: the flags the middle driver registers with, how the bottom driver
    // completes, and whether the middle routine should be called.
    struct Case {
        const char* name;
        bool onSuccess, onError, onCancel;
        NTSTATUS status;
        // Kept apart from the status because invoke-on-cancel follows the IRP's Cancel flag.
        // STATUS_CANCELLED without the flag is just an error, and a success status with the flag
        // still calls the routine.
        bool cancelled;
        bool invoked;
    };
    // The split between success and error is that of NT_SUCCESS, so a warning such as
    // STATUS_BUFFER_OVERFLOW falls on the error side.
    const Case cases[] = {
        {"success, invoke on success", true, false, false, STATUS_SUCCESS, false, true},
        {"success, invoke on error only", false, true, false, STATUS_SUCCESS, false, false},
        {"warning counts as error", false, true, false, STATUS_BUFFER_OVERFLOW, false, true},
        {"error, invoke on success only", true, false, false, STATUS_IO_DEVICE_ERROR, false, false},
        {"error, invoke on error", false, true, false, STATUS_IO_DEVICE_ERROR, false, true},
        {"cancelled, invoke on cancel only", false, false, true, STATUS_CANCELLED, true, true},
        {"cancelled, invoke on success only", true, false, false, STATUS_CANCELLED, true, false},
        {"cancel flag with a success status", false, false, true, STATUS_SUCCESS, true, true},
        {"error without cancel, invoke on cancel only", false, false, true, STATUS_CANCELLED,
         false, false},
        {"no flags", false, false, false, STATUS_SUCCESS, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompletionProbe middleProbe;
        CompletionProbe originator;
        PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
            // Sets the flag directly, without IoCancelIrp, so that each row can pair it freely
            // with a status.
            irp->Cancel = c.cancelled;
            return CompleteWith(irp, c.status);
        });
        PDEVICE_OBJECT middle = MakeDevice(
            [&](PDEVICE_OBJECT, PIRP irp) {
                return PassDown(bottom, irp, &middleProbe, c.onSuccess, c.onError, c.onCancel);
            },
            bottom);
        PIRP irp = MakeIrp(middle, originator);
        EXPECT_EQ(IoCallDriver(middle, irp), c.status);
        EXPECT_EQ(middleProbe.calls, c.invoked ? 1 : 0);
        // Completion always goes on to the top, called or not.
        EXPECT_EQ(originator.calls, 1);
        EXPECT_EQ(originator.status, c.status);
        IoFreeIrp(irp);
        // Each row builds a new stack, so the middle device is detached from the bottom one before
        // both are deleted.
        IoDetachDevice(bottom);
        IoDeleteDevice(middle);
        IoDeleteDevice(bottom);
    }
}

TEST_F(CompletionTest, MoreProcessingRequiredStopsCompletionUntilCompletedAgain)
{
    CompletionProbe fromMiddle;  // set by the middle driver: it takes the IRP back
    // This result stops the climb at the middle driver and hands the IRP back to it.
    fromMiddle.result = STATUS_MORE_PROCESSING_REQUIRED;
    CompletionProbe fromTop;
    CompletionProbe originator;
    PIRP held = nullptr;

    PDEVICE_OBJECT bottom = MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT middle = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            held = irp;
            // The call still returns the bottom driver's status, although completion went no
            // further than the middle routine.
            NTSTATUS status = PassDown(bottom, irp, &fromMiddle);
            EXPECT_EQ(status, STATUS_SUCCESS);
            // The middle driver owns the IRP again and keeps it pending.
            IoMarkIrpPending(irp);
            // Matches the pending mark just set; the top driver passes this status on to the
            // caller.
            return STATUS_PENDING;
        },
        bottom);
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            // All three flags are on because the IRP is later completed with STATUS_DEVICE_BUSY,
            // which a success-only routine would not see.
            IoSetCompletionRoutine(irp, &RecordCompletion, &fromTop, TRUE, TRUE, TRUE);
            return IoCallDriver(middle, irp);
        },
        middle);

    PIRP irp = MakeIrp(top, originator);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    EXPECT_EQ(fromMiddle.calls, 1);
    EXPECT_EQ(fromTop.calls, 0);
    EXPECT_EQ(originator.calls, 0);
    EXPECT_EQ(held->CurrentLocation, 2);  // the middle driver's location

    // The middle driver finishes its work and completes the IRP upwards.
    CompleteWith(held, STATUS_DEVICE_BUSY);
    EXPECT_EQ(fromTop.calls, 1);
    // The routines above see the status of the second completion, not the STATUS_SUCCESS the
    // bottom driver gave.
    EXPECT_EQ(fromTop.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(fromTop.pendingReturned, TRUE);
    EXPECT_EQ(originator.calls, 1);
    // The second completion starts from the middle driver's own location and calls only the
    // routines of those above it.
    EXPECT_EQ(fromMiddle.calls, 1);  // not again
    IoFreeIrp(irp);
}

TEST_F(CompletionTest, PendingReturnedFollowsTheMarkUpTheStack)
{
    // The same stack is run both ways: completed inside the dispatch call with no mark, then
    // marked pending and completed by the test afterwards.
    for (bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "completed later" : "completed in dispatch");
        PIRP pending = nullptr;
        PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
            if (!asynchronous) {
                return CompleteWith(irp, STATUS_SUCCESS);
            }
            IoMarkIrpPending(irp);
            pending = irp;
            return STATUS_PENDING;
        });
        // No routine of its own: the I/O manager must carry the mark up for it,
        // since it returns the lower driver's STATUS_PENDING as it is.
        PDEVICE_OBJECT middle =
            MakeDevice([&](PDEVICE_OBJECT, PIRP irp) { return PassDown(bottom, irp); }, bottom);
        CompletionProbe fromTop;
        PDEVICE_OBJECT top = MakeDevice(
            [&](PDEVICE_OBJECT, PIRP irp) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, &RecordCompletion, &fromTop, TRUE, TRUE, TRUE);
                return IoCallDriver(middle, irp);  // its routine carries the mark
            },
            middle);
        CompletionProbe originator;
        PIRP irp = MakeIrp(top, originator);

        NTSTATUS status = IoCallDriver(top, irp);
        if (asynchronous) {
            EXPECT_EQ(status, STATUS_PENDING);
            EXPECT_EQ(fromTop.calls, 0);
            // Completion runs in this call, so the probes can be checked straight after it.
            CompleteWith(pending, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        EXPECT_EQ(fromTop.calls, 1);
        // PendingReturned must be TRUE only in the asynchronous pass; a value that was always set
        // or always clear would fail one of the two.
        EXPECT_EQ(fromTop.pendingReturned, BOOLEAN(asynchronous));
        EXPECT_EQ(originator.pendingReturned, BOOLEAN(asynchronous));
        // Checked in each pass, so a mismatch between the pending mark and the returned status
        // that the verifier reports is tied to its case.
        ExpectNoFindings();
        IoFreeIrp(irp);
        // The stack is taken apart from the top: first both attachments are undone, then the
        // devices are deleted.
        IoDetachDevice(middle);
        IoDetachDevice(bottom);
        IoDeleteDevice(top);
        IoDeleteDevice(middle);
        IoDeleteDevice(bottom);
    }
}

TEST_F(CompletionTest, CompletionFromAnotherThreadReachesTheOriginator)
{
    PIRP pending = nullptr;
    KEVENT queued;
    KeInitializeEvent(&queued, NotificationEvent, FALSE);
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pending = irp;
        // Set only after the pointer is stored, so the completing thread cannot wake up and read a
        // null IRP.
        KeSetEvent(&queued, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    {
        // The inner scope destroys the thread object, and so waits for the thread, before the
        // originator's probe is read.
        sim::Thread completer([&] {
            KeWaitForSingleObject(&queued, Executive, KernelMode, FALSE, nullptr);
            // The 7 is an arbitrary byte count that has to arrive unchanged in
            // IoStatus.Information.
            CompleteWith(pending, STATUS_SUCCESS, 7);
        });
    }
    EXPECT_EQ(originator.calls, 1);
    EXPECT_EQ(originator.pendingReturned, TRUE);
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace sim::test
