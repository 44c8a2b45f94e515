// The whole device side: the driver loaded, a device built from the input
// added to the Plug and Play manager, attach, start, discovery, the
// children's enumeration and each child's client selecting its
// configuration and sending a few requests, then the input's own steps
// (version 2: query-stop or query-remove given up at the bus device or a
// child, requests of a driver above and Plug and Play queries at either,
// the clients' requests again, transfers and pipe requests, requests of
// several clients at once), then sleep and wake with every client's
// wait-wake armed followed by stop and restart, or removal, or surprise
// removal, and the unload; kernel faults from the input on the way.
// Verifier on; a finding or anything left over stops the run.
#include "bus_session.h"

#include "simkernel/power.h"

#include <algorithm>

namespace {

using fuzzinput::Bytes;
using fuzzinput::Fail;
using simusb::RequestKind;

const fuzzinput::DecodeRules& Rules()
{
    // The start's configuration selection and the parent hub queries wait
    // without limit: those kinds are always answered, if late. The driver's
    // descriptor reads and interface selections have a time-out, and so have
    // the clients' requests that reach the device, the pipe requests of
    // version 2 included.
    static const fuzzinput::DecodeRules rules{
        {RequestKind::Descriptor, RequestKind::SelectConfiguration, RequestKind::SelectInterface,
         RequestKind::ParentHubInfo, RequestKind::NodeInformation, RequestKind::Control},
        {RequestKind::Descriptor, RequestKind::SelectInterface, RequestKind::Control, RequestKind::Bulk,
         RequestKind::ResetPipe, RequestKind::AbortPipe},
        {RequestKind::Bulk, RequestKind::ResetPipe, RequestKind::AbortPipe},
    };
    return rules;
}

// Requests that the child passes to the device, sent with a time-out so that
// a device that never answers makes the client cancel them.
constexpr ULONG kClientTimeoutMs = fuzzinput::BusSession::ClientTimeoutMs;

void StringRequest(simclients::GenericFunction* function)
{
    UCHAR buffer[255] = {};
    URB urb = {};
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = sizeof(buffer);
    request.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
    request.Index = 1;
    (void)function->Submit(&urb, kClientTimeoutMs);
}

void ClassRequest(simclients::GenericFunction* function)
{
    URB urb = {};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request.Request = 0x22;
    request.Value = 1;
    (void)function->Submit(&urb, kClientTimeoutMs);
}

// What a function driver does with a started child beyond its selection.
void ExerciseClients(fuzzinput::BusSession& session)
{
    for (simclients::GenericFunction* function : session.clients->Functions()) {
        if (!function->Started() || function->Removed()) {
            continue;
        }
        (void)fuzzinput::BusSession::SelectConfiguration(function);
        (void)function->GetConfiguration();
        StringRequest(function);
        ClassRequest(function);
        Bytes configuration = function->ConfigurationDescriptor();
        for (PUSB_INTERFACE_DESCRIPTOR interface : fuzzinput::BusSession::FirstAlternates(configuration)) {
            (void)function->GetInterface(interface->bInterfaceNumber);
            for (ULONG pipes : {0u, 1u, 3u}) {
                (void)fuzzinput::BusSession::SelectInterface(function, interface->bInterfaceNumber, 1, pipes);
            }
        }
        // Back to the unconfigured state, as the function driver's removal does.
        (void)function->Deconfigure();
    }
}

void Settle()
{
    while (sim::RunDeferred()) {
    }
    sim::pnp::ProcessPending();
}

// The clients that are started and not removed.
std::vector<simclients::GenericFunction*> StartedFunctions(const fuzzinput::BusSession& session)
{
    std::vector<simclients::GenericFunction*> started;
    for (simclients::GenericFunction* function : session.clients->Functions()) {
        if (function->Started() && !function->Removed()) {
            started.push_back(function);
        }
    }
    return started;
}

// Every started client arms wait-wake, the machine sleeps (S3), the device
// signals wake if it holds a wait-wake, and the machine returns to S0.
void SleepAndWake(fuzzinput::BusSession& session)
{
    if (!session.NodeAlive() || sim::pnp::Inspect(session.node).state != sim::pnp::NodeState::Started) {
        return;
    }
    for (simclients::GenericFunction* function : StartedFunctions(session)) {
        (void)function->RequestWaitWake(PowerSystemSleeping3);
    }
    (void)sim::power::SetSystemState(PowerSystemSleeping3);
    Settle();
    (void)session.device->SignalWake();
    Settle();
    (void)sim::power::SetSystemState(PowerSystemWorking);
    Settle();
}

// The device objects a step may address: the top of the bus device's stack
// when it is this driver's, then the children still in the tree.
std::vector<PDEVICE_OBJECT> Targets(const fuzzinput::BusSession& session, std::vector<sim::pnp::Node>* children)
{
    std::vector<PDEVICE_OBJECT> targets;
    if (!session.NodeAlive()) {
        return targets;
    }
    sim::pnp::NodeInfo bus = sim::pnp::Inspect(session.node);
    targets.push_back(!bus.stack.empty() && bus.stack.back()->DriverObject == session.driver ? bus.stack.back()
                                                                                               : nullptr);
    for (sim::pnp::Node child : bus.children) {
        targets.push_back(sim::pnp::Inspect(child).pdo);
        if (children != nullptr) {
            children->push_back(child);
        }
    }
    return targets;
}

PDEVICE_OBJECT TargetOf(const fuzzinput::BusSession& session, uint8_t byte)
{
    std::vector<PDEVICE_OBJECT> targets = Targets(session, nullptr);
    if (targets.empty()) {
        return nullptr;
    }
    if (byte == 0 || targets.size() == 1) {
        return byte == 0 ? targets[0] : nullptr;
    }
    return targets[1 + (byte - 1) % (targets.size() - 1)];
}

NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One IRP of a driver above, sent to `target` and waited for without limit
// (a request that never completes is a hang, which stops the run). A status
// returned other than pending must be the one the IRP completed with, and a
// read, write or device control may not report more bytes than its buffer.
// `relations`, when given, receives a successful relations answer.
template <typename Setup>
void SendAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor, ULONG bufferBytes, Setup setup,
                 PDEVICE_RELATIONS* relations = nullptr)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        Fail("no IRP for a request of a driver above");
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = major;
    location->MinorFunction = minor;
    setup(irp, location);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS returned = IoCallDriver(target, irp);
    (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    if (relations != nullptr) {
        *relations = NT_SUCCESS(status) ? reinterpret_cast<PDEVICE_RELATIONS>(information) : nullptr;
        if (!NT_SUCCESS(status) && information != 0) {
            Fail(sim::MinorFunctionName(major, minor) + " failed but left a list");
        }
    }
    if (returned != STATUS_PENDING && returned != status) {
        Fail(sim::MajorFunctionName(major) + " returned " + sim::StatusName(returned) + " but completed with " +
             sim::StatusName(status));
    }
    const bool transfers = major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL;
    if (transfers && NT_SUCCESS(status) && information > bufferBytes) {
        Fail(sim::MajorFunctionName(major) + " reports " + std::to_string(information) + " bytes of a " +
             std::to_string(bufferBytes) + "-byte buffer");
    }
}

