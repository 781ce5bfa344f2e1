// What every effect module must do, one suite over all twelve fed by a small
// table per effect: the one exported symbol, identity and parameter conventions,
// the parameter tables as locked in parameter_tables.txt, and frames that obey
// the rules of the skeleton (both paths equal, the processing area at the top
// left, a padded rowbytes that changes nothing, an empty extent that touches
// nothing, a failing work world or checkout reported, alpha as the effect's
// rule says, every parameter at its limits rendered without error or leak).
// The effect test files keep only what is particular to each effect.
//
// A deliberate change of a parameter table regenerates the lock:
//   RQ_UPDATE_PARAMETER_TABLES=1 build/bin/modules_test
// (tables are part of saved projects: order, disk ids and defaults must hold).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace rqtest;

std::vector<std::string> ModuleNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(RQ_PLUGIN_DIR))
    if (e.path().extension() == ".so") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

// What the suite needs to know of an effect.
enum class Alpha {
  kKept,           // every output alpha is the input's
  kKeptOrCleared,  // alpha is the input's or 0, and red, green and blue are the input's
  kEffectsOwn,     // the effect computes alpha (smoothing, painting, moving, blurring)
};

struct EffectCase {
  const char* module;
  const char* match_name;
  int num_params;                // the input layer included
  std::vector<Setting> working;  // non-default settings under which the effect changes
                                 // the fixture (so both paths must read them alike)
  bool work_world;               // it renders through a work world under `working`
  Alpha alpha;
};

constexpr PF_Pixel kRed{255, 230, 30, 30};
constexpr PF_Pixel kGreen{255, 20, 210, 40};

const std::vector<EffectCase>& Cases() {
  static const std::vector<EffectCase> cases = {
      {"RQ_Blur", "RQ_Blur_01_", 3, {N(1, 3.7)}, true, Alpha::kEffectsOwn},
      {"RQ_BandingReducer",
       "RQ_BandingReducer_01_",
       5,
       {N(1, 100), N(2, 1), N(3, 3), N(4, 0)},  // no dither: the frames repeat
       false,
       Alpha::kKept},
      {"RQ_ColorChange",
       "RQ_ColorChange_01_",
       83,
       {N(1, 10), N(4, 1), C(5, kWhite), C(6, kGreen), N(9, 1), C(10, kBlack), C(11, kRed)},
       false,
       Alpha::kKept},
      {"RQ_CustomMask", "RQ_CustomMask_01_", 3, {C(1, kRed), N(2, 5)}, true, Alpha::kEffectsOwn},
      {"RQ_Diffusion",
       "RQ_Diffusion_01_",
       40,
       {N(36, 40), N(37, 2), N(38, 2), N(39, 3)},
       true,
       Alpha::kKept},
      {"RQ_ExpandRegion",
       "RQ_ExpandRegion_01_",
       4,
       {C(1, kBlack), N(2, 2), N(3, 1)},
       false,
       Alpha::kEffectsOwn},
      {"RQ_Gradation",
       "RQ_Gradation_01_",
       105,
       {C(6, kBlue), N(7, 2), C(10, kGround), N(11, 2), N(66, 2), N(67, 6), N(71, 2), N(72, 12),
        N(73, 1)},
       true,
       Alpha::kKept},
      {"RQ_Keying",
       "RQ_Keying_01_",
       81,
       {N(2, 1), C(3, kWhite), N(4, 5), N(7, 1), C(8, kBlack), N(9, 20)},
       false,
       Alpha::kKeptOrCleared},
      {"RQ_NoiseCut", "RQ_NoiseCut_01_", 4, {N(1, 3.5), N(2, 12), N(3, 3)}, false, Alpha::kKept},
      {"RQ_PseudoShading",
       "RQ_PseudoShading_02_",
       21,
       {N(8, 3), N(9, 12), N(10, 2), N(11, 0.4), N(12, 2), N(16, 6)},
       true,
       Alpha::kKept},
      {"RQ_Scroll", "RQ_Scroll_01_", 4, {N(1, -7), N(2, 11), N(3, 1)}, false, Alpha::kEffectsOwn},
      {"RQ_Smoothing",
       "RQ_Smoothing_02_",
       11,
       {N(2, 88.5), N(3, 37), N(4, 61), N(7, 91), N(8, 73.5), N(9, 12)},
       false,
       Alpha::kEffectsOwn},
  };
  return cases;
}

