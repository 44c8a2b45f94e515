// What the modules of the simulated kernel share among themselves. Not for
// tests or device models: they use simkernel/*.h.
#pragma once

#include "simkernel/sim.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim::detail {

// ---------------------------------------------------------------------------
// Module life cycle. Boot (machine.cpp) calls every module's Boot* hook in
// this order; Shutdown calls the LeakCheck* hooks (which report what is still
// outstanding as findings), then the Shutdown* hooks in reverse order.
void BootVerifier();      // verifier.cpp
void BootPool();          // pool.cpp
void LeakCheckPool();
void ShutdownPool();      // after ShutdownDispatcher: host memory goes back last
void BootDispatcher();    // dispatcher.cpp: clock, waits, threads, deferred work
void ShutdownDispatcher();
void BootIo();            // io.cpp: driver and device objects, IRPs, MDLs, power
void LeakCheckIo();
void ShutdownIo();
void BootRegistry();      // registry.cpp, properties, error log, invalidations
void LeakCheckRegistry();
void ShutdownRegistry();
void BootPower();         // power_manager.cpp: the system power state and its records
void BootPnp();           // pnp_manager.cpp: the device tree, booted after the registry
void ShutdownPnp();       // first of all: stops its worker before the leak checks
// image_loader.cpp: ShutdownImages (declared below) unmaps what is still
// mapped, after ShutdownIo, when no driver object is left.

// ---------------------------------------------------------------------------
// Registry and the Plug and Play manager's records (registry.cpp,
// properties.cpp, errorlog.cpp).
// Registry handles open now, for the check at a driver's unload.
size_t OpenRegistryHandles();
// Whether the registry and device-property routines treat `device` as a PDO.
bool IsKnownPdo(PDEVICE_OBJECT device);
// IoDeleteDevice calls this: the device's keys and properties go with it.
void ForgetDeviceRegistry(PDEVICE_OBJECT device);
// The registry's neighbours, reset and checked from the registry's hooks.
void ResetProperties();
void ForgetDeviceProperties(PDEVICE_OBJECT device);
void ResetInvalidations();
// The Plug and Play manager's own view of IoInvalidateDeviceRelations, called
// before the test-facing hook (which tests replace freely) with the same
// arguments and on the same thread; empty to remove.
void SetManagerInvalidationHook(std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)> hook);
void ResetErrorLog();
void LeakCheckErrorLog();

// ---------------------------------------------------------------------------
// Per-thread state of the calling thread.
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;          // driver spin locks (not the cancel spin lock)
    bool cancelSpinLockHeld = false;
    unsigned callDepth = 0;         // nesting of IoCallDriver and IoCompleteRequest
    bool simulated = false;         // a sim::Thread, or the thread that booted
};
// Constant-initialised and trivially destroyed: reached without a call or
// a guard, as every IRQL and spin-lock routine does.
inline thread_local ThreadState currentThreadState;
inline ThreadState& CurrentThread()
{
    return currentThreadState;
}
// Forgets the spin locks the calling thread holds (a new machine, or the
// end of a deferred item that leaked one, which was reported).
void ForgetHeldSpinLocks();

// Readable names for findings and traces.
std::string Describe(const void* object);        // "IRP 0x... (IRP_MJ_PNP/IRP_MN_START_DEVICE)"
std::string StatusName(NTSTATUS status);          // "STATUS_SUCCESS" or "0xC0000001"
std::string MajorName(UCHAR major);
std::string MinorName(UCHAR major, UCHAR minor);
// Describe asks this first (io.cpp sets it for its IRPs and device objects);
// an empty result means "not one of mine". Null removes it.
using DescribeFunction = std::string (*)(const void* object);
void SetDescribeHook(DescribeFunction hook);
// "pool block 0x... (24 bytes, tag LbKn, NonPagedPool)", or empty when
// `address` is not the start of a live block.
std::string DescribePoolBlock(const void* address);
// The size of the live driver pool block that starts at `address` (as
// OutstandingPool would list it), or 0 when none does. One lookup, whatever
// is allocated.
size_t DriverPoolBlockSize(const void* address);

// ---------------------------------------------------------------------------
// Pool, as the I/O manager allocates its own objects (IRPs, device objects,
// MDLs): accounted under the given tag like any allocation, but never charged
// to a driver and not subject to pool fault injection.
void* SystemAllocate(size_t size, ULONG tag);
void SystemFree(void* block);
// The I/O manager's blocks still allocated (io.cpp decides what to report).
std::vector<PoolBlock> OutstandingSystemPool();

