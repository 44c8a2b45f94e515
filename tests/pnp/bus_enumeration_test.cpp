// A bus device driven by the Plug and Play manager: its children enumerated
// and started, and the ones it stops reporting removed and destroyed.
#include "pnp_test_devices.h"

#include "simkernel/pnp.h"
#include "test_function_driver.h"

#include <algorithm>

namespace pnp_test {
namespace {

using sim::pnp::NodeState;

constexpr const char16_t* kChildHardwareId = u"TEST\\CompositeChild";

// The manager drives the fixture: sim::pnp::AddDevice calls addDevice, which builds the bus
// device, and the bus device's start hook creates the children. `bus` and `children` are plain
// observing pointers. The removals sent by the manager destroy what they point to, so TearDown
// deletes neither.
class BusEnumerationTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        pdo->deviceId = u"TEST\\CompositeBus";
        pdo->instanceId = u"1";
        pdo->hardwareIds = {u"TEST\\CompositeBus"};
        functionDriver = std::make_unique<sim::test::TestFunctionDriver>(u"ChildFunction");
        // The children carry this same identifier in their hardware ids, which is how the manager
        // matches this driver to them. It must be registered before the children are enumerated.
        sim::pnp::RegisterFunctionDriver(kChildHardwareId, functionDriver->DriverObject());
        // The callback captures the fixture and drops the driver argument, because AttachBus needs
        // nothing but the physical device object.
        addDevice = [this](PDRIVER_OBJECT, PDEVICE_OBJECT physical) { return AttachBus(physical); };
    }
    void TearDown() override
    {
        // The registration names the DRIVER_OBJECT that functionDriver owns, so it has to go
        // before the reset. The base class is torn down last.
        sim::pnp::UnregisterFunctionDriver(functionDriver->DriverObject());
        functionDriver.reset();
        DriverTest::TearDown();
    }

