// Smoothing's parameter table (which fills ParamInfo) and entry point.
#include "smoothing.h"

namespace smoothing {
namespace {

constexpr rq::ParamSpec<ParamInfo> Percent(const char* name, double dflt,
                                           rq::StoreFn<ParamInfo> store) {
  return rq::FloatSlider<ParamInfo>(name, 0, 100, 0, 100, dflt, 1, store);
}

struct Smoothing : smoothing::Identity {
  // Disk ids are the indices (1..10): the order is part of saved projects.  The
  // first group drives the alpha pass, the second the colour pass.
  static constexpr auto kParams = std::array{
      rq::GroupStart<ParamInfo>("Alpha-AnthiAlias"),
      Percent("Threshold", 97.0, rq::Store<&ParamInfo::alphaThreshold>),
      Percent("Power", 20.0, rq::Store<&ParamInfo::alphaPower>),
      Percent("Weight", 20.0, rq::Store<&ParamInfo::alphaWeight>),
      rq::GroupEnd<ParamInfo>(),
      rq::GroupStart<ParamInfo>("Color-AnthiAlias"),
      Percent("Threshold", 97.0, rq::Store<&ParamInfo::colorThreshold>),
      Percent("Power", 20.0, rq::Store<&ParamInfo::colorPower>),
      Percent("Weight", 20.0, rq::Store<&ParamInfo::colorWeight>),
      rq::GroupEnd<ParamInfo>(),
  };
};
static_assert(Smoothing::kParams.size() + 1 == 11);

}  // namespace
}  // namespace smoothing

RQ_EFFECT_ENTRY_POINT(smoothing::Smoothing)
