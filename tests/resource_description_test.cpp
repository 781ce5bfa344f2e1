// The resource description the host reads before it loads a bundle must say what
// the loaded module then answers: each generated description (build/descriptions)
// is read back as text and held against the module run through our host: match
// name, version, both flag words, and an entry point that, called by the name the
// description gives, is the module's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace rqtest;

const std::vector<std::string> kModules = {"RQ_BandingReducer", "RQ_Blur",      "RQ_ColorChange",
                                           "RQ_CustomMask",     "RQ_Diffusion", "RQ_ExpandRegion",
                                           "RQ_Gradation",      "RQ_Keying",    "RQ_NoiseCut",
                                           "RQ_PseudoShading",  "RQ_Scroll",    "RQ_Smoothing"};

// A description's properties, by name, each with the text inside its braces (a
// string's quotes removed) and how often it occurs.
struct Description {
  std::map<std::string, std::vector<std::string>> props;
  std::string resource;  // "'PiPL' (16000)"

  const std::string& One(const std::string& key) const {
    static const std::string none;
    auto it = props.find(key);
    return it != props.end() && it->second.size() == 1 ? it->second[0] : none;
  }
  size_t Count(const std::string& key) const {
    auto it = props.find(key);
    return it == props.end() ? 0 : it->second.size();
  }
};

std::string Strip(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads the Rez source: comments dropped, then every `Name { value }` inside the
// one resource block.
Description Parse(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text =
      std::regex_replace(ss.str(), std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), std::string());
  Description d;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(resource\s+('PiPL'\s*\(\s*\d+\s*\)))")))
    d.resource = std::regex_replace(m[1].str(), std::regex(R"(\s+)"), "");
  const std::regex prop(R"(([A-Za-z_][A-Za-z0-9_]*)\s*\{\s*([^{}]*?)\s*\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), prop); it != std::sregex_iterator();
       ++it) {
    std::string value = Strip((*it)[2].str());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    d.props[(*it)[1].str()].push_back(value);
  }
  return d;
}

// A number as Rez writes it: decimal, or hex after 0x or $.
bool ParseNumber(const std::string& s, unsigned long long* out) {
  if (s.empty()) return false;
  size_t used = 0;
  try {
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)
      *out = std::stoull(s.substr(2), &used, 16), used += 2;
    else if (s[0] == '$')
      *out = std::stoull(s.substr(1), &used, 16), used += 1;
    else
      *out = std::stoull(s, &used, 10);
  } catch (...) {
    return false;
  }
  return used == s.size();
}

std::string DescriptionPath(const std::string& module) {
  return std::string(RQ_DESCRIPTION_DIR) + "/" + module + ".r";
}

class ResourceDescription : public ::testing::TestWithParam<std::string> {};

TEST_P(ResourceDescription, SaysWhatTheModuleAnswers) {
  const std::string module = GetParam();
  const Description d = Parse(DescriptionPath(module));
  ASSERT_FALSE(d.props.empty()) << "no description at " << DescriptionPath(module);
  EXPECT_EQ(d.resource, "'PiPL'(16000)");
  EXPECT_EQ(d.One("Kind"), "AEEffect");

  Host host(PluginPath(module));
  host.Setup();

  EXPECT_EQ(d.One("AE_Effect_Match_Name"), host.match_name());
  unsigned long long version = 0, flags = 0, flags2 = 0;
  ASSERT_TRUE(ParseNumber(d.One("AE_Effect_Version"), &version)) << d.One("AE_Effect_Version");
  ASSERT_TRUE(ParseNumber(d.One("AE_Effect_Global_OutFlags"), &flags));
  ASSERT_TRUE(ParseNumber(d.One("AE_Effect_Global_OutFlags_2"), &flags2));
  EXPECT_EQ(version, host.version());
  EXPECT_EQ(version, 0x00180001u);
  EXPECT_EQ(flags, static_cast<A_u_long>(host.out_flags()));
  EXPECT_EQ(flags2, static_cast<A_u_long>(host.out_flags2()));

  // Both architectures of the universal bundle name one entry point, and the
  // module exports a function by that name which answers GLOBAL_SETUP as the
  // module did through the host.
  const std::string entry = d.One("CodeMacARM64");
  EXPECT_EQ(entry, "EntryPointFunc");
  EXPECT_EQ(d.One("CodeMacIntel64"), entry);
  void* lib = dlopen(PluginPath(module).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto fn = reinterpret_cast<PF_EntryPointFunc>(dlsym(lib, entry.c_str()));
  ASSERT_NE(fn, nullptr) << module << " exports no " << entry;
  PF_InData in{};
  PF_OutData out{};
  EXPECT_EQ(fn(PF_Cmd_GLOBAL_SETUP, &in, &out, nullptr, nullptr, nullptr), PF_Err_NONE);
  EXPECT_EQ(out.my_version, host.version());
  EXPECT_EQ(out.out_flags, host.out_flags());
  EXPECT_EQ(out.out_flags2, host.out_flags2());
  dlclose(lib);
}

INSTANTIATE_TEST_SUITE_P(Effects, ResourceDescription, ::testing::ValuesIn(kModules),
                         [](const auto& info) { return info.param; });

// One category for the whole set, and a distinct, readable display name per
// effect that fits the host's name field.
TEST(ResourceDescriptions, OneCategoryDistinctNames) {
  std::set<std::string> categories, names;
  for (const std::string& module : kModules) {
    const Description d = Parse(DescriptionPath(module));
    EXPECT_EQ(d.Count("Name"), 1u) << module;
    EXPECT_EQ(d.Count("Category"), 1u) << module;
    const std::string& name = d.One("Name");
    EXPECT_TRUE(std::regex_match(name, std::regex("RQ( [A-Z][a-z]+)+"))) << module << ": " << name;
    EXPECT_LE(name.size(), static_cast<size_t>(PF_MAX_EFFECT_NAME_LEN));
    names.insert(name);
    categories.insert(d.One("Category"));
  }
  EXPECT_EQ(names.size(), kModules.size());
  EXPECT_EQ(categories, std::set<std::string>{"RQ Effects"});
  EXPECT_TRUE(names.count("RQ Banding Reducer") && names.count("RQ Pseudo Shading"));
}

// The reader itself: a property given twice, or a number that is not one, is
// not taken.
TEST(ResourceDescriptions, ReaderRefusesWhatIsNotOneNumber) {
  unsigned long long v = 0;
  EXPECT_TRUE(ParseNumber("1572865", &v) && v == 0x00180001u);
  EXPECT_TRUE(ParseNumber("0x02000640", &v) && v == 0x02000640u);
  EXPECT_TRUE(ParseNumber("$1449", &v) && v == 0x1449u);
  EXPECT_FALSE(ParseNumber("0x1449 | 1", &v));
  EXPECT_FALSE(ParseNumber("", &v));
  Description d;
  d.props["AE_Effect_Version"] = {"1", "2"};
  EXPECT_EQ(d.One("AE_Effect_Version"), "");
}

}  // namespace
