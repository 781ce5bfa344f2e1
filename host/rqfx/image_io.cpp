// Reading image files into host worlds and writing worlds back, with OpenImageIO.
#include "image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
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
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "atomic_output.h"
#include "codec_messages.h"

namespace rqfx {
namespace fs = std::filesystem;
using rqhost::Depth;
using rqhost::World;

namespace {

// The image library collects one message per failed row or call, a line each;
// ours are one line, and the first says what went wrong.
// Where the image library has nothing to say, the codec's own message (libpng's,
// kept by codec_messages.h) does.
std::string OneLine(const std::string& s) {
  size_t begin = s.find_first_not_of(" \r\n");
  if (begin == std::string::npos) {
    const std::string codec = TakeCodecError();
    return codec.empty() ? "unknown error" : codec;
  }
  std::string line = s.substr(begin, s.find_first_of("\r\n", begin) - begin);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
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

FileType FileTypeOf(OIIO::TypeDesc t) {
  if (t.basetype == OIIO::TypeDesc::HALF) return FileType::kHalf;
  switch (DepthOfType(t)) {
    case Depth::k8:
      return FileType::kUint8;
    case Depth::k16:
      return FileType::kUint16;
    case Depth::k32:
      break;
  }
  return FileType::kFloat;
}

OIIO::TypeDesc TypeDescOf(FileType t) {
  switch (t) {
    case FileType::kUint8:
      return OIIO::TypeDesc::UINT8;
    case FileType::kUint16:
      return OIIO::TypeDesc::UINT16;
    case FileType::kHalf:
      return OIIO::TypeDesc::HALF;
    case FileType::kFloat:
      break;
  }
  return OIIO::TypeDesc::FLOAT;
}

// The image library is told once, before its first use, to do all its work on the
// calling thread (see the header).  Its thread pool takes its size from the
// environment when it is first made, and setting the "threads" attribute before
// that would first start a pool of one thread per core.
void ConfigureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("OPENIMAGEIO_THREADS", "1", 1);
    OIIO::attribute("threads", 1);
    // Its debugging notes (on an attribute of an unexpected type, ...) go to
    // stderr; ours say what went wrong.  OPENIMAGEIO_DEBUG still asks for them.
    if (!std::getenv("OPENIMAGEIO_DEBUG")) OIIO::attribute("debug", 0);
    OIIO::attribute("exr_threads", -1);  // OpenEXR's own pool: none
  });
}

