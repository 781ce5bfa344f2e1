// Gradation render: one template over the depth, instantiated as Iterate8,
// Iterate16 and Iterate32.
//
// The output starts as a copy of the input.  For each blur channel in turn the
// input pixels of the channel's target colours are painted into a work world (every
// other pixel transparent), the work world is blurred by the host's fast blur, and
// the blurred red, green and blue go back onto exactly those pixels of the output.
// Alpha is never changed.  With segmentation, each 4-connected region of the
// channel's pixels is painted, blurred and copied back on its own.
//
// Why the blur is always PF_MF_Alpha_STRAIGHT: the work world holds straight
// colour with alpha as coverage, and its transparent pixels hold whatever colour
// the previous blur left there (or black).  Only a blur that weights colour by
// alpha keeps those colours out of the targets; a premultiplied blur would pull
// them in, which is exactly what the effect promises not to do.
//
// Why a segmented pass blurs a window per region instead of the whole frame: the
// blur reaches only BlurReach(radius) pixels, and every pixel outside the region is
// transparent in the region's pass, so the region's pixels depend only on the
// region.  A window of the work world around the region, clipped to the frame,
// gives the region's pixels what a whole-frame blur gives them as long as the
// border the blur replicates stays transparent for as long as it matters; that
// needs far less than the reach (BlurMargin: a third of it at High quality, one
// pixel at Low).  Cost then grows with the regions' areas, not with regions x
// frame.  Regions whose pixels are beyond one another's reach cannot see one
// another, so a set of them (a wave) can be painted together and share one blur
// of the box around their windows (cleared first, since between the windows the
// work world may still be opaque from earlier blurs); each still gets what a blur
// of it alone gives it.  Regions are processed wave by wave instead of in label
// order; each writes only its own pixels, so the order changes nothing in the
// output.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "parallel.h"
#include "gradation.h"
#include "pixels.h"
#include "host_api.h"
#include "work_world.h"

namespace gradation {

// Per-depth rules: which target colours are matched, and the opaque alpha that
// marks a painted work pixel.
struct Traits8 : rq::Depth8 {
  static constexpr Channel kMark = 255;
  static const Pixel* Targets(const ParamInfo& p) { return p.targetColor8; }
};
struct Traits16 : rq::Depth16 {
  static constexpr Channel kMark = 32768;
  static const Pixel* Targets(const ParamInfo& p) { return p.targetColor16; }
};
struct Traits32 : rq::Depth32 {
  static constexpr Channel kMark = 1.0f;
  static const Pixel* Targets(const ParamInfo& p) { return p.targetColorF; }
};

namespace {

// A pixel's red, green and blue bits as one comparable value (alpha cleared).
template <class Pixel>
struct RgbBits {
  static constexpr size_t kWords = (sizeof(Pixel) + 7) / 8;
  uint64_t w[kWords];
  explicit RgbBits(const Pixel& p) {
    Pixel q = p;
    q.alpha = 0;
    w[kWords - 1] = 0;
    std::memcpy(w, &q, sizeof q);
  }
  bool operator==(const RgbBits&) const = default;
};

// Whether a pixel's red, green and blue are finite with the sign bit clear (at
// integer depths always).
template <class Pixel>
bool UnsignedColor(const Pixel& p) {
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
    for (const float c : {p.red, p.green, p.blue})
      if (!std::isfinite(c) || std::signbit(c)) return false;
  }
  return true;
}

// The target colours of one blur channel, in increasing target order, with their
// match keys.  Alpha takes no part in matching; a pixel of alpha 0 is never a
// channel pixel (a NaN alpha counts as not zero).
template <class T>
class TargetList {
 public:
  using Pixel = typename T::Pixel;

  TargetList(const ParamInfo& info, int channel) {
    const Pixel* colors = T::Targets(info);
    for (int i = 0; i < kTargets; ++i) {
      if (static_cast<int>(info.targetChannel[i]) - 1 != channel) continue;
      const Pixel& c = colors[i];
      colors_[n_] = c;
      painted_[n_] = Pixel{T::kMark, c.red, c.green, c.blue};
      if constexpr (T::kIsFloat) keys_[n_] = rq::ColorMatcher<Pixel>(c).key();
      ++n_;
    }
  }

  bool empty() const { return n_ == 0; }

  // Whether every entry's red, green and blue are finite with the sign bit clear.
  bool Unsigned() const {
    for (int i = 0; i < n_; ++i)
      if (!UnsignedColor(painted_[i])) return false;
    return true;
  }

