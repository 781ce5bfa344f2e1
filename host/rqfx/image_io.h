// Image files <-> host worlds for the rqfx command (and for anything else that
// wants to feed files through an effect).
//
// Files hold RGBA in that channel order; worlds hold ARGB.  Worlds hold straight
// (unassociated) colour.  Files hold colour by their format's convention:
//   PNG, TIFF, TGA, JPEG: straight, read and written unchanged (TIFF is tagged as
//     unassociated alpha).
//   EXR: premultiplied by alpha, as every tool reads and writes it: colour is
//     divided by alpha on the way in and multiplied by it on the way out.  A pixel
//     of alpha 0 has no colour left to recover and reads as colour 0.
// An image without alpha gets full alpha; a grey image fills red, green and blue.
//
// An output made from an input keeps what the input was, unless told otherwise:
//   channels: an input without alpha comes out without it while the render leaves
//     alpha full everywhere (and with it where it does not); a grey input comes out
//     grey while red, green and blue stay equal.  An input with alpha keeps it.
//   pixel type: the input's where the render depth fills it (a half EXR rendered
//     at 32 bits comes out half, an 8-bit PNG rendered at 8 bits 8-bit) and the
//     output format holds it; otherwise the render depth's (EXR takes 8 and 16-bit
//     renders as float, exactly; JPEG is 8 bits whatever the render).  TIFF is
//     written half only when asked: few programs but OpenImageIO read half TIFFs.
//   metadata: the input's attributes (timecode, frame rate, colour space, ICC
//     profile, Exif, custom EXR attributes, ...) and its data and display windows,
//     less what describes the input file's own coding (compression, strips, bits
//     per sample), which the output chooses for itself.  The output format keeps
//     what it can hold; TIFF outputs get no Exif (see WriteImage).
// JPEG holds no alpha: alpha that is not full is dropped (the caller is told).
//
// Depth conversions, all rounding to nearest:
//   16-bit file 0..65535 <-> 16-bit world 0..32768:
//     world = (file * 32768 + 32767) / 65535,  file = (world * 65535 + 16384) / 32768
//     so every world value 0..32768 survives a write and a read.
//   8 -> 16 (world): CONV16, (v * 32768 + 128) / 255, the widening the effects use for
//     their 8-bit colour parameters, so a colour picked from an 8-bit image still
//     matches its pixels in a 16-bit render.
//   16 -> 8: (v * 255 + 16384) / 32768.
//   8 / 16 -> float: v / 255, v / 32768.
//   float -> 8 / 16: clamped to 0..1 (NaN as 0), then v * 255 or v * 32768 rounded.
// A file is read at its own depth and then converted, value by value, to the
// world's; an EXR is unpremultiplied in float before that.
//
// Pixels move between the file and the world a band of rows at a time: besides
// the world, reading and writing hold a few megabytes (and whatever the format's
// library keeps: the TGA reader decodes the whole image at once).  The image
// library runs on the calling thread only: its own thread pools fail in ways they
// cannot recover from (a crash or a hang) when their threads cannot be started for
// lack of memory, and frames rendered side by side are the better use of the
// cores anyway.  Files may be read and written on any number of threads at once:
// nothing here changes process-wide state after ConfigureImageLibrary, and the
// codecs' own complaints are kept for our messages, not printed
// (codec_messages.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

