// Selecting configurations and interfaces on the device, and what the table
// keeps of them, on success and on each kind of failure.
#include "lower_filter.h"
#include "usb_fixture.h"

#include "usb/config_descriptor_buffer.h"
#include "usb/interface_table.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace usbtest {
namespace {

// Completion routine of a lower filter: the selection's last interface
// record comes back claiming two pipes more than it has room for.
NTSTATUS NTAPI InflateLastRecord(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        return STATUS_SUCCESS;
    }
    PUSBD_INTERFACE_INFORMATION record = &urb->UrbSelectInterface.Interface;
    if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
        record = &urb->UrbSelectConfiguration.Interface;
        auto end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
        while (record->Length != 0 && reinterpret_cast<PUCHAR>(record) + record->Length < end) {
            record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(record) + record->Length);
        }
    }
    record->Length = USHORT(record->Length + 2 * sizeof(USBD_PIPE_INFORMATION));
    record->NumberOfPipes += 2;
    return STATUS_SUCCESS;
}

class InterfaceTableTest : public UsbLinkTest {
protected:
    void TearDown() override
    {
        table.Clear();
        configuration.Release();
        UsbLinkTest::TearDown();
    }

    // Serves `bytes` and fetches it into `configuration`.
    void Use(const Bytes& bytes)
    {
        table.Clear();
        configuration.Release();
        Serve(DeviceDescriptor(), {bytes});
        configuration.deviceLink = link.get();
        table.deviceLink = link.get();
        ASSERT_EQ(configuration.Fetch(0, 2500), STATUS_SUCCESS);
        device->TakeRecords();
    }

    std::vector<UCHAR> EntryNumbers()
    {
        std::vector<UCHAR> numbers;
        for (InterfaceEntry* e = table.entries.Next(nullptr); e != nullptr; e = table.entries.Next(e)) {
            numbers.push_back(e->info.InterfaceNumber);
        }
        return numbers;
    }

    size_t PipeCount(UCHAR number)
    {
        InterfaceEntry* entry = table.FindEntry(number, InterfaceTable::AnyClass,
                                                InterfaceTable::AnyClass, InterfaceTable::AnyClass);
        size_t pipes = 0;
        for (PipeEntry* p = entry ? entry->FindPipe(nullptr, -1, -1) : nullptr; p != nullptr;
             p = entry->FindPipe(p, -1, -1)) {
            pipes++;
        }
        return pipes;
    }

    ConfigDescriptorBuffer configuration;
    InterfaceTable table;
};

TEST_F(InterfaceTableTest, SelectsNonContiguousInterfacesAtAlternateSettingZero)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 65536, 0), STATUS_SUCCESS);
    EXPECT_EQ(table.configurationValue, 1);
    EXPECT_EQ(table.configurationHandle, device->ConfigurationHandle());
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2, 3}));
    EXPECT_EQ(PipeCount(0), 1u);
    EXPECT_EQ(PipeCount(2), 1u);  // alternate setting 0 of interface 2
    EXPECT_EQ(PipeCount(3), 2u);
    for (UCHAR number : {0, 2, 3}) {
        UCHAR alternate = 0xFF;
        ASSERT_TRUE(table.CurrentAlternateSetting(number, &alternate));
        EXPECT_EQ(alternate, 0);
    }

    // Every pipe carries the driver's transfer size, not the library's default.
    auto selections = RecordsOf(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(selections.size(), 1u);
    ASSERT_EQ(selections[0].maximumTransferSizes.size(), 4u);
    for (ULONG size : selections[0].maximumTransferSizes) {
        EXPECT_EQ(size, 65536u);
    }
    InterfaceEntry* entry = table.FindEntry(3, InterfaceTable::AnyClass, InterfaceTable::AnyClass,
                                            InterfaceTable::AnyClass);
    ASSERT_NE(entry, nullptr);
    PipeEntry* in = entry->FindPipe(nullptr, 0x80, UsbdPipeTypeBulk);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->info.EndpointAddress, 0x84);
    PipeEntry* out = entry->FindPipe(nullptr, 0, -1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->info.EndpointAddress, 0x04);
    EXPECT_EQ(entry->FindPipe(out, 0, -1), nullptr);
}

