// The frame loop: which frames, in what order, on how many threads, and what is
// said about them.
#include "shot.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "effects.h"
#include "frames.h"
#include "image_io.h"
#include "interrupt.h"
#include "text.h"

namespace rqfx {
namespace fs = std::filesystem;
using rqhost::Depth;
using rqhost::Host;
using rqhost::RenderPath;
using rqhost::World;

namespace {

constexpr int kExitError = 1;
constexpr int kExitPluginError = 3;

struct FrameJob {
  long frame;
  std::string input, output;
};

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.empty())
    for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
      cpus.push_back(static_cast<int>(c));
  return cpus;
}

// Keeps the calling thread (and the threads it starts) on these CPUs.
void RunOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);  // best effort: without it the cap is the threads'
}

// Bytes the system can still give without swapping, from /proc/meminfo.
long long AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  long long kb = 0;
  std::string unit;
  while (in >> name >> kb >> unit)
    if (name == "MemAvailable:") return kb * 1024;
  return 0;
}

// The frames to render, checked against the disk before anything is rendered.
std::vector<FrameJob> PlanFrames(const ShotOptions& o, Progress* notes, size_t* skipped_existing,
                                 std::vector<long>* missing_out) {
  const FramePattern in(o.input), out(o.output);
  std::vector<long> frames;
  if (o.frames) {
    frames = *o.frames;
  } else if (in.is_sequence()) {
    frames = in.FramesOnDisk();
    if (frames.empty()) throw UsageError("no input frames match '" + o.input + "'");
  } else {
    if (out.is_sequence())
      throw UsageError("the input '" + o.input +
                       "' is one image: give --frames to render it into the sequence '" + o.output +
                       "'");
    frames = {0};
  }
  if (frames.size() > 1 && !out.is_sequence())
    throw UsageError("the output '" + o.output + "' has no frame number (#### or %04d) for " +
                     std::to_string(frames.size()) + " frames");
  if (in.is_sequence() && !out.is_sequence() && frames.size() == 1 && !o.frames)
    throw UsageError("the output '" + o.output + "' has no frame number (#### or %04d)");
  if (o.chunk) {
    // Cut before anything is left out for being there or missing, so that every
    // task of a farm cuts the same list the same way.
    const size_t all = frames.size();
    frames = ChunkFrames(frames, *o.chunk);
    notes->Note("rqfx: chunk " + std::to_string(o.chunk->index) + "/" +
                std::to_string(o.chunk->count) + " of " + std::to_string(all) +
                " frames: " + (frames.empty() ? std::string("none") : FrameListText(frames)));
  }

  std::vector<long> missing;
  std::vector<FrameJob> jobs;
  for (long f : frames) {
    FrameJob job{f, in.Path(f), out.Path(f)};
    std::error_code ec;
    if (in.is_sequence() && !fs::exists(job.input, ec)) {
      missing.push_back(f);
      continue;
    }
    if (fs::exists(job.output, ec)) {
      if (fs::equivalent(job.input, job.output, ec))
        throw UsageError("the output '" + job.output + "' is the input: it would be overwritten");
      if (o.skip_existing) {
        ++*skipped_existing;
        continue;
      }
    }
    jobs.push_back(std::move(job));
  }
  if (!missing.empty()) {
    const std::string list = FrameListText(missing);
    if (!o.skip_missing)
      throw UsageError("missing input " + std::string(missing.size() == 1 ? "frame " : "frames ") +
                       list + " of '" + o.input + "' (--skip-missing renders the others)");
    notes->Note("rqfx: skipping missing input " +
                std::string(missing.size() == 1 ? "frame " : "frames ") + list);
  }
  *missing_out = missing;
  return jobs;
}

// What failed on a frame, and which exit status it means.
struct Failure {
  long frame;
  std::string message;
  int status;
};

std::string EffectFailure(const Host& host, PF_Err err) {
  const std::string name = ErrorName(err);
  const std::string msg = host.message().empty() ? std::string("no message") : host.message();
  return host.match_name() + " failed with error " + std::to_string(err) +
         (name.empty() ? "" : " (" + name + ")") + ": " + msg;
}

}  // namespace

