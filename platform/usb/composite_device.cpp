// The simulated composite device's objects: the hub PDO and the parent hub's
// stack, their dispatch routines, the requests the device holds, Plug and
// Play and power, and the test-facing settings.
#include "device_state.h"

#include "simkernel/registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace simusb {

namespace {

// A request's type field as the number it holds: drivers may send values the
// enumeration does not name, which the enumeration type cannot hold.
template <class Enum>
ULONG RawField(const Enum& field)
{
    // The copy below reads exactly the size of a ULONG from the field, so an enumeration of
    // another size must fail to compile.
    static_assert(sizeof(Enum) == sizeof(ULONG), "a 32-bit request field");
    ULONG value;
    std::memcpy(&value, &field, sizeof(value));
    return value;
}

constexpr ULONG PoolTag = sim::MakeTag("UsbH");

// The extension holds nothing but a pointer, written by CreateHardwareDevice. The device's PDO and
// both parent hub objects point to the same State, so dispatch routines compare `device` with the
// stored objects to learn which one was addressed.
CompositeDevice::State* StateOf(PDEVICE_OBJECT device)
{
    return *static_cast<CompositeDevice::State**>(device->DeviceExtension);
}

// Held power IRPs get their PoStartNextPowerIrp when they complete.
bool IsPower(HeldType type)
{
    // The result becomes a completion's isPower mark, which Finish acts on.
    return type == HeldType::WaitWake || type == HeldType::DevicePower;
}

// Pool copy of a string or multi-string the caller frees with ExFreePool.
PWSTR PoolString(const std::vector<std::u16string>& parts, bool multi)
{
    // Counts each part with its terminator, plus one closing terminator for a multi-string: "AB"
    // and "C" need 3 + 2 + 1 = 6 characters.
    size_t characters = 0;
    for (const std::u16string& part : parts) {
        characters += part.size() + 1;
    }
    if (multi) {
        characters += 1;
    }
    // Paged pool limits the callers to low IRQL; DispatchPnp, which uses this, states that with
    // PAGED_CODE.
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), PoolTag));
    if (!buffer) {
        return nullptr;
    }
    PWSTR p = buffer;
    for (const std::u16string& part : parts) {
        std::memcpy(p, part.data(), part.size() * sizeof(WCHAR));
        p += part.size();
        *p++ = 0;
    }
    if (multi) {
        *p = 0;
    }
    return buffer;
}

// Formats as narrow text and widens it character by character, which suits the plain ASCII
// identifiers built here. Formats that use fewer than three values ignore the rest, and text
// beyond 95 characters is cut off. Format("USB\\DevClass_%02X", 9) gives USB\DevClass_09.
std::u16string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return std::u16string(text, text + std::strlen(text));
}

// Cancel routine of every IRP on the held list. Hold installs it while it owns State's lock, so a
// cancellation that starts at once waits for that lock here and then finds the list complete.
VOID NTAPI CancelHeld(PDEVICE_OBJECT device, PIRP irp)
{
    // The I/O manager calls a cancel routine with the cancel spin lock held. It is given up first
    // because the mutex below may block, which must not happen under a spin lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompositeDevice::State* state = StateOf(device);
    Completions done;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        auto entry = std::find_if(state->held.begin(), state->held.end(),
                                  [irp](const HeldRequest& held) { return held.irp == irp; });
        if (entry == state->held.end()) {
            return;  // whoever took it off the list completes it
        }
        // Copied because erasing the entry destroys it while its fields are still needed.
        HeldRequest request = *entry;
        state->held.erase(entry);
        if (request.type == HeldType::Urb) {
            state->CompleteUrb(irp, request.record, request.defaultPipe, STATUS_CANCELLED,
                               USBD_STATUS_CANCELED, done);
        } else {
            done.push_back({irp, STATUS_CANCELLED, 0, 0, false, IsPower(request.type)});
        }
    }
    Finish(done);
}

// Answers internal controls. An URB for the PDO goes to SubmitUrb before the lock is taken;
// everything else is decided under it. Each path ends either with a held IRP and STATUS_PENDING or
// with exactly one completion in `done`.
NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    CompositeDevice::State* state = StateOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    Completions done;
    NTSTATUS result = STATUS_PENDING;

    if (device == state->pdo && code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return state->SubmitUrb(irp);
    }
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (device != state->pdo) {
            result = STATUS_INVALID_DEVICE_REQUEST;
        } else if (code == IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO) {
            // Taken before the unplugged test, so a one-time fault is used up even by a request
            // that fails because the device is gone.
            Fault fault = state->TakeFault(RequestKind::ParentHubInfo, -1);
            if (state->unplugged) {
                result = STATUS_DEVICE_NOT_CONNECTED;
            } else if (fault.action == Fault::Action::NeverComplete || fault.action == Fault::Action::Hold ||
                       fault.timing == Timing::Deferred) {
                HeldRequest request;
                request.irp = irp;
                request.type = HeldType::ParentHubInfo;
                request.reason = HeldReasonFor(fault);
                request.fault = fault;
                // The result stays STATUS_PENDING even if Hold finds the IRP already cancelled and
                // puts it in `done`, because Hold has marked it pending by then.
                state->Hold(request, done);
            } else {
                state->ExecuteParentHubInfo(irp, fault, done);
                // back() is valid because ExecuteParentHubInfo adds one completion on every path.
                result = done.back().status;
            }
        } else if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
            auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
            if (status) {
                // Enabled and connected while the device is there.
                *status = state->unplugged ? 0 : 0x3;
            }
            result = status ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        } else if (code == IOCTL_INTERNAL_USB_RESET_PORT || code == IOCTL_INTERNAL_USB_CYCLE_PORT) {
            // No port state changes here: the answer depends only on whether the device is plugged
            // in.
            result = state->unplugged ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
        } else {
            result = STATUS_INVALID_DEVICE_REQUEST;
        }
        // The parent hub branch may already have queued its own completion. Adding another here
        // would complete the same IRP twice.
        if (result != STATUS_PENDING && done.empty()) {
            done.push_back({irp, result, 0, 0, false, false});
        }
    }
    Finish(done);
    // Returned from the local variable, because the IRP may no longer exist once Finish has
    // completed it.
    return result;
}

