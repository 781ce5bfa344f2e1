// Image files <-> host worlds for the rqfx command (and for anything else that
// wants to feed files through an effect).
//
// Files hold RGBA in that channel order; worlds hold ARGB.  Worlds hold straight
// (unassociated) colour.  Files hold colour by their format's convention:
//   PNG, TIFF, TGA: straight, read and written unchanged (TIFF is tagged as
//     unassociated alpha).
//   EXR: premultiplied by alpha, as every tool reads and writes it: colour is
//     divided by alpha on the way in and multiplied by it on the way out.  A pixel
//     of alpha 0 has no colour left to recover and reads as colour 0.
// An image without alpha gets full alpha; a grey image fills red, green and blue.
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
// cores anyway.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host.h"

namespace rqfx {

// A file that cannot be read or written; the message is one line and names the file.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImageInfo {
  int width = 0;
  int height = 0;
  int channels = 0;
  bool has_alpha = false;
  rqhost::Depth file_depth = rqhost::Depth::k8;  // 8-bit: 8, 16-bit: 16, otherwise 32
  std::string format;                            // the reader's format name, e.g. "png"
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

// Throws ImageError when a world of this depth cannot be written to this file name:
// an unknown extension, a format that cannot hold the depth (TGA holds 8 bits, PNG
// 8 and 16; TIFF holds all three; EXR is always float, and an 8 or 16-bit world is
// written to it as float, which is exact), a folder that does not exist, or a
// target that exists and is not a regular file.
void CheckOutput(const std::string& path, rqhost::Depth depth);

// Writes the world to the file at its depth (see CheckOutput) through an
// AtomicOutput (atomic_output.h): the file appears whole or not at all, and an
// existing file keeps its contents unless the whole write succeeds.
void WriteImage(const std::string& path, const rqhost::World& world);

}  // namespace rqfx
