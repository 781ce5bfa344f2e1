// Shared helpers for the tests: loading an effect through our host with a probe
// that injects faults and logs the fast blur, small deterministic fixtures and
// pixel access by depth.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "host.h"
#include "pixels.h"
#include "probe.h"

namespace rqtest {

using rqhost::Depth;
using rqhost::Host;
using rqhost::RenderPath;
using rqhost::World;

inline std::string PluginPath(const std::string& name) {
  return std::string(RQ_PLUGIN_DIR) + "/" + name + ".so";
}

// Faults a test can inject.  Counts are 1-based; 0 (or empty) means no fault.
struct Faults {
  int fail_add_param = 0;       // the k-th add_param call of PARAMS_SETUP fails
  int fail_checkout_param = 0;  // the checkout of parameter index k fails
  bool fail_checkout_layer = false;
  bool fail_pixel_checkout = false;
  bool fail_output_checkout = false;
  bool no_handle = false;               // host_new_handle returns null
  bool no_lock = false;                 // host_lock_handle returns null
  bool fail_new_world = false;          // AEGP_New fails
  std::string missing_suite;            // acquiring this suite (by name) fails
  bool fail_release_suite = false;      // ReleaseSuite reports an error
  PF_PixelFormat pixel_format = 0;      // non-zero: PF_GetPixelFormat reports this
  PF_Err error = PF_Err_OUT_OF_MEMORY;  // what the failing callbacks return
};

// One call of the fast blur, as the host saw it.
struct BlurCall {
  double radius;
  PF_ModeFlags mode;
  PF_Quality quality;
  A_long width, height;
};

// The probe behind Faults and the blur log.
class FaultProbe : public rqhost::Probe {
 public:
  Faults faults;

  void Command(PF_Cmd cmd) override {
    if (cmd == PF_Cmd_PARAMS_SETUP) add_param_calls_ = 0;
  }
  PF_Err Enter(const rqhost::CallInfo& c) override {
    using rqhost::Call;
    const Faults& f = faults;
    switch (c.call) {
      case Call::kAddParam:
        return ++add_param_calls_ == f.fail_add_param ? f.error : PF_Err_NONE;
      case Call::kCheckoutParam:
        return f.fail_checkout_param != 0 && c.index == f.fail_checkout_param ? f.error : 0;
      case Call::kCheckoutLayer:
        return f.fail_checkout_layer ? f.error : PF_Err_NONE;
      case Call::kCheckoutLayerPixels:
        return f.fail_pixel_checkout ? f.error : PF_Err_NONE;
      case Call::kCheckoutOutput:
        return f.fail_output_checkout ? f.error : PF_Err_NONE;
      case Call::kNewHandle:
        return f.no_handle ? f.error : PF_Err_NONE;
      case Call::kLockHandle:
        return f.no_lock ? f.error : PF_Err_NONE;
      case Call::kNewWorld:
        return f.fail_new_world ? f.error : PF_Err_NONE;
      case Call::kAcquireSuite:
        return !f.missing_suite.empty() && f.missing_suite == c.suite ? f.error : PF_Err_NONE;
      case Call::kReleaseSuite:
        return f.fail_release_suite ? f.error : PF_Err_NONE;
      case Call::kFastBlur: {
        std::lock_guard<std::mutex> lock(mutex_);
        blurs_.push_back(BlurCall{c.radius, c.mode, c.quality, c.width, c.height});
        return PF_Err_NONE;
      }
      default:
        return PF_Err_NONE;
    }
  }
  PF_PixelFormat Format(PF_PixelFormat actual) override {
    return faults.pixel_format != 0 ? faults.pixel_format : actual;
  }
  const std::vector<BlurCall>& blur_calls() const { return blurs_; }
  void ClearLog() { blurs_.clear(); }

