// What the parts of the I/O manager (objects, IRPs, MDLs, power, trace) share.
// Every record here is host memory kept beside the kernel object it describes,
// so that the verifier can still look at an IRP's history after the driver
// has freed the IRP itself.
#pragma once

#include "internal.h"
#include "simkernel/io.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::detail {

// Object types in the Type field, as Windows numbers them.
constexpr SHORT kIoTypeDevice = 3;
constexpr SHORT kIoTypeDriver = 4;
constexpr SHORT kIoTypeIrp = 6;

// Tags of the I/O manager's own blocks.
constexpr ULONG kTagDriverObject = MakeTag("IoDr");
constexpr ULONG kTagMdl = MakeTag("Mdl ");
constexpr ULONG kTagSystemBuffer = MakeTag("IoSb");

struct DriverRecord {
    PDRIVER_OBJECT object = nullptr;
    bool loaded = false;    // through LoadDriver (it owes the power and leak rules)
    bool unloaded = false;  // UnloadDriver ran; the object stays while devices point at it
    LONG references = 0;
    std::u16string name;
    std::u16string serviceKey;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
};

struct DeviceRecord {
    PDEVICE_OBJECT object = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    bool deleted = false;            // IoDeleteDevice ran; memory waits for references
    LONG references = 0;
    std::u16string name;
    POWER_STATE devicePower{};
    POWER_STATE systemPower{};
};

enum class IrpKind { Allocated, SynchronousFsd, DeviceControl, PowerRequest };

// What the verifier knows of one stack location, in one word so that a
// dispatch returning on one thread and a completion passing on another settle
// it with one compare-exchange each. The generation counts dispatches, so that
// the frame of an older trip (or of the IRP this memory held before) checks
// nothing.
namespace location {
constexpr uint32_t kDispatched = 1;       // a driver received it (cleared only by reuse)
constexpr uint32_t kCompleted = 2;        // completion passed it since its last dispatch
constexpr uint32_t kReturnedPending = 4;  // its dispatch routine returned STATUS_PENDING
constexpr uint32_t kMarkedPending = 8;    // SL_PENDING_RETURNED as completion passed it
constexpr unsigned kGenerationShift = 4;
constexpr uint32_t Generation(uint32_t word) { return word >> kGenerationShift; }
// A fresh word of the next generation, with no flags.
constexpr uint32_t NextGeneration(uint32_t word)
{
    return (Generation(word) + 1) << kGenerationShift;
}
}  // namespace location

// One power IRP's dispatch to one device, for the start-next rule.
struct PowerDispatch {
    int location;
    PDEVICE_OBJECT device;
    bool owesStartNext;  // the device belongs to a loaded driver
    unsigned dispatches;
    unsigned startNexts;
};

// An IRP's record lives in the I/O manager's memory just in front of the IRP
// and outlives it: the memory is reused only for another IRP, after a time in
// quarantine, and the location words keep counting generations across reuse.
// So a dispatch routine that returns after its IRP was completed and freed
// still finds the record it started with, and checks nothing if it is stale.
//
// Fields set at allocation (irp, stackSize, kind, owner) and the builders'
// fields travel with the IRP: whoever holds the IRP reads and writes them.
struct IrpRecord {
    PIRP irp = nullptr;
    CCHAR stackSize = 0;
    IrpKind kind = IrpKind::Allocated;
    PDRIVER_OBJECT owner = nullptr;  // driver whose code allocated it, or null
    const ThreadState* allocatingThread = nullptr;  // for the untimed-wait check
    bool freed = false;        // Io().lock
    bool quarantined = false;  // freed while in use: memory kept until Shutdown. Io().lock
    std::atomic<bool> finished{false};  // completion went past the top
    // Force pending: the stack location (low byte) and its generation where
    // completion stops once, to go on from deferred work; 0 for none.
    std::atomic<uint64_t> heldAt{0};
    // The trip's number since Boot: every allocation and every reuse takes
    // the next, so that a trace names the IRP the same way in every run.
    uint64_t serial = 0;
    // Stack location k at index k-1; as many words as the memory has room for.
    std::atomic<uint32_t>* locations = nullptr;
    size_t locationCapacity = 0;
    // The live IRPs, in allocation order, for the leak checks. Io().lock.
    IrpRecord* previousLive = nullptr;
    IrpRecord* nextLive = nullptr;

