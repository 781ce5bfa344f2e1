// Smoothing: tables and ramp arithmetic checked on the render template itself,
// single centres on tiny fixtures, and whole frames through our host.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "smoothing_kernel.h"
#include "test_support.h"

namespace {

using namespace rqtest;
using smoothing::ParamInfo;
using smoothing::Traits16;
using smoothing::Traits32;
using smoothing::Traits8;

constexpr ParamInfo kDefaults{97, 20, 20, 97, 20, 20};
// Weight 0 and Power 0 in both groups: identity tone tables and P = 1.
constexpr ParamInfo kLinear{97, 0, 0, 97, 0, 0};

constexpr PF_Pixel kClear{0, 0, 0, 0};
constexpr PF_Pixel kWhite{255, 255, 255, 255};
constexpr PF_Pixel kBlack{255, 0, 0, 0};

// A world drawn from a character map, one string per row.
World Draw(Depth d, const std::vector<std::string>& rows, const std::map<char, PF_Pixel>& ink) {
  World w(d, static_cast<A_long>(rows[0].size()), static_cast<A_long>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x)
      SetPixel8(w, static_cast<A_long>(x), static_cast<A_long>(y), ink.at(rows[y][x]));
  return w;
}

PF_Pixel P8(const World& w, A_long x, A_long y) { return w.at<PF_Pixel>(x, y); }

bool Same(PF_Pixel a, PF_Pixel b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Every pixel equal except the listed ones (8-bit).
void ExpectOnlyChanged(const World& in, const World& out,
                       const std::map<std::pair<int, int>, PF_Pixel>& changed) {
  for (A_long y = 0; y < in.height(); ++y)
    for (A_long x = 0; x < in.width(); ++x) {
      auto it = changed.find({x, y});
      const PF_Pixel want = it != changed.end() ? it->second : P8(in, x, y);
      const PF_Pixel got = P8(out, x, y);
      EXPECT_TRUE(Same(got, want))
          << "(" << x << "," << y << ") got " << int(got.alpha) << "," << int(got.red) << ","
          << int(got.green) << "," << int(got.blue) << " want " << int(want.alpha) << ","
          << int(want.red) << "," << int(want.green) << "," << int(want.blue);
    }
}

void SetParams(Host& host, const ParamInfo& p) {
  host.SetFloat(2, p.alphaThreshold);
  host.SetFloat(3, p.alphaPower);
  host.SetFloat(4, p.alphaWeight);
  host.SetFloat(7, p.colorThreshold);
  host.SetFloat(8, p.colorPower);
  host.SetFloat(9, p.colorWeight);
}

World Render(const World& in, const ParamInfo& p, RenderPath path = RenderPath::kSmart) {
  auto host = LoadEffect("RQ_Smoothing");
  SetParams(*host, p);
  World src = in.Clone();
  World out(in.depth(), in.width(), in.height());
  EXPECT_EQ(RenderChecked(*host, src, out, path), PF_Err_NONE);
  return out;
}

// Runs the passes of one centre on a copy of the input, straight on the template.
template <class T>
World RunCentre(const World& in, const ParamInfo& p, A_long x, A_long y) {
  using Pixel = typename T::Pixel;
  World out = in.Clone();
  const smoothing::Settings<T> s(p);
  smoothing::Smoother<T> sm(rq::WorldView<Pixel>(in.def()), rq::WorldView<Pixel>(out.def()),
                            in.width(), in.height(), s);
  sm.Centre(x, y);
  return out;
}

// ---------------------------------------------------------------------------
// Parameters

// ---------------------------------------------------------------------------
// Tables, limits and ramp arithmetic

TEST(SmoothingTables, SineAndToneTables) {
  const auto& sine = smoothing::ToneSin<Traits8>();
  EXPECT_EQ(sine[0], 0);
  EXPECT_EQ(sine[512], 723);
  EXPECT_EQ(sine[1023], 1022);
  EXPECT_EQ(&sine, &smoothing::ToneSin<Traits8>());  // built once, kept
  EXPECT_EQ(sine, smoothing::ToneSin<Traits32>());

  const smoothing::Settings<Traits8> d(kDefaults);
  EXPECT_DOUBLE_EQ(d.pA, 1.04);
  EXPECT_EQ(d.toneAlpha[0], 0);
  EXPECT_EQ(d.toneAlpha[100], 115);
  EXPECT_EQ(d.toneAlpha[512], 576);
  EXPECT_LT(d.toneAlpha[974], 1023);
  EXPECT_EQ(d.toneAlpha[975], 1023);
  EXPECT_EQ(d.toneAlpha[1023], 1023);
  EXPECT_EQ(d.toneAlpha, d.toneColor);

  const smoothing::Settings<Traits16> lin({97, 0, 0, 97, 0, 100});
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(lin.toneAlpha[i], i);
    ASSERT_EQ(lin.toneColor[i], sine[i]);
  }
}

TEST(SmoothingTables, LimitsPerDepth) {
  struct Case {
    double threshold;
    int32_t a8, c8, a16, c16;
    double a32, c32;
  };
  const Case cases[] = {{97, 53, 504, 983, 2949, 0.0009, 0.0081},
                        {100, 0, 0, 0, 0, 0, 0},
                        {0, 65025, 585225, 32768, 98304, 1, 9}};
  for (const Case& c : cases) {
    const ParamInfo p{c.threshold, 20, 20, c.threshold, 20, 20};
    EXPECT_EQ(smoothing::Settings<Traits8>(p).alphaLimit, c.a8) << c.threshold;
    EXPECT_EQ(smoothing::Settings<Traits8>(p).colorLimit, c.c8) << c.threshold;
    EXPECT_EQ(smoothing::Settings<Traits16>(p).alphaLimit, c.a16) << c.threshold;
    EXPECT_EQ(smoothing::Settings<Traits16>(p).colorLimit, c.c16) << c.threshold;
    EXPECT_NEAR(smoothing::Settings<Traits32>(p).alphaLimit, c.a32, 1e-12) << c.threshold;
    EXPECT_NEAR(smoothing::Settings<Traits32>(p).colorLimit, c.c32, 1e-12) << c.threshold;
  }
}

// The positions a ramp writes and the tone index each gets.
std::vector<std::pair<int, int>> RampIndices(int pos, int extent, int before, int after, double P,
                                             bool far_differs) {
  const smoothing::RampPlan r =
      smoothing::PlanRamp(pos, extent, before, after, P, 0.1, far_differs);
  std::vector<std::pair<int, int>> out;
  int k = r.k0;
  for (int i = pos - r.before; i <= r.last; ++i) {
    out.push_back({i, k});
    k += i < pos ? r.stepBefore : r.stepAfter;
  }
  return out;
}

// The plans a render looks up for short runs are the plans worked out anew, on
// both sides of the table's edge, at the powers of both ends of the slider and
// both spreads, clipped or not.
TEST(SmoothingRamps, LookedUpPlansAreWorkedOutPlans) {
  for (double P : {1.0, 1.04, 1.2})
    for (double spread : {0.1, 0.2}) {
      smoothing::RampShapes shapes;
      shapes.Fill(P, spread);
      for (int before = -1; before <= 40; ++before)
        for (int after = -1; after <= 40; ++after)
          for (bool far_differs : {false, true})
            for (int32_t extent : {12, 2000}) {
              const smoothing::RampPlan want =
                  smoothing::PlanRamp(10, extent, before, after, P, spread, far_differs);
              const smoothing::RampPlan got = shapes.Plan(10, extent, before, after, far_differs);
              ASSERT_TRUE(got.before == want.before && got.last == want.last &&
                          got.k0 == want.k0 && got.stepBefore == want.stepBefore &&
                          got.stepAfter == want.stepAfter && got.descending == want.descending)
                  << P << " " << spread << " " << before << " " << after << " " << far_differs;
            }
    }
}

TEST(SmoothingRamps, WorkedIndexSequences) {
  using V = std::vector<std::pair<int, int>>;
  EXPECT_EQ(RampIndices(10, 40, 1, 1, 1.0, true), (V{{9, 974}, {10, 516}, {11, 58}}));
  EXPECT_EQ(RampIndices(10, 40, 1, 1, 1.0, false), (V{{9, 48}, {10, 506}, {11, 964}}));
  EXPECT_EQ(RampIndices(10, 40, 3, 5, 1.04, true),
            (V{{8, 1003}, {9, 815}, {10, 627}, {11, 439}, {12, 251}, {13, 63}}));
  EXPECT_EQ(RampIndices(10, 40, 2, 0, 1.0, true), (V{{9, 931}, {10, 108}}));
  // The far end stops at the frame's last column; a run of -1 counts as 0.
  EXPECT_EQ(RampIndices(10, 12, 1, 5, 1.0, true).back().first, 11);
  EXPECT_EQ(RampIndices(10, 40, -1, 1, 1.0, true).front().first, 10);
}

TEST(SmoothingRamps, BlendsOfTheWorkedRamp) {
  // L 255, R 0: a differing R blends from R to L, a similar one from L to R.
  EXPECT_EQ(Traits8::Blend(974, 0, 255), 242);
  EXPECT_EQ(Traits8::Blend(516, 0, 255), 128);
  EXPECT_EQ(Traits8::Blend(58, 0, 255), 14);
  EXPECT_EQ(Traits8::Blend(48, 255, 0), 243);
  EXPECT_EQ(Traits8::Blend(506, 255, 0), 128);
  EXPECT_EQ(Traits8::Blend(964, 255, 0), 14);
  EXPECT_EQ(Traits16::Blend(974, 0, 32768), 31168);
  EXPECT_EQ(Traits32::Blend(974, 0.0f, 1.0f), 0.951171875f);
}

// ---------------------------------------------------------------------------
// Whole frames through the host

// The worked ramp at its centre (3,2): left run 1, right run 1, R differing,
// identity tone table.  The centre is an exposed tip: the centre and the pixel
// right of it take its colour; the one left of it keeps its own.
TEST(SmoothingFrame, AlphaRampOfAnExposedTip) {
  const PF_Pixel x{255, 200, 100, 50}, o{0, 204, 104, 54};
  const std::vector<std::string> map = {"ooooooo",  //
                                        "XXooooo",  //
                                        "XXXXooo",  //
                                        "XXXXXoo",  //
                                        "XXXXooo"};
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in = Draw(d, map, {{'X', x}, {'o', o}});
    World out = Render(in, kLinear);
    // The rows below the step keep their pixels; row 2 carries the ramp.
    for (A_long y = 2; y < 5; ++y)
      for (A_long i = 0; i < 7; ++i) {
        if (y == 2 && i >= 2 && i <= 4) continue;
        EXPECT_EQ(std::memcmp(out.row_bytes(y) + i * rqhost::PixelSize(d),
                              in.row_bytes(y) + i * rqhost::PixelSize(d), rqhost::PixelSize(d)),
                  0)
            << DepthName(d) << " (" << i << "," << y << ")";
      }
    if (d == Depth::k8) {
      EXPECT_TRUE(Same(P8(out, 2, 2), PF_Pixel{242, 200, 100, 50}));
      EXPECT_TRUE(Same(P8(out, 3, 2), PF_Pixel{128, 200, 100, 50}));
      EXPECT_TRUE(Same(P8(out, 4, 2), PF_Pixel{14, 200, 100, 50}));
    } else if (d == Depth::k16) {
      EXPECT_EQ(out.at<PF_Pixel16>(2, 2).alpha, 31168);
      EXPECT_EQ(out.at<PF_Pixel16>(3, 2).alpha, 16512);
      EXPECT_EQ(out.at<PF_Pixel16>(4, 2).alpha, 1856);
      EXPECT_EQ(out.at<PF_Pixel16>(4, 2).red, in.at<PF_Pixel16>(0, 2).red);
    } else {
      EXPECT_EQ(out.at<PF_PixelFloat>(2, 2).alpha, 974 / 1024.0f);
      EXPECT_EQ(out.at<PF_PixelFloat>(3, 2).alpha, 516 / 1024.0f);
      EXPECT_EQ(out.at<PF_PixelFloat>(4, 2).alpha, 58 / 1024.0f);
      EXPECT_EQ(out.at<PF_PixelFloat>(4, 2).blue, 50 / 255.0f);
    }
  }
}

