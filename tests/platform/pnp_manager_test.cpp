// The Plug and Play manager driving test stacks: a test PDO with a function
// driver above it, and a small bus driver whose FDO reports child PDOs.
#include "kernel_test.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"
#include "test_function_driver.h"
#include "test_pdo.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace {

using sim::pnp::Node;
using sim::pnp::NodeState;
using sim::test::TestFunctionDriver;
using sim::test::TestPdo;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Step = std::pair<Node, UCHAR>;

// Every IRP the manager sends, as the observer sees it.
class IrpRecorder {
public:
    // The observer holds a pointer to this recorder, so the recorder must stay where it is while
    // installed. The destructor takes the observer out again before the list and its mutex are
    // destroyed.
    IrpRecorder()
    {
        sim::pnp::SetIrpObserver([this](const sim::pnp::IrpEvent& event) {
            // The manager may send IRPs from its worker thread, so appending takes the same lock
            // as Events and Clear.
            std::lock_guard<std::mutex> guard(mutex);
            events.push_back(event);
        });
    }
    ~IrpRecorder() { sim::pnp::SetIrpObserver(nullptr); }

    // Returns a copy made under the lock. A caller can walk it freely, but it does not grow with
    // later IRPs, so a test fetches it again after each phase.
    std::vector<sim::pnp::IrpEvent> Events()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    // Called between the phases of a test, so that the expectations that follow cover just the
    // IRPs sent from that point on.
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.clear();
    }
    // The life-cycle requests (no queries of identity, capabilities or
    // relations), as (node, minor) pairs.
    std::vector<Step> LifeCycle()
    {
        std::vector<Step> out;
        for (const auto& event : Events()) {
            // Filters by exclusion: the four queries below are dropped and everything else is kept
            // in the order sent. A query-stop, query-remove, cancel or surprise removal therefore
            // shows up, and so would a minor code that no test expects.
            switch (event.minorFunction) {
            case IRP_MN_QUERY_ID:
            case IRP_MN_QUERY_DEVICE_TEXT:
            case IRP_MN_QUERY_CAPABILITIES:
            case IRP_MN_QUERY_DEVICE_RELATIONS:
                break;
            default:
                out.emplace_back(event.node, event.minorFunction);
            }
        }
        return out;
    }

private:
    std::mutex mutex;
    std::vector<sim::pnp::IrpEvent> events;
};

// A bus driver: its FDO reports, referenced, every child still reported and
// not deleted; when the FDO is removed it deletes all its children.
class TestBus {
public:
    // Both hooks set below capture this, so a bus must not be moved once it is built. The loaded
    // flag is handed on to the function driver unchanged.
    explicit TestBus(bool loaded = false) : pdo(u"TestBusPdo"), driver(u"TestBusDriver", loaded)
    {
        pdo.deviceId = u"ROOT\\TESTBUS";
        pdo.hardwareIds = {u"ROOT\\TESTBUS"};
        // When answer is set it replaces the children's list entirely, which lets a test fail the
        // query or hand out a malformed list. Setting it back to null restores ReportChildren for
        // the next enumeration.
        driver.onBusRelations = [this](PDEVICE_OBJECT, PIRP irp) {
            if (answer) {
                answer(irp);
            } else {
                ReportChildren(irp);
            }
        };
        // The bus driver owns its child PDOs, so they go when its own device does. Each child is
        // marked as no longer reported before it is deleted, so its PDO is gone both from the
        // bus's view and as an object.
        driver.onRemove = [this](PDEVICE_OBJECT) {
            for (auto& child : children) {
                child->reported = false;
                child->Delete();
            }
        };
    }

    // The manager learns of the new child at the next bus relations query, so a test calls Start
    // or Invalidate afterwards. The returned reference stays valid when more children are added,
    // because the vector holds pointers to the children and not the children themselves.
    TestPdo& AddChild(std::vector<std::u16string> hardwareIds,
                      std::vector<std::u16string> compatibleIds = {})
    {
        auto child = std::make_unique<TestPdo>(u"TestBusChild");
        // The first hardware ID doubles as device ID. It has to be read here, before the list is
        // moved into the child below.
        child->deviceId = hardwareIds.empty() ? u"BUS\\NONE" : hardwareIds.front();
        // The instance ID is one character counted up from the children already present: the first
        // child gets "0", the third "2". Two children with the same hardware ID thus still differ,
        // for up to ten children.
        child->instanceId = std::u16string(1, char16_t(u'0' + children.size()));
        child->hardwareIds = std::move(hardwareIds);
        child->compatibleIds = std::move(compatibleIds);
        child->description = u"Test child";
        child->location = u"Port " + child->instanceId;
        children.push_back(std::move(child));
        return *children.back();
    }

    // Queues an enumeration without running it. The bus is asked when ProcessPending runs, or when
    // the manager's worker gets to it.
    void Invalidate() { IoInvalidateDeviceRelations(pdo.DeviceObject(), BusRelations); }

    // Adds the bus as a device of its own and runs the enumeration that the
    // start asks for.
    Node Start()
    {
        Node node = nullptr;
        // A failure is recorded with EXPECT because ASSERT returns from the function without a
        // value, which does not compile in one that returns a Node.
        EXPECT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node),
                  STATUS_SUCCESS);
        // Runs the queued bus relations query on this thread, so that the child nodes exist when
        // Start returns and ChildNode can find them.
        sim::pnp::ProcessPending();
        return node;
    }

    // Takes the child's position in the order of AddChild. The result is null before the manager
    // has enumerated the child and again once its node is deleted, so a test that needs the handle
    // after a removal fetches it beforehand.
    Node ChildNode(size_t index) { return sim::pnp::FindNode(children[index]->DeviceObject()); }

    TestPdo pdo;
    TestFunctionDriver driver;
    // Children stay in this list after their PDOs are deleted, so that a test can still read which
    // requests they received and whether they were deleted.
    std::vector<std::unique_ptr<TestPdo>> children;
    // Answers the bus relations instead of the children, when set.
    std::function<void(PIRP irp)> answer;

private:
    void ReportChildren(PIRP irp)
    {
        std::vector<PDEVICE_OBJECT> listed;
        for (auto& child : children) {
            // Both conditions matter: a test clears reported to simulate an unplugged child whose
            // PDO still exists, while a deleted PDO must not be handed out at all.
            if (child->reported && !child->Deleted()) {
                listed.push_back(child->DeviceObject());
            }
        }
        // DEVICE_RELATIONS already contains one object slot, so the size is counted from the start
        // of the array. With 8-byte pointers three children need 8 + 24 = 32 bytes.
        size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + listed.size() * sizeof(PDEVICE_OBJECT);
        // An empty list would come to 8 bytes with 8-byte pointers, less than the 16 of the
        // structure itself, so the size is raised to a whole DEVICE_RELATIONS.
        bytes = std::max(bytes, sizeof(DEVICE_RELATIONS));
        // The list must come from pool because ownership passes to the manager with the answer,
        // and the manager frees it.
        auto* relations = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, bytes, sim::MakeTag("TBus")));
        ASSERT_NE(relations, nullptr);
        relations->Count = ULONG(listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            // Each PDO in a relations list carries a reference for the receiver, which drops it
            // when done. Without this the manager would release a reference that it was not given.
            ObReferenceObject(listed[i]);
            relations->Objects[i] = listed[i];
        }
        // Fills in the answer but does not complete the IRP; that is left to the driver that
        // called the hook.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    }
};

class PnpManagerTest : public sim::test::KernelTest {};

