// The host's fast blur (what AEGP_FastBlur runs), at 8 bits, 16 bits and float.
//
// Kernel
// ------
// The blur is separable: a horizontal sweep, then a vertical sweep, each made of
// one-dimensional box passes.  r is the radius in pixels, limited to
// kFastBlurMaxRadius (16000); a radius <= 0 or NaN returns at once and leaves the
// world bit-identical.
//
//   PF_Quality_HI:        three box passes per axis, each of pass radius
//                         p = r / sqrt(3).  Three boxes of half-width r/sqrt(3)
//                         have the variance r^2/3 of one box of half-width r, so
//                         HI has the spread of LO with a bell-shaped profile.
//   any other quality:    one box pass per axis, of pass radius p = r (LO).
//
// One box pass of radius p, with n = floor(p) and f = p - n (0 <= f < 1):
//
//   out[i] = w * S(i) + e * (in[i-n-1] + in[i+n+1]),
//   S(i)   = in[i-n] + ... + in[i+n],
//   w      = 1 / (2n + 1 + 2f),   e = f / (2n + 1 + 2f)   (computed in double),
//
// a box of width 2p + 1 whose two end taps are weighted by the fraction f, so the
// blur grows continuously with the radius.  Positions outside the world read the
// border pixel (edges replicate).  The cost per pixel does not depend on the
// radius.
//
// Reach (how far a value can travel along each axis): ceil(p) per pass, so
// ceil(r) for LO and 3 * ceil(r / sqrt(3)) for HI; FastBlurReach() returns it.
//
// Integer depths work in fixed point with exact integer sums.  A channel value
// v enters as the lane v * K; after the last vertical pass a channel becomes
// floor((lane + K/2) / K), limited to 0..255 or 0..32768.  Every pass stores
// its lanes rounded to nearest, floor(t + 0.5) (t is never negative).
//   8 bits (both modes) and 16 bits PREMUL: K = 256 at 8 bits, K = 2 at 16 bits,
//     so a lane never exceeds 65536.  S(i) is a running sum in 32-bit integers
//     (add the entering lane, subtract the leaving one; exact, since
//     (2n + 3) * 65536 < 2^31 for n <= 16000), and t = float(S) * float(w) +
//     float(E) * float(e) in single precision, E the exact sum of the two end
//     taps.
//   16 bits STRAIGHT: K = 32768 for alpha and the exact product a * c for the
//     colour lanes (both up to 2^30); the window sums are exact integers held in
//     double (built as below for float, without subtraction) and
//     t = w * S + e * E in double.
//   The scratch frame between the sweeps holds the lanes (16-bit integers at 8
//   bits, 32-bit integers at 16 bits).  A pass result is a fixed function of
//   exact integers, so a pixel's result depends only on the pixels within the
//   reach, never on where a sum started: a view (the same rowbytes, data inside
//   a bigger world) blurs exactly like the same region of the whole world once
//   the view holds the reach as margin.  A constant image stays exactly constant
//   (the float error is far below half a lane unit), and results are identical
//   run to run, for any thread count (threads only share out rows or columns)
//   and with or without AVX2 (no fused multiply-add anywhere).
// Float works in single precision on the channel values themselves (weights
// float(w), float(e)); the scratch frame is float.  Its window sums are built
// without subtraction, from block-wise prefix and suffix sums (van Herk /
// Gil-Werman; still a constant cost per pixel), so they carry no cancellation
// residue: zeros outside the reach stay exactly zero, a huge value does not
// swamp distant pixels, and a non-finite value spreads no further than the
// reach.  A window covering the whole row or column is summed directly with its
// border counts.
//
// Mode flags (any value with the PF_MF_Alpha_STRAIGHT bit is STRAIGHT):
//   PF_MF_Alpha_PREMUL (0):   the four channels alpha, red, green, blue are
//                             blurred independently, each with the kernel above.
//   PF_MF_Alpha_STRAIGHT (1): alpha is blurred as above (the same result as under
//                             PREMUL, except that 16-bit alpha may round one unit
//                             apart, its lanes being wider); red, green and blue
//                             are weighted by alpha: the blur runs on the lanes
//                             alpha * colour (the exact product at 8 and 16 bits,
//                             a * c in float for float) and the colour becomes
//                             blurred(alpha * colour) / blurred(alpha), rounded
//                             to nearest (halves up) and limited to the range.
//                             A pixel whose blurred alpha lane is exactly zero (no
//                             pixel within the reach has any alpha) keeps its own
//                             red, green and blue.
//
// Only width x height pixels are read and written, addressed by rowbytes; row
// padding (and anything around a view) is never touched.  The scratch frame is
// kept for the next blur (see MidBuffer).
#include "fast_blur.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "host.h"

