// Reading image files into host worlds and writing worlds back, with OpenImageIO.
#include "image_io.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace rqfx {
namespace fs = std::filesystem;
using rqhost::Depth;
using rqhost::World;

namespace {

// Some codec libraries (libpng) print their own complaint on stderr besides the
// error that OpenImageIO hands back to us.  Our message says it in one line, so
// stderr is pointed at /dev/null while a file is read or written.  Several frames
// may be read and written at once: the first to start points it away, the last to
// finish gives it back (rqfx's own progress writes to its own copy of stderr).
class QuietStderr {
 public:
  QuietStderr() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ > 0) return;
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ > 0 || saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;
};

// OIIO messages may span lines; ours are one line.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? std::string("unknown error") : s;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Depth DepthOfType(OIIO::TypeDesc t) {
  switch (t.basetype) {
    case OIIO::TypeDesc::UINT8:
    case OIIO::TypeDesc::INT8:
      return Depth::k8;
    case OIIO::TypeDesc::UINT16:
    case OIIO::TypeDesc::INT16:
      return Depth::k16;
    default:
      return Depth::k32;  // half, float and anything wider are read as float
  }
}

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ImageError("input " + Quoted(path) + " does not exist");
  if (fs::is_directory(path, ec)) throw ImageError("input " + Quoted(path) + " is a directory");
  if (::access(path.c_str(), R_OK) != 0)
    throw ImageError("cannot read input " + Quoted(path) + ": " + std::strerror(errno));
  // Straight colour stays straight: the reader must not premultiply.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) throw ImageError("cannot read input " + Quoted(path) + ": " + OneLine(OIIO::geterror()));
  const OIIO::ImageSpec& spec = in->spec();
  if (spec.deep)
    throw ImageError("input " + Quoted(path) + " is a deep image, which is not supported");
  if (spec.depth > 1)
    throw ImageError("input " + Quoted(path) + " is a volume image, which is not supported");
  if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0)
    throw ImageError("input " + Quoted(path) + " has no pixels");
  // Worlds address rows with a 32-bit rowbytes: stay well inside it.
  if (spec.width > 1 << 20 || spec.height > 1 << 20 ||
      static_cast<int64_t>(spec.width) * spec.height > (int64_t{1} << 28))
    throw ImageError("input " + Quoted(path) + " is too large (" + std::to_string(spec.width) +
                     "x" + std::to_string(spec.height) + ")");
  return in;
}

ImageInfo InfoOf(const OIIO::ImageInput& in) {
  const OIIO::ImageSpec& spec = in.spec();
  ImageInfo info;
  info.width = spec.width;
  info.height = spec.height;
  info.channels = spec.nchannels;
  info.has_alpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels;
  info.file_depth = DepthOfType(spec.format);
  info.format = in.format_name();
  return info;
}

// Which file channel feeds red, green, blue and alpha (-1: none).
struct ChannelMap {
  int rgb[3] = {-1, -1, -1};
  int alpha = -1;
};

ChannelMap MapChannels(const OIIO::ImageSpec& spec) {
  ChannelMap m;
  if (spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels) m.alpha = spec.alpha_channel;
  std::vector<int> colour;
  for (int c = 0; c < spec.nchannels && colour.size() < 3; ++c)
    if (c != m.alpha) colour.push_back(c);
  if (colour.size() == 1) {
    m.rgb[0] = m.rgb[1] = m.rgb[2] = colour[0];  // grey
  } else {
    for (size_t i = 0; i < colour.size(); ++i) m.rgb[i] = colour[i];
  }
  return m;
}

// File pixels of type T (uint8, uint16 or float) into a world of the file's depth.
template <class T, class Pixel, class Conv>
void FillWorld(World& w, const std::vector<T>& buf, int nch, const ChannelMap& m, T full,
               Conv conv) {
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      const T* p = buf.data() + (static_cast<size_t>(y) * w.width() + x) * nch;
      auto ch = [&](int c) { return c < 0 ? T{} : p[c]; };
      Pixel& q = w.at<Pixel>(x, y);
      q.alpha = conv(m.alpha < 0 ? full : p[m.alpha]);
      q.red = conv(ch(m.rgb[0]));
      q.green = conv(ch(m.rgb[1]));
      q.blue = conv(ch(m.rgb[2]));
    }
}

