// The bus device: the functional device above a composite USB device's PDO.
// It selects one configuration, divides it into functions, creates one child
// per function, and lets the children's default-pipe requests reach the device
// one at a time.
#pragma once

#include "kernel.h"

#include "framework/intrusive_list.h"
#include "framework/irp_queue.h"
#include "framework/pool.h"
#include "framework/usb_device_link.h"
#include "pnp/bus_functional_device.h"
#include "usb/config_descriptor_buffer.h"
#include "usb/interface_table.h"

class CompositeChildDevice;

// Working records of function discovery, in the order of their descriptors.
// Allocated with the object tag, zero-filled; each starts with its link.
struct AssociationRef : public PoolObject {
    AssociationRef() { IntrusiveList::InitializeLink(&link); }
    LIST_ENTRY link;
    // An interface association descriptor inside the bus device's copy.
    PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR descriptor;
};

struct InterfaceSpan : public PoolObject {
    InterfaceSpan() { IntrusiveList::InitializeLink(&link); }
    LIST_ENTRY link;
    // An interface descriptor with alternate setting 0 inside the copy.
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    // Bytes of the configuration that belong to the interface: its alternate
    // settings, endpoints and class-specific descriptors.
    ULONG spanLength;
};

// What NextFunction yields: the spans of the function's interfaces, in the
// order the rule took them, which the child's function data repeats.
// `descriptor` is the first interface's descriptor: null when no function is
// left, or when `association` names no interface that has a span (which ends
// discovery). Lives on the caller's stack; FreeFunction frees the spans.
struct FunctionRecord {
    FunctionRecord() : descriptor(nullptr), association(nullptr), interfaceCount(0), length(0) {}
    IntrusiveListOf<InterfaceSpan> spans;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
    // The association that formed the function; null for the other rule.
    PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR association;
    ULONG interfaceCount;  // spans held
    ULONG length;          // the sum of their span lengths
};

// What every child of one discovery shares: the device's identity, the
// composite device's instance ID, and its own texts for functions without a
// string of their own (each only when its property could be read).
struct DiscoveryContext {
    static constexpr ULONG TextCharacters = 128;
    USB_DEVICE_DESCRIPTOR device;
    PWCHAR instanceId;  // the lower driver's pool string
    WCHAR deviceDescription[TextCharacters];
    WCHAR locationInformation[TextCharacters];
    bool hasDescription;
    bool hasLocation;
};

// Locks, in the order they may be taken:
//  - mutex (Lock/Unlock): all Plug and Play work of the bus device and its
//    children, the bus relations answer, discovery, the arming of wait-wake.
//    Held while the start waits for the device; never while an IRP is passed
//    down by the state machine.
//  - lock (spin lock): passThroughFlags (but for one change, see there),
//    passThroughExclusive, exclusiveBarred, the hand-off of the next queued
//    default-pipe request, every child's pendingPowerUpIrp, and
//    powerChildren with each child's powerLink.
//  - passThroughQueue.queueLock: inside lock when both are held; every
//    Enqueue and Dequeue of passThroughQueue is made under lock, so that an
//    empty queue (IsEmpty) stays empty while lock is held.
//  - interfaces.entryLock: taken alone.
// No IRP is completed or sent while a spin lock is held.
class CompositeBusDevice : public BusFunctionalDevice {
public:
    // Time-out of the driver's own USB requests.
    static constexpr ULONG UsbRequestTimeoutMs = 2500;
    // UniqueErrorValue of the error-log entries of discovery (warnings, final
    // status STATUS_DEVICE_DATA_ERROR, against the bus device's object):
    // an interface number described twice at alternate setting 0, whose
    // repeats are ignored; an association that yields no first interface and
    // so ends discovery (dump data: the association's offset in the
    // configuration, then a bit per interface number left without a child,
    // in as many words as the highest such number needs, at most eight).
    static constexpr ULONG RepeatedInterfaceLogValue = 1;
    static constexpr ULONG AssociationWithoutChildLogValue = 2;
    // MaximumTransferSize of every pipe of the configuration selected at start.
    static constexpr ULONG StartTransferSize = 4096;

    // On zero-filled pool memory: empty tables and lists, links pointing at
    // usbLink, free mutex and lock. IRQL: PASSIVE_LEVEL.
    CompositeBusDevice();
    // lowerLink cleared; the children still listed destroyed here, before
    // the members they reach (lock, mutex) go, so that BusFunctionalDevice
    // finds none; working lists freed; passThroughQueue emptied and waited
    // for until no cancel routine still uses it; the configuration copy and
    // the interface table released. IRQL: PASSIVE_LEVEL.
    ~CompositeBusDevice() override;

