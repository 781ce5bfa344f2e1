// PseudoShading render: one template over the depth, instantiated as Iterate8,
// Iterate16 and Iterate32.
//
// The output starts as a copy of the input.  A shade pass and a highlight pass
// each build a mask: the line pixels (those of one of the four line colours)
// widened by the pass's emphasis into squares, then, for the highlight, inverted;
// the host's fast blur turns it into a soft mask that fades over the pass's range.
// Every pixel that is neither transparent nor line art is mixed with a blend of
// itself (multiply, screen, add or subtract), weighted by the blurred mask through
// a sine tone curve.  The shade reads its channels from the source, the highlight
// from the shade's result (or the output where the shade left a pixel), so it
// lands on top of the shade.
//
// A mask takes one channel per band of rows of a shorter work world (MaskLayout),
// so the blur, the marks and the blend cross a fraction of a frame instead of a
// whole frame per pass.  Two passes of one range share one world and one blur; at
// 8 and 16 bits the blend does both passes on a pixel in one walk whenever both
// masks are there at once.
//
// The widening is done as a square dilation of the line pixels: the union of the
// (2E+1)-square around every line pixel, clipped to the frame, is exactly the union
// of the clipped rectangles that each run of line pixels marks (E columns beyond
// the run on each side, E rows above and below).  It runs row by row in time
// independent of E: a row's runs widened by E set, per column, the last row that
// covers the column, and a pixel is marked when that row is within E above or
// below it.  Each mask pixel is written whole, once per pass (MarkMasks).
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "pixels.h"
#include "row_runs.h"
#include "simd.h"
#include "pseudo_shading.h"
#include "host_api.h"
#include "work_world.h"

namespace pseudo_shading {

// Per-depth rules.  kScale is the double constant that maps a mask value to 0..1
// and doubles as 1/MAX in the blend targets; kRound is added before the store.
struct Traits8 : rq::Depth8 {
  static constexpr double kMax = 255.0;
  static constexpr double kScale = 0.00392156862745098;  // 1/255
  static constexpr double kRound = 0.5;
  static constexpr Channel kMark = 255;
  static const Pixel* LineColors(const ParamInfo& p) { return p.lineColor8; }
  static Channel Store(double v) { return static_cast<Channel>(v); }  // v in [0, kMax]
};
struct Traits16 : rq::Depth16 {
  static constexpr double kMax = 32768.0;
  static constexpr double kScale = 0.000030517578125;  // 1/32768
  static constexpr double kRound = 0.5;
  static constexpr Channel kMark = 32768;
  static const Pixel* LineColors(const ParamInfo& p) { return p.lineColor16; }
  static Channel Store(double v) { return static_cast<Channel>(v); }
};
struct Traits32 : rq::Depth32 {
  static constexpr double kMax = 1.0;
  static constexpr double kScale = 1.0;
  static constexpr double kRound = 0.0;
  static constexpr Channel kMark = 1.0f;
  static const Pixel* LineColors(const ParamInfo& p) { return p.lineColorF; }
  static Channel Store(double v) { return static_cast<Channel>(v); }
};

namespace {

// v limited to [lo, hi]; NaN becomes lo, so nothing out of range reaches a store.
inline double Clamp(double v, double lo, double hi) {
  if (!(v > lo)) return lo;
  return v > hi ? hi : v;
}

// Runs f(first_row, end_row) over parts of [0, rows) at once (kPassSplit).  Every
// part writes only its own rows, and everything a pass computes for a row depends
// only on the inputs, so the result does not depend on the split.
template <class F>
void ForRowBands(A_long rows, F&& f) {
  rq::ParallelRows(
      rows, [&](int64_t y0, int64_t y1) { f(static_cast<A_long>(y0), static_cast<A_long>(y1)); },
      rq::kPassSplit);
}

// The line colours, by the depth's colour test: red, green and blue equal at 8 and
// 16 bits, equal colour keys in float.  Duplicates are dropped (they change
// nothing), and so are float colours without a valid key (they match nothing).
template <class Pixel>
class LineTest {
 public:
  explicit LineTest(const Pixel* colors) {
    for (int i = 0; i < kLineColors; ++i) {
      if constexpr (kFloat) {
        const rq::ColorKey key = rq::ColorMatcher<Pixel>(colors[i]).key();
        if (key.valid && std::find(keys_, keys_ + n_, key) == keys_ + n_) keys_[n_++] = key;
      } else {
        if (std::none_of(colors_, colors_ + n_,
                         [&](const Pixel& c) { return rq::SameRGB(c, colors[i]); })) {
          words_[n_] = WordOf(colors[i]);
          colors_[n_++] = colors[i];
        }
      }
    }
  }
  // Whether the 16 pixels from p are all line pixels (in) or none is (!in): a block
  // that leaves the run state as it is.  Used at 8 bits (at 16 the pixel walk was
  // as fast in a test).  The pixels are tested as whole words with the alpha masked
  // off (equal words are equal channels at these depths); the colours are distinct,
  // so a pixel matches at most one of them.
  bool BlockIs(const Pixel* p, bool in) const {
    if constexpr (sizeof(Pixel) == 4) {
#if RQ_SIMD_X86
      const __m128i rgb = _mm_set1_epi32(static_cast<int>(0xFFFFFF00u));
      const __m128i v[4] = {
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rgb),
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), rgb),
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), rgb),
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), rgb)};
      __m128i hit[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
      for (int i = 0; i < n_; ++i) {
        const __m128i c = _mm_set1_epi32(static_cast<int>(words_[i]));
        for (int k = 0; k < 4; ++k) hit[k] = _mm_or_si128(hit[k], _mm_cmpeq_epi32(v[k], c));
      }
      const __m128i all =
          _mm_packs_epi16(_mm_packs_epi32(hit[0], hit[1]), _mm_packs_epi32(hit[2], hit[3]));
      return _mm_movemask_epi8(all) == (in ? 0xFFFF : 0);
#endif
    }
    bool same = true;
    for (int j = 0; j < 16; ++j) {
      const Word w = WordOf(p[j]);
      bool is = false;
      for (int i = 0; i < n_; ++i) is |= w == words_[i];
      same &= is == in;
    }
    return same;
  }
  bool operator()(const Pixel& p) const {
    if constexpr (kFloat) {
      const rq::ColorKey key = rq::MakeColorKey(p);
      for (int i = 0; i < n_; ++i)
        if (key == keys_[i]) return true;
      return false;
    } else {
      for (int i = 0; i < n_; ++i)
        if (rq::SameRGB(p, colors_[i])) return true;
      return false;
    }
  }

 private:
  static constexpr bool kFloat = std::is_same_v<Pixel, PF_PixelFloat>;
  // The red, green and blue of an integer pixel as one word (alpha, first in memory,
  // masked off).
  using Word = std::conditional_t<sizeof(Pixel) == 4, uint32_t, uint64_t>;
  static Word WordOf(const Pixel& p) {
    Word w = 0;
    if constexpr (!kFloat) {
      static_assert(sizeof(Word) == sizeof(Pixel) && std::endian::native == std::endian::little);
      std::memcpy(&w, &p, sizeof w);
    }
    return w & (~Word{0} << (sizeof(Pixel) * 2));
  }
  Pixel colors_[kLineColors]{};
  Word words_[kLineColors]{};
  rq::ColorKey keys_[kLineColors]{};
  int n_ = 0;
};

