// Concrete devices over the Plug and Play core for its tests: a functional
// device and a bus device that record their hooks, a child device, the test
// driver that the framework's DriverEntry creates, and a way to send one
// request and see how it ended.
#pragma once

#include "kernel_test.h"
#include "simkernel/sim.h"
#include "test_pdo.h"

#include "pnp/bus_functional_device.h"
#include "pnp/child_device.h"
#include "pnp/functional_device.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pnp_test {

// How one request ended: what the dispatch routine returned and IoStatus at
// completion.
struct Outcome {
    NTSTATUS returned;
    NTSTATUS status;
    ULONG_PTR information;
};

// Builds an IRP for `device`'s stack, lets `fill` set the parameters, sends it
// (PoCallDriver for IRP_MJ_POWER) and waits for its completion, calling
// `atCompletion` from the sender's completion routine.
Outcome Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
             const std::function<void(IO_STACK_LOCATION&)>& fill = {},
             NTSTATUS initialStatus = STATUS_NOT_SUPPORTED, ULONG_PTR initialInformation = 0,
             const std::function<void()>& atCompletion = {});
inline Outcome SendPnp(PDEVICE_OBJECT device, UCHAR minor,
                       const std::function<void(IO_STACK_LOCATION&)>& fill = {},
                       NTSTATUS initialStatus = STATUS_NOT_SUPPORTED, ULONG_PTR initialInformation = 0,
                       const std::function<void()>& atCompletion = {})
{
    return Send(device, IRP_MJ_PNP, minor, fill, initialStatus, initialInformation, atCompletion);
}

// What a device's hooks saw; outlives the device.
struct HookLog {
    std::vector<std::string> calls;
    bool allUnderLock = true;  // every hook ran with the device's mutex held
    int destroyed = 0;         // destructor runs
    // What a child's destructor found: the mutex held, the child still in a
    // list or still pointing at its parent.
    bool destroyedUnderLock = false;
    bool destroyedLinked = false;
    bool destroyedWithParent = false;
};

// The lock every test device uses: a kernel mutex, shared by a bus device
// and its children as in the real driver.
struct DeviceMutex {
    DeviceMutex() { KeInitializeMutex(&mutex, 0); }
    void Acquire() { (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); }
    void Release() { (void)KeReleaseMutex(&mutex, FALSE); }
    bool Held() { return KeReadStateMutex(&mutex) <= 0; }
    KMUTEX mutex;
};

// A functional device over `Base` (FunctionalDevice or BusFunctionalDevice)
// whose hooks record themselves and answer as told.
template <class Base>
class RecordingDevice : public Base {
public:
    explicit RecordingDevice(HookLog* log) : log(log) {}
    ~RecordingDevice() override { log->destroyed++; }

    // Creates the DEVICE_OBJECT and attaches it above `pdo`: Added.
    NTSTATUS Attach(PDEVICE_OBJECT pdo)
    {
        NTSTATUS status = this->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = link.AttachToStack(this->deviceObject, pdo);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        this->lowerLink = &link;
        this->deviceObject->Flags |= DO_POWER_PAGABLE;
        this->deviceObject->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        this->pnpState = PnpState::Added;
        return STATUS_SUCCESS;
    }
    // For a test that ends without IRP_MN_REMOVE_DEVICE.
    void DetachAndDestroy()
    {
        link.DetachFromStack();
        delete this;
    }

    VOID Lock() override { mutex.Acquire(); }
    VOID Unlock() override { mutex.Release(); }

    VOID PreQueryCapabilities(PDEVICE_CAPABILITIES capabilities) override
    {
        Record("PreQueryCapabilities");
        if (preCapabilities) {
            preCapabilities(capabilities);
        }
    }
    VOID PostQueryCapabilities(PDEVICE_CAPABILITIES capabilities) override
    {
        Record("PostQueryCapabilities");
        if (postCapabilities) {
            postCapabilities(capabilities);
        }
    }
    NTSTATUS OnStartDevice(PIRP irp) override
    {
        Record("OnStartDevice");
        return onStart ? onStart(irp) : startResult;
    }
    NTSTATUS OnQueryStop() override { return Record("OnQueryStop"), queryStopResult; }
    VOID OnCancelStop() override { Record("OnCancelStop"); }
    VOID OnStopDevice() override
    {
        Record("OnStopDevice");
        if (onStop) {
            onStop();
        }
    }
    NTSTATUS OnQueryRemove() override { return Record("OnQueryRemove"), queryRemoveResult; }
    VOID OnCancelRemove() override { Record("OnCancelRemove"); }
    VOID OnRemoveDevice() override { Record("OnRemoveDevice"); }
    VOID OnSurpriseRemoval() override { Record("OnSurpriseRemoval"); }

