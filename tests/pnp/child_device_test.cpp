// Child devices: their state machine, the removal rule, and their answers to
// identifier, text, capability and relation queries.
#include "pnp_test_devices.h"

#include <cstring>
#include <optional>

namespace pnp_test {
namespace {

// The status most requests arrive with. As it is not a success, a successful result shows that the
// child set the status itself.
constexpr NTSTATUS kArrival = STATUS_NOT_SUPPORTED;
// Marks the blocks a child allocates for its answers. Tests check it on the blocks and use it to
// make just those allocations fail.
constexpr ULONG kChildQueryTag = sim::MakeTag("CPdo");

// A bus device over the test PDO with one child of it, linked and Present.
class ChildDeviceTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Table tests call SetUp again on the same fixture object, so counts and calls of the
        // previous case must not carry over.
        busLog = HookLog{};
        childLog = HookLog{};
        bus = new TestBusDevice(&busLog);
        ASSERT_NE(bus, nullptr);
        ASSERT_EQ(bus->Attach(pdo->DeviceObject()), STATUS_SUCCESS);
        child = AddChild(ChildPresence::Present);
        ASSERT_NE(child, nullptr);
    }
    void TearDown() override
    {
        // Checked and then cleared, so that in a table test a violation is reported in the round
        // that caused it.
        EXPECT_FALSE(completedUnderLock) << "a request was completed with the lock held";
        completedUnderLock = false;
        if (bus != nullptr) {
            bus->DetachAndDestroy();  // destroys the children still listed
            bus = nullptr;
        }
        DriverTest::TearDown();
    }

    // With `link` false the child is in no list, so the bus device will not destroy it in
    // TearDown. Such a child must be Missing and be sent its removal, which then destroys it.
    TestChild* AddChild(ChildPresence presence, bool link = true)
    {
        auto* created = new TestChild(bus, &bus->mutex, &childLog);
        if (created == nullptr || created->Create() != STATUS_SUCCESS) {
            ADD_FAILURE() << "no child";
            return nullptr;
        }
        created->presence = presence;
        if (link) {
            bus->children.InsertTail(created);
        }
        return created;
    }

    // A request to the child; its completion must find the lock released.
    Outcome SendToChild(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill = {},
                        NTSTATUS initialStatus = STATUS_NOT_SUPPORTED, ULONG_PTR initialInformation = 0)
    {
        // The lock is sampled in the completion callback, the moment at which the sender could
        // already act on the result. The flag accumulates over the requests of a test until
        // TearDown looks at it.
        return SendPnp(child->deviceObject, minor, fill, initialStatus, initialInformation,
                       [this] { completedUnderLock |= bus->mutex.Held(); });
    }

    // Returns the children in list order, which the removal test relies on to show that neighbours
    // keep their places. No lock is taken, so call it between requests.
    std::vector<ChildDevice*> Listed()
    {
        std::vector<ChildDevice*> listed;
        for (ChildDevice* each = bus->children.Next(nullptr); each != nullptr; each = bus->children.Next(each)) {
            listed.push_back(each);
        }
        return listed;
    }

    HookLog busLog;
    HookLog childLog;
    TestBusDevice* bus = nullptr;
    TestChild* child = nullptr;
    bool completedUnderLock = false;
};

TEST_F(ChildDeviceTest, SiblingLinkOffsetIsWhereTheLinkLies)
{
    // The offset is measured in bytes on a live object and compared with the declared one. Walking
    // the list must then lead back to the same child.
    EXPECT_EQ(ChildDevice::SiblingLinkOffset(),
              ULONG(reinterpret_cast<PUCHAR>(&child->siblingLink) - reinterpret_cast<PUCHAR>(child)));
    EXPECT_EQ(Listed(), std::vector<ChildDevice*>{child});
}

// One request and what must hold after it. `status` is expected both as the dispatch result and as
// the final IoStatus; `previous` is the state that a later cancel returns to.
struct Step {
    UCHAR minor;
    NTSTATUS status;
    PnpState state;
    PnpState previous;
};

// The three hook results are set before the first step. `hooks` is the complete expected call log
// in order, so a hook that runs without being listed fails the scenario too.
struct Scenario {
    const char* name;
    NTSTATUS startHook;
    NTSTATUS queryStopHook;
    NTSTATUS queryRemoveHook;
    std::vector<Step> steps;
    std::vector<std::string> hooks;
};