// A line one pixel thick ending at (3,2): the left scan runs to the border
// (run 4), the open right end is not scanned, and the end fades over three
// pixels with the indices 974, 516, 58 (identity tone table, P = 1).
TEST(SmoothingFrame, ThinLineEndFadesOut) {
  const PF_Pixel x{255, 40, 50, 60}, o{0, 40, 50, 60};
  World in = Draw(Depth::k8, {".......", ".......", "XXXX...", ".......", "......."},
                  {{'X', x}, {'.', o}});
  ExpectOnlyChanged(in, Render(in, kLinear),
                    {{{1, 2}, PF_Pixel{242, 40, 50, 60}},
                     {{2, 2}, PF_Pixel{128, 40, 50, 60}},
                     {{3, 2}, PF_Pixel{14, 40, 50, 60}}});
}

TEST(SmoothingFrame, NotchIsFilledOnceWithAThird) {
  const PF_Pixel g{255, 100, 100, 100}, c{255, 110, 110, 110}, gap{0, 100, 100, 100};
  World in = Draw(Depth::k8, {"ggggg", "ggcgg", "gg.gg", "ggggg", "ggggg"},
                  {{'g', g}, {'c', c}, {'.', gap}});
  World out = Render(in, kDefaults);
  // (2,1) comes first in the walk and fills the gap with its colour; (1,2), (3,2)
  // and (2,3) find it filled.
  ExpectOnlyChanged(in, out, {{{2, 2}, PF_Pixel{85, 110, 110, 110}}});
}

