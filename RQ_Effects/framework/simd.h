// Small portable vectors (GCC/Clang vector extensions) for effects that test
// every pixel against a few colours: four pixels at a time, with each depth's
// red, green and blue split into lanes.  Comparisons give lane masks (all bits
// set or clear).  Used where a per-pixel loop would be too slow; the scalar rule
// stays the reference and is what each effect documents.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ae_api.h"

namespace simd {

typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef int32_t s32x4 __attribute__((vector_size(16)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef float f32x4 __attribute__((vector_size(16)));

#if defined(__clang__)
#define RQ_SHUFFLE2(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define RQ_SHUFFLE2(a, b, ...) __builtin_shuffle(a, b, (s32x4{__VA_ARGS__}))
#endif

template <class V>
inline V LoadBytes(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool Any(s32x4 m) {
  const u32x4 u = reinterpret_cast<u32x4&>(m);
  return (u[0] | u[1] | u[2] | u[3]) != 0;
}

inline s32x4 Abs(s32x4 x) { return x < 0 ? -x : x; }

inline f32x4 FAbs(f32x4 x) {
  u32x4 u;
  std::memcpy(&u, &x, sizeof u);
  u &= 0x7FFFFFFFu;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// An 8-bit pixel in all four pixels of a group.
inline u8x16 Splat4(const PF_Pixel& p) {
  u8x16 v;
  for (int i = 0; i < 4; ++i) std::memcpy(reinterpret_cast<char*>(&v) + 4 * i, &p, 4);
  return v;
}

// |r - kr| + |g - kg| + |b - kb| of four 8-bit pixels (alpha, red, green, blue in
// memory) against four key pixels, one lane per pixel.
inline s32x4 RGBByteDistance(u8x16 p, u8x16 k) {
  const u8x16 hi = p > k ? p : k;
  const u8x16 lo = p > k ? k : p;
  const u8x16 ad = hi - lo;
  u32x4 w;
  std::memcpy(&w, &ad, sizeof w);
  const u32x4 d = ((w >> 8) & 0xFFu) + ((w >> 16) & 0xFFu) + (w >> 24);
  return reinterpret_cast<const s32x4&>(d);
}

// Red, green and blue of four 16-bit pixels, one lane per pixel.
struct RGB16x4 {
  s32x4 r, g, b;
};
inline RGB16x4 SplitRGB16(const PF_Pixel16* p) {
  // As 32-bit words each pixel is (alpha | red << 16, green | blue << 16).
  const u32x4 a = LoadBytes<u32x4>(p);
  const u32x4 b = LoadBytes<u32x4>(p + 2);
  const u32x4 ar = RQ_SHUFFLE2(a, b, 0, 2, 4, 6);
  const u32x4 gb = RQ_SHUFFLE2(a, b, 1, 3, 5, 7);
  const u32x4 r = ar >> 16, g = gb & 0xFFFFu, bl = gb >> 16;
  return RGB16x4{reinterpret_cast<const s32x4&>(r), reinterpret_cast<const s32x4&>(g),
                 reinterpret_cast<const s32x4&>(bl)};
}

// Red, green and blue of four float pixels, one lane per pixel.
struct RGBFx4 {
  f32x4 r, g, b;
};
inline RGBFx4 SplitRGBF(const PF_PixelFloat* p) {
  const f32x4 p0 = LoadBytes<f32x4>(p), p1 = LoadBytes<f32x4>(p + 1);
  const f32x4 p2 = LoadBytes<f32x4>(p + 2), p3 = LoadBytes<f32x4>(p + 3);
  const f32x4 rg01 = RQ_SHUFFLE2(p0, p1, 1, 5, 2, 6);  // r0 r1 g0 g1
  const f32x4 rg23 = RQ_SHUFFLE2(p2, p3, 1, 5, 2, 6);
  const f32x4 b01 = RQ_SHUFFLE2(p0, p1, 3, 7, 3, 7);   // b0 b1 b0 b1
  const f32x4 b23 = RQ_SHUFFLE2(p2, p3, 3, 7, 3, 7);
  return RGBFx4{RQ_SHUFFLE2(rg01, rg23, 0, 1, 4, 5), RQ_SHUFFLE2(rg01, rg23, 2, 3, 6, 7),
                RQ_SHUFFLE2(b01, b23, 0, 1, 4, 5)};
}

// The largest float not above x and the smallest float not below x (NaN stays
// NaN), for bounds that must not move inward when narrowed to single precision.
inline float FloatBelow(double x) {
  if (std::isnan(x)) return static_cast<float>(x);
  if (x >= static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (x < -static_cast<double>(FLT_MAX)) return -INFINITY;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -INFINITY);
  return f;
}
inline float FloatAbove(double x) {
  if (std::isnan(x)) return static_cast<float>(x);
  if (x > static_cast<double>(FLT_MAX)) return INFINITY;
  if (x <= -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, INFINITY);
  return f;
}

}  // namespace simd
