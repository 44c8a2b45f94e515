// IRP allocation, IoCallDriver's stack-location handling, reuse and the trace.
#include "io_test_stack.h"

namespace sim::test {
namespace {

// Checks how an IRP travels through device stacks made of lambda dispatch routines, by watching
// CurrentLocation, the stack locations and the trace events. A test makes its devices bottom
// first, builds an IRP for the top one with a completion probe as originator, sends it with
// IoCallDriver and compares what the routines recorded in captured locals. The IRP stays allocated
// after its completion, so a test can inspect or reuse it and has to free it itself. Trace hooks
// fill local vectors and are cleared before those go out of scope.
class IrpTest : public IoTest {};

// The stack locations lie directly behind the IRP header and are used from the highest index down.
// With three of them CurrentLocation starts at 4, so the current location is locations + 3, one
// past the array and not to be read, while the next is locations + 2, the one the first driver
// gets.
TEST_F(IrpTest, AllocatedIrpPointsOnePastItsLastLocation)
{
    PIRP irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    EXPECT_EQ(irp->StackCount, 3);
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(irp->Size, sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION));
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), locations + 3);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), locations + 2);
    EXPECT_EQ(irp->Cancel, FALSE);
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    EXPECT_EQ(irp->MdlAddress, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(locations);
    for (size_t i = 0; i < 3 * sizeof(IO_STACK_LOCATION); ++i) {
        ASSERT_EQ(bytes[i], 0) << "stack byte " << i;
    }
    EXPECT_EQ(sim::OutstandingIrps(), 1u);
    IoFreeIrp(irp);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// The IRP has two locations, so CurrentLocation starts at 3. IoCallDriver steps it to 2 for top
// and to 1 for bottom, which are locations + 1 and locations + 0, and writes the receiving device
// into the location it hands over.
TEST_F(IrpTest, CallDriverGivesEachDeviceTheNextLocation)
{
    struct Seen {
        int location;
        PIO_STACK_LOCATION stack;
        PDEVICE_OBJECT device;
        UCHAR minor;
    };
    std::vector<Seen> seen;
    PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        seen.push_back({irp->CurrentLocation, stack, stack->DeviceObject, stack->MinorFunction});
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            seen.push_back({irp->CurrentLocation, stack, stack->DeviceObject, stack->MinorFunction});
            return PassDown(bottom, irp);
        },
        bottom);
    CompletionProbe originator;
    PIRP irp = MakeIrp(top, originator, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
    auto* locations = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    // Ends the test unless both dispatch routines ran, because the checks below index seen[0] and
    // seen[1].
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].location, 2);
    EXPECT_EQ(seen[0].stack, locations + 1);
    EXPECT_EQ(seen[0].device, top);
    EXPECT_EQ(seen[1].location, 1);
    EXPECT_EQ(seen[1].stack, locations);
    EXPECT_EQ(seen[1].device, bottom);
    EXPECT_EQ(seen[1].minor, IRP_MN_QUERY_CAPABILITIES);  // copied down
    IoFreeIrp(irp);
}

