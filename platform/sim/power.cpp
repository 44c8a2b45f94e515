// The power calls: sending power IRPs, starting the next one, requesting a
// device power IRP for a device stack and recording power states. The power
// manager's behaviour across a device tree is not here; these are the calls a
// driver makes, with what they record for tests.
//
// Set-power and query-power reach a device object without DO_POWER_PAGABLE
// at DISPATCH_LEVEL (PoCallDriver raises for them), as Windows may send them
// to a driver that is not pageable; every other power IRP, and those to a
// pageable device, at the caller's IRQL.
//
// Start-next rule: every dispatch of a power IRP to a device of a loaded
// driver owes exactly one PoStartNextPowerIrp, made while that device holds
// the IRP (in its dispatch routine or in its completion routine, where the
// current stack location is its own). IRP_MN_WAIT_WAKE may also have none at
// the device that completes it, the last one it reached: a bus driver keeps
// its children's wait-wake IRPs pending and completes them without one; a
// device that passed it down still owes its one. Judged once per trip, as
// completion reaches the top location.
#include "io_internal.h"

#include <algorithm>

namespace sim::detail {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool AcceptedRequest(UCHAR minor)
{
    return minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER || minor == IRP_MN_WAIT_WAKE;
}

}  // namespace

std::vector<std::string> CheckStartNextLocked(const IrpRecord& record)
{
    std::vector<std::string> findings;
    bool waitWake = record.powerMinor == IRP_MN_WAIT_WAKE;
    for (const PowerDispatch& dispatch : record.powerDispatches) {
        if (!dispatch.owesStartNext) {
            continue;
        }
        // Dispatches are kept in the order the IRP went down (a skipped
        // location is shared with the device below): the last one ended it.
        bool completedHere = &dispatch == &record.powerDispatches.back();
        if (dispatch.startNexts == dispatch.dispatches ||
            (waitWake && completedHere && dispatch.startNexts == 0)) {
            continue;
        }
        findings.push_back(DescribeIoObject(dispatch.device) + " made " +
                           std::to_string(dispatch.startNexts) +
                           " PoStartNextPowerIrp call(s) for " + MinorName(IRP_MJ_POWER, record.powerMinor) +
                           " IRP " + DescribeIoObject(record.irp) + ", which it received " +
                           std::to_string(dispatch.dispatches) + " time(s)");
    }
    const_cast<IrpRecord&>(record).powerDispatches.clear();  // each trip is judged once
    return findings;
}

}  // namespace sim::detail

using namespace sim;
using namespace sim::detail;

namespace sim {

std::vector<PowerStateCall> PowerStateCalls()
{
    Lock guard(Io().lock);
    return Io().powerStateCalls;
}

std::vector<PowerIrpRequest> PowerIrpRequests()
{
    Lock guard(Io().lock);
    return Io().powerIrpRequests;
}

POWER_STATE RecordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type)
{
    Lock guard(Io().lock);
    POWER_STATE state{};
    if (DeviceRecord* record = FindDevice(device)) {
        state = type == DevicePowerState ? record->devicePower : record->systemPower;
    }
    return state;
}

}  // namespace sim

NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction != IRP_MJ_POWER) {
        Report(rule::BadParameter, Irp, "PoCallDriver of an IRP that is not a power IRP");
    }
    // A driver that leaves DO_POWER_PAGABLE clear must take set-power and
    // query-power at DISPATCH_LEVEL; the power manager may send them so, and
    // here always does, so that pageable code on those paths shows.
    bool atDispatch = next->MajorFunction == IRP_MJ_POWER &&
                      (next->MinorFunction == IRP_MN_SET_POWER || next->MinorFunction == IRP_MN_QUERY_POWER) &&
                      IsDeviceObject(DeviceObject) && !(DeviceObject->Flags & DO_POWER_PAGABLE) &&
                      KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (!atDispatch) {
        return IofCallDriver(DeviceObject, Irp);
    }
    KIRQL previous = KfRaiseIrql(DISPATCH_LEVEL);
    NTSTATUS status = IofCallDriver(DeviceObject, Irp);
    KfLowerIrql(previous);
    return status;
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp)
{
    IrpRecord* record = FindIrp(Irp);
    if (!record) {
        Report(rule::BadParameter, Irp, "PoStartNextPowerIrp of something that is not a live IRP");
        return;
    }
    std::lock_guard<std::mutex> guard(record->lock);
    int location = Irp->CurrentLocation;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (location > record->stackSize || stack->MajorFunction != IRP_MJ_POWER) {
        Report(rule::BadParameter, Irp,
               "PoStartNextPowerIrp of " + Describe(Irp) + ", which no driver holds as a power IRP");
        return;
    }
    auto entry = std::find_if(record->powerDispatches.begin(), record->powerDispatches.end(),
                              [&](const PowerDispatch& dispatch) {
                                  return dispatch.location == location &&
                                         dispatch.device == stack->DeviceObject;
                              });
    if (entry == record->powerDispatches.end()) {
        Report(rule::BadParameter, Irp,
               "PoStartNextPowerIrp of " + Describe(Irp) + " at a stack location no device received");
        return;
    }
    ++entry->startNexts;
}

