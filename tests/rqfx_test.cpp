// The rqfx command, run as a program on small files in a temporary folder, and its
// image I/O conversions tested directly.
#include <OpenImageIO/imageio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "effects.h"
#include "image_io.h"
#include "rqfx_cli.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rqhost::Depth;
using rqhost::World;
using rqtest::FileImage;
using rqtest::ReadFile;
using rqtest::Result;
using rqtest::RqfxTest;
using rqtest::Slurp;
using rqtest::WriteFile;

// ---------------------------------------------------------------------------
// list and info

TEST_F(RqfxTest, ListFindsBlurBesideTheExecutable) {
  const auto runs = RunAll({{"list", "--json"}, {"list"}});
  const Result& r = runs[0];
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json list = json::parse(r.out);
  bool found = false;
  for (const json& e : list)
    if (e["short_name"] == "blur") {
      found = true;
      EXPECT_EQ(e["match_name"], "RQ_Blur_01_");
      EXPECT_EQ(fs::path(e["path"].get<std::string>()).filename(), "RQ_Blur.so");
      EXPECT_EQ(fs::canonical(fs::path(e["path"].get<std::string>()).parent_path()),
                fs::canonical(RQ_PLUGIN_DIR));
    }
  EXPECT_TRUE(found) << r.out;
  ASSERT_EQ(runs[1].code, 0);
  EXPECT_NE(runs[1].out.find("RQ_Blur_01_"), std::string::npos);
}

TEST_F(RqfxTest, PluginFolderFromOptionThenEnvironment) {
  const std::string empty = (root_ / "empty").string();
  fs::create_directory(empty);
  const auto runs = RunAll(
      {
          // The option wins over the environment; an empty folder lists nothing
          // and says so.
          {"--plugins", empty, "list", "--json"},
          // A colon-separated environment path, the first folder missing.
          {"list", "--json"},
      },
      {"RQFX_PLUGIN_PATH=" + std::string(RQ_PLUGIN_DIR),
       "RQFX_PLUGIN_PATH=" + empty + "/missing:" + RQ_PLUGIN_DIR});
  EXPECT_EQ(runs[0].code, 1) << runs[0].err;
  EXPECT_TRUE(json::parse(runs[0].out).empty());
  EXPECT_NE(runs[0].err.find("warning: no effect modules in " + empty), std::string::npos)
      << runs[0].err;
  ASSERT_EQ(runs[1].code, 0) << runs[1].err;
  EXPECT_NE(runs[1].out.find("RQ_Blur_01_"), std::string::npos);
}

TEST_F(RqfxTest, InfoJsonOfBlur) {
  // The effect named by short name (any case) and by match name; a module path is
  // used in the BadInputs table.
  const auto runs = RunAll({{"info", "BLUR", "--json"}, {"info", "RQ_Blur_01_"}});
  {
    const Result& r = runs[0];
    ASSERT_EQ(r.code, 0) << r.err;
    const json info = json::parse(r.out);
    EXPECT_EQ(info["match_name"], "RQ_Blur_01_");
    EXPECT_EQ(info["about"].get<std::string>().rfind("RQ_Blur_01_\r\n", 0), 0u);
    EXPECT_EQ(info["version"], 0x00180001);
    EXPECT_EQ(info["out_flags"], 0x02000640);
    EXPECT_EQ(info["out_flags2"], 0x1449);
    EXPECT_EQ(info["num_params"], 3);
    ASSERT_EQ(info["params"].size(), 2u);
    const json& size = info["params"][0];
    EXPECT_EQ(size["index"], 1);
    EXPECT_EQ(size["type"], "float_slider");
    EXPECT_EQ(size["name"], "ブラーサイズ");
    EXPECT_EQ(size["name_bytes"], "83758389815B835483438359");
    EXPECT_EQ(size["default"], 0.0);
    EXPECT_EQ(size["valid_min"], 0.0);
    EXPECT_EQ(size["valid_max"], 255.0);
    EXPECT_EQ(size["slider_max"], 255.0);
    EXPECT_EQ(size["precision"], 1);
    EXPECT_TRUE(size["flags"].is_number());
    const json& quality = info["params"][1];
    EXPECT_EQ(quality["type"], "popup");
    EXPECT_EQ(quality["name"], "ブラー品質");
    EXPECT_EQ(quality["default"], 2);
    EXPECT_EQ(quality["choices"], json::array({"低品質", "高品質"}));
  }
  const Result& text = runs[1];
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("ブラーサイズ"), std::string::npos);
  EXPECT_NE(text.out.find("0x00180001"), std::string::npos);
}

