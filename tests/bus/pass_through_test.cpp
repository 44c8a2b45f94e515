// The default-pipe serialisation: the bus device's queue and flag, as the
// children's clients meet them.
#include "child_urb_fixture.h"

#include <thread>

namespace bustest {
namespace {

using simclients::GenericFunction;
using simclients::RequestResult;

constexpr int64_t kOneMillisecond = 10000;  // in the clock's 100 ns units

// The class requests that reached the device, by their bRequest.
std::vector<uint8_t> ClassRequestsAtDevice(const std::vector<simusb::UrbRecord>& records)
{
    std::vector<uint8_t> requests;
    for (const simusb::UrbRecord& record : records) {
        if (record.function == URB_FUNCTION_CLASS_INTERFACE) {
            requests.push_back(record.setup.bRequest);
        }
    }
    return requests;
}

// Several clients on three children at once, every request completed later
// by the device: class requests, string reads and selections never meet at
// the device, while bulk transfers go their own way.
TEST_F(ChildUrbTest, ConcurrencyDefaultPipeRequestsOfAllChildrenReachTheDeviceOneAtATime)
{
    PlugAndStart();
    device->Descriptors().SetString(4, u"Port");
    device->SetDefaultTiming(simusb::Timing::Deferred);
    device->CheckDefaultPipeOverlap(true);
    device->TakeRecords();
    constexpr int kRounds = 40;

    std::atomic<int> failures{0};
    auto classRequests = [&](uint8_t number) {
        GenericFunction* client = ClientOf(number);
        for (int round = 0; round < kRounds; round++) {
            RequestResult result = client->ControlRequest(URB_FUNCTION_CLASS_INTERFACE, 0x20 + number,
                                                          uint16_t(round), number, false);
            RequestResult text = client->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 4, 0x0409, 64);
            if (result.status != STATUS_SUCCESS || text.status != STATUS_SUCCESS) {
                failures++;
            }
        }
    };
    auto selections = [&]() {
        GenericFunction* client = ClientOf(2);
        for (int round = 0; round < kRounds; round++) {
            if (client->SelectInterface(2, uint8_t(round % 2), 4096, 3) != STATUS_SUCCESS) {
                failures++;
            }
        }
    };
    auto transfers = [&]() {
        GenericFunction* client = ClientOf(1);
        for (int round = 0; round < kRounds; round++) {
            if (client->Transfer(0x02, 0, Bytes{uint8_t(round)}).status != STATUS_SUCCESS) {
                failures++;
            }
        }
    };
    {
        sim::Thread first([&] { classRequests(0); });
        sim::Thread second([&] { classRequests(1); });
        sim::Thread third([&] { selections(); });
        sim::Thread fourth([&] { transfers(); });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(device->MostDefaultPipeRequestsAtOnce(), 1u);
    std::vector<simusb::UrbRecord> records = device->TakeRecords();
    EXPECT_EQ(ClassRequestsAtDevice(records).size(), size_t(2 * kRounds));
    size_t selectionsSeen = 0;
    for (const simusb::UrbRecord& record : records) {
        selectionsSeen += record.function == URB_FUNCTION_SELECT_INTERFACE;
    }
    EXPECT_EQ(selectionsSeen, size_t(kRounds));
    EXPECT_EQ(device->TakeOutData(0x02).size(), size_t(kRounds));
}

// Eight clients send class requests in bursts of one to three, each burst
// sent without waiting and waited for before the next, while the device
// answers at once or later: a request finds the flag free and the queue
// empty, or the flag taken, or others waiting, and the ways race. Each
// request is pending for its client, completes once, reaches the device
// alone and after every request its client sent before it, and completes
// after them.
TEST_F(ChildUrbTest, ConcurrencyRequestsSentAtOnceAndQueuedKeepEachSendersOrder)
{
    PlugAndStart();
    device->CheckDefaultPipeOverlap(true);
    constexpr int kSenders = 8;
    constexpr int kRequests = 40;
    const PDEVICE_OBJECT children[] = {ChildOf(0), ChildOf(1), ChildOf(2)};
    for (simusb::Timing timing : {simusb::Timing::Synchronous, simusb::Timing::Deferred}) {
        SCOPED_TRACE(timing == simusb::Timing::Synchronous ? "answered at once" : "answered later");
        device->SetDefaultTiming(timing);
        device->TakeRecords();
        std::vector<URB> urbs(kSenders * kRequests);
        std::vector<std::unique_ptr<ChildIrp>> irps;
        std::mutex orderLock;
        std::vector<std::vector<uint16_t>> completionOrder(kSenders);
        for (int sender = 0; sender < kSenders; sender++) {
            for (int index = 0; index < kRequests; index++) {
                const size_t slot = size_t(sender * kRequests + index);
                urbs[slot] = ClassRequest(uint8_t(0x40 + sender), uint16_t(index));
                irps.push_back(std::make_unique<ChildIrp>(children[sender % 3], &urbs[slot]));
                irps.back()->onCompletion = [&orderLock, &completionOrder, sender, index] {
                    std::lock_guard<std::mutex> guard(orderLock);
                    completionOrder[size_t(sender)].push_back(uint16_t(index));
                };
            }
        }
        {
            std::vector<std::unique_ptr<sim::Thread>> threads;
            for (int sender = 0; sender < kSenders; sender++) {
                threads.push_back(std::make_unique<sim::Thread>([&irps, sender] {
                    const int burst = 1 + sender % 3;
                    for (int first = 0; first < kRequests; first += burst) {
                        const int last = first + burst < kRequests ? first + burst : kRequests;
                        for (int index = first; index < last; index++) {
                            (void)irps[size_t(sender * kRequests + index)]->Send();
                        }
                        for (int index = first; index < last; index++) {
                            while (!irps[size_t(sender * kRequests + index)]->Completed()) {
                                std::this_thread::yield();
                            }
                        }
                    }
                }));
            }
        }
        sim::DrainDeferred();

        for (const auto& irp : irps) {
            ASSERT_EQ(irp->returned, STATUS_PENDING);
            ASSERT_EQ(irp->completions.load(), 1);
            ASSERT_EQ(irp->status.load(), STATUS_SUCCESS);
        }
        std::vector<std::vector<uint16_t>> arrivalOrder(kSenders);
        for (const simusb::UrbRecord& record : device->TakeRecords()) {
            if (record.function == URB_FUNCTION_CLASS_INTERFACE) {
                arrivalOrder[size_t(record.setup.bRequest - 0x40)].push_back(record.setup.wValue);
            }
        }
        std::vector<uint16_t> inOrder(kRequests);
        for (int index = 0; index < kRequests; index++) {
            inOrder[size_t(index)] = uint16_t(index);
        }
        for (int sender = 0; sender < kSenders; sender++) {
            SCOPED_TRACE("sender " + std::to_string(sender));
            EXPECT_EQ(arrivalOrder[size_t(sender)], inOrder);
            EXPECT_EQ(completionOrder[size_t(sender)], inOrder);
        }
        EXPECT_EQ(device->DefaultPipeRequestsOutstanding(), 0u);
    }
    EXPECT_EQ(device->MostDefaultPipeRequestsAtOnce(), 1u);
}

// A selection holds the flag while the device keeps it waiting; a class
// request that comes meanwhile is queued and sent once the selection gives
// the flag back (here when its time-out has run out).
TEST_F(ChildUrbTest, RequestQueuedDuringASelectionIsSentWhenTheFlagIsReleased)
{
    PlugAndStart();
    device->TakeRecords();
    device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::NeverComplete());

