// The rqfx command, run as a program on small files in a temporary folder, and its
// image I/O conversions tested directly.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "atomic_output.h"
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
using rqtest::Limits;
using rqtest::ReadFile;
using rqtest::Result;
using rqtest::RqfxTest;
using rqtest::Slurp;
using rqtest::WriteFile;
using rqtest::WriteValues;

// file can claim a strip it does not hold.
void WriteRawTiff(const std::string& path, int samples, uint32_t strip_byte_count,
                  uint32_t data_bytes) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8));
  };
  auto u32 = [&](std::vector<uint8_t>& v, uint32_t x) { u16(v, x), u16(v, x >> 16); };
  struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
  };
  const uint16_t kShort = 3, kLong = 4;
  const std::vector<Entry> entries = {
      {256, kShort, {64}},                                   // width
      {257, kShort, {48}},                                   // height
      {258, kShort, std::vector<uint32_t>(samples, 8)},      // bits per sample
      {259, kShort, {1}},                                    // no compression
      {262, kShort, {2}},                                    // RGB
      {273, kLong, {0}},                                     // strip offset, set below
      {277, kShort, {uint32_t(samples)}},                    // samples per pixel
      {278, kShort, {48}},                                   // rows per strip
      {279, kLong, {strip_byte_count}},                      // strip byte count
      {284, kShort, {1}},                                    // interleaved
      {338, kShort, std::vector<uint32_t>(samples - 3, 2)},  // unassociated alpha
  };
  std::vector<uint8_t> arrays;
  const size_t arrays_at = 8 + 2 + entries.size() * 12 + 4;
  u16(f, uint32_t(entries.size()));
  size_t strip_offset_at = 0;
  for (const Entry& e : entries) {
    u16(f, e.tag), u16(f, e.type), u32(f, uint32_t(e.values.size()));
    std::vector<uint8_t> bytes;
    for (uint32_t v : e.values) e.type == kShort ? u16(bytes, v) : u32(bytes, v);
    if (e.tag == 273) strip_offset_at = f.size();
    if (bytes.size() <= 4) {
      bytes.resize(4);
      f.insert(f.end(), bytes.begin(), bytes.end());
    } else {
      u32(f, uint32_t(arrays_at + arrays.size()));
      arrays.insert(arrays.end(), bytes.begin(), bytes.end());
    }
  }
  u32(f, 0);  // no next directory
  f.insert(f.end(), arrays.begin(), arrays.end());
  const uint32_t data_at = uint32_t(f.size());
  for (int i = 0; i < 4; ++i) f[strip_offset_at + i] = uint8_t(data_at >> (8 * i));
  f.resize(f.size() + data_bytes, 0x80);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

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
      {"inf.exr", "", "smart", "df.exr", OIIO::TypeDesc::HALF},  // the input's type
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

