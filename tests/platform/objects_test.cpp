// Driver and device objects, device stacks, references and MDLs.
#include "io_test_stack.h"

#include <cstring>

namespace sim::test {
namespace {

// Checks the life cycle of driver objects, device objects and MDLs through their public fields and
// the simulator's counters. Most tests create objects on the fixture's driver, link or reference
// them, then take them apart and look at the links and counts after each step. The loaded driver
// tests run TestEntry through sim::LoadDriver instead. It exchanges data with them through
// file-level variables, which LoadedDriverTest resets before each test, so entryResult has to be
// set before the load.
class ObjectsTest : public IoTest {};

TEST_F(ObjectsTest, CreateDeviceGivesZeroedExtensionAndLinksNewestFirst)
{
    // The two devices differ on purpose. The first asks for a 40 byte extension and gets zeroed
    // memory, the second asks for 0 bytes and gets a null pointer.
    PDEVICE_OBJECT first = nullptr;
    PDEVICE_OBJECT second = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 40, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN,
                             FALSE, &first),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_SUCCESS);

    ASSERT_NE(first->DeviceExtension, nullptr);
    const auto* extension = static_cast<const unsigned char*>(first->DeviceExtension);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(extension[i], 0) << "byte " << i;
    }
    EXPECT_EQ(second->DeviceExtension, nullptr);
    EXPECT_EQ(first->DriverObject, driver);
    EXPECT_EQ(first->DeviceType, ULONG(FILE_DEVICE_BUS_EXTENDER));
    EXPECT_EQ(first->Characteristics, ULONG(FILE_DEVICE_SECURE_OPEN));
    // The flag is still set when IoCreateDevice returns, as clearing it is the job of the driver
    // once the device is ready.
    EXPECT_TRUE(first->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_EQ(first->AttachedDevice, nullptr);

    // New devices go to the head of the driver's list, so it reads second, then first. Deleting
    // the head makes first the head again.
    EXPECT_EQ(driver->DeviceObject, second);
    EXPECT_EQ(second->NextDevice, first);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 2u);

    IoDeleteDevice(second);
    EXPECT_EQ(driver->DeviceObject, first);
    EXPECT_EQ(first->NextDevice, nullptr);
    IoDeleteDevice(first);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
}

TEST_F(ObjectsTest, DeviceNamesMustBeUnique)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WTEXT("\\Device\\IoTest0"));
    PDEVICE_OBJECT first = nullptr;
    PDEVICE_OBJECT second = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &first),
              STATUS_SUCCESS);
    // The collision leaves the output pointer null. The name belongs to the living device and can
    // be used again once first is deleted, as the last call shows.
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    IoDeleteDevice(first);
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_SUCCESS);
}

TEST_F(ObjectsTest, AttachGoesOnTopOfTheStackAndCountsItsLocations)
{
    PDEVICE_OBJECT pdo = MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT filter = MakeCompletingDevice(STATUS_SUCCESS);

    // The return value is the device that was on top before, which is where requests must be
    // passed down: pdo for fdo, and fdo for filter although the call names pdo.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    // Attaching to the bottom of the stack still lands on its top.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(fdo->AttachedDevice, filter);
    EXPECT_EQ(sim::AttachedTo(filter), fdo);
    EXPECT_EQ(sim::AttachedTo(fdo), pdo);
    EXPECT_EQ(sim::AttachedTo(pdo), nullptr);
    // An attached device needs one location more than the device below it, so the sizes go 1, 2, 3
    // from the bottom up. IRPs sent to the top are allocated with enough locations for the whole
    // stack.
    EXPECT_EQ(pdo->StackSize, 1);
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_EQ(filter->StackSize, 3);

    // Returns the topmost device with a reference added, which the caller has to drop. The count
    // does not include the creation itself, so it goes from 0 to 1 and back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, filter);
    EXPECT_EQ(sim::ObjectReferences(filter), 1);
    ObDereferenceObject(top);
    EXPECT_EQ(sim::ObjectReferences(filter), 0);

    // Takes the lower device as its argument, not the one being removed. Detaching fdo cuts the
    // link to filter, after which fdo is the top of pdo's stack.
    IoDetachDevice(fdo);
    EXPECT_EQ(fdo->AttachedDevice, nullptr);
    EXPECT_EQ(sim::AttachedTo(filter), nullptr);
    EXPECT_EQ(IoGetAttachedDeviceReference(pdo), fdo);
    ObDereferenceObject(fdo);
}

