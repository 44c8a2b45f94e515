// The Windows Driver Model interface the driver uses: objects, IRPs and their
// stack locations, the dispatcher, pool, Plug and Play, power, registry and
// error log. Names, fields and semantics are the documented ones; the
// simulated kernel (platform/sim) implements every routine declared here.
#pragma once

#include "ntdef.h"

// ---------------------------------------------------------------------------
// IRQL and processor modes.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
// A spin lock holder runs at this level. Waits that block and touches of paged memory are
// forbidden here, because the scheduler cannot switch threads to satisfy them.
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

#define IO_NO_INCREMENT 0

typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
} KWAIT_REASON;

// A notification event stays signalled until it is cleared and releases every waiter. A
// synchronization event releases one waiter and resets itself as that wait is satisfied.
typedef enum _EVENT_TYPE {
    NotificationEvent = 0,
    SynchronizationEvent = 1,
} EVENT_TYPE;

// ---------------------------------------------------------------------------
// Dispatcher objects. Their state lives in the structure itself, so they can
// sit on a stack or inside a device object, zero-filled until initialised.
struct _KTHREAD;
typedef struct _KTHREAD* PKTHREAD, *PRKTHREAD;
struct _ETHREAD;
typedef struct _ETHREAD* PETHREAD;

// First member of both KEVENT and KMUTANT, so a pointer to either object is also a pointer to its
// header. This lets KeWaitForSingleObject take a plain PVOID.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // one of the sim's object types, set by the KeInitialize routines
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG volatile SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// KMUTANT and KMUTEX are two names for one type. Ownership belongs to a thread, so the thread that
// acquired the mutex must be the one that releases it.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD volatile OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// ---------------------------------------------------------------------------
// Kernel routines: IRQL, spin locks, events, mutexes, waits.
NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTHALAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
NTHALAPI VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
// An assignment expression: the level before the raise is stored through the pointer and must
// later be given to KeLowerIrql. Use a separate variable for each nested raise.
#define KeRaiseIrql(NewIrql, OldIrqlPointer) (*(OldIrqlPointer) = KfRaiseIrql(NewIrql))
#define KeLowerIrql(NewIrql) KfLowerIrql(NewIrql)

// Zero is the free state. Run this once before the lock is first used; doing it while a processor
// holds the lock would let a second one in.
inline VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}
NTHALAPI KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
NTHALAPI VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The saved IRQL belongs to this acquisition. Keep it in a local and pass it to the matching
// release; in shared storage, another processor waiting for the lock could overwrite it.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock((SpinLock), (NewIrql))
// For callers already at DISPATCH_LEVEL: the IRQL is neither raised nor saved. Pair it with the
// FromDpcLevel release, since the ordinary release would need an old IRQL that was not recorded.
NTKERNELAPI VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLockAtDpcLevel(SpinLock) KefAcquireSpinLockAtDpcLevel(SpinLock)
#define KeReleaseSpinLockFromDpcLevel(SpinLock) KefReleaseSpinLockFromDpcLevel(SpinLock)

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous signal state. Wait set to TRUE promises that the caller's very next call is
// a wait, so pass FALSE unless that holds.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
// Does the same as KeClearEvent but also returns the state before the reset, for callers that must
// know whether the event had been signalled.
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
// The mutex starts out free, unlike an event, whose starting state the caller chooses.
NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);
// Timeout: null waits without limit; negative is relative, in 100 ns units;
// positive is absolute system time. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);
// Interval follows the same sign rule as a wait timeout: -10000 is 10000 units of 100 ns from now,
// that is 1 ms.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);

// Stops the system. The simulated kernel reports the bug check as a finding
// and ends the run.
NTKERNELAPI __attribute__((noreturn)) VOID NTAPI KeBugCheckEx(ULONG BugCheckCode,
                                                              ULONG_PTR BugCheckParameter1,
                                                              ULONG_PTR BugCheckParameter2,
                                                              ULONG_PTR BugCheckParameter3,
                                                              ULONG_PTR BugCheckParameter4);

