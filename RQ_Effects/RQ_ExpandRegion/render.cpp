// ExpandRegion's render: one dilation of the region by a (2e + 1) x (2e + 1)
// square, clipped to the processing area and painted over the copied (or
// cleared) input.
//
// The square is separable, so the dilation is done in two one-dimensional passes
// over bit masks (one bit per pixel, 64 pixels a word), each costing O(1) per word
// whatever e is:
//  - vertically, the OR of the mask rows y - e .. y + e, from per-block prefix and
//    suffix ORs (van Herk / Gil-Werman: blocks of 2e + 1 rows, so a window is a
//    suffix of one block ORed with a prefix of the next);
//  - horizontally, the runs of set bits of that OR; each run a..b paints the
//    columns a - e .. b + e of row y, never a column twice.
// A pixel ends up painted exactly when some region pixel lies within e rows and e
// columns of it, which is what painting every run of every source row over the
// rows around it gives.  The test always reads the source, never a painted pixel.
#include <algorithm>
#include <bit>
#include <cstdint>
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

// The first column from `from` on whose bit is set (want = true) or clear, or n;
// bits beyond column n - 1 are clear.
template <bool kWant>
A_long NextBit(const uint64_t* row, A_long from, A_long n) {
  if (from >= n) return n;
  size_t k = static_cast<size_t>(from) / 64;
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  uint64_t bits = (kWant ? row[k] : ~row[k]) & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++k == words) return n;
    bits = kWant ? row[k] : ~row[k];
  }
  return std::min<A_long>(n, static_cast<A_long>(k * 64) + std::countr_zero(bits));
}

// The two passes over the area.
template <class T>
void Dilate(const rq::WorldView<const typename T::Pixel>& in,
            const rq::WorldView<typename T::Pixel>& out, A_long w, A_long h, A_long ev, A_long eh,
            bool paints, bool transparent, const typename T::Matcher& is_region,
            const typename T::Pixel& paint) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  const size_t words = (static_cast<size_t>(w) + 63) / 64;
  const size_t rows = static_cast<size_t>(h);
  // pre holds the mask rows first; suf is made from them, then pre in place.
  std::vector<uint64_t> pre(rows * words), suf(rows * words);
  // Rows holding a region pixel among rows 0 .. r - 1, at r.
  std::vector<A_long> filled(rows + 1, 0);

  // The region bits of every source row, and the other pixels' alpha cleared in
  // the destination when asked, all before any painting.
  for (A_long r = 0; r < h; ++r) {
    const Pixel* s = in.row(r);
    Pixel* d = out.row(r);
    uint64_t* m = &pre[static_cast<size_t>(r) * words];
    uint64_t any = 0;
    for (size_t k = 0; k < words; ++k) {
      const A_long x0 = static_cast<A_long>(k * 64);
      const int n = static_cast<int>(std::min<A_long>(64, w - x0));
      uint64_t bits = 0;
      if (n == 64) {
        // Whole words: the tests into bytes (a loop the compiler can widen), then
        // eight bytes of 0 or 1 into eight bits at a time.
        uint8_t hit[64];
        for (int i = 0; i < 64; ++i) hit[i] = is_region(s[x0 + i]) ? 1 : 0;
        for (int j = 0; j < 8; ++j) {
          uint64_t v;
          std::memcpy(&v, hit + 8 * j, 8);
          bits |= ((v * 0x0102040810204080ull) >> 56) << (8 * j);
        }
      } else {
        for (int i = 0; i < n; ++i) bits |= uint64_t{is_region(s[x0 + i])} << i;
      }
      if (transparent)
        for (int i = 0; i < n; ++i)
          if (((bits >> i) & 1) == 0) d[x0 + i].alpha = Channel(0);
      m[k] = bits;
      any |= bits;
    }
    filled[static_cast<size_t>(r) + 1] = filled[static_cast<size_t>(r)] + (any != 0 ? 1 : 0);
  }
  if (!paints) return;

  const A_long block = 2 * ev + 1;
  for (A_long r = h - 1; r >= 0; --r) {
    const uint64_t* m = &pre[static_cast<size_t>(r) * words];
    uint64_t* o = &suf[static_cast<size_t>(r) * words];
    if (r % block == block - 1 || r == h - 1) {
      std::copy(m, m + words, o);
    } else {
      for (size_t k = 0; k < words; ++k) o[k] = o[k + words] | m[k];
    }
  }
  for (A_long r = 0; r < h; ++r) {
    if (r % block == 0) continue;
    uint64_t* o = &pre[static_cast<size_t>(r) * words];
    // The row above through its own pointer: o[k - words] would wrap the unsigned
    // index (undefined pointer arithmetic, even though the address comes out right).
    const uint64_t* above = o - words;
    for (size_t k = 0; k < words; ++k) o[k] |= above[k];
  }

  std::vector<uint64_t> window(words);
  for (A_long y = 0; y < h; ++y) {
    // Source rows a .. b reach row y.
    const A_long a = std::max<A_long>(0, y - ev), b = std::min<A_long>(h - 1, y + ev);
    if (filled[static_cast<size_t>(b) + 1] == filled[static_cast<size_t>(a)]) continue;
    // One block: a starts it, or b is the last row (suf stops there).  Else a's
    // block ends before b's begins.
    const uint64_t* sa = &suf[static_cast<size_t>(a) * words];
    const uint64_t* pb = &pre[static_cast<size_t>(b) * words];
    const uint64_t* bits = window.data();
    if (a / block == b / block) {
      bits = a % block == 0 ? pb : sa;
    } else {
      for (size_t k = 0; k < words; ++k) window[k] = sa[k] | pb[k];
    }

    Pixel* d = out.row(y);
    A_long painted = 0;  // columns below this one are painted already
    for (A_long x = NextBit<true>(bits, 0, w); x < w;) {
      const A_long end = NextBit<false>(bits, x, w);  // one past the run
      const A_long from = std::max(x - eh, painted);
      const A_long to = std::min(end - 1 + eh, w - 1);
      std::fill(d + from, d + to + 1, paint);
      painted = to + 1;
      x = NextBit<true>(bits, end, w);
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
  // it is clipped to keep the blocks and the column arithmetic in range.
  const bool paints = info.expand >= 0;
  const A_long ev = paints ? std::min<A_long>(info.expand, h - 1) : 0;
  const A_long eh = paints ? std::min<A_long>(info.expand, w - 1) : 0;
  Dilate<T>(in, out, w, h, ev, eh, paints, info.transparent, is_region, paint);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace expand_region
