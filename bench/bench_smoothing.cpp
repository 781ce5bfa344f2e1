// Smoothing on a 1920x1080 frame of aliased line art (dark diagonals and curves
// over flat colour fills inside a transparent surround) at each depth, against a
// plain copy of the same frame.  The summary prints both times and their ratio
// (target at 8 bits: at most 8).  The copy runs on one thread; the render decides
// its rows on up to eight threads and writes on the calling one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "bench_support.h"

namespace {

using bench::Depth;
using bench::World;

constexpr A_long kW = 1920, kH = 1080;

// Cel-style line art: an elliptical opaque area (its outline a curved alpha
// staircase) split into flat fills by wavy bands, crossed by one-pixel dark lines:
// diagonals of several slopes and circles, all drawn without anti-aliasing.
void DrawLineArt(World& w) {
  const PF_Pixel fills[] = {
      {255, 240, 205, 170}, {255, 120, 170, 225}, {255, 250, 240, 200}, {255, 200, 90, 80}};
  const PF_Pixel line{255, 30, 25, 35};
  const double cx = kW / 2.0, cy = kH / 2.0, rx = kW * 0.45, ry = kH * 0.44;
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      const double ex = (x - cx) / rx, ey = (y - cy) / ry;
      PF_Pixel p{0, 0, 0, 0};
      if (ex * ex + ey * ey <= 1.0) {
        const int band = static_cast<int>((x + 40 * std::sin(y / 60.0)) / 240.0 + y / 270.0);
        p = fills[band & 3];
        // One pixel per row (or per column) along each line: connected aliased
        // staircases of slope -2, 1/3 and -1.
        const bool diagonal =
            (x * 2 + y) % 157 < 2 || (x - 3 * y + 9000) % 211 < 3 || (x + y) % 263 < 2;
        bool circle = false;
        for (int k = 0; k < 3 && !circle; ++k) {
          const double ox = cx + (k - 1) * 420.0, oy = cy + (k - 1) * 90.0, r = 110.0 + 60.0 * k;
          const double d = std::sqrt((x - ox) * (x - ox) + (y - oy) * (y - oy));
          circle = std::fabs(d - r) < 0.75;
        }
        if (diagonal || circle) p = line;
      }
      rqtest::SetPixel8(w, x, y, p);
    }
}

struct Frame {
  explicit Frame(Depth d) : in(d, kW, kH), out(d, kW, kH) { DrawLineArt(in); }
  World in, out;
};

void PlainCopy(benchmark::State& state) {
  Frame f(static_cast<Depth>(state.range(0)));
  for (auto _ : state) bench::CopyFrame(f.in, f.out);
}

void SmoothingRender(benchmark::State& state) {
  Frame f(static_cast<Depth>(state.range(0)));
  auto host = bench::Load("RQ_Smoothing");
  bench::RenderLoop(state, *host, f.in);
}

BENCHMARK(PlainCopy)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SmoothingRender)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintSummary() {
  std::printf(
      "\nSmoothing vs plain copy, %dx%d line art, defaults (target at 8 bits: ratio <= 8)\n", kW,
      kH);
  auto host = bench::Load("RQ_Smoothing");
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    Frame f(d);
    const double copy = bench::SecondsPerFrame([&] { bench::CopyFrame(f.in, f.out); }, 20);
    const double render =
        bench::SecondsPerFrame([&] { host->Render(f.in, f.out, rqhost::RenderPath::kSmart); }, 10);
    // The same frame with nothing to smooth: the fixed cost (copy and walk).
    World flat(d, kW, kH), flat_out(d, kW, kH);
    rqtest::FillWorld8(flat, PF_Pixel{255, 240, 205, 170});
    const double fixed = bench::SecondsPerFrame(
        [&] { host->Render(flat, flat_out, rqhost::RenderPath::kSmart); }, 10);
    std::printf("  %2d-bit: render %8.2f ms  copy %6.2f ms  ratio %5.2f   (flat frame %6.2f ms)\n",
                int(d), render * 1e3, copy * 1e3, render / copy, fixed * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::TimesReporter&) { PrintSummary(); });
}
