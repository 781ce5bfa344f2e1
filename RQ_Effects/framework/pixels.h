// Pixel types per depth, world addressing, the processing area, CONV16 and the
// colour comparisons that effects use to find pixels of a given colour.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host_api.h"

namespace rq {

// ---------------------------------------------------------------------------
// Depth traits.  A render template is written once over one of these; an effect
// adds its own per-depth rules in a traits type of its own that derives from one.
struct Depth8 {
  using Pixel = PF_Pixel;
  using Channel = A_u_char;
  static constexpr bool kIsFloat = false;
  static constexpr Channel kFull = 255;
  static constexpr AEGP_WorldType kWorldType = AEGP_WorldType_8;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB32;
};
struct Depth16 {
  using Pixel = PF_Pixel16;
  using Channel = A_u_short;
  static constexpr bool kIsFloat = false;
  static constexpr Channel kFull = 32768;  // not 65535
  static constexpr AEGP_WorldType kWorldType = AEGP_WorldType_16;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB64;
};
struct Depth32 {
  using Pixel = PF_PixelFloat;
  using Channel = PF_FpShort;
  static constexpr bool kIsFloat = true;
  static constexpr Channel kFull = 1.0f;
  static constexpr AEGP_WorldType kWorldType = AEGP_WorldType_32;
  static constexpr PF_PixelFormat kFormat = PF_PixelFormat_ARGB128;
};

// ---------------------------------------------------------------------------
// World addressing: rows by rowbytes, each world with its own stride.
template <class Pixel>
class WorldView {
 public:
  WorldView() = default;
  explicit WorldView(const PF_EffectWorld& w)
      : base_(static_cast<Pixel*>(w.data)),
        stride_(w.rowbytes / static_cast<A_long>(sizeof(Pixel))),
        width_(w.width),
        height_(w.height) {}

  Pixel* row(A_long y) const { return base_ + static_cast<std::ptrdiff_t>(y) * stride_; }
  Pixel& at(A_long x, A_long y) const { return row(y)[x]; }
  A_long stride() const { return stride_; }
  A_long width() const { return width_; }
  A_long height() const { return height_; }

 private:
  Pixel* base_ = nullptr;
  A_long stride_ = 0;
  A_long width_ = 0;
  A_long height_ = 0;
};

// The block a render routine works on: the size of the destination's extent hint,
// counted from the first pixel of each world.
struct Area {
  A_long w = 0;
  A_long h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};
inline Area ProcessingArea(const PF_EffectWorld& dst) {
  return Area{dst.extent_hint.right - dst.extent_hint.left,
              dst.extent_hint.bottom - dst.extent_hint.top};
}

// ---------------------------------------------------------------------------
// 8-bit colour parameter widened to the 16-bit scale (full 32768), rounded.
constexpr A_u_short Conv16Channel(A_u_char c) {
  return static_cast<A_u_short>((static_cast<uint32_t>(c) * 32768u + 128u) / 255u);
}
constexpr PF_Pixel16 CONV16(PF_Pixel p) {
  return PF_Pixel16{Conv16Channel(p.alpha), Conv16Channel(p.red), Conv16Channel(p.green),
                    Conv16Channel(p.blue)};
}

// ---------------------------------------------------------------------------
// Colour equality on red, green and blue (alpha never takes part).
inline bool SameRGB(const PF_Pixel& a, const PF_Pixel& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool SameRGB(const PF_Pixel16& a, const PF_Pixel16& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Float colours compare by their channels rounded to four decimals:
// q(v) = trunc(v * 10000 + 0.5).  The three quantised channels are compared as a
// triple, not packed into one number in base 10000 (packing makes (1, 0, 0) and
// (0.9999, 1, 0) collide, since q runs up to 10000).  A channel that is not finite
// or whose q does not fit 32 bits gives an invalid key that matches nothing.
struct ColorKey {
  int32_t r = 0, g = 0, b = 0;
  bool valid = false;
  friend bool operator==(const ColorKey& a, const ColorKey& b) {
    return a.valid && b.valid && a.r == b.r && a.g == b.g && a.b == b.b;
  }
};

inline bool QuantizeChannel(double v, int32_t* q) {
  const double s = v * 10000.0 + 0.5;
  if (!(s > -2147483649.0 && s < 2147483648.0)) return false;  // also rejects NaN
  *q = static_cast<int32_t>(s);
  return true;
}
inline ColorKey MakeColorKey(const PF_PixelFloat& p) {
  ColorKey k;
  k.valid = QuantizeChannel(p.red, &k.r) && QuantizeChannel(p.green, &k.g) &&
            QuantizeChannel(p.blue, &k.b);
  return k;
}
inline bool SameRGB(const PF_PixelFloat& a, const PF_PixelFloat& b) {
  return MakeColorKey(a) == MakeColorKey(b);
}

// Finds pixels of one colour at any depth; for float the target's key is made once.
template <class Pixel>
class ColorMatcher {
 public:
  explicit ColorMatcher(const Pixel& target) : target_(target) {}
  bool operator()(const Pixel& p) const { return SameRGB(p, target_); }

 private:
  Pixel target_;
};
template <>
class ColorMatcher<PF_PixelFloat> {
 public:
  explicit ColorMatcher(const PF_PixelFloat& target) : key_(MakeColorKey(target)) {}
  bool operator()(const PF_PixelFloat& p) const { return MakeColorKey(p) == key_; }
  const ColorKey& key() const { return key_; }

 private:
  ColorKey key_;
};

// Bitwise equality of channels (float: the bits, so NaN and -0 compare as stored):
// what effects use to reuse the previous pixel's result along a flat run.
template <class C>
inline bool SameBits(C a, C b) {
  if constexpr (std::is_floating_point_v<C>)
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  else
    return a == b;
}

// Truncation of a double to an integer channel type, the way the integer depths
// store computed values.
template <class Channel>
inline Channel TruncTo(double v) {
  return static_cast<Channel>(v);
}

}  // namespace rq