// Serves a single request, the node information of the parent hub, and only at the top of the
// hub's stack. Any other code or device object gets STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    CompositeDevice::State* state = StateOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Completions done;
    NTSTATUS result = STATUS_PENDING;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (device == state->hubTop &&
            stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_USB_GET_NODE_INFORMATION) {
            Fault fault = state->TakeFault(RequestKind::NodeInformation, -1);
            // Deferred timing, from a fault or from the default, takes the same way as a held
            // request. Hold then also queues the work that answers it later.
            if (fault.action == Fault::Action::NeverComplete || fault.action == Fault::Action::Hold ||
                fault.timing == Timing::Deferred) {
                HeldRequest request;
                request.irp = irp;
                request.type = HeldType::NodeInformation;
                request.reason = HeldReasonFor(fault);
                request.fault = fault;
                state->Hold(request, done);
            } else {
                state->ExecuteNodeInformation(irp, fault, done);
                result = done.back().status;
            }
        } else {
            result = STATUS_INVALID_DEVICE_REQUEST;
            done.push_back({irp, result, 0, 0, false, false});
        }
    }
    Finish(done);
    return result;
}

// Acts as the bus driver for the PDO. The status starts as the one already in the IRP, so a
// request that no case handles is completed with its status unchanged, as Plug and Play expects of
// a bus driver.
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PAGED_CODE();
    CompositeDevice::State* state = StateOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (device != state->pdo) {
        // The parent hub's objects only carry its node information.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    Completions leaving;
    // A unique_lock, because it has to be released by hand before anything is completed at the
    // end.
    std::unique_lock<std::mutex> guard(state->lock);
    // Noted before the switch, so minor functions without a case are recorded too.
    state->pnpRequests.push_back(stack->MinorFunction);
    const DescriptorSet& descriptors = state->descriptors;
    const Bytes& dd = descriptors.DeviceDescriptor();
    // Bytes 4, 5 and 6 of a USB device descriptor are its class, subclass and protocol. A
    // descriptor set by a test may be too short to have them, and then they count as 0.
    const unsigned deviceClass = dd.size() > 4 ? dd[4] : 0;
    const unsigned deviceSubClass = dd.size() > 5 ? dd[5] : 0;
    const unsigned deviceProtocol = dd.size() > 6 ? dd[6] : 0;
    // Vendor 0x1234 and product 0x00AB give USB\VID_1234&PID_00AB.
    const std::u16string vidPid =
        Format("USB\\VID_%04X&PID_%04X", descriptors.VendorId(), descriptors.ProductId());

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // The PDO agrees to these without changing any state of the device.
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The stack above is going away: whatever the device still holds for
        // it is failed, as a hub does for a device that leaves, so that no
        // completion reaches a driver after its removal.
        state->FailHeldRequests(STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, leaving);
        status = STATUS_SUCCESS;
        break;

    case IRP_MN_QUERY_ID: {
        std::vector<std::u16string> parts;
        bool multi = false;
        switch (RawField(stack->Parameters.QueryId.IdType)) {
        case BusQueryDeviceID:
            parts = {state->deviceId.value_or(vidPid)};
            break;
        case BusQueryHardwareIDs:
            multi = true;
            // Identifiers set by a test replace the whole default list. The default runs from the
            // most specific to the least, with the revision first, since that is the order in
            // which drivers are matched.
            parts = state->hardwareIds.value_or(std::vector<std::u16string>{
                vidPid + Format("&REV_%04X", descriptors.DeviceRelease()), vidPid});
            break;
        case BusQueryCompatibleIDs:
            multi = true;
            // Again from specific to general: class, subclass and protocol, then ever fewer of
            // them, and the generic composite name last.
            parts = state->compatibleIds.value_or(std::vector<std::u16string>{
                Format("USB\\DevClass_%02X&SubClass_%02X&Prot_%02X", deviceClass, deviceSubClass,
                       deviceProtocol),
                Format("USB\\DevClass_%02X&SubClass_%02X", deviceClass, deviceSubClass),
                Format("USB\\DevClass_%02X", deviceClass), u"USB\\COMPOSITE"});
            break;
        case BusQueryInstanceID: {
            std::optional<std::u16string> serial;
            // Byte 16 is the index of the serial number string, and 0 means that the device has
            // none.
            if (dd.size() > 16 && dd[16] != 0) {
                serial = descriptors.StringText(dd[16]);
            }
            // An identifier set by a test comes first, then the serial number, and "1" when there
            // is neither.
            parts = {state->instanceId.value_or(serial.value_or(u"1"))};
            break;
        }
        default:
            break;
        }
        // An identifier type without a case leaves `parts` empty, so the IRP keeps its status and
        // Information.
        if (!parts.empty()) {
            PWSTR text = PoolString(parts, multi);
            status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            // The string now belongs to whoever receives the IRP's result. When the allocation
            // failed this stores null beside the error status.
            irp->IoStatus.Information = ULONG_PTR(text);
        }
        break;
    }

    case IRP_MN_QUERY_DEVICE_TEXT: {
        const std::optional<std::u16string>& text =
            RawField(stack->Parameters.QueryDeviceText.DeviceTextType) == DeviceTextDescription
                ? state->description
                : state->location;
        // Any type other than the description has picked the location above, so this test keeps
        // unknown types from being answered with the location text.
        if (text && RawField(stack->Parameters.QueryDeviceText.DeviceTextType) <= DeviceTextLocationInformation) {
            PWSTR copy = PoolString({*text}, false);
            status = copy ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            irp->IoStatus.Information = ULONG_PTR(copy);
        }
        break;
    }

    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The caller states how large its structure is. Writing the answer into a smaller one
        // would run past its end.
        if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version < 1) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The assignment below overwrites the whole structure, so the caller's own size and
        // version are saved and put back.
        const USHORT size = caps->Size;
        const USHORT version = caps->Version;
        *caps = state->capabilities;
        caps->Size = size;
        caps->Version = version;
        status = STATUS_SUCCESS;
        break;
    }

    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Other relation types fall through with the status they came with: the PDO has no
        // children to report.
        if (RawField(stack->Parameters.QueryDeviceRelations.Type) == TargetDeviceRelation) {
            // DEVICE_RELATIONS has room for one object pointer in itself, which is all this
            // relation needs.
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), PoolTag));
            if (!relations) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = state->pdo;
            // The relation's receiver drops this reference.
            ObReferenceObject(state->pdo);
            irp->IoStatus.Information = ULONG_PTR(relations);
            status = STATUS_SUCCESS;
        }
        break;

    default:
        break;
    }
    // Completion routines run inside the calls below and may send new requests to this device,
    // which take the same lock.
    guard.unlock();
    // Held requests are completed before the removal IRP itself, while the drivers above are still
    // waiting for it.
    Finish(leaving);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A device set-power carried out at the PDO is reported with
