// Driver and device objects, device stacks and object references.
#include "driver_stack.h"
#include "io_internal.h"

#include <cstdio>
#include <cstring>

namespace sim::detail {

// Defaults for a simulator built without the registry module.
__attribute__((weak)) size_t OpenRegistryHandles()
{
    return 0;
}

__attribute__((weak)) void ForgetDeviceRegistry(PDEVICE_OBJECT)
{
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr size_t kExtensionAlignment = 16;

// Works on single UTF-16 units, so a character outside ASCII becomes one question mark, or two if
// it is a surrogate pair. The result is meant for messages, not for comparing names.
std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out += (c < 0x80) ? char(c) : '?';
    }
    return out;
}

std::string Hex(const void* object)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", object);
    return text;
}

std::u16string FromWide(const char16_t* text)
{
    return text ? std::u16string(text) : std::u16string();
}

// Borrows the text and copies nothing, so the text must outlive the string and must not be resized
// or moved meanwhile. Lengths are in bytes and count no terminator: nine characters give 18 in
// both fields.
void SetUnicodeString(UNICODE_STRING& string, std::u16string& text)
{
    string.Buffer = text.empty() ? nullptr : &text[0];
    string.Length = USHORT(text.size() * sizeof(char16_t));
    string.MaximumLength = string.Length;
}

void ReportAll(const char* rule, const std::vector<std::pair<const void*, std::string>>& findings)
{
    for (const auto& [object, message] : findings) {
        Report(rule, object, message);
    }
}

// `documented`: the IRQL rule of the routine, or empty.
void CheckIrql(KIRQL highest, const char* routine, const char* documented = "")
{
    // Routines limited to PASSIVE_LEVEL get a second check besides the IRQL comparison below. Both
    // checks return normally, so the calling routine carries on with its work after a violation.
    if (highest == PASSIVE_LEVEL) {
        CheckPassiveRoutineOutsideSetPower(routine);
    }
    KIRQL irql = CurrentThread().irql;
    if (irql > highest) {
        Report(rule::BadIrql, documented, nullptr,
               std::string(routine) + " called at IRQL " + std::to_string(irql));
    }
}

// A device leaves its stack at IRP_MN_REMOVE_DEVICE, never while its driver
// handles the surprise removal that comes before it.
void CheckNotInSurpriseRemoval(const char* routine, PDEVICE_OBJECT device)
{
    if (InLoadedDispatch(IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL)) {
        Report(rule::SurpriseRemovalTeardown, device,
               std::string(routine) + " of " + Describe(device) +
                   " while handling IRP_MN_SURPRISE_REMOVAL");
    }
}

// A function driver passes IRP_MN_REMOVE_DEVICE down before it leaves the
// stack (DeleteDevice): detaching from `lower` while the remove is still in
// the hands of the device above it, not yet sent on, is the fault.
void CheckRemovePassedDown(PDEVICE_OBJECT lower)
{
    // An address that is not a device object gives null here and passes silently, which leaves
    // IoDetachDevice to report it in its own check.
    PDEVICE_OBJECT upper = IsDeviceObject(lower) ? lower->AttachedDevice : nullptr;
    if (upper != nullptr && RemoveHeldUnsent(upper)) {
        Report(rule::DetachBeforeRemovePassedDown, upper,
               Describe(upper) + " left its stack before it passed IRP_MN_REMOVE_DEVICE down");
    }
}

