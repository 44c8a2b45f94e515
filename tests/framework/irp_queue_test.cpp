// The cancel-safe IRP queue: order, cancellation at every point of an IRP's
// stay, flushing, and all of it at once from several threads.
#include "framework/irp_queue.h"
#include "framework_test.h"

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>

namespace framework_test {
namespace {

// Exercises IrpQueue through a device: most tests send TestIrps to a QueueDevice, whose dispatch
// routine puts them in a CountingQueue, and get them out again with Dequeue, IoCancelIrp or
// CancelAll. The fixture loads the driver and creates the device, and at the end expects both
// lists of the queue to be empty before it deletes the device, so a test must take out whatever it
// queued. A cancel is driven either whole, with IoCancelIrp, or in two halves, with
// ClaimCancelRoutine and then RunCancelRoutine, which lets a test act in the gap between them.
// CountingQueue records what the cancel routine reports, while each TestIrp records its own
// completion.
class CountingQueue : public IrpQueue {
public:
    // Reached from the queue's cancel routine. The flushing tests expect a count of 0 after
    // CancelAll, so the count tells the two ways of cancelling apart. IsIdle is asked here because
    // the routine is still using the queue at this moment.
    VOID OnCancel(PIRP irp) override
    {
        onCancelCalls.fetch_add(1);
        lastCancelled = irp;
        if (IsIdle()) {
            idleDuringOnCancel.fetch_add(1);
        }
    }
    std::atomic<int> onCancelCalls{0};
    // A queue that called itself idle while a cancel routine still used it
    // could be destroyed under that routine.
    std::atomic<int> idleDuringOnCancel{0};
    // Not atomic: the test that compares it does so after IoCancelIrp has returned on its own
    // thread.
    PIRP lastCancelled = nullptr;
};

// A device of the driver under test that queues every internal
// device-control request it receives.
class QueueDevice : public KernelDevice {
public:
    NTSTATUS DispatchInternalDeviceControl(PIRP irp) override
    {
        // Enqueue has marked the IRP pending even when it hands it back as cancelled, so this
        // routine returns STATUS_PENDING on both paths, although on the cancelled path the IRP is
        // already completed. After a successful Enqueue the IRP must not be touched here, since
        // another thread may have taken and completed it.
        if (queue.Enqueue(irp, atHead) == STATUS_CANCELLED) {
            (void)CompleteIrp(irp, STATUS_CANCELLED, 0);
        }
        return STATUS_PENDING;
    }
    CountingQueue queue;
    // Read at each dispatch, so a test can change it between two sends.
    BOOLEAN atHead = FALSE;
};

class IrpQueueTest : public LoadedDriverTest {
protected:
    // The base class goes first because it loads the driver for which the device object is
    // created.
    void SetUp() override
    {
        LoadedDriverTest::SetUp();
        device = new QueueDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The device is null if SetUp stopped early. Both lists live inside the device, so they
        // are checked before the delete, and the device goes before the base class unloads the
        // driver.
        if (device != nullptr) {
            EXPECT_TRUE(IsListEmpty(&device->queue.queued));
            EXPECT_TRUE(IsListEmpty(&device->queue.cancelling));
            delete device;
        }
        LoadedDriverTest::TearDown();
    }

