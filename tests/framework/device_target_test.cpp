// The lower device link: attach and detach, passing IRPs on, synchronous
// sends with and without a time-out, the identifier query and PDO properties.
#include "framework/lower_device_link.h"
#include "framework/pool.h"
#include "framework_test.h"
#include "simkernel/registry.h"

#include <chrono>
#include <cstring>

namespace framework_test {
namespace {

// KeDelayExecutionThread and the simulated clock count in units of 100 ns, so 10000 of them make
// one millisecond. A negative delay is relative to now: -1000 * UnitsPerMs is -10,000,000, one
// second from the call.
constexpr int64_t UnitsPerMs = 10000;
// What the lower driver allocates its answers under.
constexpr ULONG LowerDriverTag = MakePoolTag('T', 'e', 's', 't');

class DeviceTargetTest : public LoadedDriverTest {};

// A device of the driver under test above `lower`, which forwards internal
// device-control requests through its link.
class ForwardingDevice : public KernelDevice {
public:
    // The lower driver's status goes back unchanged, so a request it holds reaches the sender as
    // STATUS_PENDING.
    NTSTATUS DispatchInternalDeviceControl(PIRP irp) override { return link.ForwardIrp(irp); }
    LowerDeviceLink link;
};

// An IRP of the test's own for SendSynchronously: one stack location, the
// one the lower device sees.
PIRP OwnIrp(LowerDevice& lower)
{
    // The sender takes no stack location of its own, so the lower device's StackSize is enough.
    // The caller frees the IRP after SendSynchronously returns.
    PIRP irp = IoAllocateIrp(lower.device->StackSize, FALSE);
    if (irp != nullptr) {
        // IoCallDriver makes the next location the current one, so the major function has to be
        // written there before the send.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    }
    return irp;
}

TEST_F(DeviceTargetTest, AttachTargetsTheTopOfTheStackAndRemembersThePdo)
{
    LowerDevice pdo(u"\\Driver\\pdo");
    LowerDevice filter(u"\\Driver\\filter");
    ASSERT_EQ(IoAttachDeviceToDeviceStack(filter.device, pdo.device), pdo.device);

    auto* device = new ForwardingDevice();
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE), STATUS_SUCCESS);
    // The call names the PDO, but the attach lands on the top of its stack. The link therefore
    // ends up with two different devices: the filter as target for sending, and the PDO for
    // property queries.
    ASSERT_EQ(device->link.AttachToStack(device->deviceObject, pdo.device), STATUS_SUCCESS);
    EXPECT_EQ(device->link.target, filter.device);
    EXPECT_EQ(device->link.pdo, pdo.device);
    EXPECT_EQ(sim::AttachedTo(device->deviceObject), filter.device);

    device->link.DetachFromStack();
    EXPECT_EQ(device->link.target, nullptr);
    EXPECT_EQ(device->link.pdo, nullptr);
    EXPECT_EQ(sim::AttachedTo(device->deviceObject), nullptr);
    device->link.DetachFromStack();  // empty link: nothing happens
    EXPECT_EQ(device->link.target, nullptr);

    // IoDetachDevice takes the lower device of the pair. The filter has to leave the stack before
    // the LowerDevice destructors delete both device objects.
    IoDetachDevice(pdo.device);
    delete device;
}

TEST_F(DeviceTargetTest, AFailedAttachLeavesTargetNullAndPdoAsItWas)
{
    LowerDevice pdo;
    auto* device = new ForwardingDevice();
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE), STATUS_SUCCESS);
    // A marker that is compared and not dereferenced. A failed attach that wrote pdo, even with
    // null, would change it.
    PDEVICE_OBJECT earlier = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    device->link.pdo = earlier;
    // The count starts here, so 1 makes the next attach fail.
    sim::FailNth(sim::Fault::AttachDevice, 1);
    EXPECT_EQ(device->link.AttachToStack(device->deviceObject, pdo.device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device->link.target, nullptr);
    EXPECT_EQ(device->link.pdo, earlier);
    EXPECT_EQ(sim::AttachedTo(device->deviceObject), nullptr);
    // The marker is no device object, so it must not still be in the link when the device is
    // destroyed.
    device->link.pdo = nullptr;
    delete device;
}

