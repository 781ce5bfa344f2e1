// Keying through our host: the per-depth distances in 8-bit units at 0, 10 and
// 100 percent, per-entry tolerances, alpha, float input that is not a number or
// out of range, and the walk on each vector path against the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "keying_kernel.h"
#include "pixels.h"
#include "color_key_support.h"
#include "test_support.h"

namespace {

// The matching at depth `bits` on the given vector path: behind the copy (dst
// holds it already) or, with from_source, writing all of dst from src.
template <class Ahead>
void Walk(const keying::ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
          simd::Path path, Ahead& ahead) {
  if (bits == 8) keying::Walk<keying::Traits8>(info, src, dst, path, ahead);
  if (bits == 16) keying::Walk<keying::Traits16>(info, src, dst, path, ahead);
  if (bits == 32) keying::Walk<keying::Traits32>(info, src, dst, path, ahead);
}
void ApplyKeys(const keying::ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
               simd::Path path, bool from_source = false) {
  rq::NoCopy none;
  rq::FromSource direct;
  if (from_source)
    Walk(info, bits, src, dst, path, direct);
  else
    Walk(info, bits, src, dst, path, none);
}

using namespace rqtest;

int Enable(int k) { return 2 + 5 * k; }
int Key(int k) { return 3 + 5 * k; }
int Tolerance(int k) { return 4 + 5 * k; }

constexpr PF_Pixel kBlack{255, 0, 0, 0};
constexpr PF_Pixel kWhite{255, 255, 255, 255};

// Alpha 0, red, green and blue as in the input (bytes; the first channel is alpha).
bool Keyed(const World& in, const World& out, A_long x, A_long y) {
  const size_t n = rqhost::PixelSize(in.depth());
  const size_t c = n / 4;
  const char* i = in.row_bytes(y) + x * n;
  const char* o = out.row_bytes(y) + x * n;
  static const char zero[16] = {};
  return std::memcmp(o, zero, c) == 0 && std::memcmp(o + c, i + c, n - c) == 0;
}

// Entry 5 keys black with the given tolerance.
std::unique_ptr<TestHost> OneEntry(double tolerance) {
  auto host = LoadEffect("RQ_Keying");
  host->SetInt(Enable(5), 1);
  host->SetColor(Key(5), kBlack);
  host->SetFloat(Tolerance(5), tolerance);
  return host;
}

struct ThresholdCase {
  Depth depth;
  double tolerance;
  double r, g, b;  // the pixel in the depth's units; the key is black
  bool keyed;
};

class KeyingThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(KeyingThreshold, KeysExactlyWithinTheThreshold) {
  const ThresholdCase c = GetParam();
  auto host = OneEntry(c.tolerance);
  ExpectOneColour(*host, c.depth, c.r, c.g, c.b, c.keyed, Keyed);
}

// T = 0 / 76 / 765 in 8-bit units at every depth.  A 16-bit difference rounds to
// 8-bit units by (a x 255 + 16384) / 32768 (64 -> 0, 65 -> 1, 9830 -> 76,
// 9831 -> 77); a float one by a x 255 in single precision plus 0.5.  The
// single-precision step shows at 0x1.020202p-1: x 255 is 128.4999... exactly but
// 128.5 in single precision, so it counts 129 (T = 128 at 16.8 percent).
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyingThreshold,
    ::testing::Values(ThresholdCase{Depth::k8, 0, 0, 0, 0, true},
                      ThresholdCase{Depth::k8, 0, 1, 0, 0, false},
                      ThresholdCase{Depth::k8, 10, 26, 25, 25, true},
                      ThresholdCase{Depth::k8, 10, 26, 26, 25, false},
                      ThresholdCase{Depth::k8, 100, 255, 255, 255, true},
                      ThresholdCase{Depth::k16, 0, 64, 64, 64, true},
                      ThresholdCase{Depth::k16, 0, 0, 65, 0, false},
                      ThresholdCase{Depth::k16, 10, 9830, 64, 64, true},
                      ThresholdCase{Depth::k16, 10, 9831, 0, 0, false},
                      ThresholdCase{Depth::k16, 100, 32768, 32768, 32768, true},
                      ThresholdCase{Depth::k32, 0, 0.00196, 0.00196, 0.00196, true},
                      ThresholdCase{Depth::k32, 0, 0, 0, 0.00197, false},
                      ThresholdCase{Depth::k32, 10, 0.298, 0, 0, true},
                      ThresholdCase{Depth::k32, 10, 0.3, 0, 0, false},
                      ThresholdCase{Depth::k32, 100, 1, 1, 1, true},
                      ThresholdCase{Depth::k32, 16.8, 0.5, 0, 0, true},
                      ThresholdCase{Depth::k32, 16.8, 0x1.020202p-1, 0, 0, false}));

