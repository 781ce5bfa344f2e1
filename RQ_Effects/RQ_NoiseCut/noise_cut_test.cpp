// NoiseCut through our host: uniform areas, smallest spreads, window sizes and
// clipping, sharp steps, the 16-bit table bound, and every filter path against
// the per-pixel filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <bit>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "noise_cut_kernel.h"
#include "test_support.h"

namespace {

using namespace rqtest;

// Red, green and blue of a pixel as doubles, any depth.
std::array<double, 3> Rgb(const World& w, A_long x, A_long y) {
  switch (w.depth()) {
    case Depth::k8: {
      const auto& p = w.at<PF_Pixel>(x, y);
      return {double(p.red), double(p.green), double(p.blue)};
    }
    case Depth::k16: {
      const auto& p = w.at<PF_Pixel16>(x, y);
      return {double(p.red), double(p.green), double(p.blue)};
    }
    default: {
      const auto& p = w.at<PF_PixelFloat>(x, y);
      return {double(p.red), double(p.green), double(p.blue)};
    }
  }
}

std::unique_ptr<TestHost> NoiseCut(double distance, double luminance, A_long radius) {
  auto host = LoadEffect("RQ_NoiseCut");
  host->SetFloat(1, distance);
  host->SetFloat(2, luminance);
  host->SetInt(3, radius);
  return host;
}

TEST(NoiseCut, ValueTableIsTheExponential) {
  const double q = noise_cut::ValueFactor<noise_cut::Traits16>(2.0);
  const std::vector<double> t = noise_cut::ValueTable<noise_cut::Traits16>(q);
  ASSERT_EQ(t.size(), 32800u);
  for (int32_t d = 0; d < 32800; ++d) ASSERT_EQ(t[size_t(d)], std::exp(double(d * d) * q)) << d;
  // 8 bits: the table stands in for exp per neighbour, so every entry must be it.
  const double q8 = noise_cut::ValueFactor<noise_cut::Traits8>(2.0);
  const std::vector<double> t8 = noise_cut::ValueTable<noise_cut::Traits8>(q8);
  ASSERT_EQ(t8.size(), 256u);
  for (int32_t d = 0; d < 256; ++d) ASSERT_EQ(t8[size_t(d)], std::exp(double(d * d) * q8)) << d;
  EXPECT_EQ(noise_cut::TableIndex<noise_cut::Traits16>(-65535), 32799);
  EXPECT_EQ(noise_cut::TableIndex<noise_cut::Traits16>(-12), 12);
  EXPECT_EQ(noise_cut::ValueFactor<noise_cut::Traits8>(2.0), -1.0 / (2.0 * 5.1 * 5.1));
}

// The entries filled on demand are the table's, in whatever order they are asked
// for and however often.
TEST(NoiseCut, LazyValuesAreTheTable) {
  using T16 = noise_cut::Traits16;
  for (double lum : {0.1, 2.0, 50.0}) {
    const double q = noise_cut::ValueFactor<T16>(lum);
    const std::vector<double> t = noise_cut::ValueTable<T16>(q);
    noise_cut::LazyValues<T16> lazy(q);
    for (int pass = 0; pass < 2; ++pass)
      for (int32_t k = 0; k < T16::kTableSize; ++k) {
        const int32_t j = int32_t((int64_t(k) * 7919) % T16::kTableSize);
        ASSERT_EQ(std::bit_cast<uint64_t>(lazy(j)), std::bit_cast<uint64_t>(t[size_t(j)])) << j;
      }
  }
}

TEST(NoiseCut, UniformAreaIsUnchanged) {
  for (Depth d : {Depth::k8, Depth::k16})
    for (A_long r : {1, 4})
      for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
        auto host = NoiseCut(7.0, 3.0, r);
        World in(d, 13, 11), out(d, 13, 11);
        FillWorld8(in, PF_Pixel{200, 37, 128, 251});
        ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
        EXPECT_TRUE(out.SamePixels(in)) << DepthName(d) << " r" << r;
      }
}

TEST(NoiseCut, SmallestSpreadsLeaveTheFrameAlone) {
  for (Depth d : {Depth::k8, Depth::k16}) {
    auto host = NoiseCut(0.1, 0.1, 4);
    World in(d, 17, 14), out(d, 17, 14);
    FillRandom(in, 21);
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(in)) << DepthName(d);
  }
}

// An impulse in a uniform area reaches exactly `radius` pixels in each direction.
TEST(NoiseCut, WindowIsTheSquareOfTheRadius) {
  for (A_long r : {1, 2, 4}) {
    auto host = NoiseCut(50.0, 50.0, r);
    World in(Depth::k8, 15, 15), out(Depth::k8, 15, 15);
    FillWorld8(in, PF_Pixel{255, 100, 100, 100});
    SetPixel8(in, 7, 7, PF_Pixel{255, 200, 100, 100});
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    for (A_long y = 0; y < 15; ++y)
      for (A_long x = 0; x < 15; ++x) {
        const bool inside = std::abs(x - 7) <= r && std::abs(y - 7) <= r;
        EXPECT_EQ(out.at<PF_Pixel>(x, y).red > 100, inside) << "r" << r << " " << x << "," << y;
        EXPECT_EQ(out.at<PF_Pixel>(x, y).green, 100);
      }
  }
}

