// The host's fast blur (what AEGP_FastBlur runs), at 8 bits, 16 bits and float.
//
// Kernel
// ------
// The blur is separable: a horizontal sweep, then a vertical sweep, each made of
// one-dimensional box passes.  r is the radius in pixels, limited to
// kFastBlurMaxRadius (16000); a radius <= 0 or NaN returns at once and leaves the
// world bit-identical.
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
//   w      = 1 / (2n + 1 + 2f),   e = f / (2n + 1 + 2f)   (computed in double),
//
// a box of width 2p + 1 whose two end taps are weighted by the fraction f, so the
// blur grows continuously with the radius.  Positions outside the world read the
// border pixel (edges replicate).  The cost per pixel does not depend on the
// radius.
//
// Reach (how far a value can travel along each axis): ceil(p) per pass, so
// ceil(r) for LO and 3 * ceil(r / sqrt(3)) for HI; FastBlurReach() returns it.
//
// Integer depths work in fixed point with exact integer sums.  A channel value
// v enters as the lane v * K; after the last vertical pass a channel becomes
// floor((lane + K/2) / K), limited to 0..255 or 0..32768.  Every pass stores
// its lanes rounded to nearest, floor(t + 0.5) (t is never negative).
//   8 bits (both modes) and 16 bits PREMUL: K = 256 at 8 bits, K = 2 at 16 bits,
//     so a lane never exceeds 65536.  S(i) is a running sum in 32-bit integers
//     (add the entering lane, subtract the leaving one; exact, since
//     (2n + 3) * 65536 < 2^31 for n <= 16000), and t = float(S) * float(w) +
//     float(E) * float(e) in single precision, E the exact sum of the two end
//     taps.
//   16 bits STRAIGHT: K = 32768 for alpha and the exact product a * c for the
//     colour lanes (both up to 2^30, 32-bit integers); the window sums are
//     running sums held in double, exact (every integer below 2^53 is), and
//     t = w * S + e * E in double.
//   The scratch frame between the sweeps holds the lanes (16-bit integers at 8
//   bits, 32-bit integers at 16 bits).  At 8 bits, up to a middle radius, there
//   is no frame: the world is cut into stripes of columns, and within a stripe
//   the vertical passes follow the horizontal ones a few rows behind, through
//   rings of rows that stay in the caches (FusedStripe).  A pass result is a fixed function of
//   exact integers, so a pixel's result depends only on the pixels within the
//   reach, never on where a sum started: a view (the same rowbytes, data inside
//   a bigger world) blurs exactly like the same region of the whole world once
//   the view holds the reach as margin.  A constant image stays exactly constant
//   (the float error is far below half a lane unit), and results are identical
//   run to run, for any thread count (threads only share out rows or columns)
//   and on every vector path: baseline, AVX2 or AVX-512 (no fused multiply-add
//   anywhere).
// Float works in single precision on the channel values themselves (weights
// float(w), float(e)); the scratch frame is float.  Its window sums are built
// without subtraction, from block-wise prefix and suffix sums (van Herk /
// Gil-Werman; still a constant cost per pixel), so they carry no cancellation
// residue: zeros outside the reach stay exactly zero, a huge value does not
// swamp distant pixels, and a non-finite value spreads no further than the
// reach.  A window covering the whole row or column is summed directly with its
// border counts.
//
// Mode flags (any value with the PF_MF_Alpha_STRAIGHT bit is STRAIGHT):
//   PF_MF_Alpha_PREMUL (0):   the four channels alpha, red, green, blue are
//                             blurred independently, each with the kernel above.
//   PF_MF_Alpha_STRAIGHT (1): alpha is blurred as above (the same result as under
//                             PREMUL, except that 16-bit alpha may round one unit
//                             apart, its lanes being wider); red, green and blue
//                             are weighted by alpha: the blur runs on the lanes
//                             alpha * colour (the exact product at 8 and 16 bits,
//                             a * c in float for float) and the colour becomes
//                             blurred(alpha * colour) / blurred(alpha), rounded
//                             to nearest (halves up) and limited to the range.
//                             A pixel whose blurred alpha lane is exactly zero (no
//                             pixel within the reach has any alpha) keeps its own
//                             red, green and blue.
//
// Sparse worlds: work whose result is known is not done.  A row whose lanes are
// all zero bits (integers 0, floats +0) gives zero from the horizontal passes,
// and at integer depths a vertical pass gives 0 where its whole reach is zero,
// and the result of the row before where the rows entering and leaving around
// it are zero (SkipRows).  Same bits as running the passes.
//
// Only width x height pixels are read and written, addressed by rowbytes; row
// padding (and anything around a view) is never touched.  The scratch frame is
// kept for the next blur (see MidBuffer).
#include "fast_blur.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <new>
#include <type_traits>
#include <vector>

