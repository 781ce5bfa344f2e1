// ColorChange and Keying on a 3840 x 2160 RGBA frame at each depth, each beside a
// plain copy of the frame (the host's copy, which both effects start with), with
// one enabled entry and with all sixteen enabled.  Both render on the calling
// thread only.  After the runs a summary prints each time as a multiple of the
// copy.
//
// Targets: one entry within 2x the copy, sixteen entries within 6x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "test_support.h"

namespace {

using rqhost::Depth;
using rqhost::Host;
using rqhost::RenderPath;
using rqhost::World;

constexpr A_long kW = 3840, kH = 2160;

std::unique_ptr<Host> Load(const char* name) {
  auto host = std::make_unique<Host>(std::string(RQ_PLUGIN_DIR) + "/" + name + ".so");
  host->Setup();
  return host;
}

uint32_t Next(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// The sixteen entry colours.
PF_Pixel EntryColor(int k) {
  return PF_Pixel{255, A_u_char(k * 16), A_u_char(255 - k * 16), A_u_char((k * 37) % 256)};
}

// A cel-like frame: 48-pixel blocks, about half of them flat entry colours, a
// quarter other flat colours and a quarter noise, so that matched and unmatched
// pixels mix as they do in real footage.
World Frame(Depth d) {
  World w(d, kW, kH);
  uint32_t s = 4242;
  constexpr A_long kBlock = 48;
  const A_long bw = kW / kBlock + 1, bh = kH / kBlock + 1;
  std::vector<int> kind(static_cast<size_t>(bw * bh));
  std::vector<PF_Pixel> colors(kind.size());
  for (size_t i = 0; i < kind.size(); ++i) {
    kind[i] = int(Next(s) % 4);
    const uint32_t v = Next(s);
    colors[i] = kind[i] < 2 ? EntryColor(int(v % 16))
                            : PF_Pixel{255, A_u_char(v), A_u_char(v >> 8), A_u_char(v >> 16)};
  }
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      const size_t b = static_cast<size_t>((y / kBlock) * bw + x / kBlock);
      PF_Pixel p = colors[b];
      if (kind[b] == 3) {
        const uint32_t v = Next(s);
        p = PF_Pixel{255, A_u_char(v), A_u_char(v >> 8), A_u_char(v >> 16)};
      }
      rqtest::SetPixel8(w, x, y, p);
    }
  return w;
}

World& FrameOf(Depth d) {
  static std::map<Depth, World> frames;
  auto it = frames.find(d);
  if (it == frames.end()) it = frames.emplace(d, Frame(d)).first;
  return it->second;
}

Depth DepthOf(int64_t bits) { return bits == 8 ? Depth::k8 : bits == 16 ? Depth::k16 : Depth::k32; }

void BM_Copy(benchmark::State& state) {
  const Depth d = DepthOf(state.range(0));
  World& in = FrameOf(d);
  World out(d, kW, kH);
  const PF_Rect r{0, 0, kW, kH};
  for (auto _ : state) {
    rqhost::CopyRect(in.def(), out.def(), r, r, rqhost::PixelSize(d));
    benchmark::ClobberMemory();
  }
}

void RenderLoop(benchmark::State& state, Host& host, Depth d) {
  World& in = FrameOf(d);
  World out(d, kW, kH);
  for (auto _ : state) {
    if (host.Render(in, out, RenderPath::kSmart) != PF_Err_NONE) {
      state.SkipWithError("render failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

// range(1): the number of enabled entries (1 or 16), tolerance 10 percent.
void BM_ColorChange(benchmark::State& state) {
  auto host = Load("RQ_ColorChange");
  host->SetFloat(1, 10.0);
  for (int k = 0; k < int(state.range(1)); ++k) {
    host->SetInt(4 + 5 * k, 1);
    host->SetColor(5 + 5 * k, EntryColor(k));
    host->SetColor(6 + 5 * k, PF_Pixel{255, A_u_char(k), A_u_char(2 * k), A_u_char(3 * k)});
  }
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

void BM_Keying(benchmark::State& state) {
  auto host = Load("RQ_Keying");
  for (int k = 0; k < int(state.range(1)); ++k) {
    host->SetInt(2 + 5 * k, 1);
    host->SetColor(3 + 5 * k, EntryColor(k));
    host->SetFloat(4 + 5 * k, 10.0);
  }
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

BENCHMARK(BM_Copy)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
#define RQ_CASES ->ArgsProduct({{8, 16, 32}, {1, 16}})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ColorChange) RQ_CASES;
BENCHMARK(BM_Keying) RQ_CASES;

// Keeps each run's time so the summary can put the figures side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void PrintSummary() const {
    std::printf("\nSummary (one thread, %dx%d RGBA, tolerance 10%%, ms and multiples)\n", kW, kH);
    for (int bits : {8, 16, 32}) {
      const double copy = Get("BM_Copy/" + std::to_string(bits) + "/real_time");
      std::printf("%2d-bit: copy %.2f ms\n", bits, copy);
      for (const char* name : {"BM_ColorChange", "BM_Keying"})
        for (int n : {1, 16}) {
          const double t = Get(std::string(name) + "/" + std::to_string(bits) + "/" +
                               std::to_string(n) + "/real_time");
          const double target = n == 1 ? 2.0 : 6.0;
          if (t > 0 && copy > 0)
            std::printf("  %-12s %2d entr%s %8.2f ms  %5.2fx copy (target %.0fx)%s\n", name + 3, n,
                        n == 1 ? "y  " : "ies", t, t / copy, target,
                        t / copy <= target ? "" : "  MISSED");
        }
    }
  }

 private:
  double Get(const std::string& key) const {
    auto it = ms_.find(key);
    return it == ms_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
