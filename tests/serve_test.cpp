// rqfx serve's JSON API, against a real server: the rqfx binary started on a free
// loopback port over a folder of small fixtures, driven with an HTTP client.  Every
// endpoint, the refusals of paths that leave the root, the size caps, malformed
// requests, several clients at once; the server is stopped by its process id.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effects.h"
#include "image_io.h"
#include "preview.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using rqhost::Depth;
using rqhost::RenderPath;
using rqhost::World;

// Reads in binary, so the bytes can be compared with what the server stored or sent. A file that
// cannot be opened gives an empty string, not an error, which suits its use in failure messages
// where a log may not exist yet.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates the file or truncates an existing one; the stream's destructor flushes and closes it on
// return, so a server or a child command started afterwards sees the whole content.
void Spit(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Makes one shell word for the std::system calls. Inside single quotes the shell leaves every
// character but the quote itself alone, so a quote closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Tests that need the fixture's pixels later either keep the returned world or read the written
// file back.
World RandomWorld(Depth d, int w, int h, uint32_t seed) {
  World world(d, w, h);
  rqtest::FillRandom(world, seed);
  return world;
}

// The bytes the page gets for a world: straight RGBA, 8 bits.
std::string Shown(const World& w, bool srgb = false) {
  // The pixels are returned as a string so that a test can compare them directly with an HTTP
  // body. With srgb false a float world is shown without the curve, which is what view=none is
  // checked against.
  const rqfx::Rgba8 img = rqfx::DisplayImage(w, srgb);
  return std::string(img.pixels.begin(), img.pixels.end());
}

// A PNG that claims a huge image (within what image_io reads, beyond what the
// server takes) and holds no pixels: its header, an empty data
// chunk and the end.
std::string HugePng() {
  // Big-endian, as PNG wants its numbers: 16000 is 0x3E80 and becomes the bytes 00 00 3E 80.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The argument is the four-letter chunk type followed by its data, because the checksum runs
  // over both. The checksum has to be right, or a reader could turn the file down as damaged
  // before the claimed size matters.
  auto chunk = [&](const std::string& type_data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type_data) {
      crc ^= c;
      // One bit of the reflected CRC-32 per turn. 0u - (crc & 1u) is all ones when the low bit is
      // set and zero otherwise, so the polynomial is mixed in without a branch.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // The length field counts the data alone, hence the four type letters come off: IEND has no
    // data and gets length 0. The CRC is inverted at the end, matching its start value of all
    // ones.
    return be32(static_cast<uint32_t>(type_data.size() - 4)) + type_data + be32(~crc);
  };
  // The literals that contain NUL bytes are built with an explicit length, since the one-argument
  // string constructor would stop at the first NUL. Both sides, 16000 and 8000, are below the
  // max_side of 16384 that /api/info reports, so the side limit is not what refuses this picture.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR" + be32(16000) + be32(8000) + std::string("\x08\x06\x00\x00\x00", 5)) +
         chunk("IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND");
}

// rqfx serve as a child process; its URL read from the first line it prints.
class ServerProcess {
 public:
  // rqfx GLOBAL... serve --root ROOT --port 0 SERVE...; stderr goes to the log.
  ServerProcess(const fs::path& root, const std::vector<std::string>& global,
                const std::vector<std::string>& serve, const fs::path& log) {
    // The child's standard output comes back through this pipe. If the pipe cannot be made, the
    // object stays without a child and with port 0, which the tests check for right after
    // construction.
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag, so standard output survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{RQFX_BINARY};
    // Global options such as --plugins must come before the word serve, and the options of serve
    // itself after it, which is why the constructor takes two lists.
    args.insert(args.end(), global.begin(), global.end());
    // Port 0 lets the system choose a free port, so servers from several tests or test runs do not
    // collide. The number chosen is known only from the line the server prints.
    args.insert(args.end(), {"serve", "--root", root.string(), "--port", "0"});
    args.insert(args.end(), serve.begin(), serve.end());
    // From here the child sets up its descriptors and environment and then becomes rqfx. If the
    // exec fails it leaves through _exit with 127, without running the test program's own exit
    // handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Truncated at each start, so the log holds the messages of this one server. If it cannot be
      // opened, stderr simply stays where the tests' own goes.
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::unsetenv("RQFX_PLUGIN_PATH");
      // execv wants mutable char pointers and a null at the end. The pointers lead into the
      // strings of args, so args must not be changed once this list is built.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    // A server that starts but never prints its line must not hang the suite. After thirty seconds
    // the loop gives up, the line does not parse and port() stays 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // Waiting in slices of 200 ms brings control back to the deadline check even when nothing
      // arrives. An interrupted poll is treated like a timeout.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      // Zero is end of file: the child has ended or closed its output, so there is nothing more to
      // wait for. This works because the parent has closed its own copy of the write end; with
      // that open, end of file would never come.
      if (n <= 0) break;
      // A read may return part of the line, so pieces are collected until a newline is among them.
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // http://HOST:PORT/
    const size_t colon = line.rfind(':');
    if (line.rfind("http://", 0) == 0 && colon != std::string::npos && colon > 6) {
      host_ = line.substr(7, colon - 7);
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  // Stop does nothing when the child has already been stopped, so a test may call it early to look
  // at the exit status and still let the object go out of scope.
  ~ServerProcess() { Stop(); }

  // Zero means that no usable URL was read. Tests assert on it before they send a request, and
  // print the log when it fails.
  int port() const { return port_; }
  // With WNOHANG, waitpid returns 0 while the child is still running.
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // SIGTERM by process id, then SIGKILL if it has not ended within ten seconds.
  int Stop() {
    // No child was started, or it has been waited for already. This guard also matters because
    // kill treats a negative pid as a group or broadcast target rather than one process.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    // On a normal end this is the raw wait status, to be read with WIFEXITED and WEXITSTATUS. The
    // other results are -1, which WIFEXITED does not take for a normal exit.
    int status = 0;
    // One hundred polls with 100 ms between them make up the ten seconds. Polling without blocking
    // leaves room for the SIGKILL that follows.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once waited for, the number may be given to an unrelated process, so it is forgotten at
        // once and no later signal can go to it.
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  // Gives a new client on each call, which lets threads send requests at the same time without
  // sharing a connection object. The caller owns it, and it may be used while the server process
  // is up.
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>(host_, port_);
    c->set_url_encode(false);  // the tests send paths encoded as they mean them
    c->set_read_timeout(60, 0);
    c->set_connection_timeout(10, 0);
    return c;
  }

 private:
  // -1 stands for no child. Stop puts it back to that value, which makes a second Stop, or the
  // destructor after it, do nothing.
  pid_t pid_ = -1;
  std::string host_;
  int port_ = 0;
};

// Never throws for a missing reply or a body that is not JSON: the first gives a null value, the
// second a discarded one, because parse is called with exceptions off. contains() is false for
// both, so the checks for an error field fail as ordinary test failures.
json JsonOf(const httplib::Result& r) {
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

// What our host renders in-process for one stage, the reference for the server.
World Reference(const std::string& effect, const World& in, const std::vector<std::string>& sets) {
  // Settings are applied in the order given and before the render. The result has the input's
  // depth and size, so it can be passed in again as the source of the next stage; that is how the
  // tests build a reference for a chain. The render is checked with EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  auto host = rqtest::LoadEffect(effect);
  for (const std::string& s : sets) rqfx::ApplySetting(*host, s);
  World src = in.Clone();
  World out(in.depth(), in.width(), in.height());
  EXPECT_EQ(host->Render(src, out, RenderPath::kSmart), PF_Err_NONE);
  return out;
}

// Shares one server and one folder between its tests, so they see each other's files. A test must
// leave the fixtures unchanged and use names of its own; several remove what they wrote at the
// end.
class ServeTest : public ::testing::Test {
 protected:
  // One server over one fixture folder for the whole suite; tests that need other
  // options start their own.
  static void SetUpTestSuite() {
    // A writable array is needed, because mkdtemp replaces the six X characters in place with the
    // name it made.
    char tmpl[] = "/tmp/rqfx_serve_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The served root is one level below the temporary folder. That gives the tests a real
    // neighbour, outside, to aim at with '..' and links, and a place for the log and work files
    // that the server does not list.
    root_ = base_ / "root";
    const fs::path outside = base_ / "outside";
    fs::create_directories(root_ / "seq");
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside);
    // Depths and sizes are picked to be told apart later: the tests check the listing for width 64
    // and for depths 16 and 32, and the 64x48 picture scales evenly to 16x12.
    rqfx::WriteImage((root_ / "a.png").string(), RandomWorld(Depth::k8, 64, 48, 1));
    rqfx::WriteImage((root_ / "deep.tif").string(), RandomWorld(Depth::k16, 40, 30, 2));
    rqfx::WriteImage((root_ / "float.tif").string(), RandomWorld(Depth::k32, 40, 30, 3));
    rqfx::WriteImage((root_ / "sub" / "b.png").string(), RandomWorld(Depth::k8, 20, 10, 4));
    // Three numbered frames, shot.0001.png to shot.0003.png, which the listing has to fold into
    // one entry. The names have room for a single digit after the zeros, so this pattern works up
    // to frame 9.
    for (int f = 1; f <= 3; ++f)
      rqfx::WriteImage((root_ / "seq" / ("shot.000" + std::to_string(f) + ".png")).string(),
                       RandomWorld(Depth::k8, 16, 8, 10 + f));
    // Lies beside the sequence frames and is a valid picture, so if it is missing from the listing
    // that is due to its name and not to its content.
    rqfx::WriteImage((root_ / "seq" / ".hidden.png").string(), RandomWorld(Depth::k8, 4, 4, 9));
    rqfx::WriteImage((outside / "secret.png").string(), RandomWorld(Depth::k8, 8, 8, 5));
    // Two files that have an image name but cannot be used: one is not an image at all, the other
    // has a header too big to accept. The server answers them with different statuses, 422 and
    // 413.
    Spit(root_ / "broken.png", "this is no PNG");
    Spit(root_ / "huge.png", HugePng());
    // Both links lead to the same picture outside, once directly and once through a folder. The
    // third link has a relative target, which resolves inside the root and must keep working.
    fs::create_symlink(outside / "secret.png", root_ / "escape.png");
    fs::create_directory_symlink(outside, root_ / "outdir");
    fs::create_symlink("a.png", root_ / "inside.png");
    // Started after the fixtures are complete, so no request can meet a half-made folder.
    server_ = new ServerProcess(root_, {}, {}, base_ / "server.log");
    ASSERT_GT(server_->port(), 0) << Slurp(base_ / "server.log");
  }
  static void TearDownTestSuite() {
    // The server is stopped before its folder is removed. Deleting a null pointer does nothing, so
    // this also holds when the setup gave up before the server was made.
    delete server_;
    server_ = nullptr;
    fs::remove_all(base_);
  }

  // Opens its own connection for each request, so the threads in the tests below can call it at
  // once. The result is empty if no reply came, which is why callers check it before they use the
  // status.
  httplib::Result Post(const std::string& path, const json& body) const {
    return server_->Client()->Post(path.c_str(), body.dump(), "application/json");
  }

  // Static, because the suite's setup and teardown run without a test object, while gtest makes a
  // new ServeTest for each test.
  static fs::path base_, root_;
  static ServerProcess* server_;
};
fs::path ServeTest::base_, ServeTest::root_;
ServerProcess* ServeTest::server_ = nullptr;

// ---------------------------------------------------------------------------
// What the page reads

TEST_F(ServeTest, PageAndInfo) {
  // The client does not encode paths, so the dotted and percent-encoded forms below reach the
  // server as they are written here.
  auto c = server_->Client();
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>rqfx preview</title>"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* asset : {"/app.js", "/app.css"}) {
    auto r = c->Get(asset);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << asset;
    // A size floor instead of exact content: the assets can be edited freely, but an empty or stub
    // answer fails.
    EXPECT_GT(r->body.size(), 1000u) << asset;
  }
  // Nothing but the embedded files is served as a page.
  for (const char* path : {"/nope.html", "/../../etc/passwd", "/..%2f..%2fetc%2fpasswd"}) {
    auto r = c->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_GE(r->status, 400) << path;
    // No line of a password file may come back. This is checked apart from the status, so an error
    // page that quoted the file would fail as well.
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << path;
  }
  const json info = JsonOf(c->Get("/api/info"));
  // The server reports the root with links resolved, so the expected side is made canonical too;
  // the two would differ on a system where /tmp is itself a link.
  EXPECT_EQ(fs::path(info["root"].get<std::string>()), fs::canonical(root_));
  EXPECT_EQ(info["limits"]["max_side"], 16384);
}

TEST_F(ServeTest, EffectsAreTheTablesTheModulesDefined) {
  const json list = JsonOf(server_->Client()->Get("/api/effects"))["effects"];
  ASSERT_TRUE(list.is_array());
  // The expected number is counted from the plug-in folder, so a new effect does not break this
  // test.
  const int modules = static_cast<int>(rqfx::FindModules({RQ_PLUGIN_DIR}).size());
  EXPECT_EQ(static_cast<int>(list.size()), modules);
  bool found = false;
  for (const json& e : list) {
    EXPECT_FALSE(e.contains("path")) << "module paths stay on the server";
    // The path check above runs for each effect; the detailed comparison below is for keying
    // alone.
    if (e["short_name"] != "keying") continue;
    found = true;
    // Exactly what our host learned from the module's PARAMS_SETUP.
    auto host = rqtest::LoadEffect("RQ_Keying");
    EXPECT_EQ(e["params"], rqfx::InfoJson(*host)["params"]);
    EXPECT_EQ(e["match_name"], "RQ_Keying_01_");
  }
  // Without this the test would pass with no comparison made if keying were missing from the list.
  EXPECT_TRUE(found);
}

TEST_F(ServeTest, ImageListCollapsesSequencesAndStaysInsideTheRoot) {
  const json body = JsonOf(server_->Client()->Get("/api/images"));
  std::map<std::string, json> by_path;
  // Indexed by path so that the checks do not depend on the order in which the server lists files.
  for (const json& e : body["images"]) by_path[e["path"].get<std::string>()] = e;
  for (const char* p : {"a.png", "deep.tif", "float.tif", "sub/b.png", "inside.png", "broken.png"})
    EXPECT_TRUE(by_path.count(p)) << p << " missing from " << body.dump();
  // A symlink that leaves the root, a folder link to outside, hidden files: not listed.
  for (const char* p : {"escape.png", "outdir/secret.png", "seq/.hidden.png"})
    EXPECT_FALSE(by_path.count(p)) << p;
  ASSERT_TRUE(by_path.count("seq/shot.0001.png"));
  const json& seq = by_path["seq/shot.0001.png"];
  // The three frames appear under the path of the first one. In the pattern each digit of the
  // frame number is a #, so shot.0001.png gives four of them, and the second frame has no entry of
  // its own.
  EXPECT_EQ(seq["frames"], 3);
  EXPECT_EQ(seq["pattern"], "shot.####.png");
  EXPECT_FALSE(by_path.count("seq/shot.0002.png"));
  EXPECT_EQ(by_path["a.png"]["width"], 64);
  EXPECT_EQ(by_path["deep.tif"]["depth"], 16);
  EXPECT_EQ(by_path["float.tif"]["depth"], 32);
  // Files that cannot be used are still listed, with the reason in place of being dropped, so the
  // page can say what is wrong with them.
  EXPECT_TRUE(by_path["broken.png"].contains("error"));
  EXPECT_TRUE(by_path["huge.png"]["error"].get<std::string>().find("16000x8000") !=
              std::string::npos)
      << by_path["huge.png"].dump();
}

TEST_F(ServeTest, SourcePicturesAtEachDepthSizeAndFormat) {
  auto c = server_->Client();
  // Read back from the file without naming a depth, so the expected pixels come from what is on
  // disk.
  const World a = rqfx::ReadImage((root_ / "a.png").string());
  auto raw = c->Get("/api/image?path=a.png");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->status, 200) << raw->body;
  // A raw body is bare pixels, so these headers are the one place where a client learns the
  // picture's shape.
  EXPECT_EQ(raw->get_header_value("X-Rqfx-Width"), "64");
  EXPECT_EQ(raw->get_header_value("X-Rqfx-Height"), "48");
  EXPECT_EQ(raw->body, Shown(a));

  // 16 bits: narrowed by rounding.  Float: clamped, with the sRGB curve by default
  // for a float file and on request, as stored with view=none.
  const World deep = rqfx::ReadImage((root_ / "deep.tif").string());
  EXPECT_EQ(c->Get("/api/image?path=deep.tif")->body, Shown(deep));
  const World flt = rqfx::ReadImage((root_ / "float.tif").string());
  auto srgb = c->Get("/api/image?path=float.tif");
  auto plain = c->Get("/api/image?path=float.tif&view=none");
  EXPECT_EQ(srgb->get_header_value("X-Rqfx-View"), "srgb");
  EXPECT_EQ(plain->body, Shown(flt, false));
  // Checked before the loop, which indexes the body without bounds: 40 x 30 pixels of 4 bytes make
  // 4800.
  ASSERT_EQ(srgb->body.size(), size_t{40 * 30 * 4});
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const PF_PixelFloat& p = flt.at<PF_PixelFloat>(x, y);
      const float ch[4] = {p.red, p.green, p.blue, p.alpha};
      for (int k = 0; k < 4; ++k) {
        // The sRGB curve is worked out here on its own, not through DisplayImage, so a mistake in
        // that function cannot hide. Clamping comes first: -0.2 gives 0 and 1.7 gives 255. A
        // colour of 0.5 becomes about 0.7354 and then 188; one of 0.002 takes the linear part,
        // 0.02584, and becomes 7. Alpha skips the curve, so 0.5 there gives 128.
        const double v = std::clamp<double>(ch[k], 0.0, 1.0);
        const double e = k == 3           ? v
                         : v <= 0.0031308 ? v * 12.92
                                          : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        const int want = static_cast<int>(std::lround(e * 255));
        // Rows follow each other without padding: x 3, y 2, channel 1 is byte (2 * 40 + 3) * 4 + 1
        // = 333. The cast matters where char is signed, since values above 127 would otherwise
        // compare as negative.
        ASSERT_EQ(static_cast<uint8_t>(srgb->body[size_t(y * 40 + x) * 4 + k]), want)
            << "x " << x << " y " << y << " channel " << k << " value " << ch[k];
      }
    }
  // An 8-bit file rendered at 32 bits shows as at 8 unless the curve is asked for.
  EXPECT_EQ(c->Get("/api/image?path=a.png&depth=32")->body, Shown(a));

  // The limit applies to the longer side and the shape is kept: 64 becomes 16, a quarter, and 48
  // becomes 12.
  auto small = c->Get("/api/image?path=a.png&max_size=16");
  EXPECT_EQ(small->get_header_value("X-Rqfx-Width"), "16");
  EXPECT_EQ(small->get_header_value("X-Rqfx-Height"), "12");
  EXPECT_EQ(small->body.size(), size_t{16 * 12 * 4});

  auto png = c->Get("/api/image?path=a.png&format=png");
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // Lets OpenImageIO decode the reply from memory. The reader keeps a pointer to this object, so
  // it is declared before the reader and therefore destroyed after it.
  OIIO::Filesystem::IOMemReader mem(png->body.data(), png->body.size());
  OIIO::ImageSpec config, spec;
  // Without this hint OpenImageIO multiplies colour by alpha while reading a PNG, and the result
  // would differ from the straight RGBA of the raw reply.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::create("png");
  ASSERT_TRUE(in) << OIIO::geterror();
  ASSERT_TRUE(in->set_ioproxy(&mem));
  ASSERT_TRUE(in->open("preview.png", spec, config)) << in->geterror();
  std::string pixels(64 * 48 * 4, '\0');
  // Four channels of 8 bits, written without padding, fill exactly the 64 * 48 * 4 bytes set
  // aside. The result can then be compared with the raw reply as a whole.
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, pixels.data()));
  EXPECT_EQ(pixels, raw->body);
}