TEST_F(ObjectsTest, DeletionWaitsForTheLastReference)
{
    PDEVICE_OBJECT device = MakeCompletingDevice(STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObject(device), 1);
    EXPECT_EQ(ObReferenceObject(device), 2);
    // Deletion takes the device out of the live count at once, but the two references keep its
    // memory until both are dropped. The fields may be read only up to the second dereference.
    IoDeleteDevice(device);
    EXPECT_EQ(sim::LiveDeviceObjects(driver), 0u);
    // Still readable: the references keep the memory.
    EXPECT_EQ(device->DriverObject, driver);
    EXPECT_EQ(sim::ObjectReferences(device), 2);
    EXPECT_EQ(ObDereferenceObject(device), 1);
    EXPECT_EQ(ObDereferenceObject(device), 0);
    EXPECT_EQ(sim::ObjectReferences(device), 0);
    // The object is gone now: another dereference is a fault.
    EXPECT_FINDING(rule::BadParameter, ObDereferenceObject(device));
}

TEST_F(ObjectsTest, DeletedLowerDeviceStaysUntilTheUpperDetaches)
{
    // The filter above an FDO detaches after the FDO has deleted itself.
    PDEVICE_OBJECT fdo = MakeCompletingDevice(STATUS_SUCCESS);
    PDEVICE_OBJECT filter = MakeCompletingDevice(STATUS_SUCCESS, fdo);
    IoDeleteDevice(fdo);
    // Deleting fdo does not break the link, so the filter can still name fdo in IoDetachDevice.
    // That detach lets go of the deleted device, and fdo must not be used after it.
    EXPECT_EQ(fdo->AttachedDevice, filter);
    IoDetachDevice(fdo);
    IoDeleteDevice(filter);
    EXPECT_EQ(sim::LiveDeviceObjects(), 0u);
}

// The count starts at 0 here too, so a dereference without a matching reference is reported as a
// finding.
TEST_F(ObjectsTest, DriverObjectReferencesAreCounted)
{
    EXPECT_EQ(ObReferenceObject(driver), 1);
    EXPECT_EQ(sim::ObjectReferences(driver), 1);
    EXPECT_EQ(ObDereferenceObject(driver), 0);
    EXPECT_FINDING(rule::BadParameter, ObDereferenceObject(driver));
}

TEST_F(ObjectsTest, InjectedFaultsFailTheNextCallOnly)
{
    PDEVICE_OBJECT pdo = MakeCompletingDevice(STATUS_SUCCESS);
    struct Case {
        const char* name;
        sim::Fault fault;
        std::function<bool()> call;  // true when the call succeeded; cleans up after itself
    };
    const Case cases[] = {
        {"create device", sim::Fault::CreateDevice,
         [&] {
             PDEVICE_OBJECT device = nullptr;
             NTSTATUS status = IoCreateDevice(driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                              &device);
             if (status == STATUS_INSUFFICIENT_RESOURCES) {
                 EXPECT_EQ(device, nullptr);
                 return false;
             }
             EXPECT_EQ(status, STATUS_SUCCESS);
             IoDeleteDevice(device);
             return true;
         }},
        {"allocate IRP", sim::Fault::AllocateIrp,
         [&] {
             PIRP irp = IoAllocateIrp(2, FALSE);
             if (!irp) {
                 return false;
             }
             IoFreeIrp(irp);
             return true;
         }},
        {"attach device", sim::Fault::AttachDevice,
         [&] {
             PDEVICE_OBJECT upper = nullptr;
             // Attaching needs a fresh upper device on every call. The create fault armed by the
             // first case has been used up by now, so this creation succeeds.
             EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper),
                       STATUS_SUCCESS);
             bool attached = IoAttachDeviceToDeviceStack(upper, pdo) != nullptr;
             // Both directions of the link are checked, since a failed attach must leave neither
             // device pointing at the other.
             EXPECT_EQ(sim::AttachedTo(upper), attached ? pdo : nullptr);
             EXPECT_EQ(pdo->AttachedDevice, attached ? upper : nullptr);
             if (attached) {
                 IoDetachDevice(pdo);
             }
             IoDeleteDevice(upper);
             return attached;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on from earlier calls, such as the creation of pdo above, so only the
        // difference is compared.
        uint64_t before = sim::CallCount(c.fault);
        // Arms the second call from now. The first succeeds, the second fails and the third
        // succeeds again, and the failed call is counted too, hence before + 3.
        sim::FailNth(c.fault, 2);
        EXPECT_TRUE(c.call());
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(c.call());
        EXPECT_EQ(sim::CallCount(c.fault), before + 3);
    }
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
}

