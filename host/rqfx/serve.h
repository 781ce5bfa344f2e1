// rqfx serve: a local web server with a live preview page for the effects, and
// rqfx gallery: a static before/after page for chains and presets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rqfx {

struct ServeOptions {
  std::string root = ".";                 // images are listed, read and written only below it
  std::string host = "127.0.0.1";         // another address only when asked for (--host)
  int port = 8470;                        // 0: any free port (the URL printed names it)
  std::string plugins;                    // rqfx's --plugins, never settable from the page
  size_t max_upload = size_t{256} << 20;  // bytes of a dropped file
  long long max_pixels = 64LL << 20;      // width x height of an image
  int max_side = 16384;                   // width or height of an image
  size_t cache_bytes = size_t{1} << 30;   // decoded source images kept in memory
};

// The help texts' footers (examples and what the page offers).
extern const char* const kServeFooter;
extern const char* const kGalleryFooter;

// Serves until SIGINT or SIGTERM; prints the URL on stdout once it listens.
// Returns the exit status.
int Serve(const ServeOptions& options);

struct GalleryOptions {
  std::vector<std::string> images;
  std::vector<std::string> chains;  // chain or preset files
  std::string out_dir;
  std::string plugins;
  std::string depth;  // "", "8", "16" or "32"
  std::string path = "smart";
  int thumb_size = 480;  // longest side of a thumbnail
};

// Writes DIR/index.html and the pictures it shows; returns the exit status.
int Gallery(const GalleryOptions& options);

}  // namespace rqfx
