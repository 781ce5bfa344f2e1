// Our host's own behaviour: padded worlds, bounded text callbacks, the copy
// callback, tracked handles and worlds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "test_support.h"
#include "work_world.h"

namespace {

using namespace rqtest;

TEST(HostWorld, RowsArePaddedAndTheExtentIsTheWholeWorld) {
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    World w(d, 7, 3);
    EXPECT_GT(static_cast<size_t>(w.rowbytes()), 7 * rqhost::PixelSize(d));
    EXPECT_EQ(w.def().extent_hint.right, 7);
    EXPECT_EQ(w.def().extent_hint.bottom, 3);
    EXPECT_TRUE(w.PaddingIntact());
    EXPECT_EQ((w.def().world_flags & PF_WorldFlag_DEEP) != 0, d == Depth::k16);
  }
}

TEST(HostCallbacks, TextNeverRunsPastItsBuffer) {
  auto host = LoadEffect("RQ_Blur");
  PF_InData& in = host->in_data();
  char name[48];
  std::memset(name, 'x', sizeof name);
  const std::string longer(100, 'a');
  in.utils->ansi.strcpy(name, longer.c_str());
  EXPECT_EQ(std::strlen(name), size_t(PF_MAX_EFFECT_PARAM_NAME_LEN));
  for (size_t i = PF_MAX_EFFECT_PARAM_NAME_LEN + 1; i < sizeof name; ++i) EXPECT_EQ(name[i], 'x');

  // return_msg is known by the command running: its bound is its own size.
  PF_OutData& out = host->out_data();
  const std::string huge(1000, 'b');
  host->RunInCommand([&] { in.utils->ansi.sprintf(out.return_msg, "%s", huge.c_str()); });
  EXPECT_EQ(std::strlen(out.return_msg), size_t(PF_MAX_EFFECT_MSG_LEN));
}

TEST(HostCallbacks, CopyClipsAndRefusesMixedDepths) {
  auto host = LoadEffect("RQ_Blur");
  World a(Depth::k8, 5, 4), b(Depth::k8, 5, 4), c(Depth::k16, 5, 4);
  FillRandom(a, 4);
  PF_InData& in = host->in_data();
  PF_Rect src{1, 1, 3, 3}, dst{3, 2, 5, 4};
  ASSERT_EQ(in.utils->copy(in.effect_ref, &a.def(), &b.def(), &src, &dst), PF_Err_NONE);
  EXPECT_EQ(std::memcmp(&b.at<PF_Pixel>(3, 2), &a.at<PF_Pixel>(1, 1), 4), 0);
  EXPECT_EQ(std::memcmp(&b.at<PF_Pixel>(4, 3), &a.at<PF_Pixel>(2, 2), 4), 0);
  EXPECT_EQ(b.at<PF_Pixel>(0, 0).alpha, 0);  // outside the rectangle: untouched
  PF_Rect beyond{0, 0, 50, 50};
  EXPECT_EQ(in.utils->copy(in.effect_ref, &a.def(), &b.def(), &beyond, &beyond), PF_Err_NONE);
  EXPECT_TRUE(b.PaddingIntact());
  EXPECT_NE(in.utils->copy(in.effect_ref, &a.def(), &c.def(), &src, &src), PF_Err_NONE);
}

// Calls that name no host belong to the command running on the calling thread;
// the handle and the world then find their host from themselves, whichever
// thread or command uses them later.
TEST(HostSuites, HandlesAndWorldsAreTrackedUntilDisposed) {
  auto host = LoadEffect("RQ_Blur");
  auto other = LoadEffect("RQ_Blur");
  const SPBasicSuite* basic = host->in_data().pica_basicP;
  const PF_HandleSuite2* hs = nullptr;
  const AEGP_WorldSuite2* ws = nullptr;
  PF_Handle h = nullptr;
  AEGP_WorldH w = nullptr;
  host->RunInCommand([&] {
    const void* hs_raw = nullptr;
    const void* ws_raw = nullptr;
    ASSERT_EQ(basic->AcquireSuite(kPFHandleSuite, 2, &hs_raw), 0);
    ASSERT_EQ(basic->AcquireSuite(kAEGPWorldSuite, 2, &ws_raw), 0);
    const void* wrong = nullptr;
    EXPECT_NE(basic->AcquireSuite(kPFHandleSuite, 1, &wrong), 0);  // wrong version
    hs = static_cast<const PF_HandleSuite2*>(hs_raw);
    ws = static_cast<const AEGP_WorldSuite2*>(ws_raw);
    h = hs->host_new_handle(24);
    ASSERT_EQ(ws->AEGP_New(1, AEGP_WorldType_32, 6, 2, &w), PF_Err_NONE);
  });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(host->Leaks().suites, 2);
  EXPECT_EQ(hs->host_get_handle_size(h), 24u);
  std::thread([&] {  // no command on this thread: the handle knows its host
    EXPECT_EQ(hs->host_lock_handle(h), *h);
  })
      .join();
  EXPECT_EQ(host->Leaks().locked_handles, 1);
  other->RunInCommand([&] { hs->host_unlock_handle(h); });
  EXPECT_EQ(host->Leaks().locked_handles, 0);
  PF_EffectWorld ew{};
  ASSERT_EQ(ws->AEGP_FillOutPFEffectWorld(w, &ew), PF_Err_NONE);
  EXPECT_EQ(ew.width, 6);
  EXPECT_GT(ew.rowbytes, 6 * 16);
  EXPECT_EQ(host->Leaks().handles, 1);
  EXPECT_EQ(host->Leaks().worlds, 1);
  EXPECT_FALSE(other->Leaks().any());
  other->RunInCommand([&] {
    hs->host_dispose_handle(h);
    ws->AEGP_Dispose(w);
  });
  host->RunInCommand([&] {
    basic->ReleaseSuite(kPFHandleSuite, 2);
    basic->ReleaseSuite(kAEGPWorldSuite, 2);
  });
  EXPECT_FALSE(host->Leaks().any()) << host->Leaks().ToString();
  EXPECT_FALSE(other->Leaks().any()) << other->Leaks().ToString();
}

