// The host's fast blur on a 3840x2160 RGBA frame.
//
// Targets: HI radius 50 within 1.3x of HI radius 2 at every depth (cost per pixel
// independent of the radius), HI radius 10 at most half the time of OpenCV's
// GaussianBlur with sigma 5 on the same frame, both on 4 threads (8-bit and
// float), and 16-bit STRAIGHT within 1.3x of 16-bit PREMUL (HI radius 10, 4
// threads).  The summary at the end prints the figures and their ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fast_blur.h"

#ifdef RQ_HAVE_OPENCV
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"  // OpenCV's own headers
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop
#endif

namespace {

using rqhost::Depth;

constexpr A_long kW = 3840, kH = 2160;

// A frame with some structure (gradients and a hash).
rqhost::World MakeFrame(Depth d) {
  // Every depth is filled from the same four values in 0..1, so runs at different depths blur the
  // same picture.
  rqhost::World w(d, kW, kH);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      // The casts to uint32_t make the products wrap modulo 2^32. As signed int, 3839 * 73856093
      // would overflow, which is undefined behaviour.
      const uint32_t h =
          (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u);
      // Listed in the pixel's memory order, so the hash lands in alpha and the ramps in the
      // colours. The divisors are one less than the periods, so each ramp reaches exactly 1.0: x =
      // 511 gives 511 / 511.
      const double v[4] = {(h & 255) / 255.0, (x % 512) / 511.0, (y % 256) / 255.0,
                           ((x ^ y) & 63) / 63.0};
      // Channel c is reached by indexing from alpha, which relies on the four channels lying side
      // by side with alpha first.
      for (int c = 0; c < 4; ++c) {
        switch (d) {
          case Depth::k8:
            (&w.at<PF_Pixel>(x, y).alpha)[c] = static_cast<A_u_char>(v[c] * 255 + 0.5);
            break;
          // Full scale at 16 bits is 32768, not 65535: 1.0 becomes 32768 and 0.5 becomes 16384
          // once the added half is truncated.
          case Depth::k16:
            (&w.at<PF_Pixel16>(x, y).alpha)[c] = static_cast<A_u_short>(v[c] * 32768 + 0.5);
            break;
          case Depth::k32:
            (&w.at<PF_PixelFloat>(x, y).alpha)[c] = static_cast<float>(v[c]);
            break;
        }
      }
    }
  return w;
}
// Returns a reference to a shared frame, so a benchmark that writes pixels has to clone it first.
rqhost::World& Frame(Depth d) { return bench::Cached<MakeFrame>(d); }

const char* Name(Depth d) { return rqtest::DepthName(d); }

void BM_FastBlur(benchmark::State& state, Depth d, PF_Quality q, double radius, int threads,
                 PF_ModeFlags mode) {
  // The blur works in place, so it gets its own copy, made outside the timed loop. From the second
  // iteration on, its input is the previous iteration's output.
  rqhost::World w = Frame(d).Clone();
  rqhost::SetHostThreads(threads);
  for (auto _ : state) {
    if (rqhost::FastBlur(w.def(), d, radius, mode, q) != PF_Err_NONE)
      state.SkipWithError("blur failed");
    // Makes the compiler treat the blurred pixels as read, so the writes can't be optimised away.
    benchmark::ClobberMemory();
  }
  // The thread count outlives this function, so it is not left set for the next benchmark.
  rqhost::SetHostThreads(0);
  // The product needs 64 bits: a float frame is 3840 * 2160 * 16 = 132710400 bytes, and 17 of them
  // already exceed a 32-bit int.
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH *
                          static_cast<int64_t>(rqhost::PixelSize(d)));
}

#ifdef RQ_HAVE_OPENCV
void BM_OpenCvGaussian(benchmark::State& state, Depth d) {
  cv::setNumThreads(4);
  rqhost::World& f = Frame(d);
  // Anything but 8-bit is taken as float, so this must not be registered for 16-bit frames, whose
  // pixels are half that size. main leaves that depth out.
  const int type = d == Depth::k8 ? CV_8UC4 : CV_32FC4;
  // Wraps the shared frame's memory without copying, using its own row stride, so src must stay
  // read-only.
  cv::Mat src(kH, kW, type, f.def().data, static_cast<size_t>(f.rowbytes()));
  cv::Mat dst;
  for (auto _ : state) {
    // A zero size lets OpenCV derive the kernel from sigma: 31 taps for 8-bit and 41 for float at
    // sigma 5.
    cv::GaussianBlur(src, dst, cv::Size(0, 0), 5.0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kW} * kH *
                          static_cast<int64_t>(rqhost::PixelSize(d)));
}
#endif

