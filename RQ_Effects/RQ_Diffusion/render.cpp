// Diffusion render: one template over the depth, instantiated as Iterate8,
// Iterate16 and Iterate32.
//
// The output starts as a copy of the input.  The emitting pixels (those of the
// diffusion colour) are widened into four glow masks, each by its own expansion, in
// the alpha of a work world; each mask is blurred by the host's fast blur with its
// own radius.  Every pixel that is neither transparent nor of an enabled ignore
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
// below it.  Each mask pixel of a window is written whole, once per layer: alpha
// the mark or 0, colour 0.  That stands in for clearing the world: nothing outside
// a layer's windows is blurred or read for that layer.
#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstring>
#include <climits>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "diffusion.h"
#include "pixels.h"
#include "row_runs.h"
#include "host_api.h"
#include "work_world.h"

namespace diffusion {

// Per-depth rules: the colours used, the mark value (the diffusion colour's alpha
// at the depth) and the mask scale S.  There is no rounding term.
struct Traits8 : rq::Depth8 {
  static constexpr double kMax = 255.0;
  static constexpr double kScale = 0.00392156862745098;  // 1/255
  static const Pixel& Diffusion(const ParamInfo& p) { return p.diffusionColor8; }
  static const Pixel* Ignore(const ParamInfo& p) { return p.ignoreColor8; }
};
struct Traits16 : rq::Depth16 {
  static constexpr double kMax = 32768.0;
  static constexpr double kScale = 0.000030517578125;  // 1/32768
  static const Pixel& Diffusion(const ParamInfo& p) { return p.diffusionColor16; }
  static const Pixel* Ignore(const ParamInfo& p) { return p.ignoreColor16; }
};
struct Traits32 : rq::Depth32 {
  static constexpr double kMax = 1.0;
  static constexpr double kScale = 1.0;
  static const Pixel& Diffusion(const ParamInfo& p) { return p.diffusionColorF; }
  static const Pixel* Ignore(const ParamInfo& p) { return p.ignoreColorF; }
};

namespace {

// v limited to [lo, hi]; NaN becomes lo.
inline double Clamp(double v, double lo, double hi) {
  if (!(v > lo)) return lo;
  return v > hi ? hi : v;
}

// Integer depths truncate toward zero.  The clamp to the channel type's own range
// only keeps the conversion defined: every value that reaches it lies in
// (-1, channel max + 1), where truncation and clamp-then-truncate agree.  It is not
// the clamp to full scale: normal mode leaves a 16-bit channel above 32768 mixed,
// not cut.  Float stores the double as single precision.
template <class T>
inline typename T::Channel Store(double v) {
  using Channel = typename T::Channel;
  if constexpr (T::kIsFloat)
    return static_cast<Channel>(v);
  else
    return static_cast<Channel>(
        Clamp(v, 0.0, static_cast<double>(std::numeric_limits<Channel>::max())));
}

// A set of colours by the depth's colour test: red, green and blue equal at 8 and
// 16 bits, equal colour keys in float.  A pixel's key is made once (KeyOf) and then
// tested against any number of sets.  Duplicates are dropped, and so are float
// colours without a valid key (they match nothing).
template <class Pixel>
class ColorSet {
 public:
  static constexpr bool kFloat = std::is_same_v<Pixel, PF_PixelFloat>;
  using Key = std::conditional_t<kFloat, rq::ColorKey, Pixel>;
  static Key KeyOf(const Pixel& p) {
    if constexpr (kFloat)
      return rq::MakeColorKey(p);
    else
      return p;
  }
  void Add(const Pixel& c) {
    if constexpr (kFloat) {
      const rq::ColorKey key = rq::ColorMatcher<Pixel>(c).key();
      if (key.valid && std::find(keys_, keys_ + n_, key) == keys_ + n_) keys_[n_++] = key;
    } else {
      if (std::none_of(keys_, keys_ + n_, [&](const Pixel& o) { return rq::SameRGB(o, c); }))
        keys_[n_++] = c;
    }
  }
  bool empty() const { return n_ == 0; }
  bool Has(const Key& k) const {
    for (int i = 0; i < n_; ++i) {
      if constexpr (kFloat) {
        if (k == keys_[i]) return true;
      } else {
        if (rq::SameRGB(k, keys_[i])) return true;
      }
    }
    return false;
  }