using S = PnpState;
constexpr NTSTATUS OK = STATUS_SUCCESS;
// Shared opening of the scenarios that need a started child: a fresh child goes from Added to
// Started.
const Step kStart{IRP_MN_START_DEVICE, OK, S::Started, S::Added};

// A veto does not keep the state from changing. With query-stop refused, the child still goes to
// StopPending with Started as its previous state, and the cancel that follows brings Started back.
// A cancel that does not match the pending state succeeds, but changes neither field and calls no
// hook: cancel-remove during StopPending leaves StopPending and Started as they were.
const Scenario kScenarios[] = {
    {"start", OK, OK, OK, {kStart}, {"OnStartDevice"}},
    {"start hook failure stops the child", STATUS_INSUFFICIENT_RESOURCES, OK, OK,
     {{IRP_MN_START_DEVICE, STATUS_INSUFFICIENT_RESOURCES, S::Stopped, S::Added}},
     {"OnStartDevice"}},
    {"vetoed query-stop then cancel", OK, STATUS_UNSUCCESSFUL, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, STATUS_UNSUCCESSFUL, S::StopPending, S::Started},
      {IRP_MN_CANCEL_STOP_DEVICE, OK, S::Started, S::Started}},
     {"OnStartDevice", "OnQueryStop", "OnCancelStop"}},
    {"vetoed query-remove then cancel", OK, OK, STATUS_DEVICE_BUSY,
     {kStart,
      {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY, S::RemovePending, S::Started},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Started}},
     {"OnStartDevice", "OnQueryRemove", "OnCancelRemove"}},
    {"cancels while started change nothing", OK, OK, OK,
     {kStart,
      {IRP_MN_CANCEL_STOP_DEVICE, OK, S::Started, S::Added},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::Started, S::Added}},
     {"OnStartDevice"}},
    {"a cancel acts only on its own pending state", OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, OK, S::StopPending, S::Started},
      {IRP_MN_CANCEL_REMOVE_DEVICE, OK, S::StopPending, S::Started},
      {IRP_MN_CANCEL_STOP_DEVICE, OK, S::Started, S::Started}},
     {"OnStartDevice", "OnQueryStop", "OnCancelStop"}},
    {"query-stop, stop, start", OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_STOP_DEVICE, OK, S::StopPending, S::Started},
      {IRP_MN_STOP_DEVICE, OK, S::Stopped, S::StopPending},
      {IRP_MN_START_DEVICE, OK, S::Started, S::Stopped}},
     {"OnStartDevice", "OnQueryStop", "OnStopDevice", "OnStartDevice"}},
    {"surprise removal", OK, OK, OK,
     {kStart, {IRP_MN_SURPRISE_REMOVAL, OK, S::SurpriseRemoved, S::Started}},
     {"OnStartDevice", "OnSurpriseRemoval"}},
    {"a present child lives on after its removal and starts again", OK, OK, OK,
     {kStart,
      {IRP_MN_QUERY_REMOVE_DEVICE, OK, S::RemovePending, S::Started},
      {IRP_MN_REMOVE_DEVICE, OK, S::Removed, S::RemovePending},
      {IRP_MN_START_DEVICE, OK, S::Started, S::Removed}},
     {"OnStartDevice", "OnQueryRemove", "OnRemoveDevice", "OnStartDevice"}},
};

TEST_F(ChildDeviceTest, FollowsTheStateTable)
{
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        // The state, the previous state and the hook log all depend on earlier requests, so each
        // scenario begins with a new bus device and child.
        TearDown();
        SetUp();
        // Set after SetUp, because SetUp has just created the child that these results belong to.
        child->startResult = scenario.startHook;
        child->queryStopResult = scenario.queryStopHook;
        child->queryRemoveResult = scenario.queryRemoveHook;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE("minor " + std::to_string(step.minor));
            // Set again before each step, so that a start, stop or removal that wrote a different
            // power state would show in the check below.
            child->devicePowerState = PowerDeviceD2;
            Outcome outcome = SendToChild(step.minor, {}, kArrival);
            EXPECT_EQ(outcome.returned, step.status);
            EXPECT_EQ(outcome.status, step.status);
            EXPECT_EQ(child->pnpState, step.state);
            EXPECT_EQ(child->previousPnpState, step.previous);
            EXPECT_EQ(child->devicePowerState, PowerDeviceD2) << "a child's power state is not its own";
        }
        // Compared once after the last step, since the log gathers the hooks of the whole
        // scenario.
        EXPECT_EQ(childLog.calls, scenario.hooks);
        EXPECT_TRUE(childLog.allUnderLock);
        // SetUp made the child Present, so even the scenario with a removal must leave it alive
        // and listed.
        EXPECT_EQ(childLog.destroyed, 0);
        EXPECT_EQ(Listed(), std::vector<ChildDevice*>{child});
    }
}

