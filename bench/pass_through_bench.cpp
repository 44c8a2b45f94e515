// The cost a child adds to a bulk transfer: the same bulk URB sent straight
// to the simulated device's PDO and through a child of the bus device, in one
// run, with the verifier on in both. The device completes each transfer at
// once and drops its data without copying, and keeps no record of it, so
// that what is measured is the way down and back up.
//
// Built without Google Benchmark (the 32-bit build, where it has no library)
// the program counts instead of timing: --transfers N sends N transfers each
// way with the linked driver and then, with --image FILE, with the driver
// image, each batch in a function of its own (LinkedThroughAChild,
// ImageThroughAChild, ...), so that under callgrind each function's
// inclusive instruction count over N is the instructions per transfer.
#include "driver_under_test.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/pnp.h"
#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#if !defined(PASS_THROUGH_COUNTING)
#include "bench_support.h"

#include <benchmark/benchmark.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

using simusb::Bytes;

constexpr uint8_t kOutEndpoint = 0x02;
constexpr ULONG kTransferLength = 512;

Bytes Configuration()
{
    // Interface 0: vendor, bulk OUT 0x02 and bulk IN 0x82; interface 1: HID.
    Bytes bytes = {9, 2, 0, 0, 2, 1, 0, 0xA0, 50,
                   9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,
                   7, 5, 0x02, 0x02, 64, 0, 0,
                   7, 5, 0x82, 0x02, 64, 0, 0,
                   9, 4, 1, 0, 1, 0x03, 0x00, 0x00, 0,
                   7, 5, 0x81, 0x03, 8, 0, 10};
    bytes[2] = uint8_t(bytes.size());
    return bytes;
}

Bytes DeviceDescriptor()
{
    return {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xAB, 0x00, 0xCD, 0x00, 0x00, 0x01, 1, 2, 3, 1};
}

// The machine, the driver, the device and its children for the whole run.
struct Machine {
    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simusb::CompositeDevice> device;
    std::unique_ptr<simclients::GenericFunctionDriver> clients;
    sim::pnp::Node node = nullptr;
    PDEVICE_OBJECT child = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;

    bool Start(const undertest::DriverBuild& build = {})
    {
        sim::Boot();
        std::string error;
        driver = undertest::LoadDriverUnderTest(build, undertest::ServiceKey, nullptr, &error);
        if (driver == nullptr) {
            std::fprintf(stderr, "the driver did not load: %s\n", error.c_str());
            return false;
        }
        clients = std::make_unique<simclients::GenericFunctionDriver>();
        clients->RegisterForEveryClass();
        simusb::DescriptorSet descriptors;
        descriptors.SetDeviceDescriptor(DeviceDescriptor());
        descriptors.SetConfiguration(0, Configuration());
        descriptors.SetLanguages({simusb::LanguageEnglishUs});
        device = std::make_unique<simusb::CompositeDevice>(std::move(descriptors));
        device->SetInstanceId(u"5&1&0&1");
        device->SetDescription(u"Bench gadget");
        if (device->AddToPnpManager(driver, &node) != STATUS_SUCCESS) {
            std::fprintf(stderr, "the bus device did not start\n");
            return false;
        }
        sim::pnp::ProcessPending();
        for (sim::pnp::Node each : sim::pnp::Inspect(node).children) {
            sim::pnp::NodeInfo info = sim::pnp::Inspect(each);
            simclients::GenericFunction* function = clients->FunctionOn(info.pdo);
            if (function != nullptr && function->PipeHandle(kOutEndpoint) != nullptr) {
                child = info.pdo;
                pipe = function->PipeHandle(kOutEndpoint);
            }
        }
        if (child == nullptr) {
            std::fprintf(stderr, "no child with the bulk pipe\n");
            return false;
        }
        device->Discard(kOutEndpoint);
        device->SetRecording(false);
        return true;
    }

