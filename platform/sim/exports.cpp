// The simulated kernel's export table: what a driver image's import slots
// are bound to.
//
// Code of a Windows x86 image calls these with the Windows conventions: the
// stack only 4-byte aligned (the i386 System V code of the simulator assumes
// 16), and structures returned in EAX:EDX (System V returns them through a
// hidden pointer). So no slot receives a routine's own address: each gets an
// entry stub (driver_stack.h) that leaves the image's driver stack for the
// thread's own, copies the arguments there 16-byte aligned and returns to
// the image with its arguments popped as the convention says; the stub calls
// a thunk made from the routine's declared type, which realigns the stack
// once more on entry (force_align_arg_pointer, for a call that reaches it
// another way) and returns a structure result as the integer of its size.
// Convention and argument bytes come from the same type, so they cannot
// disagree with the declaration.
#include "driver_stack.h"
#include "internal.h"
#include "simkernel/image.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <type_traits>

namespace sim {

#if defined(__i386__)

namespace {

// Bytes an argument takes on the stack: rounded up to 4.
template <typename T>
constexpr unsigned kStackBytes = unsigned((sizeof(T) + 3) / 4 * 4);

// What a Windows caller expects in EAX (and EDX) for a result of type R.
template <typename R, bool Aggregate = std::is_class_v<R> || std::is_union_v<R>>
struct WindowsResult {
    using Type = R;
    template <typename T>
    static T From(T value) { return value; }
};
template <typename R>
struct WindowsResult<R, true> {
    static_assert(sizeof(R) <= 8 && std::is_trivially_copyable_v<R>,
                  "Windows returns only small plain structures in registers");
    using Type = std::conditional_t<(sizeof(R) <= 4), uint32_t, uint64_t>;
    static Type From(R value)
    {
        Type bits = 0;
        std::memcpy(&bits, &value, sizeof value);
        return bits;
    }
};

// Bytes of the arguments that a fastcall routine takes on the stack: all but
// the first two of at most 4 bytes, which come in ECX and EDX.
template <typename... A>
constexpr unsigned FastcallStackBytes()
{
    constexpr size_t sizes[] = {sizeof(A)..., 0};
    unsigned registers = 0;
    unsigned stack = 0;
    for (size_t index = 0; index < sizeof...(A); index++) {
        if (sizes[index] <= 4 && registers < 2) {
            registers++;
        } else {
            stack += unsigned((sizes[index] + 3) / 4 * 4);
        }
    }
    return stack;
}

// The bytes of arguments an entry stub copies for a variadic cdecl routine:
// its fixed arguments and as many more as fit (the formatters' callers in
// the driver pass a few).
constexpr unsigned kVariadicCopyBytes = 64;

template <typename Function>
struct Thunk;

template <typename R, typename... A>
struct Thunk<R(NTAPI*)(A...)> {
    static constexpr CallingConvention convention = CallingConvention::Stdcall;
    static constexpr bool returnsStructure = std::is_class_v<R> || std::is_union_v<R>;
    static constexpr unsigned argumentBytes = (0u + ... + kStackBytes<A>);
    static constexpr unsigned stackBytes = argumentBytes;
    static constexpr unsigned popBytes = argumentBytes;
    template <R(NTAPI* Routine)(A...)>
    [[gnu::force_align_arg_pointer]] static typename WindowsResult<R>::Type NTAPI Call(A... arguments)
    {
        if constexpr (std::is_void_v<R>) {
            Routine(arguments...);
        } else {
            return WindowsResult<R>::From(Routine(arguments...));
        }
    }
};

template <typename R, typename... A>
struct Thunk<R(FASTCALL*)(A...)> {
    static constexpr CallingConvention convention = CallingConvention::Fastcall;
    static constexpr bool returnsStructure = std::is_class_v<R> || std::is_union_v<R>;
    // The decoration counts the register arguments too (@IofCallDriver@8).
    static constexpr unsigned argumentBytes = (0u + ... + kStackBytes<A>);
    static constexpr unsigned stackBytes = FastcallStackBytes<A...>();
    static constexpr unsigned popBytes = stackBytes;
    template <R(FASTCALL* Routine)(A...)>
    [[gnu::force_align_arg_pointer]] static typename WindowsResult<R>::Type FASTCALL Call(A... arguments)
    {
        if constexpr (std::is_void_v<R>) {
            Routine(arguments...);
        } else {
            return WindowsResult<R>::From(Routine(arguments...));
        }
    }
};

// The C library routines that ntoskrnl exports (cdecl), and the formatter.
[[gnu::force_align_arg_pointer]] void* ExportedMemcpy(void* destination, const void* source, size_t length)
{
    return std::memcpy(destination, source, length);
}
[[gnu::force_align_arg_pointer]] void* ExportedMemmove(void* destination, const void* source, size_t length)
{
    return std::memmove(destination, source, length);
}
[[gnu::force_align_arg_pointer]] void* ExportedMemset(void* destination, int value, size_t length)
{
    return std::memset(destination, value, length);
}
[[gnu::force_align_arg_pointer]] int ExportedSnwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = _vsnwprintf(buffer, count, format, arguments);
    va_end(arguments);
    return result;
}
[[gnu::force_align_arg_pointer]] int ExportedSwprintf(WCHAR* buffer, const WCHAR* format, ...)
{
    if (buffer == nullptr) {
        return swprintf(buffer, format);  // reports the bad call
    }
    va_list arguments;
    va_start(arguments, format);
    int result = _vsnwprintf(buffer, SIZE_T(-1) / sizeof(WCHAR), format, arguments);
    va_end(arguments);
    return result;
}

constexpr const char* kKernel = "ntoskrnl.exe";
constexpr const char* kHal = "HAL.dll";
constexpr const char* kUsbd = "USBD.SYS";

// An export of `name`, its stub calling `thunk` of type T.
template <typename T>
KernelExport Export(const char* module, const char* name, void* thunk)
{
    return KernelExport{module, name, T::convention, T::argumentBytes, T::returnsStructure,
                        detail::MakeKernelEntry(thunk, T::stackBytes, T::popBytes)};
}

#define SIM_EXPORT(module, routine)                                \
    Export<Thunk<decltype(&::routine)>>(module, #routine,           \
        reinterpret_cast<void*>(&Thunk<decltype(&::routine)>::Call<&::routine>))
// The caller takes the arguments off (pops none).
#define SIM_EXPORT_CDECL(module, name, thunk, bytes, copied)                                  \
    KernelExport                                                                              \
    {                                                                                         \
        module, name, CallingConvention::Cdecl, bytes, false,                                 \
            detail::MakeKernelEntry(reinterpret_cast<void*>(&thunk), copied, 0)               \
    }

std::vector<KernelExport> MakeExports()
{
    return {
        // The HAL: IRQL and spin locks.
        SIM_EXPORT(kHal, KeGetCurrentIrql),
        SIM_EXPORT(kHal, KfRaiseIrql),
        SIM_EXPORT(kHal, KfLowerIrql),
        SIM_EXPORT(kHal, KfAcquireSpinLock),
        SIM_EXPORT(kHal, KfReleaseSpinLock),
        // The kernel: dispatcher objects and waits.
        SIM_EXPORT(kKernel, KefAcquireSpinLockAtDpcLevel),
        SIM_EXPORT(kKernel, KefReleaseSpinLockFromDpcLevel),
        SIM_EXPORT(kKernel, KeInitializeEvent),
        SIM_EXPORT(kKernel, KeSetEvent),
        SIM_EXPORT(kKernel, KeClearEvent),
        SIM_EXPORT(kKernel, KeResetEvent),
        SIM_EXPORT(kKernel, KeReadStateEvent),
        SIM_EXPORT(kKernel, KeInitializeMutex),
        SIM_EXPORT(kKernel, KeReleaseMutex),
        SIM_EXPORT(kKernel, KeReadStateMutex),
        SIM_EXPORT(kKernel, KeWaitForSingleObject),
        SIM_EXPORT(kKernel, KeDelayExecutionThread),
        SIM_EXPORT(kKernel, KeQuerySystemTime),
        SIM_EXPORT(kKernel, KeGetCurrentThread),
        SIM_EXPORT(kKernel, KeBugCheckEx),
        // Pool and objects.
        SIM_EXPORT(kKernel, ExAllocatePoolWithTag),
        SIM_EXPORT(kKernel, ExAllocatePool),
        SIM_EXPORT(kKernel, ExFreePoolWithTag),
        SIM_EXPORT(kKernel, ExFreePool),
        SIM_EXPORT(kKernel, ObfReferenceObject),
        SIM_EXPORT(kKernel, ObfDereferenceObject),
        // The I/O manager.
        SIM_EXPORT(kKernel, IoCreateDevice),
        SIM_EXPORT(kKernel, IoDeleteDevice),
        SIM_EXPORT(kKernel, IoAttachDeviceToDeviceStack),
        SIM_EXPORT(kKernel, IoDetachDevice),
        SIM_EXPORT(kKernel, IoGetAttachedDeviceReference),
        SIM_EXPORT(kKernel, IoAllocateIrp),
        SIM_EXPORT(kKernel, IoFreeIrp),
        SIM_EXPORT(kKernel, IoReuseIrp),
        SIM_EXPORT(kKernel, IofCallDriver),
        SIM_EXPORT(kKernel, IofCompleteRequest),
        SIM_EXPORT(kKernel, IoCancelIrp),
        SIM_EXPORT(kKernel, IoAcquireCancelSpinLock),
        SIM_EXPORT(kKernel, IoReleaseCancelSpinLock),
        SIM_EXPORT(kKernel, IoBuildSynchronousFsdRequest),
        SIM_EXPORT(kKernel, IoBuildDeviceIoControlRequest),
        SIM_EXPORT(kKernel, IoAllocateMdl),
        SIM_EXPORT(kKernel, IoFreeMdl),
        SIM_EXPORT(kKernel, MmBuildMdlForNonPagedPool),
        SIM_EXPORT(kKernel, MmMapLockedPagesSpecifyCache),
        SIM_EXPORT(kKernel, IoGetDeviceProperty),
        SIM_EXPORT(kKernel, IoInvalidateDeviceRelations),
        SIM_EXPORT(kKernel, IoOpenDeviceRegistryKey),
        SIM_EXPORT(kKernel, IoAllocateErrorLogEntry),
        SIM_EXPORT(kKernel, IoWriteErrorLogEntry),
        SIM_EXPORT(kKernel, IoFreeErrorLogEntry),
        // The power manager.
        SIM_EXPORT(kKernel, PoCallDriver),
        SIM_EXPORT(kKernel, PoStartNextPowerIrp),
        SIM_EXPORT(kKernel, PoRequestPowerIrp),
        SIM_EXPORT(kKernel, PoSetPowerState),
        // Registry and run-time library.
        SIM_EXPORT(kKernel, RtlQueryRegistryValues),
        SIM_EXPORT(kKernel, ZwSetValueKey),
        SIM_EXPORT(kKernel, ZwClose),
        SIM_EXPORT(kKernel, RtlInitUnicodeString),
        SIM_EXPORT(kKernel, RtlCompareMemory),
        SIM_EXPORT_CDECL(kKernel, "memcpy", ExportedMemcpy, 12, 12),
        SIM_EXPORT_CDECL(kKernel, "memmove", ExportedMemmove, 12, 12),
        SIM_EXPORT_CDECL(kKernel, "memset", ExportedMemset, 12, 12),
        SIM_EXPORT_CDECL(kKernel, "swprintf", ExportedSwprintf, 8, kVariadicCopyBytes),
        SIM_EXPORT_CDECL(kKernel, "_snwprintf", ExportedSnwprintf, 12, kVariadicCopyBytes),
        // The USB driver library exports its one routine decorated.
        Export<Thunk<decltype(&::USBD_CreateConfigurationRequestEx)>>(
            kUsbd, "_USBD_CreateConfigurationRequestEx@8",
            reinterpret_cast<void*>(&Thunk<decltype(&::USBD_CreateConfigurationRequestEx)>::Call<
                                    &::USBD_CreateConfigurationRequestEx>)),
    };
}

#undef SIM_EXPORT
#undef SIM_EXPORT_CDECL

}  // namespace

const std::vector<KernelExport>& KernelExports()
{
    static const std::vector<KernelExport> exports = MakeExports();
    return exports;
}

#else

const std::vector<KernelExport>& KernelExports()
{
    static const std::vector<KernelExport> none;
    return none;
}

#endif

const KernelExport* FindKernelExport(const std::string& module, const std::string& name)
{
    for (const KernelExport& each : KernelExports()) {
        if (strcasecmp(each.module, module.c_str()) == 0 && name == each.name) {
            return &each;
        }
    }
    return nullptr;
}

}  // namespace sim