std::string KindOfFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO, ";
  if (S_ISCHR(mode)) return "a character device, ";
  if (S_ISBLK(mode)) return "a block device, ";
  if (S_ISSOCK(mode)) return "a socket, ";
  return "";
}

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& path) {
  TakeCodecError();  // none left from an earlier file on this thread
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw ImageError("input " + Quoted(path) + " does not exist");
    throw ImageError("cannot read input " + Quoted(path) + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw ImageError("input " + Quoted(path) + " is a directory");
  // Opening a FIFO waits for a writer and a device may never end: only regular
  // files are images.
  if (!S_ISREG(st.st_mode))
    throw ImageError("input " + Quoted(path) + " is " + KindOfFile(st.st_mode) +
                     "not a regular file");
  if (::access(path.c_str(), R_OK) != 0)
    throw ImageError("cannot read input " + Quoted(path) + ": " + std::strerror(errno));
  // Files of straight colour are read as they are (the library would premultiply
  // them); EXR colour, premultiplied in the file, is divided by alpha later.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) throw ImageError("cannot read input " + Quoted(path) + ": " + OneLine(OIIO::geterror()));
  in->threads(1);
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

// Attributes that describe how the input file itself was coded, or that the
// writer sets from our own choices: an output decides those for itself.  Everything
// else (timecode, frame rate, colour space, ICC profile, Exif, custom attributes)
// is kept.
bool KeepAttribute(const std::string& name) {
  static const char* const kDropped[] = {"compression", "Compression", "CompressionQuality",
                                         "planarconfig", "textureformat", "wrapmodes",
                                         "fovcot"};
  for (const char* d : kDropped)
    if (name == d) return false;
  // Coding of the file's own format; the colour space and gamma stay.
  static const char* const kDroppedPrefixes[] = {"tiff:", "png:", "jpeg:", "openexr:", "targa:",
                                                 "thumbnail_", "oiio:"};
  for (const char* p : kDroppedPrefixes)
    if (name.rfind(p, 0) == 0) return name == "oiio:ColorSpace" || name == "oiio:Gamma";
  return true;
}

}  // namespace

struct FileMetadata {
  OIIO::ParamValueList attributes;
  // The data window's origin and the display window.
  int x = 0, y = 0, full_x = 0, full_y = 0, full_width = 0, full_height = 0;
};

namespace {

ImageInfo InfoOf(const OIIO::ImageInput& in) {
  const OIIO::ImageSpec& spec = in.spec();
  ImageInfo info;
  info.width = spec.width;
  info.height = spec.height;
  info.channels = spec.nchannels;
  info.has_alpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels;
  info.grey = spec.nchannels - (info.has_alpha ? 1 : 0) == 1;
  info.file_depth = DepthOfType(spec.format);
  info.file_type = FileTypeOf(spec.format);
  info.format = in.format_name();
  auto meta = std::make_shared<FileMetadata>();
  for (const OIIO::ParamValue& p : spec.extra_attribs)
    if (KeepAttribute(p.name().string())) meta->attributes.push_back(p);
  meta->x = spec.x, meta->y = spec.y;
  meta->full_x = spec.full_x, meta->full_y = spec.full_y;
  meta->full_width = spec.full_width, meta->full_height = spec.full_height;
  info.metadata = std::move(meta);
  return info;
}

// Which file channel feeds red, green, blue and alpha (-1: none).
struct ChannelMap {
  int rgb[3] = {-1, -1, -1};
  int alpha = -1;
  int used() const { return 1 + std::max({rgb[0], rgb[1], rgb[2], alpha}); }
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

// Pixels cross between file and world this many bytes of rows at a time.
constexpr size_t kBandBytes = size_t{4} << 20;

// One file value at the file's depth to a world channel, through the world value
// of the file's depth (so a render at another depth sees what a conversion of the
// file-depth world would give).
template <class Pixel>
auto ToWorld(uint8_t v) {
  if constexpr (std::is_same_v<Pixel, PF_Pixel>) return v;
  if constexpr (std::is_same_v<Pixel, PF_Pixel16>) return World16From8(v);
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) return FloatFrom8(v);
}
template <class Pixel>
auto ToWorld(uint16_t file) {
  const uint16_t v = World16FromFile16(file);
  if constexpr (std::is_same_v<Pixel, PF_Pixel>) return World8From16(v);
  if constexpr (std::is_same_v<Pixel, PF_Pixel16>) return v;
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) return FloatFrom16(v);
}
template <class Pixel>
auto ToWorld(float v) {
  if constexpr (std::is_same_v<Pixel, PF_Pixel>) return World8FromFloat(v);
  if constexpr (std::is_same_v<Pixel, PF_Pixel16>) return World16FromFloat(v);
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) return v;
}

// Rows y0.. of the world from a band of file pixels (nch values each).
template <class Pixel, class T>
void BandToWorld(const std::vector<T>& band, int nch, const ChannelMap& m, T full,
                 bool unpremultiply, World& w, A_long y0, A_long y1) {
  for (A_long y = y0; y < y1; ++y) {
    const T* row = band.data() + static_cast<size_t>(y - y0) * w.width() * nch;
    for (A_long x = 0; x < w.width(); ++x) {
      const T* p = row + static_cast<size_t>(x) * nch;
      auto ch = [&](int c) { return c < 0 ? T{} : p[c]; };
      T r = ch(m.rgb[0]), g = ch(m.rgb[1]), b = ch(m.rgb[2]);
      const T a = m.alpha < 0 ? full : p[m.alpha];
      if constexpr (std::is_same_v<T, float>) {
        if (unpremultiply) {
          if (a == 0.0f) {
            r = g = b = 0.0f;
          } else {
            r /= a, g /= a, b /= a;
          }
        }
      }
      Pixel& q = w.at<Pixel>(x, y);
      q.alpha = ToWorld<Pixel>(a);
      q.red = ToWorld<Pixel>(r);
      q.green = ToWorld<Pixel>(g);
      q.blue = ToWorld<Pixel>(b);
    }
  }
}

