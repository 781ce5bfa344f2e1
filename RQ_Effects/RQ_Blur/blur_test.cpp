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
  EXPECT_EQ(host->blur_calls()[0].mode, PF_MF_Alpha_PREMUL);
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

}  // namespace
