// The interfaces and pipes of the configuration selected on the real device:
// the one place that knows every interface's current alternate setting and
// the handles that I/O on its pipes needs.
#pragma once

#include "kernel.h"

#include "framework/intrusive_list.h"

class UsbDeviceLink;
struct ConfigDescriptorBuffer;

// The size arithmetic of USBD_INTERFACE_INFORMATION records, shared by the
// table and the children's URB filter. IRQL: any.
namespace InterfaceRecord {
constexpr ULONG HeaderSize = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG PipeSize = sizeof(USBD_PIPE_INFORMATION);
// Bytes of a record with `pipes` pipes (at most 255: a setting's endpoints).
constexpr ULONG Size(ULONG pipes)
{
    return HeaderSize + pipes * PipeSize;
}
// Pipes that `bytes` of record have room for; 0 when the header does not fit.
constexpr ULONG PipesIn(ULONG bytes)
{
    return bytes < HeaderSize ? 0 : (bytes - HeaderSize) / PipeSize;
}
}  // namespace InterfaceRecord

// One pipe of a selected interface, as the USB stack returned it.
struct PipeEntry {
    // NonPagedPool, "USBC", zero-filled; null on failure. IRQL: <= DISPATCH_LEVEL.
    static void* operator new(size_t byteSize) noexcept;
    static void operator delete(void* block) noexcept;

    // In no list. IRQL: any.
    PipeEntry() { IntrusiveList::InitializeLink(&listLink); }

    LIST_ENTRY listLink;  // first: the pipe list has link offset 0
    USBD_PIPE_INFORMATION info;
};

// One selected interface. Holds exactly info.NumberOfPipes pipe entries.
struct InterfaceEntry {
    // As PipeEntry's. IRQL: <= DISPATCH_LEVEL.
    static void* operator new(size_t byteSize) noexcept;
    static void operator delete(void* block) noexcept;

    // In no list, no pipes. IRQL: any.
    InterfaceEntry() : settingsOffset(0) { IntrusiveList::InitializeLink(&listLink); }
    // Frees every pipe entry. IRQL: <= DISPATCH_LEVEL.
    ~InterfaceEntry();
    InterfaceEntry(const InterfaceEntry&) = delete;
    InterfaceEntry& operator=(const InterfaceEntry&) = delete;

    // The pipe after `after` (null: the first) whose direction (0x80 IN, 0
    // OUT) and type equal the keys that are not -1; null when none is left.
    // Takes no lock: the caller keeps the entry alive. IRQL: <= DISPATCH_LEVEL.
    PipeEntry* FindPipe(PipeEntry* after, LONG direction, LONG pipeType) const;

    LIST_ENTRY listLink;  // first: the table's list has link offset 0
    // Length through NumberOfPipes as the USB stack filled them in; the
    // built-in first pipe slot is unused (the pipes are in `pipes`).
    USBD_INTERFACE_INFORMATION info;
    IntrusiveListOf<PipeEntry> pipes;
    // Where a search for one of the interface's settings begins in the
    // selected configuration: the offset of the interface's first interface
    // descriptor, whatever its alternate setting (0: the configuration's
    // start), so that the first match is the configuration's first.
    ULONG settingsOffset;
};

// Plain structure embedded in the bus device.
//
// Locks: entryLock guards the structure of `entries` (searching, appending,
// unlinking, freeing), entryOfNumber, numbersRepeated and generation;
// configurationHandle and
// configurationValue are written under it (on the bus device's Plug and Play
// paths) and read under it by SelectInterface. It is taken alone, never
// while a URB is outstanding.
struct InterfaceTable {
    // Wildcards of FindEntry.
    static constexpr UCHAR AnyInterface = 0xFF;
    static constexpr USHORT AnyClass = 0xFFFF;
    // SelectInterface for a caller that copies no pipes back.
    static constexpr ULONG AnyPipeCount = 0xFFFFFFFF;

    // Unconfigured and empty. IRQL: any.
    InterfaceTable();
    // Clear. IRQL: <= DISPATCH_LEVEL.
    ~InterfaceTable();
    InterfaceTable(const InterfaceTable&) = delete;
    InterfaceTable& operator=(const InterfaceTable&) = delete;

