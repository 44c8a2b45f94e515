// IRPs: allocation, sending, completion, cancellation and the request
// builders, with the verifier's rules on each.
//
// The history of every IRP is kept in its record (io_internal.h), outside the
// IRP's memory: a dispatch routine may return long after a lower driver
// completed the IRP and its originator freed it, and the checks made at that
// return must not read the IRP again.
#include "io_internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace sim::detail {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Addresses of IRPs freed since they were last allocated, to tell a
// completion after the free from a completion of garbage. Io().lock.
std::unordered_set<PIRP>& FreedIrps()
{
    static auto* freed = new std::unordered_set<PIRP>;
    return *freed;
}

// IRPs freed while a driver still held them: their memory stays until
// Shutdown, since that driver will still touch it. Io().lock.
std::vector<std::shared_ptr<IrpRecord>>& QuarantinedIrps()
{
    static auto* quarantined = new std::vector<std::shared_ptr<IrpRecord>>;
    return *quarantined;
}

std::mutex& CancelSpinLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

thread_local bool callDepthReported = false;

class CallDepthGuard {
public:
    CallDepthGuard() { ++CurrentThread().callDepth; }
    ~CallDepthGuard()
    {
        if (--CurrentThread().callDepth == 0) {
            callDepthReported = false;
        }
    }
    CallDepthGuard(const CallDepthGuard&) = delete;
    CallDepthGuard& operator=(const CallDepthGuard&) = delete;
};

// Whether one more level of nesting would pass the bound. The first refusal
// of an episode is reported; the refusals that follow as the recursion
// unwinds are not.
bool CallDepthExceeded(const char* routine, PIRP irp)
{
    unsigned limit = CurrentOptions().maxCallDepth;
    if (CurrentThread().callDepth < limit) {
        return false;
    }
    if (!callDepthReported) {
        callDepthReported = true;
        Report(rule::CallDepth, irp,
               std::string(routine) + " of " + Describe(irp) + " nested deeper than " +
                   std::to_string(limit) + " calls on one thread; the call is refused");
    }
    return true;
}

PIO_STACK_LOCATION StackLocation(PIRP irp, int location)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

void InitializeIrp(PIRP irp, USHORT size, CCHAR stackSize)
{
    irp->Type = kIoTypeIrp;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = CCHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackLocation(irp, stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
}

bool InUse(const IrpRecord& record)
{
    return std::any_of(record.locations.begin(), record.locations.end(),
                       [](const IrpLocation& location) {
                           return location.dispatched && !location.completed;
                       });
}

void FreeMdlChain(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    while (mdl) {
        PMDL next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
}

// Completion has gone past the top location: the end of the IRP's trip.
void FinishIrp(const std::shared_ptr<IrpRecord>& record)
{
    PIRP irp = record->irp;
    switch (record->kind) {
    case IrpKind::Allocated: {
        {
            Lock guard(Io().lock);
            record->finished = true;
        }
        Report(sim::rule::IrpCompletedPastTop, irp,
               Describe(irp) +
                   " completed past its top location: its allocator set no completion routine "
                   "that returns STATUS_MORE_PROCESSING_REQUIRED, so no one owns it now");
        return;
    }
    case IrpKind::SynchronousFsd:
    case IrpKind::DeviceControl: {
        IO_STATUS_BLOCK status = irp->IoStatus;
        if (record->copyOutOnCompletion && !NT_ERROR(status.Status) && record->systemBuffer &&
            record->userBuffer) {
            size_t bytes = std::min<size_t>(status.Information, record->userBufferLength);
            std::memcpy(record->userBuffer, record->systemBuffer, bytes);
        }
        PIO_STATUS_BLOCK iosb = irp->UserIosb;
        PKEVENT event = irp->UserEvent;
        FreeMdlChain(irp);
        {
            Lock guard(Io().lock);
            if (record->systemBuffer) {
                SystemFree(record->systemBuffer);
                record->systemBuffer = nullptr;
            }
            ReleaseIrpLocked(*record);
        }
        // The IRP is gone before the waiter wakes, so that it sees nothing outstanding.
        if (iosb) {
            *iosb = status;
        }
        if (event) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        return;
    }
    case IrpKind::PowerRequest: {
        if (record->powerCompletion) {
            DriverContext context(record->owner);
            record->powerCompletion(record->powerTarget, record->requestedMinor,
                                    record->requestedState, record->powerContext, &irp->IoStatus);
        }
        Lock guard(Io().lock);
        ReleaseIrpLocked(*record);
        return;
    }
    }
}

}  // namespace

std::shared_ptr<IrpRecord> FindIrp(const void* object)
{
    auto found = Io().irps.find(static_cast<PIRP>(const_cast<void*>(object)));
    return found == Io().irps.end() ? nullptr : found->second;
}

PIRP AllocateIrp(CCHAR stackSize, IrpKind kind)
{
    if (stackSize < 1) {
        Report(rule::BadParameter, nullptr,
               "IRP allocated with a stack size of " + std::to_string(stackSize));
        return nullptr;
    }
    if (ShouldFail(sim::Fault::AllocateIrp)) {
        return nullptr;
    }
    size_t size = sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(SystemAllocate(size, kTagIrp));
    std::memset(irp, 0, size);
    InitializeIrp(irp, USHORT(size), stackSize);

    auto record = std::make_shared<IrpRecord>();
    record->irp = irp;
    record->stackSize = stackSize;
    record->kind = kind;
    record->owner = CurrentDriver();
    record->locations.resize(size_t(stackSize));
    Lock guard(Io().lock);
    FreedIrps().erase(irp);
    Io().irps[irp] = std::move(record);
    return irp;
}

void ReleaseIrpLocked(IrpRecord& record)
{
    PIRP irp = record.irp;
    record.freed = true;
    Io().irps.erase(irp);
    FreedIrps().insert(irp);
    SystemFree(irp);
}

void LeakCheckIrps()
{
    std::vector<PIRP> leaked;
    {
        Lock guard(Io().lock);
        for (const auto& [irp, record] : Io().irps) {
            leaked.push_back(irp);
        }
    }
    for (PIRP irp : leaked) {
        Report(rule::IrpLeak, irp, Describe(irp) + " is still outstanding at shutdown");
    }
}

void ShutdownIrps()
{
    Lock guard(Io().lock);
    for (auto& [irp, record] : Io().irps) {
        if (record->systemBuffer) {
            SystemFree(record->systemBuffer);
        }
        record->freed = true;
        SystemFree(irp);
    }
    Io().irps.clear();
    for (auto& record : QuarantinedIrps()) {
        if (record->systemBuffer) {
            SystemFree(record->systemBuffer);
        }
        SystemFree(record->irp);
    }
    QuarantinedIrps().clear();
    FreedIrps().clear();
}

}  // namespace sim::detail

