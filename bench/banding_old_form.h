// BandingReducer's kernels as they were before the disc shortcut and the
// vectorised window extremes: the old form the benchmark measures the effect
// against, side by side in one run.  Kept verbatim but for the namespace, its own
// generator (so that its draws leave the effect's alone) and a pragma quieting
// Clang about its deliberate bitwise and.
#pragma once

// clang-format off
// BandingReducer: removes the steps of smooth gradients in flat areas and leaves
// edges alone.  A Sobel edge map, closed by a dilation and an erosion, marks the
// edges; every other pixel becomes the average of the similar pixels of a disc
// around it, with a small random dither so that the rounding makes no new bands.
//
// The kernels sobel, maximize, minimize and reducer are templates over the depth
// traits below; the render (render.cpp) runs them as its four passes, and the
// test includes this header to drive them on tiny buffers.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "band_runner.h"
#include "../RQ_Effects/RQ_BandingReducer/banding_reducer.h"

namespace banding_old {
using banding_reducer::ParamInfo;

// ---------------------------------------------------------------------------
// Depth rules.  Level is the type of the threshold level L (an integer at the
// integer depths, a double in float); Sum is the type of the disc sums.
struct Traits8 : rq::Depth8 {
  using Level = int32_t;
  using Sum = int32_t;
  static constexpr double kScale = 255.0;
};
struct Traits16 : rq::Depth16 {
  using Level = int32_t;
  using Sum = int32_t;
  static constexpr double kScale = 32768.0;
};
struct Traits32 : rq::Depth32 {
  using Level = double;
  using Sum = double;
  static constexpr double kScale = 1.0;
};

// Threshold level L: trunc(threshold x full / 100); in float threshold / 100.
template <class T>
typename T::Level ThresholdLevel(double threshold) {
  if constexpr (T::kIsFloat)
    return threshold / 100.0;
  else
    return static_cast<int32_t>(threshold * T::kScale / 100.0);
}

// Dither scale S: trunc(strength x full / 100) at the integer depths.
//
// Float is dithered with the 8-bit scale and its offsets divided by 255, so that
// the dither has the same amplitude relative to full scale as the 8-bit render:
//   S = trunc(strength x 255 / 100),  G = (F x S) / l  (32-bit integers),
//   d = ((v mod G) - floor(G / 2)) / 255.0  added to each float sum.
// (Computed with full scale 1.0 like the integer depths, G would be 0 or 1 and
// the float render would carry no dither at all.)
template <class T>
int32_t DitherScale(double strength) {
  const double full = T::kIsFloat ? 255.0 : T::kScale;
  return static_cast<int32_t>(strength * full / 100.0);
}

// ---------------------------------------------------------------------------
// The work record of one pass, handed by value to each band.
template <class T>
struct ParamCore {
  using Channel = typename T::Channel;
  const ParamInfo* info = nullptr;
  int64_t threadCount = 0;  // written by the runner
  int64_t threadIndex = 0;  // written by the runner
  const Channel* src = nullptr;
  Channel* dst = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t srcStride = 0;  // in channel elements
  int64_t dstStride = 0;  // in channel elements
  int64_t reach = 0;      // expansion + 1: window reach of maximize and minimize
  const Channel* mask = nullptr;
  int64_t maskStride = 0;
};

// Channel offsets in a pixel (alpha, red, green, blue).
inline constexpr int kRed = 1;
inline constexpr int kBlue = 3;

inline rq::Band BandOf(int64_t height, int64_t count, int64_t index) {
  return rq::ProportionalBand(height, count, index);
}

// ---------------------------------------------------------------------------
// sobel: |gx| + |gy| per channel, capped at full scale.  Neighbours outside the
// working area are left out of the sums (they count as zero).
inline constexpr int kGx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
inline constexpr int kGy[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};

template <class T>
int sobel(ParamCore<T> c) {
  using Channel = typename T::Channel;
  const rq::Band band = BandOf(c.height, c.threadCount, c.threadIndex);
  const int64_t W = c.width, H = c.height;
  for (int64_t y = band.start; y < band.end; ++y) {
    const int64_t dy0 = y > 0 ? -1 : 0;
    const int64_t dy1 = y + 1 < H ? 1 : 0;
    Channel* out = c.dst + y * c.dstStride;
    // Integer depths, rows with both neighbours: the unclipped columns with the
    // kernels written out (integer sums do not depend on their order).
    int64_t interiorBegin = 0, interiorEnd = 0;
    if constexpr (!T::kIsFloat) {
      if (dy0 == -1 && dy1 == 1 && W >= 3) {
        interiorBegin = 1, interiorEnd = W - 1;
        const Channel* r0 = c.src + (y - 1) * c.srcStride;
        const Channel* r1 = c.src + y * c.srcStride;
        const Channel* r2 = c.src + (y + 1) * c.srcStride;
        for (int64_t i = 4 * interiorBegin + kRed; i < 4 * interiorEnd; ++i) {
          if ((i & 3) == 0) continue;  // alpha
          const int32_t gx = (int32_t(r0[i + 4]) - int32_t(r0[i - 4])) +
                             2 * (int32_t(r1[i + 4]) - int32_t(r1[i - 4])) +
                             (int32_t(r2[i + 4]) - int32_t(r2[i - 4]));
          const int32_t gy = (int32_t(r2[i - 4]) + 2 * int32_t(r2[i]) + int32_t(r2[i + 4])) -
                             (int32_t(r0[i - 4]) + 2 * int32_t(r0[i]) + int32_t(r0[i + 4]));
          out[i] = static_cast<Channel>(std::min<int32_t>(std::abs(gx) + std::abs(gy), T::kFull));
        }
      }
    }
    for (int64_t x = 0; x < W; ++x) {
      if (x == interiorBegin && interiorEnd > interiorBegin) x = interiorEnd;
      if (x >= W) break;
      const int64_t dx0 = x > 0 ? -1 : 0;
      const int64_t dx1 = x + 1 < W ? 1 : 0;
      for (int ch = kRed; ch <= kBlue; ++ch) {
        if constexpr (T::kIsFloat) {
          // Products in single precision, sums in double.
          double gx = 0.0, gy = 0.0;
          for (int64_t dy = dy0; dy <= dy1; ++dy) {
            const Channel* row = c.src + (y + dy) * c.srcStride;
            for (int64_t dx = dx0; dx <= dx1; ++dx) {
              const float v = row[(x + dx) * 4 + ch];
              gx += static_cast<float>(kGx[dy + 1][dx + 1]) * v;
              gy += static_cast<float>(kGy[dy + 1][dx + 1]) * v;
            }
          }
          const double mag = std::fabs(gx) + std::fabs(gy);
          out[x * 4 + ch] = static_cast<Channel>(mag > 1.0 ? 1.0 : mag);
        } else {
          int32_t gx = 0, gy = 0;
          for (int64_t dy = dy0; dy <= dy1; ++dy) {
            const Channel* row = c.src + (y + dy) * c.srcStride;
            for (int64_t dx = dx0; dx <= dx1; ++dx) {
              const int32_t v = row[(x + dx) * 4 + ch];
              gx += kGx[dy + 1][dx + 1] * v;
              gy += kGy[dy + 1][dx + 1] * v;
            }
          }
          const int32_t mag = std::abs(gx) + std::abs(gy);
          out[x * 4 + ch] = static_cast<Channel>(std::min<int32_t>(mag, T::kFull));
        }
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// maximize / minimize: the largest / smallest value of each channel over the
// window of reach m = `reach` around the pixel, clipped to the working area.
// The window is square, so it is taken as a column extreme over the window's rows
// followed by a row extreme over its columns: the same values, fewer comparisons.
template <class T, bool kMax>
int Extreme(const ParamCore<T>& c) {
  using Channel = typename T::Channel;
  const rq::Band band = BandOf(c.height, c.threadCount, c.threadIndex);
  if (band.empty()) return 0;
  const int64_t W = c.width, H = c.height, m = c.reach;
  // Start values: 0 for the maximum, full scale for the minimum.
  const Channel start = kMax ? Channel(0) : T::kFull;
  auto better = [](Channel v, Channel best) { return kMax ? v > best : v < best; };
  std::vector<Channel> column(static_cast<size_t>(W) * 3);
  for (int64_t y = band.start; y < band.end; ++y) {
    const int64_t y0 = std::max<int64_t>(0, y - m);
    const int64_t y1 = std::min<int64_t>(H - 1, y + m);
    std::fill(column.begin(), column.end(), start);
    for (int64_t yy = y0; yy <= y1; ++yy) {
      const Channel* row = c.src + yy * c.srcStride;
      for (int64_t x = 0; x < W; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const Channel v = row[x * 4 + kRed + ch];
          Channel& best = column[static_cast<size_t>(x * 3 + ch)];
          if (better(v, best)) best = v;
        }
    }
    Channel* out = c.dst + y * c.dstStride;
    for (int64_t x = 0; x < W; ++x) {
      const int64_t x0 = std::max<int64_t>(0, x - m);
      const int64_t x1 = std::min<int64_t>(W - 1, x + m);
      for (int ch = 0; ch < 3; ++ch) {
        Channel best = start;
        for (int64_t xx = x0; xx <= x1; ++xx) {
          const Channel v = column[static_cast<size_t>(xx * 3 + ch)];
          if (better(v, best)) best = v;
        }
        out[x * 4 + kRed + ch] = best;
      }
    }
  }
  return 0;
}

template <class T>
int maximize(ParamCore<T> c) {
  return Extreme<T, true>(c);
}
template <class T>
int minimize(ParamCore<T> c) {
  return Extreme<T, false>(c);
}

// ---------------------------------------------------------------------------
// xor128: Marsaglia's xorshift-128 with shifts 11, 8, 19 on 64-bit words.  One
// generator per depth lives as long as the loaded module and is never reseeded;
// the four bands of a smoothing pass draw from it, each draw under its lock.
struct Xor128State {
  uint64_t x = 123456789u, y = 362436069u, z = 521288629u, w = 88675123u;
  friend bool operator==(const Xor128State&, const Xor128State&) = default;
};

inline uint64_t Xor128Step(Xor128State& s) {
  const uint64_t t = s.x ^ (s.x << 11);
  s.x = s.y;
  s.y = s.z;
  s.z = s.w;
  s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
  return s.w;
}

// The lock is a spin lock: it is held for a handful of instructions, and the four
// bands of a pass draw up to once per pixel each, so a sleeping mutex spends far
// more time in the kernel than in the draws (it made the pass no faster on four
// threads than on one).
class SpinLock {
 public:
  void lock() {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      // A holder that lost its processor is waited for without burning ours.
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64)
          Pause();
        else
          std::this_thread::yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> locked_{false};
};

template <class T>
class DitherGenerator {
 public:
  static uint64_t xor128() {
    std::lock_guard<SpinLock> lock(lock_);
    return Xor128Step(state_);
  }
  // n consecutive draws under one acquisition of the lock: each draw is still
  // indivisible; only the interleaving of the bands' draws, which nothing
  // depends on, becomes coarser.
  static void xor128(uint64_t* out, size_t n) {
    std::lock_guard<SpinLock> lock(lock_);
    for (size_t i = 0; i < n; ++i) out[i] = Xor128Step(state_);
  }
  static Xor128State Peek() {
    std::lock_guard<SpinLock> lock(lock_);
    return state_;
  }

 private:
  static inline SpinLock lock_;
  static inline Xor128State state_;
};

// ---------------------------------------------------------------------------
// The disc of radius r: offsets with dx^2 + dy^2 < r^2.  HalfWidth(r, dy) is the
// largest |dx| of row dy, or -1 when the row holds no offset.
inline int64_t HalfWidth(int64_t r, int64_t dy) {
  int64_t hw = -1;
  while ((hw + 1) * (hw + 1) + dy * dy < r * r) ++hw;
  return hw;
}
// Offsets in an unclipped disc: 1, 9, 25, 45, 69 for r = 1..5, 305 for r = 10.
inline int64_t DiscSize(int64_t r) {
  int64_t n = 0;
  for (int64_t dy = -r; dy <= r; ++dy) {
    const int64_t hw = HalfWidth(r, dy);
    if (hw >= 0) n += 2 * hw + 1;
  }
  return n;
}

// reducer: every flat pixel (edge map within L in all three channels) becomes the
// dithered average of the similar pixels (within L of the centre in all three
// channels) of its disc; others keep the copy of the input.
template <class T>
int reducer(ParamCore<T> c) {
  using Channel = typename T::Channel;
  using Level = typename T::Level;
  using Sum = typename T::Sum;
  const rq::Band band = BandOf(c.height, c.threadCount, c.threadIndex);
  if (band.empty()) return 0;
  const int64_t W = c.width, H = c.height;
  const int64_t r = std::max<int64_t>(c.info->blurRadius, 0);
  const Level L = ThresholdLevel<T>(c.info->threshold);
  const int32_t S = DitherScale<T>(c.info->strength);
  std::vector<int64_t> half(static_cast<size_t>(2 * r + 1));
  for (int64_t dy = -r; dy <= r; ++dy) half[static_cast<size_t>(dy + r)] = HalfWidth(r, dy);

  // |a - b| <= L: in integers at the integer depths, in double in float.
  auto within = [L](Channel a, Channel b) {
    if constexpr (T::kIsFloat)
      return std::fabs(double(a) - double(b)) <= L;
    else
      return std::abs(int32_t(a) - int32_t(b)) <= L;
  };
  auto store = [](Sum v) -> Channel {
    if constexpr (T::kIsFloat)
      return static_cast<Channel>(std::clamp(v, 0.0, 1.0));
    else
      return static_cast<Channel>(std::clamp<Sum>(v, 0, T::kFull));
  };

  // One row at a time: first the disc sums of every flat pixel, then the row's
  // draws (one per pixel with G > 0, in pixel order) taken in one go, then the
  // dithered averages.
  struct Pending {
    int64_t x;
    int32_t F, G;
    Sum sr, sg, sb;
  };
  std::vector<Pending> pending;
  pending.reserve(static_cast<size_t>(W));
  std::vector<uint64_t> draws;
  draws.reserve(static_cast<size_t>(W));

  for (int64_t y = band.start; y < band.end; ++y) {
    pending.clear();
    const Channel* mrow = c.mask + y * c.maskStride;
    const Channel* srow = c.src + y * c.srcStride;
    Channel* drow = c.dst + y * c.dstStride;
    const int64_t dyLo = -std::min(y, r), dyHi = std::min(r, H - 1 - y);
    for (int64_t x = 0; x < W; ++x) {
      const Channel* m = mrow + x * 4;
      const Channel e = std::max({m[1], m[2], m[3]});
      if (!(e <= L)) continue;  // an edge: keeps the copy of the input
      const Channel* cp = srow + x * 4;
      const Channel cr = cp[1], cg = cp[2], cb = cp[3];
      int32_t l = 0, F = 0;
      Sum sr = 0, sg = 0, sb = 0;
      const int64_t dxLo = -std::min(x, r), dxHi = std::min(r, W - 1 - x);
      for (int64_t dy = dyLo; dy <= dyHi; ++dy) {
        const int64_t hw = half[static_cast<size_t>(dy + r)];
        const int64_t x0 = std::max(dxLo, -hw), x1 = std::min(dxHi, hw);
        const Channel* nrow = c.src + (y + dy) * c.srcStride;
        if (x1 >= x0) l += static_cast<int32_t>(x1 - x0 + 1);
        // Without branches: whether a neighbour is similar changes from pixel to
        // pixel in a gradient and would defeat branch prediction.  Adding zero
        // for a dissimilar neighbour leaves every sum exactly as it was.
        for (int64_t dx = x0; dx <= x1; ++dx) {
          const Channel* n = nrow + (x + dx) * 4;
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbitwise-instead-of-logical"  // branch-free on purpose
#endif
          const bool similar = within(n[1], cr) & within(n[2], cg) & within(n[3], cb);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
          F += similar;
          sr += similar ? Sum(n[1]) : Sum(0);
          sg += similar ? Sum(n[2]) : Sum(0);
          sb += similar ? Sum(n[3]) : Sum(0);
        }
      }
      Channel* out = drow + x * 4;
      if (l == 0) {
        out[1] = store(cr), out[2] = store(cg), out[3] = store(cb);
        continue;
      }
      pending.push_back(Pending{x, F, (F * S) / l, sr, sg, sb});
    }
    size_t wanted = 0;
    for (const Pending& p : pending) wanted += p.G > 0;
    draws.resize(wanted);
    if (wanted > 0) DitherGenerator<T>::xor128(draws.data(), wanted);
    size_t next = 0;
    for (Pending& p : pending) {
      // Dither: G = (F x S) / l; the same offset d on the three sums, before the
      // division.
      if (p.G > 0) {
        const uint64_t v = draws[next++];
        const int32_t d = static_cast<int32_t>(v % static_cast<uint64_t>(p.G)) - p.G / 2;
        if constexpr (T::kIsFloat) {
          const double df = d / 255.0;
          p.sr += df, p.sg += df, p.sb += df;
        } else {
          p.sr += d, p.sg += d, p.sb += d;
        }
      }
      Channel* out = drow + p.x * 4;
      out[1] = store(p.sr / p.F);
      out[2] = store(p.sg / p.F);
      out[3] = store(p.sb / p.F);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// T1 and T2 of a w x h area: packed arrays of four channels per pixel.  They are
// not cleared: every pass writes all the channels the next reads.  ok() is false
// when they cannot be had, sizes that overflow included.
template <class T>
struct Planes {
  using Channel = typename T::Channel;
  explicit Planes(rq::Area area) {
    size_t elements = 0, bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(area.w), static_cast<size_t>(area.h),
                               &elements) ||
        __builtin_mul_overflow(elements, size_t{4}, &elements) ||
        __builtin_mul_overflow(elements, sizeof(Channel), &bytes))
      return;
    t1.reset(new (std::nothrow) Channel[elements]);
    t2.reset(new (std::nothrow) Channel[elements]);
  }
  bool ok() const { return t1 != nullptr && t2 != nullptr; }
  std::unique_ptr<Channel[]> t1, t2;
};

}  // namespace banding_old
// clang-format on
