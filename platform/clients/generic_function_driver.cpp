/*
 * Attaches a device object above a USB device's PDO and turns method calls into URBs sent down
 * that stack. Plug and Play enters through static dispatch routines that find their function in
 * the device extension, while AddDevice finds the driver through a map keyed by driver object. The
 * helpers that build a URB go through Submit to SendIrp, which allocates the IRP, waits for it,
 * counts it and frees it. Start goes down the stack before descriptors are read; removal
 * deconfigures before going down. A function's mutex guards its cached state and is not held while
 * a request is waited for.
 */
#include "simclients/generic_function_driver.h"

#include "simkernel/pnp.h"
#include "simkernel/sim.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

namespace simclients {

namespace {

// Sizes up to the trailing array or record, not sizeof: the declared structure already contains
// one pipe, which would be counted even for an interface that has none.
constexpr size_t InterfaceHeaderSize = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr size_t SelectInterfaceHeaderSize = offsetof(struct _URB_SELECT_INTERFACE, Interface);

// Lives in the FDO's device extension, so it goes away with IoDeleteDevice. The GenericFunction it
// points to is owned by the driver's list and outlives it.
struct Extension {
    GenericFunction* function;
    GenericFunctionDriver* owner;
    PDEVICE_OBJECT lower;
};

// Guards the map below, which is reached from constructors, destructors and AddDevice.
std::mutex ownersMutex;
std::map<PDRIVER_OBJECT, GenericFunctionDriver*>& Owners()
{
    // Built on first use, so a driver constructed during static initialization elsewhere still
    // finds a ready map.
    static std::map<PDRIVER_OBJECT, GenericFunctionDriver*> owners;
    return owners;
}

// Null for a driver object that is not in the map; AddDevice then refuses the device.
GenericFunctionDriver* OwnerOf(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> guard(ownersMutex);
    auto it = Owners().find(driver);
    return it == Owners().end() ? nullptr : it->second;
}

Extension* ExtensionOf(PDEVICE_OBJECT fdo)
{
    return static_cast<Extension*>(fdo->DeviceExtension);
}

NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // The sender frees the IRP.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a copy of the current stack location down and waits. SignalEvent halts completion at this
// driver, so the caller owns the IRP again and must set its final status and call
// IoCompleteRequest.
NTSTATUS SendDownAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // Any other return value means the IRP was already completed below and SignalEvent has run, so
    // the event on this stack frame is no longer in use when the function returns.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // Taken from the IRP because IoCallDriver's own result is just STATUS_PENDING when the request
    // finished later.
    return irp->IoStatus.Status;
}

// A request of the function's own, waited for by its sender.
struct OwnRequest {
    KEVENT done;
    // A notification event cannot tell one completion from two; this count lets SendIrp notice a
    // request that was completed twice.
    std::atomic<int> completions{0};
};

NTSTATUS NTAPI OwnRequestCompleted(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto request = static_cast<OwnRequest*>(context);
    // Counted before the event is set, so a woken sender reads at least 1. After the event is set
    // the sender may return, and its OwnRequest goes with its stack frame.
    request->completions++;
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    // The sender frees the IRP.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Hands this driver's stack location to the lower driver and sets no completion routine, so the
// IRP must not be touched after the call.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Every interface descriptor with alternate setting 0, walking only whole
// descriptors inside `configuration`.
std::vector<PUSB_INTERFACE_DESCRIPTOR> FirstAlternateSettings(Bytes& configuration)
{
    std::vector<PUSB_INTERFACE_DESCRIPTOR> found;
    size_t offset = 0;
    // Both the length and the type byte must lie inside the buffer before they are read.
    while (offset + 2 <= configuration.size()) {
        uint8_t length = configuration[offset];
        // A length of 0 would keep the loop at the same offset for ever, and one that runs past
        // the end would expose bytes outside the buffer. What was found before the bad descriptor
        // is kept.
        if (length < 2 || offset + length > configuration.size()) {
            break;
        }
        // Type 4 is an interface descriptor and byte 3 its alternate setting. With a 9-byte
        // configuration head, a 9-byte interface and two 7-byte endpoints, the walk visits offsets
        // 0, 9, 18 and 25 and meets the next interface at 32.
        if (configuration[offset + 1] == 4 && length >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            configuration[offset + 3] == 0) {
            // The pointer refers into the caller's buffer, which must be neither resized nor
            // destroyed while the result is used.
            found.push_back(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&configuration[offset]));
        }
        offset += length;
    }
    return found;
}

// bNumEndpoints of that alternate setting, or -1 when the configuration lacks it.
int EndpointCount(const Bytes& configuration, uint8_t number, uint8_t alternate)
{
    size_t offset = 0;
    while (offset + 2 <= configuration.size()) {
        uint8_t length = configuration[offset];
        if (length < 2 || offset + length > configuration.size()) {
            break;
        }
        // Byte 2 is the interface number, byte 3 the alternate setting and byte 4 the endpoint
        // count. A setting without endpoints gives 0, which differs from the -1 for a setting that
        // is not there.
        if (configuration[offset + 1] == 4 && length >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            configuration[offset + 2] == number && configuration[offset + 3] == alternate) {
            return configuration[offset + 4];
        }
        offset += length;
    }
    return -1;
}

// Makes a copy that stays valid after the URB holding the record is freed. The caller says how
// many pipe records its memory has room for.
SelectedInterface CopyInterface(const USBD_INTERFACE_INFORMATION& record, size_t pipesInRoom)
{
    SelectedInterface selected;
    // Only the header: a record without pipes ends where its pipe array
    // would begin.
    std::memset(&selected.header, 0, sizeof(selected.header));
    std::memcpy(&selected.header, &record, FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes));
    // The driver below may have rewritten NumberOfPipes, so the count is capped by the room: a
    // record claiming 5 pipes in room for 2 yields 2.
    size_t pipes = std::min<size_t>(record.NumberOfPipes, pipesInRoom);
    selected.pipes.assign(record.Pipes, record.Pipes + pipes);
    return selected;
}

}  // namespace