template <class T>
void BandToWorld(const std::vector<T>& band, int nch, const ChannelMap& m, T full,
                 bool unpremultiply, World& w, A_long y0, A_long y1) {
  switch (w.depth()) {
    case Depth::k8:
      return BandToWorld<PF_Pixel>(band, nch, m, full, unpremultiply, w, y0, y1);
    case Depth::k16:
      return BandToWorld<PF_Pixel16>(band, nch, m, full, unpremultiply, w, y0, y1);
    case Depth::k32:
      return BandToWorld<PF_PixelFloat>(band, nch, m, full, unpremultiply, w, y0, y1);
  }
}

int RoundUp(int v, int step) { return step > 0 ? (v + step - 1) / step * step : v; }

// Reads the file band by band in its own type T and converts each band.
template <class T>
void ReadBands(OIIO::ImageInput& in, const std::string& path, OIIO::TypeDesc type, T full,
               bool unpremultiply, World& w) {
  const OIIO::ImageSpec& spec = in.spec();
  const ChannelMap map = MapChannels(spec);
  const int nch = map.used();
  const size_t row_bytes = std::max<size_t>(spec.scanline_bytes(true),
                                            static_cast<size_t>(spec.width) * nch * sizeof(T));
  int rows = static_cast<int>(std::clamp<size_t>(kBandBytes / row_bytes, 1, spec.height));
  // Whole tiles, and whole strips where they are small, so none is decoded twice.
  if (spec.tile_width > 0) {
    rows = RoundUp(rows, std::max(spec.tile_height, 1));
  } else {
    const int strip = spec.get_int_attribute("tiff:RowsPerStrip", 0);
    if (strip > 0 && static_cast<size_t>(strip) * row_bytes <= 4 * kBandBytes)
      rows = RoundUp(rows, strip);
  }
  rows = std::min(rows, spec.height);
  std::vector<T> band(static_cast<size_t>(rows) * spec.width * nch);
  // A file in our type is read as it is stored: the converting reads stage every
  // call in a buffer of their own of up to 64 MB.
  const bool native = spec.channelformats.empty() && spec.format == type;
  for (int y0 = 0; y0 < spec.height; y0 += rows) {
    const int y1 = std::min(spec.height, y0 + rows);
    const int ya = spec.y + y0, yb = spec.y + y1, xa = spec.x, xb = spec.x + spec.width;
    void* data = band.data();
    bool ok;
    if (spec.tile_width > 0)
      ok = native ? in.read_native_tiles(0, 0, xa, xb, ya, yb, spec.z, spec.z + 1, 0, nch, data)
                  : in.read_tiles(0, 0, xa, xb, ya, yb, spec.z, spec.z + 1, 0, nch, type, data);
    else
      ok = native ? in.read_native_scanlines(0, 0, ya, yb, spec.z, 0, nch, data)
                  : in.read_scanlines(0, 0, ya, yb, spec.z, 0, nch, type, data);
    // Some failures are only recorded, with "success" returned: ask every time.
    if (!ok || in.has_error())
      throw ImageError("cannot read input " + Quoted(path) + ": " + OneLine(in.geterror()));
    BandToWorld(band, nch, map, full, unpremultiply, w, y0, y1);
  }
}

// What a file name can hold.
struct OutputFormat {
  const char* name;
  const char* library_name;  // the image library's name of the format
  bool holds[4];             // uint8, uint16, half, float (FileType order)
  bool premultiplied;        // colour is stored multiplied by alpha
  bool has_alpha;            // can store an alpha channel
  const char* depths_text;   // for messages
  const char* types_text;
};

bool Holds(const OutputFormat& f, FileType t) { return f.holds[static_cast<int>(t)]; }