    // Power bookkeeping. `lock` guards the fields below it; taken only for
    // power IRPs. Lock order: an IRP's lock before Io().lock.
    std::atomic<bool> power{false};  // a power dispatch is recorded since the last reuse
    std::mutex lock;
    std::vector<PowerDispatch> powerDispatches;
    UCHAR powerMinor = 0xFF;

    // The status completion brought up to the location `lowerStatusLocation`
    // (of generation `lowerStatusGeneration`) as a completion routine of
    // that location's driver was called: what the driver below it said.
    // Zero location: none this trip. Written by the completing thread before
    // the routine can hand the IRP back, read by the driver that then owns it.
    NTSTATUS lowerStatus = 0;
    int lowerStatusLocation = 0;
    uint32_t lowerStatusGeneration = 0;

    // Request builders.
    PVOID userBuffer = nullptr;
    ULONG userBufferLength = 0;
    bool copyOutOnCompletion = false;
    PVOID systemBuffer = nullptr;
    // PoRequestPowerIrp.
    PDEVICE_OBJECT powerTarget = nullptr;
    UCHAR requestedMinor = 0;
    POWER_STATE requestedState{};
    PREQUEST_POWER_COMPLETE powerCompletion = nullptr;
    PVOID powerContext = nullptr;
};

struct MdlRecord {
    PMDL mdl = nullptr;
    PDRIVER_OBJECT owner = nullptr;
};

struct IoState {
    // Guards every map and record below, the live list of IRPs and the fields
    // of the device and driver records. Recursive because reporting a finding
    // describes objects, which asks this module again on the same thread.
    // Never held while driver code, a trace hook or a completion function
    // runs. IoCallDriver and IoCompleteRequest do not take it, except for
    // power IRPs.
    std::recursive_mutex lock;
    std::unordered_map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> drivers;
    std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceRecord>> devices;
    IrpRecord* firstLiveIrp = nullptr;
    IrpRecord* lastLiveIrp = nullptr;
    size_t liveIrps = 0;
    std::unordered_map<PMDL, MdlRecord> mdls;
    std::vector<PowerStateCall> powerStateCalls;
    std::vector<PowerIrpRequest> powerIrpRequests;
};
IoState& Io();

// ---------------------------------------------------------------------------
// Memory of IRPs and device objects (io.cpp). Each object sits in a frame of
// host memory that the I/O manager never gives back, behind a seal that says
// what the frame holds. So any pointer can be looked up without a lock and
// without reading outside that memory: one that is not inside it is unknown,
// and one inside it counts only if the seal in front of it names it.
enum class FrameKind : uint8_t { Irp, Device };
enum class FrameState : uint8_t { Unknown, Live, Freed };

