// The end-to-end scenarios of the fault sweeps under each of Driver
// Verifier's stress modes, and under all of them at once: every run must end
// clean (no finding, nothing outstanding, every client IRP completed once).
//
// The seeds are fixed, so that the suite repeats; COMPOSITEBUS_STRESS_SEED in
// the environment runs one seed of its own instead (the CI's stress stage
// takes it from the run), and a failure names the seed that reproduces it.
#include "sweep_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace sweep {
namespace {

struct Mode {
    const char* name;  // as sim::ParseStressModes takes it
};

const Mode kModes[] = {{"deadlock"}, {"pending"}, {"fuzz"}, {"lowres"}, {"enhanced"}, {"all"}};

// Seeds 1 to 8; with COMPOSITEBUS_STRESS_SEED, that seed and the
// COMPOSITEBUS_STRESS_RUNS - 1 (default none) that follow it.
std::vector<uint64_t> Seeds()
{
    uint64_t first = 1;
    uint64_t runs = 8;
    if (const char* text = std::getenv("COMPOSITEBUS_STRESS_SEED")) {
        first = std::strtoull(text, nullptr, 10);
        runs = 1;
        if (const char* count = std::getenv("COMPOSITEBUS_STRESS_RUNS")) {
            runs = std::max<uint64_t>(1, std::strtoull(count, nullptr, 10));
        }
    }
    std::vector<uint64_t> seeds;
    for (uint64_t i = 0; i < runs; ++i) {
        seeds.push_back(first + i);
    }
    return seeds;
}

void PrintTo(const Mode& mode, std::ostream* os)
{
    *os << mode.name;
}

class StressModes : public ::testing::TestWithParam<std::tuple<Mode, Scenario, simusb::Timing>> {};

TEST_P(StressModes, ScenarioEndsClean)
{
    const Mode& mode = std::get<0>(GetParam());
    const Scenario& scenario = std::get<1>(GetParam());
    const simusb::Timing timing = std::get<2>(GetParam());
    sim::Stress stress;
    sim::StressActivity acted;
    for (uint64_t seed : Seeds()) {
        stress = {};
        std::string error;
        ASSERT_TRUE(sim::ParseStressModes(mode.name, &stress, &error)) << error;
        stress.seed = seed;
        Outcome outcome = RunScenario(
            scenario, [timing](simusb::CompositeDevice& device) { device.SetDefaultTiming(timing); }, {},
            undertest::DriverBuildFromEnvironment(), stress);
        const sim::StressActivity& a = outcome.stress;
        acted.locksOrdered += a.locksOrdered;
        acted.irpsHeld += a.irpsHeld;
        acted.switches += a.switches;
        acted.allocationsFailed += a.allocationsFailed;
        acted.filtersInserted += a.filtersInserted;
        acted.relationsShuffled += a.relationsShuffled;
        EXPECT_EQ(outcome.Problems(), "")
            << scenario.name << " under " << mode.name << " with seed " << seed
            << "; reproduce with COMPOSITEBUS_STRESS_SEED=" << seed
            << " build/default/tests/reliability_tests --gtest_filter='*StressModes*" << mode.name << "_"
            << scenario.name << "*'";
        // Without the low resources mode nothing fails: the scenario went
        // its whole way, as it does without stress.
        if (!stress.lowResources) {
            EXPECT_TRUE(outcome.loaded) << mode.name << " seed " << seed;
            EXPECT_EQ(outcome.startStatus, STATUS_SUCCESS) << mode.name << " seed " << seed;
            EXPECT_EQ(outcome.childrenStarted, 3u) << mode.name << " seed " << seed;
        }
    }
    // Each mode took part in the runs (summed over the seeds; one seed alone,
    // as a reproduction runs it, may end before a mode had its chance).
    if (Seeds().size() < 2) {
        return;
    }
    if (stress.deadlockDetection) {
        EXPECT_GT(acted.locksOrdered, 0u) << "no lock was taken under another";
    }
    if (stress.forcePending) {
        EXPECT_GT(acted.irpsHeld, 0u) << "no IRP was held";
    }
    if (stress.synchronizationFuzzing) {
        EXPECT_GT(acted.switches, 0u) << "no synchronisation point switched";
    }
    if (stress.lowResources) {
        EXPECT_GT(acted.allocationsFailed, 0u) << "no allocation failed";
    }
    if (stress.enhancedIo) {
        EXPECT_GT(acted.filtersInserted, 0u) << "no filter was inserted";
        EXPECT_GT(acted.relationsShuffled, 0u) << "no enumeration was shuffled";
    }
}

std::string NameOf(const ::testing::TestParamInfo<StressModes::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
           (std::get<2>(info.param) == simusb::Timing::Deferred ? "Deferred" : "Inline");
}

INSTANTIATE_TEST_SUITE_P(EveryMode, StressModes,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(Scenarios()),
                                            ::testing::Values(simusb::Timing::Synchronous, simusb::Timing::Deferred)),
                         NameOf);

}  // namespace
}  // namespace sweep
