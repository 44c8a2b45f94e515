// The trace hook: every IRP as it reaches a device, as that device's dispatch
// routine returns and as completion passes its stack location.
#include "io_internal.h"

#include <atomic>

namespace sim::detail {

// Read on every call and completion: a plain global, not behind the lock.
std::atomic<bool> traceEnabled{false};

namespace {
std::atomic<uint64_t> irpSerials{0};
}  // namespace

uint64_t NextIrpSerial()
{
    // fetch_add returns the value from before the addition, so the first serial after a reset is
    // 1.
    return irpSerials.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

struct TraceState {
    std::mutex lock;
    sim::TraceHook hook;
};

TraceState& Trace()
{
    static auto* state = new TraceState;
    return *state;
}

}  // namespace

void EmitTrace(TraceKind kind, PDEVICE_OBJECT device, PIRP irp, const IO_STACK_LOCATION& stack,
               NTSTATUS status)
{
    sim::TraceHook hook;
    {
        // The hook is copied under the lock and called outside it, so it may itself call
        // SetTraceHook or cause further trace events without a deadlock.
        std::lock_guard<std::mutex> guard(Trace().lock);
        hook = Trace().hook;
    }
    if (!hook) {
        return;
    }
    TraceEvent event{};
    event.kind = kind;
    event.device = device;
    event.irp = irp;
    event.majorFunction = stack.MajorFunction;
    event.minorFunction = stack.MinorFunction;
    if (stack.MajorFunction == IRP_MJ_DEVICE_CONTROL ||
        stack.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        event.ioControlCode = stack.Parameters.DeviceIoControl.IoControlCode;
    }
    // Argument1 is taken as a URB only for this control code; with others it can hold something
    // else.
    if (stack.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        event.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        event.urb = static_cast<const URB*>(stack.Parameters.Others.Argument1);
    }
    event.status = status;
    event.depth = CurrentThread().callDepth;
    // Points at the caller's stack location and is not a copy, so a hook that needs it later must
    // copy what it uses.
    event.stack = &stack;
    if (const IrpRecord* record = FindIrp(irp)) {
        event.irpSerial = record->serial;
    }
    event.time = sim::Now();
    hook(event);
}

void ResetTrace()
{
    std::lock_guard<std::mutex> guard(Trace().lock);
    irpSerials.store(0, std::memory_order_relaxed);
    Trace().hook = nullptr;
    traceEnabled.store(false, std::memory_order_release);
}

}  // namespace sim::detail

void sim::SetTraceHook(TraceHook hook)
{
    using namespace sim::detail;
    // Flag and hook change under one lock. A thread that read the flag just before the hook was
    // cleared finds an empty hook in EmitTrace and returns.
    std::lock_guard<std::mutex> guard(Trace().lock);
    traceEnabled.store(bool(hook), std::memory_order_release);
    Trace().hook = std::move(hook);
}
