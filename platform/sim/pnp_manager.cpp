// The Plug and Play manager: the device tree, the requests that build it and
// take it down, and the queue of enumerations that IoInvalidateDeviceRelations
// and every start ask for.
//
// Locks: `Manager::mutex` guards the tree, the driver table, the observer and
// the queue; it is never held while an IRP is sent or a driver is called.
// The operation lock (owner and depth, guarded by the dispatcher lock so that
// waiting for it is a kernel wait the virtual clock sees) serialises the
// operations that send IRPs, as the Windows manager runs one at a time.
#include "driver_stack.h"
#include "internal.h"
#include "io_internal.h"
#include "simkernel/pnp.h"
#include "simkernel/registry.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>

namespace sim::pnp {

// Simulates the Windows Plug and Play manager for drivers under test. A node is made for a PDO
// that a test passes in or a bus driver lists; query IRPs identify it, then it gets a function
// driver or runs raw, and is started. A successful start or a bus relations invalidation queues
// the node, and ProcessPending, called directly or by the worker thread, asks for its children,
// takes down those no longer listed and starts new ones. The scripted operations walk a subtree
// under the operation lock. Deleted nodes stay allocated until the next boot or shutdown, so
// handles and queue entries remain readable.
struct DeviceNode {
    // Null for a node made by AddDevice, which is how Roots recognises it.
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    PDEVICE_OBJECT pdo = nullptr;
    // Set once, after the identity queries, and kept across removal, so that a later Start of a
    // Removed node calls AddDevice of the same driver.
    PDRIVER_OBJECT functionDriver = nullptr;
    bool raw = false;
    // Decides what Remove and SurpriseRemove do with the node itself: a test's node is deleted,
    // while one that a bus driver listed stays in the tree as Removed.
    bool addedByTest = false;
    // True while the node owns one reference on `pdo`; DeleteNode clears it under the mutex and
    // then drops that reference, so it is dropped once.
    bool holdsReference = false;
    NodeState state = NodeState::Initialized;
    // Saved by QuerySubtree just before the query IRP, so that a cancel can put back Started or
    // Stopped, whichever the node was in.
    NodeState stateBeforeQuery = NodeState::Initialized;
    // The status of the last failed AddDevice or start, or STATUS_NOT_FOUND when there was no
    // driver and no raw permission; a successful start resets it.
    NTSTATUS problem = STATUS_SUCCESS;
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    bool hasCapabilities = false;
    DEVICE_CAPABILITIES capabilities{};
    // Whether the parent's last bus relations answer listed this node.
    bool reported = false;
    // Bus relations invalidated for this node, and how many of those its
    // last answer covered (the count when the query went out).
    uint64_t invalidations = 0;
    uint64_t invalidationsAnswered = 0;
};

namespace {

// Ties one hardware or compatible ID to a driver. A driver may have several entries, and when two
// entries carry the same ID the one registered first wins.
struct FunctionDriverEntry {
    std::u16string id;
    PDRIVER_OBJECT driver;
};

struct Manager {
    std::mutex mutex;
    // Owns every node. The unique_ptr keeps a node's address stable while the vector grows, which
    // matters because parents, the queue and the tests hold plain pointers.
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    std::vector<FunctionDriverEntry> drivers;
    IrpObserver observer;
    // Holds a node at most once. A node is popped before its enumeration begins, so a request
    // arriving meanwhile is queued again and not lost.
    std::deque<DeviceNode*> queue;
    // Queued work items, and queued plus running ones; read by wait
    // predicates without `mutex`.
    std::atomic<size_t> queued{0};
    std::atomic<size_t> outstanding{0};

    // The operation lock, guarded by the dispatcher lock.
    std::thread::id owner;
    // How many times the owning thread has entered; 0 means the lock is free and `owner` is empty.
    unsigned depth = 0;

    // The worker, started and stopped by the test thread; `stopping` is
    // guarded by the dispatcher lock.
    std::unique_ptr<Thread> worker;
    bool stopping = false;
};

// A function-local static is constructed on first use, and once even with several threads. BootPnp
// and ShutdownPnp reset its contents, as the object itself lives for the whole process.
Manager& TheManager()
{
    static Manager manager;
    return manager;
}

// ---------------------------------------------------------------------------
// The operation lock.

class OperationLock {
public:
    // Waits until the lock is free or already belongs to this thread, so an operation begun from
    // inside another on the same thread, say from the IRP observer, does not deadlock. The wait
    // can fail, so callers must test `held` before doing anything.
    OperationLock()
    {
        Manager& m = TheManager();
        // Captured here rather than read in the predicate, so that the comparison is with the
        // waiting thread whichever thread evaluates it.
        const std::thread::id self = std::this_thread::get_id();
        bool claimed = false;
        NTSTATUS status = detail::BlockUntil(
            [&m, self, &claimed] {
                // The predicate takes the lock as a side effect. Without this flag, an evaluation
                // after the successful one would raise `depth` again, and the single decrement in
                // the destructor would leave the lock held.
                if (claimed) {
                    return true;
                }
                if (m.depth != 0 && m.owner != self) {
                    return false;
                }
                m.owner = self;
                ++m.depth;
                claimed = true;
                return true;
            },
            nullptr, "the Plug and Play manager", &m);
        held = status == STATUS_SUCCESS;
    }
    ~OperationLock()
    {
        if (!held) {
            return;
        }
        Manager& m = TheManager();
        {
            std::lock_guard<std::mutex> guard(detail::DispatcherLock());
            // With one nested entry `depth` goes 2, 1, 0, and the owner is cleared only at 0. A
            // nested release must leave the outer operation's claim intact.
            if (--m.depth == 0) {
                m.owner = std::thread::id();
            }
        }
        // Done after the dispatcher lock is released; threads waiting in the constructor need the
        // wake to look at `depth` again.
        detail::WakeWaiters();
    }
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    bool held = false;
};

// ---------------------------------------------------------------------------
// Small helpers.

void SetState(DeviceNode* node, NodeState state)
{
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    node->state = state;
}

NodeState StateOf(DeviceNode* node)
{
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    return node->state;
}

// The states in which SurpriseRemoveSubtree sends its IRP. DriversAdded is not among them: there
// AddDevice has run but no start has succeeded.
bool HasDriversRunning(NodeState state)
{
    return state == NodeState::Started || state == NodeState::StopPending ||
           state == NodeState::Stopped || state == NodeState::RemovePending;
}

// Returns a copy, so the caller can walk it and send IRPs without holding the mutex. A child may
// change state after the snapshot, which is why the walkers read StateOf again for each node.
std::vector<DeviceNode*> LiveChildren(DeviceNode* node)
{
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    std::vector<DeviceNode*> live;
    for (DeviceNode* child : node->children) {
        if (child->state != NodeState::Deleted) {
            live.push_back(child);
        }
    }
    return live;
}

// Children before their parent.
void CollectPostOrder(DeviceNode* node, std::vector<DeviceNode*>& order)
{
    for (DeviceNode* child : LiveChildren(node)) {
        CollectPostOrder(child, order);
    }
    order.push_back(node);
}

// Parents before their children.
void CollectPreOrder(DeviceNode* node, std::vector<DeviceNode*>& order)
{
    order.push_back(node);
    for (DeviceNode* child : LiveChildren(node)) {
        CollectPreOrder(child, order);
    }
}

bool AtPassiveLevel(const char* what)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        return true;
    }
    Report(rule::BadIrql, nullptr,
           std::string("sim::pnp::") + what + " called above PASSIVE_LEVEL");
    return false;
}