// ---------------------------------------------------------------------------
// GenericFunction

GenericFunction::GenericFunction(GenericFunctionDriver* owner, PDEVICE_OBJECT fdo,
                                 PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower)
    : owner(owner), fdo(fdo), pdo(pdo), lower(lower)
{
}

NTSTATUS GenericFunction::StartStatus() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return startStatus;
}

bool GenericFunction::Started() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return started;
}

bool GenericFunction::Removed() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return removed;
}

Bytes GenericFunction::DeviceDescriptor() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return deviceDescriptor;
}

Bytes GenericFunction::ConfigurationDescriptor() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return configurationDescriptor;
}

std::vector<SelectedInterface> GenericFunction::Interfaces() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return interfaces;
}

// Searches the interfaces of the last successful selection. Transfer and ResetPipe put the null
// for an unknown address into their URB and still send it, so the stack below decides the outcome.
USBD_PIPE_HANDLE GenericFunction::PipeHandle(uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const SelectedInterface& each : interfaces) {
        for (const USBD_PIPE_INFORMATION& pipe : each.pipes) {
            if (pipe.EndpointAddress == endpointAddress) {
                return pipe.PipeHandle;
            }
        }
    }
    return nullptr;
}

NTSTATUS GenericFunction::DeconfigureStatus() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return deconfigureStatus;
}