// Each entry keys by its own tolerance; a disabled entry keys nothing.
TEST(Keying, EachEntryHasItsOwnTolerance) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_Keying");
    host->SetInt(Enable(0), 1);
    host->SetColor(Key(0), kBlack);  // tolerance 0
    host->SetInt(Enable(1), 1);
    host->SetColor(Key(1), kWhite);
    host->SetFloat(Tolerance(1), 10);
    host->SetColor(Key(2), PF_Pixel{255, 128, 128, 128});  // disabled
    host->SetFloat(Tolerance(2), 100);
    World in(d, 5, 1), out(d, 5, 1);
    SetPixel8(in, 0, 0, PF_Pixel{200, 0, 0, 0});        // black: keyed
    SetPixel8(in, 1, 0, PF_Pixel{200, 1, 0, 0});        // 1 from black: kept
    SetPixel8(in, 2, 0, PF_Pixel{200, 230, 230, 229});  // 76 from white: keyed
    SetPixel8(in, 3, 0, PF_Pixel{200, 230, 229, 229});  // 77 from white: kept
    SetPixel8(in, 4, 0, PF_Pixel{0, 0, 0, 0});          // transparent black: keyed, alpha 0
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(Keyed(in, out, 0, 0)) << DepthName(d);
    EXPECT_TRUE(SamePixelBytes(in, out, 1, 0)) << DepthName(d);
    EXPECT_TRUE(Keyed(in, out, 2, 0)) << DepthName(d);
    EXPECT_TRUE(SamePixelBytes(in, out, 3, 0)) << DepthName(d);
    EXPECT_TRUE(Keyed(in, out, 4, 0)) << DepthName(d);
  }
}

TEST(Keying, FreshEffectGivesTheInput) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_Keying");
    for (int k = 0; k < 16; ++k) host->SetFloat(Tolerance(k), 100);  // all still off
    World in(d, 9, 4), out(d, 9, 4);
    FillRandom(in, 8);
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(in)) << DepthName(d);
  }
}

// A channel term that is not a number or does not fit 32 bits never keys a pixel,
// however large the tolerance; the pixel stays as copied.
TEST(Keying, FloatInputOutOfRangeNeverKeys) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<PF_PixelFloat> odd = {{1, nan, 0, 0},        {1, 0, inf, 0},    {1, 0, 0, -inf},
                                          {1, 1e30f, 0, 0},      {1, -1e30f, 0, 0}, {1, 0, 1e7f, 0},
                                          {1, 0, 0, -8421505.0f}};
  for (double tolerance : {100.0, 1e9}) {
    auto host = OneEntry(tolerance);
    const A_long n = A_long(odd.size());
    World in(Depth::k32, n + 1, 1), out(Depth::k32, n + 1, 1);
    for (A_long i = 0; i < n; ++i) in.at<PF_PixelFloat>(i, 0) = odd[size_t(i)];
    in.at<PF_PixelFloat>(n, 0) = PF_PixelFloat{1, 0, 0, 0};  // keyed
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    for (A_long i = 0; i < n; ++i)
      EXPECT_TRUE(SamePixelBytes(in, out, i, 0)) << tolerance << " pixel " << i;
    EXPECT_TRUE(Keyed(in, out, n, 0));
  }
  // Large terms that do fit still count: 1e5 x 255 is within 1e9 percent.
  auto host = OneEntry(1e9);
  World in(Depth::k32, 1, 1), out(Depth::k32, 1, 1);
  in.at<PF_PixelFloat>(0, 0) = PF_PixelFloat{1, 1e5f, 0, 0};
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  EXPECT_TRUE(Keyed(in, out, 0, 0));
}

