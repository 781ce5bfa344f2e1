// BandingReducer: removes the steps of smooth gradients in flat areas and leaves
// edges alone.  A Sobel edge map, closed by a dilation and an erosion, marks the
// edges; every other pixel becomes the average of the similar pixels of a disc
// around it, with a small random dither so that the rounding makes no new bands.
//
// The kernels sobel, maximize, minimize and reducer are templates over the depth
// traits below; the render (render.cpp) runs them as its four passes, and the
// test includes this header to drive them on tiny buffers.  Each works a row at
// a time through the row kernels of banding_reducer_lanes.inc, vector code on
// every path of simd.h with the same bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "band_runner.h"
#include "banding_reducer.h"
#include "simd.h"

namespace banding_reducer {

// ---------------------------------------------------------------------------
// Depth rules.  Level is the type of the threshold level L (an integer at the
// integer depths, a double in float); Sum is the type of the disc sums.
struct Traits8 : rq::Depth8 {
  using Level = int32_t;
  using Sum = int32_t;
  static constexpr double kScale = 255.0;
};
struct Traits16 : rq::Depth16 {
  using Level = int32_t;
  using Sum = int32_t;
  static constexpr double kScale = 32768.0;
};
struct Traits32 : rq::Depth32 {
  using Level = double;
  using Sum = double;
  static constexpr double kScale = 1.0;
};

// Threshold level L: trunc(threshold x full / 100); in float threshold / 100.
template <class T>
typename T::Level ThresholdLevel(double threshold) {
  if constexpr (T::kIsFloat)
    return threshold / 100.0;
  else
    return static_cast<int32_t>(threshold * T::kScale / 100.0);
}

// Dither scale S: trunc(strength x full / 100) at the integer depths.
//
// Float is dithered with the 8-bit scale and its offsets divided by 255, so that
// the dither has the same amplitude relative to full scale as the 8-bit render:
//   S = trunc(strength x 255 / 100),  G = (F x S) / l  (32-bit integers),
//   d = ((v mod G) - floor(G / 2)) / 255.0  added to each float sum.
// (Computed with full scale 1.0 like the integer depths, G would be 0 or 1 and
// the float render would carry no dither at all.)
template <class T>
int32_t DitherScale(double strength) {
  const double full = T::kIsFloat ? 255.0 : T::kScale;
  return static_cast<int32_t>(strength * full / 100.0);
}

// ---------------------------------------------------------------------------
// The work record of one pass, handed by value to each band.
template <class T>
struct ParamCore {
  using Channel = typename T::Channel;
  const ParamInfo* info = nullptr;
  int64_t threadCount = 0;  // written by the runner
  int64_t threadIndex = 0;  // written by the runner
  const Channel* src = nullptr;
  Channel* dst = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t srcStride = 0;  // in channel elements
  int64_t dstStride = 0;  // in channel elements
  int64_t reach = 0;      // expansion + 1: window reach of maximize and minimize
  const Channel* mask = nullptr;
  int64_t maskStride = 0;
};

// Channel offsets in a pixel (alpha, red, green, blue).
inline constexpr int kRed = 1;
inline constexpr int kBlue = 3;

inline rq::Band BandOf(int64_t height, int64_t count, int64_t index) {
  return rq::ProportionalBand(height, count, index);
}

// ---------------------------------------------------------------------------
// sobel: |gx| + |gy| per channel, capped at full scale.  Neighbours outside the
// working area are left out of the sums (they count as zero).  Defined below,
// after the row kernels.
inline constexpr int kGx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
inline constexpr int kGy[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};

template <class T>
int sobel(ParamCore<T> c);

// ---------------------------------------------------------------------------
// maximize / minimize: the largest / smallest value of each channel over the
// window of reach m = `reach` around the pixel, clipped to the working area.
// The window is square, so it is taken as a column extreme over the window's rows
// followed by a row extreme over its columns: the same values, fewer comparisons
// (defined below, after the row kernels).
template <class T, bool kMax>
int Extreme(const ParamCore<T>& c);

template <class T>
int maximize(ParamCore<T> c) {
  return Extreme<T, true>(c);
}
template <class T>
int minimize(ParamCore<T> c) {
  return Extreme<T, false>(c);
}

// ---------------------------------------------------------------------------
// xor128: Marsaglia's xorshift-128 with shifts 11, 8, 19 on 64-bit words.  One
// generator per depth lives as long as the loaded module and is never reseeded;
// the four bands of a smoothing pass draw from it, each draw under its lock.
struct Xor128State {
  uint64_t x = 123456789u, y = 362436069u, z = 521288629u, w = 88675123u;
  friend bool operator==(const Xor128State&, const Xor128State&) = default;
};

inline uint64_t Xor128Step(Xor128State& s) {
  const uint64_t t = s.x ^ (s.x << 11);
  s.x = s.y;
  s.y = s.z;
  s.z = s.w;
  s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
  return s.w;
}

// n consecutive draws into out, the same values and final state as n steps.
// Two steps at a time: with U(a) = t ^ (t >> 8), t = a ^ (a << 11), the steps
// from (x, y, z, w) give w1 = w ^ (w >> 19) ^ U(x) and, since a right shift
// distributes over XOR and (w >> 19) >> 19 = w >> 38,
//   w2 = w1 ^ (w1 >> 19) ^ U(y) = w ^ (w >> 38) ^ U(x) ^ (U(x) >> 19) ^ U(y),
// so w2 needs no w1: the chain of dependent operations per draw halves (the
// draws of a row are taken under the lock the other bands wait for).
inline void Xor128Steps(Xor128State& s, uint64_t* out, size_t n) {
  uint64_t x = s.x, y = s.y, z = s.z, w = s.w;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const uint64_t tx = x ^ (x << 11), ux = tx ^ (tx >> 8);
    const uint64_t ty = y ^ (y << 11), uy = ty ^ (ty >> 8);
    const uint64_t w1 = w ^ (w >> 19) ^ ux;
    const uint64_t w2 = (w ^ ux ^ (ux >> 19) ^ uy) ^ (w >> 38);
    out[i] = w1, out[i + 1] = w2;
    x = z, y = w, z = w1, w = w2;
  }
  s = Xor128State{x, y, z, w};
  for (; i < n; ++i) out[i] = Xor128Step(s);
}