// The runs of line pixels of every row.
using rq::Run;
using LineRuns = rq::RowRuns;
using rq::SquareMarks;

using rq::SameBits;

template <class Pixel>
inline bool SameColorBits(const Pixel& a, const Pixel& b) {
  if constexpr (std::is_same_v<Pixel, PF_Pixel> || std::is_same_v<Pixel, PF_Pixel16>) {
    // The whole pixel as one word with the alpha (first in memory, so the low part
    // on a little-endian machine) masked off.
    using Word = std::conditional_t<sizeof(Pixel) == 4, uint32_t, uint64_t>;
    static_assert(sizeof(Word) == sizeof(Pixel) && std::endian::native == std::endian::little);
    constexpr Word kRGB = ~Word{0} << (sizeof(Pixel) * 2);
    Word wa, wb;
    std::memcpy(&wa, &a, sizeof wa);
    std::memcpy(&wb, &b, sizeof wb);
    return ((wa ^ wb) & kRGB) == 0;
  } else {
    return SameBits(a.red, b.red) && SameBits(a.green, b.green) && SameBits(a.blue, b.blue);
  }
}

// The line test is taken by value so that the stores into the run list cannot alias
// it.  In float, where a test costs a colour key, a pixel of the same bits as the
// one before takes that one's answer (flat fills repeat along a row).
template <class Pixel>
void FindRunsInRows(const rq::WorldView<Pixel>& src, rq::Area area, const LineTest<Pixel> line,
                    rq::RunPart& part) {
  constexpr bool kFloat = std::is_same_v<Pixel, PF_PixelFloat>;
  constexpr A_long kBlock = 16;
  rq::RowRunBuilder runs(part);
  for (A_long y = part.y0; y < part.y1; ++y) {
    const Pixel* p = src.row(y);
    Pixel last{};
    bool have = false, last_is = false, in = false;
    for (A_long x = 0; x < area.w; ++x) {
      bool is;
      if constexpr (kFloat) {
        if (!have || !SameColorBits(p[x], last)) {
          last = p[x];
          last_is = line(p[x]);
          have = true;
        }
        is = last_is;
      } else {
        // Whole blocks inside or outside a run change nothing: tested together.
        if constexpr (sizeof(Pixel) == 4) {
          while (x + kBlock <= area.w && line.BlockIs(p + x, in)) x += kBlock;
          if (x == area.w) break;
        }
        is = line(p[x]);
      }
      runs.Step(x, is);
      in = is;
    }
    runs.EndRow(area.w);
  }
}

// The line test is taken by value so that the stores into the run list cannot alias
// it.  In float, where a test costs a colour key, a pixel of the same bits as the
// one before takes that one's answer (flat fills repeat along a row).  Each part
// finds the runs of its rows; the lists are then joined in row order.
template <class Pixel>
void FindRuns(const rq::WorldView<Pixel>& src, rq::Area area, const LineTest<Pixel>& line,
              LineRuns* out) {
  rq::FindRowRuns(
      area.h, [&](rq::RunPart& part) { FindRunsInRows(src, area, line, part); }, out);
}

// k = clamp01(strength * (mf * tone + (1 - tone) * (1 + sin((1 - mf) * -3.141592 * 0.5)))).
inline double Weight(double mf, double strength, double tone) {
  return Clamp(strength * (mf * tone + (1 - tone) * (1 + std::sin((1 - mf) * (-3.141592) * 0.5))),
               0.0, 1.0);
}