// However the device orders its interfaces, the selection lists them by
// number, each with its first alternate setting 0.
TEST_F(InterfaceTableTest, SelectsInterfacesInNumberOrderWhateverOrderTheyAreDescribedIn)
{
    const std::vector<Interface> gapped = GappedInterfaces();
    // The descriptors of each number, in the order of GappedInterfaces.
    auto described = [&gapped](std::initializer_list<uint8_t> order) {
        std::vector<Interface> interfaces;
        for (uint8_t number : order) {
            for (const Interface& interface : gapped) {
                if (interface.number == number) {
                    interfaces.push_back(interface);
                }
            }
        }
        return interfaces;
    };
    const std::initializer_list<uint8_t> orders[] = {{0, 2, 3}, {3, 2, 0}, {2, 3, 0}, {3, 0, 2}, {2, 0, 3}};
    for (const auto& order : orders) {
        std::vector<Interface> interfaces = described(order);
        // A repeat of interface 3 at alternate setting 0, with another
        // endpoint count: the first description counts.
        interfaces.push_back({3, 0, 0x0A, 0, 0, {{0x85, 2}}});
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>(order.begin(), order.end())));
        Use(Configuration(1, interfaces));
        ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
        EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2, 3}));
        EXPECT_EQ(PipeCount(0), 1u);
        EXPECT_EQ(PipeCount(2), 1u);
        EXPECT_EQ(PipeCount(3), 2u);
        ASSERT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), STATUS_SUCCESS);
        EXPECT_EQ(PipeCount(2), 2u);
    }
}

// A setting is the configuration's first description of it, even when it
// comes before the interface's alternate setting 0.
TEST_F(InterfaceTableTest, SelectInterfaceTakesTheFirstDescriptionOfASetting)
{
    Use(Configuration(1, {
                             {2, 1, 0x02, 0x02, 0x01, {{0x83, 2}, {0x03, 2}}},
                             {0, 0, 0x03, 0, 0, {{0x81, 3, 8}}},
                             {2, 0, 0x02, 0x02, 0x01, {{0x82, 3, 16}}},
                             {2, 1, 0x02, 0x02, 0x01, {{0x84, 2}, {0x04, 2}, {0x85, 2}}},
                             {0, 1, 0x03, 0, 0, {}},
                             {0, 1, 0x03, 0, 0, {{0x86, 3, 8}}},
                         }));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2}));
    ASSERT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), STATUS_SUCCESS);
    ASSERT_EQ(table.SelectInterface(configuration, 0, 1, 4096, 2500), STATUS_SUCCESS);
    ASSERT_EQ(table.SelectInterface(configuration, 2, 0, 4096, 2500), STATUS_SUCCESS);
    auto selections = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(selections.size(), 3u);
    EXPECT_EQ(selections[0].headerLength,
              FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION));
    EXPECT_EQ(selections[1].headerLength, FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes));
    EXPECT_EQ(selections[2].headerLength,
              FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes) + 1 * sizeof(USBD_PIPE_INFORMATION));
}

TEST_F(InterfaceTableTest, WrongInterfaceCountFailsBeforeAnythingIsSent)
{
    for (int declared : {2, 4}) {
        SCOPED_TRACE(declared);
        Use(Configuration(1, GappedInterfaces(), declared));
        EXPECT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(device->Records().empty());
        EXPECT_TRUE(table.entries.IsEmpty());
        EXPECT_EQ(table.configurationValue, 0);
    }
}

TEST_F(InterfaceTableTest, FailedSelectionClearsTheTable)
{
    struct Case {
        const char* name;
        simusb::Fault fault;
        NTSTATUS expected;
    };
    for (const Case& c : {Case{"device fails", simusb::Fault::Fail(STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL},
                          Case{"never answers", simusb::Fault::NeverComplete(), STATUS_IO_TIMEOUT}}) {
        SCOPED_TRACE(c.name);
        Use(Configuration(1, GappedInterfaces()));
        device->SetFault(simusb::RequestKind::SelectConfiguration, c.fault);
        EXPECT_EQ(table.SelectConfiguration(configuration, 4096, 2500), c.expected);
        EXPECT_TRUE(table.entries.IsEmpty());
        EXPECT_EQ(table.configurationValue, 0);
    }
}

TEST_F(InterfaceTableTest, NoMemoryForAnEntryClearsTheTable)
{
    Use(Configuration(1, GappedInterfaces()));
    // The list, the library's URB, then an entry and a pipe per interface:
    // the second interface's pipe fails.
    sim::FailNth(sim::Fault::PoolAllocation, 6);
    EXPECT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_NO_MEMORY);
    EXPECT_TRUE(table.entries.IsEmpty());
}

