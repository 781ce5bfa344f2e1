// ExpandRegion through our host: the square growth and its clipping, the
// transparency option, colour matching per depth, and the fast
// dilation against the literal run painting on random fixtures in both paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pixels.h"
#include "test_support.h"

namespace {

using namespace rqtest;

// Each test loads the effect into a host, sets its parameters by index (1 the region colour, 2 the
// expand size, 3 the transparency switch), renders one frame through RenderChecked and compares
// the output with an expected frame. The small tests state that frame by hand. The parameterised
// suite builds it with Model, a slow painter that shares no dilation code with the render, and
// runs it over the list from ModelCases. Model and render must see the same input and the same
// colour at the frame's depth, or the comparison means nothing.
constexpr PF_Pixel kRegion8{255, 10, 20, 30};

// A 9 x 8 frame with region pixels at (4, 3), at the bottom-left corner (0, 7) and
// at the right edge (8, 0); expand 2 paints the 5 x 5 square around each, clipped.
TEST(ExpandRegion, SquareAroundEachPixelClippedAtTheEdges) {
  auto host = LoadEffect("RQ_ExpandRegion");
  host->SetColor(1, kRegion8);
  host->SetInt(2, 2);
  World in(Depth::k8, 9, 8), out(Depth::k8, 9, 8);
  FillWorld8(in, PF_Pixel{200, 1, 2, 3});
  // Alpha 50 differs from both the colour's 255 and the background's 200, so a painted pixel shows
  // that the match ignored alpha and that the paint wrote full alpha.
  const PF_Pixel region_pixel{50, 10, 20, 30};  // alpha does not take part
  in.at<PF_Pixel>(4, 3) = region_pixel;
  in.at<PF_Pixel>(0, 7) = region_pixel;
  in.at<PF_Pixel>(8, 0) = region_pixel;
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kPlain), PF_Err_NONE);
  for (A_long y = 0; y < 8; ++y)
    for (A_long x = 0; x < 9; ++x) {
      // With expand 2, (4, 3) covers columns 2..6 and rows 1..5, the corner (0, 7) keeps only
      // columns 0..2 and rows 5..7, and (8, 0) keeps columns 6..8 and rows 0..2.
      const bool painted = (std::abs(x - 4) <= 2 && std::abs(y - 3) <= 2) || (x <= 2 && y >= 5) ||
                           (x >= 6 && y <= 2);
      const PF_Pixel p = out.at<PF_Pixel>(x, y);
      const PF_Pixel want = painted ? kRegion8 : PF_Pixel{200, 1, 2, 3};
      EXPECT_TRUE(p.alpha == want.alpha && p.red == want.red && p.green == want.green &&
                  p.blue == want.blue)
          << "at " << x << "," << y;
    }
}

TEST(ExpandRegion, TransparentLeavesTheRegionAlone) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_ExpandRegion");
    host->SetColor(1, kRegion8);
    host->SetInt(3, 1);
    World in(d, 6, 4), out(d, 6, 4);
    // The expected frame treats only the two pixels set below as region, so the random fill must
    // not produce the region colour elsewhere; keep that in mind when changing the seed or the
    // size.
    FillRandom(in, 7);
    // A fully transparent pixel still counts as region and comes out with full alpha.
    SetPixel8(in, 2, 1, PF_Pixel{0, 10, 20, 30});
    SetPixel8(in, 3, 1, PF_Pixel{90, 10, 20, 30});
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    // Starting from the input checks that clearing touches alpha alone: the other pixels must keep
    // their red, green and blue.
    World want = in.Clone();
    for (A_long y = 0; y < 4; ++y)
      for (A_long x = 0; x < 6; ++x) {
        if (y == 1 && (x == 2 || x == 3))
          SetPixel8(want, x, y, kRegion8);
        else if (d == Depth::k8)
          want.at<PF_Pixel>(x, y).alpha = 0;
        else if (d == Depth::k16)
          want.at<PF_Pixel16>(x, y).alpha = 0;
        else
          want.at<PF_PixelFloat>(x, y).alpha = 0;
      }
    EXPECT_TRUE(out.SamePixels(want)) << DepthName(d);
  }
}

