// IRPs: allocation, sending, completion, cancellation and the request
// builders, with the verifier's rules on each.
//
// The history of every IRP is kept in its record (io_internal.h), outside the
// IRP itself: a dispatch routine may return long after a lower driver
// completed the IRP and its originator freed it, and the checks made at that
// return must not read the IRP again. Sending and completing find the record
// through the IRP's address without a lock; each stack location's state is
// one atomic word, so that a dispatch returning on one thread and the
// completion passing on another settle the pending rule exactly.
#include "driver_stack.h"
#include "io_internal.h"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace sim::detail {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using IrpLock = std::lock_guard<std::mutex>;
using namespace location;

// IRPs freed while a driver still held them: their memory stays until
// Shutdown, since that driver will still touch it. Io().lock.
std::vector<IrpRecord*>& QuarantinedIrps()
{
    static auto* quarantined = new std::vector<IrpRecord*>;
    return *quarantined;
}

std::mutex& CancelSpinLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

thread_local bool callDepthReported = false;

class CallDepthGuard {
public:
    explicit CallDepthGuard(ThreadState& thread) : thread(thread) { ++thread.callDepth; }
    ~CallDepthGuard()
    {
        if (--thread.callDepth == 0) {
            callDepthReported = false;
        }
    }
    CallDepthGuard(const CallDepthGuard&) = delete;
    CallDepthGuard& operator=(const CallDepthGuard&) = delete;

private:
    ThreadState& thread;
};

PIO_STACK_LOCATION StackLocation(PIRP irp, int location);
std::atomic<uint32_t>& LocationWord(IrpRecord& record, int location);

// What the verifier follows of each dispatch routine running on this thread,
// innermost last, for the rules judged as it returns: what it was sent, what
// a call it made for the same IRP returned, whether it completed the IRP and
// with what status completion passed its location. Built in place by
// IofCallDriver, which writes the power fields only of a set-power: nothing
// reads them of another.
// Aligned to 64 bytes, its size: a frame's address is a shift of its index.
struct alignas(64) DispatchFrame {
    // Also the mark that a dispatch routine of this IRP is running, so that a
    // freed IRP's memory (and record) is not given to another IRP while this
    // frame may still judge its return: set before the routine gets the IRP,
    // so before anyone can free it, and cleared once the judgements are done.
    // AllocateFrame reads every thread's frames under the registry's lock
    // (DispatchRunningOn); the owner thread writes it without one.
    std::atomic<IrpRecord*> record;
    PDEVICE_OBJECT device;
    PDRIVER_OBJECT driver;  // the device's driver as the IRP reached it
    int location;
    uint32_t generation;
    UCHAR major;
    UCHAR minor;
    // The location came marked pending: a driver above marked it and then
    // skipped its own location, so a mark says nothing of this routine.
    bool premarked;
    bool forwarded;       // it sent the same IRP on
    bool completedHere;   // it called IoCompleteRequest at its own location
    // What that call returned; STATUS_PENDING until it returns, as a pended
    // return asks nothing of this routine's.
    NTSTATUS lowerReturn;
    // The status completion passed its location with on this thread;
    // STATUS_PENDING until then (completing with that is a finding of its own).
    NTSTATUS statusAtCompletion;
    // Set-power: the type and state asked for, read as numbers: a sender may
    // go outside the enumerations.
    ULONG powerType;
    ULONG powerState;
};
static_assert(sizeof(DispatchFrame) == 64, "one frame per 64 bytes");

// The frames live in plain thread-local storage, so that the send and
// completion paths reach them without the initialisation check a
// thread_local object costs on every access; an owner made on the first
// growth lists them in the registry and frees them with the thread.
struct FrameStorage {
    DispatchFrame* data;
    size_t size;
    // All of them read by DispatchRunningOn: past `size` a frame has no
    // record, but for one whose return is still being judged.
    size_t capacity;
};
__thread FrameStorage frameStorage;

struct DispatchRegistry {
    std::mutex lock;  // a leaf: taken under the arena's lock, never the other way round
    std::vector<FrameStorage*> threads;
};

DispatchRegistry& Registry()
{
    static auto* registry = new DispatchRegistry;  // threads may unregister at exit
    return *registry;
}

