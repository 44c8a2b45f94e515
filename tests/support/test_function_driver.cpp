/*
 * Connects the kernel's callbacks, which carry just a driver or device object, with the C++ object
 * the test holds. AddDevice finds that object in a process-wide map keyed by driver object and
 * stores it in the new device's extension; from then on the dispatch routines need the extension
 * alone. A Plug and Play request is first recorded, then matched against the failure rules, then
 * finished here or sent down. One mutex guards the map and another each object's lists, and
 * neither is held while an IRP goes down or a test's callback runs.
 */
#include "test_function_driver.h"

#include <cstring>

#include <algorithm>
#include <map>

namespace sim::test {

// Lives in the memory IoCreateDevice allocates with the device object, so no constructor or
// destructor runs and plain pointers suffice. `lower` is what the FDO was attached to, which is
// not the PDO when another device already sat on top of it, so both are kept.
struct TestFunctionDriver::Extension {
    TestFunctionDriver* owner;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
};

namespace {

std::mutex ownersMutex;
// A local static, built on first use. Callers hold ownersMutex for as long as they use the
// returned reference.
std::map<PDRIVER_OBJECT, TestFunctionDriver*>& Owners()
{
    static std::map<PDRIVER_OBJECT, TestFunctionDriver*> owners;
    return owners;
}
TestFunctionDriver* OwnerOf(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> guard(ownersMutex);
    auto it = Owners().find(driver);
    return it == Owners().end() ? nullptr : it->second;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion from going further up, so the IRP
// stays valid for the waiting thread, which must complete it again. The event lies on that
// thread's stack and may vanish once it is set, so nothing touches it afterwards.
NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits until the lower drivers completed it; the
// IRP is the caller's again afterwards.
NTSTATUS SendDownAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The stack location is copied, not skipped, because a completion routine is stored in the
    // next lower location and this driver must keep its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // For a result other than STATUS_PENDING the completion routine has already run, so there is
    // nothing to wait for. The final status is read from the IRP, since the call's own result may
    // be just STATUS_PENDING.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);  // no time-out
    }
    return irp->IoStatus.Status;
}

// Hands this driver's stack location on to the lower driver. The IRP may be completed and freed
// before the call returns, so callers set IoStatus beforehand and do not touch the IRP afterwards.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

}  // namespace

TestFunctionDriver::TestFunctionDriver(const char16_t* name, bool loaded) : loaded(loaded)
{
    if (loaded) {
        driver = LoadDriver(Entry, name);
    } else {
        driver = CreateDriverObject(name);
        Install(driver);
    }
    // Registered once the driver object exists, which for a loaded driver is after Entry has run.
    // Entry therefore cannot look up its owner, and AddDevice refuses devices until this point.
    std::lock_guard<std::mutex> guard(ownersMutex);
    Owners()[driver] = this;
}

// Only the map entry goes here. FDOs keep a pointer to this object in their extensions, so it must
// outlive them. After Unload `driver` is null and the erase finds nothing.
TestFunctionDriver::~TestFunctionDriver()
{
    std::lock_guard<std::mutex> guard(ownersMutex);
    Owners().erase(driver);
}

void TestFunctionDriver::Unload()
{
    if (!loaded || driver == nullptr) {
        return;
    }
    {
        // The lock is released before UnloadDriver, because OwnerOf takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> guard(ownersMutex);
        Owners().erase(driver);
    }
    UnloadDriver(driver);
    driver = nullptr;
}

NTSTATUS NTAPI TestFunctionDriver::Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    Install(driver);
    return STATUS_SUCCESS;
}

void TestFunctionDriver::Install(PDRIVER_OBJECT driver)
{
    // The whole table is filled first and the two special entries are set over it; the other way
    // round the loop would overwrite them.
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = DispatchPassDown;
    }
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
}

std::vector<PDEVICE_OBJECT> TestFunctionDriver::Devices() const
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<PDEVICE_OBJECT> fdos;
    for (const auto& [fdo, pdo] : devices) {
        fdos.push_back(fdo);
    }
    return fdos;
}

PDEVICE_OBJECT TestFunctionDriver::PdoOf(PDEVICE_OBJECT fdo) const
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [each, pdo] : devices) {
        if (each == fdo) {
            return pdo;
        }
    }
    return nullptr;
}

PDEVICE_OBJECT TestFunctionDriver::FdoOn(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [fdo, each] : devices) {
        if (each == pdo) {
            return fdo;
        }
    }
    return nullptr;
}

void TestFunctionDriver::FailMinor(UCHAR minor, NTSTATUS status, PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(mutex);
    failures.push_back(Failure{minor, status, pdo});
}