    // Selects the configuration held in `configuration` on the device, every
    // pipe with `maximumTransferSize`, and enters each of its bNumInterfaces
    // interfaces at alternate setting 0. Called on an empty table. On failure
    // the table is cleared: STATUS_NO_MEMORY, STATUS_UNSUCCESSFUL when the
    // configuration does not hold exactly bNumInterfaces distinct interfaces
    // with an alternate setting 0 (nothing is sent), or the URB's status.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS SelectConfiguration(const ConfigDescriptorBuffer& configuration,
                                 ULONG maximumTransferSize, ULONG timeoutMs);

    // Forgets every interface and pipe and sets configurationValue to 0;
    // with `send`, first puts the device into the unconfigured state.
    // Returns that request's status, or STATUS_SUCCESS when nothing was sent.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS Deconfigure(bool send, ULONG timeoutMs);

    // Changes whenever the table is cleared or a configuration is selected:
    // a request that began under one value must not act on the table of
    // another. IRQL: <= DISPATCH_LEVEL.
    ULONG Generation();

    // Selects `alternateSetting` of interface `interfaceNumber` of the
    // selected configuration, every pipe with `maximumTransferSize`, and once
    // the device has done so replaces the interface's entry under entryLock.
    // `configuration` is the table's own configuration, walked only while it
    // is selected. Refused with nothing sent: STATUS_UNSUCCESSFUL without a
    // selected configuration or when the table's generation is no longer
    // `generation`; STATUS_INVALID_PARAMETER for an interface or alternate
    // setting that `configuration` lacks or an interface without entry;
    // STATUS_BUFFER_TOO_SMALL when the setting has more pipes than
    // `recordPipes`. Failed with the old entry kept (the device stays at its
    // setting): STATUS_NO_MEMORY for the URB, the URB's status. After the
    // device's success: STATUS_NO_MEMORY for the new entry (the interface
    // then has none: the old handles are gone), STATUS_UNSUCCESSFUL when the
    // table was cleared or selected anew meanwhile (nothing is added).
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS SelectInterface(const ConfigDescriptorBuffer& configuration, UCHAR interfaceNumber,
                             UCHAR alternateSetting, ULONG maximumTransferSize, ULONG timeoutMs,
                             ULONG recordPipes, ULONG generation);
    // The same for a caller that copies nothing back, under the current
    // generation. IRQL: PASSIVE_LEVEL.
    NTSTATUS SelectInterface(const ConfigDescriptorBuffer& configuration, UCHAR interfaceNumber,
                             UCHAR alternateSetting, ULONG maximumTransferSize, ULONG timeoutMs)
    {
        return SelectInterface(configuration, interfaceNumber, alternateSetting, maximumTransferSize, timeoutMs,
                               AnyPipeCount, Generation());
    }

    // The first entry whose number, class, subclass and protocol equal the
    // keys that are not wildcards; null when none. The entry stays in the
    // table and may be freed by a concurrent selection or deconfiguration as
    // soon as the lock is dropped: callers that cannot exclude those read the
    // entry with CopyEntry or CurrentAlternateSetting instead.
    // IRQL: <= DISPATCH_LEVEL.
    InterfaceEntry* FindEntry(UCHAR interfaceNumber, USHORT interfaceClass, USHORT interfaceSubClass,
                              USHORT interfaceProtocol);

    // Copies the entry of `interfaceNumber` into `record` while the entry
    // cannot be freed: its fields Length through NumberOfPipes, then each pipe
    // as a whole USBD_PIPE_INFORMATION into record->Pipes. `recordRoom` is the
    // number of bytes available at `record`. STATUS_NOT_FOUND without entry;
    // STATUS_BUFFER_TOO_SMALL, with nothing written, when the pipes do not
    // fit. IRQL: <= DISPATCH_LEVEL.
    NTSTATUS CopyEntry(UCHAR interfaceNumber, PUSBD_INTERFACE_INFORMATION record, ULONG recordRoom);

    // The alternate setting currently selected for `interfaceNumber`; false
    // when the interface has no entry. IRQL: <= DISPATCH_LEVEL.
    bool CurrentAlternateSetting(UCHAR interfaceNumber, PUCHAR alternateSetting);

    // Makes an entry from interface information as the USB stack returned it
    // in a record of `recordBytes` that the driver allocated, with its
    // settings at `settingsOffset` of the configuration, and appends it; null
    // when memory runs out (nothing is appended). IRQL: <= DISPATCH_LEVEL.
    InterfaceEntry* AddEntry(const USBD_INTERFACE_INFORMATION* interfaceInformation, ULONG recordBytes,
                             ULONG settingsOffset = 0);

    // Frees every entry and moves the generation on. IRQL: <= DISPATCH_LEVEL.
    VOID Clear();

    // The link selection URBs are submitted through; not owned.
    UsbDeviceLink* deviceLink;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    // bConfigurationValue of the selected configuration; 0: none selected.
    UCHAR configurationValue;
    IntrusiveListOf<InterfaceEntry> entries;
    KSPIN_LOCK entryLock;
    // See Generation; guarded by entryLock.
    ULONG generation;
    // The first entry of each interface number in `entries`, or null, found
    // without a walk. A stack below that answered one number for two
    // interfaces sets numbersRepeated until the table is cleared: searches
    // then walk `entries`, whose first match is the one that counts.
    // Guarded by entryLock.
    InterfaceEntry* entryOfNumber[256];
    bool numbersRepeated;

private:
    // The entry for interface information in a record of `recordBytes`, in
    // no list: its pipes bounded by the record's Length and by `recordBytes`,
    // whatever NumberOfPipes claims. Null without memory.
    // IRQL: <= DISPATCH_LEVEL.
    static InterfaceEntry* MakeEntry(const USBD_INTERFACE_INFORMATION* interfaceInformation,
                                     ULONG recordBytes);
    // The entry of `interfaceNumber`; caller holds entryLock.
    InterfaceEntry* FindEntryLocked(UCHAR interfaceNumber, USHORT interfaceClass,
                                    USHORT interfaceSubClass, USHORT interfaceProtocol);
    // The entry whose number is exactly `interfaceNumber`: a device may
    // number an interface 0xFF, which must not act as the wildcard when one
    // interface is selected, copied or asked for. Caller holds entryLock.
    // IRQL: <= DISPATCH_LEVEL.
    InterfaceEntry* EntryOfLocked(UCHAR interfaceNumber);
    // Appends `entry` to `entries` and enters it in entryOfNumber; takes it
    // out of both. Caller holds entryLock. IRQL: <= DISPATCH_LEVEL.
    VOID LinkLocked(InterfaceEntry* entry);
    VOID UnlinkLocked(InterfaceEntry* entry);
};
