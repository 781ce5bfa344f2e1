// The framework's helpers: CONV16, float colour keys, rectangle union, the suite
// handler, the table rows' store functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "effect.h"
#include "pixels.h"
#include "suites.h"

namespace {

// Checks small conversion and lookup helpers against hand-picked values, mostly as tables looped
// over by one assertion block. The suite handler tests instead run against a fake broker whose
// plain functions record each request in globals, so each of those tests resets that state before
// it builds a handler. The store tests push one parameter definition through ParamValue and then
// into a local struct, and reuse the channel values fixed by the conversion test.
TEST(Conv16, TableOfChannels) {
  // Rounding to nearest is not enough to meet this table: 254 * 32768 / 255 is 32639.498, yet
  // 32640 is expected.
  const std::pair<int, int> cases[] = {{0, 0},       {1, 129},     {127, 16320},
                                       {128, 16448}, {254, 32640}, {255, 32768}};
  for (auto [c8, c16] : cases) EXPECT_EQ(rq::Conv16Channel(A_u_char(c8)), c16) << c8;
  const PF_Pixel16 p = rq::CONV16(PF_Pixel{0, 128, 1, 254});
  EXPECT_EQ(p.alpha, 0);
  EXPECT_EQ(p.red, 16448);
  EXPECT_EQ(p.green, 129);
  EXPECT_EQ(p.blue, 32640);
  // Monotone over the whole range and exact at the ends.
  for (int c = 1; c < 256; ++c)
    EXPECT_GT(rq::Conv16Channel(A_u_char(c)), rq::Conv16Channel(A_u_char(c - 1)));
}

TEST(ColorKey, MatchesToFourDecimalsWithoutCollisions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    PF_PixelFloat a, b;
    bool same;
  } cases[] = {
      {{1, 1, 0, 0}, {1, 0.9999f, 1, 0}, false},  // packed base-10000 keys collide here
      {{1, 0, 1, 0}, {1, 0.0001f, 0, 0}, false},
      {{1, 0.5f, 0.25f, 0.75f}, {0, 0.5f, 0.25f, 0.75f}, true},  // alpha plays no part
      {{1, 0.00004f, 0, 0}, {1, 0, 0, 0}, true},
      {{1, 0.00006f, 0, 0}, {1, 0.0001f, 0, 0}, true},
      {{1, 0.00004f, 0, 0}, {1, 0.00006f, 0, 0}, false},
      {{1, 0.12344f, 0.5f, 0.5f}, {1, 0.12341f, 0.5f, 0.5f}, true},
      {{1, nan, 0, 0}, {1, nan, 0, 0}, false},
      {{1, inf, 0, 0}, {1, inf, 0, 0}, false},
      {{1, 1e30f, 0, 0}, {1, 1e30f, 0, 0}, false},
      {{1, -0.5f, 2.0f, 0}, {1, -0.5f, 2.0f, 0}, true},  // out of 0..1 but representable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rq::SameRGB(c.a, c.b), c.same)
        << c.a.red << "," << c.a.green << "," << c.a.blue << " vs " << c.b.red << "," << c.b.green
        << "," << c.b.blue;
    // The matcher built from one colour must give the same verdict as the pairwise comparison.
    EXPECT_EQ(rq::ColorMatcher<PF_PixelFloat>(c.a)(c.b), c.same);
  }
}

// Integer channels compare exactly, so a difference of 1 in blue is a mismatch, while alpha may
// differ freely.
TEST(ColorKey, IntegerDepthsCompareRGBOnly) {
  EXPECT_TRUE(rq::SameRGB(PF_Pixel{0, 1, 2, 3}, PF_Pixel{255, 1, 2, 3}));
  EXPECT_FALSE(rq::SameRGB(PF_Pixel{0, 1, 2, 3}, PF_Pixel{0, 1, 2, 4}));
  EXPECT_TRUE(rq::SameRGB(PF_Pixel16{0, 1, 2, 32768}, PF_Pixel16{9, 1, 2, 32768}));
}

