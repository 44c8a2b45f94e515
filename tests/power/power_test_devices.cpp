/*
 * Builds the device stack that the power tests run on and records what passes through it.
 * PowerLower sits at the bottom and answers power requests with preset statuses, or holds them
 * until a test completes or cancels them. TestPowerDevice attaches above it and logs each callback
 * it gets, while SentIrp sends a request in at the top of the stack and keeps the result.
 * PowerTest loads the driver, then creates the lower device, then the upper one. Teardown first
 * completes whatever the lower device holds, then removes the upper device before the lower.
 */
#include "power_test_devices.h"

#include <cstring>

namespace powertest {

namespace {

constexpr const char16_t* kRegistryPath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";

}  // namespace

// The device extension holds only a pointer back to this object, which Of() reads in the static
// dispatch routines. If creation fails, device stays null and the destructor has nothing to
// delete.
PowerLower::PowerLower()
{
    driver = sim::CreateDriverObject(u"PowerLower");
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(PowerLower*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &device))) {
        ADD_FAILURE() << "PowerLower: no device object";
        device = nullptr;
        return;
    }
    *static_cast<PowerLower**>(device->DeviceExtension) = this;
    device->Flags |= DO_POWER_PAGABLE;
    // Windows refuses an attach above a device that still carries this flag, so it must be cleared
    // before TestPowerDevice::Attach.
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
}

PowerLower::~PowerLower()
{
    if (device != nullptr) {
        IoDeleteDevice(device);
    }
}

PowerLower* PowerLower::Of(PDEVICE_OBJECT device)
{
    return *static_cast<PowerLower**>(device->DeviceExtension);
}

std::vector<PowerLower::Received> PowerLower::ReceivedRequests()
{
    std::lock_guard<std::mutex> guard(mutex);
    return received;
}

NTSTATUS NTAPI PowerLower::DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    PowerLower* self = Of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    {
        std::lock_guard<std::mutex> guard(self->mutex);
        // A wait-wake request carries no power type, so DevicePowerState stays as the recorded
        // type for it. PowerDeviceUnspecified remains in recordedAbove when no upper device is
        // set.
        Received each{stack->MinorFunction, DevicePowerState, {}, PowerDeviceUnspecified};
        // Copied as bytes: a sender may use values the enumerations do not name.
        if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
            std::memcpy(&each.state, &stack->Parameters.WaitWake.PowerState, sizeof(ULONG));
        } else {
            std::memcpy(&each.type, &stack->Parameters.Power.Type, sizeof(each.type));
            each.state = stack->Parameters.Power.State;
        }
        // Samples the upper device's state as the request arrives, so a test can tell whether that
        // state changed before or after the request was sent down.
        if (self->above != nullptr) {
            each.recordedAbove = self->above->devicePowerState;
        }
        self->received.push_back(each);
    }
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: {
        bool cancelledAlready = false;
        {
            // Held and made cancelable in one step as the cancel routine and
            // CompleteWaitWake see it.
            std::lock_guard<std::mutex> guard(self->waitWakeMutex);
            if (self->heldWaitWake != nullptr) {
                status = STATUS_DEVICE_BUSY;
                // Leaves the switch and drops the lock. The second request is completed below with
                // STATUS_DEVICE_BUSY, and the first stays held.
                break;
            }
            IoMarkIrpPending(irp);
            self->heldWaitWake = irp;
            (void)IoSetCancelRoutine(irp, CancelWaitWake);
            // A cancel that came before the routine was set has called nothing, so it is caught
            // here. If the exchange returns non-null, this thread owns the IRP and must complete
            // it; if it returns null, the cancel routine is already running and will do so.
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                self->heldWaitWake = nullptr;
                cancelledAlready = true;
            }
        }
        if (cancelledAlready) {
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // The IRP was marked pending, so STATUS_PENDING is returned even when it has just been
        // completed as cancelled.
        return STATUS_PENDING;
    }
    case IRP_MN_SET_POWER: {
        // Read as numbers: a sender may use values the enumerations do not name.
        ULONG type;
        ULONG state;
        std::memcpy(&type, &stack->Parameters.Power.Type, sizeof(type));
        std::memcpy(&state, &stack->Parameters.Power.State, sizeof(state));
        // Holds only device requests that leave D0. With the flag set, a request for D3 waits for
        // ReleaseDevicePower, while one for D0 goes on and gets powerUpStatus.
        if (self->holdDevicePowerDown && type == DevicePowerState && state != PowerDeviceD0) {
            IoMarkIrpPending(irp);
            std::lock_guard<std::mutex> guard(self->waitWakeMutex);
            self->heldDevicePower = irp;
            return STATUS_PENDING;
        }
        if (type == DevicePowerState && state == PowerDeviceD0) {
            status = self->powerUpStatus;
        } else if (type == SystemPowerState && state == PowerSystemWorking) {
            status = self->systemWorkingStatus;
        }
        break;
    }
    case IRP_MN_QUERY_POWER:
        status = self->queryStatus;
        break;
    default:
        status = irp->IoStatus.Status;
        break;
    }
    // PoStartNextPowerIrp has to come before IoCompleteRequest, because the IRP may be gone once
    // it is completed.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI PowerLower::DispatchPnp(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Entered with the cancel spin lock held, which is released first so that neither waitWakeMutex