    void Record(const char* hook)
    {
        log->calls.push_back(hook);
        if (!mutex.Held()) {
            log->allUnderLock = false;
        }
    }

    HookLog* log;
    LowerDeviceLink link;
    DeviceMutex mutex;
    NTSTATUS startResult = STATUS_SUCCESS;
    NTSTATUS queryStopResult = STATUS_SUCCESS;
    NTSTATUS queryRemoveResult = STATUS_SUCCESS;
    std::function<NTSTATUS(PIRP)> onStart;
    std::function<void()> onStop;
    std::function<void(PDEVICE_CAPABILITIES)> preCapabilities;
    std::function<void(PDEVICE_CAPABILITIES)> postCapabilities;
};

using TestFunctionalDevice = RecordingDevice<FunctionalDevice>;
using TestBusDevice = RecordingDevice<BusFunctionalDevice>;

// A child whose lock is its bus device's mutex, reached through a pointer of
// its own so that it stays reachable once the child has left the list.
class TestChild : public ChildDevice {
public:
    TestChild(BusFunctionalDevice* parent, DeviceMutex* busMutex, HookLog* log)
        : ChildDevice(parent), busMutex(busMutex), log(log)
    {
    }
    ~TestChild() override
    {
        log->destroyed++;
        log->destroyedUnderLock |= busMutex->Held();
        log->destroyedLinked |= IntrusiveList::IsLinked(&siblingLink);
        log->destroyedWithParent |= parent != nullptr;
    }

    // Creates the DEVICE_OBJECT: Added.
    NTSTATUS Create()
    {
        NTSTATUS status = CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        deviceObject->Flags |= DO_POWER_PAGABLE;
        deviceObject->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        pnpState = PnpState::Added;
        return STATUS_SUCCESS;
    }
    // Identifiers and texts as a concrete child builds them.
    bool SetStrings(const char16_t* device, const char16_t* instance,
                    const std::vector<const char16_t*>& hardware,
                    const std::vector<const char16_t*>& compatible, const char16_t* text,
                    const char16_t* where);

    VOID Lock() override { busMutex->Acquire(); }
    VOID Unlock() override { busMutex->Release(); }

    NTSTATUS OnStartDevice(PIRP irp) override { return Record("OnStartDevice"), startResult; }
    NTSTATUS OnQueryStop(PIRP irp) override { return Record("OnQueryStop"), queryStopResult; }
    VOID OnCancelStop(PIRP irp) override { Record("OnCancelStop"); }
    VOID OnStopDevice(PIRP irp) override { Record("OnStopDevice"); }
    NTSTATUS OnQueryRemove(PIRP irp) override { return Record("OnQueryRemove"), queryRemoveResult; }
    VOID OnCancelRemove(PIRP irp) override { Record("OnCancelRemove"); }
    VOID OnRemoveDevice(PIRP irp) override { Record("OnRemoveDevice"); }
    VOID OnSurpriseRemoval(PIRP irp) override { Record("OnSurpriseRemoval"); }
    VOID QueryCapabilities(PDEVICE_CAPABILITIES capabilities) override
    {
        Record("QueryCapabilities");
        ChildDevice::QueryCapabilities(capabilities);
    }

    void Record(const char* hook)
    {
        log->calls.push_back(hook);
        if (!busMutex->Held()) {
            log->allUnderLock = false;
        }
    }

    DeviceMutex* busMutex;
    HookLog* log;
    NTSTATUS startResult = STATUS_SUCCESS;
    NTSTATUS queryStopResult = STATUS_SUCCESS;
    NTSTATUS queryRemoveResult = STATUS_SUCCESS;
};

// What AddDevice of the test driver does, when a test has set it: called
// with the PDO, returns the status of AddDevice.
extern std::function<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)> addDevice;

// A machine with the test driver loaded through the framework's DriverEntry
// and a scriptable PDO to attach functional devices to. Whatever a test
// leaves behind is reported when the driver is unloaded.
class DriverTest : public sim::test::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<sim::test::TestPdo> pdo;
};

}  // namespace pnp_test
