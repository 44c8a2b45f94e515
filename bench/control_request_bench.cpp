// The cost of the default-pipe serialisation: the same class request sent
// straight to the simulated device's PDO and through a child, whose bus
// device passes every child's control requests to the device one at a time;
// and the throughput of class requests from eight children at once, one
// host thread each, against that of one child alone. The device answers each
// request at once and records nothing; the verifier is on throughout.
#include "bench_support.h"

namespace {

using benchsupport::BusMachine;
using benchsupport::ReusedUrbIrp;

constexpr int kChildren = 8;

BusMachine* machine = nullptr;
std::vector<PDEVICE_OBJECT> children;

// A class request to interface `number`, host to device, without data.
URB ClassRequest(uint8_t number)
{
    URB urb{};
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    request.Request = 0x22;
    request.Index = number;
    return urb;
}

void SendClassRequests(benchmark::State& state, PDEVICE_OBJECT target, uint8_t number)
{
    URB urb = ClassRequest(number);
    ReusedUrbIrp irp(target, &urb);
    for (auto _ : state) {
        if (irp.SendAndWait() != STATUS_SUCCESS) {
            state.SkipWithError("the class request failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void ClassRequestStraightToTheDevice(benchmark::State& state)
{
    SendClassRequests(state, machine->device->Pdo(), 0);
}

void ClassRequestThroughAChild(benchmark::State& state)
{
    SendClassRequests(state, children[0], 0);
}

// Each thread on a child of its own.
void ClassRequestsFromChildren(benchmark::State& state)
{
    const int index = state.thread_index();
    SendClassRequests(state, children[size_t(index)], uint8_t(index));
}

}  // namespace

int main(int argc, char** argv)
{
    BusMachine running;
    machine = &running;
    if (!running.Boot(benchsupport::Descriptors(benchsupport::VendorInterfaces(kChildren))) || !running.Plug()) {
        std::fprintf(stderr, "the bus device did not start\n");
        running.Shutdown();
        return 1;
    }
    children = running.Children();
    if (children.size() != size_t(kChildren) || running.StartedFunctions() != size_t(kChildren)) {
        std::fprintf(stderr, "%zu children, %zu started; %d expected\n", children.size(),
                     running.StartedFunctions(), kChildren);
        running.Shutdown();
        return 1;
    }
    running.device->SetRecording(false);

    const int status = benchsupport::RunBenchmarks(argc, argv, [](benchsupport::FiguresReporter& reporter) {
        benchsupport::Register("ClassRequestStraightToTheDevice", ClassRequestStraightToTheDevice);
        benchsupport::Register("ClassRequestThroughAChild", ClassRequestThroughAChild);
        benchsupport::Register("ClassRequestsFromChildren", ClassRequestsFromChildren)
            ->Threads(1)
            ->Threads(kChildren)
            ->UseRealTime();
        reporter.AddPair({"class request through a child / straight to the device", "ClassRequestThroughAChild",
                          "ClassRequestStraightToTheDevice", ""});
        reporter.AddPair({"8 children at once / one child alone, requests per second",
                          "ClassRequestsFromChildren/threads:8", "ClassRequestsFromChildren/threads:1",
                          "items_per_second"});
        return true;
    });
    return running.Shutdown() ? status : 1;
}
