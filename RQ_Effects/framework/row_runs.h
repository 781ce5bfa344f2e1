// Runs of marked pixels per row, and the square dilation of such runs visited row
// by row: what the effects that grow a region by a square (PseudoShading's line
// emphasis, Diffusion's glow expansion) share.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host_api.h"
#include "parallel.h"
#include "pixels.h"

namespace rq {

// The runs of every row: runs[row[y]] .. runs[row[y + 1] - 1], left to right.
struct Run {
  A_long s, b;  // first and last column
};
struct RowRuns {
  std::vector<size_t> row;
  std::vector<Run> runs;
};

// Bands of rows found separately (each its runs and per-row ends), joined in row
// order.
struct RunPart {
  A_long y0 = 0, y1 = 0;
  std::vector<Run> runs;
  std::vector<size_t> row_end;
};
// The runs of one row of a part, found pixel by pixel: Step(x, marked) for
// x = 0, 1, ... in order, then EndRow(width), which closes a run reaching the
// row's end and records where the row's runs end.
class RowRunBuilder {
 public:
  explicit RowRunBuilder(RunPart& part) : part_(part) {}
  void Step(A_long x, bool marked) {
    if (marked == (start_ >= 0)) return;
    if (marked) {
      start_ = x;
    } else {
      part_.runs.push_back(Run{start_, x - 1});
      start_ = -1;
    }
  }
  void EndRow(A_long width) {
    if (start_ >= 0) part_.runs.push_back(Run{start_, width - 1});
    part_.row_end.push_back(part_.runs.size());
    start_ = -1;
  }

 private:
  RunPart& part_;
  A_long start_ = -1;
};

template <class Parts>
void JoinRunParts(Parts& parts, A_long height, RowRuns* out) {
  std::sort(parts.begin(), parts.end(),
            [](const RunPart& a, const RunPart& b) { return a.y0 < b.y0; });
  out->row.assign(static_cast<size_t>(height) + 1, 0);
  out->runs.clear();
  for (const RunPart& part : parts) {
    const size_t base = out->runs.size();
    for (A_long y = part.y0; y < part.y1; ++y)
      out->row[y + 1] = base + part.row_end[static_cast<size_t>(y - part.y0)];
    out->runs.insert(out->runs.end(), part.runs.begin(), part.runs.end());
  }
}

// The pixel passes of these effects run on several threads (the host's blur is
// threaded too; a single-threaded pixel pass would cost several blurs), in parts
// of at least 32 rows: small frames stay on the calling thread.
inline constexpr RowSplit kPassSplit{0, 32};

// The runs of every row, found part by part on several threads and joined in row
// order: find(part) fills part.runs and part.row_end for rows [part.y0, part.y1).
template <class Find>
void FindRowRuns(A_long height, Find&& find, RowRuns* out) {
  std::vector<RunPart> parts;
  std::mutex m;
  ParallelRows(
      height,
      [&](int64_t y0, int64_t y1) {
        RunPart part;
        part.y0 = static_cast<A_long>(y0);
        part.y1 = static_cast<A_long>(y1);
        find(part);
        std::lock_guard<std::mutex> lock(m);
        parts.push_back(std::move(part));
      },
      kPassSplit);
  JoinRunParts(parts, height, out);
}

// The square dilation by e of the runs (each run widened by e columns each side
// and by e rows up and down, clipped to the area), visited row by row.
// Advance(y) for y = first_row, first_row + 1, ... in order; then Marked(x) tells
// whether (x, y) lies in the marked region.  A negative e marks nothing.
class SquareMarks {
 public:
  // Rows more than e above first_row cannot reach it and are never looked at.
  SquareMarks(const RowRuns& runs, rq::Area area, int64_t e, A_long first_row = 0)
      : runs_(runs), area_(area), last_(static_cast<size_t>(area.w), INT32_MIN) {
    // Clipping makes any e beyond the frame's size act like the frame's size.
    const int64_t most = std::max(area.w, area.h);
    e_ = e < 0 ? -1 : static_cast<A_long>(std::min<int64_t>(e, most));
    next_ = std::max<A_long>(0, first_row - std::max<A_long>(e_, 0));
  }
  void Advance(A_long y) {
    if (e_ < 0) return;
    while (next_ < area_.h && next_ <= y + e_) Cover(next_++);
    floor_ = y - e_;
  }
  bool Marked(A_long x) const { return last_[x] >= floor_; }
  // Whether any run lies within e rows of row y (else nothing in the row is marked).
  bool RowCovered(A_long y) const {
    if (e_ < 0) return false;
    const A_long lo = std::max<A_long>(0, y - e_), hi = std::min<A_long>(y + e_, area_.h - 1);
    return runs_.row[hi + 1] > runs_.row[lo];
  }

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

  const RowRuns& runs_;
  rq::Area area_;
  A_long e_ = -1;
  A_long next_ = 0;
  int32_t floor_ = INT32_MAX;
  std::vector<int32_t> last_;
};

}  // namespace rq
