// Running the rqfx command in tests: a temporary folder per test, commands run as
// children side by side (under limits, with a timeout), and image files written
// and read back as OpenImageIO sees them.
#pragma once

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace rqtest {

namespace fs = std::filesystem;

struct Result {
  int code = -1;   // the exit status, 128 + the signal that ended it, 124 after a timeout
  int signal = 0;  // the signal that ended it
  bool timed_out = false;
  long max_rss_kb = 0;
  std::string out, err;
};

// What a child run of rqfx may use (0: no limit).
struct Limits {
  rlim_t address_space = 0;  // RLIMIT_AS
  rlim_t file_bytes = 0;     // RLIMIT_FSIZE, with SIGXFSZ ignored
  int timeout_s = 60;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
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

// A fixture file of the given values (0..1, RGBA or fewer channels per pixel),
// stored as `type`, with these attributes.  Nothing is premultiplied or divided
// on the way.
inline void WriteValues(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
                        const std::vector<float>& values,
                        const OIIO::ParamValueList& attributes = {}) {
  ASSERT_EQ(values.size(), size_t(w) * h * nch);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << OIIO::geterror();
  OIIO::ImageSpec spec(w, h, nch, type);
  for (const OIIO::ParamValue& p : attributes) spec.attribute(p.name(), p.type(), p.data());
  if (nch == 4) spec.alpha_channel = 3;
  if (nch == 2) spec.alpha_channel = 1;
  spec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path, spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// A fixture file written straight (no premultiplication), values from a seed.
inline void WriteFile(const std::string& path, int w, int h, int nch, OIIO::TypeDesc type,
                      uint32_t seed, const OIIO::ParamValueList& attributes = {}) {
  rqtest::Rng rng(seed);
  std::vector<float> values(size_t(w) * h * nch);
  for (float& v : values)
    v = type == OIIO::TypeDesc::UINT8    ? float(rng.below(256)) / 255.0f
        : type == OIIO::TypeDesc::UINT16 ? float(rng.below(65536)) / 65535.0f
                                         : float(rng.below(4097)) / 4096.0f;
  WriteValues(path, w, h, nch, type, values, attributes);
}

// A little-endian, uncompressed, one-strip 64x48 RGB(A...) TIFF of 8-bit samples,
// with the strip's byte count and the bytes actually present chosen freely, so a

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

  // Runs rqfx with the arguments, with no plug-in path in the environment unless
  // `env` (NAME=VALUE, one a line) gives one.
  Result Run(const std::vector<std::string>& args, const std::string& env = "",
             const Limits& limits = {}) const {
    return RunAll({args}, {env}, {limits})[0];
  }

  // Runs the commands side by side, a few at a time: the command's start-up
  // (loading the image libraries) dominates, and the runs are independent.
  std::vector<Result> RunAll(const std::vector<std::vector<std::string>>& commands,
                             const std::vector<std::string>& envs = {},
                             const std::vector<Limits>& limits = {}) const {
    constexpr size_t kAtOnce = 8;
    std::vector<Result> results(commands.size());
    for (size_t first = 0; first < commands.size(); first += kAtOnce) {
      std::vector<Child> running;
      for (size_t k = first; k < std::min(commands.size(), first + kAtOnce); ++k)
        running.push_back(Start(commands[k], k < envs.size() ? envs[k] : std::string(),
                                k < limits.size() ? limits[k] : Limits{}));
      for (size_t i = 0; i < running.size(); ++i) results[first + i] = Wait(running[i]);
    }
    return results;
  }

  // A started rqfx and where its output goes.
  struct Child {
    pid_t pid = -1;
    fs::path out, err;
    int timeout_s = 60;
  };

  // Starts rqfx as a child under the limits.  Only async-signal-safe calls are
  // made between fork and exec.
  Child Start(const std::vector<std::string>& args, const std::string& env = "",
              const Limits& limits = {}) const {
    static std::atomic<int> serial{0};
    const int n = serial++;
    Child c;
    c.out = root_ / ("stdout" + std::to_string(n));
    c.err = root_ / ("stderr" + std::to_string(n));
    c.timeout_s = limits.timeout_s;
    std::vector<std::string> strings = {RQFX_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    // `env`: NAME=VALUE lines, each replacing the variable of that name.
    std::vector<std::string> env_strings, names = {"RQFX_PLUGIN_PATH="};
    for (size_t b = 0; b < env.size();) {
      const size_t e = std::min(env.find('\n', b), env.size());
      env_strings.push_back(env.substr(b, e - b));
      names.push_back(env_strings.back().substr(0, env_strings.back().find('=') + 1));
      b = e + 1;
    }
    for (char** e = environ; *e; ++e)
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) {
            return std::strncmp(*e, n.c_str(), n.size()) == 0;
          }))
        env_strings.push_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : strings) argv.push_back(a.data());
    for (std::string& e : env_strings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = c.out.string(), err = c.err.string();
    c.pid = fork();
    if (c.pid == 0) {
      const int in_fd = open("/dev/null", O_RDONLY);
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
      dup2(in_fd, 0), dup2(out_fd, 1), dup2(err_fd, 2);
      // Whatever the test runner was started with, the child starts as from a shell.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
      if (limits.file_bytes) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const rlimit r{limits.file_bytes, limits.file_bytes};
        setrlimit(RLIMIT_FSIZE, &r);
      }
      if (limits.address_space) {
        const rlimit r{limits.address_space, limits.address_space};
        setrlimit(RLIMIT_AS, &r);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(c.pid, 0) << "fork failed";
    return c;
  }

  // Waits for the child (killing it after its timeout: code 124).
  Result Wait(const Child& c) const {
    Result r;
    if (c.pid <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeout_s);
    int st = 0;
    rusage ru{};
    for (;;) {
      const pid_t done = wait4(c.pid, &st, WNOHANG, &ru);
      if (done == c.pid) break;
      if (done < 0 && errno != EINTR) return r;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(c.pid, SIGKILL);
        wait4(c.pid, &st, 0, &ru);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.code = r.timed_out       ? 124
             : WIFEXITED(st)   ? WEXITSTATUS(st)
             : WIFSIGNALED(st) ? 128 + WTERMSIG(st)
                               : -1;
    r.signal = WIFSIGNALED(st) && !r.timed_out ? WTERMSIG(st) : 0;
    r.max_rss_kb = ru.ru_maxrss;
    r.out = Slurp(c.out);
    r.err = Slurp(c.err);
    return r;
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