namespace frames {

constexpr size_t kRegionBytes = size_t(64) << 20;
constexpr size_t kMaxRegions = 32;
constexpr size_t kAlignment = 16;
constexpr uintptr_t kLiveSeal = uintptr_t(0x6C1A5EA1u);
constexpr uintptr_t kFreedSeal = uintptr_t(0x0F5EED0Du);

struct Frame {
    // The object's address mixed with its kind and state; zero when the
    // frame holds nothing. Written under the arena's lock, read without.
    std::atomic<uintptr_t> seal{0};
    FrameKind kind = FrameKind::Irp;
    uint8_t sizeClass = 0;
    Frame* nextFree = nullptr;
    Frame* previousUsed = nullptr;  // every frame in use: live, kept or in quarantine
    Frame* nextUsed = nullptr;
    size_t capacity = 0;  // bytes for the object
    DeviceRecord* device = nullptr;  // Io().lock
    IrpRecord irp;                   // used by IRP frames
};

constexpr size_t kHeaderBytes = (sizeof(Frame) + kAlignment - 1) / kAlignment * kAlignment;

// The regions frames are cut from, published once each and never moved.
extern std::atomic<char*> regions[kMaxRegions];
extern std::atomic<size_t> regionCount;

constexpr uintptr_t KindBits(FrameKind kind)
{
    return kind == FrameKind::Irp ? 0x1111u : 0x2222u;
}

constexpr uintptr_t SealOf(uintptr_t object, FrameKind kind, bool live)
{
    return object ^ (live ? kLiveSeal : kFreedSeal) ^ KindBits(kind);
}

inline Frame* FrameBefore(const void* object)
{
    return reinterpret_cast<Frame*>(const_cast<char*>(static_cast<const char*>(object)) -
                                    kHeaderBytes);
}

// Whether a header at `header` lies inside a region other than the first.
bool InsideLaterRegion(uintptr_t header);

// The frame whose seal names `object` as one of `kind`, or null. Reads only
// inside the regions.
inline Frame* SealedFrame(const void* object, FrameKind kind, FrameState* state)
{
    *state = FrameState::Unknown;
    uintptr_t address = reinterpret_cast<uintptr_t>(object);
    // Wraps for an address below the header's size, which then fits nowhere.
    uintptr_t header = address - kHeaderBytes;
    if (__builtin_expect(address % kAlignment != 0, 0)) {
        return nullptr;
    }
    // Before the first region exists its base is null, which must not make
    // the low addresses look inside.
    uintptr_t first = reinterpret_cast<uintptr_t>(regions[0].load(std::memory_order_acquire));
    if (__builtin_expect(header - first >= kRegionBytes - kHeaderBytes || first == 0, 0) &&
        !InsideLaterRegion(header)) {
        return nullptr;
    }
    Frame* frame = reinterpret_cast<Frame*>(header);
    uintptr_t mark = frame->seal.load(std::memory_order_acquire) ^ address;
    if (__builtin_expect(mark == (kLiveSeal ^ KindBits(kind)), 1)) {
        *state = FrameState::Live;
    } else if (mark == (kFreedSeal ^ KindBits(kind))) {
        *state = FrameState::Freed;
    } else {
        return nullptr;
    }
    return frame;
}

}  // namespace frames

// A frame of `bytes` for an object of `kind`, zeroed, not yet sealed as live.
// Null if the I/O manager's memory is exhausted. Frames are reused only for
// objects of the same kind.
void* AllocateFrame(FrameKind kind, size_t bytes);
// Seals a frame from AllocateFrame as live, once its object and record are
// ready to be looked up.
void PublishFrame(void* object);
// Seals the frame as freed, fills the object with junk and puts the frame in
// quarantine before it can be reused.
void RetireFrame(void* object);
// Keeps the frame from reuse until ForgetFrames, the memory as its driver
// left it; lookups no longer know the object.
void KeepFrame(void* object);
// At Shutdown: every frame of `kind` becomes unknown and free for reuse,
// including those kept. Nothing may be live any more.
void ForgetFrames(FrameKind kind);

// What `object` is: a live or freed object of `kind` at exactly that address,
// or unknown. Lock-free.
inline FrameState FrameStateOf(const void* object, FrameKind kind)
{
    FrameState state;
    frames::SealedFrame(object, kind, &state);
    return state;
}
// The IRP record of a live or freed IRP, with which in `state`; null (and
// Unknown) for any other pointer. Lock-free.
inline IrpRecord* IrpRecordOf(const void* object, FrameState* state)
{
    frames::Frame* frame = frames::SealedFrame(object, FrameKind::Irp, state);
    return frame ? &frame->irp : nullptr;
}
// The record in front of an IRP that AllocateFrame gave, sealed or not.
inline IrpRecord& FrameIrpRecord(void* object)
{
    return frames::FrameBefore(object)->irp;
}
// The slot of a device frame that holds its record. Io().lock.
inline DeviceRecord*& DeviceRecordSlot(void* object)
{
    return frames::FrameBefore(object)->device;
}

