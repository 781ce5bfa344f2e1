// ColorChange: up to sixteen find/replace colour pairs; a pixel within the
// tolerance of an enabled entry's find colour takes that entry's replacement red,
// green and blue and keeps its alpha.
#pragma once

#include "effect.h"
#include "simd.h"

namespace color_change {

inline constexpr int kEntries = 16;

struct ParamInfo {
  double tolerance;  // percent
  bool applyAll;
  bool entryEnabled[kEntries];
  PF_Pixel fromColor8[kEntries];
  PF_Pixel16 fromColor16[kEntries];    // CONV16 of fromColor8
  PF_PixelFloat fromColorF[kEntries];  // the host's float form; smart path only
  PF_Pixel toColor8[kEntries];
  PF_Pixel16 toColor16[kEntries];    // CONV16 of toColor8
  PF_PixelFloat toColorF[kEntries];  // the host's float form; smart path only
};

inline constexpr const char* kMatchName = "RQ_ColorChange_01_";

PF_Err Iterate8(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

// The matching that follows the copy, at depth `bits` (8, 16 or 32) on the given
// vector path (AVX2 falls back to SSE2 where the processor lacks it): what the
// Iterate routines do after copying, for tests that compare the paths.
void ApplyEntries(const ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
                  simd::Path path);

}  // namespace color_change