constexpr A_long kW = 37, kH = 29;
const PF_Pixel kMarker{7, 7, 7, 7};

class Module : public ::testing::TestWithParam<EffectCase> {
 protected:
  std::unique_ptr<TestHost> Working() const {
    auto host = LoadEffect(GetParam().module);
    ApplySettings(*host, GetParam().working);
    return host;
  }
  static World Marked(Depth d, A_long pad = 3) {
    World w(d, kW, kH, pad);
    FillWorld8(w, kMarker);
    return w;
  }
};

std::string PathName(RenderPath p) { return p == RenderPath::kSmart ? "smart" : "plain"; }

template <class F>
void ForEachDepthAndPath(F&& f) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
      if (d == Depth::k32 && path == RenderPath::kPlain) continue;
      SCOPED_TRACE(std::string(DepthName(d)) + " " + PathName(path));
      f(d, path);
    }
}

bool SamePixel(const World& a, A_long ax, A_long ay, const World& b, A_long bx, A_long by) {
  const size_t px = rqhost::PixelSize(a.depth());
  return std::memcmp(a.row_bytes(ay) + ax * px, b.row_bytes(by) + bx * px, px) == 0;
}

TEST_P(Module, ExportsOnlyEntryPointFunc) {
  const std::string out =
      RunCommand("nm -D --defined-only '" + PluginPath(GetParam().module) + "'");
  std::vector<std::string> symbols;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) symbols.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(symbols, std::vector<std::string>{"EntryPointFunc"}) << out;
}

TEST_P(Module, IdentityAndParameterConventions) {
  const EffectCase& c = GetParam();
  auto host = LoadEffect(c.module);
  EXPECT_EQ(host->match_name(), c.match_name);
  EXPECT_EQ(host->num_params(), c.num_params);
  EXPECT_EQ(host->version(), 0x00180001u);
  EXPECT_EQ(host->out_flags(), 0x02000640);
  EXPECT_EQ(host->out_flags2(), 0x1449);
  ASSERT_EQ(static_cast<A_long>(host->params().size()), host->num_params());
  int open_groups = 0;
  for (size_t i = 1; i < host->params().size(); ++i) {
    SCOPED_TRACE("parameter " + std::to_string(i));
    const rqhost::ParamEntry& e = host->params()[i];
    const PF_ParamDef& d = e.def;
    EXPECT_EQ(d.uu.id, static_cast<A_long>(i)) << "disk id";
    EXPECT_LT(std::strlen(d.name), 32u);
    EXPECT_EQ(d.flags, d.param_type == PF_Param_GROUP_START ? PF_ParamFlag_START_COLLAPSED : 0);
    EXPECT_EQ(d.ui_flags, 0);
    switch (d.param_type) {
      case PF_Param_GROUP_START:
        ++open_groups;
        break;
      case PF_Param_GROUP_END:
        EXPECT_GT(open_groups--, 0) << "a group end without its start";
        break;
      case PF_Param_FLOAT_SLIDER: {
        const PF_FloatSliderDef& f = d.u.fs_d;
        EXPECT_EQ(static_cast<float>(f.value), f.dephault);
        EXPECT_LE(f.valid_min, f.slider_min);
        EXPECT_LE(f.slider_max, f.valid_max);
        EXPECT_LE(f.valid_min, f.dephault);
        EXPECT_LE(f.dephault, f.valid_max);
        EXPECT_FLOAT_EQ(f.curve_tolerance, 0.05f);
        break;
      }
      case PF_Param_SLIDER: {
        const PF_SliderDef& s = d.u.sd;
        EXPECT_EQ(s.value, s.dephault);
        EXPECT_LE(s.valid_min, s.slider_min);
        EXPECT_LE(s.slider_max, s.valid_max);
        EXPECT_LE(s.valid_min, s.dephault);
        EXPECT_LE(s.dephault, s.valid_max);
        break;
      }
      case PF_Param_POPUP:
        EXPECT_EQ(d.u.pd.num_choices, std::count(e.choices.begin(), e.choices.end(), '|') + 1);
        EXPECT_GE(d.u.pd.dephault, 1);
        EXPECT_LE(d.u.pd.dephault, d.u.pd.num_choices);
        EXPECT_EQ(d.u.pd.value, d.u.pd.dephault);
        break;
      case PF_Param_CHECKBOX:
        EXPECT_EQ(d.u.bd.value, d.u.bd.dephault);
        EXPECT_FALSE(e.label.empty());
        break;
      case PF_Param_COLOR:
        EXPECT_EQ(std::memcmp(&d.u.cd.value, &d.u.cd.dephault, sizeof(PF_Pixel)), 0);
        break;
      default:
        ADD_FAILURE() << "unexpected parameter type " << d.param_type;
    }
  }
  EXPECT_EQ(open_groups, 0);
}

