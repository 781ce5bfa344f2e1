// Host-owned worlds with padded rows, the host's rectangle copy, and the text
// conversion used for parameter names.
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host.h"
#include "parallel.h"

namespace rqhost {
namespace {

// Padding bytes hold this marker so a write past a row's width is caught.
constexpr unsigned char kPadMarker = 0xA5;

// Large frames come and go every render (work worlds above all).  Fresh memory
// of that size is mapped anew each time and its first touch costs more than the
// effect's own work, so the host keeps a few freed blocks for reuse, as real
// hosts keep a frame cache.  Every block is cleared before a world gets it.
class StorageCache {
 public:
  // Never destroyed: worlds in statics may be released after any other static
  // is gone, and must still find the cache.
  static StorageCache& Get() {
    static StorageCache* cache = new StorageCache;
    return *cache;
  }
  char* Take(size_t bytes) {
    if (bytes >= kMinBytes) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i].bytes == bytes) {
          char* p = blocks_[i].data;
          held_ -= bytes;
          blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
          return p;
        }
    }
    return new char[bytes];
  }
  void Give(char* p, size_t bytes) {
    if (p == nullptr) return;
    if (bytes >= kMinBytes) {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!blocks_.empty() && (blocks_.size() >= kMaxBlocks || held_ + bytes > kMaxHeld)) {
        held_ -= blocks_.front().bytes;
        delete[] blocks_.front().data;
        blocks_.erase(blocks_.begin());
      }
      if (bytes <= kMaxHeld) {
        blocks_.push_back(Block{p, bytes});
        held_ += bytes;
        return;
      }
    }
    delete[] p;
  }

 private:
  static constexpr size_t kMinBytes = size_t{1} << 20;
  static constexpr size_t kMaxBlocks = 6;
  static constexpr size_t kMaxHeld = size_t{1} << 30;
  struct Block {
    char* data;
    size_t bytes;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;
  size_t held_ = 0;
};

// Frame-sized clears and copies are spread over a few threads, as a host's own
// buffer operations are; small ones stay on the calling thread.
template <class F>
void ForRowBands(A_long rows, size_t bytes, F&& f) {
  constexpr size_t kParallelBytes = size_t{8} << 20;
  if (bytes < kParallelBytes) {
    f(A_long{0}, rows);
    return;
  }
  rq::ParallelRows(
      rows, [&](int64_t y0, int64_t y1) { f(static_cast<A_long>(y0), static_cast<A_long>(y1)); },
      rq::RowSplit{std::min(HostThreads(), 8), 2});
}

size_t StorageBytes(const PF_EffectWorld& def) {
  return static_cast<size_t>(def.rowbytes) * static_cast<size_t>(std::max<A_long>(def.height, 1));
}

std::atomic<int> g_host_threads{0};

}  // namespace

void SetHostThreads(int n) { g_host_threads.store(n > 0 ? n : 0); }

int FixedHostThreads() { return g_host_threads.load(); }

int HostThreads() {
  if (const int n = g_host_threads.load(); n > 0) return n;
  if (const char* env = std::getenv("RQHOST_THREADS"); env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<int>(std::min(v, 1024L));
  }
  return rq::AvailableCpus();
}

const WorldTag kDepthTags[] = {{WorldTag::kMagic, Depth::k8, nullptr},
                               {WorldTag::kMagic, Depth::k16, nullptr},
                               {WorldTag::kMagic, Depth::k32, nullptr}};

const WorldTag* TagOf(const PF_EffectWorld& world) {
  const auto* tag = static_cast<const WorldTag*>(world.reserved0);
  return tag != nullptr && tag->magic == WorldTag::kMagic ? tag : nullptr;
}

World::World(Depth depth, A_long width, A_long height, A_long pad_pixels) : depth_(depth) {
  if (width < 0 || height < 0) throw HostError("world size must not be negative");
  const size_t px = PixelSize(depth);
  // At least one pixel of padding per row, so rowbytes > width * pixel size always.
  const size_t pad = static_cast<size_t>(std::max<A_long>(pad_pixels, 1));
  const size_t rowbytes = (static_cast<size_t>(width) + pad) * px;
  if (rowbytes > 0x7fffffffu) throw HostError("world too wide");
  const size_t total = rowbytes * static_cast<size_t>(std::max<A_long>(height, 1));
  storage_ = StorageCache::Get().Take(total);
  const A_long rows = std::max<A_long>(height, 1);
  ForRowBands(rows, total, [&](A_long y0, A_long y1) {
    std::memset(storage_ + static_cast<size_t>(y0) * rowbytes, 0,
                static_cast<size_t>(y1 - y0) * rowbytes);
  });
  def_.data = storage_;
  def_.rowbytes = static_cast<A_long>(rowbytes);
  def_.width = width;
  def_.height = height;
  def_.world_flags = PF_WorldFlag_WRITEABLE | (depth == Depth::k16 ? PF_WorldFlag_DEEP : 0);
  def_.extent_hint = PF_LRect{0, 0, width, height};
  def_.pix_aspect_ratio = PF_RationalScale{1, 1};
  def_.reserved0 = const_cast<WorldTag*>(&kDepthTags[depth == Depth::k8    ? 0
                                                     : depth == Depth::k16 ? 1
                                                                           : 2]);
  for (A_long y = 0; y < height; ++y)
    std::memset(row_bytes(y) + static_cast<size_t>(width) * px, kPadMarker, pad * px);
}