namespace sim::detail {

NTSTATUS SendPowerRequest(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE_TYPE Type,
                          POWER_STATE PowerState, POWER_ACTION Action,
                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    {
        Lock guard(Io().lock);
        if (!FindDevice(DeviceObject)) {
            Report(rule::BadParameter, DeviceObject, "power IRP requested for an unknown device object");
            return STATUS_INVALID_PARAMETER;
        }
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::PowerRequest);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        IrpRecord* record = FindIrp(irp);  // not sent yet: ours alone
        record->powerTarget = DeviceObject;
        record->requestedMinor = MinorFunction;
        record->requestedState = PowerState;
        record->powerCompletion = CompletionFunction;
        record->powerContext = Context;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.Type = Type;
        stack->Parameters.Power.State = PowerState;
        stack->Parameters.Power.ShutdownType = Action;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (Irp) {
        *Irp = irp;  // before sending: the completion may come first
    }
    if (MinorFunction == IRP_MN_SET_POWER && Type == DevicePowerState) {
        NoteDevicePowerRequest(DeviceObject, irp);
    }
    // Whatever the stack returns, the request itself is under way.
    (void)PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

}  // namespace sim::detail

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP* Irp)
{
    auto answer = [&](NTSTATUS status) {
        Lock guard(Io().lock);
        Io().powerIrpRequests.push_back({DeviceObject, MinorFunction, PowerState, status});
        return status;
    };
    // The IRP may be completed and freed before this returns: a driver
    // that asks for the pointer has nothing it may safely use. (Tests that
    // call from outside any driver keep it to cancel a wait-wake.)
    if (Irp != nullptr && CurrentDriver() != nullptr) {
        Report(rule::RequestedPowerIrpKept, DeviceObject,
               "PoRequestPowerIrp for " + Describe(DeviceObject) +
                   " with an out-pointer for the IRP; pass NULL");
    }
    // Drivers request device power and wake; system power IRPs come only
    // from the power manager.
    if (!AcceptedRequest(MinorFunction)) {
        return answer(STATUS_INVALID_PARAMETER_2);
    }
    // Recorded before the IRP is sent, so that the stack sees the request
    // recorded; corrected if it could not be sent.
    size_t index;
    {
        Lock guard(Io().lock);
        Io().powerIrpRequests.push_back({DeviceObject, MinorFunction, PowerState, STATUS_PENDING});
        index = Io().powerIrpRequests.size() - 1;
    }
    NTSTATUS status = SendPowerRequest(DeviceObject, MinorFunction, DevicePowerState, PowerState,
                                       PowerActionNone, CompletionFunction, Context, Irp);
    if (status != STATUS_PENDING) {
        Lock guard(Io().lock);
        if (index < Io().powerIrpRequests.size()) {
            Io().powerIrpRequests[index].status = status;
        }
    }
    return status;
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State)
{
    Lock guard(Io().lock);
    DeviceRecord* record = FindDevice(DeviceObject);
    if (!record) {
        Report(rule::BadParameter, DeviceObject, "PoSetPowerState for an unknown device object");
        return State;
    }
    POWER_STATE& kept = Type == DevicePowerState ? record->devicePower : record->systemPower;
    POWER_STATE previous = kept;
    kept = State;
    Io().powerStateCalls.push_back({DeviceObject, Type, State, previous});
    return previous;
}