[[gnu::noinline]] void GrowFrames()
{
    struct Owner {
        Owner()
        {
            std::lock_guard<std::mutex> guard(Registry().lock);
            Registry().threads.push_back(&frameStorage);
        }
        ~Owner()
        {
            std::lock_guard<std::mutex> guard(Registry().lock);
            auto& threads = Registry().threads;
            threads.erase(std::find(threads.begin(), threads.end(), &frameStorage));
            delete[] frameStorage.data;
            frameStorage = FrameStorage{};
        }
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
    };
    thread_local Owner owner;
    size_t capacity = std::max<size_t>(16, frameStorage.capacity * 2);
    auto* grown = new DispatchFrame[capacity];
    for (size_t i = 0; i < capacity; ++i) {
        IrpRecord* record = nullptr;
        if (i < frameStorage.size) {
            const DispatchFrame& old = frameStorage.data[i];
            record = old.record.load(std::memory_order_relaxed);
            DispatchFrame& copy = grown[i];
            copy.device = old.device;
            copy.driver = old.driver;
            copy.location = old.location;
            copy.generation = old.generation;
            copy.major = old.major;
            copy.minor = old.minor;
            copy.premarked = old.premarked;
            copy.forwarded = old.forwarded;
            copy.completedHere = old.completedHere;
            copy.lowerReturn = old.lowerReturn;
            copy.statusAtCompletion = old.statusAtCompletion;
            copy.powerType = old.powerType;
            copy.powerState = old.powerState;
        }
        grown[i].record.store(record, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> guard(Registry().lock);
    delete[] frameStorage.data;
    frameStorage.data = grown;
    frameStorage.capacity = capacity;
}

// The calling thread's frames, innermost last, with the few operations of a
// vector the checks use.
struct Frames {
    bool empty() const { return frameStorage.size == 0; }
    size_t size() const { return frameStorage.size; }
    DispatchFrame& back() const { return frameStorage.data[frameStorage.size - 1]; }
    DispatchFrame& operator[](size_t i) const { return frameStorage.data[i]; }
    DispatchFrame* begin() const { return frameStorage.data; }
    DispatchFrame* end() const { return frameStorage.data + frameStorage.size; }
    std::reverse_iterator<DispatchFrame*> rbegin() const { return std::reverse_iterator<DispatchFrame*>(end()); }
    std::reverse_iterator<DispatchFrame*> rend() const { return std::reverse_iterator<DispatchFrame*>(begin()); }
    // A new innermost frame, its fields left for the caller to write.
    DispatchFrame& push() const
    {
        if (__builtin_expect(frameStorage.size == frameStorage.capacity, 0)) {
            GrowFrames();
        }
        return frameStorage.data[frameStorage.size++];
    }
    void pop_back() const { --frameStorage.size; }
};
constexpr Frames dispatchFrames{};

// How many entries builtIrps and takenResources hold together, read on the
// hot paths instead of the vectors themselves.
__thread size_t heldAcrossReturns = 0;
// Registry handles and device references taken by the dispatch routines on
// this thread, with the number of frames open when each was taken.
struct TakenResource {
    FrameResource kind;
    const void* object;
    size_t frames;
};
thread_local std::vector<TakenResource> takenResources;

// KeSetEvent calls on this thread, for the completion-routine rule.
thread_local unsigned eventsSetOnThread = 0;

// The events of built IRPs still outstanding, which only the I/O manager
// sets. `builtEventCount` lets KeSetEvent skip the lock while there is none.
std::mutex builtEventsLock;
std::vector<std::pair<PKEVENT, PIRP>>& BuiltEvents()
{
    static auto* events = new std::vector<std::pair<PKEVENT, PIRP>>;
    return *events;
}
std::atomic<size_t> builtEventCount{0};

void ForgetBuiltEvent(PIRP irp)
{
    if (builtEventCount.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(builtEventsLock);
    auto& events = BuiltEvents();
    auto found = std::find_if(events.begin(), events.end(),
                              [irp](const std::pair<PKEVENT, PIRP>& entry) { return entry.second == irp; });
    if (found != events.end()) {
        events.erase(found);
        builtEventCount.store(events.size(), std::memory_order_release);
    }
}

// IRPs built by the request builders on this thread, with the number of
// dispatch frames open when each was built: still outstanding when that
// frame returns, its status block and event go with the stack that held them.
struct BuiltIrp {
    IrpRecord* record;
    uint64_t serial;
    size_t frames;
};
thread_local std::vector<BuiltIrp> builtIrps;

void CountHeld()
{
    heldAcrossReturns = builtIrps.size() + takenResources.size();
}

// The frame of this thread for `record` at `location` in that generation, or null.
DispatchFrame* FrameAt(const IrpRecord* record, int location, uint32_t generation)
{
    for (auto frame = dispatchFrames.rbegin(); frame != dispatchFrames.rend(); ++frame) {
        if (frame->record == record && frame->location == location &&
            frame->generation == generation) {
            return &*frame;
        }
    }
    return nullptr;
}

// The state of a set-power as sent, read as the number it holds: a driver or
// test may send one outside the enumeration.
ULONG RawPowerState(const IO_STACK_LOCATION& stack)
{
    ULONG state;
    std::memcpy(&state, &stack.Parameters.Power.State, sizeof state);
    return state;
}

bool ExemptFromFailure(UCHAR minor)
{
    return minor == IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
           minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE;
}

// The majors an IRP may be sent with at DISPATCH_LEVEL.
bool SendableAtDispatch(UCHAR major)
{
    return major == IRP_MJ_POWER || major == IRP_MJ_READ || major == IRP_MJ_WRITE ||
           major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_INTERNAL_DEVICE_CONTROL;
}

[[gnu::cold, gnu::noinline]] void ReportSendState(PDEVICE_OBJECT device, PIRP irp,
                                                  const IrpRecord& record, UCHAR major,
                                                  KIRQL irql, bool cancelRoutine)
{
    if (cancelRoutine) {
        Report(rule::CallWithCancelRoutine, irp,
               "IoCallDriver of " + Describe(irp) + " to " + Describe(device) +
                   " with a cancel routine still set");
    }
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !SendableAtDispatch(major))) {
        bool forwarding = !dispatchFrames.empty() && dispatchFrames.back().record == &record;
        const char* documented = forwarding                                  ? "ForwardedAtBadIrql"
                                 : record.kind == IrpKind::Allocated         ? "ForwardedAtBadIrqlAllocate"
                                 : record.kind == IrpKind::SynchronousFsd    ? "ForwardedAtBadIrqlFsdSync"
                                                                             : "ForwardedAtBadIrql";
        Report(rule::ForwardedAtBadIrql, documented, irp,
               "IoCallDriver of " + MajorName(major) + " to " + Describe(device) + " at IRQL " +
                   std::to_string(irql));
    }
}

// Whether a dispatch routine that returns `status`, not STATUS_PENDING,
// breaks one of the rules JudgeReturn reports. `word` is its location's word
// as it returned.
inline bool ReturnBreaksARule(const DispatchFrame& frame, NTSTATUS status, uint32_t word)
{
    if (Generation(word) != frame.generation) {
        return false;  // a newer trip, or a lower driver dispatched at this location (skipped)
    }
    if (!(word & kCompleted)) {
        return true;
    }
    const bool marked = (word & kMarkedPending) && !frame.premarked;
    const bool unlike = frame.statusAtCompletion != status && frame.statusAtCompletion != STATUS_PENDING;
    const bool changed = !frame.completedHere && frame.lowerReturn != status &&
                         frame.lowerReturn != STATUS_PENDING;
    return marked || unlike || changed;
}

// Reports what ReturnBreaksARule found.
[[gnu::cold, gnu::noinline]] void JudgeReturn(const DispatchFrame& frame, PIRP irp, NTSTATUS status,
                                              uint32_t word)
{
    const bool held = !(word & kCompleted);
    const bool marked = !held && (word & kMarkedPending) && !frame.premarked;
    const bool unlike = !held && frame.statusAtCompletion != status &&
                        frame.statusAtCompletion != STATUS_PENDING;
    const bool changed = !held && !frame.completedHere &&
                         frame.lowerReturn != status && frame.lowerReturn != STATUS_PENDING;
    std::string who = "the dispatch routine of " + Describe(frame.device) + " for " +
                      MinorName(frame.major, frame.minor);
    if (held) {
        Report(rule::ReturnedWithoutCompleting, irp,
               who + " returned " + StatusName(status) +
                   " without completing the IRP or passing it down to a driver that did");
        return;
    }
    if (marked) {
        Report(rule::MarkedButNotPending, irp,
               who + " marked the IRP pending and returned " + StatusName(status) +
                   ", not STATUS_PENDING");
    }
    if (unlike) {
        Report(rule::ReturnDiffersFromStatus, irp,
               who + " returned " + StatusName(status) + "; the IRP was completed with " +
                   StatusName(frame.statusAtCompletion));
    }
    if (changed) {
        Report(rule::LowerReturnChanged, irp,
               who + " passed the IRP down, got " + StatusName(frame.lowerReturn) +
                   " and returned " + StatusName(status));
    }
}

// Whether `device` is a loaded driver's device attached above another: a
// function or filter driver's, not a PDO.
bool LoadedAbove(PDEVICE_OBJECT device)
{
    Lock guard(Io().lock);
    DeviceRecord* record = FindDevice(device);
    return record != nullptr && record->lower != nullptr && IsLoadedDriverDevice(device);
}

// A function driver pends a system set-power to S0 and finishes it once the
// stack below is back (MarkDevicePower, MarkPower).
[[gnu::noinline]] void JudgeSystemWorking(const DispatchFrame& frame, PIRP irp, NTSTATUS status)
{
    if (frame.powerType != ULONG(SystemPowerState) || frame.powerState != ULONG(PowerSystemWorking) ||
        status == STATUS_PENDING || !LoadedAbove(frame.device)) {
        return;
    }
    // Passed down at once (MarkPower) or finished here (MarkDevicePower).
    Report(rule::SystemWorkingNotPended, frame.forwarded ? "MarkPower" : "MarkDevicePower", irp,
           "the dispatch routine of " + Describe(frame.device) +
               " for a system set-power to S0 returned " + StatusName(status) +
               " instead of pending it");
}

// The built IRPs of the frame that is returning (`open` frames were open
// when they were built) that are still outstanding.
[[gnu::noinline]] void JudgeBuiltIrps(size_t open)
{
    for (size_t i = 0; i < builtIrps.size();) {
        BuiltIrp built = builtIrps[i];
        if (built.frames < open) {
            ++i;
            continue;
        }
        builtIrps.erase(builtIrps.begin() + std::ptrdiff_t(i));
        IrpRecord* live = FindIrp(built.record->irp);
        if (live == built.record && live->serial == built.serial) {
            CountHeld();
            Report(rule::BuiltIrpOutlivesStack,
                   live->kind == IrpKind::SynchronousFsd ? "IoBuildSynchronousFsdRequestWait"
                                                         : "IoBuildDeviceControlWait",
                   live->irp,
                   Describe(live->irp) +
                       " is still outstanding as the dispatch routine that built it returns; its "
                       "status block and event go with that routine's stack");
        }
    }
}

// What the frame that is returning (`open` frames were open when it ran)
// still holds of what it took.
[[gnu::noinline]] void JudgeTakenResources(size_t open, PDEVICE_OBJECT device)
{
    for (size_t i = 0; i < takenResources.size();) {
        TakenResource taken = takenResources[i];
        if (taken.frames < open) {
            ++i;
            continue;
        }
        takenResources.erase(takenResources.begin() + std::ptrdiff_t(i));
        if (taken.kind == FrameResource::RegistryHandle) {
            Report(rule::HandleOpenAtReturn, taken.object,
                   "the dispatch routine of " + Describe(device) +
                       " returned with a registry handle it opened still open");
        } else {
            Report(rule::ReferenceHeldAtReturn, taken.object,
                   "the dispatch routine of " + Describe(device) + " returned holding the reference "
                       "IoGetAttachedDeviceReference gave it on " + Describe(taken.object));
        }
    }
}

void NoteBuiltIrp(PIRP irp, PKEVENT event)
{
    if (event != nullptr) {
        std::lock_guard<std::mutex> guard(builtEventsLock);
        BuiltEvents().emplace_back(event, irp);
        builtEventCount.store(BuiltEvents().size(), std::memory_order_release);
    }
    if (dispatchFrames.empty()) {
        return;  // built outside a dispatch routine: nothing to judge it against
    }
    IrpRecord* record = FindIrp(irp);
    builtIrps.push_back(BuiltIrp{record, record->serial, dispatchFrames.size()});
    CountHeld();
}

// The machine's bound on nesting, taken from its options at Boot.
std::atomic<unsigned> callDepthLimit{64};

[[gnu::cold, gnu::noinline]] void ReportCallDepth(const char* routine, PIRP irp, unsigned limit)
{
    if (!callDepthReported) {
        callDepthReported = true;
        Report(rule::CallDepth, irp,
               std::string(routine) + " of " + Describe(irp) + " nested deeper than " +
                   std::to_string(limit) + " calls on one thread; the call is refused");
    }
}

// Whether one more level of nesting would pass the bound. The first refusal
// of an episode is reported; the refusals that follow as the recursion
// unwinds are not.
bool CallDepthExceeded(const ThreadState& thread, const char* routine, PIRP irp)
{
    unsigned limit = callDepthLimit.load(std::memory_order_relaxed);
    if (thread.callDepth < limit) {
        return false;
    }
    ReportCallDepth(routine, irp, limit);
    return true;
}

// Findings of the send and completion paths, kept out of line so that the
// paths themselves stay short.
[[gnu::cold, gnu::noinline]] void ReportHeldSpinLock(const char* rule, const char* routine, PIRP irp)
{
    Report(rule, irp, std::string(routine) + " of " + Describe(irp) + " while holding a spin lock");
}

[[gnu::cold, gnu::noinline]] NTSTATUS RefuseCall(PDEVICE_OBJECT device, PIRP irp, bool known)
{
    if (!known) {
        Report(rule::BadParameter, irp, "IoCallDriver with an unknown IRP or device object");
    } else if (IoGetNextIrpStackLocation(irp)->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION &&
               irp->CurrentLocation > 1) {
        Report(rule::BadParameter, irp,
               "IoCallDriver with major function " +
                   std::to_string(IoGetNextIrpStackLocation(irp)->MajorFunction));
    } else {
        Report(rule::BadParameter, irp,
               "IoCallDriver of " + Describe(irp) + " with no stack location left for " +
                   Describe(device));
    }
    return STATUS_INVALID_PARAMETER;
}

[[gnu::cold, gnu::noinline]] void ReportIrqlChanged(const char* rule, PIRP irp, const std::string& what,
                                                    KIRQL now, KIRQL before)
{
    Report(rule, irp,
           what + " returned at IRQL " + std::to_string(now) + ", called at " +
               std::to_string(before));
}

[[gnu::cold, gnu::noinline]] void ReportUnmarkedReturn(PDEVICE_OBJECT device, PIRP irp, UCHAR major)
{
    Report(rule::PendingNotMarked, irp,
           "the dispatch routine of " + Describe(device) + " for " + MajorName(major) +
               " returned STATUS_PENDING without IoMarkIrpPending");
}

[[gnu::cold, gnu::noinline]] void ReportUnmarkedCompletion(PDEVICE_OBJECT device, PIRP irp)
{
    Report(rule::PendingNotMarked, irp,
           "the dispatch routine of " + Describe(device) + " returned STATUS_PENDING for " +
               Describe(irp) + " without IoMarkIrpPending");
}

// Whether `device` is one of `driver`'s, from the I/O manager's record (the
// device object itself may be going away on another thread); a device no
// longer known counts as the caller's.
bool HeldBy(PDEVICE_OBJECT device, PDRIVER_OBJECT driver)
{
    // Most often a dispatch routine of that very device completes it.
    for (auto frame = dispatchFrames.rbegin(); frame != dispatchFrames.rend(); ++frame) {
        if (frame->device == device) {
            return frame->driver == driver;
        }
    }
    Lock guard(Io().lock);
    DeviceRecord* record = FindDevice(device);
    return record == nullptr || record->driver == driver;
}

// The rules on the status a driver completes an IRP with at its `location`.
[[gnu::noinline]] void JudgeCompleter(IrpRecord& record, PIRP irp, int location)
{
    uint32_t generation = Generation(LocationWord(record, location).load(std::memory_order_acquire));
    if (!dispatchFrames.empty()) {
        DispatchFrame& frame = dispatchFrames.back();
        if (frame.record == &record && frame.location == location && frame.generation == generation) {
            frame.completedHere = true;
        }
    }
    const IO_STACK_LOCATION* stack = StackLocation(irp, location);
    NTSTATUS status = irp->IoStatus.Status;
    // Driver code completes only what its own device holds.
    PDRIVER_OBJECT caller = CurrentDriver();
    if (caller != nullptr && stack->DeviceObject != nullptr && !HeldBy(stack->DeviceObject, caller)) {
        Report(rule::CompletedByNonOwner, irp,
               "IoCompleteRequest of " + Describe(irp) + ", which " + Describe(stack->DeviceObject) +
                   " holds, by code of another driver");
    }
    bool exempt = stack->MajorFunction == IRP_MJ_PNP && ExemptFromFailure(stack->MinorFunction);
    if (exempt && !NT_SUCCESS(status)) {
        Report(rule::MustNotFail, irp,
               Describe(stack->DeviceObject) + " completed " + Describe(irp) + " with " +
                   StatusName(status) + "; this request must not fail");
    }
    if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
        !NT_SUCCESS(status) && LoadedAbove(stack->DeviceObject)) {
        ULONG state = RawPowerState(*stack);
        ULONG type;
        std::memcpy(&type, &stack->Parameters.Power.Type, sizeof type);
        bool up = type == ULONG(SystemPowerState) ? state == ULONG(PowerSystemWorking)
                                                  : state == ULONG(PowerDeviceD0);
        Report(rule::SetPowerFailed, up ? "PowerUpFail" : "PowerDownFail", irp,
               Describe(stack->DeviceObject) + " failed " + Describe(irp) + " (powering " +
                   (up ? "up" : "down") + ") with " + StatusName(status));
    }
    // The lower driver's status as this driver's completion routine kept the IRP.
    if (status == STATUS_SUCCESS && !exempt && record.lowerStatusLocation == location &&
        record.lowerStatusGeneration == generation && !NT_SUCCESS(record.lowerStatus) &&
        !(stack->MajorFunction == IRP_MJ_PNP && record.lowerStatus == STATUS_NOT_SUPPORTED)) {
        Report(rule::SuccessAfterLowerFailure, irp,
               Describe(stack->DeviceObject) + " completed " + Describe(irp) +
                   " with STATUS_SUCCESS; the driver below failed it with " +
                   StatusName(record.lowerStatus));
    }
}