// ---------------------------------------------------------------------------
// Loaded drivers.

PDEVICE_OBJECT entryDevice;
// The address of the loader's buffer, kept apart from the copied text so that a test can compare
// the two after the load.
PCWSTR entryPathSeen;
std::u16string entryPathText;
// Chosen by the test before the load. A failure code makes TestEntry delete its device and return
// that code.
NTSTATUS entryResult;
bool unloadCalled;

VOID NTAPI TestUnload(PDRIVER_OBJECT)
{
    unloadCalled = true;
}

// Plays a driver's entry routine. It records the path, sets the unload routine and creates one
// device before it looks at entryResult, so a failing entry has something to clean up. The
// expectations inside run during the load and count for the test that called it.
NTSTATUS NTAPI TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    entryPathSeen = registryPath->Buffer;
    // Length counts bytes, so it is divided by the size of a character. The text is copied because
    // the buffer is valid only during the call.
    entryPathText.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    driver->DriverUnload = &TestUnload;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Every major function starts out failing the request.
    EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], nullptr);
    if (IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &entryDevice) !=
        STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A failing entry has to delete its own device. Otherwise FailedEntryDeletesTheDriverObject
    // would still count a live device.
    if (!NT_SUCCESS(entryResult)) {
        IoDeleteDevice(entryDevice);
    }
    return entryResult;
}

class LoadedDriverTest : public IoTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first. The resets are needed because these variables outlive
        // a test and would carry the last result, path and unload flag into the next one.
        IoTest::SetUp();
        entryDevice = nullptr;
        entryPathSeen = nullptr;
        entryPathText.clear();
        entryResult = STATUS_SUCCESS;
        unloadCalled = false;
    }
};