// The blend weight of a mask value, computed once per distinct value: a table over
// the mark range at 8 and 16 bits, filled as values are met (a 16-bit frame meets a
// few thousand of the 32769, and a sine for each of them would cost each part of
// the frame a sizeable share of the pass), a small cache keyed by the value's bits
// in float (flat areas far from the line art share one value).  All give exactly
// Weight(m * S, ...).
template <class T>
class WeightCurve {
 public:
  using Channel = typename T::Channel;
  WeightCurve(double strength, double tone) : strength_(strength), tone_(tone) {
    if constexpr (T::kIsFloat) {
      bits_.assign(kCache, 0u);  // +0.0 is never looked up: a zero mask is skipped
      k_.assign(kCache, 0.0);
    } else {
      // NaN marks a value not made yet: a weight is clamped to [0, 1], never NaN.
      k_.assign(static_cast<size_t>(T::kMark) + 1, std::numeric_limits<double>::quiet_NaN());
    }
  }
  double operator()(Channel m) {
    if constexpr (T::kIsFloat) {
      const uint32_t b = std::bit_cast<uint32_t>(m);
      const size_t slot = (b ^ (b >> 12) ^ (b >> 23)) & (kCache - 1);
      if (bits_[slot] != b) {
        bits_[slot] = b;
        k_[slot] = Of(m);
      }
      return k_[slot];
    } else {
      if (m >= k_.size()) return Of(m);
      double& k = k_[m];
      if (std::isnan(k)) k = Of(m);
      return k;
    }
  }
  double Of(Channel m) const {
    return Weight(static_cast<double>(m) * T::kScale, strength_, tone_);
  }

 private:
  static constexpr size_t kCache = 4096;
  double strength_, tone_;
  std::vector<uint32_t> bits_;
  std::vector<double> k_;
};

// One channel: the blend target by the mode (1 multiply, 2 screen, 3 add, any
// other subtract), then target * k + c * (1 - k) + R, clamped to [0, MAX] and
// stored by the depth's rule.
template <class T>
inline typename T::Channel BlendChannel(int mode, double c, double k) {
  double target;
  switch (mode) {
    case 1:
      target = c * c * T::kScale;  // multiply
      break;
    case 2:
      target = std::min(T::kMax, c + c - c * c * T::kScale);  // screen
      break;
    case 3:
      target = std::min(T::kMax, c + c);  // add
      break;
    default:
      target = 0.0;  // subtract
      break;
  }
  return T::Store(Clamp(target * k + c * (1 - k) + T::kRound, 0.0, T::kMax));
}

// At 8 bits a channel's blend result depends only on the mask value and the
// channel: the pass makes all 255 x 256 of them once (row m, column c; row 0, a
// mask that blends nothing, stays unused) and the blend looks them up.  Deeper
// depths leave it empty.
using Table8 = std::vector<A_u_char>;

template <class T>
void MakeTable8(int mode, double strength, double tone, Table8* table) {
  const WeightCurve<T> curve(strength, tone);
  table->assign(size_t{256} * 256, 0);
  A_u_char* out = table->data();
  rq::ParallelRows(
      256,
      [&](int64_t m0, int64_t m1) {
        for (int64_t m = std::max<int64_t>(m0, 1); m < m1; ++m) {
          const double k = curve.Of(static_cast<A_u_char>(m));
          for (int c = 0; c < 256; ++c) out[m * 256 + c] = BlendChannel<T>(mode, c, k);
        }
      },
      rq::RowSplit{0, 32});
}

struct PassSettings {
  int64_t emphasis;
  double range;
  double strength;
  double tone;
  int64_t mode;
  bool inverted;  // highlight: the mask is the complement of the line region
  // A pass below the range threshold is off; one with an unknown mode blends
  // nothing, so its mask is not made either.
  bool Blends() const { return range >= 0.001 && mode >= 1 && mode <= 4; }
};

// How the host's fast blur at high quality treats a mask along the rows: three box
// passes of radius p = r / sqrt(3) (r limited to 16000), each reaching ceil(p),
// and, in float, sums grouped in blocks of 2 * floor(p) + 1 rows counted from the
// world's first row.  The margin is the reach plus one pixel as a guard, capped at
// `cap` (which also keeps a huge or non-finite radius from an out-of-range
// conversion).
struct BlurRows {
  A_long margin;
  A_long block;  // 1 at 8 and 16 bits (no grouping there)
};
BlurRows BlurRowsOf(double radius, bool grouped, A_long cap) {
  const double p = std::min(radius, 16000.0) / std::sqrt(3.0);
  const double reach = 3.0 * std::ceil(p) + 1.0;
  BlurRows b{cap, 1};
  if (!(reach < static_cast<double>(cap))) return b;  // also NaN
  b.margin = reach < 0.0 ? 0 : static_cast<A_long>(reach);
  if (grouped) b.block = 2 * static_cast<A_long>(std::floor(p)) + 1;
  return b;
}