// The figures side by side, with their ratios and targets.
void PrintSummary(const bench::TimesReporter& r) {
  auto Get = [&](const std::string& name) { return r.ms(name + "/real_time"); };
  std::printf("\nSummary (ms per 3840x2160 frame)\n");
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    for (const char* t : {"4", "all"}) {
      const std::string base = std::string("FastBlur/") + Name(d) + "bit/HI/";
      const double r2 = Get(base + "r2/threads:" + t), r50 = Get(base + "r50/threads:" + t);
      if (r2 > 0 && r50 > 0)
        std::printf("  %2s-bit HI, %3s threads: r2 %8.2f  r50 %8.2f  r50/r2 %.3f (target <= 1.3)\n",
                    Name(d), t, r2, r50, r50 / r2);
      // (There is no "all" run where the machine has four processors.)
      if (std::string(t) == "all" && !(r2 > 0 && r50 > 0)) continue;
      const std::string figure = std::string("HI r50 / r2, ") + t + " threads";
      bench::Target("fast blur", bench::DepthName(static_cast<int>(d)), figure.c_str(),
                    r2 > 0 && r50 > 0 ? r50 / r2 : 0.0, "<=", 1.3);
    }
    const double ours = Get(std::string("FastBlur/") + Name(d) + "bit/HI/r10/threads:4");
    const double straight =
        Get(std::string("FastBlur/") + Name(d) + "bit/HI/r10/straight/threads:4");
    if (ours > 0 && straight > 0)
      std::printf("  %2s-bit HI r10 STRAIGHT %8.2f vs PREMUL %8.2f (4 threads): ratio %.3f%s\n",
                  Name(d), straight, ours, straight / ours,
                  d == Depth::k16 ? " (target <= 1.3)" : "");
    if (d == Depth::k16)
      bench::Target("fast blur", "16-bit", "HI r10 STRAIGHT / PREMUL, 4 threads",
                    ours > 0 && straight > 0 ? straight / ours : 0.0, "<=", 1.3);
    const double cv = Get(std::string("OpenCV_GaussianBlur_sigma5/") + Name(d) + "bit/threads:4");
    if (ours > 0 && cv > 0)
      std::printf(
          "  %2s-bit HI r10 %8.2f vs OpenCV GaussianBlur sigma 5 %8.2f (4 threads): ratio %.3f "
          "(target <= 0.5)\n",
          Name(d), ours, cv, ours / cv);
    if (d != Depth::k16)
      bench::Target("fast blur", bench::DepthName(static_cast<int>(d)),
                    "HI r10 / OpenCV GaussianBlur sigma 5, 4 threads",
                    ours > 0 && cv > 0 ? ours / cv : 0.0, "<=", 0.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int all = rqhost::HostThreads();
  // Four threads, and all of them where that is more (one run of each name).
  std::vector<int> counts{4};
  if (all != 4) counts.push_back(all);
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    for (double r : {2.0, 10.0, 50.0})
      for (int t : counts) {
        if (r == 10.0 && t != 4) continue;
        const std::string name = std::string("FastBlur/") + Name(d) + "bit/HI/r" +
                                 std::to_string(static_cast<int>(r)) +
                                 "/threads:" + (t == 4 ? "4" : "all");
        benchmark::RegisterBenchmark(name.c_str(), BM_FastBlur, d, PF_Quality(PF_Quality_HI), r, t,
                                     PF_ModeFlags(PF_MF_Alpha_PREMUL))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    const std::string lo = std::string("FastBlur/") + Name(d) + "bit/LO/r10/threads:4";
    benchmark::RegisterBenchmark(lo.c_str(), BM_FastBlur, d, PF_Quality(PF_Quality_LO), 10.0, 4,
                                 PF_ModeFlags(PF_MF_Alpha_PREMUL))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // STRAIGHT weights the colour by alpha and divides it out at the end.
    const std::string straight =
        std::string("FastBlur/") + Name(d) + "bit/HI/r10/straight/threads:4";
    benchmark::RegisterBenchmark(straight.c_str(), BM_FastBlur, d, PF_Quality(PF_Quality_HI), 10.0,
                                 4, PF_ModeFlags(PF_MF_Alpha_STRAIGHT))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#ifdef RQ_HAVE_OPENCV
    if (d != Depth::k16) {
      const std::string name =
          std::string("OpenCV_GaussianBlur_sigma5/") + Name(d) + "bit/threads:4";
      benchmark::RegisterBenchmark(name.c_str(), BM_OpenCvGaussian, d)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
#endif
  }
  return bench::Main(argc, argv, PrintSummary);
}
