// Files built into the rqfx binary (the preview page and the gallery's style sheet),
// generated from host/rqfx/web/ by cmake/EmbedFiles.cmake.
#pragma once

#include <cstddef>
#include <string_view>

namespace rqfx {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

inline const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i)
    if (path == kEmbeddedFiles[i].path) return &kEmbeddedFiles[i];
  return nullptr;
}

inline std::string_view EmbeddedText(const EmbeddedFile& f) {
  return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
}

}  // namespace rqfx
