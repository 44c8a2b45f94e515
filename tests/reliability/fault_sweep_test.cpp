// Fault sweeps: each end-to-end scenario is run once to count the driver's
// pool allocations, device creations, attachments and IRP allocations, then
// once per call with that one failing; and once per request the device
// receives, with that one failed, cut short or never answered. Every run
// must end clean: no verifier finding, nothing outstanding after the unload,
// every client IRP completed exactly once.
#include "sweep_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

namespace simusb {
// Test names and failure messages print parameters with these.
void PrintTo(Timing timing, std::ostream* os)
{
    *os << (timing == Timing::Deferred ? "deferred" : "inline");
}
}  // namespace simusb

namespace sweep {

void PrintTo(const Scenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

namespace {

// Each scenario with the device answering inside IoCallDriver, and again
// with every answer coming later from another context.
class FaultSweep : public ::testing::TestWithParam<std::tuple<Scenario, simusb::Timing>> {
protected:
    const Scenario& TheScenario() const { return std::get<0>(GetParam()); }
    std::string Name() const
    {
        return std::string(TheScenario().name) +
               (std::get<1>(GetParam()) == simusb::Timing::Deferred ? "/deferred" : "");
    }
    // The run with the device's timing set before `injection`.
    Outcome Run(const Injection& injection = {}) const
    {
        const simusb::Timing timing = std::get<1>(GetParam());
        return RunScenario(TheScenario(), [&](simusb::CompositeDevice& device) {
            device.SetDefaultTiming(timing);
            if (injection) {
                injection(device);
            }
        });
    }
};

// ", the image's stack at most N bytes deep" when the image is under test.
std::string StackNote(size_t deepest)
{
    return deepest == 0 ? "" : ", the image's stack at most " + std::to_string(deepest) + " bytes deep";
}

// Whether a run took another path than the baseline.
bool Differs(const Outcome& outcome, const Outcome& baseline)
{
    return outcome.loaded != baseline.loaded || outcome.startStatus != baseline.startStatus ||
           outcome.childrenStarted != baseline.childrenStarted ||
           outcome.transfersSucceeded != baseline.transfersSucceeded ||
           outcome.wokenChildren != baseline.wokenChildren;
}

std::string NameOf(const ::testing::TestParamInfo<std::tuple<Scenario, simusb::Timing>>& info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == simusb::Timing::Deferred ? "Deferred" : "Inline");
}

// The baseline run of every scenario works end to end, so that the sweeps
// below go through the real paths.
TEST_P(FaultSweep, BaselineRunsCleanThroughEveryStep)
{
    const Scenario& scenario = TheScenario();
    Outcome outcome = Run();
    EXPECT_EQ(outcome.Problems(), "");
    ASSERT_TRUE(outcome.loaded);
    EXPECT_EQ(outcome.startStatus, STATUS_SUCCESS);
    EXPECT_EQ(outcome.childrenStarted, 3u);
    EXPECT_GT(outcome.clientIrps.sent, 0u);
    if (std::get<1>(GetParam()) == simusb::Timing::Deferred) {
        EXPECT_GT(outcome.pendedAtDevice, outcome.clientIrps.sent / 2) << "the device answers later";
    }
    for (Step step : scenario.steps) {
        if (step == Step::Traffic) {
            EXPECT_GE(outcome.transfersSucceeded, 3u * 2 + 5) << "class, vendor and pipe requests";
        }
        if (step == Step::SleepAndWake) {
            EXPECT_TRUE(outcome.deviceHeldWaitWake);
            EXPECT_EQ(outcome.wokenChildren, 3u);
            EXPECT_EQ(outcome.clientIrps.waitWakeSent, 3u);
        }
    }
}

struct KernelFault {
    sim::Fault fault;
    const char* name;
};
constexpr KernelFault kKernelFaults[] = {
    {sim::Fault::PoolAllocation, "pool allocation"},
    {sim::Fault::CreateDevice, "device creation"},
    {sim::Fault::AttachDevice, "attachment"},
    {sim::Fault::AllocateIrp, "IRP allocation"},
};

TEST_P(FaultSweep, EveryKernelCallOfTheDriverFailingInTurnEndsClean)
{
    Outcome baseline = Run();
    ASSERT_EQ(baseline.Problems(), "");
    std::map<sim::Fault, uint64_t> calls;
    for (const KernelFault& each : kKernelFaults) {
        calls[each.fault] = baseline.Calls(each.fault);
    }
    EXPECT_GT(calls[sim::Fault::PoolAllocation], 0u);
    EXPECT_GT(calls[sim::Fault::CreateDevice], 3u) << "the bus device and a child per function";

    const Sampling sampling = SweepSampling(Name());
    size_t changed = 0;
    size_t deepest = baseline.imageStackBytes;
    uint64_t runs = 0;
    uint64_t total = 0;
    for (const auto& [fault, count] : calls) {
        total += count;
    }
    for (const KernelFault& each : kKernelFaults) {
        for (uint64_t n = 1; n <= calls[each.fault]; ++n) {
            if (!sampling.Takes(n)) {
                continue;
            }
            ++runs;
            Outcome outcome = Run([&](simusb::CompositeDevice&) { sim::FailNth(each.fault, n); });
            EXPECT_EQ(outcome.Problems(), "") << each.name << " " << n << " of " << calls[each.fault] << " failing";
            changed += Differs(outcome, baseline);
            deepest = std::max(deepest, outcome.imageStackBytes);
        }
    }
    // The failures reached the driver: some runs took another path.
    EXPECT_GT(changed, 0u);
    std::printf("[ sweep    ] %s: %zu of %zu kernel-call points run, %zu took another path%s\n", Name().c_str(),
                size_t(runs), size_t(total), changed, StackNote(deepest).c_str());
}

// The device's answers: each request of each kind that the scenario makes,
// in turn, failed at once, failed later, cut to 4 bytes, answered later, or
// never answered (then cancelled by its sender's time-out).
struct DeviceFault {
    const char* name;
    simusb::Fault fault;
};

const std::vector<DeviceFault>& DeviceFaults()
{
    static const std::vector<DeviceFault> faults = {
        {"failed", simusb::Fault::Fail(STATUS_UNSUCCESSFUL)},
        {"failed later", simusb::Fault::Fail(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE).Deferred()},
        {"short", simusb::Fault::Short(4)},
        {"answered later", simusb::Fault::CompleteLater()},
        {"never answered", simusb::Fault::NeverComplete()},
    };
    return faults;
}

TEST_P(FaultSweep, EveryRequestToTheDeviceFailingInTurnEndsClean)
{
    Outcome baseline = Run();
    ASSERT_EQ(baseline.Problems(), "");
    EXPECT_GT(baseline.Requests(simusb::RequestKind::Descriptor), 0u);
    EXPECT_GT(baseline.Requests(simusb::RequestKind::ParentHubInfo), 0u);

    const Sampling sampling = SweepSampling(Name() + "/device");
    const bool deferred = std::get<1>(GetParam()) == simusb::Timing::Deferred;
    uint64_t point = 0;
    uint64_t runs = 0;
    size_t changed = 0;
    size_t deepest = baseline.imageStackBytes;
    for (size_t kindIndex = 0; kindIndex <= size_t(simusb::RequestKind::NodeInformation); ++kindIndex) {
        const auto kind = simusb::RequestKind(kindIndex);
        for (size_t occurrence = 1; occurrence <= baseline.Requests(kind); ++occurrence) {
            const std::vector<DeviceFault>& faults = DeviceFaults();
            for (size_t faultIndex = 0; faultIndex < faults.size(); ++faultIndex) {
                // The faults in an order that turns with each request, so that
                // a sample of every n-th point does not meet the same fault
                // every time when n divides their number.
                const DeviceFault& each = faults[(faultIndex + occurrence + kindIndex) % faults.size()];
                if (!sampling.Takes(point++)) {
                    continue;
                }
                ++runs;
                Outcome outcome = Run([&](simusb::CompositeDevice& device) {
                    // The requests before it answered as the others are.
                    for (size_t before = 1; before < occurrence; ++before) {
                        device.SetFault(kind, deferred ? simusb::Fault::CompleteLater() : simusb::Fault::CompleteInline());
                    }
                    device.SetFault(kind, each.fault);
                });
                EXPECT_EQ(outcome.Problems(), "")
                    << simusb::KindName(kind) << " " << occurrence << " of " << baseline.Requests(kind) << " "
                    << each.name;
                changed += Differs(outcome, baseline);
                deepest = std::max(deepest, outcome.imageStackBytes);
            }
        }
    }
    EXPECT_GT(changed, 0u);
    std::printf("[ sweep    ] %s: %zu of %zu device-request points run, %zu took another path%s\n",
                Name().c_str(), size_t(runs), size_t(point), changed, StackNote(deepest).c_str());
}

// The power requests the driver sends below, answered otherwise: the
// device's power-up failing, its power queries refused, its wait-wake failed
// or never signalled. Each run still ends clean, with every client's
// wait-wake completed once.
TEST(PowerFaults, SleepAndWakeWithThePowerRequestsBelowFailingEndsClean)
{
    const struct {
        const char* name;
        Step step;
        Injection injection;
        size_t woken;  // the device's wake signal still reaches every child
    } cases[] = {
        {"power-up fails", Step::SleepAndWake, [](simusb::CompositeDevice& d) { d.FailPowerUp(STATUS_UNSUCCESSFUL); },
         3},
        {"power queries refused", Step::SleepAndWake,
         [](simusb::CompositeDevice& d) { d.RefusePowerQueries(STATUS_UNSUCCESSFUL); }, 3},
        {"wait-wake failed by the device", Step::SleepAndFailedWake, {}, 0},
        {"no wake signal", Step::SleepWithoutWake, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scenario scenario{c.name, {c.step, Step::Traffic, Step::StopAndRestart}};
        Outcome outcome = RunScenario(scenario, c.injection);
        EXPECT_EQ(outcome.Problems(), "");
        EXPECT_EQ(outcome.childrenStarted, 3u);
        EXPECT_EQ(outcome.clientIrps.waitWakeSent, 3u);
        EXPECT_EQ(outcome.wokenChildren, c.woken);
    }
}

// The sweeps count only the driver's calls: the device model's device
// objects are made with the filter on and still do not fail, while the
// driver's first device creation (its bus device in AddDevice) does.
TEST(FaultFilter, OnlyTheLoadedDriversCallsCountAndFail)
{
    Outcome outcome = RunScenario(Scenarios().front(), [](simusb::CompositeDevice&) {
        sim::FailNth(sim::Fault::CreateDevice, 1);
        const uint64_t before = sim::CallCount(sim::Fault::CreateDevice);
        simusb::CompositeDevice another(simusb::DescriptorSet{});
        EXPECT_NE(another.Pdo(), nullptr);
        EXPECT_EQ(sim::CallCount(sim::Fault::CreateDevice), before);
    });
    EXPECT_EQ(outcome.Problems(), "");
    EXPECT_TRUE(outcome.loaded);
    EXPECT_NE(outcome.startStatus, STATUS_SUCCESS);
    EXPECT_EQ(outcome.childrenStarted, 0u);
    EXPECT_EQ(outcome.Calls(sim::Fault::CreateDevice), 1u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(Scenarios()),
                                            ::testing::Values(simusb::Timing::Synchronous, simusb::Timing::Deferred)),
                         NameOf);

}  // namespace
}  // namespace sweep
