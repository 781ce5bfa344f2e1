// CustomMask's parameter table (which fills ParamInfo) and entry point.
#include "custom_mask.h"

namespace custom_mask {
namespace {

struct CustomMask : custom_mask::Identity {
  // Disk ids are the indices: the order is part of saved projects.  Names are
  // Shift-JIS: "マスク色" (mask colour), "ぼかし量" (blur amount).
  static constexpr auto kParams = std::array{
      rq::Color<ParamInfo>(
          "\x83\x7D\x83\x58\x83\x4E\x90\x46", PF_Pixel{255, 255, 255, 255},
          rq::StoreColor<&ParamInfo::maskColor8, &ParamInfo::maskColor16, &ParamInfo::maskColorF>),
      rq::FloatSlider<ParamInfo>("\x82\xDA\x82\xA9\x82\xB5\x97\xCA", 0, 100, 0, 100, 0.0, 1,
                                 rq::Store<&ParamInfo::blurAmount>),
  };
};
static_assert(CustomMask::kParams.size() + 1 == 3);

}  // namespace
}  // namespace custom_mask

RQ_EFFECT_ENTRY_POINT(custom_mask::CustomMask)
