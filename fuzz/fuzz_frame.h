// One fuzzed frame: bytes read as a frame (depth, path, size, extent hint), the
// effect's parameter values, the input's pixels and a host call to fail, then
// rendered through our host.  Shared by the libFuzzer targets (one per effect)
// and by the corpus replay test, so every input ever kept runs in the suite.
//
// What must hold for any input: the render returns (an error code is fine),
// leaves nothing behind (the host's report), writes nothing outside the output's
// pixels and nothing into the input.  A breach aborts with a line saying which.
//
// Bytes are read front to back; once they run out every further read is 0, so
// any byte string is a frame and a short one is a small default-heavy frame.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host.h"
#include "probe.h"

namespace rqfuzz {

using rqhost::Call;
using rqhost::Depth;
using rqhost::RenderPath;
using rqhost::World;

class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  double unit() { return u16() / 65535.0; }  // 0..1

 private:
  const uint8_t* p_;
  size_t n_;
};

// Fails the k-th call of one kind (none when k is 0).  Calls come from any of the
// module's threads.
class FaultProbe : public rqhost::Probe {
 public:
  static constexpr int kKinds = static_cast<int>(Call::kSampleFloat) + 1;
  void Arm(int kind, int k) {
    for (auto& c : counts_) c = 0;
    kind_ = kind;
    k_ = k;
  }
  PF_Err Enter(const rqhost::CallInfo& c) override {
    const int kind = static_cast<int>(c.call);
    const int n = ++counts_[kind];
    return k_ != 0 && kind == kind_ && n == k_ ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
  }

 private:
  std::array<std::atomic<int>, kKinds> counts_{};
  int kind_ = 0;
  int k_ = 0;
};

[[noreturn]] inline void Breach(const char* what) {
  std::fprintf(stderr, "fuzzed frame: %s\n", what);
  std::abort();
}

// A value for a numeric parameter: its default, one inside its slider range, one
// the valid range allows beyond the slider's, one beyond the valid range (which a
// host should never hand over; the effect must still not misbehave), or a limit.
inline double NumberFor(Bytes& b, double def, double slider_min, double slider_max,
                        double valid_min, double valid_max) {
  const double span = std::max(valid_max - valid_min, 1.0);
  switch (b.u8() % 6) {
    case 0:
      return def;
    case 1:
      return slider_min + b.unit() * (slider_max - slider_min);
    case 2:
      return valid_min + b.unit() * (valid_max - valid_min);
    case 3:
      return b.u8() & 1 ? valid_max + b.unit() * span : valid_min - b.unit() * span;
    case 4:
      return valid_min;
    default:
      return valid_max;
  }
}

inline void SetParameters(rqhost::Host& host, Bytes& b) {
  host.ResetToDefaults();
  auto& params = host.params();
  for (int i = 1; i < static_cast<int>(params.size()); ++i) {
    const PF_ParamDef& d = params[static_cast<size_t>(i)].def;
    switch (d.param_type) {
      case PF_Param_FLOAT_SLIDER: {
        const auto& f = d.u.fs_d;
        host.SetFloat(i,
                      NumberFor(b, f.value, f.slider_min, f.slider_max, f.valid_min, f.valid_max));
        break;
      }
      case PF_Param_SLIDER: {
        const auto& s = d.u.sd;
        const double v =
            NumberFor(b, s.value, s.slider_min, s.slider_max, s.valid_min, s.valid_max);
        host.SetInt(i, static_cast<A_long>(std::clamp(std::round(v), -1e9, 1e9)));
        break;
      }
      case PF_Param_POPUP: {
        const uint8_t m = b.u8();
        // Mostly a choice, now and then 0 or one past the last.
        host.SetInt(i, m < 240 ? 1 + m % std::max<int>(d.u.pd.num_choices, 1)
                               : (m & 1 ? 0 : d.u.pd.num_choices + 1));
        break;
      }
      case PF_Param_CHECKBOX: {
        const uint8_t m = b.u8();
        host.SetInt(i, m < 250 ? (m & 1) : 2);
        break;
      }
      case PF_Param_COLOR: {
        if ((b.u8() & 3) == 0) break;  // the default
        const PF_Pixel c{b.u8(), b.u8(), b.u8(), b.u8()};
        host.SetColor(i, c);
        if (b.u8() & 1) {
          const float s = b.u8() & 1 ? 1.0f : 2.5f;  // above 1 allowed at 32 bits
          host.SetFloatColor(i, PF_PixelFloat{c.alpha * s / 255, c.red * s / 255, c.green * s / 255,
                                              c.blue * s / 255});
        }
        break;
      }
      default:
        break;
    }
  }
}

