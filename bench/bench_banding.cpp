// BandingReducer with its defaults on a 1920 x 1080 banded gradient: the time of
// each of the four passes (through the band runner, as the render runs them), of
// the whole frame through our host's smart path, and of a plain frame copy.
// Prints the figures and the ratio of the frame to the copy, then the frame at
// every depth side by side with the old form of the kernels (banding_old_form.h,
// run directly, without the host: the ratio is if anything too low), target: at
// least 4x faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The AVX2 path's figure beside the host's (AVX-512) frame.
#define RQ_BANDING_LANES_HOOK 1
#include "../RQ_Effects/RQ_BandingReducer/banding_reducer_kernel.h"
#include "banding_old_form.h"
#include "bench_support.h"

namespace {

using namespace banding_reducer;
using bench::Depth;
using bench::World;

constexpr A_long kW = 1920, kH = 1080;
// The heading printed in main spells these four values out as text, so change both together. Each
// ParamCore keeps a pointer to this object, which is why it lives at namespace scope.
const ParamInfo kDefaults{2.5, 0, 5, 10.0};

// A slow diagonal gradient quantised to 8 bits: bands one level apart.
World BandedFrame() {
  World w(Depth::k8, kW, kH);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      // t runs from 0 at the top left to 2458.5 / 2460 = 0.9994 at the last pixel. Red therefore
      // goes from 40 to 99 after truncation, and along a row it steps about once every 2460 / 60 =
      // 41 columns.
      const double t = (x + 0.5 * y) / (kW + 0.5 * kH);
      w.at<PF_Pixel>(x, y) =
          PF_Pixel{255, A_u_char(40 + 60 * t), A_u_char(90 + 40 * t), A_u_char(160 - 50 * t)};
    }
  return w;
}

// The buffers of one frame, as the 8-bit render lays them out.
struct Passes {
  World in = BandedFrame();
  World out = World(Depth::k8, kW, kH);
  // Rows here are packed, 4 * 1920 = 7680 bytes each, while the worlds go by their own rowbytes.
  // The arrays start uninitialised; the constructor's passes fill both.
  std::unique_ptr<A_u_char[]> t1{new A_u_char[size_t(kW) * kH * 4]};
  std::unique_ptr<A_u_char[]> t2{new A_u_char[size_t(kW) * kH * 4]};
  // Strides are in bytes. The mask is t1 whatever the source and destination are, so the reducer
  // finds the edge map there without being handed it.
  ParamCore<Traits8> core(const A_u_char* src, int64_t ss, A_u_char* dst, int64_t ds) {
    ParamCore<Traits8> c;
    c.info = &kDefaults;
    // With the default expansion of 0 the reach is 1.
    c.width = kW, c.height = kH, c.reach = kDefaults.expansion + 1;
    c.src = src, c.srcStride = ss, c.dst = dst, c.dstStride = ds;
    c.mask = t1.get(), c.maskStride = int64_t{4} * kW;
    return c;
  }
  const A_u_char* input() { return static_cast<const A_u_char*>(in.def().data); }
  A_u_char* output() { return static_cast<A_u_char*>(out.def().data); }
  Passes() {
    // Fill T1 with the closed edge map once, so the reducer pass sees real data.
    const int64_t p = int64_t{4} * kW;
    // The order matters, as each pass reads what the one before wrote: input to t1, t1 to t2, t2
    // back to t1. Afterwards t1 holds the closed map and t2 still holds the output of maximize,
    // which the timed minimize reads.
    rq::MultiCore_Function(&sobel<Traits8>, core(input(), in.rowbytes(), t1.get(), p));
    rq::MultiCore_Function(&maximize<Traits8>, core(t1.get(), p, t2.get(), p));
    rq::MultiCore_Function(&minimize<Traits8>, core(t2.get(), p, t1.get(), p));
  }
};

enum class Pass { kSobel, kMaximize, kMinimize, kReducer };

