#include "bus/composite_bus_device.h"

#include "bus/composite_child_device.h"
#include "framework/registry_key.h"

namespace {

// Registry values of the hardware key, each written back as 0 when missing.
constexpr ULONG DefaultSetting = 0;

}  // namespace

CompositeBusDevice::CompositeBusDevice()
    : passThroughFlags(0),
      configInPnpId(0),
      usbConfiguration(0),
      passThroughExclusive(0),
      exclusiveBarred(0)
{
    PAGED_CODE();
    KeInitializeEvent(&exclusiveIdle, NotificationEvent, TRUE);
    interfaces.deviceLink = &usbLink;
    configDescriptor.deviceLink = &usbLink;
    lowerLink = &usbLink;
    KeInitializeSpinLock(&lock);
    InitializeListHead(&powerChildren);
    RtlZeroMemory(&deviceDescriptor, sizeof(deviceDescriptor));
    KeInitializeMutex(&mutex, 0);
}

CompositeBusDevice::~CompositeBusDevice()
{
    PAGED_CODE();
    lowerLink = nullptr;
    // The children reach this object's lock and mutex, so they go before its
    // members do rather than in the base class's destructor; by now the PnP
    // manager has removed every one of them.
    for (ChildDevice* child = children.RemoveHead(); child != nullptr; child = children.RemoveHead()) {
        delete child;
    }
    FreeSpanLists();
    // The removal emptied passThroughQueue, but an IRP whose cancellation had
    // begun may still wait in it for its cancel routine, which takes the
    // queue's lock: the queue must outlive that routine.
    passThroughQueue.CancelAllAndWaitUntilIdle();
    // The removal detached usbLink.
    configDescriptor.Release();
    interfaces.Clear();
}