// 16-bit words hold values up to 65535, above the full scale of 32768; such a
// channel's term reaches 510 and a distance 1530, which counts against the
// threshold like any other (T = 1147 at 150 percent, 1530 at 200).
TEST(Keying, SixteenBitValuesAboveFullScaleCountInFull) {
  struct Case {
    double tolerance;
    PF_Pixel16 pixel;
    bool keyed;
  };
  const Case cases[] = {
      {150, {100, 65535, 65535, 0}, true},                                        // 1020 <= 1147
      {150, {100, 65535, 65535, 65535}, false},                                   // 1530 > 1147
      {200, {100, 65535, 65535, 65535}, true},                                    // 1530 <= 1530
      {1e9, {100, 65535, 65535, 65535}, true},  {100, {100, 65535, 0, 0}, true},  // 510 <= 765
      {100, {100, 65535, 65535, 0}, false},                                       // 1020 > 765
  };
  for (const Case& c : cases)
    for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
      auto host = OneEntry(c.tolerance);
      World in(Depth::k16, 9, 1), out(Depth::k16, 9, 1);  // a full group and a partial one
      for (A_long x = 0; x < 9; ++x) in.at<PF_Pixel16>(x, 0) = c.pixel;
      ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
      for (A_long x = 0; x < 9; ++x) {
        if (c.keyed) {
          EXPECT_TRUE(Keyed(in, out, x, 0)) << c.tolerance << " pixel " << x;
        } else {
          EXPECT_TRUE(SamePixelBytes(in, out, x, 0)) << c.tolerance << " pixel " << x;
        }
      }
    }
  // Both vector widths, each forced.
  for (const Case& c : cases)
    for (simd::Path path : {simd::Path::kBaseline, simd::Path::kAvx2}) {
      if (path == simd::Path::kAvx2 && !simd::Usable(simd::Path::kAvx2)) continue;
      keying::ParamInfo info{};
      info.keyEnabled[3] = true;
      info.keyTolerance[3] = c.tolerance;
      info.keyColor16[3] = PF_Pixel16{32768, 0, 0, 0};
      World in(Depth::k16, 9, 1);
      for (A_long x = 0; x < 9; ++x) in.at<PF_Pixel16>(x, 0) = c.pixel;
      World expect = in.Clone();
      if (c.keyed)
        for (A_long x = 0; x < 9; ++x) expect.at<PF_Pixel16>(x, 0).alpha = 0;
      World out = in.Clone();
      ApplyKeys(info, 16, in.def(), out.def(), path);
      EXPECT_TRUE(out.SamePixels(expect))
          << c.tolerance << (path == simd::Path::kAvx2 ? " AVX2" : " baseline");
    }
}

