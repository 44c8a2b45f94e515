// The verifier's record of findings, stopping at the first one, and the
// machine's life cycle.
#include "kernel_test.h"

#include <memory>

namespace {

using sim::test::KernelTest;

// The tests drive the simulator directly: sim::Report records a finding, sim::Findings shows the
// record without emptying it, and sim::TakeFindings removes what it returns, either the whole
// record or one rule's share. Each body therefore leaves the record empty, or checks that a reboot
// does. The life-cycle tests call Shutdown before Boot, because Boot on a running machine ends the
// process. The two death-test fixtures check such process ends, and one of them turns the first
// finding into an abort through MachineOptions.
class VerifierTest : public KernelTest {};

TEST_F(VerifierTest, FindingsKeepRuleObjectAndMessageInOrder)
{
    int object = 0;
    sim::Report(sim::rule::BadParameter, &object, "first");
    sim::Report(sim::rule::Hang, nullptr, "second");
    auto findings = sim::Findings();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].rule, sim::rule::BadParameter);
    EXPECT_EQ(findings[0].object, &object);
    EXPECT_EQ(findings[0].message, "first");
    EXPECT_EQ(findings[1].rule, sim::rule::Hang);
    // The second look must still see both entries. The take after it returns the same two, and
    // after that nothing is left.
    EXPECT_EQ(sim::Findings().size(), 2u) << "Findings only looks";
    EXPECT_EQ(sim::TakeFindings().size(), 2u);
    EXPECT_TRUE(sim::Findings().empty());
}

TEST_F(VerifierTest, TakingOneRuleLeavesTheOthers)
{
    sim::Report(sim::rule::BadParameter, nullptr, "a");
    sim::Report(sim::rule::Hang, nullptr, "b");
    sim::Report(sim::rule::BadParameter, nullptr, "c");
    auto taken = sim::TakeFindings(sim::rule::BadParameter);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].message, "a");
    EXPECT_EQ(taken[1].message, "c");
    // The unfiltered take proves that "b", reported between the two taken entries, was neither
    // removed nor duplicated.
    auto left = sim::TakeFindings();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rule, sim::rule::Hang);
}

TEST_F(VerifierTest, ReportsFromManyThreadsAreAllKept)
{
    constexpr int kThreads = 8;
    constexpr int kReports = 1000;
    {
        // The inner scope destroys the threads before the count below, which expects 8 * 1000 =
        // 8000 findings and so needs each report made by then.
        std::vector<std::unique_ptr<sim::Thread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<sim::Thread>([] {
                for (int i = 0; i < kReports; ++i) {
                    sim::Report(sim::rule::BadParameter, nullptr, "from a thread");
                }
            }));
        }
    }
    EXPECT_EQ(sim::TakeFindings(sim::rule::BadParameter).size(), size_t(kThreads * kReports));
}

TEST_F(VerifierTest, BootStartsAFreshMachine)
{
    KIRQL old;
    // The level is deliberately not lowered again, and the clock is moved, so that Boot has an
    // IRQL and a time to reset.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    sim::Advance(1234);
    sim::Report(sim::rule::BadParameter, nullptr, "from the old machine");
    sim::Shutdown();
    sim::TakeFindings();
    sim::Boot();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(sim::Now(), 0);
    EXPECT_TRUE(sim::Findings().empty());
}

TEST_F(VerifierTest, BootIgnoresFindingsOfAMachineNobodyCollected)
{
    sim::Report(sim::rule::BadParameter, nullptr, "never taken");
    sim::Shutdown();
    sim::Boot();
    EXPECT_TRUE(sim::Findings().empty());
}

using VerifierDeathTest = VerifierTest;

TEST_F(VerifierDeathTest, BootWhileAMachineRunsStopsWithAReason)
{
    // In the "threadsafe" style the child process runs the test from its start instead of
    // continuing from a fork, which matters in a program that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sim::Boot(), "already running");
}

class StopAtFirstFindingDeathTest : public KernelTest {
protected:
    sim::Options MachineOptions() const override
    {
        sim::Options options;
        options.stopAtFirstFinding = true;
        return options;
    }
};

TEST_F(StopAtFirstFindingDeathTest, FirstFindingAbortsWithRuleAndMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression: the brackets are escaped, and ".*" takes in
    // whatever stands between "pool block" and "already freed". The first free is legal, so the
    // abort must come from the second.
    EXPECT_DEATH(
        {
            void* block = ExAllocatePoolWithTag(NonPagedPool, 8, sim::MakeTag("Dead"));
            ExFreePoolWithTag(block, 0);
            ExFreePoolWithTag(block, 0);
        },
        "free-of-unallocated-memory \\[DV-Automatic\\]: ExFreePoolWithTag of pool block .* already freed");
}

}  // namespace
