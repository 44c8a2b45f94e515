// Function discovery: the selected configuration divided into functions, one
// child per function with its own configuration descriptor, identifiers and
// texts, and the order in which the new children join the bus.
#include "bus/composite_bus_device.h"

#include "bus/composite_child_device.h"
#include "usb/interface_number_set.h"

namespace {

constexpr ULONG InterfaceAssociationLength = sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
constexpr UCHAR AudioClass = 0x01;
constexpr UCHAR CommunicationsClass = 0x02;
constexpr UCHAR AbstractControlModel = 0x02;
constexpr UCHAR VendorSpecific = 0xFF;
constexpr UCHAR AtCommandProtocol = 0x01;
// Bytes of the property and string buffers; a string descriptor is read into
// at most StringRequestLength of them, so the text always ends in a zero.
constexpr ULONG TextBufferBytes = DiscoveryContext::TextCharacters * sizeof(WCHAR);
constexpr ULONG StringRequestLength = TextBufferBytes - sizeof(WCHAR);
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

// Formats into `text` of `characters`, always zero-terminated; returns the
// characters written. A text that does not fit is left empty (an empty
// identifier is not served; the formats used here always fit).
template <typename... Arguments>
ULONG FormatText(PWCHAR text, SIZE_T characters, PCWSTR format, Arguments... arguments)
{
    int written = _snwprintf(text, characters - 1, format, arguments...);
    if (written < 0) {
        written = 0;
    }
    text[written] = 0;
    return ULONG(written);
}

template <typename... Arguments>
VOID FormatId(PWCHAR text, PCWSTR format, Arguments... arguments)
{
    (void)FormatText(text, IdCharacters, format, arguments...);
}

// Appends the numbers of `set` to `text` (`used` of `capacity` characters
// taken, the terminator not counted) as ascending ranges, "0-2,4", ending
// with ",..." when not all of them fit. Returns the characters used.
ULONG AppendRanges(PWCHAR text, ULONG used, ULONG capacity, const ULONG* set)
{
    constexpr ULONG Ellipsis = 4;  // ",..."
    bool first = true;
    for (ULONG number = 0; number < 256; number++) {
        if (!InterfaceNumberSet::Contains(set, number)) {
            continue;
        }
        ULONG last = number;
        while (last + 1 < 256 && InterfaceNumberSet::Contains(set, last + 1)) {
            last++;
        }
        WCHAR piece[16];
        ULONG length = last == number
                           ? FormatText(piece, 16, WTEXT("%s%u"), first ? WTEXT("") : WTEXT(","), unsigned(number))
                           : FormatText(piece, 16, WTEXT("%s%u-%u"), first ? WTEXT("") : WTEXT(","),
                                        unsigned(number), unsigned(last));
        bool more = false;
        for (ULONG after = last + 1; after < 256 && !more; after++) {
            more = InterfaceNumberSet::Contains(set, after);
        }
        if (used + length + (more ? Ellipsis : 0) > capacity) {
            used += FormatText(text + used, capacity + 1 - used, WTEXT("%s..."), first ? WTEXT("") : WTEXT(","));
            return used;
        }
        RtlCopyMemory(text + used, piece, (length + 1) * sizeof(WCHAR));
        used += length;
        first = false;
        number = last;
    }
    return used;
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
        // The association that opens the next function is no part of this
        // one. Looked for within the span only: the whole walk stays linear.
        PUCHAR nextAssociation = configDescriptor.FindNext(start, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, stop);
        if (nextAssociation != nullptr && span->spanLength >= InterfaceAssociationLength) {
            span->spanLength -= InterfaceAssociationLength;
        }
    }

