// rqfx's parameter keys, settings, preset and chain files and frame lists, tested
// in-process on the real effect modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "effects.h"
#include "frames.h"
#include "param_keys.h"
#include "settings.h"
#include "text.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rqhost::Host;

// The order matters to the round trip below: hosts are filled, seeded and chained in it, so stage
// k of the chain file is kEffects[k].
const char* const kEffects[] = {"RQ_Smoothing",   "RQ_PseudoShading",  "RQ_Gradation",
                                "RQ_Diffusion",   "RQ_BandingReducer", "RQ_NoiseCut",
                                "RQ_ColorChange", "RQ_ExpandRegion",   "RQ_Keying",
                                "RQ_Scroll",      "RQ_CustomMask",     "RQ_Blur"};

// Gives the message of a thrown std::exception, or an empty string when f returns normally. A call
// that wrongly succeeds therefore fails its test too, because the expected words are not found in
// the empty string.
std::string Error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Keys

// Every parameter of every effect that takes a value or opens a group has an
// ASCII key, unique within the effect, that finds it; rqfx knows each effect.
TEST(RqfxKeys, EveryParameterOfEveryEffect) {
  // One part, or two joined by a dot, each starting with a lower-case letter. regex_match has to
  // cover the whole key, so "shade.range" and "color3" pass while "shiftX" or a key of three parts
  // would not.
  const std::regex ascii("[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)?");
  for (const char* name : kEffects) {
    auto host = rqtest::LoadEffect(name);
    const rqfx::EffectDoc doc = rqfx::DocumentEffect(*host);
    EXPECT_FALSE(doc.description.empty()) << name;
    EXPECT_FALSE(doc.needs.empty()) << name;
    // Fatal on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(doc.params.size(), host->params().size()) << name;
    std::set<std::string> seen;
    // Parameter 0 is the effect's input layer, which takes no setting, so counting starts at 1.
    for (size_t i = 1; i < host->params().size(); ++i) {
      const PF_ParamType type = host->params()[i].def.param_type;
      const std::string& key = doc.params[i].key;
      // Group ends share the empty key. They leave the loop before the uniqueness check, which
      // would otherwise report the second one as a repeat.
      if (type == PF_Param_GROUP_END) {
        EXPECT_EQ(key, "") << name << " " << i;
        continue;
      }
      EXPECT_TRUE(std::regex_match(key, ascii)) << name << " " << i << " '" << key << "'";
      EXPECT_TRUE(seen.insert(key).second) << name << " repeats " << key;
      EXPECT_FALSE(doc.params[i].gloss.empty()) << name << " " << key;
      // A group start has a key and a gloss but holds no value. FindParam refuses it with an
      // error, as "shade" shows in the next test.
      if (type != PF_Param_GROUP_START) {
        EXPECT_EQ(rqfx::FindParam(*host, key), int(i)) << name << " " << key;
      }
    }
  }
}

