// URBs at the simulated device: decoding each function into its request (and
// the setup packet a default-pipe request puts on the wire), the descriptor
// answers, the selections with their handles, control requests from the
// answer table, and the data pipes.
#include "device_state.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>

namespace simusb {

namespace {

// Standard requests (USB 2.0, table 9-4).
constexpr uint8_t GetStatus = 0;
constexpr uint8_t ClearFeature = 1;
constexpr uint8_t SetFeature = 3;
constexpr uint8_t GetDescriptor = 6;
constexpr uint8_t SetDescriptor = 7;
constexpr uint8_t GetConfiguration = 8;
constexpr uint8_t GetInterface = 10;
// Feature selector 0, the one feature whose set and clear requests change any state in ExecuteUrb,
// and there only for an endpoint recipient.
constexpr uint16_t EndpointHalt = 0;

// Direction, type and recipient are OR-ed into bmRequestType. A vendor read from an interface is
// 0x80 | 0x40 | 1 = 0xC1. A standard request has neither type bit set.
constexpr uint8_t DirectionIn = 0x80;
constexpr uint8_t TypeClass = 0x20;
constexpr uint8_t TypeVendor = 0x40;
constexpr uint8_t RecipientDevice = 0;
constexpr uint8_t RecipientInterface = 1;
constexpr uint8_t RecipientEndpoint = 2;
constexpr uint8_t RecipientOther = 3;

// The transfer fields that every URB with a data stage keeps at one place.
struct Transfer {
    // Points into the URB itself: the requested byte count is read through it and the count
    // actually moved is written back through it.
    ULONG* length;
    PVOID buffer;
    PMDL mdl;
};

// Reads the URB through its control-transfer view whatever its function is, relying on the shared
// position of these fields. Callers must first make sure that the function has transfer fields at
// all, because in a feature request the same bytes are reserved.
Transfer TransferOf(URB* urb)
{
    _URB_CONTROL_TRANSFER& t = urb->UrbControlTransfer;
    return {&t.TransferBufferLength, t.TransferBuffer, t.TransferBufferMDL};
}

// Resolves the data buffer: TransferBuffer, else the MDL's system address.
// Null with a nonzero length means the request has no usable buffer.
uint8_t* BufferOf(const Transfer& transfer, PDEVICE_OBJECT device)
{
    // A null result is also the normal answer for an empty transfer, so callers test the length
    // together with the pointer before they call the request invalid.
    if (*transfer.length == 0) {
        return nullptr;
    }
    if (transfer.buffer) {
        return static_cast<uint8_t*>(transfer.buffer);
    }
    if (!transfer.mdl) {
        return nullptr;
    }
    // The copies that follow trust the URB's length. With an MDL of 64 bytes and a length of 512
    // they would run past the mapped memory, so the mismatch is reported and the request gets no
    // buffer.
    if (MmGetMdlByteCount(transfer.mdl) < *transfer.length) {
        sim::Report(sim::rule::BadParameter, device,
                    "URB TransferBufferLength " + std::to_string(*transfer.length) +
                        " exceeds its MDL's " + std::to_string(MmGetMdlByteCount(transfer.mdl)) +
                        " bytes");
        return nullptr;
    }
    // The mapping can fail and give null when system resources run out. Callers then see a nonzero
    // length without a buffer and refuse the request.
    return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(transfer.mdl, NormalPagePriority));
}

// What the device does with an URB function.
struct Request {
    // Stays false for a function that Decode does not list. SubmitUrb then takes no fault for the
    // request and leaves the default-pipe count alone.
    bool known = false;
    RequestKind kind = RequestKind::Control;
    // Marks the requests that SubmitUrb counts in defaultPipeBusy and checks for overlap.
    bool defaultPipe = false;
    // Not the same as defaultPipe: the two selections use the default pipe but are decoded without
    // a setup packet.
    bool hasSetup = false;
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    bool in = false;  // data stage towards the host
};

void SetSetup(Request& request, uint8_t requestType, uint8_t code, uint16_t value, uint16_t index,
              ULONG length)
{
    request.hasSetup = true;
    request.setup.bmRequestType = requestType;
    request.setup.bRequest = code;
    request.setup.wValue = value;
    request.setup.wIndex = index;
    // wLength has 16 bits, so a URB length of 70000 is recorded as 0xFFFF instead of wrapping to
    // 4464. The copying in ExecuteUrb goes by the URB's own length, not by this field.
    request.setup.wLength = uint16_t(std::min<ULONG>(length, 0xFFFF));
    request.in = requestType & DirectionIn;
}

// Leaves the URB unchanged and depends on nothing else. SubmitUrb calls it on arrival and
// ExecuteUrb calls it again, so a request that was held or blocked in between need not carry its
// decoded form along.
Request Decode(URB* urb)
{
    Request request;
    const USHORT function = urb->UrbHeader.Function;
    // Common path for requests that the answer table or the built-in standard answers serve: it
    // sets the kind to Control, counts the request on the default pipe and fills in the setup
    // packet.
    auto control = [&](uint8_t requestType, uint8_t code, uint16_t value, uint16_t index,
                       ULONG length) {
        request.known = true;
        request.kind = RequestKind::Control;
        request.defaultPipe = true;
        SetSetup(request, requestType, code, value, index, length);
    };
    // The device, interface and endpoint variants of a function have consecutive codes, so the
    // distance from the first is the recipient: the endpoint variant gives 2. The code for "other"
    // lies outside that run and needs its own test.
    auto recipientOf = [](USHORT function, USHORT first, USHORT other) -> uint8_t {
        return function == other ? RecipientOther : uint8_t(function - first);
    };
    // These references merely name views of the same union. Nothing is read through them until a
    // case below has established which layout the function uses.
    const _URB_CONTROL_FEATURE_REQUEST& feature = urb->UrbControlFeatureRequest;
    const _URB_CONTROL_GET_STATUS_REQUEST& status = urb->UrbControlGetStatusRequest;
    const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = urb->UrbControlVendorClassRequest;
    const _URB_CONTROL_DESCRIPTOR_REQUEST& descriptor = urb->UrbControlDescriptorRequest;
    // Read only for the descriptor functions: other URBs may be shorter.
    auto descriptorValue = [&descriptor] {
        return uint16_t(descriptor.DescriptorType << 8 | descriptor.Index);
    };

    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // The three values are known, kind and defaultPipe. The remaining members keep their
        // defaults, so a selection is recorded without a setup packet although it occupies the
        // default pipe.
        request = {true, RequestKind::SelectConfiguration, true};
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        request = {true, RequestKind::SelectInterface, true};
        break;
    case URB_FUNCTION_ABORT_PIPE:
        // Abort and reset act on a data pipe's handle and are not counted as default-pipe traffic.
        request = {true, RequestKind::AbortPipe, false};
        break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        request = {true, RequestKind::ResetPipe, false};
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        request = {true, RequestKind::Bulk, false};
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        // Has its own kind instead of going through control(): faults can then be chosen by
        // descriptor type, and ExecuteUrb answers straight from the descriptor set without
        // consulting the programmed control answers.
        request = {true, RequestKind::Descriptor, true};
        SetSetup(request, DirectionIn | RecipientDevice, GetDescriptor, descriptorValue(),
                 descriptor.LanguageId, descriptor.TransferBufferLength);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        // Treated as an ordinary control request, unlike the device variant. Unless a programmed
        // answer matches, ExecuteUrb stalls a GetDescriptor whose recipient is not the device.
        control(DirectionIn | (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE
                                   ? RecipientInterface
                                   : RecipientEndpoint),
                GetDescriptor, descriptorValue(), descriptor.LanguageId,
                descriptor.TransferBufferLength);
        break;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        control(function == URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE      ? RecipientDevice
                : function == URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE ? RecipientInterface
                                                                       : RecipientEndpoint,
                SetDescriptor, descriptorValue(), descriptor.LanguageId,
                descriptor.TransferBufferLength);
        break;
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        control(recipientOf(function, URB_FUNCTION_SET_FEATURE_TO_DEVICE,
                            URB_FUNCTION_SET_FEATURE_TO_OTHER),
                SetFeature, feature.FeatureSelector, feature.Index, 0);
        break;
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        control(recipientOf(function, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE,
                            URB_FUNCTION_CLEAR_FEATURE_TO_OTHER),
                ClearFeature, feature.FeatureSelector, feature.Index, 0);
        break;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        control(DirectionIn | recipientOf(function, URB_FUNCTION_GET_STATUS_FROM_DEVICE,
                                          URB_FUNCTION_GET_STATUS_FROM_OTHER),
                GetStatus, 0, status.Index, status.TransferBufferLength);
        break;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        // The comparison works because the vendor codes for device, interface and endpoint come
        // before the class codes. The vendor code for "other" comes after them and is tested by
        // name.
        const bool isVendor = function <= URB_FUNCTION_VENDOR_ENDPOINT ||
                              function == URB_FUNCTION_VENDOR_OTHER;
        uint8_t recipient;
        if (function == URB_FUNCTION_VENDOR_OTHER || function == URB_FUNCTION_CLASS_OTHER) {
            recipient = RecipientOther;
        } else if (isVendor) {
            recipient = uint8_t(function - URB_FUNCTION_VENDOR_DEVICE);
        } else {
            recipient = uint8_t(function - URB_FUNCTION_CLASS_DEVICE);
        }
        // The function code does not tell the direction here, so it comes from the transfer flags.
        // A vendor request to the device with the IN flag gets 0x80 | 0x40 | 0 = 0xC0.
        const uint8_t direction =
            USBD_TRANSFER_DIRECTION(vendor.TransferFlags) == USBD_TRANSFER_DIRECTION_IN ? DirectionIn : 0;
        control(uint8_t(direction | (isVendor ? TypeVendor : TypeClass) | recipient),
                vendor.Request, vendor.Value, vendor.Index, vendor.TransferBufferLength);
        break;
    }
    case URB_FUNCTION_GET_CONFIGURATION:
        control(DirectionIn | RecipientDevice, GetConfiguration, 0, 0,
                urb->UrbControlGetConfigurationRequest.TransferBufferLength);
        break;
    case URB_FUNCTION_GET_INTERFACE:
        control(DirectionIn | RecipientInterface, GetInterface, 0,
                urb->UrbControlGetInterfaceRequest.Interface,
                urb->UrbControlGetInterfaceRequest.TransferBufferLength);
        break;
    case URB_FUNCTION_CONTROL_TRANSFER: {
        const _URB_CONTROL_TRANSFER& transfer = urb->UrbControlTransfer;
        USB_DEFAULT_PIPE_SETUP_PACKET setup;
        // The URB holds the packet as raw bytes. Copying them into the structure gives access to
        // the fields without casting the array.
        std::memcpy(&setup, transfer.SetupPacket, sizeof setup);
        // wLength here is the caller's own value from the packet. It may differ from the URB's
        // TransferBufferLength, which is what bounds the copy in ExecuteUrb.
        control(setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength);
        // The data stage follows the transfer's direction flag, as the USB stack does.
        request.in = USBD_TRANSFER_DIRECTION(transfer.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        break;
    }
    default:
        break;
    }
    return request;
}

