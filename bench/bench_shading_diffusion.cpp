// PseudoShading and Diffusion on a 3840x2160 cel-style frame at each depth, beside
// one bare fast blur of the same frame at the effect's radius:
//   PseudoShading, shade and highlight on (range 10, high quality): target <= 3x;
//   Diffusion with its defaults (four layers, radius 30 the largest, low quality)
//   beside one blur at radius 30: target <= 6x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench_support.h"

namespace {

using bench::Depth;
using bench::Host;
using bench::Rect;
using bench::World;

constexpr A_long kW = 3840, kH = 2160;
constexpr double kShadeRange = 10.0;
constexpr double kGlowRadius = 30.0;  // Diffusion's largest layer at the default amount

constexpr PF_Pixel kSky{255, 140, 200, 250};
constexpr PF_Pixel kSkin{255, 250, 220, 190};
constexpr PF_Pixel kShade{255, 200, 150, 120};
constexpr PF_Pixel kHair{255, 60, 40, 120};
constexpr PF_Pixel kLine{255, 0, 0, 0};           // the default line colour
constexpr PF_Pixel kSparkle{255, 255, 255, 255};  // the default diffusion colour

// Figures of flat skin, shade and hair on a sky, outlined and cut by 4-pixel dark
// line art, with white highlights (eyes, sparkles) that Diffusion makes glow.
World CelFrame(Depth d) {
  World f(d, kW, kH);
  rqtest::FillWorld8(f, kSky);
  for (int k = 0; k < 4; ++k) {
    const A_long x0 = 200 + k * 900, y0 = 300;
    Rect(f, x0 - 4, y0 - 4, x0 + 704, y0 + 1604, kLine);
    Rect(f, x0, y0, x0 + 700, y0 + 1600, kSkin);
    Rect(f, x0 + 450, y0 + 200, x0 + 700, y0 + 1600, kShade);
    Rect(f, x0 + 446, y0 + 200, x0 + 450, y0 + 1600, kLine);
    Rect(f, x0, y0, x0 + 700, y0 + 400, kHair);
    Rect(f, x0, y0 + 400, x0 + 700, y0 + 404, kLine);
    for (int s = 0; s < 6; ++s)
      Rect(f, x0 + 40 + s * 110, y0 + 40, x0 + 44 + s * 110, y0 + 300, kLine);
    Rect(f, x0 + 150, y0 + 600, x0 + 230, y0 + 680, kSparkle);
    Rect(f, x0 + 450, y0 + 600, x0 + 530, y0 + 680, kSparkle);
  }
  for (int s = 0; s < 200; ++s) {
    const A_long x = (s * 977) % (kW - 20), y = (s * 613) % 280;
    Rect(f, x, y, x + 6, y + 6, kSparkle);
  }
  return f;
}

std::unique_ptr<Host> MakeShading() {
  auto host = bench::Load("RQ_PseudoShading");
  host->SetFloat(16, kShadeRange);  // the highlight on as well (shade defaults: range 10)
  return host;
}
std::unique_ptr<Host> MakeDiffusion() { return bench::Load("RQ_Diffusion"); }

void BareBlurShade(benchmark::State& state) {
  const Depth d = static_cast<Depth>(state.range(0));
  World w = CelFrame(d);
  for (auto _ : state) rqhost::FastBlur(w.def(), d, kShadeRange, PF_MF_Alpha_PREMUL, PF_Quality_HI);
}
void BareBlurGlow(benchmark::State& state) {
  const Depth d = static_cast<Depth>(state.range(0));
  World w = CelFrame(d);
  for (auto _ : state) rqhost::FastBlur(w.def(), d, kGlowRadius, PF_MF_Alpha_PREMUL, PF_Quality_LO);
}
void Render(benchmark::State& state, Host& host) {
  World in = CelFrame(static_cast<Depth>(state.range(0)));
  bench::RenderLoop(state, host, in);
}
void PseudoShading(benchmark::State& s) { Render(s, *MakeShading()); }
void Diffusion(benchmark::State& s) { Render(s, *MakeDiffusion()); }

#define RQ_DEPTHS Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BareBlurShade)->RQ_DEPTHS;
BENCHMARK(PseudoShading)->RQ_DEPTHS;
BENCHMARK(BareBlurGlow)->RQ_DEPTHS;
BENCHMARK(Diffusion)->RQ_DEPTHS;

void PrintSummary() {
  std::printf("\nPseudoShading and Diffusion, %dx%d cel frame\n", kW, kH);
  std::printf(
      "  PseudoShading shade+highlight (range %.0f, HI) vs one bare blur r=%.0f HI (target <= 3)\n",
      kShadeRange, kShadeRange);
  std::printf("  Diffusion defaults vs one bare blur r=%.0f LO (target <= 6)\n", kGlowRadius);
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in = CelFrame(d), scratch = CelFrame(d), out(d, kW, kH);
    auto shading = MakeShading();
    auto diffusion = MakeDiffusion();
    const double blur_shade = bench::SecondsPerFrame(
        [&] { rqhost::FastBlur(scratch.def(), d, kShadeRange, PF_MF_Alpha_PREMUL, PF_Quality_HI); },
        3);
    const double t_shade =
        bench::SecondsPerFrame([&] { shading->Render(in, out, rqhost::RenderPath::kSmart); }, 3);
    const double blur_glow = bench::SecondsPerFrame(
        [&] { rqhost::FastBlur(scratch.def(), d, kGlowRadius, PF_MF_Alpha_PREMUL, PF_Quality_LO); },
        3);
    const double t_glow =
        bench::SecondsPerFrame([&] { diffusion->Render(in, out, rqhost::RenderPath::kSmart); }, 3);
    // A yardstick for what the effect adds: the host calls of a form that blurs each
    // mask as a whole frame (the copy into the output, a frame-sized work world, two
    // blurs of it).  The effect itself blurs its masks as bands of a shorter world,
    // both in one blur when the two ranges are equal, as here.
    const PF_Rect all{0, 0, kW, kH};
    const double host_part = bench::SecondsPerFrame(
        [&] {
          rqhost::CopyRect(in.def(), out.def(), all, all, rqhost::PixelSize(d));
          World mask(d, kW, kH);
          rqhost::FastBlur(mask.def(), d, kShadeRange, PF_MF_Alpha_PREMUL, PF_Quality_HI);
          rqhost::FastBlur(mask.def(), d, kShadeRange, PF_MF_Alpha_PREMUL, PF_Quality_HI);
        },
        3);
    std::printf(
        "  %2d-bit: blur %7.1f ms  PseudoShading %7.1f ms  ratio %5.2f (copy + 2 frame blurs %5.2f)"
        " | blur %7.1f ms  Diffusion %7.1f ms  ratio %5.2f\n",
        int(d), blur_shade * 1e3, t_shade * 1e3, t_shade / blur_shade, host_part / blur_shade,
        blur_glow * 1e3, t_glow * 1e3, t_glow / blur_glow);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The summary table runs unless a filter picks single benchmarks.
  bool filtered = false;
  for (int i = 1; i < argc; ++i)
    filtered = filtered || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!filtered) PrintSummary();
  benchmark::Shutdown();
  return 0;
}
