/*
 * Takes snapshots of a bus device and its children from the simulated kernel, and sends descriptor
 * requests to a device as a client driver would. ObserveBus combines the function device found in
 * the attachment chain, its recorded power state and the children as ObserveChildren classifies
 * them. GetDescriptorFrom submits a URB and waits for the event that RequestCompleted sets, so it
 * returns only once the IRP is finished. ConfigurationDescriptorOf is a thin use of it.
 */
#include "simclients/bus_observer.h"

#include "simkernel/io.h"
#include "simkernel/sim.h"

#include <algorithm>
#include <atomic>

namespace simclients {

namespace {

struct Request {
    KEVENT done;
    std::atomic<int> completions{0};
};

NTSTATUS NTAPI RequestCompleted(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto request = static_cast<Request*>(context);
    request->completions++;
    // Must be the last access to the request: once the event is set, the sender may return, and
    // the request lives on its stack.
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    // The sender frees the IRP.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

const char* ReportingName(Reporting reporting)
{
    switch (reporting) {
    case Reporting::Reported: return "Reported";
    case Reporting::Withdrawn: return "Withdrawn";
    case Reporting::Dropped: return "Dropped";
    }
    return "?";
}

// Returns the lowest device attached above the PDO that belongs to the driver; the PDO itself is
// not considered.
PDEVICE_OBJECT FunctionDeviceAbove(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver)
{
    if (pdo == nullptr || driver == nullptr) {
        return nullptr;
    }
    // Past any filter between them (the verifier's, under enhanced I/O
    // verification).
    for (PDEVICE_OBJECT above = pdo->AttachedDevice; above != nullptr; above = above->AttachedDevice) {
        if (above->DriverObject == driver) {
            return above;
        }
    }
    return nullptr;
}

std::vector<ChildView> ObserveChildren(sim::pnp::Node bus)
{
    std::vector<ChildView> children;
    if (bus == nullptr) {
        return children;
    }
    // Read once, so all children are judged by the same state of the parent.
    const sim::pnp::NodeInfo parent = sim::pnp::Inspect(bus);
    for (sim::pnp::Node child : parent.children) {
        ChildView view;
        view.node = sim::pnp::Inspect(child);
        // The order matters: a child no longer reported is Dropped even while the bus relations
        // are invalidated. Withdrawn is left for children still reported at that time.
        if (!view.node.reported) {
            view.reporting = Reporting::Dropped;
        } else if (parent.busRelationsInvalidated) {
            view.reporting = Reporting::Withdrawn;
        } else {
            view.reporting = Reporting::Reported;
        }
        children.push_back(std::move(view));
    }
    return children;
}

BusView ObserveBus(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver)
{
    BusView view;
    view.fdo = FunctionDeviceAbove(pdo, driver);
    // A null PDO leads to a null node, and the view then has no function device and no children.
    sim::pnp::Node node = pdo != nullptr ? sim::pnp::FindNode(pdo) : nullptr;
    view.node = sim::pnp::Inspect(node);
    if (view.fdo != nullptr) {
        view.powerState = sim::RecordedPowerState(view.fdo, DevicePowerState).DeviceState;
    }
    view.children = ObserveChildren(node);
    return view;
}

RequestResult GetDescriptorFrom(PDEVICE_OBJECT device, uint8_t type, uint8_t index,
                                uint16_t languageId, ULONG length, ULONG timeoutMs)
{
    RequestResult result;
    result.data.assign(length, 0);
    // Zeroed, so that fields not set below, such as the MDL and the URB link, are null.
    URB urb{};
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& descriptor = urb.UrbControlDescriptorRequest;
    descriptor.Hdr.Length = sizeof(descriptor);
    descriptor.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    descriptor.TransferBufferLength = length;
    descriptor.TransferBuffer = length != 0 ? result.data.data() : nullptr;
    descriptor.DescriptorType = type;
    descriptor.Index = index;
    descriptor.LanguageId = languageId;

    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) {
        result.status = STATUS_INSUFFICIENT_RESOURCES;
        result.data.clear();
        return result;
    }
    // The usual starting value for an IRP: a driver that completes it untouched then reports it as
    // not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &urb;
    Request request;
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, RequestCompleted, &request, TRUE, TRUE, TRUE);
    (void)IoCallDriver(device, irp);  // the event tells when it is done

    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 2500 ms becomes -25000000.
    timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
    // After the cancellation the second wait has no limit, because the IRP, the URB and the data
    // buffer are still in use until completion. The result stays a time-out even if the request
    // succeeded in the meantime.
    if (KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        (void)IoCancelIrp(irp);
        (void)KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
        result.status = STATUS_IO_TIMEOUT;
    } else {
        result.status = irp->IoStatus.Status;
    }
    // The IRP is still there to read because the completion routine kept it from being freed; this
    // has to come before IoFreeIrp.
    result.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    result.usbdStatus = urb.UrbHeader.Status;
    result.transferred = descriptor.TransferBufferLength;
    // Never grows the data: if 300 bytes are reported for a length of 64, transferred stays 300
    // and data keeps 64.
    result.data.resize(std::min<size_t>(result.transferred, length));
    return result;
}

Bytes ConfigurationDescriptorOf(PDEVICE_OBJECT child)
{
    // 0xFFFF is the most a 16-bit wTotalLength can state, so one read is enough, and the data is
    // then cut to what was transferred.
    RequestResult answer =
        GetDescriptorFrom(child, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0xFFFF);
    if (!NT_SUCCESS(answer.status)) {
        return {};
    }
    return answer.data;
}

}  // namespace simclients