TEST_F(PnpManagerTest, AddDeviceQueriesIdentityAddsTheDriverQueriesCapabilitiesAndStarts)
{
    IrpRecorder recorder;
    TestPdo pdo;
    pdo.deviceId = u"ROOT\\THING";
    pdo.instanceId = u"0000";
    pdo.hardwareIds = {u"ROOT\\THING&REV_2", u"ROOT\\THING"};
    pdo.compatibleIds = {u"THING_CLASS"};
    pdo.description = u"A thing";
    pdo.location = u"Nowhere";
    TestFunctionDriver driver;
    PDEVICE_OBJECT device = pdo.DeviceObject();
    // Taken before the manager sees the device and compared after the removal at the end, to show
    // that it gave back every reference it took on the PDO.
    const LONG referencesBefore = sim::ObjectReferences(device);

    Node node = nullptr;
    ASSERT_EQ(sim::pnp::AddDevice(device, driver.DriverObject(), &node), STATUS_SUCCESS);

    struct Expected {
        UCHAR minor;
        ULONG parameter;
    };
    // The order is part of the expectation, and the target checks further down use positions in
    // this table: 6 is the capabilities query to the PDO alone, 7 the one to the whole stack and 8
    // the start.
    const Expected expected[] = {
        {IRP_MN_QUERY_ID, BusQueryDeviceID},
        {IRP_MN_QUERY_ID, BusQueryInstanceID},
        {IRP_MN_QUERY_ID, BusQueryHardwareIDs},
        {IRP_MN_QUERY_ID, BusQueryCompatibleIDs},
        {IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription},
        {IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation},
        {IRP_MN_QUERY_CAPABILITIES, 0},  // the PDO alone, before AddDevice
        {IRP_MN_QUERY_CAPABILITIES, 0},  // the whole stack
        {IRP_MN_START_DEVICE, 0},
        {IRP_MN_QUERY_CAPABILITIES, 0},  // again once started
        {IRP_MN_QUERY_DEVICE_RELATIONS, TargetDeviceRelation},  // and the PDO's reference checked
    };
    auto events = recorder.Events();
    // The size has to be asserted before the loop, since the loop and the checks by fixed index
    // after it would otherwise read past one of the two lists.
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].node, node);
        EXPECT_EQ(events[i].minorFunction, expected[i].minor);
        EXPECT_EQ(events[i].parameter, expected[i].parameter);
        EXPECT_TRUE(NT_SUCCESS(events[i].status));
    }
    // Identity goes to the PDO alone, the rest to the function driver on top.
    PDEVICE_OBJECT fdo = driver.FdoOn(device);
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(events[6].target, device);
    EXPECT_EQ(events[7].target, fdo);
    EXPECT_EQ(events[8].target, fdo);
    // The function driver sees entries 7 to 10 of the table. The first seven requests do not pass
    // through it, since its device is not on the stack until AddDevice has run.
    EXPECT_THAT(driver.MinorsOn(device),
                ElementsAre(IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                            IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_RELATIONS));

    for (const TestPdo::Received& request : pdo.ReceivedRequests()) {
        SCOPED_TRACE(int(request.minorFunction));
        // A PnP IRP must start out as STATUS_NOT_SUPPORTED, so that a request which no driver
        // handles comes back recognisably unanswered. Plug and Play requests are sent at
        // PASSIVE_LEVEL.
        EXPECT_EQ(request.statusOnArrival, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(request.irql, PASSIVE_LEVEL);
    }
    // The sender prepares the structure before asking: size and version are filled in, and Address
    // and UINumber are all ones, which stands for unknown unless a driver overwrites it.
    DEVICE_CAPABILITIES asked = pdo.CapabilitiesOnArrival();
    EXPECT_EQ(asked.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(asked.Version, 1);
    EXPECT_EQ(asked.Address, 0xFFFFFFFFu);
    EXPECT_EQ(asked.UINumber, 0xFFFFFFFFu);

    sim::pnp::NodeInfo info = sim::pnp::Inspect(node);
    EXPECT_EQ(info.state, NodeState::Started);
    EXPECT_EQ(info.parent, nullptr);
    EXPECT_EQ(info.functionDriver, driver.DriverObject());
    EXPECT_FALSE(info.raw);
    // The stack is listed from the bottom up, with the PDO first and the function driver's device
    // above it.
    EXPECT_THAT(info.stack, ElementsAre(device, fdo));
    EXPECT_EQ(info.deviceId, u"ROOT\\THING");
    EXPECT_EQ(info.instanceId, u"0000");
    EXPECT_THAT(info.hardwareIds, ElementsAre(u"ROOT\\THING&REV_2", u"ROOT\\THING"));
    EXPECT_THAT(info.compatibleIds, ElementsAre(u"THING_CLASS"));
    EXPECT_EQ(info.description, u"A thing");
    EXPECT_EQ(info.location, u"Nowhere");
    EXPECT_TRUE(info.hasCapabilities);
    EXPECT_NE(device->Flags & DO_BUS_ENUMERATED_DEVICE, 0u);

    // The start asked for an enumeration; it runs only when the queue does.
    recorder.Clear();
    // Busy tells whether work is queued, and ProcessPending returns whether it had anything to do.
    // The first call returns true for the one queued enumeration and the second false, with the
    // queue empty.
    EXPECT_TRUE(sim::pnp::Busy());
    EXPECT_TRUE(sim::pnp::ProcessPending());
    ASSERT_EQ(recorder.Events().size(), 1u);
    EXPECT_EQ(recorder.Events()[0].minorFunction, IRP_MN_QUERY_DEVICE_RELATIONS);
    EXPECT_EQ(recorder.Events()[0].parameter, ULONG(BusRelations));
    EXPECT_FALSE(sim::pnp::ProcessPending());
    EXPECT_FALSE(sim::pnp::Busy());

    recorder.Clear();
    ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
    EXPECT_THAT(recorder.LifeCycle(), ElementsAre(Step(node, IRP_MN_QUERY_REMOVE_DEVICE),
                                                  Step(node, IRP_MN_REMOVE_DEVICE)));
    // A node handle can still be inspected after its removal and then shows Deleted, whereas
    // looking the node up by its PDO no longer finds it.
    EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Deleted);
    EXPECT_EQ(sim::pnp::FindNode(device), nullptr);
    EXPECT_TRUE(driver.Devices().empty());
    EXPECT_EQ(sim::ObjectReferences(device), referencesBefore);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// Children of a bus: which function driver each gets, and whether it starts.
struct MatchCase {
    const char* name;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    // Copied into the child's RawDeviceOK capability, which lets a device start without any
    // function driver.
    bool rawDeviceOk;
    int expectedDriver;  // 0: A, 1: B, -1: none
    NodeState expectedState;
};

TEST_F(PnpManagerTest, NewChildrenGetTheDriverOfTheirFirstMatchingHardwareThenCompatibleId)
{
    // DriverA is registered for DEV_A and CLASS_1, DriverB for DEV_B and CLASS_2. In the first
    // case DEV_B&REV_1 matches nothing, DEV_B matches B, and CLASS_1, which would give A, is not
    // reached. In the third CLASS_2 comes first in the device's own list and gives B, although
    // CLASS_1 was registered earlier.
    const MatchCase cases[] = {
        {"hardware ID before compatible ID", {u"BUS\\DEV_B&REV_1", u"BUS\\DEV_B"}, {u"CLASS_1"},
         false, 1, NodeState::Started},
        {"first hardware ID in list order", {u"BUS\\DEV_A", u"BUS\\DEV_B"}, {}, false, 0,
         NodeState::Started},
        {"first compatible ID in list order", {u"BUS\\UNKNOWN"}, {u"CLASS_2", u"CLASS_1"}, false,
         1, NodeState::Started},
        {"IDs compared without case", {u"bus\\dev_a"}, {}, false, 0, NodeState::Started},
        {"no driver, not raw", {u"BUS\\UNKNOWN"}, {u"CLASS_9"}, false, -1,
         NodeState::Initialized},
        {"no driver, raw", {u"BUS\\UNKNOWN"}, {}, true, -1, NodeState::Started},
    };
    TestBus bus;
    TestFunctionDriver driverA(u"DriverA");
    TestFunctionDriver driverB(u"DriverB");
    const PDRIVER_OBJECT drivers[] = {driverA.DriverObject(), driverB.DriverObject()};
    sim::pnp::RegisterFunctionDriver(u"BUS\\DEV_A", drivers[0]);
    sim::pnp::RegisterFunctionDriver(u"BUS\\DEV_B", drivers[1]);
    sim::pnp::RegisterFunctionDriver(u"CLASS_1", drivers[0]);
    sim::pnp::RegisterFunctionDriver(u"CLASS_2", drivers[1]);
    // The children are all added before the bus starts, so a single enumeration finds them, and
    // their position in the list equals that of their case.
    for (const MatchCase& c : cases) {
        TestPdo& child = bus.AddChild(c.hardwareIds, c.compatibleIds);
        child.capabilities.RawDeviceOK = c.rawDeviceOk;
    }

    Node busNode = bus.Start();

    std::vector<Node> children = sim::pnp::Inspect(busNode).children;
    ASSERT_EQ(children.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const MatchCase& c = cases[i];
        SCOPED_TRACE(c.name);
        sim::pnp::NodeInfo info = sim::pnp::Inspect(children[i]);
        EXPECT_EQ(info.pdo, bus.children[i]->DeviceObject());
        EXPECT_EQ(info.parent, busNode);
        EXPECT_EQ(info.hardwareIds, c.hardwareIds);
        EXPECT_EQ(info.compatibleIds, c.compatibleIds);
        EXPECT_EQ(info.location, bus.children[i]->location);
        // A negative expectation means that no driver is assigned, and the conditional keeps it
        // from being used as an index.
        EXPECT_EQ(info.functionDriver, c.expectedDriver < 0 ? nullptr : drivers[c.expectedDriver]);
        EXPECT_EQ(info.state, c.expectedState);
        // Raw describes a device started without a function driver, so it needs both no match and
        // the capability. The capability alone would not set it on a child that has a driver.
        EXPECT_EQ(info.raw, c.expectedDriver < 0 && c.rawDeviceOk);
        const std::vector<UCHAR> minors = bus.children[i]->ReceivedMinors();
        // The start is looked for at the PDO, the bottom of the stack, which it reaches with or
        // without a function driver above.
        const bool started =
            std::find(minors.begin(), minors.end(), IRP_MN_START_DEVICE) != minors.end();
        EXPECT_EQ(started, c.expectedState == NodeState::Started);
        // A child without a driver remains in the tree with its PDO as the whole stack, and
        // STATUS_NOT_FOUND tells why it went no further.
        if (c.expectedState == NodeState::Initialized) {
            EXPECT_EQ(info.problem, STATUS_NOT_FOUND);
            EXPECT_THAT(info.stack, ElementsAre(info.pdo));
        }
    }

    ASSERT_EQ(sim::pnp::Remove(busNode), STATUS_SUCCESS);
}

// A child the bus stops reporting, by what had happened to it before.
struct DepartureCase {
    const char* name;
    bool hasDriver;
    // The test removes the child itself while the bus still reports it, before the bus drops it.
    bool removedBefore;
    std::vector<UCHAR> expectedAtPdo;  // after the drop
};

TEST_F(PnpManagerTest, ChildNoLongerReportedIsTakenDownAsItsStateRequires)
{
    // Surprise removal is for a device that was started. The child without a driver, and the one
    // whose stack was already removed, get just the final remove that lets the PDO be deleted.
    const DepartureCase cases[] = {
        {"started", true, false, {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}},
        {"never started (no driver)", false, false, {IRP_MN_REMOVE_DEVICE}},
        {"removed while still reported", true, true, {IRP_MN_REMOVE_DEVICE}},
    };
    for (const DepartureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestBus bus;
        TestFunctionDriver function(u"Function");
        sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
        bus.AddChild({c.hasDriver ? u"BUS\\FUNCTION" : u"BUS\\NOBODY"});
        // The second child keeps being reported throughout, to show that dropping its neighbour
        // leaves it started and in the tree.
        bus.AddChild({u"BUS\\FUNCTION"});
        Node busNode = bus.Start();
        Node leaving = bus.ChildNode(0);
        Node staying = bus.ChildNode(1);
        ASSERT_NE(leaving, nullptr);
        // Saved now because the function driver's record is looked up by this pointer again after
        // the PDO has been deleted.
        PDEVICE_OBJECT leavingPdo = bus.children[0]->DeviceObject();
        // Removing a child that the bus still reports ends at Removed, not Deleted: the function
        // driver's device goes, but the PDO and its node stay as long as the bus lists the child.
        if (c.removedBefore) {
            ASSERT_EQ(sim::pnp::Remove(leaving), STATUS_SUCCESS);
            EXPECT_EQ(sim::pnp::Inspect(leaving).state, NodeState::Removed);
            EXPECT_FALSE(bus.children[0]->Deleted());
        }
        // The counts taken here mark where the history ends, so that the first entries can be cut
        // off below and what remains arrived because of the drop.
        const size_t seenBefore = bus.children[0]->ReceivedMinors().size();
        const std::vector<UCHAR> functionBefore = function.MinorsOn(leavingPdo);

        bus.children[0]->reported = false;
        bus.Invalidate();
        EXPECT_TRUE(sim::pnp::ProcessPending());

        std::vector<UCHAR> after = bus.children[0]->ReceivedMinors();
        after.erase(after.begin(), after.begin() + seenBefore);
        EXPECT_EQ(after, c.expectedAtPdo);
        // A started stack hears the same, from the top.
        std::vector<UCHAR> functionAfter = function.MinorsOn(leavingPdo);
        functionAfter.erase(functionAfter.begin(), functionAfter.begin() + functionBefore.size());
        // Just a stack that was still started has a function driver left to tell. In the other two
        // cases there was none, or its device went with the earlier removal.
        if (c.hasDriver && !c.removedBefore) {
            EXPECT_EQ(functionAfter, c.expectedAtPdo);
        } else {
            EXPECT_TRUE(functionAfter.empty());
        }
        EXPECT_EQ(sim::pnp::Inspect(leaving).state, NodeState::Deleted);
        EXPECT_TRUE(bus.children[0]->Deleted());
        // The manager let go of its reference: the device object is gone.
        EXPECT_EQ(sim::LiveDeviceObjects(bus.children[0]->DriverObject()), 0u);
        EXPECT_EQ(sim::pnp::Inspect(staying).state, NodeState::Started);
        EXPECT_THAT(sim::pnp::Inspect(busNode).children, ElementsAre(staying));

        ASSERT_EQ(sim::pnp::Remove(busNode), STATUS_SUCCESS);
        // The next case registers another driver under the same ID, and this one goes out of scope
        // at the end of the loop body, so the manager must forget it first.
        sim::pnp::UnregisterFunctionDriver(function.DriverObject());
    }
}

TEST_F(PnpManagerTest, NewChildReportedLaterIsAddedAndStarted)
{
    TestBus bus;
    TestFunctionDriver function(u"Function");
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    bus.AddChild({u"BUS\\FUNCTION"});
    Node busNode = bus.Start();
    ASSERT_EQ(sim::pnp::Inspect(busNode).children.size(), 1u);

    // Added after the first enumeration, so the manager cannot know of this child until the
    // invalidation makes it ask again.
    bus.AddChild({u"BUS\\FUNCTION"});
    bus.Invalidate();
    sim::pnp::ProcessPending();

    std::vector<Node> children = sim::pnp::Inspect(busNode).children;
    ASSERT_EQ(children.size(), 2u);
    // The child known before keeps its place and the new one comes after it, in the order of the
    // bus's list.
    EXPECT_EQ(children[0], bus.ChildNode(0));
    EXPECT_EQ(children[1], bus.ChildNode(1));
    EXPECT_EQ(sim::pnp::Inspect(children[1]).state, NodeState::Started);
    // The child reported again was not started a second time.
    const std::vector<UCHAR> first = function.MinorsOn(bus.children[0]->DeviceObject());
    EXPECT_EQ(std::count(first.begin(), first.end(), IRP_MN_START_DEVICE), 1);

    ASSERT_EQ(sim::pnp::Remove(busNode), STATUS_SUCCESS);
}

// What the manager holds of a bus's relations: which children its last
// answer listed, and whether the bus has invalidated them since. A stopped
// bus and a failed answer leave the invalidation standing; a test's own
// invalidation hook does not keep the manager from hearing it.
TEST_F(PnpManagerTest, LastBusRelationsAnswerAndLaterInvalidationsAreKnownPerNode)
{
    TestBus bus;
    // No driver is registered for this ID, so the children stay Initialized. That is enough here,
    // because being reported does not depend on being started.
    bus.AddChild({u"BUS\\NOBODY"});
    bus.AddChild({u"BUS\\NOBODY"});
    Node b = bus.Start();
    Node kept = bus.ChildNode(0);
    Node dropped = bus.ChildNode(1);
    EXPECT_FALSE(sim::pnp::Inspect(b).reported) << "added by the test, no parent lists it";
    EXPECT_FALSE(sim::pnp::Inspect(b).busRelationsInvalidated);
    EXPECT_TRUE(sim::pnp::Inspect(kept).reported);
    EXPECT_TRUE(sim::pnp::Inspect(dropped).reported);

    // The invalidation arrives while the bus is stopped, so ProcessPending sends it no query and
    // the mark stays. It goes away once the restarted bus has been asked and has answered.
    ASSERT_EQ(sim::pnp::Stop(b), STATUS_SUCCESS);
    bus.Invalidate();
    sim::pnp::ProcessPending();
    EXPECT_TRUE(sim::pnp::Inspect(b).busRelationsInvalidated) << "a stopped bus is not asked";
    ASSERT_EQ(sim::pnp::Start(b), STATUS_SUCCESS);
    sim::pnp::ProcessPending();
    EXPECT_FALSE(sim::pnp::Inspect(b).busRelationsInvalidated);

    // Fails the query without any list. The manager must not read that as an empty list, or it
    // would take down both children; the checks below find the second one still reported.
    bus.answer = [](PIRP irp) { irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES; };
    bus.Invalidate();
    sim::pnp::ProcessPending();
    EXPECT_TRUE(sim::pnp::Inspect(b).busRelationsInvalidated) << "a failed answer answers nothing";
    EXPECT_TRUE(sim::pnp::Inspect(dropped).reported);
    bus.answer = nullptr;

    int seenByTest = 0;
    // The hook is the test's own listener and is removed before the queue runs. One Invalidate
    // gives one call, and the manager has noted the same invalidation independently, as the
    // dropped child shows afterwards.
    sim::SetInvalidationHook([&](PDEVICE_OBJECT, DEVICE_RELATION_TYPE) { seenByTest++; });
    bus.children[1]->reported = false;
    bus.Invalidate();
    sim::SetInvalidationHook({});
    EXPECT_TRUE(sim::pnp::ProcessPending());
    EXPECT_EQ(seenByTest, 1);
    EXPECT_FALSE(sim::pnp::Inspect(b).busRelationsInvalidated);
    EXPECT_TRUE(sim::pnp::Inspect(kept).reported);
    EXPECT_EQ(sim::pnp::Inspect(dropped).state, NodeState::Deleted);

    ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
}

// Each identity answer is kept as it completes, so that whoever watches the
// following requests finds the node named already.
TEST_F(PnpManagerTest, IdentityAnswersAreKeptAsEachQueryCompletes)
{
    TestPdo pdo;
    pdo.deviceId = u"ROOT\\NAMED";
    pdo.instanceId = u"7";
    TestFunctionDriver function(u"Function");
    std::vector<std::u16string> namedAtEachQuery;
    // The observer runs as each query completes, so Inspect is called here in the middle of
    // AddDevice and shows what has been stored up to that moment.
    sim::pnp::SetIrpObserver([&](const sim::pnp::IrpEvent& event) {
        if (event.minorFunction == IRP_MN_QUERY_ID && event.parameter == BusQueryInstanceID) {
            sim::pnp::NodeInfo info = sim::pnp::Inspect(event.node);
            namedAtEachQuery.push_back(info.deviceId + u"|" + info.instanceId);
        }
    });
    Node node = nullptr;
    ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), function.DriverObject(), &node), STATUS_SUCCESS);
    // The lambda refers to local variables of the test, so it is taken out before further IRPs are
    // sent and before those variables go away.
    sim::pnp::SetIrpObserver(nullptr);
    // Seen as the instance ID query completes: the device ID is there, the
    // instance ID not yet.
    EXPECT_EQ(namedAtEachQuery, std::vector<std::u16string>{u"ROOT\\NAMED|"});
    EXPECT_EQ(sim::pnp::Inspect(node).instanceId, u"7");
    ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, StopGoesChildrenFirstAndRestartParentsFirst)
{
    IrpRecorder recorder;
    TestBus bus;
    TestFunctionDriver function(u"Function");
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    bus.AddChild({u"BUS\\FUNCTION"});
    bus.AddChild({u"BUS\\FUNCTION"});
    Node b = bus.Start();
    Node c0 = bus.ChildNode(0);
    Node c1 = bus.ChildNode(1);

    recorder.Clear();
    ASSERT_EQ(sim::pnp::Stop(b), STATUS_SUCCESS);
    // Every node is queried before the first one is stopped, so a refusal can still be undone by
    // cancels. Within each pass the children come before the bus, since they depend on it.
    EXPECT_THAT(recorder.LifeCycle(),
                ElementsAre(Step(c0, IRP_MN_QUERY_STOP_DEVICE),
                            Step(c1, IRP_MN_QUERY_STOP_DEVICE),
                            Step(b, IRP_MN_QUERY_STOP_DEVICE),
                            Step(c0, IRP_MN_STOP_DEVICE), Step(c1, IRP_MN_STOP_DEVICE),
                            Step(b, IRP_MN_STOP_DEVICE)));
    for (Node node : {b, c0, c1}) {
        EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Stopped);
    }
    // A stopped bus is not enumerated; its restart enumerates it.
    bus.Invalidate();
    recorder.Clear();
    sim::pnp::ProcessPending();
    EXPECT_TRUE(recorder.Events().empty());

    ASSERT_EQ(sim::pnp::Start(b), STATUS_SUCCESS);
    // Starting the bus restarts its stopped children in the same call, without the queue. The bus
    // has to come first because the children are reached through it.
    EXPECT_THAT(recorder.LifeCycle(),
                ElementsAre(Step(b, IRP_MN_START_DEVICE), Step(c0, IRP_MN_START_DEVICE),
                            Step(c1, IRP_MN_START_DEVICE)));
    for (Node node : {b, c0, c1}) {
        EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Started);
    }
    recorder.Clear();
    sim::pnp::ProcessPending();
    // Takes the full list, since LifeCycle leaves out the relations query that is expected here.
    auto events = recorder.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].node, b);
    EXPECT_EQ(events[0].minorFunction, IRP_MN_QUERY_DEVICE_RELATIONS);

    ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, QueriesThatEveryoneAcceptsCanBeCancelled)
{
    struct Case {
        const char* name;
        NTSTATUS (*operation)(Node);
        UCHAR query;
        UCHAR cancel;
    };
    // Each operation asks the whole subtree and then withdraws the question, so one table row
    // needs just the function and the pair of minor codes that belong together.
    const Case cases[] = {
        {"stop", sim::pnp::QueryStopThenCancel, IRP_MN_QUERY_STOP_DEVICE,
         IRP_MN_CANCEL_STOP_DEVICE},
        {"remove", sim::pnp::QueryRemoveThenCancel, IRP_MN_QUERY_REMOVE_DEVICE,
         IRP_MN_CANCEL_REMOVE_DEVICE},
    };
    IrpRecorder recorder;
    TestBus bus;
    TestFunctionDriver function(u"Function");
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    bus.AddChild({u"BUS\\FUNCTION"});
    Node b = bus.Start();
    Node c0 = bus.ChildNode(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        ASSERT_EQ(c.operation(b), STATUS_SUCCESS);
        // The query climbs from the child to the bus and the cancel goes back the opposite way, so
        // the bus is running normally again before its child is told to carry on.
        EXPECT_THAT(recorder.LifeCycle(),
                    ElementsAre(Step(c0, c.query), Step(b, c.query),
                                Step(b, c.cancel), Step(c0, c.cancel)));
        EXPECT_EQ(sim::pnp::Inspect(b).state, NodeState::Started);
        EXPECT_EQ(sim::pnp::Inspect(c0).state, NodeState::Started);
    }
    ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, VetoedQueryIsCancelledOnEveryNodeQueriedInReverseOrder)
{
    struct Case {
        const char* name;
        NTSTATUS (*operation)(Node);
        UCHAR query;
        UCHAR cancel;
        bool busVetoes;  // else the second child does
    };
    const Case cases[] = {
        {"remove vetoed by a child", sim::pnp::Remove, IRP_MN_QUERY_REMOVE_DEVICE,
         IRP_MN_CANCEL_REMOVE_DEVICE, false},
        {"remove vetoed by the bus", sim::pnp::Remove, IRP_MN_QUERY_REMOVE_DEVICE,
         IRP_MN_CANCEL_REMOVE_DEVICE, true},
        {"stop vetoed by a child", sim::pnp::Stop, IRP_MN_QUERY_STOP_DEVICE,
         IRP_MN_CANCEL_STOP_DEVICE, false},
        {"stop vetoed by the bus", sim::pnp::Stop, IRP_MN_QUERY_STOP_DEVICE,
         IRP_MN_CANCEL_STOP_DEVICE, true},
    };
    // A status that the test chooses, so that the operation's result can be recognised as the
    // driver's own refusal passed on unchanged.
    const NTSTATUS veto = STATUS_DEVICE_BUSY;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrpRecorder recorder;
        TestBus bus;
        TestFunctionDriver function(u"Function");
        sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
        bus.AddChild({u"BUS\\FUNCTION"});
        bus.AddChild({u"BUS\\FUNCTION"});
        Node b = bus.Start();
        Node c0 = bus.ChildNode(0);
        Node c1 = bus.ChildNode(1);
        if (c.busVetoes) {
            bus.driver.FailMinor(c.query, veto);
        } else {
            // One driver serves both children, so the refusal is tied to the device above the
            // second child. Otherwise the first child would already refuse and the second would
            // not be asked.
            function.FailMinor(c.query, veto, bus.children[1]->DeviceObject());
        }

        recorder.Clear();
        EXPECT_EQ(c.operation(b), veto);

        // With a veto by the second child the sequence is query c0, query c1, cancel c1, cancel
        // c0: the bus is not asked, and the node that refused is cancelled too. With a veto by the
        // bus its query and cancel come in between.
        std::vector<Step> expected = {{c0, c.query}, {c1, c.query}};
        if (c.busVetoes) {
            expected.emplace_back(b, c.query);
            expected.emplace_back(b, c.cancel);
        }
        expected.emplace_back(c1, c.cancel);
        expected.emplace_back(c0, c.cancel);
        EXPECT_THAT(recorder.LifeCycle(), ElementsAreArray(expected));
        // A refused operation must leave no trace: every node is still started and both function
        // devices exist.
        for (Node node : {b, c0, c1}) {
            EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Started);
        }
        EXPECT_EQ(function.Devices().size(), 2u);

        // The veto lifted, the removal goes through.
        bus.driver.FailMinor(IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS);
        // Lifting the remove query is enough in all four cases. The removal sends no query-stop,
        // so a veto on that one has no effect here.
        function.FailMinor(IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS);
        ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
        EXPECT_TRUE(function.Devices().empty());
        sim::pnp::UnregisterFunctionDriver(function.DriverObject());
    }
}