    // A number described again at alternate setting 0 would make a second
    // child with the same identifiers (a duplicate PDO): the repeat is
    // treated as absent. Its bytes belong to no span, since the span before
    // it ends where it starts.
    ULONG seen[InterfaceNumberSet::Words] = {};
    ULONG logged[InterfaceNumberSet::Words] = {};
    InterfaceSpan* span = interfaceSpans.Next(nullptr);
    while (span != nullptr) {
        InterfaceSpan* next = interfaceSpans.Next(span);
        UCHAR number = span->descriptor->bInterfaceNumber;
        if (!InterfaceNumberSet::Contains(seen, number)) {
            InterfaceNumberSet::Add(seen, number);
        } else {
            interfaceSpans.Remove(span);
            delete span;
            if (!InterfaceNumberSet::Contains(logged, number)) {
                InterfaceNumberSet::Add(logged, number);
                WCHAR text[64];
                (void)FormatText(text, 64, WTEXT("Interface %u described twice; repeat ignored."), unsigned(number));
                LogError(SeverityWarning, text, STATUS_DEVICE_DATA_ERROR, RepeatedInterfaceLogValue, deviceObject);
            }
        }
        span = next;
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

namespace {

// Adds `span` at the end of the function's interfaces.
VOID AddSpan(FunctionRecord* function, InterfaceSpan* span)
{
    function->spans.InsertTail(span);
    function->interfaceCount++;
    function->length += span->spanLength;
}

}  // namespace

VOID CompositeBusDevice::NextFunction(FunctionRecord* function)
{
    PAGED_CODE();
    AssociationRef* association = associations.RemoveHead();
    if (association != nullptr) {
        function->association = association->descriptor;
        ULONG count = association->descriptor->bInterfaceCount;
        UCHAR first = association->descriptor->bFirstInterface;
        delete association;
        for (ULONG index = 0; index < count; index++) {
            InterfaceSpan* span = TakeSpan(UCHAR(first + index));
            if (span == nullptr) {
                continue;
            }
            if (index == 0) {
                function->descriptor = span->descriptor;
            }
            AddSpan(function, span);
        }
        return;
    }

    InterfaceSpan* span = interfaceSpans.RemoveHead();
    if (span == nullptr) {
        return;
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
    function->descriptor = descriptor;
    AddSpan(function, span);
    for (ULONG index = 1; index < count; index++) {
        InterfaceSpan* following = interfaceSpans.RemoveHead();
        if (following == nullptr) {
            break;
        }
        AddSpan(function, following);
    }
}

VOID CompositeBusDevice::FreeFunction(FunctionRecord* function)
{
    for (InterfaceSpan* span = function->spans.RemoveHead(); span != nullptr; span = function->spans.RemoveHead()) {
        delete span;
    }
}

VOID CompositeBusDevice::LogAssociationWithoutChild(const FunctionRecord& function)
{
    PAGED_CODE();
    // Every interface still to be divided: those the association took, and
    // those left in the list, which no later function reaches now.
    ULONG dump[1 + InterfaceNumberSet::Words] = {};
    ULONG* left = &dump[1];
    for (InterfaceSpan* span = function.spans.Next(nullptr); span != nullptr; span = function.spans.Next(span)) {
        InterfaceNumberSet::Add(left, span->descriptor->bInterfaceNumber);
    }
    for (InterfaceSpan* span = interfaceSpans.Next(nullptr); span != nullptr; span = interfaceSpans.Next(span)) {
        InterfaceNumberSet::Add(left, span->descriptor->bInterfaceNumber);
    }
    dump[0] = ULONG(reinterpret_cast<PUCHAR>(function.association) - configDescriptor.data);
    // The set's words up to the last one in use: an entry holds little
    // (ERROR_LOG_MAXIMUM_SIZE), and every word left out is room for text.
    ULONG setWords = InterfaceNumberSet::Words;
    while (setWords > 0 && left[setWords - 1] == 0) {
        setWords--;
    }
    const ULONG dumpWords = 1 + setWords;

    constexpr ULONG LongestText = LogTextCharacters(1);
    WCHAR text[LongestText + 1];
    const ULONG capacity = LogTextCharacters(dumpWords);
    if (setWords != 0) {
        ULONG used = FormatText(text, capacity + 1, WTEXT("Association at %u: no child for interfaces "),
                                unsigned(dump[0]));
        if (used == 0) {
            // High interface numbers leave no room for the list beside
            // their words: the dump data holds it.
            (void)FormatText(text, capacity + 1, WTEXT("Association at %u: no child"), unsigned(dump[0]));
        } else {
            (void)AppendRanges(text, used, capacity, left);
        }
    } else {
        (void)FormatText(text, capacity + 1, WTEXT("Association at %u names no interface"), unsigned(dump[0]));
    }
    LogErrorWithData(SeverityWarning, text, STATUS_DEVICE_DATA_ERROR, AssociationWithoutChildLogValue,
                     deviceObject, dump, dumpWords);
}

PUCHAR CompositeBusDevice::BuildChildConfiguration(const FunctionRecord& function)
{
    PAGED_CODE();
    ULONG totalLength = sizeof(USB_CONFIGURATION_DESCRIPTOR) + function.length;
    auto block = static_cast<PUCHAR>(PoolAllocate(NonPagedPool, totalLength, PoolTag::ChildConfiguration, true));
    if (block == nullptr) {
        return nullptr;
    }
    RtlCopyMemory(block, configDescriptor.Header(), sizeof(USB_CONFIGURATION_DESCRIPTOR));
    auto childHeader = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block);
    // Nine bytes here, whatever bLength the device gave its own.
    childHeader->bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    childHeader->wTotalLength = USHORT(totalLength);
    childHeader->bNumInterfaces = UCHAR(function.interfaceCount);

    // Each span lies inside the bus device's copy: it was measured from an
    // interface descriptor found there to the next one or to the end.
    PUCHAR write = block + sizeof(USB_CONFIGURATION_DESCRIPTOR);
    for (InterfaceSpan* span = function.spans.Next(nullptr); span != nullptr; span = function.spans.Next(span)) {
        RtlCopyMemory(write, span->descriptor, span->spanLength);
        write += span->spanLength;
    }
    return block;
}

VOID CompositeBusDevice::SetChildTexts(CompositeChildDevice* child, UCHAR interfaceString,
                                       const DiscoveryContext& context)
{
    PAGED_CODE();
    // Texts that cannot be stored stay empty and are not served.
    WCHAR text[TextBufferBytes / sizeof(WCHAR)];
    RtlZeroMemory(text, sizeof(text));
    // The text starts behind bLength and bDescriptorType; an empty one is
    // no name.
    if (interfaceString != 0 &&
        NT_SUCCESS(usbLink.GetStringDescriptor(interfaceString, 0, text, StringRequestLength, nullptr,
                                               UsbRequestTimeoutMs)) &&
        text[1] != 0) {
        (void)child->description.SetText(&text[1], PagedPool);
        (void)child->location.SetText(&text[1], PagedPool);
        return;
    }
    if (context.hasDescription) {
        (void)child->description.SetText(context.deviceDescription, PagedPool);
    }
    if (context.hasLocation) {
        (void)child->location.SetText(context.locationInformation, PagedPool);
    }
}

VOID CompositeBusDevice::SetChildIdentifiers(CompositeChildDevice* child, const DiscoveryContext& context,
                                             const USB_INTERFACE_DESCRIPTOR& first)
{
    PAGED_CODE();
    // Identifiers that cannot be stored stay empty and are not served.
    (void)child->instanceId.SetText(context.instanceId, PagedPool);

    WCHAR id[IdCharacters];
    if (configInPnpId != 0) {
        FormatId(id, WTEXT("USB\\VID_%04X&PID_%04X&CF_%02X&MI_%02X"), unsigned(context.device.idVendor),
                 unsigned(context.device.idProduct), unsigned(usbConfiguration), unsigned(first.bInterfaceNumber));
    } else {
        FormatId(id, WTEXT("USB\\VID_%04X&PID_%04X&MI_%02X"), unsigned(context.device.idVendor),
                 unsigned(context.device.idProduct), unsigned(first.bInterfaceNumber));
    }
    (void)child->deviceId.SetText(id, PagedPool);
    (void)child->hardwareIds.AppendToMultiString(id, PagedPool);

    FormatId(id, WTEXT("USB\\CLASS_%02X&SUBCLASS_%02X&PROT_%02X"), unsigned(first.bInterfaceClass),
             unsigned(first.bInterfaceSubClass), unsigned(first.bInterfaceProtocol));
    (void)child->compatibleIds.AppendToMultiString(id, PagedPool);
    FormatId(id, WTEXT("USB\\CLASS_%02X&SUBCLASS_%02X"), unsigned(first.bInterfaceClass),
             unsigned(first.bInterfaceSubClass));
    (void)child->compatibleIds.AppendToMultiString(id, PagedPool);
    FormatId(id, WTEXT("USB\\CLASS_%02X"), unsigned(first.bInterfaceClass));
    (void)child->compatibleIds.AppendToMultiString(id, PagedPool);
}

namespace {

// The first child after `after` (null: from the first) in `built` whose own
// configuration holds an abstract-control-model interface of `protocol`.
ChildDevice* NextWithSerialPort(IntrusiveListOf<ChildDevice>* built, ChildDevice* after, LONG protocol)
{
    for (ChildDevice* candidate = built->Next(after); candidate != nullptr; candidate = built->Next(candidate)) {
        auto child = static_cast<CompositeChildDevice*>(candidate);
        if (child->configDescriptor.FindInterface(nullptr, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                                                  CommunicationsClass, AbstractControlModel, protocol) != nullptr) {
            return candidate;
        }
    }
    return nullptr;
}

}  // namespace

VOID CompositeBusDevice::OrderChildren(IntrusiveListOf<ChildDevice>* built)
{
    PAGED_CODE();
    // The first child left in `built` with a vendor-protocol port, and the
    // first with an AT-command port. No child before either has its port and
    // taking children out gives none to the others, so each only moves on:
    // every child is looked at once for each protocol.
    ChildDevice* vendorPort = NextWithSerialPort(built, nullptr, VendorSpecific);
    ChildDevice* atCommandPort = NextWithSerialPort(built, nullptr, AtCommandProtocol);
    for (ULONG position = 0;; position++) {
        ChildDevice* wanted = (position % 2) == 0 ? vendorPort : atCommandPort;
        ChildDevice* chosen = wanted != nullptr ? wanted : built->Next(nullptr);
        if (chosen == nullptr) {
            return;
        }
        if (chosen == vendorPort) {
            vendorPort = NextWithSerialPort(built, chosen, VendorSpecific);
        }
        if (chosen == atCommandPort) {
            atCommandPort = NextWithSerialPort(built, chosen, AtCommandProtocol);
        }
        built->Remove(chosen);
        children.InsertTail(chosen);
        chosen->presence = ChildPresence::Present;
    }
}

NTSTATUS CompositeBusDevice::DiscoverFunctions()
{
    PAGED_CODE();
    DiscoveryContext context;
    RtlZeroMemory(&context, sizeof(context));
    NTSTATUS status = usbLink.GetDeviceDescriptor(&context.device, UsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = usbLink.QueryLowerId(BusQueryInstanceID, &context.instanceId, UsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Fallback texts for functions without a string of their own. Cut to the
    // buffer in case a property arrives without its terminator.
    ULONG resultLength = 0;
    context.hasDescription =
        NT_SUCCESS(usbLink.GetPdoProperty(DevicePropertyDeviceDescription, sizeof(context.deviceDescription),
                                          context.deviceDescription, &resultLength));
    context.hasLocation =
        NT_SUCCESS(usbLink.GetPdoProperty(DevicePropertyLocationInformation, sizeof(context.locationInformation),
                                          context.locationInformation, &resultLength));
    context.deviceDescription[DiscoveryContext::TextCharacters - 1] = 0;
    context.locationInformation[DiscoveryContext::TextCharacters - 1] = 0;

    BuildSpanLists();
    WithholdVendorInterface();

    IntrusiveListOf<ChildDevice> built(ChildDevice::SiblingLinkOffset());
    ULONG functions = 0;
    ULONG childrenMade = 0;
    NTSTATUS lastFailure = STATUS_SUCCESS;
    bool outOfMemory = false;

    for (;;) {
        FunctionRecord function;
        NextFunction(&function);
        if (function.descriptor == nullptr) {
            // No function left, or an association without its first
            // interface, which ends the division here.
            if (function.association != nullptr) {
                LogAssociationWithoutChild(function);
            }
            FreeFunction(&function);
            break;
        }
        functions++;
        PUCHAR block = BuildChildConfiguration(function);
        // In the bus device's copy, which outlives the spans.
        const USB_INTERFACE_DESCRIPTOR& first = *function.descriptor;
        FreeFunction(&function);
        if (block == nullptr) {
            outOfMemory = true;
            break;
        }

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
        SetChildTexts(child, first.iInterface, context);
        SetChildIdentifiers(child, context, first);
        built.InsertTail(child);
        childrenMade++;
    }

    OrderChildren(&built);
    IoInvalidateDeviceRelations(usbLink.pdo, BusRelations);
    PoolFree(context.instanceId);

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