// nor the completion runs under it. The held pointer is cleared only if it still names this IRP,
// since CompleteWaitWake may have cleared it and a newer request may have taken its place.
VOID NTAPI PowerLower::CancelWaitWake(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PowerLower* self = Of(device);
    {
        std::lock_guard<std::mutex> guard(self->waitWakeMutex);
        if (self->heldWaitWake == irp) {
            self->heldWaitWake = nullptr;
        }
    }
    // Captures the IRP by value, because a deferred run happens after this routine has returned.
    auto complete = [irp] {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    };
    if (self->completeCancelLater) {
        sim::Defer(complete);
    } else {
        complete();
    }
}

// Completes the held wait-wake with the given status. Returns false if none is held or if
// cancellation got to it first; taking the cancel routine away is what decides the owner, so the
// IRP is completed once.
bool PowerLower::CompleteWaitWake(NTSTATUS status)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(waitWakeMutex);
        irp = heldWaitWake;
        heldWaitWake = nullptr;
        // When the routine is gone the cancel routine has it and completes it.
        if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
            return false;
        }
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

// Completes the held power-down with success, or returns false if there is none. No cancel routine
// is set on that IRP, so taking the pointer under the lock is enough to own it.
bool PowerLower::ReleaseDevicePower()
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(waitWakeMutex);
        irp = heldDevicePower;
        heldDevicePower = nullptr;
    }
    if (irp == nullptr) {
        return false;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

bool PowerLower::WaitWakeHeld()
{
    return HeldWaitWake() != nullptr;
}

// The lock covers only the read: the IRP may be completed or cancelled as soon as this returns.
PIRP PowerLower::HeldWaitWake()
{
    std::lock_guard<std::mutex> guard(waitWakeMutex);
    return heldWaitWake;
}

NTSTATUS TestPowerDevice::Attach(PDEVICE_OBJECT lower)
{
    NTSTATUS status = CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = link.AttachToStack(deviceObject, lower);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    lowerLink = &link;
    deviceObject->Flags |= DO_POWER_PAGABLE;
    deviceObject->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    pnpState = PnpState::Started;
    devicePowerState = PowerDeviceD0;
    return STATUS_SUCCESS;
}

// Waits for the wait-wake to return before detaching, as its completion still uses this object.
// The object must come from new and must not be touched after this call.
void TestPowerDevice::DetachAndDestroy()
{
    WaitForWaitWakeReturn();
    link.DetachFromStack();
    DeleteDeviceObject();
    delete this;
}

NTSTATUS TestPowerDevice::OnQueryPower(PIRP, DEVICE_POWER_STATE target)
{
    std::lock_guard<std::mutex> guard(logMutex);
    log->calls.push_back("OnQueryPower");
    log->queryTargets.push_back(target);
    return queryResult;
}

VOID TestPowerDevice::OnSetPowerDown(PIRP, DEVICE_POWER_STATE state)
{
    std::lock_guard<std::mutex> guard(logMutex);
    log->calls.push_back("OnSetPowerDown");
    log->setPowerDown.push_back(state);
}

VOID TestPowerDevice::OnPoweredUp(PIRP)
{
    std::lock_guard<std::mutex> guard(logMutex);
    log->calls.push_back("OnPoweredUp");
    // Keeps the state seen inside the callback, so a test can check that it was updated before the
    // callback ran.
    log->stateAtPoweredUp.push_back(devicePowerState);
}

// The log lock is released before a new request is made, because that request may complete at once
// and call back in here, and std::mutex can't be locked twice by one thread. With rearms at 2, the
// first two completions arm again; the third finds 0, takes it to -1 and sets it back to 0.
VOID TestPowerDevice::OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus, BOOLEAN replaced)
{
    {
        std::lock_guard<std::mutex> guard(logMutex);
        log->calls.push_back("OnWaitWakeComplete");
        log->wakeStatuses.push_back(ioStatus->Status);
        log->replaced.push_back(replaced != FALSE);
    }
    if (rearms.fetch_sub(1) > 0) {
        // Refused while one is outstanding; the test looks at what was armed.
        (void)RequestWaitWake();
    } else {
        rearms.store(0);
    }
}

