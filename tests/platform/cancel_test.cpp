// IoCancelIrp, the cancel spin lock and the cancel-routine exchange.
#include "io_test_stack.h"

#include <atomic>

namespace sim::test {
namespace {

// Checks IoCancelIrp against a pending IRP with a cancel routine, without one, and in a race with
// a queue that wants to complete the same IRP. The fake drivers mark the IRP pending and park it;
// the test body then cancels or completes it and asks the originator's probe how completion ended.
// Cancel routines are plain functions without captures, so each reaches its test's state through a
// global pointer that must be set before an IRP can be cancelled. In both routines the cancel spin
// lock is released before the IRP is completed.
struct CancelSeen {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    KIRQL irql = 0;
    // Starts at a value that differs from the expected PASSIVE_LEVEL, so a routine that did not
    // record it would fail the check.
    KIRQL cancelIrql = 0xFF;
    BOOLEAN cancel = FALSE;
    PDRIVER_CANCEL routineLeft = nullptr;
};
CancelSeen* cancelSeen;

VOID NTAPI RecordingCancel(PDEVICE_OBJECT device, PIRP irp)
{
    cancelSeen->calls++;
    cancelSeen->device = device;
    cancelSeen->irql = KeGetCurrentIrql();
    cancelSeen->cancelIrql = irp->CancelIrql;
    cancelSeen->cancel = irp->Cancel;
    cancelSeen->routineLeft = irp->CancelRoutine;
    // IoCancelIrp enters with the lock held and leaves the release to the routine. The IRQL to
    // restore is the one saved in the IRP, so it has to be read before the IRP is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteWith(irp, STATUS_CANCELLED);
}

class CancelTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        // Google Test builds a new fixture for each test, so the pointer is renewed here and the
        // counts start from zero.
        cancelSeen = &seen;
    }
    CancelSeen seen;
};

TEST_F(CancelTest, CancelRunsTheRoutineUnderTheCancelSpinLock)
{
    PDEVICE_OBJECT device = MakeDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, &RecordingCancel);
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);

    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.device, device);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    // The IRQL from before the lock was taken, which the routine hands back on release.
    EXPECT_EQ(seen.cancelIrql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.cancel, TRUE);
    EXPECT_EQ(seen.routineLeft, nullptr);  // taken before the call
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(originator.calls, 1);
    EXPECT_EQ(originator.status, STATUS_CANCELLED);

    // Completed and without a routine: a second cancel only sets the flag.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(seen.calls, 1);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, CancelWithoutARoutineOnlySetsTheFlag)
{
    PIRP pending = nullptr;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pending = irp;
        return STATUS_PENDING;
    });
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(irp->Cancel, TRUE);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(originator.calls, 0);
    // The cancel left ownership with the driver, so the parked IRP still has to be completed by
    // hand before it can be freed.
    CompleteWith(pending, STATUS_SUCCESS);
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, CancelSpinLockRaisesToDispatchAndRestores)
{
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    IoReleaseCancelSpinLock(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FINDING(rule::SpinLockReleasedTwice, IoReleaseCancelSpinLock(old));
}

// A one-slot queue made the documented way: whoever takes the cancel routine
// out with the exchange owns the IRP.
struct Slot {
    std::atomic<PIRP> irp{nullptr};
    std::atomic<int> completedByCancel{0};
    std::atomic<int> completedByQueue{0};
};
// Points at the queue on the running test's stack, so it is valid only during that test.
Slot* slot;

// IoCancelIrp has already taken the routine out of the IRP before calling this, so the IRP belongs
// to this function and no exchange is needed here.
VOID NTAPI SlotCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    slot->irp.store(nullptr);
    slot->completedByCancel++;
    CompleteWith(irp, STATUS_CANCELLED);
}

TEST_F(CancelTest, CancelFromAnotherThreadRacesTheQueueExactlyOnce)
{
    Slot queue;
    slot = &queue;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        // The slot is filled before the routine is set. The other way round, a cancel could clear
        // the slot first and this store would then leave a completed IRP in it.
        queue.irp.store(irp);
        IoSetCancelRoutine(irp, &SlotCancel);
        // Cancelled before the routine was in place: take it back if we can.
        if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr)) {
            // The exchange returned the routine, so the canceller can no longer run it and this
            // path owns the IRP. Had it returned null, SlotCancel would do the completing.
            queue.irp.store(nullptr);
            queue.completedByQueue++;
            CompleteWith(irp, STATUS_CANCELLED);
        }
        // The IRP was marked pending, so STATUS_PENDING is returned even when it was completed
        // just above.
        return STATUS_PENDING;
    });

    const int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        CompletionProbe originator;
        PIRP irp = MakeIrp(device, originator);
        std::atomic<bool> ready{false};
        std::atomic<bool> go{false};
        // Vary who comes first: the cancel before the dispatch, inside it, or
        // against the queue's own removal.
        const int cancelDelay = (round * 37) % 400;
        // The two multipliers make the delays drift apart: round 11 gives 407 % 400 = 7 spins for
        // the cancel and 583 % 400 = 183 for the queue.
        const int dequeueDelay = (round * 53) % 400;
        sim::Thread canceller([&] {
            ready.store(true);
            while (!go.load()) {
            }
            // The volatile counter keeps the compiler from removing the empty loop.
            for (volatile int spin = 0; spin < cancelDelay; spin = spin + 1) {
            }
            IoCancelIrp(irp);
        });
        while (!ready.load()) {
        }
        // In every third round the cancel may come before the dispatch, find no routine and only
        // set the flag, which is the case the driver's own check picks up.
        if (round % 3 == 0) {
            go.store(true);
        }
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
        go.store(true);
        for (volatile int spin = 0; spin < dequeueDelay; spin = spin + 1) {
        }
        // The queue's side: complete the IRP if the cancel routine is still ours.
        if (PIRP queued = queue.irp.load()) {
            // A null result means that the cancel routine or the dispatch code has already claimed
            // the IRP, so it must be left alone here.
            if (IoSetCancelRoutine(queued, nullptr)) {
                queue.irp.store(nullptr);
                queue.completedByQueue++;
                CompleteWith(queued, STATUS_SUCCESS);
            }
        }
        // The canceller may still be inside IoCancelIrp after the queue has completed the IRP, so
        // it must end before the IRP is freed.
        canceller.Join();
        ASSERT_EQ(originator.calls, 1) << "round " << round;
        EXPECT_TRUE(originator.status == STATUS_SUCCESS || originator.status == STATUS_CANCELLED);
        EXPECT_EQ(irp->CancelRoutine, nullptr);
        IoFreeIrp(irp);
    }
    // Whoever won, every IRP was completed exactly once.
    EXPECT_EQ(queue.completedByCancel + queue.completedByQueue, rounds);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace sim::test