// Folds only the letters a to z, so "pci\dev" equals "PCI\DEV", while accented letters that differ
// in case stay different.
bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'a' && x <= u'z') {
            x = char16_t(x - u'a' + u'A');
        }
        if (y >= u'a' && y <= u'z') {
            y = char16_t(y - u'a' + u'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

// Takes the manager's mutex, which is not recursive, so a caller that holds it would deadlock.
// This is why the checks in this code copy what they need, release the mutex and only then build a
// report.
std::string NodeName(DeviceNode* node)
{
    std::string name = detail::Describe(node->pdo);
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    if (!node->deviceId.empty()) {
        name += " (" + Narrow(node->deviceId) + ")";
    }
    return name;
}

// ---------------------------------------------------------------------------
// Sending one Plug and Play IRP and waiting for it.

struct PendingIrp {
    KEVENT done;
};

// Runs when the lower drivers have finished with the IRP. Returning
// STATUS_MORE_PROCESSING_REQUIRED halts completion here, so SendPnpIrp can still read the status
// block after it wakes.
NTSTATUS NTAPI OnPnpIrpCompleted(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(&static_cast<PendingIrp*>(context)->done, IO_NO_INCREMENT, FALSE);
    // The IRP is the manager's: it reads and frees it after the wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct IrpResult {
    NTSTATUS status;
    ULONG_PTR information;
};

// A function driver handles the removal requests: none comes back with the
// status it was sent with.
void CheckRemovalHandled(DeviceNode* node, UCHAR minor)
{
    // Null for any other minor code, so this can be called for every IRP that comes back
    // STATUS_NOT_SUPPORTED and reports only the three removal requests.
    const char* documented = minor == IRP_MN_REMOVE_DEVICE         ? "NsRemoveLockMnRemove"
                             : minor == IRP_MN_SURPRISE_REMOVAL    ? "NsRemoveLockMnSurpriseRemove"
                             : minor == IRP_MN_QUERY_REMOVE_DEVICE ? "NsRemoveLockQueryMnRemove"
                                                                   : nullptr;
    bool functionDriver;
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        // Raw nodes are exempt because no function driver is there to handle the removal.
        functionDriver = node->functionDriver != nullptr && !node->raw;
    }
    if (documented != nullptr && functionDriver) {
        Report(rule::RemovalNotHandled, documented, node->pdo,
               NodeName(node) + ": " + detail::MinorName(IRP_MJ_PNP, minor) +
                   " came back STATUS_NOT_SUPPORTED from a stack with a function driver");
    }
}

template <typename Fill>
IrpResult SendPnpIrp(DeviceNode* node, UCHAR minor, ULONG parameter, Fill fill)
{
    // The IRP goes to the top of the stack as it is now, and the reference keeps that device
    // object in existence until the wait is over.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    // This status stands if the IRP cannot be allocated; the observer is still told of the
    // attempt.
    IrpResult result{STATUS_INSUFFICIENT_RESOURCES, 0};
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp != nullptr) {
        // A Plug and Play IRP starts as STATUS_NOT_SUPPORTED, and a driver that does not handle it
        // leaves that status alone. Getting the same value back therefore shows that nobody
        // handled the request, which the check after the wait relies on.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        // The caller writes the parameters of its minor code here, while the next stack location,
        // the one `top` will see, is still being prepared.
        fill(*stack);
        // Heap, not stack: after an abandoned wait a late completion still
        // finds its event.
        auto* pending = new PendingIrp;
        KeInitializeEvent(&pending->done, NotificationEvent, FALSE);
        // The three TRUE values ask for the routine on success, on error and on cancel. If one
        // outcome skipped it, the event would stay unset and the wait below would not end
        // normally.
        IoSetCompletionRoutine(irp, OnPnpIrpCompleted, pending, TRUE, TRUE, TRUE);
        (void)IoCallDriver(top, irp);  // the status that counts is the one the IRP completes with
        NTSTATUS wait = KeWaitForSingleObject(&pending->done, Executive, KernelMode, FALSE, nullptr);
        if (wait == STATUS_SUCCESS) {
            // Copied out before IoFreeIrp, since the status block lies inside the IRP.
            result = IrpResult{irp->IoStatus.Status, irp->IoStatus.Information};
            IoFreeIrp(irp);
            delete pending;
        } else {
            // The hang has been reported; the IRP and its event stay with
            // whoever still holds it.
            result = IrpResult{STATUS_IO_TIMEOUT, 0};
        }
    }
    ObDereferenceObject(top);
    if (result.status == STATUS_NOT_SUPPORTED) {
        CheckRemovalHandled(node, minor);
    }

    // The observer is copied under the mutex and called outside it, so it may itself call Inspect
    // or Nodes, which lock the same mutex.
    IrpObserver observer;
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        observer = TheManager().observer;
    }
    if (observer) {
        observer(IrpEvent{node, top, minor, parameter, result.status});
    }
    return result;
}

IrpResult SendSimple(DeviceNode* node, UCHAR minor)
{
    return SendPnpIrp(node, minor, 0, [](IO_STACK_LOCATION&) {});
}

// ---------------------------------------------------------------------------
// Identity: identifiers, texts, capabilities.

// The size of the driver pool block that starts at `address`, or 0 if none
// does.
size_t PoolBlockSize(const void* address)
{
    return detail::DriverPoolBlockSize(address);
}

