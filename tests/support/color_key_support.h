// What the ColorChange and Keying tests share: pixels set in the depth's own
// units, and the colour-key walk on every vector path against a per-pixel model of
// the effect's rule, on frames of colours near the entries' (within and around
// their thresholds), flat runs and, in float, values that are not numbers or out
// of range.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "pixels.h"
#include "simd.h"
#include "test_support.h"

namespace rqtest {

// Red, green and blue in the depth's own units, alpha given separately.
inline void SetRGB(World& w, A_long x, A_long y, double r, double g, double b, double a) {
  switch (w.depth()) {
    case Depth::k8:
      w.at<PF_Pixel>(x, y) = PF_Pixel{A_u_char(a), A_u_char(r), A_u_char(g), A_u_char(b)};
      break;
    case Depth::k16:
      w.at<PF_Pixel16>(x, y) = PF_Pixel16{A_u_short(a), A_u_short(r), A_u_short(g), A_u_short(b)};
      break;
    case Depth::k32:
      w.at<PF_PixelFloat>(x, y) = PF_PixelFloat{float(a), float(r), float(g), float(b)};
      break;
  }
}

inline bool SamePixelBytes(const World& a, const World& b, A_long x, A_long y) {
  const size_t n = rqhost::PixelSize(a.depth());
  return std::memcmp(a.row_bytes(y) + x * n, b.row_bytes(y) + x * n, n) == 0;
}

// A pixel near colour c: each channel moved by up to `spread` 8-bit units (16-bit
// and float alike), with a random alpha; in float now and then not a number,
// infinite or far out of range.
template <class Pixel>
void Jitter(Pixel& p, const Pixel& c, Rng& rng, int spread);
template <>
inline void Jitter(PF_Pixel& p, const PF_Pixel& c, Rng& rng, int spread) {
  auto j = [&](A_u_char v) {
    return A_u_char(std::clamp(int(v) + int(rng.below(2 * spread + 1)) - spread, 0, 255));
  };
  p = PF_Pixel{A_u_char(rng.below(256)), j(c.red), j(c.green), j(c.blue)};
}
template <>
inline void Jitter(PF_Pixel16& p, const PF_Pixel16& c, Rng& rng, int spread) {
  spread *= 128;
  auto j = [&](A_u_short v) {
    return A_u_short(std::clamp(int(v) + int(rng.below(2 * spread + 1)) - spread, 0, 32768));
  };
  p = PF_Pixel16{A_u_short(rng.below(32769)), j(c.red), j(c.green), j(c.blue)};
}
template <>
inline void Jitter(PF_PixelFloat& p, const PF_PixelFloat& c, Rng& rng, int spread) {
  auto j = [&](float v) {
    const float u = v + (int(rng.below(2 * spread * 40 + 1)) - spread * 40) * 1e-4f / 10.2f;
    switch (rng.below(64)) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return std::numeric_limits<float>::infinity();
      case 2:
        return -1e30f;
      case 3:
        return 3e9f;
      default:
        return u;
    }
  };
  p = PF_PixelFloat{rng.below(2) ? 1.0f : 0.0f, j(c.red), j(c.green), j(c.blue)};
}

template <class Pixel>
void NearColourFrame(World& w, const std::vector<Pixel>& near, Rng& rng, int spread) {
  Pixel prev{};
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      Pixel p = prev;
      const uint32_t r = rng.below(8);
      if (r < 3) {
        // a flat run: the previous pixel again
      } else if (r < 7) {
        Jitter(p, near[rng.below(uint32_t(near.size()))], rng, spread);
      } else {
        PF_Pixel any{255, A_u_char(rng.next()), A_u_char(rng.next()), A_u_char(rng.next())};
        Pixel c;
        if constexpr (sizeof(Pixel) == 4) c = any;
        if constexpr (sizeof(Pixel) == 8) c = rq::CONV16(any);
        if constexpr (sizeof(Pixel) == 16)
          c = PF_PixelFloat{1, any.red / 255.0f, any.green / 255.0f, any.blue / 255.0f};
        Jitter(p, c, rng, 0);
      }
      w.at<Pixel>(x, y) = prev = p;
    }
}

// One colour against an effect set up with one entry: a frame of two pixels of
// that colour (alpha in the depth's units) on every path of the depth; each
// output pixel is then what `applied(in, out, x, y)` accepts when the colour
// matches, and the input itself when it does not.
template <class Applied>
void ExpectOneColour(Host& host, Depth d, double r, double g, double b, bool matches,
                     Applied applied) {
  const double alpha = d == Depth::k8 ? 77 : d == Depth::k16 ? 9999 : 0.25;
  for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
    if (d == Depth::k32 && path == RenderPath::kPlain) continue;
    World in(d, 2, 1), out(d, 2, 1);
    SetRGB(in, 0, 0, r, g, b, alpha);
    SetRGB(in, 1, 0, r, g, b, alpha);
    ASSERT_EQ(RenderChecked(host, in, out, path), PF_Err_NONE);
    for (A_long x = 0; x < 2; ++x) {
      if (matches) {
        EXPECT_TRUE(applied(in, out, x, 0)) << x;
      } else {
        EXPECT_TRUE(SamePixelBytes(in, out, x, 0)) << x;
      }
    }
  }
}

// The walk of an effect, walk(src, dst, path, from_source), on each vector path
// this build and processor have, against model(pixel): the pixel the rule makes
// of it, or none when no entry matches.  Between a sixteenth and seven eighths of
// the frame must match, so the frame tests both outcomes.  Each path runs twice:
// on a copy of the input (the walk behind the copy) and, with from_source, on a
// destination of other pixels that the walk must write wholly from the source.
template <class Pixel, class Model, class Walk>
void ExpectWalkFollowsModel(const World& in, Model model, Walk walk) {
  World expect = in.Clone();
  int changed = 0;
  for (A_long y = 0; y < in.height(); ++y)
    for (A_long x = 0; x < in.width(); ++x)
      if (const std::optional<Pixel> p = model(in.at<Pixel>(x, y))) {
        expect.at<Pixel>(x, y) = *p;
        ++changed;
      }
  const int n = in.width() * in.height();
  EXPECT_GT(changed, n / 16);
  EXPECT_LT(changed, n * 7 / 8);
  for (simd::Path path : {simd::Path::kBaseline, simd::Path::kAvx2}) {
    if (!simd::Usable(path)) {
      std::printf("note: the AVX2 path is not in this build or processor, not tested\n");
      continue;
    }
    for (bool from_source : {false, true}) {
      World out = in.Clone();
      if (from_source) FillRandom(out, 0xD5u + static_cast<uint32_t>(in.width()));
      walk(in.def(), out.def(), path, from_source);
      EXPECT_TRUE(out.SamePixels(expect))
          << "width " << in.width() << ", path "
          << (path == simd::Path::kAvx2 ? "AVX2" : "baseline")
          << (from_source ? ", from the source" : ", behind the copy");
      EXPECT_TRUE(out.PaddingIntact());
    }
  }
}

}  // namespace rqtest