namespace rqhost {
namespace {

std::atomic<int> g_threads{0};

// One box pass: n = floor(p), w inner weight, e end weight.
struct Pass {
  long n;
  double w, e;
};

double LimitedRadius(double radius) {
  if (!(radius > 0.0)) return 0.0;  // also NaN
  return std::min(radius, kFastBlurMaxRadius);
}

bool IsHigh(PF_Quality q) { return q == PF_Quality_HI; }

double PassRadius(double r, PF_Quality q) { return IsHigh(q) ? r / std::sqrt(3.0) : r; }

Pass MakePass(double p) {
  const double n = std::floor(p);
  const double f = p - n;
  const double denom = 2.0 * n + 1.0 + 2.0 * f;
  return Pass{static_cast<long>(n), 1.0 / denom, f / denom};
}

// Lanes hold L interleaved sequences (rows x channels, or columns x channels);
// buf[i * L + l] is position i of sequence l.

// ---- Integer depths: 32-bit lanes, eight at a time --------------------------

using V8i = int32_t __attribute__((vector_size(32)));
using V8f = float __attribute__((vector_size(32)));

using V8u16 = uint16_t __attribute__((vector_size(16)));

// (Vectors pass by reference: the baseline build has no 32-byte registers.)
inline void LoadV(V8i& v, const int32_t* p) { std::memcpy(&v, p, sizeof v); }
inline void LoadV(V8i& v, const uint16_t* p) {
  V8u16 t;
  std::memcpy(&t, p, sizeof t);
  v = __builtin_convertvector(t, V8i);
}
inline void StoreV(int32_t* p, const V8i& v) { std::memcpy(p, &v, sizeof v); }

// Four channels (one pixel, or four lanes) at a time.
using V4i = int32_t __attribute__((vector_size(16)));
using V4u8 = uint8_t __attribute__((vector_size(4)));
using V4u16 = uint16_t __attribute__((vector_size(8)));
template <class C>
struct Vec4Of;
template <>
struct Vec4Of<uint8_t> {
  using type = V4u8;
};
template <>
struct Vec4Of<uint16_t> {
  using type = V4u16;
};
template <>
struct Vec4Of<int32_t> {
  using type = V4i;
};

template <class C>
inline V4i LoadChannels(const C* p) {
  typename Vec4Of<C>::type v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, V4i);
}
template <class C>
inline void StoreChannels(C* p, V4i v) {
  const auto c = __builtin_convertvector(v, typename Vec4Of<C>::type);
  std::memcpy(p, &c, sizeof c);
}

// Sixteen channels (four pixels) of a row into lanes v * K, one pixel per
// position of the block buffer.
using V16u8 = uint8_t __attribute__((vector_size(16)));
using V16u16 = uint16_t __attribute__((vector_size(32)));
using V16i = int32_t __attribute__((vector_size(64)));
template <class C>
struct Vec16Of;
template <>
struct Vec16Of<uint8_t> {
  using type = V16u8;
};
template <>
struct Vec16Of<uint16_t> {
  using type = V16u16;
};

template <class C>
inline void LoadFourPixels(const C* src, int32_t scale, int32_t* dst, long stride) {
  typename Vec16Of<C>::type raw;
  std::memcpy(&raw, src, sizeof raw);
  const V16i v = __builtin_convertvector(raw, V16i) * scale;
  for (int j = 0; j < 4; ++j)
    std::memcpy(dst + j * stride, reinterpret_cast<const int32_t*>(&v) + 4 * j, 16);
}

// Four pixels of lanes (16 values >= 0) into channels: (lane + K/2) >> s,
// limited to kMax.  SSE2 packs: 8 bits saturate by themselves; 16 bits are
// packed around 32768 (every channel is at most 32768).
template <class C, int kShift, int kMax>
inline void StoreFourPixels(const int32_t* lane, C* out) {
  const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
  __m128i p[4];
  for (int j = 0; j < 4; ++j)
    p[j] = _mm_srai_epi32(
        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lane + 4 * j)), half),
        kShift);
  if constexpr (sizeof(C) == 1) {
    const __m128i a = _mm_packs_epi32(p[0], p[1]), b = _mm_packs_epi32(p[2], p[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  } else {
    const __m128i top = _mm_set1_epi32(kMax), bias = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    for (int j = 0; j < 4; ++j) {
      const __m128i over = _mm_cmpgt_epi32(p[j], top);
      p[j] = _mm_or_si128(_mm_andnot_si128(over, p[j]), _mm_and_si128(over, top));
      p[j] = _mm_sub_epi32(p[j], bias);
    }
    const __m128i a = _mm_xor_si128(_mm_packs_epi32(p[0], p[1]), flip);
    const __m128i b = _mm_xor_si128(_mm_packs_epi32(p[2], p[3]), flip);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + 1, b);
  }
}

// Stores a pass's results in the next pass's input.
struct ToBuffer {
  int32_t* out;
  template <int L, int V>
  void put(long x, const V8i (&t)[V]) const {
    for (int v = 0; v < V; ++v) StoreV(out + x * L + v * 8, t[v]);
  }
};