TEST_F(PnpManagerTest, RemovingTheParentRemovesChildrenFirstAndReleasesEveryReference)
{
    IrpRecorder recorder;
    TestBus bus;
    // Created as loaded, because the test ends by unloading it and then checks that nothing was
    // left behind.
    TestFunctionDriver function(u"\\Registry\\Machine\\System\\Services\\Function", true);
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    bus.AddChild({u"BUS\\FUNCTION"});
    bus.AddChild({u"BUS\\FUNCTION"});
    PDEVICE_OBJECT busPdo = bus.pdo.DeviceObject();
    // Taken before the bus is added, so the comparison after the removal covers the references
    // taken for the node, for its stack and for each enumeration.
    const LONG busReferences = sim::ObjectReferences(busPdo);
    Node b = bus.Start();
    Node c0 = bus.ChildNode(0);
    Node c1 = bus.ChildNode(1);
    ASSERT_EQ(function.Devices().size(), 2u);

    recorder.Clear();
    ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);

    // The whole subtree is asked before anything is removed. The bus goes last in both passes,
    // because its removal deletes the child PDOs and the children's stacks must be gone by then.
    EXPECT_THAT(recorder.LifeCycle(),
                ElementsAre(Step(c0, IRP_MN_QUERY_REMOVE_DEVICE),
                            Step(c1, IRP_MN_QUERY_REMOVE_DEVICE),
                            Step(b, IRP_MN_QUERY_REMOVE_DEVICE),
                            Step(c0, IRP_MN_REMOVE_DEVICE),
                            Step(c1, IRP_MN_REMOVE_DEVICE),
                            Step(b, IRP_MN_REMOVE_DEVICE)));
    for (Node node : {b, c0, c1}) {
        EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Deleted);
    }
    EXPECT_TRUE(sim::pnp::Roots().empty());
    EXPECT_EQ(sim::ObjectReferences(busPdo), busReferences);
    EXPECT_TRUE(function.Devices().empty());
    EXPECT_TRUE(bus.driver.Devices().empty());
    for (auto& child : bus.children) {
        // A deleted device object lives on while someone holds a reference, so a count of zero
        // shows that the child's PDO was both deleted and released.
        EXPECT_EQ(sim::LiveDeviceObjects(child->DriverObject()), 0u);
    }
    EXPECT_EQ(sim::OutstandingIrps(), 0u);

    // The manager must stop matching devices to this driver before it is unloaded, so the
    // registration goes first.
    sim::pnp::UnregisterFunctionDriver(function.DriverObject());
    function.Unload();
    ExpectNoFindings();
}

