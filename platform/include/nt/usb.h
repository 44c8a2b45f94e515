// USB 2.0 descriptor layouts and the USB driver interface (URBs, USBD records,
// internal IOCTLs, hub node information), as published by the USB 2.0
// specification and the Windows USB driver interface.
#pragma once

#include "wdm.h"

// ---------------------------------------------------------------------------
// Descriptors (USB 2.0, chapter 9). Multi-byte fields are little-endian;
// every layout is byte-packed.
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
// These codes appear in bDescriptorType. The URB of a descriptor request carries the same value in
// its DescriptorType field.
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_OTG_DESCRIPTOR_TYPE 0x09
#define USB_DEBUG_DESCRIPTOR_TYPE 0x0A
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B

// Applied to bEndpointAddress: bit 7 set means IN, towards the host. Address 0x81 gives 0x80 (IN,
// endpoint 1), address 0x02 gives 0 (OUT, endpoint 2).
#define USB_ENDPOINT_DIRECTION_MASK 0x80
// Applied to an endpoint's bmAttributes. The upper bits carry other information for isochronous
// endpoints, so mask before comparing: 0x05 & 0x03 is 1, isochronous.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#pragma pack(push, 1)
// The prefix shared by the descriptors, used to walk a configuration block whose record types are
// not known in advance. Advance by bLength, after checking that two bytes remain and that bLength
// is at least 2 and fits the rest; a bLength of zero would keep the walk on the same record.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Binary-coded decimal: 0x0200 stands for USB 2.00.
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // This and the next two fields are string descriptor indexes, not text; 0 means that the
    // device has no such string.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bytes of the whole block: this descriptor plus the interface, endpoint and class records
    // that follow it. A reader therefore usually fetches the 9 fixed bytes first, takes the length
    // from here and asks again with a buffer of that size.
    USHORT wTotalLength;
    // Counts interfaces, not interface descriptors: an interface with three alternate settings
    // adds three descriptors to the block but only one here.
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Descriptors with the same bInterfaceNumber and different values here are alternatives of one
    // interface, of which one is active at a time. A search has to match both fields.
    UCHAR bAlternateSetting;
    // Leaves out endpoint zero, so 0 is a valid count and leads to an interface record without
    // pipes.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // The packet size is in bits 0 to 10. For high-speed periodic endpoints bits 11 and 12 add
    // transactions per microframe: 0x1400 is 1024 bytes with two additional transactions, three in
    // total.
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// Groups consecutive interfaces into one function: bFirstInterface 2 with bInterfaceCount 2 covers
// interfaces 2 and 3.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Declared with one element, but the real length follows from bLength, which includes the two
    // header bytes: three characters give 2 + 3 x 2 = 8. The text has no terminator, so it cannot
    // be used directly as a C string.
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// The setup packet of a control transfer.
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    // Bit 7 is the direction of the data stage, bits 5 and 6 the request type (standard, class,
    // vendor) and the low five bits the recipient.
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;
#pragma pack(pop)

// ---------------------------------------------------------------------------
// USBD status codes (URB header Status). High bits: 00 success, 01 pending,
// 11 error; error codes as the USB driver interface lists them.
typedef LONG USBD_STATUS;
// A sign test, so it also holds for USBD_STATUS_PENDING (0x40000000 is positive). Success here
// does not mean that the transfer has finished.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// The cast to ULONG makes the shift bring in zeros; with a signed value the error codes would be
// shifted with their sign.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// Holds whenever the top bit is set, so codes starting with 0x8 count as errors as well as those
// starting with 0xC.
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

