// ExpandRegion's render: one dilation of the region by a (2e + 1) x (2e + 1)
// square, clipped to the processing area and painted over the copied (or
// cleared) input.
//
// The square is separable, so the dilation is done in two one-dimensional passes
// that each cost O(1) per pixel whatever e is:
//  - vertically, a per-column count of region pixels in the rows y - e .. y + e,
//    kept up to date by adding the row that enters the window and subtracting the
//    one that leaves it (the region rows live in a ring of 2e + 1 mask rows);
//  - horizontally, the columns with a non-zero count form runs; each run a..b
//    paints the columns a - e .. b + e of row y, never a column twice.
// A pixel ends up painted exactly when some region pixel lies within e rows and e
// columns of it, which is what painting every run of every source row over the
// rows around it gives.  The test always reads the source, never a painted pixel.
#include <algorithm>
#include <cstring>
#include <vector>

#include "expand_region.h"

namespace expand_region {
namespace {

// Red, green and blue of an integer pixel equal the colour's: the pixel's word
// with the alpha channel masked off equals the colour's word.
template <class Pixel, class Word>
class MaskedMatcher {
 public:
  explicit MaskedMatcher(const Pixel& color) {
    Pixel mask{};
    mask.red = mask.green = mask.blue = static_cast<decltype(mask.red)>(~0u);
    std::memcpy(&mask_, &mask, sizeof mask_);
    std::memcpy(&key_, &color, sizeof key_);
    key_ &= mask_;
  }
  bool operator()(const Pixel& p) const {
    Word v;
    std::memcpy(&v, &p, sizeof v);
    return (v & mask_) == key_;
  }

 private:
  static_assert(sizeof(Pixel) == sizeof(Word));
  Word mask_ = 0, key_ = 0;
};

}  // namespace

// Per-depth rules: how a source pixel is recognised as a region pixel and which
// colour the region is painted in.
struct Traits8 : rq::Depth8 {
  using Matcher = MaskedMatcher<PF_Pixel, uint32_t>;
  static Pixel RegionColor(const ParamInfo& i) { return i.regionColor8; }
};
struct Traits16 : rq::Depth16 {
  using Matcher = MaskedMatcher<PF_Pixel16, uint64_t>;
  static Pixel RegionColor(const ParamInfo& i) { return i.regionColor16; }
};
struct Traits32 : rq::Depth32 {
  // Float colours match by their four-decimal keys.
  using Matcher = rq::ColorMatcher<PF_PixelFloat>;
  static Pixel RegionColor(const ParamInfo& i) { return i.regionColorF; }
};

namespace {

// Scanning a row of column counts for the runs of non-zero counts.  Byte counts
// are scanned eight at a time.
template <class Count>
A_long NextNonZero(const Count* c, A_long from, A_long n) {
  A_long i = from;
  if constexpr (sizeof(Count) == 1) {
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, c + i, 8);
      if (word != 0) break;
    }
  }
  while (i < n && c[i] == 0) ++i;
  return i;
}
template <class Count>
A_long NextZero(const Count* c, A_long from, A_long n) {
  A_long i = from;
  if constexpr (sizeof(Count) == 1) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, c + i, 8);
      if (((word - kOnes) & ~word & kHighs) != 0) break;  // some byte is zero
    }
  }
  while (i < n && c[i] != 0) ++i;
  return i;
}

// The two passes over the area.  Count holds up to ring_rows (2 ev + 1).
template <class T, class Count>
void Dilate(const rq::WorldView<const typename T::Pixel>& in,
            const rq::WorldView<typename T::Pixel>& out, A_long w, A_long h, A_long ev, A_long eh,
            bool paints, bool transparent, const typename T::Matcher& is_region,
            const typename T::Pixel& paint) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  const A_long ring_rows = 2 * ev + 1;
  std::vector<uint8_t> ring(static_cast<size_t>(ring_rows) * static_cast<size_t>(w));
  std::vector<uint8_t> ring_any(static_cast<size_t>(ring_rows), 0);
  std::vector<Count> count(static_cast<size_t>(w), 0);
  A_long rows_with_region = 0;  // rows in the window that hold a region pixel

  // Marks the region pixels of source row r in its ring slot, adds them to the
  // counts, and clears the alpha of the other pixels in the destination when
  // asked (before any painting reaches row r).
  auto enter = [&](A_long r) {
    const size_t slot = static_cast<size_t>(r % ring_rows);
    uint8_t* m = ring.data() + slot * static_cast<size_t>(w);
    Count* c = count.data();
    const Pixel* s = in.row(r);
    uint8_t any = 0;
    for (A_long x = 0; x < w; ++x) {
      const uint8_t hit = is_region(s[x]) ? 1 : 0;
      m[x] = hit;
      c[x] = static_cast<Count>(c[x] + hit);
      any |= hit;
    }
    if (transparent) {
      Pixel* d = out.row(r);
      for (A_long x = 0; x < w; ++x) d[x].alpha = m[x] ? d[x].alpha : Channel(0);
    }
    ring_any[slot] = any;
    if (any) ++rows_with_region;
  };
  auto leave = [&](A_long r) {
    const size_t slot = static_cast<size_t>(r % ring_rows);
    if (!ring_any[slot]) return;
    const uint8_t* m = ring.data() + slot * static_cast<size_t>(w);
    Count* c = count.data();
    for (A_long x = 0; x < w; ++x) c[x] = static_cast<Count>(c[x] - m[x]);
    --rows_with_region;
  };

  if (!paints) {
    for (A_long r = 0; r < h; ++r) enter(r);
    return;
  }

  // The row leaving the window (y - ev - 1) and the one entering it (y + ev) share
  // a ring slot, since they are 2ev + 1 apart.
  for (A_long r = 0; r < ev; ++r) enter(r);
  for (A_long y = 0; y < h; ++y) {
    if (y - ev - 1 >= 0) leave(y - ev - 1);
    if (y + ev < h) enter(y + ev);
    if (rows_with_region == 0) continue;

    const Count* c = count.data();
    Pixel* d = out.row(y);
    A_long painted = 0;  // columns below this one are painted already
    for (A_long a = NextNonZero(c, 0, w); a < w;) {
      const A_long end = NextZero(c, a, w);  // one past the run
      const A_long from = std::max(a - eh, painted);
      const A_long to = std::min(end - 1 + eh, w - 1);
      std::fill(d + from, d + to + 1, paint);
      painted = to + 1;
      a = end < w ? NextNonZero(c, end, w) : w;
    }
  }
}

}  // namespace

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;
  const A_long w = area.w;
  const A_long h = area.h;

  const rq::WorldView<const Pixel> in(*src);
  const rq::WorldView<Pixel> out(*dst);
  const typename T::Matcher is_region(T::RegionColor(info));
  Pixel paint = T::RegionColor(info);
  paint.alpha = T::kFull;

  // A negative size paints nothing (its row and column ranges are empty).  A size
  // beyond the area reaches every row or column, just as the area's size does, so
  // it is clipped to keep the ring small and the column arithmetic in range.
  const bool paints = info.expand >= 0;
  const A_long ev = paints ? std::min<A_long>(info.expand, h - 1) : 0;
  const A_long eh = paints ? std::min<A_long>(info.expand, w - 1) : 0;
  if (2 * ev + 1 <= 255)
    Dilate<T, uint8_t>(in, out, w, h, ev, eh, paints, info.transparent, is_region, paint);
  else
    Dilate<T, uint32_t>(in, out, w, h, ev, eh, paints, info.transparent, is_region, paint);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace expand_region
