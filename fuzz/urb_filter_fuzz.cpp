// Clients' URBs against the children's filter: a started bus device with
// three children on a fixed device, each child's configuration selected by
// its client, then URBs built from the input sent straight to the children:
// every function code, header lengths, transfer lengths and interface
// records at odds with each other and with the child's configuration. Every
// buffer is host memory of exactly the length the client gives for it, so
// that a read or write past it is an AddressSanitizer report. Every IRP must
// be completed exactly once, when not at once then after its cancellation.
//
// Input: a flags byte (1 the device completes later, 2 control requests are
// never answered, 4 descriptor requests fail (both once the children are
// configured), 8 the device is surprise-removed
// with the last requests outstanding), then records of
//   u8 child, u8 function (>= 0x40: a u16 function follows), u16 header length,
//   u16 transfer length, u8 flags, u8 pipe, u8 body length, body bytes
// (record flags: 1 the natural header length for the function, 2 no transfer
// buffer, 4 the batch ends here, 8 cancelled before it is sent, 16 cancelled
// right after, 32 the child's own configuration descriptor (select
// configuration), 64 a descriptor from the body instead).
#include "bus_session.h"

#include <memory>
#include <vector>

namespace {

using fuzzinput::Bytes;
using fuzzinput::Fail;

Bytes Piece(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

// Interface 0 HID (interrupt IN), 1 vendor (bulk OUT and IN), 2 mass storage
// with alternate setting 1 adding an interrupt pipe, 3 audio control without
// endpoints: one child each.
Bytes FixedConfiguration()
{
    std::vector<Bytes> pieces = {
        Piece({9, 2, 0, 0, 4, 1, 0, 0xA0, 50}),
        Piece({9, 4, 0, 0, 1, 0x03, 0, 0, 0}),
        Piece({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 40, 0}),
        Piece({7, 5, 0x81, 3, 8, 0, 10}),
        Piece({9, 4, 1, 0, 2, 0xFF, 0xFF, 0xFF, 0}),
        Piece({7, 5, 0x02, 2, 64, 0, 0}),
        Piece({7, 5, 0x82, 2, 64, 0, 0}),
        Piece({9, 4, 2, 0, 2, 0x08, 0x06, 0x50, 0}),
        Piece({7, 5, 0x83, 2, 64, 0, 0}),
        Piece({7, 5, 0x03, 2, 64, 0, 0}),
        Piece({9, 4, 2, 1, 3, 0x08, 0x06, 0x50, 0}),
        Piece({7, 5, 0x83, 2, 64, 0, 0}),
        Piece({7, 5, 0x03, 2, 64, 0, 0}),
        Piece({7, 5, 0x84, 3, 16, 0, 4}),
        Piece({9, 4, 3, 0, 0, 0xFE, 0x01, 0x01, 0}),
    };
    Bytes configuration;
    for (const Bytes& piece : pieces) {
        configuration.insert(configuration.end(), piece.begin(), piece.end());
    }
    configuration[2] = uint8_t(configuration.size());
    configuration[3] = uint8_t(configuration.size() >> 8);
    return configuration;
}

fuzzinput::DeviceInput FixedDevice(uint8_t flags)
{
    fuzzinput::DeviceInput input;
    input.descriptors.SetDeviceDescriptor(
        {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xAB, 0x00, 0xCD, 0x00, 0x00, 0x01, 1, 2, 3, 1});
    input.descriptors.SetConfiguration(0, FixedConfiguration());
    input.descriptors.SetLanguages({simusb::LanguageEnglishUs});
    input.descriptors.SetString(1, u"Maker");
    input.descriptors.SetString(2, u"Gadget");
    input.deferAll = (flags & 1) != 0;
    return input;
}

// The device's faults of the flags byte, set once the children are started
// and configured: they concern the clients' requests, not the start.
void SetClientFaults(simusb::CompositeDevice& device, uint8_t flags)
{
    if (flags & 2) {
        device.SetFault(simusb::RequestKind::Control, simusb::Fault::NeverComplete().Always());
    }
    if (flags & 4) {
        device.SetFault(simusb::RequestKind::Descriptor, simusb::Fault::Fail(STATUS_UNSUCCESSFUL).Always());
    }
}

// The size of the function's own request structure.
size_t NaturalLength(USHORT function, size_t pipes)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
               offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
    case URB_FUNCTION_SELECT_INTERFACE:
        return offsetof(struct _URB_SELECT_INTERFACE, Interface) +
               offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        return sizeof(struct _URB_FRAME_LENGTH_CONTROL);
    case URB_FUNCTION_GET_FRAME_LENGTH:
        return sizeof(struct _URB_GET_FRAME_LENGTH);
    case URB_FUNCTION_SET_FRAME_LENGTH:
        return sizeof(struct _URB_SET_FRAME_LENGTH);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return sizeof(struct _URB_CONTROL_TRANSFER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return sizeof(struct _URB_ISOCH_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
        return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        return sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
    default:
        return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    }
}

// One client request: the URB and every buffer it points to, each of
// exactly the size the client claims, and its IRP.
struct ClientRequest {
    std::unique_ptr<uint8_t[]> urbMemory;
    std::unique_ptr<uint8_t[]> transferBuffer;
    std::unique_ptr<uint8_t[]> descriptor;
    PDEVICE_OBJECT child = nullptr;
    PIRP irp = nullptr;
    int completions = 0;

    ~ClientRequest()
    {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }

    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        static_cast<ClientRequest*>(context)->completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

// Field `member` of the transfer layout lies inside the first `size` bytes.
#define INSIDE(size, member) \
    (offsetof(struct _URB_CONTROL_TRANSFER, member) + sizeof(((struct _URB_CONTROL_TRANSFER*)nullptr)->member) <= (size))

class Session {
public:
    explicit Session(uint8_t flags)
    {
        bus.Plug(FixedDevice(flags));
        if (bus.Start() != STATUS_SUCCESS) {
            Fail("the fixed device did not start");
        }
        for (simclients::GenericFunction* function : bus.clients->Functions()) {
            if (!function->Started()) {
                Fail("a child's client did not start");
            }
            if (fuzzinput::BusSession::SelectConfiguration(function) != STATUS_SUCCESS) {
                Fail("a child's configuration could not be selected");
            }
            children.push_back(function);
        }
        if (children.empty()) {
            Fail("the fixed device has no children");
        }
        for (const simusb::PipeState& pipe : bus.device->Pipes()) {
            pipes.push_back(pipe.handle);
        }
        SetClientFaults(*bus.device, flags);
    }

    // Reads one record; false at the end of the input.
    bool Next(fuzzinput::Reader& reader)
    {
        uint8_t childIndex = 0, functionByte = 0, flags = 0, pipeIndex = 0, bodyLength = 0;
        uint16_t headerLength = 0, transferLength = 0;
        USHORT function = 0;
        if (!reader.U8(&childIndex) || !reader.U8(&functionByte)) {
            return false;
        }
        function = functionByte;
        if (functionByte >= 0x40) {
            uint16_t raw = 0;
            if (!reader.U16(&raw)) {
                return false;
            }
            function = raw;
        }
        Bytes body;
        if (!reader.U16(&headerLength) || !reader.U16(&transferLength) || !reader.U8(&flags) ||
            !reader.U8(&pipeIndex) || !reader.U8(&bodyLength) || !reader.Take(bodyLength, &body)) {
            return false;
        }
        simclients::GenericFunction* client = children[childIndex % children.size()];
        if (client->Removed()) {
            return true;
        }
        auto request = std::make_unique<ClientRequest>();
        request->child = client->Pdo();

        size_t length = (flags & 1) ? NaturalLength(function, headerLength % 5) : headerLength % 1024;
        size_t allocation = length < sizeof(struct _URB_HEADER) ? sizeof(struct _URB_HEADER) : length;
        request->urbMemory.reset(new uint8_t[allocation]());
        uint8_t* memory = request->urbMemory.get();
        size_t copied = body.size() < allocation - sizeof(struct _URB_HEADER)
                            ? body.size()
                            : allocation - sizeof(struct _URB_HEADER);
        std::copy(body.begin(), body.begin() + copied, memory + sizeof(struct _URB_HEADER));
        auto urb = reinterpret_cast<PURB>(memory);
        urb->UrbHeader.Length = USHORT(length);
        urb->UrbHeader.Function = function;
        urb->UrbHeader.Status = 0;

        if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
            SetConfigurationDescriptor(*request, client, urb, allocation, flags, body);
        } else if (function != URB_FUNCTION_SELECT_INTERFACE) {
            SetTransferFields(*request, urb, allocation, transferLength, flags, pipeIndex);
        }
        Send(std::move(request), flags);
        if (flags & 4) {
            Drain();
        }
        return true;
    }

    // Lets everything outstanding complete; what the device holds is
    // cancelled and must then complete. Each IRP completes exactly once.
    void Drain()
    {
        while (sim::RunDeferred()) {
        }
        for (std::unique_ptr<ClientRequest>& request : sent) {
            if (request->completions == 0) {
                (void)IoCancelIrp(request->irp);
            }
        }
        while (sim::RunDeferred()) {
        }
        for (std::unique_ptr<ClientRequest>& request : sent) {
            if (request->completions != 1) {
                Fail("a client's URB was completed " + std::to_string(request->completions) +
                     " times (function " + std::to_string(FunctionOf(*request)) + ")");
            }
        }
        sent.clear();
    }

    // The device is pulled: what it holds completes as not connected, then
    // the manager learns of it.
    void SurpriseRemove()
    {
        bus.device->Unplug();
        bus.Remove(true);
    }

private:
    static USHORT FunctionOf(const ClientRequest& request)
    {
        return reinterpret_cast<const _URB_HEADER*>(request.urbMemory.get())->Function;
    }

    void SetConfigurationDescriptor(ClientRequest& request, simclients::GenericFunction* client,
                                    PURB urb, size_t allocation, uint8_t flags, const Bytes& body)
    {
        const size_t field = offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor);
        if (allocation < field + sizeof(PVOID)) {
            return;
        }
        Bytes descriptor;
        if (flags & 32) {
            descriptor = client->ConfigurationDescriptor();
        } else if (flags & 64) {
            descriptor = body;
        }
        if (descriptor.empty()) {
            urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
            return;
        }
        // A client hands over as many bytes as its descriptor's wTotalLength
        // claims, at least.
        size_t total = descriptor.size() >= 4 ? size_t(descriptor[2] | descriptor[3] << 8) : 0;
        size_t size = descriptor.size() > total ? descriptor.size() : total;
        if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            size = sizeof(USB_CONFIGURATION_DESCRIPTOR);
        }
        request.descriptor.reset(new uint8_t[size]());
        std::copy(descriptor.begin(), descriptor.end(), request.descriptor.get());
        urb->UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(request.descriptor.get());
    }

