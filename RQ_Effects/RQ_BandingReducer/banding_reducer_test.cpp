// BandingReducer: the edge-map kernels and the smoothing pass on tiny buffers
// (driven through the band runner), then the effect through our host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// Every path of the row kernels under test, whichever this processor would choose.
#define RQ_BANDING_LANES_HOOK 1
#include "banding_reducer_kernel.h"
#include "test_support.h"

namespace {

using namespace banding_reducer;
using namespace rqtest;

// A buffer of w x h pixels (alpha, red, green, blue) with padded rows.
template <class T>
struct Buf {
  using C = typename T::Channel;
  int64_t w, h, stride;
  std::vector<C> data;
  Buf(int64_t w_, int64_t h_, C fill = C(0))
      : w(w_), h(h_), stride((w_ + 2) * 4), data(static_cast<size_t>(stride * h_), fill) {}
  C& at(int64_t x, int64_t y, int ch) { return data[static_cast<size_t>(y * stride + x * 4 + ch)]; }
  void set(int64_t x, int64_t y, C v) { at(x, y, 1) = at(x, y, 2) = at(x, y, 3) = v; }
};

// Runs f once on every path of the row kernels this processor can run.
template <class F>
void OnEveryPath(F f) {
  for (Lanes p : {Lanes::kBaseline, Lanes::kAvx2, Lanes::kAvx512}) {
    if (!Usable(p)) continue;
    RequestedLanes() = static_cast<int>(p);
    SCOPED_TRACE("path " + std::to_string(static_cast<int>(p)));
    f();
  }
  RequestedLanes() = -1;
}

template <class T>
void RunPass(int (*kernel)(ParamCore<T>), Buf<T>& src, Buf<T>& dst, const ParamInfo& info,
             int64_t reach = 1, Buf<T>* mask = nullptr) {
  ParamCore<T> c;
  c.info = &info;
  c.src = src.data.data(), c.srcStride = src.stride;
  c.dst = dst.data.data(), c.dstStride = dst.stride;
  c.width = src.w, c.height = src.h;
  c.reach = reach;
  if (mask) c.mask = mask->data.data(), c.maskStride = mask->stride;
  rq::MultiCore_Function(kernel, c);
}

const ParamInfo kDefaults{2.5, 0, 5, 10.0};

TEST(BandingReducer, DefaultLevels) {
  EXPECT_EQ(ThresholdLevel<Traits8>(2.5), 6);
  EXPECT_EQ(ThresholdLevel<Traits16>(2.5), 819);
  EXPECT_EQ(ThresholdLevel<Traits32>(2.5), 0.025);
  EXPECT_EQ(DitherScale<Traits8>(10.0), 25);
  EXPECT_EQ(DitherScale<Traits16>(10.0), 3276);
  EXPECT_EQ(DitherScale<Traits32>(10.0), 25);  // float: the 8-bit scale, offsets / 255
}

TEST(BandingReducer, DiscSizes) {
  const int64_t sizes[] = {1, 9, 25, 45, 69};
  for (int r = 1; r <= 5; ++r) EXPECT_EQ(DiscSize(r), sizes[r - 1]) << r;
  EXPECT_EQ(DiscSize(10), 305);
}

// ---------------------------------------------------------------------------
// Sobel on a flat area of value v: 0 inside, 4v on the borders, 6v at the corners.
template <class T>
void ExpectFlatSobel(typename T::Channel v, double inside, double border, double corner) {
  Buf<T> src(6, 5, v), dst(6, 5);
  RunPass<T>(&sobel<T>, src, dst, kDefaults);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 6; ++x) {
      const int edges = (x == 0 || x == 5) + (y == 0 || y == 4);
      const double want = edges == 0 ? inside : edges == 1 ? border : corner;
      for (int ch = 1; ch <= 3; ++ch)
        EXPECT_NEAR(double(dst.at(x, y, ch)), want, 1e-6) << x << "," << y;
      EXPECT_EQ(dst.at(x, y, 0), 0) << "alpha written";
    }
}

TEST(BandingReducerSobel, FlatAreasBordersAndCorners) {
  ExpectFlatSobel<Traits8>(10, 0, 40, 60);
  ExpectFlatSobel<Traits8>(50, 0, 200, 255);  // corners capped at full scale
  ExpectFlatSobel<Traits16>(1000, 0, 4000, 6000);
  ExpectFlatSobel<Traits32>(0.125f, 0, 0.5, 0.75);
  ExpectFlatSobel<Traits32>(3.0f, 0, 1.0, 1.0);  // above full scale: capped at 1.0
}

TEST(BandingReducerSobel, StepGivesFourTimesItsHeightOnBothSides) {
  for (int step : {1, 2, 30}) {
    Buf<Traits8> src(6, 5, 100), dst(6, 5);
    for (int64_t y = 0; y < 5; ++y)
      for (int64_t x = 3; x < 6; ++x) src.set(x, y, static_cast<A_u_char>(100 + step));
    RunPass<Traits8>(&sobel<Traits8>, src, dst, kDefaults);
    for (int64_t y = 1; y < 4; ++y) {
      EXPECT_EQ(dst.at(1, y, 2), 0);
      EXPECT_EQ(dst.at(2, y, 2), std::min(4 * step, 255));
      EXPECT_EQ(dst.at(3, y, 2), std::min(4 * step, 255));
      EXPECT_EQ(dst.at(4, y, 2), 0);
    }
  }
}