 private:
  int add_param_calls_ = 0;
  std::mutex mutex_;
  std::vector<BlurCall> blurs_;
};

// A host with the fault probe attached and the one-by-one driving opened up.
class TestHost : private FaultProbe, public Host {
 public:
  explicit TestHost(const std::string& module_path)
      : FaultProbe(), Host(module_path, static_cast<FaultProbe*>(this)) {}
  Faults& faults() { return FaultProbe::faults; }
  using FaultProbe::blur_calls;
  using FaultProbe::ClearLog;
  using Host::BindFrame;
  using Host::Command;
  using Host::in_data;
  using Host::out_data;
  using Host::RunInCommand;
  using Host::SetApiVersion;
};

// A host with the module loaded and ABOUT, GLOBAL_SETUP and PARAMS_SETUP done.
inline std::unique_ptr<TestHost> LoadEffect(const std::string& name) {
  auto host = std::make_unique<TestHost>(PluginPath(name));
  host->Setup();
  return host;
}

// Deterministic pseudo-random bytes (xorshift32), so fixtures are reproducible.
class Rng {
 public:
  explicit Rng(uint32_t seed) : s_(seed ? seed : 0x9E3779B9u) {}
  uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint32_t s_;
};

// Random pixels in the depth's range (float 0..1 on a 1/4096 grid).
inline void FillRandom(World& w, uint32_t seed) {
  Rng rng(seed);
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      switch (w.depth()) {
        case Depth::k8: {
          auto& p = w.at<PF_Pixel>(x, y);
          p = PF_Pixel{A_u_char(rng.below(256)), A_u_char(rng.below(256)), A_u_char(rng.below(256)),
                       A_u_char(rng.below(256))};
          break;
        }
        case Depth::k16: {
          auto& p = w.at<PF_Pixel16>(x, y);
          p = PF_Pixel16{A_u_short(rng.below(32769)), A_u_short(rng.below(32769)),
                         A_u_short(rng.below(32769)), A_u_short(rng.below(32769))};
          break;
        }
        case Depth::k32: {
          auto& p = w.at<PF_PixelFloat>(x, y);
          p = PF_PixelFloat{rng.below(4097) / 4096.0f, rng.below(4097) / 4096.0f,
                            rng.below(4097) / 4096.0f, rng.below(4097) / 4096.0f};
          break;
        }
      }
    }
}

// A pixel of the world's depth from 8-bit values scaled to the depth's full range
// (16-bit by CONV16, float as v / 255).
inline void SetPixel8(World& w, A_long x, A_long y, PF_Pixel p) {
  switch (w.depth()) {
    case Depth::k8:
      w.at<PF_Pixel>(x, y) = p;
      break;
    case Depth::k16:
      w.at<PF_Pixel16>(x, y) = rq::CONV16(p);
      break;
    case Depth::k32:
      w.at<PF_PixelFloat>(x, y) =
          PF_PixelFloat{p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f};
      break;
  }
}

inline void FillWorld8(World& w, PF_Pixel p) {
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) SetPixel8(w, x, y, p);
}

// Renders and checks the frame left nothing behind.
inline PF_Err RenderChecked(Host& host, World& in, World& out, RenderPath path) {
  PF_Err err = host.Render(in, out, path);
  auto leaks = host.Leaks();
  EXPECT_FALSE(leaks.any()) << leaks.ToString();
  EXPECT_TRUE(out.PaddingIntact()) << "output row padding was written";
  return err;
}

inline constexpr PF_Pixel kWhite{255, 255, 255, 255};
inline constexpr PF_Pixel kBlack{255, 0, 0, 0};
inline constexpr PF_Pixel kBlue{255, 40, 60, 220};
inline constexpr PF_Pixel kGround{255, 180, 160, 120};

// A cel picture that gives every effect something to do: flat colour regions
// (kWhite, kBlue, kGround), black line art (a staircase diagonal and a ring), a
// stepped gradient, a noisy patch, partial and zero alpha (with colour hidden
// under it), a staircase outline against transparency.  CelPicture is its 8-bit
// form and tells, by `fine`, the pixels that get values between the 8-bit levels
// at the deeper depths.
inline PF_Pixel CelPicture(A_long x, A_long y, A_long w, A_long h, uint32_t noise, bool* fine) {
  *fine = false;
  const double cx = 0.6 * w, cy = 0.55 * h, r = h / 3.0;
  const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
  PF_Pixel p = kGround;
  if (x >= w / 8 && x < w / 2 && y >= h / 6 && y < h / 2) p = kWhite;
  if (x > 3 * w / 4 && y > 2 * h / 3) p = kBlue;
  if (x < w / 3 && y > 2 * h / 3) {
    // A slow gradient in steps, for the banding reducer.
    const A_u_char v = static_cast<A_u_char>(80 + x * 60 / std::max<A_long>(w, 1));
    p = PF_Pixel{255, v, static_cast<A_u_char>(v / 2 + 20), static_cast<A_u_char>(200 - v)};
    *fine = true;
  }
  if (x > 3 * w / 4 && y < h / 3) {
    const int n = static_cast<int>(noise % 25) - 12;
    p = PF_Pixel{255, static_cast<A_u_char>(120 + n), static_cast<A_u_char>(130 - n),
                 static_cast<A_u_char>(140 + n / 2)};
    *fine = true;
  }
  if (std::fabs(d - r) < 0.9 || y == x * 2 / 5 + 2) p = kBlack;  // line art
  if (y >= h / 2 && y < h / 2 + 3) p.alpha = 128;
  if (x + 2 * y < w / 5 || x < 1) p = PF_Pixel{0, 10, 200, 30};  // hidden colour
  if (y == h - 1 && x % 3 == 0) p.alpha = 64;
  return p;
}