// One running-sum pass from `in` over N positions; sink.put(x, lanes) receives
// the results in order of x (the last pass hands them straight on, so they need
// no trip through a buffer).
template <int L, class In, class Sink>
void IntPass(const In* __restrict in, long N, const Pass& p, const Sink& sink) {
  static_assert(L % 8 == 0);
  constexpr int V = L / 8;
  const long n = p.n;
  V8i sum[V], t0;
  for (int v = 0; v < V; ++v) {
    LoadV(t0, in + v * 8);
    sum[v] = t0 * static_cast<int32_t>(n + 1);
  }
  const long inner = std::min(n, N - 1);
  for (long k = 1; k <= inner; ++k)
    for (int v = 0; v < V; ++v) {
      LoadV(t0, in + k * L + v * 8);
      sum[v] += t0;
    }
  if (n > N - 1)
    for (int v = 0; v < V; ++v) {
      LoadV(t0, in + (N - 1) * L + v * 8);
      sum[v] += t0 * static_cast<int32_t>(n - (N - 1));
    }
  const float wf = static_cast<float>(p.w), ef = static_cast<float>(p.e);
  const V8f w = {wf, wf, wf, wf, wf, wf, wf, wf};
  const V8f e = {ef, ef, ef, ef, ef, ef, ef, ef};
  const V8f half = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  auto step = [&](long x, const In* ahead, const In* far, const In* leave) {
    V8i res[V];
    for (int v = 0; v < V; ++v) {
      V8i a, b, c;
      LoadV(a, ahead + v * 8);
      LoadV(b, far + v * 8);
      LoadV(c, leave + v * 8);
      const V8f t =
          __builtin_convertvector(sum[v], V8f) * w + __builtin_convertvector(a + b, V8f) * e + half;
      res[v] = __builtin_convertvector(t, V8i);
      sum[v] += a - c;
    }
    sink.template put<L, V>(x, res);
  };
  auto clamped = [&](long x) {
    step(x, in + std::min(x + n + 1, N - 1) * L, in + std::max(x - n - 1, 0L) * L,
         in + std::max(x - n, 0L) * L);
  };
  // The middle part reads no border, so its taps just move along.
  const long mid_begin = std::min(n + 1, N), mid_end = std::max(mid_begin, N - n - 1);
  long x = 0;
  for (; x < mid_begin; ++x) clamped(x);
  for (const In* ahead = in + (x + n + 1) * L; x < mid_end; ++x, ahead += L)
    step(x, ahead, ahead - (2 * n + 2) * L, ahead - (2 * n + 1) * L);
  for (; x < N; ++x) clamped(x);
}

// ---- Float: double lanes, subtraction-free sums -----------------------------

// The pass without subtraction, for float data (and for the exact wide lanes of
// 16-bit STRAIGHT): window sums are built from block-wise prefix and suffix sums
// (blocks of the window's length, so a window is one block suffix plus one block
// prefix).  Zeros sum to exactly zero, a huge value cannot swamp the sums of
// distant windows, and a non-finite value spreads no further than the windows
// that hold it.  The edge-replicated sequence is indexed from position -n - 1; a
// window that covers the whole sequence is summed directly with the border
// counts.  kRound rounds each result to the nearest integer (lanes >= 0).
using V4d = double __attribute__((vector_size(32)));
template <class T>
struct VecOf;  // a 32-byte vector, and int32 lanes of as many
template <>
struct VecOf<float> {
  using type = V8f;
  using ints = V8i;
};
template <>
struct VecOf<double> {
  using type = V4d;
  using ints = V4i;
};

template <int L, bool kRound, class T>
void WindowPass(T* buf, long N, const Pass& p, std::vector<T>& scratch) {
  using Vec = typename VecOf<T>::type;
  constexpr int kW = sizeof(Vec) / sizeof(T);
  static_assert(L % kW == 0);
  constexpr int V = L / kW;
  const long n = p.n;
  const bool ends = p.e != 0.0;
  Vec w, e, half;
  for (int i = 0; i < kW; ++i) {
    w[i] = static_cast<T>(p.w);
    e[i] = static_cast<T>(p.e);
    half[i] = static_cast<T>(0.5);
  }
  auto ld = [](Vec& v, const T* q) { std::memcpy(&v, q, sizeof v); };
  auto st = [](T* q, const Vec& v) { std::memcpy(q, &v, sizeof v); };
  // out = w * s + e * (a + b), rounded when asked; all of L lanes.
  auto finish = [&](T* o, const T* s1, const T* s2, const T* a, const T* b) {
    for (int v = 0; v < V; ++v) {
      Vec s, x, y;
      ld(s, s1 + v * kW);
      if (s2 != nullptr) {
        ld(x, s2 + v * kW);
        s += x;
      }
      Vec t = w * s;
      if (ends) {
        ld(x, a + v * kW);
        ld(y, b + v * kW);
        t = t + e * (x + y);
      }
      if constexpr (kRound) {  // lanes are >= 0 and below 2^31
        using I = typename VecOf<T>::ints;
        t = __builtin_convertvector(__builtin_convertvector(t + half, I), Vec);
      }
      st(o + v * kW, t);
    }
  };
  const T* first = buf;
  const T* last = buf + (N - 1) * L;
  if (n >= N - 1) {
    T total[L] = {};
    for (long i = 0; i < N; ++i)
      for (int l = 0; l < L; ++l) total[l] += buf[i * L + l];
    scratch.resize(static_cast<size_t>(N) * L);
    T* out = scratch.data();
    for (long x = 0; x < N; ++x) {
      const T cl = static_cast<T>(n - x), cr = static_cast<T>(n - (N - 1 - x));
      T sum[L];
      for (int l = 0; l < L; ++l) {
        T s = total[l];
        if (cl > 0) s += cl * first[l];
        if (cr > 0) s += cr * last[l];
        sum[l] = s;
      }
      finish(out + x * L, sum, nullptr, first, last);
    }
    std::copy(out, out + N * L, buf);
    return;
  }
  const long K = 2 * n + 1, M = N + 2 * n + 2;
  scratch.resize(static_cast<size_t>(2 * M) * L);
  T* pre = scratch.data();  // also receives the results (pre[x] is free once x - K is done)
  T* suf = pre + M * L;
  auto value = [&](long i) {
    i -= n + 1;
    return buf + (i < 0 ? 0 : i >= N ? N - 1 : i) * L;
  };
  for (long i = 0, k = 0; i < M; ++i) {
    const T* in = value(i);
    T* o = pre + i * L;
    for (int v = 0; v < V; ++v) {
      Vec x, y;
      ld(x, in + v * kW);
      if (k != 0) {
        ld(y, o - L + v * kW);
        x = y + x;
      }
      st(o + v * kW, x);
    }
    if (++k == K) k = 0;
  }
  for (long i = M - 1, k = (M - 1) % K; i >= 0; --i) {
    const T* in = value(i);
    T* o = suf + i * L;
    for (int v = 0; v < V; ++v) {
      Vec x, y;
      ld(x, in + v * kW);
      if (k != K - 1 && i != M - 1) {
        ld(y, o + L + v * kW);
        x = y + x;
      }
      st(o + v * kW, x);
    }
    if (k-- == 0) k = K - 1;
  }
  for (long x = 0, ka = 1 % K; x < N; ++x) {
    const long a = x + 1, b = x + K;  // the box, in sequence indices
    finish(pre + x * L, pre + b * L, ka == 0 ? nullptr : suf + a * L, value(x), value(b + 1));
    if (++ka == K) ka = 0;
  }
  std::copy(pre, pre + N * L, buf);
}