const OutputFormat* FormatOf(const std::string& path) {
  static const OutputFormat kPng{"PNG",   "png",          {true, true, false, false},
                                 false,   true,           "8 or 16 bits",
                                 "uint8 or uint16"};
  static const OutputFormat kTga{"TGA",   "targa",       {true, false, false, false},
                                 false,   true,          "8 bits only",
                                 "uint8 only"};
  static const OutputFormat kTiff{"TIFF", "tiff",         {true, true, true, true},
                                  false,  true,           "8, 16 or 32 bits",
                                  "uint8, uint16, half or float"};
  static const OutputFormat kExr{"EXR",  "openexr",     {false, false, true, true},
                                 true,   true,          "half or float",
                                 "half or float"};
  static const OutputFormat kJpeg{"JPEG", "jpeg",        {true, false, false, false},
                                  false,  false,         "8 bits only",
                                  "uint8 only"};
  const std::string ext = Lower(fs::path(path).extension().string());
  if (ext == ".png") return &kPng;
  if (ext == ".tga") return &kTga;
  if (ext == ".tif" || ext == ".tiff") return &kTiff;
  if (ext == ".exr") return &kExr;
  if (ext == ".jpg" || ext == ".jpeg") return &kJpeg;
  return nullptr;
}

const OutputFormat& FormatOrThrow(const std::string& path) {
  const OutputFormat* f = FormatOf(path);
  if (!f)
    throw ImageError("cannot write " + Quoted(path) +
                     ": unknown output format (use .png, .tif, .tga, .exr or .jpg)");
  return *f;
}

FileType NaturalType(Depth d) {
  return d == Depth::k8 ? FileType::kUint8 : d == Depth::k16 ? FileType::kUint16 : FileType::kFloat;
}

FileType ChooseType(const std::string& path, const OutputFormat& f, Depth depth,
                    const OutputSettings& s, const ImageInfo* source) {
  if (s.type) {
    if (!Holds(f, *s.type))
      throw ImageError("cannot write " + std::string(FileTypeName(*s.type)) + " pixels to " +
                       Quoted(path) + ": " + f.name + " holds " + f.types_text);
    return *s.type;
  }
  // The input's type where the render depth fills it; half TIFFs only when asked.
  if (source && DepthOf(source->file_type) == depth && Holds(f, source->file_type) &&
      !(source->file_type == FileType::kHalf && std::string(f.name) == "TIFF"))
    return source->file_type;
  const FileType natural = NaturalType(depth);
  if (Holds(f, natural)) return natural;
  if (Holds(f, FileType::kFloat)) return FileType::kFloat;  // EXR: 8 and 16 bits exactly
  if (!f.has_alpha) return FileType::kUint8;                 // JPEG: 8 bits by nature
  const std::string what =
      depth == Depth::k32 ? "32-bit float" : std::to_string(int(depth)) + "-bit";
  throw ImageError("cannot write a " + what + " render to " + Quoted(path) + ": " + f.name +
                   " holds " + f.depths_text + " (use --depth, --format or a .tif/.exr output)");
}

// A compression as the image library takes it, checked against the format.
struct Compression {
  std::string name;  // the library's "compression" attribute; empty: none set
  int level = -1;    // PNG and TIFF zip level, -1: none
};

