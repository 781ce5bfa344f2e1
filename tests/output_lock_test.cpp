// The output lock: every effect rendered through our host at every depth and on
// both paths, on a few generated frames, under several parameter sets each, and
// the outputs hashed.  The hashes in output_lock.txt are the outputs as they are
// meant to be; a change to any stored value of any effect fails this test.
//
// Refactoring keeps these hashes.  A deliberate change of an effect's output
// regenerates them:
//   RQ_UPDATE_OUTPUT_LOCK=1 build/bin/output_lock_test
// rewrites tests/output_lock.txt in the source tree; commit it together with the
// change and say in the commit message which cases changed and why.
//
// The frames are rqtest::CelArt pictures (flat colour regions, line art, a
// gradient, noise, partial and zero alpha; see test_support.h) of odd sizes, with
// padded rows, an offset extent hint, and one large enough for the threaded
// paths.  BandingReducer's dither draws from a generator that lives as long as
// the module, so it is locked with its dither strength at 0 only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace rqtest;

// ---------------------------------------------------------------------------
// Frames

struct FrameSpec {
  const char* name;
  A_long width, height, pad;
  PF_LRect extent;  // right/bottom 0: the whole world
};

const FrameSpec kFrames[] = {
    {"odd37x29", 37, 29, 3, {0, 0, 0, 0}},       {"offset64x48", 64, 48, 11, {5, 3, 64, 48}},
    {"tiny9x4", 9, 4, 1, {0, 0, 0, 0}},          {"column3x11", 3, 11, 2, {0, 0, 0, 0}},
    {"large220x160", 220, 160, 5, {0, 0, 0, 0}},
};

World MakeFrame(const FrameSpec& f, Depth depth) {
  World w = CelArt(depth, f.width, f.height, f.pad);
  if (f.extent.right != 0) w.set_extent_hint(f.extent);
  return w;
}

// ---------------------------------------------------------------------------
// Parameter sets: (index, value) pairs applied over the defaults.

struct ParamSet {
  std::string name;
  std::vector<Setting> settings;
};

struct EffectCase {
  const char* module;
  std::vector<ParamSet> sets;
};

const PF_Pixel kRed{255, 230, 30, 30};
const PF_Pixel kGreen{255, 20, 210, 40};

std::vector<EffectCase> Cases() {
  return {
      {"RQ_Smoothing",
       {{"defaults", {}},
        {"hard", {N(2, 50), N(3, 60), N(4, 80), N(7, 40), N(8, 70), N(9, 90)}},
        {"extreme-low", {N(2, 0), N(3, 100), N(4, 100), N(7, 0), N(8, 100), N(9, 100)}},
        {"extreme-high", {N(2, 100), N(3, 0), N(4, 0), N(7, 100), N(8, 0), N(9, 0)}}}},
      {"RQ_PseudoShading",
       {{"defaults", {}},
        {"hard",
         {C(3, kBlue), N(8, 3), N(9, 25), N(10, 3), N(11, 0.5), N(12, 2), N(15, 2), N(16, 15),
          N(17, 2), N(18, -0.5), N(19, 1)}},
        {"add-subtract", {N(8, 1), N(9, 8), N(12, 3), N(15, 0), N(16, 6), N(19, 4)}},
        {"extreme",
         {N(8, 20), N(9, 100), N(10, 20), N(11, 1), N(12, 4), N(15, 20), N(16, 100), N(17, 20),
          N(18, -1), N(19, 3)}}}},
      {"RQ_Gradation",
       {{"defaults", {}},
        {"hard",
         {C(6, kBlue), N(7, 2), C(10, kGround), N(11, 2), C(14, kBlack), N(15, 3), N(66, 2),
          N(67, 6), N(71, 2), N(72, 12), N(73, 1), N(77, 4)}},
        {"segmented", {N(66, 2), N(67, 3), N(68, 1), C(6, kGround), N(7, 1)}},
        {"extreme",
         {C(2, kGround), C(6, kWhite), N(66, 2), N(67, 255), C(10, kBlack), N(11, 2), C(14, kBlue),
          N(15, 2), N(71, 2), N(72, 255), N(73, 1)}}}},
      {"RQ_Diffusion",
       {{"defaults", {}},
        {"hard",
         {C(1, kBlack), N(3, 1), C(4, kWhite), N(5, 1), C(6, kBlue), N(36, 60), N(37, 7),
          N(38, 2.5), N(39, 3)}},
        {"multiply", {C(1, kGround), N(36, 12), N(37, 2), N(38, 4), N(39, 2)}},
        {"add", {C(1, kBlue), N(36, 40), N(37, 1), N(38, 0.7), N(39, 4)}},
        {"extreme", {N(36, 100), N(37, 20), N(38, 10), N(39, 5)}}}},
      {"RQ_BandingReducer",
       {{"no-dither", {N(4, 0)}},
        {"hard", {N(1, 10), N(2, 2), N(3, 8), N(4, 0)}},
        {"extreme", {N(1, 100), N(2, 4), N(3, 10), N(4, 0)}},
        {"tight", {N(1, 0), N(2, 0), N(3, 1), N(4, 0)}}}},
      {"RQ_NoiseCut",
       {{"defaults", {}},
        {"hard", {N(1, 20), N(2, 15), N(3, 4)}},
        {"extreme-low", {N(1, 0.1), N(2, 0.1), N(3, 1)}},
        {"extreme-high", {N(1, 50), N(2, 50), N(3, 4)}}}},
      {"RQ_ColorChange",
       {{"defaults", {}},
        {"hard",
         {N(1, 10), N(4, 1), C(5, kWhite), C(6, kGreen), N(9, 1), C(10, kBlack), C(11, kRed),
          N(14, 1), C(15, kGround), C(16, kBlue)}},
        {"exact",
         {N(1, 0), N(4, 1), C(5, kBlue), C(6, kRed), N(9, 1), C(10, kBlue), C(11, kWhite)}},
        {"extreme", {N(1, 100), N(4, 1), C(5, kBlack), C(6, kWhite), N(79, 1), C(80, kRed)}},
        {"off", {N(2, 0), N(4, 1), C(5, kWhite), C(6, kGreen)}}}},
      {"RQ_ExpandRegion",
       {{"defaults", {}},
        {"hard", {N(2, 5)}},
        {"transparent", {C(1, kBlack), N(2, 2), N(3, 1)}},
        {"extreme", {C(1, kBlue), N(2, 20), N(3, 1)}}}},
      {"RQ_Keying",
       {{"defaults", {}},
        {"hard", {N(2, 1), C(3, kWhite), N(4, 5), N(7, 1), C(8, kBlack), N(9, 20)}},
        {"exact", {N(2, 1), C(3, kGround), N(4, 0), N(77, 1), C(78, kBlue), N(79, 3)}},
        {"extreme", {N(2, 1), C(3, kRed), N(4, 100)}}}},
      {"RQ_Scroll",
       {{"defaults", {}},
        {"shift", {N(1, 5), N(2, -3)}},
        {"loop", {N(1, -7), N(2, 11), N(3, 1)}},
        {"extreme-loop", {N(1, 1000000), N(2, -1000000), N(3, 1)}},
        {"far", {N(1, 40000), N(2, 2)}}}},
      {"RQ_CustomMask",
       {{"defaults", {}}, {"hard", {C(1, kRed), N(2, 5)}}, {"extreme", {C(1, kBlack), N(2, 100)}}}},
      {"RQ_Blur",
       {{"defaults", {}},
        {"high", {N(1, 3.7)}},
        {"low", {N(1, 10), N(2, 1)}},
        {"extreme", {N(1, 255)}}}},
  };
}