// ---- Depth rules ------------------------------------------------------------

struct Depth8 {
  using Pixel = PF_Pixel;
  using Lane = int32_t;
  using Mid = uint16_t;
  static constexpr bool kFloat = false;
  static constexpr int64_t kK = 256;
  static constexpr int64_t kMax = 255;
  static constexpr int64_t kStraightMul = 256;  // colour = Tc * 256 / Ta
  static Lane Premul(int32_t a, int32_t c) { return a * c; }
};
struct Depth16 {  // PF_MF_Alpha_PREMUL
  using Pixel = PF_Pixel16;
  using Lane = int32_t;
  using Mid = int32_t;
  static constexpr bool kFloat = false;
  static constexpr int64_t kK = 2;
  static constexpr int64_t kMax = 32768;
  static constexpr int64_t kStraightMul = 0;  // not used
  static Lane Premul(int32_t, int32_t) { return 0; }
};
struct Depth16Straight {  // PF_MF_Alpha_STRAIGHT: exact products need wider sums
  using Pixel = PF_Pixel16;
  using Lane = double;
  using Mid = uint32_t;
  static constexpr bool kFloat = false;
  static constexpr int64_t kK = 32768;
  static constexpr int64_t kMax = 32768;
  static constexpr int64_t kStraightMul = 32768;  // colour = Tc * 2^15 / Ta
  static Lane Premul(int32_t a, int32_t c) { return static_cast<double>(a * c); }
};
struct DepthF {
  using Pixel = PF_PixelFloat;
  using Lane = float;
  using Mid = float;
  static constexpr bool kFloat = true;
};

// A pixel into four lanes (alpha, red, green, blue).
template <class D>
inline void Load(const typename D::Pixel& px, bool straight, typename D::Lane* lane) {
  if constexpr (D::kFloat) {
    const float a = px.alpha;
    lane[0] = a;
    lane[1] = straight ? a * px.red : px.red;
    lane[2] = straight ? a * px.green : px.green;
    lane[3] = straight ? a * px.blue : px.blue;
  } else {
    using Lane = typename D::Lane;
    const int32_t a = px.alpha;
    lane[0] = static_cast<Lane>(a * D::kK);
    if (straight) {
      lane[1] = D::Premul(a, px.red);
      lane[2] = D::Premul(a, px.green);
      lane[3] = D::Premul(a, px.blue);
    } else {
      lane[1] = static_cast<Lane>(px.red * D::kK);
      lane[2] = static_cast<Lane>(px.green * D::kK);
      lane[3] = static_cast<Lane>(px.blue * D::kK);
    }
  }
}

// Four blurred lanes back into a pixel that still holds the original pixel.
template <class D>
inline void Store(const typename D::Lane* lane, bool straight, typename D::Pixel& px) {
  if constexpr (D::kFloat) {
    px.alpha = static_cast<float>(lane[0]);
    if (!straight) {
      px.red = static_cast<float>(lane[1]);
      px.green = static_cast<float>(lane[2]);
      px.blue = static_cast<float>(lane[3]);
    } else if (lane[0] != 0) {
      px.red = static_cast<float>(lane[1] / lane[0]);
      px.green = static_cast<float>(lane[2] / lane[0]);
      px.blue = static_cast<float>(lane[3] / lane[0]);
    }
  } else {
    // Lanes hold non-negative integers here (int32, or exact doubles).
    using C = decltype(px.alpha);
    auto channel = [](int64_t v) {
      return static_cast<C>(std::min((v + D::kK / 2) / D::kK, D::kMax));
    };
    const int64_t ta = static_cast<int64_t>(lane[0]);
    px.alpha = channel(ta);
    if (!straight) {
      px.red = channel(static_cast<int64_t>(lane[1]));
      px.green = channel(static_cast<int64_t>(lane[2]));
      px.blue = channel(static_cast<int64_t>(lane[3]));
    } else if (ta != 0) {
      auto colour = [&](int64_t tc) {
        return static_cast<C>(std::min((2 * tc * D::kStraightMul + ta) / (2 * ta), D::kMax));
      };
      px.red = colour(static_cast<int64_t>(lane[1]));
      px.green = colour(static_cast<int64_t>(lane[2]));
      px.blue = colour(static_cast<int64_t>(lane[3]));
    }
  }
}

