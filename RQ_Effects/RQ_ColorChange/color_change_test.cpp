// ColorChange through our host: the per-depth thresholds at 0, 10 and 100
// percent, float rounding per channel, first entry wins, alpha, the switches,
// float input that is not a number or out of range, and the walk on each vector
// path against the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "color_change_kernel.h"
#include "pixels.h"
#include "color_key_support.h"
#include "test_support.h"

namespace {

// The matching at depth `bits` on the given vector path: behind the copy (dst
// holds it already) or, with from_source, writing all of dst from src.
template <class Ahead>
void Walk(const color_change::ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
          simd::Path path, Ahead& ahead) {
  if (bits == 8) color_change::Walk<color_change::Traits8>(info, src, dst, path, ahead);
  if (bits == 16) color_change::Walk<color_change::Traits16>(info, src, dst, path, ahead);
  if (bits == 32) color_change::Walk<color_change::Traits32>(info, src, dst, path, ahead);
}
void ApplyEntries(const color_change::ParamInfo& info, int bits, const PF_LayerDef& src,
                  PF_LayerDef& dst, simd::Path path, bool from_source = false) {
  rq::NoCopy none;
  rq::FromSource direct;
  if (from_source)
    Walk(info, bits, src, dst, path, direct);
  else
    Walk(info, bits, src, dst, path, none);
}

using namespace rqtest;

constexpr int kTolerance = 1;
constexpr int kApplyAll = 2;
int Enable(int k) { return 4 + 5 * k; }
int From(int k) { return 5 + 5 * k; }
int To(int k) { return 6 + 5 * k; }

constexpr PF_Pixel kBlack{255, 0, 0, 0};
constexpr PF_Pixel kTo{255, 10, 20, 30};  // alpha, red, green, blue

// The output pixel is the input's alpha with kTo's colour at the depth.
bool Replaced(const World& in, const World& out, A_long x, A_long y) {
  switch (in.depth()) {
    case Depth::k8: {
      const PF_Pixel p = out.at<PF_Pixel>(x, y);
      return p.alpha == in.at<PF_Pixel>(x, y).alpha && p.red == kTo.red && p.green == kTo.green &&
             p.blue == kTo.blue;
    }
    case Depth::k16: {
      const PF_Pixel16 p = out.at<PF_Pixel16>(x, y), c = rq::CONV16(kTo);
      return p.alpha == in.at<PF_Pixel16>(x, y).alpha && p.red == c.red && p.green == c.green &&
             p.blue == c.blue;
    }
    case Depth::k32: {
      const PF_PixelFloat p = out.at<PF_PixelFloat>(x, y);
      return p.alpha == in.at<PF_PixelFloat>(x, y).alpha && p.red == kTo.red / 255.0f &&
             p.green == kTo.green / 255.0f && p.blue == kTo.blue / 255.0f;
    }
  }
  return false;
}

// One entry (number 5) finds black and puts kTo in its place.
std::unique_ptr<TestHost> OneEntry(double tolerance) {
  auto host = LoadEffect("RQ_ColorChange");
  host->SetFloat(kTolerance, tolerance);
  host->SetInt(Enable(5), 1);
  host->SetColor(From(5), kBlack);
  host->SetColor(To(5), kTo);
  return host;
}

struct ThresholdCase {
  Depth depth;
  double tolerance;
  double r, g, b;  // the pixel, in the depth's units; the find colour is black
  bool replaced;
};

class ColorChangeThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ColorChangeThreshold, ReplacesExactlyWithinTheThreshold) {
  const ThresholdCase c = GetParam();
  auto host = OneEntry(c.tolerance);
  ExpectOneColour(*host, c.depth, c.r, c.g, c.b, c.replaced, Replaced);
}

