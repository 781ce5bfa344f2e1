// Shared helpers for the tests: loading an effect through our host with a probe
// that injects faults and logs the fast blur, small deterministic fixtures and
// pixel access by depth.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"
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
// (16-bit by the same rounding as CONV16, float as v / 255).
inline void SetPixel8(World& w, A_long x, A_long y, PF_Pixel p) {
  switch (w.depth()) {
    case Depth::k8:
      w.at<PF_Pixel>(x, y) = p;
      break;
    case Depth::k16: {
      auto c = [](A_u_char v) { return A_u_short((uint32_t(v) * 32768u + 128u) / 255u); };
      w.at<PF_Pixel16>(x, y) = PF_Pixel16{c(p.alpha), c(p.red), c(p.green), c(p.blue)};
      break;
    }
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

inline const char* DepthName(Depth d) {
  return d == Depth::k8 ? "8" : d == Depth::k16 ? "16" : "32";
}

}  // namespace rqtest