// Takes a string or multi-string a driver returned in pool: reads it within
// its block, frees it. Returns false (after a finding) if it is malformed.
bool TakePoolStrings(DeviceNode* node, ULONG_PTR information, bool multi,
                     std::vector<std::u16string>& strings, const char* what)
{
    const auto* text = reinterpret_cast<const char16_t*>(information);
    size_t size = PoolBlockSize(text);
    if (size == 0) {
        Report(rule::BadPnpAnswer, node->pdo,
               NodeName(node) + ": " + what + " is not a pool block the caller can free");
        return false;
    }
    // Counted in whole UTF-16 units; an odd last byte is ignored. The scan stays below this bound,
    // so a missing terminator cannot lead it past the block.
    size_t length = size / sizeof(char16_t);
    size_t i = 0;
    bool terminated = false;
    // Each pass takes one string. For a multi-string "A", 0, "B", 0, 0 in 10 bytes, `length` is 5:
    // the passes start at 0 and 2 and store "A" and "B", and the one starting at 4 finds an empty
    // string and ends the list. With only "A", 0 in 4 bytes the loop runs out at 2, `terminated`
    // stays false and the answer is refused.
    while (i < length) {
        size_t start = i;
        while (i < length && text[i] != 0) {
            ++i;
        }
        // The block ended inside a string, so the partial text is not stored.
        if (i == length) {
            break;
        }
        if (i == start && (multi || strings.empty())) {
            // An empty string ends a multi-string; a plain string may be empty.
            if (!multi) {
                strings.emplace_back();
            }
            terminated = true;
            break;
        }
        strings.emplace_back(text + start, text + i);
        ++i;
        if (!multi) {
            terminated = true;
            break;
        }
    }
    // The strings have been copied by now, and the buffer is freed whether or not it was well
    // formed.
    ExFreePool(const_cast<char16_t*>(text));
    if (!terminated) {
        Report(rule::BadPnpAnswer, node->pdo,
               NodeName(node) + ": " + what + " has no terminator inside its " +
                   std::to_string(size) + "-byte buffer");
        // Strings read before the fault was found are dropped too, so the caller gets either a
        // complete answer or an empty one.
        strings.clear();
        return false;
    }
    return true;
}

// Sends an identifier or text query and stores the strings. Failure, success without a buffer and
// a malformed buffer all leave `strings` empty, so callers cannot tell these apart and treat each
// as "no such identity".
void QueryStrings(DeviceNode* node, UCHAR minor, ULONG type, bool multi,
                  std::vector<std::u16string>& strings, const char* what)
{
    IrpResult result = SendPnpIrp(node, minor, type, [minor, type](IO_STACK_LOCATION& stack) {
        if (minor == IRP_MN_QUERY_ID) {
            stack.Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE(type);
        } else {
            stack.Parameters.QueryDeviceText.DeviceTextType = DEVICE_TEXT_TYPE(type);
            stack.Parameters.QueryDeviceText.LocaleId = 0x409;
        }
    });
    strings.clear();
    if (!NT_SUCCESS(result.status)) {
        if (result.information != 0) {
            Report(rule::BadPnpAnswer, node->pdo,
                   NodeName(node) + ": " + what + " failed with " +
                       detail::StatusName(result.status) + " but returned a buffer");
        }
        return;
    }
    if (result.information == 0) {
        return;
    }
    (void)TakePoolStrings(node, result.information, multi, strings, what);
}

std::u16string QueryString(DeviceNode* node, UCHAR minor, ULONG type, const char* what)
{
    std::vector<std::u16string> strings;
    QueryStrings(node, minor, type, false, strings, what);
    return strings.empty() ? std::u16string() : strings.front();
}

// Called during identification, again after AddDevice and again after the start. Each success
// replaces the stored answer, and a failure leaves the earlier one, so the node keeps the last
// valid capabilities.
NTSTATUS QueryCapabilities(DeviceNode* node)
{
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    IrpResult result = SendPnpIrp(node, IRP_MN_QUERY_CAPABILITIES, 0,
                                  [&capabilities](IO_STACK_LOCATION& stack) {
                                      stack.Parameters.DeviceCapabilities.Capabilities =
                                          &capabilities;
                                  });
    if (NT_SUCCESS(result.status)) {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->capabilities = capabilities;
        node->hasCapabilities = true;
    }
    return result.status;
}

// Fills in the node in a fixed sequence of IRPs, none of whose failures is fatal. It must run
// before MatchFunctionDriver, which reads the two ID lists, and before AddDriversAndStart, which
// reads whether raw operation is allowed.
void QueryIdentity(DeviceNode* node)
{
    // Each answer is kept as it arrives: whoever watches the IRPs that
    // follow finds the node already named by its device ID.
    auto keep = [node](auto DeviceNode::*field, auto value) {
        // The query has already finished when the value is passed in, so the mutex is held for the
        // assignment alone.
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->*field = std::move(value);
    };
    keep(&DeviceNode::deviceId, QueryString(node, IRP_MN_QUERY_ID, BusQueryDeviceID, "the device ID"));
    keep(&DeviceNode::instanceId,
         QueryString(node, IRP_MN_QUERY_ID, BusQueryInstanceID, "the instance ID"));
    std::vector<std::u16string> hardwareIds;
    QueryStrings(node, IRP_MN_QUERY_ID, BusQueryHardwareIDs, true, hardwareIds,
                 "the hardware IDs");
    keep(&DeviceNode::hardwareIds, std::move(hardwareIds));
    std::vector<std::u16string> compatibleIds;
    QueryStrings(node, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, true, compatibleIds,
                 "the compatible IDs");
    keep(&DeviceNode::compatibleIds, std::move(compatibleIds));
    keep(&DeviceNode::description, QueryString(node, IRP_MN_QUERY_DEVICE_TEXT,
                                               DeviceTextDescription, "the description"));
    keep(&DeviceNode::location, QueryString(node, IRP_MN_QUERY_DEVICE_TEXT,
                                            DeviceTextLocationInformation, "the location"));
    (void)QueryCapabilities(node);  // a PDO without capabilities is simply not raw
}

PDRIVER_OBJECT MatchFunctionDriver(DeviceNode* node)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.mutex);
    // The order of the loops sets the priority: hardware IDs before compatible IDs, then the
    // device's own order, then registration order. If a device lists hardware ID X and compatible
    // ID Y, a driver registered for X wins even when one for Y was registered first.
    for (const auto* ids : {&node->hardwareIds, &node->compatibleIds}) {
        for (const std::u16string& id : *ids) {
            for (const FunctionDriverEntry& entry : m.drivers) {
                if (EqualIgnoringCase(entry.id, id)) {
                    return entry.driver;
                }
            }
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Life-cycle steps.

void Enqueue(DeviceNode* node)
{
    Manager& m = TheManager();
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        // Only a waiting node is found here. One being enumerated has left the queue, so a new
        // request for it is added and leads to a second query.
        if (std::find(m.queue.begin(), m.queue.end(), node) != m.queue.end()) {
            return;  // one enumeration already waiting covers this request too
        }
        m.queue.push_back(node);
        // Both counters rise with the push: `queued` falls when the item is taken, `outstanding`
        // only when its work is done. The difference lets the worker wait for new work while
        // WaitIdle waits for finished work.
        ++m.queued;
        ++m.outstanding;
    }
    detail::WakeWaiters();
}

// IoInvalidateDeviceRelations(BusRelations) for the node's PDO.
void Invalidate(DeviceNode* node)
{
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        // Raised before the node is queued, so the enumeration that picks up this request counts
        // it among those it answers.
        ++node->invalidations;
    }
    Enqueue(node);
}