// T = 0 / 76 / 765 at 8 bits, 0 / 9830 / 98304 at 16 bits, 0 / 3000 / 30000 in
// float (units of 1/10000, each channel rounded on its own).
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorChangeThreshold,
    ::testing::Values(ThresholdCase{Depth::k8, 0, 0, 0, 0, true},
                      ThresholdCase{Depth::k8, 0, 0, 1, 0, false},
                      ThresholdCase{Depth::k8, 10, 26, 25, 25, true},
                      ThresholdCase{Depth::k8, 10, 26, 26, 25, false},
                      ThresholdCase{Depth::k8, 100, 255, 255, 255, true},
                      ThresholdCase{Depth::k16, 0, 0, 0, 0, true},
                      ThresholdCase{Depth::k16, 0, 0, 0, 1, false},
                      ThresholdCase{Depth::k16, 10, 9830, 0, 0, true},
                      ThresholdCase{Depth::k16, 10, 4915, 4916, 0, false},
                      ThresholdCase{Depth::k16, 100, 32768, 32768, 32768, true},
                      ThresholdCase{Depth::k32, 0, 0.00004, 0.00004, 0.00004, true},
                      ThresholdCase{Depth::k32, 0, 0, 0.00006, 0, false},
                      ThresholdCase{Depth::k32, 10, 0.3, 0, 0, true},
                      ThresholdCase{Depth::k32, 10, 0.1, 0.1, 0.1001, false},
                      ThresholdCase{Depth::k32, 100, 1, 1, 1, true},
                      ThresholdCase{Depth::k32, 100, 1, 1, 1.0001, false}));

// The float test compares the unscaled sum u against a bound moved from the
// scaled sum s = u x 10000 (single precision): the bound must be the largest u
// whose scaled value is within b, on each path's build of it.
TEST(ColorChange, FloatBoundsMoveToTheUnscaledSumExactly) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> bounds = {0.0f,          -0.0f,   1e-45f,  1e-41f,
                               1.4e-41f,      -1e-41f, 1.5f,    1.51f,
                               -1.51f,        2998.5f, 3001.5f, 30001.5f,
                               2147483520.0f, 3e9f,    1e38f,   std::numeric_limits<float>::max()};
  Rng rng(31);
  for (int i = 0; i < 200; ++i)
    bounds.push_back(std::ldexp(float(rng.next()), -int(rng.below(60))) * (i % 5 ? 1 : -1));
  std::vector<float (*)(float)> paths = {color_change::baseline::UnscaledBound};
#if RQ_SIMD_X86
  if (simd::Usable(simd::Path::kAvx2)) paths.push_back(color_change::avx2::UnscaledBound);
#endif
  for (float b : bounds)
    for (auto bound : paths) {
      const float u = bound(b);
      EXPECT_LE(u * 10000.0f, b) << b;
      EXPECT_GT(std::nextafter(u, inf) * 10000.0f, b) << b;
    }
  for (auto bound : paths) {
    EXPECT_EQ(bound(inf), inf);
    EXPECT_EQ(bound(-inf), -inf);
    EXPECT_TRUE(std::isnan(bound(std::numeric_limits<float>::quiet_NaN())));
  }
}

TEST(ColorChange, FirstEnabledEntryWins) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_ColorChange");
    host->SetFloat(kTolerance, 100);                // every entry matches every pixel
    host->SetColor(To(1), PF_Pixel{255, 1, 1, 1});  // disabled: never used
    host->SetInt(Enable(3), 1);
    host->SetColor(To(3), kTo);
    host->SetInt(Enable(7), 1);
    host->SetColor(To(7), PF_Pixel{255, 200, 200, 200});
    World in(d, 7, 3), out(d, 7, 3);
    FillRandom(in, 5);
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    for (A_long y = 0; y < 3; ++y)
      for (A_long x = 0; x < 7; ++x) EXPECT_TRUE(Replaced(in, out, x, y)) << DepthName(d);
  }
}