// PoSetPowerState before it completes; nothing for anything else.
void ReportDevicePower(PIRP irp, NTSTATUS status)
{
    // DispatchPower passes null for the hub's objects, and a failed change has nothing to report.
    if (irp == nullptr || !NT_SUCCESS(status)) {
        return;
    }
    // Reads the IRP's stack location, so this must run while the IRP is still uncompleted.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        RawField(stack->Parameters.Power.Type) == DevicePowerState) {
        PoSetPowerState(stack->DeviceObject, DevicePowerState, stack->Parameters.Power.State);
    }
}

// Answers power IRPs for the PDO and for the parent hub's objects. The hub's objects agree to set
// and query requests without effect and refuse wait-wake. The PDO applies, holds or refuses a
// request and records each one. What is not held is completed at the end, outside the lock.
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    CompositeDevice::State* state = StateOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    Completions done;
    // Kept pending by the PDO; caller holds `lock`.
    auto hold = [&](HeldType type, HeldReason reason) {
        HeldRequest request;
        request.irp = irp;
        request.type = type;
        request.reason = reason;
        state->Hold(request, done);
        // Tells the code after the switch that the IRP is no longer this routine's to complete.
        status = STATUS_PENDING;
    };
    {
        std::lock_guard<std::mutex> guard(state->lock);
        switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            // Only device power is held back. A system set-power goes on to ApplyDevicePower,
            // which answers success and changes nothing.
            if (device == state->pdo && RawField(stack->Parameters.Power.Type) == DevicePowerState &&
                state->holdDevicePower) {
                hold(HeldType::DevicePower, HeldReason::UntilReleased);
                break;
            }
            status = device == state->pdo ? state->ApplyDevicePower(irp) : STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_POWER:
            // The configured status is returned as it stands, so RefusePowerQueries with
            // STATUS_SUCCESS makes queries succeed again.
            status = device == state->pdo ? state->queryFailure : STATUS_SUCCESS;
            break;
        case IRP_MN_WAIT_WAKE: {
            if (device != state->pdo) {
                status = STATUS_NOT_SUPPORTED;
                break;
            }
            // One wait-wake can be outstanding at a time; a second is refused as busy while the
            // first is still on the list.
            const bool held = std::any_of(state->held.begin(), state->held.end(),
                                          [](const HeldRequest& request) {
                                              return request.type == HeldType::WaitWake;
                                          });
            if (held) {
                status = STATUS_DEVICE_BUSY;
            } else if (state->capabilities.SystemWake == PowerSystemUnspecified) {
                status = STATUS_NOT_SUPPORTED;
            } else if (RawField(stack->Parameters.WaitWake.PowerState) > ULONG(state->capabilities.SystemWake)) {
                status = STATUS_INVALID_DEVICE_STATE;
            } else {
                hold(HeldType::WaitWake, HeldReason::WaitWake);
            }
            break;
        }
        default:
            break;
        }
        // The stack location can still be read for an IRP just held: a cancellation or release
        // needs the lock owned here before it can complete it.
        if (device == state->pdo) {
            CompositeDevice::PowerRecord record{};
            record.minorFunction = stack->MinorFunction;
            // A wait-wake keeps its system state in a different member of the parameter union, so
            // the power type and state must not be read for it.
            if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
                std::memcpy(&record.state, &stack->Parameters.WaitWake.PowerState, sizeof(ULONG));
            } else {
                std::memcpy(&record.type, &stack->Parameters.Power.Type, sizeof(record.type));
                record.state = stack->Parameters.Power.State;
            }
            // This is the answer given at dispatch. A held request stays recorded as
            // STATUS_PENDING, whatever status it is completed with later.
            record.status = status;
            state->powerRequests.push_back(record);
        }
    }
    if (status == STATUS_PENDING) {
        Finish(done);  // holds nothing unless it was cancelled already
        return STATUS_PENDING;
    }
    ReportDevicePower(device == state->pdo ? irp : nullptr, status);
    irp->IoStatus.Status = status;
    // Called while the IRP is still owned: after IoCompleteRequest it may be freed.
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Leaves a request it has no interest in as it came, since changing the status would hide the
// answer of a driver above.
NTSTATUS NTAPI DispatchWithCurrentStatus(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Gives each simulated device its own driver object name; atomic, so devices built on different
// threads do not share a number.
std::atomic<unsigned> driverNumber{0};

// The device extension only borrows `state`, so the State must live until the device object is
// deleted. The destructor of CompositeDevice keeps that order.
PDEVICE_OBJECT CreateHardwareDevice(PDRIVER_OBJECT driver, CompositeDevice::State* state)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CompositeDevice::State*), nullptr,
                                     FILE_DEVICE_USB, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                     &device);
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error("simulated USB device: IoCreateDevice failed");
    }
    *static_cast<CompositeDevice::State**>(device->DeviceExtension) = state;
    device->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag by itself only for devices created in DriverEntry, so here
    // it has to be done by hand.
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return device;
}

// Derives the power abilities from the first configuration. A configuration with attributes 0xA0
// has the 0x20 bit, so the device can wake the system from PowerSystemSleeping3 while in D2. With
// 0x80 both wake states stay unspecified, and DispatchPower then answers wait-wake with
// STATUS_NOT_SUPPORTED.
DEVICE_CAPABILITIES DefaultCapabilities(const DescriptorSet& descriptors)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    bool remoteWakeup = false;
    // A configuration descriptor is 9 bytes long and its attributes are byte 7, so missing or
    // shorter data counts as no remote wakeup.
    if (descriptors.ConfigurationCount() > 0 && descriptors.Configuration(0).size() >= 9) {
        remoteWakeup = descriptors.Configuration(0)[7] & 0x20;
    }
    caps.Removable = 1;
    caps.DeviceD2 = 1;
    caps.WakeFromD2 = remoteWakeup;
    caps.Address = 1;
    caps.UINumber = 1;
    // Indexed by system state: the lightest device state allowed while the system is in that
    // state.
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    caps.SystemWake = remoteWakeup ? PowerSystemSleeping3 : PowerSystemUnspecified;
    caps.DeviceWake = remoteWakeup ? PowerDeviceD2 : PowerDeviceUnspecified;
    return caps;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared machinery.