TEST(SmoothingFrame, IsolatedPixelAtEveryDepth) {
  // 6 x 255 / 10 = 153; its colour is left as it is (no colour pass).
  const PF_Pixel dot{255, 250, 10, 10};
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in = Draw(d, {".....", ".....", "..o..", ".....", "....."}, {{'.', kClear}, {'o', dot}});
    World out = Render(in, kDefaults);
    World want = in.Clone();
    switch (d) {
      case Depth::k8:
        want.at<PF_Pixel>(2, 2).alpha = 153;
        break;
      case Depth::k16:
        want.at<PF_Pixel16>(2, 2).alpha = 19660;
        break;
      case Depth::k32:
        want.at<PF_PixelFloat>(2, 2).alpha = static_cast<float>(6.0 / 10.0);
        break;
    }
    EXPECT_TRUE(out.SamePixels(want)) << DepthName(d);
  }
}

TEST(SmoothingFrame, AlphaStepOfSevenIsNoEdgeEightIs) {
  // A centre 7 above its neighbours is flat; 8 above makes it isolated:
  // (4 x 200 + 6 x 208) / 10 = 204.
  for (int step : {7, 8}) {
    const PF_Pixel base{200, 9, 9, 9}, top{A_u_char(200 + step), 9, 9, 9};
    World in =
        Draw(Depth::k8, {"bbbbb", "bbbbb", "bbtbb", "bbbbb", "bbbbb"}, {{'b', base}, {'t', top}});
    World out = Render(in, kDefaults);
    if (step == 7)
      ExpectOnlyChanged(in, out, {});
    else
      ExpectOnlyChanged(in, out, {{{2, 2}, PF_Pixel{204, 9, 9, 9}}});
  }
}

