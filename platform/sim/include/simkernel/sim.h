// The simulated kernel as tests, device models and the tool see it: one
// simulated machine per test, its verifier, pool accounting and fault
// injection, its clock, threads and deferred work, and the trace hook.
//
// Drivers never include this header: they see only kernel.h. Everything here
// is host C++ for the code that stands around a driver.
#pragma once

#include "kernel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------
// Driver Verifier's stress modes, all off by default. They change what a run
// does (which calls fail, when IRPs complete, which devices a stack holds), so
// runs whose output is compared keep them off. The random ones draw from
// `seed`: in deterministic mode the same seed repeats the run exactly.
struct Stress {
    // A lock-order graph over every spin lock and mutex taken: two locks taken
    // in both orders on any paths is a finding (lock-order-inversion), as is a
    // mutex still held when a dispatch routine returns.
    bool deadlockDetection = false;
    // An IRP a driver sends to another driver's device may be held as its
    // completion reaches the sender, and completed later from deferred work;
    // the sender's IoCallDriver then returns STATUS_PENDING.
    bool forcePending = false;
    // At every spin-lock release and IRQL lowering, at random: a yield or a
    // short real delay; in deterministic mode the queued deferred work runs
    // there (when the thread holds no spin lock), as another processor could.
    bool synchronizationFuzzing = false;
    // Pool allocations, IRP allocations and device creations of drivers'
    // code fail at random, one in `lowResourcesOneIn`, on top of any FailNth
    // (and, like it, only in loaded drivers under CountFaultsOnlyInLoadedDrivers).
    bool lowResources = false;
    unsigned lowResourcesOneIn = 50;
    // A pass-through filter below and above every function driver's device;
    // the new children of a bus relations answer queried and started in a
    // shuffled order (the tree keeps the reported one); failed answers of the PnP
    // queries that drivers pass on changed to another failure as they come
    // back up through the lower filter, and a dispatch routine that returns
    // other than the IRP's status is a finding.
    bool enhancedIo = false;
    uint64_t seed = 1;

    bool Any() const
    {
        return deadlockDetection || forcePending || synchronizationFuzzing || lowResources || enhancedIo;
    }
};
// What the stress modes did since the machine booted (kept after Shutdown,
// until the next Boot).
struct StressActivity {
    uint64_t locksOrdered = 0;     // acquisitions of a lock while another was held
    uint64_t irpsHeld = 0;         // completions held and resumed from deferred work
    uint64_t switches = 0;         // synchronisation points that yielded, slept or ran deferred work
    uint64_t allocationsFailed = 0;
    uint64_t filtersInserted = 0;
    uint64_t statusesTweaked = 0;
    uint64_t relationsShuffled = 0;  // enumerations of two or more new children started shuffled
};
StressActivity StressActivityCounts();

// "deadlock", "pending", "fuzz", "lowres", "enhanced", comma-separated, or
// "all": the modes set in *stress (the seed is left alone). False with a
// message in *error for an unknown name.
bool ParseStressModes(const std::string& text, Stress* stress, std::string* error);
// The names of the modes on, comma-separated ("" for none).
std::string StressModeNames(const Stress& stress);

// ---------------------------------------------------------------------------
// One simulated machine.
struct Options {
    // Waits with a time-out cost no real time: the clock jumps to the next
    // deadline whenever every simulated thread is blocked (see Thread).
    bool virtualClock = true;
    // One thread only: deferred work (Defer) runs in FIFO order on the thread
    // that blocks, so that a run repeats exactly.
    bool deterministic = false;
    // Abort the process at the first finding, with its message.
    bool stopAtFirstFinding = false;
    // Bound on the nesting of IoCallDriver and IoCompleteRequest on one thread.
    unsigned maxCallDepth = 64;
    // A wait that lasts this long in real time is reported as a hang and
    // abandoned (the wait returns STATUS_TIMEOUT to its caller), if the
    // process also had the processor that long meanwhile or nothing else in
    // it can run: a process starved of processors is not hung. 0: never.
    unsigned hangTimeoutMs = 20000;
    Stress stress;
    // Once a stack has started, the Plug and Play manager asks its PDO for
    // IRP_MN_QUERY_DEVICE_RELATIONS/TargetDeviceRelation and checks the
    // answer: the PDO itself, referenced once (TargetRelationNeedsRef). Off
    // by default, so that runs that compare the requests sent (the tool's
    // traces) see only the ones they always saw.
    bool queryTargetRelations = false;
};

// Starts a fresh machine: empty pool, no objects, empty registry, error log
// and findings, clock at zero, IRQL PASSIVE_LEVEL on the calling thread.
void Boot(const Options& options = {});
// Ends the machine: whatever is still allocated (pool, IRPs, device and driver
// objects, open registry handles) is reported as a finding, then forgotten.
void Shutdown();
const Options& CurrentOptions();