// LoadDriver, with the range of the driver's image in DriverStart and
// DriverSize (null and 0 for code linked into the process).
PDRIVER_OBJECT LoadDriverCode(PDRIVER_INITIALIZE entry, const char16_t* registryPath,
                              NTSTATUS* status, PVOID start, ULONG size);
// Unmaps the image at `start` of a driver that UnloadDriver has just
// unloaded, or whose entry failed, once nothing of the driver is left that
// could call into it; otherwise at Shutdown (image_loader.cpp). Nothing for
// linked drivers (start null). `driver` may already be freed.
void ReleaseDriverImage(PDRIVER_OBJECT driver, PVOID start);
void ShutdownImages();

// Whether the next call of this kind must fail (consumes one count).
bool ShouldFail(Fault fault);
// Which driver objects came from LoadDriver, for CountFaultsOnlyInLoadedDrivers.
void NoteLoadedDriver(PDRIVER_OBJECT driver, bool loaded);
// The driver whose code runs on this thread (io.cpp), or null.
PDRIVER_OBJECT CurrentDriver();
// Whether a dispatch routine of a loaded driver for `major` (and `minor`,
// unless negative) is running on the calling thread (irp.cpp).
bool InLoadedDispatch(UCHAR major, int minor);
// Whether one of a loaded driver for a system set-power to a sleeping
// state is (irp.cpp).
bool InLoadedSystemSleepDispatch();
// A passive-level-only routine is being called: a finding if a loaded
// driver is handling a set-power request on this thread (irp.cpp).
void CheckPassiveRoutineOutsideSetPower(const char* routine);
// Whether a loaded driver's dispatch of IRP_MN_REMOVE_DEVICE for `device`
// runs on this thread and has not sent the IRP on yet (irp.cpp).
bool RemoveHeldUnsent(PDEVICE_OBJECT device);
// What a dispatch routine on this thread takes and must give back before it
// returns: a registry handle it opened, a reference IoGetAttachedDeviceReference
// gave it (irp.cpp). Nothing outside a dispatch routine.
enum class FrameResource { RegistryHandle, DeviceReference };
void NoteFrameResource(FrameResource kind, const void* object);
void ForgetFrameResource(FrameResource kind, const void* object);
// KeSetEvent of `event` by the calling thread (irp.cpp): for the rules on
// completion routines and on the events of built IRPs.
void NoteEventSet(PKEVENT event);
// KeWaitForSingleObject without a time-out on `event` (irp.cpp): a finding
// if a loaded driver's code waits so for an uncancelled outstanding IRP of
// its own.
void CheckUntimedWait(PKEVENT event);
// Whether that driver came from LoadDriver (the driver under test, whose
// advisories are recorded), not a test driver or device model.
bool RunningLoadedDriver();

// ---------------------------------------------------------------------------
// Waiting. The dispatcher lock guards the state of every dispatcher object
// (events, mutexes) and the wait bookkeeping.
std::mutex& DispatcherLock();
// Every blocking wait of the simulated kernel goes through here so
// that the virtual clock, deterministic mode and the hang watchdog see it.
// `ready` is tested with DispatcherLock() held (the caller must not hold it); the wait ends when it returns
// true (result STATUS_SUCCESS) or the relative time-out (100 ns units,
// negative; null: none) expires (STATUS_TIMEOUT). A positive time-out is an
// absolute system time (KeQuerySystemTime); zero tests `ready` once.
// `ready` may also be tested on another thread on the waiter's behalf (so
// that a wake-up is settled when it happens, in FIFO order): whatever it
// takes (an event's signal, a mutex) it takes for the waiter, so it must not
// look at the calling thread. Once it returned true the wait succeeds.
NTSTATUS BlockUntil(const std::function<bool()>& ready, const LARGE_INTEGER* timeout,
                    const char* what, const void* object);
// Wakes every waiter so that it re-tests its condition. Call after changing
// state that a `ready` predicate reads.
void WakeWaiters();