TEST(SmoothingFrame, DarkDotOnWhiteAndWhiteDotOnBlack) {
  World dark = Draw(Depth::k8, {"wwwww", "wwwww", "wwkww", "wwwww", "wwwww"},
                    {{'w', kWhite}, {'k', kBlack}});
  const PF_Pixel n{255, 188, 188, 188};
  ExpectOnlyChanged(
      dark, Render(dark, kDefaults),
      {{{2, 2}, PF_Pixel{255, 50, 50, 50}}, {{1, 2}, n}, {{3, 2}, n}, {{2, 1}, n}, {{2, 3}, n}});
  // Colour weight 0: the dot is the plain /16 average, 63.
  World out0 = Render(dark, {97, 20, 20, 97, 20, 0});
  EXPECT_EQ(P8(out0, 2, 2).red, 63);

  World light = Draw(Depth::k8, {"kkkkk", "kkkkk", "kkwkk", "kkkkk", "kkkkk"},
                     {{'w', kWhite}, {'k', kBlack}});
  ExpectOnlyChanged(light, Render(light, kDefaults), {{{2, 2}, PF_Pixel{255, 203, 203, 203}}});
}

TEST(SmoothingFrame, DotNeighbourAboveFullScaleIsHeldAtFullScale) {
  // Red centre among white: the neighbours' red works out at 280.4 (8-bit) and
  // 36044.8 (16-bit), kept at full scale; green and blue give 188.
  const PF_Pixel red{255, 255, 0, 0};
  const std::vector<std::string> map = {"wwwww", "wwwww", "wwrww", "wwwww", "wwwww"};
  World in8 = Draw(Depth::k8, map, {{'w', kWhite}, {'r', red}});
  World out8 = Render(in8, kDefaults);
  EXPECT_TRUE(Same(P8(out8, 1, 2), PF_Pixel{255, 255, 188, 188}));
  World in16 = Draw(Depth::k16, map, {{'w', kWhite}, {'r', red}});
  World out16 = Render(in16, kDefaults);
  EXPECT_EQ(out16.at<PF_Pixel16>(1, 2).red, 32768);
  World in32 = Draw(Depth::k32, map, {{'w', kWhite}, {'r', red}});
  World out32 = Render(in32, kDefaults);
  EXPECT_GT(out32.at<PF_PixelFloat>(1, 2).red, 1.0f);  // float keeps the value as computed
}