TEST(ColorChange, SwitchesOffGiveTheInput) {
  for (bool fresh : {true, false}) {
    auto host = LoadEffect("RQ_ColorChange");  // all entries off, apply all on
    host->SetFloat(kTolerance, 100);
    if (!fresh) {
      host->SetInt(Enable(0), 1);
      host->SetInt(kApplyAll, 0);
    }
    World in(Depth::k16, 9, 4), out(Depth::k16, 9, 4);
    FillRandom(in, 8);
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(in)) << fresh;
  }
}

TEST(ColorChange, TransparentPixelsMatchByColourAndStayTransparent) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = OneEntry(0);
    World in(d, 2, 1), out(d, 2, 1);
    SetRGB(in, 0, 0, 0, 0, 0, 0);  // black, alpha 0: replaced
    SetRGB(in, 1, 0, 0, 0, d == Depth::k32 ? 0.5 : 100, 0);
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(Replaced(in, out, 0, 0)) << DepthName(d);
    EXPECT_TRUE(SamePixelBytes(in, out, 1, 0)) << DepthName(d);
  }
}

// A channel distance that is not a number or does not fit 32 bits never makes a
// pixel match, however large the tolerance; the pixel stays as copied.
TEST(ColorChange, FloatInputOutOfRangeNeverMatches) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<PF_PixelFloat> odd = {{1, nan, 0, 0},       {1, 0, inf, 0},    {1, 0, 0, -inf},
                                          {1, 1e30f, 0, 0},     {1, -1e30f, 0, 0}, {1, 0, 3e5f, 0},
                                          {1, 0, 0, -214748.4f}};
  for (double tolerance : {100.0, 1e9}) {
    auto host = OneEntry(tolerance);
    World in(Depth::k32, A_long(odd.size()) + 1, 1), out(Depth::k32, A_long(odd.size()) + 1, 1);
    for (size_t i = 0; i < odd.size(); ++i) in.at<PF_PixelFloat>(A_long(i), 0) = odd[i];
    in.at<PF_PixelFloat>(A_long(odd.size()), 0) = PF_PixelFloat{1, 0, 0, 0};  // matches
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    for (size_t i = 0; i < odd.size(); ++i)
      EXPECT_TRUE(SamePixelBytes(in, out, A_long(i), 0)) << tolerance << " pixel " << i;
    EXPECT_TRUE(Replaced(in, out, A_long(odd.size()), 0));
  }
  // Large distances that do fit still count: 1e5 is 1e9 units, within 1e9 x 300.
  auto host = OneEntry(1e9);
  World in(Depth::k32, 1, 1), out(Depth::k32, 1, 1);
  in.at<PF_PixelFloat>(0, 0) = PF_PixelFloat{1, 1e5f, 0, 0};
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  EXPECT_TRUE(Replaced(in, out, 0, 0));
}