void Finish(Completions& done)
{
    // Must be called without State's lock. IoCompleteRequest runs completion routines, which may
    // submit new requests or cancel others on this thread, and locking the mutex a second time
    // would deadlock.
    for (const Completion& completion : done) {
        PIRP irp = completion.irp;
        if (completion.isUrb) {
            // The URB is reached through the current stack location, so its status has to be
            // written before the IRP is completed.
            auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
            urb->UrbHeader.Status = completion.usbdStatus;
        }
        irp->IoStatus.Status = completion.status;
        irp->IoStatus.Information = completion.information;
        if (completion.isPower) {
            PoStartNextPowerIrp(irp);
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // Emptied so that using the same list again cannot complete an IRP twice.
    done.clear();
}

// Handles are plain numbers counted up in steps of 0x10 with no object behind them, so they may be
// compared but not followed. The counter is not atomic; callers need State's lock.
PVOID CompositeDevice::State::NewHandle()
{
    nextHandle += 0x10;
    return reinterpret_cast<PVOID>(nextHandle);
}

// An id is the record's position counted over all records so far, not its place in the vector.
// With recordBase 5 and two records stored, the new one becomes the third and gets 5 + 3 - 1 = 7.
uint64_t CompositeDevice::State::AddRecord(const UrbRecord& record)
{
    if (!recording) {
        return UINT64_MAX;  // Record() finds nothing for it
    }
    records.push_back(record);
    return recordBase + records.size() - 1;
}

void CompositeDevice::State::StampArrival(UrbRecord& record)
{
    record.submittedAt = sim::Now();
    // The time alone may be equal for two events. The order number comes from a counter shared
    // with StampCompletion, so arrivals and completions can be put in one sequence.
    record.submitOrder = ++eventOrder;
    record.deviceAddress = address;
}

void CompositeDevice::State::StampCompletion(UrbRecord& record)
{
    record.completedAt = sim::Now();
    record.completeOrder = ++eventOrder;
}

UrbRecord* CompositeDevice::State::Record(uint64_t id)
{
    // With recordBase 5, id 7 is records[2], while id 4 has been taken already. The upper bound
    // also turns away the UINT64_MAX that AddRecord gives when recording is off.
    if (id < recordBase || id - recordBase >= records.size()) {
        return nullptr;  // taken by the test meanwhile
    }
    // Points into the vector, so it must not be kept across an AddRecord or a release of the lock.
    return &records[size_t(id - recordBase)];
}

// Picks the fault for one request: the first in the order of SetFault whose descriptor type is -1
// or the one asked for. A one-time fault is removed, while a persistent one stays and hides later
// faults that would match the same requests.
Fault CompositeDevice::State::TakeFault(RequestKind kind, int descriptorType)
{
    auto list = faults.find(kind);
    if (list != faults.end()) {
        for (auto fault = list->second.begin(); fault != list->second.end(); ++fault) {
            if (fault->descriptorType != -1 && fault->descriptorType != descriptorType) {
                continue;
            }
            // Copied first, since the erase below destroys the entry.
            Fault chosen = *fault;
            if (!chosen.persistent) {
                list->second.erase(fault);
            }
            return chosen;
        }
    }
    Fault answer;
    // The default timing applies only when no fault matches; a matching fault brings its own.
    answer.timing = defaultTiming;
    return answer;
}

// Parks an IRP on the held list; the caller owns the lock. From here the dispatch routine must
// return STATUS_PENDING whatever happens. An IRP that is already cancelled ends up in `done`,
// which the caller finishes after unlocking.
void CompositeDevice::State::Hold(const HeldRequest& request, Completions& done)
{
    PIRP irp = request.irp;
    IoMarkIrpPending(irp);
    // Listed before the cancel routine is set, because CancelHeld can only complete an IRP that it
    // finds on the list.
    held.push_back(request);
    IoSetCancelRoutine(irp, CancelHeld);
    // The second call decides who owns a cancelled IRP. If it returns the routine, the IRP is
    // still ours and is completed here. If it returns null, CancelHeld has already been picked to
    // run and will take the entry once the lock is free.
    if (ReadBooleanAcquire(&irp->Cancel) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: nobody else will call it.
        held.pop_back();
        if (request.type == HeldType::Urb) {
            CompleteUrb(irp, request.record, request.defaultPipe, STATUS_CANCELLED,
                        USBD_STATUS_CANCELED, done);
        } else {
            done.push_back({irp, STATUS_CANCELLED, 0, 0, false, IsPower(request.type)});
        }
        return;
    }
    if (request.reason == HeldReason::Deferred) {
        // The IRP may be cancelled and gone before this runs, so RunDeferred only compares the
        // pointer until it has found and claimed the entry.
        sim::Defer([this, irp] { RunDeferred(irp); });
    }
}

// Carries out a device set-power on the simulated state. System power requests and device states
// out of range succeed without effect. A configured failure hits only the change to D0 and leaves
// the old state in place.
NTSTATUS CompositeDevice::State::ApplyDevicePower(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (RawField(stack->Parameters.Power.Type) != ::DevicePowerState ||
        RawField(stack->Parameters.Power.State.DeviceState) > PowerDeviceMaximum) {
        return STATUS_SUCCESS;
    }
    if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0 && powerUpFailure != STATUS_SUCCESS) {
        return powerUpFailure;
    }
    devicePowerState = stack->Parameters.Power.State.DeviceState;
    return STATUS_SUCCESS;
}

// Takes the right to complete a held IRP away from its cancel routine. Call it with the lock held.
// After true the caller must remove the entry and complete the IRP; after false it must leave the
// entry alone.
bool CompositeDevice::State::Claim(std::list<HeldRequest>::iterator entry)
{
    if (IoSetCancelRoutine(entry->irp, nullptr) == nullptr) {
        return false;  // the cancel routine is on its way and will take it off the list
    }
    return true;
}

// Does the bookkeeping for an URB that is ending and queues its completion. The IRP itself is
// completed later by Finish, so this can run under the lock.
void CompositeDevice::State::CompleteUrb(PIRP irp, uint64_t record, bool defaultPipe,
                                         NTSTATUS status, USBD_STATUS usbdStatus, Completions& done)
{
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // Null when recording is off or the test has taken the record; the URB still has to be
    // completed then.
    if (UrbRecord* entry = Record(record)) {
        StampCompletion(*entry);
        entry->completed = true;
        entry->status = status;
        entry->usbdStatus = usbdStatus;
        // Every URB with a data stage keeps TransferBufferLength at the same
        // place; others may be too short to have that field.
        if ((entry->hasSetupPacket || entry->function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) &&
            urb != nullptr) {
            entry->transferred = urb->UrbControlTransfer.TransferBufferLength;
        }
    }
    // Frees the place that the request had on the default pipe. The test for zero keeps the count
    // from wrapping round.
    if (defaultPipe && defaultPipeBusy > 0) {
        --defaultPipeBusy;
    }
    // Information stays 0, as the length of a transfer is reported in the URB.
    done.push_back({irp, status, usbdStatus, 0, true, false});
}

// Ends the held transfers of one pipe, or of all pipes when `pipe` is null. Requests that belong
// to no pipe are left alone, and so are those whose cancel routine is already on its way.
void CompositeDevice::State::CancelTransfersOn(USBD_PIPE_HANDLE pipe, Completions& done)
{
    for (auto entry = held.begin(); entry != held.end();) {
        if (entry->type == HeldType::Urb && entry->pipe != nullptr &&
            (pipe == nullptr || entry->pipe == pipe) && Claim(entry)) {
            HeldRequest request = *entry;
            entry = held.erase(entry);
            CompleteUrb(request.irp, request.record, request.defaultPipe, STATUS_CANCELLED,
                        USBD_STATUS_CANCELED, done);
        } else {
            ++entry;
        }
    }
}

// The later half of a deferred request, run from the queue that Hold feeds through sim::Defer. It
// answers the IRP only if it is still on the list and can be claimed.
void CompositeDevice::State::RunDeferred(PIRP irp)
{
    Completions done;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto entry = std::find_if(held.begin(), held.end(), [irp](const HeldRequest& request) {
            // The reason is compared as well: the first IRP may be gone, and one at the same
            // address may be held for something else.
            return request.irp == irp && request.reason == HeldReason::Deferred;
        });
        if (entry == held.end() || !Claim(entry)) {
            return;  // cancelled, aborted or unplugged meanwhile
        }
        HeldRequest request = *entry;
        held.erase(entry);
        // Unplug empties the list, but a node information request can still be held after it,
        // since DispatchDeviceControl does not look at this flag.
        if (unplugged) {
            if (request.type == HeldType::Urb) {
                CompleteUrb(irp, request.record, request.defaultPipe, STATUS_DEVICE_NOT_CONNECTED,
                            USBD_STATUS_DEVICE_GONE, done);
            } else {
                done.push_back({irp, STATUS_DEVICE_NOT_CONNECTED, 0, 0, false, false});
            }
        } else {
            Execute(request.type, irp, request.record, request.defaultPipe, request.fault, done);
        }
    }
    Finish(done);
}

