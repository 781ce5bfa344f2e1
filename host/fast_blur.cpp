// The host's fast blur (what AEGP_FastBlur runs), at 8 bits, 16 bits and float.
//
// Kernel
// ------
// The blur is separable: a horizontal sweep, then a vertical sweep, each made of
// one-dimensional box passes.  r is the radius in pixels, limited to
// kFastBlurMaxRadius; a radius <= 0 or NaN returns at once and leaves the world
// bit-identical.
//
//   PF_Quality_HI:        three box passes per axis, each of pass radius
//                         p = r / sqrt(3).  Three boxes of half-width r/sqrt(3)
//                         have the variance r^2/3 of one box of half-width r, so
//                         HI has the spread of LO with a bell-shaped profile.
//   any other quality:    one box pass per axis, of pass radius p = r (LO).
//
// One box pass of radius p, with n = floor(p) and f = p - n (0 <= f < 1):
//
//   out[i] = w * S(i) + e * (in[i-n-1] + in[i+n+1]),
//   S(i)   = in[i-n] + ... + in[i+n],
//   w      = 1 / (2n + 1 + 2f),   e = f / (2n + 1 + 2f),
//
// a box of width 2p + 1 whose two end taps are weighted by the fraction f, so the
// blur grows continuously with the radius.  Positions outside the world read the
// border pixel (edges replicate).  S runs as a running sum (add the entering
// value, subtract the leaving one), so the cost per pixel does not depend on the
// radius.  Everything is computed in double.
//
// Reach (how far a value can travel along each axis): ceil(p) per pass, so
// ceil(r) for LO and 3 * ceil(r / sqrt(3)) for HI; FastBlurReach() returns it.
//
// Integer depths work in fixed point so that every running sum is an exact
// integer in double (no rounding ever accumulates along a row, and a pixel's
// result depends only on the pixels within the reach, never on where a sum
// started: a view blurs exactly like the same region of the whole world once the
// view holds the reach as margin):
//   - channel values enter scaled by K (K = 256 at 8 bits, 32768 at 16 bits);
//   - every pass except the very last rounds its result to the nearest integer
//     (floor(v + 0.5)) in those units; the horizontal sweep's result is kept in a
//     scratch frame (16-bit integers at 8 bits, 32-bit integers at 16 bits);
//   - the last vertical pass is rounded once into the channel range:
//     floor(v / K + 0.5), limited to 0..255 or 0..32768.
//   A constant image therefore stays exactly constant, and results are identical
//   run to run and for any thread count (threads only share out rows or columns).
// Float works in double on the channel values themselves; the horizontal result
// is kept as float.  Its window sums are built without subtraction, from
// block-wise prefix and suffix sums (van Herk / Gil-Werman; still a constant cost
// per pixel), so the sums carry no cancellation residue: zeros outside the reach
// stay exactly zero, a huge value does not swamp distant pixels, and a
// non-finite value spreads no further than the reach.  A window covering the
// whole row or column is summed directly with its border counts.
//
// Mode flags:
//   PF_MF_Alpha_PREMUL (0):   the four channels alpha, red, green, blue are
//                             blurred independently, each with the kernel above.
//   PF_MF_Alpha_STRAIGHT (1): alpha is blurred as above; red, green and blue are
//                             weighted by alpha: the blur runs on alpha * colour
//                             (integer depths: the exact product, in units of
//                             1 x 1) and on alpha (in units of K), and the colour
//                             becomes blurred(alpha * colour) / blurred(alpha),
//                             rounded to nearest and limited to the range.  A
//                             pixel whose blurred alpha sum is exactly zero (no
//                             pixel within the reach has any alpha) keeps its own
//                             red, green and blue.
//
// Only width x height pixels are read and written, addressed by rowbytes; row
// padding (and anything around a view) is never touched.
#include "fast_blur.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "host.h"

