// Blur's parameter table (which fills ParamInfo) and entry point.
#include "blur.h"

namespace blur {
namespace {

struct Blur : blur::Identity {
  // Disk ids are the indices: the order is part of saved projects.  Names are
  // Shift-JIS: "ブラーサイズ" (blur size), "ブラー品質" (blur quality), choices
  // "低品質|高品質" (low | high).
  static constexpr auto kParams = std::array{
      rq::FloatSlider<ParamInfo>("\x83\x75\x83\x89\x81\x5B\x83\x54\x83\x43\x83\x59", 0, 255, 0, 255,
                                 0.0, 1, rq::Store<&ParamInfo::blurSize>),
      rq::Popup<ParamInfo>("\x83\x75\x83\x89\x81\x5B\x95\x69\x8E\xBF", 2, 2,
                           "\x92\xE1\x95\x69\x8E\xBF|\x8D\x82\x95\x69\x8E\xBF",
                           rq::Store<&ParamInfo::blurQuality>),
  };
};
static_assert(Blur::kParams.size() + 1 == 3);

}  // namespace
}  // namespace blur

RQ_EFFECT_ENTRY_POINT(blur::Blur)