void BandingPass(benchmark::State& state, Pass which) {
  Passes b;
  const int64_t p = int64_t{4} * kW;
  // The timed edge passes write here instead of into t1 or t2, so their inputs stay unchanged and
  // every iteration does the same work.
  std::unique_ptr<A_u_char[]> scratch(new A_u_char[size_t(kW) * kH * 4]);
  for (auto _ : state) {
    switch (which) {
      case Pass::kSobel:
        rq::MultiCore_Function(&sobel<Traits8>,
                               b.core(b.input(), b.in.rowbytes(), scratch.get(), p));
        break;
      case Pass::kMaximize:
        rq::MultiCore_Function(&maximize<Traits8>, b.core(b.t1.get(), p, scratch.get(), p));
        break;
      case Pass::kMinimize:
        rq::MultiCore_Function(&minimize<Traits8>, b.core(b.t2.get(), p, scratch.get(), p));
        break;
      case Pass::kReducer:
        rq::MultiCore_Function(&reducer<Traits8>,
                               b.core(b.input(), b.in.rowbytes(), b.output(), b.out.rowbytes()));
        break;
    }
    // Makes the compiler treat the written pixels as observed, so the stores are not optimised
    // away.
    benchmark::ClobberMemory();
  }
}
// The passes run on several threads, so wall time is the figure that counts. UseRealTime also
// appends "/real_time" to the benchmark's name, which main relies on for its lookups.
BENCHMARK_CAPTURE(BandingPass, sobel, Pass::kSobel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BandingPass, maximize, Pass::kMaximize)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BandingPass, minimize, Pass::kMinimize)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BandingPass, reducer, Pass::kReducer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The banded frame at a depth: 16-bit levels x 128, float levels / 255.
World BandedFrameAt(Depth d) {
  World banded = BandedFrame();
  World in(d, kW, kH);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      const PF_Pixel p = banded.at<PF_Pixel>(x, y);
      if (d == Depth::k8)
        in.at<PF_Pixel>(x, y) = p;
      else if (d == Depth::k16)
        in.at<PF_Pixel16>(x, y) = PF_Pixel16{A_u_short(p.alpha * 128), A_u_short(p.red * 128),
                                             A_u_short(p.green * 128), A_u_short(p.blue * 128)};
      else
        in.at<PF_PixelFloat>(x, y) =
            PF_PixelFloat{p.alpha / 255.f, p.red / 255.f, p.green / 255.f, p.blue / 255.f};
    }
  return in;
}

void BandingFrame(benchmark::State& state, Depth d) {
  auto host = bench::Load("RQ_BandingReducer");
  World in = BandedFrameAt(d);
  bench::RenderLoop(state, *host, in);
}
BENCHMARK_CAPTURE(BandingFrame, 8bit, Depth::k8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BandingFrame, 16bit, Depth::k16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BandingFrame, float, Depth::k32)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame of the old form, as its render ran it: the copy of the input, T1 and
// T2 made, the four passes.
template <class T>
void OldFrame(const World& in, World& out) {
  using C = typename T::Channel;
  const int64_t stride = in.rowbytes() / A_long(sizeof(C));
  std::memcpy(out.def().data, in.def().data, size_t(in.rowbytes()) * kH);
  banding_old::Planes<T> planes(rq::Area{kW, kH});
  banding_old::ParamCore<T> core;
  core.info = &kDefaults;
  core.width = kW, core.height = kH, core.reach = kDefaults.expansion + 1;
  const int64_t packed = int64_t{4} * kW;
  auto pass = [&](int (*kernel)(banding_old::ParamCore<T>), const C* from, int64_t fs, C* to,
                  int64_t ts) {
    banding_old::ParamCore<T> p = core;
    p.src = from, p.srcStride = fs, p.dst = to, p.dstStride = ts;
    rq::MultiCore_Function(kernel, p);
  };
  const C* input = static_cast<const C*>(in.def().data);
  C* output = static_cast<C*>(out.def().data);
  pass(&banding_old::sobel<T>, input, stride, planes.t1.get(), packed);
  pass(&banding_old::maximize<T>, planes.t1.get(), packed, planes.t2.get(), packed);
  pass(&banding_old::minimize<T>, planes.t2.get(), packed, planes.t1.get(), packed);
  core.mask = planes.t1.get(), core.maskStride = packed;
  pass(&banding_old::reducer<T>, input, stride, output, stride);
}

// A frame of the new kernels run the same way (no host), on a chosen path of
// the row kernels: the figure for processors without AVX-512.
template <class T>
void DirectFrame(const World& in, World& out, Lanes lanes) {
  using C = typename T::Channel;
  RequestedLanes() = static_cast<int>(lanes);
  const int64_t stride = in.rowbytes() / A_long(sizeof(C));
  std::memcpy(out.def().data, in.def().data, size_t(in.rowbytes()) * kH);
  Planes<T> planes(rq::Area{kW, kH});
  ParamCore<T> core;
  core.info = &kDefaults;
  core.width = kW, core.height = kH, core.reach = kDefaults.expansion + 1;
  const int64_t packed = int64_t{4} * kW;
  auto pass = [&](int (*kernel)(ParamCore<T>), const C* from, int64_t fs, C* to, int64_t ts) {
    ParamCore<T> p = core;
    p.src = from, p.srcStride = fs, p.dst = to, p.dstStride = ts;
    rq::MultiCore_Function(kernel, p);
  };
  const C* input = static_cast<const C*>(in.def().data);
  C* output = static_cast<C*>(out.def().data);
  pass(&sobel<T>, input, stride, planes.t1.get(), packed);
  pass(&maximize<T>, planes.t1.get(), packed, planes.t2.get(), packed);
  pass(&minimize<T>, planes.t2.get(), packed, planes.t1.get(), packed);
  core.mask = planes.t1.get(), core.maskStride = packed;
  pass(&reducer<T>, input, stride, output, stride);
  RequestedLanes() = -1;
}