// The lock is a spin lock: it is held for a handful of instructions, and the four
// bands of a pass draw up to once per pixel each, so a sleeping mutex spends far
// more time in the kernel than in the draws (it made the pass no faster on four
// threads than on one).
class SpinLock {
 public:
  void lock() {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      // A holder that lost its processor is waited for without burning ours.
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64)
          Pause();
        else
          std::this_thread::yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> locked_{false};
};

template <class T>
class DitherGenerator {
 public:
  static uint64_t xor128() {
    std::lock_guard<SpinLock> lock(lock_);
    return Xor128Step(state_);
  }
  // n consecutive draws under one acquisition of the lock: each draw is still
  // indivisible; only the interleaving of the bands' draws, which nothing
  // depends on, becomes coarser.  The steps run on a copy in registers: stepping the shared words in place
  // would store them at every draw, each store taking the cache line back from
  // the bands that spin on the lock.
  static void xor128(uint64_t* out, size_t n) {
    std::lock_guard<SpinLock> lock(lock_);
    Xor128State s = state_;
    Xor128Steps(s, out, n);
    state_ = s;
  }
  static Xor128State Peek() {
    std::lock_guard<SpinLock> lock(lock_);
    return state_;
  }

 private:
  // On cache lines of their own: the bands waiting for the lock read its line
  // over and over, and must not take the words from the holder meanwhile.
  alignas(64) static inline SpinLock lock_;
  alignas(64) static inline Xor128State state_;
};

// ---------------------------------------------------------------------------
// The disc of radius r: offsets with dx^2 + dy^2 < r^2.  HalfWidth(r, dy) is the
// largest |dx| of row dy, or -1 when the row holds no offset.
inline int64_t HalfWidth(int64_t r, int64_t dy) {
  int64_t hw = -1;
  while ((hw + 1) * (hw + 1) + dy * dy < r * r) ++hw;
  return hw;
}
// Offsets in an unclipped disc: 1, 9, 25, 45, 69 for r = 1..5, 305 for r = 10.
inline int64_t DiscSize(int64_t r) {
  int64_t n = 0;
  for (int64_t dy = -r; dy <= r; ++dy) {
    const int64_t hw = HalfWidth(r, dy);
    if (hw >= 0) n += 2 * hw + 1;
  }
  return n;
}