TEST_F(IrpTest, SkippedLocationIsSharedWithTheLowerDevice)
{
    PDEVICE_OBJECT seenBy = nullptr;
    int location = 0;
    PDEVICE_OBJECT bottom = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        seenBy = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        location = irp->CurrentLocation;
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    PDEVICE_OBJECT top = MakeDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            // Skipping moves CurrentLocation from 2 back up to 3, and the IoCallDriver below steps
            // it down to 2 again. Bottom therefore runs in top's own location, with DeviceObject
            // overwritten by bottom, and the originator's completion routine still runs just once.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(bottom, irp);
        },
        bottom);
    CompletionProbe originator;
    PIRP irp = MakeIrp(top, originator);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(location, 2);
    EXPECT_EQ(seenBy, bottom);
    EXPECT_EQ(originator.calls, 1);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ReusedIrpStartsOverWithTheGivenStatus)
{
    int calls = 0;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        ++calls;
        return CompleteWith(irp, STATUS_SUCCESS, 5);
    });
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    // Set by hand so that the check after the reuse proves the flag was cleared.
    irp->Cancel = TRUE;

    // Reuse keeps the memory and StackCount but puts the location back to one past the end and
    // drops the completion routine. Major function and completion must be set again before the
    // second send, or the originator would miss it.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_EQ(irp->Cancel, FALSE);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);

    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    SetKeepingCompletion(irp, originator);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(originator.calls, 2);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, TraceSeesEachDeviceOnTheWayDownAndUpWithTheUrb)
{
    URB urb{};
    PDEVICE_OBJECT bottom = MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT top =
        MakeDevice([&](PDEVICE_OBJECT, PIRP irp) { return PassDown(bottom, irp); }, bottom);
    std::vector<sim::TraceEvent> events;
    sim::SetTraceHook([&](const sim::TraceEvent& event) { events.push_back(event); });

    CompletionProbe originator;
    PIRP irp = MakeIrp(top, originator, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    sim::SetTraceHook(nullptr);

    struct Expected {
        sim::TraceKind kind;
        PDEVICE_OBJECT device;
        unsigned depth;
    };
    // Depth counts nested calls. Bottom's dispatch runs inside top's, hence 1 then 2, and the
    // completions run inside bottom's dispatch, hence 3 for both, lower device first. The returns
    // then unwind through 2 and 1.
    const Expected expected[] = {
        {sim::TraceKind::Dispatch, top, 1},       {sim::TraceKind::Dispatch, bottom, 2},
        {sim::TraceKind::Completion, bottom, 3},  {sim::TraceKind::Completion, top, 3},
        {sim::TraceKind::DispatchReturn, bottom, 2}, {sim::TraceKind::DispatchReturn, top, 1},
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, expected[i].kind);
        EXPECT_EQ(events[i].device, expected[i].device);
        EXPECT_EQ(events[i].depth, expected[i].depth);
        EXPECT_EQ(events[i].irp, irp);
        EXPECT_EQ(events[i].majorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(events[i].ioControlCode, ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
        EXPECT_EQ(events[i].urb, &urb);
        // A Dispatch event comes before the driver has produced a result, so its status is left
        // unchecked.
        if (events[i].kind != sim::TraceKind::Dispatch) {
            EXPECT_EQ(events[i].status, STATUS_SUCCESS);
        }
    }
    IoFreeIrp(irp);
}

TEST_F(IrpTest, TraceOfOtherRequestsCarriesNoUrb)
{
    PDEVICE_OBJECT device = MakeCompletingDevice(STATUS_NOT_SUPPORTED);
    std::vector<sim::TraceEvent> events;
    sim::SetTraceHook([&](const sim::TraceEvent& event) { events.push_back(event); });
    CompletionProbe originator;
    PIRP irp = MakeIrp(device, originator, IRP_MJ_DEVICE_CONTROL);
    // A control code other than the URB submission, paired with a non-null Argument1. A trace that
    // took Argument1 for an URB without looking at the request would fail here.
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = 0x220003;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = irp;  // not an URB
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_NOT_SUPPORTED);
    sim::SetTraceHook(nullptr);
    // One device gives three events: dispatch, completion and dispatch return.
    ASSERT_EQ(events.size(), 3u);
    for (const sim::TraceEvent& event : events) {
        EXPECT_EQ(event.urb, nullptr);
        EXPECT_EQ(event.ioControlCode, 0x220003u);
    }
    EXPECT_EQ(events[2].kind, sim::TraceKind::DispatchReturn);
    EXPECT_EQ(events[2].status, STATUS_NOT_SUPPORTED);
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// Every allocation and every reuse is a new trip with the next number, the
// same on every event of the trip; the event carries the stack location as
// sent and the clock.
TEST_F(IrpTest, TraceNamesEachTripByItsNumberWithTheStackLocationAndTheTime)
{
    PDEVICE_OBJECT device = MakeCompletingDevice(STATUS_SUCCESS);
    std::vector<sim::TraceEvent> events;
    std::vector<BUS_QUERY_ID_TYPE> idTypes;
    sim::SetTraceHook([&](const sim::TraceEvent& event) {
        events.push_back(event);
        // Copied while the hook runs, since event.stack points into the IRP. The later reuse
        // overwrites that location, so reading it after the sends would show the last ID type for
        // the first trip too.
        idTypes.push_back(event.stack->Parameters.QueryId.IdType);
    });
    // Moves the clock before anything is sent, so that the events carry a time other than zero.
    // The expected 7 * 10000 is 7 ms in units of 100 ns.
    sim::Advance(7);
    CompletionProbe first, second;
    // Both IRPs are allocated before either is sent, so their numbers follow the order of
    // allocation: irp gets the base number and other gets the one after it.
    PIRP irp = MakeIrp(device, first, IRP_MJ_PNP);
    PIRP other = MakeIrp(device, second, IRP_MJ_PNP);
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_ID;
    IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = BusQueryInstanceID;
    (void)IoCallDriver(device, irp);
    IoGetNextIrpStackLocation(other)->MinorFunction = IRP_MN_QUERY_ID;
    IoGetNextIrpStackLocation(other)->Parameters.QueryId.IdType = BusQueryHardwareIDs;
    (void)IoCallDriver(device, other);
    // The same memory goes out a third time under a new number, base + 2. The completion is set
    // after the reuse because the reuse clears it.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    SetKeepingCompletion(irp, first);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_ID;
    IoGetNextIrpStackLocation(irp)->Parameters.QueryId.IdType = BusQueryDeviceID;
    (void)IoCallDriver(device, irp);
    sim::SetTraceHook(nullptr);

    ASSERT_EQ(events.size(), 9u);
    // Taken from the first event, since only the steps between the trips matter and not the
    // starting number.
    const uint64_t base = events[0].irpSerial;
    EXPECT_GT(base, 0u);
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        // Three events per trip: the first IRP, the second, the first reused.
        const uint64_t trip = i < 3 ? base : i < 6 ? base + 1 : base + 2;
        EXPECT_EQ(events[i].irpSerial, trip);
        EXPECT_EQ(events[i].time, 7 * 10000);
        EXPECT_EQ(idTypes[i], i < 3 ? BusQueryInstanceID : i < 6 ? BusQueryHardwareIDs : BusQueryDeviceID);
    }
    IoFreeIrp(irp);
    IoFreeIrp(other);
}

}  // namespace
}  // namespace sim::test
