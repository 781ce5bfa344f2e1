// NoiseCut: a bilateral filter over a square window.  A neighbour's weight is a
// Gaussian of its distance from the centre times, separately for red, green and
// blue, a Gaussian of its value's difference from the centre's; each channel is
// the weighted average of its window.  Alpha is not touched.
//
// The filter of a band of rows (FilterRows) is one template over the depth traits
// below; the band worker threadMain (render.cpp) runs it once per frame through
// the band runner, and the test includes this header for the depth rules and the
// vector paths.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "band_runner.h"
#include "noise_cut.h"
#include "simd.h"

namespace noise_cut {

// Spatial weights: entry k = exp(-k f), f = 1 / (2 distance^2), for k = dx^2 + dy^2.
inline constexpr int kSpatialEntries = 82;

// ---------------------------------------------------------------------------
// Depth rules.
//  8-bit:  Δ² in 32-bit integers; value weights from a table of the 256 possible
//          |Δ|, exp(j² q) with j² an integer, which is exactly what evaluating
//          exp(Δ² q) per neighbour gives; store trunc(avg + 0.5).
//  16-bit: the same with a table of 32800 entries per band.  A 16-bit world can
//          hold values up to 65535, so |Δ| can exceed the table: such a difference
//          takes the weight of the largest difference the table holds (entry
//          32799, effectively zero), never an index past its end.
//  float:  Δ and Δ² in single precision, exp(Δ² q) evaluated per neighbour and
//          channel; store the average as a float, not clamped.
struct Traits8 : rq::Depth8 {
  static constexpr double kScale = 255.0;
  static constexpr int32_t kTableSize = 256;
};
struct Traits16 : rq::Depth16 {
  static constexpr double kScale = 32768.0;
  static constexpr int32_t kTableSize = 32800;
};
struct Traits32 : rq::Depth32 {
  static constexpr double kScale = 1.0;
  static constexpr int32_t kTableSize = 0;  // no table: exp per neighbour
};

// q = -1 / (2 s^2) with s = luminance x full / 100.
template <class T>
double ValueFactor(double luminance) {
  const double s = luminance * T::kScale / 100.0;
  return -1.0 / (2.0 * s * s);
}

inline std::array<double, kSpatialEntries> SpatialTable(double distance) {
  const double f = 1.0 / (2.0 * distance * distance);
  std::array<double, kSpatialEntries> t{};
  for (int k = 0; k < kSpatialEntries; ++k) t[k] = std::exp(-k * f);
  return t;
}

// Table entry j = exp((j * j) q), j * j a 32-bit integer.
template <class T>
std::vector<double> ValueTable(double q) {
  std::vector<double> t(static_cast<size_t>(T::kTableSize));
  for (int32_t j = 0; j < T::kTableSize; ++j) t[static_cast<size_t>(j)] = std::exp((j * j) * q);
  return t;
}

// The table index of a difference: |Δ|, held to the table's last entry.
template <class T>
int32_t TableIndex(int32_t delta) {
  return std::min(std::abs(delta), T::kTableSize - 1);
}

// ---------------------------------------------------------------------------
// The filter of one pixel, the reference for every path below.  The window is
// rows y+dy0..y+dy1 and columns x+dx0..x+dx1, visited row by row.  `weight_of`
// gives the value weight: float, exp(d2 q) of d2; integer depths, the table entry
// of an index.
struct Tables {
  std::array<double, kSpatialEntries> spatial;
  double q;
  std::vector<double> values;  // integer depths: exp(j^2 q) for j = |Δ|
};

// `withValues` false leaves `values` empty, for the paths that read no table
// (FilterPairs: its few pixels in doubt take the entries they need from a table
// of their own, filled on demand).
template <class T>
Tables MakeTables(const ParamInfo& info, bool withValues = true) {
  Tables t{SpatialTable(info.distance), ValueFactor<T>(info.luminance), {}};
  if constexpr (!T::kIsFloat)
    if (withValues) t.values = ValueTable<T>(t.q);
  return t;
}

// The entries of ValueTable, each computed the first time it is asked for, by
// the same expression: a 16-bit band in the pairs' path refilters a few thousand
// pixels, whose differences need a few hundred of the table's 32800 entries.
template <class T>
class LazyValues {
 public:
  explicit LazyValues(double q)
      : q_(q),
        values_(std::make_unique_for_overwrite<double[]>(static_cast<size_t>(T::kTableSize))),
        known_(static_cast<size_t>(T::kTableSize + 63) / 64, 0) {}
  double operator()(int32_t j) {
    const size_t i = static_cast<size_t>(j);
    uint64_t& word = known_[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    if ((word & bit) == 0) values_[i] = std::exp((j * j) * q_), word |= bit;
    return values_[i];
  }

 private:
  double q_;
  std::unique_ptr<double[]> values_;  // entry j valid where bit j of known_ is set
  std::vector<uint64_t> known_;
};

// Float renders evaluate exp(d2 q) per neighbour and channel.  exp is a pure
// function of its argument, and the argument is a function of the single-precision
// d2 alone, so a memo keyed by the exact bits of d2 returns exactly what the call
// would (NaN and infinities included: their bits are keys like any other).  Smooth
// areas and frames that came from integer depths repeat few distinct differences.
class ExpMemo {
 public:
  explicit ExpMemo(double q) : q_(q), entries_(kSize, Entry{0, std::exp(0.0f * q)}) {}
  double operator()(float d2) {
    const uint32_t bits = std::bit_cast<uint32_t>(d2);
    Entry& e = entries_[(bits * 2654435761u) >> (32 - kBits)];
    if (e.key != bits) e = Entry{bits, std::exp(d2 * q_)};
    return e.value;
  }

 private:
  static constexpr int kBits = 13;
  static constexpr size_t kSize = size_t{1} << kBits;
  // Every entry holds a key and exactly exp(key x q); all start with key 0.
  struct Entry {
    uint32_t key;
    double value;
  };
  double q_;
  std::vector<Entry> entries_;
};

template <class T, class Exp>
void FilterPixelWith(const rq::WorldView<typename T::Pixel>& src, typename T::Pixel& o, A_long x,
                     A_long y, A_long dy0, A_long dy1, A_long dx0, A_long dx1, const Tables& t,
                     Exp&& weight_of) {
  using Pixel = typename T::Pixel;
  const Pixel c = src.at(x, y);
  double sr = 0, sg = 0, sb = 0, tr = 0, tg = 0, tb = 0;
  for (A_long dy = dy0; dy <= dy1; ++dy) {
    const Pixel* row = src.row(y + dy);
    for (A_long dx = dx0; dx <= dx1; ++dx) {
      const double ws = t.spatial[static_cast<size_t>(dx * dx + dy * dy)];
      const Pixel& n = row[x + dx];
      if constexpr (T::kIsFloat) {
        auto weight = [&](float nv, float cv) {
          const float d = nv - cv;
          const float d2 = d * d;
          return ws * weight_of(d2);
        };
        const double wr = weight(n.red, c.red);
        const double wg = weight(n.green, c.green);
        const double wb = weight(n.blue, c.blue);
        sr += wr * n.red, tr += wr;
        sg += wg * n.green, tg += wg;
        sb += wb * n.blue, tb += wb;
      } else {
        const double wr = ws * weight_of(TableIndex<T>(int32_t(n.red) - int32_t(c.red)));
        const double wg = ws * weight_of(TableIndex<T>(int32_t(n.green) - int32_t(c.green)));
        const double wb = ws * weight_of(TableIndex<T>(int32_t(n.blue) - int32_t(c.blue)));
        sr += wr * n.red, tr += wr;
        sg += wg * n.green, tg += wg;
        sb += wb * n.blue, tb += wb;
      }
    }
  }
  if constexpr (T::kIsFloat) {
    o.red = static_cast<float>(sr / tr);
    o.green = static_cast<float>(sg / tg);
    o.blue = static_cast<float>(sb / tb);
  } else {
    using Channel = typename T::Channel;
    o.red = static_cast<Channel>(static_cast<int32_t>(sr / tr + 0.5));
    o.green = static_cast<Channel>(static_cast<int32_t>(sg / tg + 0.5));
    o.blue = static_cast<Channel>(static_cast<int32_t>(sb / tb + 0.5));
  }
}

template <class T>
void FilterPixel(const rq::WorldView<typename T::Pixel>& src, typename T::Pixel& o, A_long x,
                 A_long y, A_long dy0, A_long dy1, A_long dx0, A_long dx1, const Tables& t) {
  if constexpr (T::kIsFloat) {
    FilterPixelWith<T>(src, o, x, y, dy0, dy1, dx0, dx1, t,
                       [&t](float d2) { return std::exp(d2 * t.q); });
  } else {
    const double* vt = t.values.data();
    FilterPixelWith<T>(src, o, x, y, dy0, dy1, dx0, dx1, t,
                       [vt](int32_t j) { return vt[j]; });
  }
}

// ---------------------------------------------------------------------------
// Integer depths on x86-64 with AVX2: four neighbouring pixels of a row at once,
// one per lane, for the pixels whose window is not clipped left or right.  Each
// lane performs exactly the scalar sequence of IEEE operations of FilterPixel
// (ws x weight, w x n, the two sums in window order, the same division and
// rounding), so the result is bit-identical; only the four pixels advance
// together.
#if RQ_SIMD_X86
RQ_TARGET_BEGIN_AVX2
namespace avx2 {

template <class T>
inline void LoadChannels(const typename T::Pixel* p, __m128i* r, __m128i* g, __m128i* b) {
  if constexpr (sizeof(typename T::Pixel) == 4) {
    // Four 8-bit pixels: bytes alpha, red, green, blue in each 32-bit lane.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_set1_epi32(0xFF);
    *r = _mm_and_si128(_mm_srli_epi32(v, 8), m);
    *g = _mm_and_si128(_mm_srli_epi32(v, 16), m);
    *b = _mm_srli_epi32(v, 24);
  } else {
    // Four 16-bit pixels: words alpha, red, green, blue in each 64-bit lane.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i m = _mm256_set1_epi64x(0xFFFF);
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    *r = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_and_si256(_mm256_srli_epi64(v, 16), m), even));
    *g = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_and_si256(_mm256_srli_epi64(v, 32), m), even));
    *b = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_srli_epi64(v, 48), even));
  }
}

// One neighbour's channel in four lanes: w = ws x weight(|n - c|); sum += w x n;
// total += w.
inline void Accumulate(__m128i n, __m128i c, __m256d ws, const double* vt, __m128i last,
                       __m256d* sum, __m256d* total) {
  // The table entries are loaded one by one: on many processors a gather is no
  // faster than four loads, and on some (microcode-mitigated) much slower.
  alignas(16) int32_t d[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(d),
                  _mm_min_epi32(_mm_abs_epi32(_mm_sub_epi32(n, c)), last));
  const __m256d v = _mm256_setr_pd(vt[d[0]], vt[d[1]], vt[d[2]], vt[d[3]]);
  const __m256d w = _mm256_mul_pd(ws, v);
  *sum = _mm256_add_pd(*sum, _mm256_mul_pd(w, _mm256_cvtepi32_pd(n)));
  *total = _mm256_add_pd(*total, w);
}

// trunc(sum / total + 0.5) in four lanes.
inline void Average(__m256d sum, __m256d total, int32_t* to) {
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(to),
      _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_div_pd(sum, total), _mm256_set1_pd(0.5))));
}

// Filters pixels x, x+1, ... of row y in groups of four while the group's last
// pixel is before xEnd; returns the first pixel not done.
template <class T>
A_long FilterRunAvx2(const rq::WorldView<typename T::Pixel>& src, typename T::Pixel* out, A_long x,
                     A_long xEnd, A_long y, A_long dy0, A_long dy1, A_long R, const Tables& t) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  const double* vt = t.values.data();
  const __m128i last = _mm_set1_epi32(T::kTableSize - 1);
  for (; x + 4 <= xEnd; x += 4) {
    __m128i cr, cg, cb;
    LoadChannels<T>(src.row(y) + x, &cr, &cg, &cb);
    __m256d sr = _mm256_setzero_pd(), sg = sr, sb = sr, tr = sr, tg = sr, tb = sr;
    for (A_long dy = dy0; dy <= dy1; ++dy) {
      const Pixel* row = src.row(y + dy) + x;
      for (A_long dx = -R; dx <= R; ++dx) {
        const __m256d ws = _mm256_set1_pd(t.spatial[static_cast<size_t>(dx * dx + dy * dy)]);
        __m128i nr, ng, nb;
        LoadChannels<T>(row + dx, &nr, &ng, &nb);
        Accumulate(nr, cr, ws, vt, last, &sr, &tr);
        Accumulate(ng, cg, ws, vt, last, &sg, &tg);
        Accumulate(nb, cb, ws, vt, last, &sb, &tb);
      }
    }
    int32_t r[4], g[4], b[4];
    Average(sr, tr, r);
    Average(sg, tg, g);
    Average(sb, tb, b);
    for (int i = 0; i < 4; ++i) {
      Pixel& o = out[x + i];
      o.red = static_cast<Channel>(r[i]);
      o.green = static_cast<Channel>(g[i]);
      o.blue = static_cast<Channel>(b[i]);
    }
  }
  return x;
}

}  // namespace avx2
RQ_TARGET_END
#endif