TEST_F(DeviceTargetTest, ForwardIrpPassesTheStackLocationOnAndReturnsTheLowerResult)
{
    LowerDevice lower;
    auto* device = new ForwardingDevice();
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(device->link.AttachToStack(device->deviceObject, lower.device), STATUS_SUCCESS);
    device->deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;

    lower.onIrp = [&lower](PIRP irp) { return lower.Hold(irp, false); };
    // Built after the attach, because TestIrp sizes its stack from the device's StackSize, and
    // attaching raises that to one more than the lower device's.
    TestIrp irp(device->deviceObject, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    irp.Location()->Parameters.DeviceIoControl.IoControlCode = 0x220003;
    // Parameters is a union. Argument1 overlays the output buffer length and not IoControlCode, so
    // both values fit in one location and both can be checked below.
    irp.Location()->Parameters.Others.Argument1 = &lower;
    // Values that a fresh IRP would not hold: they show that forwarding neither resets nor
    // rewrites IoStatus on the way down.
    irp.irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
    irp.irp->IoStatus.Information = 9;

    EXPECT_EQ(irp.Send(), STATUS_PENDING);
    EXPECT_EQ(lower.seenMajor, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(lower.seenLocation.Parameters.DeviceIoControl.IoControlCode, 0x220003u);
    EXPECT_EQ(lower.seenLocation.Parameters.Others.Argument1, &lower);
    EXPECT_EQ(lower.seenStatus, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(irp.irp->IoStatus.Information, 9u);
    EXPECT_EQ(irp.completions.load(), 0);

    // The same pointer comes back, so the request was passed down itself and not wrapped in a new
    // IRP.
    PIRP held = lower.TakeHeld();
    ASSERT_EQ(held, irp.irp);
    // IoCompleteRequest runs TestIrp::Completion before it returns, so the counter can be read on
    // the next line without waiting.
    LowerDevice::Complete(held, STATUS_DEVICE_BUSY, 3);
    EXPECT_EQ(irp.completions.load(), 1);
    EXPECT_EQ(irp.completedStatus, STATUS_DEVICE_BUSY);

    device->link.DetachFromStack();
    delete device;
}

TEST_F(DeviceTargetTest, SendSynchronouslyReturnsTheStatusAndKeepsTheIrp)
{
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    // A success, an error and a cancelled status meet the three conditions under which a
    // completion routine is invoked. The last value has informational severity: NT_SUCCESS accepts
    // it, and it must still come back as it is instead of becoming STATUS_SUCCESS.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_CANCELLED, NTSTATUS(0x40000001)}) {
        for (ULONG timeout : {0u, 2500u}) {
            SCOPED_TRACE(testing::Message() << std::hex << status << " timeout " << std::dec << timeout);
            // Completes inside the dispatch call, before SendSynchronously could wait, so the
            // simulated clock must not move for either time-out.
            lower.onIrp = [status](PIRP irp) { return LowerDevice::Complete(irp, status, 5); };
            PIRP irp = OwnIrp(lower);
            ASSERT_NE(irp, nullptr);
            int64_t start = sim::Now();
            EXPECT_EQ(target.SendSynchronously(irp, timeout), status);
            EXPECT_EQ(sim::Now(), start);
            // Exactly the three invoke bits, nothing left over.
            EXPECT_EQ(lower.seenControl, SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL);
            EXPECT_EQ(irp->IoStatus.Information, 5u);
            // The completion was stopped: the IRP is the sender's to free.
            IoFreeIrp(irp);
        }
    }
}

TEST_F(DeviceTargetTest, SendSynchronouslyWaitsForALateCompletionWithinTheTimeOut)
{
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    lower.onIrp = [&lower](PIRP irp) { return lower.Hold(irp, false); };
    // Zero means no limit and not an immediate time-out: with it the send still waits the full
    // second for the answer.
    for (ULONG timeout : {0u, 2500u}) {
        SCOPED_TRACE(timeout);
        PIRP irp = OwnIrp(lower);
        int64_t start = sim::Now();
        sim::Thread completer([&] {
            LARGE_INTEGER delay;
            delay.QuadPart = -1000 * UnitsPerMs;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            LowerDevice::Complete(lower.TakeHeld(), STATUS_DEVICE_BUSY);
        });
        EXPECT_EQ(target.SendSynchronously(irp, timeout), STATUS_DEVICE_BUSY);
        // The signal can wake the sender while the completer is still on its way out of Complete,
        // so the thread is joined before the IRP is freed.
        completer.Join();
        // The wait ends at the completion, after 1000 ms, and does not run on to the 2500 ms
        // limit.
        EXPECT_EQ(sim::Now() - start, 1000 * UnitsPerMs);
        IoFreeIrp(irp);
    }
}

TEST_F(DeviceTargetTest, ATimedOutSendIsCancelledAndReportedAsTimeOutWhateverItEndedWith)
{
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    // Held with a cancel routine, so cancelling the IRP makes LowerDevice::Cancel complete it at
    // once with cancelStatus.
    lower.onIrp = [&lower](PIRP irp) { return lower.Hold(irp, true); };
    // STATUS_SUCCESS covers a request that finishes well although it was cancelled. The sender
    // still reports the time-out.
    for (NTSTATUS endedWith : {STATUS_CANCELLED, STATUS_SUCCESS}) {
        SCOPED_TRACE(testing::Message() << std::hex << endedWith);
        lower.cancelStatus = endedWith;
        // The counter runs on across the rounds, 0 to 1 and then 1 to 2, so each round compares
        // with its own start.
        int before = lower.cancelled.load();
        PIRP irp = OwnIrp(lower);
        int64_t start = sim::Now();
        auto wallStart = std::chrono::steady_clock::now();
        EXPECT_EQ(target.SendSynchronously(irp, DeviceTarget::DefaultTimeoutMs), STATUS_IO_TIMEOUT);
        auto wall = std::chrono::steady_clock::now() - wallStart;
        EXPECT_EQ(sim::Now() - start, 2500 * UnitsPerMs);
        // The simulated clock advances 2500 ms while the real one should hardly move.
        EXPECT_LT(wall, std::chrono::milliseconds(2500)) << "the time-out cost real time";
        EXPECT_EQ(lower.cancelled.load(), before + 1);
        // The time-out is visible in the return value alone. The IRP keeps the status the lower
        // driver gave it.
        EXPECT_EQ(irp->IoStatus.Status, endedWith);
        EXPECT_EQ(lower.HeldCount(), 0u);
        IoFreeIrp(irp);
    }
}

TEST_F(DeviceTargetTest, ATimedOutSendReturnsOnlyAfterTheLowerDriverCompletedTheIrp)
{
    // The lower driver ignores the cancel and completes the IRP 5 s after it
    // arrived, long after the 2.5 s time-out.
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    // Without a cancel routine, cancelling just sets the IRP's Cancel flag and the IRP stays held.
    // The completer finds that flag set when it wakes at 5 s.
    lower.onIrp = [&lower](PIRP irp) { return lower.Hold(irp, false); };
    std::atomic<bool> completed{false};
    PIRP irp = OwnIrp(lower);
    int64_t start = sim::Now();
    sim::Thread completer([&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -5000 * UnitsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        PIRP held = lower.TakeHeld();
        EXPECT_TRUE(held->Cancel);
        // Set before completing, because the completion wakes the sender. Set afterwards, the
        // check below could run first and read false.
        completed = true;
        LowerDevice::Complete(held, STATUS_SUCCESS);
    });
    EXPECT_EQ(target.SendSynchronously(irp, 2500), STATUS_IO_TIMEOUT);
    // A sender that returned at 2.5 s would free an IRP the lower driver still holds. The elapsed
    // time below is therefore 5000 ms and not 2500.
    EXPECT_TRUE(completed.load());
    EXPECT_EQ(sim::Now() - start, 5000 * UnitsPerMs);
    completer.Join();
    IoFreeIrp(irp);
}

TEST_F(DeviceTargetTest, SyncCompletionSignalsAndStopsTheCompletion)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Null for device and IRP works as long as the routine uses nothing but its context, the
    // event. The returned status keeps the I/O manager away from the IRP afterwards.
    EXPECT_EQ(DeviceTarget::SyncCompletion(nullptr, nullptr, &event), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_NE(KeReadStateEvent(&event), 0);
}

TEST_F(DeviceTargetTest, QueryLowerIdReturnsTheLowerDriversString)
{
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    // Static, so that the lambda can use it without a capture. Its size includes the terminator:
    // 14 characters and a zero make 30 bytes.
    static const char16_t instance[] = u"6&1a2b3c4d&0&2";
    lower.onIrp = [](PIRP irp) {
        auto text = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, sizeof(instance), LowerDriverTag));
        std::memcpy(text, instance, sizeof(instance));
        // The answer to an identifier query is a pointer carried in IoStatus.Information.
        return LowerDevice::Complete(irp, STATUS_SUCCESS, ULONG_PTR(text));
    };
    PWCHAR id = reinterpret_cast<PWCHAR>(0x1);
    EXPECT_EQ(target.QueryLowerId(BusQueryInstanceID, &id, DeviceTarget::DefaultTimeoutMs), STATUS_SUCCESS);
    EXPECT_EQ(lower.seenMajor, IRP_MJ_PNP);
    EXPECT_EQ(lower.seenMinor, IRP_MN_QUERY_ID);
    EXPECT_EQ(lower.seenLocation.Parameters.QueryId.IdType, BusQueryInstanceID);
    // A PnP request has to start out with this status, so that one no driver handles does not look
    // like a success.
    EXPECT_EQ(lower.seenStatus, STATUS_NOT_SUPPORTED);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::u16string(id), std::u16string(instance));
    // The string now belongs to the caller. Tag 0 frees it without naming the tag it was allocated
    // under, which is the lower driver's choice.
    ExFreePoolWithTag(id, 0);
}

