// GoogleTest fixture for everything that runs on the simulated kernel: a
// fresh machine per test, and every verifier finding (leaks at shutdown
// included) a failure of the test that caused it.
#pragma once

#include "simkernel/sim.h"

#include <gtest/gtest.h>

namespace sim::test {

class KernelTest : public ::testing::Test {
protected:
    // Override to boot with other options (deterministic mode, real clock).
    virtual sim::Options MachineOptions() const { return {}; }
    // Whether the machine's PnP manager checks each started PDO's target
    // relation (Options::queryTargetRelations); off for tests that compare
    // the requests a stack receives one by one.
    virtual bool QueryTargetRelations() const { return true; }

    void SetUp() override;
    void TearDown() override;

    // Consumes the findings of `rule` made so far and fails the test if
    // there was none. Findings of other rules stay and fail the test at
    // TearDown.
    void ExpectFinding(const char* rule);
    // Fails now (not only at TearDown) if there is any finding.
    void ExpectNoFindings();
};

}  // namespace sim::test

// Runs the statements, then expects that they made the verifier report `rule`.
#define EXPECT_FINDING(rule, ...) \
    do {                          \
        __VA_ARGS__;              \
        ExpectFinding(rule);      \
    } while (0)