struct Scratch {
  std::vector<int32_t> a, b;
  std::vector<float> f32, tmp32;
  std::vector<double> f64, tmp64;
  std::vector<char> pixels;
};

// The passes over one strip of N positions; returns the lanes.  The integer
// path reads the first pass straight from `src` when it is given.
template <class T>
std::vector<T>& Lanes(Scratch& s) {
  if constexpr (std::is_same_v<T, float>)
    return s.f32;
  else
    return s.f64;
}
template <class T>
std::vector<T>& Temp(Scratch& s) {
  if constexpr (std::is_same_v<T, float>)
    return s.tmp32;
  else
    return s.tmp64;
}

// With integer lanes, `last` (when given) receives the last pass's results and
// the function returns null.
template <class D, int L, class Sink = ToBuffer>
const typename D::Lane* RunPasses(Scratch& s, long N, const std::vector<Pass>& passes,
                                  const typename D::Mid* src = nullptr,
                                  const Sink* last = nullptr) {
  using Lane = typename D::Lane;
  if constexpr (!std::is_same_v<Lane, int32_t>) {
    Lane* buf = Lanes<Lane>(s).data();
    if (src != nullptr)
      for (size_t i = 0; i < static_cast<size_t>(N) * L; ++i) buf[i] = static_cast<Lane>(src[i]);
    for (const Pass& p : passes) WindowPass<L, !D::kFloat>(buf, N, p, Temp<Lane>(s));
    return buf;
  } else {
    int32_t* in = s.a.data();
    int32_t* out = s.b.data();
    for (size_t i = 0; i < passes.size(); ++i) {
      const bool final = last != nullptr && i + 1 == passes.size();
      auto run = [&](const auto& sink) {
        if (i == 0 && src != nullptr)
          IntPass<L>(src, N, passes[i], sink);
        else
          IntPass<L>(in, N, passes[i], sink);
      };
      if (final) {
        run(*last);
        return nullptr;
      }
      run(ToBuffer{out});
      std::swap(in, out);
    }
    return in;
  }
}

template <class D>
typename D::Lane* StripBuffer(Scratch& s, size_t size) {
  using Lane = typename D::Lane;
  if constexpr (!std::is_same_v<Lane, int32_t>) {
    Lanes<Lane>(s).resize(size);
    return Lanes<Lane>(s).data();
  } else {
    s.a.resize(size);
    s.b.resize(size);
    return s.a.data();
  }
}

// Runs job(block, scratch) for block = 0..count-1 on up to `threads` threads.
// Which thread runs a block never changes its result.
template <class Job>
bool ParallelBlocks(long count, int threads, Job job) {
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    try {
      Scratch s;
      for (long b; (b = next.fetch_add(1)) < count && !failed.load();) job(b, s);
    } catch (...) {
      failed = true;
    }
  };
  const int t = static_cast<int>(std::min<long>(std::max(threads, 1), count));
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<size_t>(std::max(t - 1, 0)));
    for (int i = 0; i < t - 1; ++i) pool.emplace_back(worker);
  } catch (...) {
    // Fewer threads: the ones started, and this one, still drain the queue.
  }
  worker();
  for (auto& th : pool) th.join();
  return !failed;
}

constexpr int kRowsPerBlock = 4;    // horizontal sweep: 4 rows x 4 channels
constexpr int kColsPerBlock = 8;    // vertical sweep: 8 columns x 4 channels
constexpr int kStripsPerGroup = 8;  // vertical strips one job runs

// What both sweeps of one blur share.
template <class D>
struct Frame {
  using Pixel = typename D::Pixel;
  PF_EffectWorld* world;
  const std::vector<Pass>* passes;
  typename D::Mid* mid;  // by vertical strips, each strip row after row
  long W, H, vblocks;
  size_t strip;  // H x LV lanes
  Pixel* row(long y) const {
    return reinterpret_cast<Pixel*>(static_cast<char*>(world->data) +
                                    static_cast<std::ptrdiff_t>(y) * world->rowbytes);
  }
};

constexpr int LH = kRowsPerBlock * 4;
constexpr int LV = kColsPerBlock * 4;

// The last horizontal pass into the scratch frame: the lanes of column x (four
// rows) go into a block of one strip's rows, written out when the strip is whole.
template <class Mid>
struct ToMidStrips {
  Mid* mid;
  size_t strip;
  long y0, W;
  int nrows;
  alignas(64) mutable Mid blk[kRowsPerBlock][LV];
  template <int L, int V>
  void put(long x, const V8i (&t)[V]) const {
    static_assert(L == LH);
    const int32_t* lanes = reinterpret_cast<const int32_t*>(t);
    const int c = static_cast<int>(x % kColsPerBlock);
    for (int r = 0; r < kRowsPerBlock; ++r)
      StoreChannels(blk[r] + c * 4, LoadChannels(lanes + r * 4));
    if (c != kColsPerBlock - 1 && x != W - 1) return;
    Mid* dst = mid + strip * static_cast<size_t>(x / kColsPerBlock) + static_cast<size_t>(y0) * LV;
    for (int r = 0; r < nrows; ++r) {
      for (int i = (c + 1) * 4; i < LV; ++i) blk[r][i] = blk[r][i - 4];  // repeat the last column
      auto* to = reinterpret_cast<__m128i*>(dst + r * LV);
      for (size_t i = 0; i < sizeof blk[r] / 16; ++i)
        _mm_stream_si128(to + i, _mm_load_si128(reinterpret_cast<const __m128i*>(blk[r]) + i));
    }
  }
};