 private:
  Key keys_[kIgnoreColors]{};
  int n_ = 0;
};

// Per pixel of the working area: emitting, and skipped by the blend (transparent or
// of an enabled ignore colour).
enum : uint8_t { kEmits = 1, kSkip = 2 };

// The runs of emitting pixels of every row.
using rq::Run;
using Runs = rq::RowRuns;
using rq::SquareMarks;

// One look at every source pixel of a part's rows: its flags and the rows' runs of
// emitting pixels.  The colour sets are taken by value so that the byte stores into
// the flags cannot alias them (the compiler keeps them in registers).
template <class Pixel>
void ClassifyRows(const rq::WorldView<Pixel>& src, rq::Area area, const ColorSet<Pixel> emits,
                  const ColorSet<Pixel> ignored, uint8_t* flags, rq::RunPart& part) {
  const bool any_ignored = !ignored.empty();
  rq::RowRunBuilder runs(part);
  for (A_long y = part.y0; y < part.y1; ++y) {
    const Pixel* p = src.row(y);
    uint8_t* f = flags + static_cast<size_t>(y) * static_cast<size_t>(area.w);
    for (A_long x = 0; x < area.w; ++x) {
      const auto key = ColorSet<Pixel>::KeyOf(p[x]);
      const bool emit = emits.Has(key);
      const bool skip = p[x].alpha == 0 || (any_ignored && ignored.Has(key));
      f[x] = static_cast<uint8_t>((emit ? kEmits : 0) | (skip ? kSkip : 0));
      runs.Step(x, emit);
    }
    runs.EndRow(area.w);
  }
}

// The flags of every pixel and the runs of every row; each part does its rows, and
// the run lists are joined in row order.
template <class Pixel>
void Classify(const rq::WorldView<Pixel>& src, rq::Area area, const ColorSet<Pixel>& emits,
              const ColorSet<Pixel>& ignored, std::vector<uint8_t>* flags, Runs* out) {
  flags->assign(static_cast<size_t>(area.w) * static_cast<size_t>(area.h), 0);
  rq::FindRowRuns(
      area.h,
      [&](rq::RunPart& part) { ClassifyRows(src, area, emits, ignored, flags->data(), part); },
      out);
}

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
  if constexpr (Mode == 1)
    return d * t + c * (1 - t);
  else if constexpr (Mode == 2)
    return Clamp(d * c * T::kScale * t + c * (1 - t), 0.0, T::kMax);
  else if constexpr (Mode == 3)
    return Clamp(std::min(T::kMax, d + c - d * c * T::kScale) * t + c * (1 - t), 0.0, T::kMax);
  else if constexpr (Mode == 4)
    return Clamp((d + c) * t + c * (1 - t), 0.0, T::kMax);
  else
    return Clamp((c - d) * t + c * (1 - t), 0.0, T::kMax);
}

using rq::SameBits;

// One layer over the frame: every pixel not skipped takes the diffusion colour at
// the weight of the layer's mask value.  The layers run one after another over the
// whole frame; since each pixel's layers only read and write that pixel, in layer
// order, this equals taking the four layers pixel by pixel.  A pixel's new colour
// depends only on its current colour and its mask value, and flat fills repeat both
// along a row, so the previous result is reused when both repeat.
// A rectangle of the working area, both ends included.
struct Window {
  A_long x0, y0, x1, y1;
};

// How far the host's fast blur carries a value along each axis, plus one pixel so
// that a window's border stays zero through every pass.  Capped at `cap` (a window
// never needs more than the frame), which also keeps a huge or non-finite radius
// from an out-of-range conversion.
A_long BlurReach(double radius, A_long cap) {
  const double reach = std::ceil(radius) + 1.0;  // one box pass per axis at low quality
  if (!(reach < static_cast<double>(cap))) return cap;
  return reach < 0.0 ? 0 : static_cast<A_long>(reach);
}

// The length of the blocks in which the host's float blur groups its window sums at
// low quality: one box pass of n = floor(r) (r limited to 16000), sums built from
// blocks of 2n + 1 positions counted from the world's first row and column.  A world
// that starts a whole number of blocks into the frame groups every sum as the whole
// frame does; with exact integer sums (8 and 16 bits) any start does.
A_long BlurBlock(double radius, bool grouped) {
  if (!grouped) return 1;
  return 2 * static_cast<A_long>(std::floor(std::min(radius, 16000.0))) + 1;
}

// Where a layer's blurred mask can be non-zero: bands of rows within `margin` of a
// row with emitting runs (bands that meet are merged), each over the columns within
// `margin` of its runs, clipped to the frame.  With margin = expansion + blur reach,
// everything outside the windows is 0 before and after a whole-frame blur, and every
// window's border rows and columns are 0 before the blur, so blurring each window as
// a world of its own gives its pixels what the whole-frame blur gives them (the
// replicated border reads the same zeros as the frame around it).  A window's first
// row and column are rounded down to a whole number of `block`s, so that its sums
// are grouped as the frame's are; the rows and columns this adds hold no mark within
// the blur's reach of the window's own, and a band that then meets the one before it
// is merged with it.
std::vector<Window> RowBands(const Runs& runs, rq::Area area, A_long margin, A_long block) {
  std::vector<Window> out;
  for (A_long y = 0; y < area.h; ++y) {
    const size_t first = runs.row[y], last = runs.row[y + 1];
    if (first == last) continue;
    const A_long lo = std::max<A_long>(0, y - margin) / block * block,
                 hi = std::min<A_long>(area.h - 1, y + margin);
    const A_long left = std::max<A_long>(0, runs.runs[first].s - margin) / block * block;
    const A_long right = std::min<A_long>(area.w - 1, runs.runs[last - 1].b + margin);
    if (out.empty() || lo > out.back().y1 + 1) {
      out.push_back(Window{left, lo, right, hi});
    } else {
      Window& w = out.back();
      w.y1 = hi;
      w.x0 = std::min(w.x0, left);
      w.x1 = std::max(w.x1, right);
    }
  }
  return out;
}

// A band's columns are cut where no run of its rows comes within `margin` of a
// gap of columns (the gap then holds no mark within the blur's reach of either
// side, so each part is a window as above, its first column rounded down like the
// band's).  Whether a cut pays is left to Cheapest.
void SplitColumns(const Runs& runs, rq::Area area, A_long margin, A_long block,
                  const Window& band, std::vector<int32_t>& cover, std::vector<Window>* out) {
  // cover[x] > 0: column x is within `margin` of a run of the band (or a rounded
  // start), by counts of interval starts and ends.
  cover.assign(static_cast<size_t>(area.w) + 1, 0);
  for (A_long y = band.y0; y <= band.y1; ++y)
    for (size_t i = runs.row[y]; i < runs.row[y + 1]; ++i) {
      const A_long lo = std::max<A_long>(0, runs.runs[i].s - margin) / block * block;
      const A_long hi = std::min<A_long>(area.w - 1, runs.runs[i].b + margin);
      ++cover[lo];
      --cover[hi + 1];
    }
  int32_t depth = 0;
  A_long start = -1;
  for (A_long x = band.x0; x <= band.x1 + 1; ++x) {
    const bool covered = x <= band.x1 && (depth += cover[x]) > 0;
    if (covered && start < 0) {
      start = x;
    } else if (!covered && start >= 0) {
      out->push_back(Window{start, band.y0, x - 1, band.y1});
      start = -1;
    }
  }
}

std::vector<Window> Windows(const Runs& runs, rq::Area area, A_long margin, A_long block,
                            bool split) {
  std::vector<Window> bands = RowBands(runs, area, margin, block);
  if (!split) return bands;
  std::vector<Window> out;
  std::vector<int32_t> cover;
  for (const Window& band : bands) SplitColumns(runs, area, margin, block, band, cover, &out);
  return out;
}

// What a window costs, in pixel times: its blur (a sum runs the blur's reach beyond
// each end of every row and column, a small world is blurred on one thread since
// the host gives a thread at least a quarter-megapixel, and a call costs a little
// of its own) and the passes that mark and blend its pixels (on every thread, at
// `pass` times a blurred pixel).  Only a choice between equal results rests on it.
struct CostModel {
  double ends;  // the sums' run beyond each end, both ends
  double pass;
  double cpus;
  double operator()(const Window& w) const {
    const double cols = w.x1 - w.x0 + 1.0, rows = w.y1 - w.y0 + 1.0;
    const double threads = std::clamp(std::floor(cols * rows / 262144.0), 1.0, cpus);
    return (cols + ends) * (rows + ends) / threads + 4096.0 + pass * cols * rows / cpus;
  }
};

// The cheapest of equal ways to cover a layer's windows: neighbours in a band are
// joined again where one window costs less than the two, and the band's own window
// replaces its parts where it costs less than they do (a joined window holds no
// mark the blur would carry across its border, as the band did); the whole frame
// replaces them all where it costs less still.
std::vector<Window> Cheapest(const std::vector<Window>& windows, rq::Area area,
                             const CostModel& cost) {
  std::vector<Window> out;
  double total = 0.0;
  for (size_t i = 0; i < windows.size();) {
    size_t end = i + 1;  // the parts of one band: windows[i, end)
    while (end < windows.size() && windows[end].y0 == windows[i].y0) ++end;
    const size_t first = out.size();
    double parts = 0.0;
    for (size_t j = i; j < end; ++j) {
      const Window& w = windows[j];
      if (out.size() > first) {
        const Window joined{out.back().x0, w.y0, w.x1, w.y1};
        if (cost(joined) <= cost(out.back()) + cost(w)) {
          parts += cost(joined) - cost(out.back());
          out.back() = joined;
          continue;
        }
      }
      out.push_back(w);
      parts += cost(w);
    }
    const Window band{windows[i].x0, windows[i].y0, windows[end - 1].x1, windows[i].y1};
    if (cost(band) < parts) {
      out.resize(first);
      out.push_back(band);
      parts = cost(band);
    }
    total += parts;
    i = end;
  }
  const Window whole{0, 0, area.w - 1, area.h - 1};
  if (cost(whole) < total) out.assign(1, whole);
  return out;
}

// The work world covers only the box of the frame where a mask can be non-zero:
// frame pixel (x, y) is the world's (x - x0, y - y0).
template <class Pixel>
struct BoxView {
  rq::WorldView<Pixel> world;
  A_long x0 = 0, y0 = 0;
  // The world's row that holds frame row y, and its index of frame column x.
  Pixel* row(A_long y) const { return world.row(y - y0); }
  A_long col(A_long x) const { return x - x0; }
};

template <class T, int Mode>
void BlendLayer(const rq::WorldView<typename T::Pixel>& dst, const BoxView<typename T::Pixel>& mask,
                rq::Area area, const Window& win, A_long y0, A_long y1,
                const std::vector<uint8_t>& flags, const typename T::Pixel& color,
                double intensity) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  const double dr = color.red, dg = color.green, db = color.blue;
  const A_long mx0 = mask.x0;
  for (A_long y = y0; y < y1; ++y) {
    const uint8_t* f = flags.data() + static_cast<size_t>(y) * static_cast<size_t>(area.w);
    const Pixel* m = mask.row(y);
    Pixel* d = dst.row(y);
    bool have_m = false, have_c = false;
    Channel last_m{};
    double t = 0.0;
    Pixel before{}, after{};
    for (A_long x = win.x0; x <= win.x1; ++x) {
      if (f[x] & kSkip) continue;
      const Channel mv = m[x - mx0].alpha;
      if (!have_m || !SameBits(mv, last_m)) {
        last_m = mv;
        t = std::min(1.0, mv * intensity * T::kScale);
        have_m = true;
        have_c = false;
      }
      if (t < 0.001) continue;
      Pixel& o = d[x];
      if (!have_c || !SameBits(o.red, before.red) || !SameBits(o.green, before.green) ||
          !SameBits(o.blue, before.blue)) {
        before = o;
        after.red = Store<T>(Mix<T, Mode>(dr, o.red, t));
        after.green = Store<T>(Mix<T, Mode>(dg, o.green, t));
        after.blue = Store<T>(Mix<T, Mode>(db, o.blue, t));
        have_c = true;
      }
      o.red = after.red;
      o.green = after.green;
      o.blue = after.blue;
    }
  }
}

