// Driver stacks: image code on stacks of its own, its calls into the kernel
// back on the thread's stack, and the deepest point it reached (see
// driver_stack.h).
#include "driver_stack.h"

#include "internal.h"
#include "simkernel/image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#if defined(__i386__)
#include <sys/mman.h>
#endif

#if defined(__i386__)

// The state of a thread's driver stack, read and written by the assembly
// below through %gs (local-exec thread storage: the simulated kernel is
// linked into executables only). Field offsets are the assembly's.
extern "C" {
struct SimDriverStackThread {
    uint32_t onDriverStack;     // +0: image code of this thread runs on its driver stack
    uint32_t hostCursor;        // +4: where the kernel's code resumes on the thread's own stack
    uint32_t driverCursor;      // +8: where the next entry into image code starts on the driver stack
    uint32_t callsOffTheStack;  // +12: calls from image code into the kernel not made on a driver stack
    uint32_t scratch;           // +16: the entry stubs' one word while they change stacks
};
__thread SimDriverStackThread simDriverStackThread;

// Calls the stdcall `routine` with `bytes` of `arguments` on the driver
// stack at its cursor; returns EDX:EAX.
uint64_t sim_call_on_driver_stack(const void* arguments, uint32_t bytes, const void* routine);
// The common part of every kernel entry stub: EAX points to its KernelEntry.
void sim_kernel_entry();
}

static_assert(offsetof(SimDriverStackThread, hostCursor) == 4 &&
                  offsetof(SimDriverStackThread, driverCursor) == 8 &&
                  offsetof(SimDriverStackThread, callsOffTheStack) == 12 &&
                  offsetof(SimDriverStackThread, scratch) == 16,
              "the assembly's offsets");

asm(R"(
    .text
    .globl sim_call_on_driver_stack
    .hidden sim_call_on_driver_stack
    .type sim_call_on_driver_stack, @function
sim_call_on_driver_stack:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    # The image's calls into the kernel resume below this frame.
    pushl %gs:simDriverStackThread@ntpoff+4
    movl %esp, %gs:simDriverStackThread@ntpoff+4
    movl $1, %gs:simDriverStackThread@ntpoff+0
    # The arguments at the driver stack's cursor, then the call.
    movl 12(%ebp), %ecx
    movl %gs:simDriverStackThread@ntpoff+8, %edi
    subl %ecx, %edi
    andl $-16, %edi
    movl %edi, %esp
    movl 8(%ebp), %esi
    cld
    rep movsb
    call *16(%ebp)
    # Back on the thread's stack (stdcall: the routine took its arguments).
    movl $0, %gs:simDriverStackThread@ntpoff+0
    movl -16(%ebp), %ecx
    movl %ecx, %gs:simDriverStackThread@ntpoff+4
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size sim_call_on_driver_stack, .-sim_call_on_driver_stack

    # In: EAX the KernelEntry, ECX and EDX as the caller left them, [ESP] the
    # return address, the stack arguments above it.
    .globl sim_kernel_entry
    .hidden sim_kernel_entry
    .type sim_kernel_entry, @function
sim_kernel_entry:
    # EBP: the caller's stack, the one word pushed on it.
    pushl %ebp
    movl %esp, %ebp
    movl %eax, %gs:simDriverStackThread@ntpoff+16
    # From the driver stack: over to the thread's stack.
    movl %gs:simDriverStackThread@ntpoff+0, %eax
    testl %eax, %eax
    jz 1f
    movl %gs:simDriverStackThread@ntpoff+4, %esp
    # EBX: this frame on the thread's stack.
1:  pushl %ebx
    movl %esp, %ebx
    pushl %esi                                    # -4
    pushl %edi                                    # -8
    pushl %eax                                    # -12: on the driver stack before
    pushl %gs:simDriverStackThread@ntpoff+8       # -16: the driver cursor before
    pushl %gs:simDriverStackThread@ntpoff+16      # -20: the KernelEntry
    pushl %ecx                                    # -24
    pushl %edx                                    # -28
    testl %eax, %eax
    jz 2f
    # Entries into image code while the kernel runs go below the caller's frame.
    movl %ebp, %gs:simDriverStackThread@ntpoff+8
    movl $0, %gs:simDriverStackThread@ntpoff+0
    jmp 3f
2:  incl %gs:simDriverStackThread@ntpoff+12
    # The stack arguments copied, ESP 16-byte aligned, ECX and EDX restored.
3:  movl -20(%ebx), %eax
    movl 4(%eax), %ecx
    movl %esp, %edi
    subl %ecx, %edi
    andl $-16, %edi
    movl %edi, %esp
    leal 8(%ebp), %esi
    cld
    rep movsb
    movl -24(%ebx), %ecx
    movl -28(%ebx), %edx
    call *(%eax)
    # EDX:EAX is the result from here on.
    movl -12(%ebx), %ecx
    movl %ecx, %gs:simDriverStackThread@ntpoff+0
    movl -16(%ebx), %ecx
    movl %ecx, %gs:simDriverStackThread@ntpoff+8
    movl -20(%ebx), %ecx
    movl 8(%ecx), %ecx
    movl -8(%ebx), %edi
    movl -4(%ebx), %esi
    movl (%ebx), %ebx
    # Back on the caller's stack: return with popBytes of its arguments taken off.
    movl %ebp, %esp
    popl %ebp
    movl %ecx, %gs:simDriverStackThread@ntpoff+16
    popl %ecx
    addl %gs:simDriverStackThread@ntpoff+16, %esp
    jmp *%ecx
    .size sim_kernel_entry, .-sim_kernel_entry
)");