TEST(BandingReducerSobel, SingleRowAndPixelReadNothingOutside) {
  Buf<Traits8> one(1, 1, 200), out1(1, 1, 7);
  RunPass<Traits8>(&sobel<Traits8>, one, out1, kDefaults);
  EXPECT_EQ(out1.at(0, 0, 1), 0);  // only the centre column, whose weight is 0
  Buf<Traits8> row(3, 1), out3(3, 1);
  row.set(0, 0, 10), row.set(1, 0, 20), row.set(2, 0, 40);
  RunPass<Traits8>(&sobel<Traits8>, row, out3, kDefaults);
  EXPECT_EQ(out3.at(0, 0, 1), 2 * 20);  // gx = 2*20, no rows above or below
  EXPECT_EQ(out3.at(1, 0, 1), 2 * (40 - 10));
  EXPECT_EQ(out3.at(2, 0, 1), 2 * 20);
}

TEST(BandingReducerSobel, FloatNegativeValuesCountWithTheirSign) {
  Buf<Traits32> src(3, 3, 0.0f), dst(3, 3);
  src.set(2, 1, -0.25f);
  RunPass<Traits32>(&sobel<Traits32>, src, dst, kDefaults);
  EXPECT_EQ(dst.at(1, 1, 1), 0.5f);  // |gx| = 2 * 0.25
  EXPECT_EQ(dst.at(1, 0, 1), 0.5f);  // |gx| = 0.25, |gy| = 0.25 (top row: rows 0, 1)
}

// ---------------------------------------------------------------------------
// Closing of two edge spikes on one row, four pixels apart (gap of three).
std::vector<int> ClosedRow(int64_t reach) {
  Buf<Traits8> edges(16, 9), dilated(16, 9), closed(16, 9);
  edges.set(4, 4, 200);
  edges.set(8, 4, 200);
  RunPass<Traits8>(&maximize<Traits8>, edges, dilated, kDefaults, reach);
  RunPass<Traits8>(&minimize<Traits8>, dilated, closed, kDefaults, reach);
  std::vector<int> row;
  for (int64_t x = 0; x < 16; ++x) row.push_back(closed.at(x, 4, 1));
  // Nothing but the row of the spikes survives the closing.
  for (int64_t y = 0; y < 9; ++y) {
    if (y == 4) continue;
    for (int64_t x = 0; x < 16; ++x) EXPECT_EQ(closed.at(x, y, 1), 0) << x << "," << y;
  }
  return row;
}

TEST(BandingReducerClosing, ReachOneKeepsTheGapLargerReachClosesIt) {
  std::vector<int> r1 = ClosedRow(1), r2 = ClosedRow(2);
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(r1[x], (x == 4 || x == 8) ? 200 : 0) << x;
    EXPECT_EQ(r2[x], (x >= 4 && x <= 8) ? 200 : 0) << x;
  }
}

TEST(BandingReducerClosing, DilationReachAndClippedWindows) {
  for (int64_t m : {1, 3}) {
    Buf<Traits16> src(7, 6), dst(7, 6);
    src.set(0, 0, 500);  // a corner: the window is clipped
    src.at(6, 5, 3) = 900;
    RunPass<Traits16>(&maximize<Traits16>, src, dst, kDefaults, m);
    for (int64_t y = 0; y < 6; ++y)
      for (int64_t x = 0; x < 7; ++x) {
        EXPECT_EQ(dst.at(x, y, 1), (x <= m && y <= m) ? 500 : 0);
        EXPECT_EQ(dst.at(x, y, 3),
                  (x >= 6 - m && y >= 5 - m) ? 900 : ((x <= m && y <= m) ? 500 : 0));
      }
    // Erosion of a full-scale area with one dark pixel.
    Buf<Traits16> full(7, 6, 32768), eroded(7, 6);
    full.set(3, 3, 1);
    RunPass<Traits16>(&minimize<Traits16>, full, eroded, kDefaults, m);
    for (int64_t y = 0; y < 6; ++y)
      for (int64_t x = 0; x < 7; ++x)
        EXPECT_EQ(eroded.at(x, y, 2), (std::abs(x - 3) <= m && std::abs(y - 3) <= m) ? 1 : 32768);
  }
}

// ---------------------------------------------------------------------------
// The smoothing pass with a given mask.
template <class T>
void Reduce(Buf<T>& src, Buf<T>& dst, Buf<T>& mask, const ParamInfo& info) {
  RunPass<T>(&reducer<T>, src, dst, info, 1, &mask);
}

TEST(BandingReducerSmoothing, ThresholdHundredIsADiscAverage) {
  // Radius 2: the disc is the 3 x 3 block; strength 0: no dither.
  Buf<Traits8> src(3, 3), dst(3, 3), mask(3, 3, 255);
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 3; ++x) {
      const int v = 10 * int(y * 3 + x);
      src.at(x, y, 1) = A_u_char(v), src.at(x, y, 2) = A_u_char(v / 2),
                   src.at(x, y, 3) = A_u_char(255 - v);
    }
  Reduce(src, dst, mask, ParamInfo{100, 0, 2, 0});
  const int want[3][3] = {{20, 25, 30}, {35, 40, 45}, {50, 55, 60}};
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 3; ++x) {
      EXPECT_EQ(dst.at(x, y, 1), want[y][x]) << x << "," << y;
      EXPECT_EQ(dst.at(x, y, 3), 255 - want[y][x]) << x << "," << y;
    }
  EXPECT_EQ(dst.at(1, 1, 2), (0 + 5 + 10 + 15 + 20 + 25 + 30 + 35 + 40) / 9);
  EXPECT_EQ(dst.at(0, 0, 2), (0 + 5 + 15 + 20) / 4);
}