// Marks the node as gone but does not free it or unlink it from its parent; LiveChildren and
// FindLiveNode pass over it from now on. `pdo` keeps its old value, but after this the node no
// longer keeps that object alive.
void DeleteNode(DeviceNode* node)
{
    bool release = false;
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->state = NodeState::Deleted;
        release = node->holdsReference;
        node->holdsReference = false;
    }
    // The reference is dropped outside the mutex, because releasing the last one can set off
    // further work on the object.
    if (release) {
        ObDereferenceObject(node->pdo);
    }
}

void SendRemove(DeviceNode* node)
{
    (void)SendSimple(node, IRP_MN_REMOVE_DEVICE);  // drivers must not fail it
    SetState(node, NodeState::Removed);
}

// IRP_MN_REMOVE_DEVICE to the subtree, children first. Descendants go from
// the tree; `node` too when `deleteNode`.
void RemoveSubtree(DeviceNode* node, bool deleteNode)
{
    std::vector<DeviceNode*> order;
    // Collected once before the first IRP, so both loops below cover the same nodes.
    CollectPostOrder(node, order);
    for (DeviceNode* each : order) {
        const bool goes = each != node || deleteNode;
        NodeState state = StateOf(each);
        // A node already removed whose PDO stays needs nothing more; one that
        // goes gets a last removal so that its bus driver can delete the PDO.
        if (state != NodeState::Removed || goes) {
            SendRemove(each);
        }
    }
    // References go only after the whole subtree has had its removal IRP. Until then every PDO in
    // `order` is still held by its node, including while the parent's bus driver handles its own
    // removal.
    for (DeviceNode* each : order) {
        if (each != node || deleteNode) {
            DeleteNode(each);
        }
    }
}

void SurpriseRemoveSubtree(DeviceNode* node)
{
    std::vector<DeviceNode*> order;
    CollectPostOrder(node, order);
    for (DeviceNode* each : order) {
        // Nodes that never started or are already removed get no surprise removal. RemoveSubtree,
        // which both callers run next, still deals with them.
        if (HasDriversRunning(StateOf(each))) {
            (void)SendSimple(each, IRP_MN_SURPRISE_REMOVAL);  // drivers must not fail it
            SetState(each, NodeState::SurpriseRemoved);
        }
    }
}

// What a started PDO answers for TargetDeviceRelation: itself, with one more
// reference, which the manager drops again.
void CheckTargetRelation(DeviceNode* node)
{
    PDEVICE_OBJECT pdo = node->pdo;
    // Taken before the query so the answer's reference can be measured: with 3 before, a correct
    // answer makes it 4 and the release below brings it back to 3.
    const LONG before = sim::ObjectReferences(pdo);
    IrpResult result = SendPnpIrp(node, IRP_MN_QUERY_DEVICE_RELATIONS, TargetDeviceRelation,
                                  [](IO_STACK_LOCATION& stack) {
                                      stack.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
                                  });
    if (!NT_SUCCESS(result.status) || result.information == 0) {
        Report(rule::TargetRelation, "DV-0xC9-0x22B", pdo,
               NodeName(node) + ": TargetDeviceRelation answered with " +
                   detail::StatusName(result.status) + " and no list");
        return;
    }
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    size_t size = PoolBlockSize(relations);
    if (size < sizeof(DEVICE_RELATIONS)) {
        Report(rule::BadPnpAnswer, pdo, NodeName(node) + ": the target relation is not a pool block");
        return;
    }
    const LONG after = sim::ObjectReferences(pdo);
    if (relations->Count != 1 || relations->Objects[0] != pdo) {
        Report(rule::TargetRelation, "DV-0xC9-0x22C", pdo,
               NodeName(node) + ": TargetDeviceRelation lists " + std::to_string(relations->Count) +
                   " objects, not the PDO alone");
    } else if (after != before + 1) {
        Report(rule::TargetRelation, pdo,
               NodeName(node) + ": TargetDeviceRelation returned the PDO with " +
                   std::to_string(after - before) + " more references, not one");
    }
    // The count claimed by the driver is limited to what fits in the block, since a wrong one was
    // only reported above and must not steer the loop outside the buffer.
    size_t count = std::min<size_t>(relations->Count, (size - offsetof(DEVICE_RELATIONS, Objects)) /
                                                          sizeof(PDEVICE_OBJECT));
    for (size_t i = 0; i < count; ++i) {
        PDEVICE_OBJECT listed = relations->Objects[i];
        // The reference the answer owes; none to drop for a PDO that took none.
        bool unreferenced = listed == pdo && after <= before;
        if (listed != nullptr && detail::IsDeviceObject(listed) && !unreferenced) {
            ObDereferenceObject(listed);
        }
    }
    ExFreePool(relations);
}

// IRP_MN_START_DEVICE; on success the capabilities are asked again and the
// bus relations enumerated later, on failure the stack is removed.
NTSTATUS StartStack(DeviceNode* node)
{
    // The caller must have brought the node to Stopped or DriversAdded first, since this function
    // sends the start without looking at the state.
    IrpResult result = SendSimple(node, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(result.status)) {
        {
            std::lock_guard<std::mutex> guard(TheManager().mutex);
            node->problem = result.status;
        }
        // Sends the removal to this node and deletes its descendants, but the node stays as
        // Removed with `problem` intact, so a test can read the reason and call Start again.
        RemoveSubtree(node, false);
        return result.status;
    }
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->state = NodeState::Started;
        node->problem = STATUS_SUCCESS;
    }
    (void)QueryCapabilities(node);  // the stack may adjust them once started
    if (CurrentOptions().queryTargetRelations) {
        CheckTargetRelation(node);
    }
    // Children are not asked for here. The request waits in the queue, so a whole tree comes up
    // one ProcessPending step at a time and not by recursion.
    Enqueue(node);
    return STATUS_SUCCESS;
}

void CheckAttachedDevices(DeviceNode* node, PDRIVER_OBJECT driver)
{
    // Walks up from the first device attached to the PDO, so the PDO itself is not checked for
    // DO_DEVICE_INITIALIZING, though it is the lower side of the first power flag comparison.
    for (PDEVICE_OBJECT device = node->pdo->AttachedDevice; device != nullptr;
         device = device->AttachedDevice) {
        if ((device->Flags & DO_DEVICE_INITIALIZING) != 0) {
            Report(rule::DeviceInitializing, device,
                   detail::Describe(device) + " attached to " + NodeName(node) +
                       " still has DO_DEVICE_INITIALIZING after AddDevice");
        }
        // The power manager would call a pageable device at PASSIVE_LEVEL
        // above one that must be called at DISPATCH_LEVEL.
        PDEVICE_OBJECT below = sim::AttachedTo(device);
        if (below != nullptr && (device->Flags & DO_POWER_PAGABLE) != 0 &&
            (below->Flags & DO_POWER_PAGABLE) == 0) {
            Report(rule::PowerFlags, "DV-0xC9-0x23F", device,
                   detail::Describe(device) + " set DO_POWER_PAGABLE above " +
                       detail::Describe(below) + ", which has it clear");
        }
    }
}