TEST_F(DeviceTargetTest, QueryLowerIdFailuresLeaveANullString)
{
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    const struct {
        const char* name;
        std::function<NTSTATUS(PIRP)> lowerBehaviour;
        NTSTATUS expected;
    } cases[] = {
        {"untouched", [](PIRP irp) { return LowerDevice::Complete(irp, irp->IoStatus.Status); },
         STATUS_NOT_SUPPORTED},
        {"failed", [](PIRP irp) { return LowerDevice::Complete(irp, STATUS_NO_SUCH_DEVICE, 0x99); },
         STATUS_NO_SUCH_DEVICE},
        // A success that hands back no string is no answer.
        {"success without a string", [](PIRP irp) { return LowerDevice::Complete(irp, STATUS_SUCCESS, 0); },
         STATUS_UNSUCCESSFUL},
    };
    // "untouched" completes with the status already in the IRP, so the result is the initial
    // STATUS_NOT_SUPPORTED. "failed" also hands back 0x99, which must not be taken for a string
    // when the status is an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lower.onIrp = c.lowerBehaviour;
        // Starting from a value other than null shows that a failing query writes null itself.
        PWCHAR id = reinterpret_cast<PWCHAR>(0x1);
        EXPECT_EQ(target.QueryLowerId(BusQueryInstanceID, &id, DeviceTarget::DefaultTimeoutMs), c.expected);
        EXPECT_EQ(id, nullptr);
    }

    SCOPED_TRACE("no IRP");
    int irpsBefore = lower.irps;
    // With no IRP there is nothing to send, so the lower device's request count must stay where it
    // was.
    sim::FailNth(sim::Fault::AllocateIrp, 1);
    PWCHAR id = reinterpret_cast<PWCHAR>(0x1);
    EXPECT_EQ(target.QueryLowerId(BusQueryInstanceID, &id, DeviceTarget::DefaultTimeoutMs), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(lower.irps, irpsBefore);
}

