// Shared helpers for the tests: loading an effect through our host, small
// deterministic fixtures and pixel access by depth.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "host.h"

namespace rqtest {

using rqhost::Depth;
using rqhost::Host;
using rqhost::RenderPath;
using rqhost::World;

inline std::string PluginPath(const std::string& name) {
  return std::string(RQ_PLUGIN_DIR) + "/" + name + ".so";
}

// A host with the module loaded and ABOUT, GLOBAL_SETUP and PARAMS_SETUP done.
inline std::unique_ptr<Host> LoadEffect(const std::string& name) {
  auto host = std::make_unique<Host>(PluginPath(name));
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