// Fills the dispatch slots a driver has not set itself. The status goes into the IRP before
// completion, and the return value is a constant because the IRP may be gone once
// IoCompleteRequest returns.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT NewDriverObject(std::u16string name, bool loaded)
{
    // Object and extension share one allocation, the extension directly behind the object, so a
    // single SystemFree of the driver releases both.
    size_t size = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION);
    auto* driver = static_cast<PDRIVER_OBJECT>(SystemAllocate(size, kTagDriverObject));
    std::memset(driver, 0, size);
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    driver->Type = kIoTypeDriver;
    driver->Size = SHORT(sizeof(DRIVER_OBJECT));
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    // With a default in every slot, a request for a major function the driver does not handle is
    // completed with an error instead of calling through null.
    for (auto& routine : driver->MajorFunction) {
        routine = &InvalidDeviceRequest;
    }

    auto record = std::make_unique<DriverRecord>();
    record->object = driver;
    record->loaded = loaded;
    if (loaded) {
        NoteLoadedDriver(driver, true);
    }
    // The name has to be in its final place before DriverName points at it. The record is on the
    // heap, so moving its unique_ptr into the table below leaves the characters where they are.
    record->name = std::move(name);
    SetUnicodeString(driver->DriverName, record->name);
    Lock guard(Io().lock);
    Io().drivers[driver] = std::move(record);
    return driver;
}

// Frees the driver object when no device object points at it any more.
void ReleaseDriverIfUnusedLocked(DriverRecord& record)
{
    // A deleted device that is still referenced stays in the table and still counts here, because
    // its DriverObject pointer must remain valid. A driver object kept for that reason is freed by
    // ShutdownObjects.
    for (const auto& [object, device] : Io().devices) {
        if (device->driver == record.object) {
            return;
        }
    }
    // The pointer is copied out first because the erase destroys the record it is read from.
    PDRIVER_OBJECT object = record.object;
    Io().drivers.erase(object);
    SystemFree(object);
}

// What a driver leaves behind when it unloads or its entry fails.
void ReportDriverLeftovers(PDRIVER_OBJECT driver, bool loaded)
{
    // Findings are gathered as finished text under the lock and reported once it is released. The
    // texts are built with Hex, so they stay valid whatever happens to the objects afterwards.
    std::vector<std::pair<const void*, std::string>> devices, irps, mdls;
    {
        Lock guard(Io().lock);
        for (const auto& [object, record] : Io().devices) {
            if (record->driver == driver && !record->deleted) {
                devices.emplace_back(object, "device object " + Hex(object) +
                                                 " still exists when its driver unloads");
            }
        }
        for (IrpRecord* record = Io().firstLiveIrp; record; record = record->nextLive) {
            if (record->owner == driver && !record->freed) {
                irps.emplace_back(record->irp, "IRP " + Hex(record->irp) +
                                                   " allocated by the driver is still outstanding");
            }
        }
        for (const auto& [mdl, record] : Io().mdls) {
            if (record.owner == driver) {
                mdls.emplace_back(mdl, "MDL " + Hex(mdl) + " allocated by the driver is not freed");
            }
        }
    }
    ReportAll(rule::DeviceObjectLeak, devices);
    ReportAll(rule::IrpLeak, irps);
    ReportAll(rule::PoolLeak, mdls);
    if (!loaded) {
        return;  // test drivers and device models live on host memory
    }
    // No owner is compared for pool blocks or registry handles, unlike the devices, IRPs and MDLs
    // above: whatever is outstanding at this moment is reported against the unload.
    for (const PoolBlock& block : OutstandingPool()) {
        Report(rule::PoolLeak, block.address,
               "pool block " + Hex(block.address) + " (" + std::to_string(block.size) +
                   " bytes, tag " + TagName(block.tag) + ") outstanding when the driver unloads");
    }
    size_t handles = OpenRegistryHandles();
    if (handles != 0) {
        Report(rule::HandleLeak, driver,
               std::to_string(handles) + " registry handle(s) open when the driver unloads");
    }
}

void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    NoteLoadedDriver(driver, false);
    Lock guard(Io().lock);
    DriverRecord* record = FindDriver(driver);
    if (record) {
        // The mark matters when the object has to stay because devices still point at it:
        // UnloadDriver then refuses a second unload, and LeakCheckObjects does not call the driver
        // still loaded.
        record->unloaded = true;
        ReleaseDriverIfUnusedLocked(*record);
    }
}

}  // namespace

