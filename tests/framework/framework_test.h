// What the framework tests share: a test driver behind DriverEntry, a lower
// driver whose device completes, fails or holds IRPs as a test asks, and IRPs
// whose completion the test observes.
#pragma once

#include "framework/kernel_device.h"
#include "framework/kernel_driver.h"
#include "kernel_test.h"
#include "simkernel/sim.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace framework_test {

inline constexpr char16_t RegistryPathText[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";

// How the test driver behaves and what it saw. Reset for every test.
struct DriverScript {
    NTSTATUS onDriverEntryResult = STATUS_SUCCESS;
    NTSTATUS addDeviceResult = STATUS_SUCCESS;
    std::vector<std::string> calls;  // "OnDriverEntry", "AddDevice", "OnUnload", "~TestDriver"
    PDRIVER_OBJECT entryDriver = nullptr;
    PUNICODE_STRING entryPath = nullptr;
    PDRIVER_OBJECT addDeviceDriver = nullptr;
    PDEVICE_OBJECT addDevicePdo = nullptr;
};
DriverScript& Script();

// A device of the test driver that records which dispatch operation an IRP
// reached and completes it with STATUS_SUCCESS. `overrideDispatch` false
// keeps every default of KernelDevice.
class RecordingDevice : public KernelDevice {
public:
    explicit RecordingDevice(bool overrideDispatch = true) : overrideDispatch(overrideDispatch) {}
    NTSTATUS DispatchPnp(PIRP irp) override { return Record("DispatchPnp", irp); }
    NTSTATUS DispatchPower(PIRP irp) override { return Record("DispatchPower", irp); }
    NTSTATUS DispatchSystemControl(PIRP irp) override { return Record("DispatchSystemControl", irp); }
    NTSTATUS DispatchCreate(PIRP irp) override { return Record("DispatchCreate", irp); }
    NTSTATUS DispatchCleanup(PIRP irp) override { return Record("DispatchCleanup", irp); }
    NTSTATUS DispatchClose(PIRP irp) override { return Record("DispatchClose", irp); }
    NTSTATUS DispatchRead(PIRP irp) override { return Record("DispatchRead", irp); }
    NTSTATUS DispatchWrite(PIRP irp) override { return Record("DispatchWrite", irp); }
    NTSTATUS DispatchDeviceControl(PIRP irp) override { return Record("DispatchDeviceControl", irp); }
    NTSTATUS DispatchInternalDeviceControl(PIRP irp) override
    {
        return Record("DispatchInternalDeviceControl", irp);
    }

    bool overrideDispatch;
    const char* lastOperation = nullptr;  // host data lives outside the pool object
    int calls = 0;

private:
    NTSTATUS Record(const char* operation, PIRP irp);
};

// An IRP allocated by the test for one device: the test fills the stack
// location the device sees, sends it, and sees its completion, which is
// stopped so that the IRP stays the test's until it is destroyed.
class TestIrp {
public:
    TestIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0, CCHAR extraStack = 0);
    ~TestIrp();
    TestIrp(const TestIrp&) = delete;
    TestIrp& operator=(const TestIrp&) = delete;

    // The stack location the device will see.
    PIO_STACK_LOCATION Location() const { return IoGetNextIrpStackLocation(irp); }
    NTSTATUS Send();

    PIRP irp;
    PDEVICE_OBJECT device;
    NTSTATUS returned = STATUS_PENDING;
    std::atomic<int> completions{0};
    NTSTATUS completedStatus = 0;
    ULONG_PTR completedInformation = 0;
    bool pendingReturned = false;
    KIRQL completionIrql = 0;

private:
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
};

// One device object of a driver of its own below the driver under test. By
// default it completes every IRP with STATUS_SUCCESS; `onIrp` changes that.
class LowerDevice {
public:
    explicit LowerDevice(const char16_t* driverName = u"\\Driver\\lowertest");
    ~LowerDevice();
    LowerDevice(const LowerDevice&) = delete;
    LowerDevice& operator=(const LowerDevice&) = delete;

    // Behaviours for onIrp.
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
    // Marks the IRP pending and keeps it; with `cancelable` its cancel routine
    // completes it with cancelStatus.
    NTSTATUS Hold(PIRP irp, bool cancelable);
    // Takes the IRP held longest (null if none), withdrawing its cancel routine.
    PIRP TakeHeld();
    size_t HeldCount();

    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT device;
    std::function<NTSTATUS(PIRP)> onIrp;
    NTSTATUS cancelStatus = STATUS_CANCELLED;
    std::atomic<int> cancelled{0};

    // What the last IRP looked like when it arrived.
    UCHAR seenMajor = 0xFF;
    UCHAR seenMinor = 0xFF;
    UCHAR seenControl = 0;
    NTSTATUS seenStatus = 0;
    IO_STACK_LOCATION seenLocation{};
    int irps = 0;

private:
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static VOID NTAPI Cancel(PDEVICE_OBJECT device, PIRP irp);
    static LowerDevice* From(PDEVICE_OBJECT device);

    struct Held {
        PIRP irp;
        bool cancelable;
    };
    std::mutex heldLock;
    std::vector<Held> held;
};

// A fresh machine per test with the test driver loaded through DriverEntry
// (theDriver set), unloaded again at the end.
class LoadedDriverTest : public sim::test::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    PDRIVER_OBJECT driver = nullptr;
};

}  // namespace framework_test