// A bus driver's child PDO keeps the power flags of the bus driver's own
// device in the parent's stack.
void CheckChildPowerFlags(DeviceNode* parent, PDEVICE_OBJECT child)
{
    PDRIVER_OBJECT busDriver;
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        busDriver = parent->functionDriver;
    }
    if (busDriver == nullptr) {
        return;
    }
    for (PDEVICE_OBJECT device = parent->pdo->AttachedDevice; device != nullptr;
         device = device->AttachedDevice) {
        if (device->DriverObject != busDriver) {
            continue;
        }
        const ULONG flags = DO_POWER_PAGABLE | DO_POWER_INRUSH;
        // XOR leaves the bits in which the two differ, and the mask keeps the two power flags. If
        // the bus device has only DO_POWER_PAGABLE and the child only DO_POWER_INRUSH, both bits
        // remain and the report names each side.
        if (((device->Flags ^ child->Flags) & flags) != 0) {
            auto named = [](ULONG set) {
                std::string text = (set & DO_POWER_PAGABLE) ? "DO_POWER_PAGABLE" : "";
                if (set & DO_POWER_INRUSH) {
                    text += text.empty() ? "DO_POWER_INRUSH" : " | DO_POWER_INRUSH";
                }
                return text.empty() ? std::string("neither power flag") : text;
            };
            Report(rule::PowerFlags, child,
                   detail::Describe(child) + " has " + named(child->Flags & flags) +
                       ", its bus driver's device " + detail::Describe(device) + " has " +
                       named(device->Flags & flags));
        }
        // Only the lowest device of the bus driver in the stack is compared; any others it
        // attached higher up are not looked at.
        return;
    }
}

// AddDevice of the node's function driver (none: raw if the PDO allows it),
// the capabilities of the whole stack, then the start.
NTSTATUS AddDriversAndStart(DeviceNode* node)
{
    // Expects `functionDriver` and the capabilities to be settled already. It serves both a new
    // node and a restart from Removed or Initialized, and changes the state before the start is
    // sent.
    PDRIVER_OBJECT driver;
    bool rawOk;
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        driver = node->functionDriver;
        rawOk = node->hasCapabilities && node->capabilities.RawDeviceOK;
    }
    if (driver != nullptr) {
        PDRIVER_ADD_DEVICE addDevice =
            driver->DriverExtension != nullptr ? driver->DriverExtension->AddDevice : nullptr;
        // The outcome when the driver has no AddDevice routine; it is then recorded as the node's
        // problem like any status that AddDevice itself returns.
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        if (addDevice == nullptr) {
            Report(rule::BadParameter, driver,
                   detail::Describe(driver) + " has no AddDevice routine for " + NodeName(node));
        } else {
            // Enhanced I/O verification: the verifier's filters below and
            // above the function driver's device.
            const bool filtered = detail::StressOn(detail::kStressEnhancedIo);
            if (filtered) {
                (void)detail::InsertStressFilter(node->pdo, false);  // none when it cannot be made
            }
            {
                // The driver's own code, as its dispatch routines are (fault
                // injection and IRP ownership go by it).
                detail::DriverContext context(driver);
                status = detail::CallDriverRoutine(addDevice, driver, node->pdo);
            }
            if (filtered && NT_SUCCESS(status)) {
                // The top is looked up again because AddDevice has just attached devices; the
                // upper filter has to go above all of them.
                PDEVICE_OBJECT top = node->pdo;
                while (top->AttachedDevice != nullptr) {
                    top = top->AttachedDevice;
                }
                (void)detail::InsertStressFilter(top, true);
            } else if (filtered) {
                detail::RemoveStressFilter(node->pdo);
            }
        }
        if (!NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> guard(TheManager().mutex);
            node->problem = status;
            // Initialized together with a recorded problem is a state that Start accepts, so the
            // attempt can be repeated on the same node.
            node->state = NodeState::Initialized;
            return status;
        }
        // Runs before the mutex is taken below, because its reports use NodeName, which locks the
        // same mutex.
        CheckAttachedDevices(node, driver);
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->raw = false;
        node->state = NodeState::DriversAdded;
    } else if (rawOk) {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->raw = true;
        node->state = NodeState::DriversAdded;
    } else {
        // With neither a driver nor permission to run raw the node stays in the tree unstarted,
        // and no start IRP is sent.
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->problem = STATUS_NOT_FOUND;
        node->state = NodeState::Initialized;
        return STATUS_NOT_FOUND;
    }
    (void)QueryCapabilities(node);  // a failure leaves the PDO's answer in place
    return StartStack(node);
}

// The caller hands over one reference on `pdo`: AddDevice takes one for this, and Enumerate passes
// on the one that came with the relations list. A null parent marks the node as added by a test.
DeviceNode* NewNode(DeviceNode* parent, PDEVICE_OBJECT pdo)
{
    Manager& m = TheManager();
    auto node = std::make_unique<DeviceNode>();
    node->parent = parent;
    node->pdo = pdo;
    node->holdsReference = true;
    node->addedByTest = parent == nullptr;
    DeviceNode* raw = node.get();
    std::lock_guard<std::mutex> guard(m.mutex);
    m.nodes.push_back(std::move(node));
    if (parent != nullptr) {
        parent->children.push_back(raw);
    }
    // As Windows marks every PDO it has been told about.
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    return raw;
}

DeviceNode* FindLiveNode(PDEVICE_OBJECT pdo)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.mutex);
    for (const auto& node : m.nodes) {
        // Deleted nodes must be skipped: they keep their old `pdo` value, and a device object
        // created later may have the same address.
        if (node->pdo == pdo && node->state != NodeState::Deleted) {
            return node.get();
        }
    }
    return nullptr;
}