// Compares addresses only and does not read through the pointer, so any value may be passed,
// including one that is not a driver. It takes no lock itself; the record can disappear once the
// caller lets go of Io().lock.
DriverRecord* FindDriver(const void* object)
{
    auto found = Io().drivers.find(static_cast<PDRIVER_OBJECT>(const_cast<void*>(object)));
    return found == Io().drivers.end() ? nullptr : found->second.get();
}

// The frame state is asked before the record slot is read, so an address that is unknown, not yet
// published or already retired gives null. A device that is deleted but still referenced or
// attached to is found, so callers that care must test the deleted flag.
DeviceRecord* FindDevice(const void* object)
{
    if (FrameStateOf(object, FrameKind::Device) != FrameState::Live) {
        return nullptr;
    }
    return DeviceRecordSlot(const_cast<void*>(object));
}

bool IsLoadedDriverDevice(PDEVICE_OBJECT device)
{
    DeviceRecord* record = FindDevice(device);
    if (!record) {
        return false;
    }
    DriverRecord* driver = FindDriver(record->driver);
    return driver && driver->loaded;
}

// A device's memory is given up only when it is deleted, has no references and has nothing
// attached above it. These can come about in any order, so IoDeleteDevice, IoDetachDevice and
// ObfDereferenceObject each call this after their change, and whichever comes last releases it.
// The record may be gone on return and must not be used again.
void ReleaseDeviceIfUnusedLocked(DeviceRecord& record)
{
    if (!record.deleted || record.references > 0 || record.object->AttachedDevice) {
        return;
    }
    PDEVICE_OBJECT object = record.object;
    // The slot is cleared while the frame is still valid memory for this device, and the frame is
    // retired after that. The object pointer was copied because the last step destroys the record.
    DeviceRecordSlot(object) = nullptr;
    RetireFrame(object);
    Io().devices.erase(object);  // the record goes with it
}

// Tries driver, device, IRP and MDL in turn and returns an empty string if none matches, so it can
// be given any address. The lock is held throughout because the text is read from the live
// records.
std::string DescribeIoObject(const void* object)
{
    Lock guard(Io().lock);
    if (DriverRecord* driver = FindDriver(object)) {
        return "driver object " + Narrow(driver->name);
    }
    if (DeviceRecord* device = FindDevice(object)) {
        std::string text = "device object " + Hex(object);
        if (!device->name.empty()) {
            text += " " + Narrow(device->name);
        }
        if (DriverRecord* driver = FindDriver(device->driver)) {
            text += " of " + Narrow(driver->name);
        }
        return device->deleted ? text + " (deleted)" : text;
    }
    if (IrpRecord* irp = FindIrp(object)) {
        PIRP packet = irp->irp;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(packet);
        // A new IRP with StackCount 2 has CurrentLocation 3, so its current stack location lies
        // past the last one and holds nothing. The next location is then the one the sender has
        // filled in.
        if (packet->CurrentLocation > packet->StackCount) {
            stack = IoGetNextIrpStackLocation(packet);  // not sent yet: what it will carry
        }
        return "IRP " + Hex(object) + " (" + MajorName(stack->MajorFunction) + "/" +
               MinorName(stack->MajorFunction, stack->MinorFunction) + ")";
    }
    auto mdl = Io().mdls.find(static_cast<PMDL>(const_cast<void*>(object)));
    if (mdl != Io().mdls.end()) {
        return "MDL " + Hex(object) + " (" + std::to_string(mdl->first->ByteCount) + " bytes)";
    }
    return {};
}