// The start-next rule, as completion reaches the top location of an IRP
// that went to a device as a power IRP.
[[gnu::noinline]] void JudgeStartNext(IrpRecord& record, PIRP irp)
{
    std::vector<std::string> findings;
    {
        IrpLock guard(record.lock);
        findings = CheckStartNextLocked(record);
    }
    for (const std::string& message : findings) {
        Report(rule::PowerIrpStartNext, irp, message);
    }
}

[[gnu::cold, gnu::noinline]] void ReportCompletedAgain(PIRP irp)
{
    Report(rule::IrpCompletedTwice, irp,
           Describe(irp) + " completed again; the second completion is ignored");
}

[[gnu::cold, gnu::noinline]] void ReportNotCompletable(PIRP irp, FrameState state)
{
    if (state == FrameState::Freed) {
        Report(rule::IrpCompletedTwice, irp,
               "IoCompleteRequest of an IRP that was already completed and freed");
    } else if (state == FrameState::Unknown) {
        Report(rule::BadParameter, irp, "IoCompleteRequest of something that is not an IRP");
    } else {
        Report(rule::BadParameter, irp,
               "IoCompleteRequest of " + Describe(irp) + " at stack location " +
                   std::to_string(irp->CurrentLocation) + ", outside the IRP");
    }
}

