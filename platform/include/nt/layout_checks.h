// Sizes of the platform structures that the driver relies on, as the 32-bit
// Windows layout has them. The driver itself always computes them with
// sizeof and FIELD_OFFSET, so that every build is right; these assertions
// prove that the 32-bit builds (the simulator's and the Windows image's)
// agree with the published layout.
#pragma once

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(struct _URB_HEADER) == 16, "URB header");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80, "descriptor request URB");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60, "select-configuration URB");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 36 + 20, "select-interface URB, one pipe");
static_assert(FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface.Pipes) == 36,
              "select-interface URB without pipes");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 16 + 20, "interface information, one pipe");
static_assert(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 16, "interface information header");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information");
static_assert(sizeof(USB_NODE_INFORMATION) == 76, "hub node information");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "device capabilities");
static_assert(sizeof(DEVICE_RELATIONS) == 4 + 4, "device relations, one object");
static_assert(FIELD_OFFSET(DEVICE_RELATIONS, Objects) == 4, "device relations header");
static_assert(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) == 40, "error-log dump data");
// The I/O manager's objects, which a driver image reads and writes by these
// offsets: the IRP ends with an APC (112 bytes, not 104), the device object
// with its queue, DPC and lock (the extension pointer at 176, not 56), and
// the file object has its Vpb before FsContext.
static_assert(sizeof(IRP) == 112, "IRP");
static_assert(FIELD_OFFSET(IRP, Tail.Overlay.CurrentStackLocation) == 96, "IRP current location");
static_assert(sizeof(DEVICE_OBJECT) == 184, "device object");
static_assert(FIELD_OFFSET(DEVICE_OBJECT, AlignmentRequirement) == 92, "device object alignment");
static_assert(FIELD_OFFSET(DEVICE_OBJECT, DeviceObjectExtension) == 176, "device object extension");
static_assert(sizeof(FILE_OBJECT) == 128, "file object");
static_assert(FIELD_OFFSET(FILE_OBJECT, FsContext) == 12, "file object context");
#endif

// Published values that ours once got wrong.
static_assert(IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO == 0x22042C, "parent hub IOCTL");
static_assert(ERROR_LOG_MAXIMUM_SIZE == 152, "error-log entry limit");

static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "device capabilities");
static_assert(sizeof(USB_NODE_INFORMATION) == 76, "hub node information");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor");
static_assert(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) == 40, "error-log dump data");
