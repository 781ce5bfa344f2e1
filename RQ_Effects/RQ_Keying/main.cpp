// Keying's parameter table (which fills ParamInfo) and entry point.
#include "keying.h"

namespace keying {
namespace {

using Spec = rq::ParamSpec<ParamInfo>;

constexpr auto kStoreColor =
    rq::StoreColor<&ParamInfo::keyColor8, &ParamInfo::keyColor16, &ParamInfo::keyColorF>;
constexpr PF_Pixel kWhite{255, 255, 255, 255};
constexpr int kRowsPerEntry = 5;
constexpr size_t kRows = kRowsPerEntry * kEntries;

// Disk ids are the indices (1 = the first group), so this order is part of every
// saved project.  Names are Shift-JIS.  Only the group names are "%d" patterns;
// every other name is copied as it stands ("許容範囲(%)" holds a real percent
// sign).
constexpr std::array<Spec, kRows> MakeParams() {
  std::array<Spec, kRows> t{};
  for (int k = 0; k < kEntries; ++k) {
    Spec* r = &t[kRowsPerEntry * k];
    // "透過色%d" (transparent colour k), numbered from 0
    r[0] = rq::Numbered(rq::GroupStart<ParamInfo>("\x93\xA7\x89\xDF\x90"
                                                  "F%d"),
                        k);
    // "適用" (apply)
    r[1] = rq::Checkbox<ParamInfo>("\x93K\x97p", "Enable", false, rq::Store<&ParamInfo::keyEnabled>,
                                   k);
    // "透過基準色" (key colour)
    r[2] = rq::Color<ParamInfo>(
        "\x93\xA7\x89\xDF\x8A\xEE\x8F\x80\x90"
        "F",
        kWhite, kStoreColor, k);
    // "許容範囲(%)" (tolerance in percent)
    r[3] = rq::FloatSlider<ParamInfo>(
        "\x8B\x96\x97"
        "e\x94\xCD\x88\xCD(%)",
        0, 100, 0, 100, 0.0, 1, rq::Store<&ParamInfo::keyTolerance>, k);
    r[4] = rq::GroupEnd<ParamInfo>();
  }
  return t;
}

struct Keying : keying::Identity {
  static constexpr auto kParams = MakeParams();
};
static_assert(Keying::kParams.size() + 1 == 81);

}  // namespace
}  // namespace keying

RQ_EFFECT_ENTRY_POINT(keying::Keying)
