// Scroll's parameter table (which fills ParamInfo) and entry point.
#include "scroll.h"

namespace scroll {
namespace {

struct Scroll : scroll::Identity {
  // Disk ids are the indices: the order is part of saved projects.
  static constexpr auto kParams = std::array{
      rq::Slider<ParamInfo>("shiftX", -1000000, 1000000, -1000000, 1000000, 0,
                            rq::Store<&ParamInfo::shiftX>),
      rq::Slider<ParamInfo>("shiftY", -1000000, 1000000, -1000000, 1000000, 0,
                            rq::Store<&ParamInfo::shiftY>),
      rq::Checkbox<ParamInfo>("loop", "Enable", false, rq::Store<&ParamInfo::loop>),
  };
};
static_assert(Scroll::kParams.size() + 1 == 4);

}  // namespace
}  // namespace scroll

RQ_EFFECT_ENTRY_POINT(scroll::Scroll)
