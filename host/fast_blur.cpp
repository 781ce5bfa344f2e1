// Placeholder until the real fast blur lands: leaves the world unchanged.
#include "host.h"
namespace rqhost {
PF_Err FastBlur(PF_EffectWorld&, Depth, double, PF_ModeFlags, PF_Quality) { return PF_Err_NONE; }
}  // namespace rqhost