// Feature requests carry no buffer: their URB has reserved fields where the
// others keep the transfer.
bool HasDataStage(USHORT function)
{
    // The default is true even for functions without transfer fields, such as selections and pipe
    // requests. The answer therefore means something only once the request is known to have a
    // setup packet, and callers check that first.
    switch (function) {
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return false;
    default:
        return true;
    }
}

// A request ends with two results, one for the IRP and one for the URB header. The defaults are
// success, which is why finish({}) reports a completed request.
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

constexpr Outcome Stalled{STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
constexpr Outcome InvalidParameter{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
constexpr Outcome InvalidHandle{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};
constexpr Outcome InvalidFunction{STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION};

// Size of an interface record without its pipe array. The structure declares room for at least one
// pipe, so using sizeof would refuse a correct record for an interface that has no endpoints.
const size_t InterfaceHeaderSize = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// The bytes a URB of this function must claim in its header before any of
// its fields is read. The USB stack refuses a shorter one; the interface
// records of a selection are bounded by the header's Length where they are
// read.
size_t RequiredLength(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // Stops before the first interface record, because a selection with a null descriptor,
        // which unconfigures the device, needs none.
        return offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        // Includes the fixed part of the record, since SubmitUrb already reads the interface
        // number and alternate setting from it. Room for the pipes is checked in ExecuteUrb, once
        // the number of endpoints is known.
        return offsetof(struct _URB_SELECT_INTERFACE, Interface) + InterfaceHeaderSize;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return sizeof(struct _URB_CONTROL_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    default:
        return sizeof(struct _URB_HEADER);
    }
}

}  // namespace

// Searches the interfaces selected at present, so a handle whose pipe was dropped by a later
// selection is no longer found. The returned pointer goes into the interfaces list and must not be
// used after a selection has rebuilt it. If owner is given, it is set only on a match.
const CompositeDevice::State::Pipe* CompositeDevice::State::FindPipe(USBD_PIPE_HANDLE handle,
                                                                     const Interface** owner) const
{
    // A null handle is rejected before the search, so it cannot match a pipe.
    if (!handle) {
        return nullptr;
    }
    for (const Interface& interface : interfaces) {
        for (const Pipe& pipe : interface.pipes) {
            if (pipe.handle == handle) {
                if (owner) {
                    *owner = &interface;
                }
                return &pipe;
            }
        }
    }
    return nullptr;
}

// Records the URB, then completes, executes, holds or blocks it. Decisions are made under the lock
// and completions are collected in done, which is handed to Finish after the lock is released. The
// return value is the final status if the request completed here without being marked pending,
// otherwise STATUS_PENDING.
NTSTATUS CompositeDevice::State::SubmitUrb(PIRP irp)
{
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    Completions done;
    NTSTATUS result = STATUS_PENDING;
    // Without a URB there is no function to record and no header to write a status to, so only the
    // IRP is completed.
    if (!urb) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    if (urb->UrbHeader.Length < RequiredLength(urb->UrbHeader.Function)) {
        // Only the header is read: a URB shorter than its function's layout
        // is refused before any other field.
        {
            // The inner scope releases the lock before IoCompleteRequest. A completion routine may
            // send the next URB from inside that call, and std::mutex cannot be taken twice by one
            // thread.
            std::lock_guard<std::mutex> guard(lock);
            UrbRecord record;
            record.function = urb->UrbHeader.Function;
            record.headerLength = urb->UrbHeader.Length;
            record.completed = true;
            record.status = InvalidParameter.status;
            record.usbdStatus = InvalidParameter.usbdStatus;
            StampArrival(record);
            StampCompletion(record);
            (void)AddRecord(record);
        }
        urb->UrbHeader.Status = InvalidParameter.usbdStatus;
        irp->IoStatus.Status = InvalidParameter.status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return InvalidParameter.status;
    }
    // These three carry the decision to block out of the locked scope, because the wait itself
    // must happen without the lock.
    std::shared_ptr<KEVENT> blockedBy;
    uint64_t blockedId = 0;
    bool blockedOnDefaultPipe = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        const Request request = Decode(urb);
        UrbRecord record;
        record.function = urb->UrbHeader.Function;
        record.headerLength = urb->UrbHeader.Length;
        record.hasSetupPacket = request.hasSetup;
        record.setup = request.setup;
        if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            record.descriptorType = urb->UrbControlDescriptorRequest.DescriptorType;
            record.descriptorIndex = urb->UrbControlDescriptorRequest.Index;
            record.languageId = urb->UrbControlDescriptorRequest.LanguageId;
        }
        // Selections and pipe requests have no transfer length, and feature requests have reserved
        // bytes in its place. The value is saved now because ExecuteUrb later overwrites the field
        // with the number of bytes moved.
        if ((request.hasSetup && HasDataStage(record.function)) || request.kind == RequestKind::Bulk) {
            record.requestedLength = *TransferOf(urb).length;
        }
        if (request.kind == RequestKind::SelectInterface) {
            record.interfaceNumber = urb->UrbSelectInterface.Interface.InterfaceNumber;
            record.alternateSetting = urb->UrbSelectInterface.Interface.AlternateSetting;
        } else if (record.function == URB_FUNCTION_GET_INTERFACE) {
            record.interfaceNumber = uint8_t(urb->UrbControlGetInterfaceRequest.Interface);
        } else if (request.kind == RequestKind::SelectConfiguration) {
            record.configurationDescriptorNull =
                urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr;

        }
        if (request.kind == RequestKind::Bulk || request.kind == RequestKind::ResetPipe ||
            request.kind == RequestKind::AbortPipe) {
            // The pipe handle follows the header in both the pipe-request and the bulk layout, so
            // one view serves all three kinds. An unknown handle is not refused here: the record
            // just stays without an endpoint, and ExecuteUrb fails the request.
            if (const Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle)) {
                record.endpointAddress = pipe->endpoint.address;
                record.endpointType = pipe->endpoint.attributes & USB_ENDPOINT_TYPE_MASK;
            }
        }
        StampArrival(record);
        // The id, not a pointer, is passed on. A held or blocked request is finished in a later
        // locked section, where ExecuteUrb looks the record up again.
        const uint64_t id = AddRecord(record);

        if (request.known && request.defaultPipe) {
            // Tested before this request is counted, so the number means the others. A first
            // request sees 0 and passes; a second that arrives while the first is still with the
            // device sees 1 and is reported, but it is carried out all the same.
            if (checkOverlap && defaultPipeBusy > 0) {
                sim::Report(rule::DefaultPipeOverlap, pdo,
                            "URB function 0x" + std::to_string(record.function) +
                                " reached the default pipe while " +
                                std::to_string(defaultPipeBusy) +
                                " other request(s) were with the device");
            }
            ++defaultPipeBusy;
            defaultPipeMost = std::max(defaultPipeMost, defaultPipeBusy);
        }
        // Handed on to every path that can end the request, so that the completion knows whether
        // this URB was counted above.
        const bool defaultPipe = request.known && request.defaultPipe;

        // Comes before TakeFault, so a request to an unplugged device does not use up a programmed
        // fault.
        if (unplugged) {
            CompleteUrb(irp, id, defaultPipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE,
                        done);
        } else if (!request.known) {
            // A default fault lets ExecuteUrb give its plain answer to a function that Decode does
            // not know. The flag is false because the request was not counted on the default pipe.
            Fault answer;
            ExecuteUrb(irp, id, false, answer, done);
        } else {
            // The value -1 stands for "no descriptor type", which no real type can equal since
            // types are single unsigned bytes.
            const int descriptorType = request.kind == RequestKind::Descriptor
                                           ? urb->UrbControlDescriptorRequest.DescriptorType
                                           : -1;
            const Fault fault = TakeFault(request.kind, descriptorType);
            if (fault.action == Fault::Action::Block) {
                // Shared between the blocked list and this call, so the event lives until both
                // have let go of it. A notification event stays signalled, so a release that comes
                // between unlocking and waiting is not lost.
                blockedBy = std::make_shared<KEVENT>();
                KeInitializeEvent(blockedBy.get(), NotificationEvent, FALSE);
                blocked.push_back(blockedBy);
                // Raised while the lock is still held, so this thread is already counted when it
                // leaves the locked section to wait. CarryOutBlocked lowers the count as its last
                // step.
                ++callersInside;
                blockedId = id;
                blockedOnDefaultPipe = defaultPipe;
            } else if (fault.action == Fault::Action::NeverComplete || fault.action == Fault::Action::Hold ||
                       fault.timing == Timing::Deferred) {
                // Three cases end up here: requests that are never to complete, requests held
                // until released, and requests whose answer is merely deferred. HeldReasonFor
                // tells them apart in the entry.
                HeldRequest held;
                held.irp = irp;
                held.type = HeldType::Urb;
                held.reason = HeldReasonFor(fault);
                held.record = id;
                held.defaultPipe = defaultPipe;
                if (request.kind == RequestKind::Bulk) {
                    held.pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
                }
                // Kept with the entry because a deferred request has yet to be carried out, and
                // its fault may still fail or shorten it.
                held.fault = fault;
                Hold(held, done);
            } else {
                ExecuteUrb(irp, id, defaultPipe, fault, done);
            }
        }
        // Completed here unless held (the IRP then is pending, even if a
        // cancellation completes it at once).
        for (const Completion& completion : done) {
            // The list can also contain other IRPs, for instance reads satisfied by a loopback
            // write or transfers cancelled by an abort, so this one is picked out by pointer. The
            // check must precede Finish, as an IRP may no longer be touched once it is completed.
            if (completion.irp == irp && !(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED)) {
                result = completion.status;
            }
        }
    }
    Finish(done);
    if (blockedBy) {
        // Runs after Finish and outside the lock: the calling thread waits in there, and other
        // threads need the lock to reach the device meanwhile.
        result = CarryOutBlocked(irp, blockedBy, blockedId, blockedOnDefaultPipe);
    }
    return result;
}