// ---------------------------------------------------------------------------
// Verifier findings.
namespace rule {
inline constexpr const char* IrpCompletedTwice = "irp-completed-twice";
inline constexpr const char* IrpCompletedWithPending = "irp-completed-with-status-pending";
inline constexpr const char* IrpCompletedWithCancelRoutine = "irp-completed-with-cancel-routine";
inline constexpr const char* IrpFreedWhileInUse = "irp-freed-while-in-use";
inline constexpr const char* CallWithSpinLockHeld = "call-driver-with-spin-lock-held";
inline constexpr const char* CompleteWithSpinLockHeld = "complete-request-with-spin-lock-held";
inline constexpr const char* PendingNotMarked = "pending-returned-without-mark";
inline constexpr const char* IrqlChangedByDispatch = "irql-changed-by-dispatch";
inline constexpr const char* IrqlChangedByCompletion = "irql-changed-by-completion-routine";
inline constexpr const char* CallDepth = "call-depth-exceeded";
inline constexpr const char* WaitAtDispatch = "wait-at-dispatch-level";
inline constexpr const char* PagedPoolAtDispatch = "paged-pool-at-dispatch-level";
inline constexpr const char* PagedCodeAtDispatch = "paged-code-at-dispatch-level";
inline constexpr const char* SpinLockReleasedTwice = "spin-lock-released-twice";
inline constexpr const char* SpinLockWrongIrql = "spin-lock-wrong-irql";
inline constexpr const char* SpinLockRecursion = "spin-lock-acquired-recursively";
inline constexpr const char* MutexNotOwner = "mutex-released-by-non-owner";
inline constexpr const char* BadIrql = "bad-irql-transition";
inline constexpr const char* FreeOfUnknownMemory = "free-of-unallocated-memory";
inline constexpr const char* FreeTagMismatch = "free-with-wrong-tag";
inline constexpr const char* PoolLeak = "pool-outstanding-at-unload";
inline constexpr const char* IrpLeak = "irp-outstanding-at-unload";
inline constexpr const char* DeviceObjectLeak = "device-object-outstanding-at-unload";
inline constexpr const char* HandleLeak = "registry-handle-outstanding-at-unload";
inline constexpr const char* PowerIrpStartNext = "power-irp-start-next-count";
inline constexpr const char* Hang = "hang";
inline constexpr const char* BadParameter = "bad-parameter";
// Stress modes (Options::stress).
inline constexpr const char* LockOrderInversion = "lock-order-inversion";
inline constexpr const char* MutexHeldAtDispatchReturn = "mutex-held-at-dispatch-return";
inline constexpr const char* DispatchStatusDiffers = "dispatch-status-differs-from-irp-status";
// The I/O manager's checks of a dispatch routine's return and of a send.
inline constexpr const char* MarkedButNotPending = "marked-pending-but-not-returned-pending";
inline constexpr const char* ReturnedWithoutCompleting = "returned-without-completing-or-passing-down";
inline constexpr const char* ReturnDiffersFromStatus = "returned-status-differs-from-io-status";
inline constexpr const char* LowerReturnChanged = "lower-driver-return-not-passed-up";
inline constexpr const char* SuccessAfterLowerFailure = "success-after-lower-failure";
inline constexpr const char* MustNotFail = "irp-that-must-not-fail-failed";
inline constexpr const char* ForwardedAtBadIrql = "irp-sent-at-bad-irql";
inline constexpr const char* CallWithCancelRoutine = "call-driver-with-cancel-routine";
inline constexpr const char* BuiltIrpOutlivesStack = "built-irp-outlives-its-stack-frame";
inline constexpr const char* SurpriseRemovalTeardown = "detach-or-delete-during-surprise-removal";
inline constexpr const char* ZeroSizeAllocation = "zero-size-allocation";
inline constexpr const char* PoolFreeIrql = "pool-freed-at-bad-irql";
inline constexpr const char* RequestedPowerIrpKept = "requested-power-irp-pointer-kept";
// The rules of the power paths of a driver under test (one from LoadDriver).
inline constexpr const char* SystemWorkingNotPended = "system-working-power-irp-not-pended";
inline constexpr const char* SetPowerFailed = "set-power-failed-by-function-driver";
inline constexpr const char* AllocationWhileSleeping = "allocation-while-handling-system-sleep";
inline constexpr const char* PassiveRoutineInSetPower = "passive-routine-while-handling-set-power";
inline constexpr const char* DetachBeforeRemovePassedDown = "detach-before-remove-passed-down";
inline constexpr const char* MarkAndSignalInCompletion = "completion-routine-marks-and-signals";
inline constexpr const char* BuiltIrpEventSetByDriver = "built-irp-event-set-by-driver";
// The driver under test waits without a time-out for an IRP of its own
// that is outstanding and not cancelled.
inline constexpr const char* UntimedWaitForIrp = "untimed-wait-for-outstanding-irp";
// Opened or referenced by a dispatch routine and still held as it returns.
// IoCompleteRequest by driver code of an IRP that another driver holds.
inline constexpr const char* CompletedByNonOwner = "irp-completed-by-a-driver-that-does-not-hold-it";
inline constexpr const char* HandleOpenAtReturn = "registry-handle-open-at-return";
inline constexpr const char* ReferenceHeldAtReturn = "device-reference-held-at-return";
// KeBugCheckEx: reported, then the run ends (the process aborts).
inline constexpr const char* BugCheck = "bug-check";
}  // namespace rule

