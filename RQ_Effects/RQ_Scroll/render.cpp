// Scroll's render: every pixel of the processing area is fetched from the source
// through the host's sub-pixel sampler of the depth, at a whole-pixel position.
//
// Positions are worked out in 64 bits.  The sampler takes them in 16.16 fixed
// point, which holds whole pixels only up to 32767; a position beyond that would
// wrap around (only its low 16 bits survive) and show some unrelated pixel.  So
// a position outside the source, or one the fixed-point form cannot hold, gives a
// transparent pixel without asking the sampler, which for zero edge behaviour
// would give the same pixel anyway wherever it can be asked.
//
// The rows are shared out over threads (rq::ParallelRows).  A sampler call per
// pixel costs more than copying the pixel: on one thread the calls alone take
// about fourteen times a plain copy of the frame.  The host's samplers only read
// the source (and are made to be called from many threads at once, as from the
// host's own iteration callbacks), each row is written by exactly one part, and
// what a row gets depends only on the source and the shifts, so the frame is the
// same however the rows are split.
#include <algorithm>
#include <cstring>

#include "parallel.h"
#include "scroll.h"

namespace scroll {

// Per-depth rules: which of the host's samplers fetches the pixels.
struct Traits8 : rq::Depth8 {
  static auto Sampler(AEGP_SuiteHandler& s) { return s.Sampling8Suite1()->subpixel_sample; }
};
struct Traits16 : rq::Depth16 {
  static auto Sampler(AEGP_SuiteHandler& s) { return s.Sampling16Suite1()->subpixel_sample16; }
};
struct Traits32 : rq::Depth32 {
  static auto Sampler(AEGP_SuiteHandler& s) {
    return s.SamplingFloatSuite1()->subpixel_sample_float;
  }
};

namespace {

// The largest whole pixel coordinate a PF_Fixed can hold.
constexpr int64_t kMaxFixedPixel = 32767;

// pixel in 0..kMaxFixedPixel.
constexpr PF_Fixed ToFixed(int64_t pixel) { return static_cast<PF_Fixed>(pixel * 65536); }

// a mod n in 0..n-1 (n > 0).  For loop mode this is what reducing the shift into
// -n..n and wrapping the position once give, without looping over the shift.
constexpr int64_t Wrap(int64_t a, int64_t n) {
  const int64_t r = a % n;
  return r < 0 ? r + n : r;
}

}  // namespace

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;

  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;
  const int64_t w = area.w;
  const int64_t h = area.h;

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  const auto sample = T::Sampler(suites);
  PF_SampPB pb;
  std::memset(&pb, 0, sizeof pb);  // zero edge behaviour
  pb.src = src;
  const PF_ProgPtr ref = in_data->effect_ref;
  const rq::WorldView<Pixel> out(*dst);
  const Pixel clear{};
  // Parts of at least 32 rows: small frames stay on the calling thread.
  constexpr rq::RowSplit kSplit{0, 32};

  if (info.loop) {
    // Destination column x shows source column (x + shiftX) mod w: the row splits
    // into the columns x0 .. w - 1 followed by 0 .. x0 - 1 of the source.
    const int64_t x0 = Wrap(info.shiftX, w);
    const int64_t split = w - x0;  // first destination column showing source column 0
    auto run = [&](Pixel* d, int64_t from, int64_t to, int64_t sx, PF_Fixed fy) {
      const int64_t reachable = std::clamp<int64_t>(kMaxFixedPixel + 1 - sx, 0, to - from);
      int64_t fx = int64_t{ToFixed(sx)};  // 64 bits: one step past 32767 must not overflow
      // Local copies: the call could write any memory, so captured values would
      // be loaded again after every pixel.
      const auto call = sample;
      const PF_ProgPtr r = ref;
      const PF_SampPB* block = &pb;
      const int64_t end = from + reachable;
      for (int64_t x = from; x < end; ++x, fx += 65536)
        call(r, static_cast<PF_Fixed>(fx), fy, block, &d[x]);
      std::fill(d + from + reachable, d + to, clear);
    };
    rq::ParallelRows(
        h,
        [&](int64_t y0, int64_t y1) {
          for (int64_t y = y0; y < y1; ++y) {
            Pixel* d = out.row(static_cast<A_long>(y));
            const int64_t sy = Wrap(y + info.shiftY, h);
            if (sy > kMaxFixedPixel) {
              std::fill(d, d + w, clear);
              continue;
            }
            const PF_Fixed fy = ToFixed(sy);
            run(d, 0, split, x0, fy);
            run(d, split, w, 0, fy);
          }
        },
        kSplit);
    return PF_Err_NONE;
  }

  // Without loop the source columns shiftX .. shiftX + w - 1 are read; those inside
  // the source (and within the fixed-point range) form one block of destination
  // columns, everything else is transparent.
  const int64_t readable_w = std::min<int64_t>(src->width, kMaxFixedPixel + 1);
  const int64_t readable_h = std::min<int64_t>(src->height, kMaxFixedPixel + 1);
  const int64_t first = std::clamp<int64_t>(-int64_t{info.shiftX}, 0, w);
  const int64_t last = std::clamp<int64_t>(readable_w - info.shiftX, first, w);  // one past
  rq::ParallelRows(
      h,
      [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
          Pixel* d = out.row(static_cast<A_long>(y));
          const int64_t sy = y + info.shiftY;
          if (sy < 0 || sy >= readable_h) {
            std::fill(d, d + w, clear);
            continue;
          }
          const PF_Fixed fy = ToFixed(sy);
          std::fill(d, d + first, clear);
          int64_t fx = int64_t{ToFixed(first + info.shiftX)};
          for (int64_t x = first; x < last; ++x, fx += 65536)
            sample(ref, static_cast<PF_Fixed>(fx), fy, &pb, &d[x]);
          std::fill(d + last, d + w, clear);
        }
      },
      kSplit);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace scroll
