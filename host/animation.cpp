// Animated parameters: the keys of a parameter and its value between them, which is
// what checkout_param hands an effect for the time it asks about.
#include <algorithm>
#include <cmath>

#include "host.h"

namespace rqhost {

namespace {

bool Holds(PF_ParamType t) { return t == PF_Param_POPUP || t == PF_Param_CHECKBOX; }

PF_PixelFloat FloatOf(const ParamKey& k) {
  if (k.has_float_color) return k.float_color;
  return PF_PixelFloat{k.color.alpha / 255.0f, k.color.red / 255.0f, k.color.green / 255.0f,
                       k.color.blue / 255.0f};
}

double Lerp(double a, double b, double u) { return a + (b - a) * u; }
A_u_char LerpChannel(A_u_char a, A_u_char b, double u) {
  return static_cast<A_u_char>(std::lround(Lerp(a, b, u)));
}
float LerpFloat(float a, float b, double u) { return static_cast<float>(Lerp(a, b, u)); }

// Writes a key's value into a definition of the parameter's type.
void Store(PF_ParamDef& def, const ParamKey& k) {
  switch (def.param_type) {
    case PF_Param_FLOAT_SLIDER:
      def.u.fs_d.value = k.number;
      break;
    case PF_Param_SLIDER:
      def.u.sd.value = static_cast<A_long>(k.number);
      break;
    case PF_Param_POPUP:
      def.u.pd.value = static_cast<A_long>(k.number);
      break;
    case PF_Param_CHECKBOX:
      def.u.bd.value = static_cast<A_long>(k.number);
      break;
    case PF_Param_COLOR:
      def.u.cd.value = k.color;
      break;
    default:
      break;
  }
}

}  // namespace

void Host::SetKeys(int index, std::vector<ParamKey> keys) {
  ParamEntry& e = params_.at(index);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const ParamKey& a, const ParamKey& b) { return a.time < b.time; });
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i].time == keys[i - 1].time)
      throw HostError("parameter " + std::to_string(index) + " has two keys at time " +
                      std::to_string(keys[i].time));
  e.keys = std::move(keys);
}

PF_ParamDef Host::ValueAt(int index, A_long when, A_u_long time_scale,
                          PF_PixelFloat* float_color) const {
  const ParamEntry& e = params_.at(index);
  // Keys are kept in the host's scale.
  const double time = time_scale == 0 || time_scale == in_.time_scale
                          ? static_cast<double>(when)
                          : static_cast<double>(when) * in_.time_scale / time_scale;
  PF_ParamDef def = e.value;
  auto static_float = [&] {
    if (e.has_float_color) return e.float_color;
    const PF_Pixel c = e.value.u.cd.value;
    return PF_PixelFloat{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
  };
  if (e.keys.empty()) {
    if (float_color != nullptr) *float_color = static_float();
    return def;
  }
  const std::vector<ParamKey>& keys = e.keys;
  // The first key after the time; the one before it (if any) starts the segment.
  const auto next = std::upper_bound(keys.begin(), keys.end(), time,
                                     [](double t, const ParamKey& k) { return t < k.time; });
  ParamKey v;
  if (next == keys.begin()) {
    v = keys.front();
  } else if (next == keys.end() || Holds(def.param_type) || (next - 1)->time == time) {
    v = *(next - 1);
  } else {
    const ParamKey& a = *(next - 1);
    const ParamKey& b = *next;
    const double u = (time - a.time) / (static_cast<double>(b.time) - a.time);
    v = a;
    v.number = Lerp(a.number, b.number, u);
    if (def.param_type == PF_Param_SLIDER) v.number = std::round(v.number);
    v.color = PF_Pixel{
        LerpChannel(a.color.alpha, b.color.alpha, u), LerpChannel(a.color.red, b.color.red, u),
        LerpChannel(a.color.green, b.color.green, u), LerpChannel(a.color.blue, b.color.blue, u)};
    // Float colours move in float; keys given in 8 bits keep the float form of the
    // 8-bit value between them, as a static 8-bit colour would.
    v.has_float_color = a.has_float_color || b.has_float_color;
    if (v.has_float_color) {
      const PF_PixelFloat fa = FloatOf(a), fb = FloatOf(b);
      v.float_color =
          PF_PixelFloat{LerpFloat(fa.alpha, fb.alpha, u), LerpFloat(fa.red, fb.red, u),
                        LerpFloat(fa.green, fb.green, u), LerpFloat(fa.blue, fb.blue, u)};
    }
  }
  Store(def, v);
  if (float_color != nullptr) *float_color = FloatOf(v);
  return def;
}

}  // namespace rqhost