struct Finding {
    std::string rule;      // one of sim::rule
    const void* object;    // the IRP, device object, lock or block concerned
    std::string message;   // readable, naming the object
    // The documented rule the finding breaks: a WDM DDI compliance rule's
    // name ("MarkIrpPending"), or a Driver Verifier check where no DDI rule
    // covers it ("DV-0xC9-0x224", "DV-PoolTracking"); empty for the
    // simulator's own rules that nothing documented matches.
    std::string documented;
};

// Records a finding (and aborts in stopAtFirstFinding mode). Used by the
// simulated kernel itself and by device models that check their callers.
// The documented rule is the one DocumentedRule gives for `rule`.
void Report(const char* rule, const void* object, const std::string& message);
// The same, naming the documented rule where it depends on the call (the
// IRQL rule of each routine).
void Report(const char* rule, const char* documented, const void* object,
            const std::string& message);
// The documented rule a finding of `rule` breaks when the report names none.
std::string DocumentedRule(const std::string& rule);
// Every name a finding may carry, the simulator's own and the documented
// ones the checks report, for the table of rules and its test.
std::vector<std::string> KnownRules();
// "rule [documented]: message", as tests and the tool print a finding.
std::string FindingText(const Finding& finding);

// Advisories: documented rules that this driver breaks by design or by its
// target (a start that waits, the pool allocator of its Windows version),
// recorded apart from the findings so that they never fail a run. Each is
// recorded once per rule and place. Boot forgets them.
struct Advisory {
    std::string documented;  // the rule, "StartDeviceWait"
    std::string message;
};
void Advise(const char* documented, const std::string& message);
std::vector<Advisory> Advisories();
std::vector<Finding> Findings();
// Returns the findings so far and forgets them (tests of the rules use it).
std::vector<Finding> TakeFindings();
// Returns the findings of one rule and forgets them; the others stay.
std::vector<Finding> TakeFindings(const char* rule);

// ---------------------------------------------------------------------------
// Pool.
constexpr ULONG MakeTag(const char (&text)[5])
{
    return ULONG(uint8_t(text[0])) | ULONG(uint8_t(text[1])) << 8 | ULONG(uint8_t(text[2])) << 16 |
           ULONG(uint8_t(text[3])) << 24;
}
std::string TagName(ULONG tag);  // "LbKn"

struct PoolBlock {
    const void* address;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
};
struct PoolTagStats {
    ULONG tag;
    POOL_TYPE type;
    uint64_t allocations;
    uint64_t frees;
    size_t outstandingBytes;
};
std::vector<PoolBlock> OutstandingPool();
size_t OutstandingPoolBytes();
std::vector<PoolTagStats> PoolStatistics();
// Readable report of what is outstanding, one line per block.
std::string PoolReport();

// ---------------------------------------------------------------------------
// Fault injection. Counts run from Boot.
enum class Fault { PoolAllocation, CreateDevice, AllocateIrp, AttachDevice };
// The nth call of that kind from now fails (1 = the next one).
void FailNth(Fault fault, uint64_t n);
// Every pool allocation with this tag fails until ClearFaults.
void FailEveryAllocationWithTag(ULONG tag);
void ClearFaults();
uint64_t CallCount(Fault fault);
// When on, only calls made while code of a driver loaded with LoadDriver runs
// (its entry, AddDevice, dispatch, completion and cancel routines, unload)
// are counted and may fail; the calls of test drivers, device models and the
// kernel's own managers neither count nor fail. Off after Boot.
void CountFaultsOnlyInLoadedDrivers(bool on);

// ---------------------------------------------------------------------------
// Clock, in 100 ns units since Boot (KeQuerySystemTime's unit).
int64_t Now();
// Moves a virtual clock forward, expiring every wait whose deadline passes.
void Advance(uint64_t milliseconds);