Compression ParseCompression(const std::string& path, const OutputFormat& f,
                             const OutputSettings& s) {
  const std::string format = f.name;
  auto bad = [&](const std::string& why) {
    return ImageError("--compression " + s.compression + " for " + Quoted(path) + ": " + why);
  };
  if (s.quality != 0 && format != "JPEG")
    throw ImageError("--quality is for JPEG output; " + Quoted(path) + " is " + format +
                     " (see --compression)");
  if (s.quality != 0 && (s.quality < 1 || s.quality > 100))
    throw ImageError("--quality " + std::to_string(s.quality) + ": use 1..100");
  const std::string text = Lower(s.compression);
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string level_text = colon == std::string::npos ? "" : text.substr(colon + 1);
  // A whole number in lo..hi, or the default when no level is given.
  auto level = [&](int lo, int hi, int none) {
    if (level_text.empty()) return none;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(level_text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || end == level_text.c_str() || v < lo || v > hi)
      throw bad("the level of " + name + " is a whole number " + std::to_string(lo) + ".." +
                std::to_string(hi));
    return static_cast<int>(v);
  };
  auto no_level = [&] {
    if (!level_text.empty()) throw bad(name + " takes no level");
  };
  if (format == "PNG") {
    if (text.empty()) return {"", 2};
    if (name == "none") {
      no_level();
      return {"", 0};
    }
    if (name == "zip") return {"", level(0, 9, 2)};
    throw bad("PNG takes zip[:0..9] or none");
  }
  if (format == "TIFF") {
    if (text.empty()) return {"zip", 2};
    if (name == "zip") return {"zip", level(1, 9, 2)};
    if (name == "none" || name == "lzw" || name == "packbits") {
      no_level();
      return {name};
    }
    throw bad("TIFF takes none, lzw, packbits or zip[:1..9]");
  }
  if (format == "EXR") {
    if (text.empty()) return {"zip"};
    if (name == "zip" || name == "zips") {
      level(1, 9, 0);
      return {text};
    }
    if (name == "dwaa" || name == "dwab") {
      level(1, 100000, 0);
      return {text};
    }
    for (const char* n : {"none", "rle", "piz", "pxr24", "b44", "b44a"})
      if (name == n) {
        no_level();
        return {name};
      }
    throw bad("EXR takes none, rle, zip[:1..9], zips[:1..9], piz, pxr24, b44, b44a, "
              "dwaa[:LEVEL] or dwab[:LEVEL]");
  }
  if (format == "TGA") {
    if (text.empty()) return {"none"};
    if (name == "none" || name == "rle") {
      no_level();
      return {name};
    }
    throw bad("TGA takes none or rle");
  }
  // JPEG
  if (!text.empty()) throw bad("JPEG takes --quality 1..100 instead");
  return {"jpeg:" + std::to_string(s.quality != 0 ? s.quality : 90)};
}

// The image library writes through this into an AtomicOutput, so every write is
// checked against the file system whatever the format's writer makes of a failure
// (libpng and the TGA writer ignore them).
class OutputProxy final : public OIIO::Filesystem::IOProxy {
 public:
  explicit OutputProxy(AtomicOutput& out) : IOProxy(out.path(), Write), out_(out) {}
  const char* proxytype() const override { return "rqfx"; }
  bool seek(int64_t offset) override {
    m_pos = offset;
    return offset >= 0;
  }
  size_t write(const void* buf, size_t size) override {
    const size_t n = pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    return out_.WriteAt(buf, size, offset) ? size : 0;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    return out_.ReadAt(buf, size, offset);
  }
  size_t size() const override { return static_cast<size_t>(out_.Size()); }

 private:
  AtomicOutput& out_;
};

// A world channel as the file stores it, in the file's type T.
template <class T>
T ToFile(A_u_char v) {
  if constexpr (std::is_same_v<T, float>) return FloatFrom8(v);
  if constexpr (std::is_same_v<T, uint8_t>) return v;
}
template <class T>
T ToFile(A_u_short v) {
  if constexpr (std::is_same_v<T, float>) return FloatFrom16(v);
  if constexpr (std::is_same_v<T, uint16_t>) return File16FromWorld16(v);
}
template <class T>
T ToFile(PF_FpShort v) {
  static_assert(std::is_same_v<T, float>);
  return v;
}

// Which channels the file gets: grey or red, green and blue, and alpha or not.
struct Layout {
  bool grey = false;
  bool alpha = true;
  int channels() const { return (grey ? 1 : 3) + (alpha ? 1 : 0); }
};

