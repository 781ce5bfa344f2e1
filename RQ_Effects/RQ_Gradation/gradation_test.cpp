// Gradation through our host: the exact-copy cases, the
// straight-alpha blur, and the render against a reference that follows the
// algorithm literally (one whole-frame blur per pass and per region).
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pixels.h"
#include "test_support.h"

namespace {

using rqtest::BlurCall;
using rqtest::Depth;
using rqtest::Host;
using rqtest::RenderPath;
using rqtest::TestHost;
using rqtest::World;

constexpr int kTargets = 16;
constexpr int kChannels = 8;
int ColorIndex(int i) { return 2 + 4 * i; }
int ChannelIndex(int i) { return 3 + 4 * i; }
int QualityIndex(int c) { return 66 + 5 * c; }
int RangeIndex(int c) { return 67 + 5 * c; }
int SegmentIndex(int c) { return 68 + 5 * c; }

// ---------------------------------------------------------------------------
// Settings, mirrored into the host's parameters and into the reference.
struct Target {
  PF_Pixel color;
  int channel;  // 0..7
};
struct ChannelSet {
  double range = 0.0;
  int quality = 1;  // popup value
  bool segmented = false;
};
struct Settings {
  std::vector<Target> targets;  // the rest go to channel 7, whose range stays 0
  ChannelSet channels[kChannels];
};

void Apply(Host& host, const Settings& s) {
  host.ResetToDefaults();
  for (int i = 0; i < kTargets; ++i) {
    if (i < static_cast<int>(s.targets.size())) {
      host.SetColor(ColorIndex(i), s.targets[i].color);
      host.SetInt(ChannelIndex(i), s.targets[i].channel + 1);
    } else {
      host.SetInt(ChannelIndex(i), 8);
    }
  }
  for (int c = 0; c < kChannels; ++c) {
    host.SetFloat(RangeIndex(c), s.channels[c].range);
    host.SetInt(QualityIndex(c), s.channels[c].quality);
    host.SetInt(SegmentIndex(c), s.channels[c].segmented ? 1 : 0);
  }
}

// The host's float form of an 8-bit colour parameter, and the fixtures' pixels.
template <class Pixel>
Pixel FromColor8(PF_Pixel c) {
  if constexpr (std::is_same_v<Pixel, PF_Pixel>)
    return c;
  else if constexpr (std::is_same_v<Pixel, PF_Pixel16>)
    return rq::CONV16(c);
  else
    return PF_PixelFloat{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
}

template <class Pixel>
bool Match(const Pixel& p, const Pixel& t) {
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>)
    return rq::MakeColorKey(p) == rq::MakeColorKey(t);
  else
    return rq::SameRGB(p, t);
}

template <class Pixel>
constexpr double Mark() {
  if constexpr (std::is_same_v<Pixel, PF_Pixel>)
    return 255;
  else if constexpr (std::is_same_v<Pixel, PF_Pixel16>)
    return 32768;
  else
    return 1.0;
}

// The algorithm as written: a whole-frame blur per plain pass and per region, and
// the flood fill's point list with repeated points.
template <class Pixel>
void Reference(const World& in, World& out, const Settings& s) {
  const Depth depth = in.depth();
  const A_long w = in.width(), h = in.height();
  out = in.Clone();
  World work(depth, w, h);
  for (A_long y = 0; y < h; ++y) std::memset(work.row_bytes(y), 0, work.rowbytes());
  auto find = [&](const std::vector<Pixel>& list, const Pixel& p) -> const Pixel* {
    if (!(p.alpha != 0)) return nullptr;
    for (const Pixel& t : list)
      if (Match(p, t)) return &t;
    return nullptr;
  };
  const auto mark = static_cast<decltype(Pixel{}.alpha)>(Mark<Pixel>());
  for (int c = 0; c < kChannels; ++c) {
    const double radius = s.channels[c].range * 1.2;
    if (radius < 0.001) continue;
    const PF_Quality q = s.channels[c].quality == 1 ? PF_Quality_LO : PF_Quality_HI;
    std::vector<Pixel> list;
    for (const Target& t : s.targets)
      if (t.channel == c) list.push_back(FromColor8<Pixel>(t.color));
    if (!s.channels[c].segmented) {
      for (A_long y = 0; y < h; ++y)
        for (A_long x = 0; x < w; ++x) {
          Pixel& wk = work.at<Pixel>(x, y);
          wk.alpha = 0;
          if (const Pixel* t = find(list, in.at<Pixel>(x, y)))
            wk = Pixel{mark, t->red, t->green, t->blue};
        }
      rqhost::FastBlur(work.def(), depth, radius, PF_MF_Alpha_STRAIGHT, q);
      for (A_long y = 0; y < h; ++y)
        for (A_long x = 0; x < w; ++x)
          if (find(list, in.at<Pixel>(x, y)) != nullptr) {
            const Pixel& wk = work.at<Pixel>(x, y);
            Pixel& o = out.at<Pixel>(x, y);
            o.red = wk.red, o.green = wk.green, o.blue = wk.blue;
          }
      continue;
    }
    std::vector<int> mask(static_cast<size_t>(w * h)), label(static_cast<size_t>(w * h));
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) mask[y * w + x] = find(list, in.at<Pixel>(x, y)) != nullptr;
    int n = 0;
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) {
        if (!mask[y * w + x] || label[y * w + x]) continue;
        ++n;
        std::vector<std::pair<A_long, A_long>> pts{{x, y}};
        for (size_t k = 0; k < pts.size(); ++k) {
          auto [px, py] = pts[k];
          if (label[py * w + px]) continue;
          label[py * w + px] = n;
          const std::pair<A_long, A_long> nb[4] = {
              {px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
          for (auto [qx, qy] : nb)
            if (qx >= 0 && qx < w && qy >= 0 && qy < h && mask[qy * w + qx])
              pts.push_back({qx, qy});
        }
      }
    for (int l = 1; l <= n; ++l) {
      for (A_long y = 0; y < h; ++y)
        for (A_long x = 0; x < w; ++x) {
          Pixel& wk = work.at<Pixel>(x, y);
          if (label[y * w + x] == l) {
            const Pixel& p = in.at<Pixel>(x, y);
            wk = Pixel{mark, p.red, p.green, p.blue};
          } else {
            wk.alpha = 0;
          }
        }
      rqhost::FastBlur(work.def(), depth, radius, PF_MF_Alpha_STRAIGHT, q);
      for (A_long y = 0; y < h; ++y)
        for (A_long x = 0; x < w; ++x)
          if (label[y * w + x] == l) {
            const Pixel& wk = work.at<Pixel>(x, y);
            Pixel& o = out.at<Pixel>(x, y);
            o.red = wk.red, o.green = wk.green, o.blue = wk.blue;
          }
    }
  }
}

void ReferenceAny(const World& in, World& out, const Settings& s) {
  switch (in.depth()) {
    case Depth::k8:
      return Reference<PF_Pixel>(in, out, s);
    case Depth::k16:
      return Reference<PF_Pixel16>(in, out, s);
    case Depth::k32:
      return Reference<PF_PixelFloat>(in, out, s);
  }
}

// Largest channel difference over the frame (alpha included), in the depth's units.
template <class Pixel>
double MaxDiffT(const World& a, const World& b) {
  double m = 0;
  for (A_long y = 0; y < a.height(); ++y)
    for (A_long x = 0; x < a.width(); ++x) {
      const Pixel& p = a.at<Pixel>(x, y);
      const Pixel& q = b.at<Pixel>(x, y);
      const double d[4] = {double(p.alpha) - q.alpha, double(p.red) - q.red,
                           double(p.green) - q.green, double(p.blue) - q.blue};
      for (double v : d) m = std::max(m, std::fabs(v));
    }
  return m;
}
double MaxDiff(const World& a, const World& b) {
  switch (a.depth()) {
    case Depth::k8:
      return MaxDiffT<PF_Pixel>(a, b);
    case Depth::k16:
      return MaxDiffT<PF_Pixel16>(a, b);
    default:
      return MaxDiffT<PF_PixelFloat>(a, b);
  }
}

// ---------------------------------------------------------------------------
// Fixtures, drawn in 8-bit values and stored at the world's depth.
constexpr PF_Pixel kSkin{255, 250, 220, 190};
constexpr PF_Pixel kShade{255, 200, 150, 120};
constexpr PF_Pixel kHair{255, 60, 40, 120};
constexpr PF_Pixel kHairLight{255, 120, 90, 200};
constexpr PF_Pixel kLine{255, 20, 20, 20};
constexpr PF_Pixel kSky{255, 140, 200, 250};

void Rect(World& w, A_long x0, A_long y0, A_long x1, A_long y1, PF_Pixel p) {
  for (A_long y = std::max<A_long>(0, y0); y < std::min(w.height(), y1); ++y)
    for (A_long x = std::max<A_long>(0, x0); x < std::min(w.width(), x1); ++x)
      rqtest::SetPixel8(w, x, y, p);
}

// A cel-style frame: sky touching every edge, skin areas split into separate
// regions by line art, shade and hair bands inside, a region in the corner.
World CelFrame(Depth d, A_long w = 72, A_long h = 56) {
  World f(d, w, h);
  rqtest::FillWorld8(f, kSky);
  Rect(f, 8, 6, 40, 30, kSkin);
  Rect(f, 20, 6, 40, 16, kShade);
  Rect(f, 24, 6, 25, 30, kLine);  // splits the skin into two regions
  Rect(f, 44, 10, 70, 40, kSkin);
  Rect(f, 50, 20, 60, 30, kShade);
  Rect(f, 0, 40, 30, 56, kHair);  // touches the left and bottom edges
  Rect(f, 10, 44, 20, 50, kHairLight);
  Rect(f, 30, 40, 31, 56, kLine);
  Rect(f, 60, 46, 72, 56, kShade);  // touches the right and bottom edges
  return f;
}

// Channel 2 takes the sky, one region with holes that touches all four edges.
Settings CelSettings(bool seg0, bool seg1) {
  Settings s;
  s.targets = {{kSkin, 0}, {kShade, 0}, {kHair, 1}, {kHairLight, 1}, {kSky, 2}};
  s.channels[0] = {5.0, 2, seg0};
  s.channels[1] = {3.0, 1, seg1};
  s.channels[2] = {4.0, 2, true};
  return s;
}

// Float pixels that share the target's four-decimal key match it (and take its
// colour in a plain pass); pixels one key step away do not.  In 16 bits only the
// CONV16 image of the 8-bit colour matches: one unit off is another colour.
void AddNearKeyPixels(World& f) {
  for (A_long y = 20; y < 28; ++y)
    for (A_long x = 14; x < 18; ++x)
      if (f.depth() == Depth::k16) f.at<PF_Pixel16>(x, y).red += 1;
  if (f.depth() != Depth::k32) return;
  for (A_long y = 20; y < 28; ++y)
    for (A_long x = 10; x < 18; ++x) {
      PF_PixelFloat& p = f.at<PF_PixelFloat>(x, y);
      const float d = x < 14 ? 0.00002f : 0.0003f;
      p.red += d;
      p.blue -= d;
    }
}

constexpr Depth kDepths[] = {Depth::k8, Depth::k16, Depth::k32};

class GradationTest : public ::testing::Test {
 protected:
  void SetUp() override { host_ = rqtest::LoadEffect("RQ_Gradation"); }
  World Run(const World& in, const Settings& s, RenderPath path, PF_Err expect = PF_Err_NONE) {
    Apply(*host_, s);
    World src = in.Clone();
    World out(in.depth(), in.width(), in.height());
    host_->ClearLog();
    EXPECT_EQ(rqtest::RenderChecked(*host_, src, out, path), expect);
    EXPECT_TRUE(src.SamePixels(in)) << "the input was written";
    return out;
  }
  std::unique_ptr<TestHost> host_;
};

// Cases where nothing may change, with the number of blurs each costs.
TEST_F(GradationTest, ExactCopies) {
  Settings all_zero = CelSettings(false, true);
  for (auto& c : all_zero.channels) c.range = 0.0;
  Settings tiny = CelSettings(true, false);
  for (auto& c : tiny.channels) c.range = 0.0008;  // radius below 0.001
  Settings off_channel = CelSettings(false, false);
  for (auto& t : off_channel.targets) t.channel = 4;  // range 0
  Settings absent;                                    // a colour the frame lacks
  absent.targets = {{PF_Pixel{255, 1, 2, 3}, 0}};
  absent.channels[0] = {10.0, 1, false};
  absent.channels[1] = {10.0, 2, true};   // empty target list, segmented: no blur
  absent.channels[2] = {10.0, 2, false};  // empty target list, plain: blurs once
  struct Case {
    const char* name;
    Settings s;
    size_t blurs;
  } cases[] = {{"all ranges 0", all_zero, 0},
               {"radius below 0.001", tiny, 0},
               {"targets in a channel that is off", off_channel, 2},
               {"no pixel of a target colour", absent, 2}};
  for (Depth d : kDepths) {
    const World in = CelFrame(d);
    for (const Case& c : cases)
      for (RenderPath path : {RenderPath::kSmart, RenderPath::kPlain}) {
        if (path == RenderPath::kPlain && d == Depth::k32) continue;
        SCOPED_TRACE(std::string(c.name) + " depth " + rqtest::DepthName(d));
        World out = Run(in, c.s, path);
        EXPECT_TRUE(out.SamePixels(in));
        EXPECT_EQ(host_->blur_calls().size(), c.blurs);
      }
  }
}

// The work world holds straight colour, so its blur weights colour by alpha on
// every host version.
TEST_F(GradationTest, BlurIsStraightOnEveryVersion) {
  const World in = CelFrame(Depth::k8);
  for (auto [major, minor] : {std::pair{12, 10}, {12, 11}, {13, 0}, {12, 9}, {9, 0}}) {
    host_->SetApiVersion(static_cast<A_short>(major), static_cast<A_short>(minor));
    Run(in, CelSettings(true, false), RenderPath::kSmart);
    ASSERT_FALSE(host_->blur_calls().empty());
    for (const BlurCall& b : host_->blur_calls()) EXPECT_EQ(b.mode, PF_MF_Alpha_STRAIGHT);
  }
}

// The render against the literal algorithm: plain passes exactly at every depth;
// segmented passes blur a window per region, exactly equal at 8 and 16 bits and
// within rounding in float.
TEST_F(GradationTest, MatchesWholeFrameReference) {
  for (Depth d : kDepths) {
    World in = CelFrame(d);
    AddNearKeyPixels(in);
    for (auto [seg0, seg1] :
         {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE(std::string("depth ") + rqtest::DepthName(d) + " seg " + std::to_string(seg0) +
                   std::to_string(seg1));
      const Settings s = CelSettings(seg0, seg1);
      World ref;
      ReferenceAny(in, ref, s);
      EXPECT_FALSE(ref.SamePixels(in));
      World out = Run(in, s, RenderPath::kSmart);
      if (d != Depth::k8) {
        const size_t px = rqhost::PixelSize(d);
        auto same = [&](A_long x, A_long y) {
          return std::memcmp(in.row_bytes(y) + x * px, out.row_bytes(y) + x * px, px) == 0;
        };
        EXPECT_FALSE(same(11, 24)) << "the target's colour (key): a channel pixel";
        EXPECT_TRUE(same(15, 24)) << "one step away: not a channel pixel";
      }
      const bool exact = d != Depth::k32 || (!seg0 && !seg1);
      if (exact)
        EXPECT_TRUE(out.SamePixels(ref)) << "max diff " << MaxDiff(out, ref);
      else
        EXPECT_LE(MaxDiff(out, ref), 2e-6);
    }
  }
}

// Regions are blurred in windows around them, never the whole frame.
TEST_F(GradationTest, SegmentedPassBlursWindowsAroundRegions) {
  const World in = CelFrame(Depth::k8, 400, 300);
  Settings s = CelSettings(true, false);
  s.channels[1].range = s.channels[2].range = 0;
  World out = Run(in, s, RenderPath::kSmart);
  // Skin and shade are one channel, so a region may hold both: the two halves of
  // the split area, the right block with its shade, and the lone shade block.
  // The left half is beyond the right block's reach (13 pixels at radius 6,
  // High), so those two could share a blur, but a box around both would cost
  // more than their two windows: each region gets a window of its own.
  ASSERT_EQ(host_->blur_calls().size(), 4u);
  for (const BlurCall& b : host_->blur_calls()) {
    EXPECT_LT(A_long{b.width} * b.height, 400 * 300 / 4);
    EXPECT_EQ(b.radius, 5.0 * 1.2);
    EXPECT_EQ(b.quality, PF_Quality_HI);
  }
}

// Many separate regions: in float those far enough apart share a blur, and every
// region still comes out as the whole-frame blur of it alone gives it.
TEST_F(GradationTest, DistantRegionsShareABlur) {
  for (Depth d : kDepths) {
    SCOPED_TRACE(rqtest::DepthName(d));
    World in(d, 300, 200);
    rqtest::FillWorld8(in, kLine);
    for (A_long j = 0; j < 8; ++j)
      for (A_long i = 0; i < 12; ++i) {
        Rect(in, i * 25 + 2, j * 25 + 2, i * 25 + 23, j * 25 + 23, kSkin);
        Rect(in, i * 25 + 2, j * 25 + 12, i * 25 + 23, j * 25 + 23, kShade);
      }
    Settings s;
    s.targets = {{kSkin, 0}, {kShade, 0}};
    s.channels[0] = {2.0, 1, true};
    World ref;
    ReferenceAny(in, ref, s);
    World out = Run(in, s, RenderPath::kSmart);
    // In float those far enough apart share a blur; at 8 and 16 bits a shared box
    // would cost more than the 96 small windows.
    if (d == Depth::k32)
      EXPECT_LT(host_->blur_calls().size(), 96u / 8) << host_->blur_calls().size();
    else
      EXPECT_EQ(host_->blur_calls().size(), 96u);
    if (d == Depth::k32)
      EXPECT_LE(MaxDiff(out, ref), 2e-6);
    else
      EXPECT_TRUE(out.SamePixels(ref)) << "max diff " << MaxDiff(out, ref);
  }
}

// Small regions scattered over a frame larger than the blur's reach, at the edges
// and inside, some within one another's reach and some not, at both qualities:
// every region comes out as the whole-frame blur of it alone gives it, after a
// plain channel has left its blur in the work world.
TEST_F(GradationTest, ScatteredRegionsMatchTheWholeFrameBlur) {
  for (Depth d : kDepths) {
    World in(d, 170, 130);
    rqtest::FillWorld8(in, kLine);
    rqtest::Rng rng(11);
    for (int k = 0; k < 40; ++k) {
      const A_long x = A_long(rng.below(166)), y = A_long(rng.below(126));
      const A_long w = 1 + A_long(rng.below(6)), h = 1 + A_long(rng.below(6));
      Rect(in, x, y, x + w, y + h, kSkin);
      Rect(in, x, y + h / 2, x + w, y + h, kShade);
    }
    Rect(in, 0, 0, 170, 2, kHair);  // the plain channel
    for (int quality : {1, 2}) {
      SCOPED_TRACE(std::string(rqtest::DepthName(d)) + (quality == 1 ? " Low" : " High"));
      Settings s;
      s.targets = {{kSkin, 1}, {kShade, 1}, {kHair, 0}};
      s.channels[0] = {9.0, 2, false};
      s.channels[1] = {quality == 1 ? 7.5 : 12.5, quality, true};
      World ref;
      ReferenceAny(in, ref, s);
      World out = Run(in, s, RenderPath::kSmart);
      if (d == Depth::k32)
        EXPECT_LE(MaxDiff(out, ref), 2e-6);
      else
        EXPECT_TRUE(out.SamePixels(ref)) << "max diff " << MaxDiff(out, ref);
    }
  }
}

// A plain channel whose pixels lie in groups, some beyond one another's reach and
// some just within it (gaps of 11 to 14 pixels around the blur's reach of 12 at
// High and 6 at Low), at the frame's edges and inside, one a single pixel, after
// a segmented channel has left its blurs in the work world.  The blur is asked
// for parts around the groups (in float where the parts aligned to the frame's
// blocks stay disjoint); every pixel of the plain channel comes out as the
// whole-frame blur gives it.
TEST_F(GradationTest, PlainPassBlursPartsAroundDistantGroups) {
  for (Depth d : kDepths) {
    World in(d, 230, 150);
    rqtest::FillWorld8(in, kLine);
    Rect(in, 0, 0, 30, 20, kSkin);  // the top-left corner
    Rect(in, 10, 20, 30, 40, kShade);
    Rect(in, 200, 120, 230, 150, kSkin);  // the bottom-right corner
    Rect(in, 100, 70, 101, 71, kShade);   // one pixel
    for (A_long k = 0; k < 4; ++k) {      // gaps of 11, 12, 13 and 14 pixels
      const A_long x = 60 + 40 * k;
      Rect(in, x, 0, x + 8, 6, kSkin);
      Rect(in, x + 8 + 10 + k, 0, x + 8 + 18 + k, 6, kShade);
      Rect(in, 200, 30 + 20 * k, 230, 35 + 20 * k, kSkin);
      Rect(in, 200, 35 + 20 * k + 10 + k, 230, 45 + 20 * k + k, kShade);
    }
    rqtest::Rng rng(3);
    for (int k = 0; k < 30; ++k) {
      const A_long x = 40 + A_long(rng.below(120)), y = 90 + A_long(rng.below(55));
      Rect(in, x, y, x + 3, y + 2, kHair);  // the segmented channel
    }
    for (int quality : {1, 2}) {
      SCOPED_TRACE(std::string(rqtest::DepthName(d)) + (quality == 1 ? " Low" : " High"));
      Settings s;
      s.targets = {{kHair, 0}, {kSkin, 1}, {kShade, 1}};
      s.channels[0] = {6.0, 2, true};
      s.channels[1] = {5.0, quality, false};
      World ref;
      ReferenceAny(in, ref, s);
      World out = Run(in, s, RenderPath::kSmart);
      size_t whole = 0, parts = 0;
      for (const BlurCall& b : host_->blur_calls()) {
        if (b.radius != 5.0 * 1.2) continue;  // channel 1
        ++(b.width == 230 && b.height == 150 ? whole : parts);
      }
      if (d == Depth::k32) {
        // Float blurs parts where they stay disjoint once aligned to the whole
        // frame's blocks (at High here); the plain channel's pixels are exact,
        // the segmented channel's within rounding.
        if (quality == 2) {
          EXPECT_EQ(whole, 0u);
          EXPECT_GE(parts, 5u);
        }
        EXPECT_LE(MaxDiff(out, ref), 2e-6);
        for (A_long y = 0; y < in.height(); ++y)
          for (A_long x = 0; x < in.width(); ++x) {
            const PF_PixelFloat& p = in.at<PF_PixelFloat>(x, y);
            if (!Match(p, FromColor8<PF_PixelFloat>(kSkin)) &&
                !Match(p, FromColor8<PF_PixelFloat>(kShade)))
              continue;
            ASSERT_EQ(std::memcmp(&out.at<PF_PixelFloat>(x, y), &ref.at<PF_PixelFloat>(x, y),
                                  sizeof(PF_PixelFloat)),
                      0)
                << x << "," << y;
          }
      } else {
        EXPECT_EQ(whole, 0u);
        EXPECT_GE(parts, 5u);
        EXPECT_TRUE(out.SamePixels(ref)) << "max diff " << MaxDiff(out, ref);
      }
    }
  }
}

// Regions all within one another's reach: each is blurred on its own, more of them
// than there are waves to share out.
TEST_F(GradationTest, NearbyRegionsAreBlurredOneByOne) {
  for (Depth d : kDepths) {
    SCOPED_TRACE(rqtest::DepthName(d));
    World in(d, 120, 30);
    rqtest::FillWorld8(in, kLine);
    for (A_long i = 0; i < 60; ++i) Rect(in, 2 * i, i % 7, 2 * i + 1, 30, i % 3 ? kSkin : kShade);
    Settings s;
    s.targets = {{kSkin, 0}, {kShade, 0}};
    s.channels[0] = {60.0, 2, true};
    World ref;
    ReferenceAny(in, ref, s);
    World out = Run(in, s, RenderPath::kSmart);
    EXPECT_EQ(host_->blur_calls().size(), 60u);
    if (d == Depth::k32)
      EXPECT_LE(MaxDiff(out, ref), 2e-6);
    else
      EXPECT_TRUE(out.SamePixels(ref)) << "max diff " << MaxDiff(out, ref);
  }
}

// A checkerboard of single-pixel regions, far more than the waves can share out:
// most are blurred alone in small windows, many of them at once on several
// threads, and every region still comes out as the whole-frame blur of it alone
// gives it.
TEST_F(GradationTest, ManyRegionsBlurredAloneMatchTheWholeFrameBlur) {
  for (Depth d : kDepths) {
    World in(d, 260, 40);
    rqtest::FillWorld8(in, kLine);
    for (A_long y = 8; y < 32; ++y)
      for (A_long x = 10 + (y & 1); x < 250; x += 6) rqtest::SetPixel8(in, x, y, y % 3 ? kSkin : kShade);
    for (int quality : {1, 2}) {
      SCOPED_TRACE(std::string(rqtest::DepthName(d)) + (quality == 1 ? " Low" : " High"));
      Settings s;
      s.targets = {{kSkin, 0}, {kShade, 0}};
      s.channels[0] = {11.0, quality, true};
      World ref;
      ReferenceAny(in, ref, s);
      World out = Run(in, s, RenderPath::kSmart);
      EXPECT_GT(host_->blur_calls().size(), 32u + 300u);
      if (d == Depth::k32)
        EXPECT_LE(MaxDiff(out, ref), 2e-6);
      else
        EXPECT_TRUE(out.SamePixels(ref)) << "max diff " << MaxDiff(out, ref);
    }
  }
}

// Two separate areas of one colour: with segmentation the second comes out the
// same whether or not the first is there; without, the first bleeds across the
// thin line into it.
TEST_F(GradationTest, SegmentationKeepsSeparateAreasApart) {
  for (Depth d : kDepths) {
    SCOPED_TRACE(rqtest::DepthName(d));
    World both(d, 40, 20), alone(d, 40, 20);
    for (World* w : {&both, &alone}) {
      rqtest::FillWorld8(*w, kLine);
      Rect(*w, 21, 0, 40, 20, kSkin);
      Rect(*w, 21, 0, 40, 6, kShade);
    }
    Rect(both, 0, 0, 20, 20, kHair);  // one column of line art between the areas
    Rect(both, 0, 0, 20, 10, kSkin);
    Settings s;
    s.targets = {{kSkin, 0}, {kShade, 0}, {kHair, 0}};
    s.channels[0] = {4.0, 2, true};
    World a = Run(both, s, RenderPath::kSmart);
    World b = Run(alone, s, RenderPath::kSmart);
    for (A_long y = 0; y < 20; ++y) {
      EXPECT_EQ(std::memcmp(a.row_bytes(y) + 21 * rqhost::PixelSize(d),
                            b.row_bytes(y) + 21 * rqhost::PixelSize(d), 19 * rqhost::PixelSize(d)),
                0)
          << "row " << y;
    }
    s.channels[0].segmented = false;
    World p = Run(both, s, RenderPath::kSmart);
    World q = Run(alone, s, RenderPath::kSmart);
    EXPECT_FALSE(p.SamePixels(q)) << "without segmentation the areas should bleed";
  }
}

// A colour in two channels takes the higher channel's result, as if the lower
// channel did not hold it.
TEST_F(GradationTest, HigherChannelWinsForADuplicateColour) {
  for (Depth d : kDepths) {
    SCOPED_TRACE(rqtest::DepthName(d));
    const World in = CelFrame(d);
    Settings both;
    both.targets = {{kSkin, 0}, {kShade, 0}, {kSkin, 3}, {kShade, 3}};
    both.channels[0] = {2.0, 1, false};
    both.channels[3] = {7.0, 2, true};
    Settings high = both, low = both;
    high.channels[0].range = 0;
    low.channels[3].range = 0;
    World b = Run(in, both, RenderPath::kSmart);
    EXPECT_TRUE(b.SamePixels(Run(in, high, RenderPath::kSmart)));
    EXPECT_FALSE(b.SamePixels(Run(in, low, RenderPath::kSmart)));
  }
}

// Output alpha is the input's everywhere; alpha-0 pixels keep everything;
// semi-transparent target pixels are recoloured.
TEST_F(GradationTest, AlphaIsNeverChanged) {
  for (Depth d : kDepths) {
    SCOPED_TRACE(rqtest::DepthName(d));
    World in = CelFrame(d);
    rqtest::Rng rng(7);
    for (A_long y = 0; y < in.height(); ++y)
      for (A_long x = 0; x < in.width(); ++x) {
        const A_u_char a = rng.below(3) == 0 ? 0 : A_u_char(rng.below(256));
        switch (d) {
          case Depth::k8:
            in.at<PF_Pixel>(x, y).alpha = a;
            break;
          case Depth::k16:
            in.at<PF_Pixel16>(x, y).alpha = rq::Conv16Channel(a);
            break;
          case Depth::k32:
            in.at<PF_PixelFloat>(x, y).alpha = a / 255.0f;
            break;
        }
      }
    for (bool seg : {false, true}) {
      const Settings s = CelSettings(seg, !seg);
      World out = Run(in, s, RenderPath::kSmart);
      World ref;
      ReferenceAny(in, ref, s);
      EXPECT_LE(MaxDiff(out, ref), d == Depth::k32 ? 2e-6 : 0.0);  // the sky is segmented
      const size_t px = rqhost::PixelSize(d);
      size_t changed = 0;
      for (A_long y = 0; y < in.height(); ++y)
        for (A_long x = 0; x < in.width(); ++x) {
          const char* i = in.row_bytes(y) + x * px;
          const char* o = out.row_bytes(y) + x * px;
          const size_t alpha_bytes = px / 4;
          EXPECT_EQ(std::memcmp(i, o, alpha_bytes), 0) << x << "," << y;
          bool zero = true;
          for (size_t k = 0; k < alpha_bytes; ++k) zero = zero && i[k] == 0;
          if (zero)
            EXPECT_EQ(std::memcmp(i, o, px), 0) << x << "," << y;
          else
            changed += std::memcmp(i, o, px) != 0;
        }
      EXPECT_GT(changed, 0u);
    }
  }
}

// An extent hint that does not start at the first pixel, on an output padded
// unlike the input: the input is copied into the hint, the w x h block at the
// top-left corner is processed from the input's top-left block, and nothing else
// changes (outside the hint the output keeps what it held).  NaN alpha counts as
// not zero, so such a pixel of a target colour is recoloured.
template <class Pixel>
World ExpectedForOffsetHint(const World& in, const World& ref_block, const PF_LRect& hint,
                            const Settings& s, const World& before) {
  World exp = before.Clone();
  for (A_long y = hint.top; y < hint.bottom; ++y)
    for (A_long x = hint.left; x < hint.right; ++x) exp.at<Pixel>(x, y) = in.at<Pixel>(x, y);
  for (A_long y = 0; y < ref_block.height(); ++y)
    for (A_long x = 0; x < ref_block.width(); ++x) {
      const Pixel& p = in.at<Pixel>(x, y);
      bool target = false;
      for (const Target& t : s.targets) target = target || Match(p, FromColor8<Pixel>(t.color));
      if (!target || !(p.alpha != 0)) continue;
      const Pixel& r = ref_block.at<Pixel>(x, y);
      Pixel& e = exp.at<Pixel>(x, y);
      e.red = r.red, e.green = r.green, e.blue = r.blue;
    }
  return exp;
}

TEST_F(GradationTest, OffsetExtentHintWorksOnTheTopLeftBlock) {
  constexpr A_long kW = 72, kH = 56;
  const PF_LRect hint{5, 3, kW, kH};
  const A_long w = kW - hint.left, h = kH - hint.top;
  for (Depth d : kDepths) {
    World in = CelFrame(d, kW, kH);
    if (d == Depth::k32) in.at<PF_PixelFloat>(12, 10).alpha = std::nanf("");  // in a skin area
    World block(d, w, h, 1);
    const size_t px = rqhost::PixelSize(d);
    for (A_long y = 0; y < h; ++y) std::memcpy(block.row_bytes(y), in.row_bytes(y), size_t(w) * px);
    for (bool seg : {false, true}) {
      SCOPED_TRACE(std::string("depth ") + rqtest::DepthName(d) + " seg " + std::to_string(seg));
      const Settings s = CelSettings(seg, !seg);
      World ref;
      ReferenceAny(block, ref, s);
      World out(d, kW, kH, 9);
      rqtest::FillWorld8(out, PF_Pixel{7, 7, 7, 7});
      World expected;
      switch (d) {
        case Depth::k8:
          expected = ExpectedForOffsetHint<PF_Pixel>(in, ref, hint, s, out);
          break;
        case Depth::k16:
          expected = ExpectedForOffsetHint<PF_Pixel16>(in, ref, hint, s, out);
          break;
        case Depth::k32:
          expected = ExpectedForOffsetHint<PF_PixelFloat>(in, ref, hint, s, out);
          break;
      }
      out.set_extent_hint(hint);
      Apply(*host_, s);
      World src = in.Clone();
      ASSERT_EQ(rqtest::RenderChecked(*host_, src, out, RenderPath::kSmart), PF_Err_NONE);
      for (const BlurCall& b : host_->blur_calls()) {
        EXPECT_LE(b.width, w);
        EXPECT_LE(b.height, h);
      }
      if (d == Depth::k32) {
        const PF_PixelFloat& nan_px = out.at<PF_PixelFloat>(12, 10);
        EXPECT_TRUE(std::isnan(nan_px.alpha));
        EXPECT_NE(nan_px.blue, in.at<PF_PixelFloat>(12, 10).blue) << "a NaN alpha is not zero";
        expected.at<PF_PixelFloat>(12, 10).alpha = 0;  // NaN compares unequal to itself
        out.at<PF_PixelFloat>(12, 10).alpha = 0;
      }
      if (d == Depth::k32 && seg)
        EXPECT_LE(MaxDiff(out, expected), 2e-6);
      else
        EXPECT_TRUE(out.SamePixels(expected)) << "max diff " << MaxDiff(out, expected);
    }
  }
}

// Without memory for the segmented pass's scratch the frame reports
// PF_Err_OUT_OF_MEMORY and the output holds the copy of the input, even after an
// earlier channel has written it.  Run in a child process whose address space is
// capped just above what the frame needs up to the failing allocation.
TEST_F(GradationTest, OutOfMemoryLeavesTheCopy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer and ThreadSanitizer reserve terabytes of shadow memory up
  // front and serve allocations from their own arenas, so an address-space cap
  // cannot make one chosen allocation fail: the child would stall or die in the
  // sanitizer.
  GTEST_SKIP() << "an address-space cap cannot fail one allocation under a sanitizer";
#endif
  // The child is a fresh run of this test alone, and large blocks come straight
  // from the system and go back to it, so no free heap memory from earlier tests
  // can satisfy the allocation that is meant to fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The host runs large clears and copies on helper threads.  A thread that has
  // allocated leaves a malloc arena whose reserved (already counted) address space
  // can serve the allocation meant to fail, and cached thread stacks unmapped
  // under the cap would give the frame more room: the child, which reads this
  // when it starts, keeps one arena and no stack cache.
  setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0:glibc.malloc.arena_max=1", 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  constexpr A_long kW = 2000, kH = 1500;
  const size_t pixels = size_t{kW} * kH;
  const size_t work_bytes = size_t{kW + 3} * 4 * kH;  // the host pads every row
  struct Case {
    const char* name;
    size_t extra;  // address space granted beyond the frame's worlds
    size_t blurs;  // blurs done before the failure
  } cases[] = {
      {"labels", work_bytes + pixels + (2u << 20), 0},
      {"region records", work_bytes + pixels * 5 + (8u << 20), 1},
  };
  // Hair along the top for the plain channel 0, then a checkerboard of skin: every
  // skin pixel a region of its own for the segmented channel 1.
  World in(Depth::k8, kW, kH);
  rqtest::FillWorld8(in, kLine);
  Rect(in, 0, 0, kW, 100, kHair);
  for (A_long y = 100; y < kH; ++y)
    for (A_long x = (y & 1); x < kW; x += 2) in.at<PF_Pixel>(x, y) = kSkin;
  Settings s;
  s.targets = {{kHair, 0}, {kSkin, 1}};
  s.channels[0] = {2.0, 1, false};
  s.channels[1] = {2.0, 1, true};
  Apply(*host_, s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World out(Depth::k8, kW, kH);
    auto child = [&] {
      setenv("RQHOST_THREADS", "1", 1);  // no thread stacks under the cap
      long pages = 0;
      FILE* f = std::fopen("/proc/self/statm", "r");
      if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) _exit(10);
      std::fclose(f);
      const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + c.extra;
      rlimit lim{cap, cap};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
      host_->ClearLog();
      const PF_Err err = host_->Render(in, out, RenderPath::kSmart);
      if (err != PF_Err_OUT_OF_MEMORY) _exit(12);
      if (!out.SamePixels(in)) _exit(13);
      if (host_->blur_calls().size() != c.blurs) _exit(14);
      if (host_->Leaks().any()) _exit(15);
      _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
