// Diffusion through our host: the four layers' blur calls, the exact-copy cases,
// the pixels that never change, and the render against a
// reference that follows the algorithm literally (a rectangle per run and layer,
// the host's fast blur of each mask, the blend formulas per pixel and layer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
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

constexpr A_long kW = 40, kH = 23;
constexpr PF_Pixel kWhite{255, 255, 255, 255};
constexpr PF_Pixel kSkin{255, 250, 210, 180};
int CheckIndex(int i) { return 3 + 2 * i; }
int IgnoreIndex(int i) { return 4 + 2 * i; }

// ---------------------------------------------------------------------------
double Scale(Depth d) { return d == Depth::k8 ? 1.0 / 255 : d == Depth::k16 ? 1.0 / 32768 : 1.0; }

// ---------------------------------------------------------------------------
struct Ignore {
  bool on;
  PF_Pixel color;
};
struct Settings {
  PF_Pixel color = kWhite;
  std::optional<PF_PixelFloat> color_f;  // the host's float form, when not c / 255
  std::vector<Ignore> ignores;           // entries 0.. in order; the rest stay off
  double amount = 30.0;
  int expansion = 3;
  double intensity = 1.0;
  int mode = 1;
};

void Apply(Host& host, const Settings& s) {
  host.ResetToDefaults();
  host.SetColor(1, s.color);
  if (s.color_f) host.SetFloatColor(1, *s.color_f);
  for (size_t i = 0; i < s.ignores.size(); ++i) {
    host.SetInt(CheckIndex(static_cast<int>(i)), s.ignores[i].on ? 1 : 0);
    host.SetColor(IgnoreIndex(static_cast<int>(i)), s.ignores[i].color);
  }
  host.SetFloat(36, s.amount);
  host.SetInt(37, s.expansion);
  host.SetFloat(38, s.intensity);
  host.SetInt(39, s.mode);
}

// A colour at the depth as the effect receives it: the 8-bit value, its CONV16, or
// the host's float form.
std::array<double, 4> AtDepth(Depth d, PF_Pixel c, const std::optional<PF_PixelFloat>& f = {}) {
  if (d == Depth::k8) return {double(c.alpha), double(c.red), double(c.green), double(c.blue)};
  if (d == Depth::k16) {
    const PF_Pixel16 w = rq::CONV16(c);
    return {double(w.alpha), double(w.red), double(w.green), double(w.blue)};
  }
  const PF_PixelFloat p =
      f ? *f : PF_PixelFloat{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
  return {double(p.alpha), double(p.red), double(p.green), double(p.blue)};
}

bool SameColor(const World& in, A_long x, A_long y, PF_Pixel c,
               const std::optional<PF_PixelFloat>& f = {}) {
  switch (in.depth()) {
    case Depth::k8:
      return rq::SameRGB(in.at<PF_Pixel>(x, y), c);
    case Depth::k16:
      return rq::SameRGB(in.at<PF_Pixel16>(x, y), rq::CONV16(c));
    default: {
      const auto v = AtDepth(Depth::k32, c, f);
      const PF_PixelFloat p{float(v[0]), float(v[1]), float(v[2]), float(v[3])};
      return rq::SameRGB(in.at<PF_PixelFloat>(x, y), p);
    }
  }
}

struct LayerSpec {
  int e;
  double r;
};
std::vector<LayerSpec> LayerTable(int e, double a) {
  return {{e < 2 ? 1 : e, std::max(5.0, a * 100 / 100)},
          {70 * e < 100 ? 1 : 70 * e / 100, std::max(5.0, a * 60 / 100)},
          {e < 2 ? 1 : e / 2, std::max(5.0, a * 25 / 100)},
          {30 * e < 100 ? 1 : 30 * e / 100, std::max(5.0, a * 15 / 100)}};
}

World Reference(const World& in, const Settings& s) {
  const Depth d = in.depth();
  const A_long w = in.width(), h = in.height();
  const auto color = AtDepth(d, s.color, s.color_f);
  World out = in.Clone();
  std::vector<World> masks;
  for (const LayerSpec& l : LayerTable(s.expansion, s.amount)) {
    World m(d, w, h);
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w;) {
        if (!SameColor(in, x, y, s.color, s.color_f)) {
          ++x;
          continue;
        }
        A_long b = x;
        while (b + 1 < w && SameColor(in, b + 1, y, s.color, s.color_f)) ++b;
        for (A_long yy = std::max<A_long>(0, y - l.e); yy <= std::min<A_long>(y + l.e, h - 1); ++yy)
          for (A_long xx = std::max<A_long>(0, x - l.e); xx <= std::min<A_long>(b + l.e, w - 1);
               ++xx)
            PutChannel(m, xx, yy, 0, color[0]);
        x = b + 1;
      }
    rqhost::FastBlur(m.def(), d, l.r, PF_MF_Alpha_PREMUL, PF_Quality_LO);
    masks.push_back(std::move(m));
  }
  if (s.mode < 1 || s.mode > 5) return out;
  const double max = FullScale(d), sc = Scale(d);
  auto clamp = [&](double v) { return std::min(max, std::max(0.0, v)); };
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      if (GetChannel(in, x, y, 0) == 0) continue;
      if (std::any_of(s.ignores.begin(), s.ignores.end(),
                      [&](const Ignore& i) { return i.on && SameColor(in, x, y, i.color); }))
        continue;
      for (const World& m : masks) {
        const double t = std::min(1.0, GetChannel(m, x, y, 0) * s.intensity * sc);
        if (t < 0.001) continue;
        for (int ch = 1; ch <= 3; ++ch) {
          const double D = color[ch], c = GetChannel(out, x, y, ch);
          double v = 0;
          switch (s.mode) {
            case 1:
              v = D * t + c * (1 - t);
              break;
            case 2:
              v = clamp(D * c * sc * t + c * (1 - t));
              break;
            case 3:
              v = clamp(std::min(max, D + c - D * c * sc) * t + c * (1 - t));
              break;
            case 4:
              v = clamp((D + c) * t + c * (1 - t));
              break;
            case 5:
              v = clamp((c - D) * t + c * (1 - t));
              break;
          }
          PutChannel(out, x, y, ch, v);
        }
      }
    }
  return out;
}

