#include "trace.h"

#include <cstddef>
#include <cstdio>

namespace cbsim {
namespace {

std::string Hex(unsigned long value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
    return text;
}

// Whether the field of `size` bytes at `offset` lies inside the URB's Length.
bool Inside(const URB& urb, size_t offset, size_t size)
{
    return offset + size <= urb.UrbHeader.Length;
}

#define URB_HAS(member, field) \
    Inside(urb, offsetof(URB, member.field), sizeof(urb.member.field))

std::string IoctlName(ULONG code)
{
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: return "IOCTL_INTERNAL_USB_SUBMIT_URB";
    case IOCTL_INTERNAL_USB_RESET_PORT: return "IOCTL_INTERNAL_USB_RESET_PORT";
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: return "IOCTL_INTERNAL_USB_GET_PORT_STATUS";
    case IOCTL_INTERNAL_USB_CYCLE_PORT: return "IOCTL_INTERNAL_USB_CYCLE_PORT";
    case IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO: return "IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO";
    case IOCTL_USB_GET_NODE_INFORMATION: return "IOCTL_USB_GET_NODE_INFORMATION";
    }
    return "IOCTL " + Hex(code, 8);
}

}  // namespace

std::string UrbFunctionName(USHORT function)
{
    switch (function) {
#define NAME(f) \
    case f: return #f;
        NAME(URB_FUNCTION_SELECT_CONFIGURATION)
        NAME(URB_FUNCTION_SELECT_INTERFACE)
        NAME(URB_FUNCTION_ABORT_PIPE)
        NAME(URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL)
        NAME(URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL)
        NAME(URB_FUNCTION_GET_FRAME_LENGTH)
        NAME(URB_FUNCTION_SET_FRAME_LENGTH)
        NAME(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
        NAME(URB_FUNCTION_CONTROL_TRANSFER)
        NAME(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
        NAME(URB_FUNCTION_ISOCH_TRANSFER)
        NAME(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
        NAME(URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE)
        NAME(URB_FUNCTION_SET_FEATURE_TO_DEVICE)
        NAME(URB_FUNCTION_SET_FEATURE_TO_INTERFACE)
        NAME(URB_FUNCTION_SET_FEATURE_TO_ENDPOINT)
        NAME(URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE)
        NAME(URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE)
        NAME(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT)
        NAME(URB_FUNCTION_GET_STATUS_FROM_DEVICE)
        NAME(URB_FUNCTION_GET_STATUS_FROM_INTERFACE)
        NAME(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT)
        NAME(URB_FUNCTION_VENDOR_DEVICE)
        NAME(URB_FUNCTION_VENDOR_INTERFACE)
        NAME(URB_FUNCTION_VENDOR_ENDPOINT)
        NAME(URB_FUNCTION_CLASS_DEVICE)
        NAME(URB_FUNCTION_CLASS_INTERFACE)
        NAME(URB_FUNCTION_CLASS_ENDPOINT)
        NAME(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
        NAME(URB_FUNCTION_CLASS_OTHER)
        NAME(URB_FUNCTION_VENDOR_OTHER)
        NAME(URB_FUNCTION_GET_STATUS_FROM_OTHER)
        NAME(URB_FUNCTION_CLEAR_FEATURE_TO_OTHER)
        NAME(URB_FUNCTION_SET_FEATURE_TO_OTHER)
        NAME(URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT)
        NAME(URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT)
        NAME(URB_FUNCTION_GET_CONFIGURATION)
        NAME(URB_FUNCTION_GET_INTERFACE)
        NAME(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE)
        NAME(URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE)
        NAME(URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR)
        NAME(URB_FUNCTION_SYNC_RESET_PIPE)
        NAME(URB_FUNCTION_SYNC_CLEAR_STALL)
#undef NAME
    }
    return "URB_FUNCTION " + Hex(function, 4);
}

std::string UsbdStatusName(USBD_STATUS status)
{
    switch (ULONG(status)) {
#define NAME(s) \
    case ULONG(s): return #s;
        NAME(USBD_STATUS_SUCCESS)
        NAME(USBD_STATUS_PENDING)
        NAME(USBD_STATUS_CRC)
        NAME(USBD_STATUS_STALL_PID)
        NAME(USBD_STATUS_DEV_NOT_RESPONDING)
        NAME(USBD_STATUS_DATA_OVERRUN)
        NAME(USBD_STATUS_BUFFER_OVERRUN)
        NAME(USBD_STATUS_ENDPOINT_HALTED)
        NAME(USBD_STATUS_INVALID_URB_FUNCTION)
        NAME(USBD_STATUS_INVALID_PARAMETER)
        NAME(USBD_STATUS_ERROR_BUSY)
        NAME(USBD_STATUS_INVALID_PIPE_HANDLE)
        NAME(USBD_STATUS_NO_BANDWIDTH)
        NAME(USBD_STATUS_INTERNAL_HC_ERROR)
        NAME(USBD_STATUS_ERROR_SHORT_TRANSFER)
        NAME(USBD_STATUS_CANCELED)
        NAME(USBD_STATUS_INSUFFICIENT_RESOURCES)
        NAME(USBD_STATUS_SET_CONFIG_FAILED)
        NAME(USBD_STATUS_BUFFER_TOO_SMALL)
        NAME(USBD_STATUS_INTERFACE_NOT_FOUND)
        NAME(USBD_STATUS_TIMEOUT)
        NAME(USBD_STATUS_DEVICE_GONE)
#undef NAME
    }
    return "USBD_STATUS " + Hex(ULONG(status), 8);
}

std::string DescribeUrb(const URB& urb)
{
    if (urb.UrbHeader.Length < sizeof(urb.UrbHeader)) {
        return "URB with a header of " + std::to_string(urb.UrbHeader.Length) + " bytes";
    }
    const USHORT function = urb.UrbHeader.Function;
    std::string text = UrbFunctionName(function);
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        if (URB_HAS(UrbSelectConfiguration, ConfigurationDescriptor)) {
            const PUSB_CONFIGURATION_DESCRIPTOR configuration =
                urb.UrbSelectConfiguration.ConfigurationDescriptor;
            text += configuration ? " configuration " +
                                        std::to_string(configuration->bConfigurationValue)
                                  : std::string(" (unconfigure)");
        }
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        if (URB_HAS(UrbSelectInterface, Interface.AlternateSetting)) {
            text += " interface " + std::to_string(urb.UrbSelectInterface.Interface.InterfaceNumber) +
                    " alternate " + std::to_string(urb.UrbSelectInterface.Interface.AlternateSetting);
        }
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        if (URB_HAS(UrbControlDescriptorRequest, LanguageId)) {
            const auto& request = urb.UrbControlDescriptorRequest;
            text += " type " + Hex(request.DescriptorType, 2) + " index " +
                    std::to_string(request.Index);
            if (request.LanguageId != 0) {
                text += " language " + Hex(request.LanguageId, 4);
            }
            text += " length " + std::to_string(request.TransferBufferLength);
        }
        break;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        if (URB_HAS(UrbControlVendorClassRequest, Index)) {
            const auto& request = urb.UrbControlVendorClassRequest;
            text += std::string((request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? " IN" : " OUT") +
                    " request " + Hex(request.Request, 2) + " value " + Hex(request.Value, 4) +
                    " index " + Hex(request.Index, 4) + " length " +
                    std::to_string(request.TransferBufferLength);
        }
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        if (URB_HAS(UrbBulkOrInterruptTransfer, TransferBufferLength)) {
            const auto& transfer = urb.UrbBulkOrInterruptTransfer;
            text += std::string((transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? " IN" : " OUT") +
                    " length " + std::to_string(transfer.TransferBufferLength);
        }
        break;
    case URB_FUNCTION_CONTROL_TRANSFER:
        if (URB_HAS(UrbControlTransfer, SetupPacket)) {
            const UCHAR* setup = urb.UrbControlTransfer.SetupPacket;
            char packet[64];
            std::snprintf(packet, sizeof packet, " setup %02X %02X %02X%02X %02X%02X %02X%02X",
                          setup[0], setup[1], setup[3], setup[2], setup[5], setup[4], setup[7],
                          setup[6]);
            text += packet;
        }
        break;
    default:
        break;
    }
    return text;
}

bool TraceFormatter::Name::Known()
{
    if (!later) {
        return true;
    }
    std::optional<std::string> known = later();
    if (!known) {
        return false;
    }
    text = *known;
    later = nullptr;
    return true;
}

TraceFormatter::TraceFormatter(std::function<DeviceName(PDEVICE_OBJECT)> nameOf,
                               std::function<void(const std::string&)> emit)
    : nameOf(std::move(nameOf)), emit(std::move(emit))
{
}

std::shared_ptr<TraceFormatter::Name> TraceFormatter::NameOf(PDEVICE_OBJECT device, bool alive)
{
    if (alive) {
        // A new device object may take the address of one deleted earlier.
        DeviceName name = nameOf(device);
        names[device] = std::make_shared<Name>(Name{std::move(name.text), std::move(name.later)});
    }
    auto found = names.find(device);
    if (found != names.end()) {
        return found->second;
    }
    return std::make_shared<Name>(Name{"device " + Hex(reinterpret_cast<uintptr_t>(device), 0), nullptr});
}

void TraceFormatter::Add(const sim::TraceEvent& event)
{
    Line line;
    line.before.assign(2 * size_t(event.depth), ' ');
    const bool internal = event.majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL ||
                          event.majorFunction == IRP_MJ_DEVICE_CONTROL;
    std::string request;
    if (internal) {
        request = event.urb ? DescribeUrb(*event.urb) : IoctlName(event.ioControlCode);
    } else {
        request = sim::MinorFunctionName(event.majorFunction, event.minorFunction);
        if (event.majorFunction != IRP_MJ_PNP && event.majorFunction != IRP_MJ_POWER) {
            request = sim::MajorFunctionName(event.majorFunction);
        }
    }
    switch (event.kind) {
    case sim::TraceKind::Dispatch:
        line.before += "-> ";
        line.name = NameOf(event.device, true);
        line.after = ": " + request;
        break;
    case sim::TraceKind::DispatchReturn:
        // The URB may be gone by now: its IRP can have completed inside the call.
        if (event.urb) {
            request = IoctlName(event.ioControlCode);
        }
        line.before += "<- ";
        line.name = NameOf(event.device, false);
        line.after = ": " + request + " returned " + sim::StatusName(event.status);
        break;
    case sim::TraceKind::Completion:
        line.before += "<= ";
        line.name = NameOf(event.device, false);
        line.after = ": " + request + " completed " + sim::StatusName(event.status);
        if (event.urb && event.urb->UrbHeader.Length >= sizeof(event.urb->UrbHeader)) {
            line.after += ", " + UsbdStatusName(event.urb->UrbHeader.Status);
        }
        break;
    }
    held.push_back(std::move(line));
    EmitKnown();
}

void TraceFormatter::EmitKnown()
{
    while (!held.empty() && held.front().name->Known()) {
        Emit(held.front());
        held.pop_front();
    }
}

void TraceFormatter::Flush()
{
    EmitKnown();
    for (const Line& line : held) {
        (void)line.name->Known();
        Emit(line);
    }
    held.clear();
}

void TraceFormatter::Emit(const Line& line)
{
    emit(line.before + line.name->text + line.after);
}

}  // namespace cbsim
