// DriverEntry, the dispatch table it registers, routing through the
// back-pointer, AddDevice and unload.
#include "framework/driver_entry.h"
#include "framework_test.h"

#include <set>
#include <string>

namespace framework_test {
namespace {

// DriverEntry called directly on a driver object, as the system does, so
// that a test sees the object after a failed entry as well.
class DriverEntryTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The script is one object for the whole program, so calls and results of an earlier test
        // would otherwise carry over.
        Script() = DriverScript{};
        driver = sim::CreateDriverObject(u"\\Driver\\compositebus");
        pristine = sim::CreateDriverObject(u"\\Driver\\pristine");
        // This copies nothing: path points at RegistryPathText, and its Length leaves out the
        // terminator.
        RtlInitUnicodeString(&path, RegistryPathText);
    }

    void TearDown() override
    {
        // theDriver is set only between a successful entry and the unload. After a failed entry
        // DriverUnload is null, and after a test that unloaded by itself a second call would have
        // no instance to work on.
        if (theDriver != nullptr) {
            driver->DriverUnload(driver);
        }
        KernelTest::TearDown();
    }

    // Unused dispatch entries are not null, because the I/O manager fills them with its own
    // default. They are compared with a driver object that no entry routine has touched.
    void ExpectNothingRegistered()
    {
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
            EXPECT_EQ(driver->MajorFunction[major], pristine->MajorFunction[major]) << major;
        }
        EXPECT_EQ(driver->DriverExtension->AddDevice, nullptr);
        EXPECT_EQ(driver->DriverUnload, nullptr);
    }

    PDRIVER_OBJECT driver = nullptr;
    PDRIVER_OBJECT pristine = nullptr;  // the I/O manager's defaults
    UNICODE_STRING path{};
};

