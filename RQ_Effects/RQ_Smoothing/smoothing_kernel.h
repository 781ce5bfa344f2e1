// The smoothing render body, written once over a depth-traits type.
//
// Every pixel of the source is compared with its four direct neighbours.  Where
// the comparison finds a step of a staircase edge, the two edge segments on
// either side of the step are measured (runs) and the row and column through the
// step are redrawn as ramps that pass from one side's value to the other's along a
// tone curve.  A few fixed patterns (specks, bumps, notches, dots) get local
// averages instead.  Decisions always read the unchanged source; results go to the
// destination, so a later centre's ramp may overwrite what an earlier one wrote.
//
// The per-depth arithmetic (distances, limits, blends, averages, stores) lives in
// the traits Traits8 / Traits16 / Traits32; everything else is shared.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__) && !defined(RQ_SIMD_PORTABLE)
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "effect.h"
#include "parallel.h"
#include "simd.h"
#include "smoothing.h"

namespace smoothing {

#if RQ_SIMD_X86
RQ_TARGET_BEGIN_AVX2
namespace avx2 {
inline __m256i Load8(const PF_Pixel* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Whether each of the eight pixels c differs from its neighbour n in the colour
// pass's sense: the sum of the squared red, green and blue differences above
// `limit` (all lanes -1 where it is).  Alpha sits in the low byte of a lane,
// green two bytes up; red and blue are taken one byte further on.
inline __m256i ColorDiffers8(__m256i c, __m256i n, __m256i limit) {
  const __m256i bytes02 = _mm256_set1_epi32(0x00FF00FF);
  const __m256i green = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m256i dg = _mm256_and_si256(
      _mm256_sub_epi16(_mm256_and_si256(c, bytes02), _mm256_and_si256(n, bytes02)), green);
  const __m256i drb = _mm256_sub_epi16(_mm256_and_si256(_mm256_srli_epi32(c, 8), bytes02),
                                       _mm256_and_si256(_mm256_srli_epi32(n, 8), bytes02));
  const __m256i dist = _mm256_add_epi32(_mm256_madd_epi16(dg, dg), _mm256_madd_epi16(drb, drb));
  return _mm256_cmpgt_epi32(dist, limit);
}

// The 8-bit mark loop of Smoother::MarkRow eight pixels at a time (processors
// with AVX2): bit x of `todo` for each centre from x = 1 on that is not
// transparent and either has a neighbour of another alpha or a horizontal and a
// vertical neighbour of another colour.  Returns the first centre it left to the
// narrower loops.
inline void PutBits(uint64_t* set, size_t x, uint64_t m, size_t lanes) {
  const size_t sh = x & 63;
  set[x >> 6] |= m << sh;
  if (sh > 64 - lanes) set[(x >> 6) + 1] |= m >> (64 - sh);
}

inline size_t MarkRow8(const PF_Pixel* up, const PF_Pixel* row, const PF_Pixel* dn, uint64_t* todo,
                       size_t words, size_t w, int32_t color_limit) {
  const __m256i alpha_mask = _mm256_set1_epi32(0xFF);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i limit = _mm256_set1_epi32(color_limit);
  size_t x = 1;
  for (; x + 8 < w; x += 8) {
    const __m256i c = Load8(row + x);
    const __m256i l = Load8(row + x - 1), r = Load8(row + x + 1), u = Load8(up + x),
                  d = Load8(dn + x);
    const __m256i differ =
        _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(l, c), _mm256_xor_si256(r, c)),
                        _mm256_or_si256(_mm256_xor_si256(u, c), _mm256_xor_si256(d, c)));
    // Most groups lie inside flat areas or transparency: nothing to mark.
    const __m256i quiet = _mm256_or_si256(_mm256_cmpeq_epi32(differ, zero),
                                          _mm256_cmpeq_epi32(_mm256_and_si256(c, alpha_mask), zero));
    if (_mm256_movemask_epi8(quiet) == -1) continue;
    const __m256i alpha_differs = _mm256_and_si256(differ, alpha_mask);
    const __m256i dl = ColorDiffers8(c, l, limit), dr = ColorDiffers8(c, r, limit),
                  du = ColorDiffers8(c, u, limit), dd = ColorDiffers8(c, d, limit);
    const __m256i corner = _mm256_and_si256(_mm256_or_si256(dl, dr), _mm256_or_si256(du, dd));
    const __m256i same_alpha = _mm256_cmpeq_epi32(alpha_differs, zero);
    // skip: transparent, or same alpha all round and no colour corner.
    const __m256i skip = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_and_si256(c, alpha_mask), zero),
                                         _mm256_andnot_si256(corner, same_alpha));
    auto bits = [](__m256i v) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(v))));
    };
    const uint64_t m = ~bits(skip) & 0xFF;
    if (m == 0) continue;
    PutBits(todo, x, m, 8);
    PutBits(todo + words, x, m & bits(same_alpha), 8);
    PutBits(todo + 2 * words, x, m & bits(dl), 8);
    PutBits(todo + 3 * words, x, m & bits(dr), 8);
    PutBits(todo + 4 * words, x, m & bits(du), 8);
    PutBits(todo + 5 * words, x, m & bits(dd), 8);
  }
  return x;
}
}  // namespace avx2
RQ_TARGET_END
#endif

inline constexpr int kToneSize = 1024;
using ToneTable = std::array<int32_t, kToneSize>;

// ---------------------------------------------------------------------------
// Depth traits.

// The integer depths share their result arithmetic: blends in unsigned 32 bits
// with a 10-bit shift, averages through a double division truncated, shifts for
// the /16 and /4 colour averages.
template <class Base>
struct IntegerSmooth : Base {
  using Pixel = typename Base::Pixel;
  using Channel = typename Base::Channel;
  using Wide = uint32_t;  // channel sums and products (never negative)
  using Dist = int32_t;   // distances and limits

  static Channel Blend(int32_t t, Channel first, Channel second) {
    const uint32_t tt = static_cast<uint32_t>(t);
    return static_cast<Channel>(((1024u - tt) * first + tt * second) >> 10);
  }
  static Channel Average(Wide sum, double divisor) {
    return static_cast<Channel>(static_cast<double>(sum) / divisor);
  }
  static Channel Third(Channel a) { return Average(a, 3.0); }
  static Wide Div16(Wide s) { return s >> 4; }
  static Wide Div4(Wide s) { return s >> 2; }
  static Wide Div10(Wide s) { return s / 10u; }
  static Wide Half(Wide s) { return s >> 1; }
  static Channel Store(double v) { return static_cast<Channel>(v); }
  // The dot update can overshoot the full scale (a bright neighbour of a bright
  // centre); it is held at full scale rather than wrapped into a dark value.
  static Channel StoreClamped(double v) {
    if (v > static_cast<double>(Base::kFull)) return Base::kFull;
    return v > 0 ? static_cast<Channel>(v) : Channel{0};
  }
  static Wide ChannelSum(const Pixel& p) { return Wide{p.red} + p.green + p.blue; }
};