[[gnu::cold, gnu::noinline]] void ReportCompletionState(PIRP irp, bool pendingStatus,
                                                        bool cancelRoutine)
{
    if (pendingStatus) {
        Report(rule::IrpCompletedWithPending, irp,
               Describe(irp) + " completed with STATUS_PENDING as its status");
    }
    if (cancelRoutine) {
        Report(rule::IrpCompletedWithCancelRoutine, irp,
               Describe(irp) + " completed with its cancel routine still set");
    }
}

PIO_STACK_LOCATION StackLocation(PIRP irp, int location)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

void InitializeIrp(PIRP irp, USHORT size, CCHAR stackSize)
{
    irp->Type = kIoTypeIrp;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = CCHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackLocation(irp, stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
}

std::atomic<uint32_t>& LocationWord(IrpRecord& record, int location)
{
    return record.locations[size_t(location - 1)];
}

bool InUse(const IrpRecord& record)
{
    for (CCHAR i = 0; i < record.stackSize; ++i) {
        uint32_t word = record.locations[size_t(i)].load(std::memory_order_acquire);
        if ((word & kDispatched) && !(word & kCompleted)) {
            return true;
        }
    }
    return false;
}

bool AnyLocationCompleted(const IrpRecord& record)
{
    for (CCHAR i = 0; i < record.stackSize; ++i) {
        if (record.locations[size_t(i)].load(std::memory_order_acquire) & kCompleted) {
            return true;
        }
    }
    return false;
}

// A new trip: the first `count` words move to their next generation.
void ResetLocations(IrpRecord& record, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::atomic<uint32_t>& word = record.locations[i];
        word.store(NextGeneration(word.load(std::memory_order_relaxed)), std::memory_order_release);
    }
}

void ResetPower(IrpRecord& record)
{
    IrpLock guard(record.lock);
    record.powerDispatches.clear();
    record.powerMinor = 0xFF;
    record.power.store(false, std::memory_order_release);
}

// The list of live IRPs. Io().lock held.
void LinkLive(IrpRecord& record)
{
    IoState& io = Io();
    record.previousLive = io.lastLiveIrp;
    record.nextLive = nullptr;
    if (io.lastLiveIrp) {
        io.lastLiveIrp->nextLive = &record;
    } else {
        io.firstLiveIrp = &record;
    }
    io.lastLiveIrp = &record;
    ++io.liveIrps;
}

void UnlinkLive(IrpRecord& record)
{
    IoState& io = Io();
    (record.previousLive ? record.previousLive->nextLive : io.firstLiveIrp) = record.nextLive;
    (record.nextLive ? record.nextLive->previousLive : io.lastLiveIrp) = record.previousLive;
    record.previousLive = record.nextLive = nullptr;
    --io.liveIrps;
}

void FreeMdlChain(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    while (mdl) {
        PMDL next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
}

// Completion has gone past the top location: the end of the IRP's trip.
void FinishIrp(IrpRecord* record)
{
    PIRP irp = record->irp;
    switch (record->kind) {
    case IrpKind::Allocated: {
        record->finished.store(true, std::memory_order_release);
        // Never sent: its allocator completed it instead of freeing it.
        bool sent = false;
        for (CCHAR i = 0; i < record->stackSize; ++i) {
            sent = sent || (record->locations[size_t(i)].load(std::memory_order_acquire) & kDispatched);
        }
        Report(sim::rule::IrpCompletedPastTop, sent ? "IoAllocateForward" : "IoAllocateComplete", irp,
               Describe(irp) +
                   " completed past its top location: its allocator set no completion routine "
                   "that returns STATUS_MORE_PROCESSING_REQUIRED, so no one owns it now");
        return;
    }
    case IrpKind::SynchronousFsd:
    case IrpKind::DeviceControl: {
        IO_STATUS_BLOCK status = irp->IoStatus;
        if (record->copyOutOnCompletion && !NT_ERROR(status.Status) && record->systemBuffer &&
            record->userBuffer) {
            size_t bytes = std::min<size_t>(status.Information, record->userBufferLength);
            std::memcpy(record->userBuffer, record->systemBuffer, bytes);
        }
        PIO_STATUS_BLOCK iosb = irp->UserIosb;
        PKEVENT event = irp->UserEvent;
        ForgetBuiltEvent(irp);
        FreeMdlChain(irp);
        {
            Lock guard(Io().lock);
            if (record->systemBuffer) {
                SystemFree(record->systemBuffer);
                record->systemBuffer = nullptr;
            }
            ReleaseIrpLocked(*record);
        }
        // The IRP is gone before the waiter wakes, so that it sees nothing outstanding.
        if (iosb) {
            *iosb = status;
        }
        if (event) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        return;
    }
    case IrpKind::PowerRequest: {
        NotePowerRequestFinished(irp);
        if (record->powerCompletion) {
            DriverContext context(record->owner);
            CallDriverRoutine(record->powerCompletion, record->powerTarget, record->requestedMinor,
                              record->requestedState, record->powerContext, &irp->IoStatus);
        }
        Lock guard(Io().lock);
        ReleaseIrpLocked(*record);
        return;
    }
    }
}

// Force pending (below IofCompleteRequest).
uint64_t ArmForcedPending(IrpRecord& record, PDEVICE_OBJECT target, int location, uint32_t generation);

}  // namespace

void CompleteFrom(IrpRecord& completing, PIRP Irp, ThreadState& thread, bool first);

void NoteFrameResource(FrameResource kind, const void* object)
{
    if (!dispatchFrames.empty()) {
        takenResources.push_back(TakenResource{kind, object, dispatchFrames.size()});
        CountHeld();
    }
}

void ForgetFrameResource(FrameResource kind, const void* object)
{
    if (heldAcrossReturns == 0) {
        return;
    }
    for (auto taken = takenResources.rbegin(); taken != takenResources.rend(); ++taken) {
        if (taken->kind == kind && taken->object == object) {
            takenResources.erase(std::next(taken).base());
            CountHeld();
            return;
        }
    }
}

bool RemoveHeldUnsent(PDEVICE_OBJECT device)
{
    for (const DispatchFrame& frame : dispatchFrames) {
        if (frame.device == device && frame.major == IRP_MJ_PNP &&
            frame.minor == IRP_MN_REMOVE_DEVICE && !frame.forwarded) {
            Lock guard(Io().lock);
            return IsLoadedDriverDevice(device);
        }
    }
    return false;
}

bool InLoadedSystemSleepDispatch()
{
    for (const DispatchFrame& frame : dispatchFrames) {
        if (frame.major == IRP_MJ_POWER && frame.minor == IRP_MN_SET_POWER &&
            frame.powerType == ULONG(SystemPowerState) && frame.powerState > ULONG(PowerSystemWorking)) {
            Lock guard(Io().lock);
            if (IsLoadedDriverDevice(frame.device)) {
                return true;
            }
        }
    }
    return false;
}