// ---------------------------------------------------------------------------
// Integer depths with AVX-512: eight neighbouring pixels of a row at once, one per
// lane, from planar copies of the window's rows (each channel as 32-bit integers
// for the differences and as doubles for the weighted sums), with the value
// weights fetched by a gather.  At 8 bits the gather reads a table of the products
// ws x weight for each spatial index k, built by the very multiplication the
// per-pixel filter performs, so w comes out the same; at 16 bits the 32800-entry
// table is too large to repeat per k and w = ws x weight is formed in the lane.
// Every lane performs the per-pixel sequence of IEEE operations in window order,
// so the result is bit-identical.

// Planar copies of the 2R + 1 rows around the current one, kept in a ring: source
// row yy lives in slot yy mod (2R + 1).
template <class Real>
class PlanarRowsOf {
 public:
  // withReals false: the integer planes only (avx512::LoadPacked8 alone fills them).
  PlanarRowsOf(A_long w, A_long r, bool withReals = true)
      : stride_(static_cast<size_t>(w) + 16),
        slots_(2 * r + 1),
        ints_(stride_ * 3 * static_cast<size_t>(slots_)),
        reals_(withReals ? stride_ * 3 * static_cast<size_t>(slots_) : 0) {}
  template <class Pixel>
  void Load(const Pixel* row, A_long w, A_long yy) {
    int32_t* i = ints(yy, 0);
    Real* d = reals(yy, 0);
    for (A_long x = 0; x < w; ++x) {
      const int32_t r = row[x].red, g = row[x].green, b = row[x].blue;
      i[x] = r, i[x + stride_] = g, i[x + 2 * stride_] = b;
      d[x] = static_cast<Real>(r), d[x + stride_] = static_cast<Real>(g),
      d[x + 2 * stride_] = static_cast<Real>(b);
    }
  }
  const int32_t* ints(A_long yy, int ch) const {
    return ints_.data() + (Slot(yy) * 3 + static_cast<size_t>(ch)) * stride_;
  }
  const Real* reals(A_long yy, int ch) const {
    return reals_.data() + (Slot(yy) * 3 + static_cast<size_t>(ch)) * stride_;
  }
  int32_t* ints(A_long yy, int ch) {
    return const_cast<int32_t*>(std::as_const(*this).ints(yy, ch));
  }
  size_t stride() const { return stride_; }

 private:
  Real* reals(A_long yy, int ch) { return const_cast<Real*>(std::as_const(*this).reals(yy, ch)); }
  size_t Slot(A_long yy) const { return static_cast<size_t>(yy % slots_); }
  size_t stride_;
  A_long slots_;
  std::vector<int32_t> ints_;
  std::vector<Real> reals_;
};
using PlanarRows = PlanarRowsOf<double>;

// Float rows for the double-precision path: each channel as a plane of floats, in
// the same ring of 2R + 1 slots.
class FloatRows {
 public:
  FloatRows(A_long w, A_long r)
      : stride_(static_cast<size_t>(w) + 16),
        slots_(2 * r + 1),
        planes_(stride_ * 3 * static_cast<size_t>(slots_)) {}
  void Load(const PF_PixelFloat* row, A_long w, A_long yy) {
    float* p = planes_.data() + Slot(yy) * 3 * stride_;
    for (A_long x = 0; x < w; ++x)
      p[x] = row[x].red, p[x + stride_] = row[x].green, p[x + 2 * stride_] = row[x].blue;
  }
  const float* plane(A_long yy, int ch) const {
    return planes_.data() + (Slot(yy) * 3 + static_cast<size_t>(ch)) * stride_;
  }

 private:
  size_t Slot(A_long yy) const { return static_cast<size_t>(yy % slots_); }
  size_t stride_;
  A_long slots_;
  std::vector<float> planes_;
};

// 8 bits: entry k * 256 + j = spatial[k] x values[j], the product w of the filter.
inline std::vector<double> ProductTable(const Tables& t) {
  std::vector<double> p(static_cast<size_t>(kSpatialEntries) * 256);
  for (size_t k = 0; k < static_cast<size_t>(kSpatialEntries); ++k)
    for (size_t j = 0; j < 256; ++j) p[k * 256 + j] = t.spatial[k] * t.values[j];
  return p;
}

// ---------------------------------------------------------------------------
// 8 bits with AVX-512, decided in single precision.  Only the stored integer
// trunc(sum / total + 0.5) must match, not the sums: the window is first averaged
// in single precision, sixteen lanes, as the centre plus the weighted mean of the
// differences n - c, with every weight of a difference below J (32 or 64) read
// from a float copy of the product table in registers and the weights of larger
// differences left out; the result is kept where that average provably rounds as
// the double one does, and every other pixel is filtered again by FilterPixel.
//
// The bound.  Let A be the exact average of the reference's weights (the doubles
// w of the product table) and values, m <= 81 the taps, u = 2^-24.
//  - The float sums: each w is rounded to float once, each step of the weighted
//    sum of differences (a fused multiply-add; |n - c| < J is exact) once, each
//    add of the total once.  The total's terms are non-negative, so it is within
//    gamma(m) of its exact value; the weighted sum D is within gamma(m + 1) of
//    the sum of |w (n - c)| <= (J - 1) x total (plus underflow of at most 2^-150
//    per term, far below what follows).  So D_f / T_f is within (J - 1)(2m + 8) u
//    of the exact D~ / T~ of the kept taps, and A~ = c + D~ / T~.
//  - The left-out taps: each weighs at most B, the largest product of a difference
//    >= J; the centre weighs 1, so |A - A~| <= 255 m B.
//  - v = fl((c + 0.5) + D_f / T_f) (c + 0.5 is exact) is within 2^-16 of the sum
//    (v < 256).
//  - The reference's own average is within 2^-34 of A (m double roundings of a
//    value below 256), and its + 0.5 within 2^-45.
// So with E the sum of these bounds, doubled for good measure, a v whose distance
// to the nearest integer exceeds E has floor(v) = trunc(fl(A_ref + 0.5)): both lie
// strictly between the same two integers.  The path is used only while E stays
// small (spreads up to a few percent), so that re-filtered pixels are rare.
struct CertifiedPlan {
  int cut = 0;               // J: 32 or 64; 0: the path does not apply to these parameters
  float margin = 0;          // E
  std::vector<float> table;  // entry k * 64 + j = float(products[k * 256 + j]), j < 64
};

inline CertifiedPlan PlanCertified(const std::vector<double>& products, A_long R) {
  CertifiedPlan plan;
  const double m = double((2 * R + 1) * (2 * R + 1));
  const double u = std::ldexp(1.0, -24);
  for (int cut : {32, 64}) {
    double b = 0;  // the largest weight left out
    for (A_long dy = 0; dy <= R; ++dy)
      for (A_long dx = 0; dx <= R; ++dx)
        for (size_t j = static_cast<size_t>(cut); j < 256; ++j)
          b = std::max(b, products[static_cast<size_t>(dx * dx + dy * dy) * 256 + j]);
    const double e = (cut - 1) * (2.0 * m + 8.0) * u + 255.0 * m * b + std::ldexp(1.0, -16) +
                     std::ldexp(1.0, -34) + std::ldexp(1.0, -45);
    if (2.0 * e <= 1.0 / 64) {
      plan.cut = cut;
      plan.margin = static_cast<float>(2.0 * e);
      break;
    }
  }
  if (plan.cut == 0) return plan;
  plan.table.assign(static_cast<size_t>(kSpatialEntries) * 64, 0.0f);
  for (size_t k = 0; k < static_cast<size_t>(kSpatialEntries); ++k)
    for (size_t j = 0; j < 64; ++j)
      plan.table[k * 64 + j] = static_cast<float>(products[k * 256 + j]);
  return plan;
}

// ---------------------------------------------------------------------------
// 16 bits and float with AVX-512, decided in double precision.  Eight pixels a
// group, one per lane; each channel is averaged with estimated weights: ws x
// exp(x) is formed from t = x x 16 / ln2, t = k + f with k an integer, as
// 2^(k/16) (a power of two times one of sixteen table entries) times a
// polynomial in f whose coefficients already hold the tap's ws.  x is the
// argument the per-pixel filter hands to exp: j^2 q at 16 bits (j the held table
// index, which is what the table entry was built from), the single-precision
// d^2 times q in float.  The sums are doubles, so the estimate lands far closer
// to the reference's average than the store's rounding can see; a pixel is kept
// where the whole interval the bound allows rounds to one stored value, and
// filtered again otherwise.
//
// The bound, per pixel and channel.  Let w_i be the reference's weights, w~_i the
// estimate's, n_i the window's values, c the centre, m the taps, u = 2^-53, Dmax
// the largest |n_i - c| and Nmax = |c| + Dmax >= every |n_i|.
//  - The weights.  t is one rounding of j^2 or d^2 times q16 = fl(q x 16 / ln2):
//    within 3.1u |t| of x_ref x 16 / ln2, i.e. exp is off by at most
//    3.1u |x| <= 2.4e-13 relative for x >= -689.  f = t - k is exact
//    (Sterbenz), |f| <= 1/2, so exp(f ln2 / 16) is the Taylor polynomial with
//    |r| = |f| ln2 / 16 <= 0.02167, remainder below r^(n+1) / (n+1)! x 1.03:
//    4.1e-11 at degree 4, 1.5e-13 at degree 5.  The table entries, the
//    coefficients (ws x b_i, a few roundings each on terms below 0.022), Horner's
//    roundings and the last product add under 16u, libm's exp an ulp and the
//    reference's own ws x weight one rounding.  Arguments are held at
//    t >= -15900 (x = -688.8, through the largest j or d^2 let in), where both
//    weights are below 2^-990 (absolute), which with the centre's weight of 1
//    counts as less than 2^-980 relative.  So
//    |w~_i - w_i| <= eps w~_i with eps = 2^-33 (degree 4, 16 bits) or 2^-40
//    (degree 5, float), all of that included with room.
//  - With A and A~ the exact averages of the two weight sets, A~ - A =
//    sum (w~_i - w_i)(n_i - A) / sum w~_i, and |n_i - A| <= 2 Dmax (A is inside
//    the window's range): |A~ - A| <= 2 eps Dmax.
//  - Either quotient of rounded sums (m products and adds, fused or not, then one
//    division) is within (2m + 2) u Nmax of its exact average; at 16 bits the
//    + 0.5 adds u (Nmax + 1) on either side.
// E is the sum of those, and the margin twice E, which covers the single-precision
// roundings of Dmax and the roundings of forming the margin and its interval:
//  - 16 bits: v = A~ + 0.5; floor(v - margin) = floor(v + margin) is the store.
//  - float: float(A~ - margin) and float(A~ + margin) of the same bits is the
//    store (rounding to float is monotone; equal bits also keep -0 apart from +0).
//    A NaN or infinite estimate or margin (non-finite values in the window,
//    differences that overflow) is always filtered again.
// The lowest t let in: 2^(k >> 4) with k >= -15900 keeps a normal exponent.
inline constexpr double kWideArgMin = -15900.0;

template <class T>
constexpr int WideDegree() {
  return T::kIsFloat ? 5 : 4;
}

struct WidePlan {
  double q16 = 0;        // q x 16 / ln2
  double eps = 0;        // the weights' relative error bound
  double rounding = 0;   // the sums' and stores' roundings, per unit of Nmax (+ 1)
  int32_t jCap = 0;      // 16 bits: the largest j let in (the table's last entry or less)
  float d2Cap = 0;       // float: the largest d^2 let in
  std::vector<double> coef;  // entry k * (degree + 1) + i: ws_k x (ln2 / 16)^i / i!
  std::vector<double> sigma;  // entry k: 16 log2(ws_k), ws_k as an offset of t (pairs)
  // Pairs: whether t is held at kWideArgMin by a max (pairHeld) or, where every
  // ws_k of the window is at least 2^-2 (sigma >= -32: distance 1.7 and up at
  // radius 2, 0.85 at radius 1), by the largest j (d^2) whose t stays at or above
  // it for the smallest ws_k.  Beyond that cap the exact t is below
  // kWideArgMin + 32 and the held one at most kWideArgMin + 32 + 26.2 (26.2: the
  // largest step of j^2 q16 there, at luminance 0.1; float steps are far smaller),
  // i.e. 2^(t / 16) <= 2^-990.1: both weights are still below 2^-990.
  bool pairHeld = true;
  int32_t pairJCap = 0;
  float pairD2Cap = 0;
};

