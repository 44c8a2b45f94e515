// Stop, removal and surprise removal of the bus device, and a restart: the
// queued requests and the children's wait-wake IRPs are cancelled, only a
// stop unconfigures the device, every child turns Absent with one request
// for new relations, and a restart's new children follow the old ones,
// which the PnP manager removes and the driver destroys.
#include "child_urb_fixture.h"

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

// A power request of a child's function driver, as PoRequestPowerIrp makes
// it, and how it ended.
struct PowerRequestLog {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = ~ULONG_PTR(0);

    static VOID NTAPI Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
    {
        auto self = static_cast<PowerRequestLog*>(context);
        self->calls++;
        self->status = ioStatus->Status;
        self->information = ioStatus->Information;
    }
};

enum class Operation { Stop, Remove, SurpriseRemove };

NTSTATUS Carry(Operation operation, sim::pnp::Node node)
{
    switch (operation) {
    case Operation::Stop:
        return sim::pnp::Stop(node);
    case Operation::Remove:
        return sim::pnp::Remove(node);
    case Operation::SurpriseRemove:
        return sim::pnp::SurpriseRemove(node);
    }
    return STATUS_INVALID_PARAMETER;
}

struct WithdrawalCase {
    const char* name;
    Operation operation;
    size_t unconfigureRequests;
    // One per withdrawal: a surprise removal is followed by the removal.
    int invalidations;
};

const WithdrawalCase kWithdrawals[] = {
    {"stop", Operation::Stop, 1, 1},
    {"removal", Operation::Remove, 0, 1},
    {"surprise removal", Operation::SurpriseRemove, 0, 2},
};

class TeardownTest : public BusTest {};

// A class request queued behind one the device keeps, and every child's
// wait-wake, all ended before the bus device asks for new relations.
TEST_F(TeardownTest, StopRemovalAndSurpriseRemovalWithdrawTheChildren)
{
    for (const WithdrawalCase& c : kWithdrawals) {
        SCOPED_TRACE(c.name);
        Plug(DeviceDescriptor(), {TwoFunctionConfiguration()});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        std::vector<PDEVICE_OBJECT> children = ChildPdos();
        ASSERT_EQ(children.size(), 2u);
        PDEVICE_OBJECT pdo = device->Pdo();

        device->SetFault(simusb::RequestKind::Control, simusb::Fault::NeverComplete());
        URB heldUrb = ClassRequest(0x31);
        URB queuedUrb = ClassRequest(0x32);
        auto held = std::make_unique<ChildIrp>(children[0], &heldUrb);
        auto queued = std::make_unique<ChildIrp>(children[1], &queuedUrb);
        EXPECT_EQ(held->Send(), STATUS_PENDING);
        EXPECT_EQ(queued->Send(), STATUS_PENDING);
        std::vector<std::unique_ptr<PowerRequestLog>> wakes;
        for (PDEVICE_OBJECT child : children) {
            wakes.push_back(std::make_unique<PowerRequestLog>());
            POWER_STATE state;
            state.SystemState = PowerSystemSleeping3;
            EXPECT_EQ(PoRequestPowerIrp(child, IRP_MN_WAIT_WAKE, state, PowerRequestLog::Done,
                                        wakes.back().get(), nullptr),
                      STATUS_PENDING);
            EXPECT_EQ(wakes.back()->calls, 0);
        }

        device->TakeRecords();
        (void)sim::TakeRelationInvalidations();
        int invalidationsSeen = 0;
        sim::SetInvalidationHook([&](PDEVICE_OBJECT invalidated, DEVICE_RELATION_TYPE type) {
            if (invalidated != pdo || type != BusRelations) {
                return;
            }
            invalidationsSeen++;
            EXPECT_EQ(queued->completions.load(), 1);
            for (const auto& wake : wakes) {
                EXPECT_EQ(wake->calls, 1);
            }
        });
        EXPECT_EQ(Carry(c.operation, node), STATUS_SUCCESS);
        sim::SetInvalidationHook({});

        EXPECT_EQ(queued->completions.load(), 1);
        EXPECT_EQ(queued->status.load(), STATUS_CANCELLED);
        for (const auto& wake : wakes) {
            EXPECT_EQ(wake->calls, 1);
            EXPECT_EQ(wake->status, STATUS_CANCELLED);
            EXPECT_EQ(wake->information, 0u);
        }
        EXPECT_EQ(UnconfigureRequests(), c.unconfigureRequests);
        if (c.operation == Operation::Stop) {
            EXPECT_EQ(device->ConfigurationValue(), 0);
            // A stop keeps the children, withdrawn from the relations.
            std::vector<simclients::ChildView> kept = ChildViews();
            ASSERT_EQ(kept.size(), 2u);
            for (size_t index = 0; index < kept.size(); index++) {
                EXPECT_EQ(kept[index].node.pdo, children[index]);
                EXPECT_EQ(kept[index].reporting, simclients::Reporting::Withdrawn);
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
        // The request the device kept was never the queue's to end: after a
        // stop it waits for its owner; a removal reaches the device's PDO,
        // which ends what it holds.
        if (c.operation == Operation::Stop) {
            EXPECT_FALSE(held->Completed());
            EXPECT_TRUE(IoCancelIrp(held->irp));
            EXPECT_EQ(held->status.load(), STATUS_CANCELLED);
        }
        EXPECT_EQ(held->completions.load(), 1);
        held.reset();
        queued.reset();
        RemoveDevice();
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    }
}

TEST_F(TeardownTest, RestartAppendsNewChildrenAndTheOldOnesGo)
{
    Plug(DeviceDescriptor(), {TwoFunctionConfiguration()});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<sim::pnp::NodeInfo> firstNodes = ChildNodes();
    ASSERT_EQ(firstNodes.size(), 2u);

    ASSERT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
    // Before the manager has asked again, the old children are withdrawn.
    for (const simclients::ChildView& child : ChildViews()) {
        EXPECT_EQ(child.reporting, simclients::Reporting::Withdrawn);
    }
    SetSetting(u"ConfigInPnpId", 1);
    SetSetting(u"UsbConfiguration", 0x1A);
    ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);

    // The enumeration reports the new children only; the manager removes the
    // old ones, whose removal destroys them.
    sim::pnp::ProcessPending();
    for (const sim::pnp::NodeInfo& old : firstNodes) {
        EXPECT_EQ(sim::pnp::Inspect(old.node).state, sim::pnp::NodeState::Deleted);
    }
    std::vector<simclients::ChildView> children = ChildViews();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].node.deviceId, u"USB\\VID_00AB&PID_00CD&CF_1A&MI_00");
    EXPECT_EQ(children[1].node.deviceId, u"USB\\VID_00AB&PID_00CD&CF_1A&MI_02");
    for (const simclients::ChildView& child : children) {
        EXPECT_EQ(child.reporting, simclients::Reporting::Reported);
    }
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 3u);  // the bus device and two children
}