// Random colours with flat skin areas, white emitters (a block, a line, a dot, a
// run touching the right edge, a transparent white pixel) and a few transparent
// pixels.
World Fixture(Depth d, uint32_t seed = 5) {
  World f(d, kW, kH);
  rqtest::FillRandom(f, seed);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < 14; ++x) rqtest::SetPixel8(f, x, y, kSkin);
  for (A_long y = 8; y < 12; ++y)
    for (A_long x = 5; x < 9; ++x) rqtest::SetPixel8(f, x, y, kWhite);
  for (A_long x = 20; x < 28; ++x) rqtest::SetPixel8(f, x, 3, kWhite);
  for (A_long x = 33; x < kW; ++x) rqtest::SetPixel8(f, x, 17, kWhite);
  rqtest::SetPixel8(f, 24, 13, kWhite);
  rqtest::SetPixel8(f, 2, 20, PF_Pixel{0, 255, 255, 255});  // transparent, still emits
  rqtest::SetPixel8(f, 10, 9, PF_Pixel{0, 40, 50, 60});     // transparent: never changes
  return f;
}

// Four low-quality premultiplied blurs, one per layer, with the tabled radii (never
// below 5), whatever else the parameters say.
TEST(Diffusion, FourBlursWithTheTabledRadii) {
  struct Case {
    double amount;
    double r[4];
  };
  for (const Case& c : {Case{30.0, {30, 18, 7.5, 5}}, Case{100.0, {100, 60, 25, 15}},
                        Case{0.0, {5, 5, 5, 5}}, Case{12.0, {12, 7.2, 5, 5}}}) {
    auto host = rqtest::LoadEffect("RQ_Diffusion");
    Settings s;
    s.amount = c.amount;
    s.intensity = 0.0;
    Apply(*host, s);
    World in = Fixture(Depth::k8), out(Depth::k8, kW, kH);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    ASSERT_EQ(host->blur_calls().size(), 4u);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(host->blur_calls()[k].radius, c.r[k]);
      EXPECT_EQ(host->blur_calls()[k].mode, PF_MF_Alpha_PREMUL);
      EXPECT_EQ(host->blur_calls()[k].quality, PF_Quality_LO);
    }
  }
}