inline float FloatChannel(uint8_t v) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  static const float specials[] = {
      std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -1.0f, -0.0f, 2.0f, 1e30f,
      std::numeric_limits<float>::denorm_min()};
  return v >= 248 ? specials[v - 248] : v / 240.0f;
}

inline void FillPixels(World& w, Bytes& b) {
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      switch (w.depth()) {
        case Depth::k8:
          w.at<PF_Pixel>(x, y) = PF_Pixel{b.u8(), b.u8(), b.u8(), b.u8()};
          break;
        case Depth::k16: {
          // Mostly in range, now and then anywhere up to 65535.
          auto c = [&b] {
            const uint16_t v = b.u16();
            return static_cast<A_u_short>(v & 0x8000 && (v & 7) != 0 ? v % 32769 : v);
          };
          w.at<PF_Pixel16>(x, y) = PF_Pixel16{c(), c(), c(), c()};
          break;
        }
        case Depth::k32:
          w.at<PF_PixelFloat>(x, y) = PF_PixelFloat{FloatChannel(b.u8()), FloatChannel(b.u8()),
                                                    FloatChannel(b.u8()), FloatChannel(b.u8())};
          break;
      }
    }
}

// Sizes from 1 up, 1 often (1x1, 1xN and Nx1 frames).
inline A_long Side(Bytes& b) {
  const uint8_t v = b.u8();
  return v < 48 ? 1 : 1 + v % 41;
}

inline void RunFrame(rqhost::Host& host, FaultProbe& probe, const uint8_t* data, size_t size) {
  Bytes b(data, size);
  const Depth depth = std::array{Depth::k8, Depth::k16, Depth::k32}[b.u8() % 3];
  const RenderPath path =
      depth != Depth::k32 && (b.u8() & 1) ? RenderPath::kPlain : RenderPath::kSmart;
  const A_long w = Side(b), h = Side(b);
  const int fault_byte = b.u8();
  const int fault_kind = b.u8() % FaultProbe::kKinds;
  const int fault_k = fault_byte < 96 ? 0 : 1 + b.u8() % 24;
  const uint8_t extent = b.u8();
  PF_LRect hint{0, 0, w, h};
  if (extent >= 160) {  // a part of the frame, possibly empty
    hint.left = b.u8() % (w + 1);
    hint.top = b.u8() % (h + 1);
    hint.right = hint.left + b.u8() % (w + 1 - hint.left);
    hint.bottom = hint.top + b.u8() % (h + 1 - hint.top);
  }
  SetParameters(host, b);
  World in(depth, w, h, 1 + b.u8() % 3);
  FillPixels(in, b);
  const World original = in.Clone();
  World out(depth, w, h, 1 + b.u8() % 3);
  out.set_extent_hint(hint);
  probe.Arm(fault_kind, fault_k);
  host.Render(in, out, path);
  probe.Arm(0, 0);
  if (host.Leaks().any()) Breach(("left behind: " + host.Leaks().ToString()).c_str());
  if (!out.PaddingIntact()) Breach("written outside the output's pixels");
  if (!in.PaddingIntact() || !in.SamePixels(original)) Breach("the input was written");
}

}  // namespace rqfuzz
