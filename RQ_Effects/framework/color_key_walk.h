// The colour-key walk that ColorChange and Keying share: after the copy of the
// input, every pixel of the processing area is tested against a list of entries
// (each a colour and a threshold) in order, and a pixel within an entry's
// threshold gets what a match does: the bits of the destination pixel under the
// effect's mask take the entry's value (ColorChange: red, green and blue become
// the entry's replacement colour; Keying: alpha becomes 0).  Matching always
// reads the source, so a changed pixel is never looked at again.
//
// The walk itself is lane-generic code (color_key_walk.inc, compiled per vector
// path with the effect's vector tests); this header holds what lies outside the
// paths: the entry list, the rule both effects share at 8 bits, and the copy
// made just ahead of the walk or, where the copy's rectangle is the walk's area,
// folded into it (each output pixel written once, from the source).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host_api.h"
#include "pixels.h"

namespace rq {

inline constexpr int kMaxKeyEntries = 16;

// The enabled entries of a render, in order: each its scalar key (T::Key: the
// colour and the threshold of the depth's rule) and the value a match puts under
// `mask`.  With kFirstMatch (see color_key_walk.inc) the first matching entry's
// value is put; otherwise every entry puts the same, and any match will do.
template <class T>
struct KeyEntries {
  using Pixel = typename T::Pixel;
  typename T::Key keys[kMaxKeyEntries];
  Pixel put[kMaxKeyEntries];  // only the bits under `mask` are set
  Pixel mask{};               // the bits a match replaces
  int n = 0;

  void Add(const typename T::Key& key, Pixel value) {
    keys[n] = key;
    put[n] = Masked(value);
    ++n;
  }
  Pixel Masked(const Pixel& p) const {
    unsigned char a[sizeof(Pixel)], m[sizeof(Pixel)];
    std::memcpy(a, &p, sizeof a);
    std::memcpy(m, &mask, sizeof m);
    for (size_t i = 0; i < sizeof a; ++i) a[i] &= m[i];
    Pixel out;
    std::memcpy(&out, a, sizeof out);
    return out;
  }
};

// A threshold computed in double, truncated toward zero to the integer type I the
// effect compares in.  Distances are never negative, so any threshold below -1
// behaves like -1 and one beyond I's range like its maximum; clamping first keeps
// the conversion defined (a tolerance that is not a number matches nothing).
template <class I>
I TruncThreshold(double t) {
  if (!(t > -1.0)) return -1;
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

// A mask of the given channels of a pixel (all bits of each).
template <class Pixel>
Pixel ChannelMask(bool alpha, bool rgb) {
  Pixel m;
  std::memset(static_cast<void*>(&m), 0, sizeof m);
  std::memset(static_cast<void*>(&m.alpha), alpha ? 0xFF : 0, sizeof m.alpha);
  std::memset(static_cast<void*>(&m.red), rgb ? 0xFF : 0, sizeof m.red);
  std::memset(static_cast<void*>(&m.green), rgb ? 0xFF : 0, sizeof m.green);
  std::memset(static_cast<void*>(&m.blue), rgb ? 0xFF : 0, sizeof m.blue);
  return m;
}

// The 8-bit rule of both effects: the sum of the three absolute byte differences
// against the threshold.  Distances stay below 766, so any threshold beyond the
// int32 range compares like the int32 maximum (the vector form relies on it).
template <class Threshold>
struct ByteDistance8 : Depth8 {
  struct Key {
    Pixel color;
    Threshold t;
  };
  static bool Within(const Pixel& p, const Key& k) {
    const int d = std::abs(p.red - k.color.red) + std::abs(p.green - k.color.green) +
                  std::abs(p.blue - k.color.blue);
    return d <= k.t;
  }
};

// The host's copy of src to dst over dst's extent hint, made a band of rows at
// a time just ahead of a walk that changes dst's rows from the top down: before
// the walk touches rows below `end`, CopyRows(end) has copied every row above
// `end` (each row once, so a changed row is never copied over again).  The
// walk then finds the rows it reads and writes still in cache instead of
// fetching the whole frame from memory a second time.  Finish() copies what is
// left.  The union of the bands is the single copy's rectangle, so the result
// is the same.
class CopyAhead {
 public:
  static constexpr bool kFromSource = false;
  CopyAhead(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst)
      : in_data_(in_data), src_(src), dst_(dst), rect_(dst->extent_hint), done_(rect_.top) {}
  void CopyRows(A_long end) {
    if (end > rect_.bottom) end = rect_.bottom;
    if (end <= done_) return;
    PF_Rect band{rect_.left, done_, rect_.right, end};
    in_data_->utils->copy(in_data_->effect_ref, src_, dst_, &band, &band);
    done_ = end;
  }
  void Finish() { CopyRows(rect_.bottom); }

 private:
  PF_InData* in_data_;
  PF_LayerDef* src_;
  PF_LayerDef* dst_;
  PF_Rect rect_;
  A_long done_;
};

// No copy to make ahead of a walk (the caller copied already).
struct NoCopy {
  static constexpr bool kFromSource = false;
  void CopyRows(A_long) {}
};

// No copy at all: the walk writes every pixel of its area from the source, the
// copied pixel or its edit, so each destination pixel is written once.  That is
// the copy followed by the edit only where the copy's rectangle is the walk's
// area (see CopyIsTheArea).  A walk that writes marks it here; one that returns
// early (nothing to match) leaves the copy to be made.
class FromSource {
 public:
  static constexpr bool kFromSource = true;
  void CopyRows(A_long) {}
  void Wrote() { wrote_ = true; }
  bool wrote() const { return wrote_; }

 private:
  bool wrote_ = false;
};

// Whether the copy of src to dst over dst's extent hint covers exactly the area
// the walk visits: the hint starts at the first pixel and lies within both
// worlds (the copy clips to them).  An offset hint copies a rectangle that is not
// the area, and then the copy goes first.
inline bool CopyIsTheArea(const PF_LayerDef& src, const PF_LayerDef& dst) {
  const PF_LRect& r = dst.extent_hint;
  return r.left == 0 && r.top == 0 && r.right > 0 && r.bottom > 0 && r.right <= src.width &&
         r.right <= dst.width && r.bottom <= src.height && r.bottom <= dst.height;
}

// A colour-key effect's render.  Where the copy's rectangle is the walk's area,
// walk(FromSource) writes the whole output from the source in one pass (the copy
// then the edit, each pixel written once).  Otherwise walk(ahead) runs with the
// copy of the input made a band of rows ahead of it, then the rest of the copy.
// The walk's errors are none: what it cannot match it leaves as copied.
template <class Walk>
PF_Err WalkBehindCopy(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, Walk&& walk) {
  if (CopyIsTheArea(*src, *dst)) {
    FromSource direct;
    walk(direct);
    if (direct.wrote()) return PF_Err_NONE;
  }
  CopyAhead ahead(in_data, src, dst);
  walk(ahead);
  ahead.Finish();
  return PF_Err_NONE;
}

}  // namespace rq