    // AddDevice: a bus device whose start creates three children, makes
    // them Present and asks for its relations to be queried.
    NTSTATUS AttachBus(PDEVICE_OBJECT physical)
    {
        bus = new TestBusDevice(&busLog);
        if (bus == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = bus->Attach(physical);
        if (!NT_SUCCESS(status)) {
            // `bus` is cleared after the failed attach so that the test's null check stops there
            // instead of using a destroyed device.
            bus->DetachAndDestroy();
            bus = nullptr;
            return status;
        }
        // Children are created at start, not at attach, so a bus device that never starts has
        // none.
        bus->onStart = [this](PIRP) { return CreateChildren(); };
        return STATUS_SUCCESS;
    }

    // IRQL: PASSIVE_LEVEL, the bus device's lock held (a start hook).
    NTSTATUS CreateChildren()
    {
        // The order matters: the test expects the child at index n to have the instance id made of
        // the digit n.
        const char16_t* instances[] = {u"0", u"1", u"2"};
        for (const char16_t* instance : instances) {
            auto* child = new TestChild(bus, &bus->mutex, &childLog);
            if (child == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (child->Create() != STATUS_SUCCESS ||
                !child->SetStrings(u"TEST\\CompositeChild", instance, {kChildHardwareId}, {u"TEST\\Function"},
                                   u"Test function", u"Interface")) {
                // Until InsertTail the list does not know the child, so this path must delete it.
                // Children linked in earlier rounds stay with the bus device.
                delete child;
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // Only children marked Present go into the bus relations; an Absent one would be left
            // out of the list and marked Missing.
            child->presence = ChildPresence::Present;
            bus->children.InsertTail(child);
            children.push_back(child);
        }
        // This asks for a query and does not wait for one, which matters because the lock is held
        // here. The children reach the device tree when the test calls ProcessPending.
        IoInvalidateDeviceRelations(bus->lowerLink->pdo, BusRelations);
        return STATUS_SUCCESS;
    }

    // Next(nullptr) gives the first child and a null result ends the walk. No lock is taken, so
    // call it while no request is being handled.
    std::vector<ChildDevice*> Listed()
    {
        std::vector<ChildDevice*> listed;
        for (ChildDevice* each = bus->children.Next(nullptr); each != nullptr; each = bus->children.Next(each)) {
            listed.push_back(each);
        }
        return listed;
    }

    std::unique_ptr<sim::test::TestFunctionDriver> functionDriver;
    HookLog busLog;
    HookLog childLog;
    TestBusDevice* bus = nullptr;
    std::vector<TestChild*> children;
};

TEST_F(BusEnumerationTest, ChildrenNoLongerReportedAreRemovedAndDestroyed)
{
    sim::pnp::Node root = nullptr;
    // The call runs AttachBus and the start, so `bus` is set and Started when it returns. The
    // children become nodes with ProcessPending below.
    ASSERT_EQ(sim::pnp::AddDevice(pdo->DeviceObject(), driver, &root), STATUS_SUCCESS);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->pnpState, PnpState::Started);
    sim::pnp::ProcessPending();

    sim::pnp::NodeInfo tree = sim::pnp::Inspect(root);
    ASSERT_EQ(tree.children.size(), 3u);
    ASSERT_EQ(children.size(), 3u);
    for (size_t index = 0; index < 3; index++) {
        SCOPED_TRACE("child " + std::to_string(index));
        sim::pnp::NodeInfo node = sim::pnp::Inspect(tree.children[index]);
        EXPECT_EQ(node.pdo, children[index]->deviceObject);
        EXPECT_EQ(node.state, NodeState::Started);
        EXPECT_EQ(node.functionDriver, functionDriver->DriverObject());
        EXPECT_EQ(node.deviceId, u"TEST\\CompositeChild");
        // For index 2 this builds the one-character string "2", the instance id that
        // CreateChildren gave the third child.
        EXPECT_EQ(node.instanceId, std::u16string(1, char16_t(u'0' + index)));
        EXPECT_EQ(node.hardwareIds, std::vector<std::u16string>{kChildHardwareId});
        EXPECT_EQ(node.compatibleIds, std::vector<std::u16string>{u"TEST\\Function"});
        EXPECT_EQ(node.description, u"Test function");
        EXPECT_EQ(node.location, u"Interface");
        EXPECT_EQ(children[index]->pnpState, PnpState::Started);
    }

    // Two functions go away: the bus stops reporting them.
    PDEVICE_OBJECT gone1 = children[1]->deviceObject;
    // The device object pointers are saved now because the TestChild objects that hold them are
    // destroyed below. Afterwards they serve as lookup keys and are not dereferenced here.
    PDEVICE_OBJECT gone2 = children[2]->deviceObject;
    // Presence is changed under the bus device's lock, and the lock is let go before
    // ProcessPending, whose relations query works on the same field.
    bus->Lock();
    children[1]->presence = ChildPresence::Absent;
    children[2]->presence = ChildPresence::Absent;
    bus->Unlock();
    IoInvalidateDeviceRelations(pdo->DeviceObject(), BusRelations);
    sim::pnp::ProcessPending();

    EXPECT_EQ(sim::pnp::Inspect(tree.children[0]).state, NodeState::Started);
    EXPECT_EQ(sim::pnp::Inspect(tree.children[1]).state, NodeState::Deleted);
    EXPECT_EQ(sim::pnp::Inspect(tree.children[2]).state, NodeState::Deleted);
    EXPECT_EQ(sim::pnp::Inspect(root).children.size(), 1u);
    EXPECT_EQ(childLog.destroyed, 2);
    // children[1] and children[2] dangle from here on; only children[0] may still be used.
    EXPECT_EQ(Listed(), std::vector<ChildDevice*>{children[0]});
    for (PDEVICE_OBJECT gone : {gone1, gone2}) {
        std::vector<UCHAR> minors = functionDriver->MinorsOn(gone);
        // The next check indexes size() - 2, which would wrap around with fewer than two entries.
        ASSERT_GE(minors.size(), 2u);
        EXPECT_EQ(minors[minors.size() - 2], IRP_MN_SURPRISE_REMOVAL);
        EXPECT_EQ(minors.back(), IRP_MN_REMOVE_DEVICE);
    }
    EXPECT_TRUE(childLog.allUnderLock);
    EXPECT_TRUE(busLog.allUnderLock);

    // The bus device itself goes: its last child is removed first, then the
    // bus device's removal destroys it with the bus device.
    ASSERT_EQ(sim::pnp::Remove(root), STATUS_SUCCESS);
    EXPECT_EQ(busLog.destroyed, 1);
    // The log keeps counting over the whole test: two children destroyed earlier plus the last one
    // make three.
    EXPECT_EQ(childLog.destroyed, 3);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
    // The removal has destroyed the bus device, so the pointer is dropped.
    bus = nullptr;
}

}  // namespace
}  // namespace pnp_test