// A double known to lie in 0..2^31 in use; anything else saturates instead of
// being an undefined conversion.
inline int32_t TruncToInt(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

struct Traits8 : IntegerSmooth<rq::Depth8> {
  static Dist AlphaDist(Channel u, Channel v) {
    const int32_t d = int32_t{u} - int32_t{v};
    return d * d;
  }
  static Dist ColorDist(const Pixel& u, const Pixel& v) {
    const int32_t r = int32_t{u.red} - v.red, g = int32_t{u.green} - v.green,
                  b = int32_t{u.blue} - v.blue;
    return r * r + g * g + b * b;
  }
  static Dist AlphaLimit(double threshold) {
    const double t = 255 - (threshold / 100) * 255;
    return TruncToInt(static_cast<double>(TruncToInt(t)) * t);
  }
  static Dist ColorLimit(double threshold) {
    const double t3 = (255 - (threshold / 100) * 255) * 3;
    return TruncToInt(static_cast<double>(TruncToInt(t3)) * t3);
  }
};

struct Traits16 : IntegerSmooth<rq::Depth16> {
  static Dist AlphaDist(Channel u, Channel v) { return std::abs(int32_t{u} - int32_t{v}); }
  static Dist ColorDist(const Pixel& u, const Pixel& v) {
    return std::abs(int32_t{u.red} - v.red) + std::abs(int32_t{u.green} - v.green) +
           std::abs(int32_t{u.blue} - v.blue);
  }
  static Dist AlphaLimit(double threshold) {
    return TruncToInt(std::fabs(32768 - (threshold / 100) * 32768));
  }
  static Dist ColorLimit(double threshold) {
    return TruncToInt(std::fabs((32768 - (threshold / 100) * 32768) * 3));
  }
};

// Float computes in double and stores single precision.
struct Traits32 : rq::Depth32 {
  using Wide = double;
  using Dist = double;

  static Channel Blend(int32_t t, Channel first, Channel second) {
    return static_cast<Channel>(
        (static_cast<double>(1024 - t) * first + static_cast<double>(t) * second) * (1.0 / 1024));
  }
  static Channel Average(Wide sum, double divisor) { return static_cast<Channel>(sum / divisor); }
  // The third is taken in single precision (the same value as the double quotient
  // rounded to single: division is exactly rounded either way).
  static Channel Third(Channel a) { return a / 3.0f; }
  static Wide Div16(Wide s) { return s * 0.0625; }
  static Wide Div4(Wide s) { return s * 0.25; }
  static Wide Div10(Wide s) { return s / 10.0; }
  static Wide Half(Wide s) { return s * 0.5; }
  static Channel Store(double v) { return static_cast<Channel>(v); }
  static Channel StoreClamped(double v) { return static_cast<Channel>(v); }  // as computed
  static Wide ChannelSum(const Pixel& p) { return static_cast<double>(p.red) + p.green + p.blue; }
  static Dist AlphaDist(Channel u, Channel v) {
    const double d = static_cast<double>(u) - static_cast<double>(v);
    return d * d;
  }
  static Dist ColorDist(const Pixel& u, const Pixel& v) {
    const double r = static_cast<double>(u.red) - v.red, g = static_cast<double>(u.green) - v.green,
                 b = static_cast<double>(u.blue) - v.blue;
    return r * r + g * g + b * b;
  }
  static Dist AlphaLimit(double threshold) {
    const double t = 1 - threshold / 100;
    return t * t;
  }
  static Dist ColorLimit(double threshold) {
    const double t3 = (1 - threshold / 100) * 3;
    return t3 * t3;
  }
};

// ---------------------------------------------------------------------------
// Tone tables.

// Quarter sine scaled to 0..1023.  The constant is 3.141592 as the curve was
// designed with, not the double nearest to pi.
inline ToneTable BuildToneSin() {
  ToneTable t{};
  for (int i = 0; i < kToneSize; ++i)
    t[i] = static_cast<int32_t>(std::sin(i * 3.141592 * 0.5 * (1.0 / 1024)) * 1023);
  return t;
}

// The sine table of one depth: built on its first use and read-only after that.
// The function-local static makes the build happen exactly once even when two
// renders of the depth start together.
template <class T>
const ToneTable& ToneSin() {
  static const ToneTable fs_toneSin = BuildToneSin();
  return fs_toneSin;
}

// entry i = trunc(min(1023, (sine[i] * w + (1 - w) * i) * power)): a linear ramp
// with `w` of the sine curve mixed in, raised by the power factor and capped.
inline void FillToneTable(ToneTable& out, const ToneTable& sine, double w, double power) {
  for (int i = 0; i < kToneSize; ++i) {
    double v = (sine[i] * w + (1 - w) * i) * power;
    if (v > 1023) v = 1023;
    out[i] = static_cast<int32_t>(v);
  }
}

// The sliders' valid range is 0..100; a value outside it (which a host that
// enforces the range never hands over) is taken at the nearest end, so that every
// table index and ramp extent below stays inside its bounds.
inline double SliderValue(double v) {
  if (!(v >= 0)) return 0;  // also NaN
  return v > 100 ? 100 : v;
}

// ---------------------------------------------------------------------------
// Ramp geometry along one axis, from the runs on either side of the centre.

struct RampPlan {
  int before = 0;                         // pixels drawn before the centre
  int32_t last = 0;                       // last position drawn (centre position or beyond)
  int32_t k0 = 0;                         // first tone index
  int32_t stepBefore = 0, stepAfter = 0;  // signed index steps
  bool descending = false;                // the far neighbour differs: index runs downward
};

// What a ramp's plan takes from the half runs hB and hA alone (its reach on
// either side and its tone indices); the position on the axis only clips it.
struct RampShape {
  int32_t before = 0, after = 0;  // pixels before the centre, positions after it
  int32_t kAscending = 0, kDescending = 0;
  int32_t stepB = 0, stepA = 0;
};

inline RampShape ShapeRamp(int hB, int hA, double P, double s) {
  RampShape r;
  r.before = static_cast<int>(hB * P);
  r.after = static_cast<int32_t>(hA * P);
  const double fB = hB * P + 0.01;
  const double fA = hA * P + 0.01;
  const double total = fB + fA;
  const double q = s / (total + 0.1);
  const double p = 1 - q;
  const double m = fB * (p - q) / total;
  r.stepB = static_cast<int32_t>((m / fB) * 1023);
  r.stepA = static_cast<int32_t>((((p - q) - m) / fA) * 1023);
  r.kDescending = static_cast<int32_t>(p * 1023);
  r.kAscending = static_cast<int32_t>(q * 1023);
  return r;
}

inline RampPlan PlanFromShape(const RampShape& sh, int32_t pos, int32_t extent, bool far_differs) {
  RampPlan r;
  r.before = sh.before;
  r.last = pos + sh.after;
  if (r.last >= extent) r.last = extent - 1;
  r.descending = far_differs;
  if (far_differs) {
    r.k0 = sh.kDescending;
    r.stepBefore = -sh.stepB;
    r.stepAfter = -sh.stepA;
  } else {
    r.k0 = sh.kAscending;
    r.stepBefore = sh.stepB;
    r.stepAfter = sh.stepA;
  }
  return r;
}

// pos: the centre's position on the axis; extent: W or H; P: power factor;
// s: the pass's spread constant; far_differs: whether R (or D) differs from the
// centre.
inline RampPlan PlanRamp(int32_t pos, int32_t extent, int run_before, int run_after, double P,
                         double s, bool far_differs) {
  const int hB = (run_before + 1) / 2;  // a run of -1 gives 0
  const int hA = (run_after + 1) / 2;
  return PlanFromShape(ShapeRamp(hB, hA, P, s), pos, extent, far_differs);
}

// The shapes of the short ramps most edges draw, for one pass, worked out once
// a render (the divisions they take cost more than a look-up); longer ones are
// worked out where they occur, by the very same function.
class RampShapes {
 public:
  static constexpr int kHalfRuns = 16;  // half runs 0..15 on either side

  void Fill(double P, double s) {
    P_ = P, s_ = s;
    for (int b = 0; b < kHalfRuns; ++b)
      for (int a = 0; a < kHalfRuns; ++a) table_[b * kHalfRuns + a] = ShapeRamp(b, a, P, s);
  }
  RampPlan Plan(int32_t pos, int32_t extent, int run_before, int run_after, bool far_differs) const {
    const int hB = (run_before + 1) / 2;
    const int hA = (run_after + 1) / 2;
    if (static_cast<unsigned>(hB) < kHalfRuns && static_cast<unsigned>(hA) < kHalfRuns)
      return PlanFromShape(table_[hB * kHalfRuns + hA], pos, extent, far_differs);
    return PlanFromShape(ShapeRamp(hB, hA, P_, s_), pos, extent, far_differs);
  }

 private:
  double P_ = 1, s_ = 0;
  std::array<RampShape, kHalfRuns * kHalfRuns> table_{};
};

// What one render derives from ParamInfo: the tone tables, power factors, weight
// fractions and difference limits of the two passes.
template <class T>
struct Settings {
  using Dist = typename T::Dist;
  double pA = 1, wA = 0, pC = 1, wC = 0;
  Dist alphaLimit{}, colorLimit{};
  ToneTable toneAlpha{}, toneColor{};
  RampShapes rampsAlpha, rampsColor;  // the alpha pass's spread is 0.1, the colour pass's 0.2

  explicit Settings(const ParamInfo& info) {
    const double alphaPower = SliderValue(info.alphaPower);
    const double alphaWeight = SliderValue(info.alphaWeight);
    const double colorPower = SliderValue(info.colorPower);
    const double colorWeight = SliderValue(info.colorWeight);
    pA = (alphaPower / 100) / 5 + 1;
    wA = alphaWeight / 100;
    pC = (colorPower / 100) / 5 + 1;
    wC = colorWeight / 100;
    alphaLimit = T::AlphaLimit(SliderValue(info.alphaThreshold));
    colorLimit = T::ColorLimit(SliderValue(info.colorThreshold));
    const ToneTable& sine = ToneSin<T>();
    FillToneTable(toneAlpha, sine, wA, pA);
    FillToneTable(toneColor, sine, wC, pC);
    rampsAlpha.Fill(pA, 0.1);
    rampsColor.Fill(pC, 0.2);
  }
};

// Runs on the four sides of a centre; 0 unless a scan sets them.
struct Runs {
  int left = 0, right = 0, up = 0, down = 0;
};

// ---------------------------------------------------------------------------
// The two passes over one frame.

template <class T>
class Smoother {
 public:
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  using Wide = typename T::Wide;
  using Dist = typename T::Dist;

  Smoother(const rq::WorldView<Pixel>& src, const rq::WorldView<Pixel>& dst, int32_t w, int32_t h,
           const Settings<T>& settings)
      : src_(src), dst_(dst), W_(w), H_(h), s_(settings) {}

  // Walks the centres: rows 1..H-2, columns 1..W-2; the outermost rows and
  // columns change only through a neighbour's ramp or notch fill.
  //
  // A centre inside a flat area (its four neighbours the very same pixel) has
  // nothing that differs and nothing transparent around it, so both passes would
  // do nothing; such centres, and transparent ones, are sorted out a row at a
  // time into a bit set, and only the remaining centres are visited, still in
  // walk order.
  //
  // Frames of some size are walked by several threads: the decisions read only
  // the source, so the rows can be decided in any order, in chunks of rows.  A
  // chunk records its writes as operations in walk order, and the calling thread
  // carries the chunks' operations out one chunk after the other, in walk order,
  // so every write (and the notch fills' test of the destination) happens in the
  // same order as in a plain walk.  A chunk that the calling thread decides when
  // it is the next to carry out needs no record: its writes are made at once.
  // So the calling thread starts with the first chunks of the frame to itself
  // (with one or two helpers, while they decide the chunks after them; beyond
  // that, carrying out the records keeps it busy).  Returns false when memory
  // ran out.  `cpus`: the processors to use (a test may ask for any number).
  bool Run(int cpus = rq::AvailableCpus()) {
    if (H_ < 3 || W_ < 3) return true;
    const int32_t rows = H_ - 2;  // centre rows 1..H-2
    const int32_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    const int64_t pixels = int64_t{W_} * H_;
    const int32_t helpers =
        pixels < kThreadPixels ? 0 : std::min<int32_t>({cpus, 8, chunks}) - 1;
    if (helpers <= 0) {
      std::vector<uint64_t> todo = TodoBits();
      for (int32_t y = 1; y <= H_ - 2; ++y) WalkRow(y, todo);
      return true;
    }

    // A chunk to a cache line of its own: the thread deciding it updates its
    // list's end with every operation, and the neighbouring chunks are decided by
    // other threads at the same time, so two chunks sharing a line would make
    // every recorded operation pull the line from another core.
    struct alignas(64) Chunk {
      std::vector<Op> ops;
      std::atomic<int> state{0};  // 0 pending, 1 decided, 2 failed
    };
    std::vector<Chunk> chunk(static_cast<size_t>(chunks));
    // The calling thread's own first chunks: its share of the deciding, given
    // that it also carries out the records of all later chunks (a record takes
    // roughly a third of its chunk's deciding time).
    const int32_t own = helpers == 1 ? chunks / 3 : helpers == 2 ? chunks / 9 : 0;
    std::atomic<int32_t> next{own};
    bool ok = true;  // (the calling thread's)
    // The operation lists of chunks already carried out, emptied, for the next
    // chunks to fill: a frame then runs on a few lists that stay in the cache,
    // instead of allocating (and faulting in) fresh memory for every chunk.
    std::mutex spare_lock;
    std::vector<std::vector<Op>> spare;
    auto take_list = [&](std::vector<Op>& ops) {
      {
        std::lock_guard<std::mutex> hold(spare_lock);
        if (!spare.empty()) {
          ops.swap(spare.back());
          spare.pop_back();
          return;
        }
      }
      ops.reserve(kListOps);
    };
    auto give_list = [&](std::vector<Op>& ops) {
      if (ops.capacity() == 0) return;  // a chunk written at once had none
      ops.clear();
      std::lock_guard<std::mutex> hold(spare_lock);
      spare.emplace_back().swap(ops);
    };
    // Decides chunks until none is left; `stop_at` >= 0 (the calling thread):
    // returns as soon as that chunk is decided (by anyone), and makes that
    // chunk's writes at once if it decides it itself.
    auto decide = [&](int32_t stop_at) {
      Smoother local(src_, dst_, W_, H_, s_);
      std::vector<uint64_t> todo;
      try {
        todo = TodoBits();
      } catch (...) {
        todo.clear();
      }
      while (stop_at < 0 || chunk[static_cast<size_t>(stop_at)].state.load() == 0) {
        const int32_t c = next.fetch_add(1);
        if (c >= chunks) return;
        Chunk& k = chunk[static_cast<size_t>(c)];
        int result = 1;
        if (todo.empty()) {
          result = 2;
        } else {
          try {
            if (c == stop_at && ok) {
              local.ops_ = nullptr;  // every earlier chunk's writes are made
            } else {
              take_list(k.ops);
              local.ops_ = &k.ops;
            }
            const int32_t y0 = 1 + c * kChunkRows, y1 = std::min(y0 + kChunkRows, H_ - 1);
            for (int32_t y = y0; y < y1; ++y) local.WalkRow(y, todo);
          } catch (...) {
            result = 2;
          }
        }
        k.state.store(result);
        k.state.notify_all();
      }
    };

    // The helpers decide chunks while this thread carries out the decided ones in
    // walk order (deciding itself whatever no helper has taken yet).
    rq::RunParts(
        helpers, [&](int) { decide(-1); },
        [&] {
          try {
            std::vector<uint64_t> todo = TodoBits();
            for (int32_t y = 1; y < std::min(1 + own * kChunkRows, H_ - 1); ++y) WalkRow(y, todo);
          } catch (...) {
            ok = false;  // (only the marks' allocation can fail)
          }
          for (int32_t c = own; c < chunks; ++c) {
            Chunk& k = chunk[static_cast<size_t>(c)];
            decide(c);
            k.state.wait(0);
            if (k.state.load() != 1) ok = false;
            if (ok)
              for (const Op& op : k.ops) Apply(op);
            try {
              give_list(k.ops);
            } catch (...) {
              std::vector<Op>().swap(k.ops);  // no room to keep it: freed instead
            }
          }
        });
    return ok;
  }

  // Both passes for one centre (its source alpha not zero).
  void Centre(int32_t x, int32_t y) {
    int zero_count = 0;
    if (AlphaPass(x, y, &zero_count)) ColorPass(x, y, zero_count);
  }

 private:
  static constexpr int32_t kChunkRows = 8;
  static constexpr size_t kListOps = 1024;  // room a fresh operation list starts with
  static constexpr int64_t kThreadPixels = int64_t{1} << 15;

  size_t MarkWords() const { return (static_cast<size_t>(W_) + 63) / 64 + 1; }
  std::vector<uint64_t> TodoBits() const { return std::vector<uint64_t>(kMarkSets * MarkWords()); }

  // One row of the walk: the centres that need the passes, in order, each
  // with what the marks found out about its neighbours.
  void WalkRow(int32_t y, std::vector<uint64_t>& todo) {
    std::fill(todo.begin(), todo.end(), 0);
    const size_t words = MarkWords();
    MarkRow(src_.row(y - 1), src_.row(y), src_.row(y + 1), todo.data(), words,
            static_cast<size_t>(W_), s_.colorLimit);
    const uint64_t* marks = todo.data();
    for (size_t k = 0; k < words; ++k)
      for (uint64_t bits = marks[k]; bits != 0; bits &= bits - 1) {
        const int b = std::countr_zero(bits);
        auto flag = [&](size_t set) { return ((marks[set * words + k] >> b) & 1) != 0; };
        const int32_t x = static_cast<int32_t>(k * 64 + static_cast<size_t>(b));
        int zero_count = 0;
        if (!flag(kSameAlpha) && !AlphaPass(x, y, &zero_count)) continue;
        ColorPass(x, y, zero_count, flag(kColorL), flag(kColorR), flag(kColorU), flag(kColorD));
      }
  }

 public:
  // The loops MarkRow may take, all giving the same bits: the plain one only,
  // up to SSE2, or the widest the build and the processor have.
  enum class MarkLoops { kPlain, kSse2, kWidest };

  // Sets bit x of `todo` for the centres x = 1..w-2 of a row that either pass
  // could act on: not fully transparent, and with a neighbour of another alpha
  // (the alpha pass looks closer) or with a horizontal and a vertical neighbour
  // that differ from it in colour (`color_limit`, the colour pass's limit).  A
  // centre with its own alpha all round and no such pair passes through both
  // passes without a write: the alpha pass finds nothing to do, and the colour
  // pass needs two differing neighbours that are not opposite each other.  So a
  // centre inside a flat area is never marked.
  //
  // `todo` holds kMarkSets bit sets of `words` words each (at least w / 64 + 1):
  // the centres to visit, then for those the tests their passes begin with:
  // same alpha all round (kSameAlpha), and the colour pass's differing left,
  // right, upper and lower neighbour (kColorL ...).
  static void MarkRow(const Pixel* up, const Pixel* row, const Pixel* dn, uint64_t* todo,
                      size_t words, size_t w, Dist color_limit,
                      [[maybe_unused]] MarkLoops loops = MarkLoops::kWidest) {
    size_t x = 1;
    // SSE2 intrinsics where x86 has them; the portable build (and every other
    // target) takes the plain loop below, which gives the same bits.  (The
    // vector loops take a colour at distance 0 as within the limit, as a limit
    // that is never negative makes it.)
#if defined(__SSE2__) && !defined(RQ_SIMD_PORTABLE)
    if constexpr (sizeof(Pixel) == 4 && std::endian::native == std::endian::little &&
                  std::is_same_v<Dist, int32_t>) {
      const size_t vw = loops == MarkLoops::kPlain || color_limit < 0 ? 0 : w;  // 0: no vector loop
      // Four pixels at a time, one 32-bit lane each, alpha in the lane's low byte.
      auto load = [](const Pixel* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      };
      const __m128i alpha_mask = _mm_set1_epi32(0xFF);
      const __m128i zero = _mm_setzero_si128();
      const __m128i limit = _mm_set1_epi32(color_limit);
      const __m128i bytes02 = _mm_set1_epi32(0x00FF00FF);
      const __m128i green = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
      auto color_differs = [&](__m128i c, __m128i n) {
        const __m128i dg =
            _mm_and_si128(_mm_sub_epi16(_mm_and_si128(c, bytes02), _mm_and_si128(n, bytes02)), green);
        const __m128i drb = _mm_sub_epi16(_mm_and_si128(_mm_srli_epi32(c, 8), bytes02),
                                          _mm_and_si128(_mm_srli_epi32(n, 8), bytes02));
        return _mm_cmpgt_epi32(_mm_add_epi32(_mm_madd_epi16(dg, dg), _mm_madd_epi16(drb, drb)),
                               limit);
      };
#if RQ_SIMD_X86
      if (vw != 0 && loops == MarkLoops::kWidest && rq::cpu::Avx2(rq::cpu::Current()))
        x = avx2::MarkRow8(up, row, dn, todo, words, vw, color_limit);
#endif
      for (; x + 4 < vw; x += 4) {
        const __m128i c = load(row + x);
        const __m128i l = load(row + x - 1), r = load(row + x + 1), u = load(up + x),
                      d = load(dn + x);
        const __m128i differ = _mm_or_si128(_mm_or_si128(_mm_xor_si128(l, c), _mm_xor_si128(r, c)),
                                            _mm_or_si128(_mm_xor_si128(u, c), _mm_xor_si128(d, c)));
        const __m128i quiet = _mm_or_si128(_mm_cmpeq_epi32(differ, zero),
                                           _mm_cmpeq_epi32(_mm_and_si128(c, alpha_mask), zero));
        if (_mm_movemask_epi8(quiet) == 0xFFFF) continue;
        const __m128i alpha_differs = _mm_and_si128(differ, alpha_mask);
        const __m128i dl = color_differs(c, l), dr = color_differs(c, r), du = color_differs(c, u),
                      dd = color_differs(c, d);
        const __m128i corner = _mm_and_si128(_mm_or_si128(dl, dr), _mm_or_si128(du, dd));
        const __m128i same_alpha = _mm_cmpeq_epi32(alpha_differs, zero);
        const __m128i skip = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(c, alpha_mask), zero),
                                          _mm_andnot_si128(corner, same_alpha));
        auto bits = [](__m128i v) {
          return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(v))));
        };
        const uint64_t m = ~bits(skip) & 0xF;
        if (m == 0) continue;
        const uint64_t sets[kMarkSets] = {m,
                                          m & bits(same_alpha),
                                          m & bits(dl),
                                          m & bits(dr),
                                          m & bits(du),
                                          m & bits(dd)};
        const size_t sh = x & 63;
        for (size_t k = 0; k < kMarkSets; ++k) {
          todo[k * words + (x >> 6)] |= sets[k] << sh;
          if (sh > 60) todo[k * words + (x >> 6) + 1] |= sets[k] >> (64 - sh);
        }
      }
    }