TEST_F(DriverEntryTest, CopiesTheRegistryPathWithATerminatorThatLengthDoesNotCount)
{
    ASSERT_EQ(DriverEntry(driver, &path), STATUS_SUCCESS);
    ASSERT_NE(theDriver, nullptr);
    EXPECT_EQ(theDriver->driverObject, driver);

    const CountedString& copy = theDriver->registryPath;
    EXPECT_EQ(copy.Length, path.Length);
    // Two bytes for the 16-bit terminator are part of the buffer but not of Length.
    EXPECT_EQ(copy.MaximumLength, path.Length + 2);
    EXPECT_EQ(copy.ownership, StringOwnership::PoolOwned);
    ASSERT_NE(copy.Buffer, nullptr);
    // The copy needs a buffer of its own, because the system's string need not outlive
    // DriverEntry.
    EXPECT_NE(copy.Buffer, path.Buffer);
    // Length counts bytes, so half of it is the number of characters and also the index of the
    // terminator checked below.
    EXPECT_EQ(std::u16string(copy.Buffer, copy.Length / 2), std::u16string(RegistryPathText));
    EXPECT_EQ(copy.Buffer[copy.Length / 2], 0);

    // OnDriverEntry sees the system's string, not the copy.
    EXPECT_EQ(Script().entryDriver, driver);
    EXPECT_EQ(Script().entryPath, &path);

    bool found = false;
    // Looks the buffer up among the live pool blocks, which gives its tag, type and exact size.
    // Without the flag, a buffer from elsewhere would skip these checks unnoticed.
    for (const sim::PoolBlock& block : sim::OutstandingPool()) {
        if (block.address == copy.Buffer) {
            found = true;
            EXPECT_EQ(sim::TagName(block.tag), "UStr");
            EXPECT_EQ(block.type, PagedPool);
            EXPECT_EQ(block.size, size_t(path.Length) + 2);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(DriverEntryTest, RegistersExactlyTheTenDispatchRoutinesAddDeviceAndUnload)
{
    ASSERT_EQ(DriverEntry(driver, &path), STATUS_SUCCESS);
    const std::set<int> registered = {IRP_MJ_CREATE,  IRP_MJ_CLOSE,         IRP_MJ_READ,
                                      IRP_MJ_WRITE,   IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
                                      IRP_MJ_CLEANUP, IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL,
                                      IRP_MJ_PNP};
    // Walks the whole table, so that a missing routine and one too many both fail the test.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) {
        SCOPED_TRACE(major);
        if (registered.count(major) != 0) {
            EXPECT_NE(driver->MajorFunction[major], pristine->MajorFunction[major]);
            EXPECT_NE(driver->MajorFunction[major], nullptr);
        } else {
            EXPECT_EQ(driver->MajorFunction[major], pristine->MajorFunction[major]);
        }
    }
    EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
    EXPECT_NE(driver->DriverUnload, nullptr);
}

// One way for DriverEntry to fail. failingAllocation counts pool allocations from 1, starting when
// the fault is set, and calls is the exact log the driver must leave behind.
struct EntryFailure {
    const char* name;
    uint64_t failingAllocation;  // 0: none
    NTSTATUS onDriverEntryResult;
    NTSTATUS expected;
    std::vector<std::string> calls;
};

TEST_F(DriverEntryTest, AFailedEntryReleasesTheInstanceAndRegistersNothing)
{
    // The logs pin the order of the steps. If allocation 1 fails there is no instance, so not even
    // a destructor runs. If allocation 2 fails the instance is destroyed without OnDriverEntry
    // having been called, so the path is copied first.
    const EntryFailure cases[] = {
        {"instance allocation fails", 1, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, {}},
        {"registry path copy fails", 2, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, {"~TestDriver"}},
        {"OnDriverEntry fails", 0, STATUS_DEVICE_DATA_ERROR, STATUS_DEVICE_DATA_ERROR,
         {"OnDriverEntry", "~TestDriver"}},
    };
    for (const EntryFailure& failure : cases) {
        SCOPED_TRACE(failure.name);
        // Empties the call log as well, which is compared in full for each case.
        Script() = DriverScript{};
        Script().onDriverEntryResult = failure.onDriverEntryResult;
        if (failure.failingAllocation != 0) {
            sim::FailNth(sim::Fault::PoolAllocation, failure.failingAllocation);
        }
        EXPECT_EQ(DriverEntry(driver, &path), failure.expected);
        // Keeps a fault from reaching into the next case.
        sim::ClearFaults();
        EXPECT_EQ(theDriver, nullptr);
        EXPECT_EQ(Script().calls, failure.calls);
        EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << sim::PoolReport();
        ExpectNothingRegistered();
    }
}

TEST_F(DriverEntryTest, ARegistryPathTooLongForACountedCopyFailsTheEntry)
{
    // Length + 2 would not fit the copy's 16-bit MaximumLength.
    std::u16string longPath(0x7FFF, u'x');
    UNICODE_STRING huge;
    huge.Buffer = longPath.data();
    // 0x7FFF characters are 65534 bytes, the largest even number a USHORT holds. With the
    // terminator it would be 65536, which wraps to 0 in 16 bits, so the entry has to fail instead
    // of making a copy with a wrong MaximumLength.
    huge.Length = USHORT(longPath.size() * 2);
    huge.MaximumLength = huge.Length;
    EXPECT_EQ(DriverEntry(driver, &huge), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(theDriver, nullptr);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << sim::PoolReport();
}

TEST_F(DriverEntryTest, UnloadCallsOnUnloadOnceThenDestroysTheInstance)
{
    ASSERT_EQ(DriverEntry(driver, &path), STATUS_SUCCESS);
    // Clears theDriver, which also keeps TearDown from unloading a second time.
    driver->DriverUnload(driver);
    EXPECT_EQ(theDriver, nullptr);
    // OnUnload comes before the destructor, so the callback still runs on a living instance.
    EXPECT_EQ(Script().calls, (std::vector<std::string>{"OnDriverEntry", "OnUnload", "~TestDriver"}));
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << sim::PoolReport();
}

// ---------------------------------------------------------------------------
class DispatchRoutingTest : public LoadedDriverTest {};

TEST_F(DispatchRoutingTest, EveryRegisteredMajorFunctionReachesItsOperation)
{
    auto* device = new RecordingDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE),
              STATUS_SUCCESS);
    const struct {
        UCHAR major;
        const char* operation;
    } routes[] = {
        {IRP_MJ_CREATE, "DispatchCreate"},
        {IRP_MJ_CLOSE, "DispatchClose"},
        {IRP_MJ_READ, "DispatchRead"},
        {IRP_MJ_WRITE, "DispatchWrite"},
        {IRP_MJ_DEVICE_CONTROL, "DispatchDeviceControl"},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, "DispatchInternalDeviceControl"},
        {IRP_MJ_CLEANUP, "DispatchCleanup"},
        {IRP_MJ_POWER, "DispatchPower"},
        {IRP_MJ_SYSTEM_CONTROL, "DispatchSystemControl"},
        {IRP_MJ_PNP, "DispatchPnp"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.operation);
        // Cleared in each round, so that the name left by the previous request cannot pass for
        // this one.
        device->lastOperation = nullptr;
        // The power request gets a valid minor code, while the other routes are chosen by major
        // function alone and use 0.
        TestIrp irp(device->deviceObject, route.major, route.major == IRP_MJ_POWER ? IRP_MN_QUERY_POWER : 0);
        EXPECT_EQ(irp.Send(), STATUS_SUCCESS);
        ASSERT_NE(device->lastOperation, nullptr);
        EXPECT_STREQ(device->lastOperation, route.operation);
        EXPECT_EQ(irp.completions.load(), 1);
    }
    // Ten requests and ten recorded calls: no request reached a second operation on its way.
    EXPECT_EQ(device->calls, 10);
    delete device;
}

