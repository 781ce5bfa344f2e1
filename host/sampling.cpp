// The host's sub-pixel samplers (PF Sampling8/16/Float suites).
//
// A position is a 16.16 fixed-point pair counted from the world's first pixel:
// pixel (i, j) sits at (i << 16, j << 16).  The sample is the bilinear blend of
// the four pixels around the position, each channel on its own:
//   ix = x >> 16, fx = x & 0xFFFF (likewise y), weights in units of 2^-32:
//   (65536 - fx)(65536 - fy) for (ix, iy), fx (65536 - fy) for (ix + 1, iy),
//   (65536 - fx) fy for (ix, iy + 1), fx fy for (ix + 1, iy + 1).
// A tap outside the world is a pixel with all channels 0 (the zero edge
// behaviour), and a tap of weight 0 is never read, so a sample at an integer
// position is exactly that pixel, and one outside the world is all zero.
// Integer depths sum exactly in 64 bits and round to nearest (halves up); float
// sums in double and stores float.
#include <cstdint>
#include <type_traits>

#include "host.h"

namespace rqhost {
namespace {

template <class P>
const P* PixelAt(const PF_EffectWorld& s, int64_t x, int64_t y) {
  if (s.data == nullptr || x < 0 || y < 0 || x >= s.width || y >= s.height) return nullptr;
  return reinterpret_cast<const P*>(static_cast<const char*>(s.data) +
                                    static_cast<std::ptrdiff_t>(y) * s.rowbytes) +
         x;
}

template <class P>
PF_Err Sample(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, P* out) {
  const int64_t ix = x >> 16, iy = y >> 16;
  const int64_t fx = x & 0xFFFF, fy = y & 0xFFFF;
  // Whole-pixel positions are the common case (scrolling): the blend below would
  // give exactly the pixel, so read it directly.
  if ((fx | fy) == 0) {
    const P* p = PixelAt<P>(s, ix, iy);
    *out = p != nullptr ? *p : P{};
    return PF_Err_NONE;
  }
  const int64_t wx[2] = {65536 - fx, fx};
  const int64_t wy[2] = {65536 - fy, fy};
  constexpr bool kFloat = sizeof(P) == sizeof(PF_PixelFloat);
  using Acc = std::conditional_t<kFloat, double, int64_t>;
  Acc a = 0, r = 0, g = 0, b = 0;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      const int64_t w = wx[i] * wy[j];
      if (w == 0) continue;
      const P* p = PixelAt<P>(s, ix + i, iy + j);
      if (p == nullptr) continue;
      if constexpr (kFloat) {
        const double wf = static_cast<double>(w) * (1.0 / 4294967296.0);
        a += wf * p->alpha;
        r += wf * p->red;
        g += wf * p->green;
        b += wf * p->blue;
      } else {
        a += w * p->alpha;
        r += w * p->red;
        g += w * p->green;
        b += w * p->blue;
      }
    }
  if constexpr (kFloat) {
    *out = P{static_cast<float>(a), static_cast<float>(r), static_cast<float>(g),
             static_cast<float>(b)};
  } else {
    using C = decltype(P::alpha);
    constexpr int64_t kHalf = int64_t{1} << 31;
    *out = P{static_cast<C>((a + kHalf) >> 32), static_cast<C>((r + kHalf) >> 32),
             static_cast<C>((g + kHalf) >> 32), static_cast<C>((b + kHalf) >> 32)};
  }
  return PF_Err_NONE;
}

}  // namespace

PF_Err SubpixelSample8(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, PF_Pixel* o) {
  return Sample(s, x, y, o);
}
PF_Err SubpixelSample16(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, PF_Pixel16* o) {
  return Sample(s, x, y, o);
}
PF_Err SubpixelSampleFloat(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, PF_PixelFloat* o) {
  return Sample(s, x, y, o);
}

}  // namespace rqhost