namespace rqhost {
namespace {

std::atomic<int> g_threads{0};

// One box pass: n = floor(p), w inner weight, e end weight.
struct Pass {
  long n;
  double w, e;
};

double LimitedRadius(double radius) {
  if (!(radius > 0.0)) return 0.0;  // also NaN
  return std::min(radius, kFastBlurMaxRadius);
}

bool IsHigh(PF_Quality q) { return q == PF_Quality_HI; }

double PassRadius(double r, PF_Quality q) { return IsHigh(q) ? r / std::sqrt(3.0) : r; }

Pass MakePass(double p) {
  const double n = std::floor(p);
  const double f = p - n;
  const double denom = 2.0 * n + 1.0 + 2.0 * f;
  return Pass{static_cast<long>(n), 1.0 / denom, f / denom};
}

// Lanes hold L interleaved sequences (rows x channels, or columns x channels);
// buf[i * L + l] is position i of sequence l.

// One running-sum box pass in place over N positions.  ring holds the last
// originals (min(n + 2, N) positions), so the pass needs no second buffer.
template <int L, bool kRound>
void BoxPass(double* buf, long N, const Pass& p, double* ring) {
  const long n = p.n;
  const long R = std::min(n + 2, N);
  double edge[L], sum[L], out[L];
  for (int l = 0; l < L; ++l) {
    edge[l] = buf[l];
    sum[l] = static_cast<double>(n + 1) * buf[l];
  }
  const long inner = std::min(n, N - 1);
  for (long k = 1; k <= inner; ++k)
    for (int l = 0; l < L; ++l) sum[l] += buf[k * L + l];
  if (n > N - 1) {
    const double extra = static_cast<double>(n - (N - 1));
    for (int l = 0; l < L; ++l) sum[l] += extra * buf[(N - 1) * L + l];
  }
  const double w = p.w, e = p.e;
  long slot_x = 0;     // ring slot of position x
  long slot_far = 0;   // ring slot of position x - n - 1 (once x > n)
  long slot_leave = 0; // ring slot of position x - n (once x >= n)
  for (long x = 0; x < N; ++x) {
    double* cur = buf + x * L;
    const double* ahead = buf + std::min(x + n + 1, N - 1) * L;
    const double* far = edge;
    if (x - n - 1 >= 0) {
      far = ring + slot_far * L;
      if (++slot_far == R) slot_far = 0;
    }
    for (int l = 0; l < L; ++l) {
      const double v = w * sum[l] + e * (far[l] + ahead[l]);
      out[l] = kRound ? static_cast<double>(static_cast<int32_t>(v + 0.5)) : v;
    }
    double* save = ring + slot_x * L;
    if (++slot_x == R) slot_x = 0;
    for (int l = 0; l < L; ++l) save[l] = cur[l];
    for (int l = 0; l < L; ++l) cur[l] = out[l];
    const double* leave = edge;
    if (x - n >= 0) {
      leave = ring + slot_leave * L;
      if (++slot_leave == R) slot_leave = 0;
    }
    for (int l = 0; l < L; ++l) sum[l] += ahead[l] - leave[l];
  }
}

// The same pass for float data, without subtraction: window sums are built from
// block-wise prefix and suffix sums (blocks of the window's length, so a window
// is one block suffix plus one block prefix).  Zeros sum to exactly zero, a huge
// value cannot swamp the sums of distant windows, and a non-finite value spreads
// no further than the windows that hold it.  The edge-replicated sequence is
// indexed from position -n - 1; a window that covers the whole sequence is
// summed directly with the border counts.
template <int L>
void FloatPass(double* buf, long N, const Pass& p, std::vector<double>& scratch) {
  const long n = p.n;
  const double w = p.w, e = p.e;
  const double* first = buf;
  const double* last = buf + (N - 1) * L;
  double far[L], ahead[L];
  if (n >= N - 1) {
    double total[L] = {};
    for (long i = 0; i < N; ++i)
      for (int l = 0; l < L; ++l) total[l] += buf[i * L + l];
    scratch.resize(static_cast<size_t>(N) * L);
    double* out = scratch.data();
    for (long x = 0; x < N; ++x) {
      const double cl = static_cast<double>(n - x), cr = static_cast<double>(n - (N - 1 - x));
      for (int l = 0; l < L; ++l) {
        double s = total[l];
        if (cl > 0) s += cl * first[l];
        if (cr > 0) s += cr * last[l];
        out[x * L + l] = e != 0.0 ? w * s + e * (first[l] + last[l]) : w * s;
      }
    }
    std::copy(out, out + N * L, buf);
    return;
  }
  const long K = 2 * n + 1, M = N + 2 * n + 2;
  scratch.resize(static_cast<size_t>(2 * M + N) * L);
  double* pre = scratch.data();
  double* suf = pre + M * L;
  double* out = suf + M * L;
  auto value = [&](long i) { return buf + std::clamp<long>(i - n - 1, 0, N - 1) * L; };
  for (long i = 0, k = 0; i < M; ++i) {
    const double* v = value(i);
    if (k == 0)
      for (int l = 0; l < L; ++l) pre[i * L + l] = v[l];
    else
      for (int l = 0; l < L; ++l) pre[i * L + l] = pre[(i - 1) * L + l] + v[l];
    if (++k == K) k = 0;
  }
  for (long i = M - 1; i >= 0; --i) {
    const double* v = value(i);
    if (i % K == K - 1 || i == M - 1)
      for (int l = 0; l < L; ++l) suf[i * L + l] = v[l];
    else
      for (int l = 0; l < L; ++l) suf[i * L + l] = suf[(i + 1) * L + l] + v[l];
  }
  for (long x = 0; x < N; ++x) {
    const long a = x + 1, b = x + K;  // the box, in sequence indices
    const double* pb = pre + b * L;
    const double* sa = suf + a * L;
    const bool whole = a % K == 0;
    std::copy(value(x), value(x) + L, far);
    std::copy(value(b + 1), value(b + 1) + L, ahead);
    for (int l = 0; l < L; ++l) {
      const double s = whole ? pb[l] : sa[l] + pb[l];
      out[x * L + l] = e != 0.0 ? w * s + e * (far[l] + ahead[l]) : w * s;
    }
  }
  std::copy(out, out + N * L, buf);
}

// The passes of one sweep over one strip; the last pass of the vertical sweep
// is left unrounded (it is rounded into the channel range on the way out).
template <int L, bool kInt>
void RunPasses(double* buf, long N, const std::vector<Pass>& passes, bool round_last,
               std::vector<double>& ring, std::vector<double>& copy) {
  for (size_t i = 0; i < passes.size(); ++i) {
    const bool round = kInt && (round_last || i + 1 < passes.size());
    if constexpr (!kInt) {
      FloatPass<L>(buf, N, passes[i], copy);
      continue;
    }
    const size_t need = static_cast<size_t>(std::min(passes[i].n + 2, N)) * L;
    if (ring.size() < need) ring.resize(need);
    if (round)
      BoxPass<L, true>(buf, N, passes[i], ring.data());
    else
      BoxPass<L, false>(buf, N, passes[i], ring.data());
  }
}

struct Depth8 {
  using Pixel = PF_Pixel;
  using Mid = uint16_t;
  static constexpr bool kInt = true;
  static constexpr double kScale = 256.0;
  static constexpr double kMax = 255.0;
};
struct Depth16 {
  using Pixel = PF_Pixel16;
  using Mid = uint32_t;
  static constexpr bool kInt = true;
  static constexpr double kScale = 32768.0;
  static constexpr double kMax = 32768.0;
};
struct DepthF {
  using Pixel = PF_PixelFloat;
  using Mid = float;
  static constexpr bool kInt = false;
  static constexpr double kScale = 1.0;
  static constexpr double kMax = 0.0;  // unused
};

// A pixel into four lanes (alpha, red, green, blue).
template <class D>
inline void Load(const typename D::Pixel& px, bool straight, double* lane) {
  const double a = px.alpha;
  lane[0] = a * D::kScale;
  if (straight) {
    lane[1] = a * px.red;
    lane[2] = a * px.green;
    lane[3] = a * px.blue;
  } else {
    lane[1] = px.red * D::kScale;
    lane[2] = px.green * D::kScale;
    lane[3] = px.blue * D::kScale;
  }
}

template <class D>
inline auto ToChannel(double v) {
  if constexpr (D::kInt) {
    // v >= 0: every weight and every value is non-negative.
    const double c = std::min(v + 0.5, D::kMax);
    return static_cast<decltype(D::Pixel::alpha)>(static_cast<int32_t>(c));
  } else {
    return static_cast<float>(v);
  }
}

// Four blurred lanes back into a pixel; px holds the original pixel.
template <class D>
inline void Store(const double* lane, bool straight, typename D::Pixel& px) {
  if constexpr (D::kInt) {
    px.alpha = ToChannel<D>(lane[0] * (1.0 / D::kScale));
  } else {
    px.alpha = static_cast<float>(lane[0]);
  }
  if (!straight) {
    px.red = ToChannel<D>(lane[1] * (1.0 / D::kScale));
    px.green = ToChannel<D>(lane[2] * (1.0 / D::kScale));
    px.blue = ToChannel<D>(lane[3] * (1.0 / D::kScale));
    return;
  }
  const double ta = lane[0];
  if (ta == 0.0) return;  // nothing within reach has alpha: colour kept
  // lane * K is exact (K is a power of two); one correctly rounded division.
  px.red = ToChannel<D>(lane[1] * D::kScale / ta);
  px.green = ToChannel<D>(lane[2] * D::kScale / ta);
  px.blue = ToChannel<D>(lane[3] * D::kScale / ta);
}

// Runs job(block, scratch) for block = 0..count-1 on up to `threads` threads.
// Which thread runs a block never changes its result.
template <class Scratch, class Job>
bool ParallelBlocks(long count, int threads, Job job) {
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    try {
      Scratch s;
      for (long b; (b = next.fetch_add(1)) < count && !failed.load();) job(b, s);
    } catch (...) {
      failed = true;
    }
  };
  const int t = static_cast<int>(std::min<long>(std::max(threads, 1), count));
  if (t <= 1) {
    worker();
    return !failed;
  }
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<size_t>(t - 1));
    for (int i = 0; i < t - 1; ++i) pool.emplace_back(worker);
  } catch (...) {
    failed = true;  // fewer threads; the ones started still drain the queue
  }
  worker();
  for (auto& th : pool) th.join();
  return !failed;
}