    // Returns an IRP that sits in the queue, pended and not completed. The caller must keep the
    // result until the IRP has left the queue, because the queue links through the IRP itself.
    std::unique_ptr<TestIrp> Queued(PFILE_OBJECT fileObject = nullptr)
    {
        auto irp = std::make_unique<TestIrp>(device->deviceObject, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        // Has to be set before Send: Location() is the next stack location, and sending moves the
        // IRP on to it. CancelAll picks its IRPs by this field.
        irp->Location()->FileObject = fileObject;
        EXPECT_EQ(irp->Send(), STATUS_PENDING);
        EXPECT_EQ(irp->completions.load(), 0);
        return irp;
    }

    // Does what IoCancelIrp does up to the call of the cancel routine: the
    // I/O manager has claimed it, and calls it when `RunCancelRoutine` says.
    static void ClaimCancelRoutine(PIRP irp)
    {
        // The flag is set before the routine is taken, in the order IoCancelIrp uses. Getting
        // QueueCancelRoutine back shows that the queue had armed the IRP. From here on Dequeue and
        // CancelAll find no routine to withdraw and must leave the IRP to RunCancelRoutine.
        irp->Cancel = TRUE;
        EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), &IrpQueue::QueueCancelRoutine);
    }
    void RunCancelRoutine(PIRP irp)
    {
        KIRQL irql;
        // A cancel routine is entered with the cancel spin lock held and releases it itself, to
        // the IRQL stored in the IRP. That is why CancelIrql is filled in and no release follows
        // here.
        IoAcquireCancelSpinLock(&irql);
        irp->CancelIrql = irql;
        IrpQueue::QueueCancelRoutine(device->deviceObject, irp);
    }

    static void ExpectCompletedOnce(const TestIrp& irp, NTSTATUS status)
    {
        EXPECT_EQ(irp.completions.load(), 1);
        EXPECT_EQ(irp.completedStatus, status);
        EXPECT_EQ(irp.completedInformation, 0u);
        // Expected for IRPs cancelled on arrival too, as the pending mark is set before they are
        // handed back.
        EXPECT_TRUE(irp.pendingReturned);
    }

