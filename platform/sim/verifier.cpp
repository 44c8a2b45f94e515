// The verifier's record of findings.
#include "internal.h"
#include "simkernel/io.h"
#include "simkernel/pnp.h"
#include "simkernel/power.h"
#include "simkernel/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace sim {
namespace {

// Keeps the simulator's findings and advisories in one log for the whole process, guarded by a
// single mutex. A report that gives only a rule first has its documented name looked up, then
// joins the longer form of the call, which either ends the process or appends a finding. Readers
// get copies or take entries out, while advisories are kept apart and listed once per name and
// message. Booting empties the log, and a bug check records itself there, prints what the log
// holds and aborts.
struct FindingLog {
    std::mutex lock;
    std::vector<Finding> findings;
    std::vector<Advisory> advisories;
    std::set<std::pair<std::string, std::string>> advised;
};

// The documented rule of each of the simulator's rules when the report does
// not name one. Rules whose documented name depends on the routine (the IRQL
// rules, bad-parameter) are named where they are reported.
struct Documented {
    const char* rule;
    // May be empty, in which case KnownRules leaves it out and FindingText prints no brackets.
    const char* documented;
};
// Searched from the top and the first match wins, so a rule entered twice would only ever give its
// first documented name.
constexpr Documented kDocumented[] = {
    {rule::IrpCompletedTwice, "DoubleCompletion"},
    {rule::IrpCompletedWithPending, "CompleteRequestStatusCheck"},
    {rule::IrpCompletedWithCancelRoutine, "DV-0xC9-0x07"},
    {rule::IrpFreedWhileInUse, "DV-0xC9-0x20A"},
    {rule::CallWithSpinLockHeld, ""},
    {rule::CompleteWithSpinLockHeld, "SpinLockSafe"},
    {rule::PendingNotMarked, "MarkIrpPending2"},
    {rule::IrqlChangedByDispatch, "IrqlReturn"},
    {rule::IrqlChangedByCompletion, "DV-0xC9-0x05"},
    {rule::CallDepth, ""},
    {rule::WaitAtDispatch, "IrqlKeWaitForMutexObject"},
    {rule::PagedPoolAtDispatch, "IrqlExAllocatePool"},
    {rule::PagedCodeAtDispatch, "PagedCode"},
    {rule::SpinLockReleasedTwice, "SpinlockRelease"},
    {rule::SpinLockWrongIrql, "IrqlKeReleaseSpinLock"},
    {rule::SpinLockRecursion, "SpinLock"},
    {rule::MutexNotOwner, "DV-DeadlockDetection"},
    {rule::BadIrql, ""},
    {rule::FreeOfUnknownMemory, "DV-Automatic"},
    {rule::FreeTagMismatch, "DV-Automatic"},
    {rule::PoolLeak, "DV-PoolTracking"},
    {rule::IrpLeak, "DV-PoolTracking"},
    {rule::DeviceObjectLeak, "DV-PoolTracking"},
    {rule::HandleLeak, "DV-PoolTracking"},
    {rule::PowerIrpStartNext, ""},
    {rule::Hang, "DV-DeadlockDetection"},
    {rule::BadParameter, ""},
    {rule::BugCheck, ""},
    {rule::MarkedButNotPending, "MarkIrpPending"},
    {rule::ReturnedWithoutCompleting, "IrpProcessingComplete"},
    {rule::ReturnDiffersFromStatus, "DV-0xC9-0x224"},
    {rule::LowerReturnChanged, "LowerDriverReturn"},
    {rule::SuccessAfterLowerFailure, "CompleteRequestStatusCheck"},
    {rule::MustNotFail, "PnpRemove"},
    {rule::ForwardedAtBadIrql, "ForwardedAtBadIrql"},
    {rule::CallWithCancelRoutine, "DV-0xC9-0x203"},
    {rule::BuiltIrpOutlivesStack, "IoBuildDeviceControlWait"},
    {rule::SurpriseRemovalTeardown, "PnpSurpriseRemove"},
    {rule::ZeroSizeAllocation, "DV-Automatic"},
    {rule::PoolFreeIrql, "IrqlExFree1"},
    {rule::RequestedPowerIrpKept, "RequestedPowerIrp"},
    {rule::SystemWorkingNotPended, "MarkDevicePower"},
    {rule::SetPowerFailed, "PowerDownFail"},
    {rule::AllocationWhileSleeping, "PowerDownAllocate"},
    {rule::PassiveRoutineInSetPower, "PowerIrpDDIs"},
    {rule::DetachBeforeRemovePassedDown, "DeleteDevice"},
    {rule::MarkAndSignalInCompletion, "CompletionEventChecking"},
    {rule::BuiltIrpEventSetByDriver, "IoBuildDeviceIoControlSetEvent"},
    {rule::UntimedWaitForIrp, "IoAllocateIrpSignalEventInCompletionTimeout"},
    {rule::HandleOpenAtReturn, "ZwRegistryOpen"},
    {rule::CompletedByNonOwner, "CompleteRequest"},
    {rule::ReferenceHeldAtReturn, "DanglingDeviceObjectReference"},
    {rule::DeviceDeletedWhileAttached, "DV-0xC9-0x201"},
    {rule::IrpCompletedPastTop, "IoAllocateForward"},
    {rule::CancelSpinLockKept, "CancelSpinLock"},
    {rule::PassiveLevelOnly, "IrqlIoRtlZwPassive"},
    {rule::DeviceInitializing, "DV-0xC9-0x243"},
    {rule::BadPnpAnswer, ""},
    {rule::TargetRelation, "TargetRelationNeedsRef"},
    {rule::PowerFlags, "CheckDeviceObjectFlags"},
    {rule::RemovalNotHandled, "NsRemoveLockMnRemove"},
    {rule::MarkPowerDown, "MarkPowerDown"},
};

// The rules reported as advisories only.
constexpr const char* kAdvisoryRules[] = {"StartDeviceWait", "StartDeviceWait3",
                                          "UnSafeAllocatePool", "SafeStrings",
                                          "PagedCodeAtPowerTrans"};

// Documented names that only some reports give (by routine or by case).
constexpr const char* kNamedOnlyByReports[] = {
    "IrqlIoPassive1", "IrqlIoPassive3", "IrqlIoApcLte", "IrqlKeDispatchLte", "IrqlKeSetEvent",
    "IrqlExAllocatePool", "IrqlExFree3", "IrqlZwPassive", "IrqlKeApcLte1", "IrqlDispatch",
    "IoBuildSynchronousFsdRequestWait", "AddDevice", "PnpSameDeviceObject",
    "IoBuildDeviceControlNoFree", "IoBuildSynchronousFsdRequestNoFree", "NsRemoveLockMnSurpriseRemove",
    "NsRemoveLockQueryMnRemove", "ForwardedAtBadIrqlAllocate", "ForwardedAtBadIrqlFsdSync",
    "SpinLockDpc", "CancelSpinlockRelease", "DV-0xC9-0x22B", "DV-0xC9-0x22C", "DV-0xC9-0x23F",
    "MarkPower", "PowerUpFail", "IoAllocateComplete", "IoBuildDeviceControlWaitTimeout",
    "IoBuildSynchronousFsdRequestWaitTimeout"};

// The log is created on first use, which C++ does once even when several threads arrive together.
// Callers must take `lock` themselves before touching the lists.
FindingLog& Log()
{
    static FindingLog* log = new FindingLog;  // never destroyed: threads may report at exit
    return *log;
}

}  // namespace

