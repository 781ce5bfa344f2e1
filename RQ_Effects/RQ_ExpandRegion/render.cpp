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

// First index i >= from with v[i] != 0 (v holds 0 or 1), or n.
A_long NextSet(const uint8_t* v, A_long from, A_long n) {
  A_long i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, v + i, 8);
    if (word != 0) break;
  }
  while (i < n && v[i] == 0) ++i;
  return i;
}
// First index i >= from with v[i] == 0, or n.
A_long NextClear(const uint8_t* v, A_long from, A_long n) {
  constexpr uint64_t kAllSet = 0x0101010101010101ull;
  A_long i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, v + i, 8);
    if (word != kAllSet) break;
  }
  while (i < n && v[i] != 0) ++i;
  return i;
}

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;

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
  const A_long ring_rows = 2 * ev + 1;

  std::vector<uint8_t> ring(static_cast<size_t>(ring_rows) * static_cast<size_t>(w));
  std::vector<uint8_t> ring_any(static_cast<size_t>(ring_rows), 0);
  std::vector<uint32_t> count(static_cast<size_t>(w), 0);
  std::vector<uint8_t> covered(static_cast<size_t>(w), 0);
  A_long rows_with_region = 0;  // rows in the window that hold a region pixel

  // Marks the region pixels of source row r in its ring slot, clears the alpha of
  // the others in the destination when asked, and adds the row to the counts.
  auto enter = [&](A_long r) {
    const size_t slot = static_cast<size_t>(r % ring_rows);
    uint8_t* m = ring.data() + slot * static_cast<size_t>(w);
    const Pixel* s = in.row(r);
    uint8_t any = 0;
    for (A_long x = 0; x < w; ++x) {
      m[x] = is_region(s[x]) ? 1 : 0;
      any |= m[x];
    }
    if (info.transparent) {
      Pixel* d = out.row(r);
      for (A_long x = 0; x < w; ++x) d[x].alpha = m[x] ? d[x].alpha : Channel(0);
    }
    ring_any[slot] = any;
    if (any) {
      ++rows_with_region;
      for (A_long x = 0; x < w; ++x) count[x] += m[x];
    }
  };
  auto leave = [&](A_long r) {
    const size_t slot = static_cast<size_t>(r % ring_rows);
    if (!ring_any[slot]) return;
    const uint8_t* m = ring.data() + slot * static_cast<size_t>(w);
    for (A_long x = 0; x < w; ++x) count[x] -= m[x];
    --rows_with_region;
  };

  if (!paints) {
    for (A_long r = 0; r < h; ++r) enter(r);
    return PF_Err_NONE;
  }

  // The row leaving the window (y - ev - 1) and the one entering it (y + ev) share
  // a ring slot, since they are 2ev + 1 apart.
  for (A_long r = 0; r < ev; ++r) enter(r);
  for (A_long y = 0; y < h; ++y) {
    if (y - ev - 1 >= 0) leave(y - ev - 1);
    if (y + ev < h) enter(y + ev);
    if (rows_with_region == 0) continue;

    for (A_long x = 0; x < w; ++x) covered[x] = count[x] != 0 ? 1 : 0;
    Pixel* d = out.row(y);
    A_long painted = 0;  // columns below this one are painted already
    for (A_long a = NextSet(covered.data(), 0, w); a < w;) {
      const A_long end = NextClear(covered.data(), a, w);  // one past the run
      const A_long from = std::max(a - eh, painted);
      const A_long to = std::min(end - 1 + eh, w - 1);
      std::fill(d + from, d + to + 1, paint);
      painted = to + 1;
      a = end < w ? NextSet(covered.data(), end, w) : w;
    }
  }
  return PF_Err_NONE;
}

}  // namespace

PF_Err Iterate8(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                ParamInfo* info) {
  return Render<Traits8>(in_data, src, dst, *info);
}
PF_Err Iterate16(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return Render<Traits16>(in_data, src, dst, *info);
}
PF_Err Iterate32(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return Render<Traits32>(in_data, src, dst, *info);
}

}  // namespace expand_region