// `linked` tells whether the child is put in the bus device's list, `destroyed` whether its
// removal must end its life.
struct RemovalCase {
    const char* name;
    ChildPresence presence;
    bool linked;
    bool destroyed;
};

TEST_F(ChildDeviceTest, OnlyAMissingChildIsDestroyedByItsRemoval)
{
    // Presence decides the outcome, not the list: the missing child is destroyed whether it is
    // linked or not, while the absent one survives because no relations query has yet marked it
    // Missing.
    const RemovalCase cases[] = {
        {"present", ChildPresence::Present, true, false},
        {"absent", ChildPresence::Absent, true, false},
        {"missing", ChildPresence::Missing, true, true},
        {"missing and in no list", ChildPresence::Missing, false, true},
    };
    for (const RemovalCase& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        // Neighbours on both sides show that the list stays whole.
        TestChild* removed = AddChild(each.presence, each.linked);
        TestChild* after = AddChild(ChildPresence::Present);
        ASSERT_NE(removed, nullptr);
        ASSERT_NE(after, nullptr);
        // Saved because `removed` may be gone after the request. The checks for a destroyed child
        // must go through this pointer.
        PDEVICE_OBJECT removedObject = removed->deviceObject;
        ObReferenceObject(removedObject);  // the PnP manager's, held across the removal
        // Counted once the child and both neighbours exist, so a destroyed child lowers it by
        // exactly one.
        size_t liveBefore = sim::LiveDeviceObjects(driver);

        // Empty until the completion runs, so a removal that never completed cannot be mistaken
        // for one that completed with nothing destroyed.
        std::optional<int> destroyedAtCompletion;
        Outcome outcome = SendPnp(removedObject, IRP_MN_REMOVE_DEVICE, {}, kArrival, 0,
                                  [&] {
                                      // Had the request been completed before the child was
                                      // destroyed, this would hold 0 while the final count is 1,
                                      // and the comparison below would fail.
                                      destroyedAtCompletion = childLog.destroyed;
                                      completedUnderLock |= bus->mutex.Held();
                                  });

        EXPECT_EQ(outcome.returned, STATUS_SUCCESS);
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(childLog.destroyed, each.destroyed ? 1 : 0);
        EXPECT_EQ(destroyedAtCompletion, childLog.destroyed) << "a destroyed child's removal completes after it";
        EXPECT_TRUE(childLog.allUnderLock);
        // Out of the list and let go of the lock before it is destroyed.
        EXPECT_FALSE(childLog.destroyedUnderLock);
        // The child must have left the list by the time it is destroyed, or its neighbours would
        // be linked to freed memory.
        EXPECT_FALSE(childLog.destroyedLinked);
        // The parent check applies to children that were taken out of a list; for the unlinked one
        // nothing is asserted about its parent.
        if (each.linked) {
            EXPECT_FALSE(childLog.destroyedWithParent);
        }
        EXPECT_FALSE(bus->mutex.Held());
        // In the destroyed branch `removed` dangles and is not touched. In the other branch the
        // child is still valid and can be examined directly.
        if (each.destroyed) {
            // The count drops although the test still holds a reference, so a deleted device
            // object that is merely kept in memory is not counted as live.
            EXPECT_EQ(sim::LiveDeviceObjects(driver), liveBefore - 1);
            EXPECT_EQ(removedObject->DeviceExtension, nullptr);
            // The extra parentheses keep the macro from splitting the braced list at its comma.
            EXPECT_EQ(Listed(), (std::vector<ChildDevice*>{child, after}));
        } else {
            EXPECT_EQ(sim::LiveDeviceObjects(driver), liveBefore);
            EXPECT_EQ(removed->pnpState, PnpState::Removed);
            EXPECT_EQ(removed->parent, bus);
            EXPECT_EQ(Listed(), (std::vector<ChildDevice*>{child, removed, after}));
        }
        // Gives back the reference taken before the removal. For a destroyed child the device
        // object must not be read after this.
        ObDereferenceObject(removedObject);
    }
}