// Where a pass's mask lies in a work world.  The blur treats the four channels of
// a premultiplied world alike and apart, and a pixel's result depends only on the
// pixels within the blur's reach (edges replicate), computed the same whatever the
// world's size (at 8 and 16 bits exact integer sums; in float the same sums as long
// as the blocks they are grouped in start at the same rows).  So the frame's rows
// can be cut into bands, each band in a channel of its own in a world of fewer
// rows: band k holds frame rows [off[k], off[k] + rows) in channel first + k, and
// its own rows [k * band_rows, (k + 1) * band_rows) lie at least the reach away
// from every world edge that is not the frame's own edge; in float every off[k] is
// a whole number of blocks.  A quarter of the rows to blur, write and read (plus
// the margins) instead of the whole frame.
struct MaskLayout {
  int first = 0;  // the channel of band 0: 0 alpha, 1 red, 2 green, 3 blue
  int bands = 1;
  A_long rows = 0;       // the world rows the mask takes, from the first
  A_long band_rows = 1;  // frame rows per band (the last band may have fewer)
  std::array<A_long, 4> off{};
  int Band(A_long y) const { return static_cast<int>(y / band_rows); }
};

// The layout of the fewest rows with at most `slots` bands, for a frame of h
// rows.  Band 0 starts at the frame's top and the last band ends at its bottom,
// so each needs the margin on one side only; bands in between need it on both,
// and one block more where their start is rounded down to a whole block.  The
// rows are rounded up so that the last band's start is a whole number of blocks.
MaskLayout PlanLayout(A_long h, BlurRows blur, int slots, int first) {
  MaskLayout best;
  best.first = first;
  best.rows = h;
  best.band_rows = std::max<A_long>(h, 1);
  const int64_t m = blur.margin, k = blur.block;
  for (int n = 2; n <= slots; ++n) {
    const int64_t q = (int64_t{h} + n - 1) / n;
    int64_t rows = n == 2 ? q + m : q + 2 * m + k - 1;
    if (rows >= h) continue;
    rows += (h - rows) % k;
    if (rows >= best.rows) continue;
    best.bands = n;
    best.rows = static_cast<A_long>(rows);
    best.band_rows = static_cast<A_long>(q);
  }
  // The last band ends at the frame's bottom; the others start a margin above
  // their own rows, rounded down to a whole block (or at the top).
  for (int b = 0; b < best.bands; ++b) {
    const int64_t start = int64_t{b} * best.band_rows - m;
    const int64_t aligned = start < 0 ? 0 : start / k * k;
    best.off[b] = static_cast<A_long>(
        b == best.bands - 1 ? h - best.rows : std::min<int64_t>(aligned, h - best.rows));
  }
  return best;
}

// A channel of a pixel by its index in memory order (alpha, red, green, blue).
template <class Pixel>
auto ChannelMember(int c) {
  using Channel = decltype(Pixel::alpha);
  static constexpr Channel Pixel::*kMembers[4] = {&Pixel::alpha, &Pixel::red, &Pixel::green,
                                                  &Pixel::blue};
  return kMembers[c];
}

// The pixels of an integer depth as words, channel c at bits [c * B, (c + 1) * B)
// (alpha first in memory, a little-endian machine).
template <class Pixel>
using PixelWord = std::conditional_t<sizeof(Pixel) == 4, uint32_t, uint64_t>;

// A pass's mask values along one frame row: a world row and the channel of the
// row's band.
template <class Pixel>
struct MaskRow {
  using Channel = decltype(Pixel::alpha);
  const Pixel* p = nullptr;
  int shift = 0;  // integer depths: the channel's first bit in the pixel word
  int channel = 0;
  Channel at(A_long x) const {
    if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
      return p[x].*ChannelMember<Pixel>(channel);
    } else {
      static_assert(std::endian::native == std::endian::little);
      PixelWord<Pixel> w;
      std::memcpy(&w, p + x, sizeof w);
      return static_cast<Channel>(w >> shift);
    }
  }
};

// One pass's mask in a world, with what its blend needs.
template <class T>
struct PassMask {
  using Pixel = typename T::Pixel;
  const PassSettings* pass = nullptr;
  rq::WorldView<Pixel> world;
  MaskLayout layout;
  Table8 table;  // 8 bits: the pass's results by mask value and channel
  MaskRow<Pixel> Row(A_long y) const {
    const int k = layout.Band(y);
    const int c = layout.first + k;
    return MaskRow<Pixel>{world.row(y - layout.off[k]),
                          c * static_cast<int>(sizeof(typename T::Channel)) * 8, c};
  }
};

