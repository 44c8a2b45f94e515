// Basic NT types, status codes, strings and lists, as the Windows kernel
// documents them. Written for the simulated kernel; the Windows image uses
// the real headers instead.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Calling conventions. On 32-bit x86 they are real, so that a routine whose
// type does not match its declaration fails to compile as it would for the
// Windows image; elsewhere there is only one convention.
#if defined(__i386__)
#define NTAPI __attribute__((stdcall))
#define FASTCALL __attribute__((fastcall))
#else
#define NTAPI
#define FASTCALL
#endif
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void
#define UNREFERENCED_PARAMETER(P) ((void)(P))
// Members that Windows aligns to the pointer size inside parameter unions.
#define POINTER_ALIGNMENT __attribute__((aligned(sizeof(void*))))

// ---------------------------------------------------------------------------
// Integers. LONG and ULONG are 32 bits as on Windows (LLP64), whatever `long`
// is on the host.
typedef void* PVOID;
typedef void** PPVOID;
typedef char CHAR, *PCHAR;
typedef signed char CCHAR;
typedef unsigned char UCHAR, *PUCHAR;
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef int16_t SHORT, *PSHORT;
typedef uint16_t USHORT, *PUSHORT;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef size_t SIZE_T;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef PVOID HANDLE, *PHANDLE;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

#define TRUE 1
#define FALSE 0

typedef union alignas(8) _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// ---------------------------------------------------------------------------
// Wide characters are 16 bits, as on Windows. The host's wchar_t is 32 bits,
// so WCHAR is char16_t here and wide literals are written WTEXT("..."):
// a plain L"..." literal does not convert to PCWSTR and fails to compile.
typedef char16_t WCHAR, *PWCHAR, *PWCH, *PWSTR;
typedef const char16_t* PCWCH, *PCWSTR;
#define WTEXT(text) u##text

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes of text, no terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;

// ---------------------------------------------------------------------------
// Status codes.
typedef LONG NTSTATUS, *PNTSTATUS;
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define NT_STATUS_VALUE(v) ((NTSTATUS)(ULONG)(v))
#define STATUS_SUCCESS NT_STATUS_VALUE(0x00000000u)
#define STATUS_WAIT_0 NT_STATUS_VALUE(0x00000000u)
#define STATUS_ABANDONED NT_STATUS_VALUE(0x00000080u)
#define STATUS_USER_APC NT_STATUS_VALUE(0x000000C0u)
#define STATUS_ALERTED NT_STATUS_VALUE(0x00000101u)
#define STATUS_TIMEOUT NT_STATUS_VALUE(0x00000102u)
#define STATUS_PENDING NT_STATUS_VALUE(0x00000103u)
#define STATUS_BUFFER_OVERFLOW NT_STATUS_VALUE(0x80000005u)
#define STATUS_DEVICE_BUSY NT_STATUS_VALUE(0x80000011u)
#define STATUS_NO_MORE_ENTRIES NT_STATUS_VALUE(0x8000001Au)
#define STATUS_UNSUCCESSFUL NT_STATUS_VALUE(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED NT_STATUS_VALUE(0xC0000002u)
#define STATUS_INVALID_HANDLE NT_STATUS_VALUE(0xC0000008u)
#define STATUS_INVALID_PARAMETER NT_STATUS_VALUE(0xC000000Du)
#define STATUS_NO_SUCH_DEVICE NT_STATUS_VALUE(0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST NT_STATUS_VALUE(0xC0000010u)
#define STATUS_MORE_PROCESSING_REQUIRED NT_STATUS_VALUE(0xC0000016u)
#define STATUS_NO_MEMORY NT_STATUS_VALUE(0xC0000017u)
#define STATUS_ACCESS_DENIED NT_STATUS_VALUE(0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL NT_STATUS_VALUE(0xC0000023u)
#define STATUS_OBJECT_TYPE_MISMATCH NT_STATUS_VALUE(0xC0000024u)
#define STATUS_OBJECT_NAME_NOT_FOUND NT_STATUS_VALUE(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION NT_STATUS_VALUE(0xC0000035u)
#define STATUS_DATA_ERROR NT_STATUS_VALUE(0xC000003Eu)
#define STATUS_DELETE_PENDING NT_STATUS_VALUE(0xC0000056u)
#define STATUS_PROCEDURE_NOT_FOUND NT_STATUS_VALUE(0xC000007Au)
#define STATUS_INVALID_IMAGE_FORMAT NT_STATUS_VALUE(0xC000007Bu)
#define STATUS_INSUFFICIENT_RESOURCES NT_STATUS_VALUE(0xC000009Au)
#define STATUS_DEVICE_DATA_ERROR NT_STATUS_VALUE(0xC000009Cu)
#define STATUS_DEVICE_NOT_CONNECTED NT_STATUS_VALUE(0xC000009Du)
#define STATUS_DEVICE_POWER_FAILURE NT_STATUS_VALUE(0xC000009Eu)
#define STATUS_IO_TIMEOUT NT_STATUS_VALUE(0xC00000B5u)
#define STATUS_NOT_SUPPORTED NT_STATUS_VALUE(0xC00000BBu)
#define STATUS_INVALID_PARAMETER_2 NT_STATUS_VALUE(0xC00000F0u)
#define STATUS_CANCELLED NT_STATUS_VALUE(0xC0000120u)
#define STATUS_INVALID_DEVICE_STATE NT_STATUS_VALUE(0xC0000184u)
#define STATUS_IO_DEVICE_ERROR NT_STATUS_VALUE(0xC0000185u)
#define STATUS_INVALID_BUFFER_SIZE NT_STATUS_VALUE(0xC0000206u)
#define STATUS_NOT_FOUND NT_STATUS_VALUE(0xC0000225u)

// ---------------------------------------------------------------------------
// Structure helpers.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

// Memory routines. The compiler builtins keep <cstring> out of the driver.
#define RtlCopyMemory(Destination, Source, Length) __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!__builtin_memcmp((Destination), (Source), (Length)))

// ---------------------------------------------------------------------------
// Doubly linked lists (LIST_ENTRY), with the inline routines of wdm.h.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

inline void InitializeListHead(PLIST_ENTRY head)
{
    head->Flink = head->Blink = head;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}

inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// ---------------------------------------------------------------------------
// Interlocked operations, full barriers as on Windows.
inline LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

inline LONG InterlockedIncrement(LONG volatile* addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedDecrement(LONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value)
{
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                               PVOID comparand)
{
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

// ---------------------------------------------------------------------------
// Run-time library.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// The kernel's swprintf: no buffer size (callers size the buffer for the
// longest text they format). Understands %d %i %u %x %X %c %s (wide) %ls %S
// (narrow) %p %% with flags '-', '0', width and precision, and 'l'/'h'.
int swprintf(WCHAR* buffer, const WCHAR* format, ...);
// Bounded form; returns the characters written, or -1 when they did not all
// fit (the buffer is then not terminated), as the kernel's _snwprintf.
int _snwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, ...);
int _vsnwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, __builtin_va_list arguments);
