// The Blur effect against the bare fast blur it wraps (in the effect's mode,
// STRAIGHT), on a 3840x2160 frame at each depth.  The effect adds a work world
// and two frame copies around the blur; the summary prints the median of a few
// frames of each and their ratio (target: at most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Depth;
using bench::World;

constexpr A_long kW = 3840, kH = 2160;
constexpr double kRadius = 10.0;

void BareBlur(benchmark::State& state) {
  const Depth d = static_cast<Depth>(state.range(0));
  World w(d, kW, kH);
  rqtest::FillRandom(w, 1);
  for (auto _ : state) rqhost::FastBlur(w.def(), d, kRadius, PF_MF_Alpha_STRAIGHT, PF_Quality_HI);
}

void EffectBlur(benchmark::State& state) {
  const Depth d = static_cast<Depth>(state.range(0));
  auto host = bench::Load("RQ_Blur");
  host->SetFloat(1, kRadius);
  World in(d, kW, kH);
  rqtest::FillRandom(in, 1);
  bench::RenderLoop(state, *host, in);
}

BENCHMARK(BareBlur)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EffectBlur)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ratio summary: the median of seven frames of each, taken in turn.
void PrintSummary() {
  std::printf("\nBlur effect vs bare fast blur, %dx%d, HI radius %.0f (target ratio <= 1.5)\n", kW,
              kH, kRadius);
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World w(d, kW, kH), in(d, kW, kH), out(d, kW, kH);
    rqtest::FillRandom(w, 1);
    rqtest::FillRandom(in, 1);
    auto host = bench::Load("RQ_Blur");
    host->SetFloat(1, kRadius);
    std::vector<double> bare_t, eff_t;
    for (int i = 0; i < 7; ++i) {
      bare_t.push_back(bench::SecondsPerFrame(
          [&] { rqhost::FastBlur(w.def(), d, kRadius, PF_MF_Alpha_STRAIGHT, PF_Quality_HI); }, 1));
      eff_t.push_back(
          bench::SecondsPerFrame([&] { host->Render(in, out, bench::RenderPath::kSmart); }, 1));
    }
    std::sort(bare_t.begin(), bare_t.end());
    std::sort(eff_t.begin(), eff_t.end());
    const double bare = bare_t[bare_t.size() / 2], eff = eff_t[eff_t.size() / 2];
    std::printf("  %2d-bit: bare %8.2f ms  effect %8.2f ms  ratio %.2f\n", int(d), bare * 1e3,
                eff * 1e3, eff / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::TimesReporter&) { PrintSummary(); });
}