// Exact quotients and remainders by multiplication, for the divisions of every
// flat pixel (three by F, one by l, one 64-bit remainder by G), which otherwise
// cost more than the rest of a shortcut pixel.
//
// Quotient of a 32-bit integer by d in 1..2^31: with 2^s >= d and
// m = ceil(2^(31 + s) / d), floor(n m / 2^(31 + s)) = floor(n / d) for every
// 0 <= n < 2^31 (m d - 2^(31+s) < d, so the error is below 2^-s <= 1/d), and
// n m < 2^63.  Negative n by symmetry, since the quotient truncates toward zero.
struct Reciprocal {
  uint64_t m = 0;
  int shift = 0;
  Reciprocal() = default;
  explicit Reciprocal(uint32_t d) {
    int s = 0;
    while ((uint64_t{1} << s) < d) ++s;
    shift = 31 + s;
    m = ((uint64_t{1} << shift) + d - 1) / d;
  }
  int32_t Quot(int32_t n) const {
    if (n >= 0) return static_cast<int32_t>((static_cast<uint64_t>(n) * m) >> shift);
    const uint64_t a = uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(n));
    return -static_cast<int32_t>((a * m) >> shift);
  }
};

// Remainder of a 64-bit integer v by d in 1..2^32, by the quotient of Granlund
// and Montgomery's division by an invariant integer (their figure 4.1, N = 64):
// with l = ceil(log2 d) and m = floor(2^64 (2^l - d) / d) + 1 (below 2^64),
// t = floor(m v / 2^64) and q = (t + ((v - t) >> min(l, 1))) >> max(l - 1, 0)
// is floor(v / d) for every 64-bit v; the remainder is v - q d.  Two
// multiplications.
struct Remainder {
  uint64_t m = 0;
  uint32_t d = 0;
  int shift1 = 0, shift2 = 0;
  Remainder() = default;
  explicit Remainder(uint32_t divisor) : d(divisor) {
    int l = 0;
    while ((uint64_t{1} << l) < divisor) ++l;
    m = static_cast<uint64_t>(((static_cast<unsigned __int128>((uint64_t{1} << l) - divisor) << 64) / divisor) + 1);
    shift1 = l < 1 ? l : 1;
    shift2 = l > 1 ? l - 1 : 0;
  }
  uint32_t Of(uint64_t v) const {
    const uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * v) >> 64);
    const uint64_t q = (t + ((v - t) >> shift1)) >> shift2;
    return static_cast<uint32_t>(v - q * d);
  }
};

// The disc by levels: the rows of level k (dyLo[k] <= |dy| <= dyHi[k]) all have
// half width h[k], and h falls from level to level (h[0] = r - 1 at dy = 0).  The
// rows |dy| = r hold no offset and belong to no level.  Empty for r < 1.
struct DiscLevels {
  int64_t reach = 0;  // r - 1: the rows of the disc are dy = -reach..reach
  std::vector<int64_t> h, dyLo, dyHi;
  explicit DiscLevels(int64_t r) {
    if (r < 1) return;
    reach = r - 1;
    for (int64_t dy = 0; dy <= reach; ++dy) {
      const int64_t hw = HalfWidth(r, dy);
      if (h.empty() || h.back() != hw) {
        h.push_back(hw);
        dyLo.push_back(dy);
        dyHi.push_back(dy);
      } else {
        dyHi.back() = dy;
      }
    }
  }
};

// The row buffers of the disc shortcut, one set per band: four channel slots per
// pixel like the worlds, with pads around each row.  The extremes' pads hold the
// neutral values (the largest channel value for a minimum, the lowest for a
// maximum), the column sums' pads zero; no loop ever writes a pad.  column(k) is
// the column sum of the rows |dy| <= dyHi[k] (see DiscRow); columnsRow is the
// output row they were made for, so that the next row can slide them.
template <class T>
class DiscScratch {
 public:
  using Channel = typename T::Channel;
  using Sum = typename T::Sum;
  DiscScratch(int64_t W, const DiscLevels& levels)
      : n_(4 * W),
        sumPad_(4 * ((levels.h.empty() ? 0 : levels.h[0]) + 1) + kSlack),
        lo_(static_cast<size_t>(n_ + 8), std::numeric_limits<Channel>::max()),
        lo2_(lo_),
        hi_(static_cast<size_t>(n_ + 8), std::numeric_limits<Channel>::lowest()),
        hi2_(hi_),
        col_((T::kIsFloat ? 1 : levels.h.size()) * static_cast<size_t>(n_ + 2 * sumPad_), Sum(0)),
        sum_(static_cast<size_t>(n_ + kSlack), Sum(0)) {}
  Channel* lo() { return lo_.data() + 4; }
  Channel* lo2() { return lo2_.data() + 4; }
  Channel* hi() { return hi_.data() + 4; }
  Channel* hi2() { return hi2_.data() + 4; }
  Sum* column(size_t k) { return col_.data() + k * static_cast<size_t>(n_ + 2 * sumPad_) + sumPad_; }
  Sum* sum() { return sum_.data(); }
  int64_t columnsRow = std::numeric_limits<int64_t>::min();
  std::vector<const Sum*> terms;     // DiscRow's list of column sums at offsets
  std::vector<const Channel*> rows;  // DiscRow's rows of a level

