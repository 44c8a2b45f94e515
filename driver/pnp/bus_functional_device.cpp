#include "pnp/bus_functional_device.h"

#include <cstddef>

#include "pnp/request_field.h"

namespace {

// A DEVICE_RELATIONS of `count` objects; never smaller than the structure,
// which has room for one. IRQL: any.
SIZE_T RelationsSize(ULONG count)
{
    SIZE_T size = offsetof(DEVICE_RELATIONS, Objects) + SIZE_T(count) * sizeof(PDEVICE_OBJECT);
    return size < sizeof(DEVICE_RELATIONS) ? sizeof(DEVICE_RELATIONS) : size;
}

}  // namespace

BusFunctionalDevice::BusFunctionalDevice() : children(ChildDevice::SiblingLinkOffset()) {}

BusFunctionalDevice::~BusFunctionalDevice()
{
    PAGED_CODE();
    for (ChildDevice* child = children.RemoveHead(); child != nullptr; child = children.RemoveHead()) {
        delete child;
    }
}

NTSTATUS BusFunctionalDevice::QueryDeviceRelations(PIRP irp)
{
    PAGED_CODE();
    if (RequestFieldValue(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type) != BusRelations) {
        return lowerLink->ForwardIrp(irp);
    }

    Lock();
    // Counted and filled under one hold of the lock, so that every child
    // counted here finds room below.
    ULONG count = 0;
    for (ChildDevice* child = children.Next(nullptr); child != nullptr; child = children.Next(child)) {
        if (child->presence == ChildPresence::Present) {
            count++;
        }
    }
    auto previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    if (previous != nullptr) {
        count += previous->Count;
    }

    auto relations = static_cast<PDEVICE_RELATIONS>(
        PoolAllocate(PagedPool, RelationsSize(count), PoolTag::BusRelations, true));
    if (relations == nullptr) {
        Unlock();
        // The list of a driver above stays where it was: nothing here owns it.
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    if (previous != nullptr) {
        RtlCopyMemory(relations->Objects, previous->Objects, previous->Count * sizeof(PDEVICE_OBJECT));
        relations->Count = previous->Count;
        PoolFree(previous);
    }
    for (ChildDevice* child = children.Next(nullptr); child != nullptr; child = children.Next(child)) {
        if (child->presence == ChildPresence::Present) {
            // The PnP manager drops this reference.
            relations->Objects[relations->Count] = child->ReferenceDeviceObject();
            relations->Count++;
        } else {
            MarkChildMissing(child);
        }
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    Unlock();
    return lowerLink->ForwardIrp(irp);
}

VOID BusFunctionalDevice::MarkChildMissing(ChildDevice* child)
{
    child->presence = ChildPresence::Missing;
}