// The whole frame against the rule written out pixel by pixel: random pixels
// scattered around the key colours (many near their thresholds), an odd width so
// the last group is partial, three entries with the middle one disabled.
TEST(Keying, EveryPixelFollowsTheRule) {
  const double tolerance[3] = {4.3, 50, 7.9};
  const PF_PixelFloat key[3] = {
      {1, 0.2f, 0.4f, 0.6f}, {1, 0.21f, 0.4f, 0.6f}, {1, 0.8f, 0.1f, 0.5f}};
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_Keying");
    PF_Pixel key8[3];
    for (int k = 0; k < 3; ++k) {
      key8[k] = PF_Pixel{255, A_u_char(key[k].red * 255), A_u_char(key[k].green * 255),
                         A_u_char(key[k].blue * 255)};
      host->SetInt(Enable(k), k == 1 ? 0 : 1);
      host->SetColor(Key(k), key8[k]);
      host->SetFloatColor(Key(k), key[k]);
      host->SetFloat(Tolerance(k), tolerance[k]);
    }
    const A_long w = 37, h = 23;
    World in(d, w, h), out(d, w, h);
    Rng rng(78);
    const double top = d == Depth::k8 ? 255 : d == Depth::k16 ? 32768 : 1;
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) {
        const int k = int(rng.below(3));
        // Offsets of up to half the threshold per channel, in fine steps.
        const double spread = tolerance[k] * 3 / 100 * top / 2;
        auto off = [&](float v) {
          const double o = (rng.below(2001) / 1000.0 - 1) * spread;
          return std::clamp(v * top + o, 0.0, top);
        };
        double r = off(key[k].red), g = off(key[k].green), b = off(key[k].blue);
        if (d != Depth::k32) r = std::floor(r), g = std::floor(g), b = std::floor(b);
        SetRGB(in, x, y, r, g, b, d == Depth::k32 ? 0.5 : 7);
      }
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    int keyed = 0;
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) {
        bool any = false;
        for (int k = 0; k < 3 && !any; ++k) {
          if (k == 1) continue;
          const int64_t t = int64_t(tolerance[k] * 255 * 3 / 100);
          int64_t dist = 0;
          if (d == Depth::k8) {
            const PF_Pixel p = in.at<PF_Pixel>(x, y);
            dist = std::abs(p.red - key8[k].red) + std::abs(p.green - key8[k].green) +
                   std::abs(p.blue - key8[k].blue);
          } else if (d == Depth::k16) {
            const PF_Pixel16 p = in.at<PF_Pixel16>(x, y), c = rq::CONV16(key8[k]);
            auto term = [](int a, int b) { return (std::abs(a - b) * 255 + 16384) / 32768; };
            dist = term(p.red, c.red) + term(p.green, c.green) + term(p.blue, c.blue);
          } else {
            const PF_PixelFloat p = in.at<PF_PixelFloat>(x, y);
            auto term = [](float a, float b) {
              const float u = std::fabs(a - b) * 255.0f;
              return int64_t(double(u) + 0.5);
            };
            dist =
                term(p.red, key[k].red) + term(p.green, key[k].green) + term(p.blue, key[k].blue);
          }
          any = dist <= t;
        }
        if (any) {
          ++keyed;
          EXPECT_TRUE(Keyed(in, out, x, y)) << DepthName(d) << " " << x << "," << y;
        } else {
          EXPECT_TRUE(SamePixelBytes(in, out, x, y)) << DepthName(d) << " " << x << "," << y;
        }
      }
    EXPECT_GT(keyed, w * h / 10) << DepthName(d);
    EXPECT_LT(keyed, w * h * 9 / 10) << DepthName(d);
  }
}

// ---------------------------------------------------------------------------
// Both vector widths (SSE2 and AVX2), each forced, against the rule written out
// pixel by pixel, on frames of flat runs, pixels scattered around the key
// colours, random pixels and (in float) values that are not numbers or far out
// of range; with one entry and with many (the walk reuses repeated groups only
// then); widths that leave a partial group at each row's end.

