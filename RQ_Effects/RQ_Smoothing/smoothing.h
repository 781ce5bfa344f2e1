// Smoothing: anti-aliasing of jagged line art.  An alpha pass smooths the outline
// against transparency, a colour pass smooths edges between flat colours; both
// redraw measured staircase steps as tone-curve ramps.
#pragma once

#include "effect.h"

namespace smoothing {

// The values one render needs, each the slider's value exactly as the host holds it.
struct ParamInfo {
  double alphaThreshold;
  double alphaPower;
  double alphaWeight;
  double colorThreshold;
  double colorPower;
  double colorWeight;
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Smoothing_02_");

}  // namespace smoothing