// Gives a formerly held request its answer through the same functions that serve immediate ones,
// so both kinds behave alike. Runs under the lock and only queues completions.
void CompositeDevice::State::Execute(HeldType type, PIRP irp, uint64_t record, bool defaultPipe,
                                     const Fault& fault, Completions& done)
{
    switch (type) {
    case HeldType::Urb:
        ExecuteUrb(irp, record, defaultPipe, fault, done);
        break;
    case HeldType::ParentHubInfo:
        ExecuteParentHubInfo(irp, fault, done);
        break;
    case HeldType::NodeInformation:
        ExecuteNodeInformation(irp, fault, done);
        break;
    case HeldType::DevicePower:
        // Reported with PoSetPowerState by the caller, once `lock` is released.
        done.push_back({irp, ApplyDevicePower(irp), 0, 0, false, true});
        break;
    // Not reached from RunDeferred or ReleaseHeld: a wait-wake is held for a reason of its own,
    // which neither of them selects. It ends through FailWaitWake, cancellation, removal or
    // Unplug.
    case HeldType::WaitWake:
        break;
    }
}

// Queues exactly one completion on each path, which DispatchInternalDeviceControl relies on when
// it reads the last one. Of the fault only the Fail action counts here; with any other the request
// is answered normally.
void CompositeDevice::State::ExecuteParentHubInfo(PIRP irp, const Fault& fault, Completions& done)
{
    if (fault.action == Fault::Action::Fail) {
        done.push_back({irp, fault.status, 0, 0, false, false});
        return;
    }
    auto* target = static_cast<PDEVICE_OBJECT*>(
        IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!target) {
        done.push_back({irp, STATUS_INVALID_PARAMETER, 0, 0, false, false});
        return;
    }
    *target = hubPdo;
    done.push_back({irp, STATUS_SUCCESS, 0, 0, false, false});
}

