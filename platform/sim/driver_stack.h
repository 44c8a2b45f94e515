// The stacks that the code of driver images runs on (32-bit build).
//
// Every call of the simulated kernel into an image's code (its entry, unload,
// AddDevice, dispatch, completion, cancel, power-completion and registry
// query routines) switches to a stack of the calling thread's own, the
// driver stack; every call of the image into the kernel (through the entry
// stubs its import slots are bound to) switches back to the thread's own
// stack for the kernel's code and returns to the image's stack after it. So
// the driver stack holds the image's frames only, nested as they would be on
// a Windows kernel stack without the kernel's own frames between them, and
// the deepest point its code reached is measured by painting: each driver
// stack is filled with a pattern and the lowest word that no longer holds it
// is the deepest the image's code went. Linked code is called directly and
// runs on the thread's own stack, as before.
#pragma once

#include "kernel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sim::detail {

// Whether `address` lies in a mapped driver image (image_loader.cpp).
bool InMappedImage(const void* address);

// Calls the stdcall routine at `routine`, code of a driver image, on this
// thread's driver stack with the `bytes` of arguments at `arguments` (each
// argument in 4-byte slots, as pushed); returns EDX:EAX as it returns them.
uint64_t CallOnDriverStack(const void* routine, const void* arguments, uint32_t bytes);
// Whether this thread is running image code on its driver stack now.
bool OnDriverStack();

// What an import slot is bound to for a routine of the kernel: an entry stub
// that takes the call as Windows x86 code makes it (stack 4-byte aligned,
// ECX and EDX for fastcall), moves to the thread's own stack when the call
// comes from the driver stack, copies `stackBytes` of arguments there, calls
// `target` with ESP 16-byte aligned and ECX and EDX as they came, and
// returns to the caller with `popBytes` of its arguments taken off its
// stack. Made once per routine; never freed.
void* MakeKernelEntry(void* target, uint32_t stackBytes, uint32_t popBytes);

// At Boot: the deepest use recorded so far forgotten, this thread's
// driver stack painted again.
void ResetDriverStacks();

// Calls a routine of a driver: on the driver stack when the routine is code
// of a mapped image, directly otherwise. Every call of the simulated kernel
// into drivers' code goes through here.
template <typename T>
struct NotDeduced {
    using Type = T;
};

template <typename R, typename... A>
R CallDriverRoutine(R(NTAPI* routine)(A...), typename NotDeduced<A>::Type... arguments)
{
#if defined(__i386__)
    if (InMappedImage(reinterpret_cast<const void*>(routine)) && !OnDriverStack()) {
        static_assert(((sizeof(A) <= 4 && std::is_trivially_copyable_v<A>) && ...),
                      "driver routines take arguments of at most 4 bytes");
        uint32_t slots[sizeof...(A) + 1] = {};
        size_t index = 0;
        ((std::memcpy(&slots[index++], &arguments, sizeof(A))), ...);
        uint64_t result = CallOnDriverStack(reinterpret_cast<const void*>(routine), slots,
                                            uint32_t(4 * sizeof...(A)));
        if constexpr (!std::is_void_v<R>) {
            static_assert(sizeof(R) <= 8 && std::is_trivially_copyable_v<R>, "a result in EAX or EDX:EAX");
            R value;
            std::memcpy(&value, &result, sizeof value);  // the low bytes: AL, AX, EAX, EDX:EAX
            return value;
        } else {
            (void)result;
            return;
        }
    }
#endif
    return routine(arguments...);
}

}  // namespace sim::detail
