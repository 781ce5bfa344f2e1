// Image files read and written on many threads at once: every good file reads
// back its pixels, every broken one fails with the codec's own message, and
// nothing is printed on stderr (the codecs' messages are kept, not printed).
// Also run under ThreadSanitizer (scripts/test.sh).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec_messages.h"
#include "image_io.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using rqhost::Depth;
using rqhost::World;

bool ThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class ImageIoThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rqfx_image_io_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ImageIoThreads, ManyAtOnceSayNothingOnStderr) {
  struct Good {
    const char* name;
    Depth depth;
    World world{Depth::k8, 1, 1};
  };
  std::vector<Good> good;
  for (auto [name, depth] : {std::pair{"a.png", Depth::k8},
                             {"b.png", Depth::k16},
                             {"c.tif", Depth::k16},
                             {"d.exr", Depth::k32},
                             {"e.tga", Depth::k8}})
    good.push_back(Good{name, depth});
  uint32_t seed = 1;
  for (Good& g : good) {
    g.world = World(g.depth, 37, 23);
    rqtest::FillRandom(g.world, ++seed);
    // Opaque, so premultiplied EXR colour reads back exactly.
    if (g.depth == Depth::k32)
      for (A_long y = 0; y < 23; ++y)
        for (A_long x = 0; x < 37; ++x) g.world.at<PF_PixelFloat>(x, y).alpha = 1.0f;
    rqfx::WriteImage((dir_ / g.name).string(), g.world);
  }
  // Broken files and the words their message holds: libpng's own reports (a cut
  // file, a damaged chunk name), libjpeg's and OpenEXR's through the image library.
  const std::string png = Slurp(dir_ / "a.png");
  std::string damaged = png;
  damaged[37] = char(0xA7);  // the first letter of the chunk after IHDR
  Spit(dir_ / "cut.png", png.substr(0, png.size() * 2 / 3));
  Spit(dir_ / "damaged.png", damaged);
  rqfx::WriteImage((dir_ / "f.jpg").string(), good[0].world);
  const std::string jpg = Slurp(dir_ / "f.jpg");
  Spit(dir_ / "cut.jpg", jpg.substr(0, jpg.size() / 2));
  const std::string exr = Slurp(dir_ / "d.exr");
  Spit(dir_ / "cut.exr", exr.substr(0, exr.size() / 2));
  struct Bad {
    const char* name;
    const char* says;
  };
  const Bad bad[] = {{"cut.png", "Read error"},
                     {"damaged.png", "invalid chunk type"},
                     {"cut.jpg", "JPEG"},
                     {"cut.exr", "cut.exr"}};

  // Under ThreadSanitizer stderr stays where it is, for its reports.
  const int saved = ThreadSanitizer() ? -1 : ::dup(2);
  const fs::path err = dir_ / "stderr.txt";
  if (saved >= 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
  }
  constexpr int kThreads = 8, kRounds = 6;
  std::atomic<int> wrong{0};
  std::vector<std::string> first_wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto note = [&](const std::string& what) {
        ++wrong;
        if (first_wrong[t].empty()) first_wrong[t] = what;
      };
      for (int round = 0; round < kRounds; ++round) {
        for (const Good& g : good) {
          try {
            if (!rqfx::ReadImage((dir_ / g.name).string()).SamePixels(g.world))
              note(std::string(g.name) + " read back other pixels");
          } catch (const std::exception& e) {
            note(std::string(g.name) + ": " + e.what());
          }
        }
        for (const Bad& b : bad) {
          try {
            rqfx::ReadImage((dir_ / b.name).string());
            note(std::string(b.name) + " was read");
          } catch (const rqfx::ImageError& e) {
            if (std::string(e.what()).find(b.says) == std::string::npos)
              note(std::string(b.name) + ": " + e.what());
          }
        }
        // Writes, each thread its own files, every format.
        for (const char* ext : {".png", ".tif", ".exr", ".jpg"}) {
          const std::string out =
              (dir_ / ("out" + std::to_string(t) + "_" + std::to_string(round) + ext)).string();
          rqfx::WriteImage(out, good[0].world);
          if (rqfx::ReadImage(out).width() != 37) note(out + " is not whole");
        }
      }
    });
  for (std::thread& t : threads) t.join();
  if (saved >= 0) {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(Slurp(err), "") << "printed on stderr";
  }
  EXPECT_EQ(wrong.load(), 0);
  for (const std::string& w : first_wrong) EXPECT_EQ(w, "");
  EXPECT_TRUE(rqfx::CodecMessagesCaptured());
}

}  // namespace
