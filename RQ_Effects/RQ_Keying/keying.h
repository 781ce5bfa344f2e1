// Keying: up to sixteen key colours, each with its own tolerance in percent; a
// pixel within an enabled entry's tolerance of its key colour gets alpha 0 and
// keeps its red, green and blue.  Distances are measured in 8-bit units at every
// depth, so a tolerance means the same whatever the depth.
#pragma once

#include "effect.h"
#include "simd.h"

namespace keying {

inline constexpr int kEntries = 16;

struct ParamInfo {
  bool keyEnabled[kEntries];
  double keyTolerance[kEntries];  // percent
  PF_Pixel keyColor8[kEntries];
  PF_Pixel16 keyColor16[kEntries];    // CONV16 of keyColor8
  PF_PixelFloat keyColorF[kEntries];  // the host's float form; smart path only
};

inline constexpr const char* kMatchName = "RQ_Keying_01_";

PF_Err Iterate8(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

// The keying that follows the copy, at depth `bits` (8, 16 or 32) on the given
// vector path (AVX2 falls back to SSE2 where the processor lacks it): what the
// Iterate routines do after copying, for tests that compare the paths.
void ApplyKeys(const ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
               simd::Path path);

}  // namespace keying
