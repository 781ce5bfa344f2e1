// NoiseCut's parameter table (which fills ParamInfo) and entry point.
#include "noise_cut.h"

namespace noise_cut {
namespace {

struct NoiseCut : noise_cut::Identity {
  // Disk ids are the indices: the order is part of saved projects.  Names are
  // Shift-JIS.  The lower bounds 0.1 are stored as floats (0.100000001...).
  static constexpr auto kParams = std::array{
      // "距離" (distance): spatial spread in pixels
      rq::FloatSlider<ParamInfo>("\x8B\x97\x97\xA3", 0.1, 50, 0.1, 50, 5.0, 1,
                                 rq::Store<&ParamInfo::distance>),
      // "輝度" (luminance): value spread in percent of full scale
      rq::FloatSlider<ParamInfo>("\x8B\x50\x93\x78", 0.1, 50, 0.1, 50, 2.0, 1,
                                 rq::Store<&ParamInfo::luminance>),
      // "半径" (radius): half-width of the square window
      rq::Slider<ParamInfo>("\x94\xBC\x8C\x61", 1, 4, 1, 4, 2, rq::Store<&ParamInfo::radius>),
  };
};
static_assert(NoiseCut::kParams.size() + 1 == 4);

}  // namespace
}  // namespace noise_cut

RQ_EFFECT_ENTRY_POINT(noise_cut::NoiseCut)