// Second half of SubmitUrb for a blocked request. It waits in the caller's own thread, then
// carries the URB out without a fault and works out the return value by the same rule as
// SubmitUrb.
NTSTATUS CompositeDevice::State::CarryOutBlocked(PIRP irp, const std::shared_ptr<KEVENT>& event, uint64_t id,
                                                 bool defaultPipe)
{
    // A wait without a timeout is not allowed at raised IRQL. Such a request is reported and then
    // carried out at once instead of blocking.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        sim::Report(sim::rule::BadParameter, irp,
                    "a request the simulated device is to block reached it above PASSIVE_LEVEL");
    } else {
        (void)KeWaitForSingleObject(event.get(), Executive, KernelMode, FALSE, nullptr);
    }
    Completions done;
    NTSTATUS result = STATUS_PENDING;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Done under the lock, and also when the wait was skipped, so that no event stays in the
        // list after its caller has moved on.
        blocked.remove(event);
        // Checked again because the device may have been unplugged while this thread was waiting
        // without the lock.
        if (unplugged) {
            CompleteUrb(irp, id, defaultPipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
        } else {
            ExecuteUrb(irp, id, defaultPipe, Fault{}, done);
        }
        for (const Completion& completion : done) {
            if (completion.irp == irp && !(IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED)) {
                result = completion.status;
            }
        }
    }
    Finish(done);
    // The count drops only after Finish, so it covers the completion of the IRP as well. The lock
    // is taken anew because the earlier scope had to end before completing.
    std::lock_guard<std::mutex> guard(lock);
    --callersInside;
    return result;
}

