// Loading driver images into the simulated kernel: mapping at another base
// with every relocation applied, each section's own protection, imports bound
// to the export table, the entry point run as DriverEntry and the image
// unmapped after unload; and the refusals that only loading can find.
#include "test_image.h"

#include "kernel_test.h"
#include "scratch_folder.h"
#include "simkernel/image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__i386__)
#include <sys/mman.h>
#endif

namespace {

using imagetest::Bytes;
using imagetest::BuildImage;

constexpr const char16_t* kRegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testimage";

class ImageLoaderTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (!sim::CanLoadDriverImages()) {
            GTEST_SKIP() << "driver images are loaded only by the 32-bit build (preset m32)";
        }
    }
};

// The permissions /proc/self/maps shows for the page at `address` ("r-xp"),
// or empty when nothing is mapped there.
std::string Permissions(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    auto where = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
            where >= start && where < end) {
            return permissions;
        }
    }
    return {};
}

bool Mapped(const void* address)
{
#if defined(__i386__)
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~uintptr_t(0xFFF));
    return msync(page, 0x1000, MS_ASYNC) == 0 || errno != ENOMEM;
#else
    return false;
#endif
}

uint32_t Read32(const uint8_t* base, uint32_t rva)
{
    uint32_t value;
    std::memcpy(&value, base + rva, sizeof value);
    return value;
}

TEST_F(ImageLoaderTest, RunsTheEntryAtAnotherBaseWithEveryRelocationApplied)
{
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    PDRIVER_OBJECT driver = sim::LoadDriverImage(BuildImage(), "test.sys", kRegistryPath, &status, &error);
    ASSERT_NE(driver, nullptr) << error;
    EXPECT_EQ(status, STATUS_SUCCESS);
    auto* base = static_cast<uint8_t*>(driver->DriverStart);
    ASSERT_NE(base, nullptr);
    EXPECT_NE(reinterpret_cast<uintptr_t>(base), imagetest::kPreferredBase);
    EXPECT_EQ(driver->DriverSize, imagetest::kImageSize);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(driver->DriverInit), base + imagetest::kTextRva);

    // DriverEntry set Unload by its relocated address, and allocated its
    // block with the tag it read through a relocated pointer.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(driver->DriverUnload),
              base + imagetest::kTextRva + imagetest::kUnloadOffset);
    std::vector<sim::PoolBlock> pool = sim::OutstandingPool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].tag, imagetest::kPoolTag);
    EXPECT_EQ(pool[0].size, 16u);
    EXPECT_EQ(pool[0].type, NonPagedPool);
    EXPECT_EQ(Read32(base, imagetest::kGlobalRva), uint32_t(reinterpret_cast<uintptr_t>(pool[0].address)));
    // The import slots hold the export table's addresses.
    EXPECT_EQ(Read32(base, imagetest::kDataRva),
              uint32_t(reinterpret_cast<uintptr_t>(
                  sim::FindKernelExport("ntoskrnl.exe", "ExAllocatePoolWithTag")->address)));

    // Unload ran (it freed the block), then the image went away.
    sim::UnloadDriver(driver);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
    EXPECT_FALSE(Mapped(base));
}

TEST_F(ImageLoaderTest, MapsEachSectionWithItsOwnProtection)
{
    std::string error;
    PDRIVER_OBJECT driver = sim::LoadDriverImage(BuildImage(), "test.sys", kRegistryPath, nullptr, &error);
    ASSERT_NE(driver, nullptr) << error;
    auto* base = static_cast<uint8_t*>(driver->DriverStart);
    EXPECT_EQ(Permissions(base), "r--p") << "headers";
    EXPECT_EQ(Permissions(base + imagetest::kTextRva), "r-xp") << ".text";
    EXPECT_EQ(Permissions(base + imagetest::kRdataRva), "r--p") << ".rdata";
    EXPECT_EQ(Permissions(base + imagetest::kDataRva), "rw-p") << ".data";
    EXPECT_EQ(Permissions(base + imagetest::kRelocRva), "r--p") << ".reloc";
    sim::UnloadDriver(driver);
}

