// Smoothing against a second, deliberately plain rendering of the same rules:
// every centre visited, every scan and ramp written out step by step, no flat-area
// sorting, no shortcuts.  Frames of random palette pixels and of line art hit
// every case of both passes; both renderings must agree to the bit at every depth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "smoothing.h"
#include "test_support.h"

namespace {

using namespace rqtest;
using smoothing::ParamInfo;

// ---------------------------------------------------------------------------
// Plain rendering.

template <class Px>
struct Plain {
  // The depth picks the arithmetic throughout: float channels are worked in double, integer ones
  // in 32-bit integers with truncation at fixed points. Moving a cast or a division changes
  // results that must agree to the bit.
  static constexpr bool kFloat = std::is_same_v<Px, PF_PixelFloat>;
  static constexpr bool k16 = std::is_same_v<Px, PF_Pixel16>;
  using Ch = decltype(Px{}.alpha);

  // Decisions read src and results go to dst, so a centre is judged on unsmoothed pixels even
  // after earlier centres have written around it. The one exception is the zero-alpha test in
  // AlphaPass, which looks at dst.
  const Px* src;
  Px* dst;
  long sstride, dstride;  // in pixels
  int W, H;
  double pA, wA, pC, wC;
  double limA, limC;  // compared as doubles; the integer limits are exact in double
  int toneA[1024], toneC[1024];

  const Px& S(int x, int y) const { return src[y * sstride + x]; }
  Px& D(int x, int y) const { return dst[y * dstride + x]; }

  // A quarter sine wave over 0..1023. Truncation gives 723 at index 512 and 1022, not 1023, at
  // index 1023.
  static int Sine(int i) {
    return static_cast<int>(std::sin(i * 3.141592 * 0.5 * (1.0 / 1024)) * 1023);
  }

  void Setup(const ParamInfo& p) {
    // Power 0..100 becomes a factor of 1..1.2 that scales both the tone table and the ramp length;
    // weight becomes the 0..1 share of the sine against the straight line.
    pA = (p.alphaPower / 100) / 5 + 1;
    wA = p.alphaWeight / 100;
    pC = (p.colorPower / 100) / 5 + 1;
    wC = p.colorWeight / 100;
    for (int i = 0; i < 1024; ++i) {
      // With power 20 and weight 20, entry 512 is (723 * 0.2 + 0.8 * 512) * 1.04 = 576.4, stored
      // as 576. The cap at 1023 keeps the other blend weight, 1024 - t, at 1 or more.
      double a = (Sine(i) * wA + (1 - wA) * i) * pA;
      double c = (Sine(i) * wC + i * (1 - wC)) * pC;
      toneA[i] = static_cast<int>(a > 1023 ? 1023 : a);
      toneC[i] = static_cast<int>(c > 1023 ? 1023 : c);
    }
    if constexpr (kFloat) {
      // Squared, because the float tests compare squared distances. Threshold 97 gives 0.0009 for
      // alpha and 0.0081 for colour.
      limA = (1 - p.alphaThreshold / 100) * (1 - p.alphaThreshold / 100);
      limC = ((1 - p.colorThreshold / 100) * 3) * ((1 - p.colorThreshold / 100) * 3);
    } else if constexpr (k16) {
      // Not squared: the 16-bit tests compare absolute differences, summed over the channels for
      // colour. Threshold 97 gives 983 and 2949.
      limA = static_cast<int>(std::fabs(32768 - (p.alphaThreshold / 100) * 32768));
      limC = static_cast<int>(std::fabs((32768 - (p.colorThreshold / 100) * 32768) * 3));
    } else {
      // One factor is truncated before the product and the other is not. Threshold 97 gives t =
      // 7.65 and 7 * 7.65 = 53.55, so limit 53: an alpha difference of 7 (49) still matches, 8
      // (64) is an edge. For colour 22 * 22.95 gives 504.
      double t = 255 - (p.alphaThreshold / 100) * 255;
      limA = static_cast<int>(static_cast<int>(t) * t);
      double t3 = (255 - (p.colorThreshold / 100) * 255) * 3;
      limC = static_cast<int>(static_cast<int>(t3) * t3);
    }
  }