// What only the bus device's own lists and fields show of the same events.
class TeardownLinked : public LinkedBusTest {};

TEST_F(TeardownLinked, WithdrawnChildrenAreAbsentBeforeTheRequestForNewRelations)
{
    for (const WithdrawalCase& c : kWithdrawals) {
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
        EXPECT_EQ(Carry(c.operation, node), STATUS_SUCCESS);
        sim::SetInvalidationHook({});

        EXPECT_EQ(queued->status, STATUS_CANCELLED);
        for (const auto& wake : wakes) {
            EXPECT_EQ(wake->status, STATUS_CANCELLED);
        }
        if (c.operation == Operation::Stop) {
            // A stop keeps the children and the configuration copy.
            EXPECT_EQ(Children(), children);
            EXPECT_TRUE(bus->interfaces.entries.IsEmpty());
            EXPECT_EQ(bus->interfaces.configurationValue, 0);
            EXPECT_EQ(HeldBytes(bus->configDescriptor), TwoFunctionConfiguration());
            for (CompositeChildDevice* child : children) {
                EXPECT_EQ(child->presence, ChildPresence::Absent);
            }
        }
        EXPECT_EQ(invalidationsSeen, c.invalidations);
        RemoveDevice();
        EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    }
}

// Between the restart and the manager's next query, the bus device lists the
// old children, Absent, and the new ones behind them, Present.
TEST_F(TeardownLinked, RestartAppendsNewChildrenBehindTheOldOnes)
{
    Plug(DeviceDescriptor(), {TwoFunctionConfiguration()});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<CompositeChildDevice*> first = Children();
    ASSERT_EQ(first.size(), 2u);

    ASSERT_EQ(sim::pnp::Stop(node), STATUS_SUCCESS);
    for (CompositeChildDevice* child : Children()) {
        EXPECT_EQ(child->presence, ChildPresence::Absent);
    }
    SetSetting(u"ConfigInPnpId", 1);
    SetSetting(u"UsbConfiguration", 0x1A);
    ASSERT_EQ(sim::pnp::Start(node), STATUS_SUCCESS);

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

    sim::pnp::ProcessPending();
    listed = Children();
    ASSERT_EQ(listed.size(), 2u);
    std::vector<PDEVICE_OBJECT> pdos = ChildPdos();
    ASSERT_EQ(pdos.size(), 2u);
    EXPECT_EQ(pdos[0], listed[0]->deviceObject);
    EXPECT_EQ(pdos[1], listed[1]->deviceObject);
}

}  // namespace
}  // namespace bustest
