// Animated parameters in our host: keys per parameter, the value an effect checks
// out at a time (in its own time scale), the parameter array of a plain render at
// the current time, and the float form of a colour at the time it was checked out.
#include <gtest/gtest.h>

#include "host.h"
#include "test_support.h"

namespace {

using rqhost::Host;
using rqhost::ParamKey;

ParamKey Key(A_long time, double number) {
  ParamKey k;
  k.time = time;
  k.number = number;
  return k;
}

ParamKey ColorKey(A_long time, PF_Pixel c) {
  ParamKey k;
  k.time = time;
  k.color = c;
  return k;
}

// What an effect gets when it checks parameter `index` out at `time` in `scale`.
PF_ParamDef Checkout(rqtest::TestHost& host, int index, A_long time, A_u_long scale) {
  PF_ParamDef def{};
  PF_InData& in = host.in_data();
  EXPECT_EQ(in.inter.checkout_param(in.effect_ref, index, time, in.time_step, scale, &def),
            PF_Err_NONE);
  return def;
}

TEST(Animation, SlidersMoveAndPopupsHold) {
  auto blur = rqtest::LoadEffect("RQ_Blur");       // 1 float slider, 2 popup
  auto noise = rqtest::LoadEffect("RQ_NoiseCut");  // 3 slider
  const A_u_long scale = blur->in_data().time_scale;
  blur->SetKeys(1, {Key(blur->FrameTime(9), 12.0), Key(blur->FrameTime(1), 4.0)});  // sorted here
  blur->SetKeys(2, {Key(blur->FrameTime(1), 1), Key(blur->FrameTime(5), 2)});
  noise->SetKeys(3, {Key(noise->FrameTime(0), 1), Key(noise->FrameTime(3), 4)});
  struct Case {
    double frame;
    double size;
    A_long quality;
  };
  const Case cases[] = {
      {0, 4.0, 1},    // before the first key: held
      {1, 4.0, 1},    // on a key: exactly its value
      {3, 6.0, 1},    // linear between keys; the popup holds
      {4.5, 7.5, 1},  //
      {5, 8.0, 2},    // the popup changes at its key
      {9, 12.0, 2},   //
      {20, 12.0, 2},  // after the last key: held
  };
  for (const Case& c : cases) {
    // Asked in a scale twice as fine as the host's, and in the host's own.
    const A_long fine = static_cast<A_long>(c.frame * 2 * blur->FrameTime(1));
    EXPECT_EQ(Checkout(*blur, 1, fine, 2 * scale).u.fs_d.value, c.size) << c.frame;
    EXPECT_EQ(Checkout(*blur, 2, fine, 2 * scale).u.pd.value, c.quality) << c.frame;
    if (fine % 2 == 0) {
      EXPECT_EQ(Checkout(*blur, 1, fine / 2, scale).u.fs_d.value, c.size) << c.frame;
    }
  }
  // Whole-number sliders round between keys: 1, 2, 3, 4 over frames 0..3.
  for (A_long f = 0; f <= 3; ++f)
    EXPECT_EQ(Checkout(*noise, 3, noise->FrameTime(f), scale).u.sd.value, 1 + f);
  // Two keys at one time are refused; a static value drops the keys.
  EXPECT_THROW(blur->SetKeys(1, {Key(0, 1.0), Key(0, 2.0)}), rqhost::HostError);
  blur->SetFloat(1, 3.0);
  EXPECT_TRUE(blur->params()[1].keys.empty());
  EXPECT_EQ(Checkout(*blur, 1, blur->FrameTime(9), scale).u.fs_d.value, 3.0);
}

TEST(Animation, ColoursMoveIn8BitsAndInFloat) {
  auto mask = rqtest::LoadEffect("RQ_CustomMask");  // 1 colour
  // Alpha, red, green, blue; the second key also in float, red beyond 1.
  ParamKey a = ColorKey(0, PF_Pixel{255, 0, 100, 255});
  ParamKey b = ColorKey(mask->FrameTime(4), PF_Pixel{255, 200, 101, 0});
  b.has_float_color = true;
  b.float_color = PF_PixelFloat{1.0f, 2.0f, 0.5f, 0.0f};
  mask->SetKeys(1, {a, b});
  PF_InData& in = mask->in_data();
  const PF_ParamDef mid = Checkout(*mask, 1, mask->FrameTime(1), in.time_scale);
  // A quarter of the way: channels rounded in 8 bits, exact in float.
  EXPECT_EQ(mid.u.cd.value.red, 50);
  EXPECT_EQ(mid.u.cd.value.green, 100);  // 100.25
  EXPECT_EQ(mid.u.cd.value.blue, 191);   // 191.25
  PF_PixelFloat f{};
  mask->ValueAt(1, mask->FrameTime(1), 0, &f);
  EXPECT_FLOAT_EQ(f.red, 0.5f);
  EXPECT_FLOAT_EQ(f.green, static_cast<float>(100 / 255.0 + (0.5 - 100 / 255.0) * 0.25));
  EXPECT_FLOAT_EQ(f.blue, 0.75f);
  EXPECT_FLOAT_EQ(f.alpha, 1.0f);
}

// A render at frame f hands the effect that frame's time and values, through the
// smart path (checkout) and the plain path (the parameter array) alike.
TEST(Animation, RenderTakesTheFramesValues) {
  auto host = rqtest::LoadEffect("RQ_Blur");
  host->SetKeys(1, {Key(host->FrameTime(1), 0.0), Key(host->FrameTime(3), 4.0)});
  rqtest::World in(rqtest::Depth::k8, 24, 16);
  rqtest::FillRandom(in, 3);
  for (auto path : {rqtest::RenderPath::kSmart, rqtest::RenderPath::kPlain})
    for (A_long f = 1; f <= 3; ++f) {
      host->SetFrame(f);
      EXPECT_EQ(host->in_data().current_time, f * host->in_data().time_step);
      host->ClearLog();
      rqtest::World out(rqtest::Depth::k8, 24, 16);
      ASSERT_EQ(host->Render(in, out, path), PF_Err_NONE);
      ASSERT_EQ(host->blur_calls().size(), 1u);
      EXPECT_EQ(host->blur_calls()[0].radius, 2.0 * (f - 1)) << f;
    }
}

// The colour suite answers with the float colour at the time of the checkout.
TEST(Animation, FloatColourAtTheFramesTime) {
  auto mask = rqtest::LoadEffect("RQ_CustomMask");  // the output is the mask colour
  ParamKey a = ColorKey(mask->FrameTime(0), PF_Pixel{255, 0, 0, 0});
  ParamKey b = ColorKey(mask->FrameTime(2), PF_Pixel{255, 255, 0, 0});
  b.has_float_color = true;
  b.float_color = PF_PixelFloat{1.0f, 3.0f, 0.0f, 0.0f};
  mask->SetKeys(1, {a, b});
  rqtest::World in(rqtest::Depth::k32, 8, 8), out(rqtest::Depth::k32, 8, 8);
  const PF_PixelFloat opaque{1, 0, 0, 0};
  in.Fill(&opaque);
  for (A_long f = 0; f <= 3; ++f) {
    mask->SetFrame(f);
    ASSERT_EQ(mask->Render(in, out, rqtest::RenderPath::kSmart), PF_Err_NONE);
    EXPECT_FLOAT_EQ(out.at<PF_PixelFloat>(3, 3).red,
                    1.5f * static_cast<float>(std::min<A_long>(f, 2)))
        << f;
  }
}

}  // namespace
