// Every host call a frame makes, failed in turn.  For each effect, depth and render
// path a clean frame first counts the calls of each kind; then, for every kind and
// every k up to that count, a fresh frame runs with the k-th call of that kind
// failing.  Each such frame must end with an error code, or with the clean
// frame's output, or, for the calls whose result the design ignores (the copy
// and the fast blur, which effects treat as best effort, the samplers, the float
// colour, and the calls that only hand something back), with an output that
// repeats when the same fault is repeated.  Whatever the outcome: nothing left
// behind (the host's report), nothing written outside the output's pixels, the
// input untouched.  A crash or hang fails the test by itself.
//
// The frames are small (the calls a frame makes grow with its size for the
// samplers only), so the whole sweep stays quick; the count of cases is printed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace rqtest;
using rqhost::Call;
using rqhost::CallInfo;

constexpr int kKinds = static_cast<int>(Call::kSampleFloat) + 1;

const char* CallName(Call c) {
  static const char* const names[kKinds] = {"add_param",
                                            "checkout_param",
                                            "checkin_param",
                                            "copy",
                                            "sprintf",
                                            "strcpy",
                                            "checkout_layer",
                                            "checkout_layer_pixels",
                                            "checkin_layer_pixels",
                                            "checkout_output",
                                            "AcquireSuite",
                                            "ReleaseSuite",
                                            "new_handle",
                                            "lock_handle",
                                            "unlock_handle",
                                            "dispose_handle",
                                            "handle_size",
                                            "GetPixelFormat",
                                            "float_color",
                                            "RegisterWithAEGP",
                                            "AEGP_New",
                                            "AEGP_Dispose",
                                            "FillOutPFEffectWorld",
                                            "AEGP_FastBlur",
                                            "sample8",
                                            "sample16",
                                            "sampleFloat"};
  return names[static_cast<int>(c)];
}

// Calls whose failure an effect may absorb by design, so a frame without an error
// may differ from the clean one.
bool ResultIgnoredByDesign(Call c) {
  switch (c) {
    case Call::kCopy:
    case Call::kFastBlur:
    case Call::kSample8:
    case Call::kSample16:
    case Call::kSampleFloat:
    case Call::kFloatColor:
    case Call::kCheckinParam:
    case Call::kCheckinLayerPixels:
    case Call::kReleaseSuite:
    case Call::kUnlockHandle:
    case Call::kDisposeHandle:
    case Call::kDisposeWorld:
      return true;
    default:
      return false;
  }
}

// Counts the calls of each kind and fails the k-th call of one kind.  Calls come
// from any of the module's threads, so the counters are atomic.
class SweepProbe : public rqhost::Probe {
 public:
  void Arm(Call kind, int k) {
    for (auto& c : counts_) c = 0;
    fail_kind_ = kind;
    fail_k_ = k;
    fired_ = false;
  }
  void Disarm() { Arm(Call::kAddParam, 0); }
  PF_Err Enter(const CallInfo& c) override {
    const int n = ++counts_[static_cast<int>(c.call)];
    if (fail_k_ != 0 && c.call == fail_kind_ && n == fail_k_) {
      fired_ = true;
      return PF_Err_OUT_OF_MEMORY;
    }
    return PF_Err_NONE;
  }
  int count(int kind) const { return counts_[kind]; }
  bool fired() const { return fired_; }

 private:
  std::array<std::atomic<int>, kKinds> counts_{};
  Call fail_kind_ = Call::kAddParam;
  int fail_k_ = 0;
  std::atomic<bool> fired_{false};
};

struct SweepCase {
  const char* module;
  std::vector<Setting> working;  // settings under which the effect does its work
};

constexpr PF_Pixel kRed{255, 230, 30, 30};
constexpr PF_Pixel kGreen{255, 20, 210, 40};

// The same working settings the module suite uses: each effect's own work is done
// (work worlds, blurs, samplers, handles), not just a copy.
const std::vector<SweepCase>& Cases() {
  static const std::vector<SweepCase> cases = {
      {"RQ_Blur", {N(1, 3.7)}},
      {"RQ_BandingReducer", {N(1, 100), N(2, 1), N(3, 3), N(4, 0)}},
      {"RQ_ColorChange",
       {N(1, 10), N(4, 1), C(5, kWhite), C(6, kGreen), N(9, 1), C(10, kBlack), C(11, kRed)}},
      {"RQ_CustomMask", {C(1, kRed), N(2, 5)}},
      {"RQ_Diffusion", {N(36, 40), N(37, 2), N(38, 2), N(39, 3)}},
      {"RQ_ExpandRegion", {C(1, kBlack), N(2, 2), N(3, 1)}},
      {"RQ_Gradation",
       {C(6, kBlue), N(7, 2), C(10, kGround), N(11, 2), N(66, 2), N(67, 6), N(71, 2), N(72, 12),
        N(73, 1)}},
      {"RQ_Keying", {N(2, 1), C(3, kWhite), N(4, 5), N(7, 1), C(8, kBlack), N(9, 20)}},
      {"RQ_NoiseCut", {N(1, 3.5), N(2, 12), N(3, 3)}},
      {"RQ_PseudoShading", {N(8, 3), N(9, 12), N(10, 2), N(11, 0.4), N(12, 2), N(16, 6)}},
      {"RQ_Scroll", {N(1, -7), N(2, 11), N(3, 1)}},
      {"RQ_Smoothing", {N(2, 88.5), N(3, 37), N(4, 61), N(7, 91), N(8, 73.5), N(9, 12)}},
  };
  return cases;
}

