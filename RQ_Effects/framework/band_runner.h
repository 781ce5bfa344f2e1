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
// A thread that cannot be started (the system refuses it) does not lose part of
// the frame: the bands already started are joined first, so none of them is still
// writing into the caller's buffers, and then the missing bands run one after the
// other on the calling thread.  An exception thrown by a worker is carried over to
// the calling thread and rethrown once every band has been joined.
// Thread creation goes through a ThreadStarter so a test can make it fail.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "ae_api.h"

namespace rq {

inline constexpr int kBandCount = 4;

// The rows [start, end) of one band; empty when start >= end.
struct Band {
  int64_t start = 0;
  int64_t end = 0;
  bool empty() const { return start >= end; }
  friend bool operator==(const Band&, const Band&) = default;
};

// Proportional split (BandingReducer): bands differ by at most one row; 64-bit.
constexpr Band ProportionalBand(int64_t rows, int64_t count, int64_t index) {
  const int64_t start = index * rows / count;
  const int64_t end = index == count - 1 ? rows : (index + 1) * rows / count;
  return Band{start, end};
}

// Quotient split (NoiseCut): every band gets rows / count rows, the last band the
// remainder as well; 32-bit.
constexpr Band QuotientBand(int32_t rows, int32_t count, int32_t index) {
  const int32_t q = rows / count;
  const int32_t start = index * q;
  const int32_t end = index == count - 1 ? rows : start + q;
  return Band{start, end};
}

// Starts a thread running `work`; throws (std::system_error, as std::thread does)
// when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

inline std::thread StartStdThread(std::function<void()> work) {
  return std::thread(std::move(work));
}

// Runs band(i) for i = 0..kBandCount-1, each on its own thread, started in band
// order and joined in slot order.
template <class BandFn>
void RunBands(BandFn& band, const ThreadStarter& start) {
  std::array<std::thread, kBandCount> threads;
  std::array<std::exception_ptr, kBandCount> errors;
  int started = 0;
  for (; started < kBandCount; ++started) {
    const int index = started;
    try {
      threads[index] = start([&band, &errors, index] {
        try {
          band(index);
        } catch (...) {
          errors[index] = std::current_exception();
        }
      });
    } catch (...) {
      break;  // no further threads: the rest run below, on this thread
    }
    if (!threads[index].joinable()) break;  // a starter that gave back no thread
  }
  for (int i = 0; i < started; ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  // Every started band has finished; the missing ones run here, in band order.
  for (int i = started; i < kBandCount; ++i) {
    try {
      band(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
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
