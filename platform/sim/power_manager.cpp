// The power manager's system transitions across the device tree. The power
// calls drivers make (PoCallDriver, PoStartNextPowerIrp, PoRequestPowerIrp,
// PoSetPowerState) are in power.cpp.
#include "simkernel/power.h"

#include "io_internal.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace sim::detail {
namespace {

// A system set-power IRP to a sleeping state while it is outstanding, with
// the device set-power IRPs that drivers of its stack requested meanwhile
// and that have not completed yet.
struct SleepWatch {
    std::vector<PDEVICE_OBJECT> stack;
    std::vector<PIRP> deviceIrps;
};

struct PowerManagerState {
    std::mutex lock;  // guards the fields below
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    std::vector<power::SystemIrp> irps;
    std::vector<SleepWatch*> watches;
};

PowerManagerState& Manager()
{
    static PowerManagerState state;
    return state;
}

// Read on every power request: the watches are looked at only while one is set.
std::atomic<int> activeWatches{0};

bool TakesPowerIrps(pnp::NodeState state)
{
    switch (state) {
    case pnp::NodeState::DriversAdded:
    case pnp::NodeState::Started:
    case pnp::NodeState::StopPending:
    case pnp::NodeState::Stopped:
    case pnp::NodeState::RemovePending:
        return true;
    default:
        return false;
    }
}

// The devices of the tree, each parent before its children.
void CollectParentFirst(pnp::Node node, std::vector<pnp::Node>& order)
{
    pnp::NodeInfo info = pnp::Inspect(node);
    if (info.state == pnp::NodeState::Deleted) {
        return;
    }
    if (TakesPowerIrps(info.state)) {
        order.push_back(node);
    }
    for (pnp::Node child : info.children) {
        CollectParentFirst(child, order);
    }
}

std::vector<pnp::Node> ParentFirst()
{
    std::vector<pnp::Node> order;
    for (pnp::Node root : pnp::Roots()) {
        CollectParentFirst(root, order);
    }
    return order;
}

// Children before their parent: the reverse of a parent-first walk.
std::vector<pnp::Node> ChildrenFirst()
{
    std::vector<pnp::Node> order = ParentFirst();
    return std::vector<pnp::Node>(order.rbegin(), order.rend());
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE state)
{
    switch (state) {
    case PowerSystemWorking:
        return PowerActionNone;
    case PowerSystemHibernate:
        return PowerActionHibernate;
    case PowerSystemShutdown:
        return PowerActionShutdown;
    default:
        return PowerActionSleep;
    }
}

struct Waiter {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    PIRP irp = nullptr;
    SYSTEM_POWER_STATE state = PowerSystemUnspecified;
    SleepWatch* watch = nullptr;  // for a set-power to a sleeping state
};

void StartWatch(SleepWatch* watch)
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    Manager().watches.push_back(watch);
    activeWatches.fetch_add(1, std::memory_order_release);
}

// Ends the watch; returns the device IRPs still outstanding.
std::vector<PIRP> EndWatch(SleepWatch* watch)
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    auto& watches = Manager().watches;
    watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
    activeWatches.fetch_sub(1, std::memory_order_release);
    return watch->deviceIrps;
}

VOID NTAPI SystemIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* waiter = static_cast<Waiter*>(context);
    waiter->status = ioStatus->Status;
    if (waiter->watch) {
        for (PIRP deviceIrp : EndWatch(waiter->watch)) {
            Report(rule::MarkPowerDown, waiter->irp,
                   "system set-power " + Describe(waiter->irp) + " for S" +
                       std::to_string(int(waiter->state) - 1) + " completed while device set-power " +
                       Describe(deviceIrp) +
                       ", which a driver of its stack requested for it, was still outstanding: the "
                       "system could sleep before the device has");
        }
    }
    KeSetEvent(&waiter->done, IO_NO_INCREMENT, FALSE);
}