struct Scratch {
  std::vector<double> buf, ring, copy;
};

constexpr int kRowsPerBlock = 4;  // horizontal sweep: 4 rows x 4 channels
constexpr int kColsPerBlock = 8;  // vertical sweep: 8 columns x 4 channels

template <class D>
PF_Err Blur(PF_EffectWorld& world, const std::vector<Pass>& passes, bool straight) {
  using Pixel = typename D::Pixel;
  using Mid = typename D::Mid;
  const long W = world.width, H = world.height;
  const int threads = FastBlurThreads();
  auto row = [&](long y) {
    return reinterpret_cast<Pixel*>(static_cast<char*>(world.data) +
                                    static_cast<std::ptrdiff_t>(y) * world.rowbytes);
  };
  std::unique_ptr<Mid[]> mid(new (std::nothrow) Mid[static_cast<size_t>(W) * H * 4]);
  if (!mid) return PF_Err_OUT_OF_MEMORY;

  // Horizontal sweep: blocks of rows, world -> mid.
  constexpr int LH = kRowsPerBlock * 4;
  const long hblocks = (H + kRowsPerBlock - 1) / kRowsPerBlock;
  bool ok = ParallelBlocks<Scratch>(hblocks, threads, [&](long b, Scratch& s) {
    s.buf.resize(static_cast<size_t>(W) * LH);
    double* buf = s.buf.data();
    const long y0 = b * kRowsPerBlock;
    for (int r = 0; r < kRowsPerBlock; ++r) {
      const Pixel* src = row(std::min(y0 + r, H - 1));
      for (long x = 0; x < W; ++x) Load<D>(src[x], straight, buf + x * LH + r * 4);
    }
    RunPasses<LH, D::kInt>(buf, W, passes, true, s.ring, s.copy);
    for (int r = 0; r < kRowsPerBlock && y0 + r < H; ++r) {
      Mid* dst = mid.get() + static_cast<size_t>(y0 + r) * W * 4;
      for (long x = 0; x < W; ++x)
        for (int c = 0; c < 4; ++c) {
          const double v = buf[x * LH + r * 4 + c];
          if constexpr (D::kInt)
            dst[x * 4 + c] = static_cast<Mid>(static_cast<int32_t>(v));
          else
            dst[x * 4 + c] = static_cast<Mid>(v);
        }
    }
  });
  if (!ok) return PF_Err_OUT_OF_MEMORY;

  // Vertical sweep: blocks of columns, mid -> world.
  constexpr int LV = kColsPerBlock * 4;
  const long vblocks = (W + kColsPerBlock - 1) / kColsPerBlock;
  ok = ParallelBlocks<Scratch>(vblocks, threads, [&](long b, Scratch& s) {
    s.buf.resize(static_cast<size_t>(H) * LV);
    double* buf = s.buf.data();
    const long x0 = b * kColsPerBlock;
    long cols[kColsPerBlock];
    for (int c = 0; c < kColsPerBlock; ++c) cols[c] = std::min(x0 + c, W - 1);
    for (long y = 0; y < H; ++y) {
      const Mid* src = mid.get() + static_cast<size_t>(y) * W * 4;
      double* dst = buf + y * LV;
      for (int c = 0; c < kColsPerBlock; ++c)
        for (int ch = 0; ch < 4; ++ch) dst[c * 4 + ch] = static_cast<double>(src[cols[c] * 4 + ch]);
    }
    RunPasses<LV, D::kInt>(buf, H, passes, false, s.ring, s.copy);
    const int ncols = static_cast<int>(std::min<long>(kColsPerBlock, W - x0));
    for (long y = 0; y < H; ++y) {
      Pixel* out = row(y) + x0;
      const double* lane = buf + y * LV;
      for (int c = 0; c < ncols; ++c) Store<D>(lane + c * 4, straight, out[c]);
    }
  });
  return ok ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
}

}  // namespace