TEST_F(PnpManagerTest, SurpriseRemovalGoesChildrenFirstThenRemovesTheSubtree)
{
    IrpRecorder recorder;
    TestBus bus;
    TestFunctionDriver function(u"Function");
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    bus.AddChild({u"BUS\\FUNCTION"});
    bus.AddChild({u"BUS\\NOBODY"});  // never started: removed, not surprise-removed
    Node b = bus.Start();
    Node c0 = bus.ChildNode(0);
    Node c1 = bus.ChildNode(1);

    recorder.Clear();
    // The device counts as already gone, so nobody is asked and nobody can refuse. The call also
    // carries out the removal that follows, which is why the test needs no Remove at its end.
    ASSERT_EQ(sim::pnp::SurpriseRemove(b), STATUS_SUCCESS);

    // All surprise removals come before the first remove. The child c1 was not started and appears
    // in the second pass alone.
    EXPECT_THAT(recorder.LifeCycle(),
                ElementsAre(Step(c0, IRP_MN_SURPRISE_REMOVAL),
                            Step(b, IRP_MN_SURPRISE_REMOVAL),
                            Step(c0, IRP_MN_REMOVE_DEVICE),
                            Step(c1, IRP_MN_REMOVE_DEVICE),
                            Step(b, IRP_MN_REMOVE_DEVICE)));
    for (Node node : {b, c0, c1}) {
        EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Deleted);
    }
}