// ---------------------------------------------------------------------------
// Hashing: FNV-1a over the render's error code and every pixel byte of the
// output world (row padding left out).

uint64_t Hash(const World& w, PF_Err err) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  add(&err, sizeof err);
  const size_t n = static_cast<size_t>(w.width()) * rqhost::PixelSize(w.depth());
  for (A_long y = 0; y < w.height(); ++y) add(w.row_bytes(y), n);
  return h;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Every case's hash, by case name ("module set frame depth path").
std::map<std::string, std::string> RenderAll() {
  std::map<std::string, std::string> hashes;
  for (const EffectCase& e : Cases()) {
    // The host rqfx ships (no probe), so the lock holds what users get.
    auto host = std::make_unique<Host>(PluginPath(e.module));
    host->Setup();
    for (const ParamSet& set : e.sets) {
      host->ResetToDefaults();
      ApplySettings(*host, set.settings);
      for (const FrameSpec& f : kFrames)
        for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
          for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
            if (d == Depth::k32 && path == RenderPath::kPlain) continue;
            World in = MakeFrame(f, d);
            World out(d, f.width, f.height, f.pad);
            out.set_extent_hint(in.def().extent_hint);
            const PF_Err err = host->Render(in, out, path);
            const std::string name = std::string(e.module) + " " + set.name + " " + f.name + " " +
                                     DepthName(d) + " " +
                                     (path == RenderPath::kSmart ? "smart" : "plain");
            hashes[name] = Hex(Hash(out, err));
          }
    }
  }
  return hashes;
}

const char* const kLockFile = RQ_SOURCE_DIR "/tests/output_lock.txt";

std::map<std::string, std::string> ReadLock() {
  std::map<std::string, std::string> locked;
  std::ifstream in(kLockFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    locked[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return locked;
}

void WriteLock(const std::map<std::string, std::string>& hashes) {
  std::ofstream out(kLockFile);
  out << "# Output lock: FNV-1a hash of each render (see tests/output_lock_test.cpp).\n"
      << "# Regenerate only for a deliberate change of output:\n"
      << "#   RQ_UPDATE_OUTPUT_LOCK=1 build/bin/output_lock_test\n";
  for (const auto& [name, hash] : hashes) out << name << " " << hash << "\n";
}

TEST(OutputLock, EveryRenderHashesAsLocked) {
  const std::map<std::string, std::string> hashes = RenderAll();
  if (const char* update = std::getenv("RQ_UPDATE_OUTPUT_LOCK"); update && *update == '1') {
    WriteLock(hashes);
    GTEST_SKIP() << "wrote " << hashes.size() << " hashes to " << kLockFile;
  }
  const std::map<std::string, std::string> locked = ReadLock();
  ASSERT_FALSE(locked.empty()) << "no hashes in " << kLockFile;
  int changed = 0;
  for (const auto& [name, hash] : hashes) {
    auto it = locked.find(name);
    if (it == locked.end()) {
      ADD_FAILURE() << "not in the lock: " << name;
    } else if (it->second != hash) {
      if (++changed <= 40) ADD_FAILURE() << "output changed: " << name;
    }
  }
  EXPECT_EQ(changed, 0) << "renders whose output changed";
  EXPECT_EQ(hashes.size(), locked.size()) << "cases in the lock that were not rendered";
}

}  // namespace