  // Finds, along a walk over the pixels, the first entry matching a channel pixel
  // and returns it as the plain pass paints it: the mark as alpha, the entry's
  // red, green and blue (in 8 and 16 bits the pixel's own; in float the target's,
  // which may differ below the key's four decimals); null when the pixel is not a
  // channel pixel.  Cel artwork is mostly runs of one colour, so the answer for
  // the previous colour is kept while the red, green and blue bits stay the same
  // (equal bits give equal keys, so this is exact).
  class Walker {
   public:
    explicit Walker(const TargetList& list)
        : list_(list), last_(Pixel{}), found_(list.FindColor(Pixel{})) {}
    const Pixel* Find(const Pixel& p) {
      if (!(p.alpha != 0)) return nullptr;
      const RgbBits<Pixel> bits(p);
      if (!(bits == last_)) {
        last_ = bits;
        found_ = list_.FindColor(p);
      }
      return found_;
    }

   private:
    const TargetList& list_;
    RgbBits<Pixel> last_;
    const Pixel* found_;
  };

 private:
  const Pixel* FindColor(const Pixel& p) const {
    if constexpr (T::kIsFloat) {
      const rq::ColorKey key = rq::MakeColorKey(p);
      for (int i = 0; i < n_; ++i)
        if (keys_[i] == key) return &painted_[i];
    } else {
      for (int i = 0; i < n_; ++i)
        if (rq::SameRGB(p, colors_[i])) return &painted_[i];
    }
    return nullptr;
  }

  Pixel colors_[kTargets]{};
  Pixel painted_[kTargets]{};
  rq::ColorKey keys_[kTargets]{};
  int n_ = 0;
};

struct Blur {
  double radius;
  PF_ModeFlags mode;
  PF_Quality quality;
  A_long reach;   // how far another region's pixels are seen
  A_long margin;  // the window a region needs around it
  // Float only: the length of the blocks in which the host's float blur groups
  // its sums, counted from the first pixel of the part it blurs (2 floor(p) + 1
  // for pass radius p), and whether the part's windows keep their old place.
  bool aligned;
  A_long block;
};

struct Box {
  A_long left, top, right, bottom;  // right and bottom exclusive
};

struct Point {
  A_long x, y;
};

// Regions blurred together: their reach boxes are pairwise disjoint.
struct Wave {
  Box bounds;          // the box around the members' windows
  double window_area;  // the members' windows' total area
  Box tight;           // the box around the members' margin windows
  std::vector<A_long> members;
};

// A wave shares one blur when the box around it is at most this many times the
// area of its windows; the tile size by which windows are compared; the number of
// waves that regions are shared out over.
constexpr double kWaveSlack = 16.0;
// What a blur call of its own costs beyond its pixels, in pixels (well under a
// microsecond for a small part).
constexpr double kCallPixels = 128.0;
constexpr A_long kTile = 16;
constexpr size_t kMaxWaves = 32;
// Parts of regions blurred alone smaller than this are blurred one after the
// other rather than shared out over threads.
constexpr double kConcurrentPixels = 16384.0;
// How far ahead of the first waiting region a thread looks for one it may start.
constexpr size_t kLookahead = 256;
// The most parts a plain pass's blur is split into.
constexpr size_t kMaxParts = 64;

// Scratch of the segmented passes, made once per frame and reused by every
// segmented channel.  The point list is the flood fill's work list.
struct Segments {
  std::vector<A_u_char> mask;
  std::vector<A_long> labels;
  std::vector<Point> points;
  std::vector<Box> boxes;    // bounding box of region l at l - 1
  std::vector<Box> windows;  // its box grown by the blur's margin, within the frame
  std::vector<Box> reaches;  // its box grown by the blur's reach, within the frame
  std::vector<Wave> waves;
  std::vector<A_u_char> wave_tiles;  // tiles taken, per wave
  std::vector<A_long> singles;       // regions that fit no wave
};

template <class T>
class Frame {
 public:
  using Pixel = typename T::Pixel;

  Frame(PF_LayerDef* src, PF_LayerDef* dst, rq::TypedWorkWorld<T>& work, rq::Area area)
      : in_(*src), out_(*dst), work_world_(work), work_(work.view()), w_(area.w), h_(area.h) {}