// ---------------------------------------------------------------------------
// Rendering

TEST_F(ServeTest, RenderIsWhatOurHostRenders) {
  const World a = rqfx::ReadImage((root_ / "a.png").string());
  auto one = Post("/api/render",
                  {{"image", "a.png"}, {"chain", {{{"effect", "blur"}, {"set", {{"1", "3.5"}}}}}}});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body;
  // The setting was sent as text here, 3.5 for parameter 1, and numbers and booleans are sent
  // below; both forms have to reach the effect as the same values.
  EXPECT_EQ(one->body, Shown(Reference("RQ_Blur", a, {"1=3.5"})));

  // Two stages, each on the one before, at 16 bits, values as numbers and booleans.
  const World a16 = rqfx::ReadImage((root_ / "a.png").string(), Depth::k16);
  auto two = Post("/api/render", {{"image", "a.png"},
                                  {"depth", 16},
                                  {"chain",
                                   {{{"effect", "RQ_Blur_01_"}, {"set", {{"1", 2}, {"2", 1}}}},
                                    {{"effect", "scroll"}, {"set", {{"1", -7}, {"3", true}}}}}}});
  ASSERT_EQ(two->status, 200) << two->body;
  EXPECT_EQ(two->get_header_value("X-Rqfx-Depth"), "16");
  // The second reference starts from the full 16-bit result of the first, not from the 8 bits
  // shown. A server that narrowed between stages would round twice and differ here. The JSON value
  // true corresponds to on.
  const World stage1 = Reference("RQ_Blur", a16, {"1=2", "2=1"});
  EXPECT_EQ(two->body, Shown(Reference("RQ_Scroll", stage1, {"1=-7", "3=on"})));

  // The plain path.
  auto plain = Post("/api/render", {{"image", "a.png"},
                                    {"path", "plain"},
                                    {"chain", {{{"effect", "blur"}, {"set", {{"1", "3.5"}}}}}}});
  // The same stage as the first request, which left the path at its default, so the two render
  // paths must agree to the byte.
  EXPECT_EQ(plain->body, one->body);
}