TEST_F(InterfaceTableTest, SelectInterfaceReplacesTheEntryAtTheTail)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    ASSERT_EQ(table.SelectInterface(configuration, 2, 1, 8192, 2500), STATUS_SUCCESS);
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 3, 2}));
    EXPECT_EQ(PipeCount(2), 2u);
    UCHAR alternate = 0;
    ASSERT_TRUE(table.CurrentAlternateSetting(2, &alternate));
    EXPECT_EQ(alternate, 1);
    EXPECT_EQ(device->AlternateSetting(2), std::optional<uint8_t>(1));

    auto selections = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0].headerLength,
              FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION));
    EXPECT_EQ(selections[0].maximumTransferSizes, (std::vector<ULONG>{8192, 8192}));
}

TEST_F(InterfaceTableTest, AlternateSettingWithoutEndpointsSendsTheBareUrb)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    ASSERT_EQ(table.SelectInterface(configuration, 3, 1, 4096, 2500), STATUS_SUCCESS);
    auto selections = RecordsOf(URB_FUNCTION_SELECT_INTERFACE);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0].headerLength, FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes));
#if defined(__i386__)
    EXPECT_EQ(selections[0].headerLength, 36);
#endif
    EXPECT_EQ(PipeCount(3), 0u);
    ASSERT_NE(table.FindEntry(3, InterfaceTable::AnyClass, InterfaceTable::AnyClass, InterfaceTable::AnyClass),
              nullptr);
}

TEST_F(InterfaceTableTest, SelectInterfaceFailuresLeaveTheTableAsTheyShould)
{
    Use(Configuration(1, GappedInterfaces()));
    // Nothing selected yet.
    EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), STATUS_UNSUCCESSFUL);

    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    // An alternate setting the configuration lacks: the old entry stays.
    EXPECT_EQ(table.SelectInterface(configuration, 2, 7, 4096, 2500), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2, 3}));

    // The device fails it: the device stays at its old setting, and so does
    // the table, whose entry can be selected again.
    device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2, 3}));
    EXPECT_EQ(table.SelectInterface(configuration, 2, 0, 4096, 2500), STATUS_SUCCESS);

    device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::NeverComplete());
    EXPECT_EQ(table.SelectInterface(configuration, 3, 1, 4096, 2500), STATUS_IO_TIMEOUT);
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 3, 2}));
    EXPECT_EQ(device->HeldRequests(), 0u);
}