TEST(SmoothingFrame, BumpIsBlendedIntoItsEdge) {
  // (0 + 3 x 255) / 4 = 191, x 0.8 + 0 x 0.2 = 152.8.
  World in = Draw(Depth::k8, {"wwwww", "wwwww", "wwkww", "kkkkk", "kkkkk"},
                  {{'w', kWhite}, {'k', kBlack}});
  ExpectOnlyChanged(in, Render(in, kDefaults), {{{2, 2}, PF_Pixel{255, 152, 152, 152}}});
}

// Decided on several threads (its writes recorded and carried out in walk order
// afterwards), a frame comes out as walked on one thread, for any number of
// threads, whatever the machine the test runs on has.
template <class T>
void ExpectThreadCountsAgree(Depth d) {
  using Pixel = typename T::Pixel;
  World in(d, 263, 157);
  FillRandom(in, 91);
  // Flat stripes with hard steps between them, so long runs and ramps cross
  // many rows; random pixels in between give the small patterns.
  for (A_long y = 0; y < in.height(); ++y)
    for (A_long x = 0; x < in.width(); ++x)
      if ((x / 9 + y / 13) % 3 != 0)
        SetPixel8(in, x, y, (x + 2 * y) / 17 % 2 ? kWhite : PF_Pixel{255, 20, 20, 30});
  const smoothing::Settings<T> s(kDefaults);
  auto render = [&](int cpus) {
    World out = in.Clone();
    smoothing::Smoother<T> sm(rq::WorldView<Pixel>(in.def()), rq::WorldView<Pixel>(out.def()),
                              in.width(), in.height(), s);
    EXPECT_TRUE(sm.Run(cpus));
    return out;
  };
  const World one = render(1);
  EXPECT_FALSE(one.SamePixels(in));
  for (int cpus : {2, 3, 5, 8, 64}) EXPECT_TRUE(render(cpus).SamePixels(one)) << cpus << " cpus";
}