  // May throw std::bad_alloc (the painted-pixel map); the caller restores the output.
  void PlainPass(const TargetList<T>& targets, const Blur& blur) {
    // Row loops work on local copies (sizes, walker) so that the byte stores into
    // 8-bit pixels, which may alias anything, do not force them back to memory.
    // Each row also records which of its pixels were painted, a bit a pixel, so
    // that the blur can be asked for the parts that hold them and the copy back
    // visits only them.
    const A_long w = w_;
    const size_t words = Words();
    painted_.resize(words * static_cast<size_t>(h_));
    unsigned_colors_ = unsigned_colors_ && targets.Unsigned();
    ForRows([&](A_long y0, A_long y1) {
      for (A_long y = y0; y < y1; ++y) {
        typename TargetList<T>::Walker find(targets);
        const Pixel* in = in_.row(y);
        Pixel* wk = work_.row(y);
        uint64_t* bits = &painted_[static_cast<size_t>(y) * words];
        for (A_long x0 = 0; x0 < w; x0 += 64) {
          const A_long x1 = std::min<A_long>(w, x0 + 64);
          uint64_t word = 0;
          for (A_long x = x0; x < x1; ++x) {
            if (const Pixel* painted = find.Find(in[x])) {
              wk[x] = *painted;
              word |= uint64_t{1} << (x - x0);
            } else {
              wk[x].alpha = 0;
            }
          }
          bits[x0 / 64] = word;
        }
      }
    });
    // Blurred even when no pixel was painted, as the host would see it from a
    // whole-frame pass.
    if (targets.empty()) {
      BlurBox(Box{0, 0, w_, h_}, blur);
      return;
    }
    // The blur is asked only for the parts around the painted pixels: at 8 and
    // 16 bits its sums are exact, so a part blurs its pixels as the whole world
    // does.  In float its sums are grouped in blocks counted from the blurred
    // part's first pixel, so a part starts where the whole frame's blocks start
    // (BlurPart); and a sum of zeros there could take the sign of a stale
    // colour, so parts are used only while every colour in the work world is
    // unsigned (then every zero is +0), and only while the aligned parts stay
    // disjoint.
    const A_long apart = std::max<A_long>(blur.reach, 2 * blur.margin);
    bool whole = T::kIsFloat && !unsigned_colors_;
    if (!whole) {
      blurred_.clear();
      for (const Box& part : PaintedParts(apart))
        blurred_.push_back(BlurPart(Box{0, 0, w_, h_}, Grow(part, blur.margin), blur));
      whole = blurred_.empty();
      if constexpr (T::kIsFloat) {
        for (size_t i = 0; i < blurred_.size() && !whole; ++i)
          for (size_t j = i + 1; j < blurred_.size() && !whole; ++j)
            whole = Meets(blurred_[i], blurred_[j]);
      }
    }
    if (whole) {
      BlurBox(Box{0, 0, w_, h_}, blur);
    } else {
      for (const Box& part : blurred_) BlurBox(part, blur);
    }
    ForRows([&](A_long y0, A_long y1) {
      for (A_long y = y0; y < y1; ++y) {
        const uint64_t* bits = &painted_[static_cast<size_t>(y) * words];
        const Pixel* wk = work_.row(y);
        Pixel* out = out_.row(y);
        for (size_t i = 0; i < words; ++i) {
          for (uint64_t word = bits[i]; word != 0; word &= word - 1) {
            const size_t x = i * 64 + static_cast<size_t>(std::countr_zero(word));
            CopyRGB(wk[x], out[x]);
          }
        }
      }
    });
  }

  // May throw std::bad_alloc (point list, boxes); the caller restores the output.
  void SegmentedPass(const TargetList<T>& targets, const Blur& blur, Segments& seg) {
    if (targets.empty()) return;  // no channel pixel: no region, no blur
    const size_t w = static_cast<size_t>(w_);
    std::atomic<bool> unsigned_colors{unsigned_colors_};
    ForRows([&](A_long y0, A_long y1) {
      const A_long width = w_;
      bool all_unsigned = true;
      for (A_long y = y0; y < y1; ++y) {
        typename TargetList<T>::Walker find(targets);
        const Pixel* in = in_.row(y);
        A_u_char* m = &seg.mask[static_cast<size_t>(y) * w];
        for (A_long x = 0; x < width; ++x) m[x] = find.Find(in[x]) != nullptr ? 1 : 0;
        if constexpr (T::kIsFloat)
          for (A_long x = 0; x < width; ++x)
            if (m[x] != 0 && !UnsignedColor(in[x])) all_unsigned = false;
      }
      if (!all_unsigned) unsigned_colors.store(false);
    });
    unsigned_colors_ = unsigned_colors.load();
    // Whether the regions blurred alone may be blurred in any order (see
    // BlurAloneInBatches).
    const bool any_order = !T::kIsFloat || unsigned_colors_;
    Label(seg);
    const A_long n = static_cast<A_long>(seg.boxes.size());
    seg.windows.resize(static_cast<size_t>(n));
    seg.reaches.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      seg.windows[i] = Grow(seg.boxes[i], blur.margin);
      seg.reaches[i] = Grow(seg.boxes[i], blur.reach);
    }
    // Regions whose reach boxes do not overlap cannot see one another (a region's
    // pixels see nothing beyond its reach box), so such regions share one blur of
    // the box around their windows when that box is not much larger than the
    // windows themselves; otherwise each region gets a blur of its own window.
    // At 8 and 16 bits, where both give the same bits and lone windows are
    // blurred several at once, a wave is shared only where its box costs less
    // than its members' windows with a call each; float keeps its old rule, which
    // decides where its parts' blocks start.
    FormWaves(seg, blur.aligned);
    for (const Wave& wave : seg.waves) {
      const double box_area = Area(wave.bounds);
      const bool shared =
          T::kIsFloat ? box_area <= kWaveSlack * wave.window_area
                      : box_area <= wave.window_area + kCallPixels * static_cast<double>(
                                                                         wave.members.size());
      if (shared) {
        const Box part = BlurPart(wave.bounds, wave.tight, blur);
        // The members' reach boxes are disjoint, and so are their pixels: the
        // parts share the members out and never write the same pixel.  The
        // shared box is cleared first: between the members' windows the work
        // world may still hold what earlier blurs left there, within a member's
        // reach.
        ClearAlpha(part);
        ForMembers(wave, [&](A_long l) { PaintOwn(seg, l); });
        BlurBox(part, blur);
        ForMembers(wave, [&](A_long l) { CopyBack(seg, l); });
      } else if (!any_order) {
        for (A_long l : wave.members) BlurAlone(seg, l, blur);
      } else {
        seg.singles.insert(seg.singles.end(), wave.members.begin(), wave.members.end());
      }
    }
    if (!any_order) {
      for (A_long l : seg.singles) BlurAlone(seg, l, blur);
    } else {
      BlurAloneInBatches(seg, blur);
    }
  }

