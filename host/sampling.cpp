// Placeholder until the real samplers land: nearest pixel, zero outside.
#include "host.h"
namespace rqhost {
namespace {
template <class P>
PF_Err Sample(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, P* out) {
  A_long ix = x >> 16, iy = y >> 16;
  if (ix < 0 || iy < 0 || ix >= s.width || iy >= s.height) { *out = P{}; return PF_Err_NONE; }
  *out = *reinterpret_cast<const P*>(static_cast<const char*>(s.data) + iy * s.rowbytes + ix * sizeof(P));
  return PF_Err_NONE;
}
}  // namespace
PF_Err SubpixelSample8(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, PF_Pixel* o) { return Sample(s, x, y, o); }
PF_Err SubpixelSample16(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, PF_Pixel16* o) { return Sample(s, x, y, o); }
PF_Err SubpixelSampleFloat(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, PF_PixelFloat* o) { return Sample(s, x, y, o); }
}  // namespace rqhost