TEST(SmoothingFrame, AnyThreadCountGivesTheOneThreadFrame) {
  ExpectThreadCountsAgree<smoothing::Traits8>(Depth::k8);
  ExpectThreadCountsAgree<smoothing::Traits16>(Depth::k16);
  ExpectThreadCountsAgree<smoothing::Traits32>(Depth::k32);
}

// The rows' centres to visit and their neighbour tests, marked by each loop the
// build has (the plain one, SSE2's, the widest the processor has) on widths around the vector lengths and
// the 64-bit words of the marks, over rows of flat runs, steps in one channel,
// colours around the colour limit in each channel, and transparent pixels, at
// colour limits from none to beyond any distance.
TEST(SmoothingFrame, EveryMarkLoopMarksTheSameCentres) {
  using S = smoothing::Smoother<smoothing::Traits8>;
  Rng rng(17);
  // 40, 50, 60 and colours 22 (squared 484 <= 504) and 23 (529 > 504) away in one
  // channel, or 13 in each (507 in all), or at the far end of the range.
  const PF_Pixel palette[] = {{255, 40, 50, 60},  {255, 40, 50, 61},  {255, 62, 50, 60},
                              {255, 40, 73, 60},  {255, 40, 50, 83},  {255, 53, 63, 73},
                              {255, 255, 0, 255}, {128, 40, 50, 60}};
  for (int32_t limit : {0, 1, 504, 529, 195075, INT32_MAX})
    for (size_t w = 3; w <= 200; ++w) {
      std::vector<PF_Pixel> rows(3 * w);
      for (PF_Pixel& p : rows) {
        const uint32_t r = rng.below(12);
        p = r < 5 ? palette[0] : r < 9 ? palette[rng.below(8)] : PF_Pixel{A_u_char(r == 9 ? 0 : 255), 40, 50, 61};
        if (r == 11) p.alpha = A_u_char(rng.next());
      }
      const size_t words = (w + 63) / 64 + 1;
      std::vector<uint64_t> want(S::kMarkSets * words), got(want.size());
      S::MarkRow(&rows[0], &rows[w], &rows[2 * w], want.data(), words, w, limit,
                 S::MarkLoops::kPlain);
      for (S::MarkLoops loops : {S::MarkLoops::kSse2, S::MarkLoops::kWidest}) {
        std::fill(got.begin(), got.end(), 0);
        S::MarkRow(&rows[0], &rows[w], &rows[2 * w], got.data(), words, w, limit, loops);
        EXPECT_EQ(got, want) << "width " << w << ", limit " << limit << ", loops " << int(loops);
      }
    }
}

TEST(SmoothingFrame, FramesUnderThreePixelsAndTransparentSourcesAreCopies) {
  struct Size {
    A_long w, h;
  };
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (Size s : {Size{2, 9}, Size{9, 2}, Size{1, 1}, Size{9, 7}}) {
      World in(d, s.w, s.h);
      FillRandom(in, 7);
      if (s.w == 9 && s.h == 7) {  // fully transparent, random colours
        for (A_long y = 0; y < s.h; ++y)
          for (A_long x = 0; x < s.w; ++x) {
            if (d == Depth::k8) in.at<PF_Pixel>(x, y).alpha = 0;
            if (d == Depth::k16) in.at<PF_Pixel16>(x, y).alpha = 0;
            if (d == Depth::k32) in.at<PF_PixelFloat>(x, y).alpha = 0;
          }
      }
      EXPECT_TRUE(Render(in, kDefaults).SamePixels(in)) << DepthName(d) << " " << s.w << "x" << s.h;
    }
}