// The whole frame against the rule written out pixel by pixel: random pixels
// scattered around the find colours (many near the threshold), an odd width so
// the last group is partial, three entries with the middle one disabled.
TEST(ColorChange, EveryPixelFollowsTheRule) {
  const double tolerance = 4.3;
  const PF_PixelFloat from[3] = {
      {1, 0.2f, 0.4f, 0.6f}, {1, 0.21f, 0.4f, 0.6f}, {1, 0.8f, 0.1f, 0.5f}};
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_ColorChange");
    host->SetFloat(kTolerance, tolerance);
    PF_Pixel from8[3];
    for (int k = 0; k < 3; ++k) {
      from8[k] = PF_Pixel{255, A_u_char(from[k].red * 255), A_u_char(from[k].green * 255),
                          A_u_char(from[k].blue * 255)};
      host->SetInt(Enable(k), k == 1 ? 0 : 1);
      host->SetColor(From(k), from8[k]);
      host->SetFloatColor(From(k), from[k]);
      host->SetColor(To(k), PF_Pixel{255, A_u_char(10 * k), 20, 30});
    }
    const A_long w = 37, h = 23;
    World in(d, w, h), out(d, w, h);
    Rng rng(77);
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) {
        const PF_PixelFloat& c = from[rng.below(3)];
        // Offsets of up to half the threshold per channel, in steps of one unit
        // (1/10000 in float, with a little jitter), so sums fall on both sides.
        const double top = d == Depth::k8 ? 255 : d == Depth::k16 ? 32768 : 1;
        const double unit = d == Depth::k32 ? 1e-4 : 1;
        const int spread = int(tolerance * 3 / 100 * (d == Depth::k32 ? 10000 : top) / 2);
        auto off = [&](float v) {
          double o = (int(rng.below(2 * spread + 1)) - spread) * unit;
          if (d == Depth::k32) o += (rng.below(3) - 1.0) * 0.3e-4;
          return std::clamp(v * top + o, 0.0, top);
        };
        double r = off(c.red), g = off(c.green), b = off(c.blue);
        if (d != Depth::k32) r = std::floor(r), g = std::floor(g), b = std::floor(b);
        SetRGB(in, x, y, r, g, b, d == Depth::k32 ? 0.5 : 7);
      }
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    int replaced = 0;
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) {
        int winner = -1;
        for (int k = 0; k < 3 && winner < 0; ++k) {
          if (k == 1) continue;
          bool within = false;
          if (d == Depth::k8) {
            const PF_Pixel p = in.at<PF_Pixel>(x, y);
            const int dist = std::abs(p.red - from8[k].red) + std::abs(p.green - from8[k].green) +
                             std::abs(p.blue - from8[k].blue);
            within = dist <= int(tolerance * 255 * 3 / 100);
          } else if (d == Depth::k16) {
            const PF_Pixel16 p = in.at<PF_Pixel16>(x, y), f = rq::CONV16(from8[k]);
            const int dist =
                std::abs(p.red - f.red) + std::abs(p.green - f.green) + std::abs(p.blue - f.blue);
            within = dist <= int(tolerance * 32768 * 3 / 100);
          } else {
            const PF_PixelFloat p = in.at<PF_PixelFloat>(x, y);
            auto q = [](float a, float b) { return int(double(std::fabs(a - b)) * 10000.0 + 0.5); };
            const int dist =
                q(p.red, from[k].red) + q(p.green, from[k].green) + q(p.blue, from[k].blue);
            within = dist <= tolerance * 300;
          }
          if (within) winner = k;
        }
        if (winner < 0) {
          EXPECT_TRUE(SamePixelBytes(in, out, x, y)) << DepthName(d) << " " << x << "," << y;
          continue;
        }
        ++replaced;
        const size_t n = rqhost::PixelSize(d), c = n / 4;
        EXPECT_EQ(std::memcmp(out.row_bytes(y) + x * n, in.row_bytes(y) + x * n, c), 0);
        World expect(d, 1, 1);
        SetPixel8(expect, 0, 0, PF_Pixel{0, A_u_char(10 * winner), 20, 30});
        EXPECT_EQ(std::memcmp(out.row_bytes(y) + x * n + c, expect.row_bytes(0) + c, n - c), 0)
            << DepthName(d) << " " << x << "," << y;
      }
    EXPECT_GT(replaced, w * h / 10) << DepthName(d);
    EXPECT_LT(replaced, w * h * 9 / 10) << DepthName(d);
  }
}

// ---------------------------------------------------------------------------
// Both vector widths (SSE2 and AVX2), each forced, against the rule written out
// pixel by pixel, on frames of flat runs, pixels scattered around the find
// colours, random pixels and (in float) values that are not numbers or far out
// of range; with one entry and with many (the walk reuses repeated groups only
// then); widths that leave a partial group at each row's end.