// The cases that leave the output an exact copy of the input.
TEST(Diffusion, ExactCopies) {
  struct Case {
    const char* name;
    Settings s;
  };
  Settings zero_light;
  zero_light.intensity = 0.0;
  Settings no_emitter;
  no_emitter.color = PF_Pixel{255, 1, 2, 3};
  Settings unknown_mode;
  unknown_mode.mode = 6;
  Settings transparent_color;  // marks with the colour's alpha: 0
  transparent_color.color = PF_Pixel{0, 255, 255, 255};
  for (const Case& c : {Case{"light 0", zero_light}, Case{"no emitter", no_emitter},
                        Case{"mode 6", unknown_mode}, Case{"colour alpha 0", transparent_color}}) {
    for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
      auto host = rqtest::LoadEffect("RQ_Diffusion");
      Apply(*host, c.s);
      World in = Fixture(d), out(d, kW, kH);
      ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(in)) << c.name << " " << rqtest::DepthName(d);
      // Without an emitting pixel no mask can be anything but 0: nothing to blur.
      EXPECT_EQ(host->blur_calls().size(), std::string(c.name) == "no emitter" ? 0u : 4u);
    }
  }
}

// The render against the literal reference: each mode, expansions from 1 to 20,
// several intensities, at every depth.
struct Case {
  const char* name;
  int mode;
  int expansion;
  double amount;
  double intensity;
};
const Case kCases[] = {
    {"normal", 1, 3, 30.0, 1.0},  {"normal_hot", 1, 1, 8.0, 7.0}, {"multiply", 2, 3, 10.0, 2.0},
    {"screen", 3, 20, 12.0, 1.5}, {"add", 4, 2, 6.0, 0.8},        {"subtract", 5, 7, 9.0, 3.0},
};

class DiffusionReference : public ::testing::TestWithParam<std::tuple<Case, Depth>> {};

TEST_P(DiffusionReference, MatchesTheLiteralAlgorithm) {
  const auto& [c, d] = GetParam();
  auto host = rqtest::LoadEffect("RQ_Diffusion");
  Settings s;
  s.color = c.mode == 2 ? PF_Pixel{255, 200, 230, 120} : kWhite;
  s.mode = c.mode;
  s.expansion = c.expansion;
  s.amount = c.amount;
  s.intensity = c.intensity;
  s.ignores = {{false, kWhite}, {true, PF_Pixel{255, 1, 1, 1}}, {true, kSkin}};
  Apply(*host, s);
  World in = Fixture(d);
  if (c.mode == 2)  // multiply glows from a coloured emitter
    for (A_long x = 20; x < 28; ++x) rqtest::SetPixel8(in, x, 3, s.color);
  World out(d, kW, kH);
  ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  const World want = Reference(in, s);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x)
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(GetChannel(out, x, y, ch), GetChannel(want, x, y, ch))
            << "x " << x << " y " << y << " ch " << ch;
  EXPECT_FALSE(out.SamePixels(in));
}

INSTANTIATE_TEST_SUITE_P(Cases, DiffusionReference,
                         ::testing::Combine(::testing::ValuesIn(kCases), rqtest::EveryDepth()),
                         [](const auto& info) { return rqtest::CaseAndDepthName(info); });

// Renders in with s on host (smart path) into out, and gives the largest channel
// difference from the whole-frame reference (0 when the windows change nothing).
double WorstAgainstReference(Host& host, World& in, const Settings& s, World& out) {
  Apply(host, s);
  EXPECT_EQ(rqtest::RenderChecked(host, in, out, RenderPath::kSmart), PF_Err_NONE);
  const World want = Reference(in, s);
  double worst = 0;
  for (A_long y = 0; y < in.height(); ++y)
    for (A_long x = 0; x < in.width(); ++x)
      for (int ch = 0; ch < 4; ++ch)
        worst = std::max(worst, std::abs(GetChannel(out, x, y, ch) - GetChannel(want, x, y, ch)));
  return worst;
}