void CheckPassiveRoutineOutsideSetPower(const char* routine)
{
    if (!dispatchFrames.empty() && InLoadedDispatch(IRP_MJ_POWER, IRP_MN_SET_POWER)) {
        Report(rule::PassiveRoutineInSetPower, nullptr,
               std::string(routine) + ", a PASSIVE_LEVEL-only routine, called while handling "
                                      "IRP_MN_SET_POWER");
    }
}

DeferredEventsAside::DeferredEventsAside() : saved(eventsSetOnThread) {}

DeferredEventsAside::~DeferredEventsAside()
{
    eventsSetOnThread = saved;
}

void NoteEventSet(PKEVENT event)
{
    ++eventsSetOnThread;
    if (builtEventCount.load(std::memory_order_acquire) == 0 || CurrentDriver() == nullptr) {
        return;
    }
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> guard(builtEventsLock);
        for (const auto& [built, owner] : BuiltEvents()) {
            if (built == event) {
                irp = owner;
            }
        }
    }
    if (irp != nullptr) {
        Report(rule::BuiltIrpEventSetByDriver, irp,
               "a driver set the event of " + Describe(irp) +
                   ", which the I/O manager sets as the request completes");
    }
}

void CheckUntimedWait(PKEVENT event)
{
    // The driver under test only: the client drivers above it wait so by design.
    PDRIVER_OBJECT driver = CurrentDriver();
    if (driver == nullptr || !RunningLoadedDriver()) {
        return;
    }
    // A wait after IoCancelIrp, for the IRP to come back, has no limit to give.
    auto cancelled = [](PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != FALSE; };
    PIRP irp = nullptr;
    const char* documented = nullptr;
    if (builtEventCount.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> guard(builtEventsLock);
        for (const auto& [built, owner] : BuiltEvents()) {
            const IrpRecord* record = built == event ? FindIrp(owner) : nullptr;
            if (record != nullptr && record->owner == driver && !cancelled(owner)) {
                irp = owner;
                documented = record->kind == IrpKind::SynchronousFsd ? "IoBuildSynchronousFsdRequestWaitTimeout"
                                                                     : "IoBuildDeviceControlWaitTimeout";
            }
        }
    }
    if (irp == nullptr) {
        // Only IRPs this thread allocated: their locations are read here
        // while their completion may be clearing them on another thread.
        const ThreadState* me = &CurrentThread();
        Lock guard(Io().lock);
        for (IrpRecord* record = Io().firstLiveIrp; record != nullptr && irp == nullptr;
             record = record->nextLive) {
            if (record->kind != IrpKind::Allocated || record->owner != driver ||
                record->allocatingThread != me || cancelled(record->irp)) {
                continue;
            }
            // The allocator's routine is at the highest location sent to; the
            // IRP is outstanding until completion passes it.
            for (int location = record->stackSize; location >= 1; --location) {
                uint32_t word = LocationWord(*record, location).load(std::memory_order_acquire);
                if (!(word & kDispatched)) {
                    continue;
                }
                PIO_STACK_LOCATION stack = StackLocation(record->irp, location);
                if (!(word & kCompleted) && stack->CompletionRoutine != nullptr &&
                    stack->Context == event) {
                    irp = record->irp;
                    documented = "IoAllocateIrpSignalEventInCompletionTimeout";
                }
                break;
            }
        }
    }
    if (irp != nullptr) {
        Report(rule::UntimedWaitForIrp, documented, irp,
               "the driver under test waits without a time-out for the event of " + Describe(irp) +
                   ", which is outstanding and not cancelled: a lower driver that never "
                   "completes it hangs the waiter");
    }
}

bool InLoadedDispatch(UCHAR major, int minor)
{
    for (const DispatchFrame& frame : dispatchFrames) {
        if (frame.major == major && (minor < 0 || frame.minor == UCHAR(minor))) {
            Lock guard(Io().lock);
            if (IsLoadedDriverDevice(frame.device)) {
                return true;
            }
        }
    }
    return false;
}

bool DispatchRunningOn(const IrpRecord* record)
{
    std::lock_guard<std::mutex> guard(Registry().lock);
    for (const FrameStorage* thread : Registry().threads) {
        for (size_t i = 0; i < thread->capacity; ++i) {
            if (thread->data[i].record.load(std::memory_order_relaxed) == record) {
                return true;
            }
        }
    }
    return false;
}

void BootIrps()
{
    callDepthLimit.store(CurrentOptions().maxCallDepth, std::memory_order_relaxed);
}

PIRP AllocateIrp(CCHAR stackSize, IrpKind kind)
{
    if (stackSize < 1) {
        Report(rule::BadParameter, nullptr,
               "IRP allocated with a stack size of " + std::to_string(stackSize));
        return nullptr;
    }
    if (ShouldFail(sim::Fault::AllocateIrp)) {
        return nullptr;
    }
    size_t size = sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(AllocateFrame(FrameKind::Irp, size));
    if (!irp) {
        return nullptr;  // the host's memory is exhausted
    }
    InitializeIrp(irp, USHORT(size), stackSize);

    // The memory may have held another IRP: its record starts over, but
    // its location words only move on, so that the older trip's frames
    // still running check nothing.
    IrpRecord* record = &FrameIrpRecord(irp);
    record->irp = irp;
    record->stackSize = stackSize;
    record->kind = kind;
    record->owner = CurrentDriver();
    record->allocatingThread = &CurrentThread();
    record->freed = false;
    record->quarantined = false;
    record->finished.store(false, std::memory_order_relaxed);
    record->serial = NextIrpSerial();
    ResetLocations(*record, record->locationCapacity);
    ResetPower(*record);
    record->userBuffer = nullptr;
    record->userBufferLength = 0;
    record->copyOutOnCompletion = false;
    record->systemBuffer = nullptr;
    record->powerTarget = nullptr;
    record->requestedMinor = 0;
    record->requestedState = POWER_STATE{};
    record->powerCompletion = nullptr;
    record->powerContext = nullptr;
    record->lowerStatusLocation = 0;
    Lock guard(Io().lock);
    LinkLive(*record);
    PublishFrame(irp);
    return irp;
}

void ReleaseIrpLocked(IrpRecord& record)
{
    record.freed = true;
    UnlinkLive(record);
    RetireFrame(record.irp);
}

void LeakCheckIrps()
{
    std::vector<PIRP> leaked;
    {
        Lock guard(Io().lock);
        for (IrpRecord* record = Io().firstLiveIrp; record; record = record->nextLive) {
            leaked.push_back(record->irp);
        }
    }
    for (PIRP irp : leaked) {
        Report(rule::IrpLeak, irp, Describe(irp) + " is still outstanding at shutdown");
    }
}

void ShutdownIrps()
{
    {
        std::lock_guard<std::mutex> events(builtEventsLock);
        BuiltEvents().clear();
        builtEventCount.store(0, std::memory_order_release);
    }
    Lock guard(Io().lock);
    while (IrpRecord* record = Io().firstLiveIrp) {
        if (record->systemBuffer) {
            SystemFree(record->systemBuffer);
            record->systemBuffer = nullptr;
        }
        record->freed = true;
        UnlinkLive(*record);
    }
    for (IrpRecord* record : QuarantinedIrps()) {
        if (record->systemBuffer) {
            SystemFree(record->systemBuffer);
            record->systemBuffer = nullptr;
        }
    }
    QuarantinedIrps().clear();
    // Every IRP address, live, freed or kept, is unknown from now on.
    ForgetFrames(FrameKind::Irp);
}

}  // namespace sim::detail

using namespace sim;
using namespace sim::detail;

