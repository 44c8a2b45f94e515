// The bus device's USB access layer against a device built from the input:
// descriptor requests, the configuration store and every search over it, the
// interface table's selections, copies and deconfiguration. Verifier on; a
// finding, a search result outside the bytes held or anything left over at
// the end stops the run.
#include "fuzz_device_input.h"

#include "framework/usb_device_link.h"
#include "usb/config_descriptor_buffer.h"
#include "usb/descriptor_walk.h"
#include "usb/interface_table.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using fuzzinput::Fail;
using simusb::RequestKind;

// Handed to every request sent through the link below, so a device that never answers costs a
// limited wait instead of hanging the run.
constexpr ULONG kTimeoutMs = 2500;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid from one input to the next.
const fuzzinput::DecodeRules& Rules()
{
    // Every request here has a time-out, so any of them may be left hanging.
    static const fuzzinput::DecodeRules rules{
        {RequestKind::Descriptor, RequestKind::SelectConfiguration, RequestKind::SelectInterface},
        {RequestKind::Descriptor, RequestKind::SelectConfiguration, RequestKind::SelectInterface},
    };
    return rules;
}

// A search result must be a whole descriptor of its type inside the buffer.
void CheckFound(const ConfigDescriptorBuffer& buffer, const UCHAR* found, UCHAR type,
                const char* search)
{
    // The bounds are tested first, so IsReadableAs never looks at memory through a pointer that
    // lies outside the buffer.
    if (found < buffer.data || found >= buffer.end ||
        !DescriptorWalk::IsReadableAs(found, buffer.end, type)) {
        Fail(std::string(search) + " returned a descriptor that is not whole inside the buffer");
    }
}

// Runs FindNext to exhaustion for each value in the list, whether or not the configuration holds
// such a descriptor; finding none is a valid result.
void WalkEveryType(const ConfigDescriptorBuffer& buffer)
{
    const UCHAR types[] = {USB_CONFIGURATION_DESCRIPTOR_TYPE, USB_INTERFACE_DESCRIPTOR_TYPE,
                           USB_ENDPOINT_DESCRIPTOR_TYPE, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
                           0x21, 0x24, 0x25, 0x00, 0xFF};
    for (UCHAR type : types) {
        // Counts the hits for one type. A 32-byte buffer allows 16, and the 17th fails, so a
        // search that keeps returning the same descriptor ends in a report and not in an endless
        // loop.
        ULONG steps = 0;
        for (PUCHAR found = buffer.FindNext(nullptr, type); found != nullptr;
             found = buffer.FindNext(found, type)) {
            CheckFound(buffer, found, type, "FindNext");
            // Each step moves at least two bytes forward.
            if (++steps > buffer.length / 2) {
                Fail("FindNext does not move forward");
            }
        }
    }
}

// Every interface descriptor, stepping through with all keys any; each one
// also found again by its own keys, and never by keys outside a byte.
std::vector<PUSB_INTERFACE_DESCRIPTOR> EveryInterface(const ConfigDescriptorBuffer& buffer)
{
    // These pointers lead into the buffer and own nothing. They are valid only while the buffer
    // keeps its data, which in Run is until the end of the loop pass.
    std::vector<PUSB_INTERFACE_DESCRIPTOR> found;
    const LONG any = ConfigDescriptorBuffer::Any;
    // FindNext is handed the last hit itself, but here the start is moved past the interface by
    // its own bLength. That read is sound because CheckFound has already shown the descriptor to
    // be whole.
    for (PUSB_INTERFACE_DESCRIPTOR interface = buffer.FindInterface(nullptr, any, any, any, any, any);
         interface != nullptr;
         interface = buffer.FindInterface(reinterpret_cast<PUCHAR>(interface) + interface->bLength,
                                          any, any, any, any, any)) {
        CheckFound(buffer, reinterpret_cast<const UCHAR*>(interface), USB_INTERFACE_DESCRIPTOR_TYPE,
                   "FindInterface");
        // An interface descriptor takes 9 bytes. The size is tested before the push, so with 32
        // bytes the quotient is 3 and the fifth hit fails, which also keeps the vector from
        // growing without end.
        if (found.size() > buffer.length / 9) {
            Fail("FindInterface does not move forward");
        }
        found.push_back(interface);
    }
    for (PUSB_INTERFACE_DESCRIPTOR interface : found) {
        // Two descriptors may carry the same five keys, and the search from the start then returns
        // the earlier one. A result before the interface is therefore accepted; null or a later
        // one means that it was skipped.
        PUSB_INTERFACE_DESCRIPTOR again = buffer.FindInterface(
            nullptr, interface->bInterfaceNumber, interface->bAlternateSetting,
            interface->bInterfaceClass, interface->bInterfaceSubClass, interface->bInterfaceProtocol);
        if (again == nullptr || again > interface) {
            Fail("FindInterface by an interface's own keys misses it");
        }
        // Keys that would match if they were cut down to a byte: interface 1 is asked for as 257,
        // which truncates to 1, and -2 truncates to 254.
        if (buffer.FindInterface(nullptr, LONG(interface->bInterfaceNumber) + 256, any, any, any,
                                 any) != nullptr ||
            buffer.FindInterface(nullptr, any, -2, any, any, any) != nullptr) {
            Fail("FindInterface matched a key outside 0..255");
        }
    }
    return found;
}