  // Values: the alpha pass sees alphas, the colour pass whole pixels.
  bool DiffA(Ch u, Ch v) const {
    if constexpr (kFloat) {
      double d = double(u) - double(v);
      return d * d > limA;
    } else if constexpr (k16) {
      return std::abs(int(u) - int(v)) > limA;
    } else {
      return (int(u) - int(v)) * (int(u) - int(v)) > limA;
    }
  }
  // Alpha plays no part, so a transparent pixel can match an opaque one of the same colour.
  bool DiffC(const Px& u, const Px& v) const {
    if constexpr (kFloat) {
      double r = double(u.red) - v.red, g = double(u.green) - v.green, b = double(u.blue) - v.blue;
      return r * r + g * g + b * b > limC;
    } else if constexpr (k16) {
      return std::abs(int(u.red) - v.red) + std::abs(int(u.green) - v.green) +
                 std::abs(int(u.blue) - v.blue) >
             limC;
    } else {
      int r = int(u.red) - v.red, g = int(u.green) - v.green, b = int(u.blue) - v.blue;
      return r * r + g * g + b * b > limC;
    }
  }
  // t is the weight of second in 1024ths: 0 gives first exactly, and t = 576 between 0 and 255
  // gives 146880 >> 10 = 143. At 16 bits the sum stays within 1024 * 32768, which fits 32 bits.
  static Ch Blend(int t, Ch first, Ch second) {
    if constexpr (kFloat)
      return static_cast<float>(((1024 - t) * double(first) + t * double(second)) * (1.0 / 1024));
    else
      return static_cast<Ch>(((uint32_t(1024 - t)) * first + uint32_t(t) * second) >> 10);
  }
  using Sum = std::conditional_t<kFloat, double, uint32_t>;
  static Ch Avg(Sum s, double div) {
    if constexpr (kFloat)
      return static_cast<float>(s / div);
    else
      return static_cast<Ch>(double(s) / div);
  }
  // Integer channels truncate. The clamp is for mixes that can exceed full scale, which would not
  // survive the cast; float values pass unclamped.
  static Ch Store(double v, bool clamp) {
    if constexpr (kFloat)
      return static_cast<float>(v);
    else {
      const double full = k16 ? 32768 : 255;
      if (clamp && v > full) v = full;
      return static_cast<Ch>(v);
    }
  }
  static Sum ChSum(const Px& p) { return Sum(p.red) + Sum(p.green) + Sum(p.blue); }

  // Generic access to the pass's value.
  template <bool A>
  bool Diff(const Px& u, const Px& v) const {
    if constexpr (A)
      return DiffA(u.alpha, v.alpha);
    else
      return DiffC(u, v);
  }

  // Run lengths in pixels to the left, right, up and down of a centre. A direction that is not
  // scanned stays 0.
  struct Runs {
    int l = 0, r = 0, u = 0, d = 0;
  };

  // Measures how far the two edges meeting at a corner run on. Needs exactly one of left/right and
  // one of up/down to differ from the centre, so bL and bU alone describe the corner.
  template <bool A>
  Runs Corner(int x, int y, bool bL, bool bU) const {
    const Px &c = S(x, y), &L = S(x - 1, y), &R = S(x + 1, y), &U = S(x, y - 1), &Dn = S(x, y + 1);
    // hn and hf are the pixels on the left and right of the vertical edge beside the centre, vn
    // and vf those above and below the horizontal one. The scans use them as the two colours to
    // follow.
    const Px& hn = bL ? L : c;
    const Px& hf = bL ? c : R;
    const Px& vn = bU ? U : c;
    const Px& vf = bU ? c : Dn;
    // Tells which diagonal the step follows, and so which neighbouring row or column lies across
    // the edge in each scan direction.
    const bool rising = bL == bU;
    Runs r;
    // A run goes on while the edge is still there and both of its sides keep their reference
    // colour.
    auto pass = [&](const Px& side, const Px& mid, const Px& sl, const Px& ml) {
      return Diff<A>(side, mid) && !Diff<A>(side, sl) && !Diff<A>(mid, ml);
    };
    int n = 0;
    bool border = true;
    for (int i = x - 1; i >= 0; --i) {
      if (!pass(S(i, rising ? y + 1 : y - 1), S(i, y), hf, hn)) {
        border = false;
        break;
      }
      ++n;
    }
    // Reaching the frame border counts one pixel more than was walked: from x = 3 the scan passes
    // columns 2, 1 and 0 and the run is 4. The other three directions do the same.
    r.l = border ? x + 1 : n;
    n = 0;
    border = true;
    for (int i = x + 1; i <= W - 1; ++i) {
      const Px& side = S(i, rising ? y - 1 : y + 1);
      const Px& mid = S(i, y);
      if (!pass(side, mid, hn, hf)) {
        border = false;
        // Alpha only, and only to the right: if the run ends because the centre's row changes
        // value while the edge itself persists, one pixel moves from the left run to the right
        // one. The left run can become -1, which Ramp halves to 0.
        if (A && Diff<A>(side, mid) && !Diff<A>(side, hn) && Diff<A>(mid, hf)) {
          n += 1;
          r.l -= 1;
        }
        break;
      }
      ++n;
    }
    r.r = border ? W - x : n;
    n = 0;
    border = true;
    for (int j = y - 1; j >= 0; --j) {
      if (!pass(S(rising ? x + 1 : x - 1, j), S(x, j), vf, vn)) {
        border = false;
        break;
      }
      ++n;
    }
    r.u = border ? y + 1 : n;
    n = 0;
    border = true;
    for (int j = y + 1; j <= H - 1; ++j) {
      if (!pass(S(rising ? x - 1 : x + 1, j), S(x, j), vn, vf)) {
        border = false;
        break;
      }
      ++n;
    }
    r.d = border ? H - y : n;
    return r;
  }