#include "host.h"
#include "parallel.h"
#include "simd.h"

namespace rqhost {
namespace {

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

// ---- Depth rules ------------------------------------------------------------

struct Depth8 {
  using Pixel = PF_Pixel;
  using Lane = int32_t;
  using Mid = uint16_t;
  static constexpr bool kFloat = false;
  static constexpr int64_t kK = 256;
  static constexpr int64_t kMax = 255;
  static constexpr int64_t kStraightMul = 256;  // colour = Tc * 256 / Ta
  static Lane Premul(int32_t a, int32_t c) { return a * c; }
};
struct Depth16 {  // PF_MF_Alpha_PREMUL
  using Pixel = PF_Pixel16;
  using Lane = int32_t;
  using Mid = int32_t;
  static constexpr bool kFloat = false;
  static constexpr int64_t kK = 2;
  static constexpr int64_t kMax = 32768;
  static Lane Premul(int32_t, int32_t) { return 0; }
};
struct Depth16Straight {  // PF_MF_Alpha_STRAIGHT: exact products need wider sums (WidePass)
  using Pixel = PF_Pixel16;
  using Lane = int32_t;  // at most 2^30
  using Mid = int32_t;
  static constexpr bool kFloat = false;
  static constexpr int64_t kK = 32768;
  static constexpr int64_t kMax = 32768;
  static constexpr int64_t kStraightMul = 32768;  // colour = Tc * 2^15 / Ta
  static Lane Premul(int32_t a, int32_t c) { return a * c; }
};
struct DepthF {
  using Pixel = PF_PixelFloat;
  using Lane = float;
  using Mid = float;
  static constexpr bool kFloat = true;
};

// A vertical pass's flag for a row (Frame::skip): the result is 0, or the
// result of the row before.
constexpr uint8_t kSkipZero = 1, kSkipSame = 2;

struct Scratch {
  std::vector<int32_t> a, b;
  std::vector<float> f32, tmp32;
  std::vector<char> pixels;
  std::vector<uint16_t> ring;  // the fused form's rings and running sums
  std::vector<int32_t> sums;
};

constexpr int kRowsPerBlock = 4;    // horizontal sweep: 4 rows x 4 channels
constexpr int kColsPerBlock = 8;    // vertical sweep: 8 columns x 4 channels
constexpr int kStripsPerGroup = 8;  // vertical strips one job runs

// What both sweeps of one blur share.
template <class D>
struct Frame {
  using Pixel = typename D::Pixel;
  PF_EffectWorld* world;
  const std::vector<Pass>* passes;
  typename D::Mid* mid;  // by vertical strips, each strip row after row
  // Integer depths: zero_rows[y] set where row y's horizontal results are all
  // zero (the horizontal sweep found its lanes all zero); skip (null when
  // nothing is known zero) holds, for each vertical pass i, H flags: the
  // pass's input is zero over the whole reach of row y, so its result there is
  // zero.
  uint8_t* zero_rows = nullptr;
  const uint8_t* skip = nullptr;
  long W, H, vblocks;
  size_t strip;  // H x LV lanes
  Pixel* row(long y) const {
    return reinterpret_cast<Pixel*>(static_cast<char*>(world->data) +
                                    static_cast<std::ptrdiff_t>(y) * world->rowbytes);
  }
};

constexpr int LH = kRowsPerBlock * 4;
constexpr int LV = kColsPerBlock * 4;

// The fused form (8 bits): the world in stripes of columns, one job each.
constexpr int kTickRows = 8;        // rows the horizontal passes run ahead at a time
[[maybe_unused]] constexpr long kPrefetchRows = 16;  // rows ahead a stripe asks for (x86)
template <class D>
struct Stripes {
  using Pixel = typename D::Pixel;
  PF_EffectWorld* world;
  const std::vector<Pass>* passes;
  long W, H, count;
  long margin;   // the columns a stripe's horizontal passes read beyond it
  Pixel* edges;  // per boundary: every row's 2 * margin original pixels around it
  long x0(long c) const { return c * W / count; }
  Pixel* row(long y) const {
    return reinterpret_cast<Pixel*>(static_cast<char*>(world->data) +
                                    static_cast<std::ptrdiff_t>(y) * world->rowbytes);
  }
  // The original pixels of row y from margin columns before the start of stripe b + 1.
  Pixel* edge(long b, long y) const {
    return edges + (static_cast<size_t>(b) * H + y) * 2 * margin;
  }
};

// With a third instance on 512-bit registers: sixteen 32-bit lanes (or eight
// doubles) a vector halves the instructions of every pass.
#define RQ_SIMD_FILE "fast_blur_lanes.inc"
#define RQ_SIMD_WITH_AVX512
#include "simd_paths.inc"

// Runs job(block, scratch) for block = 0..count-1 on up to `threads` threads
// (this one included), each taking the next block as it finishes one.  Which
// thread runs a block never changes its result.
template <class Job>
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
  rq::RunParts(
      t - 1, [&](int) { worker(); }, worker);
  return !failed;
}

// The scratch frame: huge pages where the system offers them, since both sweeps
// cross it with a large stride.  The last one is kept for the next blur (a
// frame's worth of fresh pages costs more than the blur's arithmetic); a blur
// running while it is taken gets a new one.
class MidBuffer {
 public:
  explicit MidBuffer(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      if (cache_ != nullptr && cache_size_ >= bytes) {
        p_ = cache_;
        size_ = cache_size_;
        cache_ = nullptr;
        cache_size_ = 0;
        return;
      }
    }
    constexpr size_t kHuge = size_t{2} << 20;
    size_ = (bytes + kHuge - 1) / kHuge * kHuge;
    p_ = std::aligned_alloc(kHuge, size_);
#ifdef MADV_HUGEPAGE
    if (p_ != nullptr) madvise(p_, size_, MADV_HUGEPAGE);
#endif
  }
  ~MidBuffer() {
    if (p_ == nullptr) return;
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (size_ > cache_size_) {
      std::swap(p_, cache_);
      std::swap(size_, cache_size_);
    }
    std::free(p_);
  }
  MidBuffer(const MidBuffer&) = delete;
  MidBuffer& operator=(const MidBuffer&) = delete;
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
  size_t size_ = 0;
  static inline std::mutex cache_mutex_;
  static inline void* cache_ = nullptr;
  static inline size_t cache_size_ = 0;
};

