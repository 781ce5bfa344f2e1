// Threads: the parallel-rows helper (every row once, however it splits; the CPU
// affinity it follows) and the band runner on top of it (the two band rules,
// every row processed once in both forms, a thread that cannot be started).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "band_runner.h"
#include "parallel.h"

namespace {

using rq::Band;

struct SplitCase {
  int64_t rows;
  std::array<Band, 4> proportional;
  std::array<Band, 4> quotient;
};

TEST(BandRunner, SplitsAsTabled) {
  const SplitCase cases[] = {
      {10, {{{0, 2}, {2, 5}, {5, 7}, {7, 10}}}, {{{0, 2}, {2, 4}, {4, 6}, {6, 10}}}},
      {3, {{{0, 0}, {0, 1}, {1, 2}, {2, 3}}}, {{{0, 0}, {0, 0}, {0, 0}, {0, 3}}}},
      {0, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
  };
  for (const SplitCase& c : cases)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rq::ProportionalBand(c.rows, 4, i), c.proportional[i]) << c.rows << " " << i;
      EXPECT_EQ(rq::QuotientBand(static_cast<int32_t>(c.rows), 4, i), c.quotient[i])
          << c.rows << " " << i;
    }
  EXPECT_TRUE(rq::ProportionalBand(3, 4, 0).empty());
  EXPECT_TRUE(rq::QuotientBand(3, 4, 2).empty());
}

// A record like BandingReducer's: the runner writes the two band fields.
struct Record {
  std::vector<std::atomic<int>>* rows;
  int64_t threadCount;
  int64_t threadIndex;
  int64_t height;
};

int MarkProportional(Record r) {
  const Band b = rq::ProportionalBand(r.height, r.threadCount, r.threadIndex);
  for (int64_t y = b.start; y < b.end; ++y) ++(*r.rows)[static_cast<size_t>(y)];
  return 0;
}

struct Info {
  std::vector<std::atomic<int>>* rows;
  std::atomic<int> bands{0};
};

int MarkQuotient(PF_InData*, int64_t base, int64_t final_, PF_LayerDef*, PF_LayerDef*, Info* info,
                 int32_t count, int32_t index) {
  EXPECT_EQ(base, 7);
  EXPECT_EQ(final_, 11);
  EXPECT_EQ(count, 4);
  ++info->bands;
  const Band b = rq::QuotientBand(static_cast<int32_t>(info->rows->size()), count, index);
  for (int64_t y = b.start; y < b.end; ++y) ++(*info->rows)[static_cast<size_t>(y)];
  return 0;
}

void ExpectEachOnce(const std::vector<std::atomic<int>>& rows) {
  for (size_t y = 0; y < rows.size(); ++y) EXPECT_EQ(rows[y].load(), 1) << "row " << y;
}

TEST(BandRunner, BothFormsProcessEveryRowOnce) {
  for (int64_t h : {0, 3, 10, 1081}) {
    std::vector<std::atomic<int>> a(static_cast<size_t>(h)), b(static_cast<size_t>(h));
    rq::MultiCore_Function(&MarkProportional, Record{&a, 0, 0, h});
    ExpectEachOnce(a);
    Info info{&b};
    EXPECT_EQ(rq::MultiCore_Function(&MarkQuotient, nullptr, 7, 11, nullptr, nullptr, &info), 0);
    EXPECT_EQ(info.bands.load(), 4);  // empty bands are still run
    ExpectEachOnce(b);
  }
}

// Starts real threads, except that the k-th start fails the way std::thread does.
struct FailingStarter {
  int fail_at;  // 1-based
  int calls = 0;
  std::thread operator()(std::function<void()> work) {
    if (++calls == fail_at)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread constructor failed");
    return std::thread(std::move(work));
  }
};

// Records which thread ran each band and how many bands had finished when it began.
struct Trace {
  std::mutex m;
  std::vector<std::atomic<int>>* rows;
  std::atomic<int> finished{0};
  std::thread::id ran_on[4];
  int finished_before[4] = {-1, -1, -1, -1};
};

int TracedBand(PF_InData*, int64_t, int64_t, PF_LayerDef*, PF_LayerDef*, Trace* t, int32_t count,
               int32_t index) {
  {
    std::lock_guard<std::mutex> lock(t->m);
    t->ran_on[index] = std::this_thread::get_id();
    t->finished_before[index] = t->finished.load();
  }
  // Slow enough that an unjoined band would still be running.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Band b = rq::ProportionalBand(static_cast<int64_t>(t->rows->size()), count, index);
  for (int64_t y = b.start; y < b.end; ++y) ++(*t->rows)[static_cast<size_t>(y)];
  ++t->finished;
  return 0;
}

