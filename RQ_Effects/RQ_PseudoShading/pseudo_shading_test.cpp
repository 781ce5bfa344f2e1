// PseudoShading through our host: the exact-copy cases, the
// pixels that never change, and the render against a reference that follows the
// algorithm literally (a rectangle per run, the host's fast blur of that mask, the
// blend formula per pixel).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pixels.h"
#include "test_support.h"

namespace {

using rqtest::BlurCall;
using rqtest::Depth;
using rqtest::FullScale;
using rqtest::GetChannel;
using rqtest::Host;
using rqtest::PutChannel;
using rqtest::RenderPath;
using rqtest::TestHost;
using rqtest::World;

constexpr A_long kW = 26, kH = 17;

// ---------------------------------------------------------------------------
double Scale(Depth d) { return d == Depth::k8 ? 1.0 / 255 : d == Depth::k16 ? 1.0 / 32768 : 1.0; }
double Round(Depth d) { return d == Depth::k32 ? 0.0 : 0.5; }

// ---------------------------------------------------------------------------
// Settings, mirrored into the host's parameters and into the reference.
struct Pass {
  int emphasis = 0;
  double range = 0.0;
  double strength = 1.0;
  double tone = 0.0;
  int mode = 1;
};
struct Settings {
  PF_Pixel lines[4] = {{255, 0, 0, 0}, {255, 0, 0, 0}, {255, 0, 0, 0}, {255, 0, 0, 0}};
  Pass shade{5, 10.0, 1.0, 0.0, 1};
  Pass highlight{0, 0.0, 1.0, 0.0, 2};
};

void Apply(Host& host, const Settings& s) {
  host.ResetToDefaults();
  for (int i = 0; i < 4; ++i) host.SetColor(2 + i, s.lines[i]);
  const Pass* passes[2] = {&s.shade, &s.highlight};
  for (int p = 0; p < 2; ++p) {
    const int base = p == 0 ? 8 : 15;
    host.SetInt(base, passes[p]->emphasis);
    host.SetFloat(base + 1, passes[p]->range);
    host.SetFloat(base + 2, passes[p]->strength);
    host.SetFloat(base + 3, passes[p]->tone);
    host.SetInt(base + 4, passes[p]->mode);
  }
}

// The line test of the depth: the 8-bit colour, its CONV16, or the colour key of
// the float colour the host hands over (c / 255).
bool IsLine(const World& in, A_long x, A_long y, const Settings& s) {
  for (const PF_Pixel& c : s.lines) {
    switch (in.depth()) {
      case Depth::k8:
        if (rq::SameRGB(in.at<PF_Pixel>(x, y), c)) return true;
        break;
      case Depth::k16:
        if (rq::SameRGB(in.at<PF_Pixel16>(x, y), rq::CONV16(c))) return true;
        break;
      default: {
        const PF_PixelFloat f{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
        if (rq::SameRGB(in.at<PF_PixelFloat>(x, y), f)) return true;
        break;
      }
    }
  }
  return false;
}

void ReferencePass(const World& in, World& out, const Settings& s, const Pass& p, bool inverted) {
  const Depth d = in.depth();
  const A_long w = in.width(), h = in.height();
  const double mark = FullScale(d);
  World mask(d, w, h);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w;) {
      if (!IsLine(in, x, y, s)) {
        ++x;
        continue;
      }
      A_long b = x;
      while (b + 1 < w && IsLine(in, b + 1, y, s)) ++b;
      for (A_long yy = std::max<A_long>(0, y - p.emphasis);
           yy <= std::min<A_long>(y + p.emphasis, h - 1); ++yy)
        for (A_long xx = std::max<A_long>(0, x - p.emphasis);
             xx <= std::min<A_long>(b + p.emphasis, w - 1); ++xx)
          PutChannel(mask, xx, yy, 0, mark);
      x = b + 1;
    }
  if (inverted)
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) PutChannel(mask, x, y, 0, mark - GetChannel(mask, x, y, 0));
  rqhost::FastBlur(mask.def(), d, p.range, PF_MF_Alpha_PREMUL, PF_Quality_HI);
  if (p.mode < 1 || p.mode > 4) return;
  const double max = FullScale(d), sc = Scale(d);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      const double m = GetChannel(mask, x, y, 0);
      if (GetChannel(in, x, y, 0) == 0 || m == 0 || IsLine(in, x, y, s)) continue;
      const double mf = m * sc;
      double k =
          p.strength * (mf * p.tone + (1 - p.tone) * (1 + std::sin((1 - mf) * (-3.141592) * 0.5)));
      k = std::min(1.0, std::max(0.0, k));
      for (int ch = 1; ch <= 3; ++ch) {
        const double c = inverted ? GetChannel(out, x, y, ch) : GetChannel(in, x, y, ch);
        const double t = p.mode == 1   ? c * c * sc
                         : p.mode == 2 ? std::min(max, c + c - c * c * sc)
                         : p.mode == 3 ? std::min(max, c + c)
                                       : 0.0;
        PutChannel(out, x, y, ch, std::min(max, std::max(0.0, t * k + c * (1 - k) + Round(d))));
      }
      PutChannel(out, x, y, 0, GetChannel(in, x, y, 0));
    }
}

