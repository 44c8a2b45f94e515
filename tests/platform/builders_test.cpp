// IoBuildDeviceIoControlRequest and IoBuildSynchronousFsdRequest: what the
// lower driver receives, and what the I/O manager does at the end.
#include "io_test_stack.h"

#include <cstring>

namespace sim::test {
namespace {

// Tests build a request around the fixture's event and status block and send it with IoCallDriver
// to a device whose dispatch lambda records or fills what it was given. They then compare the
// caller's buffer, the status block and the event with what completion should have left. The IRP
// belongs to the I/O manager once it is sent and is freed on completion, so the lambdas copy what
// the test checks later into locals captured by reference. The last test sends nothing and covers
// the builders' failure path.
class BuildersTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        // A notification event stays signalled until it is cleared, so a test can read its state
        // after the request has ended.
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // No test expects these two values, so a status block that completion never wrote fails
        // the comparisons.
        iosb.Status = STATUS_UNSUCCESSFUL;
        iosb.Information = 0xDEAD;
    }

    KEVENT event;
    IO_STATUS_BLOCK iosb;
};

// The low two bits of a control code are its buffering method, and the builder chooses the buffers
// by them: 0x22 << 16 | 0x801 << 2 | 0 gives 0x222004 here, while the direct code ends in 2 and
// the neither code in 3.
constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kDirectCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeitherCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);

TEST_F(BuildersTest, BufferedControlCopiesInputInAndInformationBytesOut)
{
    char input[4] = {'a', 'b', 'c', 'd'};
    char output[8];
    std::memset(output, '.', sizeof output);
    IO_STACK_LOCATION seen{};
    PVOID systemBuffer = nullptr;
    PDEVICE_OBJECT lower = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Copied by value, because the stack location is part of the IRP and is gone after
        // completion.
        seen = *IoGetCurrentIrpStackLocation(irp);
        systemBuffer = irp->AssociatedIrp.SystemBuffer;
        char* buffer = static_cast<char*>(systemBuffer);
        EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
        // Input and output share one system buffer, as large as the longer of the two, so eight
        // bytes fit although the input had four. All eight are overwritten so that copying back
        // too many would show.
        std::memcpy(buffer, "WXYZ1234", 8);
        return CompleteWith(irp, STATUS_SUCCESS, 3);  // only three bytes are the answer
    });
    PDEVICE_OBJECT upper = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) { return PassDown(lower, irp); },
                                      lower);

    PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, upper, input, sizeof input, output,
                                             sizeof output, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // Read before the call, while the IRP still exists. Every driver in the stack needs its own
    // stack location, so the count must come from the top device.
    EXPECT_EQ(irp->StackCount, upper->StackSize);
    EXPECT_EQ(sim::OutstandingIrps(), 1u);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);

    EXPECT_EQ(seen.MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seen.Parameters.DeviceIoControl.IoControlCode, kBufferedCode);
    EXPECT_EQ(seen.Parameters.DeviceIoControl.InputBufferLength, sizeof input);
    EXPECT_EQ(seen.Parameters.DeviceIoControl.OutputBufferLength, sizeof output);
    EXPECT_NE(systemBuffer, nullptr);
    // Information was 3, so three of the eight bytes are replaced and five dots remain.
    EXPECT_EQ(std::string(output, 8), "WXY.....");
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);  // the I/O manager freed it
}

