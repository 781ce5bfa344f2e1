// Blur through our host: radius rules per depth, quality choice, both paths.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace rqtest;

TEST(Blur, ParameterTable) {
  auto host = LoadEffect("RQ_Blur");
  EXPECT_EQ(host->match_name(), "RQ_Blur_01_");
  ASSERT_EQ(host->num_params(), 3);
  const auto& p = host->params();
  EXPECT_EQ(std::string(p[1].def.name), rqhost::Utf8ToShiftJis("ブラーサイズ"));
  EXPECT_EQ(p[1].def.param_type, PF_Param_FLOAT_SLIDER);
  EXPECT_FLOAT_EQ(p[1].def.u.fs_d.valid_max, 255.0f);
  EXPECT_EQ(p[1].def.u.fs_d.precision, 1);
  EXPECT_EQ(std::string(p[2].def.name), rqhost::Utf8ToShiftJis("ブラー品質"));
  EXPECT_EQ(p[2].choices, rqhost::Utf8ToShiftJis("低品質|高品質"));
  EXPECT_EQ(p[2].def.u.pd.dephault, 2);
  EXPECT_EQ(p[1].def.uu.id, 1);
  EXPECT_EQ(p[2].def.uu.id, 2);
}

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

TEST(Blur, BothPathsGiveTheSameFrame) {
  for (Depth d : {Depth::k8, Depth::k16}) {
    auto host = LoadEffect("RQ_Blur");
    host->SetFloat(1, 3.0);
    World in(d, 21, 13), a(d, 21, 13), b(d, 21, 13);
    FillRandom(in, 11);
    ASSERT_EQ(RenderChecked(*host, in, a, RenderPath::kSmart), PF_Err_NONE);
    ASSERT_EQ(RenderChecked(*host, in, b, RenderPath::kPlain), PF_Err_NONE);
    EXPECT_TRUE(a.SamePixels(b)) << DepthName(d);
  }
}

TEST(Blur, WorkWorldFailureIsAnError) {
  auto host = LoadEffect("RQ_Blur");
  host->faults().fail_new_world = true;
  World in(Depth::k8, 5, 5), out(Depth::k8, 5, 5);
  FillRandom(in, 1);
  World before = out.Clone();
  EXPECT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_OUT_OF_MEMORY);
  EXPECT_TRUE(out.SamePixels(before));
}

}  // namespace