// A frame much larger than the glow's reach, with emitters in separate bands (one
// touching the top edge, one the right edge, one inside, off any block boundary of
// the float blur's sums): each layer blurs only the windows around them; at every
// depth and amount the result is exactly the whole-frame one.
TEST(Diffusion, WindowedLayersEqualWholeFrameBlurs) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    SCOPED_TRACE(rqtest::DepthName(d));
    constexpr A_long w = 260, h = 300;
    World in(d, w, h);
    rqtest::FillRandom(in, 9);
    for (A_long y = 0; y < 3; ++y)
      for (A_long x = 40; x < 60; ++x) rqtest::SetPixel8(in, x, y, kWhite);
    for (A_long y = 120; y < 126; ++y)
      for (A_long x = 250; x < w; ++x) rqtest::SetPixel8(in, x, y, kWhite);
    for (A_long y = 240; y < 250; ++y)
      for (A_long x = 100; x < 104; ++x) rqtest::SetPixel8(in, x, y, kWhite);
    for (const auto& [mode, amount] : {std::pair{1, 12.0}, {3, 12.0}, {5, 12.0}, {1, 7.5},
                                        {4, 21.0}, {1, 40.0}}) {
      SCOPED_TRACE(amount);
      Settings s;
      s.amount = amount;
      s.expansion = 4;
      s.intensity = 2.5;
      s.mode = mode;
      auto host = rqtest::LoadEffect("RQ_Diffusion");
      World out(d, w, h);
      const double worst = WorstAgainstReference(*host, in, s, out);
      EXPECT_EQ(worst, 0.0) << mode;
      EXPECT_FALSE(out.SamePixels(in));
      // Each layer blurred less than the frame: bands, none the full height.
      ASSERT_FALSE(host->blur_calls().empty());
      for (const BlurCall& c : host->blur_calls()) EXPECT_LT(c.height, h);
    }
  }
}

// Emitters far apart in the same rows (one inside, one touching the right edge,
// both off any block boundary of the float blur's sums): each layer blurs a window
// around each of them rather than the rows' whole width, with exactly the
// whole-frame result at every depth.
TEST(Diffusion, EmittersApartInTheSameRowsGetWindowsOfTheirOwn) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    SCOPED_TRACE(rqtest::DepthName(d));
    constexpr A_long w = 700, h = 90;
    World in(d, w, h);
    rqtest::FillRandom(in, 4);
    for (A_long y = 40; y < 47; ++y)
      for (A_long x = 31; x < 38; ++x) rqtest::SetPixel8(in, x, y, kWhite);
    for (A_long y = 29; y < 35; ++y)
      for (A_long x = 689; x < w; ++x) rqtest::SetPixel8(in, x, y, kWhite);
    for (const auto& [mode, amount] : {std::pair{1, 12.0}, {4, 7.5}}) {
      SCOPED_TRACE(amount);
      Settings s;
      s.amount = amount;
      s.expansion = 4;
      s.intensity = 2.5;
      s.mode = mode;
      auto host = rqtest::LoadEffect("RQ_Diffusion");
      World out(d, w, h);
      const double worst = WorstAgainstReference(*host, in, s, out);
      EXPECT_EQ(worst, 0.0);
      ASSERT_EQ(host->blur_calls().size(), 8u);  // two windows a layer
      for (const BlurCall& c : host->blur_calls()) EXPECT_LT(c.width, w / 4);
    }
  }
}

// Alpha is never written; transparent pixels and pixels of an enabled ignore colour
// keep their colour; a disabled entry is inert even when it names the diffusion
// colour.  An enabled ignore colour equal to the diffusion colour keeps the
// emitters themselves, while their light still reaches the neighbours.
TEST(Diffusion, UnchangedPixels) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    SCOPED_TRACE(rqtest::DepthName(d));
    Settings s;
    s.mode = 4;
    s.intensity = 5.0;
    s.ignores = {{false, kWhite}, {true, kSkin}};
    World in = Fixture(d), out(d, kW, kH);
    {
      auto host = rqtest::LoadEffect("RQ_Diffusion");
      Apply(*host, s);
      ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      int changed = 0;
      for (A_long y = 0; y < kH; ++y)
        for (A_long x = 0; x < kW; ++x) {
          EXPECT_EQ(GetChannel(out, x, y, 0), GetChannel(in, x, y, 0));
          bool same = true;
          for (int ch = 1; ch <= 3; ++ch)
            same = same && GetChannel(out, x, y, ch) == GetChannel(in, x, y, ch);
          if (GetChannel(in, x, y, 0) == 0 || SameColor(in, x, y, kSkin)) {
            EXPECT_TRUE(same) << x << "," << y;
          }
          changed += !same;
        }
      EXPECT_GT(changed, 50);
      // The transparent white pixel at (2, 20) sits in ignored skin; its light
      // reaches nothing there, but the disabled white entry did not stop the white
      // emitters elsewhere from glowing: (27, 5) is next to the white line.
      EXPECT_NE(GetChannel(out, 27, 5, 1), GetChannel(in, 27, 5, 1));
    }
    {
      Settings t = s;
      t.ignores = {{true, kWhite}};
      auto host = rqtest::LoadEffect("RQ_Diffusion");
      Apply(*host, t);
      World out2(d, kW, kH);
      ASSERT_EQ(rqtest::RenderChecked(*host, in, out2, RenderPath::kSmart), PF_Err_NONE);
      for (A_long x = 20; x < 28; ++x)
        for (int ch = 1; ch <= 3; ++ch)
          EXPECT_EQ(GetChannel(out2, x, 3, ch), GetChannel(in, x, 3, ch));
      EXPECT_NE(GetChannel(out2, 27, 5, 1), GetChannel(in, 27, 5, 1));
      EXPECT_TRUE(out2.SamePixels(Reference(in, t)));
    }
  }
}

