// Rendering a shot: one image or a numbered sequence, through a chain of effects,
// several frames at once.
//
// Every frame is read at the render depth, handed from stage to stage in memory
// at that depth (exactly what writing and reading a file of that depth between
// the stages would give) and written once, atomically.  Each stage's host is told
// the frame's time, so animated parameters take that frame's value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chain.h"
#include "farm.h"
#include "host.h"
#include "image_io.h"
#include "progress.h"

namespace rqfx {

struct ShotOptions {
  std::vector<Stage> stages;
  std::string input, output;                // file names or frame patterns
  std::optional<std::vector<long>> frames;  // --frames; otherwise what is on disk
  std::optional<Chunk> chunk;               // only this chunk of those frames
  std::optional<rqhost::Depth> depth;       // otherwise the first frame's
  OutputSettings output_settings;           // --format, --compression, --quality
  rqhost::RenderPath path = rqhost::RenderPath::kSmart;
  bool skip_missing = false;
  bool skip_existing = false;
  bool keep_going = false;
  int jobs = 0;     // frames at once; 0: chosen from the cores, frame size and memory
  int threads = 0;  // cap on the cores rqfx uses; 0: all it may use
  ProgressMode progress = ProgressMode::kAuto;
  bool quiet = false;
  bool verbose = false;
};

// Renders and reports on stderr.  Returns the exit status: 0, 1 (bad input, a
// file), 3 (an effect failed), or 128 + the signal after an interrupt.  Mistakes
// found before anything is rendered throw UsageError or ImageError.
int RenderShot(const ShotOptions& options);

// How many frames to render at once, and the cores each gets: several frames for
// small ones, threads within a frame for large ones, never more frames in flight
// than half the available memory holds.
struct JobPlan {
  int jobs = 1;
  int threads_per_job = 1;
};
JobPlan PlanJobs(int cores, long pixels, rqhost::Depth depth, size_t stages, size_t frames,
                 int jobs_asked);

}  // namespace rqfx