    void SetTransferFields(ClientRequest& request, PURB urb, size_t allocation, uint16_t transferLength,
                           uint8_t flags, uint8_t pipeIndex)
    {
        struct _URB_CONTROL_TRANSFER& transfer = urb->UrbControlTransfer;
        if (INSIDE(allocation, PipeHandle)) {
            // Handles the device gave out, null, and one it never gave.
            size_t choice = pipeIndex % (pipes.size() + 2);
            transfer.PipeHandle = choice < pipes.size()   ? pipes[choice]
                                  : choice == pipes.size() ? nullptr
                                                           : reinterpret_cast<USBD_PIPE_HANDLE>(0x5E0F0F0);
        }
        if (INSIDE(allocation, TransferBufferLength)) {
            transfer.TransferBufferLength = transferLength % 4200;
        }
        if (INSIDE(allocation, TransferBuffer)) {
            ULONG bufferLength = INSIDE(allocation, TransferBufferLength) ? transfer.TransferBufferLength : 0;
            if (bufferLength != 0 && !(flags & 2)) {
                request.transferBuffer.reset(new uint8_t[bufferLength]());
                transfer.TransferBuffer = request.transferBuffer.get();
            } else {
                transfer.TransferBuffer = nullptr;
            }
        }
        if (INSIDE(allocation, TransferBufferMDL)) {
            transfer.TransferBufferMDL = nullptr;
        }
        if (INSIDE(allocation, UrbLink)) {
            transfer.UrbLink = nullptr;
        }
        if (INSIDE(allocation, hca)) {
            transfer.hca = {};
        }
    }

