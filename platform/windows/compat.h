// The kernel interface for the Windows image: the cross toolchain's kernel
// headers, plus the few things they lack or declare differently from the
// kernel the image runs on. Each item says why it is here. Nothing else
// belongs in this file; driver/ sees exactly what platform/include/nt offers
// the simulator.
#pragma once

// mingw-w64's <intrin.h> and its ddk <wdm.h> both define these two inline;
// in C++ the second definition is an error. Marking the intrinsics as already
// defined keeps the wdm.h versions (same semantics).
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntddk.h>

// The USB headers have no extern "C" of their own; without it the USBD
// library's routines would be looked up under C++ names that usbd.sys does
// not export.
extern "C" {
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>
}

// wdm.h of later kits has ReadBooleanAcquire, a read of a flag that another
// processor may be writing; mingw-w64's ddk headers lack it. On x86 a plain
// load already has acquire ordering, so only the compiler must not move it.
inline BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* Source)
{
    BOOLEAN value = *Source;
    __asm__ __volatile__("" ::: "memory");
    return value;
}

// Wide literals: wchar_t is the 16-bit WCHAR on Windows, so L"" is right here
// (the simulator maps WTEXT to u"" instead).
#define WTEXT(text) L##text

extern "C" {

// ntoskrnl exports the run-time library's two-argument swprintf and
// _snwprintf (cdecl) for drivers; the ddk headers do not declare them.
int __cdecl swprintf(WCHAR* buffer, const WCHAR* format, ...);
int __cdecl _snwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, ...);

}  // extern "C"
