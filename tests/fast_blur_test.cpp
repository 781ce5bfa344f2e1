// The host's fast blur: identity, exactness, reach, modes, views and threads, at
// every depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "fast_blur.h"
#include "host.h"
#include "test_support.h"

namespace {

using rqhost::Depth;
using rqhost::World;
using rqtest::FullScale;
using rqtest::GetChannel;
using rqtest::PutChannel;

constexpr PF_ModeFlags kPremul = PF_MF_Alpha_PREMUL;
constexpr PF_ModeFlags kStraight = PF_MF_Alpha_STRAIGHT;
constexpr PF_Quality kLo = PF_Quality_LO;
constexpr PF_Quality kHi = PF_Quality_HI;

void SetAll(World& w, A_long x, A_long y, const double (&px)[4]) {
  for (int c = 0; c < 4; ++c) PutChannel(w, x, y, c, px[c]);
}
bool SamePixel(const World& a, const World& b, A_long x, A_long y) {
  for (int c = 0; c < 4; ++c)
    if (GetChannel(a, x, y, c) != GetChannel(b, x, y, c)) return false;
  return true;
}

PF_Err Blur(World& w, double r, PF_ModeFlags mode, PF_Quality q) {
  return rqhost::FastBlur(w.def(), w.depth(), r, mode, q);
}

// A view onto the rectangle [x0, x0 + w) x [y0, y0 + h) of a world: same rowbytes,
// data pointing at its first pixel.
PF_EffectWorld View(World& whole, A_long x0, A_long y0, A_long w, A_long h) {
  PF_EffectWorld v = whole.def();
  v.data = whole.row_bytes(y0) + x0 * static_cast<A_long>(rqhost::PixelSize(whole.depth()));
  v.width = w;
  v.height = h;
  v.extent_hint = PF_LRect{0, 0, w, h};
  return v;
}

class FastBlurTest : public ::testing::TestWithParam<Depth> {
 protected:
  Depth d() const { return GetParam(); }
};

TEST_P(FastBlurTest, NonPositiveOrNaNRadiusLeavesWorldBitIdentical) {
  World w(d(), 23, 17);
  rqtest::FillRandom(w, 11);
  const World before = w.Clone();
  for (double r : {0.0, -1.0, -0.25, std::numeric_limits<double>::quiet_NaN()})
    for (PF_ModeFlags m : {kPremul, kStraight})
      for (PF_Quality q : {kLo, kHi}) {
        EXPECT_EQ(Blur(w, r, m, q), PF_Err_NONE);
        EXPECT_TRUE(w.SamePixels(before)) << "r " << r << " mode " << m << " q " << q;
      }
  EXPECT_TRUE(w.PaddingIntact());
}

TEST_P(FastBlurTest, ConstantImageStaysExactlyConstant) {
  // Dyadic values, so even the float products alpha * colour are exact.
  const double f = FullScale(d());
  const double px[4] = {std::floor(f * 0.75), std::floor(f * 0.375), std::floor(f * 0.5),
                        std::floor(f * 0.125)};
  const double fpx[4] = {0.75, 0.375, 0.5, 0.125};
  for (double r : {0.3, 1.0, 3.7, 50.0})
    for (PF_ModeFlags m : {kPremul, kStraight})
      for (PF_Quality q : {kLo, kHi}) {
        World w(d(), 19, 13);
        for (A_long y = 0; y < w.height(); ++y)
          for (A_long x = 0; x < w.width(); ++x) SetAll(w, x, y, d() == Depth::k32 ? fpx : px);
        const World before = w.Clone();
        ASSERT_EQ(Blur(w, r, m, q), PF_Err_NONE);
        EXPECT_TRUE(w.SamePixels(before)) << "r " << r << " mode " << m << " q " << q;
        EXPECT_TRUE(w.PaddingIntact());
      }
}

// The kernel by hand: one row of five pixels, LO radius 1.5 (n = 1, f = 0.5, so
// weights 1/8, 1/4, 1/4, 1/4, 1/8); an opaque impulse in the middle and one at the
// left border (which is replicated outward).  8 bits: values round to nearest.
TEST(FastBlurKernel, HandComputedRow) {
  struct Case {
    A_long impulse;
    std::vector<double> expect;
  };
  const Case cases[] = {
      {2, {31.875, 63.75, 63.75, 63.75, 31.875}},
      {0, {159.375, 95.625, 31.875, 0, 0}},
  };
  for (Depth depth : {Depth::k8, Depth::k16, Depth::k32})
    for (const Case& c : cases) {
      World w(depth, 5, 1);
      PutChannel(w, c.impulse, 0, 0, FullScale(depth));
      ASSERT_EQ(Blur(w, 1.5, kPremul, kLo), PF_Err_NONE);
      for (A_long x = 0; x < 5; ++x) {
        const double want = c.expect[x] * FullScale(depth) / 255.0;
        if (depth == Depth::k32)
          EXPECT_FLOAT_EQ(GetChannel(w, x, 0, 0), static_cast<float>(want)) << x;
        else
          EXPECT_EQ(GetChannel(w, x, 0, 0), std::floor(want + 0.5))
              << rqtest::DepthName(depth) << " x " << x;
        EXPECT_EQ(GetChannel(w, x, 0, 1), 0.0);
      }
    }
}

TEST_P(FastBlurTest, InteriorBlockKeepsItsAlphaSum) {
  for (PF_Quality q : {kLo, kHi})
    for (double r : {2.5, 6.0}) {
      World w(d(), 48, 40);
      for (A_long y = 16; y < 24; ++y)
        for (A_long x = 20; x < 28; ++x) PutChannel(w, x, y, 0, FullScale(d()));
      ASSERT_EQ(Blur(w, r, kPremul, q), PF_Err_NONE);
      double sum = 0;
      for (A_long y = 0; y < w.height(); ++y)
        for (A_long x = 0; x < w.width(); ++x) sum += GetChannel(w, x, y, 0);
      const double want = 64 * FullScale(d());
      EXPECT_NEAR(sum, want, d() == Depth::k32 ? want * 1e-6 : want * 0.01)
          << "r " << r << " q " << q;
    }
}

// How far an impulse spreads, along x and y, against the documented reach.
TEST_P(FastBlurTest, ReachGrowsWithRadiusAndStaysWithinTheDocumentedBound) {
  for (PF_Quality q : {kLo, kHi}) {
    double last = 0;
    for (double r : {0.5, 2.5, 7.3, 16.0}) {
      const A_long size = 81, c = 40;
      World w(d(), size, size);
      PutChannel(w, c, c, 0, FullScale(d()));
      ASSERT_EQ(Blur(w, r, kPremul, q), PF_Err_NONE);
      double spread_x = 0, spread_y = 0;
      for (A_long i = 0; i < size; ++i) {
        if (GetChannel(w, i, c, 0) != 0) spread_x = std::max(spread_x, std::fabs(double(i - c)));
        if (GetChannel(w, c, i, 0) != 0) spread_y = std::max(spread_y, std::fabs(double(i - c)));
      }
      // Nothing beyond the reach, anywhere.
      const double reach = rqhost::FastBlurReach(r, q);
      for (A_long y = 0; y < size; ++y) {
        for (A_long x = 0; x < size; ++x) {
          if (std::fabs(double(x - c)) > reach || std::fabs(double(y - c)) > reach) {
            ASSERT_EQ(GetChannel(w, x, y, 0), 0.0) << "r " << r << " at " << x << "," << y;
          }
        }
      }
      EXPECT_LE(spread_x, reach);
      EXPECT_EQ(spread_x, spread_y);
      // Float keeps even the faintest tail: the reach is attained exactly (the
      // integer depths round the faint tail away).
      if (d() == Depth::k32) {
        EXPECT_EQ(spread_x, reach) << "r " << r << " q " << q;
        EXPECT_GT(spread_x, last) << "r " << r << " q " << q;
      }
      last = spread_x;
    }
  }
}

TEST(FastBlurReach, Formula) {
  EXPECT_EQ(rqhost::FastBlurReach(0.0, kLo), 0.0);
  EXPECT_EQ(rqhost::FastBlurReach(-3.0, kHi), 0.0);
  EXPECT_EQ(rqhost::FastBlurReach(std::nan(""), kHi), 0.0);
  EXPECT_EQ(rqhost::FastBlurReach(3.0, kLo), 3.0);
  EXPECT_EQ(rqhost::FastBlurReach(3.2, kLo), 4.0);
  EXPECT_EQ(rqhost::FastBlurReach(10.0, kHi), 3.0 * std::ceil(10.0 / std::sqrt(3.0)));  // 18
  EXPECT_EQ(rqhost::FastBlurReach(50.0, kHi), 87.0);
}

TEST_P(FastBlurTest, LowAndHighQualityDiffer) {
  World lo(d(), 32, 24);
  rqtest::FillRandom(lo, 5);
  World hi = lo.Clone();
  ASSERT_EQ(Blur(lo, 4.0, kPremul, kLo), PF_Err_NONE);
  ASSERT_EQ(Blur(hi, 4.0, kPremul, kHi), PF_Err_NONE);
  EXPECT_FALSE(lo.SamePixels(hi));
}

// Opaque left part, transparent right part whose colour differs between two runs:
// STRAIGHT weights colour by alpha, so the transparent colour never shows; a
// pixel that no alpha reaches keeps its own colour.  PREMUL blurs the colour of
// the transparent pixels in.
TEST_P(FastBlurTest, StraightIgnoresTheColourOfTransparentPixels) {
  const A_long W = 40, H = 6, edge = 12;
  const double f = FullScale(d());
  auto make = [&](double tr, double tg, double tb) {
    World w(d(), W, H);
    for (A_long y = 0; y < H; ++y)
      for (A_long x = 0; x < W; ++x) {
        const double opaque[4] = {f, std::floor(f * 0.75), std::floor(f * 0.25),
                                  std::floor(f * 0.5)};
        const double clear[4] = {0, tr, tg, tb};
        SetAll(w, x, y, x < edge ? opaque : clear);
      }
    return w;
  };
  for (PF_Quality q : {kLo, kHi}) {
    const double r = 5.5;
    const double reach = rqhost::FastBlurReach(r, q);
    World a = make(0, 0, 0), b = make(f, f, f);
    const World b_before = b.Clone();
    ASSERT_EQ(Blur(a, r, kStraight, q), PF_Err_NONE);
    ASSERT_EQ(Blur(b, r, kStraight, q), PF_Err_NONE);
    for (A_long y = 0; y < H; ++y)
      for (A_long x = 0; x < W; ++x) {
        if (x < edge + reach) {
          EXPECT_TRUE(SamePixel(a, b, x, y)) << "x " << x << " q " << q;
          // Colour stays the opaque colour (to within rounding).
          if (GetChannel(a, x, y, 0) > 0) {
            EXPECT_NEAR(GetChannel(a, x, y, 1), std::floor(f * 0.75),
                        d() == Depth::k32 ? 1e-6 : 1.0);
          }
        } else {
          EXPECT_TRUE(SamePixel(b, b_before, x, y)) << "x " << x;  // nothing reached it
        }
      }
    World p = make(f, f, f);
    ASSERT_EQ(Blur(p, r, kPremul, q), PF_Err_NONE);
    // Alpha blurs alike in both modes (16 bits: STRAIGHT sums wider lanes, so it
    // may round one unit apart).
    for (A_long x = 0; x < W; ++x)
      EXPECT_NEAR(GetChannel(p, x, 0, 0), GetChannel(b, x, 0, 0), d() == Depth::k16 ? 1.0 : 0.0)
          << "alpha, x " << x;
    EXPECT_GT(GetChannel(p, edge - 1, 0, 2),
              GetChannel(b, edge - 1, 0, 2));  // premultiplied: white bled in
  }
}

// A view (data inside a bigger world, same rowbytes) blurs exactly like the same
// region of the whole world, inside a margin of the reach; nothing outside the
// view is touched.
TEST_P(FastBlurTest, ViewMatchesWholeWorldInsideTheReachMargin) {
  const A_long W = 61, H = 47, vx = 9, vy = 7, vw = 40, vh = 33;
  for (PF_ModeFlags m : {kPremul, kStraight})
    for (PF_Quality q : {kLo, kHi}) {
      const double r = 3.3;
      const A_long reach = static_cast<A_long>(rqhost::FastBlurReach(r, q));
      World whole(d(), W, H);
      rqtest::FillRandom(whole, 21);
      World part = whole.Clone();
      const World before = whole.Clone();
      ASSERT_EQ(Blur(whole, r, m, q), PF_Err_NONE);
      PF_EffectWorld view = View(part, vx, vy, vw, vh);
      ASSERT_EQ(rqhost::FastBlur(view, d(), r, m, q), PF_Err_NONE);
      EXPECT_TRUE(part.PaddingIntact());
      int checked = 0;
      for (A_long y = 0; y < H; ++y)
        for (A_long x = 0; x < W; ++x) {
          const bool in_view = x >= vx && x < vx + vw && y >= vy && y < vy + vh;
          if (!in_view) {
            ASSERT_TRUE(SamePixel(part, before, x, y)) << "outside the view at " << x << "," << y;
          } else if (x >= vx + reach && x < vx + vw - reach && y >= vy + reach &&
                     y < vy + vh - reach) {
            ++checked;
            for (int c = 0; c < 4; ++c) {
              if (d() == Depth::k32) {
                ASSERT_NEAR(GetChannel(part, x, y, c), GetChannel(whole, x, y, c), 1e-6);
              } else {
                ASSERT_EQ(GetChannel(part, x, y, c), GetChannel(whole, x, y, c))
                    << "m " << m << " q " << q << " at " << x << "," << y << " c " << c;
              }
            }
          }
        }
      EXPECT_GT(checked, 0);
    }
}

TEST_P(FastBlurTest, ResultDoesNotDependOnTheThreadCount) {
  World one(d(), 70, 45);
  rqtest::FillRandom(one, 3);
  World many = one.Clone();
  rqhost::SetHostThreads(1);
  ASSERT_EQ(Blur(one, 6.6, kStraight, kHi), PF_Err_NONE);
  rqhost::SetHostThreads(7);
  ASSERT_EQ(Blur(many, 6.6, kStraight, kHi), PF_Err_NONE);
  rqhost::SetHostThreads(0);
  EXPECT_TRUE(one.SamePixels(many));
}

// The vector paths this processor has beside the baseline.
std::vector<rqhost::FastBlurPath> WiderPaths() {
  std::vector<rqhost::FastBlurPath> paths;
  for (auto p : {rqhost::FastBlurPath::kAvx2, rqhost::FastBlurPath::kAvx512})
    if (rqhost::FastBlurPathUsable(p)) paths.push_back(p);
  return paths;
}

// The blur runs the widest path the processor has.
TEST(FastBlurPaths, TheWidestUsablePathIsTheOneRun) {
  const rqhost::FastBlurPath best = rqhost::FastBlurBestPath();
  EXPECT_TRUE(rqhost::FastBlurPathUsable(best));
  EXPECT_TRUE(rqhost::FastBlurPathUsable(rqhost::FastBlurPath::kBaseline));
  if (rqhost::FastBlurPathUsable(rqhost::FastBlurPath::kAvx512))
    EXPECT_EQ(best, rqhost::FastBlurPath::kAvx512);
  else if (rqhost::FastBlurPathUsable(rqhost::FastBlurPath::kAvx2))
    EXPECT_EQ(best, rqhost::FastBlurPath::kAvx2);
  else
    EXPECT_EQ(best, rqhost::FastBlurPath::kBaseline);
}

// The AVX2 and AVX-512 builds of the sweeps give the baseline's bits, in both
// modes, at both qualities, for widths that leave partial groups and strips.
TEST_P(FastBlurTest, EveryVectorPathGivesTheSameBits) {
  if (WiderPaths().empty()) GTEST_SKIP() << "no wider path on this build or processor";
  for (auto path : WiderPaths())
    for (PF_ModeFlags mode : {kPremul, kStraight})
      for (PF_Quality q : {kLo, kHi}) {
        World base(d(), 77, 29);
        rqtest::FillRandom(base, 11);
        World wide = base.Clone();
        ASSERT_EQ(
            rqhost::FastBlurOnPath(base.def(), d(), 5.3, mode, q, rqhost::FastBlurPath::kBaseline),
            PF_Err_NONE);
        ASSERT_EQ(rqhost::FastBlurOnPath(wide.def(), d(), 5.3, mode, q, path), PF_Err_NONE);
        EXPECT_TRUE(base.SamePixels(wide))
            << "path " << static_cast<int>(path) << " mode " << mode << " quality " << q;
      }
}

// The integer kernel written out plainly, one lane and one position at a time,
// from fast_blur.cpp's description: every result of the vector sweeps must be
// exactly this.
struct PlainPass {
  long n;
  double w, e;
};
PlainPass MakePlainPass(double p) {
  const double n = std::floor(p), f = p - n, denom = 2.0 * n + 1.0 + 2.0 * f;
  return PlainPass{static_cast<long>(n), 1.0 / denom, f / denom};
}
// One box pass over a sequence of lanes; `wide` sums in double (16-bit
// STRAIGHT), otherwise the sums are taken to single precision.
void PlainBox(std::vector<int64_t>& v, const PlainPass& p, bool wide) {
  const long N = static_cast<long>(v.size());
  auto at = [&](long i) { return v[static_cast<size_t>(std::clamp(i, 0L, N - 1))]; };
  std::vector<int64_t> out(v.size());
  for (long x = 0; x < N; ++x) {
    int64_t S = 0;
    for (long i = x - p.n; i <= x + p.n; ++i) S += at(i);
    const int64_t E = at(x - p.n - 1) + at(x + p.n + 1);
    if (wide) {
      out[static_cast<size_t>(x)] =
          static_cast<int64_t>(static_cast<double>(S) * p.w + static_cast<double>(E) * p.e + 0.5);
    } else {
      const float t = static_cast<float>(S) * static_cast<float>(p.w) +
                      static_cast<float>(E) * static_cast<float>(p.e) + 0.5f;
      out[static_cast<size_t>(x)] = static_cast<int64_t>(t);
    }
  }
  v = out;
}
void PlainBlur(World& w, double r, PF_ModeFlags mode, PF_Quality q) {
  const bool straight = (mode & kStraight) != 0, deep = w.depth() == Depth::k16;
  const bool wide = deep && straight;
  const int64_t max = deep ? 32768 : 255;
  const int64_t K = !deep ? 256 : straight ? 32768 : 2;
  const int64_t mul = deep ? 32768 : 256;
  const PlainPass pass = MakePlainPass(q == kHi ? r / std::sqrt(3.0) : r);
  const int passes = q == kHi ? 3 : 1;
  const A_long W = w.width(), H = w.height();
  std::vector<std::vector<int64_t>> lanes(4, std::vector<int64_t>(static_cast<size_t>(W) * H));
  for (A_long y = 0; y < H; ++y)
    for (A_long x = 0; x < W; ++x) {
      const auto a = static_cast<int64_t>(GetChannel(w, x, y, 0));
      for (int c = 0; c < 4; ++c) {
        const auto v = static_cast<int64_t>(GetChannel(w, x, y, c));
        lanes[c][static_cast<size_t>(y) * W + x] = c == 0 || !straight ? v * K : a * v;
      }
    }
  for (auto& lane : lanes) {
    std::vector<int64_t> seq;
    for (A_long y = 0; y < H; ++y) {
      seq.assign(lane.begin() + y * W, lane.begin() + (y + 1) * W);
      for (int k = 0; k < passes; ++k) PlainBox(seq, pass, wide);
      std::copy(seq.begin(), seq.end(), lane.begin() + y * W);
    }
    for (A_long x = 0; x < W; ++x) {
      seq.clear();
      for (A_long y = 0; y < H; ++y) seq.push_back(lane[static_cast<size_t>(y) * W + x]);
      for (int k = 0; k < passes; ++k) PlainBox(seq, pass, wide);
      for (A_long y = 0; y < H; ++y) lane[static_cast<size_t>(y) * W + x] = seq[y];
    }
  }
  for (A_long y = 0; y < H; ++y)
    for (A_long x = 0; x < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      const int64_t ta = lanes[0][i];
      PutChannel(w, x, y, 0, static_cast<double>(std::min((ta + K / 2) / K, max)));
      for (int c = 1; c < 4; ++c) {
        const int64_t tc = lanes[c][i];
        if (!straight)
          PutChannel(w, x, y, c, static_cast<double>(std::min((tc + K / 2) / K, max)));
        else if (ta != 0)
          PutChannel(w, x, y, c,
                     static_cast<double>(std::min((2 * tc * mul + ta) / (2 * ta), max)));
      }
    }
}

// Sizes with partial blocks, strips and groups, single rows and columns; radii
// with and without a fraction, and beyond the frame (windows wider than a row);
// on every vector path.
TEST(FastBlurKernel, IntegerDepthsGiveThePlainKernelsBits) {
  struct Size {
    A_long w, h;
  };
  std::vector<rqhost::FastBlurPath> paths = WiderPaths();
  paths.push_back(rqhost::FastBlurPath::kBaseline);
  int cases = 0;
  for (rqhost::FastBlurPath path : paths)
    for (Depth depth : {Depth::k8, Depth::k16})
      for (Size s : {Size{1, 1}, Size{1, 9}, Size{13, 1}, Size{37, 11}, Size{70, 21}})
        for (double r : {0.6, 2.0, 5.7, 30.0})
          for (PF_ModeFlags mode : {kPremul, kStraight})
            for (PF_Quality q : {kLo, kHi}) {
              World w(depth, s.w, s.h);
              rqtest::FillRandom(w, static_cast<uint32_t>(s.w * 7 + s.h + cases));
              // Every third pixel transparent, with its colour still there, and
              // a transparent block wide enough that at the small radii some
              // pixels no alpha reaches sit beside pixels it does.
              for (A_long y = 0; y < s.h; ++y)
                for (A_long x = 0; x < s.w; ++x)
                  if ((x + 2 * y) % 3 == 0 || (x >= 29 && y < 9)) PutChannel(w, x, y, 0, 0);
              World want = w.Clone();
              ASSERT_EQ(rqhost::FastBlurOnPath(w.def(), depth, r, mode, q, path), PF_Err_NONE);
              PlainBlur(want, r, mode, q);
              EXPECT_TRUE(w.SamePixels(want))
                  << "path " << static_cast<int>(path) << " " << rqtest::DepthName(depth) << "-bit "
                  << s.w << "x" << s.h << " r " << r << " mode " << mode << " q " << q;
              ++cases;
            }
  EXPECT_EQ(cases, 160 * static_cast<int>(paths.size()));
}

// 8 bits run both sweeps in one pipeline over stripes of columns, each reading
// its neighbours' pixels within the reach: worlds of several stripes (more
// columns than one stripe takes, or more threads than one), on every path.
TEST(FastBlurKernel, EightBitStripesGiveThePlainKernelsBits) {
  struct Case {
    A_long w, h;
    int threads;
  };
  std::vector<rqhost::FastBlurPath> paths = WiderPaths();
  paths.push_back(rqhost::FastBlurPath::kBaseline);
  for (Case c : {Case{2100, 13, 1}, Case{300, 40, 7}})
    for (double r : {0.6, 2.0, 5.7, 30.0})
      for (PF_ModeFlags mode : {kPremul, kStraight})
        for (PF_Quality q : {kLo, kHi}) {
          World w(Depth::k8, c.w, c.h);
          rqtest::FillRandom(w, static_cast<uint32_t>(c.w + c.h + r * 10));
          for (A_long y = 0; y < c.h; ++y)
            for (A_long x = 0; x < c.w; ++x)
              if ((x + 2 * y) % 3 == 0 || (x >= 280 && x < 340)) PutChannel(w, x, y, 0, 0);
          World want = w.Clone();
          PlainBlur(want, r, mode, q);
          rqhost::SetHostThreads(c.threads);
          for (rqhost::FastBlurPath path : paths) {
            World got = w.Clone();
            ASSERT_EQ(rqhost::FastBlurOnPath(got.def(), Depth::k8, r, mode, q, path), PF_Err_NONE);
            EXPECT_TRUE(got.SamePixels(want))
                << "path " << static_cast<int>(path) << " " << c.w << "x" << c.h << " threads "
                << c.threads << " r " << r << " mode " << mode << " q " << q;
          }
          rqhost::SetHostThreads(0);
        }
}

// Mostly transparent worlds (a few rows of content, a row with alpha 0 and its
// colour still there, a single pixel): the rows the sweeps find zero, or
// zero all around, are taken short, and must still give the plain kernel's
// bits.  16 bits at radii well inside the world; 8 bits at radii beyond the
// stripes' margin (the two-sweep form) on a tall world.
TEST(FastBlurKernel, SparseWorldsGiveThePlainKernelsBits) {
  struct Case {
    Depth depth;
    A_long w, h;
    double r;
    std::vector<A_long> rows;  // rows with content; the last one's alpha is 0
  };
  std::vector<rqhost::FastBlurPath> paths = WiderPaths();
  paths.push_back(rqhost::FastBlurPath::kBaseline);
  const Case cases[] = {{Depth::k16, 37, 60, 0.6, {10, 11, 12, 15, 45, 30}},
                        {Depth::k16, 37, 60, 2.0, {10, 11, 12, 15, 45, 30}},
                        {Depth::k16, 21, 70, 5.7, {0, 33, 40, 69, 50}},
                        {Depth::k8, 9, 500, 200.5, {3, 4, 490, 250}}};
  for (const Case& c : cases)
    for (PF_ModeFlags mode : {kPremul, kStraight})
      for (PF_Quality q : {kLo, kHi}) {
        World w(c.depth, c.w, c.h);
        World noise(c.depth, c.w, c.h);
        rqtest::FillRandom(noise, static_cast<uint32_t>(c.h + c.r * 10));
        for (A_long y = 0; y < c.h; ++y)
          for (A_long x = 0; x < c.w; ++x)
            for (int ch = 0; ch < 4; ++ch) PutChannel(w, x, y, ch, 0);
        for (size_t k = 0; k < c.rows.size(); ++k)
          for (A_long x = 0; x < c.w; ++x)
            for (int ch = 0; ch < 4; ++ch) {
              const A_long y = c.rows[k];
              const bool clear = ch == 0 && (k + 1 == c.rows.size() || x % 3 == 0);
              PutChannel(w, x, y, ch, clear ? 0 : GetChannel(noise, x, y, ch));
            }
        PutChannel(w, c.w / 2, c.h / 2, 0, FullScale(c.depth));
        World want = w.Clone();
        PlainBlur(want, c.r, mode, q);
        for (int threads : {1, 4}) {
          rqhost::SetHostThreads(threads);
          for (rqhost::FastBlurPath path : paths) {
            World got = w.Clone();
            ASSERT_EQ(rqhost::FastBlurOnPath(got.def(), c.depth, c.r, mode, q, path),
                      PF_Err_NONE);
            EXPECT_TRUE(got.SamePixels(want))
                << "path " << static_cast<int>(path) << " " << rqtest::DepthName(c.depth)
                << "-bit r " << c.r << " mode " << mode << " q " << q << " threads " << threads;
          }
        }
        rqhost::SetHostThreads(0);
      }
}

// Float: a non-finite value spreads no further than the reach; beyond it the
// picture is blurred as if the value were not there.
TEST(FastBlurFloat, NonFiniteValueStaysWithinTheReach) {
  const A_long W = 64;
  World w(Depth::k32, W, 3), ref(Depth::k32, W, 3);
  rqtest::FillRandom(w, 8);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c) PutChannel(ref, x, y, c, GetChannel(w, x, y, c));
  PutChannel(w, 5, 1, 1, std::numeric_limits<double>::infinity());
  ASSERT_EQ(Blur(w, 3.0, kPremul, kHi), PF_Err_NONE);
  ASSERT_EQ(Blur(ref, 3.0, kPremul, kHi), PF_Err_NONE);
  const double reach = rqhost::FastBlurReach(3.0, kHi);
  EXPECT_TRUE(std::isinf(GetChannel(w, 5, 1, 1)));
  for (A_long x = 5 + static_cast<A_long>(reach) + 1; x < W; ++x)
    EXPECT_NEAR(GetChannel(w, x, 1, 1), GetChannel(ref, x, 1, 1), 1e-6) << x;
}

INSTANTIATE_TEST_SUITE_P(Depths, FastBlurTest, ::testing::Values(Depth::k8, Depth::k16, Depth::k32),
                         [](const auto& info) {
                           return std::string("d") + rqtest::DepthName(info.param);
                         });

}  // namespace
