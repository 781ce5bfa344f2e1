// Gradation on 3840x2160 cel-style frames at each depth.
//   plain:     two active plain channels beside one bare fast blur of the same
//              frame at the effect's radius (target ratio <= 4);
//   segmented: one channel on a frame of 500 separate regions beside the plain
//              pass of the same channel on the same frame (target ratio <= 10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"

namespace {

using bench::Depth;
using bench::Rect;
using bench::World;
using rqtest::TestHost;

constexpr A_long kW = 3840, kH = 2160;
constexpr double kRange = 10.0;
constexpr double kRadius = kRange * 1.2;  // the effect's blur radius for that range

constexpr PF_Pixel kSky{255, 140, 200, 250};
constexpr PF_Pixel kSkin{255, 250, 220, 190};
constexpr PF_Pixel kShade{255, 200, 150, 120};
constexpr PF_Pixel kHair{255, 60, 40, 120};
constexpr PF_Pixel kHairLight{255, 120, 90, 200};
constexpr PF_Pixel kLine{255, 20, 20, 20};

// Figures: sky, a few large skin bodies with shade bands and hair with light
// streaks, outlined by dark line art.
World CelFrame(Depth d) {
  World f(d, kW, kH);
  rqtest::FillWorld8(f, kSky);
  for (int k = 0; k < 4; ++k) {
    const A_long x0 = 200 + k * 900, y0 = 300;
    Rect(f, x0 - 4, y0 - 4, x0 + 704, y0 + 1604, kLine);
    Rect(f, x0, y0, x0 + 700, y0 + 1600, kSkin);
    Rect(f, x0 + 450, y0 + 200, x0 + 700, y0 + 1600, kShade);
    Rect(f, x0, y0, x0 + 700, y0 + 400, kHair);
    for (int s = 0; s < 6; ++s)
      Rect(f, x0 + 40 + s * 110, y0 + 40, x0 + 80 + s * 110, y0 + 300, kHairLight);
  }
  return f;
}

// 25 x 20 cells, each a skin area with a shade band, fenced by line art: 500
// separate regions of one blur channel.
World CellFrame(Depth d) {
  World f(d, kW, kH);
  rqtest::FillWorld8(f, kLine);
  const A_long cw = kW / 25, ch = kH / 20;
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 25; ++i) {
      const A_long x0 = i * cw + 3, y0 = j * ch + 3, x1 = (i + 1) * cw - 3, y1 = (j + 1) * ch - 3;
      Rect(f, x0, y0, x1, y1, kSkin);
      Rect(f, x0, y0 + (y1 - y0) / 2, x1, y1, kShade);
    }
  return f;
}

// A 1920x1080 sprite sheet: 5557 small sprites on a transparent sheet, each a
// skin blob with a shade band (one region of one blur channel, as both colours
// are in it), laid out in cells of 19 x 19 pixels with a few cells left empty.
constexpr A_long kSheetW = 1920, kSheetH = 1080;
constexpr int kSprites = 5557;
World SpriteSheet(Depth d) {
  World f(d, kSheetW, kSheetH);
  rqtest::FillWorld8(f, PF_Pixel{0, 0, 0, 0});
  rqtest::Rng rng(5557);
  constexpr A_long kCell = 19, kCols = kSheetW / kCell, kRows = kSheetH / kCell;  // 101 x 56
  int placed = 0;
  for (A_long j = 0; j < kRows; ++j)
    for (A_long i = 0; i < kCols; ++i) {
      const int cell = static_cast<int>(j * kCols + i), left = kCols * kRows - cell;
      if (placed == kSprites || rng.below(static_cast<uint32_t>(left)) >= uint32_t(kSprites - placed))
        continue;
      ++placed;
      const A_long x0 = i * kCell + 1 + A_long(rng.below(4)), y0 = j * kCell + 1 + A_long(rng.below(4));
      const A_long x1 = (i + 1) * kCell - 1 - A_long(rng.below(4));
      const A_long y1 = (j + 1) * kCell - 1 - A_long(rng.below(4));
      Rect(f, x0, y0, x1, y1, kSkin);
      Rect(f, x0, (y0 + y1) / 2, x1, y1, kShade);
    }
  return f;
}

// Range 255 at High quality in channel 0 (skin and shade), segmented or not.
std::unique_ptr<TestHost> MakeSheetHost(bool segmented) {
  auto host = std::make_unique<TestHost>(std::string(RQ_PLUGIN_DIR) + "/RQ_Gradation.so");
  host->Setup();
  host->SetColor(2, kSkin);
  host->SetColor(6, kShade);
  for (int i = 0; i < 16; ++i) host->SetInt(3 + 4 * i, i < 2 ? 1 : 8);
  host->SetInt(66, 2);
  host->SetFloat(67, 255.0);
  host->SetFloat(72, 0.0);
  host->SetInt(68, segmented ? 1 : 0);
  return host;
}

