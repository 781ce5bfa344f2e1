// rqfx gallery: a static before/after page of images through chains and presets.
// It reads rqfx's chain and preset files; until this build has them it says so.
#include "effects.h"
#include "serve.h"

namespace rqfx {

const char* const kGalleryFooter = R"(
Renders each IMAGE through each chain file or preset and writes DIR/index.html
showing them side by side, the settings under every picture.)";

int Gallery(const GalleryOptions&) {
  throw UsageError("rqfx gallery reads chain and preset files, which this build of rqfx does not "
                   "have yet");
}

}  // namespace rqfx