// The rows of all windows, shared out in parts of about equal pixel counts (the
// windows differ in width): f(window, first row, end row) for each window's rows
// within a part.  A row goes to the part that holds its first pixel.  Every part
// writes only its own rows, and everything a pass computes for a row depends only
// on the inputs, so the result does not depend on the split.
template <class F>
void ForWindowRows(const std::vector<Window>& windows, F&& f) {
  std::vector<int64_t> before(windows.size() + 1, 0);  // pixels in the windows before
  for (size_t i = 0; i < windows.size(); ++i)
    before[i + 1] = before[i] + (int64_t{windows[i].y1} - windows[i].y0 + 1) *
                                    (int64_t{windows[i].x1} - windows[i].x0 + 1);
  // The row of window i whose first pixel is the first at or after pixel p.
  auto row_at = [&](size_t i, int64_t p) {
    const int64_t w = int64_t{windows[i].x1} - windows[i].x0 + 1;
    return static_cast<A_long>(windows[i].y0 + (p - before[i] + w - 1) / w);
  };
  constexpr rq::RowSplit kSplit{0, int64_t{1} << 15};  // no part of fewer pixels
  rq::ParallelRows(
      before.back(),
      [&](int64_t lo, int64_t hi) {
        for (size_t i = 0; i < windows.size(); ++i) {
          const int64_t a = std::max(lo, before[i]), b = std::min(hi, before[i + 1]);
          if (a >= b) continue;
          const A_long y0 = row_at(i, a), y1 = row_at(i, b);
          if (y0 < y1) f(windows[i], y0, y1);
        }
      },
      kSplit);
}

