// The bus device's relations: the present children reported after the
// objects of a driver above, every other child marked missing.
#include "pnp_test_devices.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

namespace pnp_test {
namespace {

// Used both to recognise the answer's pool block and to make exactly that allocation fail.
constexpr ULONG kBusRelationsTag = sim::MakeTag("BPdo");

// The bus device sits directly on the test PDO and no PnP manager takes part, so the tests send
// the IRPs themselves and play the receiver of the lists. A test that has the bus device destroyed
// by its removal must set `bus` to null, or TearDown would destroy it again.
class BusFunctionalDeviceTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // The logs start afresh because the table test runs TearDown and SetUp repeatedly on one
        // fixture object.
        busLog = HookLog{};
        childLog = HookLog{};
        bus = new TestBusDevice(&busLog);
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(bus->Attach(pdo->DeviceObject()), STATUS_SUCCESS);
        // What the PDO sees of the bus relations on their way down.
        pdo->onPnp = [this](PIRP irp) -> std::optional<NTSTATUS> {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS) {
                // IoStatus is copied at the moment the request reaches the PDO, which shows what
                // the bus device had filled in before it passed the request down.
                seenBelow = irp->IoStatus;
                // The flag accumulates, so one request sent down with the lock held is enough to
                // fail the check in TearDown.
                lockedBelow |= bus->mutex.Held();
            }
            return std::nullopt;
        };
    }
    void TearDown() override
    {
        // `bus` is null here when a test had the device destroyed by its own removal.
        if (bus != nullptr) {
            bus->DetachAndDestroy();
            bus = nullptr;
        }
        // Cleared so that the next round of a table test cannot pass on what an earlier round saw.
        seenBelow.reset();
        EXPECT_FALSE(lockedBelow) << "the relations went down with the lock held";
        lockedBelow = false;
        DriverTest::TearDown();
    }

    // Creates a child with the given presence and links it at the tail, so children are reported
    // in the order of the calls. The bus device destroys what it still lists; the caller must not
    // delete the result. On failure the test is marked failed and null comes back.
    TestChild* AddChild(ChildPresence presence)
    {
        auto* created = new TestChild(bus, &bus->mutex, &childLog);
        if (created == nullptr || created->Create() != STATUS_SUCCESS) {
            ADD_FAILURE() << "no child";
            return nullptr;
        }
        created->presence = presence;
        bus->children.InsertTail(created);
        return created;
    }

    // `type` is written raw: it may be one the enumeration does not name.
    Outcome QueryRelations(ULONG type, PDEVICE_RELATIONS above = nullptr)
    {
        // The request arrives with STATUS_NOT_SUPPORTED, so a success seen below was set by the
        // bus device. `above` travels in IoStatus.Information, where a driver higher in the stack
        // would have left its list.
        return SendPnp(
            bus->deviceObject, IRP_MN_QUERY_DEVICE_RELATIONS,
            [type](IO_STACK_LOCATION& s) { std::memcpy(&s.Parameters.QueryDeviceRelations.Type, &type, sizeof(type)); },
            STATUS_NOT_SUPPORTED, reinterpret_cast<ULONG_PTR>(above));
    }

    HookLog busLog;
    HookLog childLog;
    TestBusDevice* bus = nullptr;
    // Empty means that no relations query has reached the PDO since the last reset.
    std::optional<IO_STATUS_BLOCK> seenBelow;
    bool lockedBelow = false;
};

// A list as a driver above builds it: `count` referenced device objects.
PDEVICE_RELATIONS ListFromAbove(const std::vector<PDEVICE_OBJECT>& objects)
{
    // The header up to Objects plus one pointer per object. With 8-byte pointers two objects take
    // 8 + 16 = 24 bytes, while an empty list would take 8 and is raised to the 16 bytes of the
    // whole structure.
    size_t size = offsetof(DEVICE_RELATIONS, Objects) + objects.size() * sizeof(PDEVICE_OBJECT);
    auto* list = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, size < sizeof(DEVICE_RELATIONS) ? sizeof(DEVICE_RELATIONS) : size,
                              sim::MakeTag("Abov")));
    list->Count = ULONG(objects.size());
    for (size_t index = 0; index < objects.size(); index++) {
        // A relations list owns one reference on each object in it, which ReleaseList gives back.
        ObReferenceObject(objects[index]);
        list->Objects[index] = objects[index];
    }
    return list;
}

// Drops what the PnP manager would: every reference, then the list.
void ReleaseList(PDEVICE_RELATIONS list)
{
    // The references go first because the object pointers are read from the block that is freed
    // afterwards.
    for (ULONG index = 0; index < list->Count; index++) {
        ObDereferenceObject(list->Objects[index]);
    }
    ExFreePoolWithTag(list, 0);
}