// Rows y0..y1 of the world, interleaved in the layout, in the file's type.
template <class Pixel, class T>
void WorldToBand(const World& w, A_long y0, A_long y1, bool premultiply, Layout layout,
                 std::vector<T>& band) {
  const int nch = layout.channels();
  for (A_long y = y0; y < y1; ++y) {
    T* o = band.data() + static_cast<size_t>(y - y0) * w.width() * nch;
    for (A_long x = 0; x < w.width(); ++x) {
      const Pixel& p = w.at<Pixel>(x, y);
      T c[4] = {ToFile<T>(p.red), ToFile<T>(p.green), ToFile<T>(p.blue), ToFile<T>(p.alpha)};
      if constexpr (std::is_same_v<T, float>) {
        if (premultiply) c[0] *= c[3], c[1] *= c[3], c[2] *= c[3];
      }
      if (layout.grey) {
        *o++ = c[0];
      } else {
        *o++ = c[0], *o++ = c[1], *o++ = c[2];
      }
      if (layout.alpha) *o++ = c[3];
    }
  }
}

// Writes the world band by band in T, the type of its depth's file values (float
// for a half file, which the image library rounds).
template <class T>
void WriteBands(OIIO::ImageOutput& out, const World& w, bool premultiply, Layout layout,
                const std::function<void(const std::string&)>& fail) {
  const int nch = layout.channels();
  const OIIO::TypeDesc type = std::is_same_v<T, uint8_t>    ? OIIO::TypeDesc::UINT8
                              : std::is_same_v<T, uint16_t> ? OIIO::TypeDesc::UINT16
                                                            : OIIO::TypeDesc::FLOAT;
  const int rows = static_cast<int>(std::clamp<size_t>(
      kBandBytes / (static_cast<size_t>(w.width()) * nch * sizeof(T)), 1, w.height()));
  std::vector<T> band(static_cast<size_t>(rows) * w.width() * nch);
  for (A_long y0 = 0; y0 < w.height(); y0 += rows) {
    const A_long y1 = std::min<A_long>(w.height(), y0 + rows);
    switch (w.depth()) {
      case Depth::k8:
        if constexpr (!std::is_same_v<T, uint16_t>)
          WorldToBand<PF_Pixel>(w, y0, y1, premultiply, layout, band);
        break;
      case Depth::k16:
        if constexpr (!std::is_same_v<T, uint8_t>)
          WorldToBand<PF_Pixel16>(w, y0, y1, premultiply, layout, band);
        break;
      case Depth::k32:
        if constexpr (std::is_same_v<T, float>)
          WorldToBand<PF_PixelFloat>(w, y0, y1, premultiply, layout, band);
        break;
    }
    const int ya = out.spec().y + y0, yb = out.spec().y + y1;
    if (!out.write_scanlines(ya, yb, 0, type, band.data()) || out.has_error())
      fail(out.geterror());
  }
}

// Whether every pixel has full alpha, and whether every pixel is grey.
template <class Pixel>
void Survey(const World& w, bool* alpha_full, bool* grey) {
  using C = decltype(Pixel{}.alpha);
  const C full = std::is_same_v<Pixel, PF_Pixel>     ? C(255)
                 : std::is_same_v<Pixel, PF_Pixel16> ? C(32768)
                                                     : C(1);
  *alpha_full = *grey = true;
  for (A_long y = 0; y < w.height() && (*alpha_full || *grey); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      const Pixel& p = w.at<Pixel>(x, y);
      if (p.alpha != full) *alpha_full = false;
      if (p.red != p.green || p.red != p.blue) *grey = false;
    }
}

void Survey(const World& w, bool* alpha_full, bool* grey) {
  switch (w.depth()) {
    case Depth::k8:
      return Survey<PF_Pixel>(w, alpha_full, grey);
    case Depth::k16:
      return Survey<PF_Pixel16>(w, alpha_full, grey);
    case Depth::k32:
      return Survey<PF_PixelFloat>(w, alpha_full, grey);
  }
}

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

struct ImageReader::Impl {
  std::string path;
  std::unique_ptr<OIIO::ImageInput> in;
};

ImageReader::ImageReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
  ConfigureImageLibrary();
  impl_->path = path;
  impl_->in = OpenInput(path);
  info_ = InfoOf(*impl_->in);
}

