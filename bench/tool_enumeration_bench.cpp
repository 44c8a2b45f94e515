// compositebus-sim's run on a large device: a 4096-byte configuration of 32
// interfaces, each with two bulk endpoints and class-specific descriptors.
// One iteration is the whole run: boot, driver load, plug-in, start and
// enumeration of the 32 children with their function drivers, removal,
// unload and the leak checks.
#include "run.h"

#include "simusb/descriptor_set.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

simusb::Bytes LargeConfiguration()
{
    constexpr size_t Interfaces = 32;
    constexpr size_t Total = 4096;
    simusb::Bytes body;
    for (size_t i = 0; i < Interfaces; ++i) {
        const uint8_t number = static_cast<uint8_t>(i);
        body.insert(body.end(), {9, 4, number, 0, 2, 0xFF, 0x00, 0x00, 0});
        // Class-specific bytes that fill the configuration to its size: 104
        // per interface, and the rest after the last.
        const size_t extra = i + 1 < Interfaces ? 104 : Total - 9 - body.size() - 14;
        simusb::Bytes descriptor(extra, 0);
        descriptor[0] = static_cast<uint8_t>(extra);
        descriptor[1] = 0x24;
        body.insert(body.end(), descriptor.begin(), descriptor.end());
        body.insert(body.end(), {7, 5, uint8_t(0x81 + i % 15), 2, 0x00, 0x02, 0});
        body.insert(body.end(), {7, 5, uint8_t(0x01 + i % 15), 2, 0x00, 0x02, 0});
    }
    simusb::Bytes configuration = {9, 2, uint8_t(Total), uint8_t(Total >> 8), Interfaces, 1, 0, 0x80, 250};
    configuration.insert(configuration.end(), body.begin(), body.end());
    return configuration;
}

void EnumerateLargeDevice(benchmark::State& state)
{
    simusb::DescriptorSet descriptors;
    descriptors.SetDeviceDescriptor({18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 0xAB, 0x00, 0xCD, 0x00,
                                     0x00, 0x01, 0, 0, 0, 1});
    const simusb::Bytes configuration = LargeConfiguration();
    if (configuration.size() != 4096) {
        std::fprintf(stderr, "the configuration holds %zu bytes, not 4096\n", configuration.size());
        std::abort();
    }
    descriptors.SetConfiguration(0, configuration);
    const cbsim::Options options;
    size_t children = 0;
    for (auto _ : state) {
        const cbsim::RunReport report = cbsim::RunOnSimulatedSystem(descriptors, options);
        children = report.snapshot.children.size();
        if (children != 32 || !report.violations.empty() || report.outstandingPoolBytes != 0) {
            state.SkipWithError("the run did not enumerate 32 children cleanly");
            break;
        }
    }
    state.counters["children"] = static_cast<double>(children);
}
BENCHMARK(EnumerateLargeDevice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
