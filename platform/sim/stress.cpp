// Driver Verifier's stress modes (sim::Stress): the seeded draws, the
// lock-order graph, the synchronisation points, the random allocation
// failures, and the verifier's own pass-through filter with its shuffles and
// status tweaks. The hot paths of the kernel call in here only when a mode is
// on (StressOn).
#include "io_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace sim {

namespace {

struct ModeName {
    const char* name;
    bool Stress::*flag;
};
constexpr ModeName kModeNames[] = {
    {"deadlock", &Stress::deadlockDetection},     {"pending", &Stress::forcePending},
    {"fuzz", &Stress::synchronizationFuzzing},    {"lowres", &Stress::lowResources},
    {"enhanced", &Stress::enhancedIo},
};

}  // namespace

// Adds to the flags already set in `stress` and clears none; "all" sets each flag in the table. On
// an unknown name it fills `*error` and returns false, and the flags of the names before it stay
// set.
bool ParseStressModes(const std::string& text, Stress* stress, std::string* error)
{
    size_t start = 0;
    // The bound is <= so that the empty name after a trailing comma is looked at too: for "fuzz,"
    // the second round starts at 5, the text's size, finds "" and fails. An empty text fails the
    // same way.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const ModeName& mode : kModeNames) {
            if (name == mode.name || name == "all") {
                stress->*mode.flag = true;
                known = true;
            }
        }
        if (!known) {
            std::string names;
            for (const ModeName& mode : kModeNames) {
                names += std::string(mode.name) + ", ";
            }
            *error = "unknown stress mode \"" + name + "\": expected " + names + "or all";
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return true;
}

std::string StressModeNames(const Stress& stress)
{
    std::string names;
    for (const ModeName& mode : kModeNames) {
        if (stress.*mode.flag) {
            names += (names.empty() ? "" : ",") + std::string(mode.name);
        }
    }
    return names;
}