TEST_F(RqfxTest, HelpHasExamples) {
  for (const Result& r : RunAll({{"--help"}, {"render", "--help"}})) {
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rqfx render blur"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// render

TEST_F(RqfxTest, RenderWritesTheRenderDepth) {
  WriteFile(P("in8.png"), 24, 16, 4, OIIO::TypeDesc::UINT8, 1);
  WriteFile(P("in16.png"), 24, 16, 4, OIIO::TypeDesc::UINT16, 2);
  WriteFile(P("inf.exr"), 24, 16, 4, OIIO::TypeDesc::HALF, 3);
  struct Case {
    const char* input;
    const char* depth;  // "" : from the input
    const char* path;
    const char* output;
    OIIO::TypeDesc::BASETYPE expect;
  };
  const Case cases[] = {
      {"in8.png", "8", "smart", "s8.png", OIIO::TypeDesc::UINT8},
      {"in8.png", "8", "plain", "p8.png", OIIO::TypeDesc::UINT8},
      {"in8.png", "16", "smart", "s16.png", OIIO::TypeDesc::UINT16},
      {"in8.png", "16", "plain", "p16.png", OIIO::TypeDesc::UINT16},
      {"in8.png", "32", "smart", "s32.exr", OIIO::TypeDesc::FLOAT},
      {"in16.png", "", "smart", "d16.tif", OIIO::TypeDesc::UINT16},
      {"inf.exr", "", "smart", "df.exr", OIIO::TypeDesc::FLOAT},
      {"inf.exr", "8", "plain", "f8.png", OIIO::TypeDesc::UINT8},
  };
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) {
    commands.push_back({"render", "blur", P(c.input), "-o", P(c.output), "--path", c.path, "--set",
                        "ブラーサイズ=3"});
    if (*c.depth) commands.back().insert(commands.back().end(), {"--depth", c.depth});
  }
  const auto runs = RunAll(commands);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Result& r = runs[k];
    ASSERT_EQ(r.code, 0) << c.output << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "") << "nothing is printed on success";
    FileImage img = ReadFile(P(c.output));
    EXPECT_EQ(img.spec.format.basetype, c.expect) << c.output;
    EXPECT_EQ(img.spec.width, 24);
    EXPECT_EQ(img.spec.height, 16);
    EXPECT_EQ(img.spec.nchannels, 4);
  }
  // Plain and smart paths agree at 8 and 16 bits.
  EXPECT_EQ(ReadFile(P("s8.png")).pixels, ReadFile(P("p8.png")).pixels);
  EXPECT_EQ(ReadFile(P("s16.png")).pixels, ReadFile(P("p16.png")).pixels);
  // The blur did something.
  EXPECT_NE(ReadFile(P("s8.png")).pixels, ReadFile(P("in8.png")).pixels);
}

