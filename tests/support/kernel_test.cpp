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
    sim::Boot(MachineOptions());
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