// Whatever makes a re-selection fail before the device has changed its
// setting, the interface keeps its entry: the same setting and the pipe
// handles the device still knows. Only when the device changed its setting
// and the new entry cannot be kept does the table forget the interface.
TEST_F(InterfaceTableTest, AFailedReselectionKeepsTheOldEntryUnlessTheDeviceChanged)
{
    enum class Failure { NoMemoryForTheUrb, DeviceStalls, DeviceSilent, NoMemoryForTheEntry };
    const struct {
        const char* name;
        Failure failure;
        NTSTATUS status;
        bool kept;
    } cases[] = {
        {"no memory for the URB", Failure::NoMemoryForTheUrb, STATUS_NO_MEMORY, true},
        {"the device stalls", Failure::DeviceStalls, STATUS_UNSUCCESSFUL, true},
        {"the device never answers", Failure::DeviceSilent, STATUS_IO_TIMEOUT, true},
        {"no memory for the new entry", Failure::NoMemoryForTheEntry, STATUS_NO_MEMORY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Use(Configuration(1, GappedInterfaces()));
        ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
        alignas(8) UCHAR before[FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + 4 * sizeof(USBD_PIPE_INFORMATION)];
        auto old = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(before);
        ASSERT_EQ(table.CopyEntry(2, old, sizeof(before)), STATUS_SUCCESS);
        switch (c.failure) {
        case Failure::NoMemoryForTheUrb:
            sim::FailNth(sim::Fault::PoolAllocation, 1);
            break;
        case Failure::DeviceStalls:
            device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
            break;
        case Failure::DeviceSilent:
            device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::NeverComplete());
            break;
        case Failure::NoMemoryForTheEntry:
            sim::FailNth(sim::Fault::PoolAllocation, 2);
            break;
        }
        EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), c.status);
        sim::ClearFaults();
        EXPECT_EQ(device->AlternateSetting(2), std::optional<uint8_t>(c.kept ? 0 : 1));
        if (!c.kept) {
            EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 3}));
            continue;
        }
        EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2, 3}));
        alignas(8) UCHAR after[sizeof(before)];
        auto kept = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(after);
        ASSERT_EQ(table.CopyEntry(2, kept, sizeof(after)), STATUS_SUCCESS);
        EXPECT_EQ(kept->AlternateSetting, old->AlternateSetting);
        EXPECT_EQ(kept->InterfaceHandle, old->InterfaceHandle);
        ASSERT_EQ(kept->NumberOfPipes, 1u);
        EXPECT_EQ(kept->Pipes[0].EndpointAddress, old->Pipes[0].EndpointAddress);
        EXPECT_EQ(kept->Pipes[0].PipeHandle, old->Pipes[0].PipeHandle);
        bool known = false;
        for (const simusb::PipeState& pipe : device->Pipes()) {
            known = known || pipe.handle == kept->Pipes[0].PipeHandle;
        }
        EXPECT_TRUE(known) << "the kept handle is the device's";
        EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), STATUS_SUCCESS);
    }
}

// A selection with the device while the table is cleared adds nothing when
// it completes, though the device answers it: the next configuration
// selection then fills the table with its own entries alone.
TEST_F(InterfaceTableTest, ConcurrencyASelectionCompletingAfterTheTableWasClearedAddsNothing)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    device->SetFault(simusb::RequestKind::SelectInterface, simusb::Fault::HoldUntilReleased());
    NTSTATUS selection = STATUS_PENDING;
    sim::Thread selector([&] { selection = table.SelectInterface(configuration, 2, 1, 4096, 2500); });
    while (device->HeldRequests() == 0) {
        LARGE_INTEGER pause;
        pause.QuadPart = -10 * 1000;  // 1 ms of virtual time
        (void)KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    EXPECT_EQ(table.Deconfigure(false, 2500), STATUS_SUCCESS);
    EXPECT_EQ(device->ReleaseHeld(), 1u);
    selector.Join();
    EXPECT_EQ(selection, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device->AlternateSetting(2), std::optional<uint8_t>(1)) << "the device did answer it";
    EXPECT_TRUE(EntryNumbers().empty());

    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    EXPECT_EQ(EntryNumbers(), (std::vector<UCHAR>{0, 2, 3}));
    UCHAR alternate = 0xFF;
    ASSERT_TRUE(table.CurrentAlternateSetting(2, &alternate));
    EXPECT_EQ(alternate, 0);
}

// A caller that began its request under an earlier configuration gets it
// refused, with nothing sent, and one whose record cannot take the pipes of
// the setting asked for as well.
TEST_F(InterfaceTableTest, SelectionsRefusedBeforeAnythingIsSent)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    const ULONG earlier = table.Generation();
    EXPECT_EQ(table.Deconfigure(false, 2500), STATUS_SUCCESS);
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    EXPECT_NE(table.Generation(), earlier);
    device->TakeRecords();

    EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500, InterfaceTable::AnyPipeCount, earlier),
              STATUS_UNSUCCESSFUL);
    // Alternate setting 1 of interface 2 has two pipes.
    EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500, 1, table.Generation()),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(RecordsOf(URB_FUNCTION_SELECT_INTERFACE).empty());
    EXPECT_EQ(device->AlternateSetting(2), std::optional<uint8_t>(0));
    EXPECT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500, 2, table.Generation()), STATUS_SUCCESS);
}