using namespace sim;
using namespace sim::detail;

namespace sim {

size_t OutstandingIrps()
{
    Lock guard(Io().lock);
    return Io().irps.size();
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Kernel routines.

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    return AllocateIrp(StackSize, IrpKind::Allocated);
}

VOID NTAPI IoFreeIrp(PIRP Irp)
{
    Lock guard(Io().lock);
    std::shared_ptr<IrpRecord> record = FindIrp(Irp);
    if (!record) {
        Report(FreedIrps().count(Irp) ? rule::IrpCompletedTwice : rule::FreeOfUnknownMemory, Irp,
               FreedIrps().count(Irp) ? "IoFreeIrp of an IRP that is already freed"
                                      : "IoFreeIrp of something that is not an IRP");
        return;
    }
    if (record->kind != IrpKind::Allocated) {
        Report(rule::BadParameter, Irp,
               "IoFreeIrp of " + Describe(Irp) + ", which the I/O manager built and frees itself");
    }
    if (InUse(*record)) {
        Report(rule::IrpFreedWhileInUse, Irp,
               Describe(Irp) + " freed while a driver that received it has not completed it");
        record->freed = true;
        record->quarantined = true;
        Io().irps.erase(Irp);
        QuarantinedIrps().push_back(record);
        return;
    }
    if (record->systemBuffer) {
        SystemFree(record->systemBuffer);
        record->systemBuffer = nullptr;
    }
    ReleaseIrpLocked(*record);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    Lock guard(Io().lock);
    std::shared_ptr<IrpRecord> record = FindIrp(Irp);
    if (!record || record->kind != IrpKind::Allocated) {
        Report(rule::BadParameter, Irp, "IoReuseIrp of an IRP that IoAllocateIrp did not make");
        return;
    }
    if (InUse(*record)) {
        Report(rule::IrpFreedWhileInUse, Irp,
               Describe(Irp) + " reused while a driver that received it has not completed it");
        return;
    }
    USHORT size = Irp->Size;
    UCHAR allocationFlags = Irp->AllocationFlags;
    std::memset(Irp, 0, size);
    InitializeIrp(Irp, size, record->stackSize);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    for (IrpLocation& location : record->locations) {
        unsigned generation = location.generation;
        location = IrpLocation{};
        location.generation = generation + 1;  // frames of the last trip check nothing
    }
    record->powerDispatches.clear();
    record->powerMinor = 0xFF;
    record->finished = false;
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ThreadState& thread = CurrentThread();
    if (thread.spinLocksHeld > 0) {
        Report(rule::CallWithSpinLockHeld, Irp,
               "IoCallDriver of " + Describe(Irp) + " while holding a spin lock");
    }
    std::shared_ptr<IrpRecord> record;
    bool owesStartNext = false;
    {
        Lock guard(Io().lock);
        record = FindIrp(Irp);
        if (!record || !FindDevice(DeviceObject)) {
            Report(rule::BadParameter, Irp, "IoCallDriver with an unknown IRP or device object");
            return STATUS_INVALID_PARAMETER;
        }
        owesStartNext = IsLoadedDriverDevice(DeviceObject);
    }
    if (Irp->CurrentLocation <= 1) {
        Report(rule::BadParameter, Irp,
               "IoCallDriver of " + Describe(Irp) + " with no stack location left for " +
                   Describe(DeviceObject));
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR major = IoGetNextIrpStackLocation(Irp)->MajorFunction;
    if (major > IRP_MJ_MAXIMUM_FUNCTION) {
        Report(rule::BadParameter, Irp, "IoCallDriver with major function " + std::to_string(major));
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    int location = Irp->CurrentLocation;
    unsigned generation;
    {
        Lock guard(Io().lock);
        IrpLocation& state = record->locations[size_t(location - 1)];
        state.dispatched = true;
        state.completed = false;
        state.returnedPending = false;
        state.markedPending = false;
        generation = ++state.generation;
        if (major == IRP_MJ_POWER) {
            if (record->powerMinor == 0xFF) {
                record->powerMinor = stack->MinorFunction;
            }
            auto entry = std::find_if(record->powerDispatches.begin(),
                                      record->powerDispatches.end(), [&](const PowerDispatch& d) {
                                          return d.location == location && d.device == DeviceObject;
                                      });
            if (entry == record->powerDispatches.end()) {
                record->powerDispatches.push_back({location, DeviceObject, owesStartNext, 1, 0});
            } else {
                ++entry->dispatches;
            }
        }
    }

    // A refused call leaves the IRP at the device's location, as if its
    // driver held it, so that completing it from there still works.
    if (CallDepthExceeded("IoCallDriver", Irp)) {
        return STATUS_UNSUCCESSFUL;
    }
    IO_STACK_LOCATION sent = *stack;  // for the trace after the IRP may be gone
    CallDepthGuard depth;
    if (TraceEnabled()) {
        EmitTrace(sim::TraceKind::Dispatch, DeviceObject, Irp, sent, STATUS_PENDING);
    }
    KIRQL irql = thread.irql;
    NTSTATUS status;
    {
        DriverContext context(DeviceObject->DriverObject);
        status = DeviceObject->DriverObject->MajorFunction[major](DeviceObject, Irp);
    }
    if (thread.irql != irql) {
        Report(rule::IrqlChangedByDispatch, Irp,
               "the dispatch routine of " + Describe(DeviceObject) + " for " + MajorName(major) +
                   " returned at IRQL " + std::to_string(thread.irql) + ", called at " +
                   std::to_string(irql));
        thread.irql = irql;  // so that one fault does not cascade through the run
    }
    if (TraceEnabled()) {
        EmitTrace(sim::TraceKind::DispatchReturn, DeviceObject, Irp, sent, status);
    }
    if (status == STATUS_PENDING) {
        bool unmarked = false;
        {
            Lock guard(Io().lock);
            IrpLocation& state = record->locations[size_t(location - 1)];
            if (state.generation == generation) {
                if (state.completed) {
                    unmarked = !state.markedPending;
                } else {
                    state.returnedPending = true;  // judged when completion reaches it
                }
            }
        }
        if (unmarked) {
            Report(rule::PendingNotMarked, Irp,
                   "the dispatch routine of " + Describe(DeviceObject) + " for " +
                       MajorName(major) + " returned STATUS_PENDING without IoMarkIrpPending");
        }
    }
    return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    ThreadState& thread = CurrentThread();
    if (thread.spinLocksHeld > 0) {
        Report(rule::CompleteWithSpinLockHeld, Irp,
               "IoCompleteRequest of " + Describe(Irp) + " while holding a spin lock");
    }
    std::shared_ptr<IrpRecord> record;
    {
        Lock guard(Io().lock);
        record = FindIrp(Irp);
        if (!record) {
            if (FreedIrps().count(Irp)) {
                Report(rule::IrpCompletedTwice, Irp,
                       "IoCompleteRequest of an IRP that was already completed and freed");
            } else {
                Report(rule::BadParameter, Irp, "IoCompleteRequest of something that is not an IRP");
            }
            return;
        }
        // Past the top, the IRP is back with its allocator once any completion
        // has been through it: completing it again is the same fault.
        int current = Irp->CurrentLocation;
        bool completedBefore =
            current <= record->stackSize
                ? record->locations[size_t(current - 1)].completed
                : std::any_of(record->locations.begin(), record->locations.end(),
                              [](const IrpLocation& location) { return location.completed; });
        if (record->finished || completedBefore) {
            Report(rule::IrpCompletedTwice, Irp,
                   Describe(Irp) + " completed again; the second completion is ignored");
            return;
        }
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Report(rule::IrpCompletedWithPending, Irp,
               Describe(Irp) + " completed with STATUS_PENDING as its status");
    }
    // Read as the exchange in IoSetCancelRoutine writes it.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
        Report(rule::IrpCompletedWithCancelRoutine, Irp,
               Describe(Irp) + " completed with its cancel routine still set");
    }
    if (CallDepthExceeded("IoCompleteRequest", Irp)) {
        return;
    }
    CallDepthGuard depth;

    const int top = record->stackSize;
    while (Irp->CurrentLocation <= top) {
        int location = Irp->CurrentLocation;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        bool pendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        bool unmarked = false;
        std::vector<std::string> startNextFindings;
        {
            Lock guard(Io().lock);
            IrpLocation& state = record->locations[size_t(location - 1)];
            if (state.dispatched) {
                state.completed = true;
                state.markedPending = pendingReturned;
                unmarked = state.returnedPending && !pendingReturned;
            }
            if (location == top) {
                startNextFindings = CheckStartNextLocked(*record);
            }
        }
        if (unmarked) {
            Report(rule::PendingNotMarked, Irp,
                   "the dispatch routine of " + Describe(stack->DeviceObject) +
                       " returned STATUS_PENDING for " + Describe(Irp) +
                       " without IoMarkIrpPending");
        }
        for (const std::string& message : startNextFindings) {
            Report(rule::PowerIrpStartNext, Irp, message);
        }
        if (stack->DeviceObject && TraceEnabled()) {
            EmitTrace(sim::TraceKind::Completion, stack->DeviceObject, Irp, *stack,
                      Irp->IoStatus.Status);
        }

        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        IoSkipCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = pendingReturned;

        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
        if (!invoke) {
            if (pendingReturned && Irp->CurrentLocation <= top) {
                IoMarkIrpPending(Irp);
            }
            continue;
        }
        // The routine runs for the driver above, with that driver's device
        // object; the allocator's own routine at the top gets none.
        PDEVICE_OBJECT upper =
            Irp->CurrentLocation <= top ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        KIRQL irql = thread.irql;
        NTSTATUS result;
        {
            DriverContext driver(upper ? upper->DriverObject : record->owner);
            result = routine(upper, Irp, context);
        }
        if (thread.irql != irql) {
            Report(rule::IrqlChangedByCompletion, Irp,
                   "a completion routine of " + Describe(Irp) + " returned at IRQL " +
                       std::to_string(thread.irql) + ", called at " + std::to_string(irql));
            thread.irql = irql;
        }
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            return;  // the routine's driver owns the IRP again
        }
    }
    FinishIrp(record);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    {
        Lock guard(Io().lock);
        if (!FindIrp(Irp)) {
            Report(rule::BadParameter, Irp, "IoCancelIrp of something that is not a live IRP");
            return FALSE;
        }
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Atomic for the host: drivers test the flag without the lock, after
    // their own exchange of the cancel routine.
    __atomic_store_n(&Irp->Cancel, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    {
        DriverContext driver(device ? device->DriverObject : nullptr);
        routine(device, Irp);
    }
    if (CurrentThread().cancelSpinLockHeld) {
        Report(sim::rule::CancelSpinLockKept, Irp,
               "a cancel routine returned without IoReleaseCancelSpinLock");
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    ThreadState& thread = CurrentThread();
    if (thread.cancelSpinLockHeld) {
        Report(rule::SpinLockRecursion, nullptr,
               "IoAcquireCancelSpinLock while this thread holds the cancel spin lock");
        *Irql = thread.irql;
        return;
    }
    KIRQL previous = KfRaiseIrql(DISPATCH_LEVEL);
    CancelSpinLock().lock();
    thread.cancelSpinLockHeld = true;
    *Irql = previous;
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    ThreadState& thread = CurrentThread();
    if (!thread.cancelSpinLockHeld) {
        Report(rule::SpinLockReleasedTwice, nullptr,
               "IoReleaseCancelSpinLock without holding the cancel spin lock");
        return;
    }
    thread.cancelSpinLockHeld = false;
    CancelSpinLock().unlock();
    KfLowerIrql(Irql);
}

// ---------------------------------------------------------------------------
// Request builders. Their IRPs belong to the I/O manager, which frees them when
// completion goes past the top, after filling the caller's status block and
// setting its event.

namespace {

bool KnownDevice(PDEVICE_OBJECT device, const char* routine)
{
    Lock guard(Io().lock);
    if (FindDevice(device)) {
        return true;
    }
    Report(rule::BadParameter, device, std::string(routine) + " for an unknown device object");
    return false;
}

PVOID AllocateSystemBuffer(IrpRecord& record, ULONG length)
{
    record.systemBuffer = SystemAllocate(length, kTagSystemBuffer);
    std::memset(record.systemBuffer, 0, length);
    return record.systemBuffer;
}

bool AttachMdl(PIRP irp, PVOID buffer, ULONG length)
{
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (!mdl) {
        return false;
    }
    MmBuildMdlForNonPagedPool(mdl);
    return true;
}

void DiscardBuiltIrp(PIRP irp)
{
    FreeMdlChain(irp);
    Lock guard(Io().lock);
    std::shared_ptr<IrpRecord> record = FindIrp(irp);
    if (record->systemBuffer) {
        SystemFree(record->systemBuffer);
        record->systemBuffer = nullptr;
    }
    ReleaseIrpLocked(*record);
}

}  // namespace

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    switch (MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_PNP:
        break;
    default:
        Report(rule::BadParameter, DeviceObject,
               "IoBuildSynchronousFsdRequest for " + MajorName(UCHAR(MajorFunction)));
        return nullptr;
    }
    if (!KnownDevice(DeviceObject, "IoBuildSynchronousFsdRequest")) {
        return nullptr;
    }
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::SynchronousFsd);
    if (!irp) {
        return nullptr;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = UCHAR(MajorFunction);
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) {
        return irp;
    }

    stack->Parameters.Read.Length = Length;  // Write has the same layout
    stack->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
        Lock guard(Io().lock);
        std::shared_ptr<IrpRecord> record = FindIrp(irp);
        PVOID system = AllocateSystemBuffer(*record, Length);
        irp->AssociatedIrp.SystemBuffer = system;
        if (MajorFunction == IRP_MJ_WRITE) {
            if (Buffer && Length) {
                std::memcpy(system, Buffer, Length);
            }
        } else {
            record->userBuffer = Buffer;
            record->userBufferLength = Length;
            record->copyOutOnCompletion = true;
        }
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
        if (Length && !AttachMdl(irp, Buffer, Length)) {
            DiscardBuiltIrp(irp);
            return nullptr;
        }
    } else {
        irp->UserBuffer = Buffer;
    }
    return irp;
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock)
{
    if (!KnownDevice(DeviceObject, "IoBuildDeviceIoControlRequest")) {
        return nullptr;
    }
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::DeviceControl);
    if (!irp) {
        return nullptr;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;

    switch (IoControlCode & 3) {
    case METHOD_BUFFERED: {
        ULONG length = std::max(InputBufferLength, OutputBufferLength);
        if (length == 0) {
            break;
        }
        Lock guard(Io().lock);
        std::shared_ptr<IrpRecord> record = FindIrp(irp);
        PVOID system = AllocateSystemBuffer(*record, length);
        irp->AssociatedIrp.SystemBuffer = system;
        if (InputBuffer && InputBufferLength) {
            std::memcpy(system, InputBuffer, InputBufferLength);
        }
        if (OutputBuffer && OutputBufferLength) {
            record->userBuffer = OutputBuffer;
            record->userBufferLength = OutputBufferLength;
            record->copyOutOnCompletion = true;
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        if (InputBufferLength) {
            Lock guard(Io().lock);
            std::shared_ptr<IrpRecord> record = FindIrp(irp);
            PVOID system = AllocateSystemBuffer(*record, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
            if (InputBuffer) {
                std::memcpy(system, InputBuffer, InputBufferLength);
            }
        }
        if (OutputBufferLength && !AttachMdl(irp, OutputBuffer, OutputBufferLength)) {
            DiscardBuiltIrp(irp);
            return nullptr;
        }
        break;
    }
    case METHOD_NEITHER:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}
