// The simulated Plug and Play manager as tests and device models see it: a
// device tree of device nodes, one per PDO, that the manager drives through
// the Plug and Play requests as the Windows one does towards the drivers of
// each stack.
//
// Work that Windows does asynchronously (the enumeration that
// IoInvalidateDeviceRelations asks for, and the one that follows every start)
// is queued. It runs when a test calls ProcessPending() on its own thread, or
// on the manager's worker thread once StartWorker() has been called (not in
// deterministic mode, where ProcessPending() is the only way). Scripted
// operations (AddDevice, Stop, Remove, ...) run synchronously on the calling
// thread at PASSIVE_LEVEL and do not process the queue.
//
// Every Plug and Play IRP goes to the top of the node's stack
// (IoGetAttachedDeviceReference), with IoStatus.Status STATUS_NOT_SUPPORTED,
// and the manager waits for its completion; the IRP may pend. Operations are
// serialised: one at a time in the whole tree, as the Windows manager does.
#pragma once

#include "simkernel/sim.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {

namespace rule {
// A driver left DO_DEVICE_INITIALIZING set on a device it attached in AddDevice.
inline constexpr const char* DeviceInitializing = "device-initializing-after-add-device";
// A driver answered a Plug and Play query with a malformed result (a buffer
// not from pool, an unterminated identifier, a null object in a relations
// list, a list with a failure status).
inline constexpr const char* BadPnpAnswer = "bad-plug-and-play-answer";
// A PDO answered TargetDeviceRelation with anything but itself referenced
// once more (Options::queryTargetRelations).
inline constexpr const char* TargetRelation = "target-relation-not-the-referenced-pdo";
// Power flags out of line with the stack: a device attached with
// DO_POWER_PAGABLE above one without it, or a child PDO whose
// DO_POWER_PAGABLE/DO_POWER_INRUSH differ from its bus driver's device.
inline constexpr const char* PowerFlags = "power-flags-out-of-line";
// IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL or IRP_MN_REMOVE_DEVICE
// came back from a stack with a function driver still STATUS_NOT_SUPPORTED:
// nobody handled it.
inline constexpr const char* RemovalNotHandled = "removal-request-not-handled";
}  // namespace rule