// A stack below that claims more pipes, and a longer record, than the
// request it completed has room for: the entry takes only the pipes the
// driver allocated, and nothing past its URB is read.
TEST_F(InterfaceTableTest, AnEntryTakesNoMorePipesThanItsRequestHadRoomFor)
{
    for (USHORT function : {USHORT(URB_FUNCTION_SELECT_INTERFACE), USHORT(URB_FUNCTION_SELECT_CONFIGURATION)}) {
        SCOPED_TRACE(function);
        Use(Configuration(1, GappedInterfaces()));
        sim::test::LowerFilter filter(device->Pdo());
        filter.onIrp = [&filter, function](PIRP irp) -> std::optional<NTSTATUS> {
            auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
            if (urb == nullptr || urb->UrbHeader.Function != function) {
                return std::nullopt;
            }
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, InflateLastRecord, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(filter.Lower(), irp);
        };
        link->target = filter.Device();
        ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 2500), STATUS_SUCCESS);
        if (function == URB_FUNCTION_SELECT_INTERFACE) {
            ASSERT_EQ(table.SelectInterface(configuration, 2, 1, 4096, 2500), STATUS_SUCCESS);
            EXPECT_EQ(PipeCount(2), 2u);
        } else {
            // Interface 3, the last record, has two pipes at alternate setting 0.
            EXPECT_EQ(PipeCount(3), 2u);
        }
        table.Clear();
        link->target = device->Pdo();
    }
}

TEST_F(InterfaceTableTest, FindEntryKeys)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    InterfaceEntry* first = table.FindEntry(InterfaceTable::AnyInterface, InterfaceTable::AnyClass,
                                            InterfaceTable::AnyClass, InterfaceTable::AnyClass);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->info.InterfaceNumber, 0);
    InterfaceEntry* cdc = table.FindEntry(InterfaceTable::AnyInterface, 0x02, 0x02, InterfaceTable::AnyClass);
    ASSERT_NE(cdc, nullptr);
    EXPECT_EQ(cdc->info.InterfaceNumber, 2);
    // Only the low byte of a class key counts.
    EXPECT_EQ(table.FindEntry(InterfaceTable::AnyInterface, 0x10A, InterfaceTable::AnyClass,
                              InterfaceTable::AnyClass),
              table.FindEntry(3, InterfaceTable::AnyClass, InterfaceTable::AnyClass, InterfaceTable::AnyClass));
    EXPECT_EQ(table.FindEntry(1, InterfaceTable::AnyClass, InterfaceTable::AnyClass, InterfaceTable::AnyClass),
              nullptr);
}