std::string DocumentedRule(const std::string& rule)
{
    for (const Documented& entry : kDocumented) {
        // A std::string compared with a character pointer compares the text, so the rule need not
        // be the very constant used in the table.
        if (rule == entry.rule) {
            return entry.documented;
        }
    }
    // An unknown rule is no error: it gets an empty documented name and is still reported.
    return {};
}

std::vector<std::string> KnownRules()
{
    // The set removes repeats and sorts the result. "DV-PoolTracking", for example, stands beside
    // four rules in the table but is returned once.
    std::set<std::string> names;
    for (const Documented& entry : kDocumented) {
        names.insert(entry.rule);
        if (*entry.documented) {
            names.insert(entry.documented);
        }
    }
    for (const char* name : kNamedOnlyByReports) {
        names.insert(name);
    }
    for (const char* name : kAdvisoryRules) {
        names.insert(name);
    }
    return {names.begin(), names.end()};
}

std::string FindingText(const Finding& finding)
{
    std::string text = finding.rule;
    // Rule "A" documented as "B" gives "A [B]: message". With no documented name, or one equal to
    // the rule, it gives "A: message".
    if (!finding.documented.empty() && finding.documented != finding.rule) {
        text += " [" + finding.documented + "]";
    }
    return text + ": " + finding.message;
}

