#include "usb/interface_table.h"

#include "framework/pool.h"
#include "framework/spin_lock_guard.h"
#include "framework/usb_device_link.h"
#include "usb/config_descriptor_buffer.h"
#include "usb/interface_number_set.h"

namespace {

// The select-interface URB's fields before its interface record.
constexpr ULONG SelectInterfaceFieldsSize = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);

// Copies Length through NumberOfPipes. IRQL: any, as the helper below.
VOID CopyInterfaceHeader(PUSBD_INTERFACE_INFORMATION to, const USBD_INTERFACE_INFORMATION* from)
{
    to->Length = from->Length;
    to->InterfaceNumber = from->InterfaceNumber;
    to->AlternateSetting = from->AlternateSetting;
    to->Class = from->Class;
    to->SubClass = from->SubClass;
    to->Protocol = from->Protocol;
    to->Reserved = from->Reserved;
    to->InterfaceHandle = from->InterfaceHandle;
    to->NumberOfPipes = from->NumberOfPipes;
}

bool ClassKeyMatches(USHORT key, UCHAR field)
{
    return key == InterfaceTable::AnyClass || UCHAR(key) == field;
}

// Puts the `count` descriptors of `list`, whose interface numbers are the
// members of `numbers`, in ascending order of number: each belongs at the
// count of the members below its own, and every exchange puts one in its
// place. IRQL: any.
VOID PlaceInNumberOrder(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count, const ULONG* numbers)
{
    for (ULONG index = 0; index < count; index++) {
        for (;;) {
            PUSB_INTERFACE_DESCRIPTOR here = list[index].InterfaceDescriptor;
            ULONG place = InterfaceNumberSet::CountBelow(numbers, here->bInterfaceNumber);
            if (place == index) {
                break;
            }
            list[index].InterfaceDescriptor = list[place].InterfaceDescriptor;
            list[place].InterfaceDescriptor = here;
        }
    }
}

}  // namespace

void* PipeEntry::operator new(size_t byteSize) noexcept
{
    return PoolAllocate(NonPagedPool, byteSize, PoolTag::UsbConfiguration, true);
}

void PipeEntry::operator delete(void* block) noexcept
{
    if (block != nullptr) {
        PoolFree(block);
    }
}

void* InterfaceEntry::operator new(size_t byteSize) noexcept
{
    return PoolAllocate(NonPagedPool, byteSize, PoolTag::UsbConfiguration, true);
}

void InterfaceEntry::operator delete(void* block) noexcept
{
    if (block != nullptr) {
        PoolFree(block);
    }
}

InterfaceEntry::~InterfaceEntry()
{
    while (PipeEntry* pipe = pipes.RemoveHead()) {
        delete pipe;
    }
}