TEST_F(PnpManagerTest, FailuresOfAddDeviceAndStartLeaveTheNodeWithItsProblem)
{
    struct Case {
        const char* name;
        NTSTATUS addDevice;
        NTSTATUS start;
        NodeState expectedState;
        std::vector<UCHAR> expectedAtPdoAfterIdentity;
    };
    // A failed AddDevice leaves no function device, so nothing needs to be removed and the node
    // stays Initialized. After a failed start the function device is there already, so the manager
    // sends a remove and the node ends as Removed.
    const Case cases[] = {
        {"AddDevice fails", STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, NodeState::Initialized,
         {}},
        {"start fails", STATUS_SUCCESS, STATUS_DEVICE_POWER_FAILURE, NodeState::Removed,
         {IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPdo pdo;
        pdo.deviceId = u"ROOT\\FAILING";
        TestFunctionDriver driver(u"Failing");
        driver.addDeviceStatus = c.addDevice;
        driver.FailMinor(IRP_MN_START_DEVICE, c.start);
        // The status expected back from the manager: that of AddDevice if it fails, since the
        // start is then not reached, and otherwise that of the start.
        const NTSTATUS failure = NT_SUCCESS(c.addDevice) ? c.start : c.addDevice;

        Node node = nullptr;
        // The node is handed out even though the call fails, so that the caller can inspect the
        // problem and remove the node.
        EXPECT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node), failure);

        sim::pnp::NodeInfo info = sim::pnp::Inspect(node);
        EXPECT_EQ(info.state, c.expectedState);
        EXPECT_EQ(info.problem, failure);
        // In both cases the stack is back to the PDO alone: the function device was either not
        // created or was removed again after the failed start.
        EXPECT_THAT(info.stack, ElementsAre(pdo.DeviceObject()));
        EXPECT_TRUE(driver.Devices().empty());
        std::vector<UCHAR> minors = pdo.ReceivedMinors();
        // Seven requests reach the PDO before the function driver is called: four ID queries, two
        // text queries and the first capabilities query. Cutting them off leaves what depends on
        // the case.
        minors.erase(minors.begin(), minors.begin() + 7);  // identity and capabilities
        EXPECT_EQ(minors, c.expectedAtPdoAfterIdentity);

        // A failed node can still be taken out of the tree.
        ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
        EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Deleted);
    }
}