// 2 x 2 frame, radius 1: every window is clipped to the whole frame.
TEST(NoiseCut, ClippedWindowsByHand) {
  auto host = NoiseCut(1.0, 50.0, 1);
  World in(Depth::k8, 2, 2), out(Depth::k8, 2, 2);
  const A_u_char v[2][2] = {{100, 110}, {120, 160}};
  for (A_long y = 0; y < 2; ++y)
    for (A_long x = 0; x < 2; ++x) SetPixel8(in, x, y, PF_Pixel{9, v[y][x], 0, 255});
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kPlain), PF_Err_NONE);
  const double q = -1.0 / (2.0 * 127.5 * 127.5);
  const double spatial[3] = {1.0, std::exp(-0.5), std::exp(-1.0)};  // k = 0, 1, 2
  for (A_long y = 0; y < 2; ++y)
    for (A_long x = 0; x < 2; ++x) {
      double sum = 0, total = 0;
      for (A_long ny = 0; ny < 2; ++ny)
        for (A_long nx = 0; nx < 2; ++nx) {
          const int d = v[ny][nx] - v[y][x];
          const double w = spatial[std::abs(nx - x) + std::abs(ny - y)] * std::exp((d * d) * q);
          sum += w * v[ny][nx], total += w;
        }
      const auto& p = out.at<PF_Pixel>(x, y);
      EXPECT_EQ(p.red, A_u_char(int(sum / total + 0.5))) << x << "," << y;
      EXPECT_EQ(p.green, 0);
      EXPECT_EQ(p.blue, 255);
      EXPECT_EQ(p.alpha, 9);
    }
}

// Pixels outside the processing area never take part, also with an offset extent
// hint (the area is counted from the first pixel).
TEST(NoiseCut, OnlyTheProcessingAreaIsRead) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (PF_LRect hint : {PF_LRect{0, 0, 6, 5}, PF_LRect{3, 2, 9, 7}}) {
      auto host = NoiseCut(5.0, 20.0, 2);
      World in(d, 10, 8), out(d, 10, 8), small_in(d, 6, 5), small_out(d, 6, 5);
      FillRandom(in, 4);
      for (A_long y = 0; y < 5; ++y)
        for (A_long x = 0; x < 6; ++x)
          std::memcpy(small_in.row_bytes(y) + x * rqhost::PixelSize(d),
                      in.row_bytes(y) + x * rqhost::PixelSize(d), rqhost::PixelSize(d));
      out.set_extent_hint(hint);
      ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      ASSERT_EQ(RenderChecked(*host, small_in, small_out, RenderPath::kSmart), PF_Err_NONE);
      for (A_long y = 0; y < 5; ++y)
        for (A_long x = 0; x < 6; ++x)
          EXPECT_EQ(Rgb(out, x, y), Rgb(small_out, x, y)) << DepthName(d) << " " << x << "," << y;
    }
}

TEST(NoiseCut, SharpStepStaysSharp) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_NoiseCut");  // defaults: s = 2 % of full scale
    World in(d, 16, 9), out(d, 16, 9);
    for (A_long y = 0; y < 9; ++y)
      for (A_long x = 0; x < 16; ++x)
        SetPixel8(in, x, y, x < 8 ? PF_Pixel{255, 50, 60, 70} : PF_Pixel{255, 150, 90, 20});
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    for (A_long y = 0; y < 9; ++y)
      for (A_long x = 0; x < 16; ++x) {
        const auto a = Rgb(in, x, y), b = Rgb(out, x, y);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(b[ch], a[ch], 1e-7) << DepthName(d);
      }
  }
}

// 16-bit worlds can hold values above full scale; a difference beyond the table
// takes the weight of the table's last entry.
TEST(NoiseCut, SixteenBitDifferencesBeyondTheTable) {
  auto host = NoiseCut(5.0, 50.0, 1);
  World in(Depth::k16, 2, 1), out(Depth::k16, 2, 1);
  in.at<PF_Pixel16>(0, 0) = PF_Pixel16{65535, 65535, 65535, 40000};
  in.at<PF_Pixel16>(1, 0) = PF_Pixel16{0, 0, 0, 0};
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  const double q = -1.0 / (2.0 * 16384.0 * 16384.0);
  const double w = std::exp(-1.0 * (1.0 / (2.0 * 5.0 * 5.0))) * std::exp((32799 * 32799) * q);
  const A_u_short hi = A_u_short(int(65535.0 / (1.0 + w) + 0.5));
  const A_u_short lo = A_u_short(int(w * 65535.0 / (1.0 + w) + 0.5));
  EXPECT_EQ(out.at<PF_Pixel16>(0, 0).red, hi);
  EXPECT_EQ(out.at<PF_Pixel16>(1, 0).red, lo);
  const double wb = std::exp(-1.0 / 50.0) * std::exp((32799 * 32799) * q);  // |Δ| = 40000
  EXPECT_EQ(out.at<PF_Pixel16>(1, 0).blue, A_u_short(int(wb * 40000.0 / (1.0 + wb) + 0.5)));
  EXPECT_EQ(out.at<PF_Pixel16>(0, 0).alpha, 65535);
}