  // One thin-end scan; (dx, dy) the direction.
  template <bool A>
  int ThinScan(int x, int y, int dx, int dy, const Px& fref, const Px& mref, bool nDiff) const {
    // These flags persist along the scan, so it ends once both flanks have left fref, even if they
    // did so at different steps.
    bool f1 = false, f2 = false;
    int n = 0;
    for (int i = x + dx, j = y + dy; i >= 0 && i <= W - 1 && j >= 0 && j <= H - 1;
         i += dx, j += dy) {
      const Px& mid = S(i, j);
      const Px& b1 = dy == 0 ? S(i, j - 1) : S(i - 1, j);
      const Px& b2 = dy == 0 ? S(i, j + 1) : S(i + 1, j);
      if (Diff<A>(b1, fref)) f1 = true;
      if (Diff<A>(b2, fref)) f2 = true;
      if (f1 && f2) return n;
      // If the neighbour in the scan direction matches the centre, the walk follows the thin line
      // itself and stops where a flank merges with it. If it differs, the walk has left the line
      // and this test does not apply.
      if (!nDiff && (!Diff<A>(b1, mid) || !Diff<A>(b2, mid))) return n;
      if (Diff<A>(mid, mref)) return n;
      ++n;
    }
    return n + 1;
  }

  // For a centre with exactly three differing neighbours: the runs lie along the axis that holds
  // the one matching neighbour, so just two of the four lengths can be non-zero.
  template <bool A>
  Runs Thin(int x, int y, bool bL, bool bR, bool bU, bool bD) const {
    const Px &c = S(x, y), &L = S(x - 1, y), &R = S(x + 1, y), &U = S(x, y - 1), &Dn = S(x, y + 1);
    const Px &UL = S(x - 1, y - 1), &UR = S(x + 1, y - 1), &DL = S(x - 1, y + 1),
             &DR = S(x + 1, y + 1);
    const Px& hn = bL ? L : c;
    const Px& hf = bL ? c : R;
    const Px& vn = bU ? U : c;
    const Px& vf = bU ? c : Dn;
    Runs r;
    if (bL && bR) {
      // A direction that leaves the tip is skipped when both diagonals there differ from the
      // centre as well, since no edge continues that way.
      if (!(bU && Diff<A>(UL, c) && Diff<A>(UR, c))) r.u = ThinScan<A>(x, y, 0, -1, vf, vn, bU);
      if (!(bD && Diff<A>(DL, c) && Diff<A>(DR, c))) r.d = ThinScan<A>(x, y, 0, 1, vn, vf, bD);
    } else {
      if (!(bL && Diff<A>(UL, c) && Diff<A>(DL, c))) r.l = ThinScan<A>(x, y, -1, 0, hf, hn, bL);
      if (!(bR && Diff<A>(UR, c) && Diff<A>(DR, c))) r.r = ThinScan<A>(x, y, 1, 0, hn, hf, bR);
    }
    return r;
  }

