// ColorChange and Keying on a 3840 x 2160 RGBA frame at each depth, each beside a
// plain copy of the frame (the host's copy, which both effects start with), with
// one enabled entry and with all sixteen enabled.  Both render on the calling
// thread only.  After the runs a summary prints each time as a multiple of the
// copy.
//
// Targets: one entry within 2x the copy, sixteen entries within 6x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Depth;
using bench::DepthOf;
using bench::World;

constexpr A_long kW = 3840, kH = 2160;

// The sixteen entry colours.
PF_Pixel EntryColor(int k) {
  return PF_Pixel{255, A_u_char(k * 16), A_u_char(255 - k * 16), A_u_char((k * 37) % 256)};
}

// A cel-like frame: 48-pixel blocks, about half of them flat entry colours, a
// quarter other flat colours and a quarter noise, so that matched and unmatched
// pixels mix as they do in real footage.
World Frame(Depth d) {
  World w(d, kW, kH);
  rqtest::Rng s(4242);
  constexpr A_long kBlock = 48;
  const A_long bw = kW / kBlock + 1, bh = kH / kBlock + 1;
  std::vector<int> kind(static_cast<size_t>(bw * bh));
  std::vector<PF_Pixel> colors(kind.size());
  for (size_t i = 0; i < kind.size(); ++i) {
    kind[i] = int(s.next() % 4);
    const uint32_t v = s.next();
    colors[i] = kind[i] < 2 ? EntryColor(int(v % 16))
                            : PF_Pixel{255, A_u_char(v), A_u_char(v >> 8), A_u_char(v >> 16)};
  }
  for (A_long y = 0; y < kH; ++y)
    for (A_long x = 0; x < kW; ++x) {
      const size_t b = static_cast<size_t>((y / kBlock) * bw + x / kBlock);
      PF_Pixel p = colors[b];
      if (kind[b] == 3) {
        const uint32_t v = s.next();
        p = PF_Pixel{255, A_u_char(v), A_u_char(v >> 8), A_u_char(v >> 16)};
      }
      rqtest::SetPixel8(w, x, y, p);
    }
  return w;
}

void BM_Copy(benchmark::State& state) {
  bench::CopyLoop(state, bench::Cached<Frame>(DepthOf(state.range(0))));
}

void RenderLoop(benchmark::State& state, bench::Host& host, Depth d) {
  bench::RenderLoop(state, host, bench::Cached<Frame>(d));
}

// range(1): the number of enabled entries (1 or 16), tolerance 10 percent.
void BM_ColorChange(benchmark::State& state) {
  auto host = bench::Load("RQ_ColorChange");
  host->SetFloat(1, 10.0);
  for (int k = 0; k < int(state.range(1)); ++k) {
    host->SetInt(4 + 5 * k, 1);
    host->SetColor(5 + 5 * k, EntryColor(k));
    host->SetColor(6 + 5 * k, PF_Pixel{255, A_u_char(k), A_u_char(2 * k), A_u_char(3 * k)});
  }
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

void BM_Keying(benchmark::State& state) {
  auto host = bench::Load("RQ_Keying");
  for (int k = 0; k < int(state.range(1)); ++k) {
    host->SetInt(2 + 5 * k, 1);
    host->SetColor(3 + 5 * k, EntryColor(k));
    host->SetFloat(4 + 5 * k, 10.0);
  }
  RenderLoop(state, *host, DepthOf(state.range(0)));
}

BENCHMARK(BM_Copy)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
#define RQ_CASES ->ArgsProduct({{8, 16, 32}, {1, 16}})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ColorChange) RQ_CASES;
BENCHMARK(BM_Keying) RQ_CASES;

void PrintSummary(const bench::TimesReporter& r) {
  std::printf("\nSummary (one thread, %dx%d RGBA, tolerance 10%%, ms and multiples)\n", kW, kH);
  for (int bits : {8, 16, 32}) {
    const double copy = r.ms("BM_Copy/" + std::to_string(bits) + "/real_time");
    std::printf("%2d-bit: copy %.2f ms\n", bits, copy);
    for (const char* name : {"BM_ColorChange", "BM_Keying"})
      for (int n : {1, 16}) {
        const double t = r.ms(std::string(name) + "/" + std::to_string(bits) + "/" +
                              std::to_string(n) + "/real_time");
        const double target = n == 1 ? 2.0 : 6.0;
        if (t > 0 && copy > 0)
          std::printf("  %-12s %2d entr%s %8.2f ms  %5.2fx copy (target %.0fx)%s\n", name + 3, n,
                      n == 1 ? "y  " : "ies", t, t / copy, target,
                      t / copy <= target ? "" : "  MISSED");
      }
  }
  std::printf("\n");
  for (int bits : {8, 16, 32})
    for (const char* name : {"BM_ColorChange", "BM_Keying"})
      for (int n : {1, 16}) {
        const std::string b = std::to_string(bits);
        const std::string figure = std::to_string(n) + (n == 1 ? " entry / copy" : " entries / copy");
        bench::Target(name + 3, bench::DepthName(bits), figure.c_str(),
                      bench::Ratio(r.ms(std::string(name) + "/" + b + "/" + std::to_string(n) +
                                        "/real_time"),
                                   r.ms("BM_Copy/" + b + "/real_time")),
                      "<=", n == 1 ? 2.0 : 6.0);
      }
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, PrintSummary); }
