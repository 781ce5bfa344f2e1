// The host's sub-pixel samplers: exact at integer positions, bilinear between,
// zero outside the world, at every depth.
#include <gtest/gtest.h>

#include <cmath>

#include "host.h"
#include "test_support.h"

namespace {

using rqhost::Depth;
using rqhost::World;
using rqtest::GetChannel;

// Samples the world's depth at (x, y) in 16.16 and returns the four channels.
void Sample(const World& w, PF_Fixed x, PF_Fixed y, double out[4]) {
  switch (w.depth()) {
    case Depth::k8: {
      PF_Pixel p{};
      ASSERT_EQ(rqhost::SubpixelSample8(w.def(), x, y, &p), PF_Err_NONE);
      for (int c = 0; c < 4; ++c) out[c] = (&p.alpha)[c];
      break;
    }
    case Depth::k16: {
      PF_Pixel16 p{};
      ASSERT_EQ(rqhost::SubpixelSample16(w.def(), x, y, &p), PF_Err_NONE);
      for (int c = 0; c < 4; ++c) out[c] = (&p.alpha)[c];
      break;
    }
    case Depth::k32: {
      PF_PixelFloat p{};
      ASSERT_EQ(rqhost::SubpixelSampleFloat(w.def(), x, y, &p), PF_Err_NONE);
      for (int c = 0; c < 4; ++c) out[c] = (&p.alpha)[c];
      break;
    }
  }
}

// The mean of n values as the sampler gives it: integer depths round halves up,
// float is exact for these fixtures (values on a 1/4096 grid).
double Mean(Depth d, double sum, int n) {
  return d == Depth::k32 ? sum / n : std::floor(sum / n + 0.5);
}

constexpr PF_Fixed kOne = 1 << 16, kHalf = 1 << 15;

class SamplingTest : public ::testing::TestWithParam<Depth> {};

TEST_P(SamplingTest, IntegerPositionsAreExact) {
  World w(GetParam(), 9, 7);
  rqtest::FillRandom(w, 4);
  double s[4];
  for (A_long y = 0; y < w.height(); ++y)
    for (A_long x = 0; x < w.width(); ++x) {
      Sample(w, x * kOne, y * kOne, s);
      for (int c = 0; c < 4; ++c) ASSERT_EQ(s[c], GetChannel(w, x, y, c)) << x << "," << y;
    }
}

TEST_P(SamplingTest, HalfPositionsAverageTheirNeighbours) {
  const Depth d = GetParam();
  World w(d, 9, 7);
  rqtest::FillRandom(w, 9);
  double s[4];
  for (A_long y = 0; y + 1 < w.height(); ++y)
    for (A_long x = 0; x + 1 < w.width(); ++x)
      for (int c = 0; c < 4; ++c) {
        Sample(w, x * kOne + kHalf, y * kOne, s);
        ASSERT_EQ(s[c], Mean(d, GetChannel(w, x, y, c) + GetChannel(w, x + 1, y, c), 2));
        Sample(w, x * kOne, y * kOne + kHalf, s);
        ASSERT_EQ(s[c], Mean(d, GetChannel(w, x, y, c) + GetChannel(w, x, y + 1, c), 2));
        Sample(w, x * kOne + kHalf, y * kOne + kHalf, s);
        const double four = GetChannel(w, x, y, c) + GetChannel(w, x + 1, y, c) +
                            GetChannel(w, x, y + 1, c) + GetChannel(w, x + 1, y + 1, c);
        ASSERT_EQ(s[c], Mean(d, four, 4));
      }
}

TEST_P(SamplingTest, OutsideIsZeroAndBorderTapsBlendWithZero) {
  const Depth d = GetParam();
  World w(d, 5, 4);
  rqtest::FillRandom(w, 2);
  double s[4];
  const PF_Fixed outside[][2] = {
      {-kOne, 0},        {5 * kOne, 0},           {0, -kOne},
      {0, 4 * kOne},     {-100 * kOne, 2 * kOne}, {7 * kOne + 3, 9 * kOne},
      {-kOne - kHalf, 0}};
  for (const auto& p : outside) {
    Sample(w, p[0], p[1], s);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(s[c], 0.0) << p[0] << "," << p[1];
  }
  // Half a pixel beyond the first and the last column: half the border pixel.
  Sample(w, -kHalf, 2 * kOne, s);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(s[c], Mean(d, GetChannel(w, 0, 2, c), 2));
  Sample(w, 4 * kOne + kHalf, 1 * kOne, s);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(s[c], Mean(d, GetChannel(w, 4, 1, c), 2));
}

INSTANTIATE_TEST_SUITE_P(Depths, SamplingTest, ::testing::Values(Depth::k8, Depth::k16, Depth::k32),
                         [](const auto& info) {
                           return std::string("d") + rqtest::DepthName(info.param);
                         });

}  // namespace