namespace rqfx {

// A file that cannot be read or written; the message is one line and names the file.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pixel type of a file.
enum class FileType { kUint8, kUint16, kHalf, kFloat };
const char* FileTypeName(FileType t);  // "uint8", "uint16", "half", "float"
std::optional<FileType> ParseFileType(const std::string& name);
rqhost::Depth DepthOf(FileType t);  // the render depth whose values it holds

// An input file's attributes, kept for the outputs made from it.  Immutable.
struct FileMetadata;

struct ImageInfo {
  int width = 0;
  int height = 0;
  int channels = 0;
  bool has_alpha = false;
  bool grey = false;                             // one colour channel
  rqhost::Depth file_depth = rqhost::Depth::k8;  // 8-bit: 8, 16-bit: 16, otherwise 32
  FileType file_type = FileType::kUint8;         // half stays half; other types as their depth
  std::string format;                            // the reader's format name, e.g. "png"
  std::shared_ptr<const FileMetadata> metadata;
};

// How an output is written, as the user chose it; everything unset has a default.
struct OutputSettings {
  std::optional<FileType> type;  // --format
  // --compression NAME[:LEVEL]: PNG zip:0..9 or none (default zip:2); TIFF none, lzw,
  // packbits, zip:1..9 (default zip:2); EXR none, rle, zip, zips (zip levels
  // 1..9), piz, pxr24, b44, b44a, dwaa, dwab (DWA level, default 45) (default
  // zip); TGA none or rle (default none).  JPEG takes --quality instead.
  std::string compression;
  int quality = 0;  // --quality 1..100 for JPEG (default 90); 0: the default
};

struct WriteOptions {
  OutputSettings settings;
  const ImageInfo* source = nullptr;  // the input the output is made from, if any
};

// What a write did.
struct WriteReport {
  FileType type = FileType::kUint8;
  int channels = 4;
  bool alpha_dropped = false;  // JPEG: alpha that was not full is gone
};

// Channel conversions (see the header comment for the formulas).
uint16_t World16FromFile16(uint16_t file);   // 0..65535 -> 0..32768
uint16_t File16FromWorld16(uint16_t world);  // 0..32768 -> 0..65535 (larger values clamp)
uint16_t World16From8(uint8_t v);
uint8_t World8From16(uint16_t v);
float FloatFrom8(uint8_t v);
float FloatFrom16(uint16_t v);
uint8_t World8FromFloat(float v);
uint16_t World16FromFloat(float v);

// A copy of the world at another depth (a plain copy when the depth is the same).
rqhost::World ConvertWorld(const rqhost::World& src, rqhost::Depth depth);

// Sets the image library up as the header says.  Every reader and writer does it
// on first use; a program that will read or write from several threads calls it
// first, before it starts them (it sets an environment variable).
void ConfigureImageLibrary();

// An input file, opened once: its header is read on opening, its pixels by
// ReadInto.  Only regular files are read: a folder, a FIFO, a device or a socket is
// refused with a message (a FIFO would block the open and a device never ends).
// Throws ImageError for a missing, unreadable, unsupported or corrupt file.
class ImageReader {
 public:
  explicit ImageReader(const std::string& path);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  const ImageInfo& info() const { return info_; }
  // Reads the pixels into a world of the file's size, at the world's depth.  Every
  // read is checked, including errors the image library only records (a strip
  // cut short in a TIFF reads as "successful" zeros otherwise).
  void ReadInto(rqhost::World& world);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ImageInfo info_;
};

// The depth the file's pixels suggest, and its size, without reading the pixels.
ImageInfo ProbeImage(const std::string& path);

// Reads the first image of the file into a world.  With no depth given the world
// has the file's depth.
rqhost::World ReadImage(const std::string& path, std::optional<rqhost::Depth> depth = {},
                        ImageInfo* info = nullptr);

// The pixel type an output of a render at this depth gets (see the header comment
// and CheckOutput).
FileType OutputType(const std::string& path, rqhost::Depth depth,
                    const OutputSettings& settings = {}, const ImageInfo* source = nullptr);

// Throws ImageError when a world of this depth cannot be written to this file name
// with these settings: an unknown extension, a format that cannot hold the depth
// or the type asked for (TGA and JPEG hold uint8, PNG uint8 and uint16, TIFF all
// four, EXR half and float; an 8 or 16-bit world goes to EXR as float, which is
// exact; JPEG takes any render at 8 bits), a compression or quality the format
// does not take, a folder that does not exist, or a target that exists and is not
// a regular file.
void CheckOutput(const std::string& path, rqhost::Depth depth, const OutputSettings& settings = {},
                 const ImageInfo* source = nullptr);

// Writes the world to the file (see CheckOutput and the header comment) through an
// AtomicOutput (atomic_output.h): the file appears whole or not at all, and an
// existing file keeps its contents unless the whole write succeeds.
WriteReport WriteImage(const std::string& path, const rqhost::World& world,
                       const WriteOptions& options = {});

}  // namespace rqfx