World Reference(const World& in, const Settings& s) {
  World out = in.Clone();
  if (s.shade.range >= 0.001) ReferencePass(in, out, s, s.shade, false);
  if (s.highlight.range >= 0.001) ReferencePass(in, out, s, s.highlight, true);
  return out;
}

// Random colours with line art in two line colours: a frame line, a cross, a
// single dot, a run touching the right edge, transparent black (line art too) and
// a transparent non-line pixel.
World Fixture(Depth d, uint32_t seed = 7) {
  World f(d, kW, kH);
  rqtest::FillRandom(f, seed);
  const PF_Pixel black{255, 0, 0, 0}, blue{255, 10, 20, 90};
  for (A_long x = 2; x < 20; ++x) rqtest::SetPixel8(f, x, 4, black);
  for (A_long y = 3; y < 15; ++y) rqtest::SetPixel8(f, 9, y, black);
  for (A_long x = 18; x < kW; ++x) rqtest::SetPixel8(f, x, 12, blue);
  rqtest::SetPixel8(f, 3, 13, blue);
  rqtest::SetPixel8(f, 22, 2, PF_Pixel{0, 0, 0, 0});
  rqtest::SetPixel8(f, 14, 9, PF_Pixel{0, 200, 100, 50});
  return f;
}

Settings WithBlueLine() {
  Settings s;
  s.lines[2] = PF_Pixel{255, 10, 20, 90};
  return s;
}

// Ranges below 0.001 switch both passes off: the copy, and no world is even asked
// for (a host that cannot make one does not matter then).
TEST(PseudoShading, BothRangesBelowThresholdCopyWithoutAWorld) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Settings s;
    s.shade.range = 0.0009;
    s.highlight.range = 0.0;
    Apply(*host, s);
    host->faults().fail_new_world = true;
    World in = Fixture(d), out(d, kW, kH);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(in)) << rqtest::DepthName(d);
    EXPECT_TRUE(host->blur_calls().empty());
  }
}

// Strength 0 gives k = 0: c + R truncated is c again, in every mode and pass.
TEST(PseudoShading, StrengthZeroIsAnExactCopy) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Settings s = WithBlueLine();
    s.shade = Pass{3, 6.0, 0.0, -1.0, 3};
    s.highlight = Pass{1, 4.0, 0.0, 0.5, 2};
    Apply(*host, s);
    World in = Fixture(d), out(d, kW, kH);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(in)) << rqtest::DepthName(d);
    EXPECT_EQ(host->blur_calls().size(), 2u);
  }
}

// The render against the literal reference: each mode, both passes, emphasis 0 and
// more, tones across the range, at every depth.
struct Case {
  const char* name;
  Pass shade, highlight;
};
const Case kCases[] = {
    {"multiply", {5, 10.0, 1.0, 0.0, 1}, {0, 0.0, 1.0, 0.0, 2}},
    {"screen_emphasis0", {0, 3.5, 2.0, 1.0, 2}, {0, 0.0, 1.0, 0.0, 2}},
    {"add_tone_neg", {2, 4.0, 1.5, -1.0, 3}, {0, 0.0, 1.0, 0.0, 2}},
    {"subtract", {1, 5.0, 0.7, 0.3, 4}, {0, 0.0, 1.0, 0.0, 2}},
    {"highlight_only", {5, 0.0, 1.0, 0.0, 1}, {2, 6.0, 1.2, -0.4, 2}},
    {"both", {3, 7.0, 0.8, 0.2, 1}, {4, 9.0, 3.0, 0.6, 3}},
    {"both_subtract", {20, 2.0, 1.0, -0.5, 4}, {0, 12.0, 0.5, 1.0, 4}},
    {"bad_mode", {2, 5.0, 1.0, 0.0, 7}, {1, 5.0, 1.0, 0.0, 0}},
};