template <class T>
std::vector<T> ReadPixels(OIIO::ImageInput& in, const std::string& path, OIIO::TypeDesc type) {
  const OIIO::ImageSpec& spec = in.spec();
  std::vector<T> buf(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  if (!in.read_image(0, 0, 0, spec.nchannels, type, buf.data()))
    throw ImageError("cannot read input " + Quoted(path) + ": " + OneLine(in.geterror()));
  return buf;
}

// What a file name can hold.
struct OutputFormat {
  const char* name;
  bool holds8, holds16, holds32;
  bool always_float;
};

const OutputFormat* FormatOf(const std::string& path) {
  static const OutputFormat kPng{"PNG", true, true, false, false};
  static const OutputFormat kTga{"TGA", true, false, false, false};
  static const OutputFormat kTiff{"TIFF", true, true, true, false};
  static const OutputFormat kExr{"EXR", true, true, true, true};
  const std::string ext = Lower(fs::path(path).extension().string());
  if (ext == ".png") return &kPng;
  if (ext == ".tga") return &kTga;
  if (ext == ".tif" || ext == ".tiff") return &kTiff;
  if (ext == ".exr") return &kExr;
  return nullptr;
}

// Removes the temporary file unless the write went through.
struct TempFile {
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

uint16_t World16FromFile16(uint16_t file) {
  return static_cast<uint16_t>((uint32_t{file} * 32768u + 32767u) / 65535u);
}
uint16_t File16FromWorld16(uint16_t world) {
  const uint32_t v = std::min<uint32_t>(world, 32768u);
  return static_cast<uint16_t>((v * 65535u + 16384u) / 32768u);
}
uint16_t World16From8(uint8_t v) {
  return static_cast<uint16_t>((uint32_t{v} * 32768u + 128u) / 255u);
}
uint8_t World8From16(uint16_t v) {
  const uint32_t c = std::min<uint32_t>(v, 32768u);
  return static_cast<uint8_t>((c * 255u + 16384u) / 32768u);
}
float FloatFrom8(uint8_t v) { return static_cast<float>(v / 255.0); }
float FloatFrom16(uint16_t v) { return static_cast<float>(v / 32768.0); }
uint8_t World8FromFloat(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(static_cast<double>(v) * 255.0 + 0.5);
}
uint16_t World16FromFloat(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 32768;
  return static_cast<uint16_t>(static_cast<double>(v) * 32768.0 + 0.5);
}

namespace {

template <class SrcPixel, class DstPixel, class Conv>
void ConvertPixels(const World& src, World& dst, Conv conv) {
  for (A_long y = 0; y < src.height(); ++y)
    for (A_long x = 0; x < src.width(); ++x) {
      const SrcPixel& s = src.at<SrcPixel>(x, y);
      dst.at<DstPixel>(x, y) = DstPixel{conv(s.alpha), conv(s.red), conv(s.green), conv(s.blue)};
    }
}

}  // namespace

World ConvertWorld(const World& src, Depth depth) {
  if (src.depth() == depth) return src.Clone();
  World dst(depth, src.width(), src.height());
  switch (src.depth()) {
    case Depth::k8:
      if (depth == Depth::k16)
        ConvertPixels<PF_Pixel, PF_Pixel16>(src, dst, World16From8);
      else
        ConvertPixels<PF_Pixel, PF_PixelFloat>(src, dst, FloatFrom8);
      break;
    case Depth::k16:
      if (depth == Depth::k8)
        ConvertPixels<PF_Pixel16, PF_Pixel>(src, dst, World8From16);
      else
        ConvertPixels<PF_Pixel16, PF_PixelFloat>(src, dst, FloatFrom16);
      break;
    case Depth::k32:
      if (depth == Depth::k8)
        ConvertPixels<PF_PixelFloat, PF_Pixel>(src, dst, World8FromFloat);
      else
        ConvertPixels<PF_PixelFloat, PF_Pixel16>(src, dst, World16FromFloat);
      break;
  }
  return dst;
}

ImageInfo ProbeImage(const std::string& path) {
  QuietStderr quiet;
  auto in = OpenInput(path);
  ImageInfo info = InfoOf(*in);
  in->close();
  return info;
}

World ReadImage(const std::string& path, std::optional<Depth> depth, ImageInfo* info_out) {
  QuietStderr quiet;
  auto in = OpenInput(path);
  const ImageInfo info = InfoOf(*in);
  const OIIO::ImageSpec& spec = in->spec();
  const ChannelMap map = MapChannels(spec);
  const int nch = spec.nchannels;
  World w(info.file_depth, info.width, info.height);
  switch (info.file_depth) {
    case Depth::k8: {
      auto buf = ReadPixels<uint8_t>(*in, path, OIIO::TypeDesc::UINT8);
      FillWorld<uint8_t, PF_Pixel>(w, buf, nch, map, uint8_t{255}, [](uint8_t v) { return v; });
      break;
    }
    case Depth::k16: {
      auto buf = ReadPixels<uint16_t>(*in, path, OIIO::TypeDesc::UINT16);
      FillWorld<uint16_t, PF_Pixel16>(w, buf, nch, map, uint16_t{65535}, World16FromFile16);
      break;
    }
    case Depth::k32: {
      auto buf = ReadPixels<float>(*in, path, OIIO::TypeDesc::FLOAT);
      FillWorld<float, PF_PixelFloat>(w, buf, nch, map, 1.0f, [](float v) { return v; });
      break;
    }
  }
  in->close();
  if (info_out) *info_out = info;
  if (depth && *depth != w.depth()) return ConvertWorld(w, *depth);
  return w;
}

void CheckOutput(const std::string& path, Depth depth) {
  const OutputFormat* f = FormatOf(path);
  if (!f)
    throw ImageError("cannot write " + Quoted(path) +
                     ": unknown output format (use .png, .tif, .tga or .exr)");
  const bool holds = depth == Depth::k8 ? f->holds8 : depth == Depth::k16 ? f->holds16 : f->holds32;
  if (!holds) {
    const std::string what =
        depth == Depth::k32 ? "32-bit float" : std::to_string(int(depth)) + "-bit";
    const std::string can = f->holds16 ? "8 or 16 bits" : "8 bits only";
    throw ImageError("cannot write a " + what + " render to " + Quoted(path) + ": " + f->name +
                     " holds " + can + " (use --depth or a .tif/.exr output)");
  }
  if (fs::path(path).filename().empty())
    throw ImageError("output " + Quoted(path) + " names no file");
}

void WriteImage(const std::string& path, const World& world) {
  CheckOutput(path, world.depth());
  const OutputFormat* f = FormatOf(path);
  const Depth file_depth = f->always_float ? Depth::k32 : world.depth();
  World converted;
  const World* w = &world;
  if (file_depth != world.depth()) {
    converted = ConvertWorld(world, file_depth);
    w = &converted;
  }
  const int width = w->width(), height = w->height();
  const size_t n = static_cast<size_t>(width) * height * 4;

  // Interleaved RGBA in the file's type.
  OIIO::TypeDesc type;
  std::vector<uint8_t> b8;
  std::vector<uint16_t> b16;
  std::vector<float> b32;
  const void* data = nullptr;
  switch (file_depth) {
    case Depth::k8:
      type = OIIO::TypeDesc::UINT8;
      b8.resize(n);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const PF_Pixel& p = w->at<PF_Pixel>(x, y);
          uint8_t* o = &b8[(static_cast<size_t>(y) * width + x) * 4];
          o[0] = p.red, o[1] = p.green, o[2] = p.blue, o[3] = p.alpha;
        }
      data = b8.data();
      break;
    case Depth::k16:
      type = OIIO::TypeDesc::UINT16;
      b16.resize(n);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const PF_Pixel16& p = w->at<PF_Pixel16>(x, y);
          uint16_t* o = &b16[(static_cast<size_t>(y) * width + x) * 4];
          o[0] = File16FromWorld16(p.red), o[1] = File16FromWorld16(p.green);
          o[2] = File16FromWorld16(p.blue), o[3] = File16FromWorld16(p.alpha);
        }
      data = b16.data();
      break;
    case Depth::k32:
      type = OIIO::TypeDesc::FLOAT;
      b32.resize(n);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const PF_PixelFloat& p = w->at<PF_PixelFloat>(x, y);
          float* o = &b32[(static_cast<size_t>(y) * width + x) * 4];
          o[0] = p.red, o[1] = p.green, o[2] = p.blue, o[3] = p.alpha;
        }
      data = b32.data();
      break;
  }

  // The temporary file keeps the extension, which is how the writer is chosen.
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl =
      (dir / ("." + target.stem().string() + ".rqfx-XXXXXX" + target.extension().string()))
          .string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemps(name.data(), static_cast<int>(target.extension().string().size()));
  if (fd < 0) throw ImageError("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  TempFile tmp{name.data()};
  // mkstemps makes the file private; give it the permissions a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);

  QuietStderr quiet;
  auto out = OIIO::ImageOutput::create(tmp.path);
  if (!out) throw ImageError("cannot write " + Quoted(path) + ": " + OneLine(OIIO::geterror()));
  OIIO::ImageSpec spec(width, height, 4, type);
  spec.channelnames = {"R", "G", "B", "A"};
  spec.alpha_channel = 3;
  // The pixels are straight: the writer must not divide them by alpha.
  spec.attribute("oiio:UnassociatedAlpha", 1);
  // PNG: zlib level 2.  Writing the file is most of the cost of a fast effect on a
  // sequence; for 1080p cel frames with film grain level 2 writes about three times
  // faster than zlib's default 6 for files about 12% larger.  EXR keeps
  // OpenImageIO's default, zip, which is lossless and already fast.
  if (std::string(f->name) == "PNG") spec.attribute("png:compressionLevel", 2);
  if (!out->open(tmp.path, spec))
    throw ImageError("cannot write " + Quoted(path) + ": " + OneLine(out->geterror()));
  const bool wrote = out->write_image(type, data);
  const bool closed = out->close();
  if (!wrote || !closed)
    throw ImageError("cannot write " + Quoted(path) + ": " + OneLine(out->geterror()));
  out.reset();
  if (::rename(tmp.path.c_str(), path.c_str()) != 0)
    throw ImageError("cannot write " + Quoted(path) + ": " + std::strerror(errno));
  tmp.keep = true;
}

}  // namespace rqfx