TEST_P(Module, DefaultFrameAtEveryDepthAndPath) {
  auto host = LoadEffect(GetParam().module);
  ForEachDepthAndPath([&](Depth d, RenderPath path) {
    World in(d, 23, 17), out(d, 23, 17);
    FillRandom(in, 99);
    EXPECT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
  });
}

// Every slider, popup and checkbox at the bottom, then at the top of its valid
// range, on a small cel frame at every depth and on both paths.
TEST_P(Module, EveryParameterAtItsLimits) {
  auto host = LoadEffect(GetParam().module);
  for (bool top : {false, true}) {
    SCOPED_TRACE(top ? "maximum" : "minimum");
    host->ResetToDefaults();
    for (size_t i = 1; i < host->params().size(); ++i) {
      const PF_ParamDef& d = host->params()[i].def;
      const int index = static_cast<int>(i);
      switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
          host->SetFloat(index, top ? d.u.fs_d.valid_max : d.u.fs_d.valid_min);
          break;
        case PF_Param_SLIDER:
          host->SetInt(index, top ? d.u.sd.valid_max : d.u.sd.valid_min);
          break;
        case PF_Param_POPUP:
          host->SetInt(index, top ? d.u.pd.num_choices : 1);
          break;
        case PF_Param_CHECKBOX:
          host->SetInt(index, top ? 1 : 0);
          break;
        case PF_Param_COLOR:
          host->SetColor(index, top ? kBlack : kWhite);
          break;
        default:
          break;
      }
    }
    ForEachDepthAndPath([&](Depth d, RenderPath path) {
      World in = CelArt(d, 19, 13), out(d, 19, 13);
      EXPECT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    });
  }
}

// The parameter tables as the host received them, against the lock.
std::string DumpParams(const Host& host, const std::string& module) {
  std::ostringstream s;
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return std::string(buf);
  };
  auto color = [](const PF_Pixel& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", c.alpha, c.red, c.green, c.blue);
    return std::string(buf);
  };
  for (size_t i = 1; i < host.params().size(); ++i) {
    const rqhost::ParamEntry& e = host.params()[i];
    const PF_ParamDef& d = e.def;
    s << module << " " << i << " id " << d.uu.id << " \"" << rqhost::ShiftJisToUtf8(d.name)
      << "\" flags " << d.flags;
    switch (d.param_type) {
      case PF_Param_GROUP_START:
        s << " group";
        break;
      case PF_Param_GROUP_END:
        s << " end";
        break;
      case PF_Param_FLOAT_SLIDER: {
        const PF_FloatSliderDef& f = d.u.fs_d;
        s << " float value " << num(f.value) << " default " << num(f.dephault) << " valid "
          << num(f.valid_min) << ".." << num(f.valid_max) << " slider " << num(f.slider_min) << ".."
          << num(f.slider_max) << " precision " << f.precision << " display " << f.display_flags;
        break;
      }
      case PF_Param_SLIDER: {
        const PF_SliderDef& l = d.u.sd;
        s << " slider value " << l.value << " default " << l.dephault << " valid " << l.valid_min
          << ".." << l.valid_max << " slider " << l.slider_min << ".." << l.slider_max;
        break;
      }
      case PF_Param_POPUP:
        s << " popup value " << d.u.pd.value << " default " << d.u.pd.dephault << " of "
          << d.u.pd.num_choices << " \"" << rqhost::ShiftJisToUtf8(e.choices) << "\"";
        break;
      case PF_Param_CHECKBOX:
        s << " checkbox value " << d.u.bd.value << " default " << int(d.u.bd.dephault)
          << " label \"" << rqhost::ShiftJisToUtf8(e.label) << "\"";
        break;
      case PF_Param_COLOR:
        s << " color value " << color(d.u.cd.value) << " default " << color(d.u.cd.dephault);
        break;
      default:
        s << " type " << d.param_type;
    }
    s << "\n";
  }
  return s.str();
}