 private:
  // Runs fn(first row, end row) over the frame's rows in parts at once.  Each row
  // is visited by exactly one part and depends on nothing but its own pixels, so
  // the result is the same as one walk.  Frames under 32 rows stay on this thread.
  template <class Fn>
  void ForRows(Fn&& fn) const {
    rq::ParallelRows(
        h_, [&](int64_t y0, int64_t y1) { fn(static_cast<A_long>(y0), static_cast<A_long>(y1)); },
        rq::RowSplit{0, 16});
  }

  // Runs fn(l) for the members of a wave, in parts at once (from eight members on).
  template <class Fn>
  static void ForMembers(const Wave& wave, Fn&& fn) {
    rq::ParallelRows(
        static_cast<int64_t>(wave.members.size()),
        [&](int64_t k0, int64_t k1) {
          for (int64_t k = k0; k < k1; ++k) fn(wave.members[static_cast<size_t>(k)]);
        },
        rq::RowSplit{0, 4});
  }

  // Whether two boxes share a pixel.
  static bool Meets(const Box& a, const Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  static double Area(const Box& b) {
    return static_cast<double>(b.right - b.left) * static_cast<double>(b.bottom - b.top);
  }

  // The part of the work world blurred for a window `tight` that used to be
  // blurred as the larger `outer`.  At 8 and 16 bits: `tight`.  In float the
  // host groups its sums in blocks counted from the part's first pixel, so the
  // part keeps the old window's first column and row modulo the block length
  // (the same blocks, the same sums, the same bits as before), and keeps the old
  // extent along an axis where the tight one would be no longer than the pass
  // box (the host then sums the whole row or column directly).
  static Box BlurPart(const Box& outer, const Box& tight, const Blur& blur) {
    if (!blur.aligned) return tight;
    auto start = [&](A_long o, A_long t) { return t <= o ? o : o + (t - o) / blur.block * blur.block; };
    Box part{start(outer.left, tight.left), start(outer.top, tight.top), tight.right, tight.bottom};
    const A_long direct = blur.block / 2 + 1;  // n + 1: the host sums directly up to this length
    if (part.right - part.left <= direct && outer.right - outer.left > direct) {
      part.left = outer.left;
      part.right = outer.right;
    }
    if (part.bottom - part.top <= direct && outer.bottom - outer.top > direct) {
      part.top = outer.top;
      part.bottom = outer.bottom;
    }
    return part;
  }

  // A part of the work world: region l's own pixels painted opaque in their
  // input colour, every other pixel transparent (colour left as it is).
  void Paint(const Segments& seg, A_long l, const Box& win) {
    const size_t w = static_cast<size_t>(w_);
    for (A_long y = win.top; y < win.bottom; ++y) {
      const Pixel* in = in_.row(y);
      const A_long* lab = &seg.labels[static_cast<size_t>(y) * w];
      Pixel* wk = work_.row(y);
      for (A_long x = win.left; x < win.right; ++x) {
        if (lab[x] == l) {
          wk[x] = Pixel{T::kMark, in[x].red, in[x].green, in[x].blue};
        } else {
          wk[x].alpha = 0;
        }
      }
    }
  }

  // Region l's own pixels painted opaque in their input colour; nothing else
  // changes.
  void PaintOwn(const Segments& seg, A_long l) {
    const Box& box = seg.boxes[static_cast<size_t>(l - 1)];
    const size_t w = static_cast<size_t>(w_);
    for (A_long y = box.top; y < box.bottom; ++y) {
      const Pixel* in = in_.row(y);
      const A_long* lab = &seg.labels[static_cast<size_t>(y) * w];
      Pixel* wk = work_.row(y);
      for (A_long x = box.left; x < box.right; ++x)
        if (lab[x] == l) wk[x] = Pixel{T::kMark, in[x].red, in[x].green, in[x].blue};
    }
  }

  // Alpha 0 over a box of the work world (colour left as it is).
  void ClearAlpha(const Box& box) {
    rq::ParallelRows(
        box.bottom - box.top,
        [&](int64_t r0, int64_t r1) {
          for (int64_t r = r0; r < r1; ++r) {
            Pixel* wk = work_.row(static_cast<A_long>(box.top + r));
            for (A_long x = box.left; x < box.right; ++x) wk[x].alpha = 0;
          }
        },
        rq::RowSplit{0, 64});
  }

  // The part of the work world that region l blurred alone paints and blurs.
  static Box AlonePart(const Segments& seg, A_long l, const Blur& blur) {
    const size_t i = static_cast<size_t>(l - 1);
    return BlurPart(blur.aligned ? seg.reaches[i] : seg.windows[i], seg.windows[i], blur);
  }

  void BlurAlone(const Segments& seg, A_long l, const Blur& blur) {
    const Box part = AlonePart(seg, l, blur);
    Paint(seg, l, part);
    BlurBox(part, blur);
    CopyBack(seg, l);
  }

  // Blurs each of seg.singles in a part of its own, several at once.  Regions
  // whose parts are disjoint touch disjoint pixels of the work world and of the
  // output, so they can be painted, blurred and copied back at the same time.
  // And nothing a region's blur gives depends on what other blurs left in the
  // work world, so the order is free: a part is painted whole (alpha) before its
  // blur, and a transparent pixel's colour enters a straight blur only as its
  // product with alpha 0.  At 8 and 16 bits that product is 0 whatever the
  // colour.  In float it is +0 or -0 by the colour's sign, and a sum of zeros
  // keeps a -0 only when every term is -0, so the caller comes here in float
  // only while every colour ever written into the work world is finite with the
  // sign bit clear (the blur of such colours gives such colours): then every
  // product is +0 and no sum can tell one stale colour from another.
  // The host's blur is called from these threads, each call on its own part of
  // the work world; our host's blur keeps no state between calls beyond its
  // locked scratch cache, and a host that cannot take that is given the old
  // order by running the render on one CPU (the bits are the same).
  // Each thread takes the first waiting region, among the next kLookahead, whose
  // part meets none of the parts being worked on, and waits when there is none
  // (then some part is being worked on, and its end wakes the waiters).
  void BlurAloneInBatches(Segments& seg, const Blur& blur) {
    // A small part is blurred faster than threads can agree on it: those go one
    // after the other first.
    std::vector<A_long> todo;
    todo.reserve(seg.singles.size());
    for (A_long l : seg.singles) {
      if (Area(AlonePart(seg, l, blur)) < kConcurrentPixels) {
        BlurAlone(seg, l, blur);
      } else {
        todo.push_back(l);
      }
    }
    std::vector<A_u_char> taken(todo.size(), 0);
    std::vector<Box> busy;  // windows being worked on
    size_t first = 0;       // todo[i] is taken for every i < first
    std::mutex mutex;
    std::condition_variable done;
    auto worker = [&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        while (first < todo.size() && taken[first] != 0) ++first;
        if (first == todo.size()) return;
        size_t pick = todo.size();
        for (size_t i = first, seen = 0; i < todo.size() && seen < kLookahead; ++i) {
          if (taken[i] != 0) continue;
          ++seen;
          const Box win = AlonePart(seg, todo[i], blur);
          if (std::none_of(busy.begin(), busy.end(), [&](const Box& b) { return Meets(b, win); })) {
            pick = i;
            break;
          }
        }
        if (pick == todo.size()) {
          done.wait(lock);
          continue;
        }
        taken[pick] = 1;
        const Box win = AlonePart(seg, todo[pick], blur);
        busy.push_back(win);
        lock.unlock();
        BlurAlone(seg, todo[pick], blur);
        lock.lock();
        for (size_t i = 0; i < busy.size(); ++i) {
          if (busy[i].left == win.left && busy[i].top == win.top && busy[i].right == win.right &&
              busy[i].bottom == win.bottom) {
            busy.erase(busy.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
        done.notify_all();
      }
    };
    const int threads = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(rq::AvailableCpus()), todo.size()));
    if (threads <= 1) {
      for (A_long l : todo) BlurAlone(seg, l, blur);
      return;
    }
    busy.reserve(static_cast<size_t>(threads));  // nothing allocates under the lock
    rq::RunParts(threads - 1, [&](int) { worker(); }, worker);
  }

  // The blurred red, green and blue of region l's pixels into the output.
  void CopyBack(const Segments& seg, A_long l) {
    const Box& box = seg.boxes[static_cast<size_t>(l - 1)];
    const size_t w = static_cast<size_t>(w_);
    for (A_long y = box.top; y < box.bottom; ++y) {
      const A_long* lab = &seg.labels[static_cast<size_t>(y) * w];
      const Pixel* wk = work_.row(y);
      Pixel* out = out_.row(y);
      for (A_long x = box.left; x < box.right; ++x)
        if (lab[x] == l) CopyRGB(wk[x], out[x]);
    }
  }

  // Puts each region, in label order, into the first wave none of whose members'
  // boxes its reach box meets (then no member's reach box meets its box either:
  // the reach is the same all round).  Boxes are compared by the tiles they
  // touch, which is conservative: boxes on disjoint tiles are disjoint.  A region
  // that fits none of kMaxWaves waves is blurred on its own.
  void FormWaves(Segments& seg, bool aligned) const {
    const A_long tiles_x = (w_ + kTile - 1) / kTile, tiles_y = (h_ + kTile - 1) / kTile;
    const size_t tiles = static_cast<size_t>(tiles_x) * static_cast<size_t>(tiles_y);
    seg.waves.clear();
    seg.wave_tiles.clear();
    seg.singles.clear();
    const A_long n = static_cast<A_long>(seg.windows.size());
    for (A_long l = 1; l <= n; ++l) {
      const Box& tight = seg.windows[static_cast<size_t>(l - 1)];
      const Box& reach = seg.reaches[static_cast<size_t>(l - 1)];
      // In float a wave keeps its old form (reach boxes apart, its box around
      // them), which decides where its sums' blocks start; see BlurPart.
      const Box& win = aligned ? reach : tight;
      const Box& box = aligned ? reach : seg.boxes[static_cast<size_t>(l - 1)];
      const A_long tx0 = reach.left / kTile, tx1 = (reach.right - 1) / kTile;
      const A_long ty0 = reach.top / kTile, ty1 = (reach.bottom - 1) / kTile;
      auto tile = [&](size_t wave, A_long tx, A_long ty) -> A_u_char& {
        return seg
            .wave_tiles[wave * tiles + static_cast<size_t>(ty) * static_cast<size_t>(tiles_x) +
                        static_cast<size_t>(tx)];
      };
      auto fits = [&](size_t wave) {
        for (A_long ty = ty0; ty <= ty1; ++ty)
          for (A_long tx = tx0; tx <= tx1; ++tx)
            if (tile(wave, tx, ty) != 0) return false;
        return true;
      };
      size_t chosen = 0;
      while (chosen < seg.waves.size() && !fits(chosen)) ++chosen;
      if (chosen == seg.waves.size()) {
        if (chosen == kMaxWaves) {
          seg.singles.push_back(l);
          continue;
        }
        seg.waves.push_back(Wave{win, 0.0, tight, {}});
        seg.wave_tiles.resize((chosen + 1) * tiles, 0);
      }
      Wave& wave = seg.waves[chosen];
      wave.members.push_back(l);
      wave.window_area += Area(win);
      auto unite = [](const Box& a, const Box& b) {
        return Box{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                   std::max(a.bottom, b.bottom)};
      };
      wave.bounds = unite(wave.bounds, win);
      wave.tight = unite(wave.tight, tight);
      for (A_long ty = box.top / kTile; ty <= (box.bottom - 1) / kTile; ++ty)
        for (A_long tx = box.left / kTile; tx <= (box.right - 1) / kTile; ++tx)
          tile(chosen, tx, ty) = 1;
    }
  }

  // Words of the painted-pixel map per row: a bit a pixel, bit x % 64 of word
  // x / 64.
  size_t Words() const { return (static_cast<size_t>(w_) + 63) / 64; }

  // A box grown by `by` on every side, within the frame.
  Box Grow(const Box& box, A_long by) const {
    return Box{std::max<A_long>(0, box.left - by), std::max<A_long>(0, box.top - by),
               std::min<A_long>(w_, box.right + by), std::min<A_long>(h_, box.bottom + by)};
  }

  // Whether row y has a painted pixel in columns [left, right).
  bool RowPainted(A_long y, A_long left, A_long right) const {
    const uint64_t* bits = &painted_[static_cast<size_t>(y) * Words()];
    const A_long first = left / 64, last = (right - 1) / 64;
    for (A_long i = first; i <= last; ++i) {
      uint64_t word = bits[i];
      if (i == first) word &= ~uint64_t{0} << (left % 64);
      if (i == last && right % 64 != 0) word &= ~(~uint64_t{0} << (right % 64));
      if (word != 0) return true;
    }
    return false;
  }

  // The boxes of the painted pixels of a plain pass, each box's pixels farther
  // than `apart` along some axis from every other box's: the frame is cut along
  // gaps of empty rows or columns, again and again inside each piece (an XY cut),
  // each box tight around its pixels.  With `apart` at least the blur's reach, no
  // box's pixels see another box's, so each box grown by the blur's margin can be
  // blurred on its own and its pixels come out as the whole frame's blur gives
  // them (BlurMargin); with `apart` above twice the margin those grown boxes are
  // disjoint, so one box's blur never touches another's part.  At most
  // kMaxParts boxes: a frame of many scattered specks keeps a few larger boxes
  // rather than paying a blur call for each speck.  Empty when nothing was
  // painted.
  const std::vector<Box>& PaintedParts(A_long apart) {
    parts_.clear();
    pending_.clear();
    pending_.push_back(Box{0, 0, w_, h_});
    std::vector<Box> pieces;
    auto room = [&](size_t more) { return parts_.size() + pending_.size() + more <= kMaxParts; };
    while (!pending_.empty()) {
      const Box box = pending_.back();
      pending_.pop_back();
      // Rows: pieces separated by more than `apart` rows without a painted pixel.
      pieces.clear();
      A_long last = -1;
      for (A_long y = box.top; y < box.bottom; ++y) {
        if (!RowPainted(y, box.left, box.right)) continue;
        if (last < 0 || y - last > apart) {
          pieces.push_back(Box{box.left, y, box.right, y + 1});
        } else {
          pieces.back().bottom = y + 1;
        }
        last = y;
      }
      if (pieces.empty()) continue;
      if (pieces.size() > 1 && room(pieces.size())) {
        pending_.insert(pending_.end(), pieces.begin(), pieces.end());
        continue;
      }
      const Box rows{box.left, pieces.front().top, box.right, pieces.back().bottom};
      // Columns: the same over the union of those rows' painted pixels.
      const size_t words = Words();
      columns_.assign(words, 0);
      for (A_long y = rows.top; y < rows.bottom; ++y) {
        const uint64_t* bits = &painted_[static_cast<size_t>(y) * words];
        for (A_long i = rows.left / 64; i <= (rows.right - 1) / 64; ++i) columns_[i] |= bits[i];
      }
      auto painted = [&](A_long x) { return (columns_[x / 64] >> (x % 64) & 1) != 0; };
      pieces.clear();
      last = -1;
      for (A_long x = rows.left; x < rows.right; ++x) {
        if (x % 64 == 0 && columns_[x / 64] == 0) {
          x += 63;  // a word without a painted column
          continue;
        }
        if (!painted(x)) continue;
        if (last < 0 || x - last > apart) {
          pieces.push_back(Box{x, rows.top, x + 1, rows.bottom});
        } else {
          pieces.back().right = x + 1;
        }
        last = x;
      }
      if (pieces.size() > 1 && room(pieces.size())) {
        pending_.insert(pending_.end(), pieces.begin(), pieces.end());
        continue;
      }
      parts_.push_back(Box{pieces.front().left, rows.top, pieces.back().right, rows.bottom});
    }
    return parts_;
  }

  static void CopyRGB(const Pixel& from, Pixel& to) {
    to.red = from.red;
    to.green = from.green;
    to.blue = from.blue;
  }

  // Numbers the 4-connected regions of the mask from 1, in the row-major order of
  // their first pixel, and records each region's bounding box.  The flood fill
  // works by spans: a point taken from the point list is widened to the whole run
  // of unlabelled mask pixels on its row, which is labelled at once, and the runs
  // below and above that span are put on the list by their first pixel.  Rows are
  // then walked in memory order, and the list holds far fewer points than the
  // region has pixels.
  void Label(Segments& seg) {
    const size_t w = static_cast<size_t>(w_);
    const A_u_char* mask = seg.mask.data();
    A_long* labels = seg.labels.data();
    std::fill(seg.labels.begin(), seg.labels.end(), 0);
    seg.boxes.clear();
    A_long n = 0;
    for (A_long y = 0; y < h_; ++y) {
      for (A_long x = 0; x < w_; ++x) {
        const size_t start = static_cast<size_t>(y) * w + static_cast<size_t>(x);
        if (mask[start] == 0 || labels[start] != 0) continue;
        ++n;
        Box box{x, y, x + 1, y + 1};
        seg.points.clear();
        seg.points.push_back(Point{x, y});
        for (size_t k = 0; k < seg.points.size(); ++k) {
          const Point p = seg.points[k];
          const size_t row = static_cast<size_t>(p.y) * w;
          if (labels[row + static_cast<size_t>(p.x)] != 0) continue;
          auto open = [&](size_t i) { return mask[i] != 0 && labels[i] == 0; };
          A_long left = p.x, right = p.x;
          while (left > 0 && open(row + static_cast<size_t>(left - 1))) --left;
          while (right < w_ - 1 && open(row + static_cast<size_t>(right + 1))) ++right;
          std::fill(labels + row + static_cast<size_t>(left),
                    labels + row + static_cast<size_t>(right) + 1, n);
          box.left = std::min(box.left, left);
          box.right = std::max(box.right, right + 1);
          box.top = std::min(box.top, p.y);
          box.bottom = std::max(box.bottom, p.y + 1);
          for (const A_long ny : {p.y + 1, p.y - 1}) {
            if (ny < 0 || ny >= h_) continue;
            const size_t nrow = static_cast<size_t>(ny) * w;
            bool in_run = false;
            for (A_long nx = left; nx <= right; ++nx) {
              const bool o = open(nrow + static_cast<size_t>(nx));
              if (o && !in_run) seg.points.push_back(Point{nx, ny});
              in_run = o;
            }
          }
        }
        seg.boxes.push_back(box);
      }
    }
  }

  // Blurs the part `box` of the work world in place, as a world of its own.
  void BlurBox(const Box& box, const Blur& blur) {
    work_world_.FastBlur(blur.radius, blur.mode, blur.quality,
                         PF_LRect{box.left, box.top, box.right, box.bottom});
  }

  // Float: whether every colour written into the work world so far is finite
  // with the sign bit clear (the zeros it was made with are +0).
  bool unsigned_colors_ = true;
  std::vector<uint64_t> painted_;  // a plain pass's painted pixels
  std::vector<uint64_t> columns_;  // PaintedParts' scratch
  std::vector<Box> parts_, pending_;
  std::vector<Box> blurred_;  // the parts a plain pass blurs
  rq::WorldView<Pixel> in_;
  rq::WorldView<Pixel> out_;
  rq::TypedWorkWorld<T>& work_world_;
  rq::WorldView<Pixel> work_;
  A_long w_, h_;
};

}  // namespace

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  auto copy_input = [&] {
    in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  };
  copy_input();
  const rq::Area area = rq::ProcessingArea(*dst);

  Blur blurs[kChannels];
  bool any_segmented = false;
  for (int c = 0; c < kChannels; ++c) {
    const double radius = info.range[c] * 1.2;
    const PF_Quality quality = info.quality[c] == 1 ? PF_Quality_LO : PF_Quality_HI;
    const A_long cap = std::max(area.w, area.h);
    // Gradation's radius is at most 306 (range 255), far below any limit of the
    // host's, so the host's pass radius is this one.
    const double pass = quality == PF_Quality_HI ? radius / std::sqrt(3.0) : radius;
    const A_long block = std::isfinite(pass) && pass >= 0 && pass < cap
                             ? 2 * static_cast<A_long>(std::floor(pass)) + 1
                             : 2 * cap + 1;
    blurs[c] = Blur{radius, PF_MF_Alpha_STRAIGHT, quality, BlurReach(radius, quality, cap),
                    BlurMargin(radius, quality, cap), T::kIsFloat, block};
    if (!(radius < 0.001) && info.segmentation[c]) any_segmented = true;
  }

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  rq::TypedWorkWorld<T> work(suites, kMatchName, area.w, area.h);
  if (area.empty()) return PF_Err_NONE;
  if (!work.ok()) return work.error();
  work.Clear();
  Frame<T> frame(src, dst, work, area);

  // Without the scratch of a segmented pass nothing is rendered: the output goes
  // back to the copy of the input and the frame reports the shortage.
  try {
    Segments seg;
    if (any_segmented) {
      const size_t pixels = static_cast<size_t>(area.w) * static_cast<size_t>(area.h);
      seg.mask.resize(pixels);
      seg.labels.resize(pixels);
    }
    for (int c = 0; c < kChannels; ++c) {
      if (blurs[c].radius < 0.001) continue;
      const TargetList<T> targets(info, c);
      if (info.segmentation[c]) {
        frame.SegmentedPass(targets, blurs[c], seg);
      } else {
        frame.PlainPass(targets, blurs[c]);
      }
    }
  } catch (const std::bad_alloc&) {
    copy_input();
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace gradation
