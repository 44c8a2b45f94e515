// A simulated composite USB device as the USB hub driver presents it: the
// hub's PDO for the device (the bottom of the composite device's stack), the
// device behind it answering URBs from its descriptor data, and the parent
// hub with a small stack of its own.
//
// The PDO belongs to a hardware driver object of its own. It answers:
//  - IRP_MJ_INTERNAL_DEVICE_CONTROL: IOCTL_INTERNAL_USB_SUBMIT_URB (every URB
//    function the device knows; others fail with
//    USBD_STATUS_INVALID_URB_FUNCTION), IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO,
//    IOCTL_INTERNAL_USB_GET_PORT_STATUS, _RESET_PORT and _CYCLE_PORT;
//  - IRP_MJ_PNP as a hub's PDO does (IDs, capabilities, texts, target
//    relation; the rest completed with their current status);
//  - IRP_MJ_POWER as a hub's PDO does: set-power and query-power succeed
//    (device states are recorded and reported with PoSetPowerState) unless a
//    test makes D0 or queries fail, or holds device set-power IRPs;
//    IRP_MN_WAIT_WAKE is held until the test signals wake or fails it, or it
//    is cancelled.
//
// Status conventions, as the Windows USB stack reports them: a stall is
// USBD_STATUS_STALL_PID with STATUS_UNSUCCESSFUL; an unknown or stale handle
// USBD_STATUS_INVALID_PIPE_HANDLE with STATUS_INVALID_PARAMETER; a malformed
// request USBD_STATUS_INVALID_PARAMETER with STATUS_INVALID_PARAMETER; a
// cancelled or aborted request USBD_STATUS_CANCELED with STATUS_CANCELLED; a
// request after Unplug USBD_STATUS_DEVICE_GONE with
// STATUS_DEVICE_NOT_CONNECTED, completed inside IoCallDriver. The URB header's
// Status is set on every URB completed.
//
// Thread safety: every operation may be called from any thread. Destroy the
// device before the machine shuts down: the destructor completes what is
// still held (as an unplugged device would) and deletes its device objects.
#pragma once

#include "simusb/descriptor_set.h"

#include "simkernel/pnp.h"
#include "simkernel/sim.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simusb {

namespace rule {
// Two requests on the default pipe (descriptor and control requests,
// selections) were with the device at the same time while the check was on.
inline constexpr const char* DefaultPipeOverlap = "usb-default-pipe-overlap";
}  // namespace rule

// Kinds of request that faults are set for.
enum class RequestKind {
    Descriptor,           // GET_DESCRIPTOR_FROM_DEVICE
    SelectConfiguration,  // including the unconfigure request
    SelectInterface,
    Control,              // every other default-pipe request, CONTROL_TRANSFER included
    Bulk,                 // BULK_OR_INTERRUPT_TRANSFER
    ResetPipe,            // SYNC_RESET_PIPE_AND_CLEAR_STALL (and the SYNC_RESET/CLEAR forms)
    AbortPipe,
    ParentHubInfo,        // IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO
    NodeInformation,      // IOCTL_USB_GET_NODE_INFORMATION on the parent hub
};
const char* KindName(RequestKind kind);

// When a request that is answered completes.
enum class Timing {
    Synchronous,  // inside IoCallDriver
    Deferred,     // later, at DISPATCH_LEVEL in another context (sim::Defer)
};

// What the device does with the next request (or every request) of a kind.
struct Fault {
    enum class Action {
        Answer,         // carry the request out normally
        Fail,           // complete it with `status` and `usbdStatus`, doing nothing
        ShortTransfer,  // carry it out, moving at most `bytes` bytes
        NeverComplete,  // hold it until it is cancelled
        // Pend it (IoCallDriver returns STATUS_PENDING) and hold it until
        // ReleaseHeld answers it, or it is cancelled: a device or lower driver
        // that answers late, at a moment the test chooses, while its caller
        // may wait, time out and cancel.
        Hold,
        // Keep the caller inside IoCallDriver (a kernel wait, PASSIVE_LEVEL
        // only) until ReleaseBlocked or Unplug, then carry the request out on
        // the caller's thread: a lower driver that does the work inside the
        // call, so that the caller can neither time out nor cancel it and
        // holds whatever it holds around the call until then.
        Block,
    };
    Action action = Action::Answer;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    ULONG bytes = 0;
    Timing timing = Timing::Synchronous;
    bool persistent = false;     // every matching request, not only the next one
    int descriptorType = -1;     // Descriptor kind only: just this type (-1 any)