// Finds a block by its exact start address among those not yet freed. An empty result therefore
// also serves as proof that a list was freed.
std::optional<sim::PoolBlock> BlockAt(const void* address)
{
    for (const sim::PoolBlock& block : sim::OutstandingPool()) {
        if (block.address == address) {
            return block;
        }
    }
    return std::nullopt;
}

// `reported` holds indexes into `children`, since the device objects exist only once the case
// runs. A child whose index is not there must end up Missing.
struct RelationsCase {
    const char* name;
    size_t fromAbove;  // objects a driver above already reported
    std::vector<ChildPresence> children;
    std::vector<size_t> reported;  // indexes of the children reported, in order
};

TEST_F(BusFunctionalDeviceTest, ReportsThePresentChildrenAfterTheObjectsFromAbove)
{
    using P = ChildPresence;
    // In the case "present, absent, present" the list holds children 0 and 2 in that order, and
    // child 1 goes from Absent to Missing.
    const RelationsCase cases[] = {
        {"nothing to report", 0, {}, {}},
        {"two from above and three present", 2, {P::Present, P::Present, P::Present}, {0, 1, 2}},
        {"present, absent, present", 0, {P::Present, P::Absent, P::Present}, {0, 2}},
        {"after a stop every child is absent", 1, {P::Absent, P::Absent}, {}},
        {"a missing child stays missing and unreported", 0, {P::Missing, P::Present}, {1}},
    };
    for (const RelationsCase& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case needs a bus device without the children of the case before. The first TearDown
        // here undoes the SetUp that the test framework ran.
        TearDown();
        SetUp();
        std::vector<TestChild*> children;
        for (ChildPresence presence : each.children) {
            children.push_back(AddChild(presence));
            ASSERT_NE(children.back(), nullptr);
        }
        // Device objects of another driver stand for those reported above.
        std::vector<std::unique_ptr<sim::test::TestPdo>> others;
        // `others` owns these devices and must outlive the list, whose references are dropped at
        // the end of the round.
        std::vector<PDEVICE_OBJECT> aboveObjects;
        for (size_t index = 0; index < each.fromAbove; index++) {
            others.push_back(std::make_unique<sim::test::TestPdo>(u"Above"));
            aboveObjects.push_back(others.back()->DeviceObject());
        }
        // With nothing from above the query arrives with a null Information, not with an empty
        // list.
        PDEVICE_RELATIONS above = each.fromAbove > 0 ? ListFromAbove(aboveObjects) : nullptr;
        std::vector<LONG> referencesBefore;
        for (TestChild* child : children) {
            // Taken just before the query, so any difference afterwards comes from the query
            // alone.
            referencesBefore.push_back(sim::ObjectReferences(child->deviceObject));
        }

        Outcome outcome = QueryRelations(BusRelations, above);

        ASSERT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.returned, STATUS_SUCCESS);
        auto* list = reinterpret_cast<PDEVICE_RELATIONS>(outcome.information);
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(seenBelow.has_value()) << "the relations go down to the PDO";
        EXPECT_EQ(seenBelow->Status, STATUS_SUCCESS);
        // The PDO must see the very list that the sender gets back, so the list was complete
        // before the request went down.
        EXPECT_EQ(seenBelow->Information, outcome.information);

        std::vector<PDEVICE_OBJECT> expected = aboveObjects;
        for (size_t index : each.reported) {
            expected.push_back(children[index]->deviceObject);
        }
        // The count has to match before the next check, which reads Count entries from the list.
        ASSERT_EQ(list->Count, expected.size());
        EXPECT_EQ(std::vector<PDEVICE_OBJECT>(list->Objects, list->Objects + list->Count), expected);

        std::optional<sim::PoolBlock> block = BlockAt(list);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->tag, kBusRelationsTag);
        EXPECT_EQ(block->type, PagedPool);
        // Two objects from above and three children give 8 + 5 * 8 = 48 bytes with 8-byte
        // pointers. With nothing to report the block still has the size of the whole structure.
        size_t size = offsetof(DEVICE_RELATIONS, Objects) + expected.size() * sizeof(PDEVICE_OBJECT);
        EXPECT_EQ(block->size, size < sizeof(DEVICE_RELATIONS) ? sizeof(DEVICE_RELATIONS) : size);
        if (above != nullptr) {
            EXPECT_FALSE(BlockAt(above).has_value()) << "the list from above is freed";
        }

        for (size_t index = 0; index < children.size(); index++) {
            bool reported = std::find(each.reported.begin(), each.reported.end(), index) != each.reported.end();
            SCOPED_TRACE("child " + std::to_string(index));
            EXPECT_EQ(children[index]->presence, reported ? ChildPresence::Present : ChildPresence::Missing);
            // A reported child gains the one reference that the list owns; a child marked missing
            // gains none.
            EXPECT_EQ(sim::ObjectReferences(children[index]->deviceObject),
                      referencesBefore[index] + (reported ? 1 : 0));
        }
        // Releases the objects from above too, since their references moved into the new list. It
        // has to happen before `others` and the bus device are destroyed.
        ReleaseList(list);
    }
}

