#pragma once
// A benchmark program's closing line: each measured benchmark's time as a
// ratio to its anchor's (or to the sum of its anchors', for work made of bare
// parts), from the same run. With --benchmark_repetitions the medians are
// compared; otherwise the single runs.
//
//   int main(int argc, char** argv) {
//     return run_with_anchor_ratios(argc, argv, {{"BM_Ours", {"BM_Bare"}, "ours / bare (goal <= 1.25)"}});
//   }

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/process_jobs/host_process.hpp"

namespace vaxo::bench {

struct AnchorRatio {
  std::string measured;  // function name of the benchmark, as BENCHMARK() gave it
  std::vector<std::string> anchors;  // their times are added
  std::string label;     // printed with the ratio
};

// The median of `values`; negative when there are none.
inline double median_of(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Shows the runs as the console does and keeps each benchmark's real times.
class AnchorRatioReporter : public benchmark::ConsoleReporter {
 public:
  AnchorRatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        times_[name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median real time of `name`; negative when it did not run.
  double median(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = times_.find(name);
    return it == times_.end() ? -1 : median_of(it->second);
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::vector<double>> times_;
};

// Also the benchmark program's main(): a program whose process jobs run in the
// fallback mode starts its job host from its own executable.
inline int run_with_anchor_ratios(int argc, char** argv, const std::vector<AnchorRatio>& ratios) {
  run_job_host_if_asked();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AnchorRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const AnchorRatio& r : ratios) {
    const double measured = reporter.median(r.measured);
    double anchor = 0;
    std::string anchor_text;
    for (const std::string& name : r.anchors) {
      const double part = reporter.median(name);
      if (part <= 0) anchor = -1;
      if (anchor < 0) break;
      anchor += part;
      char text[128];
      std::snprintf(text, sizeof text, "%s%s %.4g", anchor_text.empty() ? "" : " + ", name.c_str(), part);
      anchor_text += text;
    }
    if (measured <= 0 || anchor <= 0) continue;
    std::printf("ratio %s: %.3f (%s %.4g / %s, real time)\n", r.label.c_str(), measured / anchor,
                r.measured.c_str(), measured, anchor_text.c_str());
  }
  return 0;
}

}  // namespace vaxo::bench