#endif

namespace sim {
namespace detail {
namespace {

constexpr uint32_t kPaint = 0x5AD3C0E1;
// Above the top, room that the entry stubs may read (not write) when they
// copy a variadic routine's arguments.
constexpr size_t kAboveTop = 256;

#if defined(__i386__)

// One thread's driver stack: a guard page, then DriverStackBytes of stack,
// then the room above the top.
struct DriverStack {
    uint8_t* region = nullptr;  // the mapping, guard page first
    size_t regionSize = 0;
    uint8_t* base = nullptr;    // the lowest usable byte
    uint8_t* top = nullptr;     // where the first entry starts
    SimDriverStackThread* state = nullptr;

    // The deepest use since the stack was last painted: the distance from
    // the top to the lowest word that no longer holds the paint.
    size_t Deepest() const
    {
        const auto* word = reinterpret_cast<const uint32_t*>(base);
        const auto* end = reinterpret_cast<const uint32_t*>(top);
        while (word < end && *word == kPaint) {
            ++word;
        }
        return size_t(top - reinterpret_cast<const uint8_t*>(word));
    }
    void Paint()
    {
        std::fill(reinterpret_cast<uint32_t*>(base), reinterpret_cast<uint32_t*>(top), kPaint);
    }
};

struct Stacks {
    std::mutex lock;
    std::set<DriverStack*> live;  // guarded by lock
    size_t deepestOfGone = 0;     // of the threads that have ended since Boot; guarded by lock
};

Stacks& TheStacks()
{
    static auto* stacks = new Stacks;
    return *stacks;
}

// The calling thread's driver stack, mapped at its first entry into image
// code and unmapped when the thread ends.
class ThreadDriverStack {
public:
    ~ThreadDriverStack()
    {
        if (stack.region == nullptr) {
            return;
        }
        Stacks& stacks = TheStacks();
        {
            std::lock_guard<std::mutex> guard(stacks.lock);
            stacks.live.erase(&stack);
            stacks.deepestOfGone = std::max(stacks.deepestOfGone, stack.Deepest());
        }
        munmap(stack.region, stack.regionSize);
    }

    DriverStack& Get()
    {
        if (stack.region == nullptr) {
            Map();
        }
        return stack;
    }
    DriverStack* IfMapped() { return stack.region ? &stack : nullptr; }

private:
    void Map()
    {
        const size_t page = 4096;
        const size_t size = page + DriverStackBytes + kAboveTop;
        void* region = mmap(nullptr, (size + page - 1) / page * page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            std::fprintf(stderr, "sim: no memory for a driver stack\n");
            std::abort();
        }
        mprotect(region, page, PROT_NONE);  // an overflow faults instead of overwriting
        stack.region = static_cast<uint8_t*>(region);
        stack.regionSize = (size + page - 1) / page * page;
        stack.base = stack.region + page;
        stack.top = stack.base + DriverStackBytes;
        stack.state = &simDriverStackThread;
        stack.Paint();
        simDriverStackThread.driverCursor = uint32_t(reinterpret_cast<uintptr_t>(stack.top));
        Stacks& stacks = TheStacks();
        std::lock_guard<std::mutex> guard(stacks.lock);
        stacks.live.insert(&stack);
    }

