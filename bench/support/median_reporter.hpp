#pragma once
// The console reporter of the benchmarks that print a table of their own: it keeps, per benchmark, the
// median time of its repetitions, which is what stays stable on a machine that other work shares (the
// repetitions run interleaved). A single run (a brief check with --benchmark_repetitions=1) has no
// median: its own time is kept.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    enum class Time { cpu, real };
    // Fills `times` (benchmark name -> time in the benchmark's unit) as the runs are reported.
    // Colour only on a terminal: the console reporter's own default colours a pipe or a file as well.
    MedianReporter(std::map<std::string, double>& times, Time time)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), times_(times), time_(time)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const double t = time_ == Time::cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times_[r.run_name.function_name] = t;
            else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                times_.emplace(r.run_name.function_name, t);
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double>& times_;
    const Time time_;
};

}  // namespace corvane::bench
