// The child device: the PDO of one function of the composite device. Towards
// its function driver it behaves like a USB device of its own.
#pragma once

#include "kernel.h"

#include "framework/irp_queue.h"
#include "framework/usb_device_link.h"
#include "pnp/child_device.h"
#include "usb/config_descriptor_buffer.h"

class CompositeBusDevice;

class CompositeChildDevice : public ChildDevice {
public:
    // A child of `busDevice`, Absent, without DEVICE_OBJECT. IRQL: PASSIVE_LEVEL.
    explicit CompositeChildDevice(CompositeBusDevice* busDevice);
    // Gives back what still refers to the child: its queued wait-wake IRPs
    // as cancelled (waiting for any cancel routine on its way to one of
    // them) and a held D0 request; leaves the bus device's power walks and
    // releases its configuration descriptor. ChildDevice releases the
    // strings, KernelDevice the DEVICE_OBJECT. IRQL: PASSIVE_LEVEL.
    ~CompositeChildDevice() override;

    // The bus device's mutex. IRQL: PASSIVE_LEVEL.
    VOID Lock() override;
    VOID Unlock() override;

    // The bus device's stored capabilities, UINumber 0xFFFFFFFF, not Removable.
    // IRQL: PASSIVE_LEVEL, Lock held.
    VOID QueryCapabilities(PDEVICE_CAPABILITIES callerCapabilities) override;
    // Passed to the device below the bus device. IRQL: PASSIVE_LEVEL.
    NTSTATUS QueryInterface(PIRP irp) override;

    // The URB filter: descriptor, configuration and interface requests are
    // answered or mapped onto the bus device's configuration; default-pipe
    // control requests are serialised through the bus device; everything else
    // goes straight to the device. IRQL: <= DISPATCH_LEVEL (selections:
    // PASSIVE_LEVEL).
    NTSTATUS DispatchInternalDeviceControl(PIRP irp) override;

    // Creates the DEVICE_OBJECT, one stack location deeper than the device
    // below the bus device, with the bus device's power flags.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS CreateChildDeviceObject();

    // The child's power: wait-wake IRPs are parked in waitWakeQueue and make
    // the bus device arm its own; a D0 request waits in pendingPowerUpIrp
    // while the bus device is not in D0; everything else succeeds at once.
    // IRQL: wait-wake PASSIVE_LEVEL; the rest PASSIVE_LEVEL, or
    // DISPATCH_LEVEL when the child is not DO_POWER_PAGABLE. No lock held.
    NTSTATUS DispatchPower(PIRP irp) override;
    // Leaves the bus device's powerChildren, completes a held D0 request
    // with STATUS_NO_SUCH_DEVICE and the queued wait-wake IRPs with
    // STATUS_CANCELLED: the function driver above is going away, and no
    // power event of the bus device reaches the child after this.
    // IRQL: PASSIVE_LEVEL, Lock held.
    VOID OnRemoveDevice(PIRP irp) override;
    // Joins the bus device's powerChildren if not in it yet.
    // IRQL: DISPATCH_LEVEL, the bus device's lock held.
    VOID JoinBusPowerLocked();
    // Leaves powerChildren and ends a held D0 request with
    // STATUS_NO_SUCH_DEVICE (after PoStartNextPowerIrp), in one hold of the
    // bus device's lock: no power-up of the bus device reaches the child
    // afterwards. IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID LeaveBusPower();

    // Completes every wait-wake IRP still queued with `status` and
    // Information 0, oldest first. IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID CompleteWaitWakeIrps(NTSTATUS status);

    // Default-pipe serialisation on the child's side.
    // Passes the IRP unchanged to the device below the bus device. Inline:
    // every data transfer of a child takes this way.
    // IRQL: <= DISPATCH_LEVEL.
    NTSTATUS ForwardToUsbDevice(PIRP irp) { return parentLink->ForwardIrp(irp); }
    // Takes the bus device's pass-through flag, polling every 10 ms; after
    // 1000 attempts completes `irp` with STATUS_UNSUCCESSFUL and returns that.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS AcquirePassThrough(PIRP irp);
    // Gives the flag back and starts a request queued meanwhile.
    // IRQL: <= DISPATCH_LEVEL, no spin lock held.
    VOID ReleasePassThrough();
    // Passes `irp` down while holding the flag, released when IoCallDriver
    // returns. IRQL: PASSIVE_LEVEL.
    NTSTATUS ForwardExclusive(PIRP irp);

    // The bus device; never cleared.
    CompositeBusDevice* busDevice;
    // The bus device's usbLink.
    UsbDeviceLink* parentLink;
    // The child's own configuration descriptor; deviceLink stays null.
    ConfigDescriptorBuffer configDescriptor;
    // What GET_CONFIGURATION reports; 0 until a configuration is selected.
    UCHAR currentConfiguration;
    IrpQueue waitWakeQueue;
    // A D0 request waiting for the bus device's D0; guarded by the bus
    // device's lock.
    PIRP pendingPowerUpIrp;
    // Link in the bus device's powerChildren, valid while inPowerList is
    // set (FALSE at construction: zero-filled). Guarded by the bus device's
    // lock.
    LIST_ENTRY powerLink;
    BOOLEAN inPowerList;

private:
    // Every URB but a data transfer: checks its header against its function
    // and routes it. IRQL: <= DISPATCH_LEVEL (selections: PASSIVE_LEVEL).
    NTSTATUS FilterUrb(PIRP irp, PURB urb);
    // URB handlers: each completes or passes on the IRP itself.
    NTSTATUS UrbSelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS UrbSelectInterface(PIRP irp, PURB urb);
    NTSTATUS UrbGetDescriptor(PIRP irp, PURB urb);
    NTSTATUS UrbGetConfiguration(PIRP irp, PURB urb);
    NTSTATUS UrbGetInterface(PIRP irp, PURB urb);
    // Selects the interface that the client's record names on the parent,
    // with the pass-through flag held, and copies the parent's entry back
    // into the record. `room` is what the record may occupy (at least its
    // header): a setting with more pipes than fit is refused before the
    // device is asked. `generation` is the interface table's when the
    // client's request began. On failure the IRP is completed and its status
    // returned; on success the IRP is left to the caller and STATUS_SUCCESS
    // returned. IRQL: PASSIVE_LEVEL.
    NTSTATUS SelectClientInterface(PIRP irp, PURB urb, PUSBD_INTERFACE_INFORMATION record, ULONG room,
                                   ULONG generation);
};