// Common path of Submit and SendInternalIoctl. The IRP, the event and the count belong to this
// call, so concurrent callers share nothing but the driver's atomic counters.
NTSTATUS GenericFunction::SendIrp(ULONG ioControlCode, PVOID argument1, ULONG timeoutMs)
{
    // Sized for the lower device and those beneath it. This driver gets no stack location of its
    // own, so the next location is the one the lower driver will read.
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is the status the sender reads when no driver below sets one.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.Others.Argument1 = argument1;

    OwnRequest request;
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    // The three TRUE values run the routine on success, error and cancellation alike; without any
    // one of them the wait below could miss that ending.
    IoSetCompletionRoutine(irp, OwnRequestCompleted, &request, TRUE, TRUE, TRUE);
    owner->irpsSent++;
    (void)IoCallDriver(lower, irp);  // the event tells when it is done

    NTSTATUS status;
    if (timeoutMs == 0) {
        (void)KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    } else {
        LARGE_INTEGER timeout;
        // Negative means relative to now, in units of 100 ns: 5000 ms becomes -50,000,000. The
        // cast comes first because ULONG is unsigned and would wrap when negated.
        timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
        // Cancelling merely asks for completion. The second wait is needed because the lower
        // driver may still use the IRP, the caller's buffers and the event on this stack. The
        // result is a time-out even if the request succeeded just before the cancellation.
        if (KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            (void)IoCancelIrp(irp);
            (void)KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
            status = STATUS_IO_TIMEOUT;
        } else {
            status = irp->IoStatus.Status;
        }
    }
    // Normally 1. A request completed twice by now adds 2 to the completed count and 1 to the
    // irregular count, against 1 sent.
    int completions = request.completions.load();
    owner->irpsCompleted += uint64_t(completions);
    if (completions != 1) {
        owner->irpsIrregular++;
    }
    // Allowed here because the completion routine returned STATUS_MORE_PROCESSING_REQUIRED, which
    // leaves the IRP to its sender.
    IoFreeIrp(irp);
    return status;
}

// Returns the IRP's status; the USB status stays in the URB header, where the helpers read it
// afterwards.
NTSTATUS GenericFunction::Submit(PURB urb, ULONG timeoutMs)
{
    return SendIrp(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, timeoutMs);
}

// Passes 0, so this waits without limit whatever requestTimeoutMs says.
NTSTATUS GenericFunction::SendInternalIoctl(ULONG ioControlCode, PVOID argument1)
{
    return SendIrp(ioControlCode, argument1, 0);
}

RequestResult GenericFunction::GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId,
                                             ULONG length)
{
    RequestResult result;
    result.data.assign(length, 0);
    URB urb{};
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBufferLength = length;
    request.TransferBuffer = length != 0 ? result.data.data() : nullptr;
    request.DescriptorType = type;
    request.Index = index;
    request.LanguageId = languageId;
    result.status = Submit(&urb, owner->requestTimeoutMs);
    result.usbdStatus = urb.UrbHeader.Status;
    result.transferred = request.TransferBufferLength;
    // Keeps what arrived: 18 bytes asked for and 8 transferred leave 8. The minimum stops a
    // transferred count above the request from growing the buffer with bytes that were not
    // received.
    result.data.resize(std::min<size_t>(result.transferred, length));
    return result;
}

NTSTATUS GenericFunction::SelectConfiguration(ULONG maximumTransferSize,
                                              const std::function<void(PURB)>& adjust,
                                              USBD_STATUS* usbdStatus)
{
    // A private copy, so the mutex is free during the request. The interface pointers gathered
    // below refer into it, and it must last until the URB has been sent.
    Bytes configuration = ConfigurationDescriptor();
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    std::vector<PUSB_INTERFACE_DESCRIPTOR> found = FirstAlternateSettings(configuration);
    // The extra entry keeps a null InterfaceDescriptor, which ends the list for
    // USBD_CreateConfigurationRequestEx: two interfaces need three entries.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list(found.size() + 1);
    for (size_t index = 0; index < found.size(); ++index) {
        list[index].InterfaceDescriptor = found[index];
    }
    auto header = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    // Allocates one URB for the whole selection and stores in each list entry a pointer to that
    // interface's record inside it.
    PURB urb = USBD_CreateConfigurationRequestEx(header, list.data());
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (size_t index = 0; index < found.size(); ++index) {
        PUSBD_INTERFACE_INFORMATION record = list[index].Interface;
        for (ULONG pipe = 0; pipe < record->NumberOfPipes; ++pipe) {
            record->Pipes[pipe].MaximumTransferSize = maximumTransferSize;
        }
    }
    // Runs after the defaults are filled in, so its changes are what the lower driver sees.
    if (adjust) {
        adjust(urb);
    }
    NTSTATUS status = Submit(urb, owner->requestTimeoutMs);
    if (usbdStatus != nullptr) {
        *usbdStatus = urb->UrbHeader.Status;
    }
    // The records lie inside the URB, so they are copied before ExFreePool. On failure the earlier
    // selection stays in place.
    if (status == STATUS_SUCCESS) {
        std::vector<SelectedInterface> selected;
        for (size_t index = 0; index < found.size(); ++index) {
            PUSBD_INTERFACE_INFORMATION record = list[index].Interface;
            selected.push_back(CopyInterface(*record, record->NumberOfPipes));
        }
        std::lock_guard<std::mutex> guard(mutex);
        interfaces = std::move(selected);
        configured = true;
    }
    ExFreePool(urb);
    return status;
}