// A world's depth comes from its record: a part of a world described by a copy of
// its record (rq::SubWorld) is known, a record the host never made is refused.
TEST(HostWorld, DepthTravelsInTheRecord) {
  World whole(Depth::k16, 9, 7);
  FillRandom(whole, 12);
  const PF_EffectWorld part = rq::SubWorld<PF_Pixel16>(whole.def(), 2, 3, 4, 3);
  ASSERT_NE(rqhost::TagOf(part), nullptr);
  EXPECT_EQ(rqhost::TagOf(part)->depth, Depth::k16);
  EXPECT_EQ(part.extent_hint.right, 4);
  EXPECT_EQ(part.extent_hint.bottom, 3);
  EXPECT_EQ(&static_cast<PF_Pixel16*>(part.data)[0], &whole.at<PF_Pixel16>(2, 3));

  auto host = LoadEffect("RQ_Blur");
  PF_InData& in = host->in_data();
  World out(Depth::k16, 4, 3);
  PF_EffectWorld from = part;
  PF_Rect r{0, 0, 4, 3};
  ASSERT_EQ(in.utils->copy(in.effect_ref, &from, &out.def(), &r, &r), PF_Err_NONE);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < 4; ++x)
      EXPECT_EQ(std::memcmp(&out.at<PF_Pixel16>(x, y), &whole.at<PF_Pixel16>(x + 2, y + 3), 8), 0);
  PF_EffectWorld foreign = from;
  foreign.reserved0 = nullptr;
  EXPECT_EQ(in.utils->copy(in.effect_ref, &foreign, &out.def(), &r, &r), PF_Err_BAD_CALLBACK_PARAM);
}

// A probed host reports every sampler call (one per pixel Scroll shows) and can
// fail any one of them (Scroll ignores sampler errors by design: its render goes
// on); the host without a probe, whose samplers skip the probe, renders the same
// pixels.
TEST(HostProbe, SamplerCallsAreReportedAndFailable) {
  struct SamplerProbe : rqhost::Probe {
    std::atomic<int> calls{0};
    int fail_at = 0;  // 1-based; 0 fails none
    PF_Err Enter(const rqhost::CallInfo& c) override {
      using rqhost::Call;
      if (c.call != Call::kSample8 && c.call != Call::kSample16 && c.call != Call::kSampleFloat)
        return PF_Err_NONE;
      return ++calls == fail_at ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
    }
  };
  for (Depth d : {Depth::k8, Depth::k16, Depth::k32}) {
    SCOPED_TRACE(DepthName(d));
    World in(d, 6, 5);
    FillRandom(in, 3);
    SamplerProbe probe;
    Host probed(PluginPath("RQ_Scroll"), &probe);
    probed.Setup();
    World out(d, 6, 5);
    ASSERT_EQ(probed.Render(in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_EQ(probe.calls, 6 * 5);

    Host plain(PluginPath("RQ_Scroll"));
    plain.Setup();
    World plain_out(d, 6, 5);
    ASSERT_EQ(plain.Render(in, plain_out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_TRUE(out.SamePixels(plain_out));

    probe.calls = 0;
    probe.fail_at = 7;
    EXPECT_EQ(probed.Render(in, out, RenderPath::kSmart), PF_Err_NONE);
    EXPECT_EQ(probe.calls, 6 * 5);
  }
}

TEST(HostLoading, BadModulesAreClearErrors) {
  EXPECT_THROW(rqhost::Host("/nonexistent/RQ_None.so"), rqhost::HostError);
  // A shared object without the entry point.
  EXPECT_THROW(rqhost::Host("libm.so.6"), rqhost::HostError);
}

TEST(HostText, ShiftJisRoundTrip) {
  const std::string sjis = "\x83\x75\x83\x89\x81\x5B";  // "ブラー"
  EXPECT_EQ(rqhost::ShiftJisToUtf8(sjis), "ブラー");
  EXPECT_EQ(rqhost::Utf8ToShiftJis("ブラー"), sjis);
  EXPECT_EQ(rqhost::ShiftJisToUtf8("Threshold"), "Threshold");
}

}  // namespace