// The last vertical pass into the pixels of row y of one strip.
template <class D, bool kStraight>
struct ToPixels {
  using Pixel = typename D::Pixel;
  Pixel* pixels;
  long gcols, x0;
  int ncols;
  template <int L, int V>
  void put(long y, const V8i (&t)[V]) const {
    static_assert(L == LV);
    const int32_t* lane = reinterpret_cast<const int32_t*>(t);
    Pixel* out = pixels + y * gcols + x0;
    if constexpr (!kStraight) {
      // (lane + K/2) / K, at most the full value.
      constexpr int kShift = D::kK == 256 ? 8 : 1;
      static_assert(int64_t{1} << kShift == D::kK);
      int c = 0;
      for (; c + 4 <= ncols; c += 4)
        StoreFourPixels<decltype(Pixel::alpha), kShift, static_cast<int>(D::kMax)>(lane + c * 4,
                                                                                   &out[c].alpha);
      for (; c < ncols; ++c) {
        V4i v;
        std::memcpy(&v, lane + c * 4, sizeof v);
        v = (v + static_cast<int32_t>(D::kK / 2)) / static_cast<int32_t>(D::kK);
        v = v > static_cast<int32_t>(D::kMax) ? static_cast<int32_t>(D::kMax) : v;
        StoreChannels(&out[c].alpha, v);
      }
    } else if constexpr (sizeof(Pixel::alpha) == 1) {
      // As Store: alpha (ta + 128) >> 8; a colour floor((512 tc + ta) / (2 ta)),
      // at most 255, where ta != 0.  The quotient is taken in double: numerator
      // (< 2^26) and denominator (< 2^18) are exact, and the rounded quotient
      // lies within q * 2^-53 < 2^-18 of the true one, closer than any
      // non-integer quotient comes to an integer (1 / (2 ta)), so its
      // truncation is the integer quotient.
      using V4d = double __attribute__((vector_size(32)));
      for (int c = 0; c < ncols; ++c) {
        V4i v;
        std::memcpy(&v, lane + c * 4, sizeof v);
        const int32_t ta = v[0];
        out[c].alpha = static_cast<A_u_char>(std::min((ta + 128) >> 8, 255));
        if (ta == 0) continue;
        const double tad = ta;
        const V4d q = (__builtin_convertvector(v, V4d) * 512.0 + tad) / (2.0 * tad);
        V4i col = __builtin_convertvector(q, V4i);
        col = col > 255 ? 255 : col;
        out[c].red = static_cast<A_u_char>(col[1]);
        out[c].green = static_cast<A_u_char>(col[2]);
        out[c].blue = static_cast<A_u_char>(col[3]);
      }
    } else {
      for (int c = 0; c < ncols; ++c) Store<D>(lane + c * 4, kStraight, out[c]);
    }
  }
};

// The hot loops are built twice, for AVX2 and for the baseline, and picked at
// run time; both builds compute bit-identical results (no fused operations).
// Sanitizer runtimes cannot run ifunc resolvers before they start, so sanitized
// builds keep the baseline only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RQ_FAST_BLUR_CLONES [[gnu::flatten]]
#else
#define RQ_FAST_BLUR_CLONES [[gnu::target_clones("avx2", "default"), gnu::flatten]]
#endif