// Fills in the description of a four-port hub. Like its neighbour above it queues one completion
// on each path.
void CompositeDevice::State::ExecuteNodeInformation(PIRP irp, const Fault& fault, Completions& done)
{
    if (fault.action == Fault::Action::Fail) {
        done.push_back({irp, fault.status, 0, 0, false, false});
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* node = static_cast<PUSB_NODE_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
    // The buffer must hold the whole structure, because all of it is cleared and reported back.
    if (!node || stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(USB_NODE_INFORMATION)) {
        done.push_back({irp, STATUS_BUFFER_TOO_SMALL, 0, 0, false, false});
        return;
    }
    std::memset(node, 0, sizeof *node);
    node->NodeType = UsbHub;
    USB_HUB_DESCRIPTOR& hub = node->u.HubInformation.HubDescriptor;
    hub.bDescriptorLength = 9;  // four ports: one byte each of removable and power masks
    hub.bDescriptorType = 0x29;
    hub.bNumberOfPorts = 4;
    hub.wHubCharacteristics = 0x0009;  // individual power switching and overcurrent protection
    // Counted in units of 2 ms, so this stands for 100 ms.
    hub.bPowerOnToPowerGood = 50;
    hub.bHubControlCurrent = hubBusPowered ? 100 : 0;
    node->u.HubInformation.HubIsBusPowered = hubBusPowered ? TRUE : FALSE;
    // For a buffered request, Information tells the I/O manager how many bytes to copy back to the
    // caller.
    done.push_back({irp, STATUS_SUCCESS, 0, sizeof(USB_NODE_INFORMATION), false, false});
}

// ---------------------------------------------------------------------------
// Faults.

const char* KindName(RequestKind kind)
{
    // Without a default case a compiler can warn when a new kind has no name. The "?" is only for
    // values outside the enumeration.
    switch (kind) {
    case RequestKind::Descriptor: return "descriptor";
    case RequestKind::SelectConfiguration: return "select-configuration";
    case RequestKind::SelectInterface: return "select-interface";
    case RequestKind::Control: return "control";
    case RequestKind::Bulk: return "bulk";
    case RequestKind::ResetPipe: return "reset-pipe";
    case RequestKind::AbortPipe: return "abort-pipe";
    case RequestKind::ParentHubInfo: return "parent-hub-info";
    case RequestKind::NodeInformation: return "node-information";
    }
    return "?";
}

// Like the other makers below, starts from a default Fault and sets only what differs, so it is
// used up by one request and fits every descriptor type unless changed with Always or
// OfDescriptorType.
Fault Fault::Fail(NTSTATUS status, USBD_STATUS usbdStatus)
{
    Fault fault;
    fault.action = Action::Fail;
    fault.status = status;
    fault.usbdStatus = usbdStatus;
    return fault;
}

Fault Fault::Short(ULONG bytes)
{
    Fault fault;
    fault.action = Action::ShortTransfer;
    fault.bytes = bytes;
    return fault;
}

// The dispatch routines in this file put such a request on the held list, where cancellation,
// removal or Unplug can still end it.
Fault Fault::NeverComplete()
{
    Fault fault;
    fault.action = Action::NeverComplete;
    return fault;
}

Fault Fault::BlockTheCaller()
{
    Fault fault;
    fault.action = Action::Block;
    return fault;
}

// The answer itself is the normal one; only its time changes.
Fault Fault::CompleteLater()
{
    Fault fault;
    fault.timing = Timing::Deferred;
    return fault;
}

// Not the same as setting no fault: it matches in TakeFault, so one request escapes a default
// timing of Deferred.
Fault Fault::CompleteInline()
{
    return Fault{};
}

Fault Fault::HoldUntilReleased()
{
    Fault fault;
    fault.action = Action::Hold;
    return fault;
}

// This and the next two return a changed copy, so they can be chained, as in Fault::Fail(status,
// usbdStatus).OfDescriptorType(2).Always().
Fault Fault::Deferred() const
{
    Fault fault = *this;
    fault.timing = Timing::Deferred;
    return fault;
}

Fault Fault::Always() const
{
    Fault fault = *this;
    // TakeFault leaves a persistent fault in its list, where it works until the faults are
    // cleared.
    fault.persistent = true;
    return fault;
}

Fault Fault::OfDescriptorType(uint8_t type) const
{
    Fault fault = *this;
    // A byte can never equal -1, the mark for any type, so this always narrows the fault.
    fault.descriptorType = type;
    return fault;
}

ControlAnswer ControlAnswer::Data(Bytes data)
{
    ControlAnswer answer;
    answer.data = std::move(data);
    return answer;
}

ControlAnswer ControlAnswer::Stall()
{
    ControlAnswer answer;
    answer.usbdStatus = USBD_STATUS_STALL_PID;
    answer.status = STATUS_UNSUCCESSFUL;
    return answer;
}

// ---------------------------------------------------------------------------
// The device.

CompositeDevice::CompositeDevice(DescriptorSet descriptors) : state(std::make_unique<State>())
{
    // Stored first, because the default capabilities are read from them.
    state->descriptors = std::move(descriptors);
    state->capabilities = DefaultCapabilities(state->descriptors);

    const unsigned number = ++driverNumber;
    char name[48];
    std::snprintf(name, sizeof name, "\\Driver\\SimUsbHub%u", number);
    std::u16string wideName(name, name + std::strlen(name));
    state->driver = sim::CreateDriverObject(wideName.c_str());
    state->driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    state->driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    state->driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    state->driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    state->driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchWithCurrentStatus;

    // The parent hub is a small stack of its own: a PDO with one device attached on top. The
    // composite device's PDO is not attached to it; a driver finds the hub by asking for the
    // parent hub information.
    state->hubPdo = CreateHardwareDevice(state->driver, state.get());
    state->hubTop = CreateHardwareDevice(state->driver, state.get());
    if (IoAttachDeviceToDeviceStack(state->hubTop, state->hubPdo) == nullptr) {
        throw std::runtime_error("simulated USB device: the parent hub's stack cannot be built");
    }
    state->pdo = CreateHardwareDevice(state->driver, state.get());
    sim::DeclarePdo(state->pdo);
}

// Takes the device down in an order that leaves nobody with a pointer to State: fail what is held,
// run the deferred work, wait for other threads, then delete the objects. The State itself goes
// last, when the member is destroyed.
CompositeDevice::~CompositeDevice()
{
    Unplug();
    // Deferred work captured a pointer to State, so it has to run out while State exists.
    sim::DrainDeferred();
    // A cancellation under way finishes on its own thread, and so does a
    // request released from a Block fault; wait for them.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->held.empty() && state->callersInside == 0) {
                break;
            }
        }
        std::this_thread::yield();
    }
    // IoDetachDevice takes the lower device and detaches the one above it. The pair has to be
    // separated before either is deleted.
    IoDetachDevice(state->hubPdo);
    IoDeleteDevice(state->hubTop);
    IoDeleteDevice(state->hubPdo);
    IoDeleteDevice(state->pdo);
}

// These four pointers are set by the constructor and read without the lock.
PDEVICE_OBJECT CompositeDevice::Pdo() const { return state->pdo; }
PDRIVER_OBJECT CompositeDevice::HardwareDriver() const { return state->driver; }
PDEVICE_OBJECT CompositeDevice::ParentHubPdo() const { return state->hubPdo; }
PDEVICE_OBJECT CompositeDevice::ParentHubTop() const { return state->hubTop; }

void CompositeDevice::SetParentHubBusPowered(bool busPowered)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Read when the request is answered, so a node information request held before this call
    // already shows the new value.
    state->hubBusPowered = busPowered;
}