TEST_F(ImageLoaderTest, AFailingEntryReturnsItsStatusAndUnmapsTheImage)
{
    imagetest::Options options;
    options.entryStatus = uint32_t(STATUS_DEVICE_DATA_ERROR);
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage(BuildImage(options), "failing.sys", kRegistryPath, &status, &error),
              nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(error, "failing.sys: DriverEntry returned STATUS_DEVICE_DATA_ERROR");
    EXPECT_EQ(sim::LiveDeviceObjects(), 0u);
}

TEST_F(ImageLoaderTest, ModuleNamesAreComparedWithoutRegardToCase)
{
    imagetest::Options options;
    options.modules[0].name = "NTOSKRNL.EXE";
    std::string error;
    PDRIVER_OBJECT driver = sim::LoadDriverImage(BuildImage(options), "upper.sys", kRegistryPath, nullptr, &error);
    ASSERT_NE(driver, nullptr) << error;
    sim::UnloadDriver(driver);
}

TEST_F(ImageLoaderTest, AnImportTheKernelLacksIsNamedAndNothingRuns)
{
    imagetest::Options options;
    options.modules[0].routines.push_back("NoSuchRoutine");
    options.modules.push_back({"HAL.dll", {"KfAcquireSpinLock", "HalNothing"}});
    options.modules.push_back({"other.sys", {"Anything"}});
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage(BuildImage(options), "needy.sys", kRegistryPath, &status, &error),
              nullptr);
    EXPECT_EQ(status, STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(error,
              "needy.sys imports what the simulated kernel does not provide: "
              "ntoskrnl.exe!NoSuchRoutine, HAL.dll!HalNothing, other.sys!Anything");
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << "the entry never ran";
}

// Image code runs on a stack of its own that holds its frames and not the
// kernel's: an entry with a frame of N bytes that calls the kernel (whose
// code takes far more stack than that) goes N bytes deep and a few more, its
// call's arguments, return addresses and saved frame pointers.
TEST_F(ImageLoaderTest, ImageCodeRunsOnItsOwnStackWhoseDeepestUseIsMeasured)
{
    EXPECT_EQ(sim::DeepestDriverStackUse(), 0u) << "no image code ran since Boot";
    for (uint32_t frame : {0u, 1000u, 5000u}) {
        SCOPED_TRACE("a frame of " + std::to_string(frame) + " bytes");
        sim::Shutdown();
        sim::Boot();
        imagetest::Options options;
        options.entryFrameBytes = frame;
        std::string error;
        PDRIVER_OBJECT driver = sim::LoadDriverImage(BuildImage(options), "deep.sys", kRegistryPath, nullptr, &error);
        ASSERT_NE(driver, nullptr) << error;
        const size_t deepest = sim::DeepestDriverStackUse();
        EXPECT_GE(deepest, frame + 24u);
        EXPECT_LE(deepest, frame + 64u);
        sim::UnloadDriver(driver);
        EXPECT_EQ(sim::DeepestDriverStackUse(), deepest) << "the unload went less deep";
        EXPECT_EQ(sim::KernelCallsFromImageCodeOffTheDriverStack(), 0u);
    }
}

// The count of calls into the kernel from outside the driver stack sees a
// call that comes through an import slot's target from anywhere else; code
// linked into the program runs on its thread's own stack.
TEST_F(ImageLoaderTest, ACallThroughAnImportSlotFromOutsideTheDriverStackIsCounted)
{
    const sim::KernelExport* allocate = sim::FindKernelExport("ntoskrnl.exe", "ExAllocatePoolWithTag");
    ASSERT_NE(allocate, nullptr);
    auto routine = reinterpret_cast<PVOID(NTAPI*)(POOL_TYPE, SIZE_T, ULONG)>(allocate->address);
    PVOID block = routine(NonPagedPool, 8, sim::MakeTag("Stk1"));
    ASSERT_NE(block, nullptr);
    ExFreePoolWithTag(block, sim::MakeTag("Stk1"));
    EXPECT_EQ(sim::KernelCallsFromImageCodeOffTheDriverStack(), 1u);
    EXPECT_EQ(sim::DeepestDriverStackUse(), 0u);
}