// Zero blur through every format: straight colour comes back unchanged, whatever
// the alpha (no premultiplication on the way in or out), and 16-bit values come
// back as their nearest world value.
TEST_F(RqfxTest, ZeroBlurCopiesEveryFormat) {
  struct Case {
    const char* input;
    const char* output;
    OIIO::TypeDesc type;
  };
  const Case cases[] = {
      {"a.png", "a_out.png", OIIO::TypeDesc::UINT8}, {"b.png", "b_out.png", OIIO::TypeDesc::UINT16},
      {"c.tga", "c_out.tga", OIIO::TypeDesc::UINT8}, {"d.tif", "d_out.tif", OIIO::TypeDesc::UINT16},
      {"e.tif", "e_out.tif", OIIO::TypeDesc::FLOAT}, {"f.exr", "f_out.exr", OIIO::TypeDesc::HALF},
  };
  uint32_t seed = 10;
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) {
    WriteFile(P(c.input), 13, 7, 4, c.type, ++seed);
    commands.push_back({"render", "blur", P(c.input), "-o", P(c.output), "--set", "1=0"});
  }
  const auto runs = RunAll(commands);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    ASSERT_EQ(runs[k].code, 0) << c.input << ": " << runs[k].err;
    FileImage in = ReadFile(P(c.input)), out = ReadFile(P(c.output));
    ASSERT_EQ(in.pixels.size(), out.pixels.size()) << c.input;
    for (size_t i = 0; i < in.pixels.size(); ++i) {
      if (c.type == OIIO::TypeDesc::UINT16) {
        const uint16_t v = uint16_t(std::lround(in.pixels[i] * 65535.0f));
        ASSERT_EQ(std::lround(out.pixels[i] * 65535.0f),
                  rqfx::File16FromWorld16(rqfx::World16FromFile16(v)))
            << c.input << " sample " << i;
      } else {
        ASSERT_EQ(out.pixels[i], in.pixels[i]) << c.input << " sample " << i;
      }
    }
  }
}

TEST_F(RqfxTest, ImageWithoutAlphaGetsFullAlpha) {
  WriteFile(P("rgb.png"), 5, 4, 3, OIIO::TypeDesc::UINT8, 7);
  WriteFile(P("grey.png"), 5, 4, 1, OIIO::TypeDesc::UINT8, 8);
  const auto runs = RunAll({{"render", "blur", P("rgb.png"), "-o", P("rgb.tif")},
                            {"render", "blur", P("grey.png"), "-o", P("grey.tif")}});
  for (const char* name : {"rgb", "grey"}) {
    ASSERT_EQ(runs[name[0] == 'g'].code, 0) << runs[name[0] == 'g'].err;
    FileImage in = ReadFile(P(name + std::string(".png"))),
              out = ReadFile(P(name + std::string(".tif")));
    const int nch = in.spec.nchannels;
    ASSERT_EQ(out.spec.nchannels, 4);
    for (size_t p = 0; p < 20; ++p) {
      EXPECT_EQ(out.pixels[p * 4 + 3], 1.0f);
      for (int c = 0; c < 3; ++c) {
        const float expect =
            nch == 3 ? in.pixels[p * 3 + c] : in.pixels[p];  // grey fills all three
        EXPECT_EQ(out.pixels[p * 4 + c], expect);
      }
    }
  }
}

TEST_F(RqfxTest, SettingsByNameIndexAndChoice) {
  WriteFile(P("in.png"), 16, 16, 4, OIIO::TypeDesc::UINT8, 5);
  // Size 2 at low quality, by index and by name and choice text: the same file.
  for (const Result& r :
       RunAll({{"render", "blur", P("in.png"), "-o", P("a.png"), "--set", "1=2", "--set", "2=1"},
               {"render", "blur", P("in.png"), "-o", P("b.png"), "--set", "ブラーサイズ=2", "--set",
                "ブラー品質=低品質"}}))
    ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(P("a.png")).pixels, ReadFile(P("b.png")).pixels);
  EXPECT_NE(ReadFile(P("a.png")).pixels, ReadFile(P("in.png")).pixels);
}