// Horizontal sweep of rows y0 .. y0 + kRowsPerBlock - 1: world -> mid.
template <class D, bool kStraight>
RQ_FAST_BLUR_CLONES void HorizontalBlock(const Frame<D>& f, long b, Scratch& s) {
  using Lane = typename D::Lane;
  using Mid = typename D::Mid;
  const long W = f.W, H = f.H;
  Lane* buf = StripBuffer<D>(s, static_cast<size_t>(W) * LH);
  const long y0 = b * kRowsPerBlock;
  for (int r = 0; r < kRowsPerBlock; ++r) {
    const typename D::Pixel* src = f.row(std::min(y0 + r, H - 1));
    if constexpr (!kStraight && std::is_same_v<Lane, int32_t>) {
      long x = 0;
      for (; x + 4 <= W; x += 4)
        LoadFourPixels(&src[x].alpha, static_cast<int32_t>(D::kK), buf + x * LH + r * 4, LH);
      for (; x < W; ++x) {
        const V4i v = LoadChannels(&src[x].alpha) * static_cast<int32_t>(D::kK);
        std::memcpy(buf + x * LH + r * 4, &v, sizeof v);
      }
    } else if constexpr (kStraight && std::is_same_v<D, Depth8>) {
      // a * K, and the exact products a * c.
      for (long x = 0; x < W; ++x) {
        const V4i v = LoadChannels(&src[x].alpha);
        const int32_t a = v[0];
        const V4i m = v * V4i{static_cast<int32_t>(D::kK), a, a, a};
        std::memcpy(buf + x * LH + r * 4, &m, sizeof m);
      }
    } else {
      for (long x = 0; x < W; ++x) Load<D>(src[x], kStraight, buf + x * LH + r * 4);
    }
  }
  const int nrows = static_cast<int>(std::min<long>(kRowsPerBlock, H - y0));
  if constexpr (std::is_same_v<Lane, int32_t>) {
    const ToMidStrips<Mid> sink{f.mid, f.strip, y0, W, nrows, {}};
    RunPasses<D, LH>(s, W, *f.passes, nullptr, &sink);
    _mm_sfence();
    return;
  }
  const Lane* res = RunPasses<D, LH>(s, W, *f.passes);
  // Each row of a strip is whole cache lines, written past the caches (the
  // vertical sweep reads them long after).
  static_assert(LV * sizeof(Mid) % 64 == 0);
  for (long v = 0; v < f.vblocks; ++v) {
    Mid* dst = f.mid + f.strip * v + static_cast<size_t>(y0) * LV;
    const long x0 = v * kColsPerBlock;
    const int ncols = static_cast<int>(std::min<long>(kColsPerBlock, W - x0));
    for (int r = 0; r < nrows; ++r) {
      alignas(64) Mid d[LV];
      for (int c = 0; c < ncols; ++c) {
        const Lane* lane = res + (x0 + c) * LH + r * 4;
        if constexpr (std::is_same_v<Lane, int32_t>) {
          V4i q;
          std::memcpy(&q, lane, sizeof q);
          StoreChannels(d + c * 4, q);
        } else {
          for (int ch = 0; ch < 4; ++ch) d[c * 4 + ch] = static_cast<Mid>(lane[ch]);
        }
      }
      for (int i = ncols * 4; i < LV; ++i) d[i] = d[i - 4];  // repeat the last column
      auto* to = reinterpret_cast<__m128i*>(dst + r * LV);
      for (size_t i = 0; i < sizeof d / 16; ++i)
        _mm_stream_si128(to + i, _mm_load_si128(reinterpret_cast<const __m128i*>(d) + i));
    }
  }
  _mm_sfence();
}

// Vertical sweep of the strips of group g: mid -> world.  The group's pixels
// are gathered in a buffer first and written out row by row, so the world is
// written in runs of kStripsPerGroup * kColsPerBlock pixels.
template <class D, bool kStraight>
RQ_FAST_BLUR_CLONES void VerticalGroup(const Frame<D>& f, long g, Scratch& s) {
  using Lane = typename D::Lane;
  using Pixel = typename D::Pixel;
  const long first = g * kStripsPerGroup;
  const long strips = std::min<long>(kStripsPerGroup, f.vblocks - first);
  const long gx0 = first * kColsPerBlock;
  const long gcols = std::min<long>(strips * kColsPerBlock, f.W - gx0);
  s.pixels.resize(static_cast<size_t>(f.H) * gcols * sizeof(Pixel));
  Pixel* pixels = reinterpret_cast<Pixel*>(s.pixels.data());
  if (kStraight)  // a pixel that no alpha reaches keeps its colour
    for (long y = 0; y < f.H; ++y)
      std::memcpy(pixels + y * gcols, f.row(y) + gx0, static_cast<size_t>(gcols) * sizeof(Pixel));
  for (long k = 0; k < strips; ++k) {
    const long b = first + k;
    StripBuffer<D>(s, f.strip);
    const long x0 = k * kColsPerBlock;
    const int ncols = static_cast<int>(std::min<long>(kColsPerBlock, gcols - x0));
    if constexpr (std::is_same_v<Lane, int32_t>) {
      const ToPixels<D, kStraight> sink{pixels, gcols, x0, ncols};
      RunPasses<D, LV>(s, f.H, *f.passes, f.mid + f.strip * b, &sink);
      continue;
    }
    const Lane* res = RunPasses<D, LV>(s, f.H, *f.passes, f.mid + f.strip * b);
    for (long y = 0; y < f.H; ++y) {
      Pixel* out = pixels + y * gcols + x0;
      const Lane* lane = res + y * LV;
      if constexpr (!kStraight && std::is_same_v<Lane, int32_t>) {
        // (lane + K/2) / K, at most the full value.
        constexpr int kShift = D::kK == 256 ? 8 : 1;
        static_assert(int64_t{1} << kShift == D::kK);
        int c = 0;
        for (; c + 4 <= ncols; c += 4)
          StoreFourPixels<decltype(Pixel::alpha), kShift, static_cast<int>(D::kMax)>(lane + c * 4,
                                                                                     &out[c].alpha);
        for (; c < ncols; ++c) {
          V4i v;
          std::memcpy(&v, lane + c * 4, sizeof v);
          v = (v + static_cast<int32_t>(D::kK / 2)) / static_cast<int32_t>(D::kK);
          v = v > static_cast<int32_t>(D::kMax) ? static_cast<int32_t>(D::kMax) : v;
          StoreChannels(&out[c].alpha, v);
        }
      } else {
        for (int c = 0; c < ncols; ++c) Store<D>(lane + c * 4, kStraight, out[c]);
      }
    }
  }
  for (long y = 0; y < f.H; ++y)
    std::memcpy(f.row(y) + gx0, pixels + y * gcols, static_cast<size_t>(gcols) * sizeof(Pixel));
}