  // One ramp along an axis; set(pos, t, first, second, before) writes a pixel.
  template <class Set>
  void Ramp(int pos, int extent, int rb, int ra, double P, double s, bool farDiff, const Px& nearP,
            const Px& farP, const int* tone, Set set) const {
    // The ramp covers half of each run, rounded up and stretched by P. With P at most 1.2 the
    // start cannot fall below 0: at pos 2 a run to the border is 3, hb is 2 and nb is 2.
    const int hb = (rb + 1) / 2, ha = (ra + 1) / 2;
    const int nb = static_cast<int>(hb * P);
    int e = pos + static_cast<int>(ha * P);
    if (e >= extent) e = extent - 1;
    // The 0.01 keeps the divisions by fb and fa defined when one half is 0.
    const double fb = hb * P + 0.01, fa = ha * P + 0.01, T = fb + fa;
    // The weight moves from q at one end to p = 1 - q at the other, and m is the share of that
    // change made before pos. Runs of 4 and 4 with P = 1.04 and s = 0.1 give T = 4.18, q = 0.0234
    // and p = 0.9766.
    const double q = s / (T + 0.1), p = 1 - q, m = fb * (p - q) / T;
    // In exact arithmetic sb and sa are the same slope, but each is rounded on its own, so merging
    // them could alter the last bit. The example gives 233 for both.
    const int sb = static_cast<int>((m / fb) * 1023);
    const int sa = static_cast<int>((((p - q) - m) / fa) * 1023);
    // Either way the ramp starts close to nearP and ends close to farP. The branch decides which
    // one the tone table weights: the side that matches the centre.
    if (farDiff) {
      // In the example k runs 999, 766, 533, 300, 67 over pos - 2 .. pos + 2. The steps are
      // truncated and add up to less than p - q, so k stays inside the table at each lookup.
      int k = static_cast<int>(p * 1023);
      for (int i = pos - nb; i <= pos - 1; ++i) {
        set(i, tone[k], farP, nearP, true);
        k -= sb;
      }
      for (int i = pos; i <= e; ++i) {
        set(i, tone[k], farP, nearP, false);
        k -= sa;
      }
    } else {
      // The rising counterpart: the same example gives 23, 256, 489, 722, 955.
      int k = static_cast<int>(q * 1023);
      for (int i = pos - nb; i <= pos - 1; ++i) {
        set(i, tone[k], nearP, farP, true);
        k += sb;
      }
      for (int i = pos; i <= e; ++i) {
        set(i, tone[k], nearP, farP, false);
        k += sa;
      }
    }
  }

  void AlphaRamps(int x, int y, const Runs& r, bool bL, bool bR, bool bU, bool bD, bool exposed) {
    const Px c = S(x, y);
    auto put = [&](Px& o, int t, const Px& f, const Px& s, bool copy) {
      o.alpha = Blend(t, f.alpha, s.alpha);
      // A pixel that was transparent may hold an unrelated colour, which would show once its alpha
      // is raised. So on the differing side of an exposed centre the centre's colour goes along
      // with the alpha.
      if (copy && exposed) {
        o.red = c.red;
        o.green = c.green;
        o.blue = c.blue;
      }
    };
    if (r.l > 0 || r.r > 0)
      Ramp(x, W, r.l, r.r, pA, 0.1, bR, S(x - 1, y), S(x + 1, y), toneA,
           [&](int i, int t, const Px& f, const Px& s, bool before) {
             put(D(i, y), t, f, s, before ? bL : bR);
           });
    if (r.u > 0 || r.d > 0)
      Ramp(y, H, r.u, r.d, pA, 0.1, bD, S(x, y - 1), S(x, y + 1), toneA,
           [&](int j, int t, const Px& f, const Px& s, bool before) {
             put(D(x, j), t, f, s, before ? bU : bD);
           });
  }

  void ColorRamps(int x, int y, const Runs& r, bool bR, bool bD) {
    auto put = [&](Px& o, int t, const Px& f, const Px& s) {
      o.red = Blend(t, f.red, s.red);
      o.green = Blend(t, f.green, s.green);
      o.blue = Blend(t, f.blue, s.blue);
    };
    if (r.l > 0 || r.r > 0)
      Ramp(x, W, r.l, r.r, pC, 0.2, bR, S(x - 1, y), S(x + 1, y), toneC,
           [&](int i, int t, const Px& f, const Px& s, bool) { put(D(i, y), t, f, s); });
    if (r.u > 0 || r.d > 0)
      Ramp(y, H, r.u, r.d, pC, 0.2, bD, S(x, y - 1), S(x, y + 1), toneC,
           [&](int j, int t, const Px& f, const Px& s, bool) { put(D(x, j), t, f, s); });
  }