// Create, cleanup, close, read, write, device control, system control or
// internal device control.
void Request(const fuzzinput::BusSession& session, const fuzzinput::Step& step)
{
    PDEVICE_OBJECT target = TargetOf(session, step.target);
    if (target == nullptr) {
        return;
    }
    const UCHAR major = fuzzinput::kRequestMajors[step.which];
    std::vector<UCHAR> buffer(step.length);
    const UCHAR minor = major == IRP_MJ_SYSTEM_CONTROL ? UCHAR(step.value) : 0;
    SendAndWait(target, major, minor, step.length, [&](PIRP irp, PIO_STACK_LOCATION location) {
        switch (major) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            irp->UserBuffer = buffer.data();
            location->Parameters.Read.Length = step.length;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            irp->AssociatedIrp.SystemBuffer = buffer.data();
            location->Parameters.DeviceIoControl.IoControlCode = step.value;
            location->Parameters.DeviceIoControl.InputBufferLength = step.length;
            location->Parameters.DeviceIoControl.OutputBufferLength = step.length;
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            // Whatever the code, its argument holds a URB or the ULONG the
            // port status writes.
            location->Parameters.DeviceIoControl.IoControlCode = step.value;
            if (step.length != 0) {
                buffer.resize(std::max<size_t>(buffer.size(), sizeof(URB)));
                location->Parameters.Others.Argument1 = buffer.data();
            }
            break;
        default:
            break;
        }
    });
}