// The check before a load finds what the load would refuse, with the same
// status and message, and runs nothing.
TEST_F(ImageLoaderTest, CheckingAnImageRefusesWhatTheLoadWouldAndRunsNothing)
{
    sim::test::ScratchFolder scratch;
    const std::string folder = scratch.path + "/";
    auto write = [&](const std::string& name, const Bytes& bytes) { return scratch.Write(name, bytes); };
    imagetest::Options needy;
    needy.modules[0].routines.push_back("NoSuchRoutine");
    Bytes truncated = BuildImage();
    truncated.resize(0x300);
    const struct {
        const char* what;
        std::string path;
        bool loads;
    } cases[] = {
        {"a good image", write("good.sys", BuildImage()), true},
        {"an import the kernel lacks", write("needy.sys", BuildImage(needy)), false},
        {"a truncated image", write("truncated.sys", truncated), false},
        {"no file", folder + "missing.sys", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NTSTATUS checked = STATUS_PENDING;
        std::string checkError;
        EXPECT_EQ(sim::CheckDriverImage(c.path, &checked, &checkError), c.loads);
        EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << "the entry did not run";
        NTSTATUS loaded = STATUS_PENDING;
        std::string loadError;
        PDRIVER_OBJECT driver = sim::LoadDriverImage(c.path, kRegistryPath, &loaded, &loadError);
        EXPECT_EQ(driver != nullptr, c.loads) << loadError;
        if (driver != nullptr) {
            sim::UnloadDriver(driver);
        } else {
            EXPECT_EQ(checked, loaded);
            EXPECT_EQ(checkError, loadError);
        }
    }
}

// Refusals that come before any code would run, in every build.
using ImageRefusalTest = sim::test::KernelTest;

TEST_F(ImageRefusalTest, AMalformedImageIsRefusedWithTheParsersMessage)
{
    Bytes bytes = BuildImage();
    imagetest::Put16(bytes, imagetest::kCoffOffset, 0x01C4);  // ARM
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage(bytes, "arm.sys", kRegistryPath, &status, &error), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(error, "arm.sys: machine 0x1C4, not i386 (0x14C)");
}

TEST_F(ImageRefusalTest, AFileThatCannotBeReadIsNamed)
{
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage(std::string("/nonexistent/driver.sys"), kRegistryPath, &status, &error),
              nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(error.rfind("/nonexistent/driver.sys: cannot be read", 0), 0u) << error;
}

// A driver whose device objects outlive its unload keeps its code mapped
// (something may still call into it) until the machine shuts down; the leak
// itself is reported.
TEST_F(ImageLoaderTest, AnImageStaysMappedWhileItsDeviceObjectsRemain)
{
    std::string error;
    PDRIVER_OBJECT driver = sim::LoadDriverImage(BuildImage(), "test.sys", kRegistryPath, nullptr, &error);
    ASSERT_NE(driver, nullptr) << error;
    void* base = driver->DriverStart;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    sim::UnloadDriver(driver);
    ExpectFinding(sim::rule::DeviceObjectLeak);
    EXPECT_TRUE(Mapped(base));
    IoDeleteDevice(device);
}

// In a 64-bit build the image is parsed and checked, then refused.
TEST(ImageLoader64, RefusesToRunAnImageOutsideThe32BitBuild)
{
    if (sim::CanLoadDriverImages()) {
        GTEST_SKIP() << "this build loads images";
    }
    sim::Boot();
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage(BuildImage(), "test.sys", kRegistryPath, &status, &error), nullptr);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(error, "test.sys: driver images run only in the 32-bit x86 build of the simulator");
    sim::Shutdown();
}

}  // namespace
