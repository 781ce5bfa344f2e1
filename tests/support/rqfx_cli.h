// Running the rqfx command in tests: a temporary folder per test, commands run
// side by side, and image files written and read back as OpenImageIO sees them.
#pragma once

#include <OpenImageIO/imageio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace rqtest {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Pixels of a file in its own type, as OpenImageIO reads them (no alpha handling).
struct FileImage {
  OIIO::ImageSpec spec;
  std::vector<float> pixels;  // read as float: exact for 8 and 16-bit values
};

inline FileImage ReadFile(const std::string& path) {
  FileImage img;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
  if (!in) return img;
  img.spec = in->spec();
  img.pixels.resize(size_t(img.spec.width) * img.spec.height * img.spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, img.spec.nchannels, OIIO::TypeDesc::FLOAT, img.pixels.data()))
      << in->geterror();
  return img;
}

// A fixture file written straight (no premultiplication), values from a seed.
inline void WriteFile(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
                      uint32_t seed) {
  rqtest::Rng rng(seed);
  const size_t n = size_t(w) * h * nch;
  std::vector<uint8_t> b8(n);
  std::vector<uint16_t> b16(n);
  std::vector<float> bf(n);
  for (size_t i = 0; i < n; ++i) {
    b8[i] = uint8_t(rng.below(256));
    b16[i] = uint16_t(rng.below(65536));
    bf[i] = float(rng.below(4097)) / 4096.0f;
  }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << OIIO::geterror();
  OIIO::ImageSpec spec(w, h, nch, type);
  if (nch == 4) spec.alpha_channel = 3;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path, spec)) << out->geterror();
  const void* data = type == OIIO::TypeDesc::UINT8    ? static_cast<const void*>(b8.data())
                     : type == OIIO::TypeDesc::UINT16 ? static_cast<const void*>(b16.data())
                                                      : static_cast<const void*>(bf.data());
  const OIIO::TypeDesc src = type == OIIO::TypeDesc::UINT8    ? OIIO::TypeDesc::UINT8
                             : type == OIIO::TypeDesc::UINT16 ? OIIO::TypeDesc::UINT16
                                                              : OIIO::TypeDesc::FLOAT;
  ASSERT_TRUE(out->write_image(src, data)) << out->geterror();
  ASSERT_TRUE(out->close());
}

class RqfxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rqfx_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& name) const { return (work_ / name).string(); }

  // Runs rqfx with the arguments (each quoted), with no plug-in path in the
  // environment unless given.
  Result Run(const std::vector<std::string>& args, const std::string& env = "") const {
    return RunAll({args}, {env})[0];
  }

  // Runs the commands side by side: the command's start-up (loading the image
  // libraries) dominates, and the runs are independent.
  std::vector<Result> RunAll(const std::vector<std::vector<std::string>>& commands,
                             const std::vector<std::string>& envs = {}) const {
    std::vector<Result> results(commands.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < commands.size(); ++k)
      threads.emplace_back([&, k] {
        const fs::path out = root_ / ("stdout" + std::to_string(k));
        const fs::path err = root_ / ("stderr" + std::to_string(k));
        const std::string env = k < envs.size() ? envs[k] : std::string();
        std::string cmd = "env -u RQFX_PLUGIN_PATH " + env + " " + Quote(RQFX_BINARY);
        for (const std::string& a : commands[k]) cmd += " " + Quote(a);
        cmd += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
        const int st = std::system(cmd.c_str());
        Result& r = results[k];
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = Slurp(out);
        r.err = Slurp(err);
      });
    for (std::thread& t : threads) t.join();
    return results;
  }

  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, work_;
};

}  // namespace rqtest