NTSTATUS CompositeDevice::AddToPnpManager(PDRIVER_OBJECT driver, sim::pnp::Node* node)
{
    return sim::pnp::AddDevice(state->pdo, driver, node);
}

DescriptorSet& CompositeDevice::Descriptors()
{
    // Handed out without the lock, so changes should be made while no request is running. The
    // capabilities were derived once in the constructor and do not follow later changes.
    return state->descriptors;
}

void CompositeDevice::SetFault(RequestKind kind, const Fault& fault)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Faults of one kind queue up: two one-time faults hit the first and the second matching
    // request.
    state->faults[kind].push_back(fault);
}

void CompositeDevice::ClearFaults(RequestKind kind)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Requests already held carry their own copy of the fault and are not affected.
    state->faults.erase(kind);
}

void CompositeDevice::ClearAllFaults()
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->faults.clear();
}

void CompositeDevice::SetDefaultTiming(Timing timing)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->defaultTiming = timing;
}

void CompositeDevice::SetControlAnswer(uint8_t requestType, uint8_t request,
                                       const ControlAnswer& answer, int value, int index)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->controlAnswers.push_back({requestType, request, value, index, answer});
}

void CompositeDevice::ClearControlAnswers()
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->controlAnswers.clear();
}

void CompositeDevice::CheckDefaultPipeOverlap(bool on)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->checkOverlap = on;
}

unsigned CompositeDevice::DefaultPipeRequestsOutstanding() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->defaultPipeBusy;
}

unsigned CompositeDevice::MostDefaultPipeRequestsAtOnce() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->defaultPipeMost;
}

void CompositeDevice::Loopback(uint8_t outEndpoint, uint8_t inEndpoint)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // The subscript creates the endpoint's entry if needed, so this can be called before a
    // configuration is selected.
    State::Endpoint& endpoint = state->endpoints[outEndpoint];
    endpoint.loopback = true;
    endpoint.loopbackTarget = inEndpoint;
}

void CompositeDevice::Discard(uint8_t outEndpoint)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->endpoints[outEndpoint].discard = true;
}

void CompositeDevice::SetRecording(bool on)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->recording = on;
}

void CompositeDevice::Source(uint8_t inEndpoint, Bytes pattern)
{
    Completions done;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        State::Endpoint& endpoint = state->endpoints[inEndpoint];
        // Tested before the pattern is moved away. An empty pattern switches the source off.
        endpoint.source = !pattern.empty();
        endpoint.pattern = std::move(pattern);
        // Requests already waiting on the endpoint may be satisfied by the new data. Their
        // completions are gathered under the lock and finished after it.
        state->DeliverInData(inEndpoint, done);
    }
    Finish(done);
}

void CompositeDevice::SupplyInData(uint8_t inEndpoint, const Bytes& data)
{
    Completions done;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        std::deque<uint8_t>& queue = state->endpoints[inEndpoint].inData;
        // Appended behind data not yet read, so several calls form one stream.
        queue.insert(queue.end(), data.begin(), data.end());
        state->DeliverInData(inEndpoint, done);
    }
    Finish(done);
}

Bytes CompositeDevice::TakeOutData(uint8_t outEndpoint)
{
    std::lock_guard<std::mutex> guard(state->lock);
    Bytes data;
    data.swap(state->endpoints[outEndpoint].outData);
    return data;
}

void CompositeDevice::Halt(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->endpoints[endpoint].halted = true;
}

uint8_t CompositeDevice::ConfigurationValue() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->configurationValue;
}

USBD_CONFIGURATION_HANDLE CompositeDevice::ConfigurationHandle() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->configurationHandle;
}

std::optional<uint8_t> CompositeDevice::AlternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard<std::mutex> guard(state->lock);
    for (const State::Interface& interface : state->interfaces) {
        if (interface.number == interfaceNumber) {
            return interface.alternate;
        }
    }
    // Also the answer once Unplug has cleared the interfaces.
    return std::nullopt;
}

std::vector<PipeState> CompositeDevice::Pipes() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    std::vector<PipeState> pipes;
    for (const State::Interface& interface : state->interfaces) {
        for (const State::Pipe& pipe : interface.pipes) {
            PipeState entry;
            entry.interfaceNumber = interface.number;
            entry.alternateSetting = interface.alternate;
            entry.endpointAddress = pipe.endpoint.address;
            // The low two bits of the endpoint attributes use the same numbering as
            // USBD_PIPE_TYPE, so 3 is an interrupt pipe in both.
            entry.type = USBD_PIPE_TYPE(pipe.endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
            entry.handle = pipe.handle;
            entry.maximumTransferSize = pipe.maximumTransferSize;
            // The halt belongs to the endpoint address rather than to the pipe. find() is used
            // because a subscript would create an entry as a side effect of reading.
            auto endpoint = state->endpoints.find(pipe.endpoint.address);
            entry.halted = endpoint != state->endpoints.end() && endpoint->second.halted;
            pipes.push_back(entry);
        }
    }
    return pipes;
}

size_t CompositeDevice::HeldRequests() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Counts everything on the list, including wait-wake and device power IRPs.
    return state->held.size();
}

size_t CompositeDevice::HeldUntilReleased() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return size_t(std::count_if(state->held.begin(), state->held.end(), [](const HeldRequest& request) {
        return request.reason == HeldReason::UntilReleased;
    }));
}

// Answers the requests that are held until released and returns how many there were. Deferred and
// wait-wake requests stay, and so do those being cancelled, which are not counted.
size_t CompositeDevice::ReleaseHeld()
{
    Completions done;
    size_t released = 0;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        for (auto entry = state->held.begin(); entry != state->held.end();) {
            if (entry->reason != HeldReason::UntilReleased || !state->Claim(entry)) {
                ++entry;
                continue;
            }
            HeldRequest request = *entry;
            entry = state->held.erase(entry);
            Fault answer = request.fault;
            // The stored action is what held the request. It is replaced by a normal answer, while
            // the other fields of the fault stay as they were.
            answer.action = Fault::Action::Answer;
            state->Execute(request.type, request.irp, request.record, request.defaultPipe, answer, done);
            ++released;
        }
    }
    // Done between unlocking and Finish: the power report must not run under the lock, but needs
    // IRPs that are not yet completed.
    for (const Completion& completion : done) {
        if (completion.isPower) {
            ReportDevicePower(completion.irp, completion.status);
        }
    }
    Finish(done);
    return released;
}