TEST_F(DeviceTargetTest, QueryLowerIdWaitsForAnAnswerThatComesLater)
{
    LowerDevice lower;
    DeviceTarget target;
    target.target = lower.device;
    static const char16_t instance[] = u"late";
    lower.onIrp = [&lower](PIRP irp) { return lower.Hold(irp, false); };
    sim::Thread answerer([&] {
        LARGE_INTEGER delay;
        // 300 ms is well within DefaultTimeoutMs, which is 2500, so the held query ends with an
        // answer and not with a cancel.
        delay.QuadPart = -300 * UnitsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        auto text = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, sizeof(instance), LowerDriverTag));
        std::memcpy(text, instance, sizeof(instance));
        LowerDevice::Complete(lower.TakeHeld(), STATUS_SUCCESS, ULONG_PTR(text));
    });
    PWCHAR id = nullptr;
    EXPECT_EQ(target.QueryLowerId(BusQueryInstanceID, &id, DeviceTarget::DefaultTimeoutMs), STATUS_SUCCESS);
    answerer.Join();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::u16string(id), u"late");
    ExFreePoolWithTag(id, 0);
}

TEST_F(DeviceTargetTest, GetPdoPropertyReturnsIoGetDevicePropertysAnswer)
{
    LowerDevice pdo;
    sim::SetDevicePropertyString(pdo.device, DevicePropertyDeviceDescription, u"Composite device");
    auto* device = new ForwardingDevice();
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(device->link.AttachToStack(device->deviceObject, pdo.device), STATUS_SUCCESS);

    WCHAR buffer[128] = {};
    ULONG length = 0;
    EXPECT_EQ(device->link.GetPdoProperty(DevicePropertyDeviceDescription, sizeof(buffer), buffer, &length),
              STATUS_SUCCESS);
    // The length is in bytes and counts the terminator: 16 characters and a zero make 34.
    EXPECT_EQ(length, sizeof(u"Composite device"));
    EXPECT_EQ(std::u16string(buffer), u"Composite device");

    // Four bytes hold two characters, far short of the 34 needed.
    EXPECT_EQ(device->link.GetPdoProperty(DevicePropertyDeviceDescription, 4, buffer, &length),
              STATUS_BUFFER_TOO_SMALL);
    // This property was not set on the PDO, so the lookup itself fails although the buffer is
    // large enough.
    EXPECT_EQ(device->link.GetPdoProperty(DevicePropertyLocationInformation, sizeof(buffer), buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);

    device->link.DetachFromStack();
    delete device;
}

}  // namespace
}  // namespace framework_test