// The four glow masks are made one after another in one work world: mark layer k,
// blur it, lay it over the output, then the next layer.  Each pixel's layers only
// read and write that pixel, in layer order, so this equals keeping four masks and
// taking the layers pixel by pixel, at a quarter of the memory.  Each layer works
// only inside its windows (see Windows), where its mask can be non-zero; outside
// them every weight is 0 and the pixel is left as it is.  So the work world needs
// to cover only the box around the windows, and with no emitting pixel there is
// nothing to make at all.

}  // namespace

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

  const rq::WorldView<Pixel> in(*src), out(*dst);
  try {
    Runs runs;
    std::vector<uint8_t> flags;
    ColorSet<Pixel> emits;
    emits.Add(color);
    Classify(in, area, emits, ignored, &flags, &runs);

    // Each layer's windows (the cheapest cover of where its mask can be non-zero),
    // and the box around all of them.  No emitting pixel: every mask is 0 and the
    // output is the copy.  A non-finite intensity gives a zero mask value full
    // weight, so every pixel a layer works on blends: the integer depths then keep
    // their windows whole bands of rows (what they blend is their windows).
    const bool zero_blends = !(std::min(1.0, 0.0 * info.lightIntensity * T::kScale) < 0.001);
    const A_long most = std::max(area.w, area.h);
    std::array<A_long, kLayers> expansion;
    std::array<std::vector<Window>, kLayers> windows;
    Window box{area.w, area.h, -1, -1};
    for (int k = 0; k < kLayers; ++k) {
      expansion[k] = static_cast<A_long>(std::min<int64_t>(layers[k].expansion, most));
      const A_long margin = static_cast<A_long>(
          std::min<int64_t>(int64_t{expansion[k]} + BlurReach(layers[k].radius, most), most));
      windows[k] =
          Windows(runs, area, margin, BlurBlock(layers[k].radius, T::kIsFloat), !zero_blends);
      if (!zero_blends) {
        const CostModel cost{2.0 * std::floor(std::min(layers[k].radius, 16000.0)) + 2.0,
                             T::kIsFloat ? 0.3 : 1.0, static_cast<double>(rq::AvailableCpus())};
        windows[k] = Cheapest(windows[k], area, cost);
      }
      for (const Window& win : windows[k])
        box = Window{std::min(box.x0, win.x0), std::min(box.y0, win.y0), std::max(box.x1, win.x1),
                     std::max(box.y1, win.y1)};
    }
    if (box.x1 < 0) return PF_Err_NONE;
    if (T::kIsFloat && zero_blends) {
      // Float then marks, blurs and blends each mask whole.
      const Window whole{0, 0, area.w - 1, area.h - 1};
      box = whole;
      for (std::vector<Window>& layer_windows : windows) layer_windows.assign(1, whole);
    }

    AEGP_SuiteHandler suites(in_data->pica_basicP);
    rq::TypedWorkWorld<T> work(suites, kMatchName, box.x1 - box.x0 + 1, box.y1 - box.y0 + 1);
    if (!work.ok()) return work.error();
    const BoxView<Pixel> mask{work.view(), box.x0, box.y0};

    using BlendFn =
        void (*)(const rq::WorldView<Pixel>&, const BoxView<Pixel>&, rq::Area, const Window&,
                 A_long, A_long, const std::vector<uint8_t>&, const Pixel&, double);
    BlendFn blend = nullptr;  // an unknown mode leaves the copy
    switch (info.blendMode) {
      case 1:
        blend = BlendLayer<T, 1>;
        break;
      case 2:
        blend = BlendLayer<T, 2>;
        break;
      case 3:
        blend = BlendLayer<T, 3>;
        break;
      case 4:
        blend = BlendLayer<T, 4>;
        break;
      case 5:
        blend = BlendLayer<T, 5>;
        break;
      default:
        break;
    }
    for (int k = 0; k < kLayers; ++k) {
      const A_long e = expansion[k];
      ForWindowRows(windows[k], [&](const Window& win, A_long y0, A_long y1) {
        SquareMarks marks(runs, area, e, y0);
        for (A_long y = y0; y < y1; ++y) {
          Pixel* row = mask.row(y);
          marks.Advance(y);
          for (A_long x = win.x0; x <= win.x1; ++x)
            row[mask.col(x)] = Pixel{marks.Marked(x) ? mark : Channel(0), 0, 0, 0};
        }
      });
      for (const Window& win : windows[k])
        work.FastBlur(
            layers[k].radius, PF_MF_Alpha_PREMUL, PF_Quality_LO,
            PF_LRect{win.x0 - box.x0, win.y0 - box.y0, win.x1 - box.x0 + 1, win.y1 - box.y0 + 1});
      if (blend != nullptr)
        ForWindowRows(windows[k], [&](const Window& win, A_long y0, A_long y1) {
          blend(out, mask, area, win, y0, y1, flags, color, info.lightIntensity);
        });
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace diffusion