TEST_F(PnpManagerTest, RemovedChildStillReportedCanBeStartedAgain)
{
    TestBus bus;
    TestFunctionDriver function(u"Function");
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    bus.AddChild({u"BUS\\FUNCTION"});
    Node b = bus.Start();
    Node child = bus.ChildNode(0);
    ASSERT_EQ(sim::pnp::Remove(child), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::Inspect(child).state, NodeState::Removed);
    // After the removal the function driver's device is gone and the PDO alone is left, kept
    // because the bus still reports the child.
    EXPECT_THAT(sim::pnp::Inspect(child).stack, ElementsAre(bus.children[0]->DeviceObject()));

    // Starting a removed child has to build its stack anew, so the function driver is asked to add
    // its device again before the start is sent. The two entries checked below show that.
    ASSERT_EQ(sim::pnp::Start(child), STATUS_SUCCESS);
    sim::pnp::NodeInfo info = sim::pnp::Inspect(child);
    EXPECT_EQ(info.state, NodeState::Started);
    ASSERT_EQ(info.stack.size(), 2u);
    EXPECT_EQ(info.stack[1], function.FdoOn(bus.children[0]->DeviceObject()));

    ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, FunctionDriverLeavingDeviceInitializingIsReported)
{
    TestPdo pdo;
    TestFunctionDriver driver(u"Sloppy");
    // A driver must clear DO_DEVICE_INITIALIZING on the device objects that it creates in
    // AddDevice, because the system does this for it just for those created in DriverEntry.
    driver.leaveInitializing = true;
    Node node = nullptr;
    // The finding is a report and does not undo the add, so there is a node that has to be removed
    // afterwards.
    EXPECT_FINDING(sim::rule::DeviceInitializing,
                   sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node));
    ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
}

// Once started, the PDO is asked for its target relation: the PDO itself,
// referenced once for the manager, which drops the reference.
TEST_F(PnpManagerTest, TargetRelationMustBeThePdoReferencedOnce)
{
    struct Case {
        const char* name;
        int references;      // ObReferenceObject calls on the PDO in the answer
        bool another;        // lists another device object instead
        bool fail;           // refuses the request
        const char* documented;  // the finding's rule, or null for none
    };
    // The receiver of a target relation drops one reference, so one is the right number. With none
    // there is nothing to drop, and with two one is left over. Another device object or a refusal
    // is reported under a rule of its own.
    const Case cases[] = {
        {"referenced once", 1, false, false, nullptr},
        {"not referenced", 0, false, false, "TargetRelationNeedsRef"},
        {"referenced twice", 2, false, false, "TargetRelationNeedsRef"},
        {"another object", 1, true, false, "DV-0xC9-0x22C"},
        {"refused", 0, false, true, "DV-0xC9-0x22B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPdo pdo;
        TestPdo other(u"OtherPdo");
        pdo.onPnp = [&](PIRP irp) -> std::optional<NTSTATUS> {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            // Returning no value leaves the request to the test PDO's normal handling, so every
            // request except the target relation is answered as usual.
            if (stack->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS ||
                stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
                return std::nullopt;
            }
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            if (!c.fail) {
                auto* relations = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), sim::MakeTag("TRel")));
                PDEVICE_OBJECT listed = c.another ? other.DeviceObject() : pdo.DeviceObject();
                // Takes as many references as the case asks for, on the object actually listed, so
                // the wrong counts are produced here and not by the manager.
                for (int i = 0; i < c.references; ++i) {
                    ObReferenceObject(listed);
                }
                relations->Count = 1;
                relations->Objects[0] = listed;
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
                status = STATUS_SUCCESS;
            }
            // The hook completes the request itself, and the IRP must not be touched after that.
            // The status is therefore kept in a local variable, which also makes the returned
            // value agree with the one in the IRP.
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        };
        TestFunctionDriver driver;
        const LONG before = sim::ObjectReferences(pdo.DeviceObject());
        Node node = nullptr;
        // A wrong answer to the target relation does not stop the device from starting; it shows
        // up in the findings alone.
        ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node), STATUS_SUCCESS);
        // Takes the findings of this one rule out of the list, so that ExpectNoFindings at the end
        // of the loop proves that nothing else was reported.
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::TargetRelation);
        ASSERT_EQ(findings.size(), c.documented ? 1u : 0u);
        if (c.documented) {
            EXPECT_EQ(findings.front().documented, c.documented);
        }
        ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
        // One reference dropped by the manager: a second one stays behind.
        EXPECT_EQ(sim::ObjectReferences(pdo.DeviceObject()), before + (c.references == 2 ? 1 : 0));
        // The test took the surplus reference in its hook and has to return it, or the PDO would
        // outlive its deletion.
        if (c.references == 2) {
            ObDereferenceObject(pdo.DeviceObject());
        }
        ExpectNoFindings();
    }
}