namespace paths {

using keying::ParamInfo;

int64_t Distance(const PF_Pixel& p, const PF_Pixel& c) {
  return std::abs(p.red - c.red) + std::abs(p.green - c.green) + std::abs(p.blue - c.blue);
}
int64_t Distance(const PF_Pixel16& p, const PF_Pixel16& c) {
  auto t = [](int a, int b) { return (std::abs(a - b) * 255 + 16384) / 32768; };
  return t(p.red, c.red) + t(p.green, c.green) + t(p.blue, c.blue);
}
// -1: a channel is not a number or its term does not fit an int32 (never keys).
int64_t Distance(const PF_PixelFloat& p, const PF_PixelFloat& c) {
  int64_t sum = 0;
  for (auto [a, b] : {std::pair{p.red, c.red}, {p.green, c.green}, {p.blue, c.blue}}) {
    const float units = std::fabs(a - b) * 255.0f;
    const double s = double(units) + 0.5;
    if (!(s < 2147483648.0)) return -1;
    sum += int32_t(s);
  }
  return sum;
}

template <class Pixel>
void Check(const ParamInfo& info, int bits, const Pixel* key, A_long w) {
  SCOPED_TRACE(std::to_string(bits) + "-bit");
  const Depth d = bits == 8 ? Depth::k8 : bits == 16 ? Depth::k16 : Depth::k32;
  World in(d, w, 11);
  Rng rng(uint32_t(2000 + bits + w));
  std::vector<Pixel> near;
  for (int k = 0; k < keying::kEntries; ++k)
    if (info.keyEnabled[k]) near.push_back(key[k]);
  NearColourFrame(in, near, rng, 12);
  // Some enabled entry within its threshold: alpha 0, colour kept.
  auto model = [&](const Pixel& p) -> std::optional<Pixel> {
    for (int k = 0; k < keying::kEntries; ++k) {
      const int64_t dist = Distance(p, key[k]);
      if (info.keyEnabled[k] && dist >= 0 &&
          dist <= int64_t(info.keyTolerance[k] * 255 * 3 / 100)) {
        Pixel q = p;
        q.alpha = 0;
        return q;
      }
    }
    return std::nullopt;
  };
  ExpectWalkFollowsModel<Pixel>(
      in, model, [&](const PF_LayerDef& src, PF_LayerDef& dst, simd::Path path, bool from_source) {
        ApplyKeys(info, bits, src, dst, path, from_source);
      });
}

TEST(Keying, BothVectorPathsFollowTheRule) {
  for (bool many : {false, true})
    for (A_long w : {37, 64}) {
      ParamInfo info{};
      Rng rng(9);
      for (int k = 0; k < keying::kEntries; ++k) {
        info.keyEnabled[k] = many ? k % 3 != 1 : k == 6;
        info.keyTolerance[k] = 2.0 + 0.7 * k;
        const PF_Pixel c{255, A_u_char(rng.next()), A_u_char(rng.next()), A_u_char(rng.next())};
        info.keyColor8[k] = c;
        info.keyColor16[k] = rq::CONV16(c);
        info.keyColorF[k] = PF_PixelFloat{1, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
      }
      Check<PF_Pixel>(info, 8, info.keyColor8, w);
      Check<PF_Pixel16>(info, 16, info.keyColor16, w);
      Check<PF_PixelFloat>(info, 32, info.keyColorF, w);
    }
}

// Float distances at the edges the vector test leaves to the exact rule: the
// red term alone at and next to every half unit around the threshold (where
// the rounding of the term decides), green and blue terms sharing it, three
// equal terms each at and next to half units, and thresholds of 0, 1, 5, 76,
// 77 and 1147 (each remainder of division by three).
TEST(Keying, FloatDistancesAtTheThresholdFollowTheRule) {
  for (double tolerance : {0.0, 0.2, 0.66, 10.0, 10.07, 150.0}) {
    SCOPED_TRACE(tolerance);
    ParamInfo info{};
    info.keyEnabled[2] = true;
    info.keyTolerance[2] = tolerance;
    info.keyColorF[2] = PF_PixelFloat{1, 0, 0, 0};
    const double t = double(int64_t(tolerance * 255 * 3 / 100));
    std::vector<PF_PixelFloat> px;
    for (double units = std::max(0.0, t - 3); units <= t + 3; units += 0.5)
      for (int step = -2; step <= 2; ++step) {
        float v = float(units / 255);
        for (int i = 0; i < std::abs(step); ++i) v = std::nextafter(v, step < 0 ? 0.0f : 2e7f);
        px.push_back(PF_PixelFloat{1, v, 0, 0});
        px.push_back(PF_PixelFloat{1, v * 0.5f, v * 0.25f, v * 0.25f});
      }
    // Three equal terms at and next to half units: each rounded up or down.
    for (double units = std::max(0.0, std::floor(t / 3) - 2); units <= t / 3 + 2; units += 0.5)
      for (int step = -1; step <= 1; ++step) {
        float v = float(units / 255);
        if (step != 0) v = std::nextafter(v, step < 0 ? 0.0f : 2e7f);
        px.push_back(PF_PixelFloat{1, v, v, v});
      }
    World in(Depth::k32, A_long(px.size()), 1);
    for (size_t i = 0; i < px.size(); ++i) in.at<PF_PixelFloat>(A_long(i), 0) = px[i];
    auto model = [&](const PF_PixelFloat& p) -> std::optional<PF_PixelFloat> {
      const int64_t dist = Distance(p, info.keyColorF[2]);
      if (dist < 0 || dist > int64_t(tolerance * 255 * 3 / 100)) return std::nullopt;
      PF_PixelFloat q = p;
      q.alpha = 0;
      return q;
    };
    ExpectWalkFollowsModel<PF_PixelFloat>(
        in, model,
        [&](const PF_LayerDef& src, PF_LayerDef& dst, simd::Path path, bool from_source) {
          ApplyKeys(info, 32, src, dst, path, from_source);
        });
  }
}

}  // namespace paths

}  // namespace