// Carries out one URB against the device state; the callers here hold the lock. Each path ends in
// finish, which queues the completion in done, except a read with no data available, which is put
// on hold. It can run long after arrival, so it takes everything from the URB and the current
// state again.
void CompositeDevice::State::ExecuteUrb(PIRP irp, uint64_t id, bool defaultPipe, const Fault& fault,
                                        Completions& done)
{
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    const Request request = Decode(urb);
    UrbRecord* record = Record(id);
    // Upper bound on the bytes moved. Without a ShortTransfer fault it is ULONG_MAX, so it has no
    // effect in the min() calls below.
    const ULONG limit = fault.action == Fault::Action::ShortTransfer ? fault.bytes : ULONG_MAX;
    auto finish = [&](Outcome outcome) {
        CompleteUrb(irp, id, defaultPipe, outcome.status, outcome.usbdStatus, done);
    };

    if (!request.known) {
        const USHORT function = urb->UrbHeader.Function;
        // The one function answered with success although Decode does not know it. The division
        // turns the clock into frames: a reading of 50000 gives frame 5.
        if (function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
            // One frame per millisecond since the machine booted.
            urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(sim::Now() / 10000);
            finish({});
        } else {
            // Isochronous transfers and the frame-length requests are not modelled.
            finish(InvalidFunction);
        }
        return;
    }
    // Comes before any state is touched, so a selection that is made to fail leaves the previous
    // configuration and its handles in force.
    if (fault.action == Fault::Action::Fail) {
        if ((request.hasSetup && HasDataStage(urb->UrbHeader.Function)) ||
            request.kind == RequestKind::Bulk) {
            *TransferOf(urb).length = 0;
        }
        // A stall on a data pipe also halts the endpoint. Later transfers on it fail with
        // USBD_STATUS_ENDPOINT_HALTED until a pipe reset, a cleared halt feature or a new
        // selection lifts the halt.
        if (request.kind == RequestKind::Bulk && fault.usbdStatus == USBD_STATUS_STALL_PID) {
            if (const Pipe* pipe = FindPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle)) {
                endpoints[pipe->endpoint.address].halted = true;
            }
        }
        finish({fault.status, fault.usbdStatus});
        return;
    }

    switch (request.kind) {
    case RequestKind::Descriptor: {
        _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
        const Transfer transfer = TransferOf(urb);
        uint8_t* buffer = BufferOf(transfer, pdo);
        if (r.TransferBufferLength > 0 && !buffer) {
            r.TransferBufferLength = 0;
            finish(InvalidParameter);
            return;
        }
        const Bytes* data = descriptors.Find(r.DescriptorType, r.Index, r.LanguageId);
        if (!data) {
            r.TransferBufferLength = 0;
            finish(Stalled);
            return;
        }
        // Asking for less than the descriptor holds is normal and succeeds: 9 bytes of a 32-byte
        // configuration give 9. Asking for 255 bytes of an 18-byte device descriptor gives 18, and
        // that count is returned in the URB.
        const ULONG n = std::min<ULONG>({r.TransferBufferLength, ULONG(data->size()), limit});
        if (n > 0) {
            std::memcpy(buffer, data->data(), n);
            if (record) {
                record->inData.assign(data->begin(), data->begin() + n);
            }
        }
        r.TransferBufferLength = n;
        finish({});
        return;
    }

    case RequestKind::SelectConfiguration: {
        _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
        // A null descriptor unconfigures the device. The parsed layout is left in place, but the
        // value 0 and the null handle make SelectInterface refuse until a configuration is
        // selected again.
        if (!s.ConfigurationDescriptor) {
            CancelTransfersOn(nullptr, done);
            interfaces.clear();
            configurationValue = 0;
            configurationHandle = nullptr;
            finish({});
            return;
        }
        // Just the value and the interface count are taken from the caller's descriptor.
        // Interfaces and endpoints come from the device's own configuration bytes.
        const uint8_t value = s.ConfigurationDescriptor->bConfigurationValue;
        const unsigned count = s.ConfigurationDescriptor->bNumInterfaces;
        if (record) {
            record->configurationValue = value;
        }
        const Bytes* configuration = descriptors.ConfigurationByValue(value);
        if (!configuration || count == 0) {
            finish(InvalidParameter);
            return;
        }
        // Parsed into a local, so that a refusal further down leaves the current layout untouched.
        ConfigurationLayout newLayout = ParseConfiguration(*configuration);
        // Check every interface record before anything changes.
        std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const InterfaceLayout*>> chosen;
        // An interface can have one alternate setting active at a time, so a second record with
        // the same interface number is refused, even if it names another setting.
        std::set<uint8_t> numbers;
        size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
        for (unsigned i = 0; i < count; ++i) {
            // The fixed part must lie within the URB before its Length, number or setting may be
            // read.
            if (offset + InterfaceHeaderSize > s.Hdr.Length) {
                finish(InvalidParameter);
                return;
            }
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
                reinterpret_cast<uint8_t*>(urb) + offset);
            const InterfaceLayout* setting = newLayout.Find(info->InterfaceNumber, info->AlternateSetting);
            if (!setting || !numbers.insert(info->InterfaceNumber).second) {
                finish(InvalidParameter);
                return;
            }
            // The filling loop below writes one pipe entry per endpoint of the chosen setting. A
            // setting with two endpoints needs the header plus two USBD_PIPE_INFORMATION entries.
            const size_t needed =
                InterfaceHeaderSize + setting->endpoints.size() * sizeof(USBD_PIPE_INFORMATION);
            // The lower bound also guarantees that the offset advances by at least a header on
            // each round. A record may be longer than needed; the next one is found by the stated
            // Length, not by the computed size.
            if (info->Length < needed || offset + info->Length > s.Hdr.Length) {
                finish(InvalidParameter);
                return;
            }
            chosen.emplace_back(info, setting);
            offset += info->Length;
        }
        // Every check has passed, and from here on the selection cannot fail. Old transfers are
        // cancelled while their pipes still exist, before the list is cleared.
        CancelTransfersOn(nullptr, done);
        interfaces.clear();
        // The pointers in chosen refer to elements of newLayout.interfaces. Moving the vector
        // hands over its storage, so they remain valid; copying newLayout and letting it change or
        // die would not keep them so.
        layout = std::move(newLayout);
        configurationValue = value;
        configurationAttributes = layout.attributes;
        configurationHandle = NewHandle();
        for (auto& [info, setting] : chosen) {
            Interface interface;
            interface.number = setting->number;
            interface.alternate = setting->alternate;
            interface.handle = NewHandle();
            info->Class = setting->interfaceClass;
            info->SubClass = setting->subClass;
            info->Protocol = setting->protocol;
            info->InterfaceHandle = interface.handle;
            info->NumberOfPipes = ULONG(setting->endpoints.size());
            for (size_t p = 0; p < setting->endpoints.size(); ++p) {
                const EndpointLayout& endpoint = setting->endpoints[p];
                USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
                // Keeps the size in bits 0 to 10 and drops the bits above, which high-speed
                // endpoints use for extra transactions: 0x1400 becomes 0x400, or 1024 bytes.
                pipe.MaximumPacketSize = USHORT(endpoint.maxPacketSize & 0x7FF);
                pipe.EndpointAddress = endpoint.address;
                pipe.Interval = endpoint.interval;
                pipe.PipeType = USBD_PIPE_TYPE(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
                pipe.PipeHandle = NewHandle();
                // MaximumTransferSize is the caller's input in this structure: it is read, not
                // filled in. It is stored with the pipe as the limit that bulk and interrupt
                // transfers are checked against.
                interface.pipes.push_back({endpoint, pipe.PipeHandle, pipe.MaximumTransferSize});
                // Selecting a setting starts its endpoints without a halt, even if an earlier
                // stall left one.
                endpoints[endpoint.address].halted = false;
                if (record) {
                    record->maximumTransferSizes.push_back(pipe.MaximumTransferSize);
                }
            }
            interfaces.push_back(std::move(interface));
        }
        s.ConfigurationHandle = configurationHandle;
        finish({});
        return;
    }

    case RequestKind::SelectInterface: {
        _URB_SELECT_INTERFACE& s = urb->UrbSelectInterface;
        // The caller must present the handle from the latest SelectConfiguration. One from an
        // earlier configuration, or any handle while the device is unconfigured, is refused.
        if (configurationValue == 0 || s.ConfigurationHandle != configurationHandle ||
            s.ConfigurationHandle == nullptr) {
            finish(InvalidHandle);
            return;
        }
        const size_t offset = offsetof(_URB_SELECT_INTERFACE, Interface);
        USBD_INTERFACE_INFORMATION& info = s.Interface;
        const InterfaceLayout* setting = layout.Find(info.InterfaceNumber, info.AlternateSetting);
        // The layout tells whether the setting exists; this finds the interface as currently
        // selected. Both are needed, because the configuration may describe an interface that the
        // caller left out of its selection.
        auto current = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const Interface& i) { return i.number == info.InterfaceNumber; });
        if (!setting || current == interfaces.end()) {
            finish(InvalidParameter);
            return;
        }
        const size_t needed =
            InterfaceHeaderSize + setting->endpoints.size() * sizeof(USBD_PIPE_INFORMATION);
        if (info.Length < needed || offset + info.Length > s.Hdr.Length) {
            finish(InvalidParameter);
            return;
        }
        // Only this interface's transfers are cancelled, so the other interfaces keep running. It
        // must happen before pipes.clear(), since the handles are read from there.
        for (const Pipe& pipe : current->pipes) {
            CancelTransfersOn(pipe.handle, done);
        }
        current->alternate = setting->alternate;
        // The interface and its pipes get new handles, while the configuration handle stays as it
        // was.
        current->handle = NewHandle();
        current->pipes.clear();
        info.Class = setting->interfaceClass;
        info.SubClass = setting->subClass;
        info.Protocol = setting->protocol;
        info.InterfaceHandle = current->handle;
        info.NumberOfPipes = ULONG(setting->endpoints.size());
        // Fills in the pipes as SelectConfiguration does, including the limit taken from the
        // caller and the cleared halt.
        for (size_t p = 0; p < setting->endpoints.size(); ++p) {
            const EndpointLayout& endpoint = setting->endpoints[p];
            USBD_PIPE_INFORMATION& pipe = info.Pipes[p];
            pipe.MaximumPacketSize = USHORT(endpoint.maxPacketSize & 0x7FF);
            pipe.EndpointAddress = endpoint.address;
            pipe.Interval = endpoint.interval;
            pipe.PipeType = USBD_PIPE_TYPE(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
            pipe.PipeHandle = NewHandle();
            current->pipes.push_back({endpoint, pipe.PipeHandle, pipe.MaximumTransferSize});
            endpoints[endpoint.address].halted = false;
            if (record) {
                record->maximumTransferSizes.push_back(pipe.MaximumTransferSize);
            }
        }
        finish({});
        return;
    }

    case RequestKind::Control: {
        const USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_CONTROL_TRANSFER) {
            const _URB_CONTROL_TRANSFER& t = urb->UrbControlTransfer;
            // A control transfer counts as meant for the default pipe if the flag says so or if it
            // names no pipe. Any other handle must belong to a selected control endpoint.
            const bool onDefaultPipe = (t.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) || !t.PipeHandle;
            const Pipe* pipe = onDefaultPipe ? nullptr : FindPipe(t.PipeHandle);
            if (!onDefaultPipe &&
                (!pipe || (pipe->endpoint.attributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_CONTROL)) {
                urb->UrbControlTransfer.TransferBufferLength = 0;
                finish(InvalidHandle);
                return;
            }
        }
        const Transfer transfer = TransferOf(urb);
        // Feature requests are given length 0, which keeps the code below from reading or writing
        // their reserved fields.
        const ULONG length = HasDataStage(function) ? *transfer.length : 0;
        uint8_t* buffer = length ? BufferOf(transfer, pdo) : nullptr;
        if (length > 0 && !buffer) {
            *transfer.length = 0;
            finish(InvalidParameter);
            return;
        }
        const USB_DEFAULT_PIPE_SETUP_PACKET& setup = request.setup;

        // The programmed answer, the latest that matches.
        const ControlAnswer* answer = nullptr;
        // Walks from the newest entry back, so a later answer overrides an earlier one. A negative
        // value or index matches anything: after an entry with value -1 and then one with 0x0100,
        // a request with 0x0100 gets the second and one with 0x0200 falls back to the first.
        for (auto entry = controlAnswers.rbegin(); entry != controlAnswers.rend(); ++entry) {
            if (entry->requestType == setup.bmRequestType && entry->request == setup.bRequest &&
                (entry->value < 0 || entry->value == setup.wValue) &&
                (entry->index < 0 || entry->index == setup.wIndex)) {
                answer = &entry->answer;
                break;
            }
        }
        ControlAnswer standard;
        // Bits 5 and 6 hold the request type and are both zero for a standard request; the low
        // five bits hold the recipient. 0x82 is thus a standard read from recipient 2, an
        // endpoint.
        const bool isStandard = (setup.bmRequestType & 0x60) == 0;
        const uint8_t recipient = setup.bmRequestType & 0x1F;
        if (!answer && isStandard) {
            // The pointer is set before the answer is filled in. The switch changes the object it
            // points to, so the code after it sees the result.
            answer = &standard;
            switch (setup.bRequest) {
            case GetStatus:
                // Two status bytes. For the device, bit 0 means self-powered and is taken from bit
                // 6 of the configuration's bmAttributes: 0xC0 gives {1, 0}. Interfaces report
                // zero.
                standard.data = {uint8_t(recipient == RecipientDevice && (configurationAttributes & 0x40) ? 1 : 0), 0};
                if (recipient == RecipientEndpoint) {
                    // The low byte of wIndex is the endpoint address with its direction bit. Using
                    // find instead of [] keeps a mere query from creating an endpoint entry.
                    auto endpoint = endpoints.find(uint8_t(setup.wIndex));
                    standard.data[0] = endpoint != endpoints.end() && endpoint->second.halted ? 1 : 0;
                }
                break;
            case GetConfiguration:
                // Gives 0 while the device is unconfigured.
                standard.data = {configurationValue};
                break;
            case GetInterface: {
                auto current = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& i) {
                    return i.number == uint8_t(setup.wIndex);
                });
                if (current == interfaces.end()) {
                    standard = ControlAnswer::Stall();
                } else {
                    standard.data = {current->alternate};
                }
                break;
            }
            case GetDescriptor:
                if (recipient == RecipientDevice) {
                    // Takes wValue apart as Decode put it together: 0x0302 asks for type 3, index
                    // 2, with wIndex as the language.
                    const Bytes* data = descriptors.Find(uint8_t(setup.wValue >> 8),
                                                         uint8_t(setup.wValue), setup.wIndex);
                    standard = data ? ControlAnswer::Data(*data) : ControlAnswer::Stall();
                } else {
                    standard = ControlAnswer::Stall();
                }
                break;
            case SetDescriptor:
                standard = ControlAnswer::Stall();
                break;
            case ClearFeature:
            case SetFeature:
                if (recipient == RecipientEndpoint && setup.wValue == EndpointHalt) {
                    // One statement serves both requests: SetFeature halts the endpoint and
                    // ClearFeature releases it. Other features are accepted without changing
                    // anything.
                    endpoints[uint8_t(setup.wIndex)].halted = setup.bRequest == SetFeature;
                }
                break;
            default:
                break;
            }
        }
        if (!answer) {
            answer = &standard;  // class and vendor requests: success, no data
        }
        // A failed answer moves no data, so the URB must not go on claiming its requested length.
        if (!USBD_SUCCESS(answer->usbdStatus)) {
            if (length > 0) {
                *transfer.length = 0;
            }
            finish({answer->status, answer->usbdStatus});
            return;
        }
        // The device takes what is offered on the way out. On the way in the answer's size limits
        // it too: 64 bytes requested from a 2-byte answer move 2.
        ULONG moved = std::min(length, limit);
        if (request.in) {
            moved = std::min<ULONG>(moved, ULONG(answer->data.size()));
            if (moved > 0) {
                std::memcpy(buffer, answer->data.data(), moved);
                if (record) {
                    record->inData.assign(answer->data.begin(), answer->data.begin() + moved);
                }
            }
        } else if (record && moved > 0) {
            record->outData.assign(buffer, buffer + moved);
        }
        if (HasDataStage(function)) {
            *transfer.length = moved;
        }
        finish({answer->status, answer->usbdStatus});
        return;
    }

    case RequestKind::Bulk: {
        _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
        const Pipe* pipe = FindPipe(t.PipeHandle);
        if (!pipe) {
            t.TransferBufferLength = 0;
            finish(InvalidHandle);
            return;
        }
        const uint8_t type = pipe->endpoint.attributes & USB_ENDPOINT_TYPE_MASK;
        // Control and isochronous endpoints have valid pipe handles too, but cannot be used with
        // this function.
        if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) {
            t.TransferBufferLength = 0;
            finish(InvalidParameter);
            return;
        }
        // The limit is the one the caller gave for this pipe when it selected the interface.
        if (t.TransferBufferLength > pipe->maximumTransferSize) {
            t.TransferBufferLength = 0;
            finish(InvalidParameter);
            return;
        }
        const Transfer transfer = TransferOf(urb);
        uint8_t* buffer = BufferOf(transfer, pdo);
        if (t.TransferBufferLength > 0 && !buffer) {
            t.TransferBufferLength = 0;
            finish(InvalidParameter);
            return;
        }
        const uint8_t address = pipe->endpoint.address;
        Endpoint& endpoint = endpoints[address];
        if (endpoint.halted) {
            t.TransferBufferLength = 0;
            finish({STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED});
            return;
        }
        const ULONG length = std::min(t.TransferBufferLength, limit);
        if (address & USB_ENDPOINT_DIRECTION_MASK) {
            // A source endpoint has unlimited data: each transfer starts the pattern afresh and
            // repeats it. Three pattern bytes and a length of 7 give positions 0, 1, 2, 0, 1, 2,
            // 0. The pattern must not be empty, as its size is the divisor.
            if (endpoint.source) {
                for (ULONG i = 0; i < length; ++i) {
                    buffer[i] = endpoint.pattern[i % endpoint.pattern.size()];
                }
                if (record) {
                    record->inData.assign(buffer, buffer + length);
                }
                t.TransferBufferLength = length;
                finish({});
                return;
            }
            // A read of length 0 does not wait and completes at once with no bytes.
            if (endpoint.inData.empty() && length > 0) {
                // Nothing to send yet: the device answers NAK until there is.
                HeldRequest held;
                held.irp = irp;
                held.type = HeldType::Urb;
                held.reason = HeldReason::AwaitingData;
                held.record = id;
                // DeliverInData uses this handle to find the endpoint again. The URB's length has
                // not been altered on this path, so the request can later be executed from the
                // start.
                held.pipe = pipe->handle;
                held.fault = fault;
                Hold(held, done);
                return;
            }
            // Whatever is queued is delivered, without waiting to fill the buffer. With 10 bytes
            // queued a read of 64 returns 10; with 100 queued it returns 64, and 36 stay for the
            // next read.
            const ULONG n = std::min<ULONG>(length, ULONG(endpoint.inData.size()));
            std::copy_n(endpoint.inData.begin(), n, buffer);
            if (record) {
                record->inData.assign(buffer, buffer + n);
            }
            endpoint.inData.erase(endpoint.inData.begin(), endpoint.inData.begin() + n);
            t.TransferBufferLength = n;
            finish({});
            return;
        }
        if (endpoint.discard) {
            // Neither kept nor recorded: nothing is copied.
            t.TransferBufferLength = length;
            finish({});
            return;
        }
        if (record && length > 0) {
            record->outData.assign(buffer, buffer + length);
        }
        // Written bytes join the target endpoint's IN queue behind what is already there. The
        // write is finished before DeliverInData runs, so its completion is queued ahead of those
        // of the reads it satisfies.
        if (endpoint.loopback) {
            const uint8_t target = endpoint.loopbackTarget;
            std::deque<uint8_t>& queue = endpoints[target].inData;
            queue.insert(queue.end(), buffer, buffer + length);
            t.TransferBufferLength = length;
            finish({});
            DeliverInData(target, done);
            return;
        }
        // With neither discard nor loopback set, the bytes of successive writes accumulate here in
        // order.
        Bytes& sink = endpoint.outData;
        sink.insert(sink.end(), buffer, buffer + length);
        t.TransferBufferLength = length;
        finish({});
        return;
    }

    case RequestKind::ResetPipe:
    case RequestKind::AbortPipe: {
        const Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (!pipe) {
            finish(InvalidHandle);
            return;
        }
        // Reset clears the halt and leaves waiting transfers alone. Abort does the opposite: it
        // cancels the transfers and leaves the halt, with its own completion queued after the
        // cancellation.
        if (request.kind == RequestKind::ResetPipe) {
            endpoints[pipe->endpoint.address].halted = false;
        } else {
            CancelTransfersOn(pipe->handle, done);
        }
        finish({});
        return;
    }

    default:
        finish(InvalidFunction);
        return;
    }
}