World::World(World&& o) noexcept : depth_(o.depth_), def_(o.def_), storage_(o.storage_) {
  o.storage_ = nullptr;
  o.def_ = PF_EffectWorld{};
}

World& World::operator=(World&& o) noexcept {
  if (this != &o) {
    Release();
    depth_ = o.depth_;
    def_ = o.def_;
    storage_ = o.storage_;
    o.storage_ = nullptr;
    o.def_ = PF_EffectWorld{};
  }
  return *this;
}

World::~World() { Release(); }

void World::Release() {
  if (storage_ != nullptr) StorageCache::Get().Give(storage_, StorageBytes(def_));
  storage_ = nullptr;
}

bool World::SamePixels(const World& other) const {
  if (depth_ != other.depth_ || width() != other.width() || height() != other.height())
    return false;
  const size_t n = static_cast<size_t>(width()) * PixelSize(depth_);
  for (A_long y = 0; y < height(); ++y)
    if (std::memcmp(row_bytes(y), other.row_bytes(y), n) != 0) return false;
  return true;
}

bool World::PaddingIntact() const {
  const size_t px = PixelSize(depth_);
  const size_t used = static_cast<size_t>(width()) * px;
  for (A_long y = 0; y < height(); ++y) {
    const char* r = row_bytes(y);
    for (size_t i = used; i < static_cast<size_t>(rowbytes()); ++i)
      if (static_cast<unsigned char>(r[i]) != kPadMarker) return false;
  }
  return true;
}

World World::Clone() const {
  const A_long pad = static_cast<A_long>(rowbytes() / PixelSize(depth_)) - width();
  World w(depth_, width(), height(), pad);
  const size_t n = static_cast<size_t>(width()) * PixelSize(depth_);
  for (A_long y = 0; y < height(); ++y) std::memcpy(w.row_bytes(y), row_bytes(y), n);
  w.def_.extent_hint = def_.extent_hint;
  return w;
}

void World::Fill(const void* pixel) {
  const size_t px = PixelSize(depth_);
  for (A_long y = 0; y < height(); ++y)
    for (A_long x = 0; x < width(); ++x) std::memcpy(row_bytes(y) + x * px, pixel, px);
}

void CopyRect(const PF_EffectWorld& src, PF_EffectWorld& dst, const PF_Rect& src_r,
              const PF_Rect& dst_r, size_t pixel_size, bool threaded) {
  // Copies the overlap of the two rectangles' sizes, clipped to both worlds.
  A_long w = std::min(src_r.right - src_r.left, dst_r.right - dst_r.left);
  A_long h = std::min(src_r.bottom - src_r.top, dst_r.bottom - dst_r.top);
  A_long sx = src_r.left, sy = src_r.top, dx = dst_r.left, dy = dst_r.top;
  // Clip against negative origins.
  if (sx < 0) {
    w += sx;
    dx -= sx;
    sx = 0;
  }
  if (sy < 0) {
    h += sy;
    dy -= sy;
    sy = 0;
  }
  if (dx < 0) {
    w += dx;
    sx -= dx;
    dx = 0;
  }
  if (dy < 0) {
    h += dy;
    sy -= dy;
    dy = 0;
  }
  w = std::min({w, src.width - sx, dst.width - dx});
  h = std::min({h, src.height - sy, dst.height - dy});
  if (w <= 0 || h <= 0) return;
  const size_t n = static_cast<size_t>(w) * pixel_size;
  // Within one world the rectangles may overlap, and only one ordered pass keeps
  // such a copy right.
  const size_t parallel_bytes = !threaded || src.data == dst.data ? 0 : n * static_cast<size_t>(h);
  ForRowBands(h, parallel_bytes, [&](A_long y0, A_long y1) {
    for (A_long y = y0; y < y1; ++y) {
      const char* s = static_cast<const char*>(src.data) +
                      static_cast<std::ptrdiff_t>(sy + y) * src.rowbytes + sx * pixel_size;
      char* d = static_cast<char*>(dst.data) + static_cast<std::ptrdiff_t>(dy + y) * dst.rowbytes +
                dx * pixel_size;
      std::memmove(d, s, n);
    }
  });
}

namespace {

// iconv with a fallback character for bytes that do not convert.
std::string Convert(const std::string& in, const char* to, const char* from,
                    const std::string& fallback) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[256];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: skip one byte.
      out += fallback;
      ++src;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string ShiftJisToUtf8(const std::string& sjis) {
  return Convert(sjis, "UTF-8", "CP932", "\xEF\xBF\xBD");
}
std::string Utf8ToShiftJis(const std::string& utf8) { return Convert(utf8, "CP932", "UTF-8", "?"); }

}  // namespace rqhost