const char* const kTablesFile = RQ_SOURCE_DIR "/tests/parameter_tables.txt";

TEST(Modules, ParameterTablesAsLocked) {
  std::string dump;
  for (const EffectCase& c : Cases()) dump += DumpParams(*LoadEffect(c.module), c.module);
  if (const char* update = std::getenv("RQ_UPDATE_PARAMETER_TABLES"); update && *update == '1') {
    std::ofstream(kTablesFile) << dump;
    GTEST_SKIP() << "wrote " << kTablesFile;
  }
  std::ifstream in(kTablesFile);
  std::stringstream locked;
  locked << in.rdbuf();
  std::istringstream want(locked.str()), got(dump);
  std::string w, g;
  int line = 0, wrong = 0;
  for (;;) {
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_g = static_cast<bool>(std::getline(got, g));
    if (!more_w && !more_g) break;
    if (!more_w) w.clear();
    if (!more_g) g.clear();
    ++line;
    if (w != g && ++wrong <= 20)
      ADD_FAILURE() << "line " << line << "\n  locked: " << w << "\n  module: " << g;
  }
  EXPECT_EQ(wrong, 0);
}

// The plain and the smart path give the same frame at 8 and 16 bits (they fill
// ParamInfo alike), the frame repeats, and the working settings do change it.
TEST_P(Module, BothPathsGiveTheSameFrame) {
  auto host = Working();
  for (Depth d : {Depth::k8, Depth::k16}) {
    SCOPED_TRACE(DepthName(d));
    World in = CelArt(d, kW, kH), smart(d, kW, kH), plain(d, kW, kH), again(d, kW, kH);
    ASSERT_EQ(RenderChecked(*host, in, smart, RenderPath::kSmart), PF_Err_NONE);
    ASSERT_EQ(RenderChecked(*host, in, plain, RenderPath::kPlain), PF_Err_NONE);
    ASSERT_EQ(RenderChecked(*host, in, again, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(smart.SamePixels(plain));
    EXPECT_TRUE(smart.SamePixels(again));
    EXPECT_FALSE(smart.SamePixels(in)) << "the working settings change nothing";
  }
}

// An extent hint that does not start at the first pixel: the effect works on the
// w x h block at the top left; beyond it every pixel is the input copied at the
// hint's place or untouched, and no blur is larger than the block.
TEST_P(Module, OffsetExtentHintWorksOnTheTopLeftBlock) {
  auto host = Working();
  ForEachDepthAndPath([&](Depth d, RenderPath path) {
    const PF_LRect hint{3, 2, kW, kH};
    const A_long w = kW - hint.left, h = kH - hint.top;
    World in = CelArt(d, kW, kH), out = Marked(d);
    out.set_extent_hint(hint);
    host->ClearLog();
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    int changed = 0;
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) {
        const bool in_hint = x >= hint.left && y >= hint.top;
        const bool copy = in_hint && SamePixel(out, x, y, in, x, y);
        const bool untouched = SamePixel(out, x, y, Marked(d), x, y);
        if (x >= w || y >= h)
          EXPECT_TRUE(copy || untouched) << x << "," << y;
        else
          changed += !copy && !untouched;
      }
    EXPECT_GT(changed, 0);
    for (const BlurCall& c : host->blur_calls()) {
      EXPECT_LE(c.width, w);
      EXPECT_LE(c.height, h);
    }
  });
}

// Rows are addressed by rowbytes: other padding, the same pixels.
TEST_P(Module, PaddedRowbytesChangeNothing) {
  auto host = Working();
  ForEachDepthAndPath([&](Depth d, RenderPath path) {
    World in = CelArt(d, kW, kH, 3), out(d, kW, kH, 3);
    World wide_in = CelArt(d, kW, kH, 17), wide_out(d, kW, kH, 1);
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    ASSERT_EQ(RenderChecked(*host, wide_in, wide_out, path), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(wide_out));
  });
}

TEST_P(Module, EmptyExtentTouchesNothing) {
  auto host = Working();
  ForEachDepthAndPath([&](Depth d, RenderPath path) {
    World in = CelArt(d, kW, kH), out = Marked(d);
    out.set_extent_hint(PF_LRect{2, 2, 2, 5});
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(Marked(d)));
  });
}