// Goes through ULONG so that constants above 0x7FFFFFFF become negative USBD_STATUS values, which
// the sign tests above depend on.
#define USBD_STATUS_VALUE(v) ((USBD_STATUS)(ULONG)(v))
#define USBD_STATUS_SUCCESS USBD_STATUS_VALUE(0x00000000u)
#define USBD_STATUS_PENDING USBD_STATUS_VALUE(0x40000000u)
#define USBD_STATUS_CRC USBD_STATUS_VALUE(0xC0000001u)
#define USBD_STATUS_STALL_PID USBD_STATUS_VALUE(0xC0000004u)
#define USBD_STATUS_DEV_NOT_RESPONDING USBD_STATUS_VALUE(0xC0000005u)
#define USBD_STATUS_DATA_OVERRUN USBD_STATUS_VALUE(0xC0000008u)
#define USBD_STATUS_BUFFER_OVERRUN USBD_STATUS_VALUE(0xC000000Cu)
#define USBD_STATUS_ENDPOINT_HALTED USBD_STATUS_VALUE(0xC0000030u)
#define USBD_STATUS_INVALID_URB_FUNCTION USBD_STATUS_VALUE(0x80000200u)
#define USBD_STATUS_INVALID_PARAMETER USBD_STATUS_VALUE(0x80000300u)
#define USBD_STATUS_ERROR_BUSY USBD_STATUS_VALUE(0x80000400u)
#define USBD_STATUS_INVALID_PIPE_HANDLE USBD_STATUS_VALUE(0x80000600u)
#define USBD_STATUS_NO_BANDWIDTH USBD_STATUS_VALUE(0x80000700u)
#define USBD_STATUS_INTERNAL_HC_ERROR USBD_STATUS_VALUE(0x80000800u)
#define USBD_STATUS_ERROR_SHORT_TRANSFER USBD_STATUS_VALUE(0x80000900u)
#define USBD_STATUS_CANCELED USBD_STATUS_VALUE(0xC0010000u)
#define USBD_STATUS_INSUFFICIENT_RESOURCES USBD_STATUS_VALUE(0xC0001000u)
#define USBD_STATUS_SET_CONFIG_FAILED USBD_STATUS_VALUE(0xC0002000u)
#define USBD_STATUS_BUFFER_TOO_SMALL USBD_STATUS_VALUE(0xC0003000u)
#define USBD_STATUS_INTERFACE_NOT_FOUND USBD_STATUS_VALUE(0xC0004000u)
// The spelling is that of the Windows headers; keep it so that driver code compiles against both.
#define USBD_STATUS_INAVLID_PIPE_FLAGS USBD_STATUS_VALUE(0xC0005000u)
#define USBD_STATUS_TIMEOUT USBD_STATUS_VALUE(0xC0006000u)
#define USBD_STATUS_DEVICE_GONE USBD_STATUS_VALUE(0xC0007000u)

// ---------------------------------------------------------------------------
// USBD records.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values equal the endpoint type bits, so bmAttributes & USB_ENDPOINT_TYPE_MASK converts
// directly to this type.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096

// 20 bytes in the 32-bit layout.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Filled in by the USB stack when the configuration or interface is selected. Selecting again
    // replaces the handles, so stored copies must be renewed.
    USBD_PIPE_HANDLE PipeHandle;
    // Set by the caller before the select request, unlike the endpoint fields above, which the
    // stack returns.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// 16 bytes before Pipes in the 32-bit layout; Length covers the header and
// NumberOfPipes pipe records.
typedef struct _USBD_INTERFACE_INFORMATION {
    // Also the step to the next record when several follow one another in a select-configuration
    // URB. In the 32-bit layout three pipes give 16 + 3 x 20 = 76, and no pipes give 16, less than
    // sizeof, which includes one pipe.
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // First element of a variable-length array; only NumberOfPipes entries exist, possibly none.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    // Supplied by the caller. A null pointer ends the list, so two interfaces need an array of
    // three entries.
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    // Points into the URB built from the list and dangles once that URB is freed; copy out the
    // handles needed later.
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// ---------------------------------------------------------------------------
// URB function codes.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
// Does both halves of the recovery from a stall: it clears the halt on the device and resets the
// pipe on the host side. The codes 0x0030 and 0x0031 below request the halves separately.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// TransferFlags.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
// Isolates bit 0, so other flags do not disturb the comparison: IN with short transfers allowed is
// 3 and yields 1.
#define USBD_TRANSFER_DIRECTION(flags) ((flags) & USBD_TRANSFER_DIRECTION_IN)
// Without this flag an IN transfer that returns less data than requested can complete with an
// error.
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8

// ---------------------------------------------------------------------------
// URBs.
struct _URB;

// 16 bytes in the 32-bit layout.
struct _URB_HEADER {
    // Size of the request-specific structure, including variable-length records, and not
    // sizeof(URB).
    USHORT Length;
    // Selects which member of the URB union is valid, so it must agree with the structure that was
    // filled in.
    USHORT Function;
    // The USB result, in USBD_STATUS codes. It is separate from the NTSTATUS with which the IRP
    // completes.
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Reserved for the host controller driver.
struct _URB_HCD_AREA {
    // Pointer-sized slots: 32 bytes in the 32-bit layout, 64 in a 64-bit one, which is one reason
    // why URB sizes differ between builds.
    PVOID Reserved8[8];
};

// 60 bytes in the 32-bit layout (one interface record with one pipe).
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    // Null asks for the device to be put into its unconfigured state.
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    // Returned by the stack; a later select-interface request has to pass it back.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // First of the interface records. Further ones follow directly, each found by adding the
    // Length of the one before, so indexing this member as an array would land in the wrong place.
    USBD_INTERFACE_INFORMATION Interface;
};

// 36 + 20 x pipes bytes in the 32-bit layout.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // With two pipes the URB is 36 + 2 x 20 = 76 bytes in the 32-bit layout; with none it is 36,
    // less than the sizeof of 56.
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // Capacity on submission; on completion the number of bytes actually transferred. Set it again
    // before reusing the URB.
    ULONG TransferBufferLength;
    // The data is described either by this address or by the MDL in the next field.
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Eight bytes in the layout of USB_DEFAULT_PIPE_SETUP_PACKET.
    UCHAR SetupPacket[8];
};