TEST(BandingReducerSmoothing, OnlyFlatPixelsAndSimilarNeighbours) {
  // Threshold 2.5 (L = 6): a mask of 7 is an edge; a neighbour 7 away is not similar.
  Buf<Traits8> src(5, 1), dst(5, 1, 9), mask(5, 1);
  const A_u_char v[5] = {100, 104, 111, 100, 90};
  for (int x = 0; x < 5; ++x) src.set(x, 0, v[x]);
  mask.set(4, 0, 7);
  Reduce(src, dst, mask, ParamInfo{2.5, 0, 3, 0});
  // Radius 3 on one row: |dx| <= 2.
  EXPECT_EQ(dst.at(0, 0, 1), (100 + 104) / 2);        // 111 is not similar to 100
  EXPECT_EQ(dst.at(1, 0, 1), (100 + 104 + 100) / 3);  // nor 111 to 104
  EXPECT_EQ(dst.at(2, 0, 1), 111);                    // nothing similar but itself
  EXPECT_EQ(dst.at(3, 0, 1), (104 + 100) / 2);
  EXPECT_EQ(dst.at(4, 0, 1), 9);  // edge: untouched
}

TEST(BandingReducerSmoothing, StrengthZeroDrawsNothing) {
  Buf<Traits8> src(9, 9), dst(9, 9), mask(9, 9);
  Rng rng(5);
  for (auto& c : src.data) c = A_u_char(100 + rng.below(4));
  const Xor128State before = DitherGenerator<Traits8>::Peek();
  Reduce(src, dst, mask, ParamInfo{2.5, 0, 5, 0});
  EXPECT_EQ(DitherGenerator<Traits8>::Peek(), before);
  Reduce(src, dst, mask, ParamInfo{2.5, 0, 5, 10});
  EXPECT_NE(DitherGenerator<Traits8>::Peek(), before);
}

TEST(BandingReducerSmoothing, Xor128On64BitWords) {
  // Worked by hand from the fixed seeds; the 32-bit recurrence would give
  // 0xDCA345EA first.
  Xor128State s;
  EXPECT_EQ(Xor128Step(s), 0x3AE6A345EAull);
  EXPECT_EQ(Xor128Step(s), 0x968D5651A6ull);
  EXPECT_EQ(Xor128Step(s), 0x6EFB05DC2Aull);
}

// The batch of draws (two steps at a time) against one step at a time, from
// states seeded at random and from the fixed seeds, batches of every length
// up to 41 and a row's worth.
TEST(BandingReducerSmoothing, BatchedDrawsAreTheSteps) {
  Rng rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    Xor128State a;
    if (trial > 0) a = Xor128State{rng.next() | (uint64_t(rng.next()) << 32), rng.next() | (uint64_t(rng.next()) << 32),
                                   rng.next() | (uint64_t(rng.next()) << 32), rng.next() | (uint64_t(rng.next()) << 32)};
    Xor128State b = a;
    const size_t n = trial < 42 ? size_t(trial) : trial == 42 ? 1920 : 1 + rng.below(3000);
    std::vector<uint64_t> got(n + 1, 7), want(n + 1, 7);
    Xor128Steps(a, got.data(), n);
    for (size_t i = 0; i < n; ++i) want[i] = Xor128Step(b);
    ASSERT_EQ(got, want) << "n " << n;
    ASSERT_EQ(a, b) << "n " << n;
  }
}

// ---------------------------------------------------------------------------
// Through the host.
World Gradient(Depth d, A_long w, A_long h) {
  World world(d, w, h);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) {
      const A_u_char v = A_u_char(60 + x / 4 + y / 5);  // steps of one level
      SetPixel8(world, x, y, PF_Pixel{A_u_char(40 + x), v, A_u_char(v + 20), A_u_char(v + 40)});
    }
  return world;
}

TEST(BandingReducerHost, ThresholdZeroStrengthZeroIsACopy) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_BandingReducer");
    host->SetFloat(1, 0.0);
    host->SetFloat(4, 0.0);
    World in(d, 23, 17), out(d, 23, 17);
    FillRandom(in, 3);
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(in)) << DepthName(d);
  }
}

TEST(BandingReducerHost, ExpansionChangesTheResult) {
  World in = Gradient(Depth::k8, 48, 32);
  for (A_long x : {10, 17, 30}) SetPixel8(in, x, 15, PF_Pixel{255, 250, 250, 250});
  World outs[2] = {World(Depth::k8, 48, 32), World(Depth::k8, 48, 32)};
  for (int e = 0; e < 2; ++e) {
    auto host = LoadEffect("RQ_BandingReducer");
    host->SetInt(2, e * 3);
    host->SetFloat(4, 0.0);
    ASSERT_EQ(RenderChecked(*host, in, outs[e], RenderPath::kSmart), PF_Err_NONE);
  }
  EXPECT_FALSE(outs[0].SamePixels(outs[1]));
}