// A driver takes DO_POWER_PAGABLE from the device below; a bus driver gives
// its children the power flags of its own device.
TEST_F(PnpManagerTest, PowerFlagsOutOfLineWithTheStackAreReported)
{
    struct Case {
        const char* name;
        bool pdoPagable;         // the bus's own PDO
        bool forcePagable;       // the bus driver sets it regardless
        ULONG childSet, childClear;
        size_t findings;
        const char* documented;
    };
    // In the second case the bus PDO and the child both lose the flag, so they agree and nothing
    // is reported. The child in the last case is left alone, so its one finding comes from the bus
    // driver's device, which is pageable above a PDO that is not.
    const Case cases[] = {
        {"all pageable", true, false, 0, 0, 0, nullptr},
        {"none pageable", false, false, 0, DO_POWER_PAGABLE, 0, nullptr},
        {"child not pageable", true, false, 0, DO_POWER_PAGABLE, 1, "CheckDeviceObjectFlags"},
        {"child inrush", true, false, DO_POWER_INRUSH, DO_POWER_PAGABLE, 1, "CheckDeviceObjectFlags"},
        {"pageable above a device that is not", false, true, 0, 0, 1, "DV-0xC9-0x23F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBus bus;
        if (!c.pdoPagable) {
            // Must happen before the bus is started, because the bus driver takes the flag from
            // the device below when it adds its own.
            bus.pdo.DeviceObject()->Flags &= ~ULONG(DO_POWER_PAGABLE);
        }
        bus.driver.forcePowerPagable = c.forcePagable;
        TestPdo& child = bus.AddChild({u"BUS\\CHILD"});
        // Clears first and then sets. For the inrush case this removes DO_POWER_PAGABLE and adds
        // DO_POWER_INRUSH, two flags that a device must not carry together. With both masks zero
        // the flags stay as they were.
        child.DeviceObject()->Flags = (child.DeviceObject()->Flags & ~c.childClear) | c.childSet;
        Node node = bus.Start();
        std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::PowerFlags);
        ASSERT_EQ(findings.size(), c.findings);
        if (c.documented) {
            EXPECT_EQ(findings.front().documented, c.documented);
        }
        ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
        ExpectNoFindings();
    }
}

// The removal requests come back handled from a stack with a function
// driver; a PDO that leaves them STATUS_NOT_SUPPORTED (here under a function
// driver that passes them on) is reported, under the rule of each.
TEST_F(PnpManagerTest, RemovalRequestsLeftNotSupportedAreReported)
{
    struct Case {
        UCHAR minor;
        const char* documented;
    };
    const Case cases[] = {{IRP_MN_QUERY_REMOVE_DEVICE, "NsRemoveLockQueryMnRemove"},
                          {IRP_MN_SURPRISE_REMOVAL, "NsRemoveLockMnSurpriseRemove"},
                          {IRP_MN_REMOVE_DEVICE, "NsRemoveLockMnRemove"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.documented);
        // Each case first runs with a PDO that handles the request, to show that the finding comes
        // from the status and not from the sequence of calls.
        for (bool wrong : {false, true}) {
            TestPdo pdo;
            TestFunctionDriver driver;
            Node node = nullptr;
            ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node),
                      STATUS_SUCCESS);
            if (wrong) {
                pdo.FailMinor(c.minor, STATUS_NOT_SUPPORTED);
            }
            // The query is sent and withdrawn on its own here, because a refused query inside
            // Remove would end the removal and leave the node in place.
            if (c.minor == IRP_MN_QUERY_REMOVE_DEVICE) {
                (void)sim::pnp::QueryRemoveThenCancel(node);  // the status is the check's
                pdo.FailMinor(c.minor, STATUS_SUCCESS);       // so that the removal goes ahead
            }
            // Surprise removal ends with the remove itself.
            (void)(c.minor == IRP_MN_SURPRISE_REMOVAL ? sim::pnp::SurpriseRemove(node)
                                                      : sim::pnp::Remove(node));
            // Exactly one finding is expected for each wrong run. In the query case the later
            // Remove sends a second query, but by then the PDO answers it with success.
            std::vector<sim::Finding> findings = sim::TakeFindings(sim::rule::RemovalNotHandled);
            ASSERT_EQ(findings.size(), wrong ? 1u : 0u);
            if (wrong) {
                // The missing answer is reported without holding up the removal, so the node still
                // ends as Deleted.
                EXPECT_EQ(sim::pnp::Inspect(node).state, sim::pnp::NodeState::Deleted);
                EXPECT_EQ(findings.front().documented, c.documented);
                EXPECT_EQ(findings.front().object, pdo.DeviceObject());
            }
            sim::TakeFindings(sim::rule::MustNotFail);  // the test PDO's own, for the last two
            ExpectNoFindings();
        }
    }
}