namespace paths {

using color_change::ParamInfo;

bool Within(const PF_Pixel& p, const PF_Pixel& f, double tol) {
  const int d = std::abs(p.red - f.red) + std::abs(p.green - f.green) + std::abs(p.blue - f.blue);
  return d <= int(tol * 255 * 3 / 100);
}
bool Within(const PF_Pixel16& p, const PF_Pixel16& f, double tol) {
  const int d = std::abs(p.red - f.red) + std::abs(p.green - f.green) + std::abs(p.blue - f.blue);
  return d <= int(tol * 32768 * 3 / 100);
}
bool Within(const PF_PixelFloat& p, const PF_PixelFloat& f, double tol) {
  double sum = 0;
  for (auto [a, b] : {std::pair{p.red, f.red}, {p.green, f.green}, {p.blue, f.blue}}) {
    const double s = double(std::fabs(a - b)) * 10000.0 + 0.5;
    if (!(s < 2147483648.0)) return false;  // not a number or beyond int32: no match
    sum += int32_t(s);
  }
  return sum <= tol * 300;
}

template <class Pixel>
void Check(const ParamInfo& info, int bits, const Pixel* from, const Pixel* to, A_long w) {
  SCOPED_TRACE(std::to_string(bits) + "-bit");
  const Depth d = bits == 8 ? Depth::k8 : bits == 16 ? Depth::k16 : Depth::k32;
  World in(d, w, 11);
  Rng rng(uint32_t(1000 + bits + w));
  std::vector<Pixel> near;
  for (int k = 0; k < color_change::kEntries; ++k)
    if (info.entryEnabled[k]) near.push_back(from[k]);
  NearColourFrame(in, near, rng, int(info.tolerance * 255 * 3 / 100 / 2) + 1);
  // The first enabled entry within the threshold gives its colour; alpha stays.
  auto model = [&](const Pixel& p) -> std::optional<Pixel> {
    for (int k = 0; k < color_change::kEntries; ++k)
      if (info.entryEnabled[k] && Within(p, from[k], info.tolerance)) {
        Pixel q = to[k];
        q.alpha = p.alpha;
        return q;
      }
    return std::nullopt;
  };
  ExpectWalkFollowsModel<Pixel>(
      in, model, [&](const PF_LayerDef& src, PF_LayerDef& dst, simd::Path path, bool from_source) {
        ApplyEntries(info, bits, src, dst, path, from_source);
      });
}

TEST(ColorChange, BothVectorPathsFollowTheRule) {
  for (bool many : {false, true})
    for (A_long w : {37, 64}) {
      ParamInfo info{};
      info.applyAll = true;
      info.tolerance = 4.3;
      Rng rng(5);
      for (int k = 0; k < color_change::kEntries; ++k) {
        info.entryEnabled[k] = many ? k % 3 != 1 : k == 6;
        const PF_Pixel f{255, A_u_char(rng.next()), A_u_char(rng.next()), A_u_char(rng.next())};
        const PF_Pixel t{255, A_u_char(10 * k), A_u_char(rng.next()), 30};
        info.fromColor8[k] = f;
        info.toColor8[k] = t;
        info.fromColor16[k] = rq::CONV16(f);
        info.toColor16[k] = rq::CONV16(t);
        info.fromColorF[k] = PF_PixelFloat{1, f.red / 255.0f, f.green / 255.0f, f.blue / 255.0f};
        info.toColorF[k] = PF_PixelFloat{1, t.red / 255.0f, t.green / 255.0f, t.blue / 255.0f};
      }
      // Entries 2 and 3 share a find colour: the lower one must win.
      info.fromColor8[3] = info.fromColor8[2];
      info.fromColor16[3] = info.fromColor16[2];
      info.fromColorF[3] = info.fromColorF[2];
      Check<PF_Pixel>(info, 8, info.fromColor8, info.toColor8, w);
      Check<PF_Pixel16>(info, 16, info.fromColor16, info.toColor16, w);
      Check<PF_PixelFloat>(info, 32, info.fromColorF, info.toColorF, w);
    }
}

}  // namespace paths

}  // namespace