TEST(SmoothingFrame, OffsetExtentHintWalksFromTheFirstPixel) {
  // Frame 5x5 (extent (3,3)-(8,8)); the isolated pixel at (2,2) lies outside the
  // extent rectangle yet inside the walked block, so only its alpha is written.
  const PF_Pixel marker{7, 1, 2, 3};
  World in(Depth::k8, 8, 8), out(Depth::k8, 8, 8);
  in.Fill(&kClear);
  out.Fill(&marker);
  in.at<PF_Pixel>(2, 2) = kWhite;
  in.at<PF_Pixel>(6, 6) = PF_Pixel{99, 4, 5, 6};
  const PF_LRect extent{3, 3, 8, 8};
  in.set_extent_hint(extent);
  out.set_extent_hint(extent);
  auto host = LoadEffect("RQ_Smoothing");
  for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
    out.Fill(&marker);
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    EXPECT_TRUE(Same(P8(out, 2, 2), PF_Pixel{153, 1, 2, 3}));
    EXPECT_TRUE(Same(P8(out, 0, 0), marker));
    EXPECT_TRUE(Same(P8(out, 1, 2), marker));
    EXPECT_TRUE(Same(P8(out, 6, 6), P8(in, 6, 6)));  // copied, outside the walk
    EXPECT_TRUE(Same(P8(out, 3, 3), kClear));
  }
}

TEST(SmoothingFrame, SourceSmallerThanTheFrameIsAnError) {
  World in(Depth::k8, 6, 6), out(Depth::k8, 8, 8);
  FillRandom(in, 3);
  FillRandom(out, 4);
  World before = out.Clone();
  auto host = LoadEffect("RQ_Smoothing");
  for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
    EXPECT_EQ(RenderChecked(*host, in, out, path), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(out.SamePixels(before));
  }
}