// Pageable code must not run at DISPATCH_LEVEL or above; the simulated kernel
// turns a violation into a verifier finding.
VOID SimPagedCodeCheck(const char* file, int line);
// A macro rather than a function so that __FILE__ and __LINE__ expand at the place of use and the
// finding points at the pageable routine itself.
#define PAGED_CODE() SimPagedCodeCheck(__FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Pool.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    // The cache-aligned kinds are the basic ones plus 4: 0 becomes 4, 1 becomes 5 and 2 becomes 6.
    // Paged kinds keep the low bit set.
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    // Non-paged memory that cannot be executed. 512 leaves the low bit clear, so a test of that
    // bit still sees it as non-paged.
    NonPagedPoolNx = 512,
} POOL_TYPE;

// Returns null when the pool cannot supply the block, so check before use. The contents are not
// initialised.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Tag 0 frees a block of any tag; another tag must match the allocation's.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// ---------------------------------------------------------------------------
// Object manager.
NTKERNELAPI LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
// Dropping the last reference can delete the object, so do not use the pointer afterwards unless
// another reference is known to be held.
NTKERNELAPI LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// ---------------------------------------------------------------------------
// Power.
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    // The working state is 1 and sleep state n is n + 1, so Sleeping3 is 4. Larger values mean
    // deeper states, and the values also index DEVICE_CAPABILITIES.DeviceState.
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
// Repeats PowerSystemMaximum as a macro to size the DeviceState array; the two must stay equal.
// Valid indexes are 0 to 6.
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // Fully on is the smallest real state, so numeric comparison runs opposite to power: D3 (4) is
    // greater than D0 (1) yet uses less.
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// Both members share the same storage and nothing inside says which is meant. The value 4 reads as
// PowerSystemSleeping3 or as PowerDeviceD3, so a POWER_STATE_TYPE or other context must go with
// it.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE {
    SystemPowerState = 0,
    DevicePowerState = 1,
} POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
} POWER_ACTION, *PPOWER_ACTION;

// Counters of entries into each low-power state. Comparing a saved copy with a fresh one shows
// whether the device really passed through that state or kept its context.
typedef struct _POWER_SEQUENCE {
    ULONG SequenceD1;
    ULONG SequenceD2;
    ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

// ---------------------------------------------------------------------------
// Plug and Play data.
typedef enum _DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    // Hardware and compatible IDs are lists of strings closed by an extra terminator, while device
    // and instance IDs are single strings. A buffer for a list must allow for that last
    // terminator.
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5,
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1,
} DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
} DEVICE_REGISTRY_PROPERTY;

