// What the benchmark programs share: a booted machine with the driver and a
// composite device started below it, the devices they measure on, fixed
// iteration counts for runs under callgrind, and a reporter that prints the
// ratio of each measured pair and the growth of a cost with the size of the
// device.
#pragma once

#include "framework/driver_entry.h"
#include "simclients/generic_function_driver.h"
#include "simkernel/pnp.h"
#include "simkernel/sim.h"
#include "simusb/composite_device.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace benchsupport {

using simusb::Bytes;

inline constexpr const char16_t* kServiceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\compositebus";

inline Bytes DeviceDescriptor()
{
    return {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xAB, 0x00, 0xCD, 0x00, 0x00, 0x01, 0, 0, 0, 1};
}

// Sizes of the configuration the growth is measured over: up to the most
// interfaces of the 23-byte shape below that fit in 4096 bytes.
inline constexpr int kInterfaceCounts[] = {1, 8, 32, 64, 128, 177};

// A configuration of `interfaces` vendor interfaces (class 0xFF, subclass
// 0x00), each with a bulk IN and a bulk OUT endpoint: 23 bytes an interface,
// so one function and one child each.
inline Bytes VendorInterfaces(int interfaces)
{
    Bytes body;
    for (int i = 0; i < interfaces; ++i) {
        const uint8_t number = uint8_t(i);
        body.insert(body.end(), {9, 4, number, 0, 2, 0xFF, 0x00, 0x00, 0});
        body.insert(body.end(), {7, 5, uint8_t(0x81 + i % 15), 2, 0x00, 0x02, 0});
        body.insert(body.end(), {7, 5, uint8_t(0x01 + i % 15), 2, 0x00, 0x02, 0});
    }
    const size_t total = 9 + body.size();
    Bytes configuration = {9, 2, uint8_t(total), uint8_t(total >> 8), uint8_t(interfaces), 1, 0, 0x80, 250};
    configuration.resize(total);
    std::copy(body.begin(), body.end(), configuration.begin() + 9);
    return configuration;
}

inline simusb::DescriptorSet Descriptors(const Bytes& configuration)
{
    simusb::DescriptorSet descriptors;
    descriptors.SetDeviceDescriptor(DeviceDescriptor());
    descriptors.SetConfiguration(0, configuration);
    descriptors.SetLanguages({simusb::LanguageEnglishUs});
    return descriptors;
}

// One booted machine: the driver loaded, the generic function driver on
// every class, and a device made from `descriptors` (Plug adds it to the
// Plug and Play manager and lets the children start).
class BusMachine {
public:
    bool Boot(const simusb::DescriptorSet& descriptors)
    {
        sim::Boot();
        booted = true;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver = sim::LoadDriver(DriverEntry, kServiceKey, &status);
        if (driver == nullptr) {
            std::fprintf(stderr, "driver entry failed: 0x%08X\n", unsigned(status));
            return false;
        }
        clients = std::make_unique<simclients::GenericFunctionDriver>();
        clients->RegisterForEveryClass();
        device = std::make_unique<simusb::CompositeDevice>(descriptors);
        device->SetInstanceId(u"5&1&0&1");
        device->SetDescription(u"Bench gadget");
        return true;
    }

    // The bus device's start and the enumeration that follows it: every
    // child reported, started, and its function driver's selection done.
    bool Plug()
    {
        if (device->AddToPnpManager(driver, &node) != STATUS_SUCCESS) {
            return false;
        }
        sim::pnp::ProcessPending();
        return true;
    }

    // The child PDOs in the bus's order, with the function driver on each.
    std::vector<PDEVICE_OBJECT> Children() const
    {
        std::vector<PDEVICE_OBJECT> pdos;
        if (node == nullptr) {
            return pdos;
        }
        for (sim::pnp::Node each : sim::pnp::Inspect(node).children) {
            pdos.push_back(sim::pnp::Inspect(each).pdo);
        }
        return pdos;
    }

    // How many children have a started function driver.
    size_t StartedFunctions() const
    {
        size_t started = 0;
        for (PDEVICE_OBJECT child : Children()) {
            simclients::GenericFunction* function = clients->FunctionOn(child);
            started += function != nullptr && function->StartStatus() == STATUS_SUCCESS;
        }
        return started;
    }

    // Removal, unload and the end of the machine; findings are printed.
    // Returns whether the verifier stayed clean.
    bool Shutdown()
    {
        if (!booted) {
            return true;
        }
        if (node != nullptr) {
            (void)sim::pnp::Remove(node);
            sim::pnp::ProcessPending();
            node = nullptr;
        }
        clients.reset();
        device.reset();
        if (driver != nullptr) {
            sim::UnloadDriver(driver);
            driver = nullptr;
        }
        const std::vector<sim::Finding> findings = sim::Findings();
        for (const sim::Finding& finding : findings) {
            std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.message.c_str());
        }
        sim::Shutdown();
        booted = false;
        return findings.empty();
    }

    PDRIVER_OBJECT driver = nullptr;
    std::unique_ptr<simusb::CompositeDevice> device;
    std::unique_ptr<simclients::GenericFunctionDriver> clients;
    sim::pnp::Node node = nullptr;

private:
    bool booted = false;
};

