// Small device stacks for tests of the I/O manager: devices whose dispatch
// routine is a host function, completion routines that record what they saw,
// and the usual way of passing an IRP down.
#pragma once

#include "kernel_test.h"
#include "simkernel/io.h"

#include <functional>
#include <memory>
#include <vector>

namespace sim::test {

using HostDispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// What a recording completion routine saw on one call.
struct CompletionProbe {
    NTSTATUS result = STATUS_SUCCESS;  // what the routine returns
    std::vector<int>* order = nullptr; // appends `id` when called
    int id = 0;
    // Marks the driver's own location pending when the lower one was, as
    // every routine that lets completion go on must.
    bool propagatePending = true;
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = 0;
    int currentLocation = 0;
};

inline NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* probe = static_cast<CompletionProbe*>(context);
    probe->calls++;
    probe->device = device;
    probe->pendingReturned = irp->PendingReturned;
    probe->status = irp->IoStatus.Status;
    probe->currentLocation = irp->CurrentLocation;
    if (probe->order) {
        probe->order->push_back(probe->id);
    }
    if (probe->result != STATUS_MORE_PROCESSING_REQUIRED && probe->propagatePending &&
        irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return probe->result;
}

// The originator's routine: records and keeps the IRP, as every owner of an
// IoAllocateIrp IRP must.
inline void SetKeepingCompletion(PIRP irp, CompletionProbe& probe)
{
    probe.result = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, &RecordCompletion, &probe, TRUE, TRUE, TRUE);
}

inline NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Copies the location down, optionally with a completion routine, and sends.
inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp, CompletionProbe* probe = nullptr,
                         bool onSuccess = true, bool onError = true, bool onCancel = true)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (probe) {
        IoSetCompletionRoutine(irp, &RecordCompletion, probe, onSuccess, onError, onCancel);
    }
    return IoCallDriver(lower, irp);
}

class IoTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        driver = sim::CreateDriverObject(u"\\Driver\\IoTest");
        for (auto& routine : driver->MajorFunction) {
            routine = &DispatchToHost;
        }
    }

    // A fresh machine in the middle of a test (what the last one left is
    // judged as at the end of a test), with a fresh test driver.
    void Reboot()
    {
        TearDown();
        SetUp();
    }

    void TearDown() override
    {
        // Devices the test left: detach and delete them so that only the
        // test's own faults remain as findings.
        while (PDEVICE_OBJECT device = driver->DeviceObject) {
            if (sim::AttachedTo(device)) {
                IoDetachDevice(sim::AttachedTo(device));
            }
            IoDeleteDevice(device);
        }
        KernelTest::TearDown();
        hosts.clear();
    }

    // A device of the test driver whose every IRP goes to `dispatch`;
    // attached on top of `below` when given.
    PDEVICE_OBJECT MakeDevice(HostDispatch dispatch, PDEVICE_OBJECT below = nullptr)
    {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, sizeof(HostDispatch*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device),
                  STATUS_SUCCESS);
        hosts.push_back(std::make_unique<HostDispatch>(std::move(dispatch)));
        *static_cast<HostDispatch**>(device->DeviceExtension) = hosts.back().get();
        if (below) {
            EXPECT_NE(IoAttachDeviceToDeviceStack(device, below), nullptr);
        }
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    // A device that completes everything at once with `status`.
    PDEVICE_OBJECT MakeCompletingDevice(NTSTATUS status, PDEVICE_OBJECT below = nullptr)
    {
        return MakeDevice([status](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, status); },
                          below);
    }

    // An IRP for `device` carrying `major`/`minor`, kept by its originator.
    PIRP MakeIrp(PDEVICE_OBJECT device, CompletionProbe& probe, UCHAR major = IRP_MJ_PNP,
                 UCHAR minor = 0)
    {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        SetKeepingCompletion(irp, probe);
        return irp;
    }

    PDRIVER_OBJECT driver = nullptr;

private:
    static NTSTATUS NTAPI DispatchToHost(PDEVICE_OBJECT device, PIRP irp)
    {
        return (**static_cast<HostDispatch**>(device->DeviceExtension))(device, irp);
    }

    std::vector<std::unique_ptr<HostDispatch>> hosts;
};

}  // namespace sim::test
