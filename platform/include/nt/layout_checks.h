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
#endif

static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "device capabilities");
static_assert(sizeof(USB_NODE_INFORMATION) == 76, "hub node information");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor");
static_assert(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) == 40, "error-log dump data");