TEST_F(DispatchRoutingTest, OtherMajorFunctionsNeverReachADeviceObject)
{
    auto* device = new RecordingDevice();
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE),
              STATUS_SUCCESS);
    for (UCHAR major : {UCHAR(IRP_MJ_SHUTDOWN), UCHAR(IRP_MJ_FLUSH_BUFFERS), UCHAR(IRP_MJ_QUERY_INFORMATION)}) {
        SCOPED_TRACE(int(major));
        TestIrp irp(device->deviceObject, major);
        // These entries still hold the I/O manager's default, which completes the IRP with this
        // status. The zero call count below shows that the device was not involved.
        EXPECT_EQ(irp.Send(), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(irp.completedStatus, STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(device->calls, 0);
    delete device;
}

TEST_F(DispatchRoutingTest, PnpRequestWithoutOwnerSucceedsWithoutEffect)
{
    auto* device = new RecordingDevice();
    ASSERT_EQ(device->CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE),
              STATUS_SUCCESS);
    // The device extension holds the pointer back to the owning object, through which requests are
    // routed. Null leaves the device object without an owner.
    device->deviceObject->DeviceExtension = nullptr;

    TestIrp irp(device->deviceObject, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
    // A marker that must be gone at completion. The status is a real check too, because TestIrp
    // starts PnP requests with STATUS_NOT_SUPPORTED, so the success must have been written.
    irp.irp->IoStatus.Information = 0x55;
    EXPECT_EQ(irp.Send(), STATUS_SUCCESS);
    EXPECT_EQ(irp.completions.load(), 1);
    EXPECT_EQ(irp.completedStatus, STATUS_SUCCESS);
    EXPECT_EQ(irp.completedInformation, 0u);
    EXPECT_EQ(device->calls, 0);

    // The link to the owner is restored before the device is destroyed.
    device->deviceObject->DeviceExtension = device;
    delete device;
}

TEST_F(DispatchRoutingTest, AddDevicePassesItsArgumentsAndResultThrough)
{
    LowerDevice pdo;
    // The last value is a success code other than STATUS_SUCCESS, so reducing the result to plain
    // success or failure would show.
    for (NTSTATUS result : {STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, NTSTATUS(0x40000123)}) {
        Script().addDeviceResult = result;
        // Reset in each round, so that arguments recorded by the previous call cannot satisfy the
        // checks.
        Script().addDeviceDriver = nullptr;
        Script().addDevicePdo = nullptr;
        EXPECT_EQ(driver->DriverExtension->AddDevice(driver, pdo.device), result);
        EXPECT_EQ(Script().addDeviceDriver, driver);
        EXPECT_EQ(Script().addDevicePdo, pdo.device);
    }
}

}  // namespace
}  // namespace framework_test
