// What the compiler's output calls that a C++ run-time library would supply
// in user mode. The kernel has none, so the image carries these itself, with
// memory from the pool only. Deliberately absent, so that the link fails if
// the driver needs them: a global operator new (every allocation names its
// pool tag), atexit and the guard routines of function-local statics (no
// static constructors or destructors in the kernel), and exception support.
#include "kernel.h"

#include <cstddef>

namespace {

// No system bug check code means "pure virtual call", so the image uses its
// own, spelled like its object pool tag 'LbKn' for the dump reader.
constexpr ULONG kDriverBugCheck = 0x6E4B624C;
constexpr ULONG_PTR kPureVirtualCall = 1;

}  // namespace

// Reached through the vtable of an object under construction or destruction,
// or through a stale pointer. Continuing would run whatever the slot holds;
// spinning would hang a processor, possibly at DISPATCH_LEVEL, and leave no
// trace. A bug check stops at once with the caller in the dump.
// IRQL: any.
extern "C" void __cxa_pure_virtual()
{
    KeBugCheckEx(kDriverBugCheck, kPureVirtualCall,
                 reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0, 0);
}

// Deleting destructors of classes without an operator delete of their own
// refer to these. Everything the driver creates comes from the pool, and
// every free passes tag 0. IRQL: <= DISPATCH_LEVEL.
void operator delete(void* object) noexcept
{
    if (object != nullptr) {
        ExFreePoolWithTag(object, 0);
    }
}

void operator delete(void* object, std::size_t) noexcept
{
    if (object != nullptr) {
        ExFreePoolWithTag(object, 0);
    }
}