// A pass blends when its range reaches the threshold and its mode is known.
bool Blends(const Pass& p) { return p.range >= 0.001 && p.mode >= 1 && p.mode <= 4; }

class PseudoShadingReference : public ::testing::TestWithParam<std::tuple<Case, Depth>> {};

TEST_P(PseudoShadingReference, MatchesTheLiteralAlgorithm) {
  const auto& [c, d] = GetParam();
  auto host = rqtest::LoadEffect("RQ_PseudoShading");
  Settings s = WithBlueLine();
  s.shade = c.shade;
  s.highlight = c.highlight;
  Apply(*host, s);
  World in = Fixture(d), out(d, kW, kH);
  ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  const World want = Reference(in, s);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x)
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(GetChannel(out, x, y, ch), GetChannel(want, x, y, ch))
            << "x " << x << " y " << y << " ch " << ch;
  const bool shades = Blends(c.shade), highlights = Blends(c.highlight);
  EXPECT_EQ(out.SamePixels(in), !(shades || highlights));
  // The blur calls: one per pass that blends, radius the range, premultiplied,
  // high; two passes of one range share a call.
  std::vector<double> radii;
  if (shades) radii.push_back(c.shade.range);
  if (highlights && !(shades && c.shade.range == c.highlight.range))
    radii.push_back(c.highlight.range);
  ASSERT_EQ(host->blur_calls().size(), radii.size());
  for (size_t i = 0; i < radii.size(); ++i) {
    EXPECT_EQ(host->blur_calls()[i].radius, radii[i]);
    EXPECT_EQ(host->blur_calls()[i].mode, PF_MF_Alpha_PREMUL);
    EXPECT_EQ(host->blur_calls()[i].quality, PF_Quality_HI);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PseudoShadingReference,
                         ::testing::Combine(::testing::ValuesIn(kCases), rqtest::EveryDepth()),
                         [](const auto& info) { return rqtest::CaseAndDepthName(info); });

// Flat fills (where a pixel repeats its neighbour's colour and mask value) give the
// same frame as the literal algorithm too.
TEST(PseudoShading, FlatFillsMatchTheLiteralAlgorithm) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in(d, kW, kH);
    rqtest::FillWorld8(in, PF_Pixel{255, 250, 220, 190});
    for (A_long y = 9; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) rqtest::SetPixel8(in, x, y, PF_Pixel{200, 60, 40, 120});
    for (A_long x = 0; x < kW; ++x) rqtest::SetPixel8(in, x, 8, PF_Pixel{255, 0, 0, 0});
    for (A_long y = 0; y < 8; ++y) rqtest::SetPixel8(in, 13, y, PF_Pixel{255, 0, 0, 0});
    for (const Pass& hl : {Pass{0, 0.0, 1.0, 0.0, 2}, Pass{1, 3.0, 0.8, 0.5, 2}}) {
      auto host = rqtest::LoadEffect("RQ_PseudoShading");
      Settings s;
      s.shade = Pass{2, 4.0, 1.0, 0.0, 1};
      s.highlight = hl;
      Apply(*host, s);
      World out(d, kW, kH);
      ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(Reference(in, s))) << rqtest::DepthName(d);
      EXPECT_FALSE(out.SamePixels(in));
    }
  }
}

