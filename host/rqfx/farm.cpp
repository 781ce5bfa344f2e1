// Chunks of a frame list, Slurm job-array scripts and the check of a farm's output.
#include "farm.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <thread>

#include "effects.h"
#include "frames.h"
#include "host.h"
#include "image_io.h"
#include "text.h"

namespace rqfx {
namespace fs = std::filesystem;

namespace {

// The whole text must be the number: "12x", " 12" and "+12" are refused, a minus sign is accepted.
// A false return may still have changed *out ("12x" stores 12).
bool ParseLong(const std::string& s, long* out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// A second slash fails too, since "2/3" is not a number in "1/2/3".
Chunk ParseChunk(const std::string& text) {
  const size_t slash = text.find('/');
  Chunk c;
  if (slash == std::string::npos || !ParseLong(text.substr(0, slash), &c.index) ||
      !ParseLong(text.substr(slash + 1), &c.count) || c.count < 1 || c.index < 1 ||
      c.index > c.count)
    throw UsageError("bad --chunk '" + text + "': write K/N, the K-th of N chunks, 1 <= K <= N");
  return c;
}

// Chunks are contiguous runs that together cover the list once, in order. Needs 1 <= index <=
// count. With more chunks than frames the last ones are empty.
std::vector<long> ChunkFrames(const std::vector<long>& frames, const Chunk& chunk) {
  // The first (M mod N) chunks hold one frame more than the others.
  const size_t m = frames.size(), n = static_cast<size_t>(chunk.count);
  const size_t k = static_cast<size_t>(chunk.index - 1);
  const size_t base = m / n, extra = m % n;
  // min(k, extra) counts the longer chunks before this one. 10 frames in 4 chunks give base 2,
  // extra 2: sizes 3, 3, 2, 2 starting at 0, 3, 6, 8.
  const size_t begin = k * base + std::min(k, extra);
  const size_t size = base + (k < extra ? 1 : 0);
  return std::vector<long>(frames.begin() + static_cast<long>(begin),
                           frames.begin() + static_cast<long>(begin + size));
}

// Rounds up, so 10 frames by 4 make 3 chunks; an empty list still makes one. chunk_size must be at
// least 1, as it divides.
long ChunkCount(size_t frames, long chunk_size) {
  const long m = static_cast<long>(frames);
  return std::max(1L, (m + chunk_size - 1) / chunk_size);
}

// Turns the task's place in its array into a chunk, or gives nothing outside an array. Ids 10, 20,
// 30 (min 10, step 10, count 3) make task 20 chunk 2/3.
std::optional<Chunk> SlurmChunk(const std::function<const char*(const char*)>& getenv) {
  const char* id_text = getenv("SLURM_ARRAY_TASK_ID");
  if (id_text == nullptr) return std::nullopt;
  auto number = [&](const char* name, long fallback, bool required) {
    const char* v = getenv(name);
    long out = fallback;
    if (v == nullptr && !required) return out;
    if (v == nullptr || !ParseLong(v, &out))
      throw UsageError(std::string("in a Slurm array task, but ") + name +
                       (v == nullptr ? " is not set" : " is '" + std::string(v) + "'") +
                       ": give --chunk K/N");
    return out;
  };
  const long id = number("SLURM_ARRAY_TASK_ID", 0, true);
  const long min = number("SLURM_ARRAY_TASK_MIN", 0, true);
  const long count = number("SLURM_ARRAY_TASK_COUNT", 0, true);
  const long step = number("SLURM_ARRAY_TASK_STEP", 1, false);
  // When the variable is absent the fallback is the very value the check below expects, so that
  // part of it passes.
  const long max = number("SLURM_ARRAY_TASK_MAX", min + (count - 1) * step, false);
  // An irregular array such as 1,2,5 has count 3 and step 1 but max 5 instead of 3, and its ids
  // would not map to chunks. step < 1 is tested first so that % never divides by zero.
  if (count < 1 || step < 1 || id < min || (id - min) % step != 0 ||
      max != min + (count - 1) * step || id > max)
    throw UsageError("Slurm array task " + std::to_string(id) +
                     " of an array that is not one "
                     "regular range (ids " +
                     std::to_string(min) + ".." + std::to_string(max) + ", " +
                     std::to_string(count) + " tasks): give --chunk K/N");
  return Chunk{(id - min) / step + 1, count};
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'. Empty text stays an
// argument, ''.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// #SBATCH lines are not protected by ShellQuote, so the value is limited to plain characters; a
// newline in it would begin a new script line.
void CheckSbatchValue(const std::string& what, const std::string& value) {
  if (value.empty()) throw UsageError(what + " is empty");
  for (char c : value) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                    std::string_view("._,:=/@+-").find(c) != std::string_view::npos;
    if (!ok)
      throw UsageError(what + " '" + OneLine(value) + "' holds '" +
                       (c == '\n' ? std::string("\\n") : std::string(1, c)) +
                       "': values written into #SBATCH lines may hold only letters, digits and "
                       "._,:=/@+-");
  }
}

std::string ArrayText(const std::vector<long>& ids) { return FrameListText(ids, ","); }

std::string FrameListArg(const std::vector<long>& frames) { return ArrayText(frames); }

// sbatch stops reading #SBATCH lines at the first command, so every option has to be written
// before "set -u".
std::string SlurmScript(const SlurmJob& job) {
  std::string s = "#!/bin/sh\n";
  auto option = [&](const std::string& name, const std::string& value) {
    CheckSbatchValue(name, value);
    s += "#SBATCH " + name + "=" + value + "\n";
  };
  option("--job-name", job.job_name);
  // Task ids are chunk numbers, so listing some of them renders just those chunks. 12 chunks with
  // at most 4 running give "1-12%4".
  std::string array = job.tasks.empty() ? "1-" + std::to_string(job.chunks) : ArrayText(job.tasks);
  if (job.max_running > 0) array += "%" + std::to_string(job.max_running);
  // Written without option(), whose check would refuse the '%'.
  s += "#SBATCH --array=" + array + "\n";
  // One log per task: %A is the array's job id, %a the task's id (its chunk).
  CheckSbatchValue("the log folder", job.log_dir);
  s += "#SBATCH --output=" + job.log_dir + "/%x-%A_%a.log\n";
  // A task whose node fails is started again, and --skip-existing makes it carry on
  // where it was.
  s += "#SBATCH --requeue\n";
  // A requeued task's log keeps what the earlier attempts said.
  s += "#SBATCH --open-mode=append\n";
  if (!job.partition.empty()) option("--partition", job.partition);
  if (!job.time.empty()) option("--time", job.time);
  if (!job.mem.empty()) option("--mem", job.mem);
  if (job.cpus_per_task > 0)
    s += "#SBATCH --cpus-per-task=" + std::to_string(job.cpus_per_task) + "\n";
  // The check also refuses spaces, so a value must be joined with '=': "--qos=low", whose name is
  // "--qos".
  for (const std::string& o : job.sbatch) {
    CheckSbatchValue("--sbatch", o);
    if (o.rfind("--", 0) != 0 || o.size() < 3 || o[2] == '-')
      throw UsageError("--sbatch '" + o + "': give a long sbatch option, e.g. --sbatch --qos=low");
    const std::string name = o.substr(0, o.find('='));
    for (const char* own : {"--array", "--output", "--wrap", "--no-requeue", "--open-mode"})
      if (name == own)
        throw UsageError("--sbatch " + o + ": farm slurm sets " +
                         (name == "--output" ? std::string("the logs itself (use --logs DIR)")
                                             : name + " itself"));
    s += "#SBATCH " + o + "\n";
  }
  // The comment must stay on one line: whatever followed a line break would be run as a command.
  s += "#\n# Written by rqfx farm slurm: " + OneLine(job.comment) + "\n";
  s += "# Task K of the array renders chunk K of " + std::to_string(job.chunks) +
       " of the frames; the same command line renders any chunk anywhere.\n";
  // Run outside an array, the script stops at the unset task id instead of passing an empty chunk
  // number.
  s += "set -u\n";
  s += "cd " + ShellQuote(job.workdir) + " || exit 1\n";
  // exec replaces the shell, so the render receives the job's signals directly and its exit status
  // becomes the script's.
  s += "exec " + ShellQuote(job.rqfx) + " render";
  for (const std::string& a : job.render_args) s += " " + ShellQuote(a);
  s += " --frames " + ShellQuote(job.frames);
  // Double quotes, unlike ShellQuote, let the shell fill in the id. The total is written in as a
  // number, so chunks keep their frames even when only some tasks are submitted.
  s += " --chunk \"${SLURM_ARRAY_TASK_ID}/" + std::to_string(job.chunks) + "\"";
  if (job.add_skip_existing) s += " --skip-existing";
  if (job.add_progress) s += " --progress plain";
  s += "\n";
  return s;
}

std::vector<BadFrame> CheckFrames(const std::string& pattern, const std::vector<long>& frames,
                                  int threads) {
  const FramePattern out(pattern);
  // One slot per frame, written only by the worker that drew its index: no lock is needed and the
  // result keeps the order of the list.
  std::vector<std::optional<BadFrame>> found(frames.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < frames.size();) {
      const std::string path = out.Path(frames[i]);
      std::error_code ec;
      if (!fs::exists(path, ec)) {  // a link to nothing is missing too
        found[i] = BadFrame{frames[i], path, "missing", true};
        continue;
      }
      // All pixels are read, since a truncated file can have a good header. The catch also keeps
      // the exception inside the thread, where escaping would end the process.
      try {
        ImageReader reader(path);
        rqhost::World world(reader.info().file_depth, reader.info().width, reader.info().height);
        reader.ReadInto(world);
      } catch (const std::exception& e) {
        found[i] =
            BadFrame{frames[i], path, std::string("unreadable: ") + OneLine(e.what()), false};
      }
    }
  };
  ConfigureImageLibrary();
  // The inner max keeps the upper bound at 1 for an empty list; clamp is undefined when it lies
  // below the lower bound.
  const int n = std::clamp(threads, 1, static_cast<int>(std::max<size_t>(frames.size(), 1)));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker too.
  for (int t = 1; t < n; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  std::vector<BadFrame> bad;
  for (auto& f : found)
    if (f) bad.push_back(std::move(*f));
  return bad;
}

// Matches the prefix AtomicOutput gives its temporaries, so those of a render still running are
// listed as well. Only the folder of frame 0 is searched, without subfolders; one that cannot be
// opened gives an empty list.
std::vector<std::string> LeftoverTemporaries(const std::string& pattern) {
  fs::path dir = fs::path(FramePattern(pattern).Path(0)).parent_path();
  if (dir.empty()) dir = ".";
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".rqfx-", 0) == 0) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rqfx
