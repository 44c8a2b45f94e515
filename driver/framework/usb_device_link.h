// The lower link of the bus device, on which its USB requests to the real
// device are made. The requests are defined with the USB transport
// (driver/usb/usb_device_link_requests.cpp).
#pragma once

#include "kernel.h"

#include "framework/lower_device_link.h"

class UsbDeviceLink : public LowerDeviceLink {
public:
    // IRQL: any.
    UsbDeviceLink() {}
    ~UsbDeviceLink() override {}

    // Each blocks until its request has completed or timed out (timeoutMs 0:
    // no limit) and returns its NTSTATUS. Buffers belong to the caller.
    // IRQL: PASSIVE_LEVEL.
    NTSTATUS SubmitUrb(PURB urb, ULONG timeoutMs);
    NTSTATUS GetDescriptor(UCHAR descriptorType, UCHAR descriptorIndex, USHORT languageId,
                           PVOID buffer, ULONG bufferLength, PULONG transferred, ULONG timeoutMs);
    NTSTATUS GetDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR descriptor, ULONG timeoutMs);
    NTSTATUS GetConfigurationDescriptor(UCHAR configurationIndex, PVOID buffer, ULONG bufferLength,
                                        PULONG transferred, ULONG timeoutMs);
    NTSTATUS GetStringDescriptor(UCHAR stringIndex, USHORT languageId, PVOID buffer,
                                 ULONG bufferLength, PULONG transferred, ULONG timeoutMs);
};