// CopyEntry into records of exactly the room given, so that any write past
// the room is an overrun the sanitizer sees.
void CopyEveryWay(InterfaceTable& table, UCHAR number)
{
    // The size of a record without pipes; each pipe adds one USBD_PIPE_INFORMATION to it.
    const ULONG header = ULONG(offsetof(USBD_INTERFACE_INFORMATION, Pipes));
    // Sizes on both sides of each limit: nothing, one byte short of the header, the bare header,
    // one byte short of a pipe, then room for one, four and forty pipes.
    const ULONG rooms[] = {0, header - 1, header, header + sizeof(USBD_PIPE_INFORMATION) - 1,
                           header + sizeof(USBD_PIPE_INFORMATION),
                           header + 4 * sizeof(USBD_PIPE_INFORMATION),
                           header + 40 * sizeof(USBD_PIPE_INFORMATION)};
    for (ULONG room : rooms) {
        // Room 0 still gets a one-byte block, so that CopyEntry has a real pointer, but it is told
        // 0. The bytes are not initialised, so the fields are read only after a success.
        std::unique_ptr<uint8_t[]> record(new uint8_t[room == 0 ? 1 : room]);
        auto interface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record.get());
        NTSTATUS status = table.CopyEntry(number, interface, room);
        if (status == STATUS_SUCCESS) {
            // The header test has to come first, since NumberOfPipes may be read only if the
            // header fits. The division drops a partial pipe: one byte short of a pipe gives 0, so
            // only an entry without pipes may succeed there.
            if (room < header ||
                (room - header) / sizeof(USBD_PIPE_INFORMATION) < interface->NumberOfPipes) {
                Fail("CopyEntry succeeded into a record too small for its pipes");
            }
            if (interface->InterfaceNumber != number) {
                Fail("CopyEntry copied another interface");
            }
        } else if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_NOT_FOUND) {
            Fail("CopyEntry returned an unexpected status");
        }
    }
}

// Counts the pipes by walking them with both keys at -1 and compares the count with the record's
// own. It runs after the configuration is selected and again after each interface selection,
// including those that failed.
void CheckTableMatchesPipes(InterfaceTable& table)
{
    for (InterfaceEntry* entry = table.entries.Next(nullptr); entry != nullptr;
         entry = table.entries.Next(entry)) {
        ULONG pipes = 0;
        for (PipeEntry* pipe = entry->FindPipe(nullptr, -1, -1); pipe != nullptr;
             pipe = entry->FindPipe(pipe, -1, -1)) {
            pipes++;
        }
        if (pipes != entry->info.NumberOfPipes) {
            Fail("an interface entry holds another number of pipes than it says");
        }
    }
}

void SelectEverything(UsbDeviceLink& link, const ConfigDescriptorBuffer& buffer,
                      const std::vector<PUSB_INTERFACE_DESCRIPTOR>& found, bool sendDeconfigure)
{
    // Each configuration gets a new table, so it starts without entries and without a selected
    // configuration. It only borrows the link, which belongs to the caller and outlives it.
    InterfaceTable table;
    table.deviceLink = &link;
    // Before a configuration is selected, nothing can be.
    if (!found.empty() &&
        table.SelectInterface(buffer, found.front()->bInterfaceNumber,
                              found.front()->bAlternateSetting, 4096, kTimeoutMs) != STATUS_UNSUCCESSFUL) {
        Fail("SelectInterface without a configuration did not fail as unconfigured");
    }
    NTSTATUS status = table.SelectConfiguration(buffer, 4096, kTimeoutMs);
    // A failure is an accepted outcome, because the input can leave the device's requests hanging.
    // What counts is that no half-built entries remain.
    if (status != STATUS_SUCCESS) {
        if (table.entries.Next(nullptr) != nullptr) {
            Fail("a failed SelectConfiguration left entries");
        }
        return;
    }
    CheckTableMatchesPipes(table);
    // The list is in descriptor order and includes alternate settings, so the same interface may
    // be selected several times, for example 2 with setting 0 and then 2 with setting 1.
    for (PUSB_INTERFACE_DESCRIPTOR interface : found) {
        // Copies of the fields: a failed selection frees nothing of the
        // buffer, but the loop must not depend on that.
        UCHAR number = interface->bInterfaceNumber;
        UCHAR alternate = interface->bAlternateSetting;
        status = table.SelectInterface(buffer, number, alternate, 4096, kTimeoutMs);
        // Starts at 0xFF so that a lookup which returns true without writing the setting shows up
        // as a mismatch, unless the alternate setting is itself 255.
        UCHAR current = 0xFF;
        bool hasEntry = table.CurrentAlternateSetting(number, &current);
        if (status == STATUS_SUCCESS && (!hasEntry || current != alternate)) {
            Fail("a successful SelectInterface left no entry of the alternate setting");
        }
        CopyEveryWay(table, number);
        CheckTableMatchesPipes(table);
    }
    (void)table.FindEntry(InterfaceTable::AnyInterface, InterfaceTable::AnyClass,
                          InterfaceTable::AnyClass, InterfaceTable::AnyClass);
    (void)table.Deconfigure(sendDeconfigure, kTimeoutMs);
    // Must hold whether or not the request was to be sent and whatever status Deconfigure
    // returned, which is why that status is dropped above.
    if (table.entries.Next(nullptr) != nullptr || table.configurationValue != 0) {
        Fail("Deconfigure left the table configured");
    }
}