namespace detail {

std::atomic<unsigned> stressModes{0};

namespace {

std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

// ---------------------------------------------------------------------------
// Draws: one counter per stream, each draw a hash of the seed, the stream and
// the count, so that one mode's draws do not shift another's.
std::atomic<uint64_t> seed{1};
std::atomic<uint64_t> draws[5];

struct Activity {
    std::atomic<uint64_t> locksOrdered{0}, irpsHeld{0}, switches{0}, allocationsFailed{0}, filtersInserted{0},
        statusesTweaked{0}, relationsShuffled{0};
};
Activity activity;

void Count(std::atomic<uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Each step can be undone modulo 2^64 (an addition, an xor with the value's own shifted bits, a
// multiplication by an odd number), so different inputs give different outputs. Within one stream
// no two counts give the same 64-bit draw until the counter wraps.
uint64_t Mix(uint64_t value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// ---------------------------------------------------------------------------
// The lock-order graph: an edge a -> b for every b taken while a was held.
struct Graph {
    std::mutex lock;  // a leaf
    std::map<const void*, std::set<const void*>> after;
    // Has an entry for each lock recorded and not yet forgotten; ForgetLocksIn walks it to find
    // the locks in a range of memory.
    std::map<const void*, bool> isMutex;
    std::set<std::pair<const void*, const void*>> reported;
};

Graph& TheGraph()
{
    static auto* graph = new Graph;
    return *graph;
}

using HeldLock = StressHeldLock;

std::vector<HeldLock>& Held()
{
    thread_local std::vector<HeldLock> held;
    return held;
}

std::string LockText(Graph& graph, const void* lock)
{
    auto kind = graph.isMutex.find(lock);
    return (kind != graph.isMutex.end() && kind->second ? "mutex " : "spin lock ") + Hex(lock);
}

// A path from `from` to `to` in the graph, or empty. graph.lock held.
std::vector<const void*> PathLocked(Graph& graph, const void* from, const void* to)
{
    // Doubles as the set of visited nodes, so a cycle in the graph cannot keep the search going.
    // The start's null predecessor ends the walk back that builds the path.
    std::map<const void*, const void*> cameFrom;
    std::vector<const void*> frontier{from};
    cameFrom[from] = nullptr;
    while (!frontier.empty()) {
        const void* node = frontier.back();
        frontier.pop_back();
        if (node == to) {
            std::vector<const void*> path;
            for (const void* at = to; at != nullptr; at = cameFrom[at]) {
                path.push_back(at);
            }
            std::reverse(path.begin(), path.end());
            return path;
        }
        auto edges = graph.after.find(node);
        if (edges == graph.after.end()) {
            continue;
        }
        for (const void* next : edges->second) {
            if (cameFrom.emplace(next, node).second) {
                frontier.push_back(next);
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// The verifier's filter.
struct FilterExtension {
    PDEVICE_OBJECT lower;
    bool upper;  // above the function driver's device (checks its returns)
};

std::atomic<PDRIVER_OBJECT> filterDriver{nullptr};

// What the upper filter's completion routine saw, kept until both it and the
// dispatch routine are done with it.
struct Watch {
    // One owner is the dispatch routine, the other the completion routine, which may run on
    // another thread after the dispatch routine has returned.
    std::atomic<int> owners{2};
    std::atomic<bool> completed{false};
    NTSTATUS status = STATUS_PENDING;
};

void Release(Watch* watch)
{
    if (watch->owners.fetch_sub(1) == 1) {
        delete watch;
    }
}

// The PnP queries whose failed answers a driver only passes on.
bool TweakableQuery(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_QUERY_ID:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_INTERFACE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_CAPABILITIES:
        return true;
    default:
        return false;
    }
}

// IRQL <= DISPATCH_LEVEL. Below a driver's device: the IRP comes back to
// the filter's dispatch routine, which waits for it.
NTSTATUS NTAPI ReturnToFilter(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the IRP stays the filter's until PassQueryAndTweak completes
    // it again. The pending mark is not passed on, because that dispatch returns a final status.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL, as every PnP IRP comes. Passes the query down, waits for
// its answer and, at random, turns a failed answer into another failure,
// returning what it completes the IRP with.
NTSTATUS PassQueryAndTweak(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ReturnToFilter, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        NTSTATUS waited = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        (void)waited;  // without a time-out the wait only ends with the event
    }
    NTSTATUS status = irp->IoStatus.Status;
    // The draw comes last, so successes and answers with a nonzero Information use none up. About
    // half of the rest change, each to a different failure: STATUS_NOT_SUPPORTED becomes
    // STATUS_INVALID_DEVICE_REQUEST, any other STATUS_NOT_SUPPORTED.
    if (!NT_SUCCESS(status) && irp->IoStatus.Information == 0 && StressDraw(StressStream::EnhancedIo, 2)) {
        status = status == STATUS_NOT_SUPPORTED ? STATUS_INVALID_DEVICE_REQUEST : STATUS_NOT_SUPPORTED;
        irp->IoStatus.Status = status;
        Count(activity.statusesTweaked);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// IRQL <= DISPATCH_LEVEL. Above a driver's device: the status its
// completion left, for the comparison with what its dispatch returned.
NTSTATUS NTAPI WatchCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* watch = static_cast<Watch*>(context);
    // The filter returns the lower driver's STATUS_PENDING unchanged, so its own stack location
    // must carry the pending mark as well.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    watch->status = irp->IoStatus.Status;
    watch->completed.store(true, std::memory_order_release);
    Release(watch);
    return STATUS_SUCCESS;
}

// Passes everything down; leaves the stack on IRP_MN_REMOVE_DEVICE. Runs at
// the IRQL the IRP comes at.
NTSTATUS NTAPI FilterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<FilterExtension*>(device->DeviceExtension);
    // Copied out here, like the major and minor codes, because the IRP may be gone once it has
    // been passed down, and the extension goes with the device.
    PDEVICE_OBJECT lower = extension->lower;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = stack->MajorFunction;
    const UCHAR minor = stack->MinorFunction;
    const bool remove = major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE;
    if (major == IRP_MJ_POWER) {
        // Has to come before the IRP is passed on, while the filter's own stack location is still
        // the current one.
        PoStartNextPowerIrp(irp);
    }
    NTSTATUS status;
    if (extension->upper) {
        auto* watch = new Watch;
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WatchCompletion, watch, TRUE, TRUE, TRUE);
        status = major == IRP_MJ_POWER ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
        // Compares only a final status with a completion already seen; a pending IRP is left out.
        // A dispatch routine that completes with STATUS_UNSUCCESSFUL but returns STATUS_SUCCESS is
        // reported.
        if (status != STATUS_PENDING && watch->completed.load(std::memory_order_acquire) &&
            watch->status != status) {
            Report(rule::DispatchStatusDiffers, lower,
                   "the dispatch routine of " + Describe(lower) + " for " + MajorName(major) + "/" +
                       MinorName(major, minor) + " returned " + StatusName(status) + "; the IRP completed with " +
                       StatusName(watch->status));
        }
        Release(watch);
    } else if (major == IRP_MJ_PNP && TweakableQuery(minor)) {
        status = PassQueryAndTweak(lower, irp);
    } else {
        IoSkipCurrentIrpStackLocation(irp);
        status = major == IRP_MJ_POWER ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
    }
    // The removal goes down first. After the deletion neither `device` nor `extension` may be
    // used, which is why `lower` and `status` are locals.
    if (remove) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

PDRIVER_OBJECT FilterDriver()
{
    PDRIVER_OBJECT driver = filterDriver.load();
    if (driver == nullptr) {
        driver = CreateDriverObject(u"\\Driver\\VerifierFilter");
        for (PDRIVER_DISPATCH& entry : driver->MajorFunction) {
            entry = FilterDispatch;
        }
        filterDriver.store(driver);
    }
    return driver;
}

PDEVICE_OBJECT Attach(PDEVICE_OBJECT below, bool upper)
{
    PDRIVER_OBJECT driver = FilterDriver();
    DriverContext context(driver);
    PDEVICE_OBJECT filter = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), nullptr, below->DeviceType,
                                     below->Characteristics, FALSE, &filter);
    if (!NT_SUCCESS(status)) {
        return nullptr;  // the stack goes without this filter
    }
    // This attaches to the top of the stack, which need not be `below`, so the returned device is
    // the one to pass IRPs to.
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(filter, below);
    if (lower == nullptr) {
        IoDeleteDevice(filter);
        return nullptr;
    }
    auto* extension = static_cast<FilterExtension*>(filter->DeviceExtension);
    extension->lower = lower;
    extension->upper = upper;
    // The I/O manager looks at the top device's flags to choose how it passes buffers, so the
    // filter has to show the same ones as the device under it.
    filter->Flags |= lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    Count(activity.filtersInserted);
    return filter;
}

}  // namespace

// ---------------------------------------------------------------------------
void BootStress(const Options& options, bool boot)
{
    const Stress& stress = options.stress;
    unsigned modes = (stress.deadlockDetection ? kStressDeadlock : 0) |
                     (stress.forcePending ? kStressPending : 0) |
                     (stress.synchronizationFuzzing ? kStressFuzz : 0) |
                     (stress.lowResources ? kStressLowResources : 0) |
                     (stress.enhancedIo ? kStressEnhancedIo : 0);
    // With the counters zeroed as well, each stream starts over: the same seed gives the same
    // sequence of draws.
    seed.store(stress.seed);
    for (std::atomic<uint64_t>& count : draws) {
        count.store(0);
    }
    if (boot) {
        for (std::atomic<uint64_t>* counter :
             {&activity.locksOrdered, &activity.irpsHeld, &activity.switches, &activity.allocationsFailed,
              &activity.filtersInserted, &activity.statusesTweaked, &activity.relationsShuffled}) {
            counter->store(0);
        }
    }
    {
        Graph& graph = TheGraph();
        std::lock_guard<std::mutex> guard(graph.lock);
        graph.after.clear();
        graph.isMutex.clear();
        graph.reported.clear();
    }
    Held().clear();
    filterDriver.store(nullptr);  // the last machine's went with it
    // Stored last, so that the modes go on only after the seed, counters and graph are reset.
    stressModes.store(modes);
}

uint64_t StressRandom(StressStream stream)
{
    uint64_t count = draws[size_t(stream)].fetch_add(1, std::memory_order_relaxed);
    // The stream goes into the top byte before the inner Mix, which gives each stream its own
    // starting value; the outer Mix then spreads consecutive counts over all 64 bits.
    return Mix(Mix(seed.load(std::memory_order_relaxed) ^ (uint64_t(stream) << 56)) + count);
}

// True about once in `oneIn` draws. With 0 it is false and uses up no draw; with 1 it is true each
// time.
bool StressDraw(StressStream stream, unsigned oneIn)
{
    return oneIn != 0 && StressRandom(stream) % oneIn == 0;
}

// ---------------------------------------------------------------------------
void NoteLockAcquired(const void* lock, bool mutex)
{
    std::vector<HeldLock>& held = Held();
    for (HeldLock& entry : held) {
        if (entry.lock == lock) {
            entry.depth++;  // a mutex taken again by its owner: no new order
            return;
        }
    }
    std::vector<std::string> findings;
    if (!held.empty()) {
        Count(activity.locksOrdered);
    }
    {
        Graph& graph = TheGraph();
        std::lock_guard<std::mutex> guard(graph.lock);
        graph.isMutex[lock] = mutex;
        for (const HeldLock& entry : held) {
            std::set<const void*>& edges = graph.after[entry.lock];
            // A known edge was checked when it was added. A cycle closed later is found when its
            // own last edge is added.
            if (edges.count(lock) != 0) {
                continue;
            }
            std::vector<const void*> back = PathLocked(graph, lock, entry.lock);
            auto pair = std::minmax(lock, entry.lock, std::less<const void*>());
            if (!back.empty() && graph.reported.insert(pair).second) {
                std::string path;
                for (const void* step : back) {
                    path += (path.empty() ? "" : " before ") + LockText(graph, step);
                }
                findings.push_back(LockText(graph, lock) + " taken while holding " + LockText(graph, entry.lock) +
                                   "; another path took " + path);
            }
            edges.insert(lock);
        }
    }
    held.push_back(HeldLock{lock, mutex, 1});
    // Reported only after graph.lock is released, since that lock is a leaf and no other may be
    // taken under it.
    for (const std::string& message : findings) {
        Report(rule::LockOrderInversion, lock, message);
    }
}

// Locks may be released in any order, so the whole list is searched, newest first. A lock that is
// not in it is ignored.
void NoteLockReleased(const void* lock)
{
    std::vector<HeldLock>& held = Held();
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry) {
        if (entry->lock == lock) {
            if (--entry->depth == 0) {
                // base() of a reverse iterator points one past its element. With A, B held and
                // `entry` at B, entry.base() is the end, while next(entry).base() is B itself.
                held.erase(std::next(entry).base());
            }
            return;
        }
    }
}

size_t MutexesHeld()
{
    size_t count = 0;
    for (const HeldLock& entry : Held()) {
        count += entry.mutex ? 1 : 0;
    }
    return count;
}

// Puts this thread's held locks aside for the life of the object. Locks that deferred code then
// takes on the same thread get no edges from the locks of the code it interrupted.
StressDeferredLocks::StressDeferredLocks()
{
    if (!StressOn(kStressDeadlock) || Held().empty()) {
        return;
    }
    saved = new std::vector<HeldLock>;
    saved->swap(Held());
}

StressDeferredLocks::~StressDeferredLocks()
{
    if (saved == nullptr) {
        return;
    }
    // Puts the earlier list back; whatever the code in between left in its own list is dropped
    // with `saved`.
    Held().swap(*saved);
    delete saved;
}

void ReportMutexHeldAtReturn(PDEVICE_OBJECT device, PIRP irp, UCHAR major)
{
    Report(rule::MutexHeldAtDispatchReturn, irp,
           "the dispatch routine of " + Describe(device) + " for " + MajorName(major) +
               " returned holding a mutex it acquired");
}

// Drops the locks at addresses from `start` up to but not including `start + size`, with the edges
// from and to them. Otherwise a new lock at a reused address would inherit the old one's order.
void ForgetLocksIn(const void* start, size_t size)
{
    Graph& graph = TheGraph();
    const char* begin = static_cast<const char*>(start);
    std::lock_guard<std::mutex> guard(graph.lock);
    for (auto it = graph.isMutex.lower_bound(begin);
         it != graph.isMutex.end() && static_cast<const char*>(it->first) < begin + size;) {
        const void* lock = it->first;
        graph.after.erase(lock);
        for (auto& [from, edges] : graph.after) {
            edges.erase(lock);
        }
        it = graph.isMutex.erase(it);
    }
}

// ---------------------------------------------------------------------------
void StressSyncPoint()
{
    // Stops recursion, as deferred code run from here can reach another synchronisation point.
    // Checked before the draw, so nested points use none up.
    thread_local bool inside = false;
    if (inside) {
        return;
    }
    // One draw serves all the decisions: the low two bits let one point in four go on, bit 8 picks
    // yield or sleep, and the bits from 16 up give a sleep of 0 to 49 microseconds.
    uint64_t draw = StressRandom(StressStream::Fuzz);
    if (draw % 4 != 0) {
        return;
    }
    inside = true;
    Count(activity.switches);
    ThreadState& thread = CurrentThread();
    if (CurrentOptions().deterministic) {
        // Another processor's DPC runs now; one that would spin on a lock
        // this thread holds cannot run here.
        if (thread.spinLocksHeld == 0 && !thread.cancelSpinLockHeld) {
            StressDeferredLocks aside;
            (void)RunDeferred();  // whether any ran does not matter
        }
    } else if ((draw >> 8) % 2 == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds((draw >> 16) % 50));
    }
    inside = false;
}

bool StressFails(Fault fault)
{
    // Only the calls of drivers' code, as Driver Verifier fails only the
    // verified drivers' calls; the kernel and device models never fail.
    if (fault == Fault::AttachDevice || CurrentDriver() == nullptr) {
        return false;
    }
    // Drawn only after the exemptions above, so that exempt calls do not shift the drivers' draws.
    // A lowResourcesOneIn of 0 fails nothing.
    if (!StressDraw(StressStream::LowResources, CurrentOptions().stress.lowResourcesOneIn)) {
        return false;
    }
    Count(activity.allocationsFailed);
    return true;
}

void CountHeldIrp()
{
    Count(activity.irpsHeld);
}

// True for about half of the IRPs that one driver sends to another's device. Without a current
// driver, or to the sender's own device, it is false and no draw is made.
bool StressHolds(PDEVICE_OBJECT target)
{
    PDRIVER_OBJECT sender = CurrentDriver();
    return sender != nullptr && sender != target->DriverObject && StressDraw(StressStream::ForcePending, 2);
}

// ---------------------------------------------------------------------------
PDEVICE_OBJECT InsertStressFilter(PDEVICE_OBJECT below, bool upper)
{
    return Attach(below, upper);
}

// Removes only a filter that sits directly on the PDO with nothing attached above it, and
// otherwise does nothing. A filter that receives IRP_MN_REMOVE_DEVICE deletes itself in
// FilterDispatch.
void RemoveStressFilter(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT filter = pdo->AttachedDevice;
    if (filter == nullptr || filter->DriverObject != filterDriver.load() || filter->AttachedDevice != nullptr) {
        return;
    }
    DriverContext context(filter->DriverObject);
    IoDetachDevice(pdo);
    IoDeleteDevice(filter);
}

// A Fisher-Yates shuffle of the indexes. For a count of 3 it swaps order[2] with one of 0 to 2,
// then order[1] with 0 or 1, which takes two draws; counts of 0 and 1 take none. PassQueryAndTweak
// draws from the same stream, so each shifts the other's results.
std::vector<size_t> StressPermutation(size_t count)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    if (count > 1) {
        Count(activity.relationsShuffled);
    }
    for (size_t i = count; i > 1; --i) {
        std::swap(order[i - 1], order[StressRandom(StressStream::EnhancedIo) % i]);
    }
    return order;
}

}  // namespace detail

// Reads the counters one by one, so while other threads run the result is not a snapshot of one
// moment.
StressActivity StressActivityCounts()
{
    using detail::activity;
    StressActivity counts;
    counts.locksOrdered = activity.locksOrdered.load();
    counts.irpsHeld = activity.irpsHeld.load();
    counts.switches = activity.switches.load();
    counts.allocationsFailed = activity.allocationsFailed.load();
    counts.filtersInserted = activity.filtersInserted.load();
    counts.statusesTweaked = activity.statusesTweaked.load();
    counts.relationsShuffled = activity.relationsShuffled.load();
    return counts;
}

}  // namespace sim
