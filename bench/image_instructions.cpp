// The work whose instructions decide how the Windows image is optimised, run
// on a driver image in the 32-bit simulator (which alone can load one):
//
//   image_instructions IMAGE bulk [TRANSFERS]     bulk transfers through a child
//   image_instructions IMAGE start [INTERFACES]   one plug-in, start and enumeration
//
// The measured work is inside MeasuredBulkTransfers and MeasuredStart, for
// callgrind's --toggle-collect (bench/image_optimization.sh). A plain
// program: there is no 32-bit Google Benchmark.
#include "bench_machine.h"

#include "simkernel/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using benchsupport::BusMachine;

constexpr uint8_t kOutEndpoint = 0x01;  // the first vendor interface's bulk OUT

__attribute__((noinline)) bool MeasuredBulkTransfers(PDEVICE_OBJECT child, USBD_PIPE_HANDLE pipe, long transfers)
{
    uint8_t data[512] = {};
    URB urb{};
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb.UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(transfer);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = pipe;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    transfer.TransferBuffer = data;
    benchsupport::ReusedUrbIrp irp(child, &urb);
    for (long index = 0; index < transfers; index++) {
        transfer.TransferBufferLength = sizeof(data);
        if (irp.SendAndWait() != STATUS_SUCCESS) {
            return false;
        }
    }
    return true;
}

__attribute__((noinline)) bool MeasuredStart(BusMachine& machine)
{
    return machine.Plug();
}

int Usage()
{
    std::fprintf(stderr, "usage: image_instructions IMAGE bulk [TRANSFERS] | IMAGE start [INTERFACES]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        return Usage();
    }
    const std::string image = argv[1];
    const std::string what = argv[2];
    const long count = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (!sim::CanLoadDriverImages()) {
        std::fprintf(stderr, "this build cannot load driver images: use the 32-bit build\n");
        return 2;
    }
    BusMachine machine;
    if (what == "bulk") {
        const long transfers = count > 0 ? count : 20000;
        bool done = machine.Boot(benchsupport::Descriptors(benchsupport::VendorInterfaces(1)), image) &&
                    machine.Plug() && machine.StartedFunctions() == 1;
        if (done) {
            machine.device->Discard(kOutEndpoint);
            machine.device->SetRecording(false);
            PDEVICE_OBJECT child = machine.Children()[0];
            USBD_PIPE_HANDLE pipe = machine.clients->FunctionOn(child)->PipeHandle(kOutEndpoint);
            done = pipe != nullptr && MeasuredBulkTransfers(child, pipe, transfers);
        }
        const bool clean = machine.Shutdown();
        std::printf("%s: %ld bulk transfers %s\n", image.c_str(), transfers, done && clean ? "done" : "FAILED");
        return done && clean ? 0 : 1;
    }
    if (what == "start") {
        const int interfaces = count > 0 ? int(count) : 32;
        bool done = machine.Boot(benchsupport::Descriptors(benchsupport::VendorInterfaces(interfaces)), image) &&
                    MeasuredStart(machine) && machine.StartedFunctions() == size_t(interfaces);
        const bool clean = machine.Shutdown();
        std::printf("%s: start of %d interfaces %s\n", image.c_str(), interfaces, done && clean ? "done" : "FAILED");
        return done && clean ? 0 : 1;
    }
    return Usage();
}