    void Send(std::unique_ptr<ClientRequest> request, uint8_t flags)
    {
        request->irp = IoAllocateIrp(request->child->StackSize, FALSE);
        if (request->irp == nullptr) {
            Fail("no IRP for a client request");
        }
        PIRP irp = request->irp;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = request->urbMemory.get();
        IoSetCompletionRoutine(irp, ClientRequest::Completion, request.get(), TRUE, TRUE, TRUE);
        if (flags & 8) {
            (void)IoCancelIrp(irp);
        }
        (void)IoCallDriver(request->child, irp);
        if (flags & 16) {
            (void)IoCancelIrp(irp);
        }
        sent.push_back(std::move(request));
    }

    fuzzinput::BusSession bus;
    std::vector<simclients::GenericFunction*> children;
    std::vector<USBD_PIPE_HANDLE> pipes;
    std::vector<std::unique_ptr<ClientRequest>> sent;
};

constexpr size_t kMaximumRequests = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::BootMachine();
    {
        fuzzinput::Reader reader(data, size);
        uint8_t flags = 0;
        (void)reader.U8(&flags);
        Session session(flags);
        for (size_t count = 0; count < kMaximumRequests && session.Next(reader); count++) {
        }
        if (flags & 8) {
            // The device goes while the last requests are still out.
            session.SurpriseRemove();
        }
        session.Drain();
    }
    fuzzinput::CheckCleanAndShutdown();
    return 0;
}