// Gives at most one finding per object: a device that was never deleted is reported as such, and
// its reference count only matters once it is deleted. The reports follow after the lock is
// released.
void LeakCheckObjects()
{
    std::vector<std::pair<const void*, std::string>> leaks;
    {
        Lock guard(Io().lock);
        for (const auto& [object, record] : Io().devices) {
            if (!record->deleted) {
                leaks.emplace_back(object, "device object " + Hex(object) +
                                               " was never deleted");
            } else if (record->references > 0) {
                leaks.emplace_back(object, "device object " + Hex(object) + " deleted, but " +
                                               std::to_string(record->references) +
                                               " reference(s) were never released");
            }
        }
        for (const auto& [object, record] : Io().drivers) {
            // Objects from CreateDriverObject have the loaded flag off and need no unload, so for
            // them only unreleased references count as a leak.
            if (record->loaded && !record->unloaded) {
                leaks.emplace_back(object, "driver " + Narrow(record->name) +
                                               " is still loaded at shutdown");
            } else if (record->references > 0) {
                leaks.emplace_back(object, "driver object " + Narrow(record->name) + " has " +
                                               std::to_string(record->references) +
                                               " reference(s) never released");
            }
        }
    }
    ReportAll(rule::DeviceObjectLeak, leaks);
}

// Must run after LeakCheckObjects, which reads both tables. Device records are owned by their
// table and go with the clear, whereas driver objects came from SystemAllocate and have to be
// freed one by one before their entries are dropped.
void ShutdownObjects()
{
    Lock guard(Io().lock);
    Io().devices.clear();
    ForgetFrames(FrameKind::Device);  // every device address is unknown from now on
    for (auto& [object, record] : Io().drivers) {
        SystemFree(object);
    }
    Io().drivers.clear();
}

}  // namespace sim::detail

using namespace sim;
using namespace sim::detail;

namespace sim {

PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const char16_t* registryPath, NTSTATUS* status)
{
    // The null start and zero size say that the entry point is a function in the host program,
    // with no loaded image behind it.
    return detail::LoadDriverCode(entry, registryPath, status, nullptr, 0);
}

}  // namespace sim

namespace sim::detail {

PDRIVER_OBJECT LoadDriverCode(PDRIVER_INITIALIZE entry, const char16_t* registryPath,
                              NTSTATUS* status, PVOID start, ULONG size)
{
    std::u16string path = FromWide(registryPath);
    // The service name is what follows the last backslash, or the whole path if there is none: a
    // path ending in \Services\demo gives demo, and the driver object is then named \Driver\demo.
    std::u16string service = path.substr(path.find_last_of(u'\\') == std::u16string::npos
                                             ? 0
                                             : path.find_last_of(u'\\') + 1);
    PDRIVER_OBJECT driver = NewDriverObject(u"\\Driver\\" + service, true);
    PUNICODE_STRING pathString;
    {
        Lock guard(Io().lock);
        DriverRecord* record = FindDriver(driver);
        record->serviceKey = service;
        record->registryPath = path;
        // Both strings point into the record's own copies, not into the locals above, because the
        // driver object can be read long after this function has returned.
        SetUnicodeString(driver->DriverExtension->ServiceKeyName, record->serviceKey);
        SetUnicodeString(record->registryPathString, record->registryPath);
        pathString = &record->registryPathString;
    }
    driver->DriverInit = entry;
    // UnloadDriver reads this field back to know which image to release.
    driver->DriverStart = start;
    driver->DriverSize = size;
    CheckIrql(PASSIVE_LEVEL, "DriverEntry");

    NTSTATUS result;
    {
        // The inner scope ends the driver's context right after the entry routine, before the path
        // is overwritten and any leftovers are reported.
        DriverContext context(driver);
        result = CallDriverRoutine(entry, driver, pathString);
    }
    {
        // The path is only lent for the call, as on Windows: a driver that
        // keeps the pointer instead of a copy reads this from now on.
        Lock guard(Io().lock);
        DriverRecord* record = FindDriver(driver);
        // Overwriting in place keeps the buffer at its address and length, so a kept pointer reads
        // question marks and not freed memory. Only the characters change; ServiceKeyName has its
        // own copy and stays readable.
        for (char16_t& c : record->registryPath) {
            c = u'?';
        }
    }
    // Written on success as well as failure, so a caller that gets null back can see the status
    // the entry routine returned.
    if (status) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        // A failed entry is cleaned up without calling DriverUnload, so the entry routine must
        // undo its own work; what it leaves is reported here. The image goes last, found through
        // the start parameter because the driver object may already be freed.
        ReportDriverLeftovers(driver, true);
        DeleteDriverObject(driver);
        ReleaseDriverImage(driver, start);
        return nullptr;
    }
    return driver;
}

}  // namespace sim::detail

