/*
 * Turns the simulator's IRP events into lines of text or JSON, and names the codes found in URBs.
 * TraceFormatter::Add reads what it needs from the URB and the stack location while the event is
 * at hand, and stores a closure that lacks only the device's name. Lines wait in `held` until the
 * name of the front one is known, so they come out in the order of the events even when a name is
 * learned late. Flush must be called at the end, or lines still waiting for a name are not
 * written. Fields behind a URB's header are read only when they lie inside its Length.
 */
#include "trace.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cbsim {
namespace {

// Upper-case with "0x" in front; `digits` does not count the prefix, so Hex(6, 2) is "0x06". The
// buffer has room for a 64-bit value, which takes 18 characters and the terminator.
std::string Hex(unsigned long value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
    return text;
}

// Whether the field of `size` bytes at `offset` lies inside the URB's Length.
bool Inside(const URB& urb, size_t offset, size_t size)
{
    // The whole field has to fit: 4 bytes at offset 20 need a Length of at least 24.
    return offset + size <= urb.UrbHeader.Length;
}

// Expects the URB to be in scope under the name `urb`. Callers test the last field they read,
// since the ones before it in the structure then fit as well; AlternateSetting, for example, also
// covers InterfaceNumber.
#define URB_HAS(member, field) \
    Inside(urb, offsetof(URB, member.field), sizeof(urb.member.field))

// A code without a case is still shown, as its number in eight hex digits.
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
// #f yields the argument as spelled, before macro expansion, so the text is the constant's name
// and not its value. Two constants of equal value would be rejected as duplicate cases.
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
    // Reached for functions without a case: 0x00FF gives "URB_FUNCTION 0x00FF".
    return "URB_FUNCTION " + Hex(function, 4);
}