template <class T>
WidePlan PlanWide(const Tables& t, A_long R) {
  constexpr int kDegree = WideDegree<T>();
  WidePlan plan;
  plan.q16 = t.q * (16.0 / std::numbers::ln2);
  plan.eps = T::kIsFloat ? 0x1p-40 : 0x1p-33;
  const double m = double((2 * R + 1) * (2 * R + 1));
  plan.rounding = (2.0 * (2.0 * m + 2.0) + (T::kIsFloat ? 0.0 : 2.0)) * 0x1p-53;
  // The caps: the largest j (d^2) with j^2 q16 >= kWideArgMin; beyond them both
  // weights are below 2^-990.
  const double reach = kWideArgMin / plan.q16;  // j^2 (d^2) at the lowest t, > 0
  plan.jCap = static_cast<int32_t>(std::min<double>(Traits16::kTableSize - 1, std::sqrt(reach)));
  while (plan.jCap > 0 && double(plan.jCap) * plan.jCap * plan.q16 < kWideArgMin) --plan.jCap;
  plan.d2Cap = simd::FloatBelow(reach);
  while (plan.d2Cap > 0 && double(plan.d2Cap) * plan.q16 < kWideArgMin)
    plan.d2Cap = std::nextafter(plan.d2Cap, 0.0f);
  plan.coef.resize(static_cast<size_t>(kSpatialEntries) * (kDegree + 1));
  for (size_t k = 0; k < static_cast<size_t>(kSpatialEntries); ++k) {
    double b = 1.0;
    for (int i = 0; i <= kDegree; ++i) {
      plan.coef[k * (kDegree + 1) + static_cast<size_t>(i)] = t.spatial[k] * b;
      b *= (std::numbers::ln2 / 16.0) / (i + 1);
    }
  }
  plan.sigma.resize(static_cast<size_t>(kSpatialEntries));
  for (size_t k = 0; k < static_cast<size_t>(kSpatialEntries); ++k)
    plan.sigma[k] = 16.0 * std::log2(t.spatial[k]);
  const double sMin = plan.sigma[static_cast<size_t>(2 * R * R)];  // the farthest tap
  plan.pairHeld = !(R <= 2 && sMin >= -32.0);
  if (!plan.pairHeld) {
    auto in = [&](double v) { return std::fma(v, plan.q16, sMin) >= kWideArgMin; };
    const double reach2 = (kWideArgMin - sMin) / plan.q16;
    int32_t j = static_cast<int32_t>(std::min<double>(Traits16::kTableSize - 1, std::sqrt(reach2)));
    while (j > 0 && !in(double(j) * j)) --j;
    while (j < Traits16::kTableSize - 1 && in(double(j + 1) * (j + 1))) ++j;
    plan.pairJCap = j;
    float d2 = simd::FloatBelow(reach2);
    while (d2 > 0 && !in(d2)) d2 = std::nextafter(d2, 0.0f);
    while (in(std::nextafter(d2, INFINITY))) d2 = std::nextafter(d2, INFINITY);
    plan.pairD2Cap = d2;
  }
  return plan;
}

#if RQ_SIMD_X86
RQ_TARGET_BEGIN_AVX512
namespace avx512 {

// PlanarRowsOf::Load for 8-bit pixels, sixteen at a time: the integer planes only.
inline void LoadPacked8(PlanarRowsOf<float>& rows, const PF_Pixel* row, A_long w, A_long yy) {
  int32_t* i = rows.ints(yy, 0);
  const size_t stride_ = rows.stride();
  A_long x = 0;
  const __m512i m = _mm512_set1_epi32(0xFF);
  for (; x + 16 <= w; x += 16) {
    // Bytes alpha, red, green, blue in each 32-bit lane.
    const __m512i v = _mm512_loadu_si512(row + x);
    const __m512i c[3] = {_mm512_and_si512(_mm512_srli_epi32(v, 8), m),
                          _mm512_and_si512(_mm512_srli_epi32(v, 16), m), _mm512_srli_epi32(v, 24)};
    for (size_t ch = 0; ch < 3; ++ch) _mm512_storeu_si512(i + x + ch * stride_, c[ch]);
  }
  for (; x < w; ++x) {
    const int32_t r = row[x].red, g = row[x].green, b = row[x].blue;
    i[x] = r, i[x + stride_] = g, i[x + 2 * stride_] = b;
  }
}

// The weights w of eight lanes, their table indices in j.  8 bits: `table` holds
// the products of the lane's spatial index; its first 32 entries, the differences
// that dominate smooth and noisy areas alike, are picked in registers by two
// two-register permutes, and lanes with larger differences read the table one by
// one.  16 bits: every lane reads `table` (the value weights) one by one and
// w = ws x weight.  Gathers are avoided: on processors with the gather-sampling
// microcode fix they are several times slower than single loads.
template <bool k8>
__attribute__((always_inline)) inline __m512d Weights(__m256i j, const double* table, __m512d ws) {
  __m512d w;
  __mmask8 rest;
  if constexpr (k8) {
    const __m512i j64 = _mm512_maskz_cvtepu32_epi64(0xFF, j);
    const __m512d lo =
        _mm512_permutex2var_pd(_mm512_loadu_pd(table), j64, _mm512_loadu_pd(table + 8));
    const __m512d hi =
        _mm512_permutex2var_pd(_mm512_loadu_pd(table + 16), j64, _mm512_loadu_pd(table + 24));
    w = _mm512_mask_blend_pd(_mm256_test_epi32_mask(j, _mm256_set1_epi32(16)), lo, hi);
    rest = _mm256_cmpgt_epi32_mask(j, _mm256_set1_epi32(31));
    if (rest == 0) return w;
  } else {
    w = _mm512_setzero_pd();
    rest = 0xFF;
  }
  alignas(64) double v[8];
  alignas(32) int32_t i[8];
  _mm512_store_pd(v, w);
  _mm256_store_si256(reinterpret_cast<__m256i*>(i), j);
  for (unsigned m = rest; m != 0; m &= m - 1) {
    const int lane = __builtin_ctz(m);
    v[lane] = table[i[lane]];
  }
  w = _mm512_load_pd(v);
  if constexpr (!k8) w = _mm512_mul_pd(ws, w);
  return w;
}

// One neighbour's channel in eight lanes: w; sum += w x n; total += w.
template <bool k8>
__attribute__((always_inline)) inline void Step(const int32_t* ni, const double* nd, __m256i c,
                                                const double* table, __m512d ws, __m256i last,
                                                __m512d* sum, __m512d* total) {
  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ni));
  __m256i j = _mm256_abs_epi32(_mm256_sub_epi32(n, c));
  if constexpr (!k8) j = _mm256_min_epi32(j, last);
  const __m512d w = Weights<k8>(j, table, ws);
  *sum = _mm512_add_pd(*sum, _mm512_mul_pd(w, _mm512_loadu_pd(nd)));
  *total = _mm512_add_pd(*total, w);
}

template <class T>
A_long FilterRunAvx512(const PlanarRows& rows, typename T::Pixel* out, A_long x, A_long xEnd,
                       A_long y, A_long dy0, A_long dy1, A_long R, const Tables& t,
                       const double* products) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  constexpr bool k8 = sizeof(Channel) == 1;
  const double* vt = t.values.data();
  const __m256i last = _mm256_set1_epi32(T::kTableSize - 1);
  // The window's rows, resolved once for the row.
  const int32_t* ci[3] = {rows.ints(y, 0), rows.ints(y, 1), rows.ints(y, 2)};
  const int32_t* ri[9][3];
  const double* rd[9][3];
  const A_long rowsUsed = dy1 - dy0 + 1;
  for (A_long i = 0; i < rowsUsed; ++i)
    for (int ch = 0; ch < 3; ++ch) {
      ri[i][ch] = rows.ints(y + dy0 + i, ch);
      rd[i][ch] = rows.reals(y + dy0 + i, ch);
    }
  for (; x + 8 <= xEnd; x += 8) {
    __m256i c[3];
    for (int ch = 0; ch < 3; ++ch)
      c[ch] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ci[ch] + x));
    __m512d sr = _mm512_setzero_pd(), sg = sr, sb = sr, tr = sr, tg = sr, tb = sr;
    for (A_long i = 0; i < rowsUsed; ++i) {
      const A_long dy = dy0 + i;
      const int32_t* ni[3] = {ri[i][0] + x, ri[i][1] + x, ri[i][2] + x};
      const double* nd[3] = {rd[i][0] + x, rd[i][1] + x, rd[i][2] + x};
      for (A_long dx = -R; dx <= R; ++dx) {
        const size_t k = static_cast<size_t>(dx * dx + dy * dy);
        const double* table = k8 ? products + k * 256 : vt;
        const __m512d ws = _mm512_set1_pd(t.spatial[k]);
        Step<k8>(ni[0] + dx, nd[0] + dx, c[0], table, ws, last, &sr, &tr);
        Step<k8>(ni[1] + dx, nd[1] + dx, c[1], table, ws, last, &sg, &tg);
        Step<k8>(ni[2] + dx, nd[2] + dx, c[2], table, ws, last, &sb, &tb);
      }
    }
    const __m512d sum[3] = {sr, sg, sb}, total[3] = {tr, tg, tb};
    alignas(32) int32_t v[3][8];
    for (int ch = 0; ch < 3; ++ch)
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(v[ch]),
          _mm512_maskz_cvttpd_epi32(
              0xFF, _mm512_add_pd(_mm512_div_pd(sum[ch], total[ch]), _mm512_set1_pd(0.5))));
    for (int i = 0; i < 8; ++i) {
      Pixel& o = out[x + i];
      o.red = static_cast<Channel>(v[0][i]);
      o.green = static_cast<Channel>(v[1][i]);
      o.blue = static_cast<Channel>(v[2][i]);
    }
  }
  return x;
}

// One tap of sixteen lanes: w = the kept weight of |n - c| (0 at or beyond the
// cut) from the table registers a0..a3; sum += w x (n - c) (fused: this sum is
// only an estimate, its roundings counted in the bound); total += w.
template <int kCut>
__attribute__((always_inline)) inline void CertTap(const int32_t* ni, __m512i c, __m512 a0,
                                                   __m512 a1, __m512 a2, __m512 a3, __m512* sum,
                                                   __m512* total) {
  const __m512i d = _mm512_sub_epi32(_mm512_loadu_si512(ni), c);
  const __m512i j = _mm512_abs_epi32(d);
  const __mmask16 keep = _mm512_cmplt_epu32_mask(j, _mm512_set1_epi32(kCut));
  __m512 w;
  if constexpr (kCut == 32) {
    (void)a2, (void)a3;
    w = _mm512_maskz_permutex2var_ps(keep, a0, j, a1);
  } else {
    const __m512 lo = _mm512_permutex2var_ps(a0, j, a1);
    const __m512 hi = _mm512_permutex2var_ps(a2, j, a3);
    w = _mm512_maskz_mov_ps(
        keep, _mm512_mask_blend_ps(_mm512_test_epi32_mask(j, _mm512_set1_epi32(32)), lo, hi));
  }
  *sum = _mm512_fmadd_ps(w, _mm512_cvtepi32_ps(d), *sum);
  *total = _mm512_add_ps(*total, w);
}

// Filters pixels x, x+1, ... of row y in groups of sixteen while the group's last
// pixel is before xEnd; returns the first pixel not done.  `rows` holds the
// channels as 32-bit integers; pixels whose rounding is in doubt are
// filtered again by FilterPixel and counted in *refiltered.
template <int kCut>
A_long FilterRunCertified(const PlanarRowsOf<float>& rows, const rq::WorldView<PF_Pixel>& src,
                          PF_Pixel* out, A_long x, A_long xEnd, A_long y, A_long dy0, A_long dy1,
                          A_long R, const Tables& t, const CertifiedPlan& plan,
                          int64_t* refiltered) {
  const int32_t* ci[3] = {rows.ints(y, 0), rows.ints(y, 1), rows.ints(y, 2)};
  const int32_t* ri[9][3];
  const A_long rowsUsed = dy1 - dy0 + 1;
  for (A_long i = 0; i < rowsUsed; ++i)
    for (int ch = 0; ch < 3; ++ch) ri[i][ch] = rows.ints(y + dy0 + i, ch);
  const float* table = plan.table.data();
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 margin = _mm512_set1_ps(plan.margin);
  // A row whose length is not a multiple of sixteen ends with a group that overlaps
  // the one before it: its pixels come out the same either way.
  const A_long xBegin = x;
  for (;; x += 16) {
    if (x + 16 > xEnd) {
      if (x >= xEnd || xEnd - 16 < xBegin) break;
      x = xEnd - 16;
    }
    const __m512i c0 = _mm512_loadu_si512(ci[0] + x), c1 = _mm512_loadu_si512(ci[1] + x),
                  c2 = _mm512_loadu_si512(ci[2] + x);
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, t0 = s0, t1 = s0, t2 = s0;
    for (A_long i = 0; i < rowsUsed; ++i) {
      const A_long dy = dy0 + i;
      for (A_long dx = -R; dx <= R; ++dx) {
        const float* tab = table + static_cast<size_t>(dx * dx + dy * dy) * 64;
        const __m512 a0 = _mm512_loadu_ps(tab), a1 = _mm512_loadu_ps(tab + 16);
        const __m512 a2 = kCut == 32 ? a0 : _mm512_loadu_ps(tab + 32);
        const __m512 a3 = kCut == 32 ? a1 : _mm512_loadu_ps(tab + 48);
        const A_long at = x + dx;
        CertTap<kCut>(ri[i][0] + at, c0, a0, a1, a2, a3, &s0, &t0);
        CertTap<kCut>(ri[i][1] + at, c1, a0, a1, a2, a3, &s1, &t1);
        CertTap<kCut>(ri[i][2] + at, c2, a0, a1, a2, a3, &s2, &t2);
      }
    }
    const __m512 sum[3] = {s0, s1, s2}, total[3] = {t0, t1, t2};
    const __m512i centre[3] = {c0, c1, c2};
    alignas(64) int32_t v[3][16];
    __mmask16 doubt = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const __m512 a = _mm512_add_ps(_mm512_add_ps(_mm512_cvtepi32_ps(centre[ch]), half),
                                     _mm512_div_ps(sum[ch], total[ch]));
      const __m512 whole = _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      // a - whole and 1 - (a - whole) are exact; E's own roundings are far inside
      // the factor 2.
      const __m512 frac = _mm512_sub_ps(a, whole);
      const __m512 dist = _mm512_min_ps(frac, _mm512_sub_ps(one, frac));
      doubt |= _mm512_cmp_ps_mask(dist, margin, _CMP_LE_OQ);
      _mm512_store_si512(v[ch], _mm512_cvttps_epi32(whole));
    }
    for (int i = 0; i < 16; ++i) {
      PF_Pixel& o = out[x + i];
      o.red = static_cast<A_u_char>(v[0][i]);
      o.green = static_cast<A_u_char>(v[1][i]);
      o.blue = static_cast<A_u_char>(v[2][i]);
    }
    for (unsigned m = doubt; m != 0; m &= m - 1) {
      const A_long xi = x + __builtin_ctz(m);
      FilterPixel<Traits8>(src, out[xi], xi, y, dy0, dy1, -R, R, t);
      ++*refiltered;
    }
  }
  return x;
}