// Radius 1 with every pixel flat: the disc is the centre alone, so the pixel is its
// own value plus the dither d (the same on the three channels), |d| <= G / 2.
TEST(BandingReducerHost, RadiusOneIsPureDitherOfTheExpectedAmplitude) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_BandingReducer");
    host->SetFloat(1, 100.0);
    host->SetInt(3, 1);
    World in(d, 20, 12), out(d, 20, 12);
    Rng rng(9);
    for (A_long y = 0; y < 12; ++y)
      for (A_long x = 0; x < 20; ++x) {
        const A_u_char v = A_u_char(40 + rng.below(170));
        SetPixel8(in, x, y,
                  PF_Pixel{A_u_char(rng.below(256)), v, A_u_char(v + 3), A_u_char(v + 7)});
      }
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    // Half of G = F x S / l = S: 12 levels in 8-bit, 1638 in 16-bit, 12/255 in float.
    const double half = d == Depth::k8 ? 12 : d == Depth::k16 ? 1638 : 12.0 / 255 + 1e-6;
    int moved = 0;
    for (A_long y = 0; y < 12; ++y)
      for (A_long x = 0; x < 20; ++x) {
        double delta[4];
        for (int ch = 0; ch < 4; ++ch) {
          double a, b;
          if (d == Depth::k8) {
            a = (&in.at<PF_Pixel>(x, y).alpha)[ch], b = (&out.at<PF_Pixel>(x, y).alpha)[ch];
          } else if (d == Depth::k16) {
            a = (&in.at<PF_Pixel16>(x, y).alpha)[ch], b = (&out.at<PF_Pixel16>(x, y).alpha)[ch];
          } else {
            a = (&in.at<PF_PixelFloat>(x, y).alpha)[ch],
            b = (&out.at<PF_PixelFloat>(x, y).alpha)[ch];
          }
          delta[ch] = b - a;
        }
        EXPECT_EQ(delta[0], 0) << "alpha changed";
        EXPECT_LE(std::fabs(delta[1]), half);
        EXPECT_NEAR(delta[2], delta[1], 1e-6);
        EXPECT_NEAR(delta[3], delta[1], 1e-6);
        moved += delta[1] != 0;
      }
    EXPECT_GT(moved, 100) << DepthName(d);
  }
}

TEST(BandingReducerHost, OneLevelRampIsAnEdgeOneLevelStepsAreSmoothed) {
  // L = 6: a ramp of one level per pixel has an edge map of 8 and is left alone.
  World ramp(Depth::k8, 30, 12), out(Depth::k8, 30, 12);
  for (A_long y = 0; y < 12; ++y)
    for (A_long x = 0; x < 30; ++x) {
      const A_u_char v = A_u_char(100 + x);
      SetPixel8(ramp, x, y, PF_Pixel{255, v, v, v});
    }
  auto host = LoadEffect("RQ_BandingReducer");
  host->SetFloat(4, 0.0);
  ASSERT_EQ(RenderChecked(*host, ramp, out, RenderPath::kPlain), PF_Err_NONE);
  for (A_long y = 1; y < 11; ++y)
    for (A_long x = 1; x < 29; ++x)
      EXPECT_EQ(out.at<PF_Pixel>(x, y).red, ramp.at<PF_Pixel>(x, y).red) << x << "," << y;
  // Steps of one level every four pixels have an edge map of 4: flat, smoothed.
  World steps(Depth::k8, 30, 12), smoothed(Depth::k8, 30, 12);
  for (A_long y = 0; y < 12; ++y)
    for (A_long x = 0; x < 30; ++x) {
      const A_u_char v = A_u_char(100 + x / 4);
      SetPixel8(steps, x, y, PF_Pixel{255, v, v, v});
    }
  ASSERT_EQ(RenderChecked(*host, steps, smoothed, RenderPath::kPlain), PF_Err_NONE);
  int changed = 0;
  for (A_long x = 1; x < 29; ++x)
    changed += smoothed.at<PF_Pixel>(x, 6).red != steps.at<PF_Pixel>(x, 6).red;
  EXPECT_GT(changed, 5);
}

}  // namespace

namespace {

// T1 and T2 that cannot be had end the frame with an error, before any pass.
// (The planes' pointers escape here, as they do in the render: a compiler may
// drop an allocation nothing uses, and then nothing would fail.)
void* volatile g_escaped;

template <class T>
bool Made(rq::Area area) {
  Planes<T> planes(area);
  g_escaped = planes.t1.get();
  g_escaped = planes.t2.get();
  return planes.ok();
}

TEST(BandingReducer, PlanesThatCannotBeHadAreNotMade) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#endif
  const rq::Area huge{1 << 30, 1 << 30};  // 2^62 channel elements each
  EXPECT_FALSE(Made<Traits8>(huge));      // 2^62 bytes
  EXPECT_FALSE(Made<Traits32>(huge));     // 2^64: overflows
  EXPECT_TRUE(Made<Traits16>(rq::Area{3, 2}));
}

}  // namespace