    static Fault Fail(NTSTATUS status, USBD_STATUS usbdStatus = USBD_STATUS_STALL_PID);
    static Fault Short(ULONG bytes);
    static Fault NeverComplete();
    static Fault BlockTheCaller();
    static Fault CompleteLater();   // answered, from another context at DISPATCH_LEVEL
    static Fault CompleteInline();  // answered inside IoCallDriver
    static Fault HoldUntilReleased();

    Fault Deferred() const;                  // the same, completed later
    Fault Always() const;                    // the same, persistent
    Fault OfDescriptorType(uint8_t type) const;
};

// Answer of the device to a control request, when it is not the default.
struct ControlAnswer {
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    Bytes data;  // IN requests: what the device returns (cut to the request's length)

    static ControlAnswer Data(Bytes data);
    static ControlAnswer Stall();
};

// One URB as it reached the device, completed or not.
struct UrbRecord {
    USHORT function = 0;
    USHORT headerLength = 0;
    uint8_t interfaceNumber = 0xFF;   // selections and GET_INTERFACE; 0xFF otherwise
    uint8_t alternateSetting = 0;     // SELECT_INTERFACE
    uint8_t endpointAddress = 0;      // pipe requests; 0 for the default pipe
    uint8_t endpointType = 0;         // pipe requests: the endpoint's transfer type (bmAttributes & 3)
    uint8_t configurationValue = 0;   // SELECT_CONFIGURATION carried out: bConfigurationValue asked for
    bool hasSetupPacket = false;      // requests on the default pipe
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    uint8_t descriptorType = 0;       // GET_DESCRIPTOR_FROM_DEVICE
    uint8_t descriptorIndex = 0;
    uint16_t languageId = 0;
    ULONG requestedLength = 0;        // TransferBufferLength as sent
    ULONG transferred = 0;            // TransferBufferLength as completed
    Bytes outData;                    // data the request carried to the device
    std::vector<ULONG> maximumTransferSizes;  // selections: per pipe, as requested
    bool configurationDescriptorNull = false; // SELECT_CONFIGURATION without descriptor
    Bytes inData;                     // data the device returned (IN stages and transfers)
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    // When the request reached the device and when it completed (the clock's
    // 100 ns units), and the place of each in the one order of every arrival
    // and completion at this device: requests held for a while overlap.
    int64_t submittedAt = 0;
    int64_t completedAt = 0;
    uint64_t submitOrder = 0;
    uint64_t completeOrder = 0;
    uint8_t deviceAddress = 0;        // the device's bus address when the request arrived
    bool fromHub = false;             // the hub's own enumeration (Enumerate), no URB
};

// A pipe of the current configuration, as given out.
struct PipeState {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t endpointAddress = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USBD_PIPE_HANDLE handle = nullptr;
    ULONG maximumTransferSize = 0;
    bool halted = false;
};

class CompositeDevice {
public:
    // Creates the device objects (PASSIVE_LEVEL, on a booted machine).
    explicit CompositeDevice(DescriptorSet descriptors);
    ~CompositeDevice();
    CompositeDevice(const CompositeDevice&) = delete;
    CompositeDevice& operator=(const CompositeDevice&) = delete;