// The null descriptor asks for the unconfigured state. The cached interfaces are dropped whatever
// the status, so PipeHandle returns null from then on.
NTSTATUS GenericFunction::Deconfigure()
{
    URB urb{};
    urb.UrbSelectConfiguration.Hdr.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    urb.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    NTSTATUS status = Submit(&urb, owner->requestTimeoutMs);
    std::lock_guard<std::mutex> guard(mutex);
    interfaces.clear();
    configured = false;
    return status;
}

NTSTATUS GenericFunction::SelectInterface(uint8_t interfaceNumber, uint8_t alternateSetting,
                                          ULONG maximumTransferSize, int pipeCount,
                                          USBD_STATUS* usbdStatus)
{
    if (pipeCount < 0) {
        // An alternate setting the descriptor lacks gives -1, which becomes 0 pipes; the request
        // is still sent and the stack below answers it.
        pipeCount = std::max(0, EndpointCount(ConfigurationDescriptor(), interfaceNumber, alternateSetting));
    }
    // With two pipes this is the URB part before the interface record, the record's own header and
    // two pipe records.
    size_t size = SelectInterfaceHeaderSize + InterfaceHeaderSize +
                  size_t(pipeCount) * sizeof(USBD_PIPE_INFORMATION);
    // Exactly the size the header claims, so that a write past it is caught.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]());
    auto urb = reinterpret_cast<PURB>(block.get());
    urb->UrbHeader.Length = USHORT(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    PUSBD_INTERFACE_INFORMATION record = &urb->UrbSelectInterface.Interface;
    // Covers the interface record alone, without the URB header in front of it that
    // UrbHeader.Length includes.
    record->Length = USHORT(InterfaceHeaderSize + size_t(pipeCount) * sizeof(USBD_PIPE_INFORMATION));
    record->InterfaceNumber = interfaceNumber;
    record->AlternateSetting = alternateSetting;
    record->NumberOfPipes = ULONG(pipeCount);
    for (int pipe = 0; pipe < pipeCount; ++pipe) {
        record->Pipes[pipe].MaximumTransferSize = maximumTransferSize;
    }
    NTSTATUS status = Submit(urb, owner->requestTimeoutMs);
    if (usbdStatus != nullptr) {
        *usbdStatus = urb->UrbHeader.Status;
    }
    if (status == STATUS_SUCCESS) {
        // Capped by the records allocated above, not by the count the lower driver handed back.
        SelectedInterface selected = CopyInterface(*record, size_t(pipeCount));
        std::lock_guard<std::mutex> guard(mutex);
        // Matched by interface number alone, since one alternate setting is active at a time:
        // selecting setting 1 of interface 2 replaces the entry for its setting 0. An interface
        // not yet listed is appended.
        auto same = std::find_if(interfaces.begin(), interfaces.end(), [&](const SelectedInterface& each) {
            return each.header.InterfaceNumber == interfaceNumber;
        });
        if (same != interfaces.end()) {
            *same = std::move(selected);
        } else {
            interfaces.push_back(std::move(selected));
        }
    }
    return status;
}

RequestResult GenericFunction::GetConfiguration()
{
    RequestResult result;
    // A nonzero filler, because 0 is a real answer (not configured). The byte is returned even if
    // nothing was written to it, so check the status and transferred count first.
    result.data.assign(1, 0xEE);
    URB urb{};
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST& request = urb.UrbControlGetConfigurationRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_CONFIGURATION;
    request.TransferBufferLength = 1;
    request.TransferBuffer = result.data.data();
    result.status = Submit(&urb, owner->requestTimeoutMs);
    result.usbdStatus = urb.UrbHeader.Status;
    result.transferred = request.TransferBufferLength;
    return result;
}

RequestResult GenericFunction::GetInterface(uint8_t interfaceNumber)
{
    RequestResult result;
    // Nonzero for the same reason as in GetConfiguration: alternate setting 0 is a valid reply.
    result.data.assign(1, 0xEE);
    URB urb{};
    struct _URB_CONTROL_GET_INTERFACE_REQUEST& request = urb.UrbControlGetInterfaceRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_INTERFACE;
    request.TransferBufferLength = 1;
    request.TransferBuffer = result.data.data();
    request.Interface = interfaceNumber;
    result.status = Submit(&urb, owner->requestTimeoutMs);
    result.usbdStatus = urb.UrbHeader.Status;
    result.transferred = request.TransferBufferLength;
    return result;
}

RequestResult GenericFunction::ControlRequest(USHORT function, uint8_t requestCode, uint16_t value,
                                              uint16_t index, bool in, ULONG length, const Bytes& out)
{
    RequestResult result;
    // An IN request ignores `out`, and an OUT request ignores `length` and sends as many bytes as
    // `out` holds. The copy supplies the writable pointer that the URB field needs.
    Bytes buffer = in ? Bytes(length, 0) : out;
    URB urb{};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = function;
    // For IN, a device that answers with less than was asked for is not treated as an error.
    request.TransferFlags =
        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    request.TransferBufferLength = ULONG(buffer.size());
    request.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
    request.Request = requestCode;
    request.Value = value;
    request.Index = index;
    result.status = Submit(&urb, owner->requestTimeoutMs);
    result.usbdStatus = urb.UrbHeader.Status;
    result.transferred = request.TransferBufferLength;
    if (in) {
        buffer.resize(std::min<size_t>(result.transferred, buffer.size()));
        result.data = std::move(buffer);
    }
    return result;
}

RequestResult GenericFunction::Transfer(uint8_t endpointAddress, ULONG length, const Bytes& out)
{
    RequestResult result;
    // Bit 7 of the address is the direction: 0x81 reads from endpoint 1, 0x02 writes to endpoint
    // 2.
    const bool in = (endpointAddress & 0x80) != 0;
    Bytes buffer = in ? Bytes(length, 0) : out;
    URB urb{};
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb.UrbBulkOrInterruptTransfer;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    request.PipeHandle = PipeHandle(endpointAddress);
    request.TransferFlags =
        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    request.TransferBufferLength = ULONG(buffer.size());
    request.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
    result.status = Submit(&urb, owner->requestTimeoutMs);
    result.usbdStatus = urb.UrbHeader.Status;
    result.transferred = request.TransferBufferLength;
    if (in) {
        buffer.resize(std::min<size_t>(result.transferred, buffer.size()));
        result.data = std::move(buffer);
    }
    return result;
}

NTSTATUS GenericFunction::ResetPipe(uint8_t endpointAddress)
{
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = PipeHandle(endpointAddress);
    return Submit(&urb, owner->requestTimeoutMs);
}

NTSTATUS GenericFunction::RequestWaitWake(SYSTEM_POWER_STATE systemWake)
{
    {
        // Set before the request, because WaitWakeDone may run before PoRequestPowerIrp returns
        // and its result would otherwise be overwritten with STATUS_PENDING.
        std::lock_guard<std::mutex> guard(mutex);
        waitWakeArmed = true;
        waitWakeStatus = STATUS_PENDING;
    }
    POWER_STATE state;
    state.SystemState = systemWake;
    // The callback receives `this`, so the driver that owns this function must outlive the armed
    // IRP.
    NTSTATUS status = PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, state, WaitWakeDone, this, nullptr);
    if (status == STATUS_PENDING) {
        owner->waitWakeSent++;
    } else {
        // No IRP was sent, so no completion will come.
        std::lock_guard<std::mutex> guard(mutex);
        waitWakeArmed = false;
        waitWakeStatus = status;
    }
    return status;
}