// Writes the masks of the given passes into rows [0, rows) of a world: every
// channel of every pixel there, alpha, red, green and blue, is written whole
// (mark or not, swapped for the highlight; channels no band takes 0).  That resets
// what an earlier pass left and stands in for clearing the world (the blur reads
// nothing outside those rows).
template <class T>
void MarkMasks(const rq::WorldView<typename T::Pixel>& world, A_long rows, rq::Area area,
               const LineRuns& runs, std::initializer_list<const PassMask<T>*> masks) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  struct Band {
    const PassSettings* pass;
    A_long off;
    int channel;
    A_long emphasis;  // as the square marks take it: at most the frame's size
  };
  std::vector<Band> bands;
  const int64_t most = std::max(area.w, area.h);
  for (const PassMask<T>* m : masks)
    for (int k = 0; k < m->layout.bands; ++k)
      bands.push_back(Band{m->pass, m->layout.off[k], m->layout.first + k,
                           static_cast<A_long>(std::min<int64_t>(m->pass->emphasis, most))});
  Pixel blank{};
  for (const Band& b : bands)
    blank.*ChannelMember<Pixel>(b.channel) = b.pass->inverted ? T::kMark : 0;
  ForRowBands(rows, [&](A_long y0, A_long y1) {
    std::vector<std::optional<SquareMarks>> marks(bands.size());
    for (size_t i = 0; i < bands.size(); ++i)
      marks[i].emplace(runs, area, bands[i].pass->emphasis, y0 + bands[i].off);
    // At 8 and 16 bits a row is made as pixel words (each marked band flips its
    // channel from the blank value to the mark's) and copied out whole.
    using Word = PixelWord<Pixel>;
    constexpr bool kWords = !T::kIsFloat;
    std::vector<Word> words(kWords ? static_cast<size_t>(area.w) : 0);
    Word blank_word = 0;
    if constexpr (kWords) std::memcpy(&blank_word, &blank, sizeof blank_word);
    for (A_long y = y0; y < y1; ++y) {
      Pixel* row = world.row(y);
      if constexpr (kWords)
        std::fill(words.begin(), words.end(), blank_word);
      else
        std::fill(row, row + area.w, blank);
      for (size_t i = 0; i < bands.size(); ++i) {
        const A_long fy = y + bands[i].off;
        SquareMarks& m = *marks[i];
        if (!m.RowCovered(fy)) continue;  // no line art within reach of the row
        // Integer depths: kMark in the band's channel, by which mark and blank differ.
        Word flip = 0;
        if constexpr (kWords) flip = Word{T::kMark} << (bands[i].channel * sizeof(Channel) * 8);
        const Channel on = bands[i].pass->inverted ? Channel(0) : T::kMark;
        const auto member = ChannelMember<Pixel>(bands[i].channel);
        Word* const out = words.data();
        // Where the runs within reach cover less than a row, they are painted
        // straight in (the union of their widened spans: the same marks); else
        // every column is tested.
        const A_long e = bands[i].emphasis;
        const A_long lo = std::max<A_long>(0, fy - e), hi = std::min<A_long>(area.h - 1, fy + e);
        const Run* const first = runs.runs.data() + runs.row[lo];
        const Run* const last = runs.runs.data() + runs.row[hi + 1];
        int64_t cost = 0;
        for (const Run* r = first; r != last && cost <= area.w; ++r)
          cost += int64_t{r->b} - r->s + 1 + 2 * int64_t{e};
        if (cost <= area.w) {
          const bool inverted = bands[i].pass->inverted;
          for (const Run* r = first; r != last; ++r) {
            const A_long x0 = std::max<A_long>(0, r->s - e);
            const A_long x1 = std::min<A_long>(area.w - 1, r->b + e);
            if constexpr (!kWords)
              for (A_long x = x0; x <= x1; ++x) row[x].*member = on;
            else if (inverted)
              for (A_long x = x0; x <= x1; ++x) out[x] &= ~flip;
            else
              for (A_long x = x0; x <= x1; ++x) out[x] |= flip;
          }
          continue;
        }
        m.Advance(fy);
        if constexpr (kWords) {
          for (A_long x = 0; x < area.w; ++x) out[x] ^= m.Marked(x) ? flip : 0;
        } else {
          for (A_long x = 0; x < area.w; ++x)
            if (m.Marked(x)) row[x].*member = on;
        }
      }
      if constexpr (kWords) std::memcpy(row, words.data(), words.size() * sizeof(Word));
    }
  });
}

// The blur of the first `rows` rows of a world (the whole world when it has no
// more), which is all a mask layout takes.
template <class T>
void BlurMask(rq::TypedWorkWorld<T>& work, A_long rows, rq::Area area, double range) {
  if (rows == work.world().height)
    work.FastBlur(range, PF_MF_Alpha_PREMUL, PF_Quality_HI);
  else
    work.FastBlur(range, PF_MF_Alpha_PREMUL, PF_Quality_HI, PF_LRect{0, 0, area.w, rows});
}

#if RQ_SIMD_X86
// The 8-bit blend's shortcuts, four pixels a register.  A pass's mask value is
// (word >> shift) & keep, keep 0 for a pass that is not blended (then the row
// pointer may be the other pass's).
struct MaskLanes8 {
  __m128i shift, keep;
  const PF_Pixel* row;
  // Built at every depth for one template, used at 8 bits only.
  MaskLanes8(const void* r, int sh, bool on)
      : shift(_mm_cvtsi32_si128(sh)),
        keep(_mm_set1_epi32(on ? 0xFF : 0)),
        row(static_cast<const PF_Pixel*>(r)) {}
  __m128i Load(A_long x) const {
    return _mm_and_si128(
        _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), shift), keep);
  }
};