constexpr A_long kW = 29, kH = 21;

// Outcomes over the whole sweep: an error code, the clean output, an absorbed
// fault with an output of its own.
std::atomic<long> g_errors{0}, g_clean{0}, g_absorbed{0};

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryCallOfAFrameFailedInTurn) {
  SweepProbe probe;
  rqhost::Host host(PluginPath(GetParam().module), &probe);
  host.Setup();
  long cases = 0;
  for (bool working : {false, true}) {
    host.ResetToDefaults();
    if (working) ApplySettings(host, GetParam().working);
    for (Depth depth : {Depth::k8, Depth::k16, Depth::k32})
      for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
        if (path == RenderPath::kPlain && depth == Depth::k32) continue;
        SCOPED_TRACE(std::string(working ? "working settings" : "defaults") + ", depth " +
                     DepthName(depth) + (path == RenderPath::kSmart ? " smart" : " plain"));
        const World in = CelArt(depth, kW, kH);
        World clean_in = in.Clone();
        World clean(depth, kW, kH);
        probe.Disarm();
        ASSERT_EQ(host.Render(clean_in, clean, path), PF_Err_NONE) << host.message();
        ASSERT_FALSE(host.Leaks().any()) << host.Leaks().ToString();
        std::array<int, kKinds> calls{};
        for (int kind = 0; kind < kKinds; ++kind) calls[kind] = probe.count(kind);
        // A frame that differs from run to run by design (the banding reducer's
        // dither) leaves only the error, leak and write checks.
        World clean_again(depth, kW, kH);
        ASSERT_EQ(host.Render(clean_in, clean_again, path), PF_Err_NONE) << host.message();
        const bool repeats = clean_again.SamePixels(clean);

        auto render = [&](Call kind, int k, World& out, PF_Err* err) {
          World input = in.Clone();
          probe.Arm(kind, k);
          *err = host.Render(input, out, path);
          const bool fired = probe.fired();
          probe.Disarm();
          EXPECT_TRUE(fired) << "the frame made fewer calls than the clean one";
          const rqhost::LeakReport leaks = host.Leaks();
          EXPECT_FALSE(leaks.any()) << leaks.ToString();
          EXPECT_TRUE(out.PaddingIntact()) << "written outside the output's pixels";
          EXPECT_TRUE(input.SamePixels(in) && input.PaddingIntact()) << "the input was written";
        };
        for (int kind = 0; kind < kKinds; ++kind) {
          const Call call = static_cast<Call>(kind);
          for (int k = 1; k <= calls[kind]; ++k) {
            SCOPED_TRACE(std::string(CallName(call)) + " #" + std::to_string(k));
            ++cases;
            World out(depth, kW, kH);
            PF_Err err = PF_Err_NONE;
            render(call, k, out, &err);
            if (err != PF_Err_NONE) {
              ++g_errors;
              continue;
            }
            if (!repeats || out.SamePixels(clean)) {
              ++g_clean;
              continue;
            }
            ++g_absorbed;
            EXPECT_TRUE(ResultIgnoredByDesign(call))
                << "a failed call went unreported and changed the output";
            World again(depth, kW, kH);
            PF_Err err_again = PF_Err_NONE;
            render(call, k, again, &err_again);
            EXPECT_EQ(err_again, PF_Err_NONE);
            EXPECT_TRUE(again.SamePixels(out)) << "the same fault gave another output";
          }
        }
        if (::testing::Test::HasFailure()) return;
      }
  }
  std::printf("%s: %ld fault cases\n", GetParam().module, cases);
}

INSTANTIATE_TEST_SUITE_P(Effects, FaultSweep, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.module); });

// The total, for the record.
class CaseCount : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("fault sweep: %ld cases: %ld errors, %ld clean outputs, %ld absorbed\n",
                g_errors + g_clean + g_absorbed, g_errors.load(), g_clean.load(),
                g_absorbed.load());
  }
};
const auto* const kCount = ::testing::AddGlobalTestEnvironment(new CaseCount);

}  // namespace