std::string UsbdStatusName(USBD_STATUS status)
{
    // USBD_STATUS is signed and its error codes have the top bit set. Casting both the value and
    // the labels to ULONG lets them compare as the same unsigned numbers.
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

// Starts with the function's name and adds the details of its kind when the URB is long enough for
// them; a URB that is too short for its details gets the name alone.
std::string DescribeUrb(const URB& urb)
{
    // Length is the one field read before this test. Function is part of the header too, so it may
    // be read only after the header is known to be complete.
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
            // Selecting a null configuration descriptor is how a driver puts the device back into
            // its unconfigured state, so null is a regular request here.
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
            // Language 0 is normal for device and configuration descriptors and for the language
            // list itself, so it is left out. A request for string 2 in US English adds " type
            // 0x03 index 2 language 0x0409" and the length.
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
            // The std::string around the direction is needed because two character pointers cannot
            // be joined with +.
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
            // Bytes 2 to 7 are three little-endian words, printed high byte first. The packet 80
            // 06 00 01 00 00 12 00 becomes " setup 80 06 0100 0000 0012".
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

namespace {

const char* IdTypeName(BUS_QUERY_ID_TYPE type)
{
    switch (type) {
    case BusQueryDeviceID: return "BusQueryDeviceID";
    case BusQueryHardwareIDs: return "BusQueryHardwareIDs";
    case BusQueryCompatibleIDs: return "BusQueryCompatibleIDs";
    case BusQueryInstanceID: return "BusQueryInstanceID";
    case BusQueryDeviceSerialNumber: return "BusQueryDeviceSerialNumber";
    case BusQueryContainerID: return "BusQueryContainerID";
    }
    // The switch has no default, so a compiler can warn about an enumerator without a case; a
    // value outside the enumeration ends up here.
    return "BusQuery?";
}

// Relations without a case share one placeholder, so the trace does not tell them apart.
const char* RelationName(DEVICE_RELATION_TYPE type)
{
    switch (type) {
    case BusRelations: return "BusRelations";
    case EjectionRelations: return "EjectionRelations";
    case PowerRelations: return "PowerRelations";
    case RemovalRelations: return "RemovalRelations";
    case TargetDeviceRelation: return "TargetDeviceRelation";
    default: break;
    }
    return "Relations?";
}

// The enumeration starts with "unspecified" at 0 and has S0 at 1, hence the minus one: 4 is "S3"
// and 6, shutdown, is "S5". Values outside keep their raw number, as in "S?0".
std::string SystemStateName(unsigned state)
{
    return state >= 1 && state <= 6 ? "S" + std::to_string(state - 1) : "S?" + std::to_string(state);
}

// The same shift for device states: 1 is "D0" and 4 is "D3", while 0 gives "D?0".
std::string DeviceStateName(unsigned state)
{
    return state >= 1 && state <= 4 ? "D" + std::to_string(state - 1) : "D?" + std::to_string(state);
}

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    // The type must be unsigned: as signed chars, the bytes of a UTF-8 sequence would be negative
    // and fall into the branch for control characters. They are passed on unchanged, so the result
    // is valid JSON only if the text is UTF-8.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// What matters of a request, as (name, value) pairs: the ID type of a
// QUERY_ID, the relation of a QUERY_DEVICE_RELATIONS, the text type, the
// power state of a power IRP.
std::vector<std::pair<std::string, std::string>> StackParameters(const sim::TraceEvent& event)
{
    std::vector<std::pair<std::string, std::string>> parameters;
    // An event without a stack location gives an empty list, not an error.
    if (event.stack == nullptr) {
        return parameters;
    }
    const IO_STACK_LOCATION& stack = *event.stack;
    // Parameters is a union, so the major and minor codes must choose the member; any other member
    // would show unrelated bytes.
    if (event.majorFunction == IRP_MJ_PNP) {
        switch (event.minorFunction) {
        case IRP_MN_QUERY_ID:
            parameters.push_back({"idType", IdTypeName(stack.Parameters.QueryId.IdType)});
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            parameters.push_back({"relation", RelationName(stack.Parameters.QueryDeviceRelations.Type)});
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            parameters.push_back({"textType", stack.Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                                  ? "DeviceTextDescription"
                                                  : "DeviceTextLocationInformation"});
            break;
        default:
            break;
        }
    } else if (event.majorFunction == IRP_MJ_POWER) {
        switch (event.minorFunction) {
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER:
            // State is a union as well, and Type tells which member is in use. The same number
            // means different things in the two: 5 is "S4" as a system state but "D?5" as a device
            // state.
            if (stack.Parameters.Power.Type == SystemPowerState) {
                parameters.push_back({"state", SystemStateName(stack.Parameters.Power.State.SystemState)});
            } else {
                parameters.push_back({"state", DeviceStateName(stack.Parameters.Power.State.DeviceState)});
            }
            break;
        case IRP_MN_WAIT_WAKE:
            // For a WAIT_WAKE this is the lowest-powered system state from which the device may
            // wake the system.
            parameters.push_back({"wakeFrom", SystemStateName(stack.Parameters.WaitWake.PowerState)});
            break;
        default:
            break;
        }
    }
    return parameters;
}

// The setup packet a default-pipe URB makes, when its fields are inside it.
std::optional<USB_DEFAULT_PIPE_SETUP_PACKET> SetupPacketOf(const URB& urb)
{
    // Get-descriptor, vendor and class URBs hold the parts of the packet in separate fields, so it
    // is put together here; a control transfer holds it ready-made. Other functions, and URBs too
    // short for their fields, give nothing. The caller must have checked that the header is
    // complete.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    const USHORT function = urb.UrbHeader.Function;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        if (!URB_HAS(UrbControlDescriptorRequest, LanguageId)) {
            return std::nullopt;
        }
        const auto& request = urb.UrbControlDescriptorRequest;
        // Bit 7 is the direction IN, the type bits stay 0 for a standard request, and the low bits
        // are the recipient: 0x80 for the device, 0x81 for an interface, 0x82 for an endpoint.
        setup.bmRequestType = UCHAR(0x80 | (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE  ? 1
                                            : function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT ? 2
                                                                                                    : 0));
        // Request 6 is GET_DESCRIPTOR.
        setup.bRequest = 6;
        // The type goes into the high byte and the index into the low one: string descriptor (3)
        // number 2 gives 0x0302.
        setup.wValue = USHORT(request.DescriptorType << 8 | request.Index);
        setup.wIndex = request.LanguageId;
        setup.wLength = USHORT(request.TransferBufferLength);
        return setup;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        if (!URB_HAS(UrbControlVendorClassRequest, Index)) {
            return std::nullopt;
        }
        const auto& request = urb.UrbControlVendorClassRequest;
        const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                            function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        // The recipient follows from the function alone, with USB's codes: 0 device, 1 interface,
        // 2 endpoint, 3 other.
        const UCHAR recipient = (function == URB_FUNCTION_VENDOR_INTERFACE || function == URB_FUNCTION_CLASS_INTERFACE) ? 1
                                : (function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_CLASS_ENDPOINT) ? 2
                                : (function == URB_FUNCTION_VENDOR_OTHER || function == URB_FUNCTION_CLASS_OTHER)       ? 3
                                                                                                                      : 0;
        // Direction, type and recipient occupy separate bits. An IN vendor request to the device
        // gives 0x80 | 0x40 | 0 = 0xC0, an OUT class request to an interface 0x20 | 1 = 0x21.
        setup.bmRequestType = UCHAR(((request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                                    (vendor ? 0x40 : 0x20) | recipient);
        setup.bRequest = request.Request;
        setup.wValue = request.Value;
        setup.wIndex = request.Index;
        setup.wLength = USHORT(request.TransferBufferLength);
        return setup;
    }
    case URB_FUNCTION_CONTROL_TRANSFER:
        if (!URB_HAS(UrbControlTransfer, SetupPacket)) {
            return std::nullopt;
        }
        // The URB holds the packet as plain bytes in wire order. Copying them fills the words
        // correctly on a little-endian machine and needs no particular alignment.
        std::memcpy(&setup, urb.UrbControlTransfer.SetupPacket, sizeof setup);
        return setup;
    default:
        return std::nullopt;
    }
}

// The transfer's length and, for a request that moves data IN, the first
// bytes it holds (at most 16), read where the URB says they are.
struct TransferData {
    // False for a URB that moves no data or is too short to tell; the other fields then keep their
    // defaults.
    bool has = false;
    bool in = false;
    // TransferBufferLength as it stands when the event is recorded: the length asked for at first,
    // the length moved once the request has completed.
    ULONG length = 0;
    // Stays empty unless the request has completed with success, moved data IN and has a buffer.
    std::vector<uint8_t> first;
};

// The caller must have checked the header, since Function and Status are read without a test.
TransferData TransferOf(const URB& urb, bool completed)
{
    TransferData data;
    const USHORT function = urb.UrbHeader.Function;
    const bool descriptor = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                            function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                            function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
    // The range works because the vendor and class functions for device, interface and endpoint
    // have consecutive values, 0x17 to 0x1C. The two OTHER functions lie outside it and are tested
    // singly.
    const bool withFlags = function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                           (function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_CLASS_ENDPOINT) ||
                           function == URB_FUNCTION_CLASS_OTHER || function == URB_FUNCTION_VENDOR_OTHER;
    if (!descriptor && !withFlags) {
        return data;
    }
    // These URBs share the layout up to the transfer buffer's MDL.
    if (!URB_HAS(UrbControlTransfer, TransferBufferMDL)) {
        return data;
    }
    const auto& transfer = urb.UrbControlTransfer;
    data.has = true;
    // A get-descriptor URB has a reserved field where the others have TransferFlags, so its
    // direction comes from the function, and the short-circuit leaves that field unread.
    data.in = descriptor || (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    data.length = transfer.TransferBufferLength;
    // Before completion an IN buffer does not hold the device's data yet, and after a failure its
    // content has no meaning, so the length alone is returned.
    if (!completed || !data.in || !USBD_SUCCESS(urb.UrbHeader.Status)) {
        return data;
    }
    // A driver may describe its buffer by address or by an MDL alone; the MDL is used when the
    // address is null. With neither, no bytes are shown.
    const UCHAR* bytes = static_cast<const UCHAR*>(transfer.TransferBuffer);
    if (bytes == nullptr && transfer.TransferBufferMDL != nullptr) {
        bytes = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(transfer.TransferBufferMDL));
    }
    if (bytes != nullptr) {
        // A length of 5 copies 5 bytes and a length of 4096 copies 16; the minimum keeps a short
        // transfer from being read past its end.
        data.first.assign(bytes, bytes + std::min<ULONG>(data.length, 16));
    }
    return data;
}

// The separator depends on whether anything was written yet, so 0x12 and 0x01 give "12 01" with no
// space at either end.
std::string HexRun(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X", byte);
        text += (text.empty() ? "" : " ") + std::string(two);
    }
    return text;
}

// Uses the layout that DescribeUrb gives a control transfer, such as "80 06 0100 0000 0012", but
// starts from whole words and so needs no swapping of bytes.
std::string SetupText(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02X %02X %04X %04X %04X", setup.bmRequestType, setup.bRequest, setup.wValue,
                  setup.wIndex, setup.wLength);
    return text;
}

