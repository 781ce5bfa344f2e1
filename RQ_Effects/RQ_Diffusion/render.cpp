// Diffusion render: one template over the depth, instantiated as Iterate8,
// Iterate16 and Iterate32.
//
// The output starts as a copy of the input.  The emitting pixels (those of the
// diffusion colour) are widened into four glow masks, each by its own expansion, in
// the alpha of four work worlds; each mask is blurred by the host's fast blur with
// its own radius.  Every pixel that is neither transparent nor of an enabled ignore
// colour then takes the diffusion colour four times, once per layer in order, by
// the blend mode and with the weight t = min(1, m * P * S) of that layer's mask
// value m.  Only red, green and blue are written: alpha stays the source's.
//
// The widening is a square dilation of the emitting pixels: the union of the
// (2E+1)-square around every emitting pixel, clipped to the frame, is exactly the
// union of the clipped rectangles that each run of emitting pixels marks (E columns
// beyond the run on each side, E rows above and below).  It runs row by row in time
// independent of E: a row's runs widened by E set, per column, the last row that
// covers the column, and a pixel is marked when that row is within E above or
// below it.  Each mask pixel is written once, with its final value (the mark or 0,
// colour channels 0).
#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <type_traits>
#include <vector>

#include "diffusion.h"
#include "pixels.h"
#include "suites.h"
#include "work_world.h"