namespace sim {

size_t OutstandingIrps()
{
    Lock guard(Io().lock);
    return Io().liveIrps;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Kernel routines.

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    return AllocateIrp(StackSize, IrpKind::Allocated);
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    Lock guard(Io().lock);
    FrameState state;
    IrpRecord* record = IrpRecordOf(Irp, &state);
    if (state != FrameState::Live) {
        bool freed = state == FrameState::Freed;
        Report(freed ? rule::IrpCompletedTwice : rule::FreeOfUnknownMemory, Irp,
               freed ? "IoFreeIrp of an IRP that is already freed"
                     : "IoFreeIrp of something that is not an IRP");
        return;
    }
    if (record->kind != IrpKind::Allocated) {
        Report(rule::BadParameter,
               record->kind == IrpKind::SynchronousFsd ? "IoBuildSynchronousFsdRequestNoFree"
                                                        : "IoBuildDeviceControlNoFree",
               Irp, "IoFreeIrp of " + Describe(Irp) + ", which the I/O manager built and frees itself");
    }
    if (InUse(*record)) {
        Report(rule::IrpFreedWhileInUse, Irp,
               Describe(Irp) + " freed while a driver that received it has not completed it");
        record->freed = true;
        record->quarantined = true;
        UnlinkLive(*record);
        KeepFrame(Irp);
        QuarantinedIrps().push_back(record);
        return;
    }
    if (record->systemBuffer) {
        SystemFree(record->systemBuffer);
        record->systemBuffer = nullptr;
    }
    ReleaseIrpLocked(*record);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IrpRecord* record = FindIrp(Irp);
    if (!record || record->kind != IrpKind::Allocated) {
        Report(rule::BadParameter, Irp, "IoReuseIrp of an IRP that IoAllocateIrp did not make");
        return;
    }
    if (InUse(*record)) {
        Report(rule::IrpFreedWhileInUse, Irp,
               Describe(Irp) + " reused while a driver that received it has not completed it");
        return;
    }
    USHORT size = Irp->Size;
    UCHAR allocationFlags = Irp->AllocationFlags;
    std::memset(Irp, 0, size);
    InitializeIrp(Irp, size, record->stackSize);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    ResetLocations(*record, size_t(record->stackSize));  // frames of the last trip check nothing
    if (record->power.load(std::memory_order_acquire)) {
        ResetPower(*record);
    }
    record->serial = NextIrpSerial();
    record->lowerStatusLocation = 0;
    record->finished.store(false, std::memory_order_release);
}

namespace {

// The send from the stack location on, once the call is known good. The
// plain instance is the common case: no stress mode that holds IRPs or
// watches mutexes, no trace hook and no power IRP, so that the code for
// those is left out of it.
template <bool Plain>
[[gnu::always_inline]] inline NTSTATUS Send(ThreadState& thread, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                            IrpRecord* record, UCHAR major, bool tracing)
{
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    int location = Irp->CurrentLocation;
    // The record outlives the IRP (io_internal.h), so the word may be read
    // after the dispatch routine returns whatever became of the IRP. Only
    // the driver holding the IRP dispatches it, so a store will do; a stale
    // frame's compare-exchange fails on the new generation.
    std::atomic<uint32_t>& word = LocationWord(*record, location);
    uint32_t dispatched = NextGeneration(word.load(std::memory_order_relaxed)) | kDispatched;
    word.store(dispatched, std::memory_order_release);
    uint32_t generation = Generation(dispatched);
    if (!Plain && major == IRP_MJ_POWER) {
        bool owesStartNext;
        {
            Lock guard(Io().lock);
            owesStartNext = IsLoadedDriverDevice(DeviceObject);
        }
        IrpLock guard(record->lock);
        record->power.store(true, std::memory_order_release);
        if (record->powerMinor == 0xFF) {
            record->powerMinor = stack->MinorFunction;
        }
        auto entry = std::find_if(record->powerDispatches.begin(), record->powerDispatches.end(),
                                  [&](const PowerDispatch& d) {
                                      return d.location == location && d.device == DeviceObject;
                                  });
        if (entry == record->powerDispatches.end()) {
            record->powerDispatches.push_back({location, DeviceObject, owesStartNext, 1, 0});
        } else {
            ++entry->dispatches;
        }
    }

    // A refused call leaves the IRP at the device's location, as if its
    // driver held it, so that completing it from there still works.
    if (CallDepthExceeded(thread, "IoCallDriver", Irp)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Kept for the trace after the IRP may be gone; only when tracing, so
    // that the return is traced only if the dispatch was.
    IO_STACK_LOCATION sent;
    if (!Plain && tracing) {
        sent = *stack;
    }
    CallDepthGuard depth(thread);
    if (!Plain && tracing) {
        EmitTrace(sim::TraceKind::Dispatch, DeviceObject, Irp, sent, STATUS_PENDING);
    }
    KIRQL irql = thread.irql;
    size_t parent = dispatchFrames.size();
    {
        DispatchFrame& frame = dispatchFrames.push();
        frame.record.store(record, std::memory_order_relaxed);
        frame.device = DeviceObject;
        frame.driver = DeviceObject->DriverObject;
        frame.location = location;
        frame.generation = generation;
        frame.major = major;
        frame.minor = stack->MinorFunction;
        frame.premarked = (stack->Control & SL_PENDING_RETURNED) != 0;
        frame.forwarded = false;
        frame.completedHere = false;
        frame.lowerReturn = STATUS_PENDING;
        frame.statusAtCompletion = STATUS_PENDING;
        if (!Plain && major == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER) {
            std::memcpy(&frame.powerType, &stack->Parameters.Power.Type, sizeof frame.powerType);
            frame.powerState = RawPowerState(*stack);
        }
    }
    NTSTATUS status;
    uint64_t held = 0;
    size_t mutexes = 0;
    if (!Plain && StressOn(kStressPending | kStressDeadlock)) {
        held = ArmForcedPending(*record, DeviceObject, location, generation);
        mutexes = StressOn(kStressDeadlock) ? MutexesHeld() : 0;
    }
    {
        DriverContext context(DeviceObject->DriverObject);
        status = CallDriverRoutine(DeviceObject->DriverObject->MajorFunction[major], DeviceObject, Irp);
    }
    // The modes change only at Boot and Shutdown, so the plain send has none.
    if (!Plain && StressOn(kStressDeadlock) && MutexesHeld() > mutexes) {
        ReportMutexHeldAtReturn(DeviceObject, Irp, major);
    }
    // Popped but read in place: nothing below pushes a frame, so the slot
    // keeps what the routine left in it.
    DispatchFrame& frame = dispatchFrames.back();
    dispatchFrames.pop_back();
    // The frame that sent this IRP on, if the sender is a dispatch routine of
    // it (what it holds does not change while the frames above it run).
    bool forwarding = false;
    if (parent > 0) {
        DispatchFrame& sender = dispatchFrames[parent - 1];
        if (sender.record.load(std::memory_order_relaxed) == record) {
            forwarding = true;
            sender.forwarded = true;
            sender.lowerReturn = status;
        }
    }
    if (__builtin_expect(heldAcrossReturns != 0, 0)) {
        JudgeBuiltIrps(parent + 1);
        JudgeTakenResources(parent + 1, DeviceObject);
        CountHeld();
    }
    if (thread.irql != irql) {
        ReportIrqlChanged(rule::IrqlChangedByDispatch, Irp,
                          "the dispatch routine of " + Describe(DeviceObject) + " for " +
                              MajorName(major),
                          thread.irql, irql);
        thread.irql = irql;  // so that one fault does not cascade through the run
    }
    if (!Plain && tracing && TraceEnabled()) {
        EmitTrace(sim::TraceKind::DispatchReturn, DeviceObject, Irp, sent, status);
    }
    if (!Plain && major == IRP_MJ_POWER && frame.minor == IRP_MN_SET_POWER) {
        JudgeSystemWorking(frame, Irp, status);
    }
    // A forced pend took the completion at this location: the lower driver
    // completed the IRP, its way up comes later.
    bool heldHere = !Plain && held != 0 && record->heldAt.load(std::memory_order_acquire) != held;
    if (status != STATUS_PENDING) {
        if (!heldHere) {
            uint32_t returned = word.load(std::memory_order_acquire);
            if (__builtin_expect(ReturnBreaksARule(frame, status, returned), 0)) {
                JudgeReturn(frame, Irp, status, returned);
            }
        }
    } else {
        // Either the completion has passed this location and is judged here,
        // or the mark lands before it passes and it judges.
        bool unmarked = false;
        uint32_t now = word.load(std::memory_order_acquire);
        while (Generation(now) == generation) {
            if (now & kCompleted) {
                unmarked = !(now & kMarkedPending);
                break;
            }
            if (word.compare_exchange_weak(now, now | kReturnedPending, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
                break;
            }
        }
        if (unmarked) {
            ReportUnmarkedReturn(DeviceObject, Irp, major);
        }
    }
    // Held on its way up: the sender sees a lower driver that pended it.
    if (!Plain && held != 0 && !record->heldAt.compare_exchange_strong(held, 0)) {
        if (forwarding) {
            dispatchFrames[parent - 1].lowerReturn = STATUS_PENDING;
        }
        status = STATUS_PENDING;
    }
    frame.record.store(nullptr, std::memory_order_relaxed);
    return status;
}

[[gnu::noinline]] NTSTATUS SendWatched(ThreadState& thread, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                       IrpRecord* record, UCHAR major)
{
    return Send<false>(thread, DeviceObject, Irp, record, major, TraceEnabled());
}

}  // namespace

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ThreadState& thread = CurrentThread();
    if (thread.spinLocksHeld > 0) {
        ReportHeldSpinLock(rule::CallWithSpinLockHeld, "IoCallDriver", Irp);
    }
    FrameState state;
    IrpRecord* record = IrpRecordOf(Irp, &state);  // never null when live
    if (state != FrameState::Live || !IsDeviceObject(DeviceObject)) {
        return RefuseCall(DeviceObject, Irp, false);
    }
    // One compare for 2 <= CurrentLocation <= stackSize + 1.
    if (unsigned(Irp->CurrentLocation - 2) >= unsigned(record->stackSize) ||
        IoGetNextIrpStackLocation(Irp)->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        return RefuseCall(DeviceObject, Irp, true);
    }
    UCHAR major = IoGetNextIrpStackLocation(Irp)->MajorFunction;
    {
        KIRQL irql = thread.irql;
        bool cancelRoutine = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr;
        if (__builtin_expect(cancelRoutine || (irql >= DISPATCH_LEVEL &&
                                               (irql > DISPATCH_LEVEL || !SendableAtDispatch(major))),
                             0)) {
            ReportSendState(DeviceObject, Irp, *record, major, irql, cancelRoutine);
        }
    }
    if (__builtin_expect(major == IRP_MJ_POWER || StressOn(kStressPending | kStressDeadlock) || TraceEnabled(),
                         0)) {
        return SendWatched(thread, DeviceObject, Irp, record, major);
    }
    return Send<true>(thread, DeviceObject, Irp, record, major, false);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    ThreadState& thread = CurrentThread();
    if (thread.spinLocksHeld > 0) {
        ReportHeldSpinLock(rule::CompleteWithSpinLockHeld, "IoCompleteRequest", Irp);
    }
    FrameState state;
    IrpRecord* record = IrpRecordOf(Irp, &state);
    if (state != FrameState::Live) {
        ReportNotCompletable(Irp, state);
        return;
    }
    const int top = record->stackSize;
    int current = Irp->CurrentLocation;
    if (current < 1 || current > top + 1) {
        ReportNotCompletable(Irp, state);
        return;
    }
    // Past the top, the IRP is back with its allocator once any completion
    // has been through it: completing it again is the same fault.
    bool completedBefore = current <= top
                               ? (LocationWord(*record, current).load(std::memory_order_acquire) &
                                  kCompleted) != 0
                               : AnyLocationCompleted(*record);
    if (record->finished.load(std::memory_order_acquire) || completedBefore) {
        ReportCompletedAgain(Irp);
        return;
    }
    // The cancel routine is read as the exchange in IoSetCancelRoutine writes it.
    bool pendingStatus = Irp->IoStatus.Status == STATUS_PENDING;
    bool cancelRoutine = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr;
    if (pendingStatus || cancelRoutine) {
        ReportCompletionState(Irp, pendingStatus, cancelRoutine);
    }
    if (current <= top) {
        JudgeCompleter(*record, Irp, current);
    }
    if (CallDepthExceeded(thread, "IoCompleteRequest", Irp)) {
        return;
    }
    CallDepthGuard depth(thread);
    CompleteFrom(*record, Irp, thread, true);
}

namespace sim::detail {
namespace {

// Force pending: holds the IRP for the sender of this dispatch, unless
// another hold is armed. Returns the hold's token, or 0.
uint64_t ArmForcedPending(IrpRecord& record, PDEVICE_OBJECT target, int location, uint32_t generation)
{
    if (!StressOn(kStressPending) || !StressHolds(target)) {
        return 0;
    }
    uint64_t token = uint64_t(generation) << 8 | uint64_t(location);
    uint64_t none = 0;
    return record.heldAt.compare_exchange_strong(none, token) ? token : 0;
}

}  // namespace

// Walks the completion up from the IRP's current location: each location's
// pending rule, its trace and its completion routine, until a routine takes
// the IRP back or completion passes the top.
void CompleteFrom(IrpRecord& completing, PIRP Irp, ThreadState& thread, bool first)
{
    IrpRecord* record = &completing;
    const int top = record->stackSize;
    while (Irp->CurrentLocation <= top) {
        int location = Irp->CurrentLocation;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        if (__builtin_expect(record->heldAt.load(std::memory_order_relaxed) != 0, 0)) {
            uint64_t token = uint64_t(Generation(LocationWord(*record, location).load())) << 8 | uint64_t(location);
            if (record->heldAt.compare_exchange_strong(token, 0)) {
                // As if the driver at this location had pended it: the rest
                // of the way up comes later, from deferred work.
                stack->Control |= SL_PENDING_RETURNED;
                CountHeldIrp();
                Defer([record, Irp] {
                    ThreadState& worker = CurrentThread();
                    CallDepthGuard depth(worker);
                    CompleteFrom(*record, Irp, worker, false);
                });
                return;
            }
        }
        bool pendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        bool unmarked = false;
        std::atomic<uint32_t>& word = LocationWord(*record, location);
        uint32_t now = word.load(std::memory_order_acquire);
        while (now & kDispatched) {
            if (first && (now & kCompleted)) {
                ReportCompletedAgain(Irp);  // another completion of this location got here first
                return;
            }
            uint32_t passed = (now | kCompleted) & ~kMarkedPending;
            if (pendingReturned) {
                passed |= kMarkedPending;
            }
            if (word.compare_exchange_weak(now, passed, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
                unmarked = (now & kReturnedPending) && !pendingReturned;
                break;
            }
        }
        first = false;
        if (unmarked) {
            ReportUnmarkedCompletion(stack->DeviceObject, Irp);
        }
        if (!dispatchFrames.empty()) {
            if (DispatchFrame* frame = FrameAt(record, location, Generation(now))) {
                frame->statusAtCompletion = Irp->IoStatus.Status;
            }
        }
        if (location == top && record->power.load(std::memory_order_acquire)) {
            JudgeStartNext(*record, Irp);
        }
        if (stack->DeviceObject && TraceEnabled()) {
            EmitTrace(sim::TraceKind::Completion, stack->DeviceObject, Irp, *stack,
                      Irp->IoStatus.Status);
        }

        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        IoSkipCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = pendingReturned;

        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
        if (!invoke) {
            if (pendingReturned && Irp->CurrentLocation <= top) {
                IoMarkIrpPending(Irp);
            }
            continue;
        }
        // The routine runs for the driver above, with that driver's device
        // object; the allocator's own routine at the top gets none.
        PDEVICE_OBJECT upper =
            Irp->CurrentLocation <= top ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        KIRQL irql = thread.irql;
        NTSTATUS result;
        // Kept before the routine runs: it may hand the IRP back to its
        // driver's dispatch routine (by an event) before it returns.
        if (Irp->CurrentLocation <= top) {
            record->lowerStatus = status;
            record->lowerStatusLocation = Irp->CurrentLocation;
            record->lowerStatusGeneration =
                Generation(LocationWord(*record, Irp->CurrentLocation).load(std::memory_order_acquire));
        }
        const bool markedBefore =
            Irp->CurrentLocation <= top &&
            (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0;
        unsigned signalled = eventsSetOnThread;
        {
            DriverContext driver(upper ? upper->DriverObject : record->owner);
            result = CallDriverRoutine(routine, upper, Irp, context);
        }
        // Only a routine that lets completion go on leaves the IRP to be read
        // here: one that took it back may have handed it to a waiter already.
        if (__builtin_expect(eventsSetOnThread != signalled, 0) &&
            result != STATUS_MORE_PROCESSING_REQUIRED && !markedBefore &&
            Irp->CurrentLocation <= top &&
            (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) != 0) {
            Report(rule::MarkAndSignalInCompletion, Irp,
                   "a completion routine of " + Describe(Irp) +
                       " both marked the IRP pending and set an event");
        }
        if (thread.irql != irql) {
            ReportIrqlChanged(rule::IrqlChangedByCompletion, Irp,
                              "a completion routine of " + Describe(Irp), thread.irql, irql);
            thread.irql = irql;
        }
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            return;  // the routine's driver owns the IRP again
        }
    }
    FinishIrp(record);
}

}  // namespace sim::detail

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    if (!FindIrp(Irp)) {
        Report(rule::BadParameter, Irp, "IoCancelIrp of something that is not a live IRP");
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Atomic for the host: drivers test the flag without the lock, after
    // their own exchange of the cancel routine.
    __atomic_store_n(&Irp->Cancel, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    {
        DriverContext driver(device ? device->DriverObject : nullptr);
        CallDriverRoutine(routine, device, Irp);
    }
    if (CurrentThread().cancelSpinLockHeld) {
        Report(sim::rule::CancelSpinLockKept, Irp,
               "a cancel routine returned without IoReleaseCancelSpinLock");
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    ThreadState& thread = CurrentThread();
    if (thread.cancelSpinLockHeld) {
        Report(rule::SpinLockRecursion, "CancelSpinlockRelease", nullptr,
               "IoAcquireCancelSpinLock while this thread holds the cancel spin lock");
        *Irql = thread.irql;
        return;
    }
    KIRQL previous = KfRaiseIrql(DISPATCH_LEVEL);
    CancelSpinLock().lock();
    thread.cancelSpinLockHeld = true;
    if (StressOn(kStressDeadlock)) {
        NoteLockAcquired(&CancelSpinLock(), false);
    }
    *Irql = previous;
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    ThreadState& thread = CurrentThread();
    if (!thread.cancelSpinLockHeld) {
        Report(rule::SpinLockReleasedTwice, "CancelSpinlockRelease", nullptr,
               "IoReleaseCancelSpinLock without holding the cancel spin lock");
        return;
    }
    thread.cancelSpinLockHeld = false;
    CancelSpinLock().unlock();
    if (StressOn(kStressDeadlock)) {
        NoteLockReleased(&CancelSpinLock());
    }
    KfLowerIrql(Irql);
}

// ---------------------------------------------------------------------------
// Request builders. Their IRPs belong to the I/O manager, which frees them when
// completion goes past the top, after filling the caller's status block and
// setting its event.

namespace {

bool KnownDevice(PDEVICE_OBJECT device, const char* routine)
{
    if (IsDeviceObject(device)) {
        return true;
    }
    Report(rule::BadParameter, device, std::string(routine) + " for an unknown device object");
    return false;
}

PVOID AllocateSystemBuffer(IrpRecord& record, ULONG length)
{
    record.systemBuffer = SystemAllocate(length, kTagSystemBuffer);
    std::memset(record.systemBuffer, 0, length);
    return record.systemBuffer;
}

bool AttachMdl(PIRP irp, PVOID buffer, ULONG length)
{
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (!mdl) {
        return false;
    }
    MmBuildMdlForNonPagedPool(mdl);
    return true;
}

// The synchronous builders wait on their caller's thread: APC_LEVEL at most.
void CheckBuilderIrql(const char* routine)
{
    KIRQL irql = CurrentThread().irql;
    if (irql > APC_LEVEL) {
        Report(rule::BadIrql, "IrqlIoPassive1", nullptr,
               std::string(routine) + " called at IRQL " + std::to_string(irql));
    }
}

void DiscardBuiltIrp(PIRP irp)
{
    ForgetBuiltEvent(irp);
    FreeMdlChain(irp);
    IrpRecord* record = FindIrp(irp);
    Lock guard(Io().lock);
    if (record->systemBuffer) {
        SystemFree(record->systemBuffer);
        record->systemBuffer = nullptr;
    }
    ReleaseIrpLocked(*record);
}

}  // namespace

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    switch (MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_PNP:
        break;
    default:
        Report(rule::BadParameter, DeviceObject,
               "IoBuildSynchronousFsdRequest for " + MajorName(UCHAR(MajorFunction)));
        return nullptr;
    }
    if (!KnownDevice(DeviceObject, "IoBuildSynchronousFsdRequest")) {
        return nullptr;
    }
    CheckBuilderIrql("IoBuildSynchronousFsdRequest");
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::SynchronousFsd);
    if (!irp) {
        return nullptr;
    }
    NoteBuiltIrp(irp, Event);
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = UCHAR(MajorFunction);
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) {
        return irp;
    }