// One enumeration: the bus relations of a started node, the departed
// children taken down, the new ones created and started.
void Enumerate(DeviceNode* node)
{
    if (StateOf(node) != NodeState::Started) {
        return;  // the start that follows enumerates again
    }
    uint64_t asked;
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        // Read before the query goes out. If the count is 2 here and a third invalidation arrives
        // during the query, only 2 are marked as answered and the node still shows as invalidated
        // until the next enumeration.
        asked = node->invalidations;
    }
    IrpResult result = SendPnpIrp(node, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations,
                                  [](IO_STACK_LOCATION& stack) {
                                      stack.Parameters.QueryDeviceRelations.Type = BusRelations;
                                  });
    if (!NT_SUCCESS(result.status)) {
        if (result.information != 0) {
            Report(rule::BadPnpAnswer, node->pdo,
                   NodeName(node) + ": bus relations failed with " +
                       detail::StatusName(result.status) + " but returned a list");
        }
        return;  // a stack that does not answer keeps the children it had
    }

    std::vector<PDEVICE_OBJECT> reported;
    // Success without a list counts as an empty list, so every known child is taken down. That
    // differs from a failed query, which returned above and changed nothing.
    if (result.information != 0) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
        size_t size = PoolBlockSize(relations);
        if (size == 0) {
            Report(rule::BadPnpAnswer, node->pdo,
                   NodeName(node) + ": the bus relations list is not a pool block");
            return;
        }
        const size_t header = offsetof(DEVICE_RELATIONS, Objects);
        size_t count = size >= header ? relations->Count : 0;
        if (size < header || count > (size - header) / sizeof(PDEVICE_OBJECT)) {
            Report(rule::BadPnpAnswer, node->pdo,
                   NodeName(node) + ": the bus relations list claims " + std::to_string(count) +
                       " objects in " + std::to_string(size) + " bytes");
            // Cut down to what the block can hold. With 8-byte pointers the header takes 8 bytes,
            // so a 24-byte block has room for (24 - 8) / 8 = 2 objects, and a claim of 5 is
            // reported and reduced to 2.
            count = size >= header ? (size - header) / sizeof(PDEVICE_OBJECT) : 0;
        }
        for (size_t i = 0; i < count; ++i) {
            reported.push_back(relations->Objects[i]);
        }
        ExFreePool(relations);
    }

    std::vector<DeviceNode*> fresh;
    std::vector<DeviceNode*> known = LiveChildren(node);
    std::vector<DeviceNode*> seen;
    // Sorts the list into children already known and new ones. With A and B known and the list B,
    // C, C, `seen` gets B, `fresh` gets one C, the second C only loses its reference, and A, which
    // was not listed, is removed further down.
    for (PDEVICE_OBJECT pdo : reported) {
        if (pdo == nullptr) {
            Report(rule::BadPnpAnswer, node->pdo,
                   NodeName(node) + ": the bus relations list holds a null object");
            continue;
        }
        auto it = std::find_if(known.begin(), known.end(),
                               [pdo](DeviceNode* child) { return child->pdo == pdo; });
        if (it != known.end() || std::find_if(fresh.begin(), fresh.end(), [pdo](DeviceNode* c) {
                                     return c->pdo == pdo;
                                 }) != fresh.end()) {
            if (it != known.end()) {
                seen.push_back(*it);
            }
            ObDereferenceObject(pdo);  // the node already holds one
            continue;
        }
        if (FindLiveNode(pdo) != nullptr) {
            Report(rule::BadPnpAnswer, pdo,
                   NodeName(node) + " reports " + detail::Describe(pdo) +
                       ", a device node elsewhere in the tree");
            ObDereferenceObject(pdo);
            continue;
        }
        if (detail::IsDeviceObject(pdo)) {
            CheckChildPowerFlags(node, pdo);
        }
        fresh.push_back(NewNode(node, pdo));  // the node keeps the list's reference
    }
    {
        // The bookkeeping is complete before any IRP is sent to a child, so an observer that calls
        // Inspect during the removals and starts below already sees the new answer.
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        node->invalidationsAnswered = asked;
        for (DeviceNode* child : known) {
            child->reported = std::find(seen.begin(), seen.end(), child) != seen.end();
        }
        for (DeviceNode* child : fresh) {
            child->reported = true;
        }
    }

    // Departed children are surprise-removed, then removed and deleted with everything below them,
    // before the new ones are started.
    for (DeviceNode* child : known) {
        if (std::find(seen.begin(), seen.end(), child) != seen.end()) {
            continue;
        }
        SurpriseRemoveSubtree(child);
        RemoveSubtree(child, true);
    }
    if (detail::StressOn(detail::kStressEnhancedIo)) {
        // The new children are queried and started in another order than
        // reported (the tree keeps the reported one).
        std::vector<DeviceNode*> shuffled;
        for (size_t index : detail::StressPermutation(fresh.size())) {
            shuffled.push_back(fresh[index]);
        }
        fresh.swap(shuffled);
    }
    // Each child is identified, matched and started before the next one's turn, and one that fails
    // does not hold back the rest.
    for (DeviceNode* child : fresh) {
        QueryIdentity(child);
        PDRIVER_OBJECT driver = MatchFunctionDriver(child);
        {
            std::lock_guard<std::mutex> guard(TheManager().mutex);
            child->functionDriver = driver;
        }
        (void)AddDriversAndStart(child);  // a failure stays recorded in the node
    }
}

DeviceNode* Checked(Node node, const char* what)
{
    // The null test comes first, as StateOf reads through the pointer. A deleted node can still be
    // examined because its memory is kept.
    if (node == nullptr || StateOf(node) == NodeState::Deleted) {
        Report(rule::BadParameter, node,
               std::string("sim::pnp::") + what + " on a null or deleted device node");
        return nullptr;
    }
    return node;
}

enum class Query { Stop, Remove };

// The query of `kind` to the subtree, children first; on a veto the cancel
// goes to every node queried (the vetoing one too), in the reverse order.
// With `cancelAnyway` the cancel follows even when every node agreed.
NTSTATUS QuerySubtree(DeviceNode* node, Query kind, bool cancelAnyway)
{
    const UCHAR query = kind == Query::Stop ? IRP_MN_QUERY_STOP_DEVICE : IRP_MN_QUERY_REMOVE_DEVICE;
    const UCHAR cancel =
        kind == Query::Stop ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE;
    const NodeState pending = kind == Query::Stop ? NodeState::StopPending : NodeState::RemovePending;

    std::vector<DeviceNode*> order;
    CollectPostOrder(node, order);
    std::vector<DeviceNode*> queried;
    NTSTATUS veto = STATUS_SUCCESS;
    for (DeviceNode* each : order) {
        NodeState state = StateOf(each);
        // A stop query goes only to Started nodes, while a remove query also goes to Stopped ones.
        // Nodes without a running stack are passed over and cannot veto.
        const bool eligible = kind == Query::Stop ? state == NodeState::Started
                                                  : (state == NodeState::Started ||
                                                     state == NodeState::Stopped);
        if (!eligible) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(TheManager().mutex);
            each->stateBeforeQuery = state;
        }
        // Recorded before the IRP is sent, so a node that vetoes is in the list and receives the
        // cancel as well.
        queried.push_back(each);
        IrpResult result = SendSimple(each, query);
        if (!NT_SUCCESS(result.status)) {
            veto = result.status;
            break;
        }
        SetState(each, pending);
    }
    if (NT_SUCCESS(veto) && !cancelAnyway) {
        return STATUS_SUCCESS;
    }
    // If child B agrees and its parent A vetoes, the queries went B, A and the cancels go A, B.
    // Both return to their saved states and A's status is returned. With `cancelAnyway` and no
    // veto the same loop runs and the result is STATUS_SUCCESS.
    for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
        (void)SendSimple(*it, cancel);  // drivers must not fail it
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        (*it)->state = (*it)->stateBeforeQuery;
    }
    return veto;
}

}  // namespace

