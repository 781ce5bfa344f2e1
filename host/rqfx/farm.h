// Rendering a shot on a farm: the frame list cut into chunks that independent
// tasks render with the same command line, Slurm job-array scripts that run those
// tasks, and the check of what the tasks have written.
//
// No scheduling of our own: the farm manager starts the tasks, retries them and
// keeps their logs; each task is an ordinary `rqfx render ... --chunk K/N`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rqfx {

// The K-th of N chunks, 1-based.
struct Chunk {
  long index = 1;
  long count = 1;
};

// "K/N" with 1 <= K <= N.  Throws UsageError.
Chunk ParseChunk(const std::string& text);

// The frames of a chunk: the list cut into N contiguous runs whose sizes differ by
// at most one, the longer ones first (10 frames in 4 chunks: 3, 3, 2, 2).  Every
// frame is in exactly one chunk; with more chunks than frames the last ones are
// empty.
std::vector<long> ChunkFrames(const std::vector<long>& frames, const Chunk& chunk);

// How many chunks of at most `chunk_size` frames the list needs (at least one).
long ChunkCount(size_t frames, long chunk_size);

// The chunk of a Slurm array task, from its environment (`getenv` stands in for
// the process environment): K = (SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN) /
// SLURM_ARRAY_TASK_STEP + 1 and N = SLURM_ARRAY_TASK_COUNT, so arrays that start
// anywhere (--array=0-9, 101-110, 1-19:2) work.  Nothing outside an array task.
// An array that is not one regular range (--array=1,4,5) cannot say which chunk a
// task is: UsageError, asking for --chunk.
std::optional<Chunk> SlurmChunk(const std::function<const char*(const char*)>& getenv);

// The text quoted for a POSIX shell: always single quotes, so nothing in it (no
// $, `, \, newline or quote) is ever read by the shell.
std::string ShellQuote(const std::string& text);

// What `rqfx farm slurm` writes.
struct SlurmJob {
  std::string rqfx;                      // the rqfx executable the tasks run
  std::string workdir;                   // folder the tasks run in
  std::vector<std::string> render_args;  // after "render", as given
  std::string frames;                    // --frames of every task
  long chunks = 1;                       // N
  std::vector<long> tasks;               // the array's task ids (chunk numbers); all if empty
  std::string job_name = "rqfx";
  std::string log_dir;  // absolute
  std::string partition, time, mem;
  long cpus_per_task = 0;
  long max_running = 0;             // the array's %N throttle; 0: no limit
  std::vector<std::string> sbatch;  // further #SBATCH options, as given
  bool add_skip_existing = true;    // unless the render arguments have it
  bool add_progress = true;         // --progress plain for the logs, unless given
  std::string comment;              // a line saying what the job renders
};

// Throws UsageError for a value that cannot go into an #SBATCH line as it is
// (sbatch reads those lines itself, not through a shell): only letters, digits and
// ._,:=/@+- are let through, so no value can add an option, a line or a command.
void CheckSbatchValue(const std::string& what, const std::string& value);

// The job-array script.  Every value has passed CheckSbatchValue; every render
// argument is shell-quoted.
std::string SlurmScript(const SlurmJob& job);

// "3,7,12-15": array ids as sbatch's --array takes them.
std::string ArrayText(const std::vector<long>& ids);

// An output frame that is not there or cannot be read.
struct BadFrame {
  long frame;
  std::string path;
  std::string problem;  // "missing" or "unreadable: <why>"
  bool missing = true;
};

// Reads every frame's file of the pattern through (header and pixels): a file
// that exists but does not decode is unreadable.  Uses up to `threads` threads.
std::vector<BadFrame> CheckFrames(const std::string& pattern, const std::vector<long>& frames,
                                  int threads);

// Temporaries that writes of the pattern's folder left behind (a task killed with
// SIGKILL cannot remove its own): ".rqfx-" files beside the frames.
std::vector<std::string> LeftoverTemporaries(const std::string& pattern);

// The frame list as --frames takes it: "1-5,7,9-12".
std::string FrameListArg(const std::vector<long>& frames);

}  // namespace rqfx