TEST_F(BuildersTest, FailedBufferedControlCopiesNothingBack)
{
    char output[4] = {'.', '.', '.', '.'};
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, "oops", 4);
        // Four bytes are reported along with an error status, which shows that the status alone
        // stops the copy back.
        return CompleteWith(irp, STATUS_IO_DEVICE_ERROR, 4);
    });
    PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, output,
                                             sizeof output, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(std::string(output, 4), "....");
    EXPECT_EQ(iosb.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

TEST_F(BuildersTest, InternalControlWithMethodNeitherPassesPointersAsTheyAre)
{
    int input = 0;
    int output = 0;
    IO_STACK_LOCATION seen{};
    PVOID userBuffer = nullptr;
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        seen = *IoGetCurrentIrpStackLocation(irp);
        userBuffer = irp->UserBuffer;
        EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    // TRUE selects the internal major function. With METHOD_NEITHER nothing is allocated or
    // copied, so the driver must see the caller's own two addresses.
    PIRP irp = IoBuildDeviceIoControlRequest(kNeitherCode, device, &input, sizeof input, &output,
                                             sizeof output, TRUE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(seen.MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(seen.Parameters.DeviceIoControl.Type3InputBuffer, &input);
    EXPECT_EQ(userBuffer, &output);
}

TEST_F(BuildersTest, DirectControlDescribesTheOutputWithAnMdl)
{
    char input[2] = {'i', 'n'};
    char output[16] = {};
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // The direct method still buffers the input; only the output is described by an MDL.
        EXPECT_EQ(std::memcmp(irp->AssociatedIrp.SystemBuffer, "in", 2), 0);
        EXPECT_NE(irp->MdlAddress, nullptr);
        EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof output);
        auto* mapped = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress,
                                                                       NormalPagePriority));
        // The simulator maps the MDL at the caller's own address, so the write below lands in
        // output without a copy.
        EXPECT_EQ(mapped, output);
        std::memcpy(mapped, "direct", 6);
        return CompleteWith(irp, STATUS_SUCCESS, 6);
    });
    PIRP irp = IoBuildDeviceIoControlRequest(kDirectCode, device, input, sizeof input, output,
                                             sizeof output, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(std::string(output, 6), "direct");
    EXPECT_EQ(sim::OutstandingMdls(), 0u);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

TEST_F(BuildersTest, WaiterWakesWhenALaterCompletionFillsTheStatusBlock)
{
    PIRP pending = nullptr;
    KEVENT queued;
    KeInitializeEvent(&queued, NotificationEvent, FALSE);
    PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Marking and storing the IRP must come before the event is set: from then on the other
        // thread may complete it, and this routine may not touch it again.
        IoMarkIrpPending(irp);
        pending = irp;
        KeSetEvent(&queued, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    });
    sim::Thread completer([&] {
        KeWaitForSingleObject(&queued, Executive, KernelMode, FALSE, nullptr);
        CompleteWith(pending, STATUS_DEVICE_BUSY, 12);
    });
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // A Plug and Play request starts out as not supported, so that a driver which doesn't handle
    // it leaves that answer in place.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The builder fills in only the major function. The target's location is still the next one
    // until IoCallDriver makes it current, so the minor function has to be set here, before the
    // call.
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_ID;
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    // The status block is valid only once the event is signalled.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(iosb.Information, 12u);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
    // The thread uses queued and pending by reference, so it must end before they go out of scope.
    completer.Join();
}

TEST_F(BuildersTest, SynchronousReadFollowsTheDeviceBufferingMethod)
{
    struct Case {
        const char* name;
        ULONG flags;
    };
    const Case cases[] = {{"buffered", DO_BUFFERED_IO}, {"direct", DO_DIRECT_IO}, {"neither", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char data[10];
        std::memset(data, '.', sizeof data);
        IO_STACK_LOCATION seen{};
        PDEVICE_OBJECT device = MakeDevice([&](PDEVICE_OBJECT, PIRP irp) {
            seen = *IoGetCurrentIrpStackLocation(irp);
            char* target = nullptr;
            if (c.flags & DO_BUFFERED_IO) {
                target = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
                // Buffered reads get a separate system buffer, copied to data on completion; in
                // the other two cases the driver writes to data itself.
                EXPECT_NE(target, data);
            } else if (c.flags & DO_DIRECT_IO) {
                target = static_cast<char*>(
                    MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            } else {
                target = static_cast<char*>(irp->UserBuffer);
            }
            EXPECT_NE(target, nullptr);
            if (target) {
                std::memcpy(target, "read", 4);
            }
            return CompleteWith(irp, STATUS_SUCCESS, 4);
        });
        // The builder reads these flags to choose the method, so they must be set before the
        // request is built.
        device->Flags |= c.flags;
        LARGE_INTEGER offset;
        offset.QuadPart = 512;
        // The event is still signalled from the previous case and would make the check below pass
        // without a completion.
        KeClearEvent(&event);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, data, sizeof data, &offset,
                                                &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        EXPECT_EQ(seen.MajorFunction, IRP_MJ_READ);
        EXPECT_EQ(seen.Parameters.Read.Length, sizeof data);
        EXPECT_EQ(seen.Parameters.Read.ByteOffset.QuadPart, 512);
        // Four bytes were read, so the fifth and sixth keep their dots.
        EXPECT_EQ(std::string(data, 6), "read..");
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(sim::OutstandingIrps(), 0u);
        EXPECT_EQ(sim::OutstandingMdls(), 0u);
        // The dispatch lambda refers to this pass's locals, so the device goes before they do.
        IoDeleteDevice(device);
    }
}

TEST_F(BuildersTest, BuildersFailWhenNoIrpCanBeAllocated)
{
    PDEVICE_OBJECT device = MakeCompletingDevice(STATUS_SUCCESS);
    sim::FailNth(sim::Fault::AllocateIrp, 1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, nullptr, 0, FALSE,
                                            &event, &iosb),
              nullptr);
    // The first injected failure was used up by the builder above, so it is armed again for this
    // one.
    sim::FailNth(sim::Fault::AllocateIrp, 1);
    EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb),
              nullptr);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

}  // namespace
}  // namespace sim::test