// A frame tall enough to be shared out among the band threads gives the literal
// algorithm's frame as well (lines crossing the band borders, rows without lines).
TEST(PseudoShading, BandedFrameMatchesTheLiteralAlgorithm) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    constexpr A_long w = 70, h = 131;
    World in(d, w, h);
    rqtest::FillRandom(in, 33);
    for (A_long y = 10; y < 120; ++y) rqtest::SetPixel8(in, 20 + y / 4, y, PF_Pixel{255, 0, 0, 0});
    for (A_long x = 0; x < w; ++x) rqtest::SetPixel8(in, x, 33, PF_Pixel{255, 0, 0, 0});
    for (A_long x = 5; x < 60; x += 3) rqtest::SetPixel8(in, x, 65, PF_Pixel{255, 0, 0, 0});
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Settings s;
    s.shade = Pass{3, 5.0, 1.0, 0.0, 1};
    s.highlight = Pass{2, 7.0, 0.9, 0.3, 2};
    Apply(*host, s);
    World out(d, w, h);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(Reference(in, s))) << rqtest::DepthName(d);
  }
}

// The masks are blurred in bands of rows, each band in a channel of a shorter
// world (in float with the bands' starts on the blur's blocks): a tall frame with line art across
// the band borders and at the frame's top and bottom rows gives the literal algorithm's frame for
// one pass, two passes of one range (one blur), two of different ranges (two short worlds, or one
// full world when they would not be shorter) and ranges whose reach spans most of the frame.
TEST(PseudoShading, TallFrameInBandsMatchesTheLiteralAlgorithm) {
  struct BandCase {
    Pass shade, highlight;
    bool shorter;  // fewer rows blurred than the frame's
  };
  const BandCase cases[] = {
      {{3, 4.0, 1.0, 0.0, 1}, {0, 0.0, 1.0, 0.0, 2}, true},
      {{3, 0.0, 1.0, 0.0, 1}, {2, 6.0, 1.2, -0.4, 2}, true},
      {{1, 5.0, 0.8, 0.2, 2}, {4, 5.0, 3.0, 0.6, 3}, true},
      {{0, 2.5, 1.5, -1.0, 3}, {2, 9.0, 0.9, 0.3, 1}, true},
      {{2, 3.0, 1.0, 0.0, 4}, {1, 40.0, 1.0, 0.5, 2}, true},
      {{5, 100.0, 1.0, 0.0, 1}, {0, 100.0, 1.0, 0.0, 2}, false},
  };
  constexpr A_long w = 23, h = 301;
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in(d, w, h);
    rqtest::FillRandom(in, 91);
    const PF_Pixel black{255, 0, 0, 0};
    for (A_long y : {0, 37, 74, 75, 76, 112, 150, 151, 188, 225, 226, 262, 300})
      for (A_long x = (y * 7) % 11; x < w; x += 3 + y % 4) rqtest::SetPixel8(in, x, y, black);
    for (A_long y = 0; y < h; y += 2) rqtest::SetPixel8(in, (y / 2) % w, y, black);
    for (A_long y = 40; y < 60; ++y)  // a flat fill
      for (A_long x = 0; x < w; ++x) rqtest::SetPixel8(in, x, y, PF_Pixel{255, 250, 220, 190});
    for (const BandCase& c : cases) {
      auto host = rqtest::LoadEffect("RQ_PseudoShading");
      Settings s;
      s.shade = c.shade;
      s.highlight = c.highlight;
      Apply(*host, s);
      World out(d, w, h);
      ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(Reference(in, s)))
          << rqtest::DepthName(d) << " ranges " << c.shade.range << " " << c.highlight.range;
      ASSERT_FALSE(host->blur_calls().empty());
      for (const BlurCall& b : host->blur_calls()) {
        EXPECT_EQ(b.width, w);
        EXPECT_EQ(b.height < h, c.shorter) << rqtest::DepthName(d);
      }
    }
  }
}

// Line pixels (transparent black included) and transparent pixels never change;
// alpha is the source's everywhere.
TEST(PseudoShading, LineAndTransparentPixelsNeverChange) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Settings s = WithBlueLine();
    s.shade = Pass{4, 8.0, 20.0, 0.0, 4};
    s.highlight = Pass{0, 8.0, 20.0, 0.0, 3};
    Apply(*host, s);
    World in = Fixture(d), out(d, kW, kH);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    int lines = 0, changed = 0;
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) {
        const bool keep = IsLine(in, x, y, s) || GetChannel(in, x, y, 0) == 0;
        lines += IsLine(in, x, y, s);
        EXPECT_EQ(GetChannel(out, x, y, 0), GetChannel(in, x, y, 0));
        bool same = true;
        for (int ch = 1; ch <= 3; ++ch)
          same = same && GetChannel(out, x, y, ch) == GetChannel(in, x, y, ch);
        if (keep) {
          EXPECT_TRUE(same) << x << "," << y;
        }
        changed += !same;
      }
    EXPECT_GT(lines, 30);
    EXPECT_GT(changed, 100);  // the settings do act elsewhere
  }
}

