// What the preview page and the gallery share: a stage of a chain rendered through
// our host, and a rendered world turned into 8-bit pixels a browser shows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

namespace rqfx {

// An effect returned an error; the message names the effect, the code and its text.
class EffectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Straight RGBA, 8 bits a channel, rows packed: what a browser's ImageData holds.
struct Rgba8 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The world as it is shown.  8-bit pixels as they are, 16-bit ones narrowed by
// rounding; float pixels clamped to 0..1 and, with `srgb_curve`, encoded with the
// sRGB curve (for scene-linear float images), else taken as display values.
Rgba8 DisplayImage(const rqhost::World& world, bool srgb_curve);

// A smaller copy whose longer side is at most max_side (a box filter, colour
// weighted by alpha so transparent pixels do not darken edges); the image itself
// when it already fits.
Rgba8 Shrink(const Rgba8& image, int max_side);

// An 8-bit world holding the image, for writing it with WriteImage.
rqhost::World ToWorld(const Rgba8& image);

// Renders one stage: the host's values go back to the defaults, then each KEY=VALUE
// setting is applied as --set applies it (UsageError for a bad one), and the input
// is rendered into a new world of its depth (EffectError when the effect fails).
rqhost::World RenderStage(rqhost::Host& host, const std::vector<std::string>& settings,
                          const rqhost::World& input, rqhost::RenderPath path);

// A word for a shell: quoted with single quotes unless it is plainly safe.
std::string ShellWord(const std::string& word);

}  // namespace rqfx