namespace sim {

// Takes objects from LoadDriver and from CreateDriverObject alike. The unload routine runs first,
// then the leftovers are reported, then the object is deleted, so that whatever the routine cleans
// up is not counted as a leak.
void UnloadDriver(PDRIVER_OBJECT driver)
{
    bool loaded;
    {
        Lock guard(Io().lock);
        DriverRecord* record = FindDriver(driver);
        if (!record || record->unloaded) {
            Report(rule::BadParameter, driver, "UnloadDriver of an unknown or unloaded driver");
            return;
        }
        // Read now because the record may no longer exist by the time the leftovers are reported.
        loaded = record->loaded;
    }
    CheckIrql(PASSIVE_LEVEL, "DriverUnload");
    if (driver->DriverUnload) {
        DriverContext context(driver);
        CallDriverRoutine(driver->DriverUnload, driver);
    }
    PVOID image = driver->DriverStart;  // the object may be freed below
    ReportDriverLeftovers(driver, loaded);
    DeleteDriverObject(driver);
    ReleaseDriverImage(driver, image);  // its code goes last: nothing may call into it any more
}

PDRIVER_OBJECT CreateDriverObject(const char16_t* name)
{
    return NewDriverObject(FromWide(name), false);
}

// A null driver counts the devices of all drivers. Deleted devices that only linger because of
// references are left out.
size_t LiveDeviceObjects(PDRIVER_OBJECT driver)
{
    Lock guard(Io().lock);
    size_t count = 0;
    for (const auto& [object, record] : Io().devices) {
        if (!record->deleted && (!driver || record->driver == driver)) {
            ++count;
        }
    }
    return count;
}

PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device)
{
    Lock guard(Io().lock);
    DeviceRecord* record = FindDevice(device);
    return record ? record->lower : nullptr;
}

