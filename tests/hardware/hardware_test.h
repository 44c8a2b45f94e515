// Fixture and helpers for the simulated USB hardware: small inline devices,
// URB builders, and senders that wait for an IRP or keep it in flight.
#pragma once

#include "kernel_test.h"
#include "simusb/composite_device.h"

#include <memory>
#include <vector>

namespace hwtest {

using simusb::Bytes;

// A device with interfaces 0, 2 and 3 (numbers not contiguous):
//  0: class 0xFF, one interrupt IN endpoint 0x81 (8 bytes, interval 10);
//  2: alternate 0 without endpoints, alternate 1 with bulk IN 0x82 and OUT
//     0x02 (512 bytes);
//  3: class 0x0A, bulk IN 0x83 (64 bytes) and OUT 0x04.
// Configuration value 1, remote wakeup; VID 0x1234, PID 0x5678, rev 0x0102.
Bytes SmallConfiguration();
Bytes SmallDeviceDescriptor(uint8_t configurations = 1);
// Device descriptor followed by the configuration: the sysfs layout.
Bytes SmallSysfs();
simusb::DescriptorSet SmallDevice();

class HardwareTest : public sim::test::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the device.
    void Plug(simusb::DescriptorSet descriptors);

    std::unique_ptr<simusb::CompositeDevice> device;
};

// One URB sent in its own IRP to the PDO; waits for the completion.
NTSTATUS Submit(PDEVICE_OBJECT target, URB* urb);

// An URB sent and left in flight: the IRP is the sender's (IoAllocateIrp),
// its completion signals an event and stops there.
class InFlight {
public:
    InFlight(PDEVICE_OBJECT target, URB* urb);
    ~InFlight();
    NTSTATUS dispatchResult() const { return returned; }
    bool Completed();
    // Waits (a kernel wait) for the completion; returns IoStatus.Status.
    NTSTATUS Wait();
    void Cancel();
    PIRP Irp() const { return irp; }
    KIRQL completionIrql() const { return irqlAtCompletion; }

private:
    static NTSTATUS NTAPI OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
    PIRP irp = nullptr;
    KEVENT done;
    NTSTATUS returned = STATUS_SUCCESS;
    KIRQL irqlAtCompletion = PASSIVE_LEVEL;
};

// URB builders. Storage is 8-byte aligned and zeroed.
struct UrbBuffer {
    explicit UrbBuffer(size_t size) : words((size + 7) / 8 + 1, 0), size(size) {}
    URB* get() { return reinterpret_cast<URB*>(words.data()); }
    std::vector<uint64_t> words;
    size_t size;
};

void BuildDescriptorRequest(URB* urb, uint8_t type, uint8_t index, uint16_t language,
                            void* buffer, ULONG length);
// A select-configuration URB for the given (interface, alternate) list,
// every pipe record sized for `pipes[i]` pipes.
struct InterfaceChoice {
    uint8_t number;
    uint8_t alternate;
    unsigned pipes;
    ULONG maximumTransferSize = 4096;
};
UrbBuffer SelectConfiguration(const Bytes& configuration, const std::vector<InterfaceChoice>& choices);
// The n-th interface record of a select-configuration URB.
PUSBD_INTERFACE_INFORMATION InterfaceRecord(URB* urb, size_t n);
UrbBuffer SelectInterface(USBD_CONFIGURATION_HANDLE handle, const InterfaceChoice& choice);
void BuildBulk(URB* urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, bool in);
void BuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe);
void BuildVendorClass(URB* urb, USHORT function, uint8_t request, uint16_t value, uint16_t index,
                      void* buffer, ULONG length, bool in);

// The pipe given out for an endpoint, from the device's state.
USBD_PIPE_HANDLE PipeFor(const simusb::CompositeDevice& device, uint8_t endpoint);

}  // namespace hwtest
