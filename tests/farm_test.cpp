// Rendering on a farm: how a frame list is cut into chunks, which chunk a Slurm
// array task is, the job-array script (run through a real shell), and the
// commands rqfx farm check, farm slurm and render --chunk as a program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "effects.h"
#include "farm.h"
#include "frames.h"
#include "rqfx_cli.h"

namespace {

namespace fs = std::filesystem;
using rqfx::Chunk;

std::vector<long> Range(long first, long last) {
  std::vector<long> v(static_cast<size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Every frame in exactly one chunk, in order, the chunks contiguous and of sizes
// that differ by at most one, the longer first.
TEST(FarmChunks, EveryFrameInExactlyOneChunk) {
  const std::vector<std::pair<std::vector<long>, long>> cases = {
      {Range(1, 1000), 50},
      {Range(1, 10), 4},
      {Range(1, 3), 5},
      {Range(7, 7), 1},
      {Range(101, 107), 7},
      {Range(1, 40), 4},
      {{}, 3},
      {rqfx::ParseFrameList("1-99x2,200-210"), 6}};
  for (const auto& [frames, n] : cases) {
    std::vector<long> joined;
    size_t prev = frames.size() + 1;
    for (long k = 1; k <= n; ++k) {
      const std::vector<long> part = rqfx::ChunkFrames(frames, Chunk{k, n});
      EXPECT_LE(part.size(), prev) << "chunk " << k << "/" << n;
      if (k > 1) {
        EXPECT_GE(part.size() + 1, prev) << "chunk " << k << "/" << n;
      }
      prev = part.size();
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, frames) << frames.size() << " frames in " << n << " chunks";
  }
  EXPECT_EQ(rqfx::ChunkFrames(Range(1, 10), Chunk{1, 4}), Range(1, 3));
  EXPECT_EQ(rqfx::ChunkFrames(Range(1, 10), Chunk{2, 4}), Range(4, 6));
  EXPECT_EQ(rqfx::ChunkFrames(Range(1, 10), Chunk{4, 4}), Range(9, 10));
  EXPECT_EQ(rqfx::ChunkFrames(Range(1001, 1040), Chunk{3, 4}), Range(1021, 1030));
  EXPECT_TRUE(rqfx::ChunkFrames(Range(1, 3), Chunk{5, 5}).empty());
}

TEST(FarmChunks, ChunkTextAndCount) {
  EXPECT_EQ(rqfx::ParseChunk("3/4").index, 3);
  EXPECT_EQ(rqfx::ParseChunk("3/4").count, 4);
  EXPECT_EQ(rqfx::ParseChunk("1/1").count, 1);
  for (const char* bad : {"0/4", "5/4", "3", "3/0", "-1/2", "a/b", "3/4x", "/4", "3/", ""})
    EXPECT_THROW(rqfx::ParseChunk(bad), rqfx::UsageError) << bad;
  const std::vector<std::tuple<size_t, long, long>> counts = {
      {1000, 20, 50}, {1010, 20, 51}, {5, 20, 1}, {0, 20, 1}, {40, 10, 4}, {41, 10, 5}};
  for (const auto& [frames, size, n] : counts) EXPECT_EQ(rqfx::ChunkCount(frames, size), n);
  // A chunk of ChunkCount's split never holds more than the chunk size.
  for (size_t m : {1000u, 1010u, 999u, 21u})
    for (long k = 1, n = rqfx::ChunkCount(m, 20); k <= n; ++k)
      EXPECT_LE(rqfx::ChunkFrames(Range(1, long(m)), Chunk{k, n}).size(), 20u);
}

// The chunk of an array task from Slurm's variables, wherever the array starts.
TEST(FarmChunks, SlurmArrayTask) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    long k, n;  // 0: not a task; -1: refused
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{{"SLURM_JOB_ID", "7"}}, 0, 0},  // a job, not an array task
      {{{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MAX", "4"},
        {"SLURM_ARRAY_TASK_STEP", "1"}},
       1,
       4},
      {{{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MAX", "3"}},
       1,
       4},
      {{{"SLURM_ARRAY_TASK_ID", "103"},
        {"SLURM_ARRAY_TASK_MIN", "101"},
        {"SLURM_ARRAY_TASK_COUNT", "10"},
        {"SLURM_ARRAY_TASK_MAX", "110"}},
       3,
       10},
      {{{"SLURM_ARRAY_TASK_ID", "5"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "10"},
        {"SLURM_ARRAY_TASK_MAX", "19"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       3,
       10},
      // --array=1,4,5: which chunk task 4 is cannot be told.
      {{{"SLURM_ARRAY_TASK_ID", "4"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_MAX", "5"}},
       -1,
       0},
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"}}, -1, 0},
      {{{"SLURM_ARRAY_TASK_ID", "x"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "3"}},
       -1,
       0},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const std::string what =
        c.env.count("SLURM_ARRAY_TASK_ID") ? "task " + c.env.at("SLURM_ARRAY_TASK_ID") : "no task";
    if (c.k < 0) {
      EXPECT_THROW(rqfx::SlurmChunk(env), rqfx::UsageError) << what;
      continue;
    }
    const std::optional<Chunk> chunk = rqfx::SlurmChunk(env);
    ASSERT_EQ(chunk.has_value(), c.k > 0) << what;
    if (chunk) {
      EXPECT_EQ(chunk->index, c.k) << what;
      EXPECT_EQ(chunk->count, c.n) << what;
    }
  }
}

class Farm : public rqtest::RqfxTest {
 protected:
  // Runs a shell command line, its stdout returned.
  std::string Sh(const std::string& script, const std::string& env = "") {
    const fs::path file = root_ / "script.sh";
    std::ofstream(file) << script;
    const std::string out = (root_ / "sh.out").string();
    const int rc = std::system((env + " sh " + file.string() + " > " + out).c_str());
    EXPECT_EQ(rc, 0) << script;
    return rqtest::Slurp(out);
  }
  void Sequence(const std::string& name, long first, long last) {
    for (long f = first; f <= last; ++f)
      rqtest::WriteFile(Frame(name, f), 24, 16, 4, OIIO::TypeDesc::UINT8, uint32_t(f));
  }
  std::string Frame(const std::string& name, long f) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%04ld.png", f);
    return P(name + buf);
  }
};

// Strings that a shell would read as commands, quotes or variables come back
// exactly, so no file name or value can change what a script does.
const std::vector<std::string> kNasty = {
    "plain",           "two words",      "it's",        "'",  "\"$HOME\"", "$(touch pwned)",
    "`touch pwned`",   "a\nb",           "back\\slash", "",   "-o",        "*",
    "; touch pwned #", "ブラーサイズ=2", "$((1+1))",    "!x", "~"};

TEST_F(Farm, ShellQuotingKeepsEveryArgument) {
  std::string script = "cd " + rqfx::ShellQuote(work_.string()) + " || exit 1\n";
  for (const std::string& s : kNasty) script += "printf '%s\\0' " + rqfx::ShellQuote(s) + "\n";
  const std::string out = Sh(script);
  std::string expected;
  for (const std::string& s : kNasty) expected += s + '\0';
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
}

// The script runs exactly rqfx render ARGS --frames LIST --chunk ID/N, whatever the
// arguments hold; here "rqfx" is a stand-in that prints its arguments.
TEST_F(Farm, ScriptRunsTheExactCommand) {
  const fs::path fake = root_ / "fake rqfx";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  fs::create_directory(work_ / "it's here");
  rqfx::SlurmJob job;
  job.rqfx = fake.string();
  job.workdir = (work_ / "it's here").string();
  job.render_args = kNasty;
  job.frames = "1-40";
  job.chunks = 4;
  job.log_dir = (root_ / "logs").string();
  job.partition = "render";
  job.comment = "frames of a\nrm -rf /";
  const std::string script = rqfx::SlurmScript(job);
  EXPECT_NE(script.find("#SBATCH --array=1-4\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --requeue\n"), std::string::npos) << script;
  EXPECT_NE(script.find("#SBATCH --output=" + job.log_dir + "/%x-%A_%a.log\n"), std::string::npos);
  EXPECT_NE(script.find("#SBATCH --partition=render\n"), std::string::npos);
  EXPECT_EQ(script.find("\nrm -rf"), std::string::npos) << "a comment broke its line";
  const std::string out = Sh(script, "SLURM_ARRAY_TASK_ID=3");
  std::string expected = job.workdir + '\0' + "render" + '\0';
  for (const std::string& s : kNasty) expected += s + '\0';
  for (const char* s :
       {"--frames", "1-40", "--chunk", "3/4", "--skip-existing", "--progress", "plain"})
    expected += std::string(s) + '\0';
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(fs::exists(job.workdir + "/pwned"));
}

// Values that sbatch reads from #SBATCH lines itself may hold nothing that could
// start another option, line or command.
TEST_F(Farm, SbatchValuesAreChecked) {
  for (const char* ok : {"render", "1:00:00", "4G", "rqfx-shot_01", "/a/b-c/logs", "gpu,cpu"})
    EXPECT_NO_THROW(rqfx::CheckSbatchValue("v", ok)) << ok;
  for (const char* bad : {"a\nb", "a b", "a'b", "a\"b", "$(x)", "a;b", "%x", "a\\b", "`x`", ""})
    EXPECT_THROW(rqfx::CheckSbatchValue("v", bad), rqfx::UsageError) << bad;
  Sequence("in", 1, 10);
  const rqtest::Result r =
      Run({"farm", "slurm", "--frames", "1-10", "--partition", "a\n#SBATCH --uid=0", "--", "render",
           "blur", P("in.####.png"), "-o", P("out.####.png")});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("#SBATCH lines may hold only"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  for (const char* opt : {"--qos=low low", "--qos=a;b", "---x", "--array=1-99", "--output=x"}) {
    const rqtest::Result q = Run({"farm", "slurm", "--frames", "1-10", "--sbatch", opt, "--",
                                  "render", "blur", P("in.####.png"), "-o", P("out.####.png")});
    EXPECT_EQ(q.code, 1) << opt << "\n" << q.err;
    EXPECT_NE(q.err.find("--sbatch"), std::string::npos) << q.err;
    EXPECT_EQ(q.out, "") << opt;
  }
}

// rqfx render --chunk renders its chunk only, and --chunk slurm takes it from
// Slurm's variables; the chunks together are the whole render.
TEST_F(Farm, RenderChunks) {
  Sequence("in", 1, 10);
  const std::vector<std::string> base = {"render",          "blur",     P("in.####.png"), "-o",
                                         P("out.####.png"), "--frames", "1-10",           "--set",
                                         "size=2"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  rqtest::Result r = Run(with({"--chunk", "2/4"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("chunk 2/4 of 10 frames: 4-6"), std::string::npos) << r.err;
  auto outputs = [&] {
    std::vector<std::string> v;
    for (const std::string& n : WorkFiles())
      if (n.rfind("out.", 0) == 0) v.push_back(n);
    return v;
  };
  EXPECT_EQ(outputs(), (std::vector<std::string>{"out.0004.png", "out.0005.png", "out.0006.png"}));
  // Task 12 of an array 10-13 is chunk 3/4: frames 7-8; with only some of
  // Slurm's variables the chunk is refused rather than guessed.
  const std::vector<rqtest::Result> rs =
      RunAll({with({"--chunk", "1/4"}), with({"--chunk", "4/4"}), with({"--chunk", "slurm"}),
              with({"--chunk", "slurm"}), with({})},
             {"", "", "SLURM_ARRAY_TASK_ID=12\nSLURM_ARRAY_TASK_MIN=10\nSLURM_ARRAY_TASK_COUNT=4",
              "SLURM_ARRAY_TASK_ID=12",
              "SLURM_ARRAY_TASK_ID=12\nSLURM_ARRAY_TASK_MIN=10\nSLURM_ARRAY_TASK_COUNT=4"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rs[i].code, 0) << i << ": " << rs[i].err;
  EXPECT_NE(rs[2].err.find("chunk 3/4 of 10 frames: 7-8"), std::string::npos) << rs[2].err;
  EXPECT_EQ(rs[3].code, 1);
  EXPECT_NE(rs[3].err.find("give --chunk K/N"), std::string::npos) << rs[3].err;
  // Without --chunk an array task renders the whole list: its shot is not cut up.
  EXPECT_EQ(rs[4].code, 0) << rs[4].err;
  EXPECT_EQ(rs[4].err.find("chunk"), std::string::npos) << rs[4].err;
  const rqtest::Result outside = Run(with({"--chunk", "slurm"}));
  EXPECT_EQ(outside.code, 1) << outside.err;
  EXPECT_NE(outside.err.find("outside a Slurm array task"), std::string::npos) << outside.err;
  EXPECT_EQ(outputs().size(), 10u);
  // The whole render in one go gives the same files.
  const rqtest::Result whole = Run({"render", "blur", P("in.####.png"), "-o", P("one.####.png"),
                                    "--frames", "1-10", "--set", "size=2"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  for (long f : {1L, 4L, 6L, 10L})
    EXPECT_EQ(rqtest::Slurp(Frame("out", f)), rqtest::Slurp(Frame("one", f))) << f;
}

// farm check lists missing and unreadable frames; --missing-only makes an array
// of just those, after removing the unreadable ones.
TEST_F(Farm, CheckAndMissingOnly) {
  Sequence("in", 1, 6);
  Sequence("out", 1, 6);
  fs::remove(Frame("out", 2));
  fs::remove(Frame("out", 3));
  std::ofstream(Frame("out", 5)) << "not a png";
  std::ofstream(P(".rqfx-abcdefghij")) << "left by a killed task";
  rqtest::Result r = Run({"farm", "check", P("out.####.png"), "--frames", "1-6"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find(Frame("out", 2) + ": missing\n" + Frame("out", 3) + ": missing\n" +
                       Frame("out", 5) + ": unreadable: "),
            0u)
      << r.out;
  EXPECT_NE(r.err.find(".rqfx-abcdefghij"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 of 6 frames"), std::string::npos) << r.err;

  r = Run({"farm", "slurm", "--frames", "1-6", "--chunk-size", "2", "--missing-only", "--",
           "render", "blur", P("in.####.png"), "-o", P("out.####.png")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("#SBATCH --array=1-2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" --frames '2-3,5' --chunk \"${SLURM_ARRAY_TASK_ID}/2\""), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(Frame("out", 5)));

  EXPECT_EQ(Run({"farm", "check", P("out.####.png"), "--frames", "1,4,6"}).code, 0);
  r = Run({"farm", "slurm", "--frames", "1,4,6", "--missing-only", "--", "render", "blur",
           P("in.####.png"), "-o", P("out.####.png")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nothing to submit"), std::string::npos) << r.err;
}

// --submit hands the script to sbatch --parsable on its stdin (or names the file
// with -o) and prints the job id; a failing sbatch submits nothing and says so.
// Here sbatch is a stand-in that keeps what it was given.
TEST_F(Farm, SubmitThroughSbatch) {
  Sequence("in", 1, 10);
  const fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "sbatch") << "#!/bin/sh\n"
                                << "printf '%s\\n' \"$@\" > " << (root_ / "args").string() << "\n"
                                << "[ $# = 1 ] && cat > " << (root_ / "stdin").string() << "\n"
                                << "[ -e " << (root_ / "refuse").string() << " ] && exit 1\n"
                                << "echo '4242;cluster'\n";
  fs::permissions(bin / "sbatch", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":" + std::getenv("PATH");
  const std::vector<std::string> cmd = {
      "farm",     "slurm", "--frames", "1-10", "--chunk-size",   "5",  "--logs",         P("logs"),
      "--submit", "--",    "render",   "blur", P("in.####.png"), "-o", P("out.####.png")};
  rqtest::Result r = Run(cmd, path);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "4242\n");
  EXPECT_EQ(rqtest::Slurp(root_ / "args"), "--parsable\n");
  const std::string script = rqtest::Slurp(root_ / "stdin");
  EXPECT_NE(script.find("#SBATCH --array=1-2\n"), std::string::npos) << script;
  EXPECT_TRUE(fs::is_directory(P("logs")));

  std::vector<std::string> with_file = cmd;
  with_file.insert(with_file.begin() + 2, {"-o", P("job.sbatch")});
  r = Run(with_file, path);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(rqtest::Slurp(root_ / "args"), "--parsable\n" + P("job.sbatch") + "\n");
  EXPECT_EQ(rqtest::Slurp(P("job.sbatch")), script);

  std::ofstream(root_ / "refuse") << "";
  r = Run(cmd, path);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nothing was submitted"), std::string::npos) << r.err;
  r = Run(cmd, "PATH=" + (root_ / "nowhere").string());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("sbatch was not found"), std::string::npos) << r.err;
}

// The render command line is read before anything is written: mistakes show
// once, here, not in every task's log.
TEST_F(Farm, RenderCommandLineCheckedFirst) {
  Sequence("in", 1, 10);
  const std::vector<std::vector<std::string>> bad = {
      {"farm", "slurm", "--frames", "1-10", "--", "render", "blurr", P("i.####.png"), "-o",
       P("o.####.png")},
      {"farm", "slurm", "--frames", "1-10", "--", "render", "blur", P("i.####.png"), "-o",
       P("o.####.png"), "--set", "size=-5"},
      {"farm", "slurm", "--frames", "1-10", "--", "render", "blur", P("i.####.png"), "-o",
       P("o.png")},
      {"farm", "slurm", "--frames", "1-10", "--", "render", "blur", P("i.####.png"), "-o",
       P("o.####.png"), "--chunk", "1/2"},
      {"farm", "slurm", "--frames", "1-10", "--", "render", "blur", P("i.####.png"), "-o",
       P("o.####.png"), "--no-such-option"},
      {"farm", "slurm", "--frames", "1-10", "--", "blur", P("i.####.png")},
      {"farm", "slurm", "--frames", "1-11", "--", "render", "blur", P("in.####.png"), "-o",
       P("o.####.png")},
      {"farm", "slurm", "--frames", "1-10", "--", "render", "blur", P("in.####.png"), "-o",
       P("no/o.####.png")},
      {"farm", "slurm", "--frames", "1-10"},
  };
  const std::vector<rqtest::Result> rs = RunAll(bad);
  EXPECT_NE(rs[6].err.find("missing input frame 11"), std::string::npos) << rs[6].err;
  EXPECT_NE(rs[7].err.find("does not exist"), std::string::npos) << rs[7].err;
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_NE(rs[i].code, 0) << i << ": " << rs[i].out;
    EXPECT_EQ(rs[i].out, "") << i;
    EXPECT_FALSE(rs[i].err.empty()) << i;
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "rqfx-logs"));
}

}  // namespace