size_t CompositeDevice::BlockedRequests() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->blocked.size();
}

void CompositeDevice::ReleaseBlocked()
{
    std::list<std::shared_ptr<KEVENT>> released;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // The whole list is taken in one step, so a request that blocks after this waits for the
        // next call.
        released.swap(state->blocked);
    }
    // The shared pointers in `released` keep each event alive until KeSetEvent has returned, even
    // if the woken thread drops its own reference at once.
    for (const std::shared_ptr<KEVENT>& event : released) {
        KeSetEvent(event.get(), IO_NO_INCREMENT, FALSE);
    }
}

void CompositeDevice::Enumerate(uint8_t address)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->Enumerate(address);
}

uint8_t CompositeDevice::Address() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->address;
}

std::vector<UrbRecord> CompositeDevice::Records() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->records;
}

std::vector<UrbRecord> CompositeDevice::TakeRecords()
{
    std::lock_guard<std::mutex> guard(state->lock);
    std::vector<UrbRecord> taken;
    taken.swap(state->records);
    // Moves the ids on with the records. After three are taken from base 0 the base is 3: a
    // request still running with id 1 finds no record, and the next record gets id 3.
    state->recordBase += taken.size();
    return taken;
}

void CompositeDevice::SetDeviceId(const std::u16string& id)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Replaces the name made from the vendor and product numbers the next time the PDO is asked
    // for its identifier.
    state->deviceId = id;
}

void CompositeDevice::SetHardwareIds(const std::vector<std::u16string>& ids)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->hardwareIds = ids;
}

void CompositeDevice::SetCompatibleIds(const std::vector<std::u16string>& ids)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->compatibleIds = ids;
}

void CompositeDevice::SetInstanceId(const std::u16string& id)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->instanceId = id;
}

// The text is kept in two places: State answers the Plug and Play text query, and the simulator's
// property store answers property requests. Both must be changed together.
void CompositeDevice::SetDescription(const std::u16string& text)
{
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->description = text;
    }
    // Called after the lock is released, so no call into the simulator is made while State is
    // locked.
    sim::SetDevicePropertyString(state->pdo, DevicePropertyDeviceDescription, text);
}

void CompositeDevice::SetLocation(const std::u16string& text)
{
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->location = text;
    }
    sim::SetDevicePropertyString(state->pdo, DevicePropertyLocationInformation, text);
}

DEVICE_CAPABILITIES CompositeDevice::Capabilities() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->capabilities;
}

void CompositeDevice::SetCapabilities(const DEVICE_CAPABILITIES& capabilities)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Replaces everything derived from the descriptors. SystemWake in particular decides whether
    // later wait-wake requests are accepted.
    state->capabilities = capabilities;
}

std::vector<UCHAR> CompositeDevice::PnpRequests() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->pnpRequests;
}

DEVICE_POWER_STATE CompositeDevice::DevicePowerState() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->devicePowerState;
}

std::vector<CompositeDevice::PowerRecord> CompositeDevice::PowerRequests() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return state->powerRequests;
}

void CompositeDevice::FailPowerUp(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Applies to each later change to D0 until STATUS_SUCCESS is set.
    state->powerUpFailure = status;
}

void CompositeDevice::RefusePowerQueries(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->queryFailure = status;
}

void CompositeDevice::SetPowerPagable(bool pagable)
{
    std::lock_guard<std::mutex> guard(state->lock);
    if (pagable) {
        state->pdo->Flags |= DO_POWER_PAGABLE;
    } else {
        state->pdo->Flags &= ~ULONG(DO_POWER_PAGABLE);
    }
}

void CompositeDevice::HoldDevicePower(bool on)
{
    std::lock_guard<std::mutex> guard(state->lock);
    // Affects later requests only. Switching it off does not free those already held; ReleaseHeld
    // does.
    state->holdDevicePower = on;
}

bool CompositeDevice::WaitWakePending() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    return std::any_of(state->held.begin(), state->held.end(), [](const HeldRequest& request) {
        return request.type == HeldType::WaitWake;
    });
}

bool CompositeDevice::SignalWake()
{
    // A wait-wake IRP that completes with success is how a driver learns of the wake, so the
    // shared routine is used with that status.
    return FailWaitWake(STATUS_SUCCESS);
}

// Ends the pending wait-wake with the given status. It returns false when there is none or when
// its cancel routine is already on its way.
bool CompositeDevice::FailWaitWake(NTSTATUS status)
{
    Completions done;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        auto entry = std::find_if(state->held.begin(), state->held.end(),
                                  [](const HeldRequest& request) {
                                      return request.type == HeldType::WaitWake;
                                  });
        if (entry == state->held.end() || !state->Claim(entry)) {
            return false;
        }
        // The completion takes its IRP from the entry before the erase below destroys it, and is
        // marked as a power IRP for Finish.
        done.push_back({entry->irp, status, 0, 0, false, true});
        state->held.erase(entry);
    }
    Finish(done);
    return true;
}

// Fails whatever can be claimed on the held list, of every type. Entries that cannot be claimed
// stay for CancelHeld, so the list need not be empty afterwards. Needs the lock, and the caller
// finishes `done`.
void CompositeDevice::State::FailHeldRequests(NTSTATUS status, USBD_STATUS usbdStatus,
                                               Completions& done)
{
    for (auto entry = held.begin(); entry != held.end();) {
        if (!Claim(entry)) {
            ++entry;
            continue;
        }
        HeldRequest request = *entry;
        entry = held.erase(entry);
        if (request.type == HeldType::Urb) {
            CompleteUrb(request.irp, request.record, request.defaultPipe, status, usbdStatus, done);
        } else {
            done.push_back({request.irp, status, 0, 0, false, IsPower(request.type)});
        }
    }
}

// Removes the device as if the cable were pulled. It may be called more than once, and the
// destructor does call it again.
void CompositeDevice::Unplug()
{
    Completions done;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // Set under the same lock as the clearing below, so no request can see the device half
        // gone.
        state->unplugged = true;
        state->FailHeldRequests(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done);
        state->interfaces.clear();
        state->configurationValue = 0;
    }
    Finish(done);
    // ReleaseBlocked takes the lock itself, so it is called after the block above has given it up.
    ReleaseBlocked();
}

}  // namespace simusb