void Report(const char* rule, const void* object, const std::string& message)
{
    // The temporary string lives until the call returns, so the pointer from c_str() is good for
    // the whole of the longer Report but not beyond it.
    Report(rule, DocumentedRule(rule).c_str(), object, message);
}

void Advise(const char* documented, const std::string& message)
{
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    // emplace tells whether the pair is new. The set only filters repeats; the vector keeps the
    // advisories in the order they first came.
    if (log.advised.emplace(documented, message).second) {
        log.advisories.push_back(Advisory{documented, message});
    }
}

std::vector<Advisory> Advisories()
{
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.advisories;
}

void Report(const char* rule, const char* documented, const void* object,
            const std::string& message)
{
    // Decided before the lock is taken: in this mode the finding goes to stderr and the process
    // ends without logging it.
    if (CurrentOptions().stopAtFirstFinding) {
        std::fprintf(stderr, "verifier: %s\n",
                     FindingText(Finding{rule, object, message, documented}).c_str());
        // abort() need not flush stdio buffers, so the text is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.findings.push_back(Finding{rule, object, message, documented});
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
    // Swapping with an empty vector hands over the findings and empties the log in one step under
    // the lock, so a finding reported meanwhile lands in either this batch or the next.
    taken.swap(log.findings);
    return taken;
}

std::vector<Finding> TakeFindings(const char* rule)
{
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    // Splits the log into two lists, both in the original order. Only the findings of the given
    // rule leave; the others are swapped back.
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
    // Must come before the guard below: TakeFindings locks the same mutex, which is not recursive.
    TakeFindings();
    FindingLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.advisories.clear();
    // Without this, advice given before the boot would count as a repeat and be missing from the
    // new list.
    log.advised.clear();
}

}  // namespace detail
}  // namespace sim

// A bug check stops a Windows machine at once; here the run ends the same
// way, with the finding and every one before it on stderr.
VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                        ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                        ULONG_PTR BugCheckParameter4)
{
    // Large enough for the longest text: with four 16-digit parameters it is 104 characters and
    // the terminator.
    char text[160];
    std::snprintf(text, sizeof text, "KeBugCheckEx(0x%08X, 0x%lX, 0x%lX, 0x%lX, 0x%lX)",
                  unsigned(BugCheckCode), static_cast<unsigned long>(BugCheckParameter1),
                  static_cast<unsigned long>(BugCheckParameter2),
                  static_cast<unsigned long>(BugCheckParameter3),
                  static_cast<unsigned long>(BugCheckParameter4));
    // With stopAtFirstFinding set, this call already aborts. Otherwise it returns, and the loop
    // prints from a copy of the log that includes this finding.
    sim::Report(sim::rule::BugCheck, nullptr, text);
    for (const sim::Finding& finding : sim::Findings()) {
        std::fprintf(stderr, "verifier: %s\n", sim::FindingText(finding).c_str());
    }
    std::fprintf(stderr, "bug check: the machine stops\n");
    std::fflush(stderr);
    std::abort();
}
