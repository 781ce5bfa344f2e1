// Rendering a stage through our host and turning worlds into browser pixels.
#include "preview.h"

#include <algorithm>
#include <cmath>

#include "effects.h"
#include "image_io.h"

namespace rqfx {
using rqhost::Depth;
using rqhost::World;

namespace {

// sRGB codes of linear values, rounded to nearest: code k is used from the linear
// value whose encoding is (k - 0.5) / 255 on, so a lookup is a binary search over
// 255 thresholds, exact where a table indexed by the value would not be.
class SrgbEncoder {
 public:
  SrgbEncoder() {
    for (int k = 1; k <= 255; ++k) {
      const double e = (k - 0.5) / 255.0;
      const double linear = e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
      // Entry k - 1 holds the lowest linear value shown as code k. For k = 1 the encoded value is
      // 0.5 / 255, about 0.00196, and the linear part of the curve turns it into about 0.00015.
      // The entries rise with k, as the binary search needs.
      threshold_[k - 1] = static_cast<float>(linear);
    }
  }
  uint8_t operator()(float v) const {
    // Without this test NaN would compare false with each threshold and come out as 255.
    if (!(v > 0.0f)) return 0;  // also NaN
    // The number of thresholds at or below v is the code itself, so values past the last one,
    // infinity included, give 255.
    return static_cast<uint8_t>(std::upper_bound(threshold_, threshold_ + 255, v) - threshold_);
  }

 private:
  float threshold_[255];
};

// Pixel must be the type that fits the world's depth, since the rows are reinterpreted unchecked.
// Alpha has a function of its own because it is never sRGB-encoded. Each row's address is asked
// for anew, while the output is written without gaps.
template <class Pixel, class Colour, class Alpha>
void Emit(const World& w, uint8_t* out, Colour colour, Alpha alpha) {
  for (A_long y = 0; y < w.height(); ++y) {
    const Pixel* row = reinterpret_cast<const Pixel*>(w.row_bytes(y));
    for (A_long x = 0; x < w.width(); ++x, out += 4) {
      out[0] = colour(row[x].red);
      out[1] = colour(row[x].green);
      out[2] = colour(row[x].blue);
      out[3] = alpha(row[x].alpha);
    }
  }
}

}  // namespace

Rgba8 DisplayImage(const World& w, bool srgb_curve) {
  Rgba8 img;
  img.width = w.width();
  img.height = w.height();
  // The cast comes before the multiplications so that they are done in size_t and a large image
  // does not overflow int.
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  uint8_t* out = img.pixels.data();
  switch (w.depth()) {
    case Depth::k8: {
      auto same = [](A_u_char v) { return static_cast<uint8_t>(v); };
      Emit<PF_Pixel>(w, out, same, same);
      break;
    }
    case Depth::k16:
      Emit<PF_Pixel16>(w, out, World8From16, World8From16);
      break;
    case Depth::k32: {
      static const SrgbEncoder kSrgb;
      if (srgb_curve)
        Emit<PF_PixelFloat>(
            w, out, [](float v) { return kSrgb(v); }, [](float v) { return World8FromFloat(v); });
      else
        Emit<PF_PixelFloat>(w, out, World8FromFloat, World8FromFloat);
      break;
    }
  }
  return img;
}

Rgba8 Shrink(const Rgba8& src, int max_side) {
  const int longer = std::max(src.width, src.height);
  if (max_side <= 0 || longer <= max_side) return src;
  // Rounded up, so the result cannot exceed the limit: a longer side of 1000 with max_side 300
  // gives (1000 + 299) / 300 = 4, and 1000 / 4 = 250.
  const int f = (longer + max_side - 1) / max_side;  // whole-pixel boxes keep it exact
  Rgba8 dst;
  // A side shorter than f would divide to 0, so it is kept at one pixel. That is the case where
  // the std::min bounds below cut a box short, and why n counts the pixels actually read.
  dst.width = std::max(1, src.width / f);
  dst.height = std::max(1, src.height / f);
  dst.pixels.resize(static_cast<size_t>(dst.width) * dst.height * 4);
  for (int y = 0; y < dst.height; ++y)
    for (int x = 0; x < dst.width; ++x) {
      uint64_t r = 0, g = 0, b = 0, a = 0;
      int n = 0;
      for (int sy = y * f; sy < std::min(src.height, (y + 1) * f); ++sy)
        for (int sx = x * f; sx < std::min(src.width, (x + 1) * f); ++sx, ++n) {
          const uint8_t* p = &src.pixels[(static_cast<size_t>(sy) * src.width + sx) * 4];
          r += uint64_t{p[0]} * p[3];
          g += uint64_t{p[1]} * p[3];
          b += uint64_t{p[2]} * p[3];
          a += p[3];
        }
      uint8_t* q = &dst.pixels[(static_cast<size_t>(y) * dst.width + x) * 4];
      // The colour sums are divided by the alpha sum, which is 0 for a fully transparent box.
      // Adding half the divisor rounds to nearest. An opaque red of 200 beside a transparent pixel
      // stays 200, with alpha (255 + 1) / 2 = 128.
      if (a != 0) {
        q[0] = static_cast<uint8_t>((r + a / 2) / a);
        q[1] = static_cast<uint8_t>((g + a / 2) / a);
        q[2] = static_cast<uint8_t>((b + a / 2) / a);
      } else {
        q[0] = q[1] = q[2] = 0;
      }
      q[3] = static_cast<uint8_t>((a + static_cast<uint64_t>(n) / 2) / static_cast<uint64_t>(n));
    }
  return dst;
}

World ToWorld(const Rgba8& img) {
  World w(Depth::k8, img.width, img.height);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      // PF_Pixel lists alpha first, then red, green and blue, while Rgba8 stores alpha last.
      w.at<PF_Pixel>(x, y) = PF_Pixel{p[3], p[0], p[1], p[2]};
    }
  return w;
}

World RenderStage(rqhost::Host& host, const std::vector<std::string>& settings, const World& input,
                  rqhost::RenderPath path) {
  // The same host may have rendered another stage before, so its values are reset first; otherwise
  // that stage's settings would leak into this one.
  host.ResetToDefaults();
  for (const std::string& s : settings) ApplySetting(host, s);
  // The host marks the frame's worlds while it renders, so every render gets an
  // input of its own even when several share one source image.
  World in = input.Clone();
  World out(input.depth(), input.width(), input.height());
  const PF_Err err = host.Render(in, out, path);
  if (err != PF_Err_NONE) {
    const std::string name = ErrorName(err);
    throw EffectError(host.match_name() + " failed with error " + std::to_string(err) +
                      (name.empty() ? "" : " (" + name + ")") + ": " +
                      (host.message().empty() ? std::string("no message") : host.message()));
  }
  return out;
}

std::string ShellWord(const std::string& word) {
  // An empty word must be quoted too, or it would vanish from the command line.
  const bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=,+@%").find(c) != std::string_view::npos;
  });
  if (safe) return word;
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace rqfx