// Sends one system IRP to the node's stack and waits for its completion.
NTSTATUS SendSystemIrp(pnp::Node node, UCHAR minor, SYSTEM_POWER_STATE state,
                       SYSTEM_POWER_STATE transitionTarget)
{
    pnp::NodeInfo info = pnp::Inspect(node);
    if (!info.pdo || info.stack.empty()) {
        return STATUS_SUCCESS;
    }
    Waiter waiter;
    KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
    waiter.state = state;
    SleepWatch watch;
    if (minor == IRP_MN_SET_POWER && state != PowerSystemWorking) {
        watch.stack = info.stack;
        waiter.watch = &watch;
        StartWatch(&watch);
    }
    POWER_STATE powerState;
    powerState.SystemState = state;
    // A set-power that cancels a refused query keeps the action of the
    // transition that was given up.
    POWER_ACTION action = ActionFor(transitionTarget);
    NTSTATUS status = SendPowerRequest(info.pdo, minor, SystemPowerState, powerState, action,
                                       SystemIrpDone, &waiter, &waiter.irp);
    if (status != STATUS_PENDING && waiter.watch) {
        (void)EndWatch(waiter.watch);  // never sent: no completion will end it
    }
    if (status == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, nullptr);
        status = waiter.status;
    }
    std::lock_guard<std::mutex> guard(Manager().lock);
    Manager().irps.push_back({node, info.stack.back(), minor, state, action, status});
    return status;
}

void SetState(SYSTEM_POWER_STATE state)
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    Manager().systemState = state;
}

}  // namespace

void NoteDevicePowerRequest(PDEVICE_OBJECT target, PIRP irp)
{
    if (activeWatches.load(std::memory_order_acquire) == 0) {
        return;
    }
    PDRIVER_OBJECT requester = CurrentDriver();
    if (!requester) {
        return;
    }
    std::lock_guard<std::mutex> guard(Manager().lock);
    for (SleepWatch* watch : Manager().watches) {
        const auto& stack = watch->stack;
        bool forThisStack = std::find(stack.begin(), stack.end(), target) != stack.end();
        bool byADriverOfIt = std::any_of(stack.begin(), stack.end(), [&](PDEVICE_OBJECT device) {
            return device->DriverObject == requester;
        });
        if (forThisStack && byADriverOfIt) {
            watch->deviceIrps.push_back(irp);
        }
    }
}

void NotePowerRequestFinished(PIRP irp)
{
    if (activeWatches.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(Manager().lock);
    for (SleepWatch* watch : Manager().watches) {
        auto& irps = watch->deviceIrps;
        irps.erase(std::remove(irps.begin(), irps.end(), irp), irps.end());
    }
}

void BootPower()
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    Manager().systemState = PowerSystemWorking;
    Manager().irps.clear();
    Manager().watches.clear();
    activeWatches.store(0, std::memory_order_release);
}

}  // namespace sim::detail

namespace sim::power {

using namespace sim::detail;

std::vector<SystemIrp> SystemIrps()
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    return Manager().irps;
}

std::vector<SystemIrp> TakeSystemIrps()
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    std::vector<SystemIrp> taken;
    taken.swap(Manager().irps);
    return taken;
}

SYSTEM_POWER_STATE SystemState()
{
    std::lock_guard<std::mutex> guard(Manager().lock);
    return Manager().systemState;
}

NTSTATUS SetSystemState(SYSTEM_POWER_STATE state)
{
    if (state <= PowerSystemUnspecified || state >= PowerSystemMaximum) {
        return STATUS_INVALID_PARAMETER;
    }
    SYSTEM_POWER_STATE current = SystemState();
    if (state == current) {
        return STATUS_SUCCESS;
    }
    if (state == PowerSystemWorking) {
        for (pnp::Node node : ParentFirst()) {
            // A device cannot refuse to come back; a failure is only recorded.
            (void)SendSystemIrp(node, IRP_MN_SET_POWER, PowerSystemWorking, PowerSystemWorking);
        }
        SetState(PowerSystemWorking);
        return STATUS_SUCCESS;
    }
    if (current != PowerSystemWorking) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<pnp::Node> order = ChildrenFirst();
    std::vector<pnp::Node> queried;
    for (pnp::Node node : order) {
        queried.push_back(node);
        NTSTATUS status = SendSystemIrp(node, IRP_MN_QUERY_POWER, state, state);
        if (!NT_SUCCESS(status)) {
            // Every device that was asked, the refusing one included, learns
            // that the machine stays in S0.
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                (void)SendSystemIrp(*it, IRP_MN_SET_POWER, PowerSystemWorking, state);
            }
            return status;
        }
    }
    for (pnp::Node node : order) {
        (void)SendSystemIrp(node, IRP_MN_SET_POWER, state, state);
    }
    SetState(state);
    return STATUS_SUCCESS;
}

}  // namespace sim::power