TEST_F(ServeTest, BadRequestsGetAMessageAndTheServerGoesOn) {
  // A raw body, since some of the cases are deliberately not valid JSON, with the status expected
  // and a piece of the message that must appear.
  struct Case {
    std::string body;
    int status;
    std::string says;
  };
  const std::string blur = R"({"effect":"blur","set":{"1":"2"}})";
  std::string many = R"({"image":"a.png","chain":[)";
  // Seventeen valid stages, one more than the limit of 16, so the number of stages is the one
  // thing to object to. The comma is left out before the first.
  for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + blur;
  many += "]}";
  const std::vector<Case> cases = {
      {"not json", 400, "not a JSON object"},
      {"[1,2]", 400, "not a JSON object"},
      {"{}", 400, "'image'"},
      {R"({"image":5})", 400, "'image'"},
      {R"({"image":"a.png","depth":12})", 400, "8, 16 or 32"},
      {R"({"image":"a.png","depth":"deep"})", 400, "malformed"},
      {R"({"image":"a.png","path":"fast"})", 400, "smart or plain"},
      {R"({"image":"a.png","view":"hdr"})", 400, "srgb or none"},
      {R"({"image":"a.png","format":"gif"})", 400, "raw or png"},
      {R"({"image":"a.png","chain":"blur"})", 400, "list of stages"},
      {R"({"image":"a.png","chain":[{"set":{}}]})", 400, "'effect'"},
      {R"({"image":"a.png","chain":[{"effect":"nope"}]})", 400, "unknown effect 'nope'"},
      // Modules are the ones loaded at start; the page cannot name a file.
      {R"({"image":"a.png","chain":[{"effect":")" + rqtest::PluginPath("RQ_Blur") + R"("}]})", 400,
       "unknown effect"},
      {R"({"image":"a.png","chain":[{"effect":"blur","set":{"1":"999"}}]})", 400,
       "stage 1 (blur): value 999"},
      {R"({"image":"a.png","chain":[{"effect":"blur","set":{"1":[1]}}]})", 400, "must be"},
      {R"({"image":"a.png","chain":[{"effect":"blur","set":{"nope":"1"}}]})", 400,
       "unknown parameter 'nope'"},
      {R"({"image":"a.png","chain":[{"effect":"blur","set":["1=2"]}]})", 400, "'set'"},
      {R"({"image":"a.png","depth":32,"path":"plain"})", 400, "8 and 16 bits only"},
      {R"({"image":"broken.png"})", 422, "broken.png"},
      {R"({"image":"huge.png"})", 413, "16000x8000"},
      {many, 400, "at most 16 stages"},
  };
  auto c = server_->Client();
  for (const Case& k : cases) {
    // All cases go to the same server in turn, so one that damaged its state or ended it would
    // make later cases fail too.
    auto r = c->Post("/api/render", k.body, "application/json");
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->status, k.status) << k.body << " -> " << r->body;
    const json j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.contains("error")) << r->body;
    EXPECT_NE(j["error"].get<std::string>().find(k.says), std::string::npos)
        << k.body << " -> " << j["error"];
    // Messages name files relative to the root.
    EXPECT_EQ(j["error"].get<std::string>().find(root_.string()), std::string::npos);
  }
  // Wrong content types, other sites, a Host header that is not this server's.
  auto text = c->Post("/api/render", R"({"image":"a.png"})", "text/plain");
  EXPECT_EQ(text->status, 415);
  httplib::Headers evil_origin{{"Origin", "http://evil.example"}};
  EXPECT_EQ(c->Post("/api/render", evil_origin, R"({"image":"a.png"})", "application/json")->status,
            403);
  // The port is the right one and the name is not, so the refusal must come from the host name.
  // The request with the server's own origin further down shows that the origin check does not
  // shut out the page itself.
  httplib::Headers evil_host{{"Host", "evil.example:" + std::to_string(server_->port())}};
  EXPECT_EQ(c->Get("/api/info", evil_host)->status, 403);
  httplib::Headers own_origin{{"Origin", "http://127.0.0.1:" + std::to_string(server_->port())}};
  EXPECT_EQ(c->Post("/api/render", own_origin, R"({"image":"a.png"})", "application/json")->status,
            200);
  EXPECT_EQ(c->Get("/api/nothing")->status, 404);
  EXPECT_EQ(c->Get("/api/render")->status, 404);  // a POST route
  // A body over the JSON cap.
  const std::string big = R"({"image":"a.png","pad":")" + std::string(2 << 20, 'x') + "\"}";
  EXPECT_EQ(c->Post("/api/render", big, "application/json")->status, 413);
  // After all the refusals the process must still be running and also answer; the next request
  // checks the second part.
  EXPECT_TRUE(server_->Alive());
  EXPECT_EQ(c->Get("/api/info")->status, 200);
}

