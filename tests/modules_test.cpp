// Every effect module found in the plug-in folder: its exported symbols, its
// identity and parameter conventions, and a default frame at every depth and on
// both paths without errors or leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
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

// Match names and parameter counts of the whole set.
const std::map<std::string, std::pair<std::string, int>> kKnown = {
    {"RQ_Smoothing", {"RQ_Smoothing_02_", 11}},
    {"RQ_PseudoShading", {"RQ_PseudoShading_02_", 21}},
    {"RQ_Gradation", {"RQ_Gradation_01_", 105}},
    {"RQ_Diffusion", {"RQ_Diffusion_01_", 40}},
    {"RQ_BandingReducer", {"RQ_BandingReducer_01_", 5}},
    {"RQ_NoiseCut", {"RQ_NoiseCut_01_", 4}},
    {"RQ_ColorChange", {"RQ_ColorChange_01_", 83}},
    {"RQ_ExpandRegion", {"RQ_ExpandRegion_01_", 4}},
    {"RQ_Keying", {"RQ_Keying_01_", 81}},
    {"RQ_Scroll", {"RQ_Scroll_01_", 4}},
    {"RQ_CustomMask", {"RQ_CustomMask_01_", 3}},
    {"RQ_Blur", {"RQ_Blur_01_", 3}},
};

class Module : public ::testing::TestWithParam<std::string> {};

TEST_P(Module, ExportsOnlyEntryPointFunc) {
  const std::string out = RunCommand("nm -D --defined-only '" + PluginPath(GetParam()) + "'");
  std::vector<std::string> symbols;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    if (line.empty()) continue;
    symbols.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(symbols, std::vector<std::string>{"EntryPointFunc"}) << out;
}

TEST_P(Module, IdentityAndParameterConventions) {
  auto host = LoadEffect(GetParam());
  auto known = kKnown.find(GetParam());
  ASSERT_NE(known, kKnown.end()) << "unknown module";
  EXPECT_EQ(host->match_name(), known->second.first);
  EXPECT_EQ(host->num_params(), known->second.second);
  EXPECT_EQ(host->version(), 0x00180001u);
  EXPECT_EQ(host->out_flags(), 0x02000640);
  EXPECT_EQ(host->out_flags2(), 0x1449);
  ASSERT_EQ(static_cast<A_long>(host->params().size()), host->num_params());
  for (size_t i = 1; i < host->params().size(); ++i) {
    const PF_ParamDef& d = host->params()[i].def;
    EXPECT_EQ(d.uu.id, static_cast<A_long>(i)) << "disk id of parameter " << i;
    EXPECT_LT(std::strlen(d.name), 32u);
    if (d.param_type == PF_Param_GROUP_START)
      EXPECT_EQ(d.flags, PF_ParamFlag_START_COLLAPSED) << i;
    else
      EXPECT_EQ(d.flags, 0) << i;
    EXPECT_EQ(d.ui_flags, 0) << i;
  }
}

TEST_P(Module, DefaultFrameAtEveryDepthAndPath) {
  auto host = LoadEffect(GetParam());
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
      if (d == Depth::k32 && path == RenderPath::kPlain) continue;
      World in(d, 23, 17), out(d, 23, 17);
      FillRandom(in, 99);
      EXPECT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE)
          << DepthName(d) << (path == RenderPath::kSmart ? " smart" : " plain");
    }
}

INSTANTIATE_TEST_SUITE_P(All, Module, ::testing::ValuesIn(ModuleNames()),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {
TEST(Modules, TheWholeSetIsBuilt) {
  std::vector<std::string> expected;
  for (const auto& [name, info] : kKnown) expected.push_back(name);
  EXPECT_EQ(ModuleNames(), expected);
}
}  // namespace