TEST(UnionLRect, Rules) {
  struct Case {
    PF_LRect src, dst, expect;
  } cases[] = {
      {{0, 0, 10, 10}, {0, 0, 0, 0}, {0, 0, 10, 10}},   // empty dst takes src
      {{0, 0, 0, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},       // empty src changes nothing
      {{5, 5, 20, 8}, {0, 6, 10, 10}, {0, 5, 20, 10}},  // smallest holding both
      {{3, 3, 2, 9}, {1, 1, 4, 4}, {1, 1, 4, 4}},       // inverted src counts as empty
  };
  for (const Case& c : cases) {
    // The union is written into its second argument, so each case works on a copy. In the third
    // case the result takes left 0 and bottom 10 from dst, top 5 and right 20 from src.
    PF_LRect d = c.dst;
    UnionLRect(&c.src, &d);
    EXPECT_EQ(d.left, c.expect.left);
    EXPECT_EQ(d.top, c.expect.top);
    EXPECT_EQ(d.right, c.expect.right);
    EXPECT_EQ(d.bottom, c.expect.bottom);
  }
}

// A broker that hands out one fake suite and counts what it is asked for.
std::map<std::string, int> g_acquired, g_released;
std::string g_missing;
PF_HandleSuite2 g_fake_handles{};
// A refused name returns before it is counted and before the output pointer is written. Other
// names all get the same handle suite object, which holds only while the tests never call through
// a suite fetched under another name.
SPErr FakeAcquire(const char* name, A_long, const void** suite) {
  if (g_missing == name) return 1;
  ++g_acquired[name];
  *suite = &g_fake_handles;
  return 0;
}
SPErr FakeRelease(const char* name, A_long) {
  ++g_released[name];
  return 0;
}
const SPBasicSuite kFakeBasic{FakeAcquire, FakeRelease};

TEST(SuiteHandler, AcquiresOnceAndReleasesAll) {
  g_acquired.clear();
  g_released.clear();
  g_missing.clear();
  {
    AEGP_SuiteHandler suites(&kFakeBasic);
    EXPECT_TRUE(g_acquired.empty());  // nothing before first use
    suites.HandleSuite2();
    suites.HandleSuite2();
    suites.AEGPWorldSuite2();
    EXPECT_EQ(g_acquired[kPFHandleSuite], 1);
    EXPECT_EQ(g_acquired[kAEGPWorldSuite], 1);
    // This check must come before g_released is indexed, because operator[] on a map inserts a
    // zero entry for a missing key. The handler's destructor runs at the closing brace below,
    // which is what fills the map.
    EXPECT_TRUE(g_released.empty());
  }
  EXPECT_EQ(g_released[kPFHandleSuite], 1);
  EXPECT_EQ(g_released[kAEGPWorldSuite], 1);
}

TEST(SuiteHandler, MissingSuiteOrBasicSuiteThrows516) {
  g_acquired.clear();
  g_released.clear();
  // Only the second suite requested is refused, so the handler already holds one that it must give
  // back when the exception leaves the block.
  g_missing = kAEGPUtilitySuite;
  try {
    AEGP_SuiteHandler suites(&kFakeBasic);
    suites.HandleSuite2();
    suites.UtilitySuite7();
    FAIL() << "no throw";
  } catch (PF_Err err) {
    EXPECT_EQ(err, PF_Err_BAD_CALLBACK_PARAM);
  }
  EXPECT_EQ(g_released[kPFHandleSuite], 1);  // released while unwinding
  // A null basic suite is rejected by the constructor itself, before any suite is requested.
  EXPECT_THROW(AEGP_SuiteHandler{nullptr}, PF_Err);
  g_missing.clear();
}

// Store<&field> converts by the field's type; array fields take the row's slot;
// StoreColor fills the three forms of a colour (no float form in the plain path).
struct Info {
  double number;
  int64_t wide;
  A_u_char small[3];
  bool flags[2];
  PF_Pixel c8[2];
  PF_Pixel16 c16[2];
  PF_PixelFloat cf[2];
};

TEST(StoreFunctions, ConvertByTheFieldsType) {
  Info info{};
  PF_ParamDef def{};
  // Sets the type that tells ParamValue which value to read from def, so the matching member of
  // def.u must be filled before each call. Both pointer arguments are null, which leaves the
  // colour conversion without a suite.
  auto value = [&](PF_ParamType type) {
    def.param_type = type;
    return rq::ParamValue(def, nullptr, nullptr);
  };
  def.u.fs_d.value = 2.75;
  // The slot argument has no effect on a field that is not an array.
  rq::Store<&Info::number>(info, value(PF_Param_FLOAT_SLIDER), 0);
  EXPECT_EQ(info.number, 2.75);
  def.u.pd.value = 2;
  rq::Store<&Info::number>(info, value(PF_Param_POPUP), 0);
  EXPECT_EQ(info.number, 2.0);
  rq::Store<&Info::small>(info, value(PF_Param_POPUP), 1);
  EXPECT_EQ(info.small[1], 2);
  EXPECT_EQ(info.small[0], 0);
  def.u.sd.value = -5;
  rq::Store<&Info::wide>(info, value(PF_Param_SLIDER), 0);
  EXPECT_EQ(info.wide, -5);  // sign-extended
  def.u.bd.value = 7;
  rq::Store<&Info::flags>(info, value(PF_Param_CHECKBOX), 1);
  EXPECT_TRUE(info.flags[1]);
  EXPECT_FALSE(info.flags[0]);
  def.u.cd.value = PF_Pixel{255, 128, 1, 254};
  // The 9s are a sentinel: if StoreColor wrote a float form, red would no longer be 9 at the end.
  info.cf[1] = PF_PixelFloat{9, 9, 9, 9};
  rq::StoreColor<&Info::c8, &Info::c16, &Info::cf>(info, value(PF_Param_COLOR), 1);
  EXPECT_EQ(info.c8[1].red, 128);
  EXPECT_EQ(info.c16[1].red, 16448);
  EXPECT_EQ(info.c16[1].blue, 32640);
  EXPECT_EQ(info.cf[1].red, 9.0f) << "no float form without the colour suite";
}

}  // namespace