PipeEntry* InterfaceEntry::FindPipe(PipeEntry* after, LONG direction, LONG pipeType) const
{
    for (PipeEntry* pipe = pipes.Next(after); pipe != nullptr; pipe = pipes.Next(pipe)) {
        bool directionMatches =
            direction == -1 || LONG(pipe->info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == direction;
        bool typeMatches = pipeType == -1 || LONG(pipe->info.PipeType) == pipeType;
        if (directionMatches && typeMatches) {
            return pipe;
        }
    }
    return nullptr;
}

InterfaceTable::InterfaceTable()
    : deviceLink(nullptr), configurationHandle(nullptr), configurationValue(0), generation(0),
      numbersRepeated(false)
{
    KeInitializeSpinLock(&entryLock);
    RtlZeroMemory(entryOfNumber, sizeof(entryOfNumber));
}

InterfaceTable::~InterfaceTable()
{
    Clear();
}

NTSTATUS InterfaceTable::SelectConfiguration(const ConfigDescriptorBuffer& configuration,
                                             ULONG maximumTransferSize, ULONG timeoutMs)
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR descriptor = configuration.Header();
    ULONG interfaceCount = descriptor->bNumInterfaces;

    PUSBD_INTERFACE_LIST_ENTRY list = nullptr;
    PURB urb = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    // Numbers met at any alternate setting; those whose alternate setting 0
    // is listed; those first met at another setting, whose settings are
    // searched for from the configuration's start.
    ULONG numbersMet[InterfaceNumberSet::Words] = {};
    ULONG numbersListed[InterfaceNumberSet::Words] = {};
    ULONG settingsBeforeZero[InterfaceNumberSet::Words] = {};

    list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        PoolAllocate(NonPagedPool, (interfaceCount + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY),
                     PoolTag::UsbConfiguration, true));
    if (list == nullptr) {
        status = STATUS_NO_MEMORY;
        goto Done;
    }

    // The first alternate setting 0 of each number, in ascending order;
    // the numbers need not be contiguous, but there must be exactly
    // bNumInterfaces of them. One walk over every interface descriptor.
    {
        ULONG found = 0;
        PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor =
            configuration.FindInterface(nullptr, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                                        ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                                        ConfigDescriptorBuffer::Any);
        while (interfaceDescriptor != nullptr) {
            UCHAR number = interfaceDescriptor->bInterfaceNumber;
            if (!InterfaceNumberSet::Contains(numbersMet, number)) {
                InterfaceNumberSet::Add(numbersMet, number);
                if (interfaceDescriptor->bAlternateSetting != 0) {
                    InterfaceNumberSet::Add(settingsBeforeZero, number);
                }
            }
            if (interfaceDescriptor->bAlternateSetting == 0 && !InterfaceNumberSet::Contains(numbersListed, number)) {
                if (found == interfaceCount) {
                    status = STATUS_UNSUCCESSFUL;
                    goto Done;
                }
                InterfaceNumberSet::Add(numbersListed, number);
                list[found].InterfaceDescriptor = interfaceDescriptor;
                found++;
            }
            // FindInterface found it whole, so one bLength on is still inside.
            PUCHAR after = reinterpret_cast<PUCHAR>(interfaceDescriptor) + interfaceDescriptor->bLength;
            interfaceDescriptor =
                configuration.FindInterface(after, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                                            ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                                            ConfigDescriptorBuffer::Any);
        }
        if (found != interfaceCount) {
            status = STATUS_UNSUCCESSFUL;
            goto Done;
        }
        PlaceInNumberOrder(list, found, numbersListed);
    }

    urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    if (urb == nullptr) {
        status = STATUS_NO_MEMORY;
        goto Done;
    }

    // Whatever the library put into the pipes, the driver's size applies.
    for (ULONG index = 0; index < interfaceCount; index++) {
        PUSBD_INTERFACE_INFORMATION record = list[index].Interface;
        if (record == nullptr) {
            continue;
        }
        for (ULONG pipe = 0; pipe < record->NumberOfPipes; pipe++) {
            record->Pipes[pipe].MaximumTransferSize = maximumTransferSize;
        }
    }

    status = deviceLink->SubmitUrb(urb, timeoutMs);
    if (status != STATUS_SUCCESS) {
        // Only exactly STATUS_SUCCESS counts for a selection.
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        goto Done;
    }

    for (ULONG index = 0; index < interfaceCount; index++) {
        if (list[index].Interface == nullptr) {
            continue;
        }
        // The library made each record for its descriptor's endpoints.
        PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor = list[index].InterfaceDescriptor;
        ULONG recordBytes = InterfaceRecord::Size(interfaceDescriptor->bNumEndpoints);
        ULONG settingsOffset =
            InterfaceNumberSet::Contains(settingsBeforeZero, interfaceDescriptor->bInterfaceNumber)
                ? 0
                : ULONG(reinterpret_cast<PUCHAR>(interfaceDescriptor) - configuration.data);
        if (AddEntry(list[index].Interface, recordBytes, settingsOffset) == nullptr) {
            status = STATUS_NO_MEMORY;
            goto Done;
        }
    }

    {
        SpinLockGuard guard(&entryLock);
        configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        configurationValue = descriptor->bConfigurationValue;
        generation++;
    }

Done:
    if (urb != nullptr) {
        PoolFree(urb);
    }
    if (list != nullptr) {
        PoolFree(list);
    }
    if (status != STATUS_SUCCESS) {
        Clear();
    }
    return status;
}

NTSTATUS InterfaceTable::Deconfigure(bool send, ULONG timeoutMs)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    if (send) {
        URB urb;
        RtlZeroMemory(&urb, sizeof(urb));
        urb.UrbSelectConfiguration.Hdr.Length = USHORT(sizeof(struct _URB_SELECT_CONFIGURATION));
        urb.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        // No descriptor: the device goes back to the unconfigured state.
        urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
        status = deviceLink->SubmitUrb(&urb, timeoutMs);
    }
    Clear();
    SpinLockGuard guard(&entryLock);
    configurationValue = 0;
    return status;
}

ULONG InterfaceTable::Generation()
{
    SpinLockGuard guard(&entryLock);
    return generation;
}

