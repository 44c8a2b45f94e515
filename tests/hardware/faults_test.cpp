// Faults on demand at the simulated device and the default-pipe overlap check.
#include "hardware_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using hwtest::Bytes;
using hwtest::HardwareTest;
using simusb::Fault;
using simusb::RequestKind;

// Faults are installed per kind of request with SetFault and used up by the first request they
// match, unless made persistent with Always. Tests that need just the result go through
// hwtest::Submit; those that must look at a request while it is pending use hwtest::InFlight and
// collect the status with Wait. URBs and buffers live on the test's stack, so a pending request
// has to be finished before they go out of scope. SignalEvent serves the one IRP built by hand: it
// sets the event and returns STATUS_MORE_PROCESSING_REQUIRED, which ends completion processing
// there and leaves the IRP to the test to free.
NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class Faults : public HardwareTest {
protected:
    // Reads the full 18 byte device descriptor as a simple probe of the default pipe. The
    // transferred length and URB status are handed out on failure too; a null pointer skips that
    // value.
    NTSTATUS GetDeviceDescriptor(ULONG* transferred = nullptr, USBD_STATUS* usbdStatus = nullptr)
    {
        Bytes buffer(18);
        URB urb;
        hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
        NTSTATUS status = hwtest::Submit(device->Pdo(), &urb);
        if (transferred) {
            *transferred = urb.UrbControlDescriptorRequest.TransferBufferLength;
        }
        if (usbdStatus) {
            *usbdStatus = urb.UrbHeader.Status;
        }
        return status;
    }

    // Selects the configuration with entries of interface number, alternate setting and endpoint
    // count. The count must fit the chosen setting: interface 2 has no endpoints in setting 0, and
    // interface 3 has two. Tests that use bulk pipes call this first.
    NTSTATUS Configure()
    {
        hwtest::UrbBuffer urb =
            hwtest::SelectConfiguration(configuration, {{0, 0, 1}, {2, 0, 0}, {3, 0, 2}});
        return hwtest::Submit(device->Pdo(), urb.get());
    }

    const Bytes configuration = hwtest::SmallConfiguration();
};

// The fault of each kind reaches its own requests only.
TEST_F(Faults, FailWithTheGivenStatusForTheirKindOfRequest)
{
    device->SetFault(RequestKind::SelectConfiguration,
                     Fault::Fail(STATUS_IO_DEVICE_ERROR, USBD_STATUS_DEV_NOT_RESPONDING));
    // A descriptor request neither meets the fault nor uses it up, so it is still there for the
    // selection below.
    EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor());
    hwtest::UrbBuffer urb =
        hwtest::SelectConfiguration(configuration, {{0, 0, 1}, {2, 0, 0}, {3, 0, 2}});
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, hwtest::Submit(device->Pdo(), urb.get()));
    EXPECT_EQ(USBD_STATUS_DEV_NOT_RESPONDING, urb.get()->UrbHeader.Status);
    // The failed selection must have no effect: value 0 means the device is still unconfigured.
    EXPECT_EQ(0, device->ConfigurationValue());
    // One-shot: the next selection is carried out.
    EXPECT_EQ(STATUS_SUCCESS, Configure());

    // The fault is narrowed to string descriptors, so the device descriptor read passes it by and
    // the string read that follows takes it.
    device->SetFault(RequestKind::Descriptor,
                     Fault::Fail(STATUS_UNSUCCESSFUL).OfDescriptorType(USB_STRING_DESCRIPTOR_TYPE));
    EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor());
    Bytes buffer(64);
    URB string;
    hwtest::BuildDescriptorRequest(&string, USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, buffer.data(), 64);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, hwtest::Submit(device->Pdo(), &string));
    // Fail was given no USBD status here, and the URB then reports a stall.
    EXPECT_EQ(USBD_STATUS_STALL_PID, string.UrbHeader.Status);
    EXPECT_EQ(0u, string.UrbControlDescriptorRequest.TransferBufferLength);
}

TEST_F(Faults, PersistentFaultsGovernEveryRequestUntilCleared)
{
    // A fault without Always would be gone after the first pass, so the second read of the loop
    // would already succeed.
    device->SetFault(RequestKind::Descriptor, Fault::Fail(STATUS_DEVICE_DATA_ERROR).Always());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, GetDeviceDescriptor());
    }
    device->ClearFaults(RequestKind::Descriptor);
    EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor());
}

