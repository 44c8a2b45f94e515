// A lower filter for tests: a device object of a driver of its own, attached
// above a PDO before the driver under test attaches, so that it stands
// between that driver and the PDO. Every IRP goes on down unchanged unless
// the test's hook takes it; the hook can answer an IRP itself or hold it and
// complete it later, with or without honouring a cancel.
#pragma once

#include "simkernel/sim.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace sim::test {

class LowerFilter {
public:
    // Creates the device object and attaches it above `pdo`'s stack. Call
    // after Boot, before the driver under test is added.
    explicit LowerFilter(PDEVICE_OBJECT pdo, const char16_t* name = u"\\Driver\\lowerfilter")
    {
        driver = CreateDriverObject(name);
        for (PDRIVER_DISPATCH& entry : driver->MajorFunction) {
            entry = Dispatch;
        }
        if (IoCreateDevice(driver, sizeof(LowerFilter*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) !=
            STATUS_SUCCESS) {
            device = nullptr;
            return;
        }
        *static_cast<LowerFilter**>(device->DeviceExtension) = this;
        lower = IoAttachDeviceToDeviceStack(device, pdo);
        device->Flags |= lower->Flags & (DO_POWER_PAGABLE | DO_BUFFERED_IO | DO_DIRECT_IO);
        device->StackSize = CCHAR(lower->StackSize + 1);
        device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    }
    // Detaches and deletes the device object if no removal has.
    ~LowerFilter() { Leave(); }
    LowerFilter(const LowerFilter&) = delete;
    LowerFilter& operator=(const LowerFilter&) = delete;

    PDEVICE_OBJECT Device() const { return device; }
    // The device the filter passes IRPs to.
    PDEVICE_OBJECT Lower() const { return lower; }
    // Whether a driver has attached above the filter.
    bool HasDriverAbove() const { return device != nullptr && device->AttachedDevice != nullptr; }

    // Called first for every IRP, with the filter's stack location current.
    // A result means the hook took the IRP (completed or held it) and the
    // dispatch routine returns that result.
    std::function<std::optional<NTSTATUS>(PIRP irp)> onIrp;

    // For the hook: marks the IRP pending and keeps it. With `cancelable` a
    // cancel completes it with STATUS_CANCELLED; without, the cancel is
    // ignored and only TakeHeld gives it back.
    NTSTATUS Hold(PIRP irp, bool cancelable)
    {
        IoMarkIrpPending(irp);
        {
            std::lock_guard<std::mutex> guard(heldLock);
            held.push_back({irp, cancelable});
        }
        if (cancelable) {
            IoSetCancelRoutine(irp, Cancel);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                Unhold(irp);
                irp->IoStatus.Status = STATUS_CANCELLED;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
        }
        return STATUS_PENDING;
    }
    // The IRP held longest (null if none), its cancel routine withdrawn; the
    // test completes it.
    PIRP TakeHeld()
    {
        std::lock_guard<std::mutex> guard(heldLock);
        for (auto each = held.begin(); each != held.end(); ++each) {
            PIRP irp = each->irp;
            // A cancelable IRP whose routine is gone belongs to its cancel.
            if (!each->cancelable || IoSetCancelRoutine(irp, nullptr) != nullptr) {
                held.erase(each);
                return irp;
            }
        }
        return nullptr;
    }
    size_t HeldCount()
    {
        std::lock_guard<std::mutex> guard(heldLock);
        return held.size();
    }
    // Cancels that completed a held IRP.
    int Cancels() const { return cancels.load(); }

private:
    static LowerFilter* From(PDEVICE_OBJECT device) { return *static_cast<LowerFilter**>(device->DeviceExtension); }

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        LowerFilter* self = From(device);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (self->onIrp) {
            if (std::optional<NTSTATUS> taken = self->onIrp(irp)) {
                return *taken;
            }
        }
        PDEVICE_OBJECT lower = self->lower;
        if (stack->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(lower, irp);
        }
        const bool removal = stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        if (removal) {
            self->Leave();
        }
        return status;
    }

    static VOID NTAPI Cancel(PDEVICE_OBJECT device, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        LowerFilter* self = From(device);
        self->Unhold(irp);
        self->cancels++;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    void Unhold(PIRP irp)
    {
        std::lock_guard<std::mutex> guard(heldLock);
        for (auto each = held.begin(); each != held.end(); ++each) {
            if (each->irp == irp) {
                held.erase(each);
                return;
            }
        }
    }

    void Leave()
    {
        if (device == nullptr) {
            return;
        }
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        device = nullptr;
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    std::mutex heldLock;
    struct Held {
        PIRP irp;
        bool cancelable;
    };
    std::vector<Held> held;
    std::atomic<int> cancels{0};
};

}  // namespace sim::test