// From x on, the pixels that take the result `after` (red, green and blue) of
// the pixel the blend just made (mask values vs and vh, never both zero, source
// word `src`, output word `out` before the blend): the same mask values, the same
// source and output colours, a visible alpha.  Each gets after's colour and its
// own alpha, as the pixel walk would give it; returns the first x that is not such
// a pixel (a group of four that is not all such pixels is left to the walk).
inline A_long RepeatRun8(const PF_Pixel* s, PF_Pixel* d, const MaskLanes8& ms, const MaskLanes8& mh,
                         A_long x, A_long stop, uint32_t vs, uint32_t vh, uint32_t src,
                         uint32_t out, uint32_t after) {
  const __m128i alpha = _mm_set1_epi32(0xFF), rgb = _mm_set1_epi32(static_cast<int>(0xFFFFFF00u));
  const __m128i sv0 = _mm_set1_epi32(static_cast<int>(src & 0xFFFFFF00u));
  const __m128i ov0 = _mm_set1_epi32(static_cast<int>(out & 0xFFFFFF00u));
  const __m128i av = _mm_set1_epi32(static_cast<int>(after & 0xFFFFFF00u));
  const __m128i vsv = _mm_set1_epi32(static_cast<int>(vs)),
                vhv = _mm_set1_epi32(static_cast<int>(vh));
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= stop; x += 4) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
    const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
    const __m128i sa = _mm_and_si128(sv, alpha);
    const __m128i same_m =
        _mm_and_si128(_mm_cmpeq_epi32(ms.Load(x), vsv), _mm_cmpeq_epi32(mh.Load(x), vhv));
    const __m128i same_c = _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(sv, rgb), sv0),
                                         _mm_cmpeq_epi32(_mm_and_si128(dv, rgb), ov0));
    const __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi32(sa, zero), _mm_and_si128(same_m, same_c));
    if (_mm_movemask_epi8(ok) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_or_si128(sa, av));
  }
  return x;
}

// From x on, the first x where a group of four pixels has a mask value that is
// not zero.
inline A_long ZeroRun8(const MaskLanes8& ms, const MaskLanes8& mh, A_long x, A_long stop) {
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= stop; x += 4) {
    const __m128i m = _mm_or_si128(ms.Load(x), mh.Load(x));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(m, zero)) != 0xFFFF) break;
  }
  return x;
}
#endif