// 64 bytes in every layout.
typedef struct _DEVICE_CAPABILITIES {
    // The sender fills in Size and Version before the query goes down, so that drivers below can
    // check which layout they were given.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Fills the flag word: 23 single bits above plus these 9 make 32. A new flag must take its bit
    // from here, or the fields after it move.
    ULONG Reserved : 9;
    // Address and UINumber use all bits set to mean unknown. Zero is a legal value, so clearing
    // the structure is not enough to mark them unset.
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE and giving the highest-powered device state possible in that
    // system state. With DeviceState[PowerSystemSleeping3], index 4, equal to PowerDeviceD3, the
    // device must be in D3 during that sleep.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    // The deepest system state from which the device can still wake the machine; DeviceWake is the
    // matching limit for the device state. Unspecified means that it cannot wake.
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// Declared by tag first because the structures and routine types below point to each other. A
// pointer needs no more than the tag.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;
struct _MDL;

// ---------------------------------------------------------------------------
// Kernel objects that the I/O structures embed. The simulated kernel uses
// none of them; they are declared with their documented layout so that the
// structures around them have the size and field offsets that code compiled
// against the real headers reads.
typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    SHORT Type;
    SHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

struct _KDPC;
// Declares the function type, with its pointer type kept apart below. A driver can declare a
// routine with the function type and have the compiler check its signature. The routine runs at
// DISPATCH_LEVEL.
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext,
                                     PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KAPC {
    UCHAR Type;
    UCHAR SpareByte0;
    UCHAR Size;
    UCHAR SpareByte1;
    ULONG SpareLong0;
    struct _KTHREAD* Thread;
    LIST_ENTRY ApcListEntry;
    PVOID Reserved[3];
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CCHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
} KAPC, *PKAPC, *PRKAPC;

// The adapter-channel wait of a device object (unused by USB drivers).
typedef struct _WAIT_CONTEXT_BLOCK {
    KDEVICE_QUEUE_ENTRY WaitQueueEntry;
    PVOID DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;

// Count followed by Count object pointers: 4 + 4 x n bytes in the 32-bit layout.
typedef struct _DEVICE_RELATIONS {
    // Allocate room for the whole list, allowing for the alignment of Objects. Three pointers take
    // 4 + 12 = 16 bytes in 32-bit code, but 8 + 24 = 32 in 64-bit code, where 4 bytes of padding
    // follow Count.
    ULONG Count;
    // Each pointer returned from a relations query carries a reference, taken by the driver that
    // adds it and dropped by the receiver once it is done with the list.
    struct _DEVICE_OBJECT* Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef VOID NTAPI INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef VOID NTAPI INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// Common head of every interface handed out by IRP_MN_QUERY_INTERFACE. Specific interfaces add
// their own members after it, and Size then covers the whole extended structure.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    // Called with the Context stored above. The provider takes a reference before it returns the
    // interface, and the user balances that with InterfaceDereference when finished.
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

struct _CM_RESOURCE_LIST;
struct _IO_RESOURCE_REQUIREMENTS_LIST;

// ---------------------------------------------------------------------------
// Routine types.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Pointer-sized because its meaning depends on the request: a byte count for a transfer, or an
    // address such as the DEVICE_RELATIONS block that answers a relations query.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                         PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
// A dispatch routine completes the IRP, passes it down, or marks it pending and returns
// STATUS_PENDING. The returned status must agree with what happened to the IRP, which may be gone
// by the time of the return.
typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                         struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef VOID NTAPI DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
// Entered with the cancel spin lock held. The routine must release it with
// IoReleaseCancelSpinLock, passing Irp->CancelIrql, before it completes the IRP.
typedef VOID NTAPI DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion and gives the IRP back to the driver;
// another status lets it continue upward. The routine may run at DISPATCH_LEVEL, so it must not
// block or touch paged memory.
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject,
                                             struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
// Runs when a power IRP asked for through PoRequestPowerIrp has finished. IoStatus carries its
// outcome, and Context is the pointer given with the request.
typedef VOID NTAPI REQUEST_POWER_COMPLETE(struct _DEVICE_OBJECT* DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// ---------------------------------------------------------------------------
// Driver and device objects.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
// Sent between drivers and not reachable through the user-mode device control call. USB requests
// travel to the bus driver under this code.
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest code, not the number of codes: a table needs one more entry, 0x1b + 1 = 28, as in
// DRIVER_OBJECT.MajorFunction.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// These minor codes have meaning under IRP_MJ_PNP alone. The power codes below reuse the same
// numbers: 0x02 is REMOVE_DEVICE here but SET_POWER there, so test the major code first.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
// The final step for a device: the driver waits for outstanding I/O, passes the IRP down, then
// detaches and deletes its device object. That order keeps the stack below valid until the IRP has
// been sent.
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
// The hardware has already gone. New I/O must fail from here on, but the device object stays until
// a later IRP_MN_REMOVE_DEVICE.
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Device object Flags.
#define DO_VERIFY_VOLUME 0x00000002
// Reads and writes arrive through a system copy in AssociatedIrp.SystemBuffer; with DO_DIRECT_IO
// they arrive through MdlAddress instead. A device attached above another should take over the
// lower one's choice, since both see the same IRP.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
// Set when the device object is created. A device made in an AddDevice routine must clear it after
// attaching, because other devices cannot attach or open it while it is set.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
// Asks for power IRPs at PASSIVE_LEVEL so that their handlers may be pageable. It must not be
// combined with DO_POWER_INRUSH.
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Device types and characteristics.
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    // Head of a list linked through DEVICE_OBJECT.NextDevice. Deleting a device unlinks it, so a
    // loop that deletes devices must read the next pointer first.
    struct _DEVICE_OBJECT* DeviceObject;  // the driver's device objects, newest first
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by major function code. The device object passed to a routine tells it which of the
    // driver's devices the IRP is for, since all of them share this table.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // Links devices of the same driver side by side, whereas AttachedDevice links devices of
    // different drivers upward in one stack. The two chains are unrelated.
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;  // the device object above this one, or null
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // Per-device storage of the size given to IoCreateDevice. It lasts as long as the device
    // object, so it must not be touched once the object may have been deleted.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // The number of stack locations an IRP needs when sent to this device. Attaching sets it to
    // the lower device's value plus one: above a device with 2, the new one has 3.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PVOID DeviceObjectExtension;  // the I/O manager's own bookkeeping
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG volatile Waiters;
    ULONG volatile Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID volatile CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID volatile FileObjectExtension;
} FILE_OBJECT, *PFILE_OBJECT;

// ---------------------------------------------------------------------------
// Memory descriptor lists.
typedef struct _MDL {
    // Links the MDLs of one request when its data lies in several buffers; ByteCount covers just
    // the buffer of its own MDL.
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    // The buffer's start rounded down to a page, with the remainder in ByteOffset. With 4 KB
    // pages, a buffer at 0x12345678 gives StartVa 0x12345000 and ByteOffset 0x678.
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

// Describes the range without locking or mapping it. Given an IRP, it also ties the MDL to it: as
// MdlAddress, or at the end of the existing chain when SecondaryBuffer is TRUE.
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                     BOOLEAN ChargeQuota, struct _IRP* Irp);
// Releases the descriptor and not the memory it describes, which keeps its own owner.
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Null for an MDL that is not mapped into system space.
NTKERNELAPI PVOID NTAPI SimMdlSystemAddress(PMDL Mdl);
// Maps the locked pages of an MDL into system space (kernel mode only) and
// returns the address of its first byte; an MDL already mapped, or built for
// non-paged pool, keeps its address. Null for pages that are not locked.
NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                                     KPROCESSOR_MODE AccessMode,
                                                     MEMORY_CACHING_TYPE CacheType,
                                                     PVOID RequestedAddress,
                                                     ULONG BugCheckOnFailure, ULONG Priority);
// Priority is dropped by the expansion and not even evaluated. Callers must still test the result,
// since an MDL without a system mapping gives null.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority) SimMdlSystemAddress(Mdl)
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
// The address in the address space the buffer came from, not a system mapping, so it may not be
// usable in another process. Mdl is evaluated twice and must have no side effects.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

// ---------------------------------------------------------------------------
// IRPs and stack locations.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// 32-bit Windows packs stack locations to 4 bytes (36 bytes each).
#if defined(__i386__)
#pragma pack(push, 4)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#endif
#endif
// In the 32-bit layout the four leading bytes, 16 bytes of Parameters and four 4-byte pointers add
// up to 36. Code that steps between locations depends on this size.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    // Holds the SL_ bits: the pending mark of the driver that owns this location, and the invoke
    // conditions set by the driver above for its completion routine.
    UCHAR Control;
    union {
        struct {
            ULONG Length;
            // POINTER_ALIGNMENT gives the member a pointer-sized slot in 64-bit layouts, so that
            // it lines up with the matching Argument of Others. Leaving it off would shift this
            // member and those after it.
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            // The caller's own input pointer, used with METHOD_NEITHER. It has been neither copied
            // nor checked, so it must be probed and captured in the caller's context.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            CONST GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            struct _IO_RESOURCE_REQUIREMENTS_LIST* IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG POINTER_ALIGNMENT Length;
        } ReadWriteConfig;
        struct {
            BOOLEAN Lock;
        } SetLock;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct {
            ULONG SystemContext;
            // Tells which member of State is valid: SystemState for SystemPowerState, DeviceState
            // for DevicePowerState. Read this before State.
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            // The raw, bus-relative resources, with the translated list next to it; matching
            // entries describe the same resource. Either pointer may be null for a device that
            // needs none, as is usual on USB.
            struct _CM_RESOURCE_LIST* AllocatedResources;
            struct _CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            // Untyped view of the same storage. An internal USB request carries the address of its
            // URB in Argument1.
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;  // set by the I/O manager as the IRP reaches each device
    PFILE_OBJECT FileObject;
    // Belongs to the driver above this location, which stores it here through
    // IoSetCompletionRoutine before sending the IRP down. These last two members are therefore
    // left out when a location is copied.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
#if defined(__i386__)
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#pragma pack(pop)
#endif

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        // For METHOD_BUFFERED the same buffer carries input and output. Take what is needed from
        // the input before writing results, or the output will overwrite it.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Fill in Status and Information before completing the IRP. They are what the issuer receives,
    // and the IRP is out of the driver's hands afterwards.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Copied from SL_PENDING_RETURNED as completion moves up each location. A completion routine
    // that lets completion continue must call IoMarkIrpPending when this is set, or the mark is
    // lost for the drivers above.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the IRP descends and starts one above StackCount: with 3 locations it begins
    // at 4, and the first call to a driver makes it 3. It must move in step with
    // Tail.Overlay.CurrentStackLocation.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    // The IRQL to restore when a cancel routine releases the cancel spin lock. It is valid inside
    // the cancel routine.
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                // Four pointers free for the driver that currently owns the IRP. They share
                // storage with DeviceQueueEntry, and their content does not survive passing the
                // IRP to another driver.
                PVOID DriverContext[4];
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            // Lets the owning driver keep a held IRP on its own list without an extra allocation.
            // Unlink the IRP before completing it or passing it down.
            LIST_ENTRY ListEntry;
            union {
                struct _IO_STACK_LOCATION* CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // Overlaps Overlay, so the I/O manager can reuse the space during final completion. By
        // then the stack pointer and driver context are no longer needed.
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}

// Stack locations are used from high addresses to low, so the next lower driver's is one element
// before the current one. Nothing checks the range: at the lowest location there is no next one to
// use.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Steps back up so that the step down made by IofCallDriver lands on the same location, which the
// lower driver then shares. Do not set a completion routine or mark the IRP pending after this,
// because both would write to the wrong location.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// Makes the next location current without calling a driver. A driver that allocates its own IRP
// can claim a location this way, provided it allocated one extra.
inline VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// Passes the parameters on when the driver needs the IRP back through a completion routine. Call
// it before IoSetCompletionRoutine, since it clears Control and would wipe the invoke bits.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Stops short of CompletionRoutine and Context: in the 32-bit layout 28 of the 36 bytes are
    // copied. Copying the rest would make the routine of the driver above run twice.
    __builtin_memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // The copied Control holds flags of the current location. Left in place, its invoke bits would
    // apply to whatever routine pointer the next location happens to hold.
    next->Control = 0;
}

// Writes to the next lower location, so the IRP must have one, and this driver's parameters must
// already be there before the call down. Context must stay valid until the routine has run.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) {
        // Plain assignment is enough because Control was just cleared; the other two conditions
        // are OR-ed in. With all three TRUE the result is 0x40 | 0x80 | 0x20 = 0xE0.
        next->Control = SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (InvokeOnCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

// Call this while the driver still owns the IRP, before queuing it or giving it to another thread,
// and then return STATUS_PENDING. Once it is queued it may be completed and freed at any moment.
inline VOID IoMarkIrpPending(PIRP Irp)
{
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

// The atomic exchange settles the race with cancellation. If clearing the routine returns null
// where one had been set, the cancel path has already taken it and will complete the IRP; a
// non-null result leaves the IRP with the caller.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine,
                                                      (PVOID)CancelRoutine);
}

// Reads a BOOLEAN that another processor may be writing, with acquire
// ordering (wdm.h's ReadBooleanAcquire). Drivers read Irp->Cancel this way
// without the cancel spin lock, since IoCancelIrp sets it at any moment.
inline BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* Source)
{
    // Acquire ordering keeps later reads from being moved ahead of this one, so data published
    // before the flag was set is visible once the flag is seen.
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject);
// Detach from the device below first, and take pointers such as the lower device out of the
// extension before this call, because the extension goes away with the object.
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Returns the device that was on top before the attach, or null on failure. Send IRPs to that
// result and not to TargetDevice, as other devices may already sit between them.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice);
// Takes the lower device, that is the value returned by the attach, and not the caller's own
// device object.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The returned top of the stack carries a reference that the caller must drop with
// ObDereferenceObject.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

// Pass the StackSize of the device that will receive the IRP. Returns null on failure. The
// allocating driver frees the IRP itself, usually from a completion routine that returns
// STATUS_MORE_PROCESSING_REQUIRED.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Makes the next stack location current and calls the target's dispatch routine for its major
// code. Ownership passes with the call, so the caller must not touch the IRP afterwards unless its
// completion routine holds it back.
NTKERNELAPI NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))
// Sets Irp->Cancel and calls the cancel routine if there is one. TRUE means that a routine was
// called, not that the IRP has already finished.
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

