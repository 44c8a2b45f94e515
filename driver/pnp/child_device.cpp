#include "pnp/child_device.h"

#include <cstddef>

#include "framework/intrusive_list.h"
#include "pnp/bus_functional_device.h"
#include "pnp/request_field.h"

namespace {

// Drops the references of a relations list and frees it; nothing for null.
// IRQL: PASSIVE_LEVEL (the list is PagedPool).
VOID ReleaseRelations(PDEVICE_RELATIONS relations)
{
    if (relations == nullptr) {
        return;
    }
    for (ULONG index = 0; index < relations->Count; index++) {
        ObDereferenceObject(relations->Objects[index]);
    }
    PoolFree(relations);
}

}  // namespace

ChildDevice::ChildDevice(BusFunctionalDevice* parent) : parent(parent), presence(ChildPresence::Absent)
{
    IntrusiveList::InitializeLink(&siblingLink);
}

// The strings release their buffers as members, in the reverse order of
// their declaration.
ChildDevice::~ChildDevice() {}

ULONG ChildDevice::SiblingLinkOffset()
{
    // ChildDevice is not standard-layout (it has virtual functions), for
    // which offsetof is conditionally supported; GCC and Clang support it for
    // every class without virtual bases, and the offset is fixed at compile
    // time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return ULONG(offsetof(ChildDevice, siblingLink));
#pragma GCC diagnostic pop
}

NTSTATUS ChildDevice::DispatchPnp(PIRP irp)
{
    PAGED_CODE();
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        Lock();
        status = OnStartDevice(irp);
        previousPnpState = pnpState;
        pnpState = status == STATUS_SUCCESS ? PnpState::Started : PnpState::Stopped;
        Unlock();
        return CompleteIrp(irp, status);
    case IRP_MN_QUERY_STOP_DEVICE:
        Lock();
        status = OnQueryStop(irp);
        // Pending even on a veto: the PnP manager's cancel brings it back.
        previousPnpState = pnpState;
        pnpState = PnpState::StopPending;
        Unlock();
        return CompleteIrp(irp, status);
    case IRP_MN_CANCEL_STOP_DEVICE:
        Lock();
        if (pnpState == PnpState::StopPending) {
            OnCancelStop(irp);
            pnpState = previousPnpState;
        }
        Unlock();
        return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
        Lock();
        OnStopDevice(irp);
        previousPnpState = pnpState;
        pnpState = PnpState::Stopped;
        Unlock();
        return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        Lock();
        status = OnQueryRemove(irp);
        previousPnpState = pnpState;
        pnpState = PnpState::RemovePending;
        Unlock();
        return CompleteIrp(irp, status);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Lock();
        if (pnpState == PnpState::RemovePending) {
            OnCancelRemove(irp);
            pnpState = previousPnpState;
        }
        Unlock();
        return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        Lock();
        OnSurpriseRemoval(irp);
        previousPnpState = pnpState;
        pnpState = PnpState::SurpriseRemoved;
        Unlock();
        return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return AnswerCapabilities(irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryDeviceRelations(irp);
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(irp);
    case IRP_MN_QUERY_RESOURCES:
        return QueryResources(irp);
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        return QueryResourceRequirements(irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return QueryDeviceText(irp);
    case IRP_MN_READ_CONFIG:
        return ReadConfig(irp);
    case IRP_MN_WRITE_CONFIG:
        return WriteConfig(irp);
    case IRP_MN_QUERY_ID:
        return QueryId(irp);
    case IRP_MN_QUERY_BUS_INFORMATION:
        return QueryBusInformation(irp);
    default:
        // The bottom of the stack: nobody below to answer for it.
        return CompleteIrp(irp);
    }
}

NTSTATUS ChildDevice::DispatchPower(PIRP irp)
{
    PoStartNextPowerIrp(irp);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
        return CompleteIrp(irp, STATUS_SUCCESS);
    default:
        return CompleteIrp(irp);
    }
}

NTSTATUS ChildDevice::OnStartDevice(PIRP irp)
{
    return STATUS_SUCCESS;
}

NTSTATUS ChildDevice::OnQueryStop(PIRP irp)
{
    return STATUS_SUCCESS;
}

VOID ChildDevice::OnCancelStop(PIRP irp) {}

VOID ChildDevice::OnStopDevice(PIRP irp) {}