// Defaults changed to: targets 0, 1 (skin, shade) in channel 0; targets 2, 3 (hair,
// light) in channel 1 when `two`; every other target in channel 7, which is off.
std::unique_ptr<TestHost> MakeHost(bool two, bool segmented) {
  auto host = std::make_unique<TestHost>(std::string(RQ_PLUGIN_DIR) + "/RQ_Gradation.so");
  host->Setup();
  const PF_Pixel colors[4] = {kSkin, kShade, kHair, kHairLight};
  for (int i = 0; i < 16; ++i) {
    if (i < 4) host->SetColor(2 + 4 * i, colors[i]);
    host->SetInt(3 + 4 * i, i < 2 ? 1 : (i < 4 && two) ? 2 : 8);
  }
  host->SetFloat(67, kRange);
  host->SetFloat(72, two ? kRange : 0.0);
  host->SetInt(68, segmented ? 1 : 0);
  return host;
}

void BareBlur(benchmark::State& state) {
  const Depth d = static_cast<Depth>(state.range(0));
  World w = CelFrame(d);
  for (auto _ : state) rqhost::FastBlur(w.def(), d, kRadius, PF_MF_Alpha_STRAIGHT, PF_Quality_LO);
}

void Render(benchmark::State& state, bool two, bool segmented, bool cells) {
  const Depth d = static_cast<Depth>(state.range(0));
  auto host = MakeHost(two, segmented);
  World in = cells ? CellFrame(d) : CelFrame(d);
  World out(d, kW, kH);
  for (auto _ : state) {
    host->ClearLog();
    host->Render(in, out, rqhost::RenderPath::kSmart);
  }
  state.counters["blurs"] = static_cast<double>(host->blur_calls().size());
}
void TwoPlainChannels(benchmark::State& s) { Render(s, true, false, false); }
void CellsPlain(benchmark::State& s) { Render(s, false, false, true); }
void CellsSegmented(benchmark::State& s) { Render(s, false, true, true); }

#define RQ_DEPTHS Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BareBlur)->RQ_DEPTHS;
BENCHMARK(TwoPlainChannels)->RQ_DEPTHS;
BENCHMARK(CellsPlain)->RQ_DEPTHS;
BENCHMARK(CellsSegmented)->RQ_DEPTHS;

// Best of a few frames: the shortest time is the least disturbed by other load.
void PrintSummary() {
  std::printf("\nGradation, %dx%d, range %.0f (radius %.1f), Low quality\n", kW, kH, kRange,
              kRadius);
  std::printf(
      "  two plain channels vs one bare fast blur (target <= 4); 500-region segmented vs plain "
      "(target <= 10)\n");
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World cel = CelFrame(d), cells = CellFrame(d), blurred = CelFrame(d), out(d, kW, kH);
    auto two = MakeHost(true, false), plain = MakeHost(false, false), seg = MakeHost(false, true);
    const double bare = bench::BestSecondsPerFrame(
        [&] { rqhost::FastBlur(blurred.def(), d, kRadius, PF_MF_Alpha_STRAIGHT, PF_Quality_LO); },
        3);
    const double t_two =
        bench::BestSecondsPerFrame([&] { two->Render(cel, out, rqhost::RenderPath::kSmart); }, 3);
    const double t_plain = bench::BestSecondsPerFrame(
        [&] { plain->Render(cells, out, rqhost::RenderPath::kSmart); }, 3);
    seg->ClearLog();
    const double t_seg =
        bench::BestSecondsPerFrame([&] { seg->Render(cells, out, rqhost::RenderPath::kSmart); }, 2);
    std::printf(
        "  %2d-bit: bare blur %7.1f ms  two plain %7.1f ms  ratio %5.2f | cells plain %7.1f ms"
        "  segmented %7.1f ms (%zu blurs/frame)  ratio %5.2f\n",
        int(d), bare * 1e3, t_two * 1e3, t_two / bare, t_plain * 1e3, t_seg * 1e3,
        seg->blur_calls().size() / 3, t_seg / t_plain);
    std::fflush(stdout);
    const int bits = static_cast<int>(d);
    bench::Target("Gradation", bench::DepthName(bits), "two plain channels / one blur",
                  bench::Ratio(t_two, bare), "<=", 4.0);
    bench::Target("Gradation", bench::DepthName(bits), "500 regions segmented / plain",
                  bench::Ratio(t_seg, t_plain), "<=", 10.0);
  }
  std::printf(
      "\nGradation, %dx%d sprite sheet of %d regions, range 255 (radius 306), High quality\n",
      kSheetW, kSheetH, kSprites);
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World sheet = SpriteSheet(d), out(d, kSheetW, kSheetH);
    auto plain = MakeSheetHost(false), seg = MakeSheetHost(true);
    const double t_plain = bench::BestSecondsPerFrame(
        [&] { plain->Render(sheet, out, rqhost::RenderPath::kSmart); }, 3);
    seg->ClearLog();
    const double t_seg =
        bench::BestSecondsPerFrame([&] { seg->Render(sheet, out, rqhost::RenderPath::kSmart); }, 1);
    std::printf("  %2d-bit: plain %8.1f ms  segmented %8.1f ms (%zu blurs/frame)  ratio %6.2f\n",
                int(d), t_plain * 1e3, t_seg * 1e3, seg->blur_calls().size() / 2,
                t_seg / t_plain);
    std::fflush(stdout);
    bench::Target("Gradation", bench::DepthName(static_cast<int>(d)),
                  "sprite sheet segmented / plain", bench::Ratio(t_seg, t_plain), "<=", 10.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::TimesReporter&) { PrintSummary(); });
}