namespace diffusion {
namespace {

// Per-depth rules: the colours used, the mark value (the diffusion colour's alpha
// at the depth) and the mask scale S.  There is no rounding term.
struct Glow8 : rq::Depth8 {
  static constexpr double kMax = 255.0;
  static constexpr double kScale = 0.00392156862745098;  // 1/255
  static const Pixel& Diffusion(const ParamInfo& p) { return p.diffusionColor8; }
  static const Pixel* Ignore(const ParamInfo& p) { return p.ignoreColor8; }
};
struct Glow16 : rq::Depth16 {
  static constexpr double kMax = 32768.0;
  static constexpr double kScale = 0.000030517578125;  // 1/32768
  static const Pixel& Diffusion(const ParamInfo& p) { return p.diffusionColor16; }
  static const Pixel* Ignore(const ParamInfo& p) { return p.ignoreColor16; }
};
struct Glow32 : rq::Depth32 {
  static constexpr double kMax = 1.0;
  static constexpr double kScale = 1.0;
  static const Pixel& Diffusion(const ParamInfo& p) { return p.diffusionColorF; }
  static const Pixel* Ignore(const ParamInfo& p) { return p.ignoreColorF; }
};

// v limited to [lo, hi]; NaN becomes lo.
inline double Clamp(double v, double lo, double hi) {
  if (!(v > lo)) return lo;
  return v > hi ? hi : v;
}

// Integer depths truncate toward zero.  The clamp only keeps the conversion
// defined: every value that reaches it lies in (-1, MAX + 1), where truncation and
// clamp-then-truncate agree.  Float stores the double as single precision.
template <class T>
inline typename T::Channel Store(double v) {
  if constexpr (T::kIsFloat) return static_cast<typename T::Channel>(v);
  else return static_cast<typename T::Channel>(Clamp(v, 0.0, T::kMax));
}

// A set of colours by the depth's colour test: red, green and blue equal at 8 and
// 16 bits, equal colour keys in float (the pixel's key is made once per test).
// Duplicates are dropped, and so are float colours without a valid key (they match
// nothing).
template <class Pixel>
class ColorSet {
 public:
  void Add(const Pixel& c) {
    if constexpr (kFloat) {
      const rq::ColorKey key = rq::ColorMatcher<Pixel>(c).key();
      if (key.valid && std::find(keys_, keys_ + n_, key) == keys_ + n_) keys_[n_++] = key;
    } else {
      if (std::none_of(colors_, colors_ + n_, [&](const Pixel& o) { return rq::SameRGB(o, c); }))
        colors_[n_++] = c;
    }
  }
  bool empty() const { return n_ == 0; }
  bool operator()(const Pixel& p) const {
    if constexpr (kFloat) {
      if (n_ == 0) return false;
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
  Pixel colors_[kIgnoreColors]{};
  rq::ColorKey keys_[kIgnoreColors]{};
  int n_ = 0;
};

// The runs of emitting pixels of every row: runs[row[y]] .. runs[row[y + 1] - 1],
// left to right.
struct Run {
  A_long s, b;  // first and last column
};
struct Runs {
  std::vector<size_t> row;
  std::vector<Run> runs;
};

template <class Pixel>
void FindRuns(const rq::WorldView<Pixel>& src, rq::Area area, const ColorSet<Pixel>& emits,
              Runs* out) {
  out->row.assign(static_cast<size_t>(area.h) + 1, 0);
  out->runs.clear();
  for (A_long y = 0; y < area.h; ++y) {
    out->row[y] = out->runs.size();
    const Pixel* p = src.row(y);
    for (A_long x = 0; x < area.w;) {
      if (!emits(p[x])) {
        ++x;
        continue;
      }
      const A_long s = x;
      while (x + 1 < area.w && emits(p[x + 1])) ++x;
      out->runs.push_back(Run{s, x});
      ++x;
    }
  }
  out->row[area.h] = out->runs.size();
}

// The square dilation by e of the runs, visited row by row (see the top of the
// file).  Advance(y) for y = 0, 1, ... in order; then Marked(x) tells whether (x, y)
// lies in the marked region.  A negative e marks nothing.
class SquareMarks {
 public:
  SquareMarks(const Runs& runs, rq::Area area, int64_t e)
      : runs_(runs), area_(area), last_(static_cast<size_t>(area.w), INT32_MIN) {
    const int64_t most = std::max(area.w, area.h);  // clipping: larger acts the same
    e_ = e < 0 ? -1 : static_cast<A_long>(std::min<int64_t>(e, most));
  }
  void Advance(A_long y) {
    if (e_ < 0) return;
    while (next_ < area_.h && next_ <= y + e_) Cover(next_++);
    floor_ = y - e_;
  }
  bool Marked(A_long x) const { return last_[x] >= floor_; }

 private:
  void Cover(A_long r) {
    A_long filled = -1;
    for (size_t i = runs_.row[r]; i < runs_.row[r + 1]; ++i) {
      const A_long lo = std::max<A_long>(std::max<A_long>(0, runs_.runs[i].s - e_), filled + 1);
      const A_long hi = std::min<A_long>(runs_.runs[i].b + e_, area_.w - 1);
      for (A_long x = lo; x <= hi; ++x) last_[x] = r;
      filled = std::max(filled, hi);
    }
  }

  const Runs& runs_;
  rq::Area area_;
  A_long e_ = -1;
  A_long next_ = 0;
  int32_t floor_ = INT32_MAX;
  std::vector<int32_t> last_;
};

constexpr int kLayers = 4;

// Layer k's expansion E_k and blur radius r_k from the expansion e and the amount
// A; integer divisions truncate toward zero, no radius is below 5.
struct Layer {
  int64_t expansion;
  double radius;
};
std::array<Layer, kLayers> Layers(int64_t e, double a) {
  return {Layer{e < 2 ? 1 : e, std::max(5.0, a * 100 / 100)},
          Layer{70 * e < 100 ? 1 : 70 * e / 100, std::max(5.0, a * 60 / 100)},
          Layer{e < 2 ? 1 : e / 2, std::max(5.0, a * 25 / 100)},
          Layer{30 * e < 100 ? 1 : 30 * e / 100, std::max(5.0, a * 15 / 100)}};
}

// The new value of a channel c under the diffusion colour's channel d at weight t.
// Normal is not clamped; the other modes clamp to [0, MAX].
template <class T, int Mode>
inline double Mix(double d, double c, double t) {
  if constexpr (Mode == 1) return d * t + c * (1 - t);
  else if constexpr (Mode == 2) return Clamp(d * c * T::kScale * t + c * (1 - t), 0.0, T::kMax);
  else if constexpr (Mode == 3)
    return Clamp(std::min(T::kMax, d + c - d * c * T::kScale) * t + c * (1 - t), 0.0, T::kMax);
  else if constexpr (Mode == 4) return Clamp((d + c) * t + c * (1 - t), 0.0, T::kMax);
  else return Clamp((c - d) * t + c * (1 - t), 0.0, T::kMax);
}

template <class T, int Mode>
void Blend(const rq::WorldView<typename T::Pixel>& src, const rq::WorldView<typename T::Pixel>& dst,
           const std::array<rq::WorldView<typename T::Pixel>, kLayers>& masks, rq::Area area,
           const ColorSet<typename T::Pixel>& ignored, const typename T::Pixel& color,
           double intensity) {
  using Pixel = typename T::Pixel;
  const double dr = color.red, dg = color.green, db = color.blue;
  for (A_long y = 0; y < area.h; ++y) {
    const Pixel* s = src.row(y);
    Pixel* d = dst.row(y);
    const Pixel* m[kLayers] = {masks[0].row(y), masks[1].row(y), masks[2].row(y), masks[3].row(y)};
    for (A_long x = 0; x < area.w; ++x) {
      if (s[x].alpha == 0 || ignored(s[x])) continue;
      Pixel& out = d[x];
      for (int k = 0; k < kLayers; ++k) {
        const double t = std::min(1.0, m[k][x].alpha * intensity * T::kScale);
        if (t < 0.001) continue;
        out.red = Store<T>(Mix<T, Mode>(dr, out.red, t));
        out.green = Store<T>(Mix<T, Mode>(dg, out.green, t));
        out.blue = Store<T>(Mix<T, Mode>(db, out.blue, t));
      }
    }
  }
}

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  ColorSet<Pixel> ignored;
  for (int i = 0; i < kIgnoreColors; ++i)
    if (info.ignoreEnabled[i]) ignored.Add(T::Ignore(info)[i]);
  const std::array<Layer, kLayers> layers = Layers(info.pixelExpansion, info.diffusionAmount);
  const Pixel& color = T::Diffusion(info);
  const Channel mark = color.alpha;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  rq::TypedWorkWorld<T> w0(suites, kMatchName, area.w, area.h);
  if (!w0.ok()) return w0.error();
  rq::TypedWorkWorld<T> w1(suites, kMatchName, area.w, area.h);
  if (!w1.ok()) return w1.error();
  rq::TypedWorkWorld<T> w2(suites, kMatchName, area.w, area.h);
  if (!w2.ok()) return w2.error();
  rq::TypedWorkWorld<T> w3(suites, kMatchName, area.w, area.h);
  if (!w3.ok()) return w3.error();
  rq::TypedWorkWorld<T>* work[kLayers] = {&w0, &w1, &w2, &w3};
  const std::array<rq::WorldView<Pixel>, kLayers> masks = {w0.view(), w1.view(), w2.view(),
                                                           w3.view()};
  const rq::WorldView<Pixel> in(*src), out(*dst);
  try {
    Runs runs;
    ColorSet<Pixel> emits;
    emits.Add(color);
    FindRuns(in, area, emits, &runs);
    for (int k = 0; k < kLayers; ++k) {
      SquareMarks marks(runs, area, layers[k].expansion);
      for (A_long y = 0; y < area.h; ++y) {
        marks.Advance(y);
        Pixel* row = masks[k].row(y);
        for (A_long x = 0; x < area.w; ++x)
          row[x] = Pixel{marks.Marked(x) ? mark : Channel(0), 0, 0, 0};
      }
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  for (int k = 0; k < kLayers; ++k) work[k]->FastBlur(layers[k].radius, PF_MF_Alpha_PREMUL, PF_Quality_LO);

  const double p = info.lightIntensity;
  switch (info.blendMode) {
    case 1: Blend<T, 1>(in, out, masks, area, ignored, color, p); break;
    case 2: Blend<T, 2>(in, out, masks, area, ignored, color, p); break;
    case 3: Blend<T, 3>(in, out, masks, area, ignored, color, p); break;
    case 4: Blend<T, 4>(in, out, masks, area, ignored, color, p); break;
    case 5: Blend<T, 5>(in, out, masks, area, ignored, color, p); break;
    default: break;  // an unknown mode leaves the copy
  }
  return PF_Err_NONE;
}

}  // namespace

PF_Err Iterate8(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo* info) {
  return Render<Glow8>(in_data, src, dst, *info);
}
PF_Err Iterate16(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo* info) {
  return Render<Glow16>(in_data, src, dst, *info);
}
PF_Err Iterate32(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo* info) {
  return Render<Glow32>(in_data, src, dst, *info);
}

}  // namespace diffusion