double FastBlurReach(double radius, PF_Quality quality) {
  const double r = LimitedRadius(radius);
  if (r == 0.0) return 0.0;
  const double p = PassRadius(r, quality);
  return IsHigh(quality) ? 3.0 * std::ceil(p) : std::ceil(p);
}

void SetFastBlurThreads(int n) { g_threads.store(n > 0 ? n : 0); }

int FastBlurThreads() {
  if (const int n = g_threads.load(); n > 0) return n;
  if (const char* env = std::getenv("RQHOST_THREADS"); env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<int>(std::min(v, 1024L));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

PF_Err FastBlur(PF_EffectWorld& world, Depth depth, double radius, PF_ModeFlags mode,
                PF_Quality quality) {
  const double r = LimitedRadius(radius);
  if (r == 0.0 || world.width <= 0 || world.height <= 0) return PF_Err_NONE;
  if (world.data == nullptr ||
      static_cast<size_t>(world.rowbytes) < static_cast<size_t>(world.width) * PixelSize(depth) ||
      world.rowbytes <= 0)
    return PF_Err_BAD_CALLBACK_PARAM;
  const Pass pass = MakePass(PassRadius(r, quality));
  const std::vector<Pass> passes(IsHigh(quality) ? 3 : 1, pass);
  const bool straight = (mode & PF_MF_Alpha_STRAIGHT) != 0;
  try {
    switch (depth) {
      case Depth::k8: return Blur<Depth8>(world, passes, straight);
      case Depth::k16: return Blur<Depth16>(world, passes, straight);
      case Depth::k32: return Blur<DepthF>(world, passes, straight);
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

}  // namespace rqhost