    NTSTATUS selection = STATUS_PENDING;
    sim::Thread selector([&] { selection = ClientOf(2)->SelectInterface(2, 1, 4096, 3); });
    while (RecordsOf(URB_FUNCTION_SELECT_INTERFACE) == 0) {
        std::this_thread::yield();
    }

    URB urb = ClassRequest(0x42);
    ChildIrp request(ChildOf(0), &urb);
    EXPECT_EQ(request.Send(), STATUS_PENDING);
    EXPECT_TRUE(ClassRequestsAtDevice(device->Records()).empty());

    selector.Join();
    EXPECT_EQ(selection, STATUS_IO_TIMEOUT);
    ASSERT_TRUE(request.Completed());
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    std::vector<simusb::UrbRecord> records = device->TakeRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(records[1].function, URB_FUNCTION_CLASS_INTERFACE);
}

// Another child keeps the flag: the selection polls 1,000 times, 10 ms
// apart, then fails its IRP without having sent anything.
TEST_F(ChildUrbTest, PollerThatNeverGetsTheFlagFailsAfterAThousandAttempts)
{
    PlugAndStart();
    auto holder = HoldFlag();
    const size_t before = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);

    constexpr size_t kLength = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) +
                               FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION);
    Bytes block(kLength, 0);
    auto urb = reinterpret_cast<PURB>(block.data());
    urb->UrbHeader.Length = USHORT(kLength);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    urb->UrbSelectInterface.Interface.Length = USHORT(kLength - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface));
    urb->UrbSelectInterface.Interface.InterfaceNumber = 2;
    const Bytes sent = block;

    const int64_t start = sim::Now();
    ChildIrp irp(ChildOf(2), urb);
    EXPECT_EQ(irp.Send(), STATUS_UNSUCCESSFUL);
    const int64_t waited = sim::Now() - start;
    EXPECT_EQ(irp.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(irp.irp->IoStatus.Information, 0u);
    EXPECT_EQ(block, sent) << "the URB is left as it came";
    EXPECT_GE(waited, 10000 * kOneMillisecond);
    EXPECT_LT(waited, 10100 * kOneMillisecond);
    EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE), before);

    holder->Release();
    EXPECT_EQ(ClientOf(2)->SelectInterface(2, 1, 4096, 3), STATUS_SUCCESS) << "the flag is free again";
}

