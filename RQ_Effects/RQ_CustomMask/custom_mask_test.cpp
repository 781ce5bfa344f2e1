// CustomMask through our host: radius 0 giving the mask colour under the input's
// alpha, the input's colour never reaching the output, the host's float colour,
// the blur call.
#include <gtest/gtest.h>

#include <string>

#include "pixels.h"
#include "test_support.h"

namespace {

using namespace rqtest;

constexpr PF_Pixel kMask8{255, 40, 120, 200};

// The expected frame at radius 0: the mask colour of the depth with the input's
// alpha at every pixel.
World MaskUnderAlpha(const World& in, PF_Pixel c8, PF_PixelFloat cf) {
  World out = in.Clone();
  for (A_long y = 0; y < in.height(); ++y)
    for (A_long x = 0; x < in.width(); ++x) {
      switch (in.depth()) {
        case Depth::k8: {
          auto& p = out.at<PF_Pixel>(x, y);
          p = PF_Pixel{p.alpha, c8.red, c8.green, c8.blue};
          break;
        }
        case Depth::k16: {
          const PF_Pixel16 c = rq::CONV16(c8);
          auto& p = out.at<PF_Pixel16>(x, y);
          p = PF_Pixel16{p.alpha, c.red, c.green, c.blue};
          break;
        }
        case Depth::k32: {
          auto& p = out.at<PF_PixelFloat>(x, y);
          p = PF_PixelFloat{p.alpha, cf.red, cf.green, cf.blue};
          break;
        }
      }
    }
  return out;
}

TEST(CustomMask, RadiusZeroIsTheMaskColourUnderTheInputAlpha) {
  const std::pair<Depth, RenderPath> targets[] = {{Depth::k8, RenderPath::kPlain},
                                                  {Depth::k8, RenderPath::kSmart},
                                                  {Depth::k16, RenderPath::kPlain},
                                                  {Depth::k16, RenderPath::kSmart},
                                                  {Depth::k32, RenderPath::kSmart}};
  for (auto [d, path] : targets) {
    auto host = LoadEffect("RQ_CustomMask");
    host->SetColor(1, kMask8);
    World in(d, 11, 6), out(d, 11, 6);
    FillRandom(in, 21);
    SetPixel8(in, 3, 2, PF_Pixel{0, 9, 9, 9});  // alpha 0 keeps the mask colour
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    const PF_PixelFloat cf{1.0f, kMask8.red / 255.0f, kMask8.green / 255.0f, kMask8.blue / 255.0f};
    EXPECT_TRUE(out.SamePixels(MaskUnderAlpha(in, kMask8, cf))) << DepthName(d);
    ASSERT_EQ(host->blur_calls().size(), 1u);
    EXPECT_EQ(host->blur_calls()[0].radius, 0.0);
    EXPECT_EQ(host->blur_calls()[0].mode, PF_MF_Alpha_PREMUL);
    EXPECT_EQ(host->blur_calls()[0].quality, PF_Quality_HI);
  }
}

// Float renders take the host's float form of the colour, which here is no
// 8-bit value / 255.
TEST(CustomMask, FloatUsesTheHostsFloatColour) {
  auto host = LoadEffect("RQ_CustomMask");
  host->SetColor(1, kMask8);
  const PF_PixelFloat cf{1.0f, 0.123f, 1.5f, -0.25f};
  host->SetFloatColor(1, cf);
  World in(Depth::k32, 7, 4), out(Depth::k32, 7, 4);
  FillRandom(in, 8);
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  EXPECT_TRUE(out.SamePixels(MaskUnderAlpha(in, kMask8, cf)));
}

// The amount goes to the host's blur unchanged at every depth, and the input's
// red, green and blue play no part: two inputs with one alpha give one frame.
TEST(CustomMask, InputColourNeverReachesTheOutput) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    auto host = LoadEffect("RQ_CustomMask");
    host->SetColor(1, kMask8);
    host->SetFloat(2, 2.5);
    World a(d, 15, 9), b(d, 15, 9), out_a(d, 15, 9), out_b(d, 15, 9);
    FillRandom(a, 31);
    FillRandom(b, 32);
    const size_t ps = rqhost::PixelSize(d);
    for (A_long y = 0; y < 9; ++y)  // same alpha, other colours
      for (A_long x = 0; x < 15; ++x)
        std::memcpy(b.row_bytes(y) + x * ps, a.row_bytes(y) + x * ps, ps / 4);
    ASSERT_EQ(RenderChecked(*host, a, out_a, RenderPath::kSmart), PF_Err_NONE);
    ASSERT_EQ(RenderChecked(*host, b, out_b, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out_a.SamePixels(out_b)) << DepthName(d);
    ASSERT_EQ(host->blur_calls().size(), 2u);
    EXPECT_EQ(host->blur_calls()[0].radius, 2.5);
  }
}

}  // namespace
