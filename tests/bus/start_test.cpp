// The bus device's attach and start: the four settings of the hardware key
// with their write-back, the parent hub's power source and the device's
// configuration count choosing the configuration, the adjusted capabilities,
// and each step's failure failing the start with its status.
#include "bus_fixture.h"
#include "lower_filter.h"

#include <atomic>
#include <cstring>
#include <optional>

namespace bustest {
namespace {

// Configuration `index` of a test device: value index + 1, one HID
// interface whose protocol tells the configurations apart.
Bytes NumberedConfiguration(uint8_t index)
{
    // The value is index + 1 because USB reserves configuration value 0 for the unconfigured
    // state. Index 1, for example, gives value 2 and interface protocol 1, so a test can tell from
    // either the selected value or a child's compatible ID which descriptor was used.
    return Configuration(uint8_t(index + 1), 1,
                         Join({Interface(0, 0, 0x03, 0x00, index, 1), Endpoint(0x81, 3, 8)}));
}

std::vector<Bytes> NumberedConfigurations(size_t count)
{
    // Position in the vector equals the descriptor index, so entry 2 has value 3 and protocol 2.
    std::vector<Bytes> configurations;
    for (size_t index = 0; index < count; index++) {
        configurations.push_back(NumberedConfiguration(uint8_t(index)));
    }
    return configurations;
}

class StartTest : public BusTest {};

TEST_F(StartTest, SettingsAndHubPowerChooseTheConfiguration)
{
    // The last two leave the hub's power source unknown to the driver, each by failing a different
    // request.
    enum class Hub { SelfPowered, BusPowered, HubInfoFails, NodeInformationFails };
    struct Case {
        const char* name;
        Hub hub;
        // An empty optional leaves the value out of the key altogether, which is a different case
        // from storing 0.
        std::optional<uint32_t> high;
        std::optional<uint32_t> low;
        // Kept apart from the number actually served, so that a row can claim 0 configurations
        // while the device still answers for index 1.
        uint8_t claimedConfigurations;  // bNumConfigurations
        size_t servedConfigurations;
        uint8_t index;                  // fetched and selected
    };
    // The setting is cut to its low byte first and bounded to the last index afterwards. 0x101
    // becomes 1, which is below 3 and stays; bounding first would turn 257 into 2. 0x1FE becomes
    // 0xFE and is then bounded to 2. 5 with two configurations becomes 1. A claimed count of 0
    // gives no last index to bound to, so 1 is used unchanged.
    const Case cases[] = {
        {"self-powered hub takes HighPowerCfg", Hub::SelfPowered, 1, 0, 2, 2, 1},
        {"bus-powered hub takes LowPowerCfg", Hub::BusPowered, 1, 0, 2, 2, 0},
        {"bus-powered hub, LowPowerCfg 1", Hub::BusPowered, 0, 1, 2, 2, 1},
        {"parent hub query fails: LowPowerCfg", Hub::HubInfoFails, 1, 0, 2, 2, 0},
        {"parent hub query fails, LowPowerCfg 1", Hub::HubInfoFails, 0, 1, 2, 2, 1},
        {"node information fails: LowPowerCfg", Hub::NodeInformationFails, 1, 0, 2, 2, 0},
        {"index bounded by the configuration count", Hub::SelfPowered, 5, 0, 2, 2, 1},
        {"only the low-order byte counts", Hub::SelfPowered, 0x101, 0, 3, 3, 1},
        {"low-order byte, then bounded", Hub::SelfPowered, 0x1FE, 0, 3, 3, 2},
        {"no configuration claimed: index used as chosen", Hub::SelfPowered, 1, 0, 0, 2, 1},
        {"missing values: index 0", Hub::SelfPowered, std::nullopt, std::nullopt, 2, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(c.claimedConfigurations), NumberedConfigurations(c.servedConfigurations));
        // Both failure cases pass false here, so the simulated hub is self-powered underneath.
        // Their rows still expect the LowPowerCfg index, which shows that a failed query is not
        // taken for a self-powered hub.
        device->SetParentHubBusPowered(c.hub == Hub::BusPowered);
        if (c.hub == Hub::HubInfoFails) {
            device->SetFault(simusb::RequestKind::ParentHubInfo, simusb::Fault::Fail(STATUS_UNSUCCESSFUL));
        }
        if (c.hub == Hub::NodeInformationFails) {
            device->SetFault(simusb::RequestKind::NodeInformation,
                             simusb::Fault::Fail(STATUS_INVALID_DEVICE_REQUEST));
        }
        // Settings go in before the start, because the start is what reads them.
        if (c.high) {
            SetSetting(u"HighPowerCfg", *c.high);
        }
        if (c.low) {
            SetSetting(u"LowPowerCfg", *c.low);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Comparing the whole list also catches a driver that reads some other configuration
        // besides the chosen one.
        EXPECT_EQ(ConfigurationIndexesRead(), std::vector<uint8_t>{c.index});
        // The fetch goes by zero-based index but the selection by configuration value, hence the +
        // 1.
        EXPECT_EQ(device->ConfigurationValue(), c.index + 1);
        std::vector<sim::pnp::NodeInfo> children = ChildNodes();
        ASSERT_EQ(children.size(), 1u);
        // The one function spans the whole configuration: its child's
        // descriptor is the configuration the bus device holds.
        EXPECT_EQ(ConfigurationOf(children[0].pdo), NumberedConfiguration(c.index));
        // Guards the [0] below; an empty list must end the test instead of being read past its
        // end.
        ASSERT_FALSE(children[0].compatibleIds.empty());
        EXPECT_EQ(children[0].compatibleIds[0],
                  u"USB\\CLASS_03&SUBCLASS_00&PROT_0" + std::u16string(1, char16_t(u'0' + c.index)));
        RemoveDevice();
    }
}

TEST_F(StartTest, MissingOrUnreadableSettingsAreWrittenBackAsDwordZero)
{
    Plug(DeviceDescriptor(2), NumberedConfigurations(2));
    PDEVICE_OBJECT pdo = device->Pdo();
    // A value of the wrong type and one too short count as missing; a good
    // one stays as it is.
    sim::SetRegistryString(pdo, PLUGPLAY_REGKEY_DEVICE, u"LowPowerCfg", u"1");
    // Little-endian 1 in two bytes. Were it accepted despite its length, ConfigInPnpId would be on
    // and the device ID checked below would gain a configuration number.
    const uint8_t twoBytes[] = {1, 0};
    sim::SetRegistryValue(pdo, PLUGPLAY_REGKEY_DEVICE, u"ConfigInPnpId", REG_DWORD, twoBytes, sizeof(twoBytes));
    // A nonzero number, so that it would show up as CF_1A in the device ID if ConfigInPnpId were
    // wrongly read as set.
    SetSetting(u"UsbConfiguration", 0x1A);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // One name for each way of being unusable: HighPowerCfg was never stored, LowPowerCfg is a
    // string and ConfigInPnpId is two bytes long.
    for (const char16_t* name : {u"HighPowerCfg", u"LowPowerCfg", u"ConfigInPnpId"}) {
        SCOPED_TRACE(Narrow(name));
        std::optional<sim::RegistryValue> value = sim::GetRegistryValue(pdo, PLUGPLAY_REGKEY_DEVICE, name);
        ASSERT_TRUE(value.has_value());
        // Type and raw bytes are compared separately, so a leftover string or a two-byte zero does
        // not pass for a DWORD.
        EXPECT_EQ(value->type, ULONG(REG_DWORD));
        EXPECT_EQ(value->data, (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    EXPECT_EQ(sim::GetRegistryDword(pdo, PLUGPLAY_REGKEY_DEVICE, u"UsbConfiguration"), 0x1Au);
    // Both power settings now count as 0, so index 0 is right whatever the hub's power source.
    EXPECT_EQ(ConfigurationIndexesRead(), std::vector<uint8_t>{0});
    // ConfigInPnpId read as 0: the device IDs have no configuration number.
    ASSERT_EQ(ChildNodes().size(), 1u);
    EXPECT_EQ(ChildNodes()[0].deviceId, u"USB\\VID_00AB&PID_00CD&MI_00");
    // The key must be closed on the write-back path too, not just after a clean read.
    EXPECT_EQ(sim::OpenRegistryHandles(), 0u);
}

TEST_F(StartTest, AttachAndCapabilities)
{
    Plug(DeviceDescriptor(), NumberedConfigurations(1));
    DEVICE_CAPABILITIES reported{};
    reported.Size = sizeof(DEVICE_CAPABILITIES);
    reported.Version = 1;
    reported.Removable = 1;
    reported.UniqueID = 1;
    // This and UINumber start with values other than the expected ones, so the driver's changes
    // are visible.
    reported.SurpriseRemovalOK = 0;
    reported.UINumber = 3;
    reported.Address = 2;
    reported.DeviceWake = PowerDeviceD2;
    reported.SystemWake = PowerSystemSleeping3;
    reported.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    reported.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    device->SetCapabilities(reported);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    PDEVICE_OBJECT fdo = BusFdo();
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(sim::AttachedTo(fdo), device->Pdo());
    EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
    EXPECT_NE(fdo->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
    // The I/O manager clears this flag only for device objects created in DriverEntry; one created
    // while a device is being added must have it cleared by the driver itself.
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_NE(fdo->Flags & DO_POWER_PAGABLE, 0u);
    EXPECT_NE(fdo->Flags & DO_BUFFERED_IO, 0u);
    // Its requests go to the device's PDO, and its settings to that PDO's key.
    EXPECT_FALSE(device->Records().empty());
    EXPECT_TRUE(sim::GetRegistryDword(device->Pdo(), PLUGPLAY_REGKEY_DEVICE, u"HighPowerCfg").has_value());
    sim::pnp::NodeInfo info = BusNode();
    EXPECT_EQ(info.state, sim::pnp::NodeState::Started);

    // SurpriseRemovalOK and UINumber change; everything else is the hub's.
    DEVICE_CAPABILITIES expected = reported;
    // Built from a copy of what the hub reported, so the comparison below also fails if the driver
    // touches the wake states, the address or the device state table.
    expected.SurpriseRemovalOK = 1;
    expected.UINumber = 0xFFFFFFFF;
    ASSERT_TRUE(info.hasCapabilities);
    EXPECT_EQ(std::memcmp(&info.capabilities, &expected, sizeof(expected)), 0);
}

// The bus device is pageable for power only when the device below it is,
// and every child carries the bus device's power flags.
TEST_F(StartTest, PowerPagingFlagsFollowTheDeviceBelow)
{
    // Two functions, so that the flags are checked on more than the first child.
    const Bytes twoFunctions =
        Configuration(1, 2,
                      Join({Interface(0, 0, 0x03, 0, 0, 1), Endpoint(0x81, 3, 8),
                            Interface(1, 0, 0x03, 0, 1, 1), Endpoint(0x82, 3, 8)}));
    for (bool pageable : {true, false}) {
        SCOPED_TRACE(pageable ? "hub PDO pageable" : "hub PDO not pageable");
        Plug(DeviceDescriptor(), {twoFunctions});
        device->SetPowerPagable(pageable);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // DO_POWER_INRUSH is in the mask although the test never sets it below: the bus device and
        // its children must not gain it. Other flags are masked out because they may differ
        // between the objects.
        constexpr ULONG powerFlags = DO_POWER_PAGABLE | DO_POWER_INRUSH;
        ULONG busFlags = BusFdo()->Flags & powerFlags;
        EXPECT_EQ(busFlags, pageable ? ULONG(DO_POWER_PAGABLE) : 0u);
        std::vector<PDEVICE_OBJECT> children = ChildPdos();
        ASSERT_EQ(children.size(), 2u);
        for (PDEVICE_OBJECT child : children) {
            EXPECT_EQ(child->Flags & powerFlags, busFlags);
        }
        RemoveDevice();
        device.reset();
    }
}

TEST_F(StartTest, AttachFailureLeavesNoDeviceObject)
{
    Plug(DeviceDescriptor(), NumberedConfigurations(1));
    // Armed after Plug, so that the failure falls within Start. By then the device object exists,
    // and it has to be deleted again.
    sim::FailNth(sim::Fault::AttachDevice, 1);
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    EXPECT_EQ(device->Pdo()->AttachedDevice, nullptr);
    EXPECT_EQ(sim::pnp::Inspect(node).state, sim::pnp::NodeState::Initialized);
    EXPECT_EQ(sim::pnp::Inspect(node).problem, STATUS_UNSUCCESSFUL);
}

TEST_F(StartTest, DeviceObjectCreationFailureIsLoggedAndReturned)
{
    Plug(DeviceDescriptor(), NumberedConfigurations(1));
    sim::FailNth(sim::Fault::CreateDevice, 1);
    // The exact code is left open; what matters is that the log entry below carries the same
    // status the start returned.
    NTSTATUS status = Start();
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    std::vector<sim::ErrorLogEntry> entries = sim::ErrorLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Strings(), std::vector<std::u16string>{u"Unable to create device object."});
    EXPECT_EQ(entries[0].Packet().FinalStatus, status);
}

TEST_F(StartTest, EachFailingStepFailsTheStartWithItsStatus)
{
    struct Case {
        const char* name;
        simusb::RequestKind kind;
        std::vector<simusb::Fault> faults;  // in the order they apply
        NTSTATUS status;                    // of the start
    };
    // Lets the first device descriptor read succeed and is used up by it, so the fault listed
    // after it meets the second read. The type filter is needed because device and configuration
    // descriptors share one request kind.
    const simusb::Fault answerDeviceDescriptor =
        simusb::Fault::CompleteInline().OfDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE);
    // A short answer is not a failed request, so the driver has to compare lengths itself: 10
    // bytes of an 18-byte device descriptor, or 4 of a 9-byte configuration header, end in
    // STATUS_UNSUCCESSFUL. Where the request does fail, its own status comes through unchanged.
    const Case cases[] = {
        {"device descriptor read fails", simusb::RequestKind::Descriptor,
         {simusb::Fault::Fail(STATUS_DEVICE_DATA_ERROR).OfDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE)},
         STATUS_DEVICE_DATA_ERROR},
        {"discovery's device descriptor read fails", simusb::RequestKind::Descriptor,
         {answerDeviceDescriptor,
          simusb::Fault::Fail(STATUS_DEVICE_DATA_ERROR).OfDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE)},
         STATUS_DEVICE_DATA_ERROR},
        {"device descriptor arrives short", simusb::RequestKind::Descriptor,
         {simusb::Fault::Short(10).OfDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE)}, STATUS_UNSUCCESSFUL},
        {"device descriptor never arrives", simusb::RequestKind::Descriptor,
         {simusb::Fault::NeverComplete().OfDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE)}, STATUS_IO_TIMEOUT},
        {"configuration fetch fails", simusb::RequestKind::Descriptor,
         {simusb::Fault::Fail(STATUS_DEVICE_NOT_CONNECTED).OfDescriptorType(USB_CONFIGURATION_DESCRIPTOR_TYPE)},
         STATUS_DEVICE_NOT_CONNECTED},
        {"configuration header arrives short", simusb::RequestKind::Descriptor,
         {simusb::Fault::Short(4).OfDescriptorType(USB_CONFIGURATION_DESCRIPTOR_TYPE)}, STATUS_UNSUCCESSFUL},
        {"selection fails", simusb::RequestKind::SelectConfiguration,
         {simusb::Fault::Fail(STATUS_DEVICE_DATA_ERROR, USBD_STATUS_SET_CONFIG_FAILED)}, STATUS_DEVICE_DATA_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(), NumberedConfigurations(1));
        for (const simusb::Fault& fault : c.faults) {
            device->SetFault(c.kind, fault);
        }
        EXPECT_EQ(Start(), c.status);
        sim::pnp::NodeInfo info = sim::pnp::Inspect(node);
        // The failed start is followed by the removal of the bus device.
        EXPECT_EQ(info.problem, c.status);
        EXPECT_EQ(device->Pdo()->AttachedDevice, nullptr);
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
        EXPECT_TRUE(info.children.empty());
        RemoveDevice();
        // Matters most for the descriptor that never arrives: its request must have been taken
        // back from the device.
        EXPECT_EQ(device->HeldRequests(), 0u);
    }
}

// Whether `irp` is the instance-ID query of the driver above the filter,
// not the Plug and Play manager's own identity query of the node.
bool IsInstanceIdQueryFromAbove(const sim::test::LowerFilter& filter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Both queries look the same in the stack location. What separates them is whether a device is
    // attached above the filter when the query arrives.
    return filter.HasDriverAbove() && stack->MajorFunction == IRP_MJ_PNP &&
           stack->MinorFunction == IRP_MN_QUERY_ID && stack->Parameters.QueryId.IdType == BusQueryInstanceID;
}

TEST_F(StartTest, AnInstanceIdAnsweredWithSuccessButNoStringFailsTheStart)
{
    Plug(DeviceDescriptor(), NumberedConfigurations(1));
    // Placed on the PDO before the start, so the bus device attaches above it and its requests
    // pass through the filter.
    sim::test::LowerFilter filter(device->Pdo());
    int answered = 0;
    filter.onIrp = [&](PIRP irp) -> std::optional<NTSTATUS> {
        if (!IsInstanceIdQueryFromAbove(filter, irp)) {
            // An empty result leaves the IRP to the filter's normal handling; a status means the
            // hook has dealt with it.
            return std::nullopt;
        }
        answered++;
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Information is where the string pointer belongs, so a driver that tests only the status
        // would go on with a null ID.
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // A constant, because the IRP must not be touched once it has been completed.
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(sim::pnp::Inspect(node).children.empty());
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    RemoveDevice();
}

// Kernel time counts in units of 100 ns, so 10000 of them make 1 ms and the 2500 ms time-out is
// 25,000,000 units.
constexpr int64_t kUnitsPerMs = 10000;

// A device or lower driver that never answers one of the start's requests:
// the start waits the request time-out (2500 ms of virtual time), cancels,
// and goes on as if the request had failed. Nothing is left held.
TEST_F(StartTest, EveryRequestOfTheStartEndsAfterTheRequestTimeOut)
{
    enum class Silent { Selection, ParentHubInfo, NodeInformation, InstanceId };
    struct Case {
        const char* name;
        Silent silent;
        NTSTATUS status;  // of the start
    };
    const Case cases[] = {
        {"configuration selection", Silent::Selection, STATUS_IO_TIMEOUT},
        // The hub's power source unknown: LowPowerCfg, as for a failure.
        {"parent hub query", Silent::ParentHubInfo, STATUS_SUCCESS},
        {"node information", Silent::NodeInformation, STATUS_SUCCESS},
        {"instance ID", Silent::InstanceId, STATUS_IO_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(2), NumberedConfigurations(2));
        // LowPowerCfg stays missing and so counts as 0. Index 0 in the successful cases therefore
        // shows that the unknown hub led to LowPowerCfg; a hub taken for self-powered would give
        // index 1.
        SetSetting(u"HighPowerCfg", 1);
        sim::test::LowerFilter filter(device->Pdo());
        switch (c.silent) {
        case Silent::Selection:
            device->SetFault(simusb::RequestKind::SelectConfiguration, simusb::Fault::NeverComplete());
            break;
        case Silent::ParentHubInfo:
            device->SetFault(simusb::RequestKind::ParentHubInfo, simusb::Fault::NeverComplete());
            break;
        case Silent::NodeInformation:
            device->SetFault(simusb::RequestKind::NodeInformation, simusb::Fault::NeverComplete());
            break;
        case Silent::InstanceId:
            filter.onIrp = [&filter](PIRP irp) -> std::optional<NTSTATUS> {
                if (!IsInstanceIdQueryFromAbove(filter, irp)) {
                    return std::nullopt;
                }
                // With true the held query ends when it is cancelled; the next test passes false
                // to keep it past the cancel.
                return filter.Hold(irp, true);
            };
            break;
        }
        const int64_t before = sim::Now();
        EXPECT_EQ(Start(), c.status);
        // Virtual time allows an exact comparison. Two waits in a row, or a retry, would show as
        // 5000 ms.
        EXPECT_EQ(sim::Now() - before, 2500 * kUnitsPerMs);
        EXPECT_EQ(device->HeldRequests(), 0u);
        EXPECT_EQ(filter.HeldCount(), 0u);
        // The other silent requests are held by the simulated device, not by the filter, so no
        // cancel is counted here for them.
        EXPECT_EQ(filter.Cancels(), c.silent == Silent::InstanceId ? 1 : 0);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(ConfigurationIndexesRead(), std::vector<uint8_t>{0});
            EXPECT_EQ(sim::pnp::Inspect(node).children.size(), 1u);
        } else {
            EXPECT_EQ(sim::pnp::Inspect(node).problem, c.status);
        }
        RemoveDevice();
    }
}

// A lower driver that ignores the cancel holds the start until it answers;
// the start then fails as timed out, and the string it answered with late
// is freed.
TEST_F(StartTest, AnInstanceIdQueryWhoseCancelIsIgnoredEndsOnlyWithItsCompletion)
{
    Plug(DeviceDescriptor(), NumberedConfigurations(1));
    sim::test::LowerFilter filter(device->Pdo());
    filter.onIrp = [&filter](PIRP irp) -> std::optional<NTSTATUS> {
        if (!IsInstanceIdQueryFromAbove(filter, irp)) {
            return std::nullopt;
        }
        return filter.Hold(irp, false);
    };
    // Atomic because the answering thread writes it while the test's thread reads it.
    std::atomic<bool> answered{false};
    sim::Thread lateAnswer([&] {
        LARGE_INTEGER delay;
        // A negative value is a relative delay. 5000 ms is twice the request time-out, so the
        // cancel has long been made when the thread wakes.
        delay.QuadPart = -5000 * kUnitsPerMs;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        PIRP held = filter.TakeHeld();
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(held->Cancel);
        static const char16_t late[] = u"late";
        // The receiver of an ID string frees it, so it has to come from pool; the static array
        // itself could not be handed over.
        auto text = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, sizeof(late), MakePoolTag('L', 'a', 't', 'e')));
        std::memcpy(text, late, sizeof(late));
        // Set before the completion, which may release Start at once; set afterwards, the check on
        // the other thread could still see false.
        answered = true;
        held->IoStatus.Status = STATUS_SUCCESS;
        held->IoStatus.Information = ULONG_PTR(text);
        IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    const int64_t before = sim::Now();
    EXPECT_EQ(Start(), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(answered.load());
    // The full 5000 ms, not 2500: returning at the time-out would leave the lower driver with an
    // IRP whose owner had moved on.
    EXPECT_EQ(sim::Now() - before, 5000 * kUnitsPerMs);
    // The thread's lambda refers to locals of this test, so it must have ended before they go out
    // of scope.
    lateAnswer.Join();
    RemoveDevice();
}

TEST_F(StartTest, ConfigurationTooLargeFailsTheStart)
{
    Bytes configuration = NumberedConfiguration(0);
    // A header that claims 4097 bytes.
    configuration[2] = 0x01;
    // The total length is little-endian in bytes 2 and 3: 0x01 + 0x10 * 256 = 4097, one more than
    // 4096. Only the claim grows; the descriptor served stays as short as before.
    configuration[3] = 0x10;
    Plug(DeviceDescriptor(), {configuration});
    EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
}

}  // namespace
}  // namespace bustest