// The target relation: one referenced object, the PDO at the bottom of the
// target's stack, in a list the receiver frees. `listAbove` (children only:
// the device model below the bus device would drop it): a driver above
// answered first, and its list is there when the request arrives.
void TargetRelation(const fuzzinput::BusSession& session, PDEVICE_OBJECT target, bool listAbove)
{
    const bool child = target != TargetOf(session, 0);
    PDEVICE_OBJECT pdo = child ? target : session.device->Pdo();
    listAbove = listAbove && child;
    PDEVICE_RELATIONS relations = nullptr;
    SendAndWait(target, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, 0, [&](PIRP irp, PIO_STACK_LOCATION location) {
        location->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
        if (!listAbove) {
            return;
        }
        auto list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS),
                                                                         sim::MakeTag("FzRl")));
        if (list == nullptr) {
            Fail("no pool for a relations list");
        }
        list->Count = 1;
        list->Objects[0] = target;
        ObReferenceObject(target);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    }, &relations);
    if (relations == nullptr) {
        return;
    }
    if (relations->Count != 1 || relations->Objects[0] != pdo) {
        Fail("the target relation is not the one PDO of the stack");
    }
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

// A Plug and Play query that the manager, or a driver above, may send at
// any time to a started device.
void PnpQuery(const fuzzinput::BusSession& session, const fuzzinput::Step& step)
{
    PDEVICE_OBJECT target = TargetOf(session, step.target);
    if (target == nullptr) {
        return;
    }
    const UCHAR minor = fuzzinput::kPnpQueryMinors[step.which];
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
        TargetRelation(session, target, step.value & 1);
        return;
    }
    // An interface of `length` bytes, or the configuration space's buffer.
    std::vector<UCHAR> buffer(step.length);
    GUID interfaceType = {step.value, 0x5A5A, 0xA5A5, {1, 2, 3, 4, 5, 6, 7, 8}};
    SendAndWait(target, IRP_MJ_PNP, minor, 0, [&](PIRP, PIO_STACK_LOCATION location) {
        switch (minor) {
        case IRP_MN_QUERY_INTERFACE:
            location->Parameters.QueryInterface.InterfaceType = &interfaceType;
            location->Parameters.QueryInterface.Size = step.length;
            location->Parameters.QueryInterface.Version = USHORT(step.value);
            location->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(buffer.data());
            break;
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG:
            location->Parameters.ReadWriteConfig.WhichSpace = step.value;
            location->Parameters.ReadWriteConfig.Buffer = buffer.data();
            location->Parameters.ReadWriteConfig.Length = step.length;
            break;
        default:
            break;
        }
    });
}

// Query-stop or query-remove of the bus device's subtree or a child's, given
// up: every device queried gets the cancel.
void QueryThenCancel(fuzzinput::BusSession& session, const fuzzinput::Step& step)
{
    if (!session.NodeAlive()) {
        return;
    }
    sim::pnp::Node node = session.node;
    if (step.which & 2) {
        std::vector<sim::pnp::Node> children;
        (void)Targets(session, &children);
        if (children.empty()) {
            return;
        }
        node = children[step.target % children.size()];
    }
    // A veto is an answer, not a fault: the manager sends the cancels anyway.
    (void)((step.which & 1) ? sim::pnp::QueryRemoveThenCancel(node) : sim::pnp::QueryStopThenCancel(node));
    Settle();
}