// Keys point where their meaning says, numbered as the stored names are.
TEST(RqfxKeys, WhereTheyPoint) {
  struct Case {
    const char* effect;
    const char* key;
    int index;
  };
  // Besides exact keys, the rows cover lookup in any letter case (RADIUS, shiftx) and by a name
  // outside ASCII, which the key pattern above would reject.
  const Case cases[] = {
      {"RQ_NoiseCut", "distance", 1},
      {"RQ_NoiseCut", "luminance", 2},
      {"RQ_NoiseCut", "RADIUS", 3},
      {"RQ_Smoothing", "color.weight", 9},
      {"RQ_PseudoShading", "highlight.mode", 19},
      {"RQ_Gradation", "target15.channel", 63},
      {"RQ_Gradation", "channel7.segmentation", 103},
      {"RQ_Diffusion", "ignore15.color", 34},
      {"RQ_Diffusion", "mode", 39},
      {"RQ_ColorChange", "entry3.enabled", 19},
      {"RQ_Keying", "key15.tolerance", 79},
      {"RQ_Scroll", "shift_x", 1},
      {"RQ_Scroll", "shiftX", 1},         // the stored name, as before
      {"RQ_Scroll", "shiftx", 1},         // and in any case
      {"RQ_PseudoShading", "color3", 4},  // the unique last part of a key
      {"RQ_Blur", "size", 1},
      {"RQ_Blur", "ブラー品質", 2},
  };
  for (const Case& c : cases) {
    auto host = rqtest::LoadEffect(c.effect);
    EXPECT_EQ(rqfx::FindParam(*host, c.key), c.index) << c.effect << " " << c.key;
  }
  // A typo gets the nearest keys; a part shared by several keys names them all.
  auto noise = rqtest::LoadEffect("RQ_NoiseCut");
  EXPECT_NE(Error([&] { rqfx::FindParam(*noise, "radus"); }).find("did you mean 'radius'?"),
            std::string::npos);
  auto shading = rqtest::LoadEffect("RQ_PseudoShading");
  // "range" ends two keys, so it cannot stand for either one, unlike "color3" above, which ends a
  // single key.
  const std::string range = Error([&] { rqfx::FindParam(*shading, "range"); });
  EXPECT_NE(range.find("ambiguous"), std::string::npos) << range;
  EXPECT_NE(range.find("shade.range"), std::string::npos) << range;
  EXPECT_NE(range.find("highlight.range"), std::string::npos) << range;
  EXPECT_NE(Error([&] { rqfx::FindParam(*shading, "shade"); }).find("is a group"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Values

TEST(RqfxValues, FloatColoursAndKeys) {
  auto mask = rqtest::LoadEffect("RQ_CustomMask");  // 1 colour, 2 float slider
  // The components are kept as given for float renders and also converted to bytes: 0.2 * 255 =
  // 51, 0.5 * 255 = 127.5, which rounds up to 128, and 1.5 is clamped to 255. No alpha is given,
  // so it becomes 1.
  rqfx::Setting s = rqfx::ParseSetting(*mask, "color=0.2,0.5,1.5");
  EXPECT_TRUE(s.value.has_float_color);
  EXPECT_EQ(s.value.float_color.red, 0.2f);
  EXPECT_EQ(s.value.float_color.blue, 1.5f);  // beyond 1 for the float colour
  EXPECT_EQ(s.value.float_color.alpha, 1.0f);
  // The 8-bit form, clamped and rounded, for 8 and 16-bit renders.
  EXPECT_EQ(s.value.color.red, 51);
  EXPECT_EQ(s.value.color.green, 128);
  EXPECT_EQ(s.value.color.blue, 255);
  // Three whole numbers are the 8-bit form. One fractional component is enough to select the float
  // form, as 0,0.5,0 shows just below.
  EXPECT_FALSE(rqfx::ParseSetting(*mask, "color=1,2,3").value.has_float_color);

  // Of the three commas only the one before @1 separates keys; the other two belong to the colour.
  // Frame 10 is written first on purpose, to show the sorting.
  s = rqfx::ParseSetting(*mask, "color=@10:#FF0000,@1:0,0.5,0");
  ASSERT_EQ(s.keys.size(), 2u);  // colours hold commas; keys come out by frame
  EXPECT_EQ(s.keys[0].frame, 1);
  EXPECT_TRUE(s.keys[0].value.has_float_color);
  EXPECT_EQ(s.keys[1].value.color.red, 255);

  struct Bad {
    const char* setting;
    const char* says;
  };
  // Negative components are refused although values above 1 are allowed. In the last row no @
  // follows the comma, so "2,3" is taken as one value, which a float slider cannot read.
  const Bad bad[] = {
      {"color=-0.1,0,0", "colour"},
      {"color=0.1,0.2", "colour"},
      {"blur=@1:0,@1:3", "two keys at frame 1"},
      {"blur=@x:1", "@FRAME:VALUE"},
      {"blur=@1", "@FRAME:VALUE"},
      {"blur=@1:500", "out of range 0..100"},
      {"blur=@-3:1", "@FRAME:VALUE"},
      {"blur=@1:2,3", "expects a number"},
  };
  for (const Bad& b : bad) {
    const std::string e = Error([&] { rqfx::ParseSetting(*mask, b.setting); });
    EXPECT_NE(e.find(b.says), std::string::npos) << b.setting << ": " << e;
  }
}

// Gives every parameter that takes a value a setting other than its default,
// some of them keys over the shot, drawn from the seed.
void SetEverything(Host& host, uint32_t seed) {
  rqtest::Rng rng(seed);
  for (size_t i = 1; i < host.params().size(); ++i) {
    const PF_ParamDef& d = host.params()[i].def;
    const int index = static_cast<int>(i);
    // Turns any k into the text of a value valid for this parameter. It is called again with k / 5
    // and k / 9 when the parameter gets keys, so that the two keys usually differ.
    auto number = [&](uint32_t k) -> std::string {
      switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER: {
          // The fraction runs from 1/999 to 997/999, so the value stays strictly between the
          // limits. For a range of 0..100, k = 499 gives 500/999 of it, about 50.05.
          const double lo = d.u.fs_d.valid_min, hi = d.u.fs_d.valid_max;
          return rqfx::Number(lo + (hi - lo) * ((k % 997) + 1) / 999.0);
        }
        case PF_Param_SLIDER: {
          // At most the lowest 1001 values of a wide slider are used. The sum is done in long long
          // so that the span of a large range cannot overflow. For a range of 1..4, k = 6 gives 1
          // + 6 % 4 = 3.
          const long long lo = d.u.sd.valid_min, hi = std::min<A_long>(d.u.sd.valid_max, lo + 1000);
          return std::to_string(lo + static_cast<long long>(k % (hi - lo + 1)));
        }
        // Popup choices count from 1, so the remainder is shifted to 1..num_choices.
        case PF_Param_POPUP:
          return std::to_string(1 + k % d.u.pd.num_choices);
        // Ignores k: the opposite of the default is the one value that differs from it.
        case PF_Param_CHECKBOX:
          return d.u.bd.dephault ? "off" : "on";
        // The remaining value type is a colour. Odd k writes the hex form. Even k writes floats,
        // with red from 0.01 up to 2.99 so that values above 1 are covered too; k = 250 gives
        // 2.51,0.25,0.625.
        default: {
          char buf[40];
          if (k % 2)
            std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", k % 256, k / 7 % 256, k / 3 % 256,
                          k / 11 % 256);
          else
            std::snprintf(buf, sizeof buf, "%g,%g,%g", (k % 300) / 100.0 + 0.01, 0.25,
                          (k % 7) / 8.0);
          return buf;
        }
      }
    };
    // Group markers hold no value. They are skipped before the draw, so they use up no random
    // number.
    if (d.param_type == PF_Param_GROUP_START || d.param_type == PF_Param_GROUP_END) continue;
    const uint32_t k = rng.next();
    std::string value = number(k);
    // About a third of the values become two keys, one in frames 0..49 and one in 50..99, so they
    // never share a frame, which would be an error. With k = 120 the keys are at frames 20 and 70,
    // with values made from 24 and 13. A checkbox would get the same text for both keys.
    if (k % 3 == 0 && d.param_type != PF_Param_CHECKBOX)
      value = "@" + std::to_string(k % 50) + ":" + number(k / 5) + ",@" +
              std::to_string(50 + k % 50) + ":" + number(k / 9);
    // The parameter is addressed by its index, so the setting does not depend on its key or name.
    rqfx::ApplySetting(host, std::to_string(index) + "=" + value);
  }
}

// Every setting of a host, as JSON (keys and float colours included).
nlohmann::ordered_json State(const Host& host) { return rqfx::SettingsJson(host); }

// A file rqfx writes reads back to the same settings, for all twelve effects, as a
// preset each and as one chain of all twelve.
TEST(RqfxFiles, PresetAndChainRoundTrip) {
  // mkdtemp writes the folder's unique name over the X's, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/rqfx_files.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::vector<std::string> dirs{RQ_PLUGIN_DIR};
  // hosts owns the effects and chain only points at them. The pointers stay valid while the vector
  // grows, because growth moves the unique_ptrs and not the hosts.
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<const Host*> chain;
  uint32_t seed = 1;
  for (const char* name : kEffects) {
    hosts.push_back(rqfx::LoadHost(rqtest::PluginPath(name)));
    Host& host = *hosts.back();
    SetEverything(host, seed++);
    // Guards the comparisons below: if all values were defaults, a reader that dropped every
    // setting would still pass. One differing parameter is enough here.
    EXPECT_NE(State(host), State(*rqtest::LoadEffect(name))) << name << " has only defaults";
    const std::string path = (dir / (std::string(name) + ".json")).string();
    rqfx::WriteTextFile(path, rqfx::PresetText(host));
    // LoadStage builds a new host from what was read, so the states can agree only if the file
    // carried the settings.
    const rqfx::Stage stage = rqfx::ReadPreset(path, dirs);
    EXPECT_EQ(stage.effect, host.match_name());
    EXPECT_EQ(State(*rqfx::LoadStage(stage)), State(host)) << name;
    chain.push_back(&host);
  }
  const std::string path = (dir / "chain.json").string();
  rqfx::WriteTextFile(path, rqfx::ChainText(chain));
  const std::vector<rqfx::Stage> stages = rqfx::ReadChain(path, dirs);
  // Fatal on a mismatch, since the loop indexes chain by stage number.
  ASSERT_EQ(stages.size(), chain.size());
  for (size_t k = 0; k < stages.size(); ++k)
    EXPECT_EQ(State(*rqfx::LoadStage(stages[k])), State(*chain[k])) << kEffects[k];
  fs::remove_all(dir);
}

// Mistakes in a file get the same one-line errors as --set, naming the file and
// the stage.
TEST(RqfxFiles, BadFiles) {
  char tmpl[] = "/tmp/rqfx_files.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::vector<std::string> dirs{RQ_PLUGIN_DIR};
  // Pastes params between the brackets unchecked, so that a case can hold entries of the wrong
  // type or with fields left out.
  auto preset = [](const std::string& effect, const std::string& params) {
    return R"({"format": "rqfx-preset", "version": 1, "effect": ")" + effect + R"(", "params": [)" +
           params + "]}";
  };
  struct Case {
    std::string text;
    const char* says;
  };
  // Radius, id 3, shows two separate checks: 2.5 lies within 1..4 but is not whole, and 7 is whole
  // but too large. The last text is cut short, so it fails in the JSON parser itself.
  const Case cases[] = {
      {preset("noisecutt", ""), "unknown effect 'noisecutt'; did you mean 'noisecut'?"},
      {preset("noisecut", R"({"id": 9, "value": 1})"), "has no parameter with id 9"},
      {preset("noisecut", R"({"id": 3, "value": 2.5})"), "expects a whole number"},
      {preset("noisecut", R"({"id": 3, "value": 7})"), "out of range 1..4"},
      {preset("noisecut", R"({"id": 1, "value": true})"), "expects a number, got true"},
      {preset("noisecut", R"({"id": 1, "value": "far"})"), "expects a number, got 'far'"},
      {preset("noisecut", R"({"key": "radus", "value": 2})"), "did you mean 'radius'?"},
      {preset("noisecut", R"({"id": 3, "value": {"keys": [{"frame": 1}]}})"), "bad key"},
      {preset("custommask", R"({"id": 1, "value": [1, 2]})"), "expects a colour"},
      {preset("blur", R"({"id": 2, "value": "middling"})"), "1 低品質, 2 高品質"},
      {R"({"format": "rqfx-chain", "version": 1, "stages": []})", "is a chain file"},
      {R"({"format": "rqfx-preset", "version": 7, "effect": "blur"})", "newer rqfx"},
      {R"({"effect": "blur"})", "not an rqfx preset or chain file"},
      {R"({"format": "rqfx-preset", "version": 1, )", "parse error at line 1"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / "p.json").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // ReadPreset opens the file. Each case overwrites the one before.
    std::ofstream(path) << c.text;
    const std::string e = Error([&] { rqfx::ReadPreset(path, dirs); });
    EXPECT_NE(e.find(c.says), std::string::npos) << c.text << "\n" << e;
    EXPECT_NE(e.find(path), std::string::npos) << e;
    // Holds for the JSON parser's error as well, whose text is passed on within the one line.
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
  // In a chain, the stage is named.
  const std::string path = (dir / "c.json").string();
  // The first stage is valid, so the error must come from the second. Stages and parameter entries
  // both count from 1 in the message.
  std::ofstream(path) << R"({"format": "rqfx-chain", "version": 1, "stages": [)"
                      << R"({"effect": "blur"}, {"effect": "noisecut", "params": [)"
                      << R"({"id": 2, "value": 99}]}]})";
  const std::string e = Error([&] { rqfx::ReadChain(path, dirs); });
  EXPECT_NE(e.find(path + ": stage 2 (RQ_NoiseCut_01_): parameter entry 1: value 99"),
            std::string::npos)
      << e;
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Frames

TEST(RqfxFrames, PatternsAndLists) {
  struct Path {
    const char* pattern;
    long frame;
    const char* path;
  };
  // The width is a minimum: frame 12345 keeps all five digits under ####. In a pattern with a
  // frame field %% stands for one percent sign, while a lone % in a name without a field stays as
  // it is.
  const Path paths[] = {
      {"shot.####.png", 7, "shot.0007.png"}, {"shot.####.png", 12345, "shot.12345.png"},
      {"a/b_#.exr", 3, "a/b_3.exr"},         {"shot.%04d.png", 42, "shot.0042.png"},
      {"shot.%d.png", 42, "shot.42.png"},    {"100%%_%03d.tif", 5, "100%_005.tif"},
      {"still.png", 9, "still.png"},         {"50%.png", 1, "50%.png"},
  };
  for (const Path& p : paths) EXPECT_EQ(rqfx::FramePattern(p.pattern).Path(p.frame), p.path);
  EXPECT_FALSE(rqfx::FramePattern("still.png").is_sequence());
  // Refused are two # groups, a width without a leading zero, a frame field in the folder name and
  // a width of 10. The braces in the check are needed: with parentheses the statement would
  // declare a variable named bad instead of constructing a pattern from it.
  for (const char* bad : {"a.##.b.##.png", "a.%4d.png", "s_####/f.png", "a.%010d.png"})
    EXPECT_THROW(rqfx::FramePattern{bad}, rqfx::UsageError) << bad;

  struct List {
    const char* text;
    std::vector<long> frames;
  };
  // A step counts from the start of the range and need not reach its end: 1-9x3 stops at 7, since
  // 10 is past 9. Overlapping parts are sorted and merged, so 11 appears once.
  const List lists[] = {
      {"7", {7}},           {"1-5", {1, 2, 3, 4, 5}},
      {"1-9x3", {1, 4, 7}}, {"10-12, 1,5,11", {1, 5, 10, 11, 12}},
      {"0-0", {0}},
  };
  for (const List& l : lists) EXPECT_EQ(rqfx::ParseFrameList(l.text), l.frames) << l.text;
  // A step needs a range, so 1x2 is refused. The last entry has its ends in order and is refused
  // all the same.
  for (const char* bad : {"", "5-1", "1-10x0", "a", "1,,2", "-3", "1x2", "1-99999999"})
    EXPECT_THROW(rqfx::ParseFrameList(bad), rqfx::UsageError) << bad;
  // The reverse direction: runs of neighbours are joined, even a run of two, and a lone frame
  // stands by itself.
  EXPECT_EQ(rqfx::FrameListText({1, 2, 3, 5, 7, 8}), "1-3, 5, 7-8");
}

// Only the files the pattern would write count as its frames.
TEST(RqfxFrames, FramesOnDisk) {
  char tmpl[] = "/tmp/rqfx_frames.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (const char* name : {"s.0001.png", "s.0003.png", "s.12000.png", "s.12.png", "s.0002.tif",
                           "t.0004.png", "s.00x5.png", "s.0001.png.bak"})
    std::ofstream(dir / name) << "x";
  // Frame 12 would be written as s.0012.png, so s.12.png does not count, while 12000 is wider than
  // the padding and does.
  EXPECT_EQ(rqfx::FramePattern((dir / "s.####.png").string()).FramesOnDisk(),
            (std::vector<long>{1, 3, 12000}));
  // Without padding frame 1 would be s.1.png, so the zero-padded files are left out and s.12.png
  // now counts.
  EXPECT_EQ(rqfx::FramePattern((dir / "s.%d.png").string()).FramesOnDisk(),
            (std::vector<long>{12, 12000}));
  fs::remove_all(dir);
}

}  // namespace