TEST_F(LoadedDriverTest, EntryGetsTheRegistryPathAndTheDriverKeepsNoPointerToIt)
{
    // Starts as a failure so that the STATUS_SUCCESS below must have been written by the load.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT loaded = sim::LoadDriver(
        &TestEntry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CompositeBus",
        &status);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(entryPathText, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CompositeBus");
    // The service key name is the last component of the registry path.
    EXPECT_EQ(std::u16string(loaded->DriverExtension->ServiceKeyName.Buffer,
                             loaded->DriverExtension->ServiceKeyName.Length / sizeof(WCHAR)),
              u"CompositeBus");
    EXPECT_EQ(loaded->DriverExtension->DriverObject, loaded);
    // The path was lent for the call only.
    EXPECT_NE(std::u16string(entryPathSeen, entryPathText.size()), entryPathText);

    // The default dispatch fails any IRP the driver did not claim.
    CompletionProbe probe;
    PIRP irp = MakeIrp(entryDevice, probe, IRP_MJ_READ);
    // TestEntry sets no MajorFunction entries, so the read reaches the default routine. That
    // routine also completes the IRP, which is why the probe sees one call with the same status.
    EXPECT_EQ(IoCallDriver(entryDevice, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.status, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);

    // TestUnload only sets a flag, so the test deletes the device itself before unloading the
    // driver.
    IoDeleteDevice(entryDevice);
    sim::UnloadDriver(loaded);
    EXPECT_TRUE(unloadCalled);
}

TEST_F(LoadedDriverTest, FailedEntryDeletesTheDriverObject)
{
    entryResult = STATUS_DEVICE_DATA_ERROR;
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(sim::LoadDriver(&TestEntry, u"\\Registry\\Machine\\Services\\Bad", &status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_DATA_ERROR);
    // TestEntry had already set DriverUnload when it failed, yet the unload routine belongs to a
    // successful load and is not run.
    EXPECT_FALSE(unloadCalled);
    EXPECT_EQ(sim::LiveDeviceObjects(), 0u);
}

// ---------------------------------------------------------------------------
// MDLs.

TEST_F(ObjectsTest, MdlDescribesItsBufferAndIsMappedOnceBuilt)
{
    // Page alignment makes the split predictable. For buffer + 100 the MDL holds the page start,
    // buffer, in StartVa and 100 in ByteOffset, and the 5000 bytes run on into the second page.
    alignas(4096) static unsigned char buffer[8192];
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL mdl = IoAllocateMdl(buffer + 100, 5000, FALSE, FALSE, irp);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(irp->MdlAddress, mdl);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
    EXPECT_EQ(mdl->ByteOffset, 100u);
    EXPECT_EQ(mdl->StartVa, buffer);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer + 100);
    // There is no system address until the MDL is built. For nonpaged memory building is enough,
    // and the mapped address is the buffer's own.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer + 100);

    // A secondary buffer is chained behind the first.
    PMDL second = IoAllocateMdl(buffer, 16, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, mdl);
    EXPECT_EQ(mdl->Next, second);
    EXPECT_EQ(sim::OutstandingMdls(), 2u);

    // Each MDL of the chain is freed by its own call, and the count must reach 0 before the
    // repeated free below is tried.
    IoFreeMdl(second);
    IoFreeMdl(mdl);
    EXPECT_EQ(sim::OutstandingMdls(), 0u);
    EXPECT_FINDING(rule::FreeOfUnknownMemory, IoFreeMdl(mdl));
    IoFreeIrp(irp);
}

// What the cross headers' inline MmGetSystemAddressForMdlSafe calls for an
// MDL it finds unmapped.
TEST_F(ObjectsTest, MmMapLockedPagesSpecifyCacheMapsOnlyLockedPagesIntoSystemSpace)
{
    alignas(4096) static unsigned char buffer[8192];
    // The three MDLs stand for the three states tested: pages locked but not mapped, neither
    // locked nor built, and built for nonpaged pool. The different offsets show that the result
    // includes the byte offset.
    PMDL locked = IoAllocateMdl(buffer + 24, 100, FALSE, FALSE, nullptr);
    PMDL unlocked = IoAllocateMdl(buffer, 100, FALSE, FALSE, nullptr);
    PMDL pool = IoAllocateMdl(buffer + 8, 100, FALSE, FALSE, nullptr);
    ASSERT_TRUE(locked && unlocked && pool);
    locked->MdlFlags |= MDL_PAGES_LOCKED;  // as MmProbeAndLockPages leaves it
    MmBuildMdlForNonPagedPool(pool);

    EXPECT_EQ(MmMapLockedPagesSpecifyCache(locked, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
              buffer + 24);
    // The mapping is recorded in the MDL by the flag together with MappedSystemVa, so later users
    // can find the address there.
    EXPECT_TRUE(locked->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(locked->MappedSystemVa, buffer + 24);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(pool, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
              buffer + 8);
    EXPECT_FINDING(rule::BadParameter,
                   EXPECT_EQ(MmMapLockedPagesSpecifyCache(unlocked, KernelMode, MmCached, nullptr, FALSE,
                                                          NormalPagePriority),
                             nullptr));
    // The same MDL was mapped for KernelMode above, so the refusal here comes from UserMode alone.
    EXPECT_FINDING(rule::BadParameter,
                   EXPECT_EQ(MmMapLockedPagesSpecifyCache(locked, UserMode, MmCached, nullptr, FALSE,
                                                          NormalPagePriority),
                             nullptr));
    IoFreeMdl(locked);
    IoFreeMdl(unlocked);
    IoFreeMdl(pool);
}

}  // namespace
}  // namespace sim::test