TEST_F(BusFunctionalDeviceTest, OtherRelationsGoDownUntouched)
{
    // One child of each kind: a query wrongly taken for bus relations would turn the absent one
    // Missing and add a reference to the present one.
    TestChild* absent = AddChild(ChildPresence::Absent);
    TestChild* present = AddChild(ChildPresence::Present);
    ASSERT_NE(absent, nullptr);
    ASSERT_NE(present, nullptr);
    LONG referencesBefore = sim::ObjectReferences(present->deviceObject);
    // Named types, one past the last named one, and the largest value.
    for (ULONG type : {ULONG(RemovalRelations), ULONG(EjectionRelations), ULONG(TransportRelations) + 1,
                       ULONG(0xFFFFFFFF)}) {
        SCOPED_TRACE("relation type " + std::to_string(type));
        // Without the reset, has_value() below would be satisfied by the previous type's request.
        seenBelow.reset();
        Outcome outcome = QueryRelations(type);
        EXPECT_EQ(outcome.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(outcome.information, 0u);
        ASSERT_TRUE(seenBelow.has_value());
        EXPECT_EQ(seenBelow->Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(absent->presence, ChildPresence::Absent);
        EXPECT_EQ(present->presence, ChildPresence::Present);
        EXPECT_EQ(sim::ObjectReferences(present->deviceObject), referencesBefore);
    }
}

// Without pool nothing changes and nothing goes down; the list of the driver
// above stays where it put it.
TEST_F(BusFunctionalDeviceTest, WithoutPoolTheQueryFailsAndNoChildChanges)
{
    TestChild* present = AddChild(ChildPresence::Present);
    TestChild* absent = AddChild(ChildPresence::Absent);
    ASSERT_NE(present, nullptr);
    ASSERT_NE(absent, nullptr);
    LONG referencesBefore = sim::ObjectReferences(present->deviceObject);
    sim::test::TestPdo other(u"Above");
    // Built before the fault is set. Its own tag differs from the failing one, so the list from
    // above exists while the bus device's allocation fails.
    PDEVICE_RELATIONS above = ListFromAbove({other.DeviceObject()});
    sim::FailEveryAllocationWithTag(kBusRelationsTag);

    Outcome outcome = QueryRelations(BusRelations, above);

    // The fault ends before the checks so that neither they nor the teardown run under it.
    sim::ClearFaults();
    EXPECT_EQ(outcome.returned, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(outcome.information, reinterpret_cast<ULONG_PTR>(above));
    // The request is completed by the bus device itself and never reaches the PDO.
    EXPECT_FALSE(seenBelow.has_value());
    EXPECT_EQ(present->presence, ChildPresence::Present);
    EXPECT_EQ(absent->presence, ChildPresence::Absent);
    EXPECT_EQ(sim::ObjectReferences(present->deviceObject), referencesBefore);
    // The failed query left the list and its references with the sender, so the test still has to
    // release them.
    ReleaseList(above);
}

// The removal of the bus device destroys the children it still lists,
// DEVICE_OBJECTs included.
TEST_F(BusFunctionalDeviceTest, RemovalOfTheBusDestroysItsChildren)
{
    for (ChildPresence presence : {ChildPresence::Present, ChildPresence::Absent, ChildPresence::Missing}) {
        ASSERT_NE(AddChild(presence), nullptr);
    }
    // Three children and the bus device itself; the PDO beneath does not count towards this
    // driver.
    ASSERT_EQ(sim::LiveDeviceObjects(driver), 4u);

    Outcome outcome = SendPnp(bus->deviceObject, IRP_MN_REMOVE_DEVICE);

    EXPECT_EQ(outcome.returned, STATUS_SUCCESS);
    EXPECT_EQ(busLog.destroyed, 1);
    // Presence makes no difference here: the present, the absent and the missing child all go with
    // the bus device.
    EXPECT_EQ(childLog.destroyed, 3);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    // The removal destroyed the bus device, so TearDown must not call DetachAndDestroy on it.
    bus = nullptr;
}

}  // namespace
}  // namespace pnp_test