    // mutex. IRQL: PASSIVE_LEVEL.
    VOID Lock() override;
    VOID Unlock() override;

    // SurpriseRemovalOK := 1, UINumber := 0xFFFFFFFF; nothing else changes.
    // IRQL: PASSIVE_LEVEL, Lock held.
    VOID PostQueryCapabilities(PDEVICE_CAPABILITIES capabilities) override;
    // The start sequence: registry settings, device descriptor, the parent
    // hub's power source, the configuration's index, fetch, selection and
    // function discovery. Returns the first failure. The IRP is not looked at.
    // Every request waits at most UsbRequestTimeoutMs before it is cancelled
    // (a time-out fails the start as STATUS_IO_TIMEOUT, except the hub's
    // queries, whose failure only leaves the hub counted as bus-powered).
    // IRQL: PASSIVE_LEVEL, Lock held; blocks on the device.
    NTSTATUS OnStartDevice(PIRP irp) override;
    // TearDownBus(true): the unconfigure request goes to the device.
    // IRQL: PASSIVE_LEVEL, Lock held.
    VOID OnStopDevice() override;
    // TearDownBus(false): nothing goes to the device.
    // IRQL: PASSIVE_LEVEL, Lock held.
    VOID OnRemoveDevice() override;
    VOID OnSurpriseRemoval() override;

    // Power hooks. OnQueryPower cancels the wait-wake IRP for a target deeper
    // than DeviceWake and consents always (IRQL: <= DISPATCH_LEVEL, no lock).
    // OnPoweredUp completes every child's held D0 request with success;
    // OnWaitWakeComplete completes every child's queued wait-wake IRPs with
    // the bus device's wait-wake status, except for an IRP that a new one
    // replaced: the children's requests then wait for the new one. Both run
    // in completion routines:
    // IRQL: <= DISPATCH_LEVEL, take lock, never the mutex.
    NTSTATUS OnQueryPower(PIRP irp, DEVICE_POWER_STATE targetState) override;
    VOID OnPoweredUp(PIRP irp) override;
    VOID OnWaitWakeComplete(PIO_STATUS_BLOCK ioStatus, BOOLEAN replaced) override;

    // Children that have had power requests, linked through their powerLink:
    // the walks of OnPoweredUp and OnWaitWakeComplete go over this list under
    // lock, since the children list itself is guarded only by the mutex. A
    // child leaves it, under lock, when it is removed. Guarded by lock.
    LIST_ENTRY powerChildren;

