// Fixture for the composite bus: the driver under test loaded (linked, or the
// image: driver_under_test.h), a simulated composite device plugged into the
// simulated Plug and Play manager and started, the driver's devices as the
// simulated kernel sees them, and small builders for the descriptor bytes the
// device serves. LinkedBusTest adds the driver's own objects, for the few
// tests that look inside them.
#pragma once

#include "kernel_test.h"

#include "bus/composite_bus_device.h"
#include "bus/composite_child_device.h"
#include "driver_under_test.h"
#include "simclients/bus_observer.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "simusb/composite_device.h"

#include <memory>
#include <string>
#include <vector>

namespace bustest {

using simusb::Bytes;

// ---------------------------------------------------------------------------
// Descriptor pieces, concatenated into a configuration in the order given.

inline Bytes Join(const std::vector<Bytes>& pieces)
{
    Bytes joined;
    for (const Bytes& piece : pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    return joined;
}

inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subClass,
                       uint8_t protocol, uint8_t endpoints = 0, uint8_t stringIndex = 0)
{
    return {9, 4, number, alternate, endpoints, interfaceClass, subClass, protocol, stringIndex};
}

inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize = 64)
{
    return {7, 5, address, attributes, uint8_t(maxPacketSize), uint8_t(maxPacketSize >> 8), 0};
}

inline Bytes Association(uint8_t first, uint8_t count, uint8_t functionClass = 0xEF,
                         uint8_t subClass = 0x02, uint8_t protocol = 0x01)
{
    return {8, 11, first, count, functionClass, subClass, protocol, 0};
}

// A class-specific (CS_INTERFACE) descriptor of `size` bytes.
inline Bytes ClassSpecific(uint8_t size, uint8_t subtype)
{
    Bytes bytes(size, 0x5A);
    bytes[0] = size;
    bytes[1] = 0x24;
    bytes[2] = subtype;
    return bytes;
}

// The 9-byte configuration descriptor followed by `body`, wTotalLength set.
inline Bytes Configuration(uint8_t value, uint8_t interfaces, const Bytes& body,
                           uint8_t attributes = 0xA0, uint8_t maxPower = 50)
{
    Bytes bytes = {9, 2, 0, 0, interfaces, value, 0, attributes, maxPower};
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes[2] = uint8_t(bytes.size());
    bytes[3] = uint8_t(bytes.size() >> 8);
    return bytes;
}

inline Bytes DeviceDescriptor(uint8_t configurations = 1, uint16_t vendor = 0x00AB,
                              uint16_t product = 0x00CD)
{
    return {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, uint8_t(vendor), uint8_t(vendor >> 8),
            uint8_t(product), uint8_t(product >> 8), 0x00, 0x01, 1, 2, 3, configurations};
}