TEST_F(Faults, ShortTransferMovesAtMostTheGivenBytes)
{
    device->SetFault(RequestKind::Descriptor, Fault::Short(8));
    ULONG transferred = 0;
    EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor(&transferred));
    EXPECT_EQ(8u, transferred);
    // The short transfer was used up by the first read, so this one moves all 18 bytes.
    EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor(&transferred));
    EXPECT_EQ(18u, transferred);

    // The pipes for endpoints 0x04 and 0x83 are looked up below, which takes a configured device.
    ASSERT_EQ(STATUS_SUCCESS, Configure());
    device->Loopback(0x04, 0x83);
    // The write takes this fault and moves 3 of its 5 bytes. The read asks for 8 with no fault
    // left and gets 3, which shows that the cut bytes never reached the loopback.
    device->SetFault(RequestKind::Bulk, Fault::Short(3));
    Bytes data = {1, 2, 3, 4, 5};
    URB write;
    hwtest::BuildBulk(&write, hwtest::PipeFor(*device, 0x04), data.data(), 5, false);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &write));
    EXPECT_EQ(3u, write.UrbBulkOrInterruptTransfer.TransferBufferLength);
    Bytes back(8);
    URB read;
    hwtest::BuildBulk(&read, hwtest::PipeFor(*device, 0x83), back.data(), 8, true);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &read));
    EXPECT_EQ(3u, read.UrbBulkOrInterruptTransfer.TransferBufferLength);
}

TEST_F(Faults, NeverCompleteHoldsTheRequestUntilAnotherThreadCancelsIt)
{
    device->SetFault(RequestKind::Control, Fault::NeverComplete());
    Bytes buffer(2);
    URB urb;
    hwtest::BuildVendorClass(&urb, URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0, buffer.data(), 2, true);
    hwtest::InFlight request(device->Pdo(), &urb);
    EXPECT_EQ(STATUS_PENDING, request.dispatchResult());
    // Time passes; nothing completes it.
    sim::Advance(60000);
    EXPECT_FALSE(request.Completed());
    // A held request still counts as outstanding on the default pipe, and its cancellation must
    // bring the count back to 0.
    EXPECT_EQ(1u, device->DefaultPipeRequestsOutstanding());

    sim::Thread canceller([&] { request.Cancel(); });
    // Joining first makes sure the other thread has left Cancel before the request is waited for
    // and later destroyed.
    canceller.Join();
    EXPECT_EQ(STATUS_CANCELLED, request.Wait());
    EXPECT_EQ(USBD_STATUS_CANCELED, urb.UrbHeader.Status);
    EXPECT_EQ(0u, device->HeldRequests());
    EXPECT_EQ(0u, device->DefaultPipeRequestsOutstanding());
    const simusb::UrbRecord record = device->Records().back();
    EXPECT_TRUE(record.completed);
    EXPECT_EQ(STATUS_CANCELLED, record.status);
}

// A blocked request keeps its caller inside IoCallDriver, however much time
// passes, until the test releases it; then it is carried out on the caller's
// thread and completed there. Unplugging releases it as gone.
TEST_F(Faults, BlockKeepsTheCallerInsideTheCallUntilReleased)
{
    // The unplugged pass has to come last, because the device answers nothing after that. Both
    // passes share one device, so the record count is 1 in the first and 2 in the second.
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "released");
        device->SetFault(RequestKind::Descriptor, Fault::BlockTheCaller());
        Bytes buffer(18);
        URB urb;
        hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
        // Written by the other thread, so it is read only after Join; the atomic flag is the one
        // that may be looked at while the call is still blocked.
        NTSTATUS returned = STATUS_PENDING;
        std::atomic<bool> returnedYet{false};
        sim::Thread caller([&] {
            returned = hwtest::Submit(device->Pdo(), &urb);
            returnedYet = true;
        });
        // Waits until the request has really arrived and is blocked; otherwise the checks below
        // could run before the thread has even made its call.
        while (device->BlockedRequests() == 0) {
            std::this_thread::yield();
        }
        // Every other thread waits: the clock runs on, the call stays.
        KEVENT never;
        // Nobody sets this event, so the wait can end by its timeout alone.
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        // A negative value is relative, in units of 100 ns: 10000 of them are 1 ms, so this is
        // 60000 ms.
        timeout.QuadPart = -60000LL * 10000;
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        EXPECT_FALSE(returnedYet.load());
        ASSERT_EQ(device->Records().size(), unplug ? 2u : 1u) << "recorded as it arrived";
        EXPECT_FALSE(device->Records().back().completed);

        if (unplug) {
            device->Unplug();
        } else {
            device->ReleaseBlocked();
        }
        // After Join the results of the caller's thread can be read without a race.
        caller.Join();
        EXPECT_EQ(device->BlockedRequests(), 0u);
        if (unplug) {
            EXPECT_EQ(returned, STATUS_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        } else {
            EXPECT_EQ(returned, STATUS_SUCCESS);
            EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
            EXPECT_EQ(buffer, device->Descriptors().DeviceDescriptor());
        }
        EXPECT_TRUE(device->Records().back().completed);
    }
}