// 2^(i/16) for i = 0..15 in two registers.
struct ExpTable {
  __m512d lo, hi;
};
inline ExpTable MakeExpTable() {
  alignas(64) double t[16];
  for (int i = 0; i < 16; ++i) t[i] = std::exp2(i / 16.0);
  return {_mm512_load_pd(t), _mm512_load_pd(t + 8)};
}

// The estimated weight ws x exp(x) from t = x x 16 / ln2 and the tap's
// polynomial (WidePlan).  t = k + f with k the nearest integer, so f = t - k is
// exact and |f| <= 1/2; 2^(k/16) is table entry k mod 16 (the permute reads the
// low four bits of k, also for negative k) with k >> 4 added to its exponent.
// The caller holds t at or above kWideArgMin (through j or d^2), where that
// exponent stays normal; a NaN t gives NaN.
template <int kDegree>
__attribute__((always_inline)) inline __m512d WeightEstimate(__m512d t, const __m512d* coef,
                                                             const ExpTable& table) {
  const __m512d k = _mm512_roundscale_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d f = _mm512_sub_pd(t, k);
  __m512d p = coef[kDegree];
#pragma GCC unroll 8
  for (int i = kDegree - 1; i >= 0; --i) p = _mm512_fmadd_pd(p, f, coef[i]);
  const __m512i ki = _mm512_cvtpd_epi64(k);
  const __m512d frac = _mm512_permutex2var_pd(table.lo, ki, table.hi);
  const __m512d scaled = _mm512_castsi512_pd(_mm512_add_epi64(
      _mm512_castpd_si512(frac), _mm512_slli_epi64(_mm512_srai_epi64(ki, 4), 52)));
  return _mm512_mul_pd(p, scaled);
}

// The estimates of n weights at spatial index k from their t (checks of the
// bound's premise).
template <int kDegree>
void WeightEstimates(const WidePlan& plan, size_t k, const double* t, double* w, size_t n) {
  const ExpTable et = MakeExpTable();
  __m512d coef[kDegree + 1];
  for (int i = 0; i <= kDegree; ++i)
    coef[i] = _mm512_set1_pd(plan.coef[k * (kDegree + 1) + static_cast<size_t>(i)]);
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = static_cast<__mmask8>(n - i >= 8 ? 0xFF : (1u << (n - i)) - 1);
    _mm512_mask_storeu_pd(w + i, m,
                          WeightEstimate<kDegree>(_mm512_maskz_loadu_pd(m, t + i), coef, et));
  }
}

// The rows of one row of pixels' windows.  16 bits: Plane int32_t, with the same
// rows as doubles in `reals`; float: Plane float.
template <class Plane>
struct WideWindow {
  const Plane* centre[3];
  const Plane* rows[9][3];
  const double* reals[9][3];
  A_long rowsUsed;
};

// Filters pixels x, x+1, ... of row y in groups of eight while the group's last
// pixel is before xEnd (the last group overlapping the one before it); returns
// the first pixel not done.  Pixels in doubt are filtered again by `exact`.
template <class T, class Plane, class Exact>
A_long FilterRunWide(const WideWindow<Plane>& win, typename T::Pixel* out, A_long x, A_long xEnd,
                     A_long dy0, A_long R, const WidePlan& plan, Exact&& exact,
                     int64_t* refiltered) {
  using Pixel = typename T::Pixel;
  constexpr bool k16 = !T::kIsFloat;
  constexpr int kDegree = WideDegree<T>();
  constexpr int kCoef = kDegree + 1;
  const ExpTable et = MakeExpTable();
  const __m512d q16 = _mm512_set1_pd(plan.q16);
  const __m512d eps2 = _mm512_set1_pd(2.0 * plan.eps);
  const __m512d rounding = _mm512_set1_pd(plan.rounding);
  const __m512d two = _mm512_set1_pd(2.0), half = _mm512_set1_pd(0.5), one = _mm512_set1_pd(1.0);
  const __m512d finite = _mm512_set1_pd(DBL_MAX);
  const __m512d magnitude = _mm512_castsi512_pd(_mm512_set1_epi64(0x7FFFFFFFFFFFFFFF));
  const A_long xBegin = x;
  for (;; x += 8) {
    if (x + 8 > xEnd) {
      if (x >= xEnd || xEnd - 8 < xBegin) break;
      x = xEnd - 8;
    }
    __m512d sum[3], total[3], dmax[3], centre[3];
    for (int ch = 0; ch < 3; ++ch) sum[ch] = total[ch] = _mm512_setzero_pd();
    if constexpr (k16) {
      __m256i c[3], dm[3];
      for (int ch = 0; ch < 3; ++ch) {
        c[ch] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(win.centre[ch] + x));
        dm[ch] = _mm256_setzero_si256();
      }
      const __m256i last = _mm256_set1_epi32(plan.jCap);
      for (A_long i = 0; i < win.rowsUsed; ++i) {
        const A_long dy = dy0 + i;
        for (A_long dx = -R; dx <= R; ++dx) {
          const double* tap = plan.coef.data() + static_cast<size_t>(dx * dx + dy * dy) * kCoef;
          __m512d coef[kCoef];
          // Unrolled, so that the accumulators stay in registers.
#pragma GCC unroll 8
          for (int k = 0; k < kCoef; ++k) coef[k] = _mm512_set1_pd(tap[k]);
#pragma GCC unroll 3
          for (int ch = 0; ch < 3; ++ch) {
            const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(win.rows[i][ch] + x + dx)),
                c[ch]));
            dm[ch] = _mm256_max_epi32(dm[ch], d);
            const __m256i j = _mm256_min_epi32(d, last);
            const __m512d t = _mm512_mul_pd(_mm512_cvtepi32_pd(_mm256_mullo_epi32(j, j)), q16);
            const __m512d w = WeightEstimate<kDegree>(t, coef, et);
            sum[ch] = _mm512_fmadd_pd(w, _mm512_loadu_pd(win.reals[i][ch] + x + dx), sum[ch]);
            total[ch] = _mm512_add_pd(total[ch], w);
          }
        }
      }
      for (int ch = 0; ch < 3; ++ch) {
        dmax[ch] = _mm512_cvtepi32_pd(dm[ch]);
        centre[ch] = _mm512_cvtepi32_pd(c[ch]);
      }
    } else {
      __m256 c[3], dm[3];
      for (int ch = 0; ch < 3; ++ch) {
        c[ch] = _mm256_loadu_ps(win.centre[ch] + x);
        dm[ch] = _mm256_setzero_ps();
      }
      const __m256 mag = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
      const __m256 d2Cap = _mm256_set1_ps(plan.d2Cap);
      for (A_long i = 0; i < win.rowsUsed; ++i) {
        const A_long dy = dy0 + i;
        for (A_long dx = -R; dx <= R; ++dx) {
          const double* tap = plan.coef.data() + static_cast<size_t>(dx * dx + dy * dy) * kCoef;
          __m512d coef[kCoef];
          // Unrolled, so that the accumulators stay in registers.
#pragma GCC unroll 8
          for (int k = 0; k < kCoef; ++k) coef[k] = _mm512_set1_pd(tap[k]);
#pragma GCC unroll 3
          for (int ch = 0; ch < 3; ++ch) {
            const __m256 n = _mm256_loadu_ps(win.rows[i][ch] + x + dx);
            const __m256 d = _mm256_sub_ps(n, c[ch]);
            dm[ch] = _mm256_max_ps(dm[ch], _mm256_and_ps(d, mag));
            // min returns its second operand when either is NaN: a NaN d^2 stays.
            const __m256 d2 = _mm256_min_ps(d2Cap, _mm256_mul_ps(d, d));
            const __m512d t = _mm512_mul_pd(_mm512_cvtps_pd(d2), q16);
            const __m512d w = WeightEstimate<kDegree>(t, coef, et);
            sum[ch] = _mm512_fmadd_pd(w, _mm512_cvtps_pd(n), sum[ch]);
            total[ch] = _mm512_add_pd(total[ch], w);
          }
        }
      }
      for (int ch = 0; ch < 3; ++ch) {
        dmax[ch] = _mm512_cvtps_pd(dm[ch]);
        centre[ch] = _mm512_cvtps_pd(c[ch]);
      }
    }
    __mmask8 doubt = 0;
    alignas(64) int32_t vi[3][8];
    alignas(32) float vf[3][8];
    for (int ch = 0; ch < 3; ++ch) {
      const __m512d a = _mm512_div_pd(sum[ch], total[ch]);
      const __m512d nmax = _mm512_add_pd(_mm512_and_pd(centre[ch], magnitude), dmax[ch]);
      const __m512d e =
          _mm512_add_pd(_mm512_mul_pd(eps2, dmax[ch]),
                        _mm512_mul_pd(rounding, k16 ? _mm512_add_pd(nmax, one) : nmax));
      const __m512d margin = _mm512_mul_pd(two, e);
      if constexpr (k16) {
        const __m512d v = _mm512_add_pd(a, half);
        const __m512d lo = _mm512_roundscale_pd(_mm512_sub_pd(v, margin),
                                                _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512d hi = _mm512_roundscale_pd(_mm512_add_pd(v, margin),
                                                _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        doubt |= _mm512_cmp_pd_mask(lo, hi, _CMP_NEQ_UQ);
        _mm256_store_si256(reinterpret_cast<__m256i*>(vi[ch]), _mm512_cvttpd_epi32(lo));
      } else {
        const __m256 lo = _mm512_cvtpd_ps(_mm512_sub_pd(a, margin));
        const __m256 hi = _mm512_cvtpd_ps(_mm512_add_pd(a, margin));
        doubt |= _mm256_cmp_epi32_mask(_mm256_castps_si256(lo), _mm256_castps_si256(hi),
                                       _MM_CMPINT_NE);
        doubt |= _mm512_cmp_pd_mask(_mm512_and_pd(a, magnitude), finite, _CMP_NLE_UQ);
        doubt |= _mm512_cmp_pd_mask(margin, finite, _CMP_NLE_UQ);
        _mm256_store_ps(vf[ch], lo);
      }
    }
    for (int i = 0; i < 8; ++i) {
      Pixel& o = out[x + i];
      if constexpr (k16) {
        o.red = static_cast<A_u_short>(vi[0][i]);
        o.green = static_cast<A_u_short>(vi[1][i]);
        o.blue = static_cast<A_u_short>(vi[2][i]);
      } else {
        o.red = vf[0][i], o.green = vf[1][i], o.blue = vf[2][i];
      }
    }
    for (unsigned m = doubt; m != 0; m &= m - 1) {
      exact(x + __builtin_ctz(m));
      ++*refiltered;
    }
  }
  return x;
}

// The weight estimate of the pair filter, from v = j^2 (16 bits, j the table
// index) or the single-precision d^2 (float), as a double.  ws_k = 2^(sigma_k / 16)
// rides in the argument: t = fl(v q16 + sigma_k) (one rounding), held at
// kWideArgMin or above (by a max, or by the cap of WidePlan), and the polynomial
// is the plain one (the coefficients of
// spatial index 0, ws = 1), the same for every offset, so that it stays in
// registers and no product by ws is needed.  Against the bound above: t is within
// 3u |t| of its exact value as before (|v q16| <= |t|, as sigma <= 0); sigma_k is
// one log2 off 16 log2(ws_k), which moves the weight by at most 2u |ln ws_k|
// relative, below 1e-13 for every distance and offset of radius 2 (|ln ws_k| <=
// 8 / (2 x 0.1^2)); a t held at kWideArgMin belongs to weights both below 2^-990
// (the exact t is at or below it).  So eps stands.  max returns its second
// operand when either is NaN: a NaN t stays.
template <int kDegree, bool kHeld>
__attribute__((always_inline)) inline __m512d PairWeight(__m512d v, __m512d q16, __m512d sigma,
                                                         const __m512d* plain,
                                                         const ExpTable& table) {
  __m512d t = _mm512_fmadd_pd(v, q16, sigma);
  if constexpr (kHeld) t = _mm512_max_pd(_mm512_set1_pd(kWideArgMin), t);
  return WeightEstimate<kDegree>(t, plain, table);
}