// The scratch frame: huge pages where the system offers them, since both sweeps
// cross it with a large stride.  The last one is kept for the next blur (a
// frame's worth of fresh pages costs more than the blur's arithmetic); a blur
// running while it is taken gets a new one.
class MidBuffer {
 public:
  explicit MidBuffer(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      if (cache_ != nullptr && cache_size_ >= bytes) {
        p_ = cache_;
        size_ = cache_size_;
        cache_ = nullptr;
        cache_size_ = 0;
        return;
      }
    }
    constexpr size_t kHuge = size_t{2} << 20;
    size_ = (bytes + kHuge - 1) / kHuge * kHuge;
    p_ = std::aligned_alloc(kHuge, size_);
#ifdef MADV_HUGEPAGE
    if (p_ != nullptr) madvise(p_, size_, MADV_HUGEPAGE);
#endif
  }
  ~MidBuffer() {
    if (p_ == nullptr) return;
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (size_ > cache_size_) {
      std::swap(p_, cache_);
      std::swap(size_, cache_size_);
    }
    std::free(p_);
  }
  MidBuffer(const MidBuffer&) = delete;
  MidBuffer& operator=(const MidBuffer&) = delete;
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
  size_t size_ = 0;
  static inline std::mutex cache_mutex_;
  static inline void* cache_ = nullptr;
  static inline size_t cache_size_ = 0;
};

template <class D, bool kStraight>
PF_Err Blur(PF_EffectWorld& world, const std::vector<Pass>& passes) {
  Frame<D> f;
  f.world = &world;
  f.passes = &passes;
  f.W = world.width;
  f.H = world.height;
  f.vblocks = (f.W + kColsPerBlock - 1) / kColsPerBlock;
  f.strip = static_cast<size_t>(f.H) * LV;
  // The scratch frame between the sweeps is laid out by vertical strips of
  // kColsPerBlock columns (the last strip repeats the last column), each strip
  // row after row, so the vertical sweep reads it sequentially.
  MidBuffer mid(f.strip * static_cast<size_t>(f.vblocks) * sizeof(typename D::Mid));
  if (mid.get() == nullptr) return PF_Err_OUT_OF_MEMORY;
  f.mid = static_cast<typename D::Mid*>(mid.get());
  // Starting a thread costs more than blurring a small world, so each thread gets
  // at least a quarter-megapixel of work, unless a thread count was set outright.
  constexpr long kPixelsPerThread = 1L << 18;
  const int threads = g_threads.load() > 0
                          ? FastBlurThreads()
                          : static_cast<int>(std::min<long>(
                                FastBlurThreads(), std::max(1L, f.W * f.H / kPixelsPerThread)));
  const long hblocks = (f.H + kRowsPerBlock - 1) / kRowsPerBlock;
  if (!ParallelBlocks(hblocks, threads,
                      [&](long b, Scratch& s) { HorizontalBlock<D, kStraight>(f, b, s); }))
    return PF_Err_OUT_OF_MEMORY;
  const long groups = (f.vblocks + kStripsPerGroup - 1) / kStripsPerGroup;
  if (!ParallelBlocks(groups, threads,
                      [&](long g, Scratch& s) { VerticalGroup<D, kStraight>(f, g, s); }))
    return PF_Err_OUT_OF_MEMORY;
  return PF_Err_NONE;
}

}  // namespace

double FastBlurReach(double radius, PF_Quality quality) {
  const double r = LimitedRadius(radius);
  if (r == 0.0) return 0.0;
  const double p = PassRadius(r, quality);
  return IsHigh(quality) ? 3.0 * std::ceil(p) : std::ceil(p);
}

void SetFastBlurThreads(int n) { g_threads.store(n > 0 ? n : 0); }

int FastBlurThreads() {
  if (const int n = g_threads.load(); n > 0) return n;
  if (const char* env = std::getenv("RQHOST_THREADS"); env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<int>(std::min(v, 1024L));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

PF_Err FastBlur(PF_EffectWorld& world, Depth depth, double radius, PF_ModeFlags mode,
                PF_Quality quality) {
  const double r = LimitedRadius(radius);
  if (r == 0.0 || world.width <= 0 || world.height <= 0) return PF_Err_NONE;
  if (world.data == nullptr || world.rowbytes <= 0 ||
      static_cast<size_t>(world.rowbytes) < static_cast<size_t>(world.width) * PixelSize(depth))
    return PF_Err_BAD_CALLBACK_PARAM;
  const Pass pass = MakePass(PassRadius(r, quality));
  const std::vector<Pass> passes(IsHigh(quality) ? 3 : 1, pass);
  const bool straight = (mode & PF_MF_Alpha_STRAIGHT) != 0;
  try {
    switch (depth) {
      case Depth::k8:
        return straight ? Blur<Depth8, true>(world, passes) : Blur<Depth8, false>(world, passes);
      case Depth::k16:
        return straight ? Blur<Depth16Straight, true>(world, passes)
                        : Blur<Depth16, false>(world, passes);
      case Depth::k32:
        return straight ? Blur<DepthF, true>(world, passes) : Blur<DepthF, false>(world, passes);
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

}  // namespace rqhost