// A request held until the test releases it is then answered as if no
// fault applied; one that is not held is not touched by the release.
TEST_F(Faults, HoldUntilReleasedAnswersTheRequestOnlyWhenReleased)
{
    device->SetFault(RequestKind::Descriptor, Fault::HoldUntilReleased());
    Bytes held(18);
    URB first;
    hwtest::BuildDescriptorRequest(&first, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, held.data(), 18);
    hwtest::InFlight request(device->Pdo(), &first);
    EXPECT_EQ(STATUS_PENDING, request.dispatchResult());
    sim::Advance(60000);
    EXPECT_FALSE(request.Completed());
    EXPECT_EQ(1u, device->HeldRequests());

    // The fault was used up: the next request is answered at once.
    Bytes answered(18);
    URB second;
    hwtest::BuildDescriptorRequest(&second, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, answered.data(), 18);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &second));

    // The return value is the number of requests let go: 1 now, and 0 for the second call below,
    // when nothing is held any more.
    EXPECT_EQ(1u, device->ReleaseHeld());
    EXPECT_EQ(STATUS_SUCCESS, request.Wait());
    EXPECT_EQ(18u, first.UrbControlDescriptorRequest.TransferBufferLength);
    // The late answer must carry the same bytes as the one given while it was held.
    EXPECT_EQ(held, answered);
    EXPECT_EQ(0u, device->HeldRequests());
    EXPECT_EQ(0u, device->ReleaseHeld());
}

TEST_F(Faults, ACancelledIrpIsNotHeld)
{
    device->SetFault(RequestKind::Descriptor, Fault::NeverComplete());
    Bytes buffer(18);
    URB urb;
    hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
    // The IRP is built by hand so that Cancel can be set before the device sees it. A device that
    // held such a request would wait for a cancellation that has already happened.
    PIRP irp = IoAllocateIrp(device->Pdo()->StackSize, FALSE);
    irp->Cancel = TRUE;
    // IoCallDriver moves on to the next stack location, so the request has to be described there
    // and not in the current one.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE values ask for the routine on success, on error and on cancel; this IRP ends
    // as cancelled.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(STATUS_PENDING, IoCallDriver(device->Pdo(), irp));
    // The event is read without waiting: the cancelled completion has already run by the time
    // IoCallDriver returns, even though the call reports STATUS_PENDING.
    EXPECT_NE(0, KeReadStateEvent(&done));
    EXPECT_EQ(STATUS_CANCELLED, irp->IoStatus.Status);
    EXPECT_EQ(0u, device->HeldRequests());
    // Allowed because the completion routine kept the IRP from being completed any further.
    IoFreeIrp(irp);
}

TEST_F(Faults, DeferredCompletionArrivesLaterAtDispatchLevel)
{
    device->SetFault(RequestKind::Descriptor, Fault::CompleteLater());
    Bytes buffer(18);
    URB urb;
    hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
    hwtest::InFlight request(device->Pdo(), &urb);
    EXPECT_EQ(STATUS_PENDING, request.dispatchResult());
    EXPECT_EQ(STATUS_SUCCESS, request.Wait());
    // Real host controller drivers usually complete transfers from a DPC, so completion code has
    // to cope with DISPATCH_LEVEL, where it may not block or touch paged memory.
    EXPECT_EQ(DISPATCH_LEVEL, request.completionIrql());
    EXPECT_EQ(18u, urb.UrbControlDescriptorRequest.TransferBufferLength);
    EXPECT_EQ(hwtest::SmallDeviceDescriptor(), buffer);
}