// The fused form, where it pays: stripes of some 500 columns (as many as the
// threads, or a multiple), each at least four margins wide.  Returns false,
// having done nothing, where it does not apply; throws std::bad_alloc.
constexpr long kFusedMaxMargin = 192;
constexpr long kFusedStripeColumns = 1024;
template <class D, bool kStraight>
bool Fused(PF_EffectWorld& world, const std::vector<Pass>& passes, FastBlurPath path, int threads) {
  Stripes<D> f;
  f.world = &world;
  f.passes = &passes;
  f.W = world.width;
  f.H = world.height;
  f.margin = static_cast<long>(passes.size()) * (passes[0].n + 1);
  if (f.margin > kFusedMaxMargin) return false;
  const long t = std::max(threads, 1);
  long count = t * ((f.W + t * kFusedStripeColumns - 1) / (t * kFusedStripeColumns));
  while (count > 1 && f.W / count < 4 * f.margin) --count;
  if (count < t) return false;
  f.count = count;
  // Copies of the pixels around each boundary, taken before any job writes: a
  // stripe's neighbours write their columns while it still reads them.
  std::unique_ptr<MidBuffer> edges;
  f.edges = nullptr;
  if (count > 1) {
    edges = std::make_unique<MidBuffer>(static_cast<size_t>(count - 1) * f.H * 2 * f.margin *
                                        sizeof(typename D::Pixel));
    if (edges->get() == nullptr) throw std::bad_alloc();
    f.edges = static_cast<typename D::Pixel*>(edges->get());
    const long rows_per_job = 64;
    const long jobs = (f.H + rows_per_job - 1) / rows_per_job;
    if (!ParallelBlocks(jobs, threads, [&](long j, Scratch&) {
          for (long y = j * rows_per_job; y < std::min(f.H, (j + 1) * rows_per_job); ++y)
            for (long b = 0; b + 1 < count; ++b)
              std::memcpy(f.edge(b, y), f.row(y) + f.x0(b + 1) - f.margin,
                          static_cast<size_t>(2 * f.margin) * sizeof(typename D::Pixel));
        }))
      throw std::bad_alloc();
  }
  if (!ParallelBlocks(count, threads, [&](long c, Scratch& s) {
        RQ_SIMD_WIDE_CALL(path, FusedStripe<D, kStraight>(f, c, s));
      }))
    throw std::bad_alloc();
  return true;
}