  // Returns whether the colour pass runs; sets the zero count.
  bool AlphaPass(int x, int y, int& zc) {
    const Px &c = S(x, y), &L = S(x - 1, y), &R = S(x + 1, y), &U = S(x, y - 1), &Dn = S(x, y + 1);
    const Ch a = c.alpha;
    const bool zL = L.alpha == 0, zR = R.alpha == 0, zU = U.alpha == 0, zD = Dn.alpha == 0;
    // Zero alpha is counted apart from the edge tests: beside a faint centre, a transparent
    // neighbour can lie within the limit and not be an edge.
    zc = zL + zR + zU + zD;
    // Exposed means transparent on three or more sides, or on two sides that meet at a corner; two
    // opposite sides do not count. The colour pass is skipped for such a centre.
    const bool exposed = zc >= 3 || (zc == 2 && (zL || zR) && (zU || zD));
    const bool bL = DiffA(L.alpha, a), bR = DiffA(R.alpha, a), bU = DiffA(U.alpha, a),
               bD = DiffA(Dn.alpha, a);
    const int e = bL + bR + bU + bD;
    auto dA = [&](int i, int j) { return DiffA(S(i, j).alpha, a); };
    // A centre with one alpha edge spreads a third of its alpha (255 gives 85) and its colour to
    // transparent neighbours.
    if (e == 1 && zc >= 1) {
      struct N {
        int nx, ny, ax, ay, bx, by;
      };
      const N ns[4] = {{x - 1, y, x - 1, y - 1, x - 1, y + 1},
                       {x + 1, y, x + 1, y - 1, x + 1, y + 1},
                       {x, y - 1, x - 1, y - 1, x + 1, y - 1},
                       {x, y + 1, x - 1, y + 1, x + 1, y + 1}};
      for (const N& n : ns) {
        if (S(n.nx, n.ny).alpha != 0) continue;
        // Reads the output: a neighbour already given alpha by an earlier centre keeps it, which
        // makes the result depend on the walk order.
        if (D(n.nx, n.ny).alpha != 0) continue;
        // With both flanks transparent the edge is straight here and stays hard.
        if (S(n.ax, n.ay).alpha == 0 && S(n.bx, n.by).alpha == 0) continue;
        Px& o = D(n.nx, n.ny);
        if constexpr (kFloat)
          o.alpha = a / 3.0f;
        else
          o.alpha = Avg(a, 3.0);
        o.red = c.red;
        o.green = c.green;
        o.blue = c.blue;
      }
    } else if (e == 2 && bL != bR) {
      // The centre is a sharp tip if the two diagonals next to its differing sides differ too. It
      // then takes the plain mean of five alphas instead of ramps.
      const bool speck = (bL && bU && dA(x + 1, y - 1) && dA(x - 1, y + 1)) ||
                         (bR && bU && dA(x - 1, y - 1) && dA(x + 1, y + 1)) ||
                         (bL && bD && dA(x - 1, y - 1) && dA(x + 1, y + 1)) ||
                         (bR && bD && dA(x + 1, y - 1) && dA(x - 1, y + 1));
      if (speck) {
        D(x, y).alpha = Avg(Sum(L.alpha) + R.alpha + a + U.alpha + Dn.alpha, 5.0);
      } else {
        // An alpha step is ramped from its more opaque side. Seen from the other side the centre
        // is left alone, and returning false skips its colour pass too.
        if ((bL && L.alpha > a) || (bR && R.alpha > a) || (bU && U.alpha > a) ||
            (bD && Dn.alpha > a))
          return false;
        AlphaRamps(x, y, Corner<true>(x, y, bL, bU), bL, bR, bU, bD, exposed);
      }
    } else if (e == 3) {
      AlphaRamps(x, y, Thin<true>(x, y, bL, bR, bU, bD), bL, bR, bU, bD, exposed);
    } else if (e == 4) {
      // An isolated dot keeps six tenths of its own alpha: 255 among zeros becomes 1530 / 10 =
      // 153.
      D(x, y).alpha = Avg(Sum(L.alpha) + R.alpha + Sum(6) * a + U.alpha + Dn.alpha, 10.0);
    }
    return !exposed;
  }