TEST_F(InterfaceTableTest, DeconfigureWithAndWithoutTheRequest)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    device->TakeRecords();
    EXPECT_EQ(table.Deconfigure(false, 2500), STATUS_SUCCESS);
    EXPECT_TRUE(table.entries.IsEmpty());
    EXPECT_EQ(table.configurationValue, 0);
    EXPECT_TRUE(device->Records().empty());
    EXPECT_EQ(device->ConfigurationValue(), 1);

    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    device->TakeRecords();
    EXPECT_EQ(table.Deconfigure(true, 2500), STATUS_SUCCESS);
    auto requests = RecordsOf(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].configurationDescriptorNull);
    EXPECT_EQ(requests[0].headerLength, sizeof(struct _URB_SELECT_CONFIGURATION));
    EXPECT_EQ(device->ConfigurationValue(), 0);

    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    device->SetFault(simusb::RequestKind::SelectConfiguration, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(table.Deconfigure(true, 2500), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(table.entries.IsEmpty());
    EXPECT_EQ(table.configurationValue, 0);
}

TEST_F(InterfaceTableTest, CopyEntryRefusesARecordTooSmallForThePipes)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    alignas(8) UCHAR record[FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION)];
    std::memset(record, 0xCC, sizeof(record));
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    EXPECT_EQ(table.CopyEntry(3, info, sizeof(record) - 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(record[0], 0xCC);
    ASSERT_EQ(table.CopyEntry(3, info, sizeof(record)), STATUS_SUCCESS);
    EXPECT_EQ(info->InterfaceNumber, 3);
    EXPECT_EQ(info->NumberOfPipes, 2u);
    EXPECT_EQ(info->Pipes[1].EndpointAddress, 0x04);
    EXPECT_EQ(table.CopyEntry(1, info, sizeof(record)), STATUS_NOT_FOUND);
}

// Readers copy an entry while another thread keeps re-selecting the
// interface, which frees and replaces that entry each time. The selector
// starts each round only once every reader has finished two copies since the
// last reselection ended, so that copies and reselections interleave whatever
// the scheduling: the second of those copies began after the reselection
// ended, and must find the entry. A reader done for the round yields, so that
// on a shared core the selector gets its turn. The handshake is relaxed on purpose: it orders
// nothing for ThreadSanitizer, which must see the table's own lock do that.
TEST_F(InterfaceTableTest, ConcurrencyCopyEntryWhileTheInterfaceIsReselected)
{
    Use(Configuration(1, GappedInterfaces()));
    ASSERT_EQ(table.SelectConfiguration(configuration, 4096, 0), STATUS_SUCCESS);
    constexpr int kRounds = 200;
    constexpr int kReaders = 2;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<int> calls[kReaders] = {};   // CopyEntry calls finished, whatever their status
    std::atomic<int> copies[kReaders] = {};  // of them, the ones that found the entry
    std::atomic<int> inconsistent{0};
    std::atomic<int> rounds{0};  // reselections begun

    {
        sim::Thread selector([&] {
            go.store(true, std::memory_order_relaxed);
            for (int round = 0; round < kRounds; round++) {
                for (std::atomic<int>& readerCalls : calls) {
                    int seen = readerCalls.load(std::memory_order_relaxed);
                    while (readerCalls.load(std::memory_order_relaxed) < seen + 2) {
                        std::this_thread::yield();
                    }
                }
                rounds.store(round + 1, std::memory_order_relaxed);
                NTSTATUS status = table.SelectInterface(configuration, 2, UCHAR(round % 2), 4096, 2500);
                if (status != STATUS_SUCCESS) {
                    inconsistent++;
                }
            }
            done.store(true, std::memory_order_relaxed);
        });
        auto reader = [&](int me) {
            alignas(8) UCHAR record[FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                                    4 * sizeof(USBD_PIPE_INFORMATION)];
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
            while (!go.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
            int round = -1;
            int callsThisRound = 0;
            while (!done.load(std::memory_order_relaxed)) {
                if (rounds.load(std::memory_order_relaxed) != round) {
                    round = rounds.load(std::memory_order_relaxed);
                    callsThisRound = 0;
                } else if (callsThisRound >= 2) {
                    std::this_thread::yield();
                }
                callsThisRound++;
                NTSTATUS status = table.CopyEntry(2, info, sizeof(record));
                if (status != STATUS_NOT_FOUND) {  // between the removal and the new entry
                    copies[me].fetch_add(1, std::memory_order_relaxed);
                    // Alternate 0 has one pipe, alternate 1 two: a copy is one
                    // or the other, never a mix.
                    bool consistent = (info->AlternateSetting == 0 && info->NumberOfPipes == 1 &&
                                       info->Pipes[0].EndpointAddress == 0x82) ||
                                      (info->AlternateSetting == 1 && info->NumberOfPipes == 2 &&
                                       info->Pipes[0].EndpointAddress == 0x83 &&
                                       info->Pipes[1].EndpointAddress == 0x03);
                    if (status != STATUS_SUCCESS || !consistent) {
                        inconsistent++;
                    }
                }
                calls[me].fetch_add(1, std::memory_order_relaxed);
            }
        };
        sim::Thread first([&] { reader(0); });
        sim::Thread second([&] { reader(1); });
    }
    EXPECT_EQ(inconsistent.load(), 0);
    for (int me = 0; me < kReaders; me++) {
        // One copy of each round lies wholly between two reselections.
        EXPECT_GE(copies[me].load(), kRounds) << "reader " << me;
    }
}

}  // namespace
}  // namespace usbtest