TEST_F(PnpManagerTest, MalformedHardwareIdsAreReported)
{
    // The explicit terminator and the one that the compiler adds make this a well-formed list.
    // What is wrong is where it lives: the manager frees the answer, so it has to come from pool.
    static const char16_t notFromPool[] = u"ROOT\\STATIC\0";
    struct Case {
        const char* name;
        std::vector<char16_t> text;  // copied to pool unless fromPool is false
        bool fromPool;
        size_t into = 0;             // characters into the block the answer points
    };
    // A list of IDs ends with an empty string, that is with two terminators in a row. The first
    // case has one and the second none. The last points one character into its block and reads as
    // a proper list "A", but that address is not one that can be freed.
    const Case cases[] = {
        {"a single terminator", {u'A', u'B', 0}, true},
        {"no terminator", {u'A', u'B'}, true},
        {"not a pool block", {}, false},
        {"inside a pool block", {u'X', u'A', 0, 0}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPdo pdo;
        void* block = nullptr;
        // The block's address is passed out to the test, which has to free it itself in the case
        // where the manager cannot.
        pdo.onPnp = [&c, &block](PIRP irp) -> std::optional<NTSTATUS> {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            if (stack->MinorFunction != IRP_MN_QUERY_ID ||
                stack->Parameters.QueryId.IdType != BusQueryHardwareIDs) {
                return std::nullopt;
            }
            void* answer = const_cast<char16_t*>(notFromPool);
            if (c.fromPool) {
                // The block is exactly as large as the text, 6 bytes for the first case and 4 for
                // the second, so there are no spare zeros behind it that could stand in for the
                // missing terminators.
                block = ExAllocatePoolWithTag(PagedPool, c.text.size() * sizeof(char16_t), sim::MakeTag("Bad "));
                std::memcpy(block, c.text.data(), c.text.size() * sizeof(char16_t));
                answer = static_cast<char16_t*>(block) + c.into;
            }
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        TestFunctionDriver driver(u"Function");
        Node node = nullptr;
        EXPECT_FINDING(sim::rule::BadPnpAnswer,
                       sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node));
        // A malformed answer is dropped as a whole: even an ID that could be read, such as the
        // "AB" of the first case, is not kept.
        EXPECT_TRUE(sim::pnp::Inspect(node).hardwareIds.empty());
        ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
        if (c.into != 0) {
            // Not something the manager could free: still the driver's.
            ExFreePool(block);
        }
    }
    // The pool copies were freed all the same.
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

TEST_F(PnpManagerTest, MalformedBusRelationsAreReportedAndReadOnlyWithinTheirBuffer)
{
    struct Case {
        const char* name;
        ULONG count;        // claimed
        size_t slots;       // object slots allocated
        bool nullObject;    // the first slot null instead of the child
        NTSTATUS status;
    };
    const Case cases[] = {
        {"count beyond the list", 5, 1, false, STATUS_SUCCESS},
        {"null object", 1, 1, true, STATUS_SUCCESS},
        {"list with a failure status", 1, 1, false, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBus bus;
        bus.AddChild({u"BUS\\NOBODY"});
        Node b = bus.Start();
        Node child = bus.ChildNode(0);
        ASSERT_NE(child, nullptr);
        PDEVICE_OBJECT childPdo = bus.children[0]->DeviceObject();
        // Read after the first enumeration, so it includes what the manager holds for the child's
        // node. The checks below are relative to that.
        const LONG references = sim::ObjectReferences(childPdo);

        PDEVICE_RELATIONS handedOut = nullptr;
        bus.answer = [&](PIRP irp) {
            // Sized by the slots and not by the claimed count. With 8-byte pointers the first case
            // allocates 8 + 8 = 16 bytes, while a count of 5 would need 48, so the manager has to
            // go by the size of the block.
            size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + c.slots * sizeof(PDEVICE_OBJECT);
            handedOut = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, bytes, sim::MakeTag("TBus")));
            ASSERT_NE(handedOut, nullptr);
            handedOut->Count = c.count;
            handedOut->Objects[0] = c.nullObject ? nullptr : childPdo;
            if (!c.nullObject) {
                ObReferenceObject(childPdo);
            }
            irp->IoStatus.Status = c.status;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(handedOut);
        };
        bus.Invalidate();
        // The bus is asked while the queue runs, so that is where the finding is expected and not
        // at the invalidation.
        EXPECT_FINDING(sim::rule::BadPnpAnswer, sim::pnp::ProcessPending());
        // Shows that the bus was really asked. The failure case below also frees this block, so it
        // must exist.
        ASSERT_NE(handedOut, nullptr);
        // Back to the normal list before the bus is removed, since the replacement refers to
        // variables of this loop pass.
        bus.answer = nullptr;

        if (!NT_SUCCESS(c.status)) {
            // A failed query changes nothing; what it carried is not taken.
            EXPECT_EQ(sim::pnp::Inspect(child).state, NodeState::Initialized);
            // The one reference more is the one taken in the answer. The manager left it alone
            // along with the list, so the test releases both.
            EXPECT_EQ(sim::ObjectReferences(childPdo), references + 1);
            ObDereferenceObject(childPdo);
            ExFreePool(handedOut);
        } else if (c.nullObject) {
            // The list reported no child: the one there was is gone.
            EXPECT_EQ(sim::pnp::Inspect(child).state, NodeState::Deleted);
            // One reference fewer than before: the manager has given back the one it held for the
            // child's node.
            EXPECT_EQ(sim::ObjectReferences(childPdo), references - 1);
        } else {
            // Only what lies inside the buffer counts; its reference was released.
            EXPECT_EQ(sim::pnp::Inspect(child).state, NodeState::Initialized);
            EXPECT_EQ(sim::ObjectReferences(childPdo), references);
        }
        ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
    }
}

// Requests that pend and complete later, in either mode of the machine.
class PnpModesTest : public sim::test::KernelTest, public ::testing::WithParamInterface<bool> {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        // Each test of this class runs twice, once with a deterministic machine and once with a
        // threaded one, as the parameter says.
        options.deterministic = GetParam();
        return options;
    }
};

TEST_P(PnpModesTest, RequestsThatPendAreWaitedFor)
{
    TestPdo pdo;
    pdo.onPnp = [](PIRP irp) -> std::optional<NTSTATUS> {
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        // Start and remove are the two requests that are held back, since the manager cannot go on
        // before their outcome is known. The others are answered at once by the test PDO.
        if (minor != IRP_MN_START_DEVICE && minor != IRP_MN_REMOVE_DEVICE) {
            return std::nullopt;
        }
        // The IRP must be marked before its completion is deferred. In the threaded mode the
        // deferred call may complete it at any moment, and after that it must not be touched here.
        IoMarkIrpPending(irp);
        sim::Defer([irp] {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        // Returns the constant and does not read the status from the IRP, which may be completed
        // already.
        return STATUS_PENDING;
    };
    TestFunctionDriver driver;
    Node node = nullptr;
    ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node),
              STATUS_SUCCESS);
    // The node is started as soon as AddDevice returns, which shows that the call waited for the
    // deferred completion and did not take STATUS_PENDING for the result.
    EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Started);
    sim::pnp::ProcessPending();
    ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::Inspect(node).state, NodeState::Deleted);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

TEST_P(PnpModesTest, WorkerIsRefusedInDeterministicModeOnly)
{
    // A thread of its own would make the order of events depend on scheduling, so the
    // deterministic machine reports the attempt. There is no worker then and nothing more to test.
    if (GetParam()) {
        EXPECT_FINDING(sim::rule::BadParameter, sim::pnp::StartWorker());
        return;
    }
    sim::pnp::StartWorker();
    TestPdo pdo;
    TestFunctionDriver driver;
    Node node = nullptr;
    ASSERT_EQ(sim::pnp::AddDevice(pdo.DeviceObject(), driver.DriverObject(), &node),
              STATUS_SUCCESS);
    // With a worker running, the test does not call ProcessPending. It waits until the worker has
    // dealt with the enumeration that the start asked for.
    sim::pnp::WaitIdle();
    EXPECT_FALSE(sim::pnp::Busy());
    ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
    sim::pnp::StopWorker();
}

// The second argument names the two runs after the mode, false as Threaded and true as
// Deterministic, so that a failure shows which one it came from.
INSTANTIATE_TEST_SUITE_P(Modes, PnpModesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Deterministic" : "Threaded"; });

TEST_F(PnpManagerTest, WorkerConcurrencyEnumeratesWhileTheTestThreadWaits)
{
    sim::pnp::StartWorker();
    TestBus bus;
    TestFunctionDriver function(u"Function");
    sim::pnp::RegisterFunctionDriver(u"BUS\\FUNCTION", function.DriverObject());
    for (int i = 0; i < 4; ++i) {
        bus.AddChild({u"BUS\\FUNCTION"});
    }
    Node b = nullptr;
    // Adds the bus directly and not through bus.Start, which would run the queue on this thread.
    // Here the worker is meant to do the enumeration.
    ASSERT_EQ(sim::pnp::AddDevice(bus.pdo.DeviceObject(), bus.driver.DriverObject(), &b),
              STATUS_SUCCESS);
    sim::pnp::WaitIdle();
    EXPECT_EQ(sim::pnp::Inspect(b).children.size(), 4u);
    EXPECT_EQ(function.Devices().size(), 4u);

    // The flags are changed while the worker is idle, after WaitIdle, and the worker reads them
    // once the invalidation gives it work. Changing them later would race with the enumeration.
    bus.children[1]->reported = false;
    bus.children[3]->reported = false;
    bus.Invalidate();
    sim::pnp::WaitIdle();
    // The two children still reported keep their order, with the gaps closed. Those dropped are
    // deleted by the time WaitIdle returns, along with their function devices.
    EXPECT_THAT(sim::pnp::Inspect(b).children, ElementsAre(bus.ChildNode(0), bus.ChildNode(2)));
    EXPECT_TRUE(bus.children[1]->Deleted());
    EXPECT_TRUE(bus.children[3]->Deleted());
    EXPECT_EQ(function.Devices().size(), 2u);

    ASSERT_EQ(sim::pnp::Remove(b), STATUS_SUCCESS);
    // Stopped after the removal and while the bus and the driver still exist, so that the worker
    // cannot run into objects that are being destroyed.
    sim::pnp::StopWorker();
}

}  // namespace