    // False when the verifier found anything.
    bool Stop()
    {
        if (node != nullptr) {
            (void)sim::pnp::Remove(node);
            sim::pnp::ProcessPending();
        }
        clients.reset();
        device.reset();
        if (driver != nullptr) {
            sim::UnloadDriver(driver);
        }
        sim::Shutdown();
        for (const sim::Finding& finding : sim::Findings()) {
            std::fprintf(stderr, "verifier: %s\n", sim::FindingText(finding).c_str());
        }
        return sim::Findings().empty();
    }
};

Machine* machine = nullptr;

NTSTATUS NTAPI StopCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is sent again
}

// The same IRP and URB, sent to a target again and again.
class BulkSender {
public:
    explicit BulkSender(PDEVICE_OBJECT target) : target(target), irp(IoAllocateIrp(target->StackSize, FALSE))
    {
        struct _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb.UrbBulkOrInterruptTransfer;
        transfer.Hdr.Length = sizeof(transfer);
        transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        transfer.PipeHandle = machine->pipe;
        transfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
        transfer.TransferBuffer = data;
    }
    ~BulkSender() { IoFreeIrp(irp); }
    BulkSender(const BulkSender&) = delete;
    BulkSender& operator=(const BulkSender&) = delete;

    // One transfer; false if it failed.
    bool Send()
    {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = kTransferLength;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        IoSetCompletionRoutine(irp, StopCompletion, nullptr, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(target, irp);
        return status == STATUS_SUCCESS && irp->IoStatus.Status == STATUS_SUCCESS;
    }
    ULONG_PTR Information() const { return irp->IoStatus.Information; }

private:
    PDEVICE_OBJECT target;
    uint8_t data[kTransferLength] = {};
    URB urb{};
    PIRP irp;
};

#if !defined(PASS_THROUGH_COUNTING)

// Sends the same IRP and URB to `target` again and again.
void SendBulk(benchmark::State& state, PDEVICE_OBJECT target)
{
    BulkSender sender(target);
    for (auto _ : state) {
        if (!sender.Send()) {
            state.SkipWithError("the transfer failed");
            break;
        }
        benchmark::DoNotOptimize(sender.Information());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTransferLength);
}

void BulkStraightToTheDevice(benchmark::State& state)
{
    SendBulk(state, machine->device->Pdo());
}

void BulkThroughAChild(benchmark::State& state)
{
    SendBulk(state, machine->child);
}

BENCHMARK(BulkStraightToTheDevice)->Apply(benchsupport::FixedIterationsFromEnvironment);
BENCHMARK(BulkThroughAChild)->Apply(benchsupport::FixedIterationsFromEnvironment);

// The floor of any filter between the function driver and the device: a
// device object that only skips its stack location and passes each IRP to
// the device's PDO, as the child does with a bulk transfer.
struct ForwardingFilter {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT target = nullptr;

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT self, PIRP irp)
    {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver((*static_cast<ForwardingFilter**>(self->DeviceExtension))->target, irp);
    }

    bool Create(PDEVICE_OBJECT below)
    {
        PDRIVER_OBJECT driver = sim::CreateDriverObject(u"\\Driver\\benchfilter");
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        if (IoCreateDevice(driver, sizeof(ForwardingFilter*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) !=
            STATUS_SUCCESS) {
            device = nullptr;
            return false;
        }
        *static_cast<ForwardingFilter**>(device->DeviceExtension) = this;
        target = below;
        device->StackSize = CCHAR(below->StackSize + 1);
        device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        return true;
    }

    void Delete()
    {
        if (device != nullptr) {
            IoDeleteDevice(device);
            device = nullptr;
        }
    }
};

ForwardingFilter* filter = nullptr;

void BulkThroughAForwardingFilter(benchmark::State& state)
{
    SendBulk(state, filter->device);
}

BENCHMARK(BulkThroughAForwardingFilter)->Apply(benchsupport::FixedIterationsFromEnvironment);

// Prints the runs as usual, then how much the child adds.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The mean of repetitions when there are some, else the one run.
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
                nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
                nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto direct = nanoseconds.find("BulkStraightToTheDevice");
        auto child = nanoseconds.find("BulkThroughAChild");
        if (direct != nanoseconds.end() && child != nanoseconds.end() && direct->second > 0) {
            std::printf("through a child / straight to the device: %.3f\n", child->second / direct->second);
        }
        auto floor = nanoseconds.find("BulkThroughAForwardingFilter");
        if (direct != nanoseconds.end() && floor != nanoseconds.end() && direct->second > 0) {
            std::printf("through a forwarding filter (the floor) / straight to the device: %.3f\n",
                        floor->second / direct->second);
        }
    }