NTSTATUS GenericFunction::WaitWakeStatus() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return waitWakeStatus;
}

bool GenericFunction::WaitWakeArmed() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return waitWakeArmed;
}

// Called by the power manager when the wait-wake IRP completes, whether through a wake, a
// cancellation or a failure; the context is the function that armed it.
VOID NTAPI GenericFunction::WaitWakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                         PIO_STATUS_BLOCK ioStatus)
{
    auto function = static_cast<GenericFunction*>(context);
    function->owner->waitWakeCompleted++;
    std::lock_guard<std::mutex> guard(function->mutex);
    function->waitWakeArmed = false;
    function->waitWakeStatus = ioStatus->Status;
}

// Called by DispatchPnp once the stack below has started. Any failure here becomes the status of
// the start IRP.
NTSTATUS GenericFunction::OnStart()
{
    RequestResult device = GetDescriptor(1, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR));
    if (!NT_SUCCESS(device.status)) {
        return device.status;
    }
    RequestResult head = GetDescriptor(2, 0, 0, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (!NT_SUCCESS(head.status)) {
        return head.status;
    }
    // A successful but short reply would leave the total length bytes below out of range.
    if (head.data.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The total length is little-endian in bytes 2 and 3: 0x20, 0x01 gives 0x0120, or 288 bytes.
    ULONG total = ULONG(head.data[2]) | ULONG(head.data[3]) << 8;
    RequestResult whole = GetDescriptor(2, 0, 0, total);
    if (!NT_SUCCESS(whole.status)) {
        return whole.status;
    }
    {
        // Stored before the selection, which reads the configuration back through
        // ConfigurationDescriptor(). The block ends first because that call takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> guard(mutex);
        deviceDescriptor = device.data;
        configurationDescriptor = whole.data;
    }
    if (!owner->selectAtStart) {
        return STATUS_SUCCESS;
    }
    return SelectConfiguration();
}

VOID GenericFunction::OnRemove()
{
    bool send;
    {
        // The decision is taken under the lock and acted on outside it, since Deconfigure locks
        // the mutex itself.
        std::lock_guard<std::mutex> guard(mutex);
        send = configured && owner->deconfigureAtRemoval;
    }
    if (send) {
        NTSTATUS status = Deconfigure();
        std::lock_guard<std::mutex> guard(mutex);
        deconfigureStatus = status;
    }
}

// ---------------------------------------------------------------------------
// GenericFunctionDriver

GenericFunctionDriver::GenericFunctionDriver(const char16_t* name)
{
    driver = sim::CreateDriverObject(name);
    // Fills the whole table first, so that major functions without a routine of their own travel
    // on to the lower device; PnP and power are then replaced.
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = DispatchPassDown;
    }
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    std::lock_guard<std::mutex> guard(ownersMutex);
    Owners()[driver] = this;
}

