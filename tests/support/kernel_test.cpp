#include "kernel_test.h"

namespace sim::test {

namespace {

void FailWith(const std::vector<sim::Finding>& findings)
{
    for (const sim::Finding& finding : findings) {
        ADD_FAILURE() << "verifier: " << sim::FindingText(finding);
    }
}

}  // namespace

void KernelTest::SetUp()
{
    sim::Options options = MachineOptions();
    // Every test's started PDOs are asked for their target relation, as
    // Windows asks, unless the test compares the requests sent.
    options.queryTargetRelations = QueryTargetRelations();
    sim::Boot(options);
}

void KernelTest::TearDown()
{
    sim::Shutdown();
    FailWith(sim::TakeFindings());
}

void KernelTest::ExpectFinding(const char* rule)
{
    if (sim::TakeFindings(rule).empty()) {
        ADD_FAILURE() << "expected a verifier finding '" << rule << "', there was none";
    }
}

void KernelTest::ExpectNoFindings()
{
    FailWith(sim::TakeFindings());
}

}  // namespace sim::test
