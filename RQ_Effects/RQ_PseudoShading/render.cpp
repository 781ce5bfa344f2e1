// PseudoShading render: one template over the depth, instantiated as Iterate8,
// Iterate16 and Iterate32.
//
// The output starts as a copy of the input.  A shade pass and then a highlight
// pass each build a mask in the alpha of one work world: the line pixels (those of
// one of the four line colours) widened by the pass's emphasis into squares, then,
// for the highlight, inverted; the host's fast blur turns it into a soft mask that
// fades over the pass's range.  Every pixel that is neither transparent nor line
// art is mixed with a blend of itself (multiply, screen, add or subtract), weighted
// by the blurred mask through a sine tone curve.  The shade reads its channels from
// the source, the highlight from the output, so it lands on top of the shade.
//
// The widening is done as a square dilation of the line pixels: the union of the
// (2E+1)-square around every line pixel, clipped to the frame, is exactly the union
// of the clipped rectangles that each run of line pixels marks (E columns beyond
// the run on each side, E rows above and below).  It runs row by row in time
// independent of E: a row's runs widened by E set, per column, the last row that
// covers the column, and a pixel is marked when that row is within E above or
// below it.  Each mask pixel of the w x h block is written whole, once per pass:
// alpha the mark or 0 (swapped for the highlight), colour 0.  That resets what the
// shade pass left and stands in for clearing the world (the blur reads nothing
// outside the block).
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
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

// One channel: the blend target T by the mode, then T * k + c * (1 - k) + R,
// clamped to [0, MAX] and stored by the depth's rule.
template <class T, int Mode>
inline typename T::Channel BlendChannel(double c, double k) {
  double target;
  if constexpr (Mode == 1)
    target = c * c * T::kScale;  // multiply
  else if constexpr (Mode == 2)
    target = std::min(T::kMax, c + c - c * c * T::kScale);  // screen
  else if constexpr (Mode == 3)
    target = std::min(T::kMax, c + c);  // add
  else
    target = 0.0;  // subtract
  return T::Store(Clamp(target * k + c * (1 - k) + T::kRound, 0.0, T::kMax));
}

// At 8 bits a channel's blend result depends only on the mask value and the
// channel: the pass makes all 255 x 256 of them once (row m, column c; row 0, a
// mask that blends nothing, stays unused) and the blend looks them up.  Deeper
// depths leave it empty.
using Table8 = std::vector<A_u_char>;

template <class T, int Mode>
void MakeTable8(double strength, double tone, Table8* table) {
  const WeightCurve<T> curve(strength, tone);
  table->assign(size_t{256} * 256, 0);
  A_u_char* out = table->data();
  rq::ParallelRows(
      256,
      [&](int64_t m0, int64_t m1) {
        for (int64_t m = std::max<int64_t>(m0, 1); m < m1; ++m) {
          const double k = curve.Of(static_cast<A_u_char>(m));
          for (int c = 0; c < 256; ++c) out[m * 256 + c] = BlendChannel<T, Mode>(c, k);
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
  bool inverted;     // highlight: the mask is the complement of the line region
  bool from_output;  // highlight: channels come from the output (the shaded result)
};

#if RQ_SIMD_X86
// From x on, the pixels that take the result `after` of the pixel (mask value
// last_m, never zero, and colour `before`) the blend just made: the same mask value,
// the same colour, a visible alpha.  Each gets after's colour and its own alpha, as
// the pixel walk would give it; returns the first x that is not such a pixel (a
// group of four that is not all such pixels is left to the walk).
template <bool FromOutput>
A_long RepeatRun8(const PF_Pixel* s, PF_Pixel* d, const PF_Pixel* m, A_long x, A_long stop,
                  A_u_char last_m, const PF_Pixel& before, const PF_Pixel& after) {
  uint32_t b, a;
  std::memcpy(&b, &before, 4);
  std::memcpy(&a, &after, 4);
  const __m128i alpha = _mm_set1_epi32(0xFF), rgb = _mm_set1_epi32(static_cast<int>(0xFFFFFF00u));
  const __m128i mv = _mm_set1_epi32(last_m), cv = _mm_set1_epi32(static_cast<int>(b & 0xFFFFFF00u));
  const __m128i av = _mm_set1_epi32(static_cast<int>(a & 0xFFFFFF00u)), zero = _mm_setzero_si128();
  for (; x + 4 <= stop; x += 4) {
    const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
    const __m128i c = FromOutput ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x)) : sv;
    const __m128i mm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
    const __m128i sa = _mm_and_si128(sv, alpha);
    const __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi32(sa, zero),
                                        _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(mm, alpha), mv),
                                                      _mm_cmpeq_epi32(_mm_and_si128(c, rgb), cv)));
    if (_mm_movemask_epi8(ok) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_or_si128(sa, av));
  }
  return x;
}

