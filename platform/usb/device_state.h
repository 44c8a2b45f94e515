// The inside of a simulated composite device, shared by its modules: the
// device objects, the descriptor data, the selected configuration and its
// handles, faults, the requests it holds and the record of URBs.
#pragma once

#include "simusb/composite_device.h"

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace simusb {

// An IRP to complete once the device's lock has been released.
struct Completion {
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    ULONG_PTR information = 0;
    bool isUrb = false;
    bool isPower = false;
};
using Completions = std::vector<Completion>;

// What a held IRP is.
enum class HeldType { Urb, ParentHubInfo, NodeInformation, WaitWake, DevicePower };
// UntilReleased: a HoldUntilReleased fault's request or a device set-power
// while HoldDevicePower is on, answered at ReleaseHeld.
enum class HeldReason { NeverComplete, Deferred, AwaitingData, WaitWake, UntilReleased };

// Why a request that a fault holds is held.
inline HeldReason HeldReasonFor(const Fault& fault)
{
    switch (fault.action) {
    case Fault::Action::NeverComplete: return HeldReason::NeverComplete;
    case Fault::Action::Hold: return HeldReason::UntilReleased;
    default: return HeldReason::Deferred;
    }
}

struct HeldRequest {
    PIRP irp = nullptr;
    HeldType type = HeldType::Urb;
    HeldReason reason = HeldReason::NeverComplete;
    uint64_t record = UINT64_MAX;    // UrbRecord id, for URBs
    bool defaultPipe = false;
    USBD_PIPE_HANDLE pipe = nullptr;  // data transfers: the pipe it waits on
    Fault fault;                      // what applies when a deferred request runs
};

struct CompositeDevice::State {
    mutable std::mutex lock;  // guards everything below; never held across IoCompleteRequest or IoCallDriver

    DescriptorSet descriptors;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT hubPdo = nullptr;
    PDEVICE_OBJECT hubTop = nullptr;
    bool hubBusPowered = false;
    bool unplugged = false;

    // Faults and timing.
    std::map<RequestKind, std::vector<Fault>> faults;
    Timing defaultTiming = Timing::Synchronous;

    // Default pipe.
    struct ControlEntry {
        uint8_t requestType;
        uint8_t request;
        int value;
        int index;
        ControlAnswer answer;
    };
    std::vector<ControlEntry> controlAnswers;
    bool checkOverlap = false;
    unsigned defaultPipeBusy = 0;
    unsigned defaultPipeMost = 0;

    // Endpoints, by address; their programming outlives selections.
    struct Endpoint {
        bool loopback = false;
        uint8_t loopbackTarget = 0;
        bool source = false;
        Bytes pattern;
        std::deque<uint8_t> inData;
        Bytes outData;
        bool halted = false;
        bool discard = false;  // OUT: takes data without keeping it
    };
    std::map<uint8_t, Endpoint> endpoints;

    // The selected configuration and the handles given out for it.
    struct Pipe {
        EndpointLayout endpoint;
        USBD_PIPE_HANDLE handle = nullptr;
        ULONG maximumTransferSize = 0;
    };
    struct Interface {
        uint8_t number = 0;
        uint8_t alternate = 0;
        USBD_INTERFACE_HANDLE handle = nullptr;
        std::vector<Pipe> pipes;
    };
    uint8_t configurationValue = 0;
    uint8_t configurationAttributes = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    ConfigurationLayout layout;
    std::vector<Interface> interfaces;
    uintptr_t nextHandle = 0x5E000010;

    std::list<HeldRequest> held;
    // One event per request a Block fault keeps in its caller's IoCallDriver.
    std::list<std::shared_ptr<KEVENT>> blocked;
    unsigned callersInside = 0;  // blocked, or released and not yet returned

    std::vector<UrbRecord> records;
    uint64_t recordBase = 0;  // id of records[0]
    bool recording = true;
    uint64_t eventOrder = 0;  // arrivals and completions so far
    uint8_t address = 0;      // on the bus, once enumerated

    // Plug and Play and power.
    std::optional<std::u16string> deviceId, instanceId;
    std::optional<std::vector<std::u16string>> hardwareIds, compatibleIds;
    std::optional<std::u16string> description, location;
    DEVICE_CAPABILITIES capabilities{};
    std::vector<UCHAR> pnpRequests;
    DEVICE_POWER_STATE devicePowerState = PowerDeviceD0;
    std::vector<CompositeDevice::PowerRecord> powerRequests;
    NTSTATUS powerUpFailure = STATUS_SUCCESS;  // answer to a device set-power to D0
    NTSTATUS queryFailure = STATUS_SUCCESS;    // answer to IRP_MN_QUERY_POWER
    bool holdDevicePower = false;              // device set-power IRPs wait for the test

    // --- composite_device.cpp ---
    PVOID NewHandle();
    uint64_t AddRecord(const UrbRecord& record);
    UrbRecord* Record(uint64_t id);
    // Takes the fault that governs the next request of `kind` (an Answer
    // with the default timing when none does), using up a one-shot one.
    Fault TakeFault(RequestKind kind, int descriptorType);
    // Marks the IRP pending and keeps it, cancellable. Returns false when it
    // was cancelled already; it is then completed with STATUS_CANCELLED.
    void Hold(const HeldRequest& request, Completions& done);
    // Claims a held IRP for completion; false when its cancellation owns it.
    bool Claim(std::list<HeldRequest>::iterator entry);
    // Completes a URB: records the result, frees the default pipe.
    void CompleteUrb(PIRP irp, uint64_t record, bool defaultPipe, NTSTATUS status,
                     USBD_STATUS usbdStatus, Completions& done);
    // Completes every held request (URBs and wait-wake) with `status`, as the
    // hub does when the device leaves; caller holds `lock`.
    void FailHeldRequests(NTSTATUS status, USBD_STATUS usbdStatus, Completions& done);
    // Completes every held data transfer on `pipe` (null: on every pipe) with
    // STATUS_CANCELLED, as closing or aborting a pipe does.
    void CancelTransfersOn(USBD_PIPE_HANDLE pipe, Completions& done);
    void RunDeferred(PIRP irp);
    // A request a Block fault kept: waits for its release, then carries it
    // out (or fails it, the device gone) and returns what IoCallDriver does.
    NTSTATUS CarryOutBlocked(PIRP irp, const std::shared_ptr<KEVENT>& event, uint64_t id, bool defaultPipe);
    // Carries out a request that holds no fault that stops it.
    void Execute(HeldType type, PIRP irp, uint64_t record, bool defaultPipe, const Fault& fault,
                 Completions& done);
    void ExecuteParentHubInfo(PIRP irp, const Fault& fault, Completions& done);
    void ExecuteNodeInformation(PIRP irp, const Fault& fault, Completions& done);
    // Carries out a device set-power at the PDO: the new state (or the D0
    // failure) and the status to complete it with; caller holds `lock`.
    NTSTATUS ApplyDevicePower(PIRP irp);

    // Stamps a request's arrival (time, order, address) and its completion.
    void StampArrival(UrbRecord& record);
    void StampCompletion(UrbRecord& record);

    // --- urb_requests.cpp ---
    NTSTATUS SubmitUrb(PIRP irp);
    void ExecuteUrb(PIRP irp, uint64_t record, bool defaultPipe, const Fault& fault,
                    Completions& done);
    const Pipe* FindPipe(USBD_PIPE_HANDLE handle, const Interface** owner = nullptr) const;
    void DeliverInData(uint8_t endpoint, Completions& done);

    // --- hub_enumeration.cpp ---
    void Enumerate(uint8_t newAddress);
};

// Completes each IRP; called with the device's lock released.
void Finish(Completions& done);

}  // namespace simusb