VOID CompositeBusDevice::Lock()
{
    PAGED_CODE();
    // Without a time-out the wait can only end with the mutex owned.
    (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
}

VOID CompositeBusDevice::Unlock()
{
    PAGED_CODE();
    // The previous signal state is of no interest.
    (void)KeReleaseMutex(&mutex, FALSE);
}

NTSTATUS CompositeBusDevice::Attach(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    // CreateDeviceObject creates for theDriver's driver object, which is
    // `driverObject`.
    NTSTATUS status = CreateDeviceObject(nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    status = usbLink.AttachToStack(deviceObject, physicalDeviceObject);
    if (status != STATUS_SUCCESS) {
        DeleteDeviceObject();
        return STATUS_UNSUCCESSFUL;
    }
    pnpState = PnpState::Added;
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    // Pageable for power only above a device that is: one that is not may
    // be called at DISPATCH_LEVEL, and so then may this device.
    deviceObject->Flags |= DO_BUFFERED_IO | (usbLink.target->Flags & DO_POWER_PAGABLE);
    return STATUS_SUCCESS;
}

VOID CompositeBusDevice::PostQueryCapabilities(PDEVICE_CAPABILITIES capabilities)
{
    PAGED_CODE();
    // The children are removed by the bus itself when the device goes, so no
    // removal warning is needed; the hub's UI number belongs to no child.
    capabilities->SurpriseRemovalOK = 1;
    capabilities->UINumber = 0xFFFFFFFF;
}

NTSTATUS CompositeBusDevice::OnStartDevice(PIRP irp)
{
    PAGED_CODE();
    // Missing values are written back, which a key opened for reading only
    // refuses.
    RegistryKey key;
    NTSTATUS status = key.Open(usbLink.pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG high = 0;
    ULONG low = 0;
    key.ReadDwordWithDefault(WTEXT("HighPowerCfg"), DefaultSetting, &high);
    key.ReadDwordWithDefault(WTEXT("LowPowerCfg"), DefaultSetting, &low);
    key.ReadDwordWithDefault(WTEXT("ConfigInPnpId"), DefaultSetting, &configInPnpId);
    key.ReadDwordWithDefault(WTEXT("UsbConfiguration"), DefaultSetting, &usbConfiguration);
    key.Close();

    status = usbLink.GetDeviceDescriptor(&deviceDescriptor, UsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    USB_NODE_INFORMATION hubInformation;
    NTSTATUS hubStatus = GetParentHubInformation(&hubInformation);
    // A hub whose power source cannot be learnt counts as bus-powered.
    ULONG chosen = NT_SUCCESS(hubStatus) && !hubInformation.u.HubInformation.HubIsBusPowered ? high : low;
    UCHAR configurationIndex = UCHAR(chosen & 0xFF);
    // A device claiming no configuration wraps `last` round, which leaves the
    // chosen index as it is.
    ULONG last = ULONG(deviceDescriptor.bNumConfigurations) - 1;
    if (ULONG(configurationIndex) >= last) {
        configurationIndex = UCHAR(last);
    }

    status = configDescriptor.Fetch(configurationIndex, UsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Bounded like every request of the start, since the mutex that every
    // PnP request of the bus and its children needs is held meanwhile. A
    // lower driver that ignores the cancel still holds the start until it
    // completes the request (SendSynchronously).
    status = interfaces.SelectConfiguration(configDescriptor, StartTransferSize, UsbRequestTimeoutMs);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return DiscoverFunctions();
}

NTSTATUS CompositeBusDevice::GetParentHubInformation(PUSB_NODE_INFORMATION nodeInformation)
{
    PAGED_CODE();
    // Both requests are IRPs of the driver's own, sent and waited for with
    // the request time-out: a hub or filter that never answers costs the
    // start 2.5 s and the hub's power source, not the start itself.
    PDEVICE_OBJECT hubPdo = nullptr;
    PIRP irp = IoAllocateIrp(usbLink.target->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO;
    next->Parameters.Others.Argument1 = &hubPdo;
    NTSTATUS status = usbLink.SendSynchronously(irp, UsbRequestTimeoutMs);
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (hubPdo == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }

    // The node information is answered by the hub's function driver at the
    // top of its stack; the reference keeps that device while it is asked.
    DeviceTarget hub;
    hub.target = IoGetAttachedDeviceReference(hubPdo);
    irp = IoAllocateIrp(hub.target->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(hub.target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(nodeInformation, sizeof(USB_NODE_INFORMATION));
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_USB_GET_NODE_INFORMATION;
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(USB_NODE_INFORMATION);
    next->Parameters.DeviceIoControl.InputBufferLength = 0;
    // A buffered request: the hub answers into the system buffer, which is
    // the caller's structure itself.
    irp->AssociatedIrp.SystemBuffer = nodeInformation;
    status = hub.SendSynchronously(irp, UsbRequestTimeoutMs);
    IoFreeIrp(irp);
    ObDereferenceObject(hub.target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return STATUS_SUCCESS;
}

VOID CompositeBusDevice::TearDownBus(bool sendDeconfigure)
{
    PAGED_CODE();
    passThroughQueue.CancelAll(nullptr);

    // A selection with the device would add its entry to the table this
    // clears, and walks the configuration copy that a restart frees. Barred
    // first, so that no new one starts while the one under way is awaited.
    KIRQL previousIrql;
    KeAcquireSpinLock(&lock, &previousIrql);
    exclusiveBarred = 1;
    bool selecting = passThroughExclusive != 0;
    KeReleaseSpinLock(&lock, previousIrql);
    if (selecting) {
        // Without a time-out the wait can only end with the release.
        (void)KeWaitForSingleObject(&exclusiveIdle, Executive, KernelMode, FALSE, nullptr);
    }

    // The table forgets the configuration whatever the device answers.
    (void)interfaces.Deconfigure(sendDeconfigure, UsbRequestTimeoutMs);

    KeAcquireSpinLock(&lock, &previousIrql);
    exclusiveBarred = 0;
    KeReleaseSpinLock(&lock, previousIrql);
    MarkChildrenAbsent();
}

VOID CompositeBusDevice::OnStopDevice()
{
    PAGED_CODE();
    TearDownBus(true);
}

VOID CompositeBusDevice::OnRemoveDevice()
{
    PAGED_CODE();
    // The device may be gone already: nothing is sent to it.
    TearDownBus(false);
}

VOID CompositeBusDevice::OnSurpriseRemoval()
{
    PAGED_CODE();
    TearDownBus(false);
}

VOID CompositeBusDevice::MarkChildrenAbsent()
{
    PAGED_CODE();
    for (ChildDevice* child = children.Next(nullptr); child != nullptr; child = children.Next(child)) {
        child->presence = ChildPresence::Absent;
        static_cast<CompositeChildDevice*>(child)->CompleteWaitWakeIrps(STATUS_CANCELLED);
    }
    // The next relations query reports none of them and marks each Missing.
    IoInvalidateDeviceRelations(usbLink.pdo, BusRelations);
}

VOID CompositeBusDevice::FreeSpanLists()
{
    for (AssociationRef* association = associations.RemoveHead(); association != nullptr;
         association = associations.RemoveHead()) {
        delete association;
    }
    for (InterfaceSpan* span = interfaceSpans.RemoveHead(); span != nullptr;
         span = interfaceSpans.RemoveHead()) {
        delete span;
    }
}
