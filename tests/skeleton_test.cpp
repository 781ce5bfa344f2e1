// The shared skeleton's answers to the host's commands and its failure paths,
// driven through our host with fault injection (on the Blur module, the smallest
// effect; every effect shares the same code, and the failing checkouts and work
// worlds are tried on every module in modules_test).
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace {

using namespace rqtest;

// Drives the blur effect through a host that can be told to fail chosen callbacks, and compares
// the returned error, the output block and the leak counts with what is expected. A test arms its
// faults or parameters first, then either renders a whole frame or sends single commands. Single
// render commands need the frame bound beforehand and unbound at the end, because the worlds are
// locals of the test. One parameterized body serves the table of render faults, so a new fault
// needs only a new row.
TEST(Skeleton, SetupCommands) {
  auto host = LoadEffect("RQ_Blur");
  EXPECT_EQ(host->version(), 0x00180001u);
  EXPECT_EQ(host->out_flags(), 0x02000640);
  EXPECT_EQ(host->out_flags2(), 0x1449);
  EXPECT_EQ(host->about(), "RQ_Blur_01_\r\nCopyright (c) RQ_Effects developers.");
  // The count includes the input layer at index 0, so the effect itself adds two parameters.
  EXPECT_EQ(host->num_params(), 3);
}

TEST(Skeleton, OtherCommandsWriteNothing) {
  auto host = LoadEffect("RQ_Blur");
  for (PF_Cmd cmd : std::initializer_list<PF_Cmd>{PF_Cmd_SEQUENCE_SETUP, PF_Cmd_FRAME_SETUP,
                                                  PF_Cmd_QUERY_DYNAMIC_FLAGS, PF_Cmd_GLOBAL_SETDOWN,
                                                  PF_Cmd(99)}) {
    PF_OutData& out = host->out_data();
    // A non-zero fill makes even a stored zero show up in the byte comparison below.
    std::memset(&out, 0x5A, sizeof out);
    PF_OutData before;
    std::memcpy(&before, &out, sizeof out);
    EXPECT_EQ(host->Command(cmd), PF_Err_NONE) << cmd;
    EXPECT_EQ(std::memcmp(&before, &out, sizeof out), 0) << cmd;
  }
}

TEST(Skeleton, AddParamFailureStopsAtOnce) {
  for (int k : {1, 2}) {
    // Built directly, because LoadEffect would already have run PARAMS_SETUP before the fault
    // could be armed.
    TestHost host(PluginPath("RQ_Blur"));
    host.faults().fail_add_param = k;
    host.faults().error = PF_Err_INTERNAL_STRUCT_DAMAGED;
    // A sentinel no successful setup would store, so an early write of the count is noticed.
    host.out_data().num_params = -7;
    EXPECT_EQ(host.ParamsSetup(), PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(host.out_data().num_params, -7) << "num_params must stay untouched";
    // With k = 1 only the layer is present; with k = 2 the layer and the first added parameter
    // are.
    EXPECT_EQ(host.params().size(), size_t(k));  // the layer plus those added before
  }
}

TEST(Skeleton, DefinitionsStartCleared) {
  auto host = LoadEffect("RQ_Blur");
  const PF_ParamDef& d = host->params()[1].def;
  EXPECT_EQ(d.ui_flags, 0);
  EXPECT_EQ(d.flags, 0);
  EXPECT_EQ(d.u.fs_d.phase, 0.0);
  EXPECT_EQ(d.u.fs_d.fs_flags, 0);
  EXPECT_FLOAT_EQ(d.u.fs_d.curve_tolerance, 0.05f);
  EXPECT_EQ(d.u.fs_d.value_desc[0], 0);
}

struct FaultCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*arm)(Faults&);
  PF_Err expect;
  const char* message;  // expected return_msg, or nullptr
};

class SmartFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SmartFaults, ReportedAndNothingLeaks) {
  const FaultCase c = GetParam();
  auto host = LoadEffect("RQ_Blur");
  host->SetFloat(1, 2.0);
  c.arm(host->faults());
  World in(Depth::k8, 6, 5), out(Depth::k8, 6, 5);
  FillRandom(in, 5);
  World before = out.Clone();
  // Cleared so that the display flag tested below can only come from this render, not from setup.
  host->out_data().out_flags = 0;
  // RenderChecked also checks for leaks and padding writes, so those rules hold on the failing
  // paths too.
  EXPECT_EQ(RenderChecked(*host, in, out, RenderPath::kSmart), c.expect);
  EXPECT_TRUE(out.SamePixels(before)) << "a failed frame must not be rendered";
  if (c.message != nullptr) {
    EXPECT_EQ(host->message(), c.message);
    EXPECT_TRUE(host->out_data().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  }
}

// The probe's error stays at its default, PF_Err_OUT_OF_MEMORY. The missing-suite rows expect
// PF_Err_BAD_CALLBACK_PARAM instead, which shows that the effect reports its own code rather than
// passing on the host's.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmartFaults,
    ::testing::Values(
        FaultCase{"NoHandle", [](Faults& f) { f.no_handle = true; }, PF_Err_OUT_OF_MEMORY, nullptr},
        FaultCase{"NoLock", [](Faults& f) { f.no_lock = true; }, PF_Err_OUT_OF_MEMORY, nullptr},
        FaultCase{"WorldSuite", [](Faults& f) { f.missing_suite = kPFWorldSuite; },
                  PF_Err_BAD_CALLBACK_PARAM, "Couldn't load suite."},
        FaultCase{"HandleSuite", [](Faults& f) { f.missing_suite = kPFHandleSuite; },
                  PF_Err_BAD_CALLBACK_PARAM, nullptr},
        FaultCase{"AEGPWorldSuite", [](Faults& f) { f.missing_suite = kAEGPWorldSuite; },
                  PF_Err_BAD_CALLBACK_PARAM, nullptr},
        FaultCase{"ForeignFormat", [](Faults& f) { f.pixel_format = 0x34333231; },
                  PF_Err_BAD_CALLBACK_PARAM, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Skeleton, FailedReleaseIsReportedAfterTheRender) {
  auto host = LoadEffect("RQ_Blur");
  host->faults().fail_release_suite = true;
  World in(Depth::k8, 4, 4), out(Depth::k8, 4, 4);
  FillRandom(in, 2);
  EXPECT_EQ(host->Render(in, out, RenderPath::kSmart), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host->message(), "Couldn't release suite.");
  EXPECT_TRUE(out.SamePixels(in));  // radius 0: the frame itself was rendered
}

TEST(Skeleton, PreRenderUnitesRectanglesAndFreesItsHandle) {
  auto host = LoadEffect("RQ_Blur");
  World in(Depth::k16, 10, 8), out(Depth::k16, 10, 8);
  host->BindFrame(&in, &out);
  PF_PreRenderInput pin{};
  // The right edge, 30, lies beyond the 10-pixel-wide frame, so the layer can deliver only part of
  // the request.
  pin.output_request.rect = PF_LRect{2, 1, 30, 6};
  PF_PreRenderOutput pout{};
  pout.result_rect = PF_LRect{-3, 4, 1, 12};  // already holds a rectangle
  PF_PreRenderExtra extra{&pin, &pout, rqhost::PreRenderCallbacks()};
  ASSERT_EQ(host->Command(PF_Cmd_SMART_PRE_RENDER, nullptr, &extra), PF_Err_NONE);
  // The input delivers (2,1)-(10,6) of the request; united with what was there.
  EXPECT_EQ(pout.result_rect.left, -3);
  // Each side takes the outer value: left min(2, -3) = -3, top min(1, 4) = 1, right max(10, 1) =
  // 10, bottom max(6, 12) = 12.
  EXPECT_EQ(pout.result_rect.top, 1);
  EXPECT_EQ(pout.result_rect.right, 10);
  EXPECT_EQ(pout.result_rect.bottom, 12);
  EXPECT_EQ(pout.max_result_rect.right, 10);
  EXPECT_EQ(pout.max_result_rect.bottom, 8);
  ASSERT_NE(pout.pre_render_data, nullptr);
  ASSERT_NE(pout.delete_pre_render_data_func, nullptr);
  // The handle outlives the command because it carries data to the render, but it must be left
  // unlocked until then.
  EXPECT_EQ(host->Leaks().handles, 1);
  EXPECT_EQ(host->Leaks().locked_handles, 0);
  pout.delete_pre_render_data_func(pout.pre_render_data);
  EXPECT_EQ(host->Leaks().handles, 0);
  // The worlds are destroyed before the host, which was declared first, so the host must let go of
  // them here.
  host->BindFrame(nullptr, nullptr);
}

TEST(Skeleton, ParamCheckoutFailureSkipsTheLayer) {
  auto host = LoadEffect("RQ_Blur");
  World in(Depth::k8, 4, 4), out(Depth::k8, 4, 4);
  host->BindFrame(&in, &out);
  // Index 2 is the last parameter, so the checkout of the one before it has already succeeded.
  host->faults().fail_checkout_param = 2;
  // Differs from the default error, so getting it back proves the host's code is passed on
  // unchanged.
  host->faults().error = 33;
  PF_PreRenderInput pin{};
  pin.output_request.rect = PF_LRect{0, 0, 4, 4};
  PF_PreRenderOutput pout{};
  PF_PreRenderExtra extra{&pin, &pout, rqhost::PreRenderCallbacks()};
  EXPECT_EQ(host->Command(PF_Cmd_SMART_PRE_RENDER, nullptr, &extra), 33);
  // The output started zeroed and no layer rectangle was united into it, so it stays empty.
  EXPECT_TRUE(pout.result_rect.left >= pout.result_rect.right);
  EXPECT_EQ(host->Leaks().locked_handles, 0);
  // The data is released through the callback after a failed pre-render as well.
  pout.delete_pre_render_data_func(pout.pre_render_data);
  host->BindFrame(nullptr, nullptr);
}

TEST(Skeleton, SmartRenderWithoutPreRenderDataIsAnError) {
  auto host = LoadEffect("RQ_Blur");
  World in(Depth::k8, 4, 4), out(Depth::k8, 4, 4);
  host->BindFrame(&in, &out);
  // Zeroed, so it carries no pre-render data; the effect answers with the same code as when a
  // handle cannot be locked.
  PF_SmartRenderInput sin{};
  PF_SmartRenderExtra extra{&sin, rqhost::SmartRenderCallbacks()};
  EXPECT_EQ(host->Command(PF_Cmd_SMART_RENDER, nullptr, &extra), PF_Err_OUT_OF_MEMORY);
  EXPECT_FALSE(host->Leaks().any());
  host->BindFrame(nullptr, nullptr);
}

TEST(Skeleton, PlainRenderPicksTheRoutineByTheDeepFlag) {
  // A 16-bit output reaches Iterate16: a 16-bit blur of a 16-bit frame changes
  // 16-bit values that an 8-bit routine could not produce.
  auto host = LoadEffect("RQ_Blur");
  host->SetFloat(1, 1.0);
  World in(Depth::k16, 8, 8), out(Depth::k16, 8, 8);
  // Red climbs from 0 to 28000 across each row while the other channels stay constant, with alpha
  // at the 16-bit full scale.
  for (A_long y = 0; y < 8; ++y)
    for (A_long x = 0; x < 8; ++x)
      in.at<PF_Pixel16>(x, y) = PF_Pixel16{32768, A_u_short(x * 4000), 7, 32768};
  ASSERT_EQ(RenderChecked(*host, in, out, RenderPath::kPlain), PF_Err_NONE);
  // The log starts empty with a new host, so this means the frame took exactly one fast blur.
  ASSERT_EQ(host->blur_calls().size(), 1u);
  // Blurring a uniformly opaque frame must leave alpha at full scale, even in the corner.
  EXPECT_EQ(out.at<PF_Pixel16>(0, 0).alpha, 32768);
}

}  // namespace
