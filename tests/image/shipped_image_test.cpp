// The shipped driver image, compositebus.sys as the windows preset builds
// it, run in the 32-bit simulator: loaded at another base, plugged in below a
// composite device through the Plug and Play manager, started, its children
// enumerated and started by a function driver each, removed and unloaded,
// with the verifier clean and nothing outstanding. Everything about the
// driver's devices is read from the kernel's side (device nodes and their
// answers): the image's objects are another compiler's.
#include "kernel_test.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/image.h"
#include "simkernel/pnp.h"
#include "simusb/composite_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

constexpr const char16_t* kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";

std::string ImagePath()
{
    const char* fromEnvironment = std::getenv("COMPOSITEBUS_IMAGE");
    return fromEnvironment && *fromEnvironment ? fromEnvironment : COMPOSITEBUS_IMAGE;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A device of two functions: a CDC ACM pair tied by an association, and a
// vendor interface with a bulk pair.
simusb::DescriptorSet TwoFunctionDevice()
{
    simusb::DescriptorSet descriptors;
    descriptors.SetDeviceDescriptor(
        {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1});
    simusb::Bytes configuration = {
        9, 2, 0, 0, 3, 1, 0, 0xA0, 50,
        8, 11, 0, 2, 0x02, 0x02, 0x01, 0,          // association: interfaces 0-1
        9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,        // CDC control
        7, 5, 0x81, 0x03, 16, 0, 9,
        9, 4, 1, 0, 2, 0x0A, 0x00, 0x00, 0,        // CDC data
        7, 5, 0x82, 0x02, 0x00, 0x02, 0,
        7, 5, 0x01, 0x02, 0x00, 0x02, 0,
        9, 4, 2, 0, 2, 0xFF, 0x42, 0x01, 0,        // vendor
        7, 5, 0x83, 0x02, 0x00, 0x02, 0,
        7, 5, 0x02, 0x02, 0x00, 0x02, 0,
    };
    configuration[2] = uint8_t(configuration.size());
    descriptors.SetConfiguration(0, configuration);
    descriptors.SetLanguages({simusb::LanguageEnglishUs});
    return descriptors;
}

class ShippedImageTest : public sim::test::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (!sim::CanLoadDriverImages()) {
            GTEST_SKIP() << "driver images run only in the 32-bit build (preset m32)";
        }
        path = ImagePath();
        if (!std::ifstream(path)) {
            GTEST_SKIP() << "no driver image at " << path
                         << ": build it first (cmake --preset windows && cmake --build --preset windows), "
                            "or name one in COMPOSITEBUS_IMAGE";
        }
    }

    std::string path;
};

TEST_F(ShippedImageTest, EveryImportResolvesToAnExport)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    sim::pe::Image image;
    std::string error;
    ASSERT_TRUE(sim::pe::ParseImage(bytes.data(), bytes.size(), &image, &error)) << error;
    EXPECT_EQ(image.imageBase, 0x10000u);
    EXPECT_GT(image.imports.size(), 40u);
    EXPECT_GT(image.relocations.size(), 100u);
    for (const sim::pe::Import& import : image.imports) {
        EXPECT_NE(sim::FindKernelExport(import.module, import.routine), nullptr)
            << import.module << "!" << import.routine;
    }
}