// Where the vertical passes' results are known without running them: a pass
// over exact integer lanes gives exactly 0 at a row whose window and end taps
// (rows y - n - 1 .. y + n + 1, the border rows standing in beyond the ends)
// are all 0 (kSkipZero), and that row is then zero for the next pass.  Where
// rows y - n - 2 .. y - n and y + n .. y + n + 1 are 0, row y has the window
// sum and the end taps of row y - 1 (both exact integers), so the same result,
// and the running sum does not change (kSkipSame).  Sparse worlds (a few
// sprites on a transparent sheet) are mostly such rows.  Fills `skip` with each
// pass's flags (see Frame) and returns whether any row is skipped.
bool SkipRows(const std::vector<uint8_t>& zero_rows, const std::vector<Pass>& passes,
              std::vector<uint8_t>& skip) {
  const long H = static_cast<long>(zero_rows.size());
  if (std::find(zero_rows.begin(), zero_rows.end(), 1) == zero_rows.end()) return false;
  skip.assign(static_cast<size_t>(H) * passes.size(), 0);
  std::vector<long> nonzero(static_cast<size_t>(H) + 1);  // non-zero input rows before y
  std::vector<uint8_t> level;                             // the next pass's zero rows
  const uint8_t* in = zero_rows.data();
  bool any = false;
  for (size_t i = 0; i < passes.size(); ++i) {
    nonzero[0] = 0;
    for (long y = 0; y < H; ++y) nonzero[y + 1] = nonzero[y] + (in[y] ? 0 : 1);
    const long n = passes[i].n;
    uint8_t* out = skip.data() + i * H;
    auto zero = [&](long from, long to) {  // rows from .. to (clamped) all zero
      from = std::clamp(from, 0L, H - 1);
      to = std::clamp(to, 0L, H - 1);
      return nonzero[to + 1] == nonzero[from];
    };
    for (long y = 0; y < H; ++y) {
      out[y] = zero(y - n - 1, y + n + 1)                                 ? kSkipZero
               : y > 0 && zero(y - n - 2, y - n) && zero(y + n, y + n + 1) ? kSkipSame
                                                                           : 0;
      any |= out[y] != 0;
    }
    level.assign(out, out + H);
    for (uint8_t& z : level) z = z == kSkipZero ? 1 : 0;
    in = level.data();
  }
  return any;
}