// The I/O manager frees this IRP when it completes, so the caller must not. If the call down
// returns STATUS_PENDING, wait on Event before reading IoStatusBlock or leaving the frame that
// holds either.
NTKERNELAPI PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction,
                                                    PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                    ULONG Length, PLARGE_INTEGER StartingOffset,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
// InternalDeviceIoControl selects IRP_MJ_INTERNAL_DEVICE_CONTROL when TRUE and
// IRP_MJ_DEVICE_CONTROL when FALSE. The method bits of the code decide how the two buffers are
// attached to the IRP.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(
    ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer, ULONG InputBufferLength,
    PVOID OutputBuffer, ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl, PKEVENT Event,
    PIO_STATUS_BLOCK IoStatusBlock);

// ---------------------------------------------------------------------------
// Device control codes.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
// Packs the device type from bit 16, access at bit 14, function at bit 2 and method in the low two
// bits. Type 0x22, function 0x800, buffered, any access gives 0x220000 | 0x2000 = 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

// ---------------------------------------------------------------------------
// Plug and Play manager services.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                               DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                               ULONG BufferLength, PVOID PropertyBuffer,
                                               PULONG ResultLength);
// Returns before the new query is made. For BusRelations the PnP manager later sends
// IRP_MN_QUERY_DEVICE_RELATIONS, so the driver's child list must be up to date before this call.
NTKERNELAPI VOID NTAPI IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject,
                                                   DEVICE_RELATION_TYPE Type);