JobPlan PlanJobs(int cores, long pixels, Depth depth, size_t stages, size_t frames,
                 int jobs_asked) {
  cores = std::max(cores, 1);
  JobPlan plan;
  if (jobs_asked > 0) {
    plan.jobs = jobs_asked;
  } else {
    // Reading and writing a file runs on one thread, and most effects spread a
    // frame over a few: a frame of a megapixel or less keeps one core busy, a
    // 1080p frame two, 4K four.
    const long per_frame = std::clamp<long>(pixels / (1L << 20), 1, 4);
    plan.jobs = std::max(1, static_cast<int>(cores / per_frame));
    // Each frame in flight holds its file's pixels, a world per stage and the
    // effects' work worlds.
    const long long bytes =
        static_cast<long long>(pixels) *
        (static_cast<long long>(rqhost::PixelSize(depth)) * static_cast<long long>(stages + 6) +
         16);
    const long long memory = AvailableMemory() / 2;
    if (bytes > 0 && memory > 0)
      plan.jobs = static_cast<int>(std::clamp<long long>(memory / bytes, 1, plan.jobs));
  }
  plan.jobs = std::max(1, std::min<int>(plan.jobs, static_cast<int>(std::max<size_t>(frames, 1))));
  plan.threads_per_job = std::max(1, cores / plan.jobs);
  return plan;
}

