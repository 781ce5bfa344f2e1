// Threads: the one way a loop runs on several threads in this tree, effects and
// our host alike.
//
// RunParts is the thread handling: parts started in order, each on a thread of
// its own, while the calling thread does its own share; then every part joined
// in order.  A thread that cannot be started (the system refuses it) loses no
// work: the parts already started are joined first, so none of them is still
// writing into the caller's buffers, and the missing parts then run one after the
// other on the calling thread.  An exception thrown by a part is carried over to
// the calling thread and rethrown once every part has finished.  Thread creation
// goes through a ThreadStarter so a test can make it fail.
//
// ParallelRows is the loop most code wants: rows [0, rows) split into parts of
// consecutive rows, as many parts as the processors this process may run on
// (AvailableCpus, which follows the process's CPU affinity) and never parts
// smaller than a given number of rows, one of them on the calling thread.  A loop
// that runs on it must give the same result however the rows are split: every
// row is visited by exactly one part, and what is computed for a row depends
// only on the loop's inputs.  Designs that fix their own split (the band runner's
// four bands, band_runner.h) are policies on top of RunParts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace rq {

// The processors this process may run on: its CPU affinity where the system
// keeps one (a farm node that pins a task to some CPUs gets that many threads),
// else the hardware's thread count; at least 1.  Asked anew on every call, so a
// change of affinity takes effect at the next loop.
inline int AvailableCpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Starts a thread running `work`; throws (std::system_error, as std::thread does)
// when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

inline std::thread StartStdThread(std::function<void()> work) {
  return std::thread(std::move(work));
}

// Runs part(i) for i = 0..parts-1, each on a thread of its own started in order,
// and `caller()` on the calling thread meanwhile; returns when all have finished
// (see above for threads that cannot be started and for exceptions; the
// caller's own exception comes first).
template <class Part, class Caller>
void RunParts(int parts, Part&& part, Caller&& caller,
              const ThreadStarter& start = StartStdThread) {
  const size_t n = static_cast<size_t>(std::max(parts, 0));
  std::vector<std::thread> threads(n);
  std::vector<std::exception_ptr> errors(n);
  size_t started = 0;
  for (; started < n; ++started) {
    const size_t index = started;
    try {
      threads[index] = start([&part, &errors, index] {
        try {
          part(static_cast<int>(index));
        } catch (...) {
          errors[index] = std::current_exception();
        }
      });
    } catch (...) {
      break;  // no further threads: the rest run below, on this thread
    }
    if (!threads[index].joinable()) break;  // a starter that gave back no thread
  }
  std::exception_ptr own;
  try {
    caller();
  } catch (...) {
    own = std::current_exception();
  }
  for (size_t i = 0; i < started; ++i)
    if (threads[i].joinable()) threads[i].join();
  // Every started part has finished; the missing ones run here, in order.
  for (size_t i = started; i < n; ++i) {
    try {
      part(static_cast<int>(i));
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  if (own) std::rethrow_exception(own);
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// The rows [start, end) of one part; empty when start >= end.
struct Band {
  int64_t start = 0;
  int64_t end = 0;
  bool empty() const { return start >= end; }
  friend bool operator==(const Band&, const Band&) = default;
};

// Proportional split: parts differ by at most one row; the last part ends at the
// last row.  64-bit arithmetic.
constexpr Band ProportionalBand(int64_t rows, int64_t count, int64_t index) {
  const int64_t start = index * rows / count;
  const int64_t end = index == count - 1 ? rows : (index + 1) * rows / count;
  return Band{start, end};
}

// How ParallelRows may split its rows.
struct RowSplit {
  int threads = 0;       // at most this many parts; 0: AvailableCpus()
  int64_t min_rows = 1;  // no part of fewer rows (a single part below twice this)
};

// Runs fn(first, end) over the parts of [0, rows) at once, part 0 on the calling
// thread; a single part runs on the calling thread alone.
template <class Fn>
void ParallelRows(int64_t rows, Fn&& fn, RowSplit split = {}) {
  if (rows <= 0) return;
  const int64_t most = split.threads > 0 ? split.threads : AvailableCpus();
  const int64_t parts = std::clamp<int64_t>(rows / std::max<int64_t>(split.min_rows, 1), 1, most);
  if (parts == 1) {
    fn(int64_t{0}, rows);
    return;
  }
  auto run = [&](int64_t i) {
    const Band b = ProportionalBand(rows, parts, i);
    fn(b.start, b.end);
  };
  RunParts(
      static_cast<int>(parts - 1), [&](int i) { run(i + 1); }, [&] { run(0); });
}

}  // namespace rq