void ReadStrings(UsbDeviceLink& link, const USB_DEVICE_DESCRIPTOR& device)
{
    // String index 0 is the list of supported languages in USB. Run calls this even when the
    // device descriptor could not be read; if that left it zeroed, all three indexes are 0.
    const UCHAR indexes[] = {0, device.iProduct, device.iSerialNumber};
    const USHORT languages[] = {0, 0x0407};
    for (UCHAR index : indexes) {
        for (USHORT language : languages) {
            // As discovery reads them: a zeroed buffer, two bytes kept back.
            UCHAR buffer[256] = {};
            ULONG transferred = 0;
            NTSTATUS status = link.GetStringDescriptor(index, language, buffer, 254, &transferred,
                                                       kTimeoutMs);
            if (NT_SUCCESS(status) && transferred > 254) {
                Fail("a string read reports more bytes than its buffer holds");
            }
            // Checked after failed reads too, since a request that ends in an error may still have
            // written to the buffer.
            if (buffer[254] != 0 || buffer[255] != 0) {
                Fail("a string read wrote past the length it was given");
            }
        }
    }
}

// Takes one simulated device through the whole access layer: device descriptor, strings, then each
// configuration with its searches and selections. The device is declared before the link that
// points to it, so it is destroyed after it.
void Run(const fuzzinput::DeviceInput& input, bool sendDeconfigure)
{
    simusb::CompositeDevice device(input.descriptors);
    fuzzinput::Apply(input, device);
    UsbDeviceLink link;
    link.target = device.Pdo();
    link.pdo = device.Pdo();

    USB_DEVICE_DESCRIPTOR descriptor = {};
    NTSTATUS status = link.GetDeviceDescriptor(&descriptor, kTimeoutMs);
    ReadStrings(link, descriptor);

    // Every configuration the device claims, and one past them.
    ULONG count = NT_SUCCESS(status) ? descriptor.bNumConfigurations : 1;
    // Limits the work for one input. A claim of 200 configurations gives indexes 0 to 4, a claim
    // of 1 gives 0 and 1, and a claim of 0 still tries index 0.
    if (count > 4) {
        count = 4;
    }
    for (ULONG index = 0; index <= count; index++) {
        // New in each pass, so data found after a failed Fetch cannot come from the configuration
        // before.
        ConfigDescriptorBuffer buffer;
        buffer.deviceLink = &link;
        status = buffer.Fetch(UCHAR(index), kTimeoutMs);
        if (!NT_SUCCESS(status)) {
            if (buffer.data != nullptr || buffer.length != 0) {
                Fail("a failed Fetch left data");
            }
            continue;
        }
        // Checked before any search, because CheckFound and the step limits measure against data,
        // end and length.
        if (buffer.data == nullptr || buffer.length > ConfigDescriptorBuffer::MaximumTotalLength ||
            buffer.length < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            buffer.end != buffer.data + buffer.length) {
            Fail("Fetch succeeded with an inconsistent buffer");
        }
        WalkEveryType(buffer);
        std::vector<PUSB_INTERFACE_DESCRIPTOR> found = EveryInterface(buffer);
        SelectEverything(link, buffer, found, sendDeconfigure);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::BootMachine();
    {
        // The input and everything Run creates are gone when this inner block ends, before the
        // check for leftovers.
        fuzzinput::DeviceInput input = fuzzinput::Decode(data, size, Rules());
        // The parity of the input's size picks the variant without using up a byte: 10 bytes send
        // the deconfigure request, 11 do not.
        Run(input, size % 2 == 0);
    }
    fuzzinput::CheckCleanAndShutdown();
    return 0;
}