// ---------------------------------------------------------------------------
// Power manager.
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
// STATUS_PENDING is the success result here. The work continues in CompletionFunction, which may
// run before this call returns, so set up Context first.
NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState,
                                             PREQUEST_POWER_COMPLETE CompletionFunction,
                                             PVOID Context, PIRP* Irp);
// Reports a state change and returns the previous state; it does not touch the hardware. Report a
// lower state before powering down and D0 after power is back.
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                              POWER_STATE State);

// ---------------------------------------------------------------------------
// Registry.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
// Combined rights: 0x20019 contains KEY_QUERY_VALUE and 0x20006 contains KEY_SET_VALUE. A key
// opened with KEY_READ therefore cannot be used to set values.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
// Makes the Path argument a key handle instead of a string.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// Stores the value straight into the buffer at EntryContext and calls no query routine. The buffer
// must suit the type found in the registry; a string value, for instance, expects an initialised
// UNICODE_STRING.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType,
                                                  PVOID ValueData, ULONG ValueLength,
                                                  PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// Tables are arrays ended by an entry whose QueryRoutine and Name are both null. Reserve and zero
// that extra entry, or the query runs past the end.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                               PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment);
// DataSize is in bytes and for strings includes the terminator: "ab" as wide characters is 3 x 2 =
// 6 bytes.
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                      ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);
// Expects the physical device object at the bottom of the stack, not the driver's own device.
// Close the returned handle with ZwClose.
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject,
                                                   ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess,
                                                   PHANDLE DeviceRegKey);

// ---------------------------------------------------------------------------
// Error log. The packet is followed by its insertion strings; the dump data
// starts at byte 40 in every layout.
typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    // In bytes, not in ULONG entries. The insertion strings must start after this data, at the
    // offset stored in StringOffset.
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

// Limit for the whole packet. With 40 bytes ahead of DumpData, 112 remain for dump data and
// strings together.
#define ERROR_LOG_MAXIMUM_SIZE 152

// EntrySize is a UCHAR, so check a computed size against the limit before narrowing it: 260 would
// arrive as 4. The result is null when no entry is available, and logging should then be skipped.
NTKERNELAPI PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Takes over the entry, which must not be used or freed afterwards. IoFreeErrorLogEntry is for an
// entry that was allocated but will not be written.
NTKERNELAPI VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry);
NTKERNELAPI VOID NTAPI IoFreeErrorLogEntry(PVOID ElEntry);
