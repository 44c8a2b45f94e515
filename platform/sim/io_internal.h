// What the parts of the I/O manager (objects, IRPs, MDLs, power, trace) share.
// Every record here is host memory kept beside the kernel object it describes,
// so that the verifier can still look at an IRP's history after the driver
// has freed the IRP itself.
#pragma once

#include "internal.h"
#include "simkernel/io.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::detail {

// Object types in the Type field, as Windows numbers them.
constexpr SHORT kIoTypeDevice = 3;
constexpr SHORT kIoTypeDriver = 4;
constexpr SHORT kIoTypeIrp = 6;

// Tags of the I/O manager's own blocks.
constexpr ULONG kTagDriverObject = MakeTag("IoDr");
constexpr ULONG kTagDeviceObject = MakeTag("IoDv");
constexpr ULONG kTagIrp = MakeTag("Irp ");
constexpr ULONG kTagMdl = MakeTag("Mdl ");
constexpr ULONG kTagSystemBuffer = MakeTag("IoSb");

struct DriverRecord {
    PDRIVER_OBJECT object = nullptr;
    bool loaded = false;    // through LoadDriver (it owes the power and leak rules)
    bool unloaded = false;  // UnloadDriver ran; the object stays while devices point at it
    LONG references = 0;
    std::u16string name;
    std::u16string serviceKey;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
};

struct DeviceRecord {
    PDEVICE_OBJECT object = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    bool deleted = false;            // IoDeleteDevice ran; memory waits for references
    LONG references = 0;
    std::u16string name;
    POWER_STATE devicePower{};
    POWER_STATE systemPower{};
};

enum class IrpKind { Allocated, SynchronousFsd, DeviceControl, PowerRequest };

// What the verifier knows of one stack location (number k lives at index k-1).
struct IrpLocation {
    bool dispatched = false;      // a driver received it and has not yet completed it
    bool completed = false;       // completion passed it since its last dispatch
    bool returnedPending = false; // its dispatch routine returned STATUS_PENDING
    bool markedPending = false;   // SL_PENDING_RETURNED as completion passed it
    unsigned generation = 0;      // one per dispatch, so a stale frame checks nothing
};

// One power IRP's dispatch to one device, for the start-next rule.
struct PowerDispatch {
    int location;
    PDEVICE_OBJECT device;
    bool owesStartNext;  // the device belongs to a loaded driver
    unsigned dispatches;
    unsigned startNexts;
};

struct IrpRecord {
    PIRP irp = nullptr;
    CCHAR stackSize = 0;
    IrpKind kind = IrpKind::Allocated;
    PDRIVER_OBJECT owner = nullptr;  // driver whose code allocated it, or null
    bool freed = false;
    bool finished = false;  // completion went past the top
    bool quarantined = false;  // freed while in use: memory kept until Shutdown
    std::vector<IrpLocation> locations;
    std::vector<PowerDispatch> powerDispatches;
    UCHAR powerMinor = 0xFF;
    // Request builders.
    PVOID userBuffer = nullptr;
    ULONG userBufferLength = 0;
    bool copyOutOnCompletion = false;
    PVOID systemBuffer = nullptr;
    // PoRequestPowerIrp.
    PDEVICE_OBJECT powerTarget = nullptr;
    UCHAR requestedMinor = 0;
    POWER_STATE requestedState{};
    PREQUEST_POWER_COMPLETE powerCompletion = nullptr;
    PVOID powerContext = nullptr;
};

struct MdlRecord {
    PMDL mdl = nullptr;
    PDRIVER_OBJECT owner = nullptr;
};

struct IoState {
    // Guards every map and record below. Recursive because reporting a finding
    // describes objects, which asks this module again on the same thread.
    // Never held while driver code, a trace hook or a completion function runs.
    std::recursive_mutex lock;
    std::unordered_map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> drivers;
    std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceRecord>> devices;
    std::unordered_map<PIRP, std::shared_ptr<IrpRecord>> irps;
    std::unordered_map<PMDL, MdlRecord> mdls;
    std::vector<PowerStateCall> powerStateCalls;
    std::vector<PowerIrpRequest> powerIrpRequests;
};
IoState& Io();

// Lookups; call with Io().lock held. Null when the object is not live.
DriverRecord* FindDriver(const void* object);
DeviceRecord* FindDevice(const void* object);
std::shared_ptr<IrpRecord> FindIrp(const void* object);

// The driver whose code runs on this thread (dispatch, completion, cancel,
// entry and unload routines), or null for the machine's own callers.
PDRIVER_OBJECT CurrentDriver();
class DriverContext {
public:
    explicit DriverContext(PDRIVER_OBJECT driver);
    ~DriverContext();
    DriverContext(const DriverContext&) = delete;
    DriverContext& operator=(const DriverContext&) = delete;
};

// Whether the device's driver was loaded through LoadDriver. Io().lock held.
bool IsLoadedDriverDevice(PDEVICE_OBJECT device);

// IRP allocation shared by IoAllocateIrp, the builders and PoRequestPowerIrp;
// consults Fault::AllocateIrp.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Releases the IRP's memory and marks its record freed. Io().lock held.
void ReleaseIrpLocked(IrpRecord& record);
// Frees a driver's device object memory once nothing holds it any more.
// Io().lock held.
void ReleaseDeviceIfUnusedLocked(DeviceRecord& record);

// Sends a power IRP of `minor` (with `type`, `state` and `action` for
// set-power and query-power) to the top of `device`'s stack, as
// PoRequestPowerIrp does, and calls `completion` once it has completed.
// STATUS_PENDING once sent. The power manager sends its system IRPs so.
NTSTATUS SendPowerRequest(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type,
                          POWER_STATE state, POWER_ACTION action,
                          PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);

// The power-IRP rule, checked as completion reaches the top location.
// Returns the findings' messages (reported by the caller after unlocking).
std::vector<std::string> CheckStartNextLocked(const IrpRecord& record);

// Trace (trace.cpp).
bool TraceEnabled();
void EmitTrace(TraceKind kind, PDEVICE_OBJECT device, PIRP irp, const IO_STACK_LOCATION& stack,
               NTSTATUS status);
void ResetTrace();

// Neighbours in other modules (weak defaults in objects.cpp until they exist).
size_t OpenRegistryHandles();
void ForgetDeviceRegistry(PDEVICE_OBJECT device);

// Module hooks of the parts.
std::string DescribeIoObject(const void* object);
void LeakCheckObjects();
void LeakCheckIrps();
void LeakCheckMdls();
void ShutdownObjects();
void ShutdownIrps();
void ShutdownMdls();

}  // namespace sim::detail