// Zero blur through the formats that hold straight colour: it comes back
// unchanged, whatever the alpha (no premultiplication on the way in or out), TIFF
// says so in its header, and 16-bit values come back as their nearest world value.
TEST_F(RqfxTest, ZeroBlurCopiesEveryStraightFormat) {
  struct Case {
    const char* input;
    const char* output;
    OIIO::TypeDesc type;
  };
  const Case cases[] = {
      {"a.png", "a_out.png", OIIO::TypeDesc::UINT8}, {"b.png", "b_out.png", OIIO::TypeDesc::UINT16},
      {"c.tga", "c_out.tga", OIIO::TypeDesc::UINT8}, {"d.tif", "d_out.tif", OIIO::TypeDesc::UINT16},
      {"e.tif", "e_out.tif", OIIO::TypeDesc::FLOAT},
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
    if (fs::path(c.output).extension() == ".tif") {
      EXPECT_EQ(out.spec.get_int_attribute("tiff:UnassociatedAlpha"), 1) << c.output;
    }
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

// EXR holds colour premultiplied by alpha, as every other tool has it.  A straight
// image written to EXR holds c * a; an EXR made the standard way renders back to
// the straight picture it came from (within one level where alpha shows, colour 0
// where alpha is 0).
TEST_F(RqfxTest, ExrHoldsPremultipliedColour) {
  const int alphas[] = {0, 1, 3, 16, 64, 128, 200, 254, 255};
  const int w = int(std::size(alphas)), h = 5;
  rqtest::Rng rng(21);
  std::vector<int> straight;  // 8-bit RGBA
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      straight.insert(straight.end(),
                      {int(rng.below(256)), int(rng.below(256)), int(rng.below(256)), alphas[x]});
  std::vector<float> as_float, premultiplied;
  for (size_t i = 0; i < straight.size(); i += 4) {
    const float a = straight[i + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) {
      as_float.push_back(straight[i + c] / 255.0f);
      premultiplied.push_back(straight[i + c] / 255.0f * a);
    }
    as_float.push_back(a);
    premultiplied.push_back(a);
  }
  WriteValues(P("straight.png"), w, h, 4, OIIO::TypeDesc::UINT8, as_float);
  // What another tool writes: half floats, premultiplied.
  WriteValues(P("standard.exr"), w, h, 4, OIIO::TypeDesc::HALF, premultiplied);
  const auto runs = RunAll({
      {"render", "blur", P("straight.png"), "-o", P("written.exr"), "--set", "1=0"},
      {"render", "blur", P("standard.exr"), "-o", P("back.png"), "--depth", "8", "--set", "1=0"},
  });
  ASSERT_EQ(runs[0].code, 0) << runs[0].err;
  ASSERT_EQ(runs[1].code, 0) << runs[1].err;

  const FileImage written = ReadFile(P("written.exr"));
  ASSERT_EQ(written.pixels.size(), as_float.size());
  for (size_t i = 0; i < as_float.size(); i += 4)
    for (int c = 0; c < 4; ++c)
      ASSERT_EQ(written.pixels[i + c], c == 3 ? as_float[i + 3] : as_float[i + c] * as_float[i + 3])
          << "pixel " << i / 4 << " channel " << c;

  const FileImage back = ReadFile(P("back.png"));
  ASSERT_EQ(back.pixels.size(), straight.size());
  for (size_t i = 0; i < straight.size(); i += 4) {
    const int alpha = int(std::lround(back.pixels[i + 3] * 255));
    ASSERT_EQ(alpha, straight[i + 3]) << "pixel " << i / 4;
    for (int c = 0; c < 3; ++c) {
      const int v = int(std::lround(back.pixels[i + c] * 255));
      if (alpha == 0) {
        ASSERT_EQ(v, 0) << "pixel " << i / 4 << ": no colour under alpha 0";
      } else {
        ASSERT_LE(std::abs(v - straight[i + c]), 1)
            << "pixel " << i / 4 << " channel " << c << " alpha " << alpha;
      }
    }
  }
}

// Outputs keep what the input was: its channels while the pixels allow (an input
// without alpha has full alpha inside and comes out without it while the effect
// leaves it full; grey stays grey while the colours do), its pixel type where the
// render depth fills it, and its metadata; --format, --compression and --quality
// choose otherwise, and JPEG is 8-bit RGB whatever comes in.
TEST_F(RqfxTest, OutputsKeepWhatTheInputWas) {
  const unsigned timecode[2] = {0x01000005u, 0u};
  const int fps[2] = {24, 1};
  OIIO::ParamValueList meta;
  meta.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
  meta.attribute("FramesPerSecond", OIIO::TypeRational, fps);
  meta.attribute("rq:shot", "sh010");
  // The colour space of an EXR: its primaries and white point (ACES AP1 here).
  const float chromaticities[8] = {0.713f, 0.293f,  0.165f,   0.830f,
                                   0.128f, 0.044f, 0.32168f, 0.33767f};
  meta.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), chromaticities);
  WriteFile(P("rgb8.png"), 9, 7, 3, OIIO::TypeDesc::UINT8, 31);
  WriteFile(P("grey8.png"), 9, 7, 1, OIIO::TypeDesc::UINT8, 32);
  WriteFile(P("greya8.png"), 9, 7, 2, OIIO::TypeDesc::UINT8, 33);
  WriteFile(P("rgba8.png"), 9, 7, 4, OIIO::TypeDesc::UINT8, 34);
  WriteFile(P("rgb16.png"), 9, 7, 3, OIIO::TypeDesc::UINT16, 35);
  WriteFile(P("rgb.jpg"), 9, 7, 3, OIIO::TypeDesc::UINT8, 36);
  WriteFile(P("half.exr"), 9, 7, 4, OIIO::TypeDesc::HALF, 37, meta);
  using B = OIIO::TypeDesc::BASETYPE;
  const std::vector<std::string> copy = {"--set", "1=0"};  // a zero-size blur
  struct Case {
    const char* input;
    const char* output;
    std::vector<std::string> args;  // after "render EFFECT INPUT -o OUTPUT"
    int channels;
    B type;
    const char* same_as = nullptr;      // a file of the same pixels
    const char* compression = nullptr;  // as the output's reader reports it
    bool metadata = false;              // the timecode, frame rate and custom attribute kept
    bool warns = false;                 // of dropped alpha
    const char* effect = "blur";
  };
  const std::vector<std::string> key_all = {"--set", "key0.enabled=on", "--set",
                                            "key0.tolerance=100"};
  const Case cases[] = {
      {"rgb8.png", "a.png", copy, 3, B::UINT8, "rgb8.png"},
      {"rgb8.png", "b.png", key_all, 4, B::UINT8, nullptr, nullptr, false, false, "keying"},
      {"grey8.png", "c.png", copy, 1, B::UINT8, "grey8.png"},
      {"grey8.png", "d.tif", {"--set", "color=#FF0000"}, 3, B::UINT8, nullptr, "zip", false, false,
       "custommask"},
      {"greya8.png", "e.png", copy, 2, B::UINT8, "greya8.png"},
      {"rgba8.png", "f.tga", copy, 4, B::UINT8, "rgba8.png"},
      {"rgb16.png", "g.png", copy, 3, B::UINT16},
      {"rgb16.png", "h.png", {"--set", "1=0", "--depth", "8"}, 3, B::UINT8},
      {"rgb16.png", "i.png", {"--set", "1=0", "--format", "uint8"}, 3, B::UINT8, "h.png"},
      {"rgb16.png", "j.jpg", copy, 3, B::UINT8},
      {"rgba8.png", "k.jpg", copy, 3, B::UINT8, nullptr, nullptr, false, true},
      {"rgb.jpg", "l.jpg", {"--set", "1=0", "--quality", "70"}, 3, B::UINT8},
      {"half.exr", "m.exr", copy, 4, B::HALF, nullptr, "zip", true},
      {"half.exr", "n.exr", {"--set", "1=0", "--format", "float", "--compression", "piz"}, 4,
       B::FLOAT, nullptr, "piz", true},
      {"half.exr", "o.tif", copy, 4, B::FLOAT},
      {"half.exr", "p.tif", {"--set", "1=0", "--format", "half"}, 4, B::HALF},
      {"half.exr", "q.png", {"--set", "1=0", "--format", "uint16"}, 4, B::UINT16},
      {"rgb8.png", "r.exr", copy, 3, B::FLOAT},
      {"rgb8.png", "s.exr", {"--set", "1=0", "--format", "half", "--compression", "dwaa:60"}, 3,
       B::HALF, nullptr, "dwaa"},
      {"rgb8.png", "t.tif", {"--set", "1=0", "--format", "uint16", "--compression", "lzw"}, 3,
       B::UINT16, nullptr, "lzw"},
      {"rgb8.png", "u.png", {"--set", "1=0", "--compression", "zip:9"}, 3, B::UINT8, "rgb8.png"},
  };
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) {
    commands.push_back({"render", c.effect, P(c.input), "-o", P(c.output)});
    commands.back().insert(commands.back().end(), c.args.begin(), c.args.end());
  }
  const auto runs = RunAll(commands);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Result& r = runs[k];
    ASSERT_EQ(r.code, 0) << c.output << ": " << r.err;
    if (c.warns) {
      EXPECT_NE(r.err.find("JPEG holds no alpha"), std::string::npos) << c.output << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.output;
    }
    const FileImage out = ReadFile(P(c.output));
    EXPECT_EQ(out.spec.nchannels, c.channels) << c.output;
    EXPECT_EQ(out.spec.format.basetype, c.type) << c.output;
    EXPECT_EQ(out.spec.alpha_channel, c.channels % 2 == 0 ? c.channels - 1 : -1) << c.output;
    if (c.same_as) {
      EXPECT_EQ(out.pixels, ReadFile(P(c.same_as)).pixels) << c.output << " vs " << c.same_as;
    }
    if (c.compression) {
      EXPECT_EQ(out.spec.get_string_attribute("compression"), c.compression) << c.output;
    }
    if (c.metadata) {
      const OIIO::ParamValue* tc = out.spec.find_attribute("smpte:TimeCode");
      ASSERT_NE(tc, nullptr) << c.output;
      EXPECT_EQ(tc->type(), OIIO::TypeTimeCode);
      EXPECT_EQ(static_cast<const unsigned*>(tc->data())[0], timecode[0]);
      const OIIO::ParamValue* rate = out.spec.find_attribute("FramesPerSecond");
      ASSERT_NE(rate, nullptr) << c.output;
      EXPECT_EQ(static_cast<const int*>(rate->data())[0], 24);
      EXPECT_EQ(out.spec.get_string_attribute("rq:shot"), "sh010") << c.output;
      const OIIO::ParamValue* primaries = out.spec.find_attribute("chromaticities");
      ASSERT_NE(primaries, nullptr) << c.output;
      ASSERT_EQ(primaries->type().size(), sizeof chromaticities);
      EXPECT_EQ(std::memcmp(primaries->data(), chromaticities, sizeof chromaticities), 0);
    }
  }
  // A half EXR copied is the same half values (alpha 0 aside, where colour is lost).
  const FileImage in = ReadFile(P("half.exr")), m = ReadFile(P("m.exr"));
  ASSERT_EQ(in.pixels.size(), m.pixels.size());
  for (size_t i = 0; i < in.pixels.size(); i += 4)
    for (int ch = 0; ch < 4; ++ch)
      if (in.pixels[i + 3] != 0.0f) {
        ASSERT_EQ(m.pixels[i + ch], in.pixels[i + ch]) << i / 4;
      }
  // An EXR with overscan (a data window inside a larger display window) keeps both.
  {
    auto out = OIIO::ImageOutput::create("exr");
    OIIO::ImageSpec spec(6, 4, 4, OIIO::TypeDesc::HALF);
    spec.x = 5, spec.y = 7, spec.full_width = 20, spec.full_height = 16;
    std::vector<float> px(6 * 4 * 4, 1.0f);
    ASSERT_TRUE(out->open(P("overscan.exr"), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
  }
  ASSERT_EQ(Run({"render", "blur", P("overscan.exr"), "-o", P("overscan_out.exr")}).code, 0);
  const FileImage overscan = ReadFile(P("overscan_out.exr"));
  EXPECT_EQ(overscan.spec.x, 5);
  EXPECT_EQ(overscan.spec.y, 7);
  EXPECT_EQ(overscan.spec.full_width, 20);
  EXPECT_EQ(overscan.spec.full_height, 16);
  EXPECT_EQ(overscan.pixels, std::vector<float>(6 * 4 * 4, 1.0f));
  // The JPEG quality is used: a lower quality makes a smaller file of the same image.
  const auto sized =
      RunAll({{"render", "blur", P("rgb.jpg"), "-o", P("q20.jpg"), "--quality", "20"},
              {"render", "blur", P("rgb.jpg"), "-o", P("q95.jpg"), "--quality", "95"}});
  ASSERT_EQ(sized[0].code + sized[1].code, 0) << sized[0].err << sized[1].err;
  EXPECT_LT(fs::file_size(P("q20.jpg")), fs::file_size(P("q95.jpg")));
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
  // TIFFs whose one strip claims 16 bytes (of 12288) and holds them: the image
  // library reads them as "successful" zeros unless asked for its errors.
  WriteRawTiff(P("short_strip.tif"), 4, 16, 16);
  WriteRawTiff(P("1000_samples.tif"), 1000, 16, 16);
  ASSERT_EQ(mkfifo(P("fifo.png").c_str(), 0644), 0);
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
      {{"render", "blur", P("short_strip.tif"), "-o", out}, "cannot read input"},
      {{"render", "blur", P("1000_samples.tif"), "-o", out}, "cannot read input"},
      // Not regular files: a FIFO would block the open, /dev/zero never ends.
      {{"render", "blur", P("fifo.png"), "-o", out}, "is a FIFO, not a regular file"},
      {{"render", "blur", "/dev/zero", "-o", out}, "is a character device, not a regular file"},
      {{"render", "blur", in, "-o", P("dir.png")}, "exists and is not a regular file"},
      {{"render", "blur", in, "-o", out, "--path", "plain", "--depth", "32"}, "plain"},
      {{"render", "blur", in, "-o", out, "--depth", "32"}, "PNG holds 8 or 16 bits"},
      {{"render", "blur", in, "-o", P("out.tga"), "--depth", "16"}, "TGA holds 8 bits only"},
      {{"render", "blur", in, "-o", P("out.bmp")}, "unknown output format"},
      {{"render", "blur", in, "-o", out, "--format", "half"}, "PNG holds uint8 or uint16"},
      {{"render", "blur", in, "-o", P("out.exr"), "--format", "uint8"}, "EXR holds half or float"},
      {{"render", "blur", in, "-o", out, "--format", "int"}, "--format"},
      {{"render", "blur", in, "-o", out, "--compression", "lzma"}, "PNG takes zip[:0..9] or none"},
      {{"render", "blur", in, "-o", out, "--compression", "zip:12"}, "a whole number 0..9"},
      {{"render", "blur", in, "-o", P("out.exr"), "--compression", "piz:3"}, "piz takes no level"},
      {{"render", "blur", in, "-o", P("out.exr"), "--compression", "dwaa:x"}, "level of dwaa"},
      {{"render", "blur", in, "-o", P("out.tga"), "--compression", "zip"}, "TGA takes none or rle"},
      {{"render", "blur", in, "-o", P("out.jpg"), "--compression", "zip"}, "JPEG takes --quality"},
      {{"render", "blur", in, "-o", out, "--quality", "50"}, "--quality is for JPEG output"},
      {{"render", "blur", in, "-o", P("out.jpg"), "--quality", "0"}, "--quality"},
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

// ---------------------------------------------------------------------------
// Writing the output: whole or not at all

// A write the file system refuses part-way (here the file size limit, as a full
// disk would) fails with the file system's error in every format, and the old
// file stays as it was with no temporary left beside it.
TEST_F(RqfxTest, FailedWriteKeepsTheOldFile) {
  WriteFile(P("noise.png"), 128, 128, 4, OIIO::TypeDesc::UINT8, 40);
  const char* outputs[] = {"keep.png", "keep.tga", "keep.tif", "keep.exr"};
  const std::string old = "the old picture\n";
  std::vector<std::vector<std::string>> commands;
  std::vector<Limits> limits;
  for (const char* o : outputs) {
    std::ofstream(P(o)) << old;
    commands.push_back({"render", "blur", P("noise.png"), "-o", P(o), "--set", "1=0"});
    limits.push_back(Limits{.file_bytes = 16 << 10});
  }
  const std::vector<std::string> before = WorkFiles();
  const auto runs = RunAll(commands, {}, limits);
  EXPECT_EQ(WorkFiles(), before) << "a temporary was left behind";
  for (size_t k = 0; k < std::size(outputs); ++k) {
    const Result& r = runs[k];
    EXPECT_EQ(r.code, 1) << outputs[k] << ": " << r.err;
    EXPECT_NE(r.err.find("cannot write '" + P(outputs[k]) + "': File too large"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(Slurp(P(outputs[k])) == old) << outputs[k] << " was changed";
  }
}

// The same on a real full disk: a small tmpfs, mounted in a mount namespace of a
// child of its own (so it vanishes with the child), filled completely or to a
// little less than the output needs.
TEST_F(RqfxTest, FullDiskKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  WriteFile(P("noise.png"), 128, 128, 4, OIIO::TypeDesc::UINT8, 41);
  const fs::path disk = root_ / "disk", report = root_ / "report";
  fs::create_directory(disk);
  struct Case {
    const char* output;
    off_t free_bytes;
  };
  const Case cases[] = {{"keep.png", 0},        {"keep.png", 24 << 10}, {"keep.tga", 0},
                        {"keep.tga", 24 << 10}, {"keep.tif", 24 << 10}, {"keep.exr", 24 << 10}};
  const std::string old = "the old picture\n";
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0)
      _exit(2);
    std::ofstream rep(report);
    for (const Case& c : cases) {
      const fs::path out = disk / c.output, filler = disk / "filler";
      std::ofstream(out) << old;
      const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
      const std::vector<char> block(4096, 'x');
      off_t size = 0;
      while (write(fd, block.data(), block.size()) > 0) size += off_t(block.size());
      if (ftruncate(fd, std::max<off_t>(0, size - c.free_bytes)) != 0) _exit(3);
      close(fd);
      const Result r = Wait(Start({"render", "blur", P("noise.png"), "-o", out.string()}));
      int others = 0;
      for (const auto& e : fs::directory_iterator(disk))
        others += e.path() != out && e.path() != filler;
      std::string line = r.err.substr(0, r.err.find('\n'));
      rep << c.output << ' ' << c.free_bytes << ' ' << r.code << ' ' << (Slurp(out) == old) << ' '
          << others << ' ' << line << '\n';
      fs::remove(out), fs::remove(filler);
    }
    rep.close();
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(WEXITSTATUS(st), 0);
  std::istringstream rep(Slurp(report));
  for (const Case& c : cases) {
    std::string output, message;
    long free_bytes = -1;
    int code = -1, kept = 0, others = -1;
    rep >> output >> free_bytes >> code >> kept >> others;
    std::getline(rep, message);
    const std::string what = output + " with " + std::to_string(free_bytes) + " bytes free";
    ASSERT_EQ(output, c.output);
    EXPECT_EQ(code, 1) << what << ":" << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << what << ":" << message;
    EXPECT_TRUE(kept) << what << ": the old file was changed";
    EXPECT_EQ(others, 0) << what << ": a temporary was left behind";
  }
}

// Replacing a file keeps its permissions; a symbolic link (even one whose file
// does not exist yet) is written through and stays a link; the output gets a new
// inode, so another hard link to the old file keeps the old contents; and the
// temporary's name does not grow with the output's, so the longest legal names
// work.
TEST_F(RqfxTest, ReplacingAnOutput) {
  WriteFile(P("in.png"), 8, 8, 4, OIIO::TypeDesc::UINT8, 80);
  const std::string old = "old contents\n";
  fs::create_directory(P("real"));
  std::ofstream(P("private.png")) << old;
  ASSERT_EQ(chmod(P("private.png").c_str(), 0600), 0);
  std::ofstream(P("real/target.png")) << old;
  fs::create_symlink("real/target.png", P("link.png"));
  fs::create_symlink("real/new.png", P("dangling.png"));
  std::ofstream(P("a.png")) << old;
  fs::create_hard_link(P("a.png"), P("b.png"));
  const std::string longest = Repeat('n', 251) + ".png";  // 255 bytes
  const std::string outputs[] = {"private.png", "link.png", "dangling.png",
                                 "a.png",       longest,    Repeat('m', 248) + ".png"};
  std::vector<std::vector<std::string>> commands;
  for (const std::string& o : outputs)
    commands.push_back({"render", "scroll", P("in.png"), "-o", P(o)});
  const auto runs = RunAll(commands);
  for (size_t k = 0; k < std::size(outputs); ++k)
    EXPECT_EQ(runs[k].code, 0) << outputs[k].size() << "-byte name " << outputs[k] << ": "
                               << runs[k].err;
  const std::vector<float> picture = ReadFile(P("in.png")).pixels;
  struct stat st {};
  ASSERT_EQ(stat(P("private.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(P("private.png")).pixels, picture);
  EXPECT_TRUE(fs::is_symlink(P("link.png")));
  EXPECT_EQ(fs::read_symlink(P("link.png")), "real/target.png");
  EXPECT_EQ(ReadFile(P("real/target.png")).pixels, picture);
  EXPECT_TRUE(fs::is_symlink(P("dangling.png")));
  EXPECT_EQ(ReadFile(P("real/new.png")).pixels, picture);
  EXPECT_EQ(ReadFile(P("a.png")).pixels, picture);
  EXPECT_TRUE(Slurp(P("b.png")) == old) << "the other hard link keeps the old file";
  EXPECT_EQ(ReadFile(P(longest)).pixels, picture);
  for (const fs::path& dir : {work_, work_ / "real"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".rqfx-"), std::string::npos) << e.path();
}

// SIGTERM or SIGINT while the output is being written: the process ends by the
// signal, the old output stays and the temporary is removed.
TEST_F(RqfxTest, InterruptDuringTheWriteLeavesNoTemporary) {
  // Noise is slow to compress, so the PNG write takes a good while.
  WriteFile(P("noise.tif"), 2048, 2048, 4, OIIO::TypeDesc::UINT8, 70);
  const std::string old = "old contents\n";
  const int signals[] = {SIGTERM, SIGINT};
  std::vector<fs::path> dirs;
  std::vector<Child> children;
  for (int sig : signals) {
    dirs.push_back(work_ / ("out" + std::to_string(sig)));
    fs::create_directory(dirs.back());
    std::ofstream(dirs.back() / "out.png") << old;
    children.push_back(Start({"render", "scroll", P("noise.tif"), "-o", dirs.back() / "out.png"}));
  }
  auto temporary = [](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".rqfx-") != std::string::npos) return true;
    return false;
  };
  for (size_t k = 0; k < std::size(signals); ++k) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!temporary(dirs[k]) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    kill(children[k].pid, signals[k]);
  }
  for (size_t k = 0; k < std::size(signals); ++k) {
    const Result r = Wait(children[k]);
    EXPECT_EQ(r.signal, signals[k]) << "exit " << r.code << ": " << r.err;
    EXPECT_FALSE(temporary(dirs[k])) << strsignal(signals[k]) << " left a temporary";
    EXPECT_TRUE(Slurp(dirs[k] / "out.png") == old) << "the old output was changed";
  }
}

// ---------------------------------------------------------------------------
// Memory

// Under any address-space limit above what the program needs to start at all,
// rqfx either renders or says it is out of memory: the image libraries' thread
// pools crashed or hung when their threads could not start, and the fast blur
// (Blur, Diffusion) aborted the process when its scratch frame or a thread could
// not be had.  Out of memory in reading is exit 1, in the effect exit 3.
TEST_F(RqfxTest, OutOfMemoryIsAnErrorNeverACrash) {
  if (SanitizedBuild()) GTEST_SKIP() << "sanitizers need more address space than any limit here";
  // Zip-compressed strips and EXR chunks, which their libraries decode with
  // threads of their own unless told not to.
  WriteFile(P("big.tif"), 1024, 1024, 4, OIIO::TypeDesc::UINT8, 50);
  WriteFile(P("big.exr"), 1024, 1024, 4, OIIO::TypeDesc::HALF, 51);
  // The effects' own allocations (work world, blur scratch, threads) must stand out
  // above the address space the program's threads reserve.
  WriteFile(P("large.tif"), 2048, 2048, 4, OIIO::TypeDesc::UINT8, 52);
  // Below some limit the dynamic loader or the libraries' own start-up fail before
  // any code of ours runs: start above the first two limits in a row at which the
  // program starts.
  constexpr rlim_t kMB = 1 << 20;
  std::vector<std::vector<std::string>> commands;
  std::vector<Limits> limits;
  for (rlim_t mb = 256; mb <= 1280; mb += 32) {
    commands.push_back({"--help"});
    limits.push_back(Limits{.address_space = mb * kMB, .timeout_s = 30});
  }
  const auto starts = RunAll(commands, {}, limits);
  rlim_t base = 0;
  for (size_t k = 0; k + 1 < starts.size() && !base; ++k)
    if (starts[k].code == 0 && starts[k + 1].code == 0) base = limits[k + 1].address_space;
  ASSERT_GT(base, 0u) << "rqfx --help never started";

  commands.clear(), limits.clear();
  auto add = [&](const std::vector<std::string>& effect, const char* input, rlim_t mb) {
    // TGA is written as it is, so the runs stay short.
    const std::string output = "o" + std::to_string(commands.size()) + ".tga";
    std::vector<std::string> c = {"render", effect[0], P(input), "-o", P(output), "--depth", "8"};
    c.insert(c.end(), effect.begin() + 1, effect.end());
    commands.push_back(c);
    limits.push_back(Limits{.address_space = base + mb * kMB, .timeout_s = 30});
  };
  for (int step = 0; step < 20; ++step) {
    for (const char* input : {"big.tif", "big.exr"}) add({"scroll"}, input, step * 24 + 16);
    // Effects that allocate frames of their own beside the host's worlds.
    add({"blur", "--set", "size=10"}, "large.tif", step * 4 + 16);
    add({"diffusion"}, "large.tif", step * 4 + 16);
  }
  const auto runs = RunAll(commands, {}, limits);
  int rendered = 0, refused = 0, effect_refused = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const Result& r = runs[k];
    const std::string what = commands[k][1] + " " + commands[k][2] + " under " +
                             std::to_string(limits[k].address_space / kMB) + " MB: exit " +
                             std::to_string(r.code) + (r.timed_out ? " (hung)" : "");
    rendered += r.code == 0;
    refused += r.code == 1;
    effect_refused += r.code == 3;
    ASSERT_TRUE(r.code == 0 || r.code == 1 || r.code == 3) << what << "\n" << r.err;
    if (r.code != 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
      EXPECT_EQ(r.err.rfind("rqfx: ", 0), 0u) << what << "\n" << r.err;
    }
    if (r.code == 3) {
      EXPECT_NE(r.err.find("PF_Err_OUT_OF_MEMORY"), std::string::npos) << what;
    }
  }
  // The sweep crosses the edges.
  EXPECT_GT(rendered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(effect_refused, 0);
}

// rqfx holds the input and output worlds and little more: the pixels go between
// file and world a band of rows at a time, at every depth and in every format
// (before, the file's pixels, conversions and the write buffer were whole frames
// of their own).
TEST_F(RqfxTest, HoldsTheTwoFramesAndLittleMore) {
  if (SanitizedBuild()) GTEST_SKIP() << "sanitizers hold freed memory back";
  struct Case {
    const char* input;
    OIIO::TypeDesc type;
    const char* output;
    size_t pixel_bytes;  // of the render's worlds
  };
  const Case cases[] = {{"a.tif", OIIO::TypeDesc::UINT16, "a_out.tif", 8},
                        {"b.png", OIIO::TypeDesc::UINT8, "b_out.exr", 4},
                        {"c.exr", OIIO::TypeDesc::HALF, "c_out.exr", 16}};
  const int w = 2048, h = 1536;
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) {
    const std::string small = std::string("small_") + c.input;
    WriteFile(P(c.input), w, h, 4, c.type, 90);
    WriteFile(P(small), 16, 16, 4, c.type, 91);
    commands.push_back({"render", "scroll", P(c.input), "-o", P(c.output)});
    commands.push_back({"render", "scroll", P(small), "-o", P(std::string("small_") + c.output)});
  }
  const auto runs = RunAll(commands);  // each child's peak is its own
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Result& big = runs[2 * k];
    const Result& small = runs[2 * k + 1];
    ASSERT_EQ(big.code, 0) << big.err;
    ASSERT_EQ(small.code, 0) << small.err;
    const double frame_mb = double(w) * h * cases[k].pixel_bytes / (1 << 20);
    const double held_mb = double(big.max_rss_kb - small.max_rss_kb) / 1024;
    EXPECT_LT(held_mb, 2 * frame_mb + 16) << cases[k].input << " -> " << cases[k].output << ": "
                                          << held_mb << " MB for frames of " << frame_mb << " MB";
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

// A float straight image through EXR and back: the same visible pixels within
// float rounding; colour under alpha 0 is gone.
TEST(RqfxImageIo, FloatImageThroughExr) {
  World w(Depth::k32, 31, 9);
  rqtest::FillRandom(w, 33);
  for (A_long y = 0; y < w.height(); ++y) w.at<PF_PixelFloat>(0, y).alpha = 0.0f;
  char tmpl[] = "/tmp/rqfx_io.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = (fs::path(tmpl) / "w.exr").string();
  rqfx::WriteImage(path, w);
  const World back = rqfx::ReadImage(path);
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      const PF_PixelFloat& a = w.at<PF_PixelFloat>(x, y);
      const PF_PixelFloat& b = back.at<PF_PixelFloat>(x, y);
      ASSERT_EQ(b.alpha, a.alpha);
      const float in[3] = {a.red, a.green, a.blue}, out[3] = {b.red, b.green, b.blue};
      for (int c = 0; c < 3; ++c) {
        if (a.alpha == 0.0f) {
          ASSERT_EQ(out[c], 0.0f) << x << "," << y;
        } else {
          ASSERT_NEAR(out[c], in[c], 2e-7f) << x << "," << y << " alpha " << a.alpha;
        }
      }
    }
  fs::remove_all(tmpl);
}

// ---------------------------------------------------------------------------
// Atomic outputs and the table of temporaries, in-process

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Commit replaces the target; an output dropped before it leaves nothing; a write
// that fails makes Commit fail and keeps the old file.  The temporary's name is
// short and fixed in length.
TEST(RqfxAtomicOutput, CommitOrNothing) {
  char tmpl[] = "/tmp/rqfx_atomic.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string target = (dir / "out.png").string();
  std::ofstream(target) << "old";
  {
    rqfx::AtomicOutput out(target);
    EXPECT_EQ(out.temp_name().size(), 16u);
    EXPECT_EQ(rqfx::TemporaryFiles::Count(), 1);
    ASSERT_TRUE(out.WriteAt("new!", 4, 0));
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{out.temp_name(), "out.png"}));
  }
  EXPECT_EQ(rqfx::TemporaryFiles::Count(), 0);
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.png"});
  EXPECT_EQ(Slurp(target), "old");
  {
    rqfx::AtomicOutput out(target);
    ASSERT_TRUE(out.WriteAt("new!", 4, 0));
    ASSERT_TRUE(out.WriteAt("N", 1, 0));
    EXPECT_EQ(out.Size(), 4);
    out.Commit();
  }
  EXPECT_EQ(Slurp(target), "New!");
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.png"});
  {
    rqfx::AtomicOutput out(target);
    // A descriptor-level failure stands for any refused write.
    EXPECT_FALSE(out.WriteAt("x", 1, -1));
    EXPECT_FALSE(out.error().empty());
    EXPECT_THROW(out.Commit(), rqfx::ImageError);
  }
  EXPECT_EQ(Slurp(target), "New!");
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.png"});
  EXPECT_THROW(rqfx::AtomicOutput((dir / "missing" / "out.png").string()), rqfx::ImageError);
  EXPECT_THROW(rqfx::AtomicOutput(dir.string()), rqfx::ImageError);  // a folder
  fs::remove_all(dir);
}

// The table holds a fixed number of temporaries, refuses more, and is empty
// again when they are gone.
TEST(RqfxTemporaryFiles, TableFillsAndEmpties) {
  ASSERT_EQ(rqfx::TemporaryFiles::Count(), 0);
  std::vector<int> slots;
  for (int i = 0; i < rqfx::TemporaryFiles::kSlots; ++i) {
    slots.push_back(rqfx::TemporaryFiles::Add(AT_FDCWD, ("t" + std::to_string(i)).c_str()));
    ASSERT_GE(slots.back(), 0);
  }
  EXPECT_EQ(rqfx::TemporaryFiles::Add(AT_FDCWD, "one-too-many"), -1);
  EXPECT_EQ(rqfx::TemporaryFiles::Count(), rqfx::TemporaryFiles::kSlots);
  for (int slot : slots) rqfx::TemporaryFiles::Remove(slot);
  EXPECT_EQ(rqfx::TemporaryFiles::Count(), 0);
  EXPECT_EQ(rqfx::TemporaryFiles::Add(AT_FDCWD, Repeat('n', 40).c_str()), -1) << "name too long";
}

// Frames written side by side on several threads into several folders: SIGTERM
// removes every open temporary and the process still ends by the signal.
TEST(RqfxTemporaryFiles, InterruptRemovesEveryOpenTemporary) {
  char tmpl[] = "/tmp/rqfx_interrupt.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  std::vector<fs::path> dirs;
  for (int d = 0; d < 3; ++d) fs::create_directory(dirs.emplace_back(root / std::to_string(d)));
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    rqfx::InstallInterruptCleanup();
    std::vector<std::unique_ptr<rqfx::AtomicOutput>> outs(12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < 4; ++k) {
          auto& out = outs[t * 4 + k];
          out = std::make_unique<rqfx::AtomicOutput>((dirs[k % 3] / "frame.exr").string());
          out->WriteAt("pixels", 6, 0);
        }
      });
    for (std::thread& t : threads) t.join();
    if (rqfx::TemporaryFiles::Count() != 12) _exit(3);
    raise(SIGTERM);
    _exit(4);  // not reached
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM)
      << (WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st)) : "signal");
  for (const fs::path& d : dirs) EXPECT_TRUE(FilesIn(d).empty()) << d;
  fs::remove_all(root);
}

}  // namespace