// From x on, the first x where a group of four mask values is not all zero.
inline A_long ZeroRun8(const PF_Pixel* m, A_long x, A_long stop) {
  const __m128i alpha = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
  for (; x + 4 <= stop; x += 4) {
    const __m128i mm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(mm, alpha), zero)) != 0xFFFF) break;
  }
  return x;
}
#endif

// The blend over the frame.  Line pixels (the runs) are never changed.  A pixel's
// new colour depends only on its colour and its mask value, and flat fills repeat
// both along a row, so the previous result is reused when both repeat.  The loop
// keeps all its state in locals: stores into the 8-bit channels may alias anything
// the compiler cannot see is local.
template <class T, int Mode, bool FromOutput>
void Blend(const rq::WorldView<typename T::Pixel>& src, const rq::WorldView<typename T::Pixel>& dst,
           const rq::WorldView<typename T::Pixel>& mask, rq::Area area, const LineRuns& runs,
           const PassSettings& pass, const Table8& table, A_long y0, A_long y1) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  constexpr bool kTable = std::is_same_v<Pixel, PF_Pixel>;
  WeightCurve<T> curve(kTable ? 0.0 : pass.strength, kTable ? 0.0 : pass.tone);
  const A_long w = area.w;
  for (A_long y = y0; y < y1; ++y) {
    const Pixel* s = src.row(y);
    const Pixel* m = mask.row(y);
    Pixel* d = dst.row(y);
    const Run* run = runs.runs.data() + runs.row[y];
    const Run* const run_end = runs.runs.data() + runs.row[y + 1];
    bool have = false;
    [[maybe_unused]] bool repeated = false;  // the vector path's: did the last pixel repeat
    Channel last_m{};
    Pixel before{}, after{};
    A_long x = 0;
    while (x < w) {
      const A_long stop = run != run_end ? run->s : w;
      for (; x < stop; ++x) {
        const Channel mv = m[x].alpha;
        if (s[x].alpha == 0 || mv == 0) {
#if RQ_SIMD_X86
          // Far from the line art the shade's mask is zero: skipped four at a time.
          if constexpr (kTable)
            if (mv == 0) x = ZeroRun8(m, x + 1, stop) - 1;
#endif
          continue;
        }
        const Pixel c = FromOutput ? d[x] : s[x];
        const bool repeat = have && SameBits(mv, last_m) && SameColorBits(c, before);
        if (!repeat) {
          if constexpr (kTable) {
            const A_u_char* row = table.data() + size_t{mv} * 256;
            after.red = row[c.red];
            after.green = row[c.green];
            after.blue = row[c.blue];
          } else {
            const double k = curve(mv);
            const double r = c.red, g = c.green, b = c.blue;
            after.red = BlendChannel<T, Mode>(r, k);
            after.green = BlendChannel<T, Mode>(g, k);
            after.blue = BlendChannel<T, Mode>(b, k);
          }
          last_m = mv;
          before = c;
          have = true;
        }
        after.alpha = s[x].alpha;
        d[x] = after;
#if RQ_SIMD_X86
        // A flat fill at 8 bits: once two pixels in a row have repeated the one
        // before, the next ones are tested and stored four at a time while they
        // repeat it too.  (Beside the line art the mask changes every pixel or two,
        // where a group test would mostly fail.)
        if constexpr (kTable) {
          if (repeat && repeated)
            x = RepeatRun8<FromOutput>(s, d, m, x + 1, stop, last_m, before, after) - 1;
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

template <class T, int Mode>
void BlendPass(const rq::WorldView<typename T::Pixel>& src,
               const rq::WorldView<typename T::Pixel>& dst,
               const rq::WorldView<typename T::Pixel>& mask, rq::Area area, const LineRuns& runs,
               const PassSettings& pass) {
  Table8 table;
  if constexpr (std::is_same_v<typename T::Pixel, PF_Pixel>)
    MakeTable8<T, Mode>(pass.strength, pass.tone, &table);
  ForRowBands(area.h, [&](A_long y0, A_long y1) {
    if (pass.from_output)
      Blend<T, Mode, true>(src, dst, mask, area, runs, pass, table, y0, y1);
    else
      Blend<T, Mode, false>(src, dst, mask, area, runs, pass, table, y0, y1);
  });
}

template <class T>
void RunPass(rq::TypedWorkWorld<T>& work, const rq::WorldView<typename T::Pixel>& src,
             const rq::WorldView<typename T::Pixel>& dst, rq::Area area, const LineRuns& runs,
             const PassSettings& pass) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  const rq::WorldView<Pixel> mask = work.view();
  const Channel on = pass.inverted ? Channel(0) : T::kMark;
  const Channel off = pass.inverted ? T::kMark : Channel(0);
  const Pixel on_px{on, 0, 0, 0}, off_px{off, 0, 0, 0};
  ForRowBands(area.h, [&](A_long y0, A_long y1) {
    SquareMarks marks(runs, area, pass.emphasis, y0);
    for (A_long y = y0; y < y1; ++y) {
      Pixel* row = mask.row(y);
      if (!marks.RowCovered(y)) {  // no line art within reach of the row
        std::fill(row, row + area.w, off_px);
        continue;
      }
      marks.Advance(y);
      for (A_long x = 0; x < area.w; ++x) row[x] = marks.Marked(x) ? on_px : off_px;
    }
  });
  work.FastBlur(pass.range, PF_MF_Alpha_PREMUL, PF_Quality_HI);
  switch (pass.mode) {
    case 1:
      return BlendPass<T, 1>(src, dst, mask, area, runs, pass);
    case 2:
      return BlendPass<T, 2>(src, dst, mask, area, runs, pass);
    case 3:
      return BlendPass<T, 3>(src, dst, mask, area, runs, pass);
    case 4:
      return BlendPass<T, 4>(src, dst, mask, area, runs, pass);
    default:
      return;  // an unknown mode blends nothing
  }
}

}  // namespace

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const bool shade = info.shadeRange >= 0.001;
  const bool highlight = info.highlightRange >= 0.001;
  if (!shade && !highlight) return PF_Err_NONE;  // the copy; no world is made
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  rq::TypedWorkWorld<T> mask(suites, kMatchName, area.w, area.h);
  if (!mask.ok()) return mask.error();

  const rq::WorldView<Pixel> in(*src), out(*dst);
  try {
    LineRuns runs;
    FindRuns(in, area, LineTest<Pixel>(T::LineColors(info)), &runs);
    if (shade)
      RunPass(mask, in, out, area, runs,
              PassSettings{info.shadeEmphasis, info.shadeRange, info.shadeStrength, info.shadeTone,
                           info.shadeMode, false, false});
    if (highlight)
      RunPass(mask, in, out, area, runs,
              PassSettings{info.highlightEmphasis, info.highlightRange, info.highlightStrength,
                           info.highlightTone, info.highlightMode, true, true});
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace pseudo_shading