// The yardstick: the host's copy of the whole 8-bit frame.
void FrameCopy(benchmark::State& state) { bench::CopyLoop(state, BandedFrame()); }
BENCHMARK(FrameCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame through the host beside the old form's, alternately, 15 of each
// after one untimed; medians.  Where the processor has AVX-512 (the path the
// host's frame takes), the new kernels on the AVX2 path are timed in the same
// rounds too.
void SideBySide() {
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1;
  const char* lanes = BestLanes() == Lanes::kAvx512 ? "AVX-512" : BestLanes() == Lanes::kAvx2 ? "AVX2" : "baseline";
  std::printf(
      "\nBandingReducer defaults, 1920x1080, 4 bands: frame vs the old form, alternately, medians "
      "of 15 (target: old / new >= 4 at every depth); row kernels on %s; load average %.2f\n",
      lanes, load[0]);
  auto host = bench::Load("RQ_BandingReducer");
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in = BandedFrameAt(d);
    World out(d, kW, kH);
    auto now = [&] { (void)host->Render(in, out, bench::RenderPath::kSmart); };
    auto old = [&] {
      if (d == Depth::k8)
        OldFrame<banding_old::Traits8>(in, out);
      else if (d == Depth::k16)
        OldFrame<banding_old::Traits16>(in, out);
      else
        OldFrame<banding_old::Traits32>(in, out);
    };
    const bool wide = Usable(Lanes::kAvx512) && Usable(Lanes::kAvx2);
    auto narrow = [&] {
      if (d == Depth::k8)
        DirectFrame<Traits8>(in, out, Lanes::kAvx2);
      else if (d == Depth::k16)
        DirectFrame<Traits16>(in, out, Lanes::kAvx2);
      else
        DirectFrame<Traits32>(in, out, Lanes::kAvx2);
    };
    now(), old();
    if (wide) narrow();
    std::vector<double> tn, to, ta;
    auto timed = [](auto& f) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int i = 0; i < 15; ++i) {
      tn.push_back(timed(now)), to.push_back(timed(old));
      if (wide) ta.push_back(timed(narrow));
    }
    std::sort(tn.begin(), tn.end());
    std::sort(to.begin(), to.end());
    std::sort(ta.begin(), ta.end());
    const double n = tn[tn.size() / 2], o = to[to.size() / 2];
    const char* name = d == Depth::k8 ? "8-bit" : d == Depth::k16 ? "16-bit" : "float";
    std::printf("  %-7s frame %8.2f ms  old form %8.2f ms  old / new %5.2fx (target >= 4x)%s\n",
                name, n, o, o / n, o / n >= 4.0 ? "  met" : "  MISSED");
    if (wide) {
      const double a = ta[ta.size() / 2];
      std::printf("  %-7s AVX2 path, kernels directly %8.2f ms  old / new %5.2fx (target >= 4x)%s\n",
                  name, a, o / a, o / a >= 4.0 ? "  met" : "  MISSED");
    }
  }
  if (getloadavg(load, 1) != 1) load[0] = -1;
  std::printf("  load average at the end %.2f\n", load[0]);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::TimesReporter& rep) {
    std::printf(
        "\nBandingReducer 1920x1080 banded gradient, defaults (threshold 2.5%%, expansion 0, "
        "radius 5, strength 10%%), 8-bit\n");
    for (const char* pass : {"sobel", "maximize", "minimize", "reducer"})
      std::printf("  pass %-9s %8.2f ms\n", pass,
                  rep.ms(std::string("BandingPass/") + pass + "/real_time"));
    const double frame = rep.ms("BandingFrame/8bit/real_time");
    const double copy = rep.ms("FrameCopy/real_time");
    std::printf("  frame 8-bit     %8.2f ms\n", frame);
    std::printf("  frame 16-bit    %8.2f ms\n", rep.ms("BandingFrame/16bit/real_time"));
    std::printf("  frame float     %8.2f ms\n", rep.ms("BandingFrame/float/real_time"));
    std::printf("  plain copy      %8.2f ms\n", copy);
    if (copy > 0) std::printf("  frame / copy = %.1f\n", frame / copy);
    SideBySide();
  });
}
