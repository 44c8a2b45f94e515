// A physical device object that the bus device creates for one function of
// the composite device. It is the bottom of its own stack and answers every
// Plug and Play request itself.
#pragma once

#include "kernel.h"

#include "framework/pnp_device.h"
#include "framework/wide_string.h"

class BusFunctionalDevice;

// Whether the bus still reports a child; set by the bus device.
enum class ChildPresence : ULONG {
    Absent = 0,   // not to be reported any more
    Present = 1,  // reported in the bus relations
    Missing = 2,  // no longer reported: its next removal destroys it
};

class ChildDevice : public PnpDevice {
public:
    // A child of `parent`, in no list, Absent, with empty strings.
    // IRQL: PASSIVE_LEVEL.
    explicit ChildDevice(BusFunctionalDevice* parent);
    // Releases the strings; the DEVICE_OBJECT goes with KernelDevice. The
    // child must be out of its parent's list by then.
    // IRQL: PASSIVE_LEVEL.
    ~ChildDevice() override;

    // The state machine and the query dispatch. IRP_MN_REMOVE_DEVICE of a
    // Missing child destroys it: nothing may touch it after that request
    // returns. IRQL: PASSIVE_LEVEL, Lock not held.
    NTSTATUS DispatchPnp(PIRP irp) override;
    // PoStartNextPowerIrp, then wait-wake, set-power and query-power succeed
    // and every other request is completed with the status it arrived with.
    // IRQL: <= DISPATCH_LEVEL (set-power and query-power come at
    // DISPATCH_LEVEL to a child that is not DO_POWER_PAGABLE).
    NTSTATUS DispatchPower(PIRP irp) override;

    // Life-cycle hooks: each receives the IRP and must not complete it; the
    // defaults consent and do nothing. Only STATUS_SUCCESS consents.
    // IRQL: PASSIVE_LEVEL, Lock held.
    virtual NTSTATUS OnStartDevice(PIRP irp);
    virtual NTSTATUS OnQueryStop(PIRP irp);
    virtual VOID OnCancelStop(PIRP irp);
    virtual VOID OnStopDevice(PIRP irp);
    virtual NTSTATUS OnQueryRemove(PIRP irp);
    virtual VOID OnCancelRemove(PIRP irp);
    virtual VOID OnRemoveDevice(PIRP irp);
    virtual VOID OnSurpriseRemoval(PIRP irp);
    // Fills the caller's structure. Default: a copy of `capabilities`.
    // IRQL: PASSIVE_LEVEL, Lock held.
    virtual VOID QueryCapabilities(PDEVICE_CAPABILITIES callerCapabilities);

    // Query operations: each owns the IRP and completes it (or passes it on).
    // Defaults other than the three answered here complete the IRP with the
    // status it arrived with. IRQL: PASSIVE_LEVEL, Lock not held.

    // TargetDeviceRelation: a "CPdo" list of this child's own DEVICE_OBJECT,
    // referenced for the receiver; a list from above is released, also when
    // no answer can be allocated. Other types: unchanged.
    virtual NTSTATUS QueryDeviceRelations(PIRP irp);
    virtual NTSTATUS QueryResources(PIRP irp);
    virtual NTSTATUS QueryResourceRequirements(PIRP irp);
    // A "CPdo" PagedPool copy of the identifier, every terminator included;
    // STATUS_NOT_SUPPORTED for a type not served or an identifier not built.
    virtual NTSTATUS QueryId(PIRP irp);
    // As QueryId, for the description and location texts; every locale gets
    // the same text.
    virtual NTSTATUS QueryDeviceText(PIRP irp);
    virtual NTSTATUS QueryBusInformation(PIRP irp);
    virtual NTSTATUS QueryInterface(PIRP irp);
    virtual NTSTATUS ReadConfig(PIRP irp);
    virtual NTSTATUS WriteConfig(PIRP irp);

    // Where siblingLink lies inside a child: the link offset of the bus
    // device's children list. IRQL: any.
    static ULONG SiblingLinkOffset();

    // Link in the parent's children list; points at itself when in none.
    // Guarded by the bus device's Lock.
    LIST_ENTRY siblingLink;
    // The owner of the children list; cleared when the child leaves it.
    BusFunctionalDevice* parent;
    ChildPresence presence;
    // Built by the concrete child; empty strings are not served.
    WideString deviceId;
    WideString instanceId;
    WideString hardwareIds;    // multi-string
    WideString compatibleIds;  // multi-string
    WideString description;
    WideString location;

private:
    // Same contract as DispatchPnp.
    NTSTATUS RemoveDevice(PIRP irp);
    NTSTATUS AnswerCapabilities(PIRP irp);
    // Completes with a PagedPool "CPdo" copy of `text`, or with
    // STATUS_NOT_SUPPORTED when it is null or empty. IRQL: PASSIVE_LEVEL,
    // Lock not held.
    NTSTATUS AnswerWithCopy(PIRP irp, const WideString* text);
};