namespace {

template <class T>
void ExpectExactDither(Depth depth, double strength, int r) {
  using Pixel = typename T::Pixel;
  using C = typename T::Channel;
  constexpr A_long kW = 30;
  World in(depth, kW, 1), out(depth, kW, 1);
  Rng rng(3);
  for (A_long x = 0; x < kW; ++x) {
    const A_u_char v = A_u_char(100 + rng.below(3));
    SetPixel8(in, x, 0, PF_Pixel{200, v, A_u_char(v + rng.below(2)), A_u_char(250 + rng.below(6))});
  }
  out = in.Clone();  // the render's copy of the input
  ParamInfo info{100.0, 0, r, strength};
  Buf<T> mask(kW, 1);  // no edges
  ParamCore<T> c;
  c.info = &info;
  c.src = static_cast<const C*>(in.def().data), c.srcStride = in.rowbytes() / A_long(sizeof(C));
  c.dst = static_cast<C*>(out.def().data), c.dstStride = out.rowbytes() / A_long(sizeof(C));
  c.width = kW, c.height = 1;
  c.mask = mask.data.data(), c.maskStride = mask.stride;
  Xor128State state = DitherGenerator<T>::Peek();
  rq::MultiCore_Function(&reducer<T>, c);
  // Float: the 8-bit scale, offsets divided by 255.
  const int32_t S =
      static_cast<int32_t>(strength * (T::kIsFloat ? 255.0 : double(T::kFull)) / 100.0);
  for (A_long x = 0; x < kW; ++x) {
    int32_t l = 0;
    double sum[3] = {};
    for (A_long dx = -std::min<A_long>(x, r); dx <= std::min<A_long>(r, kW - 1 - x); ++dx) {
      if (dx * dx >= r * r) continue;
      ++l;
      const Pixel& n = in.at<Pixel>(x + dx, 0);
      sum[0] += n.red, sum[1] += n.green, sum[2] += n.blue;
    }
    const int32_t G = (l * S) / l;  // F = l: all similar
    int32_t d = 0;
    if (G > 0) d = static_cast<int32_t>(Xor128Step(state) % static_cast<uint64_t>(G)) - G / 2;
    const Pixel& o = out.at<Pixel>(x, 0);
    const C got[3] = {o.red, o.green, o.blue};
    for (int ch = 0; ch < 3; ++ch) {
      C want;
      if constexpr (T::kIsFloat)
        want = static_cast<float>(std::clamp((sum[ch] + d / 255.0) / l, 0.0, 1.0));
      else
        want = static_cast<C>(
            std::clamp<int32_t>((static_cast<int32_t>(sum[ch]) + d) / l, 0, T::kFull));
      EXPECT_EQ(got[ch], want) << DepthName(depth) << " x " << x << " ch " << ch;
    }
    EXPECT_EQ(o.alpha, in.at<Pixel>(x, 0).alpha);
  }
  EXPECT_EQ(DitherGenerator<T>::Peek(), state) << "one draw per pixel with G > 0";
}

TEST(BandingReducerSmoothing, DitherIsExactlyTheDrawnOffset) {
  for (double strength : {10.0, 37.5, 100.0})
    for (int r : {1, 3, 10}) {
      ExpectExactDither<Traits8>(Depth::k8, strength, r);
      ExpectExactDither<Traits16>(Depth::k16, strength, r);
      ExpectExactDither<Traits32>(Depth::k32, strength, r);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The smoothing pass against the plain sweep: every flat pixel's similar
// neighbours tested one by one in disc order, on its own generator state.  The
// pass must give the same bits and make the same draws, whichever of its ways a
// pixel takes.
template <class T>
void SweepReference(const Buf<T>& src, Buf<T>& dst, const Buf<T>& mask, const ParamInfo& info,
                    Xor128State& state) {
  using C = typename T::Channel;
  using Sum = typename T::Sum;
  const int64_t W = src.w, H = src.h, r = info.blurRadius;
  const auto L = ThresholdLevel<T>(info.threshold);
  const int32_t S = DitherScale<T>(info.strength);
  auto px = [](const Buf<T>& b, int64_t x, int64_t y) { return &b.data[size_t(y * b.stride + x * 4)]; };
  auto within = [L](C a, C b) {
    if constexpr (T::kIsFloat)
      return std::fabs(double(a) - double(b)) <= L;
    else
      return std::abs(int32_t(a) - int32_t(b)) <= L;
  };
  auto store = [](Sum v) -> C {
    if constexpr (T::kIsFloat)
      return C(std::clamp(v, 0.0, 1.0));
    else
      return C(std::clamp<Sum>(v, 0, T::kFull));
  };
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x) {
      const C* m = px(mask, x, y);
      if (!(std::max({m[1], m[2], m[3]}) <= L)) continue;
      const C* c = px(src, x, y);
      int32_t l = 0, F = 0;
      Sum s[3] = {0, 0, 0};
      for (int64_t dy = -std::min(y, r); dy <= std::min(r, H - 1 - y); ++dy)
        for (int64_t dx = -std::min(x, r); dx <= std::min(r, W - 1 - x); ++dx) {
          if (dx * dx + dy * dy >= r * r) continue;
          ++l;
          const C* n = px(src, x + dx, y + dy);
          if (within(n[1], c[1]) && within(n[2], c[2]) && within(n[3], c[3])) {
            ++F;
            for (int ch = 0; ch < 3; ++ch) s[ch] += Sum(n[1 + ch]);
          }
        }
      C* out = &dst.at(x, y, 0);
      if (l == 0) {
        for (int ch = 0; ch < 3; ++ch) out[1 + ch] = store(Sum(c[1 + ch]));
        continue;
      }
      if (F == 0) continue;  // not finite: keeps the copy
      const int32_t G = (F * S) / l;
      if (G > 0) {
        const int32_t d = int32_t(Xor128Step(state) % uint64_t(G)) - G / 2;
        for (Sum& v : s) v += T::kIsFloat ? Sum(d / 255.0) : Sum(d);
      }
      for (int ch = 0; ch < 3; ++ch) out[1 + ch] = store(s[ch] / F);
    }
}

enum class Picture { kGradient, kNoise, kBlocks, kWideFloat, kNonFinite, kSignedZeros };

template <class T>
void Paint(Buf<T>& b, Picture pic, uint32_t seed) {
  using C = typename T::Channel;
  Rng rng(seed);
  const double full = T::kIsFloat ? 1.0 : double(T::kFull);
  for (int64_t y = 0; y < b.h; ++y)
    for (int64_t x = 0; x < b.w; ++x)
      for (int ch = 0; ch < 4; ++ch) {
        double v = 0;
        switch (pic) {
          case Picture::kGradient:  // one-level steps, as banding is
            v = std::floor((0.3 + 0.004 * x + 0.003 * y + 0.05 * ch) * 255) / 255;
            break;
          case Picture::kNoise:  // a few levels of noise on a slope
            v = (0.4 + 0.002 * x + rng.below(5) / 255.0);
            break;
          case Picture::kBlocks:  // flat areas, edges and a noisy patch
            v = ((x / 5 + y / 4) % 3) * 0.3 + ((x > b.w / 2 && y > b.h / 2) ? rng.below(9) / 255.0 : 0);
            break;
          case Picture::kSignedZeros:  // float: +0 and -0 on the left, a gradient on the right
            v = x < b.w / 2 ? (rng.below(2) ? -0.0 : 0.0) : 0.3 + 0.004 * x + 0.003 * y;
            break;
          case Picture::kWideFloat:
          case Picture::kNonFinite:
            // Full mantissas over many binades: double sums of these round.
            v = rng.below(8) == 0 ? std::ldexp(1.0 + rng.below(1u << 23) / 8388608.0, -int(rng.below(40)))
                                  : 0.5 + rng.below(1u << 20) / 134217728.0;
            break;
        }
        C c = T::kIsFloat ? C(v) : C(std::clamp(v, 0.0, 1.0) * full);
        if constexpr (T::kIsFloat) {
          if (pic == Picture::kNonFinite && rng.below(29) == 0) {
            const float odd[] = {INFINITY, -INFINITY, NAN, 3e38f, -1e-40f};
            c = odd[rng.below(5)];
          }
        } else if (T::kFull == 32768 && pic == Picture::kNoise && rng.below(7) == 0) {
          c = C(32769 + rng.below(32767));  // above full scale
        }
        b.at(x, y, ch) = c;
      }
}

template <class T>
void ExpectSameAsSweep(Picture pic, int64_t w, int64_t h, const ParamInfo& info, uint32_t seed) {
  Buf<T> src(w, h), mask(w, h), got(w, h), want(w, h);
  Paint(src, pic, seed);
  // Edge maps of every kind: flat, edges, and levels around the threshold.
  Rng rng(seed + 1);
  const double L = T::kIsFloat ? info.threshold / 100 : double(ThresholdLevel<T>(info.threshold));
  for (auto& v : mask.data) {
    const uint32_t k = rng.below(10);
    v = typename T::Channel(k < 7 ? 0 : k == 7 ? L : k == 8 ? L + (T::kIsFloat ? 1e-3 : 1) : 1);
  }
  for (size_t i = 0; i < src.data.size(); ++i) got.data[i] = want.data[i] = src.data[i];
  ParamCore<T> c;
  c.info = &info;
  c.threadCount = 1, c.threadIndex = 0;  // one band: the draws in pixel order
  c.src = src.data.data(), c.srcStride = src.stride;
  c.dst = got.data.data(), c.dstStride = got.stride;
  c.width = w, c.height = h;
  c.mask = mask.data.data(), c.maskStride = mask.stride;
  Xor128State state = DitherGenerator<T>::Peek();
  reducer<T>(c);
  SweepReference<T>(src, want, mask, info, state);
  const bool same = std::memcmp(got.data.data(), want.data.data(), got.data.size() * sizeof(got.data[0])) == 0;
  EXPECT_TRUE(same) << "picture " << int(pic) << " " << w << "x" << h << " r " << info.blurRadius
                    << " threshold " << info.threshold;
  if (!same) {
    for (int64_t y = 0, shown = 0; y < h; ++y)
      for (int64_t x = 0; x < w && shown < 5; ++x)
        for (int ch = 1; ch <= 3; ++ch)
          if (std::memcmp(&got.at(x, y, ch), &want.at(x, y, ch), sizeof(got.at(x, y, ch))) != 0) {
            ADD_FAILURE() << "at " << x << "," << y << " ch " << ch << ": " << double(got.at(x, y, ch))
                          << " want " << double(want.at(x, y, ch));
            ++shown;
          }
  }
  EXPECT_EQ(DitherGenerator<T>::Peek(), state) << "the same draws";
}

template <class T>
void SweepCases(std::initializer_list<Picture> pictures) {
  const struct {
    int64_t w, h;
  } sizes[] = {{37, 23}, {1, 9}, {9, 1}, {4, 3}, {70, 12}};
  uint32_t seed = 1;
  for (Picture pic : pictures)
    for (const auto& sz : sizes)
      for (int r : {0, 1, 2, 3, 5, 10})  // 0: below the parameter's range, no disc
        for (double threshold : {0.0, 1.0, 2.5, 100.0})
          for (double strength : {0.0, 10.0})
            ExpectSameAsSweep<T>(pic, sz.w, sz.h, ParamInfo{threshold, 0, r, strength}, ++seed);
}

TEST(BandingReducerSmoothing, SameAsThePlainSweep) {
  OnEveryPath([] {
    SweepCases<Traits8>({Picture::kGradient, Picture::kNoise, Picture::kBlocks});
    SweepCases<Traits16>({Picture::kGradient, Picture::kNoise, Picture::kBlocks});
    SweepCases<Traits32>({Picture::kGradient, Picture::kNoise, Picture::kBlocks, Picture::kWideFloat,
                          Picture::kNonFinite, Picture::kSignedZeros});
  });
}

}  // namespace

namespace {

// Float colour that is not finite: such a pixel has no average (it is similar to
// nothing, not even itself) and keeps its input, bit for bit; every other pixel
// comes out finite within 0..1, its non-finite neighbours left out.
TEST(BandingReducerHost, NonFiniteFloatColourKeepsItsInput) {
  const float odd[] = {INFINITY, -INFINITY, NAN};
  for (double threshold : {2.5, 100.0})
    for (A_long size : {1, 12}) {
      auto host = LoadEffect("RQ_BandingReducer");
      host->SetFloat(1, threshold);
      World in(Depth::k32, size, size), out(Depth::k32, size, size);
      for (A_long y = 0; y < size; ++y)
        for (A_long x = 0; x < size; ++x)
          in.at<PF_PixelFloat>(x, y) = PF_PixelFloat{1.0f, 0.5f, 0.25f, 0.75f};
      // Single channels and whole pixels, in the middle and at a border.
      const struct {
        A_long x, y;
        int channel;  // 0: all three
      } spots[] = {{0, 0, 0}, {5, 5, 1}, {6, 2, 2}, {3, 8, 3}, {11, 6, 0}};
      int k = 0;
      for (const auto& s : spots) {
        if (s.x >= size || s.y >= size) continue;
        PF_PixelFloat& p = in.at<PF_PixelFloat>(s.x, s.y);
        const float v = odd[k++ % 3];
        if (s.channel == 0 || s.channel == 1) p.red = v;
        if (s.channel == 0 || s.channel == 2) p.green = v;
        if (s.channel == 0 || s.channel == 3) p.blue = v;
      }
      ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      for (A_long y = 0; y < size; ++y)
        for (A_long x = 0; x < size; ++x) {
          const PF_PixelFloat& a = in.at<PF_PixelFloat>(x, y);
          const PF_PixelFloat& b = out.at<PF_PixelFloat>(x, y);
          const bool finite = std::isfinite(a.red) && std::isfinite(a.green) && std::isfinite(a.blue);
          if (!finite) {
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0)
                << x << "," << y << " threshold " << threshold << " size " << size;
          } else {
            for (float v : {b.red, b.green, b.blue})
              EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << x << "," << y << ": " << v;
          }
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The edge-map passes against their plain forms, pixel by pixel, on noise with
// values above full scale and, in float, NaN, infinities and negative values.
template <class T>
void SobelReference(const Buf<T>& src, Buf<T>& dst) {
  using C = typename T::Channel;
  for (int64_t y = 0; y < src.h; ++y)
    for (int64_t x = 0; x < src.w; ++x)
      for (int ch = 1; ch <= 3; ++ch) {
        double gx = 0, gy = 0;  // float: single precision products, double sums
        int32_t ix = 0, iy = 0;
        for (int64_t dy = (y > 0 ? -1 : 0); dy <= (y + 1 < src.h ? 1 : 0); ++dy)
          for (int64_t dx = (x > 0 ? -1 : 0); dx <= (x + 1 < src.w ? 1 : 0); ++dx) {
            const C v = src.data[size_t((y + dy) * src.stride + (x + dx) * 4 + ch)];
            if constexpr (T::kIsFloat) {
              gx += float(kGx[dy + 1][dx + 1]) * v;
              gy += float(kGy[dy + 1][dx + 1]) * v;
            } else {
              ix += kGx[dy + 1][dx + 1] * int32_t(v);
              iy += kGy[dy + 1][dx + 1] * int32_t(v);
            }
          }
        if constexpr (T::kIsFloat) {
          const double mag = std::fabs(gx) + std::fabs(gy);
          dst.at(x, y, ch) = C(mag > 1.0 ? 1.0 : mag);
        } else {
          dst.at(x, y, ch) = C(std::min<int32_t>(std::abs(ix) + std::abs(iy), T::kFull));
        }
      }
}

template <class T, bool kMax>
void ExtremeReference(const Buf<T>& src, Buf<T>& dst, int64_t m) {
  using C = typename T::Channel;
  for (int64_t y = 0; y < src.h; ++y)
    for (int64_t x = 0; x < src.w; ++x)
      for (int ch = 1; ch <= 3; ++ch) {
        C best = kMax ? C(0) : T::kFull;
        for (int64_t yy = std::max<int64_t>(0, y - m); yy <= std::min(src.h - 1, y + m); ++yy)
          for (int64_t xx = std::max<int64_t>(0, x - m); xx <= std::min(src.w - 1, x + m); ++xx) {
            const C v = src.data[size_t(yy * src.stride + xx * 4 + ch)];
            if (kMax ? v > best : v < best) best = v;
          }
        dst.at(x, y, ch) = best;
      }
}

template <class T>
void ExpectEdgeMapPassesAsPlain(int64_t w, int64_t h, uint32_t seed, bool odd) {
  using C = typename T::Channel;
  Buf<T> src(w, h);
  Rng rng(seed);
  for (auto& v : src.data) {
    if constexpr (T::kIsFloat) {
      const float oddValues[] = {INFINITY, -INFINITY, NAN, -0.25f, 2.5f, 0.0f, -0.0f, 3e38f};
      // A few values that cancel each other, and full mantissas far below
      // them, so that the double sums round and their order shows.
      const float palette[] = {0.5f, 1.0f, 0.75f, 0.5f + 0x1p-24f};
      v = odd && rng.below(6) == 0 ? oddValues[rng.below(8)]
          : rng.below(2)    ? palette[rng.below(4)]
                            : float(std::ldexp(1.0 + rng.below(1u << 23) / 8388608.0, -int(rng.below(64))));
    } else {
      v = C(rng.below(3) == 0 ? rng.below(uint32_t(std::numeric_limits<C>::max()) + 1)
                              : rng.below(T::kFull + 1));
    }
  }
  // Sobel's map (as the frame makes it) and noise within full scale as inputs of
  // the extremes.
  Buf<T> got(w, h, C(7)), want(w, h, C(7));
  RunPass<T>(&sobel<T>, src, got, kDefaults);
  SobelReference<T>(src, want);
  EXPECT_EQ(std::memcmp(got.data.data(), want.data.data(), got.data.size() * sizeof(C)), 0)
      << "sobel " << w << "x" << h;
  Buf<T> edges = want;
  for (int64_t m : {1, 2, 5}) {
    Buf<T> gmax(w, h, C(3)), wmax(w, h, C(3)), gmin(w, h, C(3)), wmin(w, h, C(3));
    RunPass<T>(&maximize<T>, edges, gmax, kDefaults, m);
    ExtremeReference<T, true>(edges, wmax, m);
    RunPass<T>(&minimize<T>, edges, gmin, kDefaults, m);
    ExtremeReference<T, false>(edges, wmin, m);
    EXPECT_EQ(std::memcmp(gmax.data.data(), wmax.data.data(), gmax.data.size() * sizeof(C)), 0)
        << "maximize " << w << "x" << h << " reach " << m;
    EXPECT_EQ(std::memcmp(gmin.data.data(), wmin.data.data(), gmin.data.size() * sizeof(C)), 0)
        << "minimize " << w << "x" << h << " reach " << m;
  }
}

TEST(BandingReducerEdgeMap, PassesAreTheirPlainForms) {
  const struct {
    int64_t w, h;
  } sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {96, 64}};
  OnEveryPath([&] {
    uint32_t seed = 100;
    for (const auto& s : sizes)
      for (bool odd : {false, true}) {  // float: only finite moderate values, or not
        ExpectEdgeMapPassesAsPlain<Traits8>(s.w, s.h, ++seed, odd);
        ExpectEdgeMapPassesAsPlain<Traits16>(s.w, s.h, ++seed, odd);
        ExpectEdgeMapPassesAsPlain<Traits32>(s.w, s.h, ++seed, odd);
      }
  });
}

}  // namespace

namespace {

// The divisions by multiplication give the quotients and remainders of the
// division instructions: every count a disc can have (and more), every G a
// strength can give at 16 bits, numerators at the ends of their ranges.
TEST(BandingReducer, ReciprocalsAndRemaindersAreExact) {
  Rng rng(77);
  for (uint32_t d = 1; d <= 2048; ++d) {
    const Reciprocal q(d);
    const int32_t ends[] = {0, 1, int32_t(d) - 1, int32_t(d), int32_t(d) + 1, INT32_MAX, -1,
                            -int32_t(d), -INT32_MAX};
    for (int32_t n : ends) ASSERT_EQ(q.Quot(n), n / int32_t(d)) << n << " / " << d;
    for (int i = 0; i < 64; ++i) {
      const int32_t n = int32_t(rng.next() & 0x7FFFFFFF) >> (rng.next() % 31);
      ASSERT_EQ(q.Quot(n), n / int32_t(d)) << n << " / " << d;
      ASSERT_EQ(q.Quot(-n), -n / int32_t(d)) << -n << " / " << d;
    }
  }
  std::vector<uint32_t> divisors;
  for (uint32_t d = 1; d <= 65536; d += (d < 4096 ? 1 : 37)) divisors.push_back(d);
  for (uint32_t d : {65535u, 65536u, 65537u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu})
    divisors.push_back(d);
  for (uint32_t d : divisors) {
    const Remainder m(d);
    const uint64_t ends[] = {0, 1, d - 1u, d, uint64_t(d) + 1, ~uint64_t{0}, ~uint64_t{0} - d};
    for (uint64_t v : ends) ASSERT_EQ(m.Of(v), v % d) << v << " mod " << d;
    for (int i = 0; i < 16; ++i) {
      const uint64_t v = (uint64_t(rng.next()) << 32) | rng.next();
      ASSERT_EQ(m.Of(v), v % d) << v << " mod " << d;
    }
  }
}

}  // namespace