// A copy of `bytes` as the PnP manager receives it, freed here.
std::u16string TakeCopy(ULONG_PTR information, size_t bytes)
{
    auto* text = reinterpret_cast<const char16_t*>(information);
    // The length is passed explicitly because the text has terminators inside it. The list of
    // USB\A and USB\B takes 5 + 1 + 5 + 1 + 1 = 13 characters, or 26 bytes, and a copy that
    // stopped at the first terminator would lose the second string.
    std::u16string copy(text, bytes / sizeof(char16_t));
    // The receiver owns the block, so after this call `information` must not be used again.
    ExFreePoolWithTag(reinterpret_cast<PVOID>(information), 0);
    return copy;
}

bool IsChildQueryBlock(ULONG_PTR information, size_t bytes)
{
    // Tag, pool type and exact size must all match; an address that is not an outstanding block
    // gives false. Since TakeCopy frees the block, this check has to come before it.
    for (const sim::PoolBlock& block : sim::OutstandingPool()) {
        if (block.address == reinterpret_cast<const void*>(information)) {
            return block.tag == kChildQueryTag && block.type == PagedPool && block.size == bytes;
        }
    }
    return false;
}

// The type is a plain ULONG so that a case can hold values the enumeration does not name.
// `expected` stays empty where the query is not answered.
struct IdCase {
    ULONG type;
    NTSTATUS status;
    std::u16string expected;  // every terminator included
};

TEST_F(ChildDeviceTest, AnswersIdentifierQueriesWithWholeCopies)
{
    // The two null pointers leave the description and the location unset; this test does not ask
    // for them.
    ASSERT_TRUE(child->SetStrings(u"USB\\VID_1234&PID_5678&MI_01", u"6&1", {u"USB\\A", u"USB\\B"},
                                  {u"USB\\Class_02"}, nullptr, nullptr));
    using namespace std::string_literals;
    // The s suffix keeps the full length of a literal, while a plain one would end at its first
    // \0. Single identifiers end with one terminator. The two id lists have one after each string
    // and another to close the list, so a list with one entry ends with two.
    const IdCase cases[] = {
        {BusQueryDeviceID, STATUS_SUCCESS, u"USB\\VID_1234&PID_5678&MI_01\0"s},
        {BusQueryHardwareIDs, STATUS_SUCCESS, u"USB\\A\0USB\\B\0\0"s},
        {BusQueryCompatibleIDs, STATUS_SUCCESS, u"USB\\Class_02\0\0"s},
        {BusQueryInstanceID, STATUS_SUCCESS, u"6&1\0"s},
        {BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, u""},
        {BusQueryContainerID, STATUS_NOT_SUPPORTED, u""},
        {6, STATUS_NOT_SUPPORTED, u""},
        {0xFFFFFFFF, STATUS_NOT_SUPPORTED, u""},  // outside what the enumeration can hold
    };
    for (const IdCase& each : cases) {
        SCOPED_TRACE("identifier type " + std::to_string(each.type));
        Outcome outcome = SendToChild(IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION& stack) {
            // Raw: a type the enumeration does not name.
            std::memcpy(&stack.Parameters.QueryId.IdType, &each.type, sizeof(each.type));
        });
        EXPECT_EQ(outcome.returned, each.status);
        EXPECT_EQ(outcome.status, each.status);
        if (each.status != STATUS_SUCCESS) {
            // An unanswered query hands out no block, so there is nothing to copy or free for this
            // case.
            EXPECT_EQ(outcome.information, 0u);
            continue;
        }
        // Terminators count: the instance id "6&1" has 4 characters with its terminator, which
        // makes 8 bytes.
        size_t bytes = each.expected.size() * sizeof(char16_t);
        ASSERT_NE(outcome.information, 0u);
        EXPECT_TRUE(IsChildQueryBlock(outcome.information, bytes));
        EXPECT_EQ(TakeCopy(outcome.information, bytes), each.expected);
    }
}

struct TextCase {
    ULONG type;
    LCID locale;
    NTSTATUS status;
    std::u16string expected;
};