    QueueDevice* device = nullptr;
};

// Sent as first, second, third, urgent, with only the last one at the head, so they must come out
// as urgent, first, second, third.
TEST_F(IrpQueueTest, DequeueHandsOutInArrivalOrderAndAtHeadGoesFirst)
{
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
    auto first = Queued();
    auto second = Queued();
    auto third = Queued();
    device->atHead = TRUE;
    auto urgent = Queued();

    for (TestIrp* expected : {urgent.get(), first.get(), second.get(), third.get()}) {
        PIRP irp = device->queue.Dequeue();
        ASSERT_EQ(irp, expected->irp);
        // A dequeued IRP must have no cancel routine left, or a late cancel would complete it
        // behind the taker's back. The pending mark has to stay, because the dispatch routine has
        // already returned STATUS_PENDING.
        EXPECT_EQ(irp->CancelRoutine, nullptr);
        EXPECT_EQ(irp->Tail.Overlay.DriverContext[3], nullptr);
        EXPECT_NE(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED, 0);
        EXPECT_EQ(expected->completions.load(), 0);
    }
    EXPECT_EQ(device->queue.Dequeue(), nullptr);

    // Handed out: a cancel no longer reaches the queue; the taker completes.
    EXPECT_FALSE(IoCancelIrp(first->irp));
    EXPECT_EQ(device->queue.onCancelCalls.load(), 0);
    EXPECT_EQ(first->completions.load(), 0);
    for (TestIrp* irp : {urgent.get(), first.get(), second.get(), third.get()}) {
        KernelDevice::CompleteIrp(irp->irp, STATUS_SUCCESS, 0);
        ExpectCompletedOnce(*irp, STATUS_SUCCESS);
    }
}

TEST_F(IrpQueueTest, QueueIsNotIdleUntilTheCancelRoutineIsDoneWithIt)
{
    EXPECT_TRUE(device->queue.IsIdle());
    auto irp = Queued();
    EXPECT_FALSE(device->queue.IsIdle());
    // IoCancelIrp calls the cancel routine on this thread, so the results can be checked as soon
    // as it returns.
    EXPECT_TRUE(IoCancelIrp(irp->irp));
    ExpectCompletedOnce(*irp, STATUS_CANCELLED);
    EXPECT_EQ(device->queue.onCancelCalls.load(), 1);
    EXPECT_EQ(device->queue.idleDuringOnCancel.load(), 0);
    EXPECT_TRUE(device->queue.IsIdle());
}

TEST_F(IrpQueueTest, AnIrpThatArrivesCancelledIsCompletedAtOnce)
{
    TestIrp irp(device->deviceObject, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // With the flag set before the send, Enqueue refuses the IRP and QueueDevice completes it. The
    // queue's cancel routine does not run, hence the OnCancel count of 0.
    irp.irp->Cancel = TRUE;
    EXPECT_EQ(irp.Send(), STATUS_PENDING);
    ExpectCompletedOnce(irp, STATUS_CANCELLED);
    EXPECT_EQ(irp.irp->CancelRoutine, nullptr);
    EXPECT_EQ(irp.irp->Tail.Overlay.DriverContext[3], nullptr);
    EXPECT_EQ(device->queue.onCancelCalls.load(), 0);
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
}

// The caller may hold a spin lock of its own around Enqueue: an IRP that
// arrives cancelled is handed back, marked pending and not completed, for
// the caller to complete once it has let go of its lock.
TEST_F(IrpQueueTest, AnIrpThatArrivesCancelledIsHandedBackUncompleted)
{
    TestIrp irp(device->deviceObject, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    irp.irp->Cancel = TRUE;
    // Enqueue is called without Send here, so the test does what IoCallDriver would: it advances
    // the stack location and fills in the device. The pending mark then lands in the location
    // checked below.
    IoSetNextIrpStackLocation(irp.irp);
    IoGetCurrentIrpStackLocation(irp.irp)->DeviceObject = device->deviceObject;
    KSPIN_LOCK callerLock;
    KeInitializeSpinLock(&callerLock);
    KIRQL irql;
    KeAcquireSpinLock(&callerLock, &irql);
    // A completion inside this call would run completion routines under the caller's lock at
    // DISPATCH_LEVEL. The completion count of 0 below shows that none took place.
    EXPECT_EQ(device->queue.Enqueue(irp.irp, FALSE), STATUS_CANCELLED);
    KeReleaseSpinLock(&callerLock, irql);
    EXPECT_EQ(irp.completions.load(), 0);
    EXPECT_NE(IoGetCurrentIrpStackLocation(irp.irp)->Control & SL_PENDING_RETURNED, 0);
    EXPECT_EQ(irp.irp->CancelRoutine, nullptr);
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
    EXPECT_TRUE(device->queue.IsIdle());
    IoCompleteRequest(irp.irp, IO_NO_INCREMENT);
    EXPECT_EQ(irp.completions.load(), 1);
}

// For an owner about to destroy the queue: the queued IRPs are cancelled at
// once, and the call returns only after a cancel routine that had already
// claimed an IRP has unlinked and completed it.
TEST_F(IrpQueueTest, CancelAllAndWaitUntilIdleWaitsForACancelRoutineOnItsWayConcurrency)
{
    auto doomed = Queued();
    auto waiting = Queued();
    // Only this IRP is claimed. The other still has its cancel routine, so the flush can complete
    // it without waiting.
    ClaimCancelRoutine(doomed->irp);
    std::atomic<bool> cancelRoutineRan{false};
    bool ranBeforeReturn = false;
    {
        sim::Thread owner([&] {
            device->queue.CancelAllAndWaitUntilIdle();
            ranBeforeReturn = cancelRoutineRan.load();
        });
        // The clock moves once the owner waits.
        LARGE_INTEGER interval;
        // Negative means relative to now, in units of 100 ns: 10 * 10000 = 100,000 units.
        interval.QuadPart = -10 * 10000;  // 10 ms
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
        ExpectCompletedOnce(*waiting, STATUS_CANCELLED);
        EXPECT_EQ(doomed->completions.load(), 0);
        // Set before the cancel routine runs: the owner may return as soon as that routine has
        // finished, and setting the flag afterwards would race with the owner's read of it.
        cancelRoutineRan = true;
        RunCancelRoutine(doomed->irp);
    }
    // A plain bool will do, since the owner thread has been joined at the end of the block above.
    EXPECT_TRUE(ranBeforeReturn);
    ExpectCompletedOnce(*doomed, STATUS_CANCELLED);
    EXPECT_TRUE(device->queue.IsIdle());
}

TEST_F(IrpQueueTest, CancellingAQueuedIrpCompletesItOnceAndTakesItOut)
{
    auto first = Queued();
    auto second = Queued();
    auto third = Queued();
    // The middle one of three is cancelled, so both neighbours must be relinked for first and
    // third to come out in order below.
    EXPECT_TRUE(IoCancelIrp(second->irp));
    ExpectCompletedOnce(*second, STATUS_CANCELLED);
    EXPECT_EQ(device->queue.onCancelCalls.load(), 1);
    EXPECT_EQ(device->queue.lastCancelled, second->irp);
    EXPECT_EQ(second->irp->Tail.Overlay.DriverContext[3], nullptr);
    EXPECT_FALSE(IoCancelIrp(second->irp)) << "the second cancel finds no routine";
    EXPECT_EQ(second->completions.load(), 1);

    EXPECT_EQ(device->queue.Dequeue(), first->irp);
    EXPECT_EQ(device->queue.Dequeue(), third->irp);
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
    KernelDevice::CompleteIrp(first->irp, STATUS_SUCCESS, 0);
    KernelDevice::CompleteIrp(third->irp, STATUS_SUCCESS, 0);
}

TEST_F(IrpQueueTest, DequeueSkipsAnIrpWhoseCancelIsUnderWayAndLeavesItToTheCancelRoutine)
{
    auto doomed = Queued();
    auto next = Queued();
    ClaimCancelRoutine(doomed->irp);

    // Dequeue meets doomed first, finds its cancel routine already claimed, sets it aside on the
    // cancelling list and goes on to the next IRP.
    EXPECT_EQ(device->queue.Dequeue(), next->irp);
    // It stays linked, because the cancel routine will unlink it later; an entry in no list would
    // break that step.
    EXPECT_EQ(device->queue.cancelling.Flink, &doomed->irp->Tail.Overlay.ListEntry);
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
    EXPECT_EQ(doomed->completions.load(), 0);

    RunCancelRoutine(doomed->irp);
    ExpectCompletedOnce(*doomed, STATUS_CANCELLED);
    EXPECT_EQ(device->queue.onCancelCalls.load(), 1);
    EXPECT_TRUE(IsListEmpty(&device->queue.cancelling));
    KernelDevice::CompleteIrp(next->irp, STATUS_SUCCESS, 0);
}

TEST_F(IrpQueueTest, CancelAllCompletesEveryQueuedIrpInArrivalOrderOutsideTheLock)
{
    std::vector<std::unique_ptr<TestIrp>> irps;
    for (int i = 0; i < 3; i++) {
        irps.push_back(Queued());
    }
    std::vector<PIRP> order;
    // The hook notes the order of completions, which the counters in each TestIrp cannot show. It
    // captures a local vector by reference, so it is taken out again right after the flush.
    sim::SetTraceHook([&](const sim::TraceEvent& event) {
        if (event.kind == sim::TraceKind::Completion && event.device == device->deviceObject) {
            order.push_back(event.irp);
        }
    });
    device->queue.CancelAll(nullptr);
    sim::SetTraceHook({});

    ASSERT_EQ(order.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(order[i], irps[i]->irp) << i;
        ExpectCompletedOnce(*irps[i], STATUS_CANCELLED);
        // Completed after the queue lock was released.
        EXPECT_EQ(irps[i]->completionIrql, PASSIVE_LEVEL);
    }
    // CancelAll withdraws the cancel routines and completes the IRPs itself, so OnCancel is not
    // called.
    EXPECT_EQ(device->queue.onCancelCalls.load(), 0);
    EXPECT_TRUE(IsListEmpty(&device->queue.queued));
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
}

TEST_F(IrpQueueTest, CancelAllWithAFileObjectTakesOnlyThatFilesIrps)
{
    // Both are zeroed, so nothing but their addresses can tell them apart.
    FILE_OBJECT mine{};
    FILE_OBJECT theirs{};
    auto a1 = Queued(&mine);
    auto b1 = Queued(&theirs);
    auto a2 = Queued(&mine);
    auto none = Queued(nullptr);
    auto b2 = Queued(&theirs);

    // From a1, b1, a2, none, b2 this takes a1 and a2. The IRP without a file object does not match
    // and stays, and the rest keep their order.
    device->queue.CancelAll(&mine);
    ExpectCompletedOnce(*a1, STATUS_CANCELLED);
    ExpectCompletedOnce(*a2, STATUS_CANCELLED);
    for (TestIrp* left : {b1.get(), none.get(), b2.get()}) {
        EXPECT_EQ(left->completions.load(), 0);
    }
    for (TestIrp* expected : {b1.get(), none.get(), b2.get()}) {
        PIRP irp = device->queue.Dequeue();
        ASSERT_EQ(irp, expected->irp);
        KernelDevice::CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
}

TEST_F(IrpQueueTest, CancelAllLeavesAnIrpWhoseCancelIsUnderWayToTheCancelRoutine)
{
    auto doomed = Queued();
    auto flushed = Queued();
    ClaimCancelRoutine(doomed->irp);

    // Completing doomed here would complete it twice, as its claimed cancel routine is still to
    // run. It is moved to the cancelling list instead.
    device->queue.CancelAll(nullptr);
    ExpectCompletedOnce(*flushed, STATUS_CANCELLED);
    EXPECT_EQ(doomed->completions.load(), 0);
    EXPECT_EQ(device->queue.cancelling.Flink, &doomed->irp->Tail.Overlay.ListEntry);

    RunCancelRoutine(doomed->irp);
    ExpectCompletedOnce(*doomed, STATUS_CANCELLED);
    EXPECT_EQ(device->queue.onCancelCalls.load(), 1);
}

TEST_F(IrpQueueTest, CancelAllOnAnEmptyQueueDoesNothing)
{
    device->queue.CancelAll(nullptr);
    FILE_OBJECT file{};
    device->queue.CancelAll(&file);
    EXPECT_EQ(device->queue.Dequeue(), nullptr);
}

// Producers queue IRPs while consumers dequeue and complete them, one thread
// cancels IRPs at random and two flush (all, and one file's). Every IRP must
// be completed exactly once: with STATUS_SUCCESS if a consumer took it, else
// with STATUS_CANCELLED.
TEST_F(IrpQueueTest, ConcurrencyEveryIrpIsCompletedExactlyOnceWithTheRightStatus)
{
    constexpr int Producers = 4;
    constexpr int PerProducer = 250;
    // 4 * 250 = 1000 IRPs; those with an even index belong to files[0], the odd ones to files[1].
    constexpr int Total = Producers * PerProducer;
    FILE_OBJECT files[2] = {};

    std::vector<std::unique_ptr<TestIrp>> irps;
    std::unordered_map<PIRP, int> indexOf;
    for (int i = 0; i < Total; i++) {
        irps.push_back(std::make_unique<TestIrp>(device->deviceObject, IRP_MJ_INTERNAL_DEVICE_CONTROL));
        ASSERT_NE(irps.back()->irp, nullptr);
        irps.back()->Location()->FileObject = &files[i % 2];
        // The map is filled before any thread starts and only looked up afterwards, so the
        // consumers need no lock for it.
        indexOf[irps.back()->irp] = i;
    }
    // Counters instead of flags, so that an IRP handed out twice shows up as 2.
    std::vector<std::atomic<int>> takenByConsumer(Total);
    // The IRPs in the order they were sent, so that the canceller aims at
    // those most likely still queued.
    std::vector<std::atomic<int>> sentOrder(Total);
    std::atomic<int> sent{0};
    std::atomic<bool> producing{true};
    std::atomic<int> wrongReturns{0};

    auto consumer = [&] {
        for (;;) {
            // Once the producers are done, an empty queue stays empty.
            bool last = !producing.load();
            PIRP irp = device->queue.Dequeue();
            if (irp == nullptr) {
                // The flag was read before Dequeue. Read afterwards, it could turn false just
                // after a producer had queued its last IRP behind the empty result, and that IRP
                // would be left behind.
                if (last) {
                    return;
                }
                std::this_thread::yield();
                continue;
            }
            takenByConsumer[indexOf.at(irp)].fetch_add(1);
            KernelDevice::CompleteIrp(irp, STATUS_SUCCESS, 0);
        }
    };
    {
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int p = 0; p < Producers; p++) {
            threads.push_back(std::make_unique<sim::Thread>([&, p] {
                for (int i = p * PerProducer; i < (p + 1) * PerProducer; i++) {
                    // The entry is written before the send, so the canceller may hit an IRP that
                    // is not yet queued, which then arrives cancelled. Between claiming the slot
                    // and filling it the canceller reads 0 and cancels the first IRP, which is
                    // harmless.
                    sentOrder[sent.fetch_add(1)] = i;
                    if (irps[i]->Send() != STATUS_PENDING) {
                        wrongReturns.fetch_add(1);
                    }
                }
            }));
        }
        threads.push_back(std::make_unique<sim::Thread>(consumer));
        threads.push_back(std::make_unique<sim::Thread>(consumer));
        threads.push_back(std::make_unique<sim::Thread>([&] {
            std::mt19937 random(1234);
            while (producing.load()) {
                int newest = sent.load();
                if (newest == 0) {
                    continue;
                }
                // Aims at one of the newest 16: with 100 sent it picks index 84 to 99, with 3 sent
                // 0 to 2. The check for 0 above keeps the modulus from being zero.
                int pick = newest - 1 - int(random() % std::min(newest, 16));
                // Completed or not, the IRP stays allocated until the end.
                (void)IoCancelIrp(irps[sentOrder[pick].load()]->irp);
            }
        }));
        threads.push_back(std::make_unique<sim::Thread>([&] {
            while (producing.load()) {
                device->queue.CancelAll(nullptr);
                // Gives the producers time to refill the queue between two flushes.
                for (int i = 0; i < 20; i++) {
                    std::this_thread::yield();
                }
            }
        }));
        threads.push_back(std::make_unique<sim::Thread>([&] {
            while (producing.load()) {
                device->queue.CancelAll(&files[1]);
                for (int i = 0; i < 20; i++) {
                    std::this_thread::yield();
                }
            }
        }));
        // The producers were added first, so they are threads 0 to 3. The other threads loop until
        // the flag below is cleared, and joining them before that would hang.
        for (int p = 0; p < Producers; p++) {
            threads[p]->Join();
        }
        producing = false;
    }  // joins the others
    device->queue.CancelAll(nullptr);

    EXPECT_EQ(wrongReturns.load(), 0);
    int succeeded = 0;
    int cancelled = 0;
    for (int i = 0; i < Total; i++) {
        SCOPED_TRACE(i);
        const TestIrp& irp = *irps[i];
        ASSERT_EQ(irp.completions.load(), 1);
        EXPECT_EQ(irp.completedInformation, 0u);
        EXPECT_TRUE(irp.pendingReturned);
        // Taken once means the consumer's STATUS_SUCCESS must have won; otherwise the IRP must not
        // have been taken at all and must carry STATUS_CANCELLED.
        if (takenByConsumer[i].load() == 1) {
            EXPECT_EQ(irp.completedStatus, STATUS_SUCCESS);
            succeeded++;
        } else {
            EXPECT_EQ(takenByConsumer[i].load(), 0);
            EXPECT_EQ(irp.completedStatus, STATUS_CANCELLED);
            cancelled++;
        }
    }
    EXPECT_EQ(succeeded + cancelled, Total);
    ExpectNoFindings();
}

}  // namespace
}  // namespace framework_test