// What a child's configuration descriptor must hold: the bus configuration's
// header as a nine-byte descriptor with wTotalLength 9 + L and
// bNumInterfaces, then the function data.
inline Bytes ChildConfiguration(const Bytes& busConfiguration, uint8_t interfaces, const Bytes& data)
{
    Bytes bytes(busConfiguration.begin(), busConfiguration.begin() + 9);
    bytes[0] = 9;
    size_t total = 9 + data.size();
    bytes[2] = uint8_t(total);
    bytes[3] = uint8_t(total >> 8);
    bytes[4] = interfaces;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// ---------------------------------------------------------------------------

inline std::u16string Text(const WideString& text)
{
    if (text.buffer == nullptr) {
        return {};
    }
    return std::u16string(text.buffer);
}

inline std::vector<std::u16string> MultiText(const WideString& text)
{
    std::vector<std::u16string> strings;
    if (text.buffer == nullptr) {
        return strings;
    }
    size_t characters = text.byteLength / sizeof(WCHAR);
    size_t start = 0;
    for (size_t index = 0; index < characters; index++) {
        if (text.buffer[index] == 0) {
            if (index == start) {
                break;
            }
            strings.emplace_back(text.buffer + start, text.buffer + index);
            start = index + 1;
        }
    }
    return strings;
}

inline std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

inline Bytes HeldBytes(const ConfigDescriptorBuffer& buffer)
{
    if (buffer.data == nullptr) {
        return {};
    }
    return Bytes(buffer.data, buffer.data + buffer.length);
}

inline constexpr const char16_t* kRegistryPath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";
inline constexpr const char16_t* kInstanceId = u"5&2A8B3C4D&0&2";
inline constexpr const char16_t* kDescription = u"Composite Gadget";
inline constexpr const char16_t* kLocation = u"Port_#0002.Hub_#0001";

// A wait-wake IRP for S3 to `child` as its owner makes one, not yet sent,
// with `routine` as its completion; the test frees it.
inline PIRP NewWaitWakeIrp(PDEVICE_OBJECT child, PIO_COMPLETION_ROUTINE routine, PVOID context)
{
    PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_POWER;
    location->MinorFunction = IRP_MN_WAIT_WAKE;
    location->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
    return irp;
}

// A queued IRP that a test put into one of the driver's queues by hand: one
// stack location of `device`, whose completion is recorded and stopped so
// that the test frees the IRP.
class HandQueuedIrp {
public:
    HandQueuedIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor)
    {
        irp = IoAllocateIrp(1, FALSE);
        if (irp == nullptr) {
            ADD_FAILURE() << "no IRP";
            return;
        }
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        location->MajorFunction = major;
        location->MinorFunction = minor;
        location->DeviceObject = device;
    }
    ~HandQueuedIrp()
    {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }
    HandQueuedIrp(const HandQueuedIrp&) = delete;
    HandQueuedIrp& operator=(const HandQueuedIrp&) = delete;

    PIRP irp = nullptr;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = ~ULONG_PTR(0);

private:
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto self = static_cast<HandQueuedIrp*>(context);
        self->completions++;
        self->status = irp->IoStatus.Status;
        self->information = irp->IoStatus.Information;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

// The driver is loaded in SetUp; a test plugs a device (Plug), starts it
// (Start) and looks at the bus device and its children through the kernel:
// the device nodes, the answers the PnP manager was given, the power state
// the driver reported, the requests the device received and the descriptors
// the children answer. TearDown removes the device through the PnP manager
// if a test has not, and unloads the driver, so that the verifier's unload
// checks run in every test.
class BusTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::string error;
        driver = undertest::LoadDriverUnderTest(undertest::DriverBuildFromEnvironment(), kRegistryPath,
                                                &status, &error);
        ASSERT_NE(driver, nullptr) << error;
    }

    void TearDown() override
    {
        RemoveDevice();
        device.reset();
        if (driver != nullptr) {
            undertest::UnloadDriverUnderTest(driver);
            driver = nullptr;
        }
        KernelTest::TearDown();
    }

    // A device serving `configurations` with the texts and instance ID of
    // the fixture (no location when `withLocation` is false).
    void Plug(const Bytes& deviceDescriptor, const std::vector<Bytes>& configurations,
              bool withLocation = true)
    {
        simusb::DescriptorSet descriptors;
        descriptors.SetDeviceDescriptor(deviceDescriptor);
        for (size_t index = 0; index < configurations.size(); index++) {
            descriptors.SetConfiguration(index, configurations[index]);
        }
        descriptors.SetLanguages({simusb::LanguageEnglishUs});
        device = std::make_unique<simusb::CompositeDevice>(std::move(descriptors));
        device->SetInstanceId(kInstanceId);
        device->SetDescription(kDescription);
        if (withLocation) {
            device->SetLocation(kLocation);
        } else {
            sim::ClearDeviceProperty(device->Pdo(), DevicePropertyLocationInformation);
        }
    }

    // Adds the device to the PnP manager (AddDevice and start) and lets the
    // enumeration that the start asks for run.
    NTSTATUS Start()
    {
        NTSTATUS status = device->AddToPnpManager(driver, &node);
        sim::pnp::ProcessPending();
        return status;
    }

    void RemoveDevice()
    {
        if (node == nullptr) {
            return;
        }
        if (sim::pnp::Inspect(node).state != sim::pnp::NodeState::Deleted) {
            EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
            sim::pnp::ProcessPending();
        }
        node = nullptr;
    }

    // The bus device: the driver's device above the device's PDO, or null.
    PDEVICE_OBJECT BusFdo() const
    {
        return device == nullptr ? nullptr : simclients::FunctionDeviceAbove(device->Pdo(), driver);
    }

    // The bus device's node as the PnP manager holds it.
    sim::pnp::NodeInfo BusNode() const { return sim::pnp::Inspect(node); }

    // What the driver last reported with PoSetPowerState for the bus device.
    DEVICE_POWER_STATE BusPowerState() const
    {
        return simclients::ObserveBus(device->Pdo(), driver).powerState;
    }

    // The child nodes with their place in the bus's relations, in report order.
    std::vector<simclients::ChildView> ChildViews() const { return simclients::ObserveChildren(node); }

    // The children's PDOs, in report order.
    std::vector<PDEVICE_OBJECT> ChildPdos() const
    {
        std::vector<PDEVICE_OBJECT> pdos;
        for (const simclients::ChildView& child : ChildViews()) {
            pdos.push_back(child.node.pdo);
        }
        return pdos;
    }

    // The configuration descriptor a child answers.
    static Bytes ConfigurationOf(PDEVICE_OBJECT child) { return simclients::ConfigurationDescriptorOf(child); }

    // The child nodes the PnP manager knows under the bus, in report order.
    std::vector<sim::pnp::NodeInfo> ChildNodes() const
    {
        std::vector<sim::pnp::NodeInfo> nodes;
        if (node == nullptr) {
            return nodes;
        }
        for (sim::pnp::Node child : sim::pnp::Inspect(node).children) {
            nodes.push_back(sim::pnp::Inspect(child));
        }
        return nodes;
    }

    void SetSetting(const std::u16string& name, uint32_t value)
    {
        sim::SetRegistryDword(device->Pdo(), PLUGPLAY_REGKEY_DEVICE, name, value);
    }

    // The configuration indexes the device was asked for, in order.
    std::vector<uint8_t> ConfigurationIndexesRead() const
    {
        std::vector<uint8_t> indexes;
        for (const simusb::UrbRecord& record : device->Records()) {
            if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
                record.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                if (indexes.empty() || indexes.back() != record.descriptorIndex) {
                    indexes.push_back(record.descriptorIndex);
                }
            }
        }
        return indexes;
    }

    size_t UnconfigureRequests() const
    {
        size_t count = 0;
        for (const simusb::UrbRecord& record : device->Records()) {
            if (record.function == URB_FUNCTION_SELECT_CONFIGURATION && record.configurationDescriptorNull) {
                count++;
            }
        }
        return count;
    }

    size_t BusInvalidations(PDEVICE_OBJECT pdo) const
    {
        size_t count = 0;
        for (const sim::RelationInvalidation& each : sim::RelationInvalidations()) {
            if (each.device == pdo && each.type == BusRelations) {
                count++;
            }
        }
        return count;
    }

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simusb::CompositeDevice> device;
    sim::pnp::Node node = nullptr;
};

// For tests of what only the driver's own objects show (its private lists,
// queues and fields): they run on the linked driver only and skip themselves
// when the image is under test. Their suites' names end in "Linked".
class LinkedBusTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        if (!undertest::DriverBuildFromEnvironment().Linked()) {
            GTEST_SKIP() << "reads the linked driver's objects";
        }
    }

    // The bus device above the device's PDO, or null.
    CompositeBusDevice* Bus() const
    {
        PDEVICE_OBJECT fdo = BusFdo();
        if (fdo == nullptr) {
            return nullptr;
        }
        return static_cast<CompositeBusDevice*>(static_cast<KernelDevice*>(fdo->DeviceExtension));
    }

    // The bus device's children in list order.
    std::vector<CompositeChildDevice*> Children() const
    {
        std::vector<CompositeChildDevice*> listed;
        CompositeBusDevice* bus = Bus();
        if (bus == nullptr) {
            return listed;
        }
        for (ChildDevice* child = bus->children.Next(nullptr); child != nullptr;
             child = bus->children.Next(child)) {
            listed.push_back(static_cast<CompositeChildDevice*>(child));
        }
        return listed;
    }
};

}  // namespace bustest