// ---------------------------------------------------------------------------
// Test-facing interface.

const char* StateName(NodeState state)
{
    switch (state) {
    case NodeState::Initialized: return "Initialized";
    case NodeState::DriversAdded: return "DriversAdded";
    case NodeState::Started: return "Started";
    case NodeState::StopPending: return "StopPending";
    case NodeState::Stopped: return "Stopped";
    case NodeState::RemovePending: return "RemovePending";
    case NodeState::SurpriseRemoved: return "SurpriseRemoved";
    case NodeState::Removed: return "Removed";
    case NodeState::Deleted: return "Deleted";
    }
    return "?";
}

// Includes nodes in state Deleted, unlike Roots, so a test can still look at what has been taken
// down since boot.
std::vector<Node> Nodes()
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.mutex);
    std::vector<Node> nodes;
    for (const auto& node : m.nodes) {
        nodes.push_back(node.get());
    }
    return nodes;
}

std::vector<Node> Roots()
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.mutex);
    std::vector<Node> roots;
    for (const auto& node : m.nodes) {
        if (node->parent == nullptr && node->state != NodeState::Deleted) {
            roots.push_back(node.get());
        }
    }
    return roots;
}

// Copies everything under one lock, so the fields agree with each other; the result does not
// follow later changes. A null node gives a default NodeInfo.
NodeInfo Inspect(Node node)
{
    NodeInfo info;
    if (node == nullptr) {
        return info;
    }
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    info.node = node;
    info.parent = node->parent;
    for (DeviceNode* child : node->children) {
        if (child->state != NodeState::Deleted) {
            info.children.push_back(child);
        }
    }
    info.pdo = node->pdo;
    // The stack is not walked for a deleted node, because DeleteNode has dropped the reference
    // that kept its PDO.
    if (node->state != NodeState::Deleted) {
        for (PDEVICE_OBJECT device = node->pdo; device != nullptr; device = device->AttachedDevice) {
            info.stack.push_back(device);
        }
    }
    info.functionDriver = node->raw ? nullptr : node->functionDriver;
    info.raw = node->raw;
    info.state = node->state;
    info.problem = node->problem;
    info.deviceId = node->deviceId;
    info.instanceId = node->instanceId;
    info.hardwareIds = node->hardwareIds;
    info.compatibleIds = node->compatibleIds;
    info.description = node->description;
    info.location = node->location;
    info.hasCapabilities = node->hasCapabilities;
    info.capabilities = node->capabilities;
    info.reported = node->reported;
    // True while at least one invalidation has no successful answer yet, for instance 3 counted
    // against 2 answered.
    info.busRelationsInvalidated = node->invalidations != node->invalidationsAnswered;
    return info;
}

Node FindNode(PDEVICE_OBJECT pdo)
{
    return FindLiveNode(pdo);
}

// Affects only nodes identified from now on. Matching happens when a bus driver's child is first
// enumerated, so an existing node without a driver does not pick this one up.
void RegisterFunctionDriver(const std::u16string& id, PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    TheManager().drivers.push_back(FunctionDriverEntry{id, driver});
}

// Removes every entry of the driver, but nodes already matched to it keep their pointer and go on
// using it.
void UnregisterFunctionDriver(PDRIVER_OBJECT driver)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.mutex);
    m.drivers.erase(std::remove_if(m.drivers.begin(), m.drivers.end(),
                                   [driver](const FunctionDriverEntry& entry) {
                                       return entry.driver == driver;
                                   }),
                    m.drivers.end());
}

void SetIrpObserver(IrpObserver observer)
{
    std::lock_guard<std::mutex> guard(TheManager().mutex);
    TheManager().observer = std::move(observer);
}