GenericFunctionDriver::~GenericFunctionDriver()
{
    // Unregistering comes before the map entry is erased, so a device matched up to that point
    // still finds its owner in AddDevice.
    sim::pnp::UnregisterFunctionDriver(driver);
    std::lock_guard<std::mutex> guard(ownersMutex);
    Owners().erase(driver);
}

void GenericFunctionDriver::RegisterFor(const std::u16string& id)
{
    sim::pnp::RegisterFunctionDriver(id, driver);
}

void GenericFunctionDriver::RegisterForEveryClass()
{
    // Covers class codes 00 to FF; 2 becomes USB\CLASS_02. The text takes 12 characters and a
    // terminator, which fits the 16-byte buffer.
    for (unsigned interfaceClass = 0; interfaceClass < 256; ++interfaceClass) {
        char text[16];
        std::snprintf(text, sizeof(text), "USB\\CLASS_%02X", interfaceClass);
        RegisterFor(std::u16string(text, text + std::strlen(text)));
    }
}

// The counters are read one after another, so the totals need not agree with each other while
// requests are under way.
GenericFunctionDriver::IrpAccount GenericFunctionDriver::Irps() const
{
    IrpAccount account;
    account.sent = irpsSent.load();
    account.completed = irpsCompleted.load();
    account.irregular = irpsIrregular.load();
    account.waitWakeSent = waitWakeSent.load();
    account.waitWakeCompleted = waitWakeCompleted.load();
    return account;
}