TEST_F(ServeTest, PathsThatLeaveTheRootAreRefused) {
  struct Case {
    std::string query;  // as sent, percent-encoded
    int status;
  };
  // The statuses tell two kinds of refusal apart. 400 is for a path that is wrong as written:
  // '..', absolute, a NUL byte, empty or a folder. 403 is for one that looks harmless but leads
  // outside once its links are followed. A path that stays inside and names nothing gets 404.
  const std::vector<Case> cases = {
      {"..%2Fa.png", 400},                      // ../a.png
      {"%2e%2e%2f%2e%2e%2fetc%2fpasswd", 400},  // ../../etc/passwd, encoded
      {"%2E%2E/a.png", 400},                    // ../a.png, encoded in capitals
      {"%252e%252e%252fetc%252fpasswd", 404},  // decoded once: the file "%2e%2e%2f..." is not there
      {"%2Fetc%2Fpasswd", 400},                // absolute
      {"sub%2F..%2F..%2Fetc%2Fpasswd", 400},   // '..' in the middle
      {"a%00.png", 400},                       // NUL
      {"escape.png", 403},                     // a symlink to a file outside
      {"outdir%2Fsecret.png", 403},            // through a folder link to outside
      {"missing.png", 404},
      {"sub", 400},  // a folder
      {"", 400},
      {"inside.png", 200},  // a symlink that stays inside is fine
  };
  auto c = server_->Client();
  for (const Case& k : cases) {
    auto r = c->Get(("/api/image?path=" + k.query).c_str());
    ASSERT_TRUE(r) << k.query;
    // The body is cut to 200 bytes in the message, because a case that wrongly succeeds would
    // print a whole picture.
    EXPECT_EQ(r->status, k.status) << k.query << " -> " << r->body.substr(0, 200);
    if (k.status != 200) {
      EXPECT_TRUE(JsonOf(r).contains("error")) << k.query;
    }
  }
  // The same refusals for the paths in request bodies, and for writing.
  for (const char* image : {"../root/a.png", "/etc/passwd", "escape.png", "outdir/secret.png"})
    for (const char* route : {"/api/render", "/api/render-to-file", "/api/export"}) {
      auto r = Post(route, {{"image", image}});
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->status == 400 || r->status == 403)
          << route << " " << image << " -> " << r->status;
    }
  // Lists what is really in the folder outside after all the attempts. Statuses alone would not
  // show a file written through one of the links.
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(base_ / "outside"))
    outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"secret.png"});
}