// Creates a root node and brings it up to Started on the calling thread; its children follow only
// when the queue is processed.
NTSTATUS AddDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver, Node* node)
{
    if (node != nullptr) {
        *node = nullptr;
    }
    if (!AtPassiveLevel("AddDevice")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (pdo == nullptr || FindLiveNode(pdo) != nullptr) {
        Report(rule::BadParameter, pdo,
               "sim::pnp::AddDevice: the PDO is null or already a device node");
        return STATUS_INVALID_PARAMETER;
    }
    OperationLock lock;
    if (!lock.held) {
        return STATUS_IO_TIMEOUT;
    }
    ObReferenceObject(pdo);  // the node's, released when it is Deleted
    DeviceNode* created = NewNode(nullptr, pdo);
    // Handed out before the queries and the start, so when those fail the caller still gets a node
    // whose state and problem can be read.
    if (node != nullptr) {
        *node = created;
    }
    QueryIdentity(created);
    {
        std::lock_guard<std::mutex> guard(TheManager().mutex);
        // The driver comes from the caller and the registered IDs are not consulted; null means
        // the device can only run raw.
        created->functionDriver = driver;
    }
    return AddDriversAndStart(created);
}

namespace {

// The common start of a scripted operation on a node and its subtree: at
// PASSIVE_LEVEL, on a known node, one operation of the manager at a time.
template <class Operation>
NTSTATUS Scripted(const char* name, Node node, Operation operation)
{
    if (!AtPassiveLevel(name) || Checked(node, name) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    OperationLock lock;
    if (!lock.held) {
        return STATUS_IO_TIMEOUT;
    }
    return operation();
}

}  // namespace

// Nothing is stopped unless every Started node in the subtree agrees. A veto is returned once the
// cancels have restored the earlier states.
NTSTATUS Stop(Node node)
{
    return Scripted("Stop", node, [&] {
        NTSTATUS status = QuerySubtree(node, Query::Stop, false);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        std::vector<DeviceNode*> order;
        CollectPostOrder(node, order);
        for (DeviceNode* each : order) {
            // Only nodes that accepted the query are StopPending; those that were not Started
            // beforehand are left as they are.
            if (StateOf(each) == NodeState::StopPending) {
                (void)SendSimple(each, IRP_MN_STOP_DEVICE);  // drivers must not fail it
                SetState(each, NodeState::Stopped);
            }
        }
        return STATUS_SUCCESS;
    });
}

// Parents come first, since a child's device depends on the bus below it. All nodes are tried, and
// the first failure is the one returned.
NTSTATUS Start(Node node)
{
    return Scripted("Start", node, [&] {
        std::vector<DeviceNode*> order;
        CollectPreOrder(node, order);
        NTSTATUS first = STATUS_SUCCESS;
        for (DeviceNode* each : order) {
            NodeState state = StateOf(each);
            NTSTATUS status = STATUS_SUCCESS;
            // If a parent's start fails, StartStack deletes its descendants; they are still in
            // `order` but now read as Deleted, so they fall through to `continue`.
            if (state == NodeState::Stopped) {
                status = StartStack(each);
            } else if (each == node && (state == NodeState::Removed || state == NodeState::Initialized)) {
                status = AddDriversAndStart(each);
            } else {
                continue;
            }
            if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
                first = status;
            }
        }
        return first;
    });
}

NTSTATUS QueryStopThenCancel(Node node)
{
    return Scripted("QueryStopThenCancel", node, [&] {
        return QuerySubtree(node, Query::Stop, true);
    });
}

NTSTATUS Remove(Node node)
{
    return Scripted("Remove", node, [&] {
        NTSTATUS status = QuerySubtree(node, Query::Remove, false);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A node reported by a bus driver stays as Removed, since its parent's relations may still
        // list it; Start can then bring it back.
        RemoveSubtree(node, node->addedByTest);
        return STATUS_SUCCESS;
    });
}

NTSTATUS QueryRemoveThenCancel(Node node)
{
    return Scripted("QueryRemoveThenCancel", node, [&] {
        return QuerySubtree(node, Query::Remove, true);
    });
}

NTSTATUS SurpriseRemove(Node node)
{
    return Scripted("SurpriseRemove", node, [&] {
        // There is no query and so no veto, as when the hardware has already gone. Children are
        // notified before their parents in both passes.
        SurpriseRemoveSubtree(node);
        RemoveSubtree(node, node->addedByTest);
        return STATUS_SUCCESS;
    });
}

// Only counts and queues the request. No IRP is sent until ProcessPending or the worker reaches
// the node.
void InvalidateBusRelations(Node node)
{
    if (Checked(node, "InvalidateBusRelations") != nullptr) {
        Invalidate(node);
    }
}

// Empties the queue on the calling thread, including the requests that its own starts add. Returns
// true if at least one item was taken, even one whose node had been deleted meanwhile.
bool ProcessPending()
{
    if (!AtPassiveLevel("ProcessPending")) {
        return false;
    }
    Manager& m = TheManager();
    bool ran = false;
    for (;;) {
        // Taken afresh for each item, so another thread's operation can run between two
        // enumerations. It comes before the pop, so no other operation can change the tree between
        // choosing a node and enumerating it, and a failed wait leaves the item queued.
        OperationLock lock;
        if (!lock.held) {
            return ran;
        }
        DeviceNode* node = nullptr;
        {
            std::lock_guard<std::mutex> guard(m.mutex);
            if (m.queue.empty()) {
                return ran;
            }
            node = m.queue.front();
            m.queue.pop_front();
            --m.queued;
        }
        // Deletion does not purge the queue, so an entry may refer to a node that has gone; it
        // still has to be counted off below.
        if (StateOf(node) != NodeState::Deleted) {
            Enumerate(node);
        }
        ran = true;
        // Lowered only after Enumerate. If that started one child, `outstanding` went from 1 to 2
        // and now returns to 1, so it never touches 0 while follow-up work is waiting.
        --m.outstanding;
        detail::WakeWaiters();
    }
}

bool Busy()
{
    return TheManager().outstanding.load() != 0;
}

void StartWorker()
{
    Manager& m = TheManager();
    // Deterministic runs have no worker thread, and the test decides when enumerations happen by
    // calling ProcessPending.
    if (CurrentOptions().deterministic) {
        Report(rule::BadParameter, &m,
               "sim::pnp::StartWorker in deterministic mode: call sim::pnp::ProcessPending");
        return;
    }
    if (m.worker) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(detail::DispatcherLock());
        // Cleared before the thread is created; a value left over from an earlier StopWorker would
        // make the new worker exit at once.
        m.stopping = false;
    }
    m.worker = std::make_unique<Thread>([&m] {
        for (;;) {
            NTSTATUS status = detail::BlockUntil(
                [&m] { return m.stopping || m.queued.load() != 0; }, nullptr,
                "Plug and Play work", &m);
            bool stopping;
            {
                std::lock_guard<std::mutex> guard(detail::DispatcherLock());
                stopping = m.stopping;
            }
            // The stop request is tested before the queue, so items may be left behind at this
            // point. They stay queued for a later ProcessPending or another worker.
            if (stopping || status != STATUS_SUCCESS) {
                return;
            }
            (void)ProcessPending();  // runs until the queue is empty
        }
    });
}

void WaitIdle()
{
    Manager& m = TheManager();
    // Without a worker nobody else would empty the queue, so the caller does the work itself
    // instead of waiting.
    if (!m.worker) {
        (void)ProcessPending();
        return;
    }
    (void)detail::BlockUntil([&m] { return m.outstanding.load() == 0; }, nullptr,
                             "the Plug and Play worker to be idle", &m);
}

void StopWorker()
{
    Manager& m = TheManager();
    if (!m.worker) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(detail::DispatcherLock());
        // Set under the dispatcher lock, which also guards the worker's own read of it; the wake
        // that follows makes a sleeping worker test its condition again.
        m.stopping = true;
    }
    detail::WakeWaiters();
    // A worker in the middle of ProcessPending first finishes the queue, so the join can take as
    // long as the enumerations still waiting. The caller must not hold the operation lock on
    // another thread's behalf or the manager's mutex, since the worker needs both.
    m.worker->Join();
    m.worker.reset();
}

}  // namespace sim::pnp

namespace sim::detail {

// Puts the manager back to an empty state and then installs the hook through which bus relations
// invalidations reach it. Node handles from before this call are no longer valid.
void BootPnp()
{
    pnp::Manager& m = pnp::TheManager();
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        m.nodes.clear();
        m.drivers.clear();
        m.observer = nullptr;
        m.queue.clear();
        m.queued = 0;
        m.outstanding = 0;
    }
    m.owner = std::thread::id();
    m.depth = 0;
    SetManagerInvalidationHook([](PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
        if (type != BusRelations) {
            return;  // the other relations are asked for when they are needed
        }
        // Not every device object is a node: drivers under test may run
        // without the manager driving them.
        if (pnp::DeviceNode* node = pnp::FindLiveNode(device)) {
            pnp::Invalidate(node);
        }
    });
}

void ShutdownPnp()
{
    // The worker must be gone before the nodes are freed, as it uses them by plain pointer. This
    // also has to precede the lock below: joining with the mutex held would deadlock with a worker
    // that needs it.
    pnp::StopWorker();
    SetManagerInvalidationHook(nullptr);
    pnp::Manager& m = pnp::TheManager();
    std::lock_guard<std::mutex> guard(m.mutex);
    m.nodes.clear();
    m.drivers.clear();
    m.observer = nullptr;
    m.queue.clear();
    m.queued = 0;
    m.outstanding = 0;
}

}  // namespace sim::detail
