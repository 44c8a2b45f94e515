// Function discovery: the selected configuration divided into functions, one
// child per function with its own configuration descriptor, identifiers and
// texts, and the order in which the new children join the bus.
#include "bus/composite_bus_device.h"

#include "bus/composite_child_device.h"

namespace {

constexpr ULONG InterfaceAssociationLength = sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
constexpr UCHAR AudioClass = 0x01;
constexpr UCHAR CommunicationsClass = 0x02;
constexpr UCHAR AbstractControlModel = 0x02;
constexpr UCHAR VendorSpecific = 0xFF;
constexpr UCHAR AtCommandProtocol = 0x01;
// Bytes of the property and string buffers; a string descriptor is read into
// at most StringRequestLength of them, so the text always ends in a zero.
constexpr ULONG TextBufferBytes = 256;
constexpr ULONG StringRequestLength = 254;
// Longest identifier: USB\VID_XXXX&PID_XXXX&CF_XXXXXXXX&MI_XX and its zero.
constexpr SIZE_T IdCharacters = 64;

// Functions whose control interface comes with a data interface after it.
bool IsPairedCommunicationsInterface(const USB_INTERFACE_DESCRIPTOR* descriptor)
{
    if (descriptor->bInterfaceClass != CommunicationsClass) {
        return false;
    }
    UCHAR subClass = descriptor->bInterfaceSubClass;
    return subClass == AbstractControlModel || subClass == 0x0B || subClass == 0x88;
}

// Formats into `text` (IdCharacters long), always zero-terminated.
template <typename... Arguments>
VOID FormatId(PWCHAR text, PCWSTR format, Arguments... arguments)
{
    int written = _snwprintf(text, IdCharacters - 1, format, arguments...);
    if (written < 0) {
        // Cannot happen with these formats; an empty identifier is not served.
        text[0] = 0;
    }
    text[IdCharacters - 1] = 0;
}

}  // namespace