    PDEVICE_OBJECT Pdo() const;
    PDRIVER_OBJECT HardwareDriver() const;
    // The parent hub: its PDO (what GET_PARENT_HUB_INFO reports) and the top
    // of its stack (which answers IOCTL_USB_GET_NODE_INFORMATION).
    PDEVICE_OBJECT ParentHubPdo() const;
    PDEVICE_OBJECT ParentHubTop() const;
    void SetParentHubBusPowered(bool busPowered);

    // Adds the PDO to the simulated Plug and Play manager as a device node
    // whose function driver is `driver` (AddDevice, start; see simkernel/pnp.h).
    NTSTATUS AddToPnpManager(PDRIVER_OBJECT driver, sim::pnp::Node* node = nullptr);

    // The descriptor data. Changes take effect for the next request.
    DescriptorSet& Descriptors();

    // --- Faults and timing -------------------------------------------------
    // Faults are kept per kind in the order set; the first one that matches a
    // request applies, and a one-shot fault is used up by it.
    void SetFault(RequestKind kind, const Fault& fault);
    void ClearFaults(RequestKind kind);
    void ClearAllFaults();
    // Timing of requests that no fault governs (default: synchronous).
    void SetDefaultTiming(Timing timing);

    // --- Default pipe ------------------------------------------------------
    // Answer to control requests with this request type and request (and
    // wValue / wIndex, -1 for any). The latest matching entry wins. Without
    // one, class and vendor requests succeed with no data, and the standard
    // ones are answered as a device does (GET_STATUS, GET_CONFIGURATION,
    // GET_INTERFACE; SET_DESCRIPTOR and interface or endpoint descriptors stall).
    void SetControlAnswer(uint8_t requestType, uint8_t request, const ControlAnswer& answer,
                          int value = -1, int index = -1);
    void ClearControlAnswers();
    // When on, a default-pipe request that arrives while another is with the
    // device is a verifier finding (rule::DefaultPipeOverlap).
    void CheckDefaultPipeOverlap(bool on);
    // Default-pipe requests with the device now.
    unsigned DefaultPipeRequestsOutstanding() const;
    // How many default-pipe requests were ever with the device at once.
    unsigned MostDefaultPipeRequestsAtOnce() const;

    // --- Data pipes --------------------------------------------------------
    // By default an OUT pipe keeps what it receives (TakeOutData) and an IN
    // pipe returns what SupplyInData gave it, holding reads until there is some.
    // Data written to `outEndpoint` becomes readable on `inEndpoint`.
    void Loopback(uint8_t outEndpoint, uint8_t inEndpoint);
    // Reads on `inEndpoint` are filled with `pattern`, repeated.
    void Source(uint8_t inEndpoint, Bytes pattern);
    // Writes to `outEndpoint` complete at once and their data is dropped
    // without being copied (neither kept nor recorded): a sink for
    // measurements.
    void Discard(uint8_t outEndpoint);
    void SupplyInData(uint8_t inEndpoint, const Bytes& data);
    Bytes TakeOutData(uint8_t outEndpoint);
    // The endpoint stalls until it is reset (SYNC_RESET_PIPE_AND_CLEAR_STALL
    // or CLEAR_FEATURE(ENDPOINT_HALT)); a failure with USBD_STATUS_STALL_PID
    // on a data pipe halts it too.
    void Halt(uint8_t endpoint);

    // --- State -------------------------------------------------------------
    uint8_t ConfigurationValue() const;  // 0: unconfigured
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const;
    std::optional<uint8_t> AlternateSetting(uint8_t interfaceNumber) const;
    std::vector<PipeState> Pipes() const;
    // Requests held by the device (never completed, deferred, waiting for data,
    // held until released, wait-wake).
    size_t HeldRequests() const;
    // Requests held now until ReleaseHeld: by a HoldUntilReleased fault, and
    // device set-power IRPs while HoldDevicePower is on.
    size_t HeldUntilReleased() const;
    // Answers every one of them as if nothing had held it, in the order they
    // arrived; returns how many.
    size_t ReleaseHeld();
    // Requests whose callers a Block fault keeps inside IoCallDriver now, and
    // their release (each is then carried out on its caller's thread).
    size_t BlockedRequests() const;
    void ReleaseBlocked();