TEST_F(ShippedImageTest, StartsOnACompositeDeviceEnumeratesItsFunctionsAndUnloadsClean)
{
    // Only the image's calls count: the function drivers' and the hardware's do not.
    sim::CountFaultsOnlyInLoadedDrivers(true);
    std::vector<sim::TraceEvent> atBusDevice;
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    PDRIVER_OBJECT driver = sim::LoadDriverImage(path, kServiceKey, &status, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_NE(reinterpret_cast<uintptr_t>(driver->DriverStart), 0x10000u);
    uint64_t poolCallsAtEntry = sim::CallCount(sim::Fault::PoolAllocation);
    {
        simclients::GenericFunctionDriver functions;
        functions.RegisterForEveryClass();
        simusb::CompositeDevice device(TwoFunctionDevice());
        device.SetInstanceId(u"5&1234&0&3");
        sim::SetTraceHook([&](const sim::TraceEvent& event) {
            if (event.device->DriverObject == driver && event.kind == sim::TraceKind::Dispatch) {
                atBusDevice.push_back(event);
            }
        });
        sim::pnp::Node node = nullptr;
        ASSERT_EQ(device.AddToPnpManager(driver, &node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();

        sim::pnp::NodeInfo bus = sim::pnp::Inspect(node);
        EXPECT_EQ(bus.state, sim::pnp::NodeState::Started);
        EXPECT_EQ(bus.functionDriver, driver);
        ASSERT_EQ(bus.children.size(), 2u);
        std::vector<std::u16string> hardwareIds, compatibleIds;
        for (sim::pnp::Node child : bus.children) {
            sim::pnp::NodeInfo info = sim::pnp::Inspect(child);
            EXPECT_EQ(info.state, sim::pnp::NodeState::Started);
            ASSERT_FALSE(info.hardwareIds.empty());
            ASSERT_FALSE(info.compatibleIds.empty());
            hardwareIds.push_back(info.hardwareIds[0]);
            compatibleIds.push_back(info.compatibleIds[0]);
            EXPECT_EQ(info.stack.size(), 2u) << "the child's PDO and its function driver's FDO";
        }
        std::sort(hardwareIds.begin(), hardwareIds.end());
        std::sort(compatibleIds.begin(), compatibleIds.end());
        EXPECT_EQ(hardwareIds, (std::vector<std::u16string>{u"USB\\VID_1234&PID_5678&MI_00",
                                                            u"USB\\VID_1234&PID_5678&MI_02"}));
        EXPECT_EQ(compatibleIds, (std::vector<std::u16string>{u"USB\\CLASS_02&SUBCLASS_02&PROT_01",
                                                              u"USB\\CLASS_FF&SUBCLASS_42&PROT_01"}));
        // Each function driver read its child's own configuration through
        // the image and selected it.
        ASSERT_EQ(functions.Functions().size(), 2u);
        for (simclients::GenericFunction* function : functions.Functions()) {
            EXPECT_EQ(function->StartStatus(), STATUS_SUCCESS);
            bool vendor = function->PipeHandle(0x83) != nullptr;
            EXPECT_EQ(function->Interfaces().size(), vendor ? 1u : 2u)
                << (vendor ? "the vendor interface" : "the CDC pair");
            EXPECT_EQ(function->PipeHandle(0x81) != nullptr, !vendor);
        }
        // A transfer on the vendor function's bulk pipe goes through the image.
        for (simclients::GenericFunction* function : functions.Functions()) {
            if (function->PipeHandle(0x83) != nullptr) {
                simclients::RequestResult result = function->Transfer(0x02, 4, {1, 2, 3, 4});
                EXPECT_EQ(result.status, STATUS_SUCCESS);
            }
        }

        // The image's own allocations were counted and are in the pool.
        EXPECT_GT(sim::CallCount(sim::Fault::PoolAllocation), poolCallsAtEntry);
        EXPECT_GT(sim::OutstandingPoolBytes(), 0u);
        // The trace saw the start reach the image's bus device.
        bool startTraced = std::any_of(atBusDevice.begin(), atBusDevice.end(), [](const sim::TraceEvent& e) {
            return e.majorFunction == IRP_MJ_PNP && e.minorFunction == IRP_MN_START_DEVICE;
        });
        EXPECT_TRUE(startTraced);

        ASSERT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
        sim::pnp::ProcessPending();
        EXPECT_EQ(sim::pnp::Inspect(node).state, sim::pnp::NodeState::Deleted);
        sim::SetTraceHook({});
    }
    sim::UnloadDriver(driver);
    ExpectNoFindings();
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
    EXPECT_EQ(sim::OutstandingIrps(), 0u);
    EXPECT_EQ(sim::LiveDeviceObjects(), 0u);
}

// The shipped image broken in two ways that only its own tables show.
TEST_F(ShippedImageTest, ARenamedImportAndAnUnknownRelocationTypeAreRefused)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    const std::string wanted = "KeBugCheckEx";
    auto name = std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.end());
    ASSERT_NE(name, bytes.end());
    std::vector<uint8_t> renamed = bytes;
    renamed[size_t(name - bytes.begin()) + 10] = 'X';  // KeBugCheckXx
    NTSTATUS status = STATUS_PENDING;
    std::string error;
    EXPECT_EQ(sim::LoadDriverImage(renamed, "renamed.sys", kServiceKey, &status, &error), nullptr);
    EXPECT_EQ(status, STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(error, "renamed.sys imports what the simulated kernel does not provide: ntoskrnl.exe!KeBugCheckXx");

    sim::pe::Image image;
    ASSERT_TRUE(sim::pe::ParseImage(bytes.data(), bytes.size(), &image, &error)) << error;
    auto reloc = std::find_if(image.sections.begin(), image.sections.end(),
                              [](const sim::pe::Section& s) { return s.name == ".reloc"; });
    ASSERT_NE(reloc, image.sections.end());
    std::vector<uint8_t> retyped = bytes;
    size_t entry = reloc->rawOffset + 8;  // the first block's first entry
    retyped[entry + 1] = uint8_t((retyped[entry + 1] & 0x0F) | 0x90);  // type 9
    EXPECT_EQ(sim::LoadDriverImage(retyped, "retyped.sys", kServiceKey, &status, &error), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_NE(error.find("retyped.sys: unknown relocation type 9 at RVA"), std::string::npos) << error;
    EXPECT_EQ(sim::LiveDeviceObjects(), 0u);
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u) << "nothing of the image ran";
}

// Failures injected into the image's first pool allocations after its entry
// (only the image's calls count) reach the Plug and Play manager as the
// status of its AddDevice or start, and every run ends clean.
TEST_F(ShippedImageTest, AllocationFailuresInjectedIntoTheImageEndClean)
{
    sim::CountFaultsOnlyInLoadedDrivers(true);
    std::string error;
    PDRIVER_OBJECT driver = sim::LoadDriverImage(path, kServiceKey, nullptr, &error);
    ASSERT_NE(driver, nullptr) << error;
    size_t poolOfTheDriver = sim::OutstandingPoolBytes();  // what DriverEntry keeps
    for (uint64_t failing = 1; failing <= 6; failing++) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        simusb::CompositeDevice device(TwoFunctionDevice());
        sim::FailNth(sim::Fault::PoolAllocation, failing);
        sim::pnp::Node node = nullptr;
        NTSTATUS status = device.AddToPnpManager(driver, &node);
        sim::pnp::ProcessPending();
        sim::ClearFaults();
        ASSERT_NE(node, nullptr);
        sim::pnp::NodeInfo info = sim::pnp::Inspect(node);
        // The image's first allocation after its entry is its AddDevice's.
        EXPECT_TRUE(failing > 1 || !NT_SUCCESS(status)) << "the injection reached the image";
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(info.state, sim::pnp::NodeState::Started);
        } else {
            EXPECT_EQ(info.problem, status) << sim::StatusName(status);
        }
        if (info.state != sim::pnp::NodeState::Deleted) {
            EXPECT_EQ(sim::pnp::Remove(node), STATUS_SUCCESS);
            sim::pnp::ProcessPending();
        }
        ExpectNoFindings();
        EXPECT_EQ(sim::OutstandingPoolBytes(), poolOfTheDriver);
    }
    sim::UnloadDriver(driver);
    ExpectNoFindings();
    EXPECT_EQ(sim::OutstandingPoolBytes(), 0u);
}

}  // namespace
