// How the cost of a start grows with the configuration: a device of 1 to 177
// vendor interfaces (23 bytes each, up to 4096 bytes), each its own function,
// is plugged in and started; the timed part is the bus device's start (the
// configuration fetched and selected, the functions divided into children)
// and the enumeration that follows, in which the function driver on every
// child selects its configuration through the child. Booting the machine
// before and removing the device after are not timed.
#include "bench_support.h"

#include <string>

namespace {

using benchsupport::BusMachine;

// Kept out of line: runs under callgrind count what happens inside it.
__attribute__((noinline)) bool PlugInAndStart(BusMachine& machine)
{
    return machine.Plug();
}

void StartAndSelect(benchmark::State& state, int interfaces)
{
    const simusb::DescriptorSet descriptors =
        benchsupport::Descriptors(benchsupport::VendorInterfaces(interfaces));
    for (auto _ : state) {
        state.PauseTiming();
        BusMachine machine;
        if (!machine.Boot(descriptors)) {
            state.SkipWithError("the driver did not load");
            (void)machine.Shutdown();
            break;
        }
        state.ResumeTiming();
        const bool started = PlugInAndStart(machine);
        state.PauseTiming();
        const size_t functions = machine.StartedFunctions();
        const bool clean = machine.Shutdown();
        state.ResumeTiming();
        if (!started || functions != size_t(interfaces) || !clean) {
            state.SkipWithError("the device did not start cleanly with one started child per interface");
            break;
        }
    }
    state.counters["interfaces"] = interfaces;
}

}  // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunBenchmarks(argc, argv, [](benchsupport::FiguresReporter& reporter) {
        benchsupport::FiguresReporter::Series series{"start and the children's selections, by time", {}};
        for (int interfaces : benchsupport::kInterfaceCounts) {
            const std::string name = "StartAndSelect/" + std::to_string(interfaces);
            benchsupport::Register(name, [interfaces](benchmark::State& state) {
                StartAndSelect(state, interfaces);
            })->Unit(benchmark::kMillisecond);
            series.points.emplace_back(interfaces, name);
        }
        reporter.AddSeries(series);
        return true;
    });
}