// Two locales get the same text, so the locale of the request plays no part in the answer.
TEST_F(ChildDeviceTest, AnswersTextQueriesForEveryLocale)
{
    // Only the description is set. The location stays null, and asking for it must give
    // STATUS_NOT_SUPPORTED rather than an empty string.
    ASSERT_TRUE(child->SetStrings(nullptr, nullptr, {}, {}, u"Serial port", nullptr));
    using namespace std::string_literals;
    const TextCase cases[] = {
        {DeviceTextDescription, 0x409, STATUS_SUCCESS, u"Serial port\0"s},
        {DeviceTextDescription, 0x407, STATUS_SUCCESS, u"Serial port\0"s},
        {DeviceTextLocationInformation, 0x409, STATUS_NOT_SUPPORTED, u""},
        {2, 0x409, STATUS_NOT_SUPPORTED, u""},
    };
    for (const TextCase& each : cases) {
        SCOPED_TRACE("text type " + std::to_string(each.type));
        Outcome outcome = SendToChild(IRP_MN_QUERY_DEVICE_TEXT, [&](IO_STACK_LOCATION& stack) {
            // Copied raw because the last case uses 2, one past the two named text types.
            std::memcpy(&stack.Parameters.QueryDeviceText.DeviceTextType, &each.type, sizeof(each.type));
            stack.Parameters.QueryDeviceText.LocaleId = each.locale;
        });
        EXPECT_EQ(outcome.status, each.status);
        if (each.status != STATUS_SUCCESS) {
            EXPECT_EQ(outcome.information, 0u);
            continue;
        }
        size_t bytes = each.expected.size() * sizeof(char16_t);
        // Must precede TakeCopy, which frees the block examined here.
        EXPECT_TRUE(IsChildQueryBlock(outcome.information, bytes));
        EXPECT_EQ(TakeCopy(outcome.information, bytes), each.expected);
    }
}

