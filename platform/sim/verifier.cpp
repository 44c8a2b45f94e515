// The verifier's record of findings.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim {
namespace {

struct FindingLog {
    std::mutex lock;
    std::vector<Finding> findings;
};

FindingLog& Log()
{
    static FindingLog* log = new FindingLog;  // never destroyed: threads may report at exit
    return *log;
}

}  // namespace

void Report(const char* rule, const void* object, const std::string& message)
{
    if (CurrentOptions().stopAtFirstFinding) {
        std::fprintf(stderr, "verifier: %s: %s\n", rule, message.c_str());
        std::fflush(stderr);
        std::abort();
    }
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.findings.push_back(Finding{rule, object, message});
}

std::vector<Finding> Findings()
{
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.findings;
}

std::vector<Finding> TakeFindings()
{
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    std::vector<Finding> taken;
    taken.swap(log.findings);
    return taken;
}

std::vector<Finding> TakeFindings(const char* rule)
{
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    std::vector<Finding> taken;
    std::vector<Finding> kept;
    for (Finding& finding : log.findings) {
        (finding.rule == rule ? taken : kept).push_back(std::move(finding));
    }
    log.findings.swap(kept);
    return taken;
}

namespace detail {

void BootVerifier()
{
    TakeFindings();
}

}  // namespace detail
}  // namespace sim

// A bug check stops a Windows machine at once; here the run ends the same
// way, with the finding and every one before it on stderr.
VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                        ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                        ULONG_PTR BugCheckParameter4)
{
    char text[160];
    std::snprintf(text, sizeof text, "KeBugCheckEx(0x%08X, 0x%lX, 0x%lX, 0x%lX, 0x%lX)",
                  unsigned(BugCheckCode), static_cast<unsigned long>(BugCheckParameter1),
                  static_cast<unsigned long>(BugCheckParameter2),
                  static_cast<unsigned long>(BugCheckParameter3),
                  static_cast<unsigned long>(BugCheckParameter4));
    sim::Report(sim::rule::BugCheck, nullptr, text);
    for (const sim::Finding& finding : sim::Findings()) {
        std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.message.c_str());
    }
    std::fprintf(stderr, "bug check: the machine stops\n");
    std::fflush(stderr);
    std::abort();
}