// A work world the host cannot give ends the frame with an error, the output
// untouched or holding the copy of the input; an effect that needs none renders
// as without the fault.
TEST_P(Module, FailingWorkWorld) {
  auto host = Working();
  ForEachDepthAndPath([&](Depth d, RenderPath path) {
    World in = CelArt(d, kW, kH), good = Marked(d), out = Marked(d);
    host->faults().fail_new_world = false;
    ASSERT_EQ(RenderChecked(*host, in, good, path), PF_Err_NONE);
    host->faults().fail_new_world = true;
    host->ClearLog();
    if (!GetParam().work_world) {
      EXPECT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(good));
      return;
    }
    EXPECT_EQ(RenderChecked(*host, in, out, path), PF_Err_OUT_OF_MEMORY);
    EXPECT_TRUE(host->blur_calls().empty());
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x)
        EXPECT_TRUE(SamePixel(out, x, y, in, x, y) || SamePixel(out, x, y, Marked(d), x, y))
            << x << "," << y;
  });
  host->faults().fail_new_world = false;
}

// A checkout that fails ends the frame with its error before anything is
// rendered, and nothing is left behind.
TEST_P(Module, FailingCheckoutIsReported) {
  struct Fault {
    const char* name;
    void (*arm)(Faults&, int first_value);
  };
  const Fault faults[] = {
      {"parameter", [](Faults& f, int first_value) { f.fail_checkout_param = first_value; }},
      {"layer", [](Faults& f, int) { f.fail_checkout_layer = true; }},
      {"pixels", [](Faults& f, int) { f.fail_pixel_checkout = true; }},
      {"output", [](Faults& f, int) { f.fail_output_checkout = true; }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto host = Working();
    int first_value = 1;  // the first parameter the render reads (groups hold none)
    while (host->params()[first_value].def.param_type == PF_Param_GROUP_START) ++first_value;
    fault.arm(host->faults(), first_value);
    host->faults().error = 77;
    for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
      World in = CelArt(d, kW, kH), out = Marked(d);
      EXPECT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), 77) << DepthName(d);
      EXPECT_TRUE(out.SamePixels(Marked(d))) << DepthName(d);
    }
  }
}

// Alpha as the effect's rule says, on a frame with partial and zero alpha.
TEST_P(Module, OutputAlphaFollowsTheEffectsRule) {
  const Alpha rule = GetParam().alpha;
  if (rule == Alpha::kEffectsOwn) GTEST_SKIP() << "the effect computes alpha";
  auto host = Working();
  ForEachDepthAndPath([&](Depth d, RenderPath path) {
    World in = CelArt(d, kW, kH), out(d, kW, kH);
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    const size_t px = rqhost::PixelSize(d), channel = px / 4;
    int cleared = 0;
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) {
        const char* i = in.row_bytes(y) + x * px;
        const char* o = out.row_bytes(y) + x * px;
        if (std::memcmp(i, o, channel) == 0) continue;
        if (rule == Alpha::kKeptOrCleared) {
          EXPECT_TRUE(std::all_of(o, o + channel, [](char c) { return c == 0; })) << x << "," << y;
          EXPECT_EQ(std::memcmp(i + channel, o + channel, px - channel), 0) << x << "," << y;
          ++cleared;
        } else {
          ADD_FAILURE() << "alpha changed at " << x << "," << y;
        }
      }
    if (rule == Alpha::kKeptOrCleared) {
      EXPECT_GT(cleared, 0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(All, Module, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.module); });

TEST(Modules, TheWholeSetIsBuilt) {
  std::vector<std::string> expected;
  for (const EffectCase& c : Cases()) expected.push_back(c.module);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ModuleNames(), expected);
}

}  // namespace