// 16 bits match only CONV16 of the 8-bit colour exactly; float matches the host's
// float colour to four decimals, not the 8-bit value / 255.
TEST(ExpandRegion, ColourMatchingPerDepth) {
  {
    auto host = LoadEffect("RQ_ExpandRegion");
    host->SetColor(1, kRegion8);
    host->SetInt(3, 1);
    World in(Depth::k16, 3, 1), out(Depth::k16, 3, 1);
    const PF_Pixel16 c = rq::CONV16(kRegion8);
    in.at<PF_Pixel16>(0, 0) = PF_Pixel16{7, c.red, c.green, c.blue};
    in.at<PF_Pixel16>(1, 0) = PF_Pixel16{7, A_u_short(c.red + 1), c.green, c.blue};
    in.at<PF_Pixel16>(2, 0) = PF_Pixel16{7, c.red, c.green, A_u_short(c.blue - 1)};
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kPlain), PF_Err_NONE);
    // The match goes from alpha 7 to the 16-bit full value 32768. The zeros beside it also depend
    // on expand being 0 here, since a size of 1 would paint column 1 from column 0.
    EXPECT_EQ(out.at<PF_Pixel16>(0, 0).alpha, 32768);
    EXPECT_EQ(out.at<PF_Pixel16>(1, 0).alpha, 0);
    EXPECT_EQ(out.at<PF_Pixel16>(2, 0).alpha, 0);
  }
  {
    auto host = LoadEffect("RQ_ExpandRegion");
    host->SetColor(1, kRegion8);
    // Deliberately unrelated to kRegion8, so column 2, which holds the 8-bit colour over 255, can
    // only match if the render wrongly used that colour.
    const PF_PixelFloat cf{1.0f, 0.25f, 0.5f, 0.75f};
    host->SetFloatColor(1, cf);
    host->SetInt(3, 1);
    World in(Depth::k32, 4, 1), out(Depth::k32, 4, 1);
    // Scaled by 10000, 0.25004 gives 2500.4 and rounds to 2500 like 0.25, while 0.25006 gives
    // 2500.6 and rounds to 2501.
    in.at<PF_PixelFloat>(0, 0) = PF_PixelFloat{0.3f, 0.25004f, 0.5f, 0.75f};  // rounds equal
    in.at<PF_PixelFloat>(1, 0) = PF_PixelFloat{0.3f, 0.25006f, 0.5f, 0.75f};  // rounds apart
    in.at<PF_PixelFloat>(2, 0) = PF_PixelFloat{0.3f, 10 / 255.0f, 20 / 255.0f, 30 / 255.0f};
    in.at<PF_PixelFloat>(3, 0) = PF_PixelFloat{0.3f, 0.25f, 0.5f, 0.75f};
    ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
    const float want_alpha[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    for (A_long x = 0; x < 4; ++x) {
      const PF_PixelFloat p = out.at<PF_PixelFloat>(x, 0);
      EXPECT_EQ(p.alpha, want_alpha[x]) << x;
      // A matched pixel takes the parameter's exact colour even without growth: column 0 must
      // change from 0.25004 to 0.25.
      if (want_alpha[x] == 1.0f) {
        EXPECT_TRUE(p.red == cf.red && p.green == cf.green && p.blue == cf.blue) << x;
      }
    }
  }
}

// The literal definition: copy, optionally clear the others' alpha, then every run
// of region pixels of every source row paints its band of rows and columns.
template <class Pixel>
World Model(const World& in, Pixel color, Pixel paint, A_long e, bool transparent) {
  World out = in.Clone();
  const A_long w = in.width(), h = in.height();
  // Matching reads `in` throughout, never `out`, so painted pixels cannot seed further growth. At
  // 8 and 16 bits the render uses its own masked-word matcher, so the two matchers are checked
  // against each other as well.
  const rq::ColorMatcher<Pixel> match(color);
  // Clearing has to come before painting, because a pixel near a region must end with the paint's
  // full alpha, not 0.
  if (transparent)
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x)
        if (!match(in.at<Pixel>(x, y))) out.at<Pixel>(x, y).alpha = 0;
  for (A_long y = 0; y < h; ++y)
    for (A_long a = 0; a < w; ++a) {
      if (!match(in.at<Pixel>(a, y))) continue;
      // The run a..b is inclusive: columns 3..5 with e = 2 paint columns 1..7.
      A_long b = a;
      while (b + 1 < w && match(in.at<Pixel>(b + 1, y))) ++b;
      // A negative e leaves the range empty (e = -1 runs from y + 1 to y - 1), so nothing is
      // painted, as in the render.
      for (A_long r = std::max(y - e, 0); r <= std::min(y + e, h - 1); ++r)
        for (A_long c = std::max(a - e, 0); c <= std::min(b + e, w - 1); ++c)
          out.at<Pixel>(c, r) = paint;
      a = b;
    }
  return out;
}