// Every bad input: non-zero exit, one line on stderr that says what is wrong, and no
// file left behind in the output's folder.
TEST_F(RqfxTest, BadInputs) {
  WriteFile(P("in.png"), 8, 8, 4, OIIO::TypeDesc::UINT8, 9);
  WriteFile(P("noise.png"), 64, 64, 4, OIIO::TypeDesc::UINT16, 10);
  {
    std::ofstream(P("garbage.png")) << "this is not an image\n";
    const std::string whole = Slurp(P("noise.png"));
    std::ofstream(P("truncated.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  fs::create_directory(P("dir.png"));
  std::ofstream(P("fake.so")) << "not a module\n";
  struct Case {
    std::vector<std::string> args;
    const char* says;
    int code = 0;  // 0: any failure
  };
  const std::string in = P("in.png"), out = P("out.png");
  const Case cases[] = {
      {{"render", "nosuch", in, "-o", out}, "unknown effect 'nosuch'"},
      {{"render", P("fake.so"), in, "-o", out}, "cannot load effect module"},
      // A plug-in error: its code and the host's return message.
      {{"render", RQFX_FAILING_EFFECT, in, "-o", out},
       "RQ_Failing_01_ failed with error 516 (PF_Err_BAD_CALLBACK_PARAM): Couldn't load suite.",
       3},
      {{"render", "blur", in, "-o", out, "--set", "foo=1"}, "unknown parameter 'foo'"},
      {{"render", "blur", in, "-o", out, "--set", "9=1"}, "out of range 1..2"},
      {{"render", "blur", in, "-o", out, "--set", "1"}, "KEY=VALUE"},
      {{"render", "blur", in, "-o", out, "--set", "1=abc"}, "expects a number"},
      {{"render", "blur", in, "-o", out, "--set", "2=medium"}, "1 低品質, 2 高品質"},
      {{"render", "blur", in, "-o", out, "--set", "ブラーサイズ=255.5"}, "out of range 0..255"},
      {{"render", "blur", P("missing.png"), "-o", out}, "does not exist"},
      {{"render", "blur", P("dir.png"), "-o", out}, "is a directory"},
      {{"render", "blur", P("garbage.png"), "-o", out}, "cannot read input"},
      {{"render", "blur", P("truncated.png"), "-o", out}, "cannot read input"},
      {{"render", "blur", in, "-o", out, "--path", "plain", "--depth", "32"}, "plain"},
      {{"render", "blur", in, "-o", out, "--depth", "32"}, "PNG holds 8 or 16 bits"},
      {{"render", "blur", in, "-o", P("out.tga"), "--depth", "16"}, "TGA holds 8 bits only"},
      {{"render", "blur", in, "-o", P("out.jpg")}, "unknown output format"},
      {{"render", "blur", in, "-o", P("no/such/dir/out.png")}, "cannot write"},
      {{"render", "blur", in, "-o", out, "--depth", "12"}, "--depth"},
      {{"render", "blur", in}, "--output"},
  };
  const std::vector<std::string> before = WorkFiles();
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) commands.push_back(c.args);
  const auto runs = RunAll(commands);
  EXPECT_EQ(WorkFiles(), before) << "a file was left behind";
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Result& r = runs[k];
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_NE(r.code, 0) << shown;
    if (c.code) {
      EXPECT_EQ(r.code, c.code) << shown;
    }
    EXPECT_LT(r.code, 128) << shown << ": crashed";
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << "\nstderr: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\nstderr: " << r.err;
    EXPECT_EQ(r.err.rfind("rqfx: ", 0), 0u) << r.err;
  }
}

// Where a name repeats (one per group), the name alone is refused and Group/Name
// or the index picks one.
TEST_F(RqfxTest, AmbiguousNameNeedsItsGroup) {
  if (!fs::exists(rqtest::PluginPath("RQ_Gradation"))) GTEST_SKIP() << "RQ_Gradation not built";
  auto host = rqtest::LoadEffect("RQ_Gradation");
  // The first name that occurs twice, with its group.
  std::string name, group;
  int first = 0;
  for (size_t i = 1; i < host->params().size() && name.empty(); ++i)
    for (size_t j = i + 1; j < host->params().size(); ++j) {
      const auto& a = host->params()[i];
      const auto& b = host->params()[j];
      if (a.def.param_type != PF_Param_GROUP_END && !a.group.empty() &&
          std::string(a.def.name) == std::string(b.def.name)) {
        name = rqhost::ShiftJisToUtf8(a.def.name);
        group = rqhost::ShiftJisToUtf8(a.group);
        first = int(i);
        break;
      }
    }
  ASSERT_FALSE(name.empty());
  WriteFile(P("in.png"), 4, 4, 4, OIIO::TypeDesc::UINT8, 11);
  Result r = Run({"render", "gradation", P("in.png"), "-o", P("out.png"), "--set", name + "=1"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("ambiguous"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(group + "/" + name), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(P("out.png")));
  EXPECT_EQ(rqfx::FindParam(*host, group + "/" + name), first);
  EXPECT_EQ(rqfx::FindParam(*host, std::to_string(first)), first);
}

// ---------------------------------------------------------------------------
// Settings and conversions in-process

// Float bounds are compared in single precision: a minimum stored as 0.1f accepts
// "0.1" as typed, and the message gives the range as it is shown.
TEST(RqfxSettings, FloatRangeInSinglePrecision) {
  auto host = rqtest::LoadEffect("RQ_Blur");
  auto& fs_d = host->params()[1].def.u.fs_d;
  fs_d.valid_min = 0.1f;
  fs_d.valid_max = 50.0f;
  EXPECT_NO_THROW(rqfx::ApplySetting(*host, "1=0.1"));
  EXPECT_EQ(host->params()[1].value.u.fs_d.value, 0.1);
  EXPECT_NO_THROW(rqfx::ApplySetting(*host, "1=50"));
  try {
    rqfx::ApplySetting(*host, "1=0.09");
    ADD_FAILURE() << "0.09 accepted";
  } catch (const rqfx::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("out of range 0.1..50"), std::string::npos) << e.what();
  }
  EXPECT_THROW(rqfx::ApplySetting(*host, "1=1e300"), rqfx::UsageError);
  EXPECT_THROW(rqfx::ApplySetting(*host, "1=nan"), rqfx::UsageError);
}

// Each kind of value on the parameter types Blur does not have: whole-number
// sliders, checkboxes and colours.
TEST(RqfxSettings, ValueKinds) {
  if (!fs::exists(rqtest::PluginPath("RQ_Scroll")) ||
      !fs::exists(rqtest::PluginPath("RQ_CustomMask")))
    GTEST_SKIP() << "RQ_Scroll or RQ_CustomMask not built";
  auto scroll = rqtest::LoadEffect("RQ_Scroll");    // 1, 2 sliders; 3 checkbox
  auto mask = rqtest::LoadEffect("RQ_CustomMask");  // 1 colour
  ASSERT_EQ(scroll->params()[1].def.param_type, PF_Param_SLIDER);
  ASSERT_EQ(scroll->params()[3].def.param_type, PF_Param_CHECKBOX);
  ASSERT_EQ(mask->params()[1].def.param_type, PF_Param_COLOR);
  const A_long hi = scroll->params()[1].def.u.sd.valid_max;
  struct Case {
    rqhost::Host* host;
    std::string setting;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {scroll.get(), "1=-5", nullptr},
      {scroll.get(), "1=2.5", "expects a whole number"},
      {scroll.get(), "1=" + std::to_string(hi + 1LL), "out of range"},
      {scroll.get(), "1=x", "expects a number"},
      {scroll.get(), "3=ON", nullptr},
      {scroll.get(), "3=maybe", "on/off"},
      {mask.get(), "1=#102030", nullptr},
      {mask.get(), "1=#12345", "#RRGGBB"},
      {mask.get(), "1=1,2,256", "#RRGGBB"},
      {mask.get(), "1=1,2", "#RRGGBB"},
  };
  for (const Case& c : cases) {
    try {
      rqfx::ApplySetting(*c.host, c.setting);
      EXPECT_EQ(c.error, nullptr) << c.setting << " accepted";
    } catch (const rqfx::UsageError& e) {
      ASSERT_NE(c.error, nullptr) << c.setting << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(scroll->params()[1].value.u.sd.value, -5);
  EXPECT_EQ(scroll->params()[3].value.u.bd.value, 1);
  rqfx::ApplySetting(*scroll, "3=false");
  EXPECT_EQ(scroll->params()[3].value.u.bd.value, 0);
  auto color = [&] {
    const PF_Pixel p = mask->params()[1].value.u.cd.value;
    return std::vector<int>{p.red, p.green, p.blue, p.alpha};
  };
  EXPECT_EQ(color(), (std::vector<int>{0x10, 0x20, 0x30, 255}));
  rqfx::ApplySetting(*mask, "1=#A0B0C040");
  EXPECT_EQ(color(), (std::vector<int>{0xA0, 0xB0, 0xC0, 0x40}));
  rqfx::ApplySetting(*mask, "1=1,2,3,4");
  EXPECT_EQ(color(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(RqfxImageIo, SixteenBitRoundTripOfEveryWorldValue) {
  for (uint32_t v = 0; v <= 32768; ++v) {
    const uint16_t file = rqfx::File16FromWorld16(uint16_t(v));
    ASSERT_EQ(rqfx::World16FromFile16(file), v);
    ASSERT_LE(std::fabs(file - v * 65535.0 / 32768.0), 0.5) << v;
  }
  for (uint32_t f = 0; f <= 65535; ++f)
    ASSERT_LE(std::fabs(rqfx::World16FromFile16(uint16_t(f)) - f * 32768.0 / 65535.0), 0.5) << f;
  EXPECT_EQ(rqfx::File16FromWorld16(32768), 65535);
  EXPECT_EQ(rqfx::World16FromFile16(65535), 32768);
  EXPECT_EQ(rqfx::World16FromFile16(0), 0);
}

TEST(RqfxImageIo, DepthConversionsRoundTrip) {
  for (int v = 0; v <= 255; ++v) {
    ASSERT_EQ(rqfx::World8From16(rqfx::World16From8(uint8_t(v))), v);
    ASSERT_EQ(rqfx::World8FromFloat(rqfx::FloatFrom8(uint8_t(v))), v);
  }
  // 8 -> 16 is CONV16, the widening the effects give 8-bit colours.
  EXPECT_EQ(rqfx::World16From8(254), 32640);
  EXPECT_EQ(rqfx::World16From8(128), 16448);
  for (uint32_t v = 0; v <= 32768; ++v)
    ASSERT_EQ(rqfx::World16FromFloat(rqfx::FloatFrom16(uint16_t(v))), v);
  EXPECT_EQ(rqfx::World8FromFloat(-0.5f), 0);
  EXPECT_EQ(rqfx::World8FromFloat(2.0f), 255);
  EXPECT_EQ(rqfx::World16FromFloat(std::nanf("")), 0);
}

// Every 16-bit world value through a real PNG and TIFF and back.
TEST(RqfxImageIo, SixteenBitWorldThroughFiles) {
  World w(Depth::k16, 182, 182);  // 33124 pixels >= 32769 values
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      const uint16_t v = uint16_t((y * w.width() + x) % 32769);
      w.at<PF_Pixel16>(x, y) =
          PF_Pixel16{uint16_t(32768 - v), v, uint16_t((v * 7u) % 32769u), uint16_t(v / 2)};
    }
  char tmpl[] = "/tmp/rqfx_io.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (const char* name : {"w.png", "w.tif"}) {
    const std::string path = (dir / name).string();
    rqfx::WriteImage(path, w);
    rqfx::ImageInfo info;
    World back = rqfx::ReadImage(path, std::nullopt, &info);
    EXPECT_EQ(info.file_depth, Depth::k16);
    EXPECT_TRUE(back.SamePixels(w)) << name;
    World as8 = rqfx::ReadImage(path, Depth::k8);
    EXPECT_EQ(as8.depth(), Depth::k8);
    EXPECT_EQ(as8.at<PF_Pixel>(1, 0).red, rqfx::World8From16(1));
  }
  fs::remove_all(dir);
}

}  // namespace