    // --- Enumeration -------------------------------------------------------
    // What a hub driver does with a device that is connected, before any
    // driver loads on it: the device descriptor read at address 0 (64 bytes
    // asked, as the packet size is not known yet), SET_ADDRESS(address),
    // the device descriptor again, each configuration descriptor (its first 9
    // bytes, then wTotalLength), the language list, and every string that the
    // device, configuration, interface association and interface descriptors
    // name, in the first listed language. The requests go straight to the
    // device, as the hub's do, and are recorded with fromHub set; faults do not
    // apply to them. Nothing happens once the device is unplugged.
    void Enumerate(uint8_t address);
    uint8_t Address() const;  // 0 until enumerated

    // --- Record ------------------------------------------------------------
    std::vector<UrbRecord> Records() const;
    std::vector<UrbRecord> TakeRecords();
    // Whether URBs are recorded (default); off, Records() stays as it is and
    // nothing is kept per request.
    void SetRecording(bool on);

    // --- Plug and Play and power ------------------------------------------
    void SetDeviceId(const std::u16string& id);
    void SetHardwareIds(const std::vector<std::u16string>& ids);
    void SetCompatibleIds(const std::vector<std::u16string>& ids);
    void SetInstanceId(const std::u16string& id);
    // Also kept as the PDO's DevicePropertyDeviceDescription and
    // DevicePropertyLocationInformation, and answered to IRP_MN_QUERY_DEVICE_TEXT.
    void SetDescription(const std::u16string& text);
    void SetLocation(const std::u16string& text);
    // What IRP_MN_QUERY_CAPABILITIES reports (Size and Version stay the caller's).
    DEVICE_CAPABILITIES Capabilities() const;
    void SetCapabilities(const DEVICE_CAPABILITIES& capabilities);
    // Minor functions of the Plug and Play IRPs received, in order.
    std::vector<UCHAR> PnpRequests() const;
    DEVICE_POWER_STATE DevicePowerState() const;

    // One power IRP that reached the PDO, as it arrived, with the status it
    // was answered with (STATUS_PENDING for a held wait-wake IRP).
    struct PowerRecord {
        UCHAR minorFunction;
        POWER_STATE_TYPE type;     // set-power and query-power
        POWER_STATE state;         // for wait-wake: the system state to wake from
        NTSTATUS status;
    };
    std::vector<PowerRecord> PowerRequests() const;
    // Every later device set-power to D0 fails with `status` (the device
    // stays in its state); STATUS_SUCCESS ends the fault.
    void FailPowerUp(NTSTATUS status);
    // Every later IRP_MN_QUERY_POWER is refused with `status`; STATUS_SUCCESS
    // ends the fault.
    void RefusePowerQueries(NTSTATUS status);
    // While on, every device set-power IRP that reaches the PDO is held
    // pending (recorded with STATUS_PENDING) as a HoldUntilReleased fault
    // holds a URB: ReleaseHeld carries each out as it would have been (the
    // state changed and reported) and completes it. Off by default. Power
    // IRPs are not a RequestKind: this is their switch.
    void HoldDevicePower(bool on);
    // Whether the PDO has DO_POWER_PAGABLE (it has by default, as a hub's PDO
    // for a USB device has). A driver reads it when it attaches: call before
    // AddToPnpManager.
    void SetPowerPagable(bool pagable);

    bool WaitWakePending() const;
    // Completes the held IRP_MN_WAIT_WAKE with STATUS_SUCCESS / `status`;
    // returns whether one was held.
    bool SignalWake();
    bool FailWaitWake(NTSTATUS status);

    // The device is gone: every held request completes with
    // STATUS_DEVICE_NOT_CONNECTED, every blocked one is released to fail so,
    // and every later URB fails so, synchronously.
    void Unplug();

    struct State;

private:
    std::unique_ptr<State> state;
};

}  // namespace simusb