    stack->Parameters.Read.Length = Length;  // Write has the same layout
    stack->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
        IrpRecord* record = FindIrp(irp);
        PVOID system = AllocateSystemBuffer(*record, Length);
        irp->AssociatedIrp.SystemBuffer = system;
        if (MajorFunction == IRP_MJ_WRITE) {
            if (Buffer && Length) {
                std::memcpy(system, Buffer, Length);
            }
        } else {
            record->userBuffer = Buffer;
            record->userBufferLength = Length;
            record->copyOutOnCompletion = true;
        }
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
        if (Length && !AttachMdl(irp, Buffer, Length)) {
            DiscardBuiltIrp(irp);
            return nullptr;
        }
    } else {
        irp->UserBuffer = Buffer;
    }
    return irp;
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock)
{
    if (!KnownDevice(DeviceObject, "IoBuildDeviceIoControlRequest")) {
        return nullptr;
    }
    CheckBuilderIrql("IoBuildDeviceIoControlRequest");
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::DeviceControl);
    if (!irp) {
        return nullptr;
    }
    NoteBuiltIrp(irp, Event);
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;

    switch (IoControlCode & 3) {
    case METHOD_BUFFERED: {
        ULONG length = std::max(InputBufferLength, OutputBufferLength);
        if (length == 0) {
            break;
        }
        IrpRecord* record = FindIrp(irp);
        PVOID system = AllocateSystemBuffer(*record, length);
        irp->AssociatedIrp.SystemBuffer = system;
        if (InputBuffer && InputBufferLength) {
            std::memcpy(system, InputBuffer, InputBufferLength);
        }
        if (OutputBuffer && OutputBufferLength) {
            record->userBuffer = OutputBuffer;
            record->userBufferLength = OutputBufferLength;
            record->copyOutOnCompletion = true;
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        if (InputBufferLength) {
            IrpRecord* record = FindIrp(irp);
            PVOID system = AllocateSystemBuffer(*record, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
            if (InputBuffer) {
                std::memcpy(system, InputBuffer, InputBufferLength);
            }
        }
        if (OutputBufferLength && !AttachMdl(irp, OutputBuffer, OutputBufferLength)) {
            DiscardBuiltIrp(irp);
            return nullptr;
        }
        break;
    }
    case METHOD_NEITHER:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}