// PairWeight for n values v at spatial index k (checks of the bound's premise), v
// already within the plan's cap where it holds t by one.
template <int kDegree, bool kHeld>
void PairWeightEstimates(const WidePlan& plan, size_t k, const double* v, double* w, size_t n) {
  const ExpTable et = MakeExpTable();
  __m512d plain[kDegree + 1];
  for (int i = 0; i <= kDegree; ++i) plain[i] = _mm512_set1_pd(plan.coef[static_cast<size_t>(i)]);
  const __m512d q16 = _mm512_set1_pd(plan.q16), sigma = _mm512_set1_pd(plan.sigma[k]);
  for (size_t i = 0; i < n; i += 8) {
    const __mmask8 m = static_cast<__mmask8>(n - i >= 8 ? 0xFF : (1u << (n - i)) - 1);
    _mm512_mask_storeu_pd(
        w + i, m,
        PairWeight<kDegree, kHeld>(_mm512_maskz_loadu_pd(m, v + i), q16, sigma, plain, et));
  }
}

// The band of rows [start, end) of one channel by pairs, for radius 1 and 2.  A
// pair of pixels p and q = p + o has one weight in both windows: their spatial
// index is the same and their differences are each other's negative, exactly
// (rounding to nearest is symmetric), so d^2 and the weight are too.
//
// One pass per row, eight pixels a group: a group forms its weights toward the
// forward offsets (dy > 0, or dy = 0 and dx > 0) and uses them at once, in
// registers, for its own sums.  The weights toward the rows below are also kept in
// a ring of R + 1 rows, where those rows' pixels read them back as their
// backward pairs; the backward pairs within the row are the forward weights of
// the pixels dx to the left, this group's and the last one's, shifted into place.
// So each weight is formed once and stored at most once, and only the weights
// between rows travel through memory.  The estimate's sums run in another order
// than the reference's, which the bound (order-free) allows.  Clipped windows are
// the pairs inside the area, so every pixel of the band is done here.  Writes the
// channel and marks the pixels in doubt in `doubt` (one byte per pixel of the
// band).
template <class T>
class PairFilter {
 public:
  using Pixel = typename T::Pixel;
  using Plane = std::conditional_t<T::kIsFloat, float, int32_t>;
  static constexpr bool k16 = !T::kIsFloat;
  static constexpr int kDegree = WideDegree<T>();
  static constexpr int kCoef = kDegree + 1;

  PairFilter(A_long W, A_long H, A_long R, const WidePlan& plan)
      : W_(W), H_(H), R_(R), plan_(plan), stride_(static_cast<size_t>(W) + 48) {
    for (A_long dy = 1; dy <= R; ++dy)
      for (A_long dx = -R; dx <= R; ++dx) offsets_.push_back({dx, dy});
    values_.resize(stride_ * static_cast<size_t>(2 * R + 1));
    weights_.resize(stride_ * offsets_.size() * static_cast<size_t>(R + 1));
    if constexpr (!k16) high_.resize(stride_), low_.resize(stride_);
  }

  void Channel(const rq::WorldView<Pixel>& src, const rq::WorldView<Pixel>& dst, rq::Band band,
               int ch, uint8_t* doubt) {
    const A_long start = static_cast<A_long>(band.start), end = static_cast<A_long>(band.end);
    ch_ = ch;
    // The R rows above the band only hand their weights down.
    A_long loaded = std::max<A_long>(0, start - R_);
    for (A_long y = std::max<A_long>(0, start - R_); y < end; ++y) {
      for (; loaded <= std::min(H_ - 1, y + R_); ++loaded) Load(src.row(loaded), loaded, ch);
      Pixel* out = y < start ? nullptr : dst.row(y);
      uint8_t* d = y < start ? nullptr : doubt + static_cast<size_t>(y - start) * W_;
      if (plan_.pairHeld)
        Rows<true>(y, y < start, out, d);
      else
        Rows<false>(y, y < start, out, d);
    }
  }

 private:
  struct Offset {
    A_long dx, dy;
  };
  template <bool kHeld>
  void Rows(A_long y, bool above, Pixel* out, uint8_t* d) {
    if (R_ == 1)
      above ? Row<false, 1, kHeld>(y, out, d) : Row<true, 1, kHeld>(y, out, d);
    else
      above ? Row<false, 2, kHeld>(y, out, d) : Row<true, 2, kHeld>(y, out, d);
  }

  // Rows live 16 elements in from the start of their slot, so that groups reaching
  // left of column 0 or up to 32 past the last column stay inside the allocation
  // (the padding holds zeros: values never loaded, weights of pairs that leave
  // the area).
  static constexpr size_t kPad = 16;
  Plane* values(A_long yy) {
    return values_.data() + static_cast<size_t>(yy % (2 * R_ + 1)) * stride_ + kPad;
  }
  double* weights(A_long yy, size_t o) {
    return weights_.data() +
           (static_cast<size_t>(yy % (R_ + 1)) * offsets_.size() + o) * stride_ + kPad;
  }
  double Sigma(A_long dx, A_long dy) const {
    return plan_.sigma[static_cast<size_t>(dx * dx + dy * dy)];
  }

  // Float: the largest and smallest value of each column over the rows of row y's
  // windows, for columns -8 to past the last group's reach.
  void Range(A_long y) {
    const float* rows[5];
    int n = 0;
    for (A_long yy = std::max<A_long>(0, y - R_); yy <= std::min(H_ - 1, y + R_); ++yy)
      rows[n++] = values(yy);
    float* hi = high_.data() + kPad;
    float* lo = low_.data() + kPad;
    for (A_long x = -8; x < W_ + 16; x += 8) {
      __m256 a = _mm256_loadu_ps(rows[0] + x), b = a;
      for (int i = 1; i < n; ++i) {
        const __m256 v = _mm256_loadu_ps(rows[i] + x);
        a = _mm256_max_ps(a, v), b = _mm256_min_ps(b, v);
      }
      _mm256_storeu_ps(hi + x, a), _mm256_storeu_ps(lo + x, b);
    }
  }