// Matches the control transfer field by field up to hca; only the setup packet is absent.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    // Byte position of the packet from the start of the transfer buffer.
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    // sizeof covers one packet; each further one adds 12 bytes, so eight packets need 7 x 12 = 84
    // bytes more.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// 80 bytes in the 32-bit layout.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // From here on the fields mirror a setup packet: these two bytes stand where bmRequestType and
    // bRequest would be.
    USHORT Reserved1;
    // Index and DescriptorType form wValue, low byte first: configuration descriptor 0 gives
    // 0x0200.
    UCHAR Index;
    UCHAR DescriptorType;
    // Takes the place of wIndex; it matters for string descriptors and is otherwise zero.
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // Again in setup-packet order: request bytes, then FeatureSelector as wValue, Index as wIndex
    // and the place of wLength.
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // Gives the direction of the data stage, which the function code alone does not tell.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Interface;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

// Each member begins with the header, so UrbHeader can be read whichever request is stored.
// sizeof(URB) is set by the isochronous member, 96 bytes in the 32-bit layout, and is no upper
// limit: selecting a configuration with one interface of three pipes already takes 24 + 16 + 60 =
// 100.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
        struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
    };
} URB, *PURB;

// ---------------------------------------------------------------------------
// USB driver interface library.
//
// Allocates a select-configuration URB from non-paged pool for the interfaces
// named in the list (ended by an entry whose InterfaceDescriptor is null),
// points each entry's Interface at its record inside the URB, fills Length,
// InterfaceNumber, AlternateSetting and NumberOfPipes (from bNumEndpoints) and
// sets every pipe's MaximumTransferSize to USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
// The caller frees the URB with ExFreePool. Null when no memory is available.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// ---------------------------------------------------------------------------
// Internal IOCTLs of the USB stack and the hub's user IOCTLs.
#define USB_SUBMIT_URB 0
// These are function numbers, not complete control codes; CTL_CODE shifts them left by two and
// adds the device type and the method. 267 becomes 0x42C, the low part of 0x22042C.
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9
#define USB_GET_BUS_INFO 264
#define USB_GET_CONTROLLER_NAME 265
#define USB_GET_BUSGUID_INFO 266
#define USB_GET_PARENT_HUB_INFO 267
#define USB_GET_DEVICE_HANDLE 268
#define USB_GET_NODE_INFORMATION 258

// METHOD_NEITHER sets the two lowest bits, so this code is 0x220003 although its function number
// is 0. The I/O manager does not copy buffers for this method.
#define IOCTL_INTERNAL_USB_SUBMIT_URB \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1: the address of a DEVICE_OBJECT pointer that receives the parent
// hub's PDO. Published as METHOD_BUFFERED (0x22042C), unlike its neighbours.
#define IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PARENT_HUB_INFO, METHOD_BUFFERED, FILE_ANY_ACCESS)
// METHOD_BUFFERED: one system buffer serves as both input and output, so the request must be read
// from it before the answer is written.
#define IOCTL_USB_GET_NODE_INFORMATION \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_NODE_INFORMATION, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Tells which member of the union in USB_NODE_INFORMATION applies.
typedef enum _USB_HUB_NODE {
    UsbHub = 0,
    UsbMIParent = 1,
} USB_HUB_NODE;

#pragma pack(push, 1)
typedef struct _USB_HUB_DESCRIPTOR {
    UCHAR bDescriptorLength;
    UCHAR bDescriptorType;
    UCHAR bNumberOfPorts;
    // At offset 3, hence unaligned; the packing keeps it there, as in the bytes the hub returns.
    USHORT wHubCharacteristics;
    UCHAR bPowerOnToPowerGood;
    UCHAR bHubControlCurrent;
    // Room for the longest case; bDescriptorLength tells how much the hub really supplied.
    UCHAR bRemoveAndPowerMask[64];
} USB_HUB_DESCRIPTOR, *PUSB_HUB_DESCRIPTOR;

typedef struct _USB_HUB_INFORMATION {
    USB_HUB_DESCRIPTOR HubDescriptor;
    // Follows the 71-byte descriptor directly, which makes this structure 72 bytes.
    BOOLEAN HubIsBusPowered;
} USB_HUB_INFORMATION, *PUSB_HUB_INFORMATION;

typedef struct _USB_MI_PARENT_INFORMATION {
    ULONG NumberOfInterfaces;
} USB_MI_PARENT_INFORMATION, *PUSB_MI_PARENT_INFORMATION;

// 76 bytes in every layout.
typedef struct _USB_NODE_INFORMATION {
    // Four bytes, and with the 72 of the larger union member the total is 76. Without the packing,
    // padding in the hub descriptor and around the union would raise it to 80 and break the size
    // assertion.
    USB_HUB_NODE NodeType;
    union {
        USB_HUB_INFORMATION HubInformation;
        USB_MI_PARENT_INFORMATION MiParentInformation;
    } u;
} USB_NODE_INFORMATION, *PUSB_NODE_INFORMATION;
#pragma pack(pop)