// Lookups; call with Io().lock held. Null when the object is not live.
DriverRecord* FindDriver(const void* object);
DeviceRecord* FindDevice(const void* object);
// Lock-free: the record of a live IRP, or null.
inline IrpRecord* FindIrp(const void* object)
{
    FrameState state;
    IrpRecord* record = IrpRecordOf(object, &state);
    return state == FrameState::Live ? record : nullptr;
}
// Lock-free: whether `object` is a device object not yet released (it may be
// deleted and still referenced).
inline bool IsDeviceObject(const void* object)
{
    return FrameStateOf(object, FrameKind::Device) == FrameState::Live;
}

// The driver whose code runs on this thread (dispatch, completion, cancel,
// entry and unload routines), or null for the machine's own callers.
PDRIVER_OBJECT CurrentDriver();
// Its slot; each DriverContext keeps the driver it replaced.
extern __thread PDRIVER_OBJECT currentDriverSlot;
class DriverContext {
public:
    explicit DriverContext(PDRIVER_OBJECT driver) : previous(currentDriverSlot)
    {
        currentDriverSlot = driver;
    }
    ~DriverContext() { currentDriverSlot = previous; }
    DriverContext(const DriverContext&) = delete;
    DriverContext& operator=(const DriverContext&) = delete;

private:
    PDRIVER_OBJECT previous;
};

// Whether the trace hook is set (trace.cpp).
extern std::atomic<bool> traceEnabled;
inline bool TraceEnabled()
{
    return traceEnabled.load(std::memory_order_acquire);
}

// Whether the device's driver was loaded through LoadDriver. Io().lock held.
bool IsLoadedDriverDevice(PDEVICE_OBJECT device);

// IRP allocation shared by IoAllocateIrp, the builders and PoRequestPowerIrp;
// consults Fault::AllocateIrp.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Releases the IRP's memory and marks its record freed. Io().lock held.
void ReleaseIrpLocked(IrpRecord& record);
// Frees a driver's device object memory once nothing holds it any more.
// Io().lock held.
void ReleaseDeviceIfUnusedLocked(DeviceRecord& record);

// Sends a power IRP of `minor` (with `type`, `state` and `action` for
// set-power and query-power) to the top of `device`'s stack, as
// PoRequestPowerIrp does, and calls `completion` once it has completed.
// STATUS_PENDING once sent. The power manager sends its system IRPs so.
NTSTATUS SendPowerRequest(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type,
                          POWER_STATE state, POWER_ACTION action,
                          PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);

// The MarkPowerDown watch of the power manager (power_manager.cpp). A device
// set-power IRP a driver requested for `target` is about to be sent; a power
// IRP of PoRequestPowerIrp or of the power manager has completed past its
// top location (before its completion function runs). Cheap while no
// system IRP to a sleeping state is outstanding.
void NoteDevicePowerRequest(PDEVICE_OBJECT target, PIRP irp);
void NotePowerRequestFinished(PIRP irp);

// The power-IRP rule, checked as completion reaches the top location.
// Returns the findings' messages (reported by the caller after unlocking).
// Holds record.lock.
std::vector<std::string> CheckStartNextLocked(const IrpRecord& record);

// Trace (trace.cpp).
// The next IRP serial number (from 1 after Boot).
uint64_t NextIrpSerial();
void EmitTrace(TraceKind kind, PDEVICE_OBJECT device, PIRP irp, const IO_STACK_LOCATION& stack,
               NTSTATUS status);
void ResetTrace();

// Neighbours in other modules (weak defaults in objects.cpp until they exist).
size_t OpenRegistryHandles();
void ForgetDeviceRegistry(PDEVICE_OBJECT device);

// Whether a dispatch routine that received the IRP of `record` is still
// running on some thread (irp.cpp). Its memory is not reused until none is.
bool DispatchRunningOn(const IrpRecord* record);

// Module hooks of the parts.
void BootIrps();
std::string DescribeIoObject(const void* object);
void LeakCheckObjects();
void LeakCheckIrps();
void LeakCheckMdls();
void ShutdownObjects();
void ShutdownIrps();
void ShutdownMdls();

}  // namespace sim::detail
