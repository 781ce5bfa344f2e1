// The band runner: one band worker on four threads at once, returning when all
// four have finished.  The runner knows nothing of pixels; it tells each worker how
// many bands there are and which one is its own, and the worker works out its rows
// with one of the two band rules below.
//
// Two forms share one implementation of the thread handling (RunBands):
//  - record form: the worker takes a work record by value whose `threadCount` and
//    `threadIndex` fields the runner writes (BandingReducer's ParamCore);
//  - argument form: the worker takes the render routine's own arguments followed
//    by threadCount and threadIndex (NoiseCut's threadMain).
//
// Nothing is kept between calls: four threads are started and joined per call,
// so consecutive calls are barriers that passes can chain through shared buffers.
//
// The thread handling is the parallel-rows helper's (parallel.h): a thread that
// cannot be started loses no band (the started bands are joined, then the missing
// ones run on the calling thread), and a worker's exception reaches the caller
// once every band has been joined.  The runner is the policy on top: always four
// bands, whatever the processor count, each on a thread of its own while the
// calling thread waits.
#pragma once

#include <array>
#include <cstdint>

#include "host_api.h"
#include "parallel.h"

namespace rq {

inline constexpr int kBandCount = 4;

// Proportional split (BandingReducer): ProportionalBand in parallel.h, bands
// differing by at most one row, 64-bit.

// Quotient split (NoiseCut): every band gets rows / count rows, the last band the
// remainder as well; 32-bit.
constexpr Band QuotientBand(int32_t rows, int32_t count, int32_t index) {
  const int32_t q = rows / count;
  const int32_t start = index * q;
  const int32_t end = index == count - 1 ? rows : start + q;
  return Band{start, end};
}

// Runs band(i) for i = 0..kBandCount-1, each on its own thread, started in band
// order and joined in slot order.
template <class BandFn>
void RunBands(BandFn& band, const ThreadStarter& start) {
  RunParts(
      kBandCount, band, [] {}, start);
}

// Record form.  Each band gets its own copy of the record, with threadCount and
// threadIndex written, taken before its thread starts; pointers inside the record
// are shared by all four copies.
template <class Core>
void MultiCore_Function(int (*worker)(Core), Core core,
                        const ThreadStarter& start = StartStdThread) {
  std::array<Core, kBandCount> cores;
  for (int i = 0; i < kBandCount; ++i) {
    core.threadCount = kBandCount;
    core.threadIndex = i;
    cores[i] = core;
  }
  auto band = [&](int i) { (void)worker(cores[i]); };
  RunBands(band, start);
}

// Argument form.  The two 64-bit values are passed through unchanged.  Returns 0.
template <class Info>
using BandWorker = int (*)(PF_InData*, int64_t, int64_t, PF_LayerDef*, PF_LayerDef*, Info*,
                           int32_t threadCount, int32_t threadIndex);

template <class Info>
int MultiCore_Function(BandWorker<Info> worker, PF_InData* in_data, int64_t base, int64_t final_,
                       PF_LayerDef* src, PF_LayerDef* dst, Info* info,
                       const ThreadStarter& start = StartStdThread) {
  auto band = [&](int i) {
    (void)worker(in_data, base, final_, src, dst, info, kBandCount, static_cast<int32_t>(i));
  };
  RunBands(band, start);
  return 0;
}

}  // namespace rq
