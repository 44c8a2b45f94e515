// A generic USB function driver for the simulated machine: what a class
// driver does on a USB device, without the class. The simulated Plug and Play
// manager loads it on a device node through its function-driver table (by a
// compatible ID such as "USB\CLASS_02", or on every class). Its AddDevice
// attaches an FDO above the PDO; at start it reads the device descriptor and
// the configuration descriptor (its 9-byte head, then whole), selects that
// configuration with every interface at alternate setting 0 and remembers the
// interface and pipe handles; at removal it deconfigures (SELECT_CONFIGURATION
// with no descriptor) before it passes the request down. Tests and tools tell
// a function to send descriptor, class, vendor and standard requests, bulk
// and interrupt transfers and selections.
//
// It talks to the device below only through IRPs and URBs; each request is an
// IRP of its own, freed once it has completed. It is host code: its
// bookkeeping uses host memory, and the only pool it takes is the URB that
// USBD_CreateConfigurationRequestEx allocates, freed at once.
//
// Thread safety: requests may be sent from several simulated threads at once
// (each waits at PASSIVE_LEVEL for its own IRP).
#pragma once

#include "kernel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace simclients {

using Bytes = std::vector<uint8_t>;

// One selected interface as the device below handed it back.
struct SelectedInterface {
    USBD_INTERFACE_INFORMATION header{};  // Length through NumberOfPipes; Pipes unused
    std::vector<USBD_PIPE_INFORMATION> pipes;
};

// What a request ended with.
struct RequestResult {
    NTSTATUS status = STATUS_PENDING;          // IoStatus.Status
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;  // URB header Status
    ULONG_PTR information = 0;                 // IoStatus.Information
    ULONG transferred = 0;                     // the URB's TransferBufferLength afterwards
    Bytes data;                                // IN requests: what arrived
};

class GenericFunctionDriver;

// The driver on one device node; lives as long as its driver, also once
// removed.
class GenericFunction {
public:
    // The FDO is deleted at removal: not to be used once Removed().
    PDEVICE_OBJECT Fdo() const { return fdo; }
    PDEVICE_OBJECT Pdo() const { return pdo; }
    // What the last start ended with; STATUS_PENDING before any.
    NTSTATUS StartStatus() const;
    bool Started() const;
    bool Removed() const;

    Bytes DeviceDescriptor() const;
    Bytes ConfigurationDescriptor() const;
    std::vector<SelectedInterface> Interfaces() const;
    // The handle of the pipe with this endpoint address; null when none.
    USBD_PIPE_HANDLE PipeHandle(uint8_t endpointAddress) const;
    // The status of the deconfiguration sent at removal; STATUS_PENDING when
    // none was sent.
    NTSTATUS DeconfigureStatus() const;

    // --- Requests; each blocks (PASSIVE_LEVEL) until its IRP completed. ---
    // Any URB the caller built; `timeoutMs` 0 waits without limit, otherwise
    // the IRP is cancelled when it runs out and waited for, and the result
    // is STATUS_IO_TIMEOUT.
    NTSTATUS Submit(PURB urb, ULONG timeoutMs = 0);
    // Another internal device-control request, with no URB.
    NTSTATUS SendInternalIoctl(ULONG ioControlCode, PVOID argument1 = nullptr);

    RequestResult GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, ULONG length);
    // Every interface of ConfigurationDescriptor() at alternate setting 0;
    // `maximumTransferSize` for every pipe. `adjust`, when given, may change
    // the URB before it is sent (a test's wrong descriptor or sizes).
    // Replaces Interfaces() on success; *usbdStatus gets the URB's Status.
    NTSTATUS SelectConfiguration(ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE,
                                 const std::function<void(PURB)>& adjust = {},
                                 USBD_STATUS* usbdStatus = nullptr);
    NTSTATUS Deconfigure();
    // `pipeCount` pipe records in the URB (the alternate setting's endpoint
    // count when negative). Replaces the interface in Interfaces() on success.
    NTSTATUS SelectInterface(uint8_t interfaceNumber, uint8_t alternateSetting,
                             ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE,
                             int pipeCount = -1, USBD_STATUS* usbdStatus = nullptr);
    RequestResult GetConfiguration();
    RequestResult GetInterface(uint8_t interfaceNumber);
    // A class or vendor request: `function` one of URB_FUNCTION_CLASS_* or
    // URB_FUNCTION_VENDOR_*; IN when `in`, reading `length` bytes, else
    // sending `out`.
    RequestResult ControlRequest(USHORT function, uint8_t request, uint16_t value, uint16_t index,
                                 bool in, ULONG length = 0, const Bytes& out = {});
    // A bulk or interrupt transfer on the pipe of `endpointAddress`
    // (direction from its top bit): reads `length` bytes, or writes `out`.
    RequestResult Transfer(uint8_t endpointAddress, ULONG length, const Bytes& out = {});
    // SYNC_RESET_PIPE_AND_CLEAR_STALL on that pipe.
    NTSTATUS ResetPipe(uint8_t endpointAddress);

    // --- Wake ---------------------------------------------------------------
    // Arms wake as a function driver does: PoRequestPowerIrp(IRP_MN_WAIT_WAKE)
    // on its PDO, so that the IRP starts at the top of the stack, for
    // `systemWake`. Returns what PoRequestPowerIrp returned (STATUS_PENDING
    // while the IRP is held below); does not block.
    NTSTATUS RequestWaitWake(SYSTEM_POWER_STATE systemWake);
    // The status the last wait-wake IRP completed with; STATUS_PENDING while
    // one is armed, or before any.
    NTSTATUS WaitWakeStatus() const;
    bool WaitWakeArmed() const;

