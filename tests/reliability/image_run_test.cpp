// What only the image runs show: the deepest the image's code goes on its
// stack in each end-to-end scenario, measured on the stack the simulated
// kernel runs image code on (simkernel/image.h), against the 12 KiB of an
// x86 kernel stack (the fault sweeps hold every failure path to the same
// bound, Outcome::Problems); and the image's kernel calls and requests to
// the device, which the sweeps fail in turn, counted as the linked driver's
// are.
#include "sweep_harness.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace sweep {
namespace {

bool ImageUnderTest()
{
    return !undertest::DriverBuildFromEnvironment().Linked();
}

TEST(ImageStack, EveryScenarioStaysWithinTheBoundWellBelowAKernelStack)
{
    if (!ImageUnderTest()) {
        GTEST_SKIP() << "measures the image's stack: run with COMPOSITEBUS_IMAGE (ctest --preset image)";
    }
    static_assert(ImageStackBound <= X86KernelStackBytes / 2, "the bound leaves most of the stack to others");
    for (const Scenario& scenario : Scenarios()) {
        for (simusb::Timing timing : {simusb::Timing::Synchronous, simusb::Timing::Deferred}) {
            const char* answered = timing == simusb::Timing::Deferred ? "answered later" : "answered inline";
            SCOPED_TRACE(std::string(scenario.name) + ", " + answered);
            Outcome outcome =
                RunScenario(scenario, [timing](simusb::CompositeDevice& device) { device.SetDefaultTiming(timing); });
            EXPECT_EQ(outcome.Problems(), "");
            EXPECT_GT(outcome.imageStackBytes, 0u) << "the image's code ran on its stack";
            std::printf("[ stack    ] %s, %s: %zu of the %zu bytes of an x86 kernel stack\n", scenario.name,
                        answered, outcome.imageStackBytes, X86KernelStackBytes);
        }
    }
}

// The image and the linked sources are one driver: each scenario makes the
// same kernel calls of each kind the sweeps fail (so that fault injection
// limited to loaded drivers counts every call of the image's code) and the
// same requests to the device, and ends the same way.
TEST(ImageCalls, EveryScenarioMakesTheKernelCallsAndRequestsOfTheLinkedDriver)
{
    if (!ImageUnderTest()) {
        GTEST_SKIP() << "compares the image with the linked driver: run with COMPOSITEBUS_IMAGE";
    }
    for (const Scenario& scenario : Scenarios()) {
        SCOPED_TRACE(scenario.name);
        const Outcome linked = RunScenario(scenario, {}, {}, undertest::DriverBuild{});
        const Outcome image = RunScenario(scenario);
        ASSERT_EQ(linked.Problems(), "");
        ASSERT_EQ(image.Problems(), "");
        for (size_t kind = 0; kind < 4; ++kind) {
            EXPECT_GT(linked.calls[kind], 0u) << "kind " << kind;
            EXPECT_EQ(image.calls[kind], linked.calls[kind]) << "kind " << kind;
        }
        for (size_t kind = 0; kind <= size_t(simusb::RequestKind::NodeInformation); ++kind) {
            EXPECT_EQ(image.requests[kind], linked.requests[kind]) << simusb::KindName(simusb::RequestKind(kind));
        }
        EXPECT_EQ(image.startStatus, linked.startStatus);
        EXPECT_EQ(image.childrenStarted, linked.childrenStarted);
        EXPECT_EQ(image.transfersSucceeded, linked.transfersSucceeded);
        EXPECT_EQ(image.wokenChildren, linked.wokenChildren);
        EXPECT_EQ(image.clientIrps.sent, linked.clientIrps.sent);
        EXPECT_EQ(linked.imageStackBytes, 0u) << "linked code runs on the thread's own stack";
    }
}

}  // namespace
}  // namespace sweep
