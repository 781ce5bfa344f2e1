// Scroll through our host: loop and no-loop shifts at every depth and path
// (including shifts of whole widths and far beyond what a 16.16 fixed-point
// position holds), the offset extent and a missing sampler suite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace rqtest;

// What the frame must be: with loop the source pixel at the positions taken modulo
// the area; without it the shifted pixel where it lies in the source and a
// transparent one everywhere else, however far away.
World Expected(const World& in, int64_t sx, int64_t sy, bool loop) {
  World out(in.depth(), in.width(), in.height());
  const int64_t w = in.width(), h = in.height();
  const size_t ps = rqhost::PixelSize(in.depth());
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      int64_t X = x + sx, Y = y + sy;
      if (loop) X = ((X % w) + w) % w, Y = ((Y % h) + h) % h;
      char* d = out.row_bytes(A_long(y)) + x * ps;
      if (X >= 0 && X < w && Y >= 0 && Y < h)
        std::memcpy(d, in.row_bytes(A_long(Y)) + X * ps, ps);
      else
        std::memset(d, 0, ps);
    }
  return out;
}

struct ShiftCase {
  A_long sx, sy;
  bool loop;
};

constexpr A_long kW = 13, kH = 7;

const ShiftCase kShifts[] = {
    {0, 0, false},
    {0, 0, true},
    {10, 0, false},
    {10, 0, true},
    {-1, 0, true},
    {-1, 0, false},
    {3, 2, false},
    {-4, -3, false},
    {kW, 0, true},
    {-kW, 0, true},
    {3 * kW, 0, true},
    {0, 3 * kH, true},
    {0, -kH, true},
    {kW, kH, false},
    {-kW, 0, false},
    {5, -9, true},
    // Beyond the fixed-point range: 65539 would wrap to 3 in 16.16 form.
    {65536 + 3, 0, false},
    {0, 65536 + 2, false},
    {-65536, -65536, false},
    {1000000, -1000000, false},
    {1000000, -1000000, true},
    {-999999, 3, true},
};

class ScrollShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ScrollShift, EveryDepthAndPath) {
  const ShiftCase c = GetParam();
  const std::pair<Depth, RenderPath> targets[] = {{Depth::k8, RenderPath::kPlain},
                                                  {Depth::k8, RenderPath::kSmart},
                                                  {Depth::k16, RenderPath::kPlain},
                                                  {Depth::k16, RenderPath::kSmart},
                                                  {Depth::k32, RenderPath::kSmart}};
  for (auto [d, path] : targets) {
    auto host = LoadEffect("RQ_Scroll");
    host->SetInt(1, c.sx);
    host->SetInt(2, c.sy);
    host->SetInt(3, c.loop ? 1 : 0);
    World in(d, kW, kH), out(d, kW, kH);
    FillRandom(in, 17);
    // Opaque everywhere, so a transparent output pixel can only come from outside.
    FillRandom(out, 18);
    for (A_long y = 0; y < kH; ++y)
      for (A_long x = 0; x < kW; ++x) {
        if (d == Depth::k8)
          in.at<PF_Pixel>(x, y).alpha = 255;
        else if (d == Depth::k16)
          in.at<PF_Pixel16>(x, y).alpha = 32768;
        else
          in.at<PF_PixelFloat>(x, y).alpha = 1.0f;
      }
    ASSERT_EQ(RenderChecked(*host, in, out, path), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(Expected(in, c.sx, c.sy, c.loop)))
        << "depth " << DepthName(d) << (path == RenderPath::kPlain ? " plain" : " smart");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScrollShift, ::testing::ValuesIn(kShifts));

// A frame tall enough for its rows to be shared out over threads: every split
// gives the same frame as the pixel-by-pixel definition.
TEST(Scroll, RowsSharedOverThreads) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32})
    for (const ShiftCase& c : {ShiftCase{7, -40, false}, ShiftCase{-5, 333, true},
                               ShiftCase{0, 0, false}, ShiftCase{30, 260, false}}) {
      auto host = LoadEffect("RQ_Scroll");
      host->SetInt(1, c.sx);
      host->SetInt(2, c.sy);
      host->SetInt(3, c.loop ? 1 : 0);
      World in(d, 23, 301), out(d, 23, 301);
      FillRandom(in, 21);
      FillRandom(out, 22);
      ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
      EXPECT_TRUE(out.SamePixels(Expected(in, c.sx, c.sy, c.loop)))
          << DepthName(d) << " " << c.sx << "," << c.sy << (c.loop ? " loop" : "");
    }
}

// The area is the extent hint's size counted from the first pixel: with an offset
// hint the block at the top-left is written and nothing else.
TEST(Scroll, OffsetExtentWritesTheTopLeftBlock) {
  auto host = LoadEffect("RQ_Scroll");
  host->SetInt(1, 2);
  host->SetInt(2, 1);
  host->SetInt(3, 1);
  World in(Depth::k8, 9, 6), out(Depth::k8, 9, 6);
  FillRandom(in, 4);
  FillRandom(out, 5);
  out.set_extent_hint(PF_LRect{3, 2, 8, 6});  // 5 x 4
  World want = out.Clone();
  for (A_long y = 0; y < 4; ++y)
    for (A_long x = 0; x < 5; ++x)
      want.at<PF_Pixel>(x, y) = in.at<PF_Pixel>((x + 2) % 5, (y + 1) % 4);
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_NONE);
  EXPECT_TRUE(out.SamePixels(want));
}

TEST(Scroll, MissingSamplerSuiteIsAnError) {
  const std::pair<Depth, const char*> suites[] = {{Depth::k8, "PF Sampling8 Suite"},
                                                  {Depth::k16, "PF Sampling16 Suite"},
                                                  {Depth::k32, "PF SamplingFloat Suite"}};
  for (auto [d, name] : suites) {
    auto host = LoadEffect("RQ_Scroll");
    host->faults().missing_suite = name;
    World in(d, 4, 3), out(d, 4, 3);
    FillRandom(in, 3);
    EXPECT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), PF_Err_BAD_CALLBACK_PARAM) << name;
  }
}

}  // namespace