// A request on one of the pipes of a started function, with its
// configuration selected for the purpose and given up afterwards; or the
// port status, which needs no pipe.
void PipeRequest(fuzzinput::BusSession& session, const fuzzinput::Step& step)
{
    std::vector<simclients::GenericFunction*> started = StartedFunctions(session);
    if (started.empty()) {
        return;
    }
    simclients::GenericFunction* function = started[step.target % started.size()];
    if (step.which == 3) {
        ULONG portStatus = 0;
        (void)function->SendInternalIoctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
        return;
    }
    std::vector<USBD_PIPE_INFORMATION> pipes;
    if (fuzzinput::BusSession::SelectConfiguration(function, &pipes) == STATUS_SUCCESS && !pipes.empty()) {
        const USBD_PIPE_INFORMATION& pipe = pipes[step.value % pipes.size()];
        URB urb = {};
        std::vector<UCHAR> buffer(step.length);
        if (step.which == 0) {
            struct _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb.UrbBulkOrInterruptTransfer;
            transfer.Hdr.Length = sizeof(transfer);
            transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            transfer.PipeHandle = pipe.PipeHandle;
            transfer.TransferFlags =
                USBD_SHORT_TRANSFER_OK | ((pipe.EndpointAddress & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0);
            transfer.TransferBuffer = buffer.data();
            transfer.TransferBufferLength = step.length;
        } else {
            struct _URB_PIPE_REQUEST& request = urb.UrbPipeRequest;
            request.Hdr.Length = sizeof(request);
            request.Hdr.Function =
                step.which == 1 ? URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL : URB_FUNCTION_ABORT_PIPE;
            request.PipeHandle = pipe.PipeHandle;
        }
        NTSTATUS status = function->Submit(&urb, kClientTimeoutMs);
        if (step.which == 0 && NT_SUCCESS(status) && urb.UrbBulkOrInterruptTransfer.TransferBufferLength > step.length) {
            Fail("a transfer reports more bytes than its buffer holds");
        }
    }
    (void)function->Deconfigure();
}

// Class requests of several clients (or several of one) out at the same
// time, so that they meet in the bus device's pass-through queue. At the
// time-out every one still out is cancelled, the newest (the likeliest to
// be queued) first, and each is waited for.
void RequestsAtOnce(fuzzinput::BusSession& session, const fuzzinput::Step& step)
{
    std::vector<simclients::GenericFunction*> started = StartedFunctions(session);
    if (started.empty()) {
        return;
    }
    struct Outstanding {
        URB urb;
        PIRP irp;
        KEVENT done;
    };
    std::vector<Outstanding> requests(step.which);
    for (size_t index = 0; index < requests.size(); ++index) {
        Outstanding& request = requests[index];
        PDEVICE_OBJECT pdo = started[index % started.size()]->Pdo();
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& control = request.urb.UrbControlVendorClassRequest;
        control.Hdr.Length = sizeof(control);
        control.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
        control.Request = 0x22;
        control.Value = USHORT(index);
        request.irp = IoAllocateIrp(pdo->StackSize, FALSE);
        if (request.irp == nullptr) {
            Fail("no IRP for a client's request");
        }
        KeInitializeEvent(&request.done, NotificationEvent, FALSE);
        request.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(request.irp);
        location->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        location->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        location->Parameters.Others.Argument1 = &request.urb;
        IoSetCompletionRoutine(request.irp, SignalDone, &request.done, TRUE, TRUE, TRUE);
        (void)IoCallDriver(pdo, request.irp);
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -int64_t(kClientTimeoutMs) * 10000;
    bool timedOut = false;
    for (Outstanding& request : requests) {
        if (KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            timedOut = true;
            break;
        }
    }
    if (timedOut) {
        for (size_t index = requests.size(); index-- > 0;) {
            if (KeReadStateEvent(&requests[index].done) == 0) {
                (void)IoCancelIrp(requests[index].irp);
            }
        }
    }
    for (Outstanding& request : requests) {
        (void)KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(request.irp);
    }
}

void RunSteps(fuzzinput::BusSession& session, const std::vector<fuzzinput::Step>& steps)
{
    for (const fuzzinput::Step& step : steps) {
        switch (step.kind) {
        case fuzzinput::StepKind::QueryThenCancel:
            QueryThenCancel(session, step);
            break;
        case fuzzinput::StepKind::Request:
            Request(session, step);
            break;
        case fuzzinput::StepKind::PnpQuery:
            PnpQuery(session, step);
            break;
        case fuzzinput::StepKind::ExerciseClients:
            ExerciseClients(session);
            break;
        case fuzzinput::StepKind::PipeRequest:
            PipeRequest(session, step);
            break;
        case fuzzinput::StepKind::RequestsAtOnce:
            RequestsAtOnce(session, step);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::BootMachine();
    {
        fuzzinput::DeviceInput input = fuzzinput::Decode(data, size, Rules());
        fuzzinput::ApplyKernelFaults(input);
        fuzzinput::BusSession session(!input.kernelFaults.empty());
        session.Plug(input);
        (void)session.Start();
        ExerciseClients(session);
        RunSteps(session, input.steps);
        // How the device leaves: chosen by a record, or else by the input's
        // length so that the records' meaning stays the same.
        switch (input.ending >= 0 ? size_t(input.ending) : size % 3) {
        case 0:
            session.Remove(false);
            break;
        case 1:
            session.Remove(true);
            break;
        default:
            SleepAndWake(session);
            session.StopAndRestart();
            ExerciseClients(session);
            session.Remove(false);
            break;
        }
    }
    fuzzinput::CheckCleanAndShutdown();
    return 0;
}