NTSTATUS ChildDevice::OnQueryRemove(PIRP irp)
{
    return STATUS_SUCCESS;
}

VOID ChildDevice::OnCancelRemove(PIRP irp) {}

VOID ChildDevice::OnRemoveDevice(PIRP irp) {}

VOID ChildDevice::OnSurpriseRemoval(PIRP irp) {}

VOID ChildDevice::QueryCapabilities(PDEVICE_CAPABILITIES callerCapabilities)
{
    RtlCopyMemory(callerCapabilities, &capabilities, sizeof(DEVICE_CAPABILITIES));
}

NTSTATUS ChildDevice::QueryDeviceRelations(PIRP irp)
{
    PAGED_CODE();
    Lock();
    if (RequestFieldValue(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type) == TargetDeviceRelation) {
        auto relations = static_cast<PDEVICE_RELATIONS>(
            PoolAllocate(PagedPool, sizeof(DEVICE_RELATIONS), PoolTag::ChildQuery, false));
        if (relations != nullptr) {
            relations->Objects[0] = ReferenceDeviceObject();
            relations->Count = 1;
        }
        // A list left by a driver above is replaced, by the answer or by no
        // list at all; the references it holds would otherwise never be
        // dropped.
        ReleaseRelations(reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information));
        if (relations == nullptr) {
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        }
    }
    Unlock();
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::QueryResources(PIRP irp)
{
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::QueryResourceRequirements(PIRP irp)
{
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::QueryId(PIRP irp)
{
    PAGED_CODE();
    const WideString* text = nullptr;
    switch (RequestFieldValue(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType)) {
    case BusQueryDeviceID:
        text = &deviceId;
        break;
    case BusQueryHardwareIDs:
        text = &hardwareIds;
        break;
    case BusQueryCompatibleIDs:
        text = &compatibleIds;
        break;
    case BusQueryInstanceID:
        text = &instanceId;
        break;
    default:
        break;
    }
    return AnswerWithCopy(irp, text);
}

NTSTATUS ChildDevice::QueryDeviceText(PIRP irp)
{
    PAGED_CODE();
    const WideString* text = nullptr;
    switch (RequestFieldValue(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType)) {
    case DeviceTextDescription:
        text = &description;
        break;
    case DeviceTextLocationInformation:
        text = &location;
        break;
    default:
        break;
    }
    return AnswerWithCopy(irp, text);
}

NTSTATUS ChildDevice::QueryBusInformation(PIRP irp)
{
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::QueryInterface(PIRP irp)
{
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::ReadConfig(PIRP irp)
{
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::WriteConfig(PIRP irp)
{
    return CompleteIrp(irp);
}

NTSTATUS ChildDevice::RemoveDevice(PIRP irp)
{
    PAGED_CODE();
    Lock();
    OnRemoveDevice(irp);
    previousPnpState = pnpState;
    pnpState = PnpState::Removed;
    if (presence != ChildPresence::Missing) {
        // Still reported by the bus: the child can be started again.
        Unlock();
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    if (IntrusiveList::IsLinked(&siblingLink)) {
        parent->children.Remove(this);
        parent = nullptr;
    }
    // The concrete child reaches its lock through a pointer of its own:
    // parent is cleared above.
    Unlock();
    delete this;
    // The IRP is the PnP manager's, which holds its own reference on the
    // deleted DEVICE_OBJECT until the completion has returned.
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS ChildDevice::AnswerCapabilities(PIRP irp)
{
    PAGED_CODE();
    PDEVICE_CAPABILITIES callerCapabilities =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (callerCapabilities == nullptr) {
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    }
    Lock();
    QueryCapabilities(callerCapabilities);
    Unlock();
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS ChildDevice::AnswerWithCopy(PIRP irp, const WideString* text)
{
    PAGED_CODE();
    Lock();
    if (text == nullptr || text->buffer == nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
    } else {
        // The PnP manager frees the copy.
        PVOID copy = PoolAllocate(PagedPool, text->byteLength, PoolTag::ChildQuery, false);
        if (copy == nullptr) {
            irp->IoStatus.Information = 0;
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // Every terminator goes with it: a multi-string keeps its last one.
            RtlCopyMemory(copy, text->buffer, text->byteLength);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
        }
    }
    Unlock();
    return CompleteIrp(irp);
}
