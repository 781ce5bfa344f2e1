// Smoothing's identity, parameter table and entry point.
#include "smoothing.h"

namespace smoothing {
namespace {

// The six sliders the render reads, in ParamInfo order; the table rows carry the
// field's slot.
constexpr double ParamInfo::*kFields[] = {
    &ParamInfo::alphaThreshold, &ParamInfo::alphaPower, &ParamInfo::alphaWeight,
    &ParamInfo::colorThreshold, &ParamInfo::colorPower, &ParamInfo::colorWeight,
};

void StoreSlider(ParamInfo& info, const rq::ParamValue& v, int slot) {
  info.*kFields[slot] = v.float_value();
}

constexpr rq::ParamSpec<ParamInfo> Percent(const char* name, double dflt, int slot) {
  return rq::FloatSlider<ParamInfo>(name, 0, 100, 0, 100, dflt, 1, StoreSlider, slot);
}

struct Smoothing {
  using ParamInfo = smoothing::ParamInfo;
  using Depths = smoothing::Depths;
  static constexpr const char* kMatchName = smoothing::kMatchName;
  // Disk ids are the indices (1..10): the order is part of saved projects.  The
  // first group drives the alpha pass, the second the colour pass.
  static constexpr auto kParams = std::array{
      rq::GroupStart<ParamInfo>("Alpha-AnthiAlias"),
      Percent("Threshold", 97.0, 0),
      Percent("Power", 20.0, 1),
      Percent("Weight", 20.0, 2),
      rq::GroupEnd<ParamInfo>(),
      rq::GroupStart<ParamInfo>("Color-AnthiAlias"),
      Percent("Threshold", 97.0, 3),
      Percent("Power", 20.0, 4),
      Percent("Weight", 20.0, 5),
      rq::GroupEnd<ParamInfo>(),
  };
};
static_assert(Smoothing::kParams.size() + 1 == 11);

}  // namespace
}  // namespace smoothing

RQ_EFFECT_ENTRY_POINT(smoothing::Smoothing)