#endif
    // The rest in two steps: a loop without branches finds the centres that are
    // neither transparent nor flat, then only those are looked at closer.
    const size_t from = x;
    for (; x + 1 < w; ++x) MarkOne(up, row, dn, todo, x);
    for (size_t k = from >> 6; k < words; ++k) {
      uint64_t bits = todo[kVisit * words + k];
      if (k == from >> 6) bits &= ~uint64_t{0} << (from & 63);  // the vector loops' bits are final
      for (; bits != 0; bits &= bits - 1)
        LookCloser(up, row, dn, todo, words, k * 64 + static_cast<size_t>(std::countr_zero(bits)),
                   color_limit);
    }
  }

  enum : size_t { kVisit, kSameAlpha, kColorL, kColorR, kColorU, kColorD, kMarkSets };

 private:
  static void MarkOne(const Pixel* up, const Pixel* row, const Pixel* dn, uint64_t* todo,
                      size_t x) {
    const Pixel& c = row[x];
    // All four compared without branches (as integers: Clang asks for && on bools).
    const bool flat = (int{Equal(row[x - 1], c)} & int{Equal(row[x + 1], c)} &
                       int{Equal(up[x], c)} & int{Equal(dn[x], c)}) != 0;
    // (The transparency test is the walk's own: a float alpha of -0 counts.)
    if ((c.alpha != 0) & !flat) todo[x >> 6] |= uint64_t{1} << (x & 63);
  }

  // A centre MarkOne marked: unmarked again when neither pass acts on it, else
  // its neighbour tests are kept.
  static void LookCloser(const Pixel* up, const Pixel* row, const Pixel* dn, uint64_t* todo,
                         size_t words, size_t x, Dist color_limit) {
    const Pixel& c = row[x];
    // The alpha pass's own test of its neighbours' alpha.
    const Channel a = c.alpha;
    const bool same_alpha = (int{row[x - 1].alpha == a} & int{row[x + 1].alpha == a} &
                             int{up[x].alpha == a} & int{dn[x].alpha == a}) != 0;
    const bool bL = ColorDiffers(row[x - 1], c, color_limit),
               bR = ColorDiffers(row[x + 1], c, color_limit), bU = ColorDiffers(up[x], c, color_limit),
               bD = ColorDiffers(dn[x], c, color_limit);
    const uint64_t bit = uint64_t{1} << (x & 63);
    const size_t i = x >> 6;
    if (same_alpha && !((bL || bR) && (bU || bD))) {
      todo[kVisit * words + i] &= ~bit;
      return;
    }
    if (same_alpha) todo[kSameAlpha * words + i] |= bit;
    if (bL) todo[kColorL * words + i] |= bit;
    if (bR) todo[kColorR * words + i] |= bit;
    if (bU) todo[kColorU * words + i] |= bit;
    if (bD) todo[kColorD * words + i] |= bit;
  }

  // The colour pass's comparison of two pixels against a limit.
  static bool ColorDiffers(const Pixel& u, const Pixel& v, Dist limit) {
    // The very same red, green and blue are at distance 0, within any limit;
    // most neighbours along an edge are, and need no arithmetic.
    return !SameColorBits(u, v) && T::ColorDist(u, v) > limit;
  }

  // Bitwise equality of two pixels, as machine words.
  static bool Equal(const Pixel& a, const Pixel& b) {
    if constexpr (sizeof(Pixel) % 8 == 0) {
      constexpr size_t kWords = sizeof(Pixel) / 8;
      uint64_t diff = 0;
      for (size_t k = 0; k < kWords; ++k) {
        uint64_t u, v;
        std::memcpy(&u, reinterpret_cast<const char*>(&a) + 8 * k, 8);
        std::memcpy(&v, reinterpret_cast<const char*>(&b) + 8 * k, 8);
        diff |= u ^ v;
      }
      return diff == 0;
    } else {
      static_assert(sizeof(Pixel) == 4);
      uint32_t u, v;
      std::memcpy(&u, &a, 4);
      std::memcpy(&v, &b, 4);
      return u == v;
    }
  }

  // A pass's view of a pixel: its alpha (alpha pass) or the pixel, of which the
  // colour pass reads red, green and blue.
  template <bool kAlpha>
  using Value = std::conditional_t<kAlpha, Channel, Pixel>;

  // (The colour pass refers to the source pixel itself.)
  template <bool kAlpha>
  static decltype(auto) Val(const Pixel& p) {
    if constexpr (kAlpha)
      return Channel{p.alpha};
    else
      return (p);
  }

  template <bool kAlpha>
  bool Differs(const Value<kAlpha>& u, const Value<kAlpha>& v) const {
    if constexpr (kAlpha) return T::AlphaDist(u, v) > s_.alphaLimit;
    else
      return ColorDiffers(u, v, s_.colorLimit);
  }

  // Red, green and blue bitwise equal (alpha, the first channel, left out).
  static bool SameColorBits(const Pixel& a, const Pixel& b) {
    if constexpr (sizeof(Pixel) == 4 && std::endian::native == std::endian::little) {
      uint32_t u, v;
      std::memcpy(&u, &a, 4);
      std::memcpy(&v, &b, 4);
      return ((u ^ v) & 0xFFFFFF00u) == 0;
    } else {
      static_assert(offsetof(Pixel, blue) == offsetof(Pixel, red) + 2 * sizeof(Channel));
      return std::memcmp(&a.red, &b.red, 3 * sizeof(Channel)) == 0;
    }
  }

  // The centre, its eight neighbours (as the pass sees them) and the four flags.
  template <bool kAlpha>
  struct Hood {
    Value<kAlpha> c, L, R, U, D, UL, UR, DL, DR;
    bool bL, bR, bU, bD;
    // Levels of the edge on the near (left/upper) and far (right/lower) side.
    const Value<kAlpha>& hNear() const { return bL ? L : c; }
    const Value<kAlpha>& hFar() const { return bL ? c : R; }
    const Value<kAlpha>& vNear() const { return bU ? U : c; }
    const Value<kAlpha>& vFar() const { return bU ? c : D; }
  };

  template <bool kAlpha>
  Hood<kAlpha> MakeHood(int32_t x, int32_t y) const {
    Hood<kAlpha> h = ReadHood<kAlpha>(x, y);
    h.bL = Differs<kAlpha>(h.L, h.c);
    h.bR = Differs<kAlpha>(h.R, h.c);
    h.bU = Differs<kAlpha>(h.U, h.c);
    h.bD = Differs<kAlpha>(h.D, h.c);
    return h;
  }

  // The nine values around (x, y); the flags are left false.
  template <bool kAlpha>
  Hood<kAlpha> ReadHood(int32_t x, int32_t y) const {
    const Pixel* up = src_.row(y - 1);
    const Pixel* mid = src_.row(y);
    const Pixel* dn = src_.row(y + 1);
    Hood<kAlpha> h;
    h.c = Val<kAlpha>(mid[x]);
    h.L = Val<kAlpha>(mid[x - 1]);
    h.R = Val<kAlpha>(mid[x + 1]);
    h.U = Val<kAlpha>(up[x]);
    h.D = Val<kAlpha>(dn[x]);
    h.UL = Val<kAlpha>(up[x - 1]);
    h.UR = Val<kAlpha>(up[x + 1]);
    h.DL = Val<kAlpha>(dn[x - 1]);
    h.DR = Val<kAlpha>(dn[x + 1]);
    h.bL = h.bR = h.bU = h.bD = false;
    return h;
  }

  // One of the four diagonal-speck patterns: two adjacent differing neighbours
  // with both diagonals across them differing too.
  template <bool kAlpha>
  bool Speck(const Hood<kAlpha>& h) const {
    auto d = [&](const Value<kAlpha>& v) { return Differs<kAlpha>(v, h.c); };
    return (h.bL && h.bU && d(h.UR) && d(h.DL)) || (h.bR && h.bU && d(h.UL) && d(h.DR)) ||
           (h.bL && h.bD && d(h.UL) && d(h.DR)) || (h.bR && h.bD && d(h.UR) && d(h.DL));
  }

  // --- Runs ---------------------------------------------------------------

  // Corner runs: one horizontal and one vertical neighbour differ.  Each scan
  // walks away from the centre and pairs every mid pixel with a side pixel on
  // the diagonal's side.
  template <bool kAlpha>
  Runs CornerRuns(int32_t x, int32_t y, const Hood<kAlpha>& h) const {
    const bool rising = h.bL == h.bU;
    Runs r;
    const Value<kAlpha>& hNear = h.hNear();
    const Value<kAlpha>& hFar = h.hFar();
    const Value<kAlpha>& vNear = h.vNear();
    const Value<kAlpha>& vFar = h.vFar();
    auto passes = [&](const Value<kAlpha>& side, const Value<kAlpha>& mid,
                      const Value<kAlpha>& side_level, const Value<kAlpha>& mid_level) {
      return Differs<kAlpha>(side, mid) && !Differs<kAlpha>(side, side_level) &&
             !Differs<kAlpha>(mid, mid_level);
    };
    const Pixel* mid_row = src_.row(y);
    {  // left
      const Pixel* side_row = src_.row(rising ? y + 1 : y - 1);
      int n = 0;
      int32_t i = x - 1;
      for (; i >= 0; --i, ++n)
        if (!passes(Val<kAlpha>(side_row[i]), Val<kAlpha>(mid_row[i]), hFar, hNear)) break;
      r.left = i < 0 ? n + 1 : n;
    }
    {  // right
      const Pixel* side_row = src_.row(rising ? y - 1 : y + 1);
      int n = 0;
      int32_t i = x + 1;
      bool side_held = false;
      for (; i < W_; ++i, ++n) {
        const auto& side = Val<kAlpha>(side_row[i]);
        const auto& mid = Val<kAlpha>(mid_row[i]);
        const bool side_ok = Differs<kAlpha>(side, mid) && !Differs<kAlpha>(side, hNear);
        if (side_ok && !Differs<kAlpha>(mid, hFar)) continue;
        side_held = side_ok;
        break;
      }
      if (i >= W_) {
        r.right = n + 1;
      } else if (kAlpha && side_held) {
        // The alpha edge goes on one step further than its mid pixels show: the
        // stop position still belongs to the right segment, and the left segment
        // is one shorter.
        r.right = n + 1;
        r.left -= 1;
      } else {
        r.right = n;
      }
    }
    {  // up
      const int32_t sx = rising ? x + 1 : x - 1;
      int n = 0;
      int32_t j = y - 1;
      for (; j >= 0; --j, ++n) {
        const Pixel* row = src_.row(j);
        if (!passes(Val<kAlpha>(row[sx]), Val<kAlpha>(row[x]), vFar, vNear)) break;
      }
      r.up = j < 0 ? n + 1 : n;
    }
    {  // down
      const int32_t sx = rising ? x - 1 : x + 1;
      int n = 0;
      int32_t j = y + 1;
      for (; j < H_; ++j, ++n) {
        const Pixel* row = src_.row(j);
        if (!passes(Val<kAlpha>(row[sx]), Val<kAlpha>(row[x]), vNear, vFar)) break;
      }
      r.down = j >= H_ ? n + 1 : n;
    }
    return r;
  }

  // One thin-end scan from (x, y) in direction (dx, dy) (one of them 0).  The
  // two pixels beside each mid pixel are `first` (upper, or left) and `second`
  // (lower, or right).  The flags are sticky, so a flag already set needs no
  // further test.
  template <bool kAlpha>
  int ThinScan(int32_t x, int32_t y, int32_t dx, int32_t dy, const Value<kAlpha>& flag_ref,
               const Value<kAlpha>& mid_ref, bool side_differs) const {
    bool f1 = false, f2 = false;
    int n = 0;
    auto step = [&](const Pixel& mid_p, const Pixel& first_p, const Pixel& second_p) {
      const auto& mid = Val<kAlpha>(mid_p);
      const auto& first = Val<kAlpha>(first_p);
      const auto& second = Val<kAlpha>(second_p);
      if (!f1) f1 = Differs<kAlpha>(first, flag_ref);
      if (!f2) f2 = Differs<kAlpha>(second, flag_ref);
      if (f1 && f2) return false;
      if (!side_differs && (!Differs<kAlpha>(first, mid) || !Differs<kAlpha>(second, mid)))
        return false;
      return !Differs<kAlpha>(mid, mid_ref);
    };
    if (dy == 0) {
      const Pixel* up = src_.row(y - 1);
      const Pixel* mid = src_.row(y);
      const Pixel* dn = src_.row(y + 1);
      for (int32_t i = x + dx; i >= 0 && i < W_; i += dx, ++n)
        if (!step(mid[i], up[i], dn[i])) return n;
    } else {
      for (int32_t j = y + dy; j >= 0 && j < H_; j += dy, ++n) {
        const Pixel* row = src_.row(j);
        if (!step(row[x], row[x - 1], row[x + 1])) return n;
      }
    }
    return n + 1;  // reached the border
  }

  // Thin-end runs: three neighbours differ, the centre ends a line one pixel
  // wide.  A side whose end is open (the neighbour and both diagonals beside it
  // differ) is not scanned.
  template <bool kAlpha>
  Runs ThinEndRuns(int32_t x, int32_t y, const Hood<kAlpha>& h) const {
    Runs r;
    auto d = [&](const Value<kAlpha>& v) { return Differs<kAlpha>(v, h.c); };
    if (h.bL && h.bR) {
      if (!(h.bU && d(h.UL) && d(h.UR)))
        r.up = ThinScan<kAlpha>(x, y, 0, -1, h.vFar(), h.vNear(), h.bU);
      if (!(h.bD && d(h.DL) && d(h.DR)))
        r.down = ThinScan<kAlpha>(x, y, 0, 1, h.vNear(), h.vFar(), h.bD);
    } else {
      if (!(h.bL && d(h.UL) && d(h.DL)))
        r.left = ThinScan<kAlpha>(x, y, -1, 0, h.hFar(), h.hNear(), h.bL);
      if (!(h.bR && d(h.UR) && d(h.DR)))
        r.right = ThinScan<kAlpha>(x, y, 1, 0, h.hNear(), h.hFar(), h.bR);
    }
    return r;
  }

  // --- Ramps --------------------------------------------------------------

  // The two ramps of a centre, planned from its runs: the horizontal ramp (a
  // positive left or right run), then the vertical one.
  struct RampPair {
    RampPlan h, v;
    bool hasH = false, hasV = false;
  };

  template <bool kAlpha>
  RampPair PlanRamps(int32_t x, int32_t y, const Hood<kAlpha>& h, const Runs& r) const {
    const RampShapes& shapes = kAlpha ? s_.rampsAlpha : s_.rampsColor;
    RampPair p;
    p.hasH = r.left > 0 || r.right > 0;
    p.hasV = r.up > 0 || r.down > 0;
    if (p.hasH) p.h = shapes.Plan(x, W_, r.left, r.right, h.bR);
    if (p.hasV) p.v = shapes.Plan(y, H_, r.up, r.down, h.bD);
    return p;
  }

  // Draws one planned ramp along an axis.  `near`/`far` are the source pixels of
  // L and R (or U and D); write(pixel, t, first, second, before) stores one
  // blend.  A descending ramp blends from the far neighbour towards the near one,
  // an ascending ramp the other way round.
  template <bool kAlpha, class Write>
  void DrawRamp(int32_t x, int32_t y, bool horizontal, const RampPlan& plan, const Pixel& near,
                const Pixel& far, Write&& write) const {
    const ToneTable& tone = kAlpha ? s_.toneAlpha : s_.toneColor;
    const int32_t pos = horizontal ? x : y;
    // Local copies: the writes below cannot then be taken to change them.
    const Pixel first = plan.descending ? far : near;
    const Pixel second = plan.descending ? near : far;
    const int32_t* const t = tone.data();
    const int32_t begin = pos - plan.before;
    Pixel* out = horizontal ? &dst_.at(begin, y) : &dst_.at(x, begin);
    const std::ptrdiff_t stride = horizontal ? 1 : dst_.stride();
    // The part before the centre, then the centre and the part after it, as two
    // loops: each pixel's side is then known without a test per pixel.
    int32_t k = plan.k0;
    int32_t i = begin;
    const int32_t before_end = std::min(pos, plan.last + 1);
    for (; i < before_end; ++i, out += stride) {
      write(*out, t[k], first, second, true);
      k += plan.stepBefore;
    }
    for (; i <= plan.last; ++i, out += stride) {
      write(*out, t[k], first, second, false);
      k += plan.stepAfter;
    }
  }

  // `flags`: the centre's differing sides (kFL, kFR, kFU, kFD).
  template <bool kAlpha, class Write>
  void Ramps(int32_t x, int32_t y, uint8_t flags, const RampPair& p, Write&& write) const {
    const bool bL = (flags & kFL) != 0, bR = (flags & kFR) != 0, bU = (flags & kFU) != 0,
               bD = (flags & kFD) != 0;
    const Pixel* mid = src_.row(y);
    if (p.hasH)
      DrawRamp<kAlpha>(x, y, true, p.h, mid[x - 1], mid[x + 1],
                       [&](Pixel& out, int32_t t, const Pixel& a, const Pixel& b, bool before) {
                         write(out, t, a, b, before ? bL : bR);
                       });
    if (p.hasV)
      DrawRamp<kAlpha>(x, y, false, p.v, src_.at(x, y - 1), src_.at(x, y + 1),
                       [&](Pixel& out, int32_t t, const Pixel& a, const Pixel& b, bool before) {
                         write(out, t, a, b, before ? bU : bD);
                       });
  }

  // --- Writes -------------------------------------------------------------
  //
  // Every write a centre makes, as an operation.  Decided alone, a centre's
  // operations are carried out at once; decided in a chunk, they are recorded
  // and carried out later in the same order.  Whatever an operation recomputes
  // (neighbour values, ramp plans) comes from the source, so it is the same then.

  enum class OpKind : uint8_t {
    kNotch,
    kAlpha,
    kAlphaRamps,
    kColorSpeck,
    kColorRamps,
    kBump,
    kDot
  };
  enum : uint8_t { kFL = 1, kFR = 2, kFU = 4, kFD = 8, kExposed = 16 };
  struct Op {
    int32_t x, y;
    RampPair ramps;
    Channel alpha;  // kAlpha: the value stored
    OpKind kind;
    uint8_t flags;  // the differing sides (and kExposed)
  };

  template <bool kAlpha>
  static uint8_t Flags(const Hood<kAlpha>& h) {
    return static_cast<uint8_t>((h.bL ? kFL : 0) | (h.bR ? kFR : 0) | (h.bU ? kFU : 0) |
                                (h.bD ? kFD : 0));
  }
  template <bool kAlpha>
  static void SetFlags(Hood<kAlpha>& h, uint8_t f) {
    h.bL = (f & kFL) != 0, h.bR = (f & kFR) != 0, h.bU = (f & kFU) != 0, h.bD = (f & kFD) != 0;
  }

  void Emit(const Op& op) {
    if (ops_ != nullptr)
      ops_->push_back(op);
    else
      Apply(op);
  }
  void Emit(OpKind kind, int32_t x, int32_t y, uint8_t flags = 0,
            const RampPair& ramps = RampPair{}, Channel alpha = Channel{}) {
    Emit(Op{x, y, ramps, alpha, kind, flags});
  }

  void Apply(const Op& op) {
    const int32_t x = op.x, y = op.y;
    switch (op.kind) {
      case OpKind::kNotch:
        NotchFills(x, y, src_.at(x, y));
        break;
      case OpKind::kAlpha:
        dst_.at(x, y).alpha = op.alpha;
        break;
      case OpKind::kAlphaRamps:
        AlphaRamps(x, y, op.flags, op.ramps, src_.at(x, y), (op.flags & kExposed) != 0);
        break;
      case OpKind::kColorSpeck:
        ColorSpeckAverage(x, y, ReadHood<false>(x, y));
        break;
      case OpKind::kColorRamps:
        ColorRamps(x, y, op.flags, op.ramps);
        break;
      case OpKind::kBump: {
        Hood<false> h = ReadHood<false>(x, y);
        SetFlags(h, op.flags);
        Bump(x, y, h);
        break;
      }
      case OpKind::kDot:
        DotUpdate(x, y, ReadHood<false>(x, y));
        break;
    }
  }

  // --- Alpha pass ---------------------------------------------------------

  // Returns whether the colour pass runs for this centre: not when the pixel is
  // exposed (it sticks out into transparency) or the guard skipped it.
  bool AlphaPass(int32_t x, int32_t y, int* zero_count_out) {
    {
      // Four neighbours of the centre's own alpha (not zero): nothing differs and
      // nothing is transparent, so the pass has nothing to do.
      const Pixel* mid = src_.row(y);
      const Channel a = mid[x].alpha;
      if (mid[x - 1].alpha == a && mid[x + 1].alpha == a && src_.at(x, y - 1).alpha == a &&
          src_.at(x, y + 1).alpha == a) {
        *zero_count_out = 0;
        return true;
      }
    }
    const Hood<true> h = MakeHood<true>(x, y);
    const Channel a = h.c;
    const bool zL = h.L == 0, zR = h.R == 0, zU = h.U == 0, zD = h.D == 0;
    const int zero_count = zL + zR + zU + zD;
    *zero_count_out = zero_count;
    const bool exposed = zero_count >= 3 || (zero_count == 2 && (zL || zR) && (zU || zD));
    const int edges = h.bL + h.bR + h.bU + h.bD;

    switch (edges) {
      case 1:
        if (zero_count >= 1) Emit(OpKind::kNotch, x, y);
        break;
      case 2: {
        if (h.bL == h.bR) break;  // a line one pixel thick crosses the centre
        if (Speck<true>(h)) {
          Emit(OpKind::kAlpha, x, y, 0, RampPair{},
               T::Average(Wide(h.L) + h.R + a + h.U + h.D, 5.0));
          break;
        }
        // Only the more opaque side of an edge draws its ramps.
        if ((h.bL && h.L > a) || (h.bR && h.R > a) || (h.bU && h.U > a) || (h.bD && h.D > a))
          return false;
        Emit(OpKind::kAlphaRamps, x, y, Flags(h) | (exposed ? kExposed : 0),
             PlanRamps<true>(x, y, h, CornerRuns<true>(x, y, h)));
        break;
      }
      case 3:
        Emit(OpKind::kAlphaRamps, x, y, Flags(h) | (exposed ? kExposed : 0),
             PlanRamps<true>(x, y, h, ThinEndRuns<true>(x, y, h)));
        break;
      case 4:
        Emit(OpKind::kAlpha, x, y, 0, RampPair{},
             T::Average(Wide(h.L) + h.R + Wide(6) * a + h.U + h.D, 10.0));
        break;
      default:
        break;
    }
    return !exposed;
  }

  // Fills a transparent one-pixel notch beside the centre with a third of its
  // alpha and its colour, once (a notch an earlier centre filled stays).
  void NotchFills(int32_t x, int32_t y, const Pixel& centre) {
    struct Side {
      int32_t nx, ny, f1x, f1y, f2x, f2y;
    };
    const Side sides[4] = {
        {x - 1, y, x - 1, y - 1, x - 1, y + 1},  // L
        {x + 1, y, x + 1, y - 1, x + 1, y + 1},  // R
        {x, y - 1, x - 1, y - 1, x + 1, y - 1},  // U
        {x, y + 1, x - 1, y + 1, x + 1, y + 1},  // D
    };
    for (const Side& s : sides) {
      if (src_.at(s.nx, s.ny).alpha != 0) continue;
      Pixel& out = dst_.at(s.nx, s.ny);
      if (out.alpha != 0) continue;
      if (src_.at(s.f1x, s.f1y).alpha == 0 && src_.at(s.f2x, s.f2y).alpha == 0) continue;
      out.alpha = T::Third(centre.alpha);
      out.red = centre.red;
      out.green = centre.green;
      out.blue = centre.blue;
    }
  }

  // Alpha ramps write the alpha; where the pixel is exposed, the parts on a
  // differing side also take the centre's colour, so the pixels a ramp makes
  // visible show the colour of the edge they continue.
  void AlphaRamps(int32_t x, int32_t y, uint8_t flags, const RampPair& r, const Pixel& centre,
                  bool exposed) {
    Ramps<true>(x, y, flags, r,
                [&](Pixel& out, int32_t t, const Pixel& first, const Pixel& second, bool side) {
                  out.alpha = T::Blend(t, first.alpha, second.alpha);
                  if (side && exposed) {
                    out.red = centre.red;
                    out.green = centre.green;
                    out.blue = centre.blue;
                  }
                });
  }

  // --- Colour pass --------------------------------------------------------

  void ColorPass(int32_t x, int32_t y, int zero_count) {
    const Pixel* mid = src_.row(y);
    const Pixel& cp = mid[x];
    ColorPass(x, y, zero_count, Differs<false>(mid[x - 1], cp), Differs<false>(mid[x + 1], cp),
              Differs<false>(src_.at(x, y - 1), cp), Differs<false>(src_.at(x, y + 1), cp));
  }

  // The pass with its four neighbour tests made (by the marks, or above).
  void ColorPass(int32_t x, int32_t y, int zero_count, bool bL, bool bR, bool bU, bool bD) {
    // Fewer than two differing neighbours, or the two on opposite sides: no
    // case of the pass applies, and the diagonals need not be read.
    const int edges = bL + bR + bU + bD;
    if (edges < 2 || (edges == 2 && bL == bR)) return;
    Hood<false> h = ReadHood<false>(x, y);
    h.bL = bL, h.bR = bR, h.bU = bU, h.bD = bD;
    switch (edges) {
      case 2:
        if (h.bL != h.bR) ColorCorner(x, y, h, zero_count);
        break;
      case 3:
        ColorThreeSides(x, y, h);
        break;
      case 4:
        Emit(OpKind::kDot, x, y);
        break;
      default:
        break;
    }
  }

  void ColorCorner(int32_t x, int32_t y, const Hood<false>& h, int zero_count) {
    const Pixel& c = h.c;
    const Pixel& nh = h.bL ? h.L : h.R;
    const Pixel& nv = h.bU ? h.U : h.D;
    if (Speck<false>(h)) {
      // A speck next to transparency is left alone.
      if (zero_count != 0) return;
      // Left alone too when the diagonal continues beyond it: a far pixel differs
      // and the two differing neighbours are different colours.
      const int32_t hx = h.bL ? -1 : 1;
      const int32_t vy = h.bU ? -1 : 1;
      const int32_t x2 = x - 2 * hx, y2 = y - 2 * vy;
      if (x2 >= 0 && x2 <= W_ - 1 && y2 >= 0 && y2 <= H_ - 1) {
        const Pixel& p1 = src_.at(x + hx, y2);
        const Pixel& p2 = src_.at(x2, y + vy);
        if ((Differs<false>(p1, c) || Differs<false>(p2, c)) && Differs<false>(nh, nv)) return;
      }
      Emit(OpKind::kColorSpeck, x, y);
      return;
    }
    // Only the darker side of a colour corner draws ramps.
    const Wide sum = T::ChannelSum(c);
    if (T::ChannelSum(nh) < sum || T::ChannelSum(nv) < sum) return;
    Emit(OpKind::kColorRamps, x, y, Flags(h),
         PlanRamps<false>(x, y, h, CornerRuns<false>(x, y, h)));
  }

  void ColorSpeckAverage(int32_t x, int32_t y, const Hood<false>& h) {
    const Pixel& c = h.c;
    Pixel& out = dst_.at(x, y);
    out.red = T::Average(Wide(c.red) + h.L.red + h.R.red + h.U.red + h.D.red, 5.0);
    out.green = T::Average(Wide(c.green) + h.L.green + h.R.green + h.U.green + h.D.green, 5.0);
    out.blue = T::Average(Wide(c.blue) + h.L.blue + h.R.blue + h.U.blue + h.D.blue, 5.0);
  }

  // Three differing neighbours: a one-pixel bump on a flat edge is blended into
  // its background; otherwise the centre ends a thin line.
  void ColorThreeSides(int32_t x, int32_t y, const Hood<false>& h) {
    const Pixel* f1;
    const Pixel* f2;
    if (!h.bL)
      f1 = &h.UL, f2 = &h.DL;
    else if (!h.bR)
      f1 = &h.UR, f2 = &h.DR;
    else if (!h.bU)
      f1 = &h.UL, f2 = &h.UR;
    else
      f1 = &h.DL, f2 = &h.DR;
    if (!Differs<false>(*f1, h.c) && !Differs<false>(*f2, h.c)) {
      Emit(OpKind::kBump, x, y, Flags(h));
      return;
    }
    Emit(OpKind::kColorRamps, x, y, Flags(h),
         PlanRamps<false>(x, y, h, ThinEndRuns<false>(x, y, h)));
  }

  // The bump blend: the centre and its differing neighbours averaged (/4), mixed
  // with the centre by the colour weight.
  void Bump(int32_t x, int32_t y, const Hood<false>& h) {
    const double w = s_.wC;
    Pixel& out = dst_.at(x, y);
    auto bump = [&](auto ch) {
      const Wide c = Wide(h.c.*ch);
      Wide sum = c;
      if (h.bL) sum += h.L.*ch;
      if (h.bR) sum += h.R.*ch;
      if (h.bU) sum += h.U.*ch;
      if (h.bD) sum += h.D.*ch;
      return T::Store(static_cast<double>(T::Div4(sum)) * (1 - w) + static_cast<double>(c) * w);
    };
    out.red = bump(&Pixel::red);
    out.green = bump(&Pixel::green);
    out.blue = bump(&Pixel::blue);
  }

  // An isolated dot is softened; a dot darker than all four neighbours also
  // darkens them, each from source values.
  void DotUpdate(int32_t x, int32_t y, const Hood<false>& h) {
    const double w = s_.wC;
    const Pixel& c = h.c;
    Pixel& out = dst_.at(x, y);
    auto centre = [&](auto ch) {
      const Wide cv = Wide(c.*ch);
      const Wide sum = Wide(12) * cv + h.L.*ch + h.R.*ch + h.U.*ch + h.D.*ch;
      return T::StoreClamped(static_cast<double>(T::Div16(sum)) * (1 - w) +
                             static_cast<double>(cv) * w);
    };
    out.red = centre(&Pixel::red);
    out.green = centre(&Pixel::green);
    out.blue = centre(&Pixel::blue);

    const Wide sum = T::ChannelSum(c);
    if (sum > T::ChannelSum(h.L) || sum > T::ChannelSum(h.R) || sum > T::ChannelSum(h.U) ||
        sum > T::ChannelSum(h.D))
      return;
    auto neighbour = [&](const Pixel& n, Pixel& o) {
      auto one = [&](auto ch) {
        const Wide cv = Wide(c.*ch), nv = Wide(n.*ch);
        return T::StoreClamped(static_cast<double>(T::Div10(Wide(2) * cv + Wide(8) * nv)) *
                                   (1 - w) +
                               static_cast<double>(T::Half(nv) + cv) * w);
      };
      o.red = one(&Pixel::red);
      o.green = one(&Pixel::green);
      o.blue = one(&Pixel::blue);
    };
    neighbour(h.L, dst_.at(x - 1, y));
    neighbour(h.R, dst_.at(x + 1, y));
    neighbour(h.U, dst_.at(x, y - 1));
    neighbour(h.D, dst_.at(x, y + 1));
  }

  // Colour ramps blend red, green and blue of the two neighbours; alpha stays.
  void ColorRamps(int32_t x, int32_t y, uint8_t flags, const RampPair& r) {
    Ramps<false>(x, y, flags, r,
                 [](Pixel& out, int32_t t, const Pixel& first, const Pixel& second, bool) {
                   out.red = T::Blend(t, first.red, second.red);
                   out.green = T::Blend(t, first.green, second.green);
                   out.blue = T::Blend(t, first.blue, second.blue);
                 });
  }

  rq::WorldView<Pixel> src_;
  rq::WorldView<Pixel> dst_;
  int32_t W_, H_;
  const Settings<T>& s_;
  std::vector<Op>* ops_ = nullptr;  // where a chunk's writes are recorded
};

}  // namespace smoothing