  void ColorPass(int x, int y, int zc) {
    const Px c = S(x, y), L = S(x - 1, y), R = S(x + 1, y), U = S(x, y - 1), Dn = S(x, y + 1);
    const Px UL = S(x - 1, y - 1), UR = S(x + 1, y - 1), DL = S(x - 1, y + 1), DR = S(x + 1, y + 1);
    const bool bL = DiffC(L, c), bR = DiffC(R, c), bU = DiffC(U, c), bD = DiffC(Dn, c);
    const int e = bL + bR + bU + bD;
    const double w = wC;
    using M = decltype(&Px::red);
    const M chans[3] = {&Px::red, &Px::green, &Px::blue};
    if (e == 4) {
      Px& o = D(x, y);
      for (M ch : chans) {
        // Twelve parts centre and one part of each neighbour, in sixteenths; weight then pulls the
        // result back to the centre. 0 among 255s gives 1020 >> 4 = 63, and with weight 0.2 it
        // becomes 50.
        Sum s = Sum(12) * Sum(c.*ch) + L.*ch + R.*ch + U.*ch + Dn.*ch;
        double v;
        if constexpr (kFloat)
          v = (s * 0.0625) * (1 - w) + double(c.*ch) * w;
        else
          v = double(s >> 4) * (1 - w) + double(c.*ch) * w;
        o.*ch = Store(v, true);
      }
      const Sum cs = ChSum(c);
      // A dot no brighter than any neighbour, judged by channel sums, also darkens all four of
      // them.
      if (cs <= ChSum(L) && cs <= ChSum(R) && cs <= ChSum(U) && cs <= ChSum(Dn)) {
        const Px* ns[4] = {&L, &R, &U, &Dn};
        Px* os[4] = {&D(x - 1, y), &D(x + 1, y), &D(x, y - 1), &D(x, y + 1)};
        for (int k = 0; k < 4; ++k)
          for (M ch : chans) {
            // For a centre of 0 and a neighbour of 255 at weight 0.2: 204 * 0.8 + 127 * 0.2 =
            // 188.6, stored as 188. Half the neighbour plus the whole centre can pass full scale,
            // hence the clamp.
            const Sum cv = c.*ch, nv = (*ns[k]).*ch;
            double v;
            if constexpr (kFloat)
              v = ((2 * cv + 8 * nv) / 10.0) * (1 - w) + (nv * 0.5 + cv) * w;
            else
              v = double((2 * cv + 8 * nv) / 10u) * (1 - w) + double((nv >> 1) + cv) * w;
            (*os[k]).*ch = Store(v, true);
          }
      }
    } else if (e == 3) {
      // f1 and f2 are the diagonals on the one side that matches the centre. If both match too,
      // the centre is a bump on a flat face and is averaged; otherwise it is the end of a thin
      // line and gets ramps.
      const Px *f1, *f2;
      if (!bL)
        f1 = &UL, f2 = &DL;
      else if (!bR)
        f1 = &UR, f2 = &DR;
      else if (!bU)
        f1 = &UL, f2 = &UR;
      else
        f1 = &DL, f2 = &DR;
      if (!DiffC(*f1, c) && !DiffC(*f2, c)) {
        Px& o = D(x, y);
        for (M ch : chans) {
          Sum s = c.*ch;
          if (bL) s += L.*ch;
          if (bR) s += R.*ch;
          if (bU) s += U.*ch;
          if (bD) s += Dn.*ch;
          double v;
          if constexpr (kFloat)
            v = (s * 0.25) * (1 - w) + double(c.*ch) * w;
          else
            v = double(s >> 2) * (1 - w) + double(c.*ch) * w;
          // No clamp needed: a mean of four channels mixed with the centre cannot exceed full
          // scale.
          o.*ch = Store(v, false);
        }
      } else {
        ColorRamps(x, y, Thin<false>(x, y, bL, bR, bU, bD), bR, bD);
      }
    } else if (e == 2 && bL != bR) {
      const bool speck = (bL && bU && DiffC(UR, c) && DiffC(DL, c)) ||
                         (bR && bU && DiffC(UL, c) && DiffC(DR, c)) ||
                         (bL && bD && DiffC(UL, c) && DiffC(DR, c)) ||
                         (bR && bD && DiffC(UR, c) && DiffC(DL, c));
      const Px& nh = bL ? L : R;
      const Px& nv = bU ? U : Dn;
      if (speck) {
        if (zc != 0) return;
        // h and v point towards the differing sides. With left and up differing at (5, 5), p1 is
        // (4, 7) and p2 is (7, 4).
        const int h = bL ? -1 : 1, v = bU ? -1 : 1;
        if (x - 2 * h >= 0 && x - 2 * h <= W - 1 && y - 2 * v >= 0 && y - 2 * v <= H - 1) {
          const Px &p1 = S(x + h, y - 2 * v), &p2 = S(x - 2 * h, y + v);
          // The speck is left alone if its two differing neighbours also differ from each other
          // and a probe differs from the centre. Too near the border to probe, it is averaged.
          if ((DiffC(p1, c) || DiffC(p2, c)) && DiffC(nh, nv)) return;
        }
        Px& o = D(x, y);
        for (M ch : chans) o.*ch = Avg(Sum(c.*ch) + L.*ch + R.*ch + U.*ch + Dn.*ch, 5.0);
        return;
      }
      // A colour step is ramped from its darker side, by channel sum. With equal sums this test
      // stops neither side.
      if (ChSum(nh) < ChSum(c) || ChSum(nv) < ChSum(c)) return;
      ColorRamps(x, y, Corner<false>(x, y, bL, bU), bR, bD);
    }
  }

