// Devices for the power tests: a functional device whose power hooks record
// themselves, over a scriptable lower device that answers power IRPs as a
// PDO does and holds wait-wake IRPs until the test completes them.
#pragma once

#include "kernel_test.h"
#include "simkernel/io.h"
#include "simkernel/sim.h"

#include "framework/driver_entry.h"
#include "pnp/functional_device.h"

#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace powertest {

// The bottom of the test stack. Its driver is a plain driver object, so it
// owes no PoStartNextPowerIrp (it makes them anyway, as a PDO does).
class PowerLower {
public:
    struct Received {
        UCHAR minor;
        POWER_STATE_TYPE type;
        POWER_STATE state;
        // What the functional device had recorded when the IRP arrived.
        DEVICE_POWER_STATE recordedAbove;
    };

    PowerLower();
    ~PowerLower();
    PowerLower(const PowerLower&) = delete;
    PowerLower& operator=(const PowerLower&) = delete;

    PDEVICE_OBJECT DeviceObject() const { return device; }
    std::vector<Received> ReceivedRequests();

    // Completes the held wait-wake IRP with `status`; false when none is held
    // or its cancellation already owns it.
    bool CompleteWaitWake(NTSTATUS status);
    bool WaitWakeHeld();
    // The wait-wake IRP held now, or null. A second one that arrives while
    // one is held is refused with STATUS_DEVICE_BUSY, as a PDO does.
    PIRP HeldWaitWake();

    // Answers; STATUS_SUCCESS by default.
    NTSTATUS powerUpStatus = STATUS_SUCCESS;
    NTSTATUS systemWorkingStatus = STATUS_SUCCESS;  // set-power to S0
    NTSTATUS queryStatus = STATUS_SUCCESS;
    // Device set-power IRPs below D0 are held until ReleaseDevicePower.
    bool holdDevicePowerDown = false;
    // Completes the held device set-power IRP with success; false if none.
    bool ReleaseDevicePower();
    // A cancelled wait-wake IRP is completed later, as a DPC, instead of in
    // the cancel routine.
    bool completeCancelLater = false;
    // The device above, whose recorded state each request notes.
    FunctionalDevice* above = nullptr;

private:
    static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static VOID NTAPI CancelWaitWake(PDEVICE_OBJECT device, PIRP irp);
    static PowerLower* Of(PDEVICE_OBJECT device);

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::mutex mutex;  // guards received
    std::vector<Received> received;
    std::mutex waitWakeMutex;  // guards heldWaitWake
    PIRP heldWaitWake = nullptr;
    PIRP heldDevicePower = nullptr;  // guarded by waitWakeMutex
};

// What the hooks of a TestPowerDevice saw.
struct HookLog {
    std::vector<std::string> calls;
    std::vector<DEVICE_POWER_STATE> setPowerDown;  // OnSetPowerDown's state
    std::vector<DEVICE_POWER_STATE> queryTargets;  // OnQueryPower's target
    std::vector<DEVICE_POWER_STATE> stateAtPoweredUp;
    std::vector<NTSTATUS> wakeStatuses;  // OnWaitWakeComplete
    std::vector<bool> replaced;          // its `replaced`, in the same order
};

// A functional device of the loaded driver above a PowerLower.
class TestPowerDevice : public FunctionalDevice {
public:
    explicit TestPowerDevice(HookLog* log) : log(log) { KeInitializeMutex(&mutex, 0); }
    ~TestPowerDevice() override {}

    // Creates the DEVICE_OBJECT and attaches it above `lower`; started, D0.
    NTSTATUS Attach(PDEVICE_OBJECT lower);
    // Detaches and deletes the object (for tests that end without a removal).
    void DetachAndDestroy();

    VOID Lock() override { (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); }
    VOID Unlock() override { (void)KeReleaseMutex(&mutex, FALSE); }

    NTSTATUS OnQueryPower(PIRP irp, DEVICE_POWER_STATE target) override;
    VOID OnSetPowerDown(PIRP irp, DEVICE_POWER_STATE state) override;
    VOID OnPoweredUp(PIRP irp) override;
    VOID OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus, BOOLEAN replaced) override;

    HookLog* log;
    std::mutex logMutex;  // hooks may run on other threads
    NTSTATUS queryResult = STATUS_SUCCESS;
    // While above 0, OnWaitWakeComplete asks for a new wait-wake IRP
    // (RequestWaitWake), counting down, as a device that keeps wake armed does.
    std::atomic<int> rearms{0};
    KMUTEX mutex;
    LowerDeviceLink link;
};

// How a request sent by a test ended.
struct Outcome {
    NTSTATUS returned;
    NTSTATUS status;  // IoStatus.Status at completion; STATUS_PENDING while not completed
    int completions;
    bool markedPending;  // PendingReturned as the completion reached the sender
};

// An IRP of the test's own, sent to the top of `device`'s stack (power IRPs
// with PoCallDriver); its completion is recorded and stopped, and the IRP
// freed by the destructor.
class SentIrp {
public:
    SentIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
            const std::function<void(IO_STACK_LOCATION&)>& fill = {});
    ~SentIrp();
    SentIrp(const SentIrp&) = delete;
    SentIrp& operator=(const SentIrp&) = delete;

    Outcome Result() const
    {
        return {returned, status.load(), completions.load(), markedPending.load()};
    }

    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;

private:
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP irp, PVOID context);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<int> completions{0};
    std::atomic<bool> markedPending{false};
};

// A power IRP of `minor` with Parameters.Power (or WaitWake) filled in. The
// type and state go in as numbers, so that values the enumerations do not
// name can be sent too.
inline std::unique_ptr<SentIrp> SendPower(PDEVICE_OBJECT device, UCHAR minor, ULONG type,
                                          ULONG state)
{
    return std::make_unique<SentIrp>(device, IRP_MJ_POWER, minor, [=](IO_STACK_LOCATION& stack) {
        if (minor == IRP_MN_WAIT_WAKE) {
            std::memcpy(&stack.Parameters.WaitWake.PowerState, &state, sizeof(state));
        } else {
            std::memcpy(&stack.Parameters.Power.Type, &type, sizeof(type));
            std::memcpy(&stack.Parameters.Power.State, &state, sizeof(state));
        }
    });
}

// What PoRequestPowerIrp calls of the tests saw.
struct RequestLog {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<ULONG_PTR> information{~ULONG_PTR(0)};
    static VOID NTAPI Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus);
};

// A machine with the driver loaded (so that the verifier holds the test
// device to the power rules) and a test device over a PowerLower.
class PowerTest : public sim::test::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<PowerLower> lower;
    HookLog log;
    TestPowerDevice* fdo = nullptr;  // null once removed
};

}  // namespace powertest