// Sends the IRP from the constructor. Completion gets a pointer to this object, so the object must
// stay in place and outlive the request, and the destructor then frees the IRP.
SentIrp::SentIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                 const std::function<void(IO_STACK_LOCATION&)>& fill)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ADD_FAILURE() << "no IRP";
        ObDereferenceObject(top);
        return;
    }
    // PowerLower completes minor codes it doesn't handle with the status already in the IRP, so
    // this value comes back when no driver sets another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (fill) {
        fill(*stack);
    }
    IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
    returned = major == IRP_MJ_POWER ? PoCallDriver(top, irp) : IoCallDriver(top, irp);
    ObDereferenceObject(top);
}

SentIrp::~SentIrp()
{
    if (irp != nullptr) {
        IoFreeIrp(irp);
    }
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from going on with the IRP,
// which leaves it for the destructor to free.
NTSTATUS NTAPI SentIrp::Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* self = static_cast<SentIrp*>(context);
    self->status.store(irp->IoStatus.Status);
    self->markedPending.store(irp->PendingReturned != FALSE);
    self->completions++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copies the values out of the status block, so nothing depends on the block after the callback
// returns. The count goes up last, after both values are stored.
VOID NTAPI RequestLog::Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto* self = static_cast<RequestLog*>(context);
    self->status.store(ioStatus->Status);
    self->information.store(ioStatus->Information);
    self->calls++;
}

void PowerTest::SetUp()
{
    KernelTest::SetUp();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    driver = sim::LoadDriver(DriverEntry, kRegistryPath, &status);
    ASSERT_NE(driver, nullptr) << std::hex << status;
    lower = std::make_unique<PowerLower>();
    fdo = new TestPowerDevice(&log);
    ASSERT_NE(fdo, nullptr);
    ASSERT_EQ(fdo->Attach(lower->DeviceObject()), STATUS_SUCCESS);
    lower->above = fdo;
}

// GoogleTest runs this even when an assertion in SetUp fails, hence the null checks on lower, fdo
// and driver.
void PowerTest::TearDown()
{
    if (lower) {
        // DispatchPower reads this pointer, so it is cleared before the upper device is deleted.
        lower->above = nullptr;
        // Whatever the lower device still holds goes back up before the end.
        (void)lower->CompleteWaitWake(STATUS_CANCELLED);
        (void)lower->ReleaseDevicePower();
        // Runs cancel completions that were deferred, so their IRPs are back before
        // DetachAndDestroy waits for the wait-wake.
        sim::DrainDeferred();
    }
    if (fdo != nullptr) {
        fdo->DetachAndDestroy();
        fdo = nullptr;
    }
    lower.reset();
    if (driver != nullptr) {
        sim::UnloadDriver(driver);
        driver = nullptr;
    }
    KernelTest::TearDown();
}

}  // namespace powertest