int RenderShot(const ShotOptions& o) {
  if (o.stages.empty()) throw UsageError("no effect to render with");
  const bool sequence = FramePattern(o.input).is_sequence() || FramePattern(o.output).is_sequence();
  // A single image says nothing on success, as a copy would.
  Progress shot(sequence ? o.progress : ProgressMode::kNone, o.quiet);
  size_t skipped = 0;
  std::vector<long> missing;
  const std::vector<FrameJob> frames = PlanFrames(o, &shot, &skipped, &missing);
  if (frames.empty() && skipped == 0 && missing.empty()) {
    shot.Note("rqfx: nothing to render: this chunk has no frames");
    return 0;
  }
  if (frames.empty()) {
    shot.Note("rqfx: nothing to render: all " + std::to_string(skipped) +
              " frames are there already");
    return 0;
  }

  const ImageInfo first = ProbeImage(frames.front().input);
  const Depth depth = o.depth.value_or(first.file_depth);
  if (o.path == RenderPath::kPlain && depth == Depth::k32)
    throw UsageError("--path plain renders 8 and 16 bits only and '" + frames.front().input +
                     "' is a float image; use --depth 8 or 16, or --path smart");
  // Every frame goes to one folder (the frame number is in the file name only).
  CheckOutput(frames.front().output, depth, o.output_settings, &first);

  // Cores: all this process may use, or the first --threads of them.
  std::vector<int> cpus = AllowedCpus();
  if (o.threads > 0 && static_cast<size_t>(o.threads) < cpus.size()) {
    cpus.resize(static_cast<size_t>(o.threads));
    RunOn(cpus);
  }
  const JobPlan plan =
      PlanJobs(static_cast<int>(cpus.size()), static_cast<long>(first.width) * first.height, depth,
               o.stages.size(), frames.size(), o.jobs);
  // The host's blur and copies share the cores among the frames in flight; one
  // frame alone keeps the host's own choice (fewer threads for small worlds).
  if (plan.jobs > 1 || o.threads > 0) rqhost::SetHostThreads(plan.threads_per_job);

  // Every job renders through its own hosts.
  std::vector<std::vector<std::unique_ptr<Host>>> hosts(static_cast<size_t>(plan.jobs));
  for (auto& chain : hosts)
    for (const Stage& s : o.stages) chain.push_back(LoadStage(s));

  // A sequence stops between frames on Ctrl-C; a single image ends at once by the
  // signal (its temporary removed), as any command does.
  std::optional<StopOnSignal> signals;
  if (sequence) signals.emplace();
  shot.Start(frames.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failures_mutex;
  std::vector<Failure> failures;
  std::atomic<bool> told_alpha_dropped{false};

  auto fail = [&](const FrameJob& job, const std::string& message, int status) {
    {
      std::lock_guard<std::mutex> lock(failures_mutex);
      failures.push_back(Failure{job.frame, message, status});
    }
    shot.Error("rqfx: " + (sequence ? "frame " + std::to_string(job.frame) + ": " : "") +
               OneLine(message));
    if (!o.keep_going) stop = true;
  };

  auto render_frame = [&](std::vector<std::unique_ptr<Host>>& chain, const FrameJob& job) {
    const auto start = std::chrono::steady_clock::now();
    ImageReader reader(job.input);
    const ImageInfo info = reader.info();
    // The frame is made before the file is decoded, so a frame too large for the
    // memory at hand fails at once, in our own allocation.
    World frame(depth, info.width, info.height);
    reader.ReadInto(frame);
    for (size_t k = 0; k < chain.size(); ++k) {
      Host& host = *chain[k];
      host.SetFrame(static_cast<A_long>(job.frame));
      World out(depth, frame.width(), frame.height());
      const PF_Err err = host.Render(frame, out, o.path);
      if (err != PF_Err_NONE) {
        fail(job,
             (chain.size() > 1 ? "stage " + std::to_string(k + 1) + ": " : "") +
                 EffectFailure(host, err),
             kExitPluginError);
        return;
      }
      if (o.verbose) {
        const rqhost::LeakReport leaks = host.Leaks();
        if (leaks.any())
          shot.Note("rqfx: warning: " + host.match_name() + " left behind " + leaks.ToString());
      }
      frame = std::move(out);
    }
    if (StopOnSignal::Received() != 0) return;  // an unfinished frame is not written
    const WriteReport written = WriteImage(job.output, frame, {o.output_settings, &info});
    if (written.alpha_dropped && !told_alpha_dropped.exchange(true))
      shot.Note("rqfx: warning: " + job.output +
                ": JPEG holds no alpha, and alpha that was not full is dropped" +
                (frames.size() > 1 ? " (said for the first such frame only)" : ""));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (o.verbose) {
      std::string names;
      for (const auto& h : chain) names += (names.empty() ? "" : " -> ") + h->match_name();
      shot.Note("rqfx: " + names + ": " + job.input + " (" + std::to_string(info.width) + "x" +
                std::to_string(info.height) + ", " + std::to_string(int(info.file_depth)) +
                "-bit " + info.format + ") -> " + job.output + " (" +
                std::to_string(written.channels) + " channels, " + FileTypeName(written.type) +
                ") at " + std::to_string(int(depth)) + " bits, " +
                (o.path == RenderPath::kPlain ? "plain" : "smart") + " path, " +
                std::to_string(std::lround(seconds * 1000)) + " ms");
    }
    shot.FrameDone(job.frame, seconds, job.output);
  };

  auto worker = [&](size_t j) {
    if (plan.jobs > 1 && o.threads > 0) {
      // Each job keeps to its share of the cores, and so do the threads it starts.
      const size_t per = cpus.size() / static_cast<size_t>(plan.jobs);
      if (per > 0) {
        std::vector<int> mine(cpus.begin() + static_cast<long>(j * per),
                              cpus.begin() + static_cast<long>((j + 1) * per));
        RunOn(mine);
      }
    }
    for (;;) {
      if (stop.load() || StopOnSignal::Received() != 0) return;
      const size_t i = next.fetch_add(1);
      if (i >= frames.size()) return;
      const FrameJob& job = frames[i];
      try {
        render_frame(hosts[j], job);
      } catch (const std::bad_alloc&) {
        fail(job, "out of memory", kExitError);
      } catch (const std::exception& e) {
        fail(job, e.what(), kExitError);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < plan.jobs; ++j) threads.emplace_back(worker, static_cast<size_t>(j));
  worker(0);
  for (std::thread& t : threads) t.join();

  std::sort(failures.begin(), failures.end(),
            [](const Failure& a, const Failure& b) { return a.frame < b.frame; });
  std::string extra;
  if (skipped > 0) extra += ", " + std::to_string(skipped) + " already there";
  if (!missing.empty()) extra += ", " + std::to_string(missing.size()) + " missing";
  if (const int sig = StopOnSignal::Received(); sig != 0) {
    if (sequence) shot.Summary(extra);
    shot.Error(std::string("rqfx: interrupted") +
               (sequence ? "; the frames written are complete (--skip-existing resumes)" : ""));
    return 128 + sig;
  }
  if (!failures.empty()) {
    if (sequence) {
      std::vector<long> failed;
      for (const Failure& f : failures) failed.push_back(f.frame);
      shot.Summary(extra);
      if (o.keep_going)
        shot.Error("rqfx: " + std::to_string(failed.size()) + " of " +
                   std::to_string(frames.size()) + " frames failed: " + FrameListText(failed));
      else
        shot.Error("rqfx: stopped at frame " + std::to_string(failures.front().frame) +
                   " (--keep-going renders the others)");
    }
    return failures.front().status;
  }
  if (sequence) shot.Summary(extra);
  return 0;
}

}  // namespace rqfx