TEST_F(ServeTest, NewestRequestOfAClientWins) {
  const json req = {{"image", "a.png"},
                    {"client", "tab-1"},
                    {"chain", {{{"effect", "blur"}, {"set", {{"1", "1"}}}}}}};
  // Both copies keep the same client name, since sequence numbers are compared within one client.
  json newer = req, older = req;
  newer["seq"] = 10;
  older["seq"] = 9;
  // The higher number has to finish first. When 9 arrives after 10 it is already out of date, and
  // the answer is 409 without a picture.
  EXPECT_EQ(Post("/api/render", newer)->status, 200);
  EXPECT_EQ(Post("/api/render", older)->status, 409);  // overtaken before it started

  // A burst from one client: whatever is dropped, the newest is rendered.
  std::vector<int> status(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      json r = req;
      r["client"] = "tab-2";
      r["seq"] = 100 + i;
      // Starts are spread from 0 to 21 ms, so requests tend to arrive in the order of their
      // numbers while earlier ones may still be at work. The checks below hold for any timing.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
      auto res = Post("/api/render", r);
      status[i] = res ? res->status : -1;
    });
  for (auto& t : threads) t.join();
  // The last request carries 107, the highest number, so nothing can overtake it and it must
  // succeed. How many of the others end in 409 depends on timing, so either answer is accepted for
  // them.
  EXPECT_EQ(status.back(), 200);
  for (int s : status) EXPECT_TRUE(s == 200 || s == 409) << s;
}

