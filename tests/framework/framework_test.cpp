/*
 * Supplies the framework tests with a scripted driver, IRPs that record their own completion and a
 * lower device whose behaviour a test can replace. TestDriver takes its results from the one
 * shared DriverScript and logs its calls there, so the script has to be prepared before
 * DriverEntry runs. TestIrp::Send passes a request to a device, and the completion routine stores
 * the outcome and keeps the IRP for the destructor to free. LowerDevice notes what arrives, then
 * lets onIrp complete it or park it in a locked list until TakeHeld or a cancel removes it.
 */
#include "framework_test.h"

#include "framework/driver_entry.h"

namespace framework_test {

DriverScript& Script()
{
    static DriverScript script;
    return script;
}

namespace {

// The log lives in the script and not in the instance, so the destructor's own entry can still be
// read afterwards.
class TestDriver : public KernelDriver {
public:
    ~TestDriver() override { Script().calls.push_back("~TestDriver"); }

    NTSTATUS OnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) override
    {
        Script().calls.push_back("OnDriverEntry");
        Script().entryDriver = driver;
        Script().entryPath = path;
        return Script().onDriverEntryResult;
    }

    VOID OnUnload(PDRIVER_OBJECT driver) override { Script().calls.push_back("OnUnload"); }

    NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) override
    {
        Script().calls.push_back("AddDevice");
        Script().addDeviceDriver = driver;
        Script().addDevicePdo = pdo;
        return Script().addDeviceResult;
    }
};

}  // namespace

NTSTATUS RecordingDevice::Record(const char* operation, PIRP irp)
{
    // With overriding off, the request takes the framework's default path and leaves lastOperation
    // and calls unchanged.
    if (!overrideDispatch) {
        return DefaultDispatch(irp);
    }
    lastOperation = operation;
    calls++;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
        // Has to come before the completion, after which the IRP no longer belongs to this device.
        PoStartNextPowerIrp(irp);
    }
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// ---------------------------------------------------------------------------
TestIrp::TestIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, CCHAR extraStack)
    : irp(IoAllocateIrp(CCHAR(device->StackSize + extraStack), FALSE)), device(device)
{
    if (irp == nullptr) {
        return;
    }
    // Leaves `extraStack` locations above the device's for a test that
    // plays a driver above it.
    for (CCHAR i = 0; i < extraStack; i++) {
        IoSetNextIrpStackLocation(irp);
    }
    PIO_STACK_LOCATION location = Location();
    location->MajorFunction = major;
    location->MinorFunction = minor;
    if (major == IRP_MJ_PNP) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    }
    // Registered for success, error and cancel, so completions counts them all. The context is
    // this object, which must stay in place until the request has completed.
    IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
}

TestIrp::~TestIrp()
{
    if (irp != nullptr) {
        IoFreeIrp(irp);
    }
}

NTSTATUS TestIrp::Send()
{
    // For a held request this is STATUS_PENDING, while completedStatus gets the final status
    // later.
    returned = IoCallDriver(device, irp);
    return returned;
}

NTSTATUS NTAPI TestIrp::Completion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto self = static_cast<TestIrp*>(context);
    self->completedStatus = irp->IoStatus.Status;
    self->completedInformation = irp->IoStatus.Information;
    self->pendingReturned = irp->PendingReturned;
    self->completionIrql = KeGetCurrentIrql();
    // Raised last, so a thread that sees the new count also sees the fields stored above.
    self->completions.fetch_add(1);
    // Stops the I/O manager from processing the IRP further, which leaves it to the destructor.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
LowerDevice::LowerDevice(const char16_t* driverName) : driver(sim::CreateDriverObject(driverName))
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        driver->MajorFunction[major] = Dispatch;
    }
    device = nullptr;
    // The extension has room for one pointer, back to this object. Dispatch and Cancel get just
    // the device object and find their LowerDevice through it.
    NTSTATUS status = IoCreateDevice(driver, sizeof(LowerDevice*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    if (NT_SUCCESS(status)) {
        *static_cast<LowerDevice**>(device->DeviceExtension) = this;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    onIrp = [](PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
}

LowerDevice::~LowerDevice()
{
    if (device != nullptr) {
        IoDeleteDevice(device);
    }
}

LowerDevice* LowerDevice::From(PDEVICE_OBJECT device)
{
    return *static_cast<LowerDevice**>(device->DeviceExtension);
}

// Records everything before calling onIrp, which may complete the IRP and so end the right to read
// it. The location is copied for the same reason.
NTSTATUS NTAPI LowerDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    LowerDevice* self = From(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    self->seenMajor = location->MajorFunction;
    self->seenMinor = location->MinorFunction;
    self->seenControl = location->Control;
    self->seenStatus = irp->IoStatus.Status;
    self->seenLocation = *location;
    self->irps++;
    return self->onIrp(irp);
}

NTSTATUS LowerDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS LowerDevice::Hold(PIRP irp, bool cancelable)
{
    // Marked before it enters the list, because another thread may take and complete it as soon as
    // the lock is free.
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> guard(heldLock);
    held.push_back({irp, cancelable});
    if (cancelable) {
        IoSetCancelRoutine(irp, Cancel);
    }
    return STATUS_PENDING;
}

// Returns the oldest request that can still be taken, or null. An entry already claimed for
// cancelling is left for Cancel to remove.
PIRP LowerDevice::TakeHeld()
{
    std::lock_guard<std::mutex> guard(heldLock);
    for (auto it = held.begin(); it != held.end(); ++it) {
        // A cancel routine that the I/O manager has claimed owns the IRP.
        if (it->cancelable && IoSetCancelRoutine(it->irp, nullptr) == nullptr) {
            continue;
        }
        PIRP irp = it->irp;
        held.erase(it);
        return irp;
    }
    return nullptr;
}

size_t LowerDevice::HeldCount()
{
    std::lock_guard<std::mutex> guard(heldLock);
    return held.size();
}

VOID NTAPI LowerDevice::Cancel(PDEVICE_OBJECT device, PIRP irp)
{
    // The I/O manager calls a cancel routine with this lock held, and an IRP must not be completed
    // under it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    LowerDevice* self = From(device);
    {
        std::lock_guard<std::mutex> guard(self->heldLock);
        for (auto it = self->held.begin(); it != self->held.end(); ++it) {
            if (it->irp == irp) {
                self->held.erase(it);
                break;
            }
        }
    }
    // Counted before completing, so a sender woken by the completion finds the new count.
    self->cancelled.fetch_add(1);
    Complete(irp, self->cancelStatus);
}

// ---------------------------------------------------------------------------
void LoadedDriverTest::SetUp()
{
    KernelTest::SetUp();
    // Before the load, which already runs OnDriverEntry.
    Script() = DriverScript{};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    driver = sim::LoadDriver(DriverEntry, RegistryPathText, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(theDriver, nullptr);
}

void LoadedDriverTest::TearDown()
{
    // Null if the load failed, since TearDown runs even after a failed SetUp.
    if (driver != nullptr) {
        sim::UnloadDriver(driver);
    }
    KernelTest::TearDown();
}

}  // namespace framework_test

// The one driver instance of the framework test program.
KernelDriver* CreateDriverInstance()
{
    // The first pool allocation of DriverEntry. If it fails, the entry returns
    // STATUS_UNSUCCESSFUL.
    return new framework_test::TestDriver();
}