// The blend over rows [y0, y1) of the frame, the shade (if Shade) and then the
// highlight (if High) on each pixel.  Line pixels (the runs) are never changed,
// nor are transparent ones.  The shade blends the source's colour; the highlight
// blends what the shade gave, or the output's colour where the shade left the
// pixel.  A pixel's new colour depends only on its colour and its mask value, and
// flat fills repeat both along a row, so each pass reuses its previous result when
// both repeat.
//
// The integer depths walk whole pixel words (alpha in the lowest bits, a
// little-endian machine), which keeps the walk's state in registers: each pass's
// previous result is keyed by the colour's bits with the mask value in alpha's
// place (a pass only blends where its mask value is not zero, so the empty key
// matches nothing).
template <class T, bool Shade, bool High>
void Blend(const rq::WorldView<typename T::Pixel>& src, const rq::WorldView<typename T::Pixel>& dst,
           rq::Area area, const LineRuns& runs, const PassMask<T>* shade, const PassMask<T>* high,
           A_long y0, A_long y1) {
  using Pixel = typename T::Pixel;
  using Word = PixelWord<Pixel>;
  constexpr bool kTable = std::is_same_v<Pixel, PF_Pixel>;
  constexpr int kBits = static_cast<int>(sizeof(typename T::Channel)) * 8;
  constexpr Word kAlpha = (Word{1} << kBits) - 1, kRGB = ~kAlpha;
  const PassSettings none{0, 0.0, 0.0, 0.0, 0, false};
  const PassSettings& ps = Shade ? *shade->pass : none;
  const PassSettings& ph = High ? *high->pass : none;
  WeightCurve<T> curve_s(kTable ? 0.0 : ps.strength, kTable ? 0.0 : ps.tone);
  WeightCurve<T> curve_h(kTable ? 0.0 : ph.strength, kTable ? 0.0 : ph.tone);
  const int mode_s = static_cast<int>(ps.mode), mode_h = static_cast<int>(ph.mode);
  const A_u_char* const table_s = Shade ? shade->table.data() : nullptr;
  const A_u_char* const table_h = High ? high->table.data() : nullptr;
  auto load = [](const Pixel* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  // The red, green and blue (in place) of colour c blended at mask value m.
  auto rule = [](int mode, const A_u_char* table, WeightCurve<T>& curve) {
    return [mode, table, &curve](Word m, Word c) {
      const auto r = static_cast<unsigned>((c >> kBits) & kAlpha);
      const auto g = static_cast<unsigned>((c >> (2 * kBits)) & kAlpha);
      const auto b = static_cast<unsigned>((c >> (3 * kBits)) & kAlpha);
      Word nr, ng, nb;
      if constexpr (kTable) {
        (void)mode;  // the table holds the mode's results
        (void)curve;
        const A_u_char* row = table + size_t{m} * 256;
        nr = row[r];
        ng = row[g];
        nb = row[b];
      } else {
        (void)table;
        const double k = curve(static_cast<typename T::Channel>(m));
        nr = BlendChannel<T>(mode, r, k);
        ng = BlendChannel<T>(mode, g, k);
        nb = BlendChannel<T>(mode, b, k);
      }
      return nr << kBits | ng << (2 * kBits) | nb << (3 * kBits);
    };
  };
  const auto rule_s = rule(mode_s, table_s, curve_s);
  const auto rule_h = rule(mode_h, table_h, curve_h);
  const A_long w = area.w;
  for (A_long y = y0; y < y1; ++y) {
    const Pixel* s = src.row(y);
    Pixel* d = dst.row(y);
    const MaskRow<Pixel> rs = Shade ? shade->Row(y) : MaskRow<Pixel>{};
    const MaskRow<Pixel> rh = High ? high->Row(y) : MaskRow<Pixel>{};
    // A pass that is not blended reads the other's row and keeps none of it.
    const Pixel* const ms = Shade ? rs.p : rh.p;
    const Pixel* const mh = High ? rh.p : rs.p;
    const int shift_s = rs.shift, shift_h = rh.shift;
#if RQ_SIMD_X86
    [[maybe_unused]] const MaskLanes8 lanes_s(ms, shift_s, Shade);
    [[maybe_unused]] const MaskLanes8 lanes_h(mh, shift_h, High);
#endif
    const Run* run = runs.runs.data() + runs.row[y];
    const Run* const run_end = runs.runs.data() + runs.row[y + 1];
    Word key_s = 0, after_s = 0, key_h = 0, after_h = 0;
    // The vector path's: the last pixel blended (its mask values, source and output
    // words), and whether it repeated the one before.
    [[maybe_unused]] bool have = false, repeated = false;
    [[maybe_unused]] Word last_vs = 0, last_vh = 0, last_src = 0, last_out = 0;
    A_long x = 0;
    while (x < w) {
      const A_long stop = run != run_end ? run->s : w;
      for (; x < stop; ++x) {
        const Word vs = Shade ? (load(ms + x) >> shift_s) & kAlpha : 0;
        const Word vh = High ? (load(mh + x) >> shift_h) & kAlpha : 0;
        const Word sw = load(s + x);
        if ((sw & kAlpha) == 0 || (vs | vh) == 0) {
#if RQ_SIMD_X86
          // Far from the line art the shade's mask is zero: skipped four at a time.
          if constexpr (kTable)
            if ((vs | vh) == 0) x = ZeroRun8(lanes_s, lanes_h, x + 1, stop) - 1;
#endif
          continue;
        }
        const Word dw = load(d + x);
        Word c = dw;
        if (vs != 0) {
          const Word key = (sw & kRGB) | vs;
          if (key != key_s) {
            key_s = key;
            after_s = rule_s(vs, sw);
          }
          c = after_s;
        }
        if (vh != 0) {
          const Word key = (c & kRGB) | vh;
          if (key != key_h) {
            key_h = key;
            after_h = rule_h(vh, c);
          }
          c = after_h;
        }
        const Word out = (c & kRGB) | (sw & kAlpha);
        std::memcpy(d + x, &out, sizeof out);
#if RQ_SIMD_X86
        // A flat fill at 8 bits: once two pixels in a row have repeated the one
        // before, the next ones are tested and stored four at a time while they
        // repeat it too.  (Beside the line art the mask changes every pixel or two,
        // where a group test would mostly fail.)
        if constexpr (kTable) {
          const bool repeat = have && vs == last_vs && vh == last_vh &&
                              ((sw ^ last_src) & kRGB) == 0 && ((dw ^ last_out) & kRGB) == 0;
          last_vs = vs;
          last_vh = vh;
          last_src = sw;
          last_out = dw;
          have = true;
          if (repeat && repeated)
            x = RepeatRun8(s, d, lanes_s, lanes_h, x + 1, stop, static_cast<uint32_t>(vs),
                           static_cast<uint32_t>(vh), static_cast<uint32_t>(sw),
                           static_cast<uint32_t>(dw), static_cast<uint32_t>(out)) -
                1;
          repeated = repeat;
        }
#endif
      }
      if (run != run_end) {
        x = run->b + 1;
        ++run;
      }
    }
  }
}

// Float: one pass a walk, on the channels (a colour compares by its bits).
template <class T, bool Shade>
void BlendFloat(const rq::WorldView<typename T::Pixel>& src,
                const rq::WorldView<typename T::Pixel>& dst, rq::Area area, const LineRuns& runs,
                const PassMask<T>& mask, A_long y0, A_long y1) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  WeightCurve<T> curve(mask.pass->strength, mask.pass->tone);
  const int mode = static_cast<int>(mask.pass->mode);
  const A_long w = area.w;
  for (A_long y = y0; y < y1; ++y) {
    const Pixel* s = src.row(y);
    Pixel* d = dst.row(y);
    const MaskRow<Pixel> mrow = mask.Row(y);
    const Pixel* m = mrow.p;
    const auto member = ChannelMember<Pixel>(mrow.channel);
    const Run* run = runs.runs.data() + runs.row[y];
    const Run* const run_end = runs.runs.data() + runs.row[y + 1];
    bool have = false;
    Channel last_m{};
    Pixel before{}, after{};
    A_long x = 0;
    while (x < w) {
      const A_long stop = run != run_end ? run->s : w;
      for (; x < stop; ++x) {
        const Channel mv = m[x].*member;
        if (s[x].alpha == 0 || mv == 0) continue;
        const Pixel c = Shade ? s[x] : d[x];
        if (!(have && SameBits(mv, last_m) && SameColorBits(c, before))) {
          const double k = curve(mv);
          const double r = c.red, g = c.green, b = c.blue;
          after.red = BlendChannel<T>(mode, r, k);
          after.green = BlendChannel<T>(mode, g, k);
          after.blue = BlendChannel<T>(mode, b, k);
          last_m = mv;
          before = c;
          have = true;
        }
        after.alpha = s[x].alpha;
        d[x] = after;
      }
      if (run != run_end) {
        x = run->b + 1;
        ++run;
      }
    }
  }
}