// Without pool the queries fail and the child keeps its strings.
TEST_F(ChildDeviceTest, QueriesFailWithoutPoolAndKeepTheStrings)
{
    ASSERT_TRUE(child->SetStrings(u"USB\\X", nullptr, {u"USB\\A"}, {}, u"Text", nullptr));
    // Finding the same buffer address afterwards shows that the failed queries did not hand over
    // or replace the child's own string.
    PWCHAR hardwareBefore = child->hardwareIds.buffer;
    sim::FailEveryAllocationWithTag(kChildQueryTag);
    // The target relation takes a reference on the child when it succeeds; after a failure the
    // count must be back at this value.
    LONG referencesBefore = sim::ObjectReferences(child->deviceObject);
    // One request for each kind of answer that needs pool: an identifier, a text and the target
    // relation.
    const std::pair<UCHAR, std::function<void(IO_STACK_LOCATION&)>> requests[] = {
        {IRP_MN_QUERY_ID, [](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = BusQueryHardwareIDs; }},
        {IRP_MN_QUERY_DEVICE_TEXT,
         [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription; }},
        {IRP_MN_QUERY_DEVICE_RELATIONS,
         [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }},
    };
    for (const auto& [minor, fill] : requests) {
        SCOPED_TRACE("minor " + std::to_string(minor));
        Outcome outcome = SendToChild(minor, fill);
        EXPECT_EQ(outcome.returned, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(outcome.information, 0u);
    }
    // Faults are lifted before the final checks and the teardown.
    sim::ClearFaults();
    EXPECT_EQ(child->hardwareIds.buffer, hardwareBefore);
    EXPECT_EQ(sim::ObjectReferences(child->deviceObject), referencesBefore);
}

TEST_F(ChildDeviceTest, TargetRelationIsTheChildItselfReferenced)
{
    LONG referencesBefore = sim::ObjectReferences(child->deviceObject);
    Outcome outcome = SendToChild(IRP_MN_QUERY_DEVICE_RELATIONS, [](IO_STACK_LOCATION& s) {
        s.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(outcome.information);
    ASSERT_NE(relations, nullptr);
    // The structure itself has room for one object, so a list of one needs no extra bytes.
    EXPECT_TRUE(IsChildQueryBlock(outcome.information, sizeof(DEVICE_RELATIONS)));
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], child->deviceObject);
    // The extra reference belongs to whoever receives the list.
    EXPECT_EQ(sim::ObjectReferences(child->deviceObject), referencesBefore + 1);
    // The test acts as the receiver: it drops the reference while the list can still be read, then
    // frees the list. A reference left behind would outlive the child.
    ObDereferenceObject(relations->Objects[0]);
    ExFreePoolWithTag(relations, 0);
}

// A list that a driver above left is replaced, and the references it held
// are given back rather than lost with it; without pool for the answer the
// list goes too, since the failure leaves no list in the IRP.
TEST_F(ChildDeviceTest, TargetRelationReplacesAListFromAboveAndItsReferences)
{
    // Both rounds use the same child, so the reference counts are read anew in each.
    for (bool poolAvailable : {true, false}) {
        SCOPED_TRACE(poolAvailable ? "answered" : "no pool for the answer");
        // The PDO beneath the bus device merely stands for some referenced object; any other
        // device object would do.
        PDEVICE_OBJECT other = pdo->DeviceObject();
        LONG otherBefore = sim::ObjectReferences(other);
        LONG childBefore = sim::ObjectReferences(child->deviceObject);
        // Allocated before the fault is set, and with a different tag, so the list from above
        // exists in both rounds.
        auto* above = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0));
        ASSERT_NE(above, nullptr);
        ObReferenceObject(other);
        above->Count = 1;
        above->Objects[0] = other;
        if (!poolAvailable) {
            sim::FailEveryAllocationWithTag(kChildQueryTag);
        }

        Outcome outcome = SendToChild(
            IRP_MN_QUERY_DEVICE_RELATIONS,
            [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
            STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(above));

        sim::ClearFaults();
        // Holds in both rounds: whether or not the answer could be allocated, the reference held
        // by the old list is given back exactly once.
        EXPECT_EQ(sim::ObjectReferences(other), otherBefore);
        // A leaked list from above fails the test at unload.
        if (!poolAvailable) {
            EXPECT_EQ(outcome.returned, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(outcome.information, 0u);
            EXPECT_EQ(sim::ObjectReferences(child->deviceObject), childBefore);
            // Information is zero after the failure, so there is no list to release.
            continue;
        }
        ASSERT_EQ(outcome.status, STATUS_SUCCESS);
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(outcome.information);
        ASSERT_NE(relations, nullptr);
        // The answer comes in a block of its own; the list from above is not reused.
        ASSERT_NE(relations, above);
        ASSERT_EQ(relations->Count, 1u);
        EXPECT_EQ(relations->Objects[0], child->deviceObject);
        EXPECT_EQ(sim::ObjectReferences(child->deviceObject), childBefore + 1);
        ObDereferenceObject(relations->Objects[0]);
        ExFreePoolWithTag(relations, 0);
    }
}

// `relationType` matters to the relations queries alone; the other requests carry 0 there.
struct UntouchedCase {
    UCHAR minor;
    ULONG relationType;
};

// Requests a child does not answer keep IoStatus as they arrived.
TEST_F(ChildDeviceTest, CompletesOtherRequestsWithTheStatusTheyArrivedWith)
{
    const UntouchedCase cases[] = {
        {IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations},
        {IRP_MN_QUERY_DEVICE_RELATIONS, RemovalRelations},
        {IRP_MN_QUERY_DEVICE_RELATIONS, 0xFFFFFFFF},  // a type the enumeration does not name
        {IRP_MN_QUERY_PNP_DEVICE_STATE, 0},
        {IRP_MN_QUERY_BUS_INFORMATION, 0},
        {IRP_MN_QUERY_RESOURCES, 0},
        {IRP_MN_QUERY_RESOURCE_REQUIREMENTS, 0},
        {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, 0},
        {IRP_MN_QUERY_INTERFACE, 0},
        {IRP_MN_READ_CONFIG, 0},
        {IRP_MN_WRITE_CONFIG, 0},
        {IRP_MN_EJECT, 0},
        {IRP_MN_SET_LOCK, 0},
        {IRP_MN_DEVICE_USAGE_NOTIFICATION, 0},
        {0x0E, 0},
        {IRP_MN_SURPRISE_REMOVAL + 1, 0},
    };
    // Two arrival statuses are needed: a child that set a fixed status of its own would match one
    // of them by chance but fail with the other.
    for (NTSTATUS arrival : {STATUS_NOT_SUPPORTED, STATUS_SUCCESS}) {
        for (const UntouchedCase& each : cases) {
            SCOPED_TRACE("minor " + std::to_string(each.minor) + " arriving with " + std::to_string(arrival));
            Outcome outcome = SendToChild(
                each.minor,
                [&](IO_STACK_LOCATION& s) {
                    // Written for every minor code, since Parameters is a union and the other
                    // requests simply get zeros in that place. The raw copy allows the type that
                    // the enumeration does not name.
                    std::memcpy(&s.Parameters.QueryDeviceRelations.Type, &each.relationType, sizeof(each.relationType));
                },
                arrival, 0);
            EXPECT_EQ(outcome.returned, arrival);
            EXPECT_EQ(outcome.status, arrival);
            EXPECT_EQ(outcome.information, 0u);
        }
    }
    // After 2 * 16 requests no hook has run and the child is still in its initial state.
    EXPECT_TRUE(childLog.calls.empty());
    EXPECT_EQ(child->pnpState, PnpState::Added);
}

TEST_F(ChildDeviceTest, CapabilitiesAreTheChildsOwn)
{
    // Distinctive values in three fields, so an answer made of zeros or defaults would not compare
    // equal.
    child->capabilities.Address = 2;
    child->capabilities.DeviceWake = PowerDeviceD2;
    child->capabilities.SurpriseRemovalOK = 1;

    // Apart from Size the caller's structure starts out zeroed, so what it holds afterwards was
    // written by the child.
    DEVICE_CAPABILITIES caller{};
    caller.Size = sizeof(caller);
    Outcome answered = SendToChild(IRP_MN_QUERY_CAPABILITIES,
                               [&](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = &caller; });
    EXPECT_EQ(answered.status, STATUS_SUCCESS);
    // The whole structure is compared, which includes the Size the caller filled in.
    EXPECT_EQ(std::memcmp(&caller, &child->capabilities, sizeof(caller)), 0);
    EXPECT_EQ(childLog.calls, std::vector<std::string>{"QueryCapabilities"});
    EXPECT_TRUE(childLog.allUnderLock);

    // Without a structure to fill the request fails with STATUS_UNSUCCESSFUL instead of keeping
    // its arrival status.
    Outcome missing = SendToChild(IRP_MN_QUERY_CAPABILITIES,
                              [](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = nullptr; });
    EXPECT_EQ(missing.returned, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(missing.status, STATUS_UNSUCCESSFUL);
    // The single call is the one logged by the first query; the count would be 2 if the hook had
    // run again.
    EXPECT_EQ(childLog.calls.size(), 1u) << "no hook for a request without a structure";
}

struct PowerCase {
    UCHAR minor;
    NTSTATUS arrival;
    NTSTATUS status;
};

// The verifier checks the one PoStartNextPowerIrp of each.
TEST_F(ChildDeviceTest, BasePowerHandlingAcceptsChangesAndKeepsOtherStatuses)
{
    // Wait-wake, set-power and query-power turn the arrival status into success. The power
    // sequence request and the unnamed minor code keep theirs, and the sequence is sent with two
    // statuses to show that neither is a fixed answer.
    const PowerCase cases[] = {
        {IRP_MN_WAIT_WAKE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MN_SET_POWER, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MN_QUERY_POWER, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
        {IRP_MN_POWER_SEQUENCE, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {IRP_MN_POWER_SEQUENCE, STATUS_SUCCESS, STATUS_SUCCESS},
        {IRP_MN_QUERY_POWER + 1, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const PowerCase& each : cases) {
        SCOPED_TRACE("minor " + std::to_string(each.minor));
        Outcome outcome = Send(child->deviceObject, IRP_MJ_POWER, each.minor, [](IO_STACK_LOCATION& s) {
            // The same power state is filled in for each minor code, so the minor code and the
            // arrival status are what varies between cases.
            s.Parameters.Power.Type = DevicePowerState;
            s.Parameters.Power.State.DeviceState = PowerDeviceD0;
        }, each.arrival);
        EXPECT_EQ(outcome.returned, each.status);
        EXPECT_EQ(outcome.status, each.status);
        // Checked inside the loop so that a verifier finding is reported with the minor code that
        // caused it.
        ExpectNoFindings();
    }
}

}  // namespace
}  // namespace pnp_test