ImageReader::~ImageReader() {
  if (impl_->in) impl_->in->close();
}

void ImageReader::ReadInto(World& w) {
  if (w.width() != info_.width || w.height() != info_.height)
    throw ImageError("cannot read input " + Quoted(impl_->path) + " into a world of another size");
  OIIO::ImageInput& in = *impl_->in;
  const std::string& path = impl_->path;
  TakeCodecError();
  // EXR colour is premultiplied by its convention, whatever else the file says.
  const bool unpremultiply = info_.has_alpha && info_.format == "openexr";
  switch (info_.file_depth) {
    case Depth::k8:
      return ReadBands<uint8_t>(in, path, OIIO::TypeDesc::UINT8, 255, false, w);
    case Depth::k16:
      return ReadBands<uint16_t>(in, path, OIIO::TypeDesc::UINT16, 65535, false, w);
    case Depth::k32:
      return ReadBands<float>(in, path, OIIO::TypeDesc::FLOAT, 1.0f, unpremultiply, w);
  }
}

void ConfigureImageLibrary() { ConfigureLibraryOnce(); }

ImageInfo ProbeImage(const std::string& path) { return ImageReader(path).info(); }

World ReadImage(const std::string& path, std::optional<Depth> depth, ImageInfo* info_out) {
  ImageReader reader(path);
  const ImageInfo& info = reader.info();
  World w(depth.value_or(info.file_depth), info.width, info.height);
  reader.ReadInto(w);
  if (info_out) *info_out = info;
  return w;
}

const char* FileTypeName(FileType t) {
  switch (t) {
    case FileType::kUint8:
      return "uint8";
    case FileType::kUint16:
      return "uint16";
    case FileType::kHalf:
      return "half";
    case FileType::kFloat:
      break;
  }
  return "float";
}

std::optional<FileType> ParseFileType(const std::string& name) {
  for (FileType t : {FileType::kUint8, FileType::kUint16, FileType::kHalf, FileType::kFloat})
    if (name == FileTypeName(t)) return t;
  return std::nullopt;
}

Depth DepthOf(FileType t) {
  return t == FileType::kUint8 ? Depth::k8 : t == FileType::kUint16 ? Depth::k16 : Depth::k32;
}

FileType OutputType(const std::string& path, Depth depth, const OutputSettings& settings,
                    const ImageInfo* source) {
  return ChooseType(path, FormatOrThrow(path), depth, settings, source);
}

void CheckOutput(const std::string& path, Depth depth, const OutputSettings& settings,
                 const ImageInfo* source) {
  const OutputFormat& f = FormatOrThrow(path);
  ChooseType(path, f, depth, settings, source);
  ParseCompression(path, f, settings);
  const fs::path target(ResolveOutputPath(path));
  if (target.filename().empty()) throw ImageError("output " + Quoted(path) + " names no file");
  // What would only fail after the render fails now.
  std::error_code ec;
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::is_directory(dir, ec))
    throw ImageError("cannot write " + Quoted(path) + ": folder " + Quoted(dir.string()) +
                     " does not exist");
  const fs::file_status st = fs::status(target, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st))
    throw ImageError("cannot write " + Quoted(path) + ": it exists and is not a regular file");
}

