// Blur through our host: the radius and quality it hands the fast blur per depth.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace rqtest;

struct RadiusCase {
  Depth depth;
  RenderPath path;
  double size;
  A_long quality;
  double radius;
  PF_Quality expect_quality;
};

class BlurRadius : public ::testing::TestWithParam<RadiusCase> {};

TEST_P(BlurRadius, PassesTheDepthsRadiusAndQuality) {
  const RadiusCase c = GetParam();
  auto host = LoadEffect("RQ_Blur");
  host->SetFloat(1, c.size);
  host->SetInt(2, c.quality);
  World in(c.depth, 9, 7), out(c.depth, 9, 7);
  FillRandom(in, 3);
  ASSERT_EQ(RenderChecked(*host, in, out, c.path), PF_Err_NONE);
  ASSERT_EQ(host->blur_calls().size(), 1u);
  EXPECT_EQ(host->blur_calls()[0].radius, c.radius);
  EXPECT_EQ(host->blur_calls()[0].mode, PF_MF_Alpha_STRAIGHT);
  EXPECT_EQ(host->blur_calls()[0].quality, c.expect_quality);
  if (c.radius == 0) {
    EXPECT_TRUE(out.SamePixels(in));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlurRadius,
    ::testing::Values(RadiusCase{Depth::k8, RenderPath::kSmart, 2.9, 2, 2.0, PF_Quality_HI},
                      RadiusCase{Depth::k16, RenderPath::kPlain, 2.9, 1, 2.0, PF_Quality_LO},
                      RadiusCase{Depth::k32, RenderPath::kSmart, 2.9, 2, 2.9, PF_Quality_HI},
                      RadiusCase{Depth::k8, RenderPath::kPlain, 0.5, 2, 0.0, PF_Quality_HI},
                      RadiusCase{Depth::k32, RenderPath::kSmart, 0.5, 1, 0.5, PF_Quality_LO},
                      RadiusCase{Depth::k16, RenderPath::kSmart, 0.0, 2, 0.0, PF_Quality_HI},
                      // Sizes beyond the slider's range (only a host that ignores
                      // it sends them) keep their whole part at integer depths.
                      RadiusCase{Depth::k8, RenderPath::kSmart, 1e10 + 0.5, 2, 1e10, PF_Quality_HI},
                      RadiusCase{Depth::k16, RenderPath::kPlain, -0.5, 2, 0.0, PF_Quality_HI}));

// An opaque red disc on a transparent ground that hides cyan: weighted by alpha,
// the hidden colour takes no part, so wherever the blur leaves any alpha the green
// and blue are exactly zero and the red stays (nearly) full; a blur of each channel
// on its own would tint the whole soft edge cyan.
class BlurHiddenColour : public ::testing::TestWithParam<std::tuple<Depth, A_long>> {};

TEST_P(BlurHiddenColour, StaysOutOfTheVisibleEdge) {
  const auto [depth, quality] = GetParam();
  auto host = LoadEffect("RQ_Blur");
  host->SetFloat(1, 6.0);
  host->SetInt(2, quality);
  constexpr A_long kSize = 40;
  World in(depth, kSize, kSize), out(depth, kSize, kSize);
  for (A_long y = 0; y < kSize; ++y)
    for (A_long x = 0; x < kSize; ++x) {
      const double dx = x - 19.5, dy = y - 19.5;
      SetPixel8(in, x, y,
                dx * dx + dy * dy < 100.0 ? PF_Pixel{255, 255, 0, 0} : PF_Pixel{0, 0, 255, 255});
    }
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  const double full = FullScale(depth);
  int soft = 0;
  for (A_long y = 0; y < kSize; ++y)
    for (A_long x = 0; x < kSize; ++x) {
      const double a = GetChannel(out, x, y, 0);
      if (a == 0) continue;
      if (a < full) ++soft;
      EXPECT_GE(GetChannel(out, x, y, 1), 0.99 * full) << x << "," << y;
      EXPECT_EQ(GetChannel(out, x, y, 2), 0.0) << x << "," << y;
      EXPECT_EQ(GetChannel(out, x, y, 3), 0.0) << x << "," << y;
    }
  EXPECT_GT(soft, 100);  // the edge is soft, so the test saw it
}

INSTANTIATE_TEST_SUITE_P(Cases, BlurHiddenColour,
                         ::testing::Combine(EveryDepth(), ::testing::Values(A_long{1}, A_long{2})));

}  // namespace