  // Channel ch of a row as a plane, eight pixels at a time.
  void Load(const Pixel* row, A_long yy, int ch) {
    Plane* v = values(yy);
    A_long x = 0;
    if constexpr (k16) {
      // Words alpha, red, green, blue in each 64-bit lane.
      const unsigned shift = 16u * static_cast<unsigned>(ch + 1);
      const __m512i m = _mm512_set1_epi64(0xFFFF);
      for (; x + 8 <= W_; x += 8) {
        const __m512i p = _mm512_loadu_si512(row + x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x),
                            _mm512_cvtepi64_epi32(_mm512_and_si512(
                                _mm512_srl_epi64(p, _mm_cvtsi32_si128(int(shift))), m)));
      }
    } else {
      // Floats alpha, red, green, blue: lane 4i + ch + 1 of the two registers.
      const __m512i pick = _mm512_add_epi32(
          _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28),
          _mm512_set1_epi32(ch + 1));
      for (; x + 8 <= W_; x += 8) {
        const __m512 a = _mm512_loadu_ps(row + x), b = _mm512_loadu_ps(row + x + 4);
        _mm256_storeu_ps(v + x, _mm512_castps512_ps256(_mm512_permutex2var_ps(a, pick, b)));
      }
    }
    for (; x < W_; ++x) {
      const auto c = ch == 0 ? row[x].red : ch == 1 ? row[x].green : row[x].blue;
      v[x] = static_cast<Plane>(c);
    }
  }

  // Eight values of a plane, as they are and as doubles.
  static auto LoadEight(const Plane* p) {
    if constexpr (k16)
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    else
      return _mm256_loadu_ps(p);
  }
  template <class V>
  static __m512d Wide(V v) {
    if constexpr (k16)
      return _mm512_cvtepi32_pd(v);
    else
      return _mm512_cvtps_pd(v);
  }

  // Row y, groups of eight from column 0 to past the last: every pixel's weights
  // toward its forward offsets (the rows below read them), and for kOut the
  // pixels' averages.
  template <bool kOut, int kR, bool kHeld>
  void Row(A_long y, Pixel* out, uint8_t* doubt) {
    const ExpTable et = MakeExpTable();
    const __m512d q16 = _mm512_set1_pd(plan_.q16);
    __m512d plain[kCoef];
#pragma GCC unroll 8
    for (int i = 0; i < kCoef; ++i) plain[i] = _mm512_set1_pd(plan_.coef[static_cast<size_t>(i)]);
    const __m256i last = _mm256_set1_epi32(kHeld ? Traits16::kTableSize - 1 : plan_.pairJCap);
    const __m256 d2Cap = _mm256_set1_ps(plan_.pairD2Cap);
    if constexpr (!k16)
      if (kOut) Range(y);
    // The row's taps, resolved once: toward the rows below (formed here, stored),
    // from the rows above (read back).
    const Plane* fn[12];
    double* fw[12];
    double fsigma[12];
    A_long fdx[12];
    const double* bw[12];
    const Plane* bn[12];
    int nf = 0, nb = 0;
    for (size_t o = 0; o < offsets_.size(); ++o) {
      const auto [dx, dy] = offsets_[o];
      if (y + dy <= H_ - 1) {
        fn[nf] = values(y + dy) + dx, fw[nf] = weights(y, o), fsigma[nf] = Sigma(dx, dy);
        fdx[nf] = dx;
        ++nf;
      }
      if (y - dy >= 0) {
        bw[nb] = weights(y - dy, o) - dx, bn[nb] = values(y - dy) - dx;
        ++nb;
      }
    }
    const Plane* c = values(y);
    const __m512d hsigma[2] = {_mm512_set1_pd(Sigma(1, 0)),
                               _mm512_set1_pd(Sigma(kR > 1 ? 2 : 1, 0))};
    // The horizontal forward weights of the group before (none before column 0:
    // those lanes belong to clipped pixels).
    __m512d before[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};

    // The pair's weight from its two values: j the reference's table index at 16
    // bits, the single-precision d^2 in float (each held at the plan's cap where
    // that holds t).
    auto weight = [&](auto nv, auto cv, __m512d sigma) {
      __m512d v;
      if constexpr (k16) {
        const __m256i j = _mm256_min_epi32(_mm256_abs_epi32(_mm256_sub_epi32(nv, cv)), last);
        v = _mm512_cvtepi32_pd(_mm256_mullo_epi32(j, j));
      } else {
        const __m256 d = _mm256_sub_ps(nv, cv);
        __m256 d2 = _mm256_mul_ps(d, d);
        // min returns its second operand when either is NaN: a NaN d^2 stays.
        if constexpr (!kHeld) d2 = _mm256_min_ps(d2Cap, d2);
        v = _mm512_cvtps_pd(d2);
      }
      return PairWeight<kDegree, kHeld>(v, q16, sigma, plain, et);
    };

    // The first and last groups hold pairs that leave the area (a pixel or its
    // partner outside columns 0..W-1): their weights are 0, in the sums and in the
    // ring, so that clipped windows come out as the pairs inside them.  The groups
    // between have none (kEdge false).
    auto group = [&](A_long x, auto edgeTag) {
      constexpr bool kEdge = decltype(edgeTag)::value;
      auto inside = [&](A_long dx) {
        const A_long lo = std::max<A_long>(std::max<A_long>(0, -x), -x - dx);
        const A_long hi = std::min<A_long>(std::min<A_long>(8, W_ - x), W_ - x - dx);
        return static_cast<__mmask8>(lo < hi ? ((1u << hi) - 1) & ~((1u << lo) - 1) : 0);
      };
      const auto cv = LoadEight(c + x);
      const __m512d centre = Wide(cv);
      // Two chains of sums, so that the adds need not wait for each other.
      __m512d sum = centre, total = _mm512_set1_pd(1.0);
      __m512d sum2 = _mm512_setzero_pd(), total2 = sum2;
      for (int i = 0; i < nf; ++i) {
        const auto nv = LoadEight(fn[i] + x);
        __m512d w = weight(nv, cv, _mm512_set1_pd(fsigma[i]));
        if constexpr (kEdge) w = _mm512_maskz_mov_pd(inside(fdx[i]), w);
        _mm512_storeu_pd(fw[i] + x, w);
        sum = _mm512_fmadd_pd(w, Wide(nv), sum);
        total = _mm512_add_pd(total, w);
        std::swap(sum, sum2), std::swap(total, total2);
      }
      // Within the row: the forward weight toward +dx, and shifted up by dx lanes
      // (the group before filling the first dx), the backward one from -dx.
#pragma GCC unroll 2
      for (int h = 0; h < kR; ++h) {
        const int dx = h + 1;
        const auto nv = LoadEight(c + x + dx);
        __m512d w = weight(nv, cv, hsigma[h]);
        if constexpr (kEdge) w = _mm512_maskz_mov_pd(inside(dx), w);
        const __m512i wi = _mm512_castpd_si512(w), bi = _mm512_castpd_si512(before[h]);
        const __m512d wb = _mm512_castsi512_pd(dx == 1 ? _mm512_alignr_epi64(wi, bi, 7)
                                                       : _mm512_alignr_epi64(wi, bi, 6));
        before[h] = w;
        const auto pv = LoadEight(c + x - dx);
        sum = _mm512_fmadd_pd(w, Wide(nv), sum);
        total = _mm512_add_pd(total, w);
        sum2 = _mm512_fmadd_pd(wb, Wide(pv), sum2);
        total2 = _mm512_add_pd(total2, wb);
      }
      if constexpr (!kOut) return;
      for (int i = 0; i < nb; ++i) {
        const __m512d w = _mm512_loadu_pd(bw[i] + x);
        const auto nv = LoadEight(bn[i] + x);
        sum = _mm512_fmadd_pd(w, Wide(nv), sum);
        total = _mm512_add_pd(total, w);
        std::swap(sum, sum2), std::swap(total, total2);
      }
      // The lanes inside the area.  Float: the largest |d| of each window, from
      // the range of its columns (with zeros for columns outside the area, which
      // can only widen it).
      __m256 dm = _mm256_setzero_ps();
      if constexpr (!k16) {
        const float* h = high_.data() + kPad + x;
        const float* l = low_.data() + kPad + x;
        __m256 wmax = _mm256_loadu_ps(h - kR), wmin = _mm256_loadu_ps(l - kR);
#pragma GCC unroll 4
        for (int dx = 1 - kR; dx <= kR; ++dx)
          wmax = _mm256_max_ps(wmax, _mm256_loadu_ps(h + dx)),
          wmin = _mm256_min_ps(wmin, _mm256_loadu_ps(l + dx));
        dm = _mm256_max_ps(_mm256_sub_ps(wmax, cv), _mm256_sub_ps(cv, wmin));
      }
      Finish(out, doubt, x, kEdge ? inside(0) : 0xFF, centre, _mm512_add_pd(sum, sum2),
             _mm512_add_pd(total, total2), dm);
    };
    for (A_long x = 0; x < W_; x += 8) {
      if (x < kR || x + 8 + kR > W_)
        group(x, std::true_type{});
      else
        group(x, std::false_type{});
    }
  }

  // The average of each lane in `lanes`, stored where the bound proves it, marked
  // in doubt otherwise.
  __attribute__((always_inline)) void Finish(Pixel* out, uint8_t* doubt, A_long x,
                                             unsigned lanes, __m512d centre, __m512d sum,
                                             __m512d total, __m256 dm) {
    const __m512d eps2 = _mm512_set1_pd(2.0 * plan_.eps);
    const __m512d rounding = _mm512_set1_pd(plan_.rounding);
    const __m512d finite = _mm512_set1_pd(DBL_MAX);
    const __m512d magnitude = _mm512_castsi512_pd(_mm512_set1_epi64(0x7FFFFFFFFFFFFFFF));
    // 16 bits: no difference exceeds 65535.  Float: the largest |d| of the window.
    const __m512d dmax = k16 ? _mm512_set1_pd(65535.0) : _mm512_cvtps_pd(dm);
    const __m512d a = _mm512_div_pd(sum, total);
    const __m512d nmax = _mm512_add_pd(_mm512_and_pd(centre, magnitude), dmax);
    const __m512d e = _mm512_add_pd(
        _mm512_mul_pd(eps2, dmax),
        _mm512_mul_pd(rounding, k16 ? _mm512_add_pd(nmax, _mm512_set1_pd(1.0)) : nmax));
    const __m512d margin = _mm512_add_pd(e, e);
    unsigned d;
    if constexpr (k16) {
      const __m512d v = _mm512_add_pd(a, _mm512_set1_pd(0.5));
      const __m512d lo =
          _mm512_roundscale_pd(_mm512_sub_pd(v, margin), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      const __m512d hi =
          _mm512_roundscale_pd(_mm512_add_pd(v, margin), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      d = _mm512_cmp_pd_mask(lo, hi, _CMP_NEQ_UQ);
      alignas(32) int32_t v32[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(v32), _mm512_cvttpd_epi32(lo));
      for (unsigned m = lanes; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        Store(out[x + i], static_cast<A_u_short>(v32[i]));
      }
    } else {
      const __m256 lo = _mm512_cvtpd_ps(_mm512_sub_pd(a, margin));
      const __m256 hi = _mm512_cvtpd_ps(_mm512_add_pd(a, margin));
      d = _mm256_cmp_epi32_mask(_mm256_castps_si256(lo), _mm256_castps_si256(hi), _MM_CMPINT_NE);
      d |= _mm512_cmp_pd_mask(_mm512_and_pd(a, magnitude), finite, _CMP_NLE_UQ);
      d |= _mm512_cmp_pd_mask(margin, finite, _CMP_NLE_UQ);
      alignas(32) float f[8];
      _mm256_store_ps(f, lo);
      for (unsigned m = lanes; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        Store(out[x + i], f[i]);
      }
    }
    for (unsigned m = d & lanes; m != 0; m &= m - 1) doubt[x + __builtin_ctz(m)] = 1;
  }

  template <class V>
  void Store(Pixel& p, V v) const {
    (ch_ == 0 ? p.red : ch_ == 1 ? p.green : p.blue) = v;
  }

  A_long W_, H_, R_;
  const WidePlan& plan_;
  size_t stride_;
  int ch_ = 0;
  std::vector<Offset> offsets_;
  std::vector<Plane> values_;
  std::vector<double> weights_;
  std::vector<float> high_, low_;
};

// 16 bits, radius 1 and 2, decided in single precision: the pair filter of
// PairFilter with sixteen float lanes.  Each pair's weight is estimated from
// t = fl(fl(j^2) q16 + sigma_k) (all in float) as 2^(k/16) times a degree-3
// polynomial in f = t - k, and each pixel sums, in float, D = sum w~ d (d = n - c,
// exact as a float), T = 1 + sum w~ and P = sum w~ h |d|, h = a |t| + b the
// pair's share of the bound below; the pair's w~ is kept in the ring for the
// partner, which forms the share again from it (BackShare).  r = D / T is the
// offset of the average from the centre c, an integer, so the store is
// c + floor(r + 0.5) wherever the bound pins that floor, and every other pixel
// is in doubt.
//
// The bound, per pixel and channel, u = 2^-24, W_i the exact ws_k exp(j^2 q):
//  - t: v = j^2 rounded once, q16 and sigma_k once each, the fused add once, all
//    terms of one sign: |t~ - t| <= 3.02 u |t|, which moves 2^(t/16) by at most
//    a |t~| relative, a = 0.14 u.  f is exact, |f| <= 1/2; the polynomial's
//    truncation (|f ln2 / 16| <= 0.0217, r^4 / 24 x 1.03) is 0.16 u, its
//    coefficients and Horner's roundings 1.1 u, the table entry u, the product u:
//    b0 = 4 u with the reference's own roundings (about 2^-50) included.  So
//    |w~_i - W_i| <= eta_i w~_i, eta_i = a |t~_i| + b0 (1.0001 absorbed below).
//    t is held at kSingleArgMin or above, where the exponent stays normal (2^-125
//    and up); a held pair's weights are both below 2^-123 and count as absolute
//    error, far below the 2^-30 term.
//  - A~ - A = sum (w~_i - W_i)(n_i - A) / sum w~ (A, A~ the exact averages with
//    the two weight sets), |n_i - A| <= |d_i| + |c - A|: |A~ - A| <= (sum eta_i
//    w~_i |d_i| + |c - A| sum eta_i w~_i) / T.  The second sum: pairs with
//    |t~| <= 192 have eta <= 30.9 u, the others weigh under 2^-12 with eta below
//    298 u, 24 of them at most, and T >= 1: sum eta_i w~_i <= 33 u T.  |c - A| is
//    |r| within the bound itself (a factor 1.0001).
//  - The float sums run in two chains of at most 12 terms joined by one add: D~
//    is within 13 u sum |w~ d| of D, T~ within 13 u T; the division adds u |r|.
//    So b = b0 + 13 u (P carries the weights' part and D's rounding in one term).
//  - The reference's average is within (2m + 2) 2^-53 x 65535 < 2^-31 of A, its
//    + 0.5 within 2^-37.  Shares that underflow lose at most 2^-149 each, times
//    |d| <= 65535, 24 of them: below 2^-128 of P.
// E = 1.02 (P~ / T~ + 47 u |r~|) + 2^-30 covers all of that and the roundings of
// P~ and of E itself (a few u relative).  The decision: v = fl(r~ + 0.5), lo =
// fl(v - m), hi = fl(v + m) with m = E + 3 u (|r~| + 1) (the float roundings of
// v, lo and hi: lo <= the interval's lower end, hi >= its upper end);
// floor(lo) == floor(hi) is the store's floor.
inline constexpr float kSingleArgMin = -1984.0f;

struct SinglePlan {
  float q16 = 0;                      // fl(q x 16 / ln2)
  float sigma[kSpatialEntries] = {};  // fl(16 log2(ws_k))
  // The bound's constants (above): a = 0.14 u, b = b0 + 13 u, the margin's
  // factor on |r~| (1.02 x 47 u and the decision's 3 u), its absolute term and
  // its factor on P~ / T~.
  static constexpr float kA = 0x1.1eb852p-27f;
  static constexpr float kB = 17.0f * 0x1p-24f;
  static constexpr float kR = 1.02f * 47.0f * 0x1p-24f + 3.0f * 0x1p-24f;
  static constexpr float kAbs = 0x1p-30f + 3.0f * 0x1p-24f;
  static constexpr float kP = 1.02f;
};

inline SinglePlan PlanSingle(const Tables& t) {
  SinglePlan plan;
  plan.q16 = static_cast<float>(t.q * (16.0 / std::numbers::ln2));
  for (size_t k = 0; k < static_cast<size_t>(kSpatialEntries); ++k)
    plan.sigma[k] = static_cast<float>(16.0 * std::log2(t.spatial[k]));
  return plan;
}

// The constants of SingleWeight, in registers.
struct SingleConstants {
  __m512 q16, c1, c2, c3, one, table, argMin, last, a, b, a16, tiny;
  explicit SingleConstants(const SinglePlan& plan)
      : q16(_mm512_set1_ps(plan.q16)),
        c1(_mm512_set1_ps(static_cast<float>(std::numbers::ln2 / 16.0))),
        c2(_mm512_set1_ps(static_cast<float>(std::pow(std::numbers::ln2 / 16.0, 2) / 2))),
        c3(_mm512_set1_ps(static_cast<float>(std::pow(std::numbers::ln2 / 16.0, 3) / 6))),
        one(_mm512_set1_ps(1.0f)),
        argMin(_mm512_set1_ps(kSingleArgMin)),
        last(_mm512_set1_ps(float(Traits16::kTableSize - 1))),
        a(_mm512_set1_ps(SinglePlan::kA)),
        b(_mm512_set1_ps(SinglePlan::kB)),
        a16(_mm512_set1_ps(16.0f * SinglePlan::kA)),
        tiny(_mm512_set1_ps(0x1p-126f)) {
    alignas(64) float t[16];
    for (int i = 0; i < 16; ++i) t[i] = static_cast<float>(std::exp2(i / 16.0));
    table = _mm512_load_ps(t);
  }
};

// A pair's estimated weight from d = n - c (exact as a float) and the tap's
// sigma, with its share w~ (a |t~| + b) of the bound in *share and t~ in *arg.
// j = min(|d|, the table's last entry) is the reference's table index.  t~ <= 0
// (sigma < 0 off the centre), held at kSingleArgMin or above; 2^(k/16) is
// table entry k mod 16 (the permute reads the low four bits of k) with k >> 4
// added to its exponent.
__attribute__((always_inline)) inline __m512 SingleWeight(const SingleConstants& c, __m512 d,
                                                          __m512 sigma, __m512* share,
                                                          __m512* arg) {
  const __m512 j = _mm512_min_ps(_mm512_abs_ps(d), c.last);
  const __m512 t = _mm512_max_ps(c.argMin, _mm512_fmadd_ps(_mm512_mul_ps(j, j), c.q16, sigma));
  const __m512 k = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, k);
  const __m512 p =
      _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_fmadd_ps(c.c3, f, c.c2), f, c.c1), f, c.one);
  const __m512i ki = _mm512_cvtps_epi32(k);
  const __m512 frac = _mm512_permutexvar_ps(ki, c.table);
  const __m512 scaled = _mm512_castsi512_ps(
      _mm512_add_epi32(_mm512_castps_si512(frac), _mm512_slli_epi32(_mm512_srai_epi32(ki, 4), 23)));
  const __m512 w = _mm512_mul_ps(p, scaled);
  *share = _mm512_mul_ps(w, _mm512_fnmadd_ps(c.a, t, c.b));
  *arg = t;
  return w;
}

// The share of a pair read back from the ring, from its weight alone (storing
// the share as well costs more than this): w~ is 2^(t~/16) within 4u, so its
// exponent e = floor(log2 w~) has -16 e >= |t~| - 96u, and w~ (b - 16 a e) is
// the share within 14 u^2, which the factor on P covers.  Weights of 0 (pairs
// that leave the area) have a share of 0.
__attribute__((always_inline)) inline __m512 BackShare(const SingleConstants& c, __m512 w) {
  return _mm512_mul_ps(w, _mm512_fnmadd_ps(c.a16, _mm512_getexp_ps(_mm512_max_ps(w, c.tiny)), c.b));
}