// Subtract at full weight: strength 20 with tone 1 gives k = 1 wherever the mask
// reaches 1/20, and there every channel becomes 0 while alpha stays.
TEST(PseudoShading, SubtractAtFullWeightZeroesTheColour) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Settings s;
    s.shade = Pass{2, 3.0, 20.0, 1.0, 4};
    Apply(*host, s);
    World in = Fixture(d), out(d, kW, kH);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    // (9, 8) is next to the vertical line: inside the widened region.
    EXPECT_EQ(GetChannel(out, 10, 8, 0), GetChannel(in, 10, 8, 0));
    for (int ch = 1; ch <= 3; ++ch)
      EXPECT_EQ(GetChannel(out, 10, 8, ch), 0.0) << rqtest::DepthName(d);
    EXPECT_TRUE(out.SamePixels(Reference(in, s)));
  }
}

// Float: blended pixels come out within [0, 1]; pixels the passes skip keep their
// over-range values.
TEST(PseudoShading, FloatClampsBlendedPixelsOnly) {
  auto host = rqtest::LoadEffect("RQ_PseudoShading");
  Settings s;
  s.shade = Pass{3, 5.0, 1.0, 1.0, 3};  // add
  Apply(*host, s);
  World in = Fixture(Depth::k32), out(Depth::k32, kW, kH);
  auto& hot = in.at<PF_PixelFloat>(10, 6);
  hot = PF_PixelFloat{1.0f, 1.75f, -0.5f, 0.9f};
  auto& hidden = in.at<PF_PixelFloat>(11, 6);
  hidden = PF_PixelFloat{0.0f, 3.0f, -2.0f, 0.5f};  // transparent: skipped
  ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  const auto& h = out.at<PF_PixelFloat>(10, 6);
  EXPECT_EQ(h.red, 1.0f);
  EXPECT_GE(h.green, 0.0f);
  EXPECT_LE(h.blue, 1.0f);
  const auto& k = out.at<PF_PixelFloat>(11, 6);
  EXPECT_EQ(k.red, 3.0f);
  EXPECT_EQ(k.green, -2.0f);
  EXPECT_TRUE(out.SamePixels(Reference(in, s)));
}

// 16-bit matches only the CONV16 image of a line colour; float matches colours
// with the same four-decimal key.
TEST(PseudoShading, LineTestPerDepth) {
  Settings s;
  s.lines[0] = s.lines[1] = s.lines[2] = s.lines[3] = PF_Pixel{255, 100, 150, 200};
  s.shade = Pass{0, 4.0, 20.0, 1.0, 4};
  {
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Apply(*host, s);
    World in(Depth::k16, 8, 3), out(Depth::k16, 8, 3);
    rqtest::FillWorld8(in, PF_Pixel{255, 100, 150, 200});
    in.at<PF_Pixel16>(2, 1).green += 1;  // one off: not line art
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_EQ(out.at<PF_Pixel16>(0, 0).red, in.at<PF_Pixel16>(0, 0).red);
    EXPECT_NE(out.at<PF_Pixel16>(2, 1).red, in.at<PF_Pixel16>(2, 1).red);
  }
  {
    auto host = rqtest::LoadEffect("RQ_PseudoShading");
    Apply(*host, s);
    World in(Depth::k32, 8, 3), out(Depth::k32, 8, 3);
    rqtest::FillWorld8(in, PF_Pixel{255, 100, 150, 200});
    in.at<PF_PixelFloat>(1, 1).green += 0.00001f;  // same key: line art
    in.at<PF_PixelFloat>(5, 1).green += 0.0002f;   // other key
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_EQ(out.at<PF_PixelFloat>(1, 1).red, in.at<PF_PixelFloat>(1, 1).red);
    EXPECT_NE(out.at<PF_PixelFloat>(5, 1).red, in.at<PF_PixelFloat>(5, 1).red);
  }
}

}  // namespace