NTSTATUS InterfaceTable::SelectInterface(const ConfigDescriptorBuffer& configuration,
                                         UCHAR interfaceNumber, UCHAR alternateSetting,
                                         ULONG maximumTransferSize, ULONG timeoutMs, ULONG recordPipes,
                                         ULONG expectedGeneration)
{
    PAGED_CODE();
    USBD_CONFIGURATION_HANDLE handle;
    ULONG settingsOffset;
    {
        SpinLockGuard guard(&entryLock);
        // A table cleared or selected anew since the caller's request began
        // is not the one the request was meant for.
        if (configurationValue == 0 || generation != expectedGeneration) {
            return STATUS_UNSUCCESSFUL;
        }
        InterfaceEntry* entry = EntryOfLocked(interfaceNumber);
        if (entry == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        handle = configurationHandle;
        settingsOffset = entry->settingsOffset;
    }
    // No setting of the interface comes before its first descriptor, which
    // must still be there: otherwise the search starts at the beginning.
    PUCHAR settings = nullptr;
    if (settingsOffset != 0 && settingsOffset < configuration.length) {
        PUCHAR first = configuration.data + settingsOffset;
        if (reinterpret_cast<PUCHAR>(configuration.FindInterface(
                first, interfaceNumber, ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any,
                ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any)) == first) {
            settings = first;
        }
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor = configuration.FindInterface(
        settings, interfaceNumber, alternateSetting, ConfigDescriptorBuffer::Any,
        ConfigDescriptorBuffer::Any, ConfigDescriptorBuffer::Any);
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A caller that could not take the pipes back is refused while the
    // device is still at its old setting.
    ULONG pipeCount = descriptor->bNumEndpoints;
    if (pipeCount > recordPipes) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    // Until the device has changed its setting the old entry stays: its
    // handles remain the device's on every failure before that.
    ULONG recordBytes = InterfaceRecord::Size(pipeCount);
    ULONG size = SelectInterfaceFieldsSize + recordBytes;
    PURB urb = static_cast<PURB>(PoolAllocate(NonPagedPool, size, PoolTag::UsbConfiguration, true));
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    struct _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    request.Hdr.Length = USHORT(size);
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.ConfigurationHandle = handle;
    request.Interface.Length = USHORT(recordBytes);
    request.Interface.InterfaceNumber = interfaceNumber;
    request.Interface.AlternateSetting = alternateSetting;
    // NumberOfPipes stays 0: the USB stack fills it in.
    for (ULONG pipe = 0; pipe < pipeCount; pipe++) {
        request.Interface.Pipes[pipe].MaximumTransferSize = maximumTransferSize;
    }

    NTSTATUS status = deviceLink->SubmitUrb(urb, timeoutMs);
    if (status != STATUS_SUCCESS) {
        PoolFree(urb);
        // Only exactly STATUS_SUCCESS counts for a selection.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    InterfaceEntry* fresh = MakeEntry(&request.Interface, recordBytes);
    PoolFree(urb);

    InterfaceEntry* old = nullptr;
    status = STATUS_SUCCESS;
    {
        SpinLockGuard guard(&entryLock);
        if (generation != expectedGeneration) {
            // Cleared meanwhile (its entries freed) or selected anew: the
            // answer belongs to no entry of this table.
            status = STATUS_UNSUCCESSFUL;
        } else {
            old = EntryOfLocked(interfaceNumber);
            if (old != nullptr) {
                UnlinkLocked(old);
            }
            if (fresh != nullptr) {
                // Where this number's settings are; a stack below that
                // answered another number leaves that one's to a full search.
                fresh->settingsOffset = fresh->info.InterfaceNumber == interfaceNumber ? settingsOffset : 0;
                LinkLocked(fresh);
                fresh = nullptr;
            } else {
                // The device has left the old setting, whose handles it no
                // longer knows: the interface is forgotten.
                status = STATUS_NO_MEMORY;
            }
        }
    }
    delete old;
    delete fresh;
    return status;
}

InterfaceEntry* InterfaceTable::EntryOfLocked(UCHAR interfaceNumber)
{
    if (!numbersRepeated) {
        return entryOfNumber[interfaceNumber];
    }
    for (InterfaceEntry* entry = entries.Next(nullptr); entry != nullptr; entry = entries.Next(entry)) {
        if (entry->info.InterfaceNumber == interfaceNumber) {
            return entry;
        }
    }
    return nullptr;
}

VOID InterfaceTable::LinkLocked(InterfaceEntry* entry)
{
    entries.InsertTail(entry);
    InterfaceEntry*& slot = entryOfNumber[entry->info.InterfaceNumber];
    if (slot == nullptr) {
        slot = entry;
    } else {
        numbersRepeated = true;
    }
}

VOID InterfaceTable::UnlinkLocked(InterfaceEntry* entry)
{
    entries.Remove(entry);
    if (entryOfNumber[entry->info.InterfaceNumber] == entry) {
        entryOfNumber[entry->info.InterfaceNumber] = nullptr;
    }
}

InterfaceEntry* InterfaceTable::FindEntryLocked(UCHAR interfaceNumber, USHORT interfaceClass,
                                                USHORT interfaceSubClass, USHORT interfaceProtocol)
{
    if (interfaceNumber != AnyInterface && !numbersRepeated) {
        InterfaceEntry* entry = EntryOfLocked(interfaceNumber);
        if (entry != nullptr && ClassKeyMatches(interfaceClass, entry->info.Class) &&
            ClassKeyMatches(interfaceSubClass, entry->info.SubClass) &&
            ClassKeyMatches(interfaceProtocol, entry->info.Protocol)) {
            return entry;
        }
        return nullptr;
    }
    for (InterfaceEntry* entry = entries.Next(nullptr); entry != nullptr; entry = entries.Next(entry)) {
        if ((interfaceNumber == AnyInterface || entry->info.InterfaceNumber == interfaceNumber) &&
            ClassKeyMatches(interfaceClass, entry->info.Class) &&
            ClassKeyMatches(interfaceSubClass, entry->info.SubClass) &&
            ClassKeyMatches(interfaceProtocol, entry->info.Protocol)) {
            return entry;
        }
    }
    return nullptr;
}

InterfaceEntry* InterfaceTable::FindEntry(UCHAR interfaceNumber, USHORT interfaceClass,
                                          USHORT interfaceSubClass, USHORT interfaceProtocol)
{
    SpinLockGuard guard(&entryLock);
    return FindEntryLocked(interfaceNumber, interfaceClass, interfaceSubClass, interfaceProtocol);
}

NTSTATUS InterfaceTable::CopyEntry(UCHAR interfaceNumber, PUSBD_INTERFACE_INFORMATION record,
                                   ULONG recordRoom)
{
    SpinLockGuard guard(&entryLock);
    InterfaceEntry* entry = EntryOfLocked(interfaceNumber);
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (recordRoom < InterfaceRecord::HeaderSize || InterfaceRecord::PipesIn(recordRoom) < entry->info.NumberOfPipes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    CopyInterfaceHeader(record, &entry->info);
    ULONG index = 0;
    for (PipeEntry* pipe = entry->FindPipe(nullptr, -1, -1); pipe != nullptr;
         pipe = entry->FindPipe(pipe, -1, -1)) {
        record->Pipes[index++] = pipe->info;
    }
    return STATUS_SUCCESS;
}

bool InterfaceTable::CurrentAlternateSetting(UCHAR interfaceNumber, PUCHAR alternateSetting)
{
    SpinLockGuard guard(&entryLock);
    InterfaceEntry* entry = EntryOfLocked(interfaceNumber);
    if (entry == nullptr) {
        return false;
    }
    *alternateSetting = entry->info.AlternateSetting;
    return true;
}

InterfaceEntry* InterfaceTable::MakeEntry(const USBD_INTERFACE_INFORMATION* interfaceInformation,
                                          ULONG recordBytes)
{
    InterfaceEntry* entry = new InterfaceEntry;
    if (entry == nullptr) {
        return nullptr;
    }
    CopyInterfaceHeader(&entry->info, interfaceInformation);

    // The stack below fills Length and NumberOfPipes; never take more pipes
    // than either the record it filled or the one the driver allocated holds.
    ULONG length = interfaceInformation->Length;
    ULONG room = InterfaceRecord::PipesIn(length < recordBytes ? length : recordBytes);
    if (entry->info.NumberOfPipes > room) {
        entry->info.NumberOfPipes = room;
    }
    for (ULONG index = 0; index < entry->info.NumberOfPipes; index++) {
        PipeEntry* pipe = new PipeEntry;
        if (pipe == nullptr) {
            delete entry;
            return nullptr;
        }
        pipe->info = interfaceInformation->Pipes[index];
        entry->pipes.InsertTail(pipe);
    }
    return entry;
}

InterfaceEntry* InterfaceTable::AddEntry(const USBD_INTERFACE_INFORMATION* interfaceInformation,
                                         ULONG recordBytes, ULONG settingsOffset)
{
    InterfaceEntry* entry = MakeEntry(interfaceInformation, recordBytes);
    if (entry == nullptr) {
        return nullptr;
    }
    entry->settingsOffset = settingsOffset;
    SpinLockGuard guard(&entryLock);
    LinkLocked(entry);
    return entry;
}

VOID InterfaceTable::Clear()
{
    SpinLockGuard guard(&entryLock);
    while (InterfaceEntry* entry = entries.RemoveHead()) {
        entryOfNumber[entry->info.InterfaceNumber] = nullptr;
        delete entry;
    }
    numbersRepeated = false;
    generation++;
}