// ---------------------------------------------------------------------------
// Stress modes (stress.cpp). The kernel's hot paths test StressOn, one relaxed
// load, and call in only when the mode is on.
constexpr unsigned kStressDeadlock = 1;
constexpr unsigned kStressPending = 2;
constexpr unsigned kStressFuzz = 4;
constexpr unsigned kStressLowResources = 8;
constexpr unsigned kStressEnhancedIo = 16;
extern std::atomic<unsigned> stressModes;
inline bool StressOn(unsigned mode)
{
    return __builtin_expect((stressModes.load(std::memory_order_relaxed) & mode) != 0, 0);
}
// First of Boot's hooks (boot true: the activity counts restart too); again
// at Shutdown with every mode off.
void BootStress(const Options& options, bool boot);
enum class StressStream { Fuzz, LowResources, ForcePending, EnhancedIo, Spare };
// The next seeded draw of a stream; whether it falls one in `oneIn`.
uint64_t StressRandom(StressStream stream);
bool StressDraw(StressStream stream, unsigned oneIn);
// Deadlock detection: a spin lock or mutex taken (not recursively for a spin
// lock) or given back by the calling thread; the mutexes it holds. Any IRQL;
// the graph's own lock is a leaf.
void NoteLockAcquired(const void* lock, bool mutex);
void NoteLockReleased(const void* lock);
size_t MutexesHeld();
// One lock a thread holds, for the lock-order graph.
struct StressHeldLock {
    const void* lock;
    bool mutex;
    unsigned depth;  // recursive acquisitions of a mutex
};
// Deferred work runs under none of the locks of the thread it borrows: this
// sets that thread's held locks aside for the scope (when the mode is on).
class StressDeferredLocks {
public:
    StressDeferredLocks();
    ~StressDeferredLocks();
    StressDeferredLocks(const StressDeferredLocks&) = delete;
    StressDeferredLocks& operator=(const StressDeferredLocks&) = delete;

private:
    std::vector<StressHeldLock>* saved = nullptr;
};
// Events that deferred work sets do not count for the completion routine it
// interrupted (the completion-routine rule counts KeSetEvent per thread).
class DeferredEventsAside {
public:
    DeferredEventsAside();
    ~DeferredEventsAside();
    DeferredEventsAside(const DeferredEventsAside&) = delete;
    DeferredEventsAside& operator=(const DeferredEventsAside&) = delete;

private:
    unsigned saved;
};
void ReportMutexHeldAtReturn(PDEVICE_OBJECT device, PIRP irp, UCHAR major);
// New memory at [start, start + size): the locks the graph knew there are gone.
void ForgetLocksIn(const void* start, size_t size);
// Synchronisation fuzzing, at a spin-lock release or an IRQL lowering, at
// the IRQL the caller returned to; runs deferred work only when the thread
// holds no spin lock.
void StressSyncPoint();
// Low resources: whether this counted call fails at random.
bool StressFails(Fault fault);
// Force pending: whether an IRP the running driver sends to `target` is held.
bool StressHolds(PDEVICE_OBJECT target);
void CountHeldIrp();
// Enhanced I/O verification, at PASSIVE_LEVEL: the verifier's filter attached over `below`
// (null when it could not be made); the one right over `pdo` removed again
// (after a failed AddDevice); the indexes 0 to count - 1 in a shuffled order.
PDEVICE_OBJECT InsertStressFilter(PDEVICE_OBJECT below, bool upper);
void RemoveStressFilter(PDEVICE_OBJECT pdo);
std::vector<size_t> StressPermutation(size_t count);
// The hang watchdog (watchdog.cpp) of one wait or spin. Once it has lasted
// `limitMs` of real time it is a hang if the process had the processor for
// `limitMs` meanwhile (something runs and the wait still does not end), or
// if no other thread of the process can run (they all wait for what will not
// come). Otherwise the process is starved of processors, not hung, and the
// watchdog looks again once the process could have run for the rest of the
// limit. `countCaller`: whether the calling thread's own processor time
// counts (a waiter that runs deferred work itself: yes; a spinner: no). Used
// by one thread; takes no lock.
class HangWatch {
public:
    HangWatch(unsigned limitMs, bool countCaller);  // 0: never a hang
    // When to call IsHang next (max() when never); before the limit too.
    std::chrono::steady_clock::time_point Due() const { return due; }
    // Whether it is a hang now; if so, `why` says how long it lasted ("lasted
    // ... ms of real time ..."). Cheap before Due().
    bool IsHang(std::string* why);

private:
    int64_t ProcessorTime() const;  // ns
    static bool OtherThreadCanRun();

    unsigned limitMs;
    bool countCaller;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
    bool measuring = false;  // processorAtStart is read
    int64_t processorAtStart = 0;
};

}  // namespace sim::detail