private:
    std::map<std::string, double> nanoseconds;
};

#else  // PASS_THROUGH_COUNTING

// `count` transfers to `target`; false if one failed.
inline bool Transfers(PDEVICE_OBJECT target, unsigned count)
{
    BulkSender sender(target);
    for (unsigned i = 0; i < count; i++) {
        if (!sender.Send()) {
            return false;
        }
    }
    return true;
}

// One function per driver and road, for callgrind's inclusive counts.
[[gnu::noinline]] bool LinkedStraightToTheDevice(unsigned count)
{
    return Transfers(machine->device->Pdo(), count);
}
[[gnu::noinline]] bool LinkedThroughAChild(unsigned count)
{
    return Transfers(machine->child, count);
}
[[gnu::noinline]] bool ImageStraightToTheDevice(unsigned count)
{
    return Transfers(machine->device->Pdo(), count);
}
[[gnu::noinline]] bool ImageThroughAChild(unsigned count)
{
    return Transfers(machine->child, count);
}

// Starts a machine with `build`, sends a few transfers each way to warm up,
// then `count` through each of the two functions.
bool Batch(const undertest::DriverBuild& build, unsigned count, bool (*straight)(unsigned),
           bool (*child)(unsigned))
{
    Machine running;
    machine = &running;
    bool ok = running.Start(build) && Transfers(running.device->Pdo(), 16) && Transfers(running.child, 16) &&
              straight(count) && child(count);
    if (!ok) {
        std::fprintf(stderr, "a transfer failed\n");
    }
    ok = running.Stop() && ok;
    machine = nullptr;
    return ok;
}

#endif

}  // namespace

#if !defined(PASS_THROUGH_COUNTING)

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Machine running;
    machine = &running;
    if (!running.Start()) {
        running.Stop();
        return 1;
    }
    ForwardingFilter forwarding;
    filter = &forwarding;
    if (!forwarding.Create(running.device->Pdo())) {
        running.Stop();
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    forwarding.Delete();
    running.Stop();
    benchmark::Shutdown();
    return 0;
}

#else

int main(int argc, char** argv)
{
    unsigned count = 10000;
    std::string image;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--transfers" && i + 1 < argc) {
            count = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else if (argument == "--image" && i + 1 < argc) {
            image = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--transfers N] [--image compositebus.sys]\n", argv[0]);
            return 2;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "--transfers needs a number above 0\n");
        return 2;
    }
    if (!Batch(undertest::DriverBuild{}, count, LinkedStraightToTheDevice, LinkedThroughAChild)) {
        return 1;
    }
    std::printf("linked driver: %u bulk transfers straight to the device (LinkedStraightToTheDevice), "
                "%u through a child (LinkedThroughAChild)\n",
                count, count);
    if (!image.empty()) {
        if (!Batch(undertest::DriverBuild{image}, count, ImageStraightToTheDevice, ImageThroughAChild)) {
            return 1;
        }
        std::printf("%s: %u bulk transfers straight to the device (ImageStraightToTheDevice), "
                    "%u through a child (ImageThroughAChild)\n",
                    image.c_str(), count, count);
    }
    std::printf("instructions per transfer: each function's inclusive count under callgrind, over %u\n", count);
    return 0;
}

#endif