// Time is counted in units of 100 ns, 10000 to the millisecond: 123456 prints as 12.3456 ms. The
// padding keeps the columns aligned. The time must not be negative, as the remainder would then
// carry a sign of its own.
std::string TimeText(int64_t time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%9lld.%04lld ms", static_cast<long long>(time / 10000),
                  static_cast<long long>(time % 10000));
    return text;
}

}  // namespace

// With no `later` function the text is already final. Otherwise each call asks again until there
// is an answer, and keeps it.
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
    // Dropping the function marks the name as settled, so it is not asked again, and frees
    // whatever it captured. Every line that shares this Name sees the new text.
    later = nullptr;
    return true;
}

TraceFormatter::TraceFormatter(std::function<DeviceName(PDEVICE_OBJECT)> nameOf,
                               std::function<void(const std::string&)> emit, TraceStyle style)
    : nameOf(std::move(nameOf)), emit(std::move(emit)), style(style)
{
}

// `alive` says that the device object can be asked for its name. Add passes true for a dispatch
// only; a return or completion may come after the object was deleted, so there the address serves
// just as a key to the name stored earlier.
std::shared_ptr<TraceFormatter::Name> TraceFormatter::NameOf(PDEVICE_OBJECT device, bool alive)
{
    if (alive) {
        // A new device object may take the address of one deleted earlier.
        DeviceName name = nameOf(device);
        // This replaces the map's entry, not the old Name: lines still held for an earlier device
        // at this address keep their own pointer to it, and with it the right name.
        names[device] = std::make_shared<Name>(Name{std::move(name.text), std::move(name.later)});
    }
    auto found = names.find(device);
    if (found != names.end()) {
        return found->second;
    }
    // An address for which no name was stored gets a general word, and with no `later` function
    // its line does not have to wait.
    return std::make_shared<Name>(Name{"device object", nullptr});
}