 private:
  // DiscSums (integer sums) works in blocks of up to four 64-byte vectors and
  // reads and writes up to one block past the row's slots.  Float discs use
  // one column sum, for a level at a time.
  static constexpr int64_t kSlack = T::kIsFloat ? 0 : 256 / sizeof(Sum);
  int64_t n_, sumPad_;
  std::vector<Channel> lo_, lo2_, hi_, hi2_;
  std::vector<Sum> col_, sum_;
};

// The row kernels also for AVX-512 (sixteen 32-bit lanes a register): the
// passes here are loops over whole rows, and twice the lanes is close to half
// the time where the processor has them.  Same operations in the same order as
// the other paths, so the same bits.
#define RQ_SIMD_FILE "banding_reducer_lanes.inc"
#define RQ_SIMD_WITH_AVX512
#include "simd_paths.inc"

// The paths of this effect's row kernels: simd.h's two and AVX-512.
using Lanes = simd::WidePath;
using simd::Usable;

// A path the tests and the benchmark ask for (-1: none), so that every path is
// checked on a processor that has them all; read once per pass.  Only where the
// includer defines RQ_BANDING_LANES_HOOK: the module itself has no such state.
#if defined(RQ_BANDING_LANES_HOOK)
inline std::atomic<int>& RequestedLanes() {
  static std::atomic<int> requested{-1};
  return requested;
}
#endif

inline Lanes BestLanes() {
#if defined(RQ_BANDING_LANES_HOOK)
  const int asked = RequestedLanes().load(std::memory_order_relaxed);
  if (asked >= 0 && Usable(static_cast<Lanes>(asked))) return static_cast<Lanes>(asked);
#endif
  return simd::BestWidePath();
}

// sobel, continued: a row at a time over all slots (SobelRow), vectorised, on
// copies of the three rows with zero pads: the neighbours outside the area
// count as zero, as the kernel's clipping leaves them out.
template <class T>
int sobel(ParamCore<T> c) {
  using Channel = typename T::Channel;
  const rq::Band band = BandOf(c.height, c.threadCount, c.threadIndex);
  if (band.empty()) return 0;
  const int64_t W = c.width, H = c.height, n = 4 * W;
  std::vector<Channel> rows[3];
  for (auto& r : rows) r.assign(static_cast<size_t>(n + 8), Channel(0));
  const Lanes path = BestLanes();
  // The padded copies of rows y - 1, y, y + 1 roll down with y: one new row per
  // output row.
  Channel* copy[3] = {rows[0].data() + 4, rows[1].data() + 4, rows[2].data() + 4};
  auto load = [&](int k, int64_t yy) {
    if (yy >= 0 && yy < H)
      std::memcpy(copy[k], c.src + yy * c.srcStride, static_cast<size_t>(n) * sizeof(Channel));
    else
      std::fill(copy[k], copy[k] + n, Channel(0));
  };
  load(0, band.start - 1);
  load(1, band.start);
  for (int64_t y = band.start; y < band.end; ++y) {
    load(2, y + 1);
    RQ_SIMD_WIDE_CALL(path, SobelRow<T>(copy[0], copy[1], copy[2], c.dst + y * c.dstStride, W));
    std::swap(copy[0], copy[1]), std::swap(copy[1], copy[2]);
  }
  return 0;
}

// maximize / minimize, continued: a row at a time, the window's column extreme
// over all slots and then m steps along the row (ExtremeRow), vectorised.  Only
// red, green and blue are stored.
template <class T, bool kMax>
int Extreme(const ParamCore<T>& c) {
  using Channel = typename T::Channel;
  const rq::Band band = BandOf(c.height, c.threadCount, c.threadIndex);
  if (band.empty()) return 0;
  const int64_t W = c.width, H = c.height, m = c.reach;
  // Start values: 0 for the maximum, full scale for the minimum.  The edge map
  // holds 0..full scale (or NaN in float, which no comparison takes), so they
  // also pad the rows: the windows come out clipped to the area.
  const Channel start = kMax ? Channel(0) : T::kFull;
  std::vector<Channel> a(static_cast<size_t>(4 * W + 8), start), b(a);
  std::vector<const Channel*> rows(static_cast<size_t>(2 * m + 1));
  const Lanes path = BestLanes();
  for (int64_t y = band.start; y < band.end; ++y) {
    const int64_t y0 = std::max<int64_t>(0, y - m);
    const int64_t y1 = std::min<int64_t>(H - 1, y + m);
    for (int64_t yy = y0; yy <= y1; ++yy) rows[static_cast<size_t>(yy - y0)] = c.src + yy * c.srcStride;
    RQ_SIMD_WIDE_CALL(path, ExtremeRow<Channel, kMax>(rows.data(), y1 - y0 + 1, m, start, a.data() + 4,
                                                  b.data() + 4, c.dst + y * c.dstStride, W));
  }
  return 0;
}