  void Render() {
    // The copy comes first because the passes write just the pixels they change.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) D(x, y) = S(x, y);
    if (H < 3) return;
    // Centres stay one pixel inside the frame so that all eight neighbours exist; border pixels
    // can still be written by a ramp or a neighbouring dot.
    for (int y = 1; y <= H - 2; ++y) {
      if (W < 3) continue;
      for (int x = 1; x <= W - 2; ++x) {
        if (S(x, y).alpha == 0) continue;
        int zc = 0;
        // Both passes finish for one centre before the next starts. Ramps overlap and the later
        // write wins, so another walk order would give another picture.
        if (AlphaPass(x, y, zc)) ColorPass(x, y, zc);
      }
    }
  }
};

template <class Px>
World PlainRender(const World& in, const ParamInfo& p) {
  World out = in.Clone();
  Plain<Px> r;
  r.src = static_cast<const Px*>(in.def().data);
  r.dst = static_cast<Px*>(out.def().data);
  // The cast keeps the division signed; an unsigned divisor could turn a negative rowbytes into a
  // huge stride.
  r.sstride = in.def().rowbytes / static_cast<long>(sizeof(Px));
  r.dstride = out.def().rowbytes / static_cast<long>(sizeof(Px));
  r.W = in.width();
  r.H = in.height();
  r.Setup(p);
  r.Render();
  return out;
}

World PlainRenderAny(const World& in, const ParamInfo& p) {
  switch (in.depth()) {
    case Depth::k8:
      return PlainRender<PF_Pixel>(in, p);
    case Depth::k16:
      return PlainRender<PF_Pixel16>(in, p);
    default:
      return PlainRender<PF_PixelFloat>(in, p);
  }
}

// ---------------------------------------------------------------------------
// Frames.

// Blocks of a few palette pixels with single-pixel noise: staircases, specks,
// dots, bumps, notches, thin lines and semi-transparent steps.
void PaletteFrame(World& w, uint32_t seed) {
  // Channels are alpha, red, green, blue. One entry is transparent but coloured, one is a
  // half-transparent copy of a dark entry, and the last differs from that dark one by less than
  // the default limit.
  const PF_Pixel pal[] = {{0, 0, 0, 0},         {255, 255, 255, 255}, {255, 20, 20, 30},
                          {255, 240, 200, 160}, {128, 20, 20, 30},    {0, 240, 200, 160},
                          {200, 90, 160, 220},  {255, 24, 22, 30}};
  Rng rng(seed);
  const A_long W = w.width(), H = w.height();
  std::vector<int> grid(static_cast<size_t>(W * H));
  const int bw = 2 + static_cast<int>(rng.below(4)), bh = 2 + static_cast<int>(rng.below(4));
  for (A_long y = 0; y < H; ++y)
    for (A_long x = 0; x < W; ++x) {
      // All pixels of a block share this hash, and its top three bits select one of the eight
      // palette entries.
      const uint32_t cell = static_cast<uint32_t>((x / bw) * 7919 + (y / bh) * 104729) ^ seed;
      int k = static_cast<int>((cell * 2654435761u) >> 29);
      if (rng.below(6) == 0) k = static_cast<int>(rng.below(8));
      // Diagonal staircase lines one pixel thick.
      if ((x * 2 + y + static_cast<A_long>(seed)) % 13 == 0) k = 2;
      PF_Pixel p = pal[k];
      // Now and then a small step, around the default limits.
      if (rng.below(5) == 0) {
        auto nudge = [&](A_u_char& c) {
          // Clamped so that a 0 nudged down does not wrap to a nearly full value.
          const int v = c + static_cast<int>(rng.below(13)) - 6;
          c = static_cast<A_u_char>(v < 0 ? 0 : v > 255 ? 255 : v);
        };
        nudge(p.alpha), nudge(p.red), nudge(p.green), nudge(p.blue);
      }
      SetPixel8(w, x, y, p);
    }
}

struct Params {
  const char* name;
  ParamInfo p;
};
// "linear" makes the tone table the identity. "strong" brings the limits to 0, so any difference
// is an edge, and the ramp factor to its maximum of 1.2.
const Params kParamSets[] = {
    {"defaults", {97, 20, 20, 97, 20, 20}},     {"linear", {97, 0, 0, 97, 0, 0}},
    {"strong", {100, 100, 100, 100, 100, 100}}, {"mixed", {88.5, 37, 61, 91, 73.5, 12}},
    {"loose", {50, 60, 0, 30, 10, 90}},
};

TEST(SmoothingReference, AgreesWithThePlainRendering) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
      // Two frames only three pixels across, the others larger.
      const A_long w = seed == 5 ? 3 : 47 + static_cast<A_long>(seed);
      const A_long h = seed == 6 ? 3 : 31 + static_cast<A_long>(seed) * 2;
      World in(d, w, h);
      PaletteFrame(in, seed);
      for (const Params& ps : kParamSets) {
        auto host = LoadEffect("RQ_Smoothing");
        // Indices 1, 5, 6 and 10 are the group markers, so the values sit at 2..4 and 7..9.
        host->SetFloat(2, ps.p.alphaThreshold);
        host->SetFloat(3, ps.p.alphaPower);
        host->SetFloat(4, ps.p.alphaWeight);
        host->SetFloat(7, ps.p.colorThreshold);
        host->SetFloat(8, ps.p.colorPower);
        host->SetFloat(9, ps.p.colorWeight);
        World src = in.Clone();
        World out(d, in.width(), in.height());
        ASSERT_EQ(RenderChecked(*host, src, out, RenderPath::kSmart), PF_Err_NONE);
        const World want = PlainRenderAny(in, ps.p);
        int bad = 0;
        const size_t px = rqhost::PixelSize(d);
        // Counts all differing pixels but reports the first five, since bad++ runs only on a
        // mismatch.
        for (A_long y = 0; y < in.height(); ++y)
          for (A_long x = 0; x < in.width(); ++x)
            if (std::memcmp(out.row_bytes(y) + x * px, want.row_bytes(y) + x * px, px) != 0 &&
                bad++ < 5)
              ADD_FAILURE() << DepthName(d) << " seed " << seed << " " << ps.name << " at (" << x
                            << "," << y << ")";
        EXPECT_EQ(bad, 0) << DepthName(d) << " seed " << seed << " " << ps.name;
        // Guards against agreement by doing nothing: the frame must actually have changed.
        EXPECT_FALSE(out.SamePixels(in));
      }
    }
}

// Frames large enough to be decided on several threads (their writes are carried
// out in walk order afterwards) agree with the plain rendering too.
TEST(SmoothingReference, ThreadedFramesAgree) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World in(d, 263, 157);
    PaletteFrame(in, 7);
    for (const Params& ps : {kParamSets[0], kParamSets[3]}) {
      auto host = LoadEffect("RQ_Smoothing");
      host->SetFloat(2, ps.p.alphaThreshold);
      host->SetFloat(3, ps.p.alphaPower);
      host->SetFloat(4, ps.p.alphaWeight);
      host->SetFloat(7, ps.p.colorThreshold);
      host->SetFloat(8, ps.p.colorPower);
      host->SetFloat(9, ps.p.colorWeight);
      World src = in.Clone();
      World out(d, in.width(), in.height());
      ASSERT_EQ(RenderChecked(*host, src, out, RenderPath::kSmart), PF_Err_NONE);
      const World want = PlainRenderAny(in, ps.p);
      // The whole frame is compared at once, so a failure names the depth and parameter set but
      // not the pixel.
      EXPECT_TRUE(out.SamePixels(want)) << DepthName(d) << " " << ps.name;
    }
  }
}

}  // namespace