struct ModelCase {
  Depth depth;
  RenderPath path;
  A_long expand;
  bool transparent;
  // The default width fits in one partly used 64-bit mask word, and both sides are smaller than
  // the largest regular expand of 40, so the render's clipping of the size is exercised.
  A_long w = 37, h = 23;
};

class ExpandRegionModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ExpandRegionModel, MatchesTheRunPainting) {
  const ModelCase c = GetParam();
  auto host = LoadEffect("RQ_ExpandRegion");
  host->SetColor(1, kRegion8);
  host->SetInt(2, c.expand);
  host->SetInt(3, c.transparent ? 1 : 0);
  const A_long w = c.w, h = c.h;
  World in(c.depth, w, h), out(c.depth, w, h);
  FillRandom(in, 5);
  // Region pixels in short runs and a few long ones, some touching the edges.
  Rng rng(99);
  // Rows 3, 10, 17 and so on are about 60% region, which yields long runs; the others are about
  // 4%, which leaves isolated pixels and gaps. Random alpha keeps the match independent of it.
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x)
      if (rng.below(100) < (y % 7 == 3 ? 60u : 4u))
        SetPixel8(in, x, y, PF_Pixel{A_u_char(rng.below(256)), 10, 20, 30});
  SetPixel8(in, 0, 0, kRegion8);
  // The two opposite corners are always region, forcing clipping at all four edges. At width 129
  // this one is the only bit of the third mask word.
  SetPixel8(in, w - 1, h - 1, kRegion8);
  ASSERT_EQ(RenderChecked(*host, in, out, c.path), PF_Err_NONE);
  World want;
  switch (c.depth) {
    case Depth::k8:
      want = Model<PF_Pixel>(in, kRegion8, kRegion8, c.expand, c.transparent);
      break;
    case Depth::k16: {
      const PF_Pixel16 c16 = rq::CONV16(kRegion8);
      want = Model<PF_Pixel16>(in, c16, c16, c.expand, c.transparent);
      break;
    }
    case Depth::k32: {
      // No float colour is set in this test, so the reference relies on the host deriving it as
      // each channel over 255.
      const PF_PixelFloat cf{1.0f, 10 / 255.0f, 20 / 255.0f, 30 / 255.0f};
      want = Model<PF_PixelFloat>(in, cf, cf, c.expand, c.transparent);
      break;
    }
  }
  EXPECT_TRUE(out.SamePixels(want));
}

std::vector<ModelCase> ModelCases() {
  std::vector<ModelCase> cases;
  // Float is paired with the smart path only, as the plain path does not render it.
  const std::pair<Depth, RenderPath> targets[] = {{Depth::k8, RenderPath::kPlain},
                                                  {Depth::k8, RenderPath::kSmart},
                                                  {Depth::k16, RenderPath::kPlain},
                                                  {Depth::k16, RenderPath::kSmart},
                                                  {Depth::k32, RenderPath::kSmart}};
  // At 23 rows, expand 5 makes blocks of 11, 11 and 1 rows, so windows straddle blocks; 20 gives
  // one 41-row block; 40 is clipped to 22.
  for (auto [d, p] : targets)
    for (A_long e : {-1, 0, 1, 2, 5, 20, 40})
      for (bool t : {false, true}) cases.push_back({d, p, e, t});
  // Rows of whole 64-pixel words and of words and a part.
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (A_long w : {64, 129})
      for (auto [e, t] : {std::pair<A_long, bool>{3, false}, {20, true}, {0, false}})
        cases.push_back({d, RenderPath::kSmart, e, t, w, 45});
  // Sizes beyond the slider's range: a window of more than 255 rows.
  cases.push_back({Depth::k8, RenderPath::kSmart, 130, false, 19, 301});
  // The render clips this size to 300 rows and 18 columns, so any region pixel reaches the whole
  // frame; the 130 case instead keeps a 261-row block and splits the 301 rows in two.
  cases.push_back({Depth::k32, RenderPath::kSmart, 1000000, true, 19, 301});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpandRegionModel, ::testing::ValuesIn(ModelCases()));

TEST(ExpandRegion, NoRegionPixelGivesTheInput) {
  auto host = LoadEffect("RQ_ExpandRegion");
  host->SetColor(1, kRegion8);
  // One false match would flood the whole 11 x 9 frame at this size, so confusing blue 31 with 30
  // cannot go unnoticed. With no region bits, the render skips painting on every row and leaves
  // the copy.
  host->SetInt(2, 20);
  World in(Depth::k8, 11, 9), out(Depth::k8, 11, 9);
  FillWorld8(in, PF_Pixel{255, 10, 20, 31});
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  EXPECT_TRUE(out.SamePixels(in));
}

}  // namespace