// A simulated kernel thread, running `body` at PASSIVE_LEVEL. The virtual
// clock only jumps when every simulated thread (these and the thread that
// booted the machine) is blocked in a kernel wait, so threads that take part
// in a test must be made this way.
class Thread {
public:
    explicit Thread(std::function<void()> body);
    ~Thread();  // joins
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void Join();

private:
    struct State;
    State* state;
};

// Runs `work` later at DISPATCH_LEVEL in an arbitrary context, as a DPC: on a
// worker thread, or (deterministic mode) on the next thread that blocks, in
// FIFO order.
void Defer(std::function<void()> work);
// Runs every deferred item queued so far on the calling thread; returns
// whether any ran. For deterministic tests that want completions now.
bool RunDeferred();
// Waits until no deferred work is queued or running.
void DrainDeferred();
// How many kernel waits are blocked (neither satisfied nor expired), counted
// after each has found that nothing lets the clock move: for tests that act
// once a thread is blocked, whatever the scheduling.
size_t BlockedWaits();

// ---------------------------------------------------------------------------
// Trace: every IRP as it reaches each device object, as that device's
// dispatch routine returns, and as its completion passes each stack location.
enum class TraceKind { Dispatch, DispatchReturn, Completion };
struct TraceEvent {
    TraceKind kind;
    PDEVICE_OBJECT device;
    PIRP irp;
    UCHAR majorFunction;
    UCHAR minorFunction;
    ULONG ioControlCode;  // for (internal) device control
    const URB* urb;       // for IOCTL_INTERNAL_USB_SUBMIT_URB, else null
    NTSTATUS status;      // returned (DispatchReturn) or IoStatus.Status (Completion)
    unsigned depth;       // nesting of IoCallDriver on this thread
    // The stack location as it was sent (Dispatch, DispatchReturn) or as the
    // completion passes it: valid during the hook's call only.
    const IO_STACK_LOCATION* stack;
    // The IRP's trip: a number that every allocation and every IoReuseIrp
    // takes anew from 1 after Boot, the same in every run of the same work
    // (0 for an IRP the kernel does not know).
    uint64_t irpSerial;
    int64_t time;  // the clock (Now) when the event happened
};
using TraceHook = std::function<void(const TraceEvent&)>;
void SetTraceHook(TraceHook hook);  // empty to remove

// ---------------------------------------------------------------------------
// A deterministic interleaving: `hook` runs on the releasing thread right
// after any spin lock is released (KeReleaseSpinLock or its DPC-level form),
// at the IRQL the release returned to, before the releasing code goes on. A
// test uses it to let another party act at exactly that point of a driver's
// code, as another processor could. The hook is not called again while it
// runs on that thread. Empty to remove; Boot and Shutdown remove it.
using SpinLockReleaseHook = std::function<void(PKSPIN_LOCK lock)>;
void SetSpinLockReleaseHook(SpinLockReleaseHook hook);

// The names findings and traces use: "STATUS_SUCCESS" (the hex value for a
// status without a name), "IRP_MJ_PNP", "IRP_MN_START_DEVICE".
namespace detail {
std::string StatusName(NTSTATUS status);
std::string MajorName(UCHAR major);
std::string MinorName(UCHAR major, UCHAR minor);
}  // namespace detail
inline std::string StatusName(NTSTATUS status) { return detail::StatusName(status); }
inline std::string MajorFunctionName(UCHAR major) { return detail::MajorName(major); }
inline std::string MinorFunctionName(UCHAR major, UCHAR minor)
{
    return detail::MinorName(major, minor);
}

// ---------------------------------------------------------------------------
// Drivers and objects.

// Creates a driver object (every MajorFunction entry failing with
// STATUS_INVALID_DEVICE_REQUEST), calls `entry` with a copy of the registry
// path, and returns the object. When the entry fails the object is deleted,
// null is returned and *status holds the failure.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const char16_t* registryPath,
                          NTSTATUS* status = nullptr);
// Calls DriverUnload, then reports what the driver left behind (pool, IRPs,
// device objects, registry handles) and deletes the driver object.
void UnloadDriver(PDRIVER_OBJECT driver);
// A driver object for code that is not loaded through an entry point: test
// drivers and the simulated hardware. Deleted at Shutdown.
PDRIVER_OBJECT CreateDriverObject(const char16_t* name);

size_t OutstandingIrps();
size_t LiveDeviceObjects(PDRIVER_OBJECT driver = nullptr);
// The device object that `device` is attached to (below it), or null.
PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device);
LONG ObjectReferences(PVOID object);

}  // namespace sim