TEST(SmoothingFrame, DestinationSmallerThanItsFrameIsAnError) {
  World in(Depth::k8, 8, 8), out(Depth::k8, 6, 6);
  FillRandom(in, 3);
  FillRandom(out, 4);
  out.set_extent_hint(PF_LRect{0, 0, 8, 8});
  World before = out.Clone();
  auto host = LoadEffect("RQ_Smoothing");
  EXPECT_EQ(RenderChecked(*host, in, out, RenderPath::kPlain), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(out.SamePixels(before));
}

// Aliased line art: dark diagonals and circles over flat fills, a transparent
// surround.
void LineArt(World& w) {
  const A_long W = w.width(), H = w.height();
  for (A_long y = 0; y < H; ++y)
    for (A_long x = 0; x < W; ++x) {
      PF_Pixel p = kClear;
      const bool inside = x > 2 && y > 2 && x < W - 3 && y < H - 3 && (x * 3 + y * 5) % 97 > 4;
      if (inside) {
        p = (x / 11 + y / 7) % 2 ? PF_Pixel{255, 240, 200, 160} : PF_Pixel{255, 90, 160, 220};
        const A_long dx = x - W / 2, dy = y - H / 2;
        const A_long r2 = dx * dx + dy * dy;
        if ((x * 2 + y) % 23 == 0 || (x + y * 3) % 31 == 0 || (r2 > 60 && r2 < 100))
          p = PF_Pixel{255, 20, 20, 30};
        if ((x + y) % 41 == 0) p.alpha = 128;
      }
      SetPixel8(w, x, y, p);
    }
}

TEST(SmoothingFrame, SliderValuesOutsideTheirRangeCountAsTheNearestEnd) {
  // A host that does not hold the sliders to 0..100 must not drive the ramps
  // outside the frame or the tone tables.
  World in(Depth::k8, 41, 29);
  LineArt(in);
  EXPECT_TRUE(
      Render(in, {-50, 1000, 150, 250, -3, -1}).SamePixels(Render(in, {0, 100, 100, 100, 0, 0})));
}

// ---------------------------------------------------------------------------
// Single centres on the template

TEST(SmoothingCentre, AlphaDiagonalSpeckIsAveraged) {
  // L and U transparent, both diagonals across them too: (0+255+255+0+255)/5.
  World in = Draw(Depth::k8, {"..o", ".xx", "oxx"},
                  {{'.', kClear}, {'x', kWhite}, {'o', PF_Pixel{0, 9, 9, 9}}});
  World out = RunCentre<Traits8>(in, kDefaults, 1, 1);
  ExpectOnlyChanged(in, out, {{{1, 1}, PF_Pixel{153, 255, 255, 255}}});
}

TEST(SmoothingCentre, GuardsLeaveTheWeakerSideAlone) {
  // Alpha: a semi-transparent centre in a corner of more opaque neighbours is
  // skipped, colour pass included (which would soften the dark dot).
  const PF_Pixel s{100, 0, 0, 0}, sw{100, 255, 255, 255}, x{255, 255, 255, 255};
  World a = Draw(Depth::k8, {"mmmmm", "mmmmm", "mmsxx", "mmxxx", "mmxxx"},
                 {{'m', sw}, {'s', s}, {'x', x}});
  ExpectOnlyChanged(a, RunCentre<Traits8>(a, kDefaults, 2, 2), {});

  // Colour: a white centre with darker L and U draws nothing; the dark side of
  // the same edge does draw its ramps.
  const std::vector<std::string> map = {"wwwww", "wwkww", "wkwww", "wwwww", "wwwww"};
  World c = Draw(Depth::k8, map, {{'w', kWhite}, {'k', kBlack}});
  ExpectOnlyChanged(c, RunCentre<Traits8>(c, kDefaults, 2, 2), {});
  World e = Draw(Depth::k8, {"kkkkk", "kkwkk", "kwkkk", "kkkkk", "kkkkk"},
                 {{'w', kWhite}, {'k', kBlack}});
  EXPECT_FALSE(RunCentre<Traits8>(e, kDefaults, 2, 2).SamePixels(e));
}

TEST(SmoothingCentre, ColourCornerSpeck) {
  // Centre (2,2) black with white L and U and white diagonals UR and DL.
  const PF_Pixel red{255, 255, 0, 0}, hole{0, 255, 255, 255};
  struct Case {
    const char* name;
    std::vector<std::string> map;
    bool averaged;
  };
  const Case cases[] = {
      {"plain speck: (0 + 255 + 0 + 255 + 0) / 5",
       {"kkkkk", "kwwwk", "kwkkk", "kwkkk", "kkkkk"},
       true},
      {"next to transparency", {"kkkkk", "kwwwk", "k.kkk", "kwkkk", "kkkkk"}, false},
      {"far pixel differs, L and U differ", {"kkkkk", "kwrwk", "kwkkk", "kwkkk", "kwkkk"}, false},
      {"far pixel differs, L and U alike", {"kkkkk", "kwwwk", "kwkkk", "kwkkk", "kwkkk"}, true},
  };
  for (const Case& c : cases) {
    World in = Draw(Depth::k8, c.map, {{'w', kWhite}, {'k', kBlack}, {'r', red}, {'.', hole}});
    World out = RunCentre<Traits8>(in, kDefaults, 2, 2);
    const PF_Pixel got = P8(out, 2, 2);
    if (c.averaged)
      EXPECT_TRUE(Same(got, PF_Pixel{255, 102, 102, 102})) << c.name;
    else
      EXPECT_TRUE(Same(got, P8(in, 2, 2))) << c.name;
  }
}

}  // namespace
