// Stop, removal and surprise removal of the bus device, and a restart: the
// queued requests and the children's wait-wake IRPs are cancelled, only a
// stop unconfigures the device, every child turns Absent with one request
// for new relations, and a restart's new children follow the old ones,
// which the PnP manager removes and the driver destroys.
#include "bus_fixture.h"

#include <memory>

namespace bustest {
namespace {

// Two functions: an AT-command port (interfaces 0 and 1) and a HID
// interface (2).
Bytes TwoFunctionConfiguration()
{
    return Configuration(
        1, 3,
        Join({Interface(0, 0, 0x02, 0x02, 0x01, 1), ClassSpecific(5, 0x00), Endpoint(0x81, 3, 8),
              Interface(1, 0, 0x0A, 0, 0, 2), Endpoint(0x82, 2), Endpoint(0x02, 2),
              Interface(2, 0, 0x03, 0, 0, 1), Endpoint(0x83, 3, 8)}));
}

class TeardownTest : public BusTest {};

TEST_F(TeardownTest, StopRemovalAndSurpriseRemovalWithdrawTheChildren)
{
    enum class Operation { Stop, Remove, SurpriseRemove };
    struct Case {
        const char* name;
        Operation operation;
        size_t unconfigureRequests;
        // One per withdrawal: a surprise removal is followed by the removal.
        int invalidations;
    };
    const Case cases[] = {
        {"stop", Operation::Stop, 1, 1},
        {"removal", Operation::Remove, 0, 1},
        {"surprise removal", Operation::SurpriseRemove, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(), {TwoFunctionConfiguration()});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        CompositeBusDevice* bus = Bus();
        ASSERT_NE(bus, nullptr);
        std::vector<CompositeChildDevice*> children = Children();
        ASSERT_EQ(children.size(), 2u);
        PDEVICE_OBJECT pdo = device->Pdo();

        // Held by hand, as the URB filter and the power handling would hold them.
        auto queued = std::make_unique<HandQueuedIrp>(children[0]->deviceObject,
                                                      IRP_MJ_INTERNAL_DEVICE_CONTROL, 0);
        EXPECT_EQ(bus->passThroughQueue.Enqueue(queued->irp, FALSE), STATUS_PENDING);
        std::vector<std::unique_ptr<HandQueuedIrp>> wakes;
        for (CompositeChildDevice* child : children) {
            wakes.push_back(std::make_unique<HandQueuedIrp>(child->deviceObject, IRP_MJ_POWER, IRP_MN_WAIT_WAKE));
            EXPECT_EQ(child->waitWakeQueue.Enqueue(wakes.back()->irp, FALSE), STATUS_PENDING);
        }

        // At the request for new relations every child is Absent already.
        device->TakeRecords();
        (void)sim::TakeRelationInvalidations();
        int invalidationsSeen = 0;
        sim::SetInvalidationHook([&](PDEVICE_OBJECT invalidated, DEVICE_RELATION_TYPE type) {
            if (invalidated != pdo || type != BusRelations) {
                return;
            }
            invalidationsSeen++;
            for (CompositeChildDevice* child : children) {
                EXPECT_EQ(child->presence, ChildPresence::Absent);
            }
            EXPECT_EQ(queued->completions, 1);
            for (const auto& wake : wakes) {
                EXPECT_EQ(wake->completions, 1);
            }
        });
        switch (c.operation) {
        case Operation::Stop:
            EXPECT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
            break;
        case Operation::Remove:
            EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
            break;
        case Operation::SurpriseRemove:
            EXPECT_EQ(sim::pnp::SurpriseRemove(node), STATUS_SUCCESS);
            break;
        }
        sim::SetInvalidationHook({});

        EXPECT_EQ(queued->completions, 1);
        EXPECT_EQ(queued->status, STATUS_CANCELLED);
        for (const auto& wake : wakes) {
            EXPECT_EQ(wake->completions, 1);
            EXPECT_EQ(wake->status, STATUS_CANCELLED);
            EXPECT_EQ(wake->information, 0u);
        }
        EXPECT_EQ(UnconfigureRequests(), c.unconfigureRequests);
        if (c.operation == Operation::Stop) {
            EXPECT_EQ(device->ConfigurationValue(), 0);
            // A stop keeps the children and the configuration copy.
            EXPECT_EQ(Children(), children);
            EXPECT_TRUE(bus->interfaces.entries.IsEmpty());
            EXPECT_EQ(bus->interfaces.configurationValue, 0);
            EXPECT_EQ(HeldBytes(bus->configDescriptor), TwoFunctionConfiguration());
            for (CompositeChildDevice* child : children) {
                EXPECT_EQ(child->presence, ChildPresence::Absent);
            }
        } else {
            // Nothing may go to a device that is leaving.
            for (const simusb::UrbRecord& record : device->Records()) {
                ADD_FAILURE() << "URB function " << record.function << " sent";
            }
            EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
        }
        EXPECT_EQ(invalidationsSeen, c.invalidations);
        EXPECT_EQ(BusInvalidations(pdo), size_t(c.invalidations));
        RemoveDevice();
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    }
}

TEST_F(TeardownTest, RestartAppendsNewChildrenAndTheOldOnesGo)
{
    Plug(DeviceDescriptor(), {TwoFunctionConfiguration()});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<CompositeChildDevice*> first = Children();
    std::vector<sim::pnp::NodeInfo> firstNodes = ChildNodes();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(firstNodes.size(), 2u);

    ASSERT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
    // Before the manager has asked again, the old children are listed Absent.
    for (CompositeChildDevice* child : Children()) {
        EXPECT_EQ(child->presence, ChildPresence::Absent);
    }
    SetSetting(u"ConfigInPnpId", 1);
    SetSetting(u"UsbConfiguration", 0x1A);
    ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);

    // The new set is appended behind the old one, and only it is Present.
    std::vector<CompositeChildDevice*> listed = Children();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], first[0]);
    EXPECT_EQ(listed[1], first[1]);
    EXPECT_EQ(listed[0]->presence, ChildPresence::Absent);
    EXPECT_EQ(listed[1]->presence, ChildPresence::Absent);
    EXPECT_EQ(listed[2]->presence, ChildPresence::Present);
    EXPECT_EQ(listed[3]->presence, ChildPresence::Present);
    EXPECT_EQ(Text(listed[2]->deviceId), u"USB\\VID_00AB&PID_00CD&CF_1A&MI_00");
    EXPECT_EQ(Text(listed[3]->deviceId), u"USB\\VID_00AB&PID_00CD&CF_1A&MI_02");

    // The enumeration reports the new children only; the manager removes the
    // old ones, whose removal destroys them.
    sim::pnp::ProcessPending();
    listed = Children();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(Text(listed[0]->deviceId), u"USB\\VID_00AB&PID_00CD&CF_1A&MI_00");
    for (const sim::pnp::NodeInfo& old : firstNodes) {
        EXPECT_EQ(sim::pnp::Inspect(old.node).state, sim::pnp::NodeState::Deleted);
    }
    std::vector<sim::pnp::NodeInfo> nodes = ChildNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].pdo, listed[0]->deviceObject);
    EXPECT_EQ(nodes[1].pdo, listed[1]->deviceObject);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 3u);  // the bus device and two children
}

}  // namespace
}  // namespace bustest
