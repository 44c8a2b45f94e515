/*
 * Loads the test driver and sends single requests to its devices, waiting for each to end. SetUp
 * loads the driver through DriverEntry and only then makes the PDO; TearDown undoes this in
 * reverse. The driver's AddDevice calls whatever function a test has put in the global addDevice,
 * and fails if there is none. Send owns its IRP throughout: its completion routine runs the
 * caller's check, signals an event and stops further completion, so the final status can be read
 * before the IRP is freed.
 */
#include "pnp_test_devices.h"

#include "framework/driver_entry.h"
#include "framework/kernel_driver.h"

namespace pnp_test {

std::function<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)> addDevice;

namespace {

struct Completion {
    KEVENT done;
    const std::function<void()>* atCompletion;
};

// The check runs before the event is set, because after that the sender may free the IRP and leave
// the frame that holds the context.
NTSTATUS NTAPI SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* completion = static_cast<Completion*>(context);
    if (*completion->atCompletion) {
        (*completion->atCompletion)();
    }
    KeSetEvent(&completion->done, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class TestDriver : public KernelDriver {
public:
    NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject) override
    {
        return addDevice ? addDevice(driver, physicalDeviceObject) : STATUS_UNSUCCESSFUL;
    }
};

}  // namespace

Outcome Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
             const std::function<void(IO_STACK_LOCATION&)>& fill, NTSTATUS initialStatus,
             ULONG_PTR initialInformation, const std::function<void()>& atCompletion)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) {
        ADD_FAILURE() << "no IRP";
        return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // The sender has no stack location of its own, so the parameters go into the one that the
    // device's driver will see as current.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (fill) {
        fill(*next);
    }
    irp->IoStatus.Status = initialStatus;
    irp->IoStatus.Information = initialInformation;
    Completion completion{};
    completion.atCompletion = &atCompletion;
    KeInitializeEvent(&completion.done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &completion, TRUE, TRUE, TRUE);
    Outcome outcome{};
    // The device is not used after this call, as a removal may have deleted it.
    outcome.returned = major == IRP_MJ_POWER ? PoCallDriver(device, irp) : IoCallDriver(device, irp);
    (void)KeWaitForSingleObject(&completion.done, Executive, KernelMode, FALSE, nullptr);
    outcome.status = irp->IoStatus.Status;
    outcome.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return outcome;
}

void DriverTest::SetUp()
{
    KernelTest::SetUp();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    driver = sim::LoadDriver(DriverEntry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PnpCoreTest",
                             &status);
    ASSERT_NE(driver, nullptr) << "DriverEntry failed: " << std::hex << status;
    pdo = std::make_unique<sim::test::TestPdo>();
}

void DriverTest::TearDown()
{
    pdo.reset();
    if (driver != nullptr) {
        sim::UnloadDriver(driver);
    }
    // Cleared so that a function capturing a finished test's locals cannot be called later.
    addDevice = nullptr;
    KernelTest::TearDown();
}

bool TestChild::SetStrings(const char16_t* device, const char16_t* instance,
                           const std::vector<const char16_t*>& hardware,
                           const std::vector<const char16_t*>& compatible, const char16_t* text,
                           const char16_t* where)
{
    // Null texts are skipped, and a failure does not stop the later steps; it only makes the
    // result false.
    bool built = true;
    if (device != nullptr) {
        built &= deviceId.SetText(device, PagedPool);
    }
    if (instance != nullptr) {
        built &= instanceId.SetText(instance, PagedPool);
    }
    for (const char16_t* each : hardware) {
        built &= hardwareIds.AppendToMultiString(each, PagedPool);
    }
    for (const char16_t* each : compatible) {
        built &= compatibleIds.AppendToMultiString(each, PagedPool);
    }
    if (text != nullptr) {
        built &= description.SetText(text, PagedPool);
    }
    if (where != nullptr) {
        built &= location.SetText(where, PagedPool);
    }
    return built;
}

}  // namespace pnp_test

KernelDriver* CreateDriverInstance()
{
    return new pnp_test::TestDriver;
}