// Zero means either no references or an object that is neither a device nor a driver; the two
// cases cannot be told apart from the result.
LONG ObjectReferences(PVOID object)
{
    Lock guard(Io().lock);
    if (DeviceRecord* device = FindDevice(object)) {
        return device->references;
    }
    if (DriverRecord* driver = FindDriver(object)) {
        return driver->references;
    }
    return 0;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Kernel routines.

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject)
{
    CheckIrql(PASSIVE_LEVEL, "IoCreateDevice", "IrqlIoPassive1");
    *DeviceObject = nullptr;
    std::u16string name;
    if (DeviceName && DeviceName->Buffer) {
        // Length is in bytes, so it is divided by the size of one character: a Length of 16 copies
        // 8 characters. No terminator is needed.
        name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
    }
    {
        Lock guard(Io().lock);
        if (!FindDriver(DriverObject)) {
            Report(rule::BadParameter, DriverObject, "IoCreateDevice for an unknown driver object");
            return STATUS_INVALID_PARAMETER;
        }
        if (!name.empty()) {
            for (const auto& [object, record] : Io().devices) {
                // A deleted device no longer holds its name, even if references keep its record in
                // the table, so the name can be used again at once. Unnamed devices skip this
                // search and never collide.
                if (!record->deleted && record->name == name) {
                    return STATUS_OBJECT_NAME_COLLISION;
                }
            }
        }
    }
    // The injected failure comes after the parameter and name checks, so bad arguments are still
    // reported in a run that makes creation fail.
    if (ShouldFail(sim::Fault::CreateDevice)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Rounds the object's size up so that the extension behind it starts on a 16-byte boundary: a
    // size of 184 would give (184 + 15) / 16 * 16 = 192.
    size_t header = (sizeof(DEVICE_OBJECT) + kExtensionAlignment - 1) / kExtensionAlignment *
                    kExtensionAlignment;
    size_t size = header + DeviceExtensionSize;
    auto* device = static_cast<PDEVICE_OBJECT>(AllocateFrame(FrameKind::Device, size));
    if (!device) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->Type = kIoTypeDevice;
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    // A device on its own needs one IRP stack location; IoAttachDeviceToDeviceStack raises this
    // when the device is put on top of others.
    device->StackSize = 1;
    device->DeviceExtension =
        DeviceExtensionSize ? reinterpret_cast<PCHAR>(device) + header : nullptr;

    auto record = std::make_unique<DeviceRecord>();
    record->object = device;
    record->driver = DriverObject;
    record->name = std::move(name);
    record->devicePower.DeviceState = PowerDeviceD0;
    record->systemPower.SystemState = PowerSystemWorking;
    device->DeviceObjectExtension = record.get();

    Lock guard(Io().lock);
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    // The slot and the table are filled before PublishFrame, so that FindDevice never meets a live
    // frame without a record. The raw pointer is taken before the move hands ownership to the
    // table.
    DeviceRecordSlot(device) = record.get();
    Io().devices[device] = std::move(record);
    PublishFrame(device);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Marks the device deleted and unlinks it from its driver, but the memory goes only when
// ReleaseDeviceIfUnusedLocked finds no reference and nothing attached. Until then the device stays
// in the table as deleted.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    CheckIrql(APC_LEVEL, "IoDeleteDevice", "IrqlIoApcLte");
    CheckNotInSurpriseRemoval("IoDeleteDevice", DeviceObject);
    bool stillAttached = false;
    {
        Lock guard(Io().lock);
        DeviceRecord* record = FindDevice(DeviceObject);
        if (!record || record->deleted) {
            Report(rule::BadParameter, DeviceObject,
                   "IoDeleteDevice of a device object that does not exist or is already deleted");
            return;
        }
        if (record->lower) {
            // Detach anyway, so that the rest of the run sees a consistent stack.
            stillAttached = true;
            PDEVICE_OBJECT lowerObject = record->lower;
            // Both directions of the link are cut before the lower device is offered for release.
            // That device may itself have been deleted earlier and kept only because this one was
            // attached to it.
            record->lower = nullptr;
            lowerObject->AttachedDevice = nullptr;
            if (DeviceRecord* lower = FindDevice(lowerObject)) {
                ReleaseDeviceIfUnusedLocked(*lower);
            }
        }
        // Walks the addresses of the links instead of the devices, so removing the first device in
        // the driver's list needs no special case.
        for (PDEVICE_OBJECT* link = &record->driver->DeviceObject; *link; link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        DeviceObject->NextDevice = nullptr;
        record->deleted = true;
        if (stillAttached) {
            // Reported before the release below, while the device can still be described.
            Report(sim::rule::DeviceDeletedWhileAttached, DeviceObject,
                   Describe(DeviceObject) + " deleted without IoDetachDevice from the device below");
        }
        ReleaseDeviceIfUnusedLocked(*record);
    }
    ForgetDeviceRegistry(DeviceObject);  // only its address: the memory may be gone
}

// Attaches to the top of the target's stack, not to the target itself, and returns the device it
// really sits on. With B already on A, attaching C to A returns B and gives C a StackSize of 3 if
// A has 1.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice)
{
    CheckIrql(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    if (ShouldFail(sim::Fault::AttachDevice)) {
        return nullptr;
    }
    Lock guard(Io().lock);
    DeviceRecord* source = FindDevice(SourceDevice);
    DeviceRecord* target = FindDevice(TargetDevice);
    if (!source || !target || source->deleted || source->lower) {
        Report(rule::BadParameter, !target ? "PnpSameDeviceObject" : "AddDevice", SourceDevice,
               "IoAttachDeviceToDeviceStack with an unknown, deleted or already attached device");
        return nullptr;
    }
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice) {
        top = top->AttachedDevice;
    }
    // The top may differ from the target that was checked above, so it needs its own test. No link
    // has been changed yet, so returning null leaves the stack as it was.
    if (FindDevice(top)->deleted) {
        return nullptr;  // the stack is being torn down
    }
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    source->lower = top;
    return top;
}

// Takes the lower device, not the one that leaves. The upper device is found through
// AttachedDevice, which is why CheckRemovePassedDown has to run before the link is cut.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    CheckIrql(PASSIVE_LEVEL, "IoDetachDevice", "IrqlIoPassive3");
    CheckNotInSurpriseRemoval("IoDetachDevice", TargetDevice);
    CheckRemovePassedDown(TargetDevice);
    Lock guard(Io().lock);
    DeviceRecord* target = FindDevice(TargetDevice);
    if (!target || !TargetDevice->AttachedDevice) {
        Report(rule::BadParameter, TargetDevice,
               "IoDetachDevice of a device object with nothing attached to it");
        return;
    }
    if (DeviceRecord* upper = FindDevice(TargetDevice->AttachedDevice)) {
        upper->lower = nullptr;
    }
    TargetDevice->AttachedDevice = nullptr;
    // The lower device may have been deleted while something was still attached to it; this detach
    // is then what lets it go, so it must not be touched afterwards.
    ReleaseDeviceIfUnusedLocked(*target);
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    CheckIrql(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
    Lock guard(Io().lock);
    if (!FindDevice(DeviceObject)) {
        Report(rule::BadParameter, DeviceObject,
               "IoGetAttachedDeviceReference of an unknown device object");
        return nullptr;
    }
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice) {
        top = top->AttachedDevice;
    }
    // The reference is taken on the top device that is returned, not on the one passed in, so the
    // caller must release the returned pointer. The note made next is withdrawn in
    // ObfDereferenceObject.
    ++FindDevice(top)->references;
    NoteFrameResource(FrameResource::DeviceReference, top);
    return top;
}

// Returns the count after the increment. A deleted device can still gain references as long as its
// record exists, and each one delays its release.
LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    CheckIrql(DISPATCH_LEVEL, "ObfReferenceObject");
    Lock guard(Io().lock);
    if (DeviceRecord* device = FindDevice(Object)) {
        return ++device->references;
    }
    if (DriverRecord* driver = FindDriver(Object)) {
        return ++driver->references;
    }
    Report(rule::BadParameter, Object, "ObReferenceObject of an unknown object");
    return 0;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    CheckIrql(DISPATCH_LEVEL, "ObfDereferenceObject");
    ForgetFrameResource(FrameResource::DeviceReference, Object);
    Lock guard(Io().lock);
    LONG* count = nullptr;
    DeviceRecord* device = FindDevice(Object);
    DriverRecord* driver = device ? nullptr : FindDriver(Object);
    if (device) {
        count = &device->references;
    } else if (driver) {
        count = &driver->references;
    }
    // Covers both an unknown object, which has no counter, and a count already at zero, so the
    // count never drops below zero.
    if (!count || *count == 0) {
        Report(rule::BadParameter, Object,
               "ObDereferenceObject without a reference held on the object");
        return 0;
    }
    // The new count is copied out because the release below may destroy the record that holds it.
    LONG left = --*count;
    if (device) {
        ReleaseDeviceIfUnusedLocked(*device);
    }
    return left;
}