// Re-runs reads that were held for lack of data on this endpoint, in list order, for as long as
// there is data. With 100 bytes queued and three reads of 64 waiting, the first gets 64, the
// second 36, and the third stays held.
void CompositeDevice::State::DeliverInData(uint8_t address, Completions& done)
{
    Endpoint& endpoint = endpoints[address];
    for (auto entry = held.begin(); entry != held.end();) {
        // Requests held for another reason stay where they are, even if data for their pipe has
        // arrived.
        if (entry->reason != HeldReason::AwaitingData) {
            ++entry;
            continue;
        }
        // Entries store a pipe handle while the caller passes an endpoint address, so the two are
        // compared through the pipe. The queue is tested again for each entry because the read
        // before it may have emptied it.
        const Pipe* pipe = FindPipe(entry->pipe);
        if (!pipe || pipe->endpoint.address != address ||
            (endpoint.inData.empty() && !endpoint.source)) {
            ++entry;
            continue;
        }
        // An entry that cannot be claimed must not be executed here; it is left in the list and
        // passed over.
        if (!Claim(entry)) {
            ++entry;
            continue;
        }
        // Copied because erase destroys the entry. It leaves the list before it is executed, so
        // the request is not both held and completed.
        HeldRequest request = *entry;
        entry = held.erase(entry);
        // False because these are data-pipe transfers, which were not counted on the default pipe.
        // The stored fault goes along, so a ShortTransfer limit still applies to the delayed read.
        ExecuteUrb(request.irp, request.record, false, request.fault, done);
    }
}

}  // namespace simusb