TEST(BandRunner, FailedThreadStartJoinsStartedBandsThenRunsTheRestHere) {
  const auto caller = std::this_thread::get_id();
  for (int fail_at = 1; fail_at <= 4; ++fail_at) {
    std::vector<std::atomic<int>> rows(37);
    Trace t;
    t.rows = &rows;
    FailingStarter starter{fail_at};
    rq::MultiCore_Function(&TracedBand, nullptr, 0, 0, nullptr, nullptr, &t,
                           rq::ThreadStarter(std::ref(starter)));
    ExpectEachOnce(rows);
    EXPECT_EQ(t.finished.load(), 4);
    const int started = fail_at - 1;
    for (int i = 0; i < 4; ++i) {
      if (i < started) {
        EXPECT_NE(t.ran_on[i], caller) << "band " << i;
      } else {
        EXPECT_EQ(t.ran_on[i], caller) << "band " << i;
        // The started bands were joined before the first band ran here.
        if (i == started) {
          EXPECT_EQ(t.finished_before[i], started) << "fail at " << fail_at;
        }
      }
    }
  }
}

TEST(BandRunner, RecordFormFallsBackToo) {
  std::vector<std::atomic<int>> rows(10);
  FailingStarter starter{3};
  rq::MultiCore_Function(&MarkProportional, Record{&rows, 0, 0, 10},
                         rq::ThreadStarter(std::ref(starter)));
  ExpectEachOnce(rows);
}

int Throws(Record r) {
  if (r.threadIndex == 2) throw std::bad_alloc();
  return MarkProportional(r);
}

TEST(BandRunner, WorkerExceptionReachesTheCallerAfterAllBandsAreJoined) {
  std::vector<std::atomic<int>> rows(10);
  EXPECT_THROW(rq::MultiCore_Function(&Throws, Record{&rows, 0, 0, 10}), std::bad_alloc);
  for (size_t y = 0; y < rows.size(); ++y) EXPECT_EQ(rows[y].load(), (y >= 5 && y < 7) ? 0 : 1);
}

// ParallelRows: every row exactly once, in parts of consecutive rows no smaller
// than asked, at most the threads asked for, part 0 on the calling thread.
TEST(ParallelRows, EveryRowOnceInBoundedParts) {
  struct Case {
    int64_t rows;
    rq::RowSplit split;
    int64_t parts;  // expected number of parts
  } cases[] = {
      {0, {}, 0},       {1, {}, 1},         {5, {3, 1}, 3},  {100, {4, 32}, 3},
      {63, {8, 32}, 1}, {1000, {7, 16}, 7}, {10, {2, 1}, 2}, {7, {0, 8}, 1},
  };
  const auto caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> rows(static_cast<size_t>(c.rows));
    std::mutex m;
    std::vector<rq::Band> parts;
    bool first_on_caller = false;
    rq::ParallelRows(
        c.rows,
        [&](int64_t y0, int64_t y1) {
          for (int64_t y = y0; y < y1; ++y) ++rows[static_cast<size_t>(y)];
          std::lock_guard<std::mutex> lock(m);
          parts.push_back(rq::Band{y0, y1});
          if (y0 == 0) first_on_caller = std::this_thread::get_id() == caller;
        },
        c.split);
    ExpectEachOnce(rows);
    EXPECT_EQ(static_cast<int64_t>(parts.size()), c.parts) << c.rows;
    if (c.parts > 1) {
      for (const rq::Band& b : parts) EXPECT_GE(b.end - b.start, c.split.min_rows) << c.rows;
    }
    if (c.rows > 0) {
      EXPECT_TRUE(first_on_caller) << c.rows;
    }
  }
}

// The default thread count is the processors the calling thread may run on.
TEST(ParallelRows, FollowsTheCpuAffinity) {
#if defined(__linux__)
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(rq::AvailableCpus(), 1);
    std::set<std::thread::id> threads;
    std::mutex m;
    rq::ParallelRows(1000, [&](int64_t, int64_t) {
      std::lock_guard<std::mutex> lock(m);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads.size(), 1u);
  }).join();
#else
  GTEST_SKIP() << "no CPU affinity on this system";
#endif
  EXPECT_GE(rq::AvailableCpus(), 1);
}

// A part's exception reaches the caller once every part has finished.
TEST(ParallelRows, ExceptionAfterEveryPart) {
  std::vector<std::atomic<int>> rows(64);
  EXPECT_THROW(rq::ParallelRows(
                   64,
                   [&](int64_t y0, int64_t y1) {
                     if (y0 == 32) throw std::runtime_error("part");
                     for (int64_t y = y0; y < y1; ++y) ++rows[static_cast<size_t>(y)];
                   },
                   rq::RowSplit{2, 1}),
               std::runtime_error);
  for (size_t y = 0; y < rows.size(); ++y) EXPECT_EQ(rows[y].load(), y < 32 ? 1 : 0) << y;
}

}  // namespace