// The cel picture at a depth: 16-bit and float add values between the 8-bit
// levels and a few float values outside 0..1.
inline World CelArt(Depth depth, A_long width, A_long height, A_long pad = 3) {
  World w(depth, width, height, pad);
  Rng rng(0x5EED0000u + static_cast<uint32_t>(width * 131 + height));
  for (A_long y = 0; y < height; ++y)
    for (A_long x = 0; x < width; ++x) {
      bool fine = false;
      const PF_Pixel p = CelPicture(x, y, width, height, rng.next(), &fine);
      const uint32_t extra = rng.next();
      SetPixel8(w, x, y, p);
      if (!fine) continue;
      if (depth == Depth::k16) {
        auto& q = w.at<PF_Pixel16>(x, y);
        const int off = static_cast<int>(extra % 97) - 48;
        q.red = static_cast<A_u_short>(std::clamp(q.red + off, 0, 32768));
        q.blue = static_cast<A_u_short>(std::clamp(q.blue - off, 0, 32768));
      } else if (depth == Depth::k32) {
        auto& q = w.at<PF_PixelFloat>(x, y);
        q.red += static_cast<float>(static_cast<int>(extra % 97) - 48) / 65536.0f;
        if (extra % 17 == 0) q.green = 1.25f;
        if (extra % 19 == 0) q.blue = -0.0625f;
      }
    }
  return w;
}

// A parameter value applied over the defaults: N(index, number) or C(index, colour).
struct Setting {
  int index;
  double value;
  PF_Pixel color;
  bool is_color;
};
inline Setting N(int index, double value) { return Setting{index, value, {}, false}; }
inline Setting C(int index, PF_Pixel c) { return Setting{index, 0, c, true}; }

inline void Apply(Host& host, const Setting& s) {
  const rqhost::ParamEntry& e = host.params().at(static_cast<size_t>(s.index));
  if (s.is_color) {
    ASSERT_EQ(e.def.param_type, PF_Param_COLOR) << s.index;
    host.SetColor(s.index, s.color);
  } else if (e.def.param_type == PF_Param_FLOAT_SLIDER) {
    host.SetFloat(s.index, s.value);
  } else {
    ASSERT_NE(e.def.param_type, PF_Param_COLOR) << s.index;
    host.SetInt(s.index, static_cast<A_long>(s.value));
  }
}

inline void ApplySettings(Host& host, const std::vector<Setting>& settings) {
  for (const Setting& s : settings) Apply(host, s);
}

// The full scale of a depth: 255, 32768 or 1.
inline double FullScale(Depth d) {
  return d == Depth::k8 ? 255.0 : d == Depth::k16 ? 32768.0 : 1.0;
}

// Channel c of a pixel (0 alpha, 1 red, 2 green, 3 blue) in the depth's own
// units, and a channel stored by the depth's rule (truncation toward zero, or
// single precision).
template <class P>
auto& ChannelOf(P& p, int c) {
  switch (c) {
    case 0:
      return p.alpha;
    case 1:
      return p.red;
    case 2:
      return p.green;
    default:
      return p.blue;
  }
}
inline double GetChannel(const World& w, A_long x, A_long y, int c) {
  switch (w.depth()) {
    case Depth::k8:
      return ChannelOf(w.at<PF_Pixel>(x, y), c);
    case Depth::k16:
      return ChannelOf(w.at<PF_Pixel16>(x, y), c);
    case Depth::k32:
      return ChannelOf(w.at<PF_PixelFloat>(x, y), c);
  }
  return 0;
}
inline void PutChannel(World& w, A_long x, A_long y, int c, double v) {
  switch (w.depth()) {
    case Depth::k8:
      ChannelOf(w.at<PF_Pixel>(x, y), c) = static_cast<A_u_char>(v);
      break;
    case Depth::k16:
      ChannelOf(w.at<PF_Pixel16>(x, y), c) = static_cast<A_u_short>(v);
      break;
    case Depth::k32:
      ChannelOf(w.at<PF_PixelFloat>(x, y), c) = static_cast<float>(v);
      break;
  }
}

inline const char* DepthName(Depth d) {
  return d == Depth::k8 ? "8" : d == Depth::k16 ? "16" : "32";
}

// Cases of a table at every depth: ::testing::Combine(ValuesIn(cases), EveryDepth()),
// each named "<case name>_<depth>".
inline auto EveryDepth() { return ::testing::Values(Depth::k8, Depth::k16, Depth::k32); }
template <class Info>
std::string CaseAndDepthName(const Info& info) {
  return std::string(std::get<0>(info.param).name) + "_" + DepthName(std::get<1>(info.param));
}

}  // namespace rqtest
