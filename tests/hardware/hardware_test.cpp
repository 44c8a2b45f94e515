/*
 * Builds a small USB device from literal descriptor bytes, plugs it into a kernel test fixture and
 * sends it URBs. A test fills a URB with one of the builders and hands it to Submit, which blocks
 * until completion, or to InFlight, which keeps the request open while the test acts. Bulk and
 * pipe requests need a handle from PipeFor, so a select-configuration URB goes first. The builders
 * store caller pointers in the URB, so buffers and descriptor bytes must live until the request
 * completes.
 */
#include "hardware_test.h"

#include <cstring>

namespace hwtest {

Bytes SmallConfiguration()
{
    Bytes c = {
        9, 2, 0, 0, 3, 1, 0, 0xA0, 50,  // configuration: 3 interfaces, value 1, remote wakeup
        9, 4, 0, 0, 1, 0xFF, 0, 0, 0,   // interface 0
        7, 5, 0x81, 3, 8, 0, 10,        //   interrupt IN 0x81, 8 bytes, interval 10
        9, 4, 2, 0, 0, 0xFF, 1, 2, 0,   // interface 2 alternate 0, no endpoints
        9, 4, 2, 1, 2, 0xFF, 1, 2, 0,   // interface 2 alternate 1
        7, 5, 0x82, 2, 0, 2, 0,         //   bulk IN 0x82, 512 bytes
        7, 5, 0x02, 2, 0, 2, 0,         //   bulk OUT 0x02
        9, 4, 3, 0, 2, 0x0A, 0, 0, 0,   // interface 3
        5, 0x24, 0, 0x10, 1,            //   a class-specific descriptor between them
        7, 5, 0x83, 2, 64, 0, 0,        //   bulk IN 0x83, 64 bytes
        7, 5, 0x04, 2, 64, 0, 0,        //   bulk OUT 0x04
    };
    // The total length is patched in afterwards, low byte first, so the list can change without a
    // recount. These descriptors add up to 85 bytes, giving c[2] = 85 and c[3] = 0.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

// Multi-byte fields are little-endian: 0x34, 0x12 is vendor 0x1234. A count other than 1 lets a
// test claim configurations that the device lacks.
Bytes SmallDeviceDescriptor(uint8_t configurations)
{
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x02, 0x01, 1, 2, 3,
            configurations};
}

Bytes SmallSysfs()
{
    Bytes data = SmallDeviceDescriptor();
    Bytes configuration = SmallConfiguration();
    data.insert(data.end(), configuration.begin(), configuration.end());
    return data;
}

simusb::DescriptorSet SmallDevice()
{
    std::string error;
    std::optional<simusb::DescriptorSet> set = simusb::DescriptorSet::FromSysfs(SmallSysfs(), &error);
    EXPECT_TRUE(set) << error;
    // The sysfs bytes hold no strings, so the three that the device descriptor names by index are
    // added here.
    set->SetString(1, u"Maker");
    set->SetString(2, u"Gadget");
    set->SetString(3, u"SN0042");
    return *set;
}

void HardwareTest::SetUp()
{
    KernelTest::SetUp();
    Plug(SmallDevice());
}

void HardwareTest::TearDown()
{
    device.reset();
    KernelTest::TearDown();
}

void HardwareTest::Plug(simusb::DescriptorSet descriptors)
{
    // The old device is destroyed before the new one is constructed; assignment alone would build
    // the second while the first still existed. Pointers taken from the old device, such as its
    // PDO, are stale afterwards.
    device.reset();
    device = std::make_unique<simusb::CompositeDevice>(std::move(descriptors));
}

NTSTATUS Submit(PDEVICE_OBJECT target, URB* urb)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Argument1 lies in the parameter union that the build call fills, so it is written after that
    // call and before the IRP is sent.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(target, irp);
    // The IRP is released on completion, so the final status comes from iosb. The wait also keeps
    // the event and iosb, both on this stack, alive while the request is pending.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// The completion routine may run inside IoCallDriver, before returned is assigned, so the event is
// initialized first. The URB and its buffer must outlive this object, whose destructor may still
// wait for the request.
InFlight::InFlight(PDEVICE_OBJECT target, URB* urb)
{
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp = IoAllocateIrp(target->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, OnComplete, this, TRUE, TRUE, TRUE);
    returned = IoCallDriver(target, irp);
}

InFlight::~InFlight()
{
    // An IRP that the device still holds must not be freed, so it is cancelled and waited for
    // first.
    if (!Completed()) {
        Cancel();
        Wait();
    }
    IoFreeIrp(irp);
}

NTSTATUS NTAPI InFlight::OnComplete(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* self = static_cast<InFlight*>(context);
    // Stored before the event is set, since a waiter may read it, or destroy this object, as soon
    // as the event is signalled.
    self->irqlAtCompletion = KeGetCurrentIrql();
    KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
    // Stops completion processing, which leaves the IRP with its sender: Wait can still read its
    // status and the destructor frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool InFlight::Completed()
{
    return KeReadStateEvent(&done) != 0;
}

NTSTATUS InFlight::Wait()
{
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

void InFlight::Cancel()
{
    IoCancelIrp(irp);
}

void BuildDescriptorRequest(URB* urb, uint8_t type, uint8_t index, uint16_t language,
                            void* buffer, ULONG length)
{
    std::memset(urb, 0, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    r.Index = index;
    r.DescriptorType = type;
    r.LanguageId = language;
}

namespace {

size_t RecordSize(unsigned pipes)
{
    // The structure already contains one pipe, so sizeof would be too large for an interface
    // without endpoints. Counting from the offset of Pipes gives the bare header for 0 pipes.
    return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
}

}  // namespace

UrbBuffer SelectConfiguration(const Bytes& configuration, const std::vector<InterfaceChoice>& choices)
{
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (const InterfaceChoice& choice : choices) {
        size += RecordSize(choice.pipes);
    }
    UrbBuffer buffer(size);
    _URB_SELECT_CONFIGURATION& s = buffer.get()->UrbSelectConfiguration;
    s.Hdr.Length = USHORT(size);
    s.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    s.ConfigurationDescriptor =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(configuration.data()));
    // Records must be filled in ascending order, because InterfaceRecord finds record i by adding
    // up the Length of the records before it. With pipe counts 1, 0, 2 the third record starts
    // RecordSize(1) + RecordSize(0) bytes after the first.
    for (size_t i = 0; i < choices.size(); ++i) {
        PUSBD_INTERFACE_INFORMATION info = InterfaceRecord(buffer.get(), i);
        info->Length = USHORT(RecordSize(choices[i].pipes));
        info->InterfaceNumber = choices[i].number;
        info->AlternateSetting = choices[i].alternate;
        for (unsigned p = 0; p < choices[i].pipes; ++p) {
            info->Pipes[p].MaximumTransferSize = choices[i].maximumTransferSize;
        }
    }
    return buffer;
}

// There is no bounds check: n must be below the number of records in the URB.
PUSBD_INTERFACE_INFORMATION InterfaceRecord(URB* urb, size_t n)
{
    auto* p = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    for (size_t i = 0; i < n; ++i) {
        p += reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p)->Length;
    }
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
}

UrbBuffer SelectInterface(USBD_CONFIGURATION_HANDLE handle, const InterfaceChoice& choice)
{
    const size_t size = offsetof(_URB_SELECT_INTERFACE, Interface) + RecordSize(choice.pipes);
    UrbBuffer buffer(size);
    _URB_SELECT_INTERFACE& s = buffer.get()->UrbSelectInterface;
    s.Hdr.Length = USHORT(size);
    s.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    s.ConfigurationHandle = handle;
    s.Interface.Length = USHORT(RecordSize(choice.pipes));
    s.Interface.InterfaceNumber = choice.number;
    s.Interface.AlternateSetting = choice.alternate;
    for (unsigned p = 0; p < choice.pipes; ++p) {
        s.Interface.Pipes[p].MaximumTransferSize = choice.maximumTransferSize;
    }
    return buffer;
}

void BuildBulk(URB* urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, bool in)
{
    std::memset(urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof t;
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = pipe;
    // A read may end early and still succeed, for example with 3 bytes for a 4-byte buffer.
    t.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    t.TransferBuffer = buffer;
    t.TransferBufferLength = length;
}

void BuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe)
{
    std::memset(urb, 0, sizeof(_URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
}

// The function code fixes the type and recipient, and the flag adds the direction:
// URB_FUNCTION_VENDOR_DEVICE with in set corresponds to request type 0xC0.
void BuildVendorClass(URB* urb, USHORT function, uint8_t request, uint16_t value, uint16_t index,
                      void* buffer, ULONG length, bool in)
{
    std::memset(urb, 0, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = function;
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    r.Request = request;
    r.Value = value;
    r.Index = index;
}

USBD_PIPE_HANDLE PipeFor(const simusb::CompositeDevice& device, uint8_t endpoint)
{
    for (const simusb::PipeState& pipe : device.Pipes()) {
        if (pipe.endpointAddress == endpoint) {
            return pipe.handle;
        }
    }
    // Null means that the device currently lists no pipe for this endpoint.
    return nullptr;
}

}  // namespace hwtest