TEST_F(ServeTest, SeveralClientsAtOnce) {
  // Eight tabs, each its own client, rendering chains on different images at once.
  const std::vector<std::string> images = {"a.png", "deep.tif", "float.tif", "sub/b.png"};
  // Rendered one after another first, as the reference. The parallel replies must match these byte
  // for byte, so state shared between renders would show as a difference.
  std::vector<std::string> first(images.size());
  for (size_t k = 0; k < images.size(); ++k) {
    auto r =
        Post("/api/render",
             {{"image", images[k]},
              {"chain", {{{"effect", "blur"}, {"set", {{"1", "2"}}}}, {{"effect", "noisecut"}}}}});
    ASSERT_EQ(r->status, 200) << r->body;
    first[k] = r->body;
  }
  // Sixteen requests over four images, so each image is rendered by four threads. Every request
  // has a client name of its own, which keeps the newest-wins rule from dropping any of them.
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = Post(
          "/api/render",
          {{"image", images[i % images.size()]},
           {"client", "tab" + std::to_string(i)},
           {"seq", 1},
           {"chain", {{{"effect", "blur"}, {"set", {{"1", "2"}}}}, {{"effect", "noisecut"}}}}});
      // A failed request leaves what went wrong in place of the pixels, so the
      // comparison below says it.
      got[i] = !r                 ? "no reply: " + httplib::to_string(r.error())
               : r->status != 200 ? "status " + std::to_string(r->status) + ": " + r->body
                                  : r->body;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], first[i % images.size()]) << i;
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(ServeTest, RenderToFileWritesNewNamesOnly) {
  // Takes the first name the server would choose. The two renders must then go to _2 and _3, and
  // this text must still be there afterwards.
  Spit(root_ / "a_scroll.png", "someone else's file");
  const json req = {{"image", "a.png"}, {"chain", {{{"effect", "scroll"}, {"set", {{"1", "5"}}}}}}};
  auto first = Post("/api/render-to-file", req);
  auto second = Post("/api/render-to-file", req);
  ASSERT_EQ(first->status, 200) << first->body;
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(JsonOf(first)["path"], "a_scroll_2.png");
  EXPECT_EQ(JsonOf(second)["path"], "a_scroll_3.png");
  EXPECT_EQ(Slurp(root_ / "a_scroll.png"), "someone else's file");
  const World a = rqfx::ReadImage((root_ / "a.png").string());
  const World want = Reference("RQ_Scroll", a, {"1=5"});
  // The file is compared as a picture with the in-process render, so the check does not depend on
  // how the PNG was compressed.
  EXPECT_TRUE(rqfx::ReadImage((root_ / "a_scroll_2.png").string()).SamePixels(want));
  // Beside a source in a folder, in a format that holds the depth; nothing hidden
  // (no temporary file) left behind.
  auto deep = Post("/api/render-to-file", {{"image", "sub/b.png"}, {"depth", 16}});
  ASSERT_EQ(deep->status, 200) << deep->body;
  EXPECT_EQ(JsonOf(deep)["path"], "sub/b_copy.png");
  auto flt = Post("/api/render-to-file", {{"image", "sub/b.png"}, {"depth", 32}});
  EXPECT_EQ(JsonOf(flt)["path"], "sub/b_copy.exr");
  // The seq folder is left out on purpose, as it holds the hidden fixture.
  for (const fs::path& dir : {root_, root_ / "sub"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// The file written keeps what the source was, as rqfx render does: a half RGB EXR
// comes out half RGB with its attributes; a JPEG source gives a JPEG, and alpha
// lost to it is said.
TEST_F(ServeTest, RenderToFileKeepsWhatTheSourceWas) {
  // A folder of its own, removed at the end, so these files do not turn up in tests that look
  // through the shared root.
  const fs::path dir = root_ / "keep";
  fs::create_directory(dir);
  {
    auto out = OIIO::ImageOutput::create("exr");
    // Three channels in half float, a layout that the RGBA worlds used elsewhere do not have, so
    // it must be carried over from the source file. The fill value 0.5 is exact in half.
    OIIO::ImageSpec spec(8, 6, 3, OIIO::TypeDesc::HALF);
    spec.attribute("rq:shot", "sh020");
    std::vector<float> px(8 * 6 * 3, 0.5f);
    ASSERT_TRUE(out->open((dir / "plate.exr").string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
    rqfx::WriteImage((dir / "photo.jpg").string(), RandomWorld(Depth::k8, 8, 6, 6));
  }
  auto exr = Post("/api/render-to-file", {{"image", "keep/plate.exr"}});
  ASSERT_EQ(exr->status, 200) << exr->body;
  EXPECT_EQ(JsonOf(exr)["path"], "keep/plate_copy.exr");
  EXPECT_EQ(JsonOf(exr)["format"], "half");
  auto in = OIIO::ImageInput::open((dir / "plate_copy.exr").string());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->spec().nchannels, 3);
  EXPECT_EQ(in->spec().format, OIIO::TypeDesc::HALF);
  // The attribute is an invented one, so it can be in the output only if it was copied from the
  // source.
  EXPECT_EQ(in->spec().get_string_attribute("rq:shot"), "sh020");
  in.reset();
  // Keyed transparent into a JPEG: alpha dropped, and the answer says so.
  const json keyed = {{"image", "keep/photo.jpg"},
                      {"chain",
                       {{{"effect", "keying"},
                         {"set", {{"key0.enabled", "on"}, {"key0.tolerance", "100"}}}}}}};
  auto jpg = Post("/api/render-to-file", keyed);
  ASSERT_EQ(jpg->status, 200) << jpg->body;
  EXPECT_EQ(JsonOf(jpg)["path"], "keep/photo_keying.jpg");
  EXPECT_EQ(JsonOf(jpg)["channels"], 3);
  // The request succeeds in spite of the loss: the JPEG is written with three channels and the
  // warning stands next to its path.
  EXPECT_NE(JsonOf(jpg)["warning"].get<std::string>().find("alpha"), std::string::npos);
  fs::remove_all(dir);
}

TEST_F(ServeTest, ExportedCommandRendersTheSamePixels) {
  // One chain with a single stage and one with two, because the export words them differently: the
  // first as render blur, the second as a list of -e stages.
  for (const json& chain : {json{{{"effect", "blur"}, {"set", {{"1", "4"}, {"2", "1"}}}}},
                            json{{{"effect", "blur"}, {"set", {{"1", "4"}}}},
                                 {{"effect", "scroll"}, {"set", {{"2", "3"}}}}}}) {
    const json req = {{"image", "deep.tif"}, {"chain", chain}};
    const json exp = JsonOf(Post("/api/export", req));
    const std::string cmd = exp["command"].get<std::string>();
    // rfind with position 0 tests for a prefix. The prefix matters further down, where the program
    // name is replaced by the path of the binary under test.
    ASSERT_EQ(cmd.rfind("rqfx render ", 0), 0u) << cmd;
    EXPECT_NE(cmd.find("--depth 16"), std::string::npos) << cmd;
    // Parameters by their ASCII keys; a chain as -e stages.
    EXPECT_NE(cmd.find(chain.size() == 1 ? "render blur "
                                         : " -e blur --set size=4 -e scroll --set shift_y=3"),
              std::string::npos)
        << cmd;
    EXPECT_NE(cmd.find("--set size=4"), std::string::npos) << cmd;
    const fs::path out = root_ / exp["output"].get<std::string>();
    EXPECT_FALSE(fs::exists(out)) << "the proposed output is a new name";
    std::string run = "unset RQFX_PLUGIN_PATH; " + cmd;
    // Replaces the four letters rqfx wherever a render call begins and leaves the rest of the
    // command as exported. The search goes on behind the replaced place, so it always moves
    // forward and ends.
    for (size_t pos = 0; (pos = run.find("rqfx render ", pos)) != std::string::npos;) {
      run.replace(pos, 4, Quote(RQFX_BINARY));
      pos += 4;
    }
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    // Rendered by the server from the same request, to compare with what the command line wrote.
    auto shown = Post("/api/render", req);
    ASSERT_EQ(shown->status, 200);
    const World written = rqfx::ReadImage(out.string());
    EXPECT_EQ(written.depth(), Depth::k16);
    EXPECT_EQ(Shown(written), shown->body) << cmd;
    fs::remove(out);
    // The exported chain file (and the preset of a chain of one) render the same.
    const fs::path chain_file = base_ / "chain.json", again = base_ / "again.tif";
    Spit(chain_file, exp["chain_text"].get<std::string>());
    EXPECT_EQ(json::parse(exp["chain_text"].get<std::string>())["format"], "rqfx-chain");
    std::string by_file = "unset RQFX_PLUGIN_PATH; " + Quote(RQFX_BINARY) + " render " +
                          Quote((root_ / "deep.tif").string()) + " -o " + Quote(again.string()) +
                          " --chain " + Quote(chain_file.string());
    // For a single stage the same file is overwritten with the preset text, and the command run is
    // render blur with --preset. Longer chains keep the chain file, and the export gives null for
    // the preset, since a preset describes one effect.
    if (chain.size() == 1) {
      Spit(chain_file, exp["preset_text"].get<std::string>());
      by_file = "unset RQFX_PLUGIN_PATH; " + Quote(RQFX_BINARY) + " render blur " +
                Quote((root_ / "deep.tif").string()) + " -o " + Quote(again.string()) +
                " --preset " + Quote(chain_file.string());
    } else {
      EXPECT_TRUE(exp["preset_text"].is_null());
    }
    ASSERT_EQ(std::system(by_file.c_str()), 0) << by_file;
    EXPECT_EQ(Shown(rqfx::ReadImage(again.string())), shown->body);
    fs::remove(again);
  }
}

TEST_F(ServeTest, UploadsAreCheckedAndNeverReplaceAFile) {
  auto c = server_->Client();
  const std::string png = Slurp(root_ / "a.png");
  // The name goes into the URL as it stands, so the callers pass it already percent-encoded. The
  // content type has a default, and one case below replaces it.
  auto up = [&](const std::string& name, const std::string& bytes,
                const std::string& type = "application/octet-stream") {
    return c->Post(("/api/upload?name=" + name).c_str(), bytes, type.c_str());
  };
  auto first = up("drop%20me.png", png);
  auto second = up("drop%20me.png", png);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(JsonOf(first)["path"], "uploads/drop_me.png");
  // The space became an underscore. The second upload has the same bytes and still gets a name of
  // its own: an existing file is not reused, let alone replaced.
  EXPECT_EQ(JsonOf(second)["path"], "uploads/drop_me_2.png");
  EXPECT_EQ(Slurp(root_ / "uploads" / "drop_me.png"), png);
  // Just the last part of the name is kept, so the file ends up in uploads whatever folders stand
  // before it.
  EXPECT_EQ(JsonOf(up("..%2F..%2Fevil.png", png))["path"], "uploads/evil.png");
  EXPECT_EQ(up("x.txt", png)->status, 400);
  EXPECT_EQ(up("..png", png)->status, 400);
  EXPECT_EQ(up("empty.png", "")->status, 400);
  // The content is checked as well as the name: bytes that are no image give 422, while the header
  // of an oversized one gives 413.
  EXPECT_EQ(up("fake.png", "no image at all")->status, 422);
  EXPECT_EQ(up("big.png", HugePng())->status, 413);
  EXPECT_EQ(up("a.png", png, "application/json")->status, 415);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "uploads"))
    names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison. The exact list
  // also proves that the refused uploads left nothing behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"drop_me.png", "drop_me_2.png", "evil.png"}));
  // The upload is an image like the others.
  EXPECT_EQ(c->Get("/api/image?path=uploads%2Fdrop_me.png")->body,
            Shown(rqfx::ReadImage((root_ / "a.png").string())));
}

// ---------------------------------------------------------------------------
// Servers with other settings

TEST(ServeOptions, CapsPluginErrorsAndAForeignUploadFolder) {
  char tmpl[] = "/tmp/rqfx_serve_caps.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl, root = base / "root", plugins = base / "plugins";
  fs::create_directories(root);
  fs::create_directories(plugins);
  fs::create_directories(base / "elsewhere");
  // The uploads folder exists here as a link that leads out of the root, so the server finds it
  // ready made instead of creating its own.
  fs::create_directory_symlink(base / "elsewhere", root / "uploads");
  // A plug-in folder with two modules, one that works and one that fails when it renders. The
  // links keep the real names, and the list of effects must have exactly these two.
  fs::create_symlink(rqtest::PluginPath("RQ_Blur"), plugins / "RQ_Blur.so");
  fs::create_symlink(RQFX_FAILING_EFFECT, plugins / "RQ_Failing.so");
  rqfx::WriteImage((root / "wide.png").string(), RandomWorld(Depth::k8, 120, 10, 7));
  rqfx::WriteImage((root / "ok.png").string(), RandomWorld(Depth::k8, 90, 90, 8));
  {
    // The limits are set low so that small fixtures reach them: 120 pixels is over the side limit
    // of 100, 90 x 90 is within it, and an upload of 2 << 20 bytes is over the cap of 1.
    ServerProcess server(root, {"--plugins", plugins.string()},
                         {"--max-side", "100", "--max-upload", "1"}, base / "log");
    ASSERT_GT(server.port(), 0) << Slurp(base / "log");
    auto c = server.Client();
    auto post = [&](const json& body) {
      return c->Post("/api/render", body.dump(), "application/json");
    };
    // Only the modules of the plug-in folder rqfx was started with.
    EXPECT_EQ(JsonOf(c->Get("/api/effects"))["effects"].size(), 2u);
    // Images larger than --max-side are refused from their header.
    auto wide = post({{"image", "wide.png"}});
    EXPECT_EQ(wide->status, 413);
    EXPECT_NE(JsonOf(wide)["error"].get<std::string>().find("120x10"), std::string::npos);
    EXPECT_EQ(post({{"image", "ok.png"}})->status, 200);
    // A failing effect: its error and message, and the server serves on.
    auto failed = post({{"image", "ok.png"}, {"chain", {{{"effect", "failing"}}}}});
    EXPECT_EQ(failed->status, 422);
    const std::string msg = JsonOf(failed)["error"].get<std::string>();
    EXPECT_NE(msg.find("RQ_Failing_01_ failed with error 516"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Couldn't load suite."), std::string::npos) << msg;
    // The same server and image with the other effect, to show that the failed render left nothing
    // behind that hinders the next one.
    EXPECT_EQ(post({{"image", "ok.png"}, {"chain", {{{"effect", "blur"}}}}})->status, 200);
    // Uploads: over --max-upload, and into an uploads folder that leads outside.
    const std::string png = Slurp(root / "ok.png");
    EXPECT_EQ(
        c->Post("/api/upload?name=x.png", std::string(2 << 20, 'x'), "application/octet-stream")
            ->status,
        413);
    EXPECT_EQ(c->Post("/api/upload?name=x.png", png, "application/octet-stream")->status, 403);
    // The status says refused; this makes sure that nothing was written through the link before
    // the refusal.
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
    EXPECT_TRUE(server.Alive());
    // Stopped by hand to get the exit status, which the destructor would discard. A server that
    // had to be killed returns -1 here and fails the check.
    const int status = server.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM stops it cleanly";
  }
  {
    // Another address only when asked for, with a warning.
    ServerProcess other(root, {}, {"--host", "127.0.0.2"}, base / "log2");
    ASSERT_GT(other.port(), 0) << Slurp(base / "log2");
    EXPECT_EQ(other.Client()->Get("/api/info")->status, 200);
    // Ended before the log is read, so the warning has been written by then.
    other.Stop();
    EXPECT_NE(Slurp(base / "log2").find("warning: serving on 127.0.0.2"), std::string::npos);
  }
  fs::remove_all(base);
}

// ---------------------------------------------------------------------------
// rqfx gallery

TEST(Gallery, BeforeAndAfterSheet) {
  char tmpl[] = "/tmp/rqfx_gallery_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const World a = RandomWorld(Depth::k8, 64, 48, 21);
  const World f = RandomWorld(Depth::k32, 40, 30, 22);
  rqfx::WriteImage((dir / "a.png").string(), a);
  rqfx::WriteImage((dir / "f.tif").string(), f);
  Spit(dir / "broken.png", "no image");
  Spit(dir / "bad.json",
       R"({"format": "rqfx-chain", "version": 1, "stages": [{"effect": "nope"}]})");
  // Runs in the test folder, so file names in the arguments can be short, and both outputs go to
  // files there. They are overwritten by each run, so err.txt must be read before the next one.
  // Returns the exit code, or -1 if the command did not end normally.
  auto run = [&](const std::string& args) {
    const std::string cmd = "cd " + Quote(dir.string()) + " && unset RQFX_PLUGIN_PATH; " +
                            Quote(RQFX_BINARY) + " " + args + " > out.txt 2> err.txt";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // Builds the two inputs for the gallery with rqfx itself: a chain of two stages and a preset of
  // one. Both are then passed with --chain.
  ASSERT_EQ(run("render -e blur --set size=3 -e scroll --set shift_x=5 --save-chain warm.json"), 0)
      << Slurp(dir / "err.txt");
  ASSERT_EQ(run("preset save blur -o soft.json --set size=2"), 0) << Slurp(dir / "err.txt");

  // Two images and two chains. The file names under img follow from this: image number, image
  // name, chain number, chain name, so 2_f_2_soft.png is the second image through the second
  // chain.
  ASSERT_EQ(run("gallery a.png f.tif --chain warm.json --chain soft.json -o sheet --thumb 32"), 0)
      << Slurp(dir / "err.txt");
  const std::string page = Slurp(dir / "sheet" / "index.html");
  for (const char* text :
       {"<th>warm<small>warm.json</small></th>", "<th>soft<small>soft.json</small>",
        "RQ_Blur_01_: size = 3.0 (ブラーサイズ)", "RQ_Scroll_01_: shift_x = 5 (shiftX)",
        "RQ_Blur_01_: size = 2.0 (ブラーサイズ)", "img/1_a_1_warm_thumb.png", "img/2_f_2_soft.png",
        "64×48, 8-bit", "40×30, float"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  // Full pictures as the preview shows them; thumbnails at most --thumb a side.
  const World before = rqfx::ReadImage((dir / "sheet/img/1_a_before.png").string());
  EXPECT_TRUE(before.SamePixels(a));
  // The command line used the keys size and shift_x; the reference sets the same parameters by
  // number, 1 in both effects.
  const World warm = Reference("RQ_Scroll", Reference("RQ_Blur", a, {"1=3"}), {"1=5"});
  EXPECT_TRUE(rqfx::ReadImage((dir / "sheet/img/1_a_1_warm.png").string()).SamePixels(warm));
  const rqfx::ImageInfo thumb = rqfx::ProbeImage((dir / "sheet/img/1_a_1_warm_thumb.png").string());
  // The longer side is brought to 32, half of 64, and 48 becomes 24 with it.
  EXPECT_EQ(thumb.width, 32);
  EXPECT_EQ(thumb.height, 24);
  const World soft_f = Reference("RQ_Blur", f, {"1=2"});
  EXPECT_EQ(Shown(rqfx::ReadImage((dir / "sheet/img/2_f_2_soft.png").string())),
            Shown(soft_f, true));  // a float file: with the sRGB curve

  // An image that cannot be read gets a message in its row and a non-zero exit.
  EXPECT_EQ(run("gallery a.png broken.png --chain soft.json -o sheet2"), 1);
  EXPECT_NE(Slurp(dir / "sheet2" / "index.html").find("class=\"error\""), std::string::npos);
  EXPECT_NE(Slurp(dir / "err.txt").find("broken.png"), std::string::npos);
  // A bad chain file stops it before anything is written.
  EXPECT_NE(run("gallery a.png --chain bad.json -o sheet3"), 0);
  EXPECT_NE(Slurp(dir / "err.txt").find("bad.json"), std::string::npos) << Slurp(dir / "err.txt");
  // The chain file is valid JSON but names an unknown effect, and not even the output folder may
  // appear.
  EXPECT_FALSE(fs::exists(dir / "sheet3"));
  fs::remove_all(dir);
}

}  // namespace