template <class D, bool kStraight>
PF_Err Blur(PF_EffectWorld& world, const std::vector<Pass>& passes, FastBlurPath path) {
  Frame<D> f;
  f.world = &world;
  f.passes = &passes;
  f.W = world.width;
  f.H = world.height;
  f.vblocks = (f.W + kColsPerBlock - 1) / kColsPerBlock;
  f.strip = static_cast<size_t>(f.H) * LV;
  // Starting a thread costs more than blurring a small world, so each thread gets
  // at least a quarter-megapixel of work, unless a thread count was set outright.
  constexpr long kPixelsPerThread = 1L << 18;
  const int threads = FixedHostThreads() > 0
                          ? FixedHostThreads()
                          : static_cast<int>(std::min<long>(
                                HostThreads(), std::max(1L, f.W * f.H / kPixelsPerThread)));
  if constexpr (std::is_same_v<D, Depth8>) {
    if (Fused<D, kStraight>(world, passes, path, threads)) return PF_Err_NONE;
  }
  // The scratch frame between the sweeps is laid out by vertical strips of
  // kColsPerBlock columns (the last strip repeats the last column), each strip
  // row after row, so the vertical sweep reads it sequentially.
  MidBuffer mid(f.strip * static_cast<size_t>(f.vblocks) * sizeof(typename D::Mid));
  if (mid.get() == nullptr) return PF_Err_OUT_OF_MEMORY;
  f.mid = static_cast<typename D::Mid*>(mid.get());
  std::vector<uint8_t> zero_rows, skip;
  if constexpr (!D::kFloat) {
    zero_rows.assign(static_cast<size_t>(f.H), 0);
    f.zero_rows = zero_rows.data();
  }
  const long hblocks = (f.H + kRowsPerBlock - 1) / kRowsPerBlock;
  if (!ParallelBlocks(hblocks, threads, [&](long b, Scratch& s) {
        RQ_SIMD_WIDE_CALL(path, HorizontalBlock<D, kStraight>(f, b, s));
      }))
    return PF_Err_OUT_OF_MEMORY;
  if constexpr (!D::kFloat) {
    if (SkipRows(zero_rows, passes, skip)) f.skip = skip.data();
  }
  const long groups = (f.vblocks + kStripsPerGroup - 1) / kStripsPerGroup;
  if (!ParallelBlocks(groups, threads, [&](long g, Scratch& s) {
        RQ_SIMD_WIDE_CALL(path, VerticalGroup<D, kStraight>(f, g, s));
      }))
    return PF_Err_OUT_OF_MEMORY;
  return PF_Err_NONE;
}

}  // namespace

double FastBlurReach(double radius, PF_Quality quality) {
  const double r = LimitedRadius(radius);
  if (r == 0.0) return 0.0;
  const double p = PassRadius(r, quality);
  return IsHigh(quality) ? 3.0 * std::ceil(p) : std::ceil(p);
}

PF_Err FastBlur(PF_EffectWorld& world, Depth depth, double radius, PF_ModeFlags mode,
                PF_Quality quality) {
  return FastBlurOnPath(world, depth, radius, mode, quality, FastBlurBestPath());
}

PF_Err FastBlurOnPath(PF_EffectWorld& world, Depth depth, double radius, PF_ModeFlags mode,
                      PF_Quality quality, FastBlurPath path) {
  if (!FastBlurPathUsable(path)) path = FastBlurPath::kBaseline;
  const double r = LimitedRadius(radius);
  if (r == 0.0 || world.width <= 0 || world.height <= 0) return PF_Err_NONE;
  if (world.data == nullptr || world.rowbytes <= 0 ||
      static_cast<size_t>(world.rowbytes) < static_cast<size_t>(world.width) * PixelSize(depth))
    return PF_Err_BAD_CALLBACK_PARAM;
  const Pass pass = MakePass(PassRadius(r, quality));
  const std::vector<Pass> passes(IsHigh(quality) ? 3 : 1, pass);
  const bool straight = (mode & PF_MF_Alpha_STRAIGHT) != 0;
  try {
    switch (depth) {
      case Depth::k8:
        return straight ? Blur<Depth8, true>(world, passes, path)
                        : Blur<Depth8, false>(world, passes, path);
      case Depth::k16:
        return straight ? Blur<Depth16Straight, true>(world, passes, path)
                        : Blur<Depth16, false>(world, passes, path);
      case Depth::k32:
        return straight ? Blur<DepthF, true>(world, passes, path)
                        : Blur<DepthF, false>(world, passes, path);
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

}  // namespace rqhost
