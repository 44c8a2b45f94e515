// What the benchmark programs share: fixed iteration counts for runs under
// callgrind, and a reporter that prints the ratio of each measured pair and
// the growth of a cost with the size of the device. The machine and the
// devices they measure on are in bench_machine.h.
#pragma once

#include "bench_machine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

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