// STATUS_SUCCESS means either that no rule matches or that the latest one lifts the failure. After
// a failure for all FDOs and then STATUS_SUCCESS for PDO A, a request on A meets the success
// first, while one on B skips it and still fails.
NTSTATUS TestFunctionDriver::FailureFor(PDEVICE_OBJECT pdo, UCHAR minor) const
{
    std::lock_guard<std::mutex> guard(mutex);
    // The latest matching rule wins, so that a test can lift a failure.
    for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
        if (it->minor == minor && (it->pdo == nullptr || it->pdo == pdo)) {
            return it->status;
        }
    }
    return STATUS_SUCCESS;
}

std::vector<TestFunctionDriver::Received> TestFunctionDriver::ReceivedRequests() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return received;
}

std::vector<UCHAR> TestFunctionDriver::MinorsOn(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<UCHAR> minors;
    for (const Received& each : received) {
        if (each.pdo == pdo) {
            minors.push_back(each.minorFunction);
        }
    }
    return minors;
}

NTSTATUS NTAPI TestFunctionDriver::AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    TestFunctionDriver* owner = OwnerOf(driver);
    if (owner == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!NT_SUCCESS(owner->addDeviceStatus)) {
        return owner->addDeviceStatus;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* extension = static_cast<Extension*>(fdo->DeviceExtension);
    extension->owner = owner;
    extension->pdo = pdo;
    extension->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The attach failed, so the FDO is in no stack and no removal request will ever reach it; it
    // has to be deleted here.
    if (extension->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= owner->forcePowerPagable ? ULONG(DO_POWER_PAGABLE)
                                           : extension->lower->Flags & DO_POWER_PAGABLE;
    // Comes after the extension is filled and the flags are set, since clearing the bit declares
    // the device ready for use.
    if (!owner->leaveInitializing) {
        fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    }
    std::lock_guard<std::mutex> guard(owner->mutex);
    owner->devices.emplace_back(fdo, pdo);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI TestFunctionDriver::DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* extension = static_cast<Extension*>(fdo->DeviceExtension);
    return extension->owner->HandlePnp(fdo, irp);
}

NTSTATUS NTAPI TestFunctionDriver::DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* extension = static_cast<Extension*>(fdo->DeviceExtension);
    // Has to come before the skip, while the IRP's current stack location is still this driver's.
    // Power requests are not recorded and no failure rule applies to them.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension->lower, irp);
}

NTSTATUS NTAPI TestFunctionDriver::DispatchPassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    return PassDown(static_cast<Extension*>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS TestFunctionDriver::HandlePnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* extension = static_cast<Extension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR minor = stack->MinorFunction;
    {
        // The block ends before FailureFor, which locks the same mutex.
        std::lock_guard<std::mutex> guard(mutex);
        received.push_back(Received{fdo, extension->pdo, minor});
    }
    NTSTATUS failure = FailureFor(extension->pdo, minor);

    switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        NTSTATUS status = SendDownAndWait(extension->lower, irp);
        // A failure from below is kept as it is; the rule replaces only a successful start.
        // Cancels ignore the rules, and any success code from below becomes plain STATUS_SUCCESS.
        if (NT_SUCCESS(status) && minor == IRP_MN_START_DEVICE && !NT_SUCCESS(failure)) {
            status = failure;
        } else if (NT_SUCCESS(status) && minor != IRP_MN_START_DEVICE) {
            status = STATUS_SUCCESS;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!NT_SUCCESS(failure)) {
            irp->IoStatus.Status = failure;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return failure;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension->lower, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The order matters: the IRP goes down while the FDO is still attached, the callback sees
        // an FDO that still exists, and the deletion comes last because it frees the extension.
        // `lower` is therefore copied out first.
        PDEVICE_OBJECT lower = extension->lower;
        NTSTATUS status = PassDown(lower, irp);
        if (onRemove) {
            onRemove(fdo);
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            devices.erase(std::remove_if(devices.begin(), devices.end(),
                                         [fdo](const auto& entry) { return entry.first == fdo; }),
                          devices.end());
        }
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Read as a number: a sender may use a type the enumeration does not name.
        ULONG relationType;
        std::memcpy(&relationType, &stack->Parameters.QueryDeviceRelations.Type, sizeof(relationType));
        if (relationType == BusRelations && onBusRelations) {
            onBusRelations(fdo, irp);
        }
        return PassDown(extension->lower, irp);
    }
    default:
        // The status stays as it arrived, which is how the sender can tell that nobody handled the
        // request.
        return PassDown(extension->lower, irp);
    }
}

}  // namespace sim::test