// SingleWeight for n differences at spatial index k (checks of the bound's
// premise): the weights, their t~ and the shares BackShare forms from them.
inline void SingleWeights(const SinglePlan& plan, size_t k, const float* d, float* w, float* t,
                          float* back, size_t n) {
  const SingleConstants c(plan);
  const __m512 sigma = _mm512_set1_ps(plan.sigma[k]);
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : (1u << (n - i)) - 1);
    __m512 share, arg;
    const __m512 wi = SingleWeight(c, _mm512_maskz_loadu_ps(m, d + i), sigma, &share, &arg);
    _mm512_mask_storeu_ps(w + i, m, wi);
    _mm512_mask_storeu_ps(t + i, m, arg);
    _mm512_mask_storeu_ps(back + i, m, BackShare(c, wi));
  }
}

class PairFilterSingle {
 public:
  using Pixel = PF_Pixel16;

  PairFilterSingle(A_long W, A_long H, A_long R, const SinglePlan& plan)
      : W_(W), H_(H), R_(R), plan_(plan), stride_(static_cast<size_t>(W) + 64) {
    for (A_long dy = 1; dy <= R; ++dy)
      for (A_long dx = -R; dx <= R; ++dx) offsets_.push_back({dx, dy});
    values_.resize(stride_ * static_cast<size_t>(2 * R + 1));
    weights_.resize(stride_ * offsets_.size() * static_cast<size_t>(R + 1));
  }

  // Filters channel ch of the band's rows from the first on, and returns the
  // first row it left undone: band.end, or an earlier row once more than a share
  // `giveUp` of the pixels of the rows done so far (and 16 more) is in doubt (areas where the
  // float bound is too wide to pay: each such pixel costs a whole per-pixel
  // filter, and the double-precision pairs do those rows better).
  A_long Channel(const rq::WorldView<Pixel>& src, const rq::WorldView<Pixel>& dst, rq::Band band,
                 int ch, uint8_t* doubt, double giveUp) {
    const A_long start = static_cast<A_long>(band.start), end = static_cast<A_long>(band.end);
    ch_ = ch;
    doubts_ = 0;
    A_long loaded = std::max<A_long>(0, start - R_);
    for (A_long y = std::max<A_long>(0, start - R_); y < end; ++y) {
      for (; loaded <= std::min(H_ - 1, y + R_); ++loaded) Load(src.row(loaded), loaded, ch);
      Pixel* out = y < start ? nullptr : dst.row(y);
      uint8_t* d = y < start ? nullptr : doubt + static_cast<size_t>(y - start) * W_;
      if (R_ == 1)
        y < start ? Row<false, 1>(y, out, d) : Row<true, 1>(y, out, d);
      else
        y < start ? Row<false, 2>(y, out, d) : Row<true, 2>(y, out, d);
      // 16 rows' worth of slack, so that a few doubts in the first rows of a band
      // do not decide it.
      if (y >= start && double(doubts_) > giveUp * double(y - start + 1 + 16) * double(W_))
        return y + 1;
    }
    return end;
  }

 private:
  struct Offset {
    A_long dx, dy;
  };
  static constexpr size_t kPad = 16;
  float* values(A_long yy) {
    return values_.data() + static_cast<size_t>(yy % (2 * R_ + 1)) * stride_ + kPad;
  }
  size_t Ring(A_long yy, size_t o) const {
    return (static_cast<size_t>(yy % (R_ + 1)) * offsets_.size() + o) * stride_ + kPad;
  }
  float Sigma(A_long dx, A_long dy) const {
    return plan_.sigma[static_cast<size_t>(dx * dx + dy * dy)];
  }

  void Load(const Pixel* row, A_long yy, int ch) {
    // As floats (exact), so that differences are one subtraction, exact too.
    float* v = values(yy);
    A_long x = 0;
    const unsigned shift = 16u * static_cast<unsigned>(ch + 1);
    const __m512i m = _mm512_set1_epi64(0xFFFF);
    for (; x + 8 <= W_; x += 8) {
      const __m512i p = _mm512_loadu_si512(row + x);
      _mm256_storeu_ps(v + x, _mm256_cvtepi32_ps(_mm512_cvtepi64_epi32(_mm512_and_si512(
                                  _mm512_srl_epi64(p, _mm_cvtsi32_si128(int(shift))), m))));
    }
    for (; x < W_; ++x) v[x] = ch == 0 ? row[x].red : ch == 1 ? row[x].green : row[x].blue;
  }

  template <bool kOut, int kR>
  void Row(A_long y, Pixel* out, uint8_t* doubt) {
    const SingleConstants sc(plan_);
    const __m512 one = sc.one;
    const float* fn[12];
    size_t fr[12];
    float fsigma[12];
    A_long fdx[12];
    size_t br[12];
    const float* bn[12];
    int nf = 0, nb = 0;
    for (size_t o = 0; o < offsets_.size(); ++o) {
      const auto [dx, dy] = offsets_[o];
      if (y + dy <= H_ - 1) {
        fn[nf] = values(y + dy) + dx, fr[nf] = Ring(y, o), fsigma[nf] = Sigma(dx, dy);
        fdx[nf] = dx;
        ++nf;
      }
      if (y - dy >= 0) {
        br[nb] = Ring(y - dy, o) - static_cast<size_t>(dx), bn[nb] = values(y - dy) - dx;
        ++nb;
      }
    }
    float* wr = weights_.data();
    const float* c = values(y);
    const __m512 hsigma[2] = {_mm512_set1_ps(Sigma(1, 0)),
                              _mm512_set1_ps(Sigma(kR > 1 ? 2 : 1, 0))};
    __m512 before[2][3] = {};  // the group before's horizontal w~, share and d

    // The pair's weight and share from d = n - c (exact).
    auto weight = [&](__m512 d, __m512 sigma, __m512* share) {
      __m512 arg;
      return SingleWeight(sc, d, sigma, share, &arg);
    };

    auto group = [&](A_long x, auto edgeTag) {
      constexpr bool kEdge = decltype(edgeTag)::value;
      auto inside = [&](A_long dx) {
        const A_long lo = std::max<A_long>(std::max<A_long>(0, -x), -x - dx);
        const A_long hi = std::min<A_long>(std::min<A_long>(16, W_ - x), W_ - x - dx);
        return static_cast<__mmask16>(lo < hi ? ((1u << hi) - 1) & ~((1u << lo) - 1) : 0);
      };
      const __m512 cv = _mm512_loadu_ps(c + x);
      __m512 sum = _mm512_setzero_ps(), total = one, share = sum;
      __m512 sum2 = sum, total2 = sum, share2 = sum;
      for (int i = 0; i < nf; ++i) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(fn[i] + x), cv);
        __m512 e;
        __m512 w = weight(d, _mm512_set1_ps(fsigma[i]), &e);
        if constexpr (kEdge) {
          const __mmask16 in = inside(fdx[i]);
          w = _mm512_maskz_mov_ps(in, w), e = _mm512_maskz_mov_ps(in, e);
        }
        _mm512_storeu_ps(wr + fr[i] + x, w);
        if constexpr (kOut) {
          sum = _mm512_fmadd_ps(w, d, sum);
          total = _mm512_add_ps(total, w);
          share = _mm512_fmadd_ps(e, _mm512_abs_ps(d), share);
          std::swap(sum, sum2), std::swap(total, total2), std::swap(share, share2);
        }
      }
      if constexpr (!kOut) return;
#pragma GCC unroll 2
      for (int h = 0; h < kR; ++h) {
        const int dx = h + 1;
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(c + x + dx), cv);
        __m512 e;
        __m512 w = weight(d, hsigma[h], &e);
        if constexpr (kEdge) {
          const __mmask16 in = inside(dx);
          w = _mm512_maskz_mov_ps(in, w), e = _mm512_maskz_mov_ps(in, e);
        }
        auto shift = [&](__m512 now, __m512 prev) {
          const __m512i a = _mm512_castps_si512(now), b = _mm512_castps_si512(prev);
          return _mm512_castsi512_ps(dx == 1 ? _mm512_alignr_epi32(a, b, 15)
                                             : _mm512_alignr_epi32(a, b, 14));
        };
        const __m512 wb = shift(w, before[h][0]), eb = shift(e, before[h][1]),
                     db = shift(d, before[h][2]);
        before[h][0] = w, before[h][1] = e, before[h][2] = d;
        sum = _mm512_fmadd_ps(w, d, sum);
        total = _mm512_add_ps(total, w);
        share = _mm512_fmadd_ps(e, _mm512_abs_ps(d), share);
        // The partner's difference is -d.
        sum2 = _mm512_fnmadd_ps(wb, db, sum2);
        total2 = _mm512_add_ps(total2, wb);
        share2 = _mm512_fmadd_ps(eb, _mm512_abs_ps(db), share2);
      }
      for (int i = 0; i < nb; ++i) {
        const __m512 w = _mm512_loadu_ps(wr + br[i] + x);
        const __m512 e = BackShare(sc, w);
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(bn[i] + x), cv);
        sum = _mm512_fmadd_ps(w, d, sum);
        total = _mm512_add_ps(total, w);
        share = _mm512_fmadd_ps(e, _mm512_abs_ps(d), share);
        std::swap(sum, sum2), std::swap(total, total2), std::swap(share, share2);
      }
      Finish(out, doubt, x, kEdge ? inside(0) : 0xFFFF, _mm512_cvtps_epi32(cv),
             _mm512_add_ps(sum, sum2), _mm512_add_ps(total, total2), _mm512_add_ps(share, share2));
    };
    for (A_long x = 0; x < W_; x += 16) {
      if (x < kR || x + 16 + kR > W_)
        group(x, std::true_type{});
      else
        group(x, std::false_type{});
    }
  }

  __attribute__((always_inline)) void Finish(Pixel* out, uint8_t* doubt, A_long x, unsigned lanes,
                                             __m512i centre, __m512 sum, __m512 total,
                                             __m512 share) {
    const __m512 r = _mm512_div_ps(sum, total);
    const __m512 m =
        _mm512_fmadd_ps(_mm512_set1_ps(SinglePlan::kP), _mm512_div_ps(share, total),
                        _mm512_fmadd_ps(_mm512_set1_ps(SinglePlan::kR), _mm512_abs_ps(r),
                                        _mm512_set1_ps(SinglePlan::kAbs)));
    const __m512 v = _mm512_add_ps(r, _mm512_set1_ps(0.5f));
    const __m512 lo =
        _mm512_roundscale_ps(_mm512_sub_ps(v, m), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512 hi =
        _mm512_roundscale_ps(_mm512_add_ps(v, m), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const unsigned d = _mm512_cmp_ps_mask(lo, hi, _CMP_NEQ_UQ);
    // The channel's word of each pixel (alpha, red, green, blue), eight pixels a
    // store, the other words untouched: a masked store of 16-bit elements.
    const __m512i value = _mm512_add_epi32(centre, _mm512_cvtps_epi32(lo));
    const __m128i shift = _mm_cvtsi32_si128(16 * (ch_ + 1));
    for (int h = 0; h < 2; ++h) {
      const unsigned eight = (lanes >> (8 * h)) & 0xFFu;
      if (eight == 0) continue;
      uint32_t words = 0x11111111u;
      if (eight != 0xFFu) {
        words = 0;
        for (unsigned k = eight; k != 0; k &= k - 1) words |= 1u << (4 * __builtin_ctz(k));
      }
      const __m256i half =
          h == 0 ? _mm512_castsi512_si256(value) : _mm512_extracti64x4_epi64(value, 1);
      _mm512_mask_storeu_epi16(out + x + 8 * h, static_cast<__mmask32>(words << (ch_ + 1)),
                               _mm512_sll_epi64(_mm512_cvtepu32_epi64(half), shift));
    }
    for (unsigned k = d & lanes; k != 0; k &= k - 1) doubt[x + __builtin_ctz(k)] = 1;
    doubts_ += __builtin_popcount(d & lanes);
  }

  A_long W_, H_, R_;
  const SinglePlan& plan_;
  size_t stride_;
  int ch_ = 0;
  int64_t doubts_ = 0;
  std::vector<Offset> offsets_;
  std::vector<float> values_;
  std::vector<float> weights_;
};

// FilterPixelWith at 16 bits with the three channels side by side in the lanes
// of one vector (lane 0, alpha's, carries a weight of 1 and is dropped), for the
// pairs' pixels in doubt.  Each lane performs the scalar sequence exactly: the
// same products and sums in window order, no fused operations, the same
// division, + 0.5 and truncation, so the stored bits are the same.
template <class Values>
void FilterPixel16(const rq::WorldView<PF_Pixel16>& src, PF_Pixel16& o, A_long x, A_long y,
                   A_long dy0, A_long dy1, A_long dx0, A_long dx1, const Tables& t,
                   Values&& value_of) {
  auto load = [](const PF_Pixel16& p) {
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)));
  };
  const __m128i c = load(src.at(x, y));
  const __m128i last = _mm_set1_epi32(Traits16::kTableSize - 1);
  __m256d sum = _mm256_setzero_pd(), total = sum;
  for (A_long dy = dy0; dy <= dy1; ++dy) {
    const PF_Pixel16* row = src.row(y + dy);
    for (A_long dx = dx0; dx <= dx1; ++dx) {
      const __m256d ws = _mm256_set1_pd(t.spatial[static_cast<size_t>(dx * dx + dy * dy)]);
      const __m128i n = load(row[x + dx]);
      const __m128i j = _mm_min_epi32(_mm_abs_epi32(_mm_sub_epi32(n, c)), last);
      const __m256d v =
          _mm256_set_pd(value_of(_mm_extract_epi32(j, 3)), value_of(_mm_extract_epi32(j, 2)),
                        value_of(_mm_extract_epi32(j, 1)), 1.0);
      const __m256d w = _mm256_mul_pd(ws, v);
      sum = _mm256_add_pd(sum, _mm256_mul_pd(w, _mm256_cvtepi32_pd(n)));
      total = _mm256_add_pd(total, w);
    }
  }
  const __m128i q =
      _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_div_pd(sum, total), _mm256_set1_pd(0.5)));
  o.red = static_cast<A_u_short>(_mm_extract_epi32(q, 1));
  o.green = static_cast<A_u_short>(_mm_extract_epi32(q, 2));
  o.blue = static_cast<A_u_short>(_mm_extract_epi32(q, 3));
}

}  // namespace avx512
RQ_TARGET_END
#endif