WriteReport WriteImage(const std::string& path, const World& input, const WriteOptions& options) {
  ConfigureImageLibrary();
  const OutputSettings& settings = options.settings;
  const ImageInfo* source = options.source;
  CheckOutput(path, input.depth(), settings, source);
  const OutputFormat& f = *FormatOf(path);
  WriteReport report;
  report.type = ChooseType(path, f, input.depth(), settings, source);
  const Compression compression = ParseCompression(path, f, settings);

  // Integer files are written from a world of their own depth.
  std::optional<World> converted;
  if (DepthOf(report.type) != Depth::k32 && DepthOf(report.type) != input.depth())
    converted.emplace(ConvertWorld(input, DepthOf(report.type)));
  const World& world = converted ? *converted : input;

  // Channels: alpha and colour as the source had them while the pixels allow it.
  Layout layout;
  const bool look_at_alpha = !f.has_alpha || (source && !source->has_alpha);
  const bool look_at_grey = source && source->grey;
  if (look_at_alpha || look_at_grey) {
    bool alpha_full = true, grey = false;
    Survey(world, &alpha_full, &grey);
    layout.alpha = f.has_alpha && !(look_at_alpha && alpha_full);
    layout.grey = look_at_grey && grey;
    report.alpha_dropped = !f.has_alpha && !alpha_full;
  }
  report.channels = layout.channels();

  AtomicOutput file(path);
  // The file system's error, where there was one, says what went wrong.
  const auto fail = [&](const std::string& library_message) {
    throw ImageError("cannot write " + Quoted(path) + ": " +
                     (file.error().empty() ? OneLine(library_message) : file.error()));
  };
  OutputProxy proxy(file);
  TakeCodecError();
  auto out = OIIO::ImageOutput::create(f.library_name);
  if (!out) fail(OIIO::geterror());
  out->threads(1);
  OIIO::ImageSpec spec(world.width(), world.height(), layout.channels(), TypeDescOf(report.type));
  // The input's attributes first, so that our own settings below win.
  if (source && source->metadata) {
    const FileMetadata& m = *source->metadata;
    for (const OIIO::ParamValue& p : m.attributes) spec.attribute(p.name(), p.type(), p.data());
    if (source->width == world.width() && source->height == world.height()) {
      spec.x = m.x, spec.y = m.y;
      spec.full_x = m.full_x, spec.full_y = m.full_y;
      spec.full_width = m.full_width, spec.full_height = m.full_height;
    }
  }
  if (layout.grey)
    spec.channelnames = layout.alpha ? std::vector<std::string>{"Y", "A"}
                                     : std::vector<std::string>{"Y"};
  else
    spec.channelnames = layout.alpha ? std::vector<std::string>{"R", "G", "B", "A"}
                                     : std::vector<std::string>{"R", "G", "B"};
  spec.alpha_channel = layout.alpha ? layout.channels() - 1 : -1;
  // Straight pixels are written as they are and the file says so (TIFF's extra
  // sample "unassociated alpha"); EXR gets them premultiplied below.
  if (!f.premultiplied) spec.attribute("oiio:UnassociatedAlpha", 1);
  // No Exif in TIFFs: this TIFF writer fails every write whose Exif directory it
  // cannot make, the empty one and many an input's.  Other formats keep it.
  spec.attribute("tiff:write_exif", 0);
  if (report.type == FileType::kHalf && std::string(f.name) == "TIFF")
    spec.attribute("tiff:half", 1);
  OIIO::Filesystem::IOProxy* io = &proxy;
  spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &io);
  // Codec settings (see ParseCompression for the defaults).  PNG: zlib level 2.
  // Writing the file is most of the cost of a fast effect on a sequence; for 1080p
  // cel frames with film grain level 2 writes about three times faster than zlib's
  // default 6 for files about 12% larger.  TIFF: zip at the same level.  EXR: zip,
  // lossless and already fast.  JPEG: quality 90.
  if (std::string(f.name) == "PNG") {
    spec.attribute("png:compressionLevel", compression.level);
  } else {
    if (!compression.name.empty()) spec.attribute("compression", compression.name);
    if (std::string(f.name) == "TIFF" && compression.level >= 0)
      spec.attribute("tiff:zipquality", compression.level);
  }
  if (!out->open(path, spec)) fail(out->geterror());
  switch (report.type) {
    case FileType::kUint8:
      WriteBands<uint8_t>(*out, world, false, layout, fail);
      break;
    case FileType::kUint16:
      WriteBands<uint16_t>(*out, world, false, layout, fail);
      break;
    case FileType::kHalf:
    case FileType::kFloat:
      WriteBands<float>(*out, world, f.premultiplied && layout.alpha, layout, fail);
      break;
  }
  if (!out->close() || out->has_error()) fail(out->geterror());
  out.reset();
  file.Commit();
  return report;
}

}  // namespace rqfx
