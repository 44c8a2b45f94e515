// A functional device that owns child devices and reports the present ones
// to the PnP manager as its bus relations.
#pragma once

#include "kernel.h"

#include "framework/intrusive_list.h"
#include "pnp/child_device.h"
#include "pnp/functional_device.h"

class BusFunctionalDevice : public FunctionalDevice {
public:
    // IRQL: PASSIVE_LEVEL.
    BusFunctionalDevice();
    // Destroys every child still in the list. By then the PnP manager has
    // removed them all, so no DEVICE_OBJECT it still uses goes away.
    // IRQL: PASSIVE_LEVEL, Lock not held.
    ~BusFunctionalDevice() override;

    // BusRelations: a "BPdo" list of the objects a driver above reported,
    // then the Present children in list order, each referenced for the PnP
    // manager; every other child becomes Missing. The IRP then goes down.
    // Other relation types go down untouched.
    // IRQL: PASSIVE_LEVEL, Lock not held (taken here).
    NTSTATUS QueryDeviceRelations(PIRP irp) override;

    // presence := Missing. IRQL: PASSIVE_LEVEL, Lock held.
    virtual VOID MarkChildMissing(ChildDevice* child);

    // In the order of creation, which is the order of the relations list.
    // Guarded by Lock, except in the destructor.
    IntrusiveListOf<ChildDevice> children;
};