namespace pnp {

// The life of a device node.
enum class NodeState {
    Initialized,      // the PDO is known and queried; no function driver yet (or none found)
    DriversAdded,     // AddDevice of the function driver succeeded
    Started,          // IRP_MN_START_DEVICE succeeded
    StopPending,      // IRP_MN_QUERY_STOP_DEVICE succeeded
    Stopped,          // IRP_MN_STOP_DEVICE sent
    RemovePending,    // IRP_MN_QUERY_REMOVE_DEVICE succeeded
    SurpriseRemoved,  // IRP_MN_SURPRISE_REMOVAL sent
    Removed,          // IRP_MN_REMOVE_DEVICE sent; the PDO is still reported by its parent
    Deleted,          // gone from the tree; the manager holds no reference any more
};
const char* StateName(NodeState state);

// A device node. Valid from its creation until Shutdown, also once Deleted.
struct DeviceNode;
using Node = DeviceNode*;

// A snapshot of one node.
struct NodeInfo {
    Node node = nullptr;
    Node parent = nullptr;               // null for a device added by a test
    std::vector<Node> children;          // in the order of their first report, Deleted ones left out
    PDEVICE_OBJECT pdo = nullptr;        // not to be touched once Deleted
    std::vector<PDEVICE_OBJECT> stack;   // from the PDO up to the top (empty once Deleted)
    PDRIVER_OBJECT functionDriver = nullptr;  // null when none was found or the node runs raw
    bool raw = false;                    // started without a function driver (RawDeviceOK)
    NodeState state = NodeState::Initialized;
    NTSTATUS problem = STATUS_SUCCESS;   // the last failure: AddDevice, start, no driver (STATUS_NOT_FOUND)
    // The identity answers, each kept as its query completes (empty when it
    // failed).
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    bool hasCapabilities = false;        // a capabilities query succeeded
    DEVICE_CAPABILITIES capabilities{};  // the last successful answer
    // Whether the parent's last bus relations answer listed this node (false
    // for a device added by a test).
    bool reported = false;
    // Whether the node's stack has asked for its bus relations to be queried
    // again (IoInvalidateDeviceRelations) since its last answer: what that
    // answer listed may no longer hold.
    bool busRelationsInvalidated = false;
};

std::vector<Node> Nodes();         // every node ever created, in creation order
std::vector<Node> Roots();         // nodes added by tests, Deleted ones left out
NodeInfo Inspect(Node node);
Node FindNode(PDEVICE_OBJECT pdo);  // the live (not Deleted) node of that PDO, or null

// ---------------------------------------------------------------------------
// Function drivers. A new child node gets the driver registered for the first
// of its hardware IDs that has one, else for the first of its compatible IDs
// (IDs compared without regard to case). Unregister a driver before unloading it.
void RegisterFunctionDriver(const std::u16string& id, PDRIVER_OBJECT driver);
void UnregisterFunctionDriver(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// Observation: every Plug and Play IRP the manager sends, after its completion.
struct IrpEvent {
    Node node;
    PDEVICE_OBJECT target;  // the top of the stack the IRP was sent to
    UCHAR minorFunction;
    ULONG parameter;        // relation, identifier or text type for those queries, else 0
    NTSTATUS status;        // IoStatus.Status at completion
};
using IrpObserver = std::function<void(const IrpEvent&)>;
void SetIrpObserver(IrpObserver observer);  // empty to remove

// ---------------------------------------------------------------------------
// Scripted operations, at PASSIVE_LEVEL. Each returns STATUS_SUCCESS or the
// failure that ended it.

// A device whose PDO the test made (as if a root bus had reported it): the
// node is created and its identity queried, `driver`'s AddDevice is called,
// its capabilities queried and it is started. On a failed AddDevice or start
// the node stays in the tree (Initialized, or Removed after a failed start)
// with `problem` set. The manager holds a reference on the PDO until the
// node is Deleted. *node receives the node when asked for.
NTSTATUS AddDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver, Node* node = nullptr);

// Query-stop of the started nodes of the subtree, children before their
// parent; a veto sends cancel-stop to every node queried, in the reverse
// order, and is returned. Otherwise stop, children first.
NTSTATUS Stop(Node node);
// Start of a Stopped node and then of its Stopped descendants, parents first;
// a Removed or Initialized node gets its function driver added again first.
NTSTATUS Start(Node node);
// Query-stop of the subtree as Stop does, then cancel-stop to every node
// queried (the rebalance that was given up).
NTSTATUS QueryStopThenCancel(Node node);
// Query-remove of the subtree, children first; a veto sends cancel-remove to
// every node queried, in the reverse order, and is returned. Otherwise
// IRP_MN_REMOVE_DEVICE to the subtree, children first. Descendants are
// Deleted; the node itself is Deleted if a test added it, else Removed (its
// parent still reports it).
NTSTATUS Remove(Node node);
// Query-remove as Remove does, then cancel-remove to every node queried.
NTSTATUS QueryRemoveThenCancel(Node node);
// IRP_MN_SURPRISE_REMOVAL to the started nodes of the subtree, children
// first, then IRP_MN_REMOVE_DEVICE to the subtree, children first; the
// nodes end as Remove leaves them.
NTSTATUS SurpriseRemove(Node node);
// Queues an enumeration of the node's bus relations, as
// IoInvalidateDeviceRelations(pdo, BusRelations) does.
void InvalidateBusRelations(Node node);

// ---------------------------------------------------------------------------
// The queue of asynchronous work.

// Runs queued work on the calling thread until none is left; returns whether
// any ran.
bool ProcessPending();
// Whether work is queued or running.
bool Busy();
// A worker thread (a sim::Thread) that runs queued work as it arrives. Not in
// deterministic mode.
void StartWorker();
// Waits (a kernel wait, so the virtual clock sees it) until the worker has
// nothing left to do.
void WaitIdle();
void StopWorker();

}  // namespace pnp
}  // namespace sim
