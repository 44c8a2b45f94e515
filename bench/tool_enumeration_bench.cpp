// compositebus-sim's run as its users start it. One iteration is the whole
// run: the device read and imported, a machine booted, the driver loaded,
// the device plugged in, started and its children enumerated with their
// function drivers, the device removed, the driver unloaded, the leak checks,
// and the JSON output rendered. Measured on the built-in sample and on
// devices of 1 to 177 vendor interfaces (23 bytes each; 177 fill 4096
// bytes), written as sysfs descriptors files, with the growth over the
// number of interfaces; and, as before, the run without the import and the
// rendering on a 4096-byte configuration of 32 interfaces with
// class-specific descriptors.
#include "bench_support.h"

#include "run.h"
#include "tool.h"

#include "simusb/descriptor_set.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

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

// The tool with `arguments`, as from the command line; the run must end
// with exit status 0 and some output.
void ToolRun(benchmark::State& state, const std::vector<std::string>& arguments)
{
    size_t outputBytes = 0;
    for (auto _ : state) {
        std::ostringstream out, err;
        const int status = cbsim::RunTool(arguments, out, err);
        outputBytes = out.str().size();
        if (status != cbsim::ExitSuccess || outputBytes == 0) {
            std::fprintf(stderr, "%s", err.str().c_str());
            state.SkipWithError("the tool's run failed");
            break;
        }
    }
    state.counters["output_bytes"] = static_cast<double>(outputBytes);
}

// The sysfs descriptors file of a device with `interfaces` vendor
// interfaces: the device descriptor, then the configuration.
std::string WriteDevice(const std::filesystem::path& folder, int interfaces)
{
    simusb::Bytes bytes = benchsupport::DeviceDescriptor();
    const simusb::Bytes configuration = benchsupport::VendorInterfaces(interfaces);
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    const std::filesystem::path path = folder / ("vendor-" + std::to_string(interfaces) + ".descriptors");
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return file ? path.string() : std::string();
}

}  // namespace

int main(int argc, char** argv)
{
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path(error) / ("compositebus-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    const int status = benchsupport::RunBenchmarks(argc, argv, [&folder](benchsupport::FiguresReporter& reporter) {
        benchsupport::Register("EnumerateLargeDevice", EnumerateLargeDevice)->Unit(benchmark::kMillisecond);
        benchsupport::Register("ToolRunOnTheSample", [](benchmark::State& state) {
            ToolRun(state, {"--format", "json"});
        })->Unit(benchmark::kMillisecond);
        benchsupport::FiguresReporter::Series series{"the tool's whole run, by time", {}};
        for (int interfaces : benchsupport::kInterfaceCounts) {
            const std::string path = WriteDevice(folder, interfaces);
            if (path.empty()) {
                std::fprintf(stderr, "cannot write the device of %d interfaces\n", interfaces);
                return false;
            }
            const std::string name = "ToolRunOnVendorInterfaces/" + std::to_string(interfaces);
            benchsupport::Register(name, [path](benchmark::State& state) {
                ToolRun(state, {"--device", path, "--format", "json"});
            })->Unit(benchmark::kMillisecond);
            series.points.emplace_back(interfaces, name);
        }
        reporter.AddSeries(series);
        return true;
    });
    std::filesystem::remove_all(folder, error);
    return status;
}