VOID CompositeBusDevice::BuildSpanLists()
{
    PAGED_CODE();
    FreeSpanLists();

    PUCHAR association = configDescriptor.FindNext(nullptr, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
    for (; association != nullptr;
         association = configDescriptor.FindNext(association, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)) {
        AssociationRef* reference = new AssociationRef();
        if (reference == nullptr) {
            // That association is left out; the others still count.
            continue;
        }
        reference->descriptor = reinterpret_cast<PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR>(association);
        associations.InsertTail(reference);
    }

    PUSB_CONFIGURATION_DESCRIPTOR header = configDescriptor.Header();
    if (header == nullptr || header->bLength >= configDescriptor.length) {
        return;
    }
    PUSB_INTERFACE_DESCRIPTOR found = configDescriptor.FindInterface(
        configDescriptor.data + header->bLength, ConfigDescriptorBuffer::Any, 0,
        ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any);
    while (found != nullptr) {
        InterfaceSpan* span = new InterfaceSpan();
        if (span != nullptr) {
            span->descriptor = found;
            interfaceSpans.InsertTail(span);
        }
        // FindInterface found it whole, so one bLength on is still inside.
        PUCHAR after = reinterpret_cast<PUCHAR>(found) + found->bLength;
        found = configDescriptor.FindInterface(after, ConfigDescriptorBuffer::Any, 0,
                                               ConfigDescriptorBuffer::Any,
                                               ConfigDescriptorBuffer::Any,
                                               ConfigDescriptorBuffer::Any);
    }

    for (InterfaceSpan* span = interfaceSpans.Next(nullptr); span != nullptr;
         span = interfaceSpans.Next(span)) {
        PUCHAR start = reinterpret_cast<PUCHAR>(span->descriptor);
        InterfaceSpan* next = interfaceSpans.Next(span);
        PUCHAR stop = next != nullptr ? reinterpret_cast<PUCHAR>(next->descriptor) : configDescriptor.end;
        span->spanLength = ULONG(stop - start);
        // The association that opens the next function is no part of this one.
        PUCHAR nextAssociation = configDescriptor.FindNext(start, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
        if (nextAssociation != nullptr && nextAssociation < stop &&
            span->spanLength >= InterfaceAssociationLength) {
            span->spanLength -= InterfaceAssociationLength;
        }
    }
}

VOID CompositeBusDevice::WithholdVendorInterface()
{
    PAGED_CODE();
    for (InterfaceSpan* span = interfaceSpans.Next(nullptr); span != nullptr;
         span = interfaceSpans.Next(span)) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = span->descriptor;
        if (descriptor->bInterfaceClass == VendorSpecific && descriptor->bInterfaceSubClass == 0x01 &&
            descriptor->bInterfaceProtocol == 0x00) {
            // Only the first such interface is the device's own.
            interfaceSpans.Remove(span);
            delete span;
            return;
        }
    }
}

InterfaceSpan* CompositeBusDevice::TakeSpan(UCHAR interfaceNumber)
{
    PAGED_CODE();
    for (InterfaceSpan* span = interfaceSpans.Next(nullptr); span != nullptr;
         span = interfaceSpans.Next(span)) {
        if (span->descriptor->bInterfaceNumber == interfaceNumber) {
            interfaceSpans.Remove(span);
            return span;
        }
    }
    return nullptr;
}

FunctionRecord CompositeBusDevice::NextFunction()
{
    PAGED_CODE();
    FunctionRecord function = {nullptr, 0, 0};

    AssociationRef* association = associations.RemoveHead();
    if (association != nullptr) {
        ULONG count = association->descriptor->bInterfaceCount;
        UCHAR first = association->descriptor->bFirstInterface;
        delete association;
        function.interfaceCount = count;
        for (ULONG index = 0; index < count; index++) {
            InterfaceSpan* span = TakeSpan(UCHAR(first + index));
            if (span == nullptr) {
                continue;
            }
            function.length += span->spanLength;
            if (index == 0) {
                function.descriptor = span->descriptor;
            }
            delete span;
        }
        return function;
    }

    InterfaceSpan* span = interfaceSpans.RemoveHead();
    if (span == nullptr) {
        return function;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor = span->descriptor;
    ULONG count = 1;
    if (descriptor->bInterfaceClass == AudioClass) {
        // An audio function: the control interface and the streaming
        // interfaces that follow it.
        for (InterfaceSpan* following = interfaceSpans.Next(nullptr);
             following != nullptr && following->descriptor->bInterfaceClass == AudioClass;
             following = interfaceSpans.Next(following)) {
            count++;
        }
    } else if (IsPairedCommunicationsInterface(descriptor)) {
        count = 2;
    }
    function.descriptor = descriptor;
    function.interfaceCount = count;
    function.length = span->spanLength;
    delete span;
    for (ULONG index = 1; index < count; index++) {
        InterfaceSpan* following = interfaceSpans.RemoveHead();
        if (following == nullptr) {
            break;
        }
        function.length += following->spanLength;
        delete following;
    }
    return function;
}

NTSTATUS CompositeBusDevice::DiscoverFunctions()
{
    PAGED_CODE();
    USB_DEVICE_DESCRIPTOR device;
    NTSTATUS status = usbLink.GetDeviceDescriptor(&device, UsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PWCHAR instance = nullptr;
    status = usbLink.QueryLowerId(BusQueryInstanceID, &instance, UsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Fallback texts for functions without a string of their own. Cut to the
    // buffer in case a property arrives without its terminator.
    WCHAR deviceDescription[TextBufferBytes / sizeof(WCHAR)];
    WCHAR locationInformation[TextBufferBytes / sizeof(WCHAR)];
    ULONG resultLength = 0;
    RtlZeroMemory(deviceDescription, sizeof(deviceDescription));
    RtlZeroMemory(locationInformation, sizeof(locationInformation));
    bool hasDescription = NT_SUCCESS(usbLink.GetPdoProperty(
        DevicePropertyDeviceDescription, sizeof(deviceDescription), deviceDescription, &resultLength));
    bool hasLocation = NT_SUCCESS(usbLink.GetPdoProperty(DevicePropertyLocationInformation,
                                                         sizeof(locationInformation),
                                                         locationInformation, &resultLength));
    deviceDescription[TextBufferBytes / sizeof(WCHAR) - 1] = 0;
    locationInformation[TextBufferBytes / sizeof(WCHAR) - 1] = 0;

    BuildSpanLists();
    WithholdVendorInterface();

    PUSB_CONFIGURATION_DESCRIPTOR header = configDescriptor.Header();
    IntrusiveListOf<ChildDevice> built(ChildDevice::SiblingLinkOffset());
    ULONG functions = 0;
    ULONG childrenMade = 0;
    NTSTATUS lastFailure = STATUS_SUCCESS;
    bool outOfMemory = false;

    for (FunctionRecord function = NextFunction(); function.descriptor != nullptr;
         function = NextFunction()) {
        functions++;
        PUSB_INTERFACE_DESCRIPTOR first = function.descriptor;
        // The run never reaches past the bytes held, whatever an association
        // names or however the interfaces lie.
        ULONG held = ULONG(configDescriptor.end - reinterpret_cast<PUCHAR>(first));
        ULONG length = function.length < held ? function.length : held;

        ULONG totalLength = sizeof(USB_CONFIGURATION_DESCRIPTOR) + length;
        auto block = static_cast<PUCHAR>(
            PoolAllocate(NonPagedPool, totalLength, PoolTag::ChildConfiguration, true));
        if (block == nullptr) {
            outOfMemory = true;
            break;
        }
        RtlCopyMemory(block, header, sizeof(USB_CONFIGURATION_DESCRIPTOR));
        auto childHeader = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block);
        childHeader->wTotalLength = USHORT(totalLength);
        childHeader->bNumInterfaces = UCHAR(function.interfaceCount);
        RtlCopyMemory(block + sizeof(USB_CONFIGURATION_DESCRIPTOR), first, length);

        UCHAR interfaceNumber = first->bInterfaceNumber;
        UCHAR interfaceClass = first->bInterfaceClass;
        UCHAR interfaceSubClass = first->bInterfaceSubClass;
        UCHAR interfaceProtocol = first->bInterfaceProtocol;
        UCHAR interfaceString = first->iInterface;

        CompositeChildDevice* child = new CompositeChildDevice(this);
        if (child == nullptr) {
            PoolFree(block);
            lastFailure = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        child->parentLink = &usbLink;
        status = child->CreateChildDeviceObject();
        if (status != STATUS_SUCCESS) {
            delete child;
            PoolFree(block);
            lastFailure = status;
            continue;
        }
        child->configDescriptor.Adopt(block);

        // Texts that cannot be stored stay empty and are not served.
        WCHAR text[TextBufferBytes / sizeof(WCHAR)];
        RtlZeroMemory(text, sizeof(text));
        if (interfaceString != 0 &&
            NT_SUCCESS(usbLink.GetStringDescriptor(interfaceString, 0, text, StringRequestLength,
                                                   nullptr, UsbRequestTimeoutMs))) {
            // Behind bLength and bDescriptorType.
            (void)child->description.SetText(&text[1], PagedPool);
            (void)child->location.SetText(&text[1], PagedPool);
        } else {
            if (hasDescription) {
                (void)child->description.SetText(deviceDescription, PagedPool);
            }
            if (hasLocation) {
                (void)child->location.SetText(locationInformation, PagedPool);
            }
        }
        (void)child->instanceId.SetText(instance, PagedPool);

        WCHAR id[IdCharacters];
        if (configInPnpId != 0) {
            FormatId(id, WTEXT("USB\\VID_%04X&PID_%04X&CF_%02X&MI_%02X"), unsigned(device.idVendor),
                     unsigned(device.idProduct), unsigned(usbConfiguration), unsigned(interfaceNumber));
        } else {
            FormatId(id, WTEXT("USB\\VID_%04X&PID_%04X&MI_%02X"), unsigned(device.idVendor),
                     unsigned(device.idProduct), unsigned(interfaceNumber));
        }
        (void)child->deviceId.SetText(id, PagedPool);
        (void)child->hardwareIds.AppendToMultiString(id, PagedPool);

        FormatId(id, WTEXT("USB\\CLASS_%02X&SUBCLASS_%02X&PROT_%02X"), unsigned(interfaceClass),
                 unsigned(interfaceSubClass), unsigned(interfaceProtocol));
        (void)child->compatibleIds.AppendToMultiString(id, PagedPool);
        FormatId(id, WTEXT("USB\\CLASS_%02X&SUBCLASS_%02X"), unsigned(interfaceClass),
                 unsigned(interfaceSubClass));
        (void)child->compatibleIds.AppendToMultiString(id, PagedPool);
        FormatId(id, WTEXT("USB\\CLASS_%02X"), unsigned(interfaceClass));
        (void)child->compatibleIds.AppendToMultiString(id, PagedPool);

        built.InsertTail(child);
        childrenMade++;
    }

    // Vendor-protocol and AT-command serial ports alternate, starting with a
    // vendor-protocol one; every other child keeps its creation order.
    for (ULONG position = 0;; position++) {
        LONG wanted = (position % 2) == 0 ? VendorSpecific : AtCommandProtocol;
        ChildDevice* chosen = nullptr;
        for (ChildDevice* candidate = built.Next(nullptr); candidate != nullptr;
             candidate = built.Next(candidate)) {
            auto child = static_cast<CompositeChildDevice*>(candidate);
            if (child->configDescriptor.FindInterface(nullptr, ConfigDescriptorBuffer::Any,
                                                      ConfigDescriptorBuffer::Any, CommunicationsClass,
                                                      AbstractControlModel, wanted) != nullptr) {
                chosen = candidate;
                break;
            }
        }
        if (chosen == nullptr) {
            chosen = built.Next(nullptr);
        }
        if (chosen == nullptr) {
            break;
        }
        built.Remove(chosen);
        children.InsertTail(chosen);
        chosen->presence = ChildPresence::Present;
    }

    IoInvalidateDeviceRelations(usbLink.pdo, BusRelations);
    PoolFree(instance);

    if (outOfMemory) {
        return STATUS_NO_MEMORY;
    }
    // A function that could not become a child does not fail the start while
    // another one did: the failed start would remove the bus device and every
    // child with it. Only when every function failed is the start failed.
    if (functions != 0 && childrenMade == 0) {
        return lastFailure;
    }
    return STATUS_SUCCESS;
}