// The blend of the given passes (either may be null) over the frame.
template <class T>
void BlendPasses(const rq::WorldView<typename T::Pixel>& src,
                 const rq::WorldView<typename T::Pixel>& dst, rq::Area area, const LineRuns& runs,
                 PassMask<T>* shade, PassMask<T>* high) {
  if constexpr (std::is_same_v<typename T::Pixel, PF_Pixel>) {
    for (PassMask<T>* m : {shade, high})
      if (m != nullptr)
        MakeTable8<T>(static_cast<int>(m->pass->mode), m->pass->strength, m->pass->tone, &m->table);
  }
  ForRowBands(area.h, [&](A_long y0, A_long y1) {
    if constexpr (T::kIsFloat) {
      if (shade != nullptr) BlendFloat<T, true>(src, dst, area, runs, *shade, y0, y1);
      if (high != nullptr) BlendFloat<T, false>(src, dst, area, runs, *high, y0, y1);
    } else if (shade != nullptr && high != nullptr)
      Blend<T, true, true>(src, dst, area, runs, shade, high, y0, y1);
    else if (shade != nullptr)
      Blend<T, true, false>(src, dst, area, runs, shade, nullptr, y0, y1);
    else
      Blend<T, false, true>(src, dst, area, runs, nullptr, high, y0, y1);
  });
}

}  // namespace

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const PassSettings shade{info.shadeEmphasis, info.shadeRange, info.shadeStrength,
                           info.shadeTone,     info.shadeMode,  false};
  const PassSettings high{info.highlightEmphasis, info.highlightRange, info.highlightStrength,
                          info.highlightTone,     info.highlightMode,  true};
  const bool do_shade = shade.Blends(), do_high = high.Blends();
  if (!do_shade && !do_high) return PF_Err_NONE;  // the copy; no world is made
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  const rq::WorldView<Pixel> in(*src), out(*dst);
  PassMask<T> mask_s, mask_h;
  mask_s.pass = &shade;
  mask_h.pass = &high;
  const BlurRows blur_s = BlurRowsOf(shade.range, T::kIsFloat, area.h);
  const BlurRows blur_h = BlurRowsOf(high.range, T::kIsFloat, area.h);
  if (do_shade) mask_s.layout = PlanLayout(area.h, blur_s, 4, 0);
  if (do_high) mask_h.layout = PlanLayout(area.h, blur_h, 4, 0);
  try {
    LineRuns runs;
    auto find_runs = [&] { FindRuns(in, area, LineTest<Pixel>(T::LineColors(info)), &runs); };
    if (do_shade && do_high && shade.range == high.range) {
      // One blur for both: two bands each, the shade's in alpha and red, the
      // highlight's in green and blue (or one band each, in alpha and red).
      mask_s.layout = PlanLayout(area.h, blur_s, 2, 0);
      mask_h.layout = mask_s.layout;
      mask_h.layout.first = mask_s.layout.bands;
      const A_long rows = mask_s.layout.rows;
      rq::TypedWorkWorld<T> work(suites, kMatchName, area.w, rows);
      if (!work.ok()) return work.error();
      mask_s.world = mask_h.world = work.view();
      find_runs();
      MarkMasks<T>(work.view(), rows, area, runs, {&mask_s, &mask_h});
      BlurMask(work, rows, area, shade.range);
      BlendPasses(in, out, area, runs, &mask_s, &mask_h);
      return PF_Err_NONE;
    }
    if (do_shade && do_high && int64_t{mask_s.layout.rows} + mask_h.layout.rows <= area.h) {
      // Both masks at once, each in a world of its own, and one blend.
      rq::TypedWorkWorld<T> work_s(suites, kMatchName, area.w, mask_s.layout.rows);
      if (!work_s.ok()) return work_s.error();
      rq::TypedWorkWorld<T> work_h(suites, kMatchName, area.w, mask_h.layout.rows);
      if (!work_h.ok()) return work_h.error();
      mask_s.world = work_s.view();
      mask_h.world = work_h.view();
      find_runs();
      MarkMasks<T>(work_s.view(), mask_s.layout.rows, area, runs, {&mask_s});
      MarkMasks<T>(work_h.view(), mask_h.layout.rows, area, runs, {&mask_h});
      BlurMask(work_s, mask_s.layout.rows, area, shade.range);
      BlurMask(work_h, mask_h.layout.rows, area, high.range);
      BlendPasses(in, out, area, runs, &mask_s, &mask_h);
      return PF_Err_NONE;
    }
    // One pass after the other in one world.
    const A_long rows =
        std::max(do_shade ? mask_s.layout.rows : 0, do_high ? mask_h.layout.rows : 0);
    rq::TypedWorkWorld<T> work(suites, kMatchName, area.w, rows);
    if (!work.ok()) return work.error();
    mask_s.world = mask_h.world = work.view();
    find_runs();
    for (PassMask<T>* m : {&mask_s, &mask_h}) {
      if (!m->pass->Blends()) continue;
      MarkMasks<T>(work.view(), m->layout.rows, area, runs, {m});
      BlurMask(work, m->layout.rows, area, m->pass->range);
      BlendPasses(in, out, area, runs, m == &mask_s ? m : nullptr, m == &mask_h ? m : nullptr);
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace pseudo_shading
