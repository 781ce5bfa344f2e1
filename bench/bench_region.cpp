// ExpandRegion, Scroll and CustomMask on a 3840 x 2160 RGBA frame at each depth,
// each beside a plain copy of the frame (the host's copy), and ExpandRegion with
// expand 20 beside OpenCV's dilate with a 41 x 41 rectangle on the same frame.
//
// The effects render on the calling thread only, so OpenCV is held to one thread
// as well (cv::setNumThreads(1)).  After the runs a summary prints each effect's
// time as a multiple of the copy, and ExpandRegion's against OpenCV.
//
// Targets: Scroll within 4x the copy; ExpandRegion (expand 20) no slower than
// the 41 x 41 dilate.  Scroll fetches every pixel through the host's sampler, one
// call per pixel, so SamplerCalls (the host's 8-bit sampler called per pixel and
// nothing else) is printed too: it is the floor under Scroll's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"

#ifdef RQ_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using bench::Depth;
using bench::DepthOf;
using bench::World;

constexpr A_long kW = 3840, kH = 2160;
constexpr PF_Pixel kRegion8{255, 10, 20, 30};

// A cel-like frame: flat blocks of random colours, about one in six of them the
// region colour, with the block edges staggered row by row.
World CelFrame(Depth d) {
  World w(d, kW, kH);
  rqtest::Rng s(12345);
  constexpr A_long kBlock = 48;
  const A_long bw = kW / kBlock + 2, bh = kH / kBlock + 2;
  std::vector<PF_Pixel> colors(static_cast<size_t>(bw * bh));
  for (PF_Pixel& c : colors) {
    if (s.next() % 6 == 0) {
      c = kRegion8;
    } else {
      const uint32_t v = s.next();
      c = PF_Pixel{255, A_u_char(v), A_u_char(v >> 8), A_u_char(v >> 16 | 1)};
    }
  }
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      const A_long bx = (x + (y / 7) % 13) / kBlock, by = y / kBlock;
      rqtest::SetPixel8(w, x, y, colors[static_cast<size_t>(by * bw + bx)]);
    }
  return w;
}

World& Frame(Depth d) { return bench::Cached<CelFrame>(d); }

void BM_Copy(benchmark::State& state) { bench::CopyLoop(state, Frame(DepthOf(state.range(0)))); }

// The host's 8-bit sampler called once per pixel through a function pointer,
// with nothing else: the floor under any effect that fetches every pixel so.
void BM_SamplerCalls(benchmark::State& state) {
  World& in = Frame(Depth::k8);
  World out(Depth::k8, kW, kH);
  PF_Err (*volatile sample)(const PF_EffectWorld&, PF_Fixed, PF_Fixed, PF_Pixel*) =
      &rqhost::SubpixelSample8;
  for (auto _ : state) {
    for (A_long y = 0; y < kH; ++y) {
      PF_Pixel* d = &out.at<PF_Pixel>(0, y);
      for (A_long x = 0; x < kW; ++x) sample(in.def(), x * 65536, y * 65536, &d[x]);
    }
    benchmark::ClobberMemory();
  }
}

void RenderLoop(benchmark::State& state, bench::Host& host, Depth d) {
  bench::RenderLoop(state, host, Frame(d));
}

void BM_ExpandRegion20(benchmark::State& state) {
  auto host = bench::Load("RQ_ExpandRegion");
  host->SetColor(1, kRegion8);
  host->SetInt(2, 20);
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

void BM_ScrollNoLoop(benchmark::State& state) {
  auto host = bench::Load("RQ_Scroll");
  host->SetInt(1, 123);
  host->SetInt(2, -45);
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

void BM_ScrollLoop(benchmark::State& state) {
  auto host = bench::Load("RQ_Scroll");
  host->SetInt(1, 123);
  host->SetInt(2, -45);
  host->SetInt(3, 1);
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

void BM_CustomMask(benchmark::State& state) {
  auto host = bench::Load("RQ_CustomMask");
  host->SetFloat(2, 10.0);
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

#ifdef RQ_HAVE_OPENCV
void BM_OpenCVDilate41(benchmark::State& state) {
  cv::setNumThreads(1);
  const Depth d = DepthOf(state.range(0));
  World& in = Frame(d);
  const int type = d == Depth::k8 ? CV_8UC4 : d == Depth::k16 ? CV_16UC4 : CV_32FC4;
  const cv::Mat src(kH, kW, type, in.def().data, static_cast<size_t>(in.rowbytes()));
  cv::Mat dst(kH, kW, type);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(41, 41));
  for (auto _ : state) {
    cv::dilate(src, dst, kernel);
    benchmark::ClobberMemory();
  }
}
#endif

#define RQ_DEPTHS ->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Copy) RQ_DEPTHS;
BENCHMARK(BM_ExpandRegion20) RQ_DEPTHS;
#ifdef RQ_HAVE_OPENCV
BENCHMARK(BM_OpenCVDilate41) RQ_DEPTHS;
#endif
BENCHMARK(BM_SamplerCalls)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollNoLoop) RQ_DEPTHS;
BENCHMARK(BM_ScrollLoop) RQ_DEPTHS;
BENCHMARK(BM_CustomMask) RQ_DEPTHS;

void PrintSummary(const bench::TimesReporter& r) {
  std::printf("\nSummary (one thread, %dx%d RGBA, ms and multiples)\n", kW, kH);
  for (int bits : {8, 16, 32}) {
    char arg[32];
    std::snprintf(arg, sizeof arg, "/%d/real_time", bits);
    const double copy = r.ms(std::string("BM_Copy") + arg);
    std::printf("%2d-bit: copy %.2f ms\n", bits, copy);
    for (const char* name : {"BM_ExpandRegion20", "BM_SamplerCalls", "BM_ScrollNoLoop",
                             "BM_ScrollLoop", "BM_CustomMask"}) {
      const double t = r.ms(std::string(name) + arg);
      if (t > 0 && copy > 0) std::printf("  %-18s %8.2f ms  %5.2fx copy\n", name + 3, t, t / copy);
    }
    const double dilate = r.ms(std::string("BM_OpenCVDilate41") + arg);
    const double expand = r.ms(std::string("BM_ExpandRegion20") + arg);
    if (dilate > 0 && expand > 0)
      std::printf("  %-18s %8.2f ms  ExpandRegion20 / dilate = %.2f\n", "OpenCVDilate41", dilate,
                  expand / dilate);
  }
  std::printf("\n");
  for (int bits : {8, 16, 32}) {
    char arg[32];
    std::snprintf(arg, sizeof arg, "/%d/real_time", bits);
    const char* depth = bench::DepthName(bits);
    const double copy = r.ms(std::string("BM_Copy") + arg);
    bench::Target("ExpandRegion", depth, "expand 20 / OpenCV dilate 41x41, 1 thread",
                  bench::Ratio(r.ms(std::string("BM_ExpandRegion20") + arg),
                               r.ms(std::string("BM_OpenCVDilate41") + arg)),
                  "<=", 1.0);
    bench::Target("Scroll", depth, "no loop / copy",
                  bench::Ratio(r.ms(std::string("BM_ScrollNoLoop") + arg), copy), "<=", 4.0);
    bench::Target("Scroll", depth, "loop / copy",
                  bench::Ratio(r.ms(std::string("BM_ScrollLoop") + arg), copy), "<=", 4.0);
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, PrintSummary); }