TEST_F(Faults, DefaultTimingDefersWhatNoFaultCompletesInline)
{
    // The default covers requests that no fault governs. The inline fault overrides it for one
    // descriptor read, and the selection further down falls back to deferred completion.
    device->SetDefaultTiming(simusb::Timing::Deferred);
    device->SetFault(RequestKind::Descriptor, Fault::CompleteInline());
    // Governed by the inline fault: completed inside IoCallDriver.
    Bytes buffer(18);
    URB descriptor;
    hwtest::BuildDescriptorRequest(&descriptor, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
    hwtest::InFlight inline_(device->Pdo(), &descriptor);
    EXPECT_EQ(STATUS_SUCCESS, inline_.dispatchResult());
    EXPECT_TRUE(inline_.Completed());

    hwtest::UrbBuffer urb =
        hwtest::SelectConfiguration(configuration, {{0, 0, 1}, {2, 0, 0}, {3, 0, 2}});
    hwtest::InFlight select(device->Pdo(), urb.get());
    EXPECT_EQ(STATUS_PENDING, select.dispatchResult());
    EXPECT_EQ(STATUS_SUCCESS, select.Wait());
    EXPECT_EQ(1, device->ConfigurationValue());
    // The handle is an output of the request, so it is compared only after Wait has seen the
    // completion.
    EXPECT_EQ(device->ConfigurationHandle(), urb.get()->UrbSelectConfiguration.ConfigurationHandle);
}

TEST_F(Faults, AFailureCanAlsoArriveLater)
{
    // Deferred changes the moment and not the result: the dispatch returns STATUS_PENDING, and the
    // failure shows up at completion.
    device->SetFault(RequestKind::Descriptor, Fault::Fail(STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT).Deferred());
    Bytes buffer(18);
    URB urb;
    hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
    hwtest::InFlight request(device->Pdo(), &urb);
    EXPECT_EQ(STATUS_PENDING, request.dispatchResult());
    EXPECT_EQ(STATUS_IO_TIMEOUT, request.Wait());
    EXPECT_EQ(USBD_STATUS_TIMEOUT, urb.UrbHeader.Status);
}

TEST_F(Faults, OverlappingDefaultPipeRequestsAreAFindingWhenChecked)
{
    device->CheckDefaultPipeOverlap(true);
    // One after the other: no finding.
    EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor());
    EXPECT_EQ(STATUS_SUCCESS, Configure());
    ExpectNoFindings();

    // Keeps a control request outstanding, so that the next default pipe request overlaps it.
    device->SetFault(RequestKind::Control, Fault::NeverComplete());
    URB first;
    hwtest::BuildVendorClass(&first, URB_FUNCTION_CLASS_INTERFACE, 1, 0, 0, nullptr, 0, false);
    hwtest::InFlight held(device->Pdo(), &first);
    // The overlap is reported and not refused: the descriptor read still succeeds while the
    // finding is raised.
    EXPECT_FINDING(simusb::rule::DefaultPipeOverlap, EXPECT_EQ(STATUS_SUCCESS, GetDeviceDescriptor()));
    // The held class request and the descriptor read together make 2.
    EXPECT_EQ(2u, device->MostDefaultPipeRequestsAtOnce());

    // Data transfers are not on the default pipe.
    device->SupplyInData(0x83, {1});
    Bytes buffer(1);
    URB read;
    hwtest::BuildBulk(&read, hwtest::PipeFor(*device, 0x83), buffer.data(), 1, true);
    EXPECT_EQ(STATUS_SUCCESS, hwtest::Submit(device->Pdo(), &read));
    ExpectNoFindings();
    // Finishes the held request while its URB, a local of this test, still exists.
    held.Cancel();
    EXPECT_EQ(STATUS_CANCELLED, held.Wait());
}

TEST_F(Faults, UnpluggedDeviceFailsHeldAndNewRequests)
{
    device->SetFault(RequestKind::Descriptor, Fault::NeverComplete());
    Bytes buffer(18);
    URB urb;
    hwtest::BuildDescriptorRequest(&urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18);
    hwtest::InFlight request(device->Pdo(), &urb);
    // Unplugging completes the held request by itself, with no Cancel; the read after it shows
    // that new requests get the same pair of statuses.
    device->Unplug();
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, request.Wait());
    EXPECT_EQ(USBD_STATUS_DEVICE_GONE, urb.UrbHeader.Status);
    USBD_STATUS usbdStatus = 0;
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, GetDeviceDescriptor(nullptr, &usbdStatus));
    EXPECT_EQ(USBD_STATUS_DEVICE_GONE, usbdStatus);
}

}  // namespace