// Whether the vector code is compiled in on this target, and whether this
// processor can run it (cpu.h).
inline constexpr bool kHaveVectorCode = RQ_SIMD_X86;
inline bool HaveAvx2() { return kHaveVectorCode && rq::cpu::Avx2(rq::cpu::Current()); }
inline bool HaveAvx512() { return kHaveVectorCode && rq::cpu::Avx512(rq::cpu::Current()); }

// Which code filters the unclipped pixels; all give the same bits.
// kMemo: float only.  kCertified: an estimate kept where its bound proves the
// store, at 8 bits in single precision (kAvx512 where its bound is too wide), at
// 16 bits and float in double precision.
enum class Path { kScalar, kAvx2, kAvx512, kMemo, kCertified };

// The path for a depth on a processor with features f.  Without AVX-512, 16 bits
// stays with AVX2 (no gather worth using: its table reads are single loads either
// way) and float with the memo.
template <class T>
Path PathFor(const rq::cpu::Features& f) {
  if (kHaveVectorCode && rq::cpu::Avx512(f)) return Path::kCertified;
  if (T::kIsFloat) return Path::kMemo;
  return kHaveVectorCode && rq::cpu::Avx2(f) ? Path::kAvx2 : Path::kScalar;
}

template <class T>
Path BestPath() {
  return PathFor<T>(rq::cpu::Current());
}

// 16 bits and float, radius 1 and 2: the band by pairs (avx512::PairFilter), one
// channel after another, then the pixels in doubt by the per-pixel filter (float:
// with the memo, whose values are exp's own).
// 16 bits: the single-precision pairs go first and hand a channel's remaining
// rows to the double-precision ones once more than a share `giveUp` of the
// pixels done is in doubt (1/128: each costs a per-pixel filter, some 700
// cycles, where the single precision saves about 7 a pixel; the double stage
// leaves a hundredth as many in doubt).  Tests pass 1 (never) or -1 (after the
// first row).
inline constexpr double kSingleGiveUp = 1.0 / 128;

template <class T>
void FilterPairs(const rq::WorldView<typename T::Pixel>& src,
                 const rq::WorldView<typename T::Pixel>& dst, A_long W, A_long H, A_long R,
                 rq::Band band, const Tables& t, int64_t* refiltered,
                 double giveUp = kSingleGiveUp) {
#if RQ_SIMD_X86
  const WidePlan plan = PlanWide<T>(t, R);
  const A_long start = static_cast<A_long>(band.start);
  std::vector<uint8_t> doubt(static_cast<size_t>(band.end - band.start) * static_cast<size_t>(W));
  {
    if constexpr (T::kIsFloat) {
      (void)giveUp;
      avx512::PairFilter<T> pairs(W, H, R, plan);
      for (int ch = 0; ch < 3; ++ch) pairs.Channel(src, dst, band, ch, doubt.data());
    } else if constexpr (sizeof(typename T::Channel) == 2) {
      // In single precision first; rows it gives up on in double precision.
      const avx512::SinglePlan single = avx512::PlanSingle(t);
      avx512::PairFilterSingle pairs(W, H, R, single);
      std::optional<avx512::PairFilter<T>> wide;
      for (int ch = 0; ch < 3; ++ch) {
        const A_long rest = pairs.Channel(src, dst, band, ch, doubt.data(), giveUp);
        if (rest == band.end) continue;
        if (!wide) wide.emplace(W, H, R, plan);
        wide->Channel(src, dst, rq::Band{rest, band.end}, ch,
                      doubt.data() + static_cast<size_t>(rest - start) * static_cast<size_t>(W));
      }
    }
  }
  ExpMemo memo(t.q);
  std::optional<LazyValues<T>> lazy;
  if constexpr (!T::kIsFloat)
    if (t.values.empty()) lazy.emplace(t.q);
  for (A_long y = start; y < band.end; ++y) {
    const A_long dy0 = -std::min(y, R), dy1 = std::min(R, H - 1 - y);
    const uint8_t* d = doubt.data() + static_cast<size_t>(y - start) * static_cast<size_t>(W);
    auto filter = [&](A_long x) {
      const A_long dx0 = -std::min(x, R), dx1 = std::min(R, W - 1 - x);
      if constexpr (T::kIsFloat)
        FilterPixelWith<T>(src, dst.row(y)[x], x, y, dy0, dy1, dx0, dx1, t, memo);
      else if constexpr (sizeof(typename T::Channel) != 2)
        FilterPixel<T>(src, dst.row(y)[x], x, y, dy0, dy1, dx0, dx1, t);
      else if (lazy)
        avx512::FilterPixel16(src, dst.row(y)[x], x, y, dy0, dy1, dx0, dx1, t, *lazy);
      else
        avx512::FilterPixel16(src, dst.row(y)[x], x, y, dy0, dy1, dx0, dx1, t,
                              [vt = t.values.data()](int32_t j) { return vt[j]; });
    };
    // Pixels in doubt are rare: eight marks are tested at once.
    for (A_long x = 0; x < W;) {
      uint64_t eight = 1;
      if (x + 8 <= W) std::memcpy(&eight, d + x, 8);
      if (eight == 0) {
        x += 8;
        continue;
      }
      if (d[x] != 0) filter(x), ++*refiltered;
      ++x;
    }
  }
#else
  (void)src, (void)dst, (void)W, (void)H, (void)R, (void)band, (void)t, (void)refiltered,
      (void)giveUp;
#endif
}

// Whether FilterPairs takes a band: 16 bits and float, radius up to 2 (wider
// windows would need more rows of weights than the caches hold), and rows of at
// least eight unclipped columns (narrower frames are cheap either way).
template <class T>
bool PairsApply(A_long W, A_long R) {
  return kHaveVectorCode && sizeof(typename T::Channel) != 1 && R <= 2 && W - 2 * R >= 8;
}

// The rows [band.start, band.end) of the working area W x H.
// `refiltered` (tests): counts the pixels the certified path filtered again.
template <class T>
void FilterRows(const rq::WorldView<typename T::Pixel>& src,
                const rq::WorldView<typename T::Pixel>& dst, A_long W, A_long H, A_long R,
                rq::Band band, const Tables& t, Path path, int64_t* refiltered = nullptr) {
  using Pixel = typename T::Pixel;
  int64_t refilteredHere = 0;
  if (refiltered == nullptr) refiltered = &refilteredHere;
  if (path == Path::kCertified && PairsApply<T>(W, R)) {
    FilterPairs<T>(src, dst, W, H, R, band, t, refiltered);
    return;
  }
  if (W - R <= R && path != Path::kMemo) path = Path::kScalar;  // no unclipped columns
  if constexpr (T::kIsFloat) {
    if (path == Path::kMemo || path == Path::kCertified) {
      ExpMemo memo(t.q);
#if RQ_SIMD_X86
      std::optional<FloatRows> rows;
      WidePlan wide;
      if (path == Path::kCertified) rows.emplace(W, R), wide = PlanWide<T>(t, R);
      A_long loaded = std::max<A_long>(0, static_cast<A_long>(band.start) - R);
#endif
      for (A_long y = static_cast<A_long>(band.start); y < band.end; ++y) {
        const A_long dy0 = -std::min(y, R), dy1 = std::min(R, H - 1 - y);
        Pixel* out = dst.row(y);
        auto exact = [&](A_long x) {
          const A_long dx0 = -std::min(x, R), dx1 = std::min(R, W - 1 - x);
          FilterPixelWith<T>(src, out[x], x, y, dy0, dy1, dx0, dx1, t, memo);
        };
        A_long x = 0;
#if RQ_SIMD_X86
        if (rows) {
          for (; loaded <= y + dy1; ++loaded) rows->Load(src.row(loaded), W, loaded);
          avx512::WideWindow<float> win{};
          win.rowsUsed = dy1 - dy0 + 1;
          for (int ch = 0; ch < 3; ++ch) {
            win.centre[ch] = rows->plane(y, ch);
            for (A_long i = 0; i < win.rowsUsed; ++i)
              win.rows[i][ch] = rows->plane(y + dy0 + i, ch);
          }
          for (; x < R; ++x) exact(x);
          x = avx512::FilterRunWide<T>(win, out, x, W - R, dy0, R, wide, exact, refiltered);
        }
#endif
        for (; x < W; ++x) exact(x);
      }
      return;
    }
  }
  if (T::kIsFloat) path = Path::kScalar;
#if RQ_SIMD_X86
  std::optional<PlanarRows> planar;
  std::optional<PlanarRowsOf<float>> planarFloat;
  std::vector<double> products;
  CertifiedPlan plan;
  A_long loaded = 0;  // rows below this are in the ring (those still needed)
  WidePlan wide;
  if (path == Path::kCertified && sizeof(typename T::Channel) == 2) wide = PlanWide<T>(t, R);
  if (path == Path::kAvx512 || path == Path::kCertified) {
    if constexpr (sizeof(typename T::Channel) == 1) products = ProductTable(t);
    if (path == Path::kCertified && sizeof(typename T::Channel) == 1) {
      plan = PlanCertified(products, R);
      if (plan.cut == 0) path = Path::kAvx512;
    }
    if (path == Path::kCertified && sizeof(typename T::Channel) == 1)
      planarFloat.emplace(W, R, false);
    else
      planar.emplace(W, R);
    loaded = std::max<A_long>(0, static_cast<A_long>(band.start) - R);
  }
#endif
  for (A_long y = static_cast<A_long>(band.start); y < band.end; ++y) {
    const A_long dy0 = -std::min(y, R), dy1 = std::min(R, H - 1 - y);
    Pixel* out = dst.row(y);
    A_long x = 0;
    auto scalar_to = [&](A_long end) {
      for (; x < end; ++x) {
        const A_long dx0 = -std::min(x, R), dx1 = std::min(R, W - 1 - x);
        FilterPixel<T>(src, out[x], x, y, dy0, dy1, dx0, dx1, t);
      }
    };
#if RQ_SIMD_X86
    if constexpr (!T::kIsFloat) {
      // Unclipped columns: R <= x <= W - 1 - R.
      if (path == Path::kAvx2) {
        scalar_to(R);
        x = avx2::FilterRunAvx2<T>(src, out, x, W - R, y, dy0, dy1, R, t);
      } else if (path == Path::kAvx512) {
        for (; loaded <= y + dy1; ++loaded) planar->Load(src.row(loaded), W, loaded);
        scalar_to(R);
        x = avx512::FilterRunAvx512<T>(*planar, out, x, W - R, y, dy0, dy1, R, t, products.data());
      } else if (path == Path::kCertified) {
        if constexpr (sizeof(typename T::Channel) == 2) {
          for (; loaded <= y + dy1; ++loaded) planar->Load(src.row(loaded), W, loaded);
          avx512::WideWindow<int32_t> win{};
          win.rowsUsed = dy1 - dy0 + 1;
          for (int ch = 0; ch < 3; ++ch) {
            win.centre[ch] = std::as_const(*planar).ints(y, ch);
            for (A_long i = 0; i < win.rowsUsed; ++i) {
              win.rows[i][ch] = std::as_const(*planar).ints(y + dy0 + i, ch);
              win.reals[i][ch] = std::as_const(*planar).reals(y + dy0 + i, ch);
            }
          }
          auto exact = [&](A_long xi) { FilterPixel<T>(src, out[xi], xi, y, dy0, dy1, -R, R, t); };
          scalar_to(R);
          x = avx512::FilterRunWide<T>(win, out, x, W - R, dy0, R, wide, exact, refiltered);
        } else {
          for (; loaded <= y + dy1; ++loaded)
            avx512::LoadPacked8(*planarFloat, src.row(loaded), W, loaded);
          scalar_to(R);
          x = plan.cut == 32 ? avx512::FilterRunCertified<32>(*planarFloat, src, out, x, W - R, y,
                                                              dy0, dy1, R, t, plan, refiltered)
                             : avx512::FilterRunCertified<64>(*planarFloat, src, out, x, W - R, y,
                                                              dy0, dy1, R, t, plan, refiltered);
        }
      }
    }
#endif
    scalar_to(W);
  }
}

}  // namespace noise_cut
