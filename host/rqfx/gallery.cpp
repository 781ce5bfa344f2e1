// rqfx gallery: a static before/after page.
#include "serve.h"

#include "effects.h"

namespace rqfx {

const char* const kGalleryFooter = "";

int Gallery(const GalleryOptions&) { throw UsageError("rqfx gallery is not built yet"); }

}  // namespace rqfx