// The pairs' per-pixel filter for the pixels in doubt, lanes for channels, with
// the table and with the entries filled on demand: the reference's bits for
// every window (clipped on each side, radius 1 to 4) and every kind of value
// (differences beyond the table, 0 and 65535, narrow noise).
TEST(NoiseCut, SixteenBitDoubtFilterIsThePixelFilter) {
#if !RQ_SIMD_X86
  GTEST_SKIP() << "no vector code on this target";
#else
  if (!noise_cut::HaveAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  using T16 = noise_cut::Traits16;
  constexpr A_long kW = 11, kH = 9;
  for (int fill = 0; fill < 3; ++fill) {
    World in(Depth::k16, kW, kH);
    Rng rng(uint32_t(77 + fill));
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) {
        auto v = [&] {
          const uint32_t r = rng.below(65536);
          return A_u_short(fill == 0 ? r : fill == 1 ? 16000 + r % 700 : r % 3 == 0 ? 65535 : r % 3 == 1 ? 0 : r);
        };
        in.at<PF_Pixel16>(x, y) = PF_Pixel16{A_u_short(x * 999), v(), v(), v()};
      }
    const rq::WorldView<PF_Pixel16> src(in.def());
    for (A_long r = 1; r <= 4; ++r)
      for (double lum : {0.5, 2.0, 60.0}) {
        const noise_cut::Tables t = noise_cut::MakeTables<T16>({r, 3.0, lum});
        noise_cut::LazyValues<T16> lazy(t.q);
        for (A_long y = 0; y < kH; ++y)
          for (A_long x = 0; x < kW; ++x) {
            const A_long dy0 = -std::min(y, r), dy1 = std::min(r, kH - 1 - y);
            const A_long dx0 = -std::min(x, r), dx1 = std::min(r, kW - 1 - x);
            PF_Pixel16 want = in.at<PF_Pixel16>(x, y), a = want, b = want;
            noise_cut::FilterPixel<T16>(src, want, x, y, dy0, dy1, dx0, dx1, t);
            noise_cut::avx512::FilterPixel16(src, a, x, y, dy0, dy1, dx0, dx1, t, lazy);
            noise_cut::avx512::FilterPixel16(src, b, x, y, dy0, dy1, dx0, dx1, t,
                                             [&t](int32_t j) { return t.values[size_t(j)]; });
            for (const PF_Pixel16& got : {a, b}) {
              ASSERT_EQ(std::memcmp(&got, &want, sizeof want), 0)
                  << "fill " << fill << " r " << r << " lum " << lum << " at " << x << "," << y;
            }
          }
      }
  }
#endif
}

TEST(NoiseCut, FloatIsNotClamped) {
  auto host = NoiseCut(5.0, 2.0, 2);
  World in(Depth::k32, 5, 5), out(Depth::k32, 5, 5);
  const PF_PixelFloat p{1.0f, 1.5f, -0.25f, 0.5f};
  in.Fill(&p);
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  for (A_long y = 0; y < 5; ++y)
    for (A_long x = 0; x < 5; ++x) {
      EXPECT_NEAR(out.at<PF_PixelFloat>(x, y).red, 1.5f, 1e-6);
      EXPECT_NEAR(out.at<PF_PixelFloat>(x, y).green, -0.25f, 1e-6);
    }
}

}  // namespace

namespace {

// Every vector path and the per-pixel path give the same bits, also for 16-bit
// values above full scale and for every radius; and a whole render (four bands,
// each filling its row ring from its own start) gives the per-pixel result.
std::vector<noise_cut::Path> VectorPaths() {
  std::vector<noise_cut::Path> paths;
  if (noise_cut::HaveAvx2()) paths.push_back(noise_cut::Path::kAvx2);
  if (noise_cut::HaveAvx512()) {
    paths.push_back(noise_cut::Path::kAvx512);
    paths.push_back(noise_cut::Path::kCertified);
  }
  return paths;
}

// A vector path is chosen only on a processor that has every feature its code
// uses.  The AVX-512 code is compiled for a target that includes AVX2 and mixes
// AVX2 instructions in, so it needs AVX2 as well.
TEST(NoiseCut, VectorPathsOnlyWithTheirFeatures) {
  if (!noise_cut::kHaveVectorCode) GTEST_SKIP() << "no vector code on this target";
  using noise_cut::Path;
  struct Case {
    rq::cpu::Features f;
    Path p8, p16, p32;
  };
  const Case cases[] = {
      {{}, Path::kScalar, Path::kScalar, Path::kMemo},
      {{true, false, false, false, false}, Path::kAvx2, Path::kAvx2, Path::kMemo},
      {{true, true, true, true, true}, Path::kCertified, Path::kCertified, Path::kCertified},
      {{true, true, true, true, false}, Path::kAvx2, Path::kAvx2, Path::kMemo},  // no avx512bw
      {{true, true, false, true, true}, Path::kAvx2, Path::kAvx2, Path::kMemo},  // no avx512dq
      {{false, true, true, true, true}, Path::kScalar, Path::kScalar, Path::kMemo},  // no avx2
  };
  for (const Case& c : cases) {
    const auto& f = c.f;
    const std::string what = std::to_string(f.avx2) + std::to_string(f.avx512f) +
                             std::to_string(f.avx512dq) + std::to_string(f.avx512vl) +
                             std::to_string(f.avx512bw);
    EXPECT_EQ(noise_cut::PathFor<noise_cut::Traits8>(f), c.p8) << what;
    EXPECT_EQ(noise_cut::PathFor<noise_cut::Traits16>(f), c.p16) << what;
    EXPECT_EQ(noise_cut::PathFor<noise_cut::Traits32>(f), c.p32) << what;
  }
  // And this processor gets what its features allow.
  EXPECT_EQ(noise_cut::BestPath<noise_cut::Traits8>(),
            noise_cut::PathFor<noise_cut::Traits8>(rq::cpu::Detect()));
}

template <class T>
void ExpectVectorMatchesScalar(Depth d, uint32_t seed) {
  using Pixel = typename T::Pixel;
  constexpr A_long kW = 45, kH = 23;
  for (A_long r = 1; r <= 4; ++r)
    for (double lum : {2.0, 9.0, 50.0}) {
      World in(d, kW, kH);
      FillRandom(in, seed + r);
      Rng rng(seed + r);
      // Small differences (the weights that matter), and 16-bit values above full
      // scale whose differences run past the table.
      for (A_long y = 0; y < kH; y += 2)
        for (A_long x = 0; x < kW; ++x) {
          if (d == Depth::k8) {
            PF_Pixel& p = in.at<PF_Pixel>(x, y);
            p.green = A_u_char(120 + rng.below(9));
          } else {
            PF_Pixel16& p = in.at<PF_Pixel16>(x, y);
            p.green = A_u_short(32769 + rng.below(32767));
            p.blue = A_u_short(1000 + rng.below(300));
          }
        }
      World a = in.Clone();  // alpha as the render leaves it
      const noise_cut::ParamInfo info{r, 2.5, lum};
      const noise_cut::Tables t = noise_cut::MakeTables<T>(info);
      const rq::WorldView<Pixel> src(in.def()), da(a.def());
      noise_cut::FilterRows<T>(src, da, kW, kH, r, rq::Band{0, kH}, t, noise_cut::Path::kScalar);
      for (noise_cut::Path path : VectorPaths())
        for (rq::Band band : {rq::Band{0, kH}, rq::Band{7, 12}}) {
          World b = a.Clone();
          const rq::WorldView<Pixel> db(b.def());
          for (A_long y = A_long(band.start); y < band.end; ++y)
            for (A_long x = 0; x < kW; ++x) db.at(x, y).red = db.at(x, y).green = 0;
          noise_cut::FilterRows<T>(src, db, kW, kH, r, band, t, path);
          EXPECT_TRUE(a.SamePixels(b)) << DepthName(d) << " r" << r << " lum " << lum << " path "
                                       << int(path) << " band " << band.start;
        }
      // The whole render, four bands.
      auto host = NoiseCut(2.5, lum, r);
      World out(d, kW, kH);
      ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(a)) << DepthName(d) << " r" << r << " lum " << lum;
    }
}

TEST(NoiseCut, VectorPathIsBitIdentical) {
  ExpectVectorMatchesScalar<noise_cut::Traits8>(Depth::k8, 31);
  ExpectVectorMatchesScalar<noise_cut::Traits16>(Depth::k16, 57);
}

// The 8-bit path that averages in single precision and keeps only the roundings
// its error bound proves: on noisy frames whose windows hold mostly small
// differences (where most weights count and averages fall anywhere between two
// integers), at both cuts, near black and white, every radius, some bands, it
// gives the per-pixel filter's bits; pixels in doubt do occur and are filtered
// again; wide spreads leave the path (its bound would be too wide).
TEST(NoiseCut, CertifiedPathIsBitIdentical) {
  if (!noise_cut::HaveAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  using T = noise_cut::Traits8;
  constexpr A_long kH = 29;
  int64_t refiltered = 0;
  std::set<int> cuts;
  // 83 columns end each row with an overlapping group; 19 leave one group and an
  // overlap at radius 1 and too few columns for a group at radius 2 and more.
  for (A_long kW : {83, 19})
    for (A_long r = 1; r <= 4; ++r)
      for (double lum : {0.5, 2.0, 3.0, 4.5, 9.0})
        for (int base : {3, 128, 250}) {
          World in(Depth::k8, kW, kH);
          Rng rng(uint32_t(r * 1000 + base) + uint32_t(lum * 10));
          for (A_long y = 0; y < kH; ++y)
            for (A_long x = 0; x < kW; ++x) {
              auto v = [&](int spread) {
                const int n = base + int(rng.below(uint32_t(2 * spread + 1))) - spread;
                return A_u_char(std::clamp(n, 0, 255));
              };
              // Some rows with a step, so some differences pass either cut.
              const int step = y % 7 == 3 && x > kW / 2 ? 40 : 0;
              in.at<PF_Pixel>(x, y) =
                  PF_Pixel{A_u_char(x), A_u_char(std::clamp(v(6) + step, 0, 255)), v(12), v(25)};
            }
          const noise_cut::ParamInfo info{r, 3.0, lum};
          const noise_cut::Tables t = noise_cut::MakeTables<T>(info);
          cuts.insert(noise_cut::PlanCertified(noise_cut::ProductTable(t), r).cut);
          const rq::WorldView<PF_Pixel> src(in.def());
          World a = in.Clone();
          noise_cut::FilterRows<T>(src, rq::WorldView<PF_Pixel>(a.def()), kW, kH, r,
                                   rq::Band{0, kH}, t, noise_cut::Path::kScalar);
          for (rq::Band band : {rq::Band{0, kH}, rq::Band{5, 13}}) {
            World b = in.Clone();
            for (A_long y = 0; y < kH; ++y)
              if (y < band.start || y >= band.end)
                for (A_long x = 0; x < kW; ++x) b.at<PF_Pixel>(x, y) = a.at<PF_Pixel>(x, y);
            noise_cut::FilterRows<T>(src, rq::WorldView<PF_Pixel>(b.def()), kW, kH, r, band, t,
                                     noise_cut::Path::kCertified, &refiltered);
            EXPECT_TRUE(a.SamePixels(b)) << "w" << kW << " r" << r << " lum " << lum << " base "
                                         << base << " band " << band.start;
          }
        }
  EXPECT_GT(refiltered, 0);
  EXPECT_EQ(cuts, (std::set<int>{0, 32, 64}));
}

// A window whose double average lies as close to a rounding edge of the store as
// the luminance can put it: centre c, neighbours c + step at `raised` (by default
// five of the eight around it), the rest c.  The luminance is bisected to the two
// adjacent doubles on either side of where the per-pixel filter's result changes
// (8 and 16 bits: from one integer to the next; float: from one float to the
// next); no estimate can tell these apart, so the certified path gets both right
// only by filtering again.  The centre is pixel kX of the middle row of 20 x 3, or of
// as many rows as the raised neighbours need (a window may reach past the rows).
struct EdgeWindow {
  A_long radius = 1, x = 9;
  double distance = 50.0;
  std::vector<std::pair<int, int>> raised = {{-1, -1}, {0, -1}, {1, 0}, {-1, 1}, {1, 1}};
  // 16 bits: the pairs' share of doubt past which the single-precision stage
  // hands the rest to the double one (1: never; -1: after the first row, so the
  // centre's row is decided in double precision); none: as FilterRows chooses.
  std::optional<double> giveUp = std::nullopt;
};

template <class T>
void ExpectRoundingEdge(Depth depth, double c, double step, double lo, double hi,
                        const EdgeWindow& window = {}) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  constexpr A_long kW = 20;
  const A_long kX = window.x, R = window.radius;
  int reach = 1;
  for (auto [dx, dy] : window.raised) reach = std::max(reach, std::abs(dy));
  const A_long kH = 2 * reach + 1, kY = reach;
  World in(depth, kW, kH);
  const rq::WorldView<Pixel> view(in.def());
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      Pixel& p = view.at(x, y);
      p.alpha = p.red = p.green = p.blue = static_cast<Channel>(c);
    }
  for (auto [dx, dy] : window.raised) {
    ASSERT_TRUE(kX + dx >= 0 && kX + dx < kW) << dx;
    view.at(kX + dx, kY + dy).red = static_cast<Channel>(c + step);
  }
  auto red = [&](double lum, noise_cut::Path path, int64_t* refiltered) {
    World out = in.Clone();
    const noise_cut::ParamInfo info{R, window.distance, lum};
    if (window.giveUp && path == noise_cut::Path::kCertified)
      noise_cut::FilterPairs<T>(rq::WorldView<Pixel>(in.def()), rq::WorldView<Pixel>(out.def()),
                                kW, kH, R, rq::Band{0, kH}, noise_cut::MakeTables<T>(info),
                                refiltered, *window.giveUp);
    else
      noise_cut::FilterRows<T>(rq::WorldView<Pixel>(in.def()), rq::WorldView<Pixel>(out.def()),
                               kW, kH, R, rq::Band{0, kH}, noise_cut::MakeTables<T>(info), path,
                               refiltered);
    return rq::WorldView<Pixel>(out.def()).at(kX, kY).red;
  };
  const auto low = red(lo, noise_cut::Path::kScalar, nullptr);
  ASSERT_NE(low, red(hi, noise_cut::Path::kScalar, nullptr)) << DepthName(depth);
  while (std::nextafter(lo, hi) < hi) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) break;
    (red(mid, noise_cut::Path::kScalar, nullptr) == low ? lo : hi) = mid;
  }
  int64_t refiltered = 0;
  EXPECT_EQ(red(lo, noise_cut::Path::kCertified, &refiltered),
            red(lo, noise_cut::Path::kScalar, nullptr))
      << DepthName(depth) << " " << lo;
  EXPECT_EQ(red(hi, noise_cut::Path::kCertified, &refiltered),
            red(hi, noise_cut::Path::kScalar, nullptr))
      << DepthName(depth) << " " << hi;
  EXPECT_GE(refiltered, 2) << DepthName(depth);
}

TEST(NoiseCut, CertifiedPathAtTheRoundingEdge) {
  if (!noise_cut::HaveAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  // Luminances around a value weight of 0.8 for the step.
  ExpectRoundingEdge<noise_cut::Traits8>(Depth::k8, 100, 1, 0.3, 1.0);
  ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 12800, 1, 0.002, 0.01);
  ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 40000, 60, 0.1, 0.6);
  ExpectRoundingEdge<noise_cut::Traits32>(Depth::k32, 0.4, 0.004, 0.3, 1.0);
  // The pair pass in its other forms: distance 0.5 holds t by a max; radius 2;
  // centres in the first and the last group, whose windows are clipped.
  const EdgeWindow held{1, 9, 0.5};
  ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 40000, 60, 0.1, 0.6, held);
  ExpectRoundingEdge<noise_cut::Traits32>(Depth::k32, 0.4, 0.004, 0.3, 1.0, held);
  const EdgeWindow wide{2, 9, 50.0, {{-1, -1}, {0, -2}, {2, 0}, {-2, 1}, {1, 2}, {2, 2}}};
  ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 40000, 60, 0.1, 0.6, wide);
  ExpectRoundingEdge<noise_cut::Traits32>(Depth::k32, 0.4, 0.004, 0.3, 1.0, wide);
  for (A_long r : {1, 2}) {
    const EdgeWindow left{r, 0, 50.0, {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {2, -1}, {2, 0}}};
    const EdgeWindow right{r, 19, 50.0, {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {-2, -1}, {-2, 0}}};
    for (const EdgeWindow& w : {left, right}) {
      ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 12800, 1, 0.002, 0.01, w);
      ExpectRoundingEdge<noise_cut::Traits32>(Depth::k32, 0.4, 0.004, 0.3, 1.0, w);
    }
  }
  // 16 bits through each stage of the pairs alone: the single-precision one
  // deciding every row, and the double-precision one taking over after the
  // first; in the middle, a clipped group, and at radius 2.
  for (double giveUp : {1.0, -1.0}) {
    std::vector<EdgeWindow> windows = {
        {1, 9, 50.0},
        {1, 9, 0.5},
        {2, 9, 50.0, {{-1, -1}, {0, -2}, {2, 0}, {-2, 1}, {1, 2}, {2, 2}}},
        {1, 0, 50.0, {{0, -1}, {1, -1}, {1, 0}, {1, 1}}},
        {2, 19, 50.0, {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {-2, -1}, {-2, 0}}}};
    for (EdgeWindow& w : windows) {
      w.giveUp = giveUp;
      ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 40000, 60, 0.1, 0.6, w);
    }
    windows[0].giveUp = giveUp;
    ExpectRoundingEdge<noise_cut::Traits16>(Depth::k16, 12800, 1, 0.002, 0.01, windows[0]);
  }
}

// The premise of the single-precision bound: every estimated pair weight is
// within (a |t~| + 4u) of the reference's ws x table entry, relative to itself
// (plus 2^-123 absolute where t~ is held), for every 16-bit difference, at the
// spatial indices of radius 2 and 32, and several spreads; and the share of the
// bound formed again from a weight is at least the one formed with it.
TEST(NoiseCut, SingleWeightsWithinTheirBound) {
#if !RQ_SIMD_X86
  GTEST_SKIP() << "no vector code on this target";
#else
  if (!noise_cut::HaveAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  using T16 = noise_cut::Traits16;
  constexpr std::pair<double, double> kCases[] = {{1.5, 0.1}, {0.1, 2.0}, {5.0, 0.1},
                                                  {5.0, 2.0}, {5.0, 50.0}, {50.0, 100.0}};
  std::vector<float> d;
  for (int32_t i = 0; i <= 65535; ++i) d.push_back(float(i & 1 ? -i : i));
  std::vector<float> w(d.size()), t(d.size()), back(d.size());
  for (auto [dist, lum] : kCases) {
    const noise_cut::Tables tables = noise_cut::MakeTables<T16>({2, dist, lum});
    const noise_cut::avx512::SinglePlan plan = noise_cut::avx512::PlanSingle(tables);
    for (size_t k : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{8}, size_t{32}}) {
      noise_cut::avx512::SingleWeights(plan, k, d.data(), w.data(), t.data(), back.data(),
                                       d.size());
      for (size_t i = 0; i < d.size(); ++i) {
        const int32_t j = noise_cut::TableIndex<T16>(int32_t(d[i]));
        const double ref = tables.spatial[k] * tables.values[size_t(j)];
        const double eta = double(noise_cut::avx512::SinglePlan::kA) * std::abs(t[i]) + 0x1p-22;
        ASSERT_LE(std::abs(double(w[i]) - ref), eta * w[i] + 0x1p-123)
            << "dist " << dist << " lum " << lum << " k " << k << " d " << d[i] << " ref " << ref
            << " est " << w[i];
        ASSERT_LE(t[i], 0.0f);
        // The share read back covers the one formed with the weight.
        const double share = double(w[i]) * (noise_cut::avx512::SinglePlan::kA * double(-t[i]) +
                                              noise_cut::avx512::SinglePlan::kB);
        // (Shares below 2^-126 lose bits to underflow, absolute error.)
        ASSERT_GE(double(back[i]), share * (1 - 0x1p-20) - 0x1p-140)
            << "d " << d[i] << " k " << k;
      }
    }
  }
#endif
}

// The premise of the 16-bit and float bound: every estimated weight is within
// eps of the reference's ws x exp(x), relative (plus 2^-990 absolute where
// arguments are held at the cap), for every 16-bit difference and for float
// differences across their range, at several spatial indices and spreads.
TEST(NoiseCut, WideWeightsWithinTheirBound) {
#if !RQ_SIMD_X86
  GTEST_SKIP() << "no vector code on this target";
#else
  if (!noise_cut::HaveAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  auto check = [](const noise_cut::Tables& t, const noise_cut::WidePlan& plan,
                  const std::vector<double>& x, const std::vector<double>& tv, auto estimates,
                  const char* what) {
    std::vector<double> w(tv.size());
    for (size_t k : {size_t{0}, size_t{1}, size_t{5}, size_t{8}, size_t{32}}) {
      estimates(plan, k, tv.data(), w.data(), tv.size());
      for (size_t i = 0; i < tv.size(); ++i) {
        const double ref = t.spatial[k] * std::exp(x[i]);
        ASSERT_LE(std::abs(w[i] - ref), plan.eps * w[i] + 0x1p-990)
            << what << " k " << k << " x " << x[i] << " ref " << ref << " est " << w[i];
      }
    }
  };
  // Distance 0.1: the smallest spatial weights, the farthest from 1 in the log;
  // distance 5: pairs hold t by the cap on j (d^2) instead of a max.
  constexpr std::pair<double, double> kCases[] = {{1.5, 0.1}, {1.5, 2.0}, {1.5, 50.0}, {0.1, 2.0},
                                                  {5.0, 0.1}, {5.0, 2.0}, {5.0, 50.0}};
  for (auto [dist, lum] : kCases) {
    using T16 = noise_cut::Traits16;
    const noise_cut::Tables t = noise_cut::MakeTables<T16>({2, dist, lum});
    const noise_cut::WidePlan plan = noise_cut::PlanWide<T16>(t, 2);
    std::vector<double> x, tv, v;
    for (int32_t d = 0; d <= 65535; ++d) {
      const int32_t j = std::min(d, 32799), jc = std::min(j, plan.jCap);
      const int32_t jp = plan.pairHeld ? j : std::min(j, plan.pairJCap);
      x.push_back((j * j) * t.q);
      tv.push_back(double(jc * jc) * plan.q16);
      v.push_back(double(jp * jp));
    }
    check(t, plan, x, tv, noise_cut::avx512::WeightEstimates<noise_cut::WideDegree<T16>()>,
          "16-bit");
    check(t, plan, x, v,
          plan.pairHeld
              ? noise_cut::avx512::PairWeightEstimates<noise_cut::WideDegree<T16>(), true>
              : noise_cut::avx512::PairWeightEstimates<noise_cut::WideDegree<T16>(), false>,
          "16-bit pairs");
  }
  for (auto [dist, lum] : kCases) {
    using T32 = noise_cut::Traits32;
    const noise_cut::Tables t = noise_cut::MakeTables<T32>({2, dist, lum});
    const noise_cut::WidePlan plan = noise_cut::PlanWide<T32>(t, 2);
    std::vector<double> x, tv, v;
    Rng rng(5);
    for (int i = 0; i < 200000; ++i) {
      // Differences from 2^-30 to 2^10, evenly in their exponent.
      const float d = std::ldexp(1.0f + float(rng.below(1u << 23)) * 0x1p-23f,
                                 int(rng.below(41)) - 30);
      const float d2 = d * d;
      x.push_back(d2 * t.q);
      tv.push_back(double(std::min(plan.d2Cap, d2)) * plan.q16);
      v.push_back(double(plan.pairHeld ? d2 : std::min(plan.pairD2Cap, d2)));
    }
    check(t, plan, x, tv, noise_cut::avx512::WeightEstimates<noise_cut::WideDegree<T32>()>,
          "float");
    check(t, plan, x, v,
          plan.pairHeld
              ? noise_cut::avx512::PairWeightEstimates<noise_cut::WideDegree<T32>(), true>
              : noise_cut::avx512::PairWeightEstimates<noise_cut::WideDegree<T32>(), false>,
          "float pairs");
  }
#endif
}

}  // namespace

namespace {

// Float: the exponential memo and the certified path give the bits of evaluating
// exp per neighbour, also for values outside 0..1, infinities and NaN, and through
// the whole render.  Which
// of two NaN operands an IEEE operation passes on is not defined (the compiler may
// swap the operands of a commutative one), so a NaN matches any NaN; every other
// value must match to the bit.
bool SameFloatPixels(const World& a, const World& b) {
  for (A_long y = 0; y < a.height(); ++y)
    for (A_long x = 0; x < a.width(); ++x) {
      const PF_PixelFloat& p = a.at<PF_PixelFloat>(x, y);
      const PF_PixelFloat& q = b.at<PF_PixelFloat>(x, y);
      for (auto [u, v] : {std::pair{p.alpha, q.alpha}, std::pair{p.red, q.red},
                          std::pair{p.green, q.green}, std::pair{p.blue, q.blue}})
        if (!(std::isnan(u) && std::isnan(v)) &&
            std::bit_cast<uint32_t>(u) != std::bit_cast<uint32_t>(v))
          return false;
    }
  return true;
}

TEST(NoiseCut, FloatMemoIsBitIdentical) {
  using T = noise_cut::Traits32;
  constexpr A_long kW = 29, kH = 17;
  World in(Depth::k32, kW, kH);
  Rng rng(77);
  const float specials[] = {std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -0.0f,
                            3.5f,
                            -1.25f};
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      PF_PixelFloat& p = in.at<PF_PixelFloat>(x, y);
      auto value = [&]() {
        const uint32_t u = rng.below(100);
        if (u < 4) return specials[rng.below(6)];
        if (u < 50) return float(rng.below(256)) / 255.0f;  // few distinct differences
        return 0.4f + float(rng.below(1000)) * 1e-4f;       // many small ones
      };
      p = PF_PixelFloat{value(), value(), value(), value()};
    }
  for (A_long r : {1, 2, 4})
    for (double lum : {0.1, 2.0, 50.0}) {
      World a = in.Clone(), b = in.Clone();
      const noise_cut::ParamInfo info{r, 3.0, lum};
      const noise_cut::Tables t = noise_cut::MakeTables<T>(info);
      const rq::WorldView<PF_PixelFloat> src(in.def()), da(a.def()), db(b.def());
      noise_cut::FilterRows<T>(src, da, kW, kH, r, rq::Band{0, kH}, t, noise_cut::Path::kScalar);
      noise_cut::FilterRows<T>(src, db, kW, kH, r, rq::Band{0, kH}, t, noise_cut::Path::kMemo);
      EXPECT_TRUE(SameFloatPixels(a, b)) << "r" << r << " lum " << lum;
      if (noise_cut::HaveAvx512()) {
        // The certified path: the windows holding specials are all filtered again.
        World c = in.Clone();
        int64_t refiltered = 0;
        noise_cut::FilterRows<T>(src, rq::WorldView<PF_PixelFloat>(c.def()), kW, kH, r,
                                 rq::Band{0, kH}, t, noise_cut::Path::kCertified, &refiltered);
        EXPECT_TRUE(SameFloatPixels(a, c)) << "certified r" << r << " lum " << lum;
        EXPECT_GT(refiltered, 0);
        // Distance 0.5: radius 1 and 2 by pairs with t held by a max, not a cap.
        World e = in.Clone();
        const noise_cut::Tables near = noise_cut::MakeTables<T>({r, 0.5, lum});
        noise_cut::FilterRows<T>(src, da, kW, kH, r, rq::Band{0, kH}, near,
                                 noise_cut::Path::kMemo);
        noise_cut::FilterRows<T>(src, rq::WorldView<PF_PixelFloat>(e.def()), kW, kH, r,
                                 rq::Band{0, kH}, near, noise_cut::Path::kCertified);
        EXPECT_TRUE(SameFloatPixels(a, e)) << "certified distance 0.5 r" << r << " lum " << lum;
        noise_cut::FilterRows<T>(src, da, kW, kH, r, rq::Band{0, kH}, t, noise_cut::Path::kScalar);
      }
      auto host = NoiseCut(3.0, lum, r);
      World out(Depth::k32, kW, kH);
      ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(SameFloatPixels(out, a)) << "r" << r << " lum " << lum;
    }
}

}  // namespace

namespace {

// The per-pixel filter (and so every path checked against it) against the filter
// written out plainly: exp evaluated for every neighbour and channel, no tables,
// at every depth, with 16-bit values above full scale and float values outside
// 0..1.
template <class T>
void PlainFilter(const World& in, World& out, double distance, double luminance, A_long R) {
  using Pixel = typename T::Pixel;
  const A_long W = in.width(), H = in.height();
  const double f = 1.0 / (2.0 * distance * distance);
  const double s = luminance * T::kScale / 100.0;
  const double q = -1.0 / (2.0 * s * s);
  for (A_long y = 0; y < H; ++y)
    for (A_long x = 0; x < W; ++x) {
      const Pixel& c = in.at<Pixel>(x, y);
      Pixel& o = out.at<Pixel>(x, y);
      for (auto ch : {&Pixel::red, &Pixel::green, &Pixel::blue}) {
        double sum = 0, total = 0;
        for (A_long ny = y - std::min(y, R); ny <= y + std::min(R, H - 1 - y); ++ny)
          for (A_long nx = x - std::min(x, R); nx <= x + std::min(R, W - 1 - x); ++nx) {
            const auto n = in.at<Pixel>(nx, ny).*ch;
            const int k = (nx - x) * (nx - x) + (ny - y) * (ny - y);
            double vw;
            if constexpr (T::kIsFloat) {
              const float d = n - c.*ch;
              const float d2 = d * d;
              vw = std::exp(d2 * q);
            } else {
              // 16 bits: beyond the table, the weight of its last entry.
              const int32_t d = std::min(std::abs(int32_t(n) - int32_t(c.*ch)), 32799);
              vw = std::exp((d * d) * q);
            }
            const double w = std::exp(-k * f) * vw;
            sum += w * n, total += w;
          }
        if constexpr (T::kIsFloat)
          o.*ch = static_cast<float>(sum / total);
        else
          o.*ch = static_cast<typename T::Channel>(static_cast<int32_t>(sum / total + 0.5));
      }
    }
}

template <class T>
void ExpectPlainFilter(Depth d) {
  constexpr A_long kW = 23, kH = 13;
  World in(d, kW, kH);
  FillRandom(in, 12);
  Rng rng(12);
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      if (d == Depth::k8) in.at<PF_Pixel>(x, y).green = A_u_char(100 + rng.below(7));
      if (d == Depth::k16 && rng.below(4) == 0)
        in.at<PF_Pixel16>(x, y).red = A_u_short(rng.below(65536));
      if (d == Depth::k32 && rng.below(4) == 0)
        in.at<PF_PixelFloat>(x, y).blue = rng.below(999) / 300.0f - 1;
    }
  for (A_long r : {1, 4})
    for (auto [distance, luminance] : {std::pair{1.3, 2.0}, std::pair{50.0, 13.0}}) {
      World want = in.Clone(), out(d, kW, kH);
      PlainFilter<T>(in, want, distance, luminance, r);
      auto host = NoiseCut(distance, luminance, r);
      ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(want)) << DepthName(d) << " r" << r << " distance " << distance;
    }
}

TEST(NoiseCut, MatchesThePlainFilterAtEveryDepth) {
  ExpectPlainFilter<noise_cut::Traits8>(Depth::k8);
  ExpectPlainFilter<noise_cut::Traits16>(Depth::k16);
  ExpectPlainFilter<noise_cut::Traits32>(Depth::k32);
}

}  // namespace