// An IRP_MJ_INTERNAL_DEVICE_CONTROL request with a URB, sent again and again
// to one device object; its completion is stopped so that it can be reused.
class ReusedUrbIrp {
public:
    ReusedUrbIrp(PDEVICE_OBJECT target, PURB urb) : target(target), urb(urb)
    {
        irp = IoAllocateIrp(target->StackSize, FALSE);
    }
    ~ReusedUrbIrp() { IoFreeIrp(irp); }
    ReusedUrbIrp(const ReusedUrbIrp&) = delete;
    ReusedUrbIrp& operator=(const ReusedUrbIrp&) = delete;

    // Sends the request and returns once it has completed (waiting without a
    // kernel wait, so that any host thread may send); its IoStatus.Status.
    NTSTATUS SendAndWait()
    {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        completed.store(false, std::memory_order_relaxed);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
        (void)IoCallDriver(target, irp);
        while (!completed.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        return irp->IoStatus.Status;
    }

private:
    static NTSTATUS NTAPI Completion(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        static_cast<ReusedUrbIrp*>(context)->completed.store(true, std::memory_order_release);
        return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is sent again
    }

    PDEVICE_OBJECT target;
    PURB urb;
    PIRP irp = nullptr;
    std::atomic<bool> completed{false};
};

// With COMPOSITEBUS_BENCH_ITERATIONS=N in the environment the benchmark runs
// exactly N iterations once, so that a run under callgrind counts a known
// number of them. For BENCHMARK(...)->Apply(FixedIterationsFromEnvironment).
inline void FixedIterationsFromEnvironment(benchmark::internal::Benchmark* registered)
{
    if (const char* fixed = std::getenv("COMPOSITEBUS_BENCH_ITERATIONS")) {
        const long iterations = std::strtol(fixed, nullptr, 10);
        if (iterations > 0) {
            registered->Iterations(iterations);
        }
    }
}

// Registers `body` under `name`, with the iterations above.
inline benchmark::internal::Benchmark* Register(const std::string& name,
                                                std::function<void(benchmark::State&)> body)
{
    benchmark::internal::Benchmark* registered =
        benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); });
    FixedIterationsFromEnvironment(registered);
    return registered;
}

// The least-squares slope of log(cost) over log(size): cost grows as
// size^exponent. NaN with fewer than two points.
inline double FittedExponent(const std::vector<std::pair<double, double>>& points)
{
    if (points.size() < 2) {
        return std::nan("");
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [size, cost] : points) {
        const double x = std::log(size), y = std::log(cost);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = double(points.size());
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// The exponent between two points alone.
inline double LocalExponent(std::pair<double, double> low, std::pair<double, double> high)
{
    return std::log(high.second / low.second) / std::log(high.first / low.first);
}

// Prints the runs as usual, then each pair's ratio and each series' growth.
// A benchmark's figure is its real time per iteration, or the counter named
// for it; with repetitions, the median.
class FiguresReporter : public benchmark::ConsoleReporter {
public:
    struct Pair {
        std::string label;
        std::string numerator;
        std::string denominator;
        std::string counter;  // empty: real time
    };
    struct Series {
        std::string label;
        std::vector<std::pair<double, std::string>> points;  // size, benchmark name
    };

    void AddPair(Pair pair) { pairs.push_back(std::move(pair)); }
    void AddSeries(Series series) { this->series.push_back(std::move(series)); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median) {
                continue;
            }
            const std::string name = run.run_name.function_name + run.run_name.args +
                                     (run.run_name.threads.empty() ? "" : "/" + run.run_name.threads);
            Figures& figures = seen[name];
            figures.realTime = run.GetAdjustedRealTime();
            for (const auto& [counter, value] : run.counters) {
                figures.counters[counter] = value.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const Pair& pair : pairs) {
            const double numerator = Figure(pair.numerator, pair.counter);
            const double denominator = Figure(pair.denominator, pair.counter);
            if (numerator > 0 && denominator > 0) {
                std::printf("%s: %.3f\n", pair.label.c_str(), numerator / denominator);
            }
        }
        for (const Series& each : series) {
            std::vector<std::pair<double, double>> points;
            for (const auto& [size, name] : each.points) {
                const double figure = Figure(name, "");
                if (figure > 0) {
                    points.emplace_back(size, figure);
                }
            }
            if (points.size() < 2) {
                continue;
            }
            std::printf("%s: fitted exponent %.2f over %g to %g", each.label.c_str(), FittedExponent(points),
                        points.front().first, points.back().first);
            if (points.size() >= 3) {
                const auto& low = points[points.size() - 3];
                std::printf(", %.2f between %g and %g", LocalExponent(low, points.back()), low.first,
                            points.back().first);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct Figures {
        double realTime = 0;
        std::map<std::string, double> counters;
    };
    double Figure(const std::string& name, const std::string& counter) const
    {
        auto found = seen.find(name);
        if (found == seen.end()) {
            return 0;
        }
        if (counter.empty()) {
            return found->second.realTime;
        }
        auto value = found->second.counters.find(counter);
        return value == found->second.counters.end() ? 0 : value->second;
    }

    std::vector<Pair> pairs;
    std::vector<Series> series;
    std::map<std::string, Figures> seen;
};

// The main of each program: `setUp` registers the benchmarks and the
// reporter's pairs and series, and may return false to fail.
inline int RunBenchmarks(int argc, char** argv, const std::function<bool(FiguresReporter&)>& setUp)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    FiguresReporter reporter;
    if (!setUp(reporter)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport
