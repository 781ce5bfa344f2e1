// rqfx on shots, run as a program: sequences, chains, presets on the command line,
// animated parameters, several frames at once, progress, failures and interrupts.
#include <OpenImageIO/imageio.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rqfx_cli.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rqtest::ReadFile;
using rqtest::Result;
using rqtest::Slurp;

// A small cel-style frame: flat colours (one of them (230, 77, 77)), black lines,
// a noisy patch and soft alpha at one side, varied by the seed.  Written straight,
// in the file type asked (8 and 16-bit values scaled from the same 8-bit picture).
void WriteCel(const std::string& path, int w, int h, OIIO::TypeDesc type, uint32_t seed,
              bool opaque = false) {
  rqtest::Rng rng(seed);
  std::vector<float> px(size_t(w) * h * 4);
  const int rx = int(rng.below(uint32_t(w / 3))), ry = int(rng.below(uint32_t(h / 3)));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float c[4] = {242, 217, 179, 255};
      if (x > rx && x < rx + w / 2 && y > ry && y < ry + h / 2) c[0] = 230, c[1] = 77, c[2] = 77;
      if (x > w / 2 && y > h / 2) c[0] = 100, c[1] = 149, c[2] = 237;
      if (std::abs(x * h - y * w) < w * 2 || y == h / 3) c[0] = c[1] = c[2] = 0;
      if (x < w / 4 && y < h / 4)
        for (int k = 0; k < 3; ++k) c[k] = std::min(255.0f, c[k] + float(rng.below(9)));
      if (!opaque && x > w * 3 / 4) c[3] = float(255 - (x - w * 3 / 4) * 200 / (w / 4));
      for (int k = 0; k < 4; ++k) px[(size_t(y) * w + x) * 4 + k] = c[k] / 255.0f;
    }
  rqtest::WriteValues(path, w, h, 4, type, px);
}

class Shots : public rqtest::RqfxTest {
 protected:
  // Frames first..last of "<name>.####.png", each a different picture.
  void Sequence(const std::string& name, long first, long last, int w = 40, int h = 30) {
    for (long f = first; f <= last; ++f)
      WriteCel(Frame(name, f), w, h, OIIO::TypeDesc::UINT8, uint32_t(f));
  }
  std::string Frame(const std::string& name, long f, const char* ext = "png") const {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%04ld.", f);
    return P(name + buf + ext);
  }
  std::vector<float> Pixels(const std::string& path) const { return ReadFile(path).pixels; }
  // Files in the work folder whose name starts with the prefix.
  std::vector<std::string> Files(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& n : WorkFiles())
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    return out;
  }
};

void ExpectOk(const Result& r, const std::string& what) {
  EXPECT_EQ(r.code, 0) << what << "\n" << r.err;
}

// ---------------------------------------------------------------------------
// Chains

// A chain gives, bit for bit, what rendering stage by stage through files of the
// render depth gives: 8 bits through PNG, 16 through TIFF, float through EXR.
TEST_F(Shots, ChainEqualsStageByStage) {
  struct Stage {
    std::vector<std::string> args;
  };
  const std::vector<Stage> stages = {
      {{"diffusion", "--set", "color=230,77,77", "--set", "amount=20"}},
      {{"noisecut", "--set", "radius=2", "--set", "luminance=8"}},
      {{"smoothing", "--set", "color.power=60"}},
  };
  struct Depth {
    const char* ext;
    OIIO::TypeDesc type;
    bool opaque;  // float files: EXR may store colour premultiplied
  };
  const Depth depths[] = {{"png", OIIO::TypeDesc::UINT8, false},
                          {"tif", OIIO::TypeDesc::UINT16, false},
                          {"exr", OIIO::TypeDesc::FLOAT, true}};
  std::vector<std::vector<std::string>> chains;
  for (const Depth& d : depths) {
    const std::string in = P(std::string("in.") + d.ext);
    WriteCel(in, 64, 48, d.type, 5, d.opaque);
    std::vector<std::string> chain = {"render", in, "-o", P(std::string("chain.") + d.ext)};
    for (const Stage& s : stages) {
      chain.push_back("-e");
      chain.insert(chain.end(), s.args.begin(), s.args.end());
    }
    chains.push_back(chain);
  }
  for (const Result& r : RunAll(chains)) ExpectOk(r, "chain");
  for (size_t k = 0; k < stages.size(); ++k) {
    std::vector<std::vector<std::string>> step;
    for (const Depth& d : depths) {
      const std::string from =
          k == 0 ? P(std::string("in.") + d.ext) : P("stage" + std::to_string(k - 1) + "." + d.ext);
      std::vector<std::string> args = {"render", stages[k].args[0], from, "-o",
                                       P("stage" + std::to_string(k) + "." + d.ext)};
      args.insert(args.end(), stages[k].args.begin() + 1, stages[k].args.end());
      step.push_back(args);
    }
    for (const Result& r : RunAll(step)) ExpectOk(r, "stage");
  }
  for (const Depth& d : depths) {
    const auto chain = Pixels(P(std::string("chain.") + d.ext));
    EXPECT_EQ(chain, Pixels(P(std::string("stage2.") + d.ext))) << d.ext;
    EXPECT_NE(chain, Pixels(P(std::string("in.") + d.ext))) << d.ext << ": nothing happened";
  }
}

// The one-effect form and a chain of one give the same file; presets and chain
// files give what the same --set values give; --save-chain writes and renders
// nothing; --set after --preset changes single values.
TEST_F(Shots, PresetsAndChainFiles) {
  WriteCel(P("in.png"), 48, 32, OIIO::TypeDesc::UINT8, 2);
  const std::string in = P("in.png");
  for (const Result& r : RunAll({
           {"preset", "save", "blur", "-o", P("soft.json"), "--set", "size=3", "--set",
            "quality=1"},
           {"render", "-e", "noisecut", "--set", "radius=3", "-e", "blur", "--set", "size=2",
            "--save-chain", P("look.json")},
       }))
    ExpectOk(r, "save");
  EXPECT_EQ(Files("look"), std::vector<std::string>{"look.json"});
  const auto runs = RunAll({
      {"render", "blur", in, "-o", P("a.png"), "--set", "size=3", "--set", "quality=1"},
      {"render", "blur", in, "-o", P("b.png"), "--preset", P("soft.json")},
      {"render", in, "-o", P("c.png"), "--preset", P("soft.json")},
      {"render", "blur", in, "-o", P("d.png"), "--preset", P("soft.json"), "--set", "size=5"},
      {"render", "blur", in, "-o", P("e.png"), "--set", "size=5", "--set", "quality=1"},
      {"render", in, "-o", P("f.png"), "-e", "noisecut", "--set", "radius=3", "-e", "blur", "--set",
       "size=2"},
      {"render", in, "-o", P("g.png"), "--chain", P("look.json")},
      {"render", "noisecut", in, "-o", P("h.png"), "--set", "radius=3", "-e", "blur", "--set",
       "size=2"},
  });
  for (const Result& r : runs) ExpectOk(r, "render");
  EXPECT_EQ(Pixels(P("a.png")), Pixels(P("b.png")));
  EXPECT_EQ(Pixels(P("a.png")), Pixels(P("c.png")));
  EXPECT_EQ(Pixels(P("d.png")), Pixels(P("e.png")));
  EXPECT_NE(Pixels(P("a.png")), Pixels(P("d.png")));
  EXPECT_EQ(Pixels(P("f.png")), Pixels(P("g.png")));
  EXPECT_EQ(Pixels(P("f.png")), Pixels(P("h.png")));
  const std::string text = Slurp(P("soft.json"));
  EXPECT_NE(text.find(R"({"id": 1, "key": "size", "name": "ブラーサイズ", "value": 3.0})"),
            std::string::npos)
      << text;
}

// ---------------------------------------------------------------------------
// Sequences

// Output frames keep the input's numbers, whatever the pattern style; the files
// do not depend on how many frames render at once or on the thread cap.
TEST_F(Shots, SequencesWhateverTheJobs) {
  // Frames large enough for the effects' own threads.
  Sequence("in", 1001, 1006, 320, 240);
  const std::vector<std::string> chain = {
      "-e",    "noisecut",        "--set", "radius=2",      "-e", "smoothing", "-e",    "diffusion",
      "--set", "color=230,77,77", "-e",    "pseudoshading", "-e", "blur",      "--set", "size=1.5"};
  std::vector<std::vector<std::string>> commands;
  const char* const variants[][4] = {{"a.####.png", "--jobs", "1", ""},
                                     {"b.%04d.png", "--jobs", "3", "--threads=2"},
                                     {"c.####.png", "--jobs", "6", "--threads=1"},
                                     {"d.####.png", "", "", ""}};
  for (const auto& v : variants) {
    std::vector<std::string> args = {"render", P("in.%04d.png"), "-o", P(v[0])};
    for (int k = 1; k < 4; ++k)
      if (*v[k]) args.push_back(v[k]);
    args.insert(args.end(), chain.begin(), chain.end());
    commands.push_back(args);
  }
  commands.push_back(
      {"render", "blur", P("in.####.png"), "-o", P("sel.####.png"), "--frames", "1002-1006x2"});
  const auto runs = RunAll(commands);
  for (const Result& r : runs) ExpectOk(r, "render");
  for (long f = 1001; f <= 1006; ++f) {
    const auto a = Pixels(Frame("a", f));
    ASSERT_FALSE(a.empty()) << f;
    EXPECT_NE(a, Pixels(Frame("in", f)));
    for (const char* other : {"b", "c", "d"}) EXPECT_EQ(Pixels(Frame(other, f)), a) << other << f;
  }
  EXPECT_EQ(Files("sel"),
            (std::vector<std::string>{"sel.1002.png", "sel.1004.png", "sel.1006.png"}));
  // Not on a terminal: only the summary.
  EXPECT_EQ(runs[0].err.rfind("rqfx: 6 frames in ", 0), 0u) << runs[0].err;
  EXPECT_EQ(std::count(runs[0].err.begin(), runs[0].err.end(), '\n'), 1);
}

// Through a chain and over a sequence, each frame comes out as its input was: half
// pixels, its own timecode, and RGB for an RGB plate while alpha stays full (the
// keyed frame gains alpha); a JPEG sequence warns once of the alpha it drops.
TEST_F(Shots, FramesKeepTheirOwnMetadata) {
  for (long f = 1; f <= 3; ++f) {
    const unsigned timecode[2] = {0x01000000u + unsigned(f), 0u};
    OIIO::ParamValueList meta;
    meta.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
    std::vector<float> px(size_t(12) * 8 * 3, 0.25f);
    if (f == 2) std::fill(px.begin(), px.begin() + 3, 0.75f);  // one pixel the key takes
    rqtest::WriteValues(Frame("plate", f, "exr"), 12, 8, 3, OIIO::TypeDesc::HALF, px, meta);
  }
  const auto runs = RunAll(
      {{"render", P("plate.####.exr"), "-o", P("out.####.exr"), "-e", "noisecut", "-e", "keying",
        "--set", "key0.enabled=on", "--set", "key0.color=191,191,191", "-e", "blur", "--set",
        "size=0"},
       {"render", "keying", P("plate.####.exr"), "-o", P("out.####.jpg"), "--set",
        "key0.enabled=on", "--set", "key0.color=191,191,191"}});
  ExpectOk(runs[0], "exr");
  ExpectOk(runs[1], "jpeg");
  for (long f = 1; f <= 3; ++f) {
    const auto out = ReadFile(Frame("out", f, "exr"));
    EXPECT_EQ(out.spec.format, OIIO::TypeDesc::HALF) << f;
    EXPECT_EQ(out.spec.nchannels, f == 2 ? 4 : 3) << f;
    const OIIO::ParamValue* tc = out.spec.find_attribute("smpte:TimeCode");
    ASSERT_NE(tc, nullptr) << f;
    EXPECT_EQ(static_cast<const unsigned*>(tc->data())[0], 0x01000000u + unsigned(f));
    EXPECT_EQ(ReadFile(Frame("out", f, "jpg")).spec.nchannels, 3) << f;
  }
  const std::string& err = runs[1].err;
  EXPECT_EQ(err.find("JPEG holds no alpha"), err.rfind("JPEG holds no alpha")) << err;
  EXPECT_NE(err.find(Frame("out", 2, "jpg") + ": JPEG holds no alpha"), std::string::npos) << err;
}

// A parameter keyed over the shot renders every frame as a single render with that
// frame's value does: a whole-number slider (rounded between keys, held after the
// last) and a float slider.
TEST_F(Shots, AnimatedParameters) {
  Sequence("in", 1, 5);
  // radius 1, 2, 3, 4, 4 and luminance 1, 3, 5, 7, 9.
  std::vector<std::vector<std::string>> commands = {
      {"render", "noisecut", P("in.####.png"), "-o", P("anim.####.png"), "--set",
       "radius=@1:1,@4:4", "--set", "luminance=@1:1,@5:9", "--set", "distance=3"}};
  const int radius[] = {1, 2, 3, 4, 4};
  for (long f = 1; f <= 5; ++f)
    commands.push_back({"render", "noisecut", Frame("in", f), "-o", Frame("still", f), "--set",
                        "radius=" + std::to_string(radius[f - 1]), "--set",
                        "luminance=" + std::to_string(2 * f - 1), "--set", "distance=3"});
  for (const Result& r : RunAll(commands)) ExpectOk(r, "render");
  for (long f = 1; f <= 5; ++f) EXPECT_EQ(Pixels(Frame("anim", f)), Pixels(Frame("still", f))) << f;
  // The keys did something: frame 1 is not what the constant radius 4 gives.
  ExpectOk(Run({"render", "noisecut", Frame("in", 1), "-o", P("r4.png"), "--set", "radius=4",
                "--set", "luminance=1", "--set", "distance=3"}),
           "r4");
  EXPECT_NE(Pixels(P("r4.png")), Pixels(Frame("anim", 1)));
}

TEST_F(Shots, MissingAndExistingFrames) {
  Sequence("in", 1, 6);
  fs::remove(Frame("in", 3));
  fs::remove(Frame("in", 5));
  std::ofstream(Frame("old", 2)) << "keep me";
  const auto runs = RunAll({
      {"render", "blur", P("in.####.png"), "-o", P("m.####.png"), "--frames", "1-6"},
      {"render", "blur", P("in.####.png"), "-o", P("s.####.png"), "--frames", "1-6",
       "--skip-missing"},
      {"render", "blur", P("in.####.png"), "-o", P("old.####.png"), "--skip-existing"},
  });
  EXPECT_EQ(runs[0].code, 1);
  EXPECT_NE(runs[0].err.find("missing input frames 3, 5 of"), std::string::npos) << runs[0].err;
  EXPECT_EQ(Files("m."), std::vector<std::string>{}) << "nothing rendered";
  ExpectOk(runs[1], "skip-missing");
  EXPECT_NE(runs[1].err.find("skipping missing input frames 3, 5"), std::string::npos);
  EXPECT_EQ(Files("s.").size(), 4u);
  // Without --frames the frames on disk are the shot; the existing one is kept.
  ExpectOk(runs[2], "skip-existing");
  EXPECT_EQ(Slurp(Frame("old", 2)), "keep me");
  EXPECT_EQ(Files("old.").size(), 4u);
  EXPECT_NE(runs[2].err.find("3 frames in"), std::string::npos) << runs[2].err;
  EXPECT_NE(runs[2].err.find("1 already there"), std::string::npos) << runs[2].err;
}

// A frame that fails stops the render with its number; --keep-going renders the
// others and lists the failures; either way the exit status says so.
TEST_F(Shots, FailingFrames) {
  Sequence("in", 1, 4);
  std::ofstream(Frame("in", 3), std::ios::trunc) << "not a png";
  const auto runs = RunAll({
      {"render", "blur", P("in.####.png"), "-o", P("a.####.png"), "--jobs", "1"},
      {"render", "blur", P("in.####.png"), "-o", P("b.####.png"), "--keep-going"},
      {"render", "blur", P("in.####.png"), "-o", P("c.####.png"), "--keep-going", "-q"},
  });
  EXPECT_EQ(runs[0].code, 1);
  EXPECT_NE(runs[0].err.find("rqfx: frame 3: cannot read input"), std::string::npos) << runs[0].err;
  EXPECT_NE(runs[0].err.find("stopped at frame 3"), std::string::npos) << runs[0].err;
  EXPECT_EQ(Files("a."), (std::vector<std::string>{"a.0001.png", "a.0002.png"}));
  EXPECT_EQ(runs[1].code, 1);
  EXPECT_EQ(Files("b.").size(), 3u);
  EXPECT_NE(runs[1].err.find("1 of 4 frames failed: 3"), std::string::npos) << runs[1].err;
  // Quiet: the errors only.
  EXPECT_EQ(runs[2].code, 1);
  EXPECT_EQ(std::count(runs[2].err.begin(), runs[2].err.end(), '\n'), 2) << runs[2].err;
}

TEST_F(Shots, ProgressForLogs) {
  Sequence("in", 1, 3);
  const auto runs = RunAll({
      {"render", "blur", P("in.####.png"), "-o", P("a.####.png"), "--progress", "plain"},
      {"render", "blur", P("in.####.png"), "-o", P("b.####.png"), "--progress", "line"},
      {"render", "blur", P("in.####.png"), "-o", P("c.####.png"), "-q"},
  });
  for (const Result& r : runs) ExpectOk(r, "render");
  // One line per frame (frame, seconds, output), then the summary.
  const std::string& plain = runs[0].err;
  for (long f = 1; f <= 3; ++f) {
    const std::string line = "frame " + std::to_string(f) + "  ";
    const size_t at = plain.find(line);
    ASSERT_NE(at, std::string::npos) << plain;
    const std::string rest = plain.substr(at, plain.find('\n', at) - at);
    EXPECT_NE(rest.find(" s  " + Frame("a", f)), std::string::npos) << rest;
  }
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 4) << plain;
  EXPECT_NE(plain.find("rqfx: 3 frames in "), std::string::npos);
  EXPECT_NE(plain.find(" fps\n"), std::string::npos);
  // The line is rewritten in place and ends with the summary.
  EXPECT_NE(runs[1].err.find("\rrqfx: 3/3 frames"), std::string::npos) << runs[1].err;
  EXPECT_EQ(runs[2].out + runs[2].err, "");
}

// Ctrl-C in the middle of a sequence: the render stops, no temporary file is left,
// every frame written is complete, and --skip-existing finishes the shot to the
// same files an uninterrupted render writes.
TEST_F(Shots, InterruptedRenderResumes) {
  const long frames = 24;
  Sequence("in", 1, frames, 320, 240);
  const std::vector<std::string> chain = {"-e", "noisecut",  "--set",  "radius=4",
                                          "-e", "smoothing", "--jobs", "2"};
  std::vector<std::string> args = {"render", P("in.####.png"), "-o", P("out.####.png")};
  args.insert(args.end(), chain.begin(), chain.end());
  const Child child = Start(args);
  // Interrupt once the first frame is there (at most 60 s of waiting).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Files("out.").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(child.pid, SIGINT);
  const Result r = Wait(child);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.signal, 0) << "it stopped, it was not killed";
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  const std::vector<std::string> written = Files("out.");
  EXPECT_GE(written.size(), 1u);
  EXPECT_LT(written.size(), size_t(frames)) << "the render was not interrupted";
  for (const std::string& n : WorkFiles()) EXPECT_EQ(n.find(".rqfx-"), std::string::npos) << n;

  std::vector<std::string> resume = {"render", P("in.####.png"), "-o", P("out.####.png"),
                                     "--skip-existing"};
  resume.insert(resume.end(), chain.begin(), chain.end());
  std::vector<std::string> whole = {"render", P("in.####.png"), "-o", P("ref.####.png")};
  whole.insert(whole.end(), chain.begin(), chain.end());
  for (const Result& r : RunAll({resume, whole})) ExpectOk(r, "resume");
  for (long f = 1; f <= frames; ++f)
    EXPECT_EQ(Pixels(Frame("out", f)), Pixels(Frame("ref", f))) << f;
}

// ---------------------------------------------------------------------------
// Rough edges

TEST_F(Shots, MistakesGetClearAnswers) {
  WriteCel(P("in.png"), 16, 16, OIIO::TypeDesc::UINT8, 1);
  Sequence("seq", 1, 2);
  const std::string in = P("in.png"), out = P("out.png");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"rendr", in}, 2, "unknown command 'rendr'; did you mean 'render'?"},
      {{"--plugins", P("nowhere"), "list"}, 1, "(the folder does not exist)"},
      {{"--plugins", P("nowhere"), "render", "blur", in, "-o", out}, 1, "no effect modules in"},
      {{"render", "smoothin", in, "-o", out}, 1, "did you mean 'smoothing'?"},
      {{"render", "noisecut", in, "-o", out, "--set", "radus=2"}, 1, "did you mean 'radius'?"},
      {{"render", "noisecut", in, "-o", out, "--set", "radius=2", "--set", "半径=3"},
       1,
       "set twice (--set radius=2 and --set 半径=3)"},
      {{"render", in, "-o", out, "--set", "size=2", "-e", "blur"}, 1, "before any effect"},
      {{"render", in, "-o", out}, 1, "render needs an effect"},
      {{"render", "blur", in, "-o", out, "--frames", "3-1"}, 1, "ends before it starts"},
      {{"render", "blur", P("seq.####.png"), "-o", out}, 1, "has no frame number"},
      {{"render", "blur", in, "-o", P("x.####.png")}, 1, "give --frames"},
      {{"render", "blur", P("none.####.png"), "-o", P("x.####.png")}, 1, "no input frames match"},
      {{"render", "blur", in, "-o", in}, 1, "is the input"},
      {{"render", "blur", in, "-o", out, "--preset", P("no.json")}, 1, "does not exist"},
      {{"help", "rendr"}, 2, "did you mean 'render'?"},
      {{"preset", "sav", "blur"}, 2, "did you mean 'save'?"},
      {{"render", "blur", in, "-o", out, "--frame", "2"}, 2, "did you mean '--frames'?"},
      {{"render", "blur", "-o", out}, 1, "render needs an input: rqfx render blur INPUT"},
      {{"render", "blur", in, "-o", out, "--jobs", "0"}, 2, "--jobs"},
  };
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) commands.push_back(c.args);
  const auto runs = RunAll(commands);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Result& r = runs[k];
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << " " << c.args[1] << "\n"
                                                     << r.err;
    EXPECT_EQ(r.err.rfind("rqfx: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(Files("out").size(), 0u);
  EXPECT_EQ(Files("x.").size(), 0u);
}

// The help of rqfx and of each command shows examples: of sequences, chains,
// presets and keys over the shot where the command takes them.
TEST_F(Shots, HelpShowsExamples) {
  const auto runs = RunAll({{"help"},
                            {"render", "--help"},
                            {"help", "render"},
                            {"info", "--help"},
                            {"list", "--help"},
                            {"preset", "save", "--help"}});
  for (const Result& r : runs) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << r.out;
  }
  for (const Result& r : {runs[0], runs[1]})
    for (const char* shows : {".####.", " -e ", "--preset", "--chain", "=@1:"})
      EXPECT_NE(r.out.find(shows), std::string::npos) << shows;
  EXPECT_EQ(runs[1].out, runs[2].out);
  // The 16-bit mapping and why it is lossy.
  EXPECT_NE(runs[1].out.find("0..32768"), std::string::npos);
  EXPECT_NE(runs[1].out.find("comes back one off"), std::string::npos);
}

// info says what each parameter does (the direction of signed ones too) and what
// the effect needs to change anything, beside the keys.
TEST_F(Shots, InfoExplains) {
  const auto runs = RunAll({{"info", "scroll"}, {"info", "gradation", "--json"}});
  ExpectOk(runs[0], "info");
  for (const char* shows : {"shift_x", "shiftX", "positive moves the picture left", "Needs:"})
    EXPECT_NE(runs[0].out.find(shows), std::string::npos) << shows << "\n" << runs[0].out;
  ExpectOk(runs[1], "info");
  const nlohmann::json info = nlohmann::json::parse(runs[1].out);
  EXPECT_NE(info["needs"].get<std::string>().find("two or more different target colours"),
            std::string::npos);
  const nlohmann::json& p = info["params"][102];  // index 103
  EXPECT_EQ(p["key"], "channel7.segmentation");
  EXPECT_EQ(p["name"], "segmentation");
  EXPECT_FALSE(p["gloss"].get<std::string>().empty());
}

// Colours as floats reach a 32-bit render as given, above 1 too.
TEST_F(Shots, FloatColoursAt32Bits) {
  WriteCel(P("in.exr"), 8, 8, OIIO::TypeDesc::FLOAT, 1, true);
  ExpectOk(
      Run({"render", "custommask", P("in.exr"), "-o", P("m.exr"), "--set", "color=1.5,0.25,0.125"}),
      "render");
  const auto px = Pixels(P("m.exr"));
  ASSERT_EQ(px.size(), 8u * 8 * 4);
  EXPECT_EQ(std::vector<float>(px.begin(), px.begin() + 4),
            (std::vector<float>{1.5f, 0.25f, 0.125f, 1.0f}));
}

}  // namespace