// Whether the double sums of a float disc are exact, whatever their order.
// Non-zero finite floats whose exponents differ by at most 19 are multiples of
// the smallest one's unit in the last place u and below 2^43 u in magnitude, so
// every partial sum of up to 1024 of them, of either sign, is a multiple of u
// below 2^53 u: exact in double.  The shortcut's sums hold fewer terms (a disc
// has at most 305, a running sum adds and takes back at most twice that), so
// they equal the sums taken pixel by pixel in disc order, bit for bit.  RowRange records what a row holds; a disc
// is exact when every row it touches is finite and their ranges together span
// no more than that.
struct RowRange {
  bool finite = true;
  int32_t emin = 1 << 20, emax = -(1 << 20);  // biased exponents (subnormals as 1) of non-zeros
  void Merge(const RowRange& o) {
    finite = finite && o.finite;
    emin = std::min(emin, o.emin);
    emax = std::max(emax, o.emax);
  }
  bool Exact() const { return finite && (emax < emin || emax - emin <= 19); }
};

// reducer: every flat pixel (edge map within L in all three channels) becomes the
// dithered average of the similar pixels (within L of the centre in all three
// channels) of its disc; others keep the copy of the input.
//
// The disc sweep is the cost of the pass, so most pixels skip it: DiscRow gives,
// for a whole row at once, each disc's smallest and largest value per channel and
// its plain sums.  Where the extremes lie within L of the centre every pixel of
// the disc is similar, so F = l and the similar sums are the plain sums; only the
// other flat pixels are swept (and in float the rows whose sums could round, see
// RowRange; and rows after a row where the shortcut hardly served).  Both give
// the same F and sums, so the draws and the averages are those of the sweep.
//
// Non-finite float colour: a centre with NaN or an infinity in a channel is
// similar to nothing, itself included (its difference to itself is NaN), so it
// has no average; it keeps the copy of the input, as an edge does, and draws
// nothing.  A non-finite neighbour is never similar to a finite centre, so the
// averages of the others stay finite.
template <class T>
int reducer(ParamCore<T> c) {
  using Channel = typename T::Channel;
  using Level = typename T::Level;
  using Sum = typename T::Sum;
  const rq::Band band = BandOf(c.height, c.threadCount, c.threadIndex);
  if (band.empty()) return 0;
  const int64_t W = c.width, H = c.height;
  const int64_t r = std::max<int64_t>(c.info->blurRadius, 0);
  const Level L = ThresholdLevel<T>(c.info->threshold);
  const int32_t S = DitherScale<T>(c.info->strength);
  std::vector<int64_t> half(static_cast<size_t>(2 * r + 1));
  for (int64_t dy = -r; dy <= r; ++dy) half[static_cast<size_t>(dy + r)] = HalfWidth(r, dy);

  // |a - b| <= L: in integers at the integer depths, in double in float.
  auto within = [L](Channel a, Channel b) {
    if constexpr (T::kIsFloat)
      return std::fabs(double(a) - double(b)) <= L;
    else
      return std::abs(int32_t(a) - int32_t(b)) <= L;
  };

  const DiscLevels levels(r);
  const bool shortcut = !levels.h.empty();
  std::unique_ptr<DiscScratch<T>> scratch;
  if (shortcut) scratch = std::make_unique<DiscScratch<T>>(W, levels);
  const Lanes path = BestLanes();
  std::vector<const Channel*> rows(static_cast<size_t>(2 * levels.reach + 2));
  std::vector<uint8_t> ok(static_cast<size_t>(W)), slot(static_cast<size_t>(4 * W));
  std::vector<uint8_t> flat(static_cast<size_t>(W));
  std::vector<int32_t> lcount(static_cast<size_t>(W));
  int64_t countedLo = 1, countedHi = -1;  // the rows lcount was made for
  int64_t skipRows = 0;                   // rows to go without the shortcut

  // The divisors: l and F count disc pixels (at most DiscSize(r)); G is below
  // S + 1.  Remainders by G are made when first needed.
  // (1 is always there: a pixel with no disc, radius below 1, divides by it.)
  const int64_t maxDisc = std::max<int64_t>(DiscSize(r), 1);
  std::vector<Reciprocal> byCount(static_cast<size_t>(maxDisc + 1));
  for (int64_t d = 1; d <= maxDisc; ++d) byCount[static_cast<size_t>(d)] = Reciprocal(uint32_t(d));
  std::vector<Remainder> byG(static_cast<size_t>(std::max(S, 0) + 1));

  // Float: the range of each source row the band's discs touch.
  const int64_t firstRow = std::max<int64_t>(0, band.start - levels.reach);
  const int64_t lastRow = std::min<int64_t>(H - 1, band.end - 1 + levels.reach);
  std::vector<RowRange> ranges;
  if constexpr (T::kIsFloat) {
    if (shortcut) {
      ranges.resize(static_cast<size_t>(lastRow - firstRow + 1));
      for (int64_t y = firstRow; y <= lastRow; ++y) {
        const Channel* row = c.src + y * c.srcStride;
        RowRange& rr = ranges[static_cast<size_t>(y - firstRow)];
        RQ_SIMD_WIDE_CALL(path, RowRangeOf(row, 4 * W, &rr.finite, &rr.emin, &rr.emax));
      }
    }
  }

  // One row at a time: first F, l and the similar sums of every flat pixel (the
  // shortcut's pixels have theirs in the disc sums already, the others are swept
  // into them), then the row's draws (one per pixel with G > 0, in pixel order)
  // taken in one go, then the dithered averages of the whole row in vector lanes.
  // Per channel slot: the sums (acc), the offsets d (dslot), the divisor F (by
  // its Reciprocal at the integer depths, as a double in float) and whether the
  // slot is stored (store: the red, green and blue of flat pixels with F > 0).
  // The divisors hold the count of the whole disc, lcount, outside a row; a row
  // puts its swept pixels' F in and takes it out again.
  using Mask = std::conditional_t<sizeof(Channel) == 1, uint8_t,
                                  std::conditional_t<sizeof(Channel) == 2, uint16_t, uint32_t>>;
  const size_t slots = static_cast<size_t>(4 * W);
  std::vector<Sum> own(slots);  // the sums of rows without the shortcut
  std::vector<Sum> dslot(slots);
  std::vector<Mask> store(slots);
  std::vector<uint32_t> qm(T::kIsFloat ? 0 : slots), qs(qm);
  std::vector<double> fdiv(T::kIsFloat ? slots : 0);

  std::vector<int32_t> gp(static_cast<size_t>(W)), swept;
  std::vector<uint64_t> draws(static_cast<size_t>(W));
  swept.reserve(static_cast<size_t>(W));
  // The divisor of the slots of pixel x: F, or lcount[x] outside a row.
  // (A count of 0, before any or with no disc, is never a stored pixel's: it
  // divides by 1 instead, so that no lane divides by zero.)
  auto setDivisor = [&](int64_t x, int32_t F) {
    if (F == 0) F = 1;
    for (int ch = 0; ch < 4; ++ch) {
      const size_t i = static_cast<size_t>(4 * x + ch);
      if constexpr (T::kIsFloat) {
        fdiv[i] = F;
      } else {
        const Reciprocal& q = byCount[static_cast<size_t>(F)];
        qm[i] = static_cast<uint32_t>(q.m);
        qs[i] = static_cast<uint32_t>(q.shift);
      }
    }
  };
  for (int64_t x = 0; x < W; ++x) setDivisor(x, 0);
  // The remainders by S, the G of every shortcut pixel (F = l gives G = S).
  const Remainder byS(static_cast<uint32_t>(std::max(S, 1)));

  for (int64_t y = band.start; y < band.end; ++y) {
    size_t wanted = 0;
    const Channel* mrow = c.mask + y * c.maskStride;
    const Channel* srow = c.src + y * c.srcStride;
    Channel* drow = c.dst + y * c.dstStride;
    const int64_t dyLo = -std::min(y, r), dyHi = std::min(r, H - 1 - y);

    if (!RQ_SIMD_WIDE_CALL(path, FlatRow<T>(mrow, L, flat.data(), W))) continue;

    // The row's disc extremes and sums, where they can stand for the sweep.
    // Where the last rows' discs were hardly ever all similar (noise, texture)
    // the shortcut's row costs more than it saves: a few rows go without it.
    bool fast = shortcut && skipRows == 0;
    if (skipRows > 0) --skipRows;
    if constexpr (T::kIsFloat) {
      if (fast) {
        RowRange rr;
        for (int64_t dy = std::max(dyLo, -levels.reach); dy <= std::min(dyHi, levels.reach); ++dy)
          rr.Merge(ranges[static_cast<size_t>(y + dy - firstRow)]);
        fast = rr.Exact();
      }
    }
    int64_t flats = 0, alike = 0;  // flat pixels, and those the shortcut serves
    if (fast) {
      for (int64_t dy = -levels.reach - 1; dy <= levels.reach; ++dy) {
        const bool inside = y + dy >= 0 && y + dy < H;
        rows[static_cast<size_t>(dy + levels.reach + 1)] =
            inside ? c.src + (y + dy) * c.srcStride : nullptr;
      }
      // Integer column sums slide down from the row above when it made them.
      const bool slide = !T::kIsFloat && scratch->columnsRow == y - 1;
      const bool odd = RQ_SIMD_WIDE_CALL(path, DiscRow<T>(levels, rows.data(), W, *scratch, slide));
      scratch->columnsRow = y;
      const Channel* lo = odd ? scratch->lo2() : scratch->lo();
      const Channel* hi = odd ? scratch->hi2() : scratch->hi();
      RQ_SIMD_WIDE_CALL(path, AllSimilar<T>(lo, hi, srow, L, ok.data(), slot.data(), W));
      for (int64_t x = 0; x < W; ++x) {
        flats += flat[static_cast<size_t>(x)];
        alike += flat[static_cast<size_t>(x)] & ok[static_cast<size_t>(x)];
      }
      if (alike * 16 < flats) skipRows = 7;
      if (dyLo != countedLo || dyHi != countedHi) {
        countedLo = dyLo, countedHi = dyHi;
        for (int64_t x = 0; x < W; ++x) {
          const int64_t dxLo = -std::min(x, r), dxHi = std::min(r, W - 1 - x);
          int32_t l = 0;
          for (int64_t dy = dyLo; dy <= dyHi; ++dy) {
            const int64_t hw = half[static_cast<size_t>(dy + r)];
            const int64_t x0 = std::max(dxLo, -hw), x1 = std::min(dxHi, hw);
            if (x1 >= x0) l += static_cast<int32_t>(x1 - x0 + 1);
          }
          lcount[static_cast<size_t>(x)] = l;
          setDivisor(x, l);
        }
      }
    }

    Sum* acc = fast ? scratch->sum() : own.data();
    swept.clear();
    // A row whose flat pixels the shortcut serves all (the common case in a
    // gradient) has G = S at each of them and nothing to sweep.
    const bool allFast = fast && alike == flats;
    if (allFast) wanted = S > 0 ? static_cast<size_t>(flats) : 0;
    for (int64_t x = 0; x < W && !allFast; ++x) {
      int32_t& G = gp[static_cast<size_t>(x)];
      G = 0;
      if (!flat[static_cast<size_t>(x)]) continue;  // an edge: keeps the copy of the input
      if (fast && ok[static_cast<size_t>(x)]) {
        // Every disc pixel is similar: F = l, the sums are the disc's, G = S.
        G = S;
        wanted += S > 0;
        continue;
      }
      const Channel* cp = srow + x * 4;
      const Channel cr = cp[1], cg = cp[2], cb = cp[3];
      int32_t l = 0, F = 0;
      Sum sr = 0, sg = 0, sb = 0;
      const int64_t dxLo = -std::min(x, r), dxHi = std::min(r, W - 1 - x);
      for (int64_t dy = dyLo; dy <= dyHi; ++dy) {
        const int64_t hw = half[static_cast<size_t>(dy + r)];
        const int64_t x0 = std::max(dxLo, -hw), x1 = std::min(dxHi, hw);
        const Channel* nrow = c.src + (y + dy) * c.srcStride;
        if (x1 >= x0) l += static_cast<int32_t>(x1 - x0 + 1);
        // Without branches: whether a neighbour is similar changes from pixel to
        // pixel in a gradient and would defeat branch prediction.  Adding zero
        // for a dissimilar neighbour leaves every sum exactly as it was.
        for (int64_t dx = x0; dx <= x1; ++dx) {
          const Channel* n = nrow + (x + dx) * 4;
          const bool similar = (int{within(n[1], cr)} & int{within(n[2], cg)} & int{within(n[3], cb)}) != 0;
          F += similar;
          sr += similar ? Sum(n[1]) : Sum(0);
          sg += similar ? Sum(n[2]) : Sum(0);
          sb += similar ? Sum(n[3]) : Sum(0);
        }
      }
      Sum* ps = acc + x * 4;
      if (l == 0) {
        // No disc (radius below 1): the pixel is stored as it is, clamped; as an
        // average of itself by 1, with no dither.
        ps[1] = Sum(cr), ps[2] = Sum(cg), ps[3] = Sum(cb);
        F = 1;
      } else if (F == 0) {
        flat[static_cast<size_t>(x)] = 0;  // a non-finite float centre: keeps the copy
        continue;
      } else {
        // G = (F x S) / l; F x S < 2^31 (F <= 305, S <= 65535 / 100 x 100).
        G = byCount[static_cast<size_t>(l)].Quot(F * S);
        wanted += G > 0;
        ps[1] = sr, ps[2] = sg, ps[3] = sb;
      }
      setDivisor(x, F);
      swept.push_back(static_cast<int32_t>(x));
    }
    if (wanted > 0) DitherGenerator<T>::xor128(draws.data(), wanted);

    // The offsets: d = (v mod G) - floor(G / 2), the same on the three sums.  In
    // float d / 255 (see DitherScale); without a draw -0.0, which leaves every
    // double as it is (x + -0 = x, -0 included), as adding nothing does.
    size_t next = 0;
    for (int64_t x = 0; x < W; ++x) {
      const bool stored = flat[static_cast<size_t>(x)] != 0;
      const int32_t G = allFast ? (stored ? S : 0) : gp[static_cast<size_t>(x)];
      Sum d = T::kIsFloat ? Sum(-0.0) : Sum(0);
      if (G > 0) {
        const uint64_t v = draws[next++];
        uint32_t rem;
        if (G == S) {
          rem = byS.Of(v);
        } else {
          Remainder& mod = byG[static_cast<size_t>(G)];
          if (mod.d == 0) mod = Remainder(static_cast<uint32_t>(G));
          rem = mod.Of(v);
        }
        const int32_t di = static_cast<int32_t>(rem) - G / 2;
        if constexpr (T::kIsFloat)
          d = di / 255.0;
        else
          d = di;
      }
      const Mask on = stored ? Mask(~Mask(0)) : Mask(0);
      Sum* pd = dslot.data() + 4 * x;
      Mask* pm = store.data() + 4 * x;
      pd[0] = pd[1] = pd[2] = pd[3] = d;
      pm[0] = 0, pm[1] = pm[2] = pm[3] = on;
    }

    if constexpr (T::kIsFloat)
      RQ_SIMD_WIDE_CALL(path, AveragesFloat(acc, dslot.data(), fdiv.data(), store.data(), drow,
                                        static_cast<int64_t>(slots)));
    else
      RQ_SIMD_WIDE_CALL(path, Averages<Channel>(acc, dslot.data(), qm.data(), qs.data(), store.data(),
                                            T::kFull, drow, static_cast<int64_t>(slots)));
    for (int32_t x : swept) setDivisor(x, lcount[static_cast<size_t>(x)]);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// T1 and T2 of a w x h area: packed arrays of four channels per pixel.  They are
// not cleared: every pass writes all the channels the next reads.  ok() is false
// when they cannot be had, sizes that overflow included.
//
// A frame's planes are fresh memory (16 to 66 MB at 1920 x 1080), and touching
// fresh memory costs a page fault per page, taken by the four bands of the first
// passes at once: more than the passes themselves.  Large planes therefore ask
// for huge pages where the system has them (Linux: 2 MB pages on request), a
// fault per 2 MB instead of per 4 KB.  Elsewhere, or refused, they are plain
// memory; nothing but the speed depends on it.
struct PlaneFree {
  void operator()(void* p) const { std::free(p); }
};

inline void* AllocatePlane(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes >= 2 * kHuge) {
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    if (rounded >= bytes) {
      void* p = std::aligned_alloc(kHuge, rounded);
      if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
      return p;
    }
  }
#endif
  return std::malloc(bytes == 0 ? 1 : bytes);
}

template <class T>
struct Planes {
  using Channel = typename T::Channel;
  explicit Planes(rq::Area area) {
    size_t elements = 0, bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(area.w), static_cast<size_t>(area.h),
                               &elements) ||
        __builtin_mul_overflow(elements, size_t{4}, &elements) ||
        __builtin_mul_overflow(elements, sizeof(Channel), &bytes))
      return;
    // Channels are trivial types: the memory is the array.
    t1.reset(static_cast<Channel*>(AllocatePlane(bytes)));
    t2.reset(static_cast<Channel*>(AllocatePlane(bytes)));
  }
  bool ok() const { return t1 != nullptr && t2 != nullptr; }
  std::unique_ptr<Channel[], PlaneFree> t1, t2;
};

}  // namespace banding_reducer