// Subtract at full weight: with intensity 10 every layer reaches t = 1 near the
// emitters, where white light takes every channel to 0; alpha stays.
TEST(Diffusion, SubtractAtFullWeight) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = rqtest::LoadEffect("RQ_Diffusion");
    Settings s;
    s.mode = 5;
    s.intensity = 10.0;
    Apply(*host, s);
    World in = Fixture(d), out(d, kW, kH);
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    for (A_long x : {4, 6, 9}) {
      EXPECT_EQ(GetChannel(out, x, 10, 0), GetChannel(in, x, 10, 0));
      for (int ch = 1; ch <= 3; ++ch)
        EXPECT_EQ(GetChannel(out, x, 10, ch), 0.0) << rqtest::DepthName(d) << " x " << x;
    }
  }
}

// 16-bit channels above full scale: normal mode is not clamped, so a channel
// between D and an over-range value keeps its mixed value (truncated) instead of
// being cut to 32768; the clamping modes still limit it.
TEST(Diffusion, SixteenBitNormalModeKeepsValuesAboveFullScale) {
  for (int mode : {1, 4}) {
    auto host = rqtest::LoadEffect("RQ_Diffusion");
    Settings s;
    s.mode = mode;
    s.intensity = 0.7;
    Apply(*host, s);
    World in = Fixture(Depth::k16), out(Depth::k16, kW, kH);
    for (A_long y = 6; y < 14; ++y)
      for (A_long x = 3; x < 12; ++x) {
        PF_Pixel16& p = in.at<PF_Pixel16>(x, y);
        if (p.red == 32768 && p.green == 32768 && p.blue == 32768) continue;  // the emitters
        p.red = 50000;
        p.green = 65535;
        p.blue = static_cast<A_u_short>(33000 + 100 * x);
      }
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    const PF_Pixel16& near = out.at<PF_Pixel16>(4, 9);
    if (mode == 1) {
      EXPECT_GT(near.green, 32768);
      EXPECT_LT(near.green, 65535);
    } else {
      EXPECT_EQ(near.green, 32768);
    }
    EXPECT_TRUE(out.SamePixels(Reference(in, s))) << mode;
  }
}

// Float: normal mode is not clamped (a float diffusion colour beyond 1 carries
// over), the other modes clamp to [0, 1].
TEST(Diffusion, FloatClampingPerMode) {
  const PF_PixelFloat hot{1.0f, 2.0f, 0.5f, -0.5f};
  for (int mode : {1, 4}) {
    auto host = rqtest::LoadEffect("RQ_Diffusion");
    Settings s;
    s.color_f = hot;
    s.mode = mode;
    s.intensity = 10.0;
    Apply(*host, s);
    World in = Fixture(Depth::k32), out(Depth::k32, kW, kH);
    for (A_long x = 20; x < 28; ++x) in.at<PF_PixelFloat>(x, 3) = hot;  // the emitters
    ASSERT_EQ(rqtest::RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    const PF_PixelFloat& p = out.at<PF_PixelFloat>(24, 4);
    if (mode == 1) {
      EXPECT_EQ(p.red, 2.0f);
      EXPECT_EQ(p.blue, -0.5f);
    } else {
      EXPECT_EQ(p.red, 1.0f);
      EXPECT_GE(p.blue, 0.0f);
    }
    EXPECT_TRUE(out.SamePixels(Reference(in, s))) << mode;
  }
}

}  // namespace