    // Creates the DEVICE_OBJECT and attaches it above `physicalDeviceObject`;
    // on failure no DEVICE_OBJECT remains. IRQL: PASSIVE_LEVEL.
    virtual NTSTATUS Attach(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

    // Default-pipe serialisation. QueuePassThrough marks a child's IRP
    // pending and sends it to the device when the flag is free and nothing
    // is queued; else it queues it, to be sent in its turn. Always
    // STATUS_PENDING. An IRP that arrives cancelled is completed as such,
    // once lock is released.
    // IRQL: <= DISPATCH_LEVEL, no spin lock held.
    NTSTATUS QueuePassThrough(PIRP irp);
    // Entered holding lock (taken at `previousIrql`), returns with it released:
    // sends the oldest queued IRP when the flag is free, and goes on with the
    // next one for as long as each completes inside IoCallDriver.
    // IRQL: DISPATCH_LEVEL on entry.
    VOID StartNextPassThrough(KIRQL previousIrql);
    // Passes a child's IRP, holding the flag and marked pending, to the
    // device below with PassThroughCompletion. IRQL: <= DISPATCH_LEVEL, no
    // spin lock held.
    VOID SendPassThrough(PIRP irp);
    // Completion routine of a sent queued IRP; context: the bus device.
    // IRQL: <= DISPATCH_LEVEL, any thread.
    static NTSTATUS NTAPI PassThroughCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    // Divides the selected configuration into functions and creates, orders
    // and announces one child per function. IRQL: PASSIVE_LEVEL, Lock held.
    NTSTATUS DiscoverFunctions();
    // Frees every AssociationRef and InterfaceSpan. IRQL: <= DISPATCH_LEVEL.
    VOID FreeSpanLists();

    InterfaceTable interfaces;
    ConfigDescriptorBuffer configDescriptor;
    KSPIN_LOCK lock;
    // Next to lock: what every child's default-pipe request touches, on as
    // few cache lines as may be, since the request and its sender are often
    // on different processors.
    // The flag and its sender, in one word so that a completion can give
    // the flag back without lock while the sender is still inside
    // IoCallDriver:
    //  - PassThroughBusy: a child's default-pipe request is with the device
    //    (or a child holds the flag, AcquirePassThrough).
    //  - PassThroughSending: a QueuePassThrough or StartNextPassThrough loop
    //    is inside IoCallDriver for the request it sent; a completion that
    //    finds it set leaves the next send to that loop, so that requests
    //    the device completes at once do not nest.
    // Both are set together, and each cleared, under lock, with one
    // exception: a completion that finds Sending set clears Busy with a
    // compare-exchange alone. So 0 is only ever reached under lock, and
    // while lock is held a word that is not 0 stays so. Read and written
    // only with Interlocked routines (PassThroughFlags below).
    static constexpr LONG PassThroughBusy = 1;
    static constexpr LONG PassThroughSending = 2;
    LONG volatile passThroughFlags;
    // The word as it is now. IRQL: any.
    LONG PassThroughFlags() { return InterlockedCompareExchange(&passThroughFlags, 0, 0); }
    IrpQueue passThroughQueue;
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    UsbDeviceLink usbLink;
    KMUTEX mutex;
    IntrusiveListOf<InterfaceSpan> interfaceSpans;
    IntrusiveListOf<AssociationRef> associations;
    // Registry values of the latest start.
    ULONG configInPnpId;
    ULONG usbConfiguration;
    // A child holds the flag for work it waits on (AcquirePassThrough to
    // ReleasePassThrough): a selection, or a pipe reset on its way down.
    // exclusiveIdle is signalled while it is clear. Guarded by lock.
    UCHAR passThroughExclusive;
    KEVENT exclusiveIdle;
    // Set while a teardown forgets the configuration: AcquirePassThrough
    // does not give the flag meanwhile. Guarded by lock.
    UCHAR exclusiveBarred;

private:
    // Asks the parent hub (through the stack below) for its node information;
    // each of the two requests waits at most UsbRequestTimeoutMs.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS GetParentHubInformation(PUSB_NODE_INFORMATION nodeInformation);
    // Cancels the queued default-pipe requests, forgets the configuration
    // (sending the unconfigure request only with `sendDeconfigure`) and
    // withdraws the children. A child's selection under way is waited for,
    // without a limit (it ends within its own time-out), and none starts
    // while the configuration is forgotten. IRQL: PASSIVE_LEVEL, Lock held.
    VOID TearDownBus(bool sendDeconfigure);
    // Every child Absent with its wait-wake IRPs completed as cancelled, then
    // new bus relations are asked for. IRQL: PASSIVE_LEVEL, Lock held.
    VOID MarkChildrenAbsent();

    // Discovery steps; IRQL: PASSIVE_LEVEL, Lock held.
    // One span per interface number, from its first descriptor at alternate
    // setting 0; a repeat of a number opens none and is logged once.
    VOID BuildSpanLists();
    VOID WithholdVendorInterface();
    InterfaceSpan* TakeSpan(UCHAR interfaceNumber);
    // Fills the empty `function` with the next function's spans.
    VOID NextFunction(FunctionRecord* function);
    static VOID FreeFunction(FunctionRecord* function);
    // The error-log entry of an association that ends discovery.
    VOID LogAssociationWithoutChild(const FunctionRecord& function);
    // A child's configuration descriptor (a "USBM" block): a nine-byte
    // header from the bus configuration's, then the function's spans in
    // order. Null without memory.
    PUCHAR BuildChildConfiguration(const FunctionRecord& function);
    // The interface's string, or the composite device's texts when it has
    // none (or an empty one).
    VOID SetChildTexts(CompositeChildDevice* child, UCHAR interfaceString, const DiscoveryContext& context);
    // Device, hardware, compatible and instance IDs from the device and the
    // function's first interface.
    VOID SetChildIdentifiers(CompositeChildDevice* child, const DiscoveryContext& context,
                             const USB_INTERFACE_DESCRIPTOR& first);
    // Moves the new children from `built` to the tail of `children`, Present:
    // vendor-protocol and AT-command serial ports alternate, starting with a
    // vendor-protocol one; every other child keeps its creation order.
    VOID OrderChildren(IntrusiveListOf<ChildDevice>* built);
};