// While queued requests keep the flag busy, a poller waits; it gets the flag
// once the queue has drained.
TEST_F(ChildUrbTest, PollerGetsTheFlagOnlyAfterTheQueueDrained)
{
    PlugAndStart();
    auto holder = HoldFlag();
    device->TakeRecords();
    std::vector<URB> urbs;
    for (uint8_t request = 1; request <= 3; request++) {
        urbs.push_back(ClassRequest(request));
    }
    std::vector<std::unique_ptr<ChildIrp>> queued;
    for (URB& urb : urbs) {
        queued.push_back(std::make_unique<ChildIrp>(ChildOf(1), &urb));
        EXPECT_EQ(queued.back()->Send(), STATUS_PENDING);
    }
    NTSTATUS selection = STATUS_PENDING;
    {
        sim::Thread selector([&] { selection = ClientOf(2)->SelectInterface(2, 1, 4096, 3); });
        // The selector polls (virtual time passes) until the flag comes free.
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -50 * kOneMillisecond;
        (void)KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        EXPECT_EQ(RecordsOf(URB_FUNCTION_SELECT_INTERFACE), 0u);
        holder->Release();
    }
    EXPECT_EQ(selection, STATUS_SUCCESS);
    std::vector<simusb::UrbRecord> records = device->TakeRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(ClassRequestsAtDevice(records), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(records[3].function, URB_FUNCTION_SELECT_INTERFACE);
}

// SYNC_RESET_PIPE_AND_CLEAR_STALL holds the flag only while it is being
// passed down: left pending by the device, it does not hold up the queue.
TEST_F(ChildUrbTest, PendingPipeResetGivesTheFlagBackWhenTheCallReturns)
{
    PlugAndStart();
    device->SetFault(simusb::RequestKind::ResetPipe, simusb::Fault::NeverComplete());
    URB reset{};
    reset.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = ClientOf(1)->PipeHandle(0x82);
    ChildIrp resetIrp(ChildOf(1), &reset);
    EXPECT_EQ(resetIrp.Send(), STATUS_PENDING);
    EXPECT_FALSE(resetIrp.Completed());

    // The flag is free: a class request goes to the device at once.
    RequestResult request = ClientOf(0)->ControlRequest(URB_FUNCTION_CLASS_INTERFACE, 0x09, 0, 0, false);
    EXPECT_EQ(request.status, STATUS_SUCCESS) << "sent while the reset is outstanding";

    IoCancelIrp(resetIrp.irp);
    ASSERT_TRUE(resetIrp.Completed());
    EXPECT_EQ(resetIrp.status, STATUS_CANCELLED);
}

TEST_F(ChildUrbTest, RequestCancelledWhileQueuedIsNeverSentAndTheNextOneIs)
{
    PlugAndStart();
    auto holder = HoldFlag();
    device->TakeRecords();
    URB firstUrb = ClassRequest(0x11);
    URB secondUrb = ClassRequest(0x22);
    ChildIrp first(ChildOf(1), &firstUrb);
    ChildIrp second(ChildOf(2), &secondUrb);
    EXPECT_EQ(first.Send(), STATUS_PENDING);
    EXPECT_EQ(second.Send(), STATUS_PENDING);

    EXPECT_TRUE(IoCancelIrp(first.irp));
    ASSERT_TRUE(first.Completed());
    EXPECT_EQ(first.status, STATUS_CANCELLED);
    EXPECT_EQ(first.irp->IoStatus.Information, 0u);
    EXPECT_TRUE(ClassRequestsAtDevice(device->Records()).empty()) << "the flag stays with its holder";
    EXPECT_FALSE(second.Completed());

    holder->Release();
    ASSERT_TRUE(second.Completed());
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(ClassRequestsAtDevice(device->TakeRecords()), std::vector<uint8_t>{0x22});
}

// A stop completes what waits in the queue as cancelled; the request that is
// with the device finishes on its own and then starts nothing.
TEST_F(ChildUrbTest, StopCancelsQueuedRequestsAndTheOneWithTheDeviceFinishesNormally)
{
    PlugAndStart();
    device->TakeRecords();
    device->SetFault(simusb::RequestKind::Control, simusb::Fault::NeverComplete());
    URB heldUrb = ClassRequest(0x31);
    URB waitingUrb = ClassRequest(0x32);
    ChildIrp held(ChildOf(0), &heldUrb);
    ChildIrp waiting(ChildOf(1), &waitingUrb);
    EXPECT_EQ(held.Send(), STATUS_PENDING);
    EXPECT_EQ(waiting.Send(), STATUS_PENDING);
    ASSERT_EQ(ClassRequestsAtDevice(device->Records()), std::vector<uint8_t>{0x31});

    ASSERT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
    ASSERT_TRUE(waiting.Completed());
    EXPECT_EQ(waiting.status, STATUS_CANCELLED);
    EXPECT_FALSE(held.Completed());

    // Its owner gives up on it: the device completes it as cancelled, the
    // flag falls and nothing else is sent.
    EXPECT_TRUE(IoCancelIrp(held.irp));
    ASSERT_TRUE(held.Completed());
    EXPECT_EQ(held.status, STATUS_CANCELLED);
    EXPECT_EQ(ClassRequestsAtDevice(device->Records()), std::vector<uint8_t>{0x31});
    // The flag fell with it: the next request goes to the device at once.
    URB probeUrb = ClassRequest(0x33);
    ChildIrp probe(ChildOf(2), &probeUrb);
    probe.Send();
    EXPECT_TRUE(probe.Completed());
    EXPECT_EQ(ClassRequestsAtDevice(device->Records()), (std::vector<uint8_t>{0x31, 0x33}));
}

// The bus device goes away while the I/O manager is on its way to the cancel
// routine of an IRP still in the queue: the removal parks the IRP, and the
// bus device waits for that routine before its queue is freed.
TEST_F(ChildUrbTest, RemovalWaitsForACancelRoutineStillOnItsWayToTheQueue)
{
    PlugAndStart();
    auto holder = HoldFlag();
    URB urb = ClassRequest(0x51);
    ChildIrp request(ChildOf(1), &urb);
    EXPECT_EQ(request.Send(), STATUS_PENDING);
    // The child is gone by the time its IRP's cancel routine runs.
    PDEVICE_OBJECT childObject = ChildOf(1);

    // What IoCancelIrp does up to calling the routine: the I/O manager now
    // owns the routine the queue set, and the queue must not complete the IRP
    // itself. The next start of the queue parks the IRP for that routine.
    request.irp->Cancel = TRUE;
    PDRIVER_CANCEL cancelRoutine = IoSetCancelRoutine(request.irp, nullptr);
    ASSERT_NE(cancelRoutine, nullptr);
    holder->Release();
    EXPECT_FALSE(request.Completed());

    sim::Thread remover([&] { EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS); });
    // Until every device object of the driver is deleted: the bus device is
    // then in its destruction, with the IRP still parked in its queue.
    while (sim::LiveDeviceObjects(driver) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -10 * 1000;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    EXPECT_FALSE(request.Completed());
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    request.irp->CancelIrql = cancelIrql;
    cancelRoutine(childObject, request.irp);
    remover.Join();

    ASSERT_TRUE(request.Completed());
    EXPECT_EQ(request.completions.load(), 1);
    EXPECT_EQ(request.status, STATUS_CANCELLED);
}

// An IRP that arrives cancelled is completed with no spin lock held: its
// client's completion routine runs at the caller's IRQL and may send again.
TEST_F(ChildUrbTest, AlreadyCancelledRequestIsCompletedOutsideTheLockAndItsClientMaySendAgain)
{
    PlugAndStart();
    device->TakeRecords();
    URB cancelledUrb = ClassRequest(0x31);
    URB nextUrb = ClassRequest(0x32);
    ChildIrp cancelled(ChildOf(1), &cancelledUrb);
    ChildIrp next(ChildOf(1), &nextUrb);
    KIRQL irqlInCompletion = HIGH_LEVEL;
    cancelled.onCompletion = [&] {
        irqlInCompletion = KeGetCurrentIrql();
        next.Send();
    };
    EXPECT_FALSE(IoCancelIrp(cancelled.irp)) << "no cancel routine yet";

    EXPECT_EQ(cancelled.Send(), STATUS_PENDING);
    ASSERT_TRUE(cancelled.Completed());
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(irqlInCompletion, PASSIVE_LEVEL);
    ASSERT_TRUE(next.Completed());
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(ClassRequestsAtDevice(device->TakeRecords()), std::vector<uint8_t>{0x32});
}

// Requests that the device completes inside IoCallDriver are sent one after
// the other from one loop; nesting one call deeper per request would exceed
// the verifier's call depth long before the last of them.
TEST_F(ChildUrbTest, TenThousandRequestsCompletedAtOnceAreSentWithoutNesting)
{
    PlugAndStart();
    device->SetRecording(false);
    auto holder = HoldFlag();
    constexpr size_t kRequests = 10000;
    std::vector<URB> urbs(kRequests);
    std::vector<std::unique_ptr<ChildIrp>> irps;
    std::vector<uint16_t> completionOrder;
    const PDEVICE_OBJECT senders[] = {ChildOf(1), ChildOf(2)};
    for (size_t index = 0; index < kRequests; index++) {
        urbs[index] = ClassRequest(0x50, uint16_t(index));
        irps.push_back(std::make_unique<ChildIrp>(senders[index % 2], &urbs[index]));
        irps.back()->onCompletion = [&completionOrder, index] { completionOrder.push_back(uint16_t(index)); };
        ASSERT_EQ(irps.back()->Send(), STATUS_PENDING);
    }
    EXPECT_TRUE(completionOrder.empty());

    holder->Release();
    ASSERT_EQ(completionOrder.size(), kRequests);
    for (size_t index = 0; index < kRequests; index++) {
        ASSERT_EQ(completionOrder[index], uint16_t(index)) << "in arrival order";
        ASSERT_EQ(irps[index]->status, STATUS_SUCCESS);
    }
    // Neither the flag nor a send loop is left behind: the next request goes
    // to the device and back inside its call.
    URB probeUrb = ClassRequest(0x51);
    ChildIrp probe(ChildOf(1), &probeUrb);
    probe.Send();
    EXPECT_TRUE(probe.Completed());
    EXPECT_EQ(probe.status, STATUS_SUCCESS);
}

// Neither a control request through the queue nor a bulk transfer takes
// anything from the pool.
TEST_F(ChildUrbTest, QueuedControlRequestsAndBulkTransfersAllocateNothing)
{
    PlugAndStart();
    device->SetRecording(false);
    device->Discard(0x02);
    URB control = ClassRequest(0x60);
    uint8_t data[8] = {};
    URB bulk{};
    bulk.UrbBulkOrInterruptTransfer.Hdr.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    bulk.UrbBulkOrInterruptTransfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.UrbBulkOrInterruptTransfer.PipeHandle = ClientOf(1)->PipeHandle(0x02);
    bulk.UrbBulkOrInterruptTransfer.TransferBuffer = data;
    bulk.UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(data);
    ChildIrp controlIrp(ChildOf(0), &control);
    ChildIrp bulkIrp(ChildOf(1), &bulk);

    const uint64_t allocationsBefore = sim::CallCount(sim::Fault::PoolAllocation);
    for (int round = 0; round < 100; round++) {
        controlIrp.Reuse();
        bulkIrp.Reuse();
        bulk.UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(data);
        controlIrp.Send();
        bulkIrp.Send();
        ASSERT_EQ(controlIrp.status, STATUS_SUCCESS);
        ASSERT_EQ(bulkIrp.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::CallCount(sim::Fault::PoolAllocation), allocationsBefore);
}

}  // namespace
}  // namespace bustest
