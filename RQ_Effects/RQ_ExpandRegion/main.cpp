// ExpandRegion's parameter table (which fills ParamInfo) and entry point.
#include "expand_region.h"

namespace expand_region {
namespace {

struct ExpandRegion : expand_region::Identity {
  // Disk ids are the indices: the order is part of saved projects.
  static constexpr auto kParams = std::array{
      rq::Color<ParamInfo>("regionColor", PF_Pixel{255, 255, 255, 255},
                           rq::StoreColor<&ParamInfo::regionColor8, &ParamInfo::regionColor16,
                                          &ParamInfo::regionColorF>),
      rq::Slider<ParamInfo>("expand", 0, 20, 0, 20, 0, rq::Store<&ParamInfo::expand>),
      rq::Checkbox<ParamInfo>("transparent", "enable", false, rq::Store<&ParamInfo::transparent>),
  };
};
static_assert(ExpandRegion::kParams.size() + 1 == 4);

}  // namespace
}  // namespace expand_region

RQ_EFFECT_ENTRY_POINT(expand_region::ExpandRegion)