// The pointers stay valid until the driver is destroyed, because removal marks a function but
// leaves it in the list.
std::vector<GenericFunction*> GenericFunctionDriver::Functions() const
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<GenericFunction*> all;
    for (const auto& each : functions) {
        all.push_back(each.get());
    }
    return all;
}

GenericFunction* GenericFunctionDriver::FunctionOn(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(mutex);
    // Searched from the newest end, since removed functions stay listed and an older one may carry
    // the same PDO pointer.
    for (auto it = functions.rbegin(); it != functions.rend(); ++it) {
        if ((*it)->pdo == pdo) {
            return it->get();
        }
    }
    return nullptr;
}

// Creates the FDO, attaches it and records its function. It sends no request, as the device is not
// started yet.
NTSTATUS NTAPI GenericFunctionDriver::AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    GenericFunctionDriver* owner = OwnerOf(driver);
    if (owner == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* extension = ExtensionOf(fdo);
    extension->owner = owner;
    extension->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Without a lower device there is nothing to send to, so the new FDO is deleted again rather
    // than left behind.
    if (extension->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Takes over the lower device's power paging flag, so that both agree on whether power IRPs
    // may arrive at a level where paged code can run.
    fdo->Flags |= extension->lower->Flags & DO_POWER_PAGABLE;
    // A device created in AddDevice must clear this flag itself; while it is set, no other device
    // can attach on top.
    fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    // Plain new, because the constructor is private and std::make_unique is not a friend.
    std::unique_ptr<GenericFunction> function(new GenericFunction(owner, fdo, pdo, extension->lower));
    extension->function = function.get();
    std::lock_guard<std::mutex> guard(owner->mutex);
    owner->functions.push_back(std::move(function));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI GenericFunctionDriver::DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    // Must be called while the IRP still points at this driver's stack location, hence before the
    // skip. Wait-wake IRPs requested on the PDO also pass through here.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(fdo)->lower, irp);
}

NTSTATUS NTAPI GenericFunctionDriver::DispatchPassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    return PassDown(ExtensionOf(fdo)->lower, irp);
}

NTSTATUS NTAPI GenericFunctionDriver::DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    Extension* extension = ExtensionOf(fdo);
    GenericFunction* function = extension->function;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The devices below have to be started before OnStart can send them URBs.
        NTSTATUS status = SendDownAndWait(extension->lower, irp);
        if (NT_SUCCESS(status)) {
            status = function->OnStart();
        }
        {
            // Recorded before the IRP is completed, so whoever sees the start finish finds its
            // outcome here.
            std::lock_guard<std::mutex> guard(function->mutex);
            function->startStatus = status;
            function->started = NT_SUCCESS(status);
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // The lower drivers return to normal operation first, so the IRP is completed here on the way
    // up. Any success code is reduced to STATUS_SUCCESS.
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        NTSTATUS status = SendDownAndWait(extension->lower, irp);
        if (NT_SUCCESS(status)) {
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Marks the request as handled by this driver; without a completion routine the final
        // status is whatever the drivers below leave.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The device is told to let go of its configuration while the stack
        // below can still carry the request.
        function->OnRemove();
        {
            std::lock_guard<std::mutex> guard(function->mutex);
            function->removed = true;
            function->started = false;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = extension->lower;
        NTSTATUS status = PassDown(lower, irp);
        // Detaching follows the call because the IRP has to reach the lower device first. Deleting
        // the FDO ends its extension, while the function's results stay readable through the
        // driver.
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return status;
    }
    // The status is left as it came, so a request this driver does not handle is not reported as
    // handled.
    default:
        return PassDown(extension->lower, irp);
    }
}

}  // namespace simclients