unsigned TraceFormatter::IrpNumber(uint64_t serial)
{
    // emplace leaves an existing entry alone, so a serial keeps its first number. Serials 57, 60
    // and 57 again give 1, 2 and 1, which keeps the numbers in the trace small.
    auto [it, inserted] = irpNumbers.emplace(serial, unsigned(irpNumbers.size() + 1));
    return it->second;
}

// The line has no device name and so is complete at once, but it still queues behind lines that
// wait for theirs; otherwise a phase could appear ahead of events that came before it.
void TraceFormatter::Mark(const std::string& phase, int64_t time)
{
    Line line;
    if (style == TraceStyle::Json) {
        const std::string text = "{\"event\": \"phase\", \"time\": " + std::to_string(time) + ", \"phase\": " +
                                 JsonText(phase) + "}";
        line.render = [text](const std::string&) { return text; };
    } else {
        const std::string text = TimeText(time) + "  == " + phase;
        line.render = [text](const std::string&) { return text; };
    }
    held.push_back(std::move(line));
    EmitKnown();
}

// Collects the parts common to both styles first, then builds the closure that puts them together.
// Nothing is written directly: the line joins the queue, and EmitKnown decides what can go out.
void TraceFormatter::Add(const sim::TraceEvent& event)
{
    Line line;
    const bool internal = event.majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL ||
                          event.majorFunction == IRP_MJ_DEVICE_CONTROL;
    // The URB may be gone once the dispatch routine returned: its IRP can
    // have completed inside the call.
    const URB* urb = event.kind == sim::TraceKind::DispatchReturn ? nullptr : event.urb;
    // SetupPacketOf and TransferOf rely on this check of the header. DescribeUrb makes the check
    // itself and may get any URB that is not null.
    const bool urbReadable = urb != nullptr && urb->UrbHeader.Length >= sizeof(urb->UrbHeader);
    std::string request;
    if (internal) {
        // Without a URB the control code names the request. That includes the return of a
        // submitted URB, whose pointer was dropped above, so its line says
        // IOCTL_INTERNAL_USB_SUBMIT_URB.
        request = urb ? DescribeUrb(*urb) : IoctlName(event.ioControlCode);
    } else if (event.majorFunction == IRP_MJ_PNP || event.majorFunction == IRP_MJ_POWER) {
        request = sim::MinorFunctionName(event.majorFunction, event.minorFunction);
    } else {
        request = sim::MajorFunctionName(event.majorFunction);
    }
    const unsigned irp = IrpNumber(event.irpSerial);
    std::vector<std::pair<std::string, std::string>> parameters = StackParameters(event);
    if (urbReadable) {
        if (event.kind == sim::TraceKind::Dispatch) {
            if (std::optional<USB_DEFAULT_PIPE_SETUP_PACKET> setup = SetupPacketOf(*urb)) {
                parameters.push_back({"setup", SetupText(*setup)});
            }
        }
        const TransferData transfer = TransferOf(*urb, event.kind == sim::TraceKind::Completion);
        if (transfer.has) {
            // The same field goes under two names, since completion turns the length asked for
            // into the length moved.
            parameters.push_back({event.kind == sim::TraceKind::Completion ? "transferred" : "length",
                                  std::to_string(transfer.length)});
            // The first bytes once, where the completion starts: at the device.
            if (event.kind == sim::TraceKind::Completion && !transfer.first.empty() && !dataShown[irp]) {
                // A completion is seen again at each device it passes on the way up; the flag,
                // kept by IRP number, stops the bytes from being repeated there. The dots say that
                // the transfer holds more than the 16 bytes shown.
                parameters.push_back({"data", HexRun(transfer.first) + (transfer.length > 16 ? " ..." : "")});
                dataShown[irp] = true;
            }
        }
        if (event.kind == sim::TraceKind::Completion) {
            parameters.push_back({"usbdStatus", UsbdStatusName(urb->UrbHeader.Status)});
        }
    }
    const char* kind = event.kind == sim::TraceKind::Dispatch         ? "dispatch"
                       : event.kind == sim::TraceKind::DispatchReturn ? "return"
                                                                      : "completion";
    line.name = NameOf(event.device, event.kind == sim::TraceKind::Dispatch);
    const std::string status = event.kind == sim::TraceKind::Dispatch ? std::string() : sim::StatusName(event.status);
    // Copied into locals so that the closures capture plain values. Capturing the event would keep
    // its pointers to the URB and the stack location, which may be gone when a held line is
    // rendered.
    const int64_t time = event.time;
    const unsigned depth = event.depth;
    const sim::TraceKind eventKind = event.kind;
    const UCHAR major = event.majorFunction;
    const UCHAR minor = event.minorFunction;
    if (style == TraceStyle::Json) {
        line.render = [=](const std::string& name) {
            std::string text = std::string("{\"event\": \"") + kind + "\", \"time\": " + std::to_string(time) +
                               ", \"depth\": " + std::to_string(depth) + ", \"device\": " + JsonText(name) +
                               ", \"irp\": " + std::to_string(irp) +
                               ", \"major\": " + JsonText(sim::MajorFunctionName(major)) + ", \"request\": " +
                               JsonText(request);
            if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) {
                text += ", \"minor\": " + JsonText(sim::MinorFunctionName(major, minor));
            }
            text += ", \"parameters\": {";
            for (size_t i = 0; i < parameters.size(); ++i) {
                // Values are written as JSON strings even when they are numbers, so a length
                // appears as "18" in quotes.
                text += (i ? ", " : "") + JsonText(parameters[i].first) + ": " + JsonText(parameters[i].second);
            }
            text += "}";
            // A dispatch has no status yet; its key is then absent, not empty.
            if (!status.empty()) {
                text += ", \"status\": " + JsonText(status);
            }
            return text + "}";
        };
    } else {
        line.render = [=](const std::string& name) {
            // Two spaces for each level of depth set a nested call under the one that made it.
            std::string text = TimeText(time) + "  " + std::string(2 * size_t(depth), ' ');
            // "->" is a request going into a driver, "<-" the dispatch routine returning and "<="
            // the IRP completing. The last two are separate events and can come in either order.
            text += eventKind == sim::TraceKind::Dispatch ? "-> " : eventKind == sim::TraceKind::DispatchReturn ? "<- " : "<= ";
            text += name + ": IRP " + std::to_string(irp) + " " + request;
            for (const auto& [key, value] : parameters) {
                // The URB's own description may have said it already.
                const bool said = request.find(" " + key + " ") != std::string::npos;
                // The key is searched with a space on both sides, so it matches as a whole word: a
                // request text with " length 18" suppresses the "length" parameter, but
                // "transferred" is still added. usbdStatus is held back for the end of the line.
                if (key != "usbdStatus" && !said) {
                    text += " " + key + " " + value;
                }
            }
            if (eventKind == sim::TraceKind::DispatchReturn) {
                text += " returned " + status;
            } else if (eventKind == sim::TraceKind::Completion) {
                text += " completed " + status;
                for (const auto& [key, value] : parameters) {
                    // The URB's status follows the IRP's, as the two are separate results and the
                    // first often says more about the cause.
                    if (key == "usbdStatus") {
                        text += ", " + value;
                    }
                }
            }
            return text;
        };
    }
    held.push_back(std::move(line));
    EmitKnown();
}

void TraceFormatter::EmitKnown()
{
    // Stops at the first line whose name is still open, even if later ones are ready, since
    // writing those would change the order. If the first of two lines waits, neither is written;
    // once its name is known, both are. Known() also fetches the name, so Emit finds the final
    // text.
    while (!held.empty() && (!held.front().name || held.front().name->Known())) {
        Emit(held.front());
        held.pop_front();
    }
}

void TraceFormatter::Flush()
{
    EmitKnown();
    // What is left begins with a line whose name is still open. Each name is asked for one last
    // time, because later lines may have theirs by now; a name that stays open is written with the
    // provisional text it was created with.
    for (const Line& line : held) {
        if (line.name) {
            (void)line.name->Known();
        }
        Emit(line);
    }
    held.clear();
}

void TraceFormatter::Emit(const Line& line)
{
    // Phase lines have no Name and get an empty string, which their closures ignore.
    emit(line.render(line.name ? line.name->text : std::string()));
}

}  // namespace cbsim