    DriverStack stack;
};

ThreadDriverStack& ThisThreadsStack()
{
    thread_local ThreadDriverStack stack;
    return stack;
}

// The entry stubs' data, and the code page that holds the stubs.
struct KernelEntry {
    void* target;
    uint32_t stackBytes;
    uint32_t popBytes;
};

struct EntryStubs {
    std::mutex lock;
    uint8_t* page = nullptr;  // guarded by lock
    size_t used = 0;
};

constexpr size_t kStubBytes = 10;  // mov eax, imm32; jmp rel32
constexpr size_t kStubPage = 4096;

#endif

}  // namespace

#if defined(__i386__)

uint64_t CallOnDriverStack(const void* routine, const void* arguments, uint32_t bytes)
{
    ThisThreadsStack().Get();
    return sim_call_on_driver_stack(arguments, bytes, routine);
}

bool OnDriverStack()
{
    return simDriverStackThread.onDriverStack != 0;
}

// Called while the export table is built, before any image is bound to it,
// so no stub of the page runs while the page is writable.
void* MakeKernelEntry(void* target, uint32_t stackBytes, uint32_t popBytes)
{
    static auto* stubs = new EntryStubs;
    std::lock_guard<std::mutex> guard(stubs->lock);
    if (stubs->page == nullptr || stubs->used + kStubBytes > kStubPage) {
        void* page = mmap(nullptr, kStubPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            std::fprintf(stderr, "sim: no memory for the kernel's entry stubs\n");
            std::abort();
        }
        stubs->page = static_cast<uint8_t*>(page);
        stubs->used = 0;
    }
    auto* entry = new KernelEntry{target, stackBytes, popBytes};
    uint8_t* stub = stubs->page + stubs->used;
    // The page is writable while stubs are added to it, executable after.
    mprotect(stubs->page, kStubPage, PROT_READ | PROT_WRITE);
    uint32_t data = uint32_t(reinterpret_cast<uintptr_t>(entry));
    uint32_t jump = uint32_t(reinterpret_cast<uintptr_t>(&sim_kernel_entry)) -
                    uint32_t(reinterpret_cast<uintptr_t>(stub + kStubBytes));
    stub[0] = 0xB8;  // mov eax, entry
    std::memcpy(stub + 1, &data, 4);
    stub[5] = 0xE9;  // jmp sim_kernel_entry
    std::memcpy(stub + 6, &jump, 4);
    stubs->used += kStubBytes;
    mprotect(stubs->page, kStubPage, PROT_READ | PROT_EXEC);
    return stub;
}

void ResetDriverStacks()
{
    Stacks& stacks = TheStacks();
    ThisThreadsStack();  // so that its destructor is registered before the lock is taken
    std::lock_guard<std::mutex> guard(stacks.lock);
    stacks.deepestOfGone = 0;
    for (DriverStack* stack : stacks.live) {
        // No image is mapped before Boot, so no thread runs image code now.
        stack->Paint();
    }
    simDriverStackThread.callsOffTheStack = 0;
}

#else

uint64_t CallOnDriverStack(const void*, const void*, uint32_t)
{
    return 0;
}

bool OnDriverStack()
{
    return false;
}

void* MakeKernelEntry(void* target, uint32_t, uint32_t)
{
    return target;
}

void ResetDriverStacks()
{
}

#endif

}  // namespace detail

size_t DeepestDriverStackUse()
{
#if defined(__i386__)
    detail::Stacks& stacks = detail::TheStacks();
    std::lock_guard<std::mutex> guard(stacks.lock);
    size_t deepest = stacks.deepestOfGone;
    for (const detail::DriverStack* stack : stacks.live) {
        deepest = std::max(deepest, stack->Deepest());
    }
    return deepest;
#else
    return 0;
#endif
}

uint64_t KernelCallsFromImageCodeOffTheDriverStack()
{
#if defined(__i386__)
    return simDriverStackThread.callsOffTheStack;
#else
    return 0;
#endif
}

}  // namespace sim
