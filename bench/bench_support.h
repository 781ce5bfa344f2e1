// What the benchmarks share: effect modules loaded into the shipped host (no
// probe), frames built once per depth, the plain frame copy every effect is
// measured against, a render loop, timed frames for side-by-side figures, and the
// reporter that keeps each run's time for the summary a benchmark prints after
// Google Benchmark's table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace bench {

using rqhost::Depth;
using rqhost::Host;
using rqhost::RenderPath;
using rqhost::World;

inline Depth DepthOf(int64_t bits) {
  return bits == 8 ? Depth::k8 : bits == 16 ? Depth::k16 : Depth::k32;
}

inline std::unique_ptr<Host> Load(const std::string& name) {
  auto host = std::make_unique<Host>(std::string(RQ_PLUGIN_DIR) + "/" + name + ".so");
  host->Setup();
  return host;
}

// The frame of a depth that Make(d) builds, built on first use and kept for the
// process.
template <World (*Make)(Depth)>
World& Cached(Depth d) {
  static std::map<Depth, World> frames;
  auto it = frames.find(d);
  if (it == frames.end()) it = frames.emplace(d, Make(d)).first;
  return it->second;
}

// A filled rectangle [x0, x1) x [y0, y1) of an 8-bit colour at the world's depth,
// clipped to the world.
inline void Rect(World& w, A_long x0, A_long y0, A_long x1, A_long y1, PF_Pixel p) {
  for (A_long y = std::max<A_long>(0, y0); y < std::min(w.height(), y1); ++y)
    for (A_long x = std::max<A_long>(0, x0); x < std::min(w.width(), x1); ++x)
      rqtest::SetPixel8(w, x, y, p);
}

// The yardstick: the host's plain copy of a whole frame, on the calling thread.
inline void CopyFrame(const World& from, World& to) {
  const PF_Rect r{0, 0, from.width(), from.height()};
  rqhost::CopyRect(from.def(), to.def(), r, r, rqhost::PixelSize(from.depth()));
}
inline void CopyLoop(benchmark::State& state, const World& in) {
  World out(in.depth(), in.width(), in.height());
  for (auto _ : state) {
    CopyFrame(in, out);
    benchmark::ClobberMemory();
  }
}

// Renders in through host into a frame of its size until the benchmark is done.
inline void RenderLoop(benchmark::State& state, Host& host, World& in,
                       RenderPath path = RenderPath::kSmart) {
  World out(in.depth(), in.width(), in.height());
  for (auto _ : state) {
    if (host.Render(in, out, path) != PF_Err_NONE) {
      state.SkipWithError("render failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

// Seconds per call of f over `frames` timed calls after one untimed one: for
// figures taken side by side in one summary.
template <class F>
double SecondsPerFrame(F&& f, int frames) {
  f();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / frames;
}

// The shortest of `frames` timed calls of f after one untimed one: the figure
// least disturbed by other load on the machine.
template <class F>
double BestSecondsPerFrame(F&& f, int frames) {
  f();
  double best = 1e30;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// a / b, or 0 when either is missing.
inline double Ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; }

// Every run's real time per iteration (in the run's unit, milliseconds here) by
// name, kept while the console table is printed.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration && r.iterations > 0)
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // 0 when the run is missing (filtered out, failed or not built).
  double ms(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

// One line per target, in the form scripts/bench.sh gathers into its table:
//   [target] EFFECT | DEPTH | FIGURE VALUE | OP LIMIT | met
// with "MISSED" instead of "met" when the figure is on the wrong side of the
// limit, and "n/a" for a figure that was not measured (0: filtered out, failed or
// not built).  `op` is "<=" or ">="; `depth` is "8-bit", "16-bit", "float" or "-".
inline void Target(const char* effect, const char* depth, const char* figure, double value,
                   const char* op, double limit) {
  const bool at_most = op[0] == '<';
  if (!(value > 0)) {
    std::printf("[target] %s | %s | %s n/a | %s %g | not measured\n", effect, depth, figure, op,
                limit);
    return;
  }
  const bool met = at_most ? value <= limit : value >= limit;
  std::printf(value < 1000 ? "[target] %s | %s | %s %.3g | %s %g | %s\n"
                            : "[target] %s | %s | %s %.0f | %s %g | %s\n",
              effect, depth, figure, value, op, limit, met ? "met" : "MISSED");
}
inline const char* DepthName(int bits) {
  return bits == 8 ? "8-bit" : bits == 16 ? "16-bit" : "float";
}

// A benchmark's main: runs what is registered with a TimesReporter, then prints
// summary(reporter).
template <class Summary>
int Main(int argc, char** argv, Summary summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