private:
    friend class GenericFunctionDriver;
    GenericFunction(GenericFunctionDriver* owner, PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo,
                    PDEVICE_OBJECT lower);
    NTSTATUS OnStart();
    VOID OnRemove();
    NTSTATUS SendIrp(ULONG ioControlCode, PVOID argument1, ULONG timeoutMs);
    static VOID NTAPI WaitWakeDone(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                                   PVOID context, PIO_STATUS_BLOCK ioStatus);

    GenericFunctionDriver* owner;
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    mutable std::mutex mutex;  // guards what follows
    NTSTATUS startStatus = STATUS_PENDING;
    NTSTATUS deconfigureStatus = STATUS_PENDING;
    bool started = false;
    bool removed = false;
    bool configured = false;
    bool waitWakeArmed = false;
    NTSTATUS waitWakeStatus = STATUS_PENDING;
    Bytes deviceDescriptor;
    Bytes configurationDescriptor;
    std::vector<SelectedInterface> interfaces;
};

class GenericFunctionDriver {
public:
    // A driver object of its own (sim::CreateDriverObject).
    explicit GenericFunctionDriver(const char16_t* name = u"GenericUsbFunction");
    // Unregisters from the Plug and Play manager. Its FDOs must be gone.
    ~GenericFunctionDriver();
    GenericFunctionDriver(const GenericFunctionDriver&) = delete;
    GenericFunctionDriver& operator=(const GenericFunctionDriver&) = delete;

    PDRIVER_OBJECT DriverObject() const { return driver; }
    // Loaded on nodes whose hardware or compatible IDs include `id`.
    void RegisterFor(const std::u16string& id);
    // Loaded on every node with a USB\CLASS_xx compatible ID.
    void RegisterForEveryClass();

    // Whether a start selects the configuration (default) or stops after
    // reading the descriptors.
    bool selectAtStart = true;
    // Whether removal sends the deconfiguration (default).
    bool deconfigureAtRemoval = true;
    // Time-out of each request the helpers send (the start's reads and
    // selection included), as Submit's `timeoutMs`; 0 waits without limit
    // (default).
    ULONG requestTimeoutMs = 0;

    // The functions' own IRPs so far: URB and internal requests, and the
    // wait-wake IRPs that PoRequestPowerIrp accepted. `irregular` counts the
    // requests that were not completed exactly once by the time their wait
    // ended.
    struct IrpAccount {
        uint64_t sent = 0;
        uint64_t completed = 0;
        uint64_t irregular = 0;
        uint64_t waitWakeSent = 0;
        uint64_t waitWakeCompleted = 0;
    };
    IrpAccount Irps() const;

    // Every function made so far, oldest first.
    std::vector<GenericFunction*> Functions() const;
    // The newest function on `pdo`, or null.
    GenericFunction* FunctionOn(PDEVICE_OBJECT pdo) const;

private:
    friend class GenericFunction;
    static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp);
    static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT fdo, PIRP irp);
    static NTSTATUS NTAPI DispatchPassDown(PDEVICE_OBJECT fdo, PIRP irp);

    PDRIVER_OBJECT driver = nullptr;
    mutable std::mutex mutex;  // guards functions
    std::vector<std::unique_ptr<GenericFunction>> functions;
    std::atomic<uint64_t> irpsSent{0};
    std::atomic<uint64_t> irpsCompleted{0};
    std::atomic<uint64_t> irpsIrregular{0};
    std::atomic<uint64_t> waitWakeSent{0};
    std::atomic<uint64_t> waitWakeCompleted{0};
};

}  // namespace simclients
