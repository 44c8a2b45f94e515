// I/O manager: the state its parts share, the memory of its objects and its
// place in the machine's life cycle. Objects live in objects.cpp, IRPs in
// irp.cpp, MDLs in mdl.cpp, the power calls in power.cpp and the trace in
// trace.cpp.
#include "io_internal.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

namespace sim::detail {

IoState& Io()
{
    // Host state of the simulator, built on first use and never destroyed so
    // that threads still winding down at exit find it.
    static IoState* state = new IoState;
    return *state;
}

// ---------------------------------------------------------------------------
// Frames. Regions of host memory are taken as needed and never given back;
// frames are cut from them and, once freed, reused for objects of the same
// kind and size class only. Every frame is a Frame header (with the IRP
// record, used by IRP frames) followed by the object, 16-byte aligned.
using namespace frames;

std::atomic<char*> frames::regions[kMaxRegions];
std::atomic<size_t> frames::regionCount{0};

bool frames::InsideLaterRegion(uintptr_t header)
{
    size_t count = regionCount.load(std::memory_order_acquire);
    for (size_t region = 1; region < count; ++region) {
        uintptr_t base = reinterpret_cast<uintptr_t>(regions[region].load(std::memory_order_relaxed));
        if (base != 0 && header - base < kRegionBytes - kHeaderBytes) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr size_t kSmallestClass = 256;
constexpr size_t kClasses = 32;
// Freed frames wait this many bytes before reuse, so that a use or a free
// of a recently freed object is recognised as such.
constexpr size_t kQuarantineBytes = size_t(4) << 20;
constexpr unsigned char kFreedFill = 0xDE;

char* ObjectOf(Frame* frame)
{
    return reinterpret_cast<char*>(frame) + kHeaderBytes;
}

uintptr_t SealOf(const void* object, FrameKind kind, bool live)
{
    return frames::SealOf(reinterpret_cast<uintptr_t>(object), kind, live);
}

struct Arena {
    // Guards everything below and the growth of the region table.
    std::mutex lock;
    size_t used = 0;  // bytes cut from the newest region
    Frame* freeFrames[2][kClasses] = {};
    std::deque<Frame*> quarantine;
    size_t quarantineBytes = 0;
    Frame* firstUsed = nullptr;
};

Arena& TheArena()
{
    static Arena* arena = new Arena;  // never destroyed, like the memory it hands out
    return *arena;
}

// Arena lock held.
void LinkUsed(Arena& arena, Frame* frame)
{
    frame->previousUsed = nullptr;
    frame->nextUsed = arena.firstUsed;
    if (arena.firstUsed) {
        arena.firstUsed->previousUsed = frame;
    }
    arena.firstUsed = frame;
}

// Arena lock held.
void UnlinkUsed(Arena& arena, Frame* frame)
{
    if (frame->previousUsed) {
        frame->previousUsed->nextUsed = frame->nextUsed;
    } else {
        arena.firstUsed = frame->nextUsed;
    }
    if (frame->nextUsed) {
        frame->nextUsed->previousUsed = frame->previousUsed;
    }
    frame->previousUsed = frame->nextUsed = nullptr;
}

// Arena lock held. Back on its free list, still sealed as it was.
void MakeReusable(Arena& arena, Frame* frame)
{
    UnlinkUsed(arena, frame);
    size_t kind = frame->kind == FrameKind::Irp ? 0 : 1;
    frame->nextFree = arena.freeFrames[kind][frame->sizeClass];
    arena.freeFrames[kind][frame->sizeClass] = frame;
}

// Arena lock held. A new frame of `capacity` bytes, or null.
Frame* CutFrame(Arena& arena, FrameKind kind, uint8_t sizeClass, size_t capacity)
{
    size_t bytes = kHeaderBytes + capacity;
    if (bytes > kRegionBytes) {
        return nullptr;
    }
    size_t count = regionCount.load(std::memory_order_relaxed);
    if (count == 0 || kRegionBytes - arena.used < bytes) {
        if (count == kMaxRegions) {
            return nullptr;
        }
        // Aligned so that frames are; the pages are touched only as frames are cut.
        auto* region = static_cast<char*>(std::aligned_alloc(kAlignment, kRegionBytes));
        if (!region) {
            return nullptr;
        }
        // The count first: a reader that sees the region finds it counted.
        regionCount.store(count + 1, std::memory_order_release);
        regions[count].store(region, std::memory_order_release);
        arena.used = 0;
        ++count;
    }
    char* at = regions[count - 1].load(std::memory_order_relaxed) + arena.used;
    arena.used += bytes;
    auto* frame = new (at) Frame;
    frame->kind = kind;
    frame->sizeClass = sizeClass;
    frame->capacity = capacity;
    if (kind == FrameKind::Irp) {
        // Room for every stack location an IRP of this size could have.
        size_t words = capacity >= sizeof(IRP) ? (capacity - sizeof(IRP)) / sizeof(IO_STACK_LOCATION) : 0;
        frame->irp.locations = new std::atomic<uint32_t>[words];
        for (size_t i = 0; i < words; ++i) {
            frame->irp.locations[i].store(0, std::memory_order_relaxed);
        }
        frame->irp.locationCapacity = words;
    }
    return frame;
}

}  // namespace

void* AllocateFrame(FrameKind kind, size_t bytes)
{
    uint8_t sizeClass = 0;
    size_t capacity = kSmallestClass;
    while (capacity < bytes) {
        capacity *= 2;
        ++sizeClass;
    }
    if (sizeClass >= kClasses) {
        return nullptr;
    }
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> guard(arena.lock);
    Frame*& free = arena.freeFrames[kind == FrameKind::Irp ? 0 : 1][sizeClass];
    Frame* frame = free;
    // A freed IRP whose dispatch routine still runs goes back to quarantine:
    // that frame will still look at its record when the routine returns.
    while (frame && kind == FrameKind::Irp && DispatchRunningOn(&frame->irp)) {
        free = frame->nextFree;
        frame->nextFree = nullptr;
        LinkUsed(arena, frame);
        arena.quarantine.push_back(frame);
        arena.quarantineBytes += frame->capacity;
        frame = free;
    }
    if (frame) {
        free = frame->nextFree;
        frame->nextFree = nullptr;
    } else {
        frame = CutFrame(arena, kind, sizeClass, capacity);
        if (!frame) {
            return nullptr;
        }
    }
    LinkUsed(arena, frame);
    frame->device = nullptr;
    char* object = ObjectOf(frame);
    std::memset(object, 0, frame->capacity);
    if (StressOn(kStressDeadlock)) {
        ForgetLocksIn(object, frame->capacity);
    }
    return object;
}

void PublishFrame(void* object)
{
    Arena& arena = TheArena();
    Frame* frame = FrameBefore(object);
    std::lock_guard<std::mutex> guard(arena.lock);
    frame->seal.store(SealOf(object, frame->kind, true), std::memory_order_release);
}

void RetireFrame(void* object)
{
    Arena& arena = TheArena();
    Frame* frame = FrameBefore(object);
    std::lock_guard<std::mutex> guard(arena.lock);
    frame->seal.store(SealOf(object, frame->kind, false), std::memory_order_release);
    std::memset(object, kFreedFill, frame->capacity);
    arena.quarantine.push_back(frame);
    arena.quarantineBytes += frame->capacity;
    while (arena.quarantineBytes > kQuarantineBytes && !arena.quarantine.empty()) {
        Frame* oldest = arena.quarantine.front();
        arena.quarantine.pop_front();
        arena.quarantineBytes -= oldest->capacity;
        MakeReusable(arena, oldest);
    }
}

void KeepFrame(void* object)
{
    Arena& arena = TheArena();
    Frame* frame = FrameBefore(object);
    std::lock_guard<std::mutex> guard(arena.lock);
    frame->seal.store(0, std::memory_order_release);
}

void ForgetFrames(FrameKind kind)
{
    Arena& arena = TheArena();
    std::lock_guard<std::mutex> guard(arena.lock);
    for (auto each = arena.quarantine.begin(); each != arena.quarantine.end();) {
        if ((*each)->kind == kind) {
            arena.quarantineBytes -= (*each)->capacity;
            each = arena.quarantine.erase(each);
        } else {
            ++each;
        }
    }
    for (Frame* frame = arena.firstUsed; frame;) {
        Frame* next = frame->nextUsed;
        if (frame->kind == kind) {
            frame->seal.store(0, std::memory_order_release);
                            MakeReusable(arena, frame);
        }
        frame = next;
    }
    // Frames already free become unknown too, so that a pointer kept from
    // the last machine is not taken for a freed object of this one.
    for (Frame* list : arena.freeFrames[kind == FrameKind::Irp ? 0 : 1]) {
        for (Frame* frame = list; frame; frame = frame->nextFree) {
            frame->seal.store(0, std::memory_order_release);
        }
    }
}

// ---------------------------------------------------------------------------
// The driver whose code runs on this thread. Plain thread-local storage, so
// that DriverContext costs two stores.
__thread PDRIVER_OBJECT currentDriverSlot = nullptr;

PDRIVER_OBJECT CurrentDriver()
{
    return currentDriverSlot;
}

namespace {
std::string DescribeHook(const void* object)
{
    return DescribeIoObject(object);
}
}  // namespace

void BootIo()
{
    std::lock_guard<std::recursive_mutex> guard(Io().lock);
    Io().powerStateCalls.clear();
    Io().powerIrpRequests.clear();
    ResetTrace();
    BootIrps();
    SetDescribeHook(&DescribeHook);
}

void LeakCheckIo()
{
    LeakCheckIrps();
    LeakCheckMdls();
    LeakCheckObjects();
}

void ShutdownIo()
{
    ShutdownIrps();
    ShutdownMdls();
    ShutdownObjects();
    std::lock_guard<std::recursive_mutex> guard(Io().lock);
    Io().powerStateCalls.clear();
    Io().powerIrpRequests.clear();
    ResetTrace();
    SetDescribeHook(nullptr);
}

}  // namespace sim::detail
