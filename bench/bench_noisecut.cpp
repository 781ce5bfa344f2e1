// NoiseCut with its defaults on a 1920 x 1080 noisy RGBA frame, at 8 bits, 16 bits
// and float, through our host's smart path; at 8 bits against OpenCV's
// bilateralFilter (d = 5, sigmaColor 5.1, sigmaSpace 5) on the same frame's RGB
// with OpenCV limited to 4 threads.  Prints each time, and each ratio beside its
// target: OpenCV / NoiseCut 8-bit >= 1, 16-bit and float at most 2x and 4x the
// 8-bit time.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_support.h"

#ifdef RQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using bench::Depth;
using bench::World;

constexpr A_long kW = 1920, kH = 1080;

// A smooth gradient with +-8 levels of noise (xorshift32), as 8-bit values.
PF_Pixel FramePixel(A_long x, A_long y, uint32_t& s) {
  // The state is passed by reference and advances once per pixel, so the noise depends on the
  // order in which pixels are visited.
  s ^= s << 13, s ^= s >> 17, s ^= s << 5;
  auto noisy = [&](int base, int shift) {
    // The remainder is 0..16, so the offset is -8..8. Different shifts let one draw serve all
    // three colours.
    const int v = base + int((s >> shift) % 17) - 8;
    return A_u_char(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  // The red ramp runs from 30 to 219, or 22 to 227 with noise. Green and blue stay inside that
  // span too, so the clamp only matters if these bases change.
  return PF_Pixel{255, noisy(30 + x * 190 / kW, 0), noisy(60 + y * 150 / kH, 8),
                  noisy(120 + (x + y) * 100 / (kW + kH), 16)};
}

World MakeFrame(Depth d) {
  World w(d, kW, kH);
  // A fixed seed gives the same noise at each depth and for OpenCV. It must not be zero, since
  // xorshift would then stay at zero.
  uint32_t s = 2463534242u;
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) rqtest::SetPixel8(w, x, y, FramePixel(x, y, s));
  return w;
}

void NoiseCutFrame(benchmark::State& state, Depth d) {
  // No parameter is set after loading, so the effect runs with its defaults.
  auto host = bench::Load("RQ_NoiseCut");
  World in = MakeFrame(d);
  bench::RenderLoop(state, *host, in);
}
// The second argument becomes part of the name, NoiseCutFrame/8bit, which main uses to look up the
// time.
BENCHMARK_CAPTURE(NoiseCutFrame, 8bit, Depth::k8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(NoiseCutFrame, 16bit, Depth::k16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(NoiseCutFrame, float, Depth::k32)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef RQ_HAVE_OPENCV
void OpenCVBilateral8(benchmark::State& state) {
  cv::setNumThreads(4);
  World frame = MakeFrame(Depth::k8);
  // bilateralFilter takes one or three channels, not four, so alpha is dropped while copying,
  // before timing starts.
  cv::Mat rgb(kH, kW, CV_8UC3), dst;
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      const PF_Pixel& p = frame.at<PF_Pixel>(x, y);
      rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(p.red, p.green, p.blue);
    }
  for (auto _ : state) {
    // The 5 is a diameter, matching radius 2, and 5.1 is 2 percent of 255.
    cv::bilateralFilter(rgb, dst, 5, 5.1, 5.0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(OpenCVBilateral8)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::TimesReporter& reporter) {
    const double ours = reporter.ms("NoiseCutFrame/8bit/real_time");
    const double deep = reporter.ms("NoiseCutFrame/16bit/real_time");
    const double fl = reporter.ms("NoiseCutFrame/float/real_time");
    auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
    std::printf("\nNoiseCut 1920x1080, defaults (radius 2, distance 5, luminance 2%%)\n");
    std::printf("  8-bit   %8.2f ms\n", ours);
    std::printf("  16-bit  %8.2f ms\n", deep);
    std::printf("  float   %8.2f ms\n", fl);
    if (ours > 0) {
      std::printf("  16-bit / 8-bit = %.2f (target <= 2.0: %s)\n", deep / ours,
                  met(deep / ours <= 2.0));
      std::printf("  float / 8-bit  = %.2f (target <= 4.0: %s)\n", fl / ours,
                  met(fl / ours <= 4.0));
    }
    double cv = 0;
#ifdef RQ_HAVE_OPENCV
    cv = reporter.ms("OpenCVBilateral8/real_time");
    std::printf(
        "  OpenCV bilateralFilter d=5 sigmaColor 5.1 sigmaSpace 5, 4 threads, RGB: %.2f ms\n", cv);
    if (ours > 0 && cv > 0)
      std::printf("  OpenCV / NoiseCut 8-bit = %.2f (target >= 1.0: %s)\n", cv / ours,
                  met(cv / ours >= 1.0));
#else
  std::printf("  OpenCV not found: no comparison\n");
#endif
    // The same three figures as table rows for scripts/bench.sh.
    auto per8 = [&](double ms) { return ours > 0 ? ms / ours : 0.0; };
    bench::Target("NoiseCut", "8-bit", "OpenCV bilateral d5 / NoiseCut", ours > 0 ? cv / ours : 0.0,
                  ">=", 1.0);
    bench::Target("NoiseCut", "16-bit", "time / 8-bit time", per8(deep), "<=", 2.0);
    bench::Target("NoiseCut", "float", "time / 8-bit time", per8(fl), "<=", 4.0);
  });
}
