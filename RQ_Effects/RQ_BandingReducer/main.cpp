// BandingReducer's parameter table (which fills ParamInfo) and entry point.
#include "banding_reducer.h"

namespace banding_reducer {
namespace {

struct BandingReducer : banding_reducer::Identity {
  // Disk ids are the indices: the order is part of saved projects.  Names are
  // Shift-JIS.
  static constexpr auto kParams = std::array{
      // "保護エッジ閾値" (protected-edge threshold), percent of full scale
      rq::FloatSlider<ParamInfo>("\x95\xDB\x8C\xEC\x83\x47\x83\x62\x83\x57\xE8\x87\x92\x6C", 0, 100,
                                 0, 100, 2.5, 1, rq::Store<&ParamInfo::threshold>),
      // "保護エッジ拡張領域" (protected-edge expansion)
      rq::Slider<ParamInfo>(
          "\x95\xDB\x8C\xEC\x83\x47\x83\x62\x83\x57\x8A\x67\x92\xA3\x97\xCC\x88\xE6", 0, 4, 0, 4, 0,
          rq::Store<&ParamInfo::expansion>),
      // "ぼかし半径" (blur radius)
      rq::Slider<ParamInfo>("\x82\xDA\x82\xA9\x82\xB5\x94\xBC\x8C\x61", 1, 10, 1, 10, 5,
                            rq::Store<&ParamInfo::blurRadius>),
      // "拡散強度" (diffusion strength), percent of full scale
      rq::FloatSlider<ParamInfo>("\x8A\x67\x8E\x55\x8B\xAD\x93\x78", 0, 100, 0, 100, 10.0, 1,
                                 rq::Store<&ParamInfo::strength>),
  };
};
static_assert(BandingReducer::kParams.size() + 1 == 5);

}  // namespace
}  // namespace banding_reducer

RQ_EFFECT_ENTRY_POINT(banding_reducer::BandingReducer)
