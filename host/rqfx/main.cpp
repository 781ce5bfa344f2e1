// rqfx: lists the effect modules, describes their parameters, renders images and
// image sequences through one effect or a chain of them with our host, and keeps
// settings in preset and chain files.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atomic_output.h"
#include "chain.h"
#include "effects.h"
#include "farm.h"
#include "frames.h"
#include "host.h"
#include "image_io.h"
#include "serve.h"
#include "shot.h"
#include "suggest.h"
#include "text.h"

namespace {

using rqhost::Depth;
using rqhost::RenderPath;

// Exit codes.
constexpr int kExitError = 1;  // bad input, missing file, unknown name ...
// main returns this itself when CLI11 rejects the line, when UnknownCommand objects to a word,
// when no command was given and for a help topic it does not know.
constexpr int kExitUsage = 2;  // the command line does not parse

// UnknownCommand runs before CLI11 and accepts only the words in this table, so a subcommand added
// in main but not here is refused before the parser sees it. The same table feeds the nearest-name
// suggestion.
const char* const kCommands[] = {"list",  "info",    "render", "preset",
                                 "serve", "gallery", "farm",   "help"};

// In a raw string a backslash at the end of a line is printed as it stands, so the shell
// continuations in these examples can be copied as they are.
const char* kFooter = R"(
Effects are looked up in --plugins DIR, else in $RQFX_PLUGIN_PATH (folders
separated by ':'), else beside the executable: PREFIX/lib/rqfx/plugins for an
installed PREFIX/bin/rqfx, then the plugins folder next to its folder (build/bin/rqfx
uses build/plugins).  In a list of folders the first one holding an effect wins.

Examples:
  rqfx list
  rqfx info noisecut                    # keys, names, ranges and what each does
  rqfx render blur in.png -o out.png --set size=12.5
  rqfx render noisecut shot.####.png -o clean/shot.####.png --frames 1001-1100
  rqfx render plate.%04d.exr -o out.%04d.exr -e noisecut --set radius=2 \
      -e smoothing -e diffusion --set amount=40
  rqfx render blur shot.####.png -o soft.####.png --set "size=@1:0,@48:12"
  rqfx preset save noisecut -o soft.json --set distance=3
  rqfx render noisecut shot.####.png -o out.####.png --preset soft.json
  rqfx render -e noisecut --preset soft.json -e smoothing --save-chain look.json
  rqfx render shot.####.png -o out.####.png --chain look.json --progress plain
  rqfx render noisecut plate.####.exr -o clean.####.exr   # half stays half, timecode kept
  rqfx render blur plate.####.exr -o review.####.jpg --quality 85   # 8-bit RGB
  rqfx farm slurm --frames 1-1000 --chunk-size 20 --submit -- render shot.####.png \
      -o out/shot.####.png --chain look.json

'rqfx help COMMAND' or 'rqfx COMMAND --help' tells more.
Exit status: 0 success, 1 bad input or file, 2 bad command line, 3 an effect
reported an error, 130/143 interrupted (Ctrl-C / SIGTERM).)";

// This text describes rules kept elsewhere: the stage order by BuildStages and AddPreset, the
// argument forms and the depth limit of the plain path by MakeShot, the allowed values by the
// checks in AddRenderOptions. A change to one of them needs a change here.
const char* kRenderFooter = R"(
One effect:  rqfx render EFFECT INPUT -o OUTPUT [--set KEY=VALUE ...]
A chain:     rqfx render INPUT -o OUTPUT -e EFFECT [--set ...] -e EFFECT [--set ...]
Each -e EFFECT starts a stage; the --set, --preset after it belong to that stage
(those before the first -e to the EFFECT argument).  Frames pass from stage to
stage in memory at the render depth: exactly what rendering stage by stage through
files of that depth gives.  --chain FILE adds the stages of a chain file (a --set
after it changes its last stage); --save-chain FILE writes the whole chain instead
of rendering (INPUT and -o may then be left out).

EFFECT is a short name (blur, any case), a match name (RQ_Blur_01_) or the path of
a module (.so).  KEY is a parameter's ASCII key (size, shade.range, entry3.enabled;
'rqfx info EFFECT' lists them), its stored name, Group/Name where a name repeats,
or its index.  VALUE: a number for sliders; on/off for checkboxes; a popup's index
or choice text; a colour as #RRGGBB[AA] or r,g,b[,a] in 0..255, or as floats
(0.2,0.5,1.0, above 1 allowed) which 32-bit renders use as given.  A parameter
may be set once per stage; values outside its valid range are refused.
Keys over the shot: --set "KEY=@FRAME:VALUE,@FRAME:VALUE,...": sliders and colours
move linearly between keys, popups and checkboxes hold until the next key, and
before the first and after the last key the values hold.

Sequences: INPUT and OUTPUT hold a frame number as a run of '#', one per digit
(shot.####.png: frame 7 is shot.0007.png), or as %04d.  Without --frames, every
frame of INPUT found on disk is rendered.  Output frames keep the input's numbers.
Missing input frames stop the render before it starts unless --skip-missing.  On
the first failing frame the render stops (frames in flight still finish), unless
--keep-going.  Ctrl-C stops a sequence: frames still being rendered are not
written, the frames written are complete, and --skip-existing resumes; a second
Ctrl-C ends it at once.  Every file is written under a temporary name and renamed
when whole; an interrupt removes the temporaries.

Depth: the first frame's (8-bit file: 8, 16-bit: 16, half or float: 32) unless
--depth; frames are converted on reading.

Output files keep what the input was unless told otherwise:
- channels: an input without alpha comes out without it while alpha stays full
  (with it where the effect made some transparent); a grey input stays grey while
  the colours stay grey; an input with alpha keeps it.
- pixel type: the input's where the render depth fills it (half EXR in, half EXR
  out; 8-bit PNG in, 8-bit out), else the render depth's: PNG holds uint8 and
  uint16, TGA and JPEG uint8, TIFF all four (half only with --format half: few
  programs read half TIFFs), EXR half and float (8 and 16-bit renders go to EXR as
  float, exactly).  --format uint8|uint16|half|float chooses (values converted,
  floats clamped to 0..1 for integer types).
- metadata: the input's attributes (timecode, frame rate, colour space, ICC
  profile, Exif, custom EXR attributes) and its data and display windows, as far
  as the output format holds them; each frame keeps its own.
JPEG is written at 8 bits whatever the render depth, without alpha: alpha that is
not full is dropped with a warning.
Codecs: --compression NAME[:LEVEL]: PNG zip:0-9 or none (default zip:2, about
three times faster than zlib's 6, files about 12% larger); TIFF zip:1-9 (default
zip:2), lzw, packbits or none; EXR zip (default, lossless and fast), zips, piz,
rle, pxr24, b44, b44a, dwaa[:LEVEL], dwab[:LEVEL] or none; TGA none (default) or
rle.  --quality 1-100 for JPEG (default 90).

Colour is straight in PNG, TIFF, TGA and JPEG files and premultiplied in EXR
files, as each format has it; effects always see straight colour (an EXR pixel of
alpha 0 has colour 0).  An input without alpha renders with full alpha.  The plain
path renders 8 and 16 bits only.  Inputs must be regular files.  An existing
output is replaced whole (keeping its permissions, written through a symbolic
link) or left as it was.

16-bit files are mapped from 0..65535 to the effects' 0..32768 (the host's 16-bit
format, with about half as many values) by rounding, so two file values meet in
one world value: about every other file value (the odd ones below 32768, the even
ones above) comes back one off.  A 16-bit file is not kept bit for bit; every
world value survives a write and a read.

Farms: --chunk K/N renders the K-th of N contiguous chunks of the frames (the
list cut before --skip-existing leaves any out; the first M mod N chunks of M
frames hold one frame more).  --chunk slurm takes the chunk from the Slurm array
task it runs in: K = (SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN) /
SLURM_ARRAY_TASK_STEP + 1, N = SLURM_ARRAY_TASK_COUNT.  Without --chunk the whole
list is rendered, in an array task too.  See 'rqfx farm --help'.

Output does not depend on --jobs, --threads, --chunk or the machine
(BandingReducer's random dither aside, which differs from run to run by design).

Examples:
  rqfx render blur photo.png -o soft.png --set size=8 --set quality=1
  rqfx render RQ_Blur_01_ plate.exr -o plate_blur.exr --set "ブラーサイズ=2.5"
  rqfx render noisecut shot.####.png -o out/shot.####.png --frames 1-240x2 --jobs 4
  rqfx render shot.%04d.png -o out.%04d.png -e noisecut --set radius=2 -e smoothing
  rqfx render shot.####.tif -o out.####.tif -e keying --set key0.enabled=on \
      --set key0.color=#00FF00 --set key0.tolerance=12 --skip-existing --keep-going
  rqfx render scroll bg.png -o pan.####.png --frames 1-48 \
      --set "shift_x=@1:0,@48:-470" --set loop=on
  rqfx render custommask in.exr -o matte.exr --set color=1.5,0.8,0.2
  rqfx render noisecut plate.####.exr -o out.####.exr --compression dwaa:45
  rqfx render blur in.exr -o preview.jpg --quality 85 --set size=2
  rqfx render blur in.png -o out.tif --depth 16 --format uint8
  rqfx render noisecut shot.####.png -o x.####.png --preset soft.json --set radius=3
  rqfx render -e noisecut --set radius=2 -e smoothing --save-chain look.json
  rqfx render shot.####.png -o out.####.png --chain look.json --progress plain)";

const char* kPresetFooter = R"(
A preset is a JSON file of one effect's settings: every parameter by its disk id,
with its key and name beside it for people reading it.  --set values override the
defaults (or the values of --preset FILE, to change a preset).

Examples:
  rqfx preset save noisecut -o soft.json --set distance=3 --set radius=3
  rqfx preset save blur -o pulse.json --set "size=@1:0,@12:6,@24:0"
  rqfx preset save noisecut -o softer.json --preset soft.json --set luminance=4
  rqfx render noisecut shot.####.png -o out.####.png --preset soft.json)";

// CLI11 fills this through references bound when the options are declared, so an instance has to
// outlive the parse. main owns one, FarmSlurm a second one for the command after '--'. Commands
// share fields (output belongs to render and to preset save, json to list and info), which works
// because one run takes at most one command. The values of --effect, --set, --preset and --chain
// are not here: BuildStages reads them from CLI11, as their order matters.
struct Options {
  std::string plugins;
  bool verbose = false;
  bool json = false;
  std::string effect;             // info
  std::vector<std::string> args;  // render: [EFFECT] INPUT
  // An empty string means the option was not given: with depth, frames, chunk or format empty,
  // MakeShot leaves the matching field of the shot at its own default.
  std::string output, depth, path = "smart";
  std::string frames, progress = "auto", save_chain, chunk;
  std::string format, compression;
  int quality = 0;
  bool skip_missing = false, skip_existing = false, keep_going = false, quiet = false;
  // 0 means not given. The range checks in AddRenderOptions start at 1, so a user cannot ask for 0
  // and have it mistaken for the default; quality works the same way.
  int jobs = 0, threads = 0;
  std::string preset_effect;  // preset save
  std::string help_topic;
};

// One stage as the command line builds it: its effect loaded, so every setting is
// checked as it comes, and the parameters --set has named.
struct StageBuilder {
  // The record that goes on to RenderShot. Every setting applied to host must be added here too,
  // or the render would differ from what was checked.
  rqfx::Stage stage;
  // Carries the effect with the settings applied so far. Settings are parsed against it, and the
  // preset and chain writers take their text from it and not from stage.
  std::unique_ptr<rqhost::Host> host;
  // Parameter index to the --set text that named it. Only AddSet fills it, so a value that came
  // from a preset or a chain file does not count as set and one --set may still override it.
  std::map<int, std::string> set_by_option;
};

// Stores the module path and the match name that the loaded host reports, not the word the user
// typed, so a short name and a path are recorded alike. AddPreset relies on the module when it
// compares a preset with the stage.
StageBuilder OpenStage(const std::string& effect, const std::vector<std::string>& dirs) {
  StageBuilder b;
  b.host = rqfx::LoadHost(rqfx::ResolveEffect(effect, dirs));
  b.stage.module = b.host->module_path();
  b.stage.effect = b.host->match_name();
  return b;
}

// For stages that come from a preset or chain file with their settings already in them.
// set_by_option stays empty, so each of those settings can still be changed by a --set that
// follows.
StageBuilder StageOf(const rqfx::Stage& stage) {
  StageBuilder b;
  b.stage = stage;
  b.host = rqfx::LoadStage(stage);
  return b;
}

// Parses, refuses a repeat, then applies and records. The repeat is found by parameter index, so
// naming one parameter first by its key and then by its index is caught as well; both texts go
// into the message.
void AddSet(StageBuilder& b, const std::string& text) {
  rqfx::Setting s = rqfx::ParseSetting(*b.host, text);
  if (auto it = b.set_by_option.find(s.index); it != b.set_by_option.end())
    throw rqfx::UsageError(rqfx::DescribeParam(*b.host, s.index) + " of " + b.stage.effect +
                           " is set twice (--set " + it->second + " and --set " + text + ")");
  b.set_by_option[s.index] = text;
  // The host has to get the setting before the next line, whose move leaves s without its
  // contents.
  rqfx::ApplySetting(*b.host, s);
  b.stage.settings.push_back(std::move(s));
}

// A preset plays two parts. With no stage yet it names the effect itself and opens the first
// stage, which is how 'render in.png --preset soft.json -o out.png' works without an EFFECT.
// Otherwise it changes the current stage and has to belong to the same effect.
void AddPreset(std::vector<StageBuilder>& stages, const std::string& path,
               const std::vector<std::string>& dirs) {
  const rqfx::Stage preset = rqfx::ReadPreset(path, dirs);
  if (stages.empty()) {
    stages.push_back(StageOf(preset));
    return;
  }
  StageBuilder& b = stages.back();
  // The test is on the module; the effect names serve only the message. Without it, settings made
  // for one effect would be applied to the parameters of another.
  if (b.stage.module != preset.module)
    throw rqfx::UsageError("preset '" + path + "' is for " + preset.effect + ", not for " +
                           b.stage.effect);
  // Settings are appended, not merged, so a parameter may occur twice in stage.settings and the
  // order of the entries has to be kept. Position on the command line decides: a --set after the
  // preset is applied over the preset's value, while one before it has the preset's value applied
  // over it.
  for (const rqfx::Setting& s : preset.settings) {
    rqfx::ApplySetting(*b.host, s);
    b.stage.settings.push_back(s);
  }
}

// The stages in the order the command line gives them.
std::vector<StageBuilder> BuildStages(CLI::App* cmd, const std::string& first_effect,
                                      const std::vector<std::string>& dirs) {
  std::vector<StageBuilder> stages;
  // The EFFECT argument becomes the first stage before any option is looked at, so a --set or
  // --preset ahead of the first -e finds this stage at the back of the list.
  if (!first_effect.empty()) stages.push_back(OpenStage(first_effect, dirs));
  // parse_order() names an option once per occurrence but not the value it had there, so this
  // counts occurrences to find it. For '-e a --set x=1 -e b --set x=2' the order is effect, set,
  // effect, set and k is 0, 0, 1, 1: a opens, x=1 goes to a, b opens, x=2 goes to b.
  std::map<const CLI::Option*, size_t> seen;
  for (const CLI::Option* op : cmd->parse_order()) {
    const std::string name = op->get_name();
    const size_t k = seen[op]++;
    // Keeps the index below inside results() when an option stands in the parse order more often
    // than it has values.
    if (k >= op->results().size()) continue;
    const std::string value = op->results()[k];
    // get_name() gives the long name, so -e arrives here as --effect as well. Options that match
    // no branch, such as --output, pass through without touching the stages.
    if (name == "--effect") {
      stages.push_back(OpenStage(value, dirs));
    } else if (name == "--preset") {
      AddPreset(stages, value, dirs);
    } else if (name == "--chain") {
      // The stages of the file go after those already there. The last of them is then
      // stages.back(), so a --set or --preset that follows --chain changes that stage alone.
      for (const rqfx::Stage& s : rqfx::ReadChain(value, dirs)) stages.push_back(StageOf(s));
    } else if (name == "--set") {
      // back() on an empty vector is undefined, so a --set with no stage to belong to has to stop
      // here.
      if (stages.empty())
        throw rqfx::UsageError("--set " + value +
                               " comes before any effect: name the effect first (rqfx render "
                               "EFFECT INPUT ... or -e EFFECT)");
      AddSet(stages.back(), value);
    }
  }
  return stages;
}

// An option that may be given many times, one value each, whose occurrences are
// read back in command-line order (BuildStages walks them with parse_order()).
void AddInOrder(CLI::App* cmd, const std::string& name, const std::string& type,
                const std::string& what) {
  // One value per occurrence keeps '-e blur in.png' from taking in.png as a second effect; it
  // stays a positional argument. TakeAll keeps the values of all occurrences, which BuildStages
  // needs, where CLI11 would otherwise reject a repeated single-value option.
  cmd->add_option(name, what)
      ->type_name(type)
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The options of rqfx render; rqfx farm slurm reads the render command line of its
// tasks with them too.
void AddRenderOptions(CLI::App* render, Options& o) {
  // CLI11 takes any number of words here. Whether one word is an effect or an input depends on the
  // other options, so MakeShot decides that and also refuses more than two.
  render->add_option("ARGS", o.args, "[EFFECT] INPUT: an image or a frame pattern")->type_name("");
  render->add_option("-o,--output", o.output, "Output image or frame pattern")->type_name("OUTPUT");
  // These four are bound to no variable. Their values stay inside CLI11, so MakeShot must be given
  // the same App that parsed the command line.
  AddInOrder(render, "-e,--effect", "EFFECT",
             "Start a stage of a chain with this effect (repeatable)");
  AddInOrder(render, "--set", "KEY=VALUE", "Set a parameter of the current stage (repeatable)");
  AddInOrder(render, "--preset", "FILE", "Settings of the current stage from a preset file");
  AddInOrder(render, "--chain", "FILE", "Add the stages of a chain file");
  render->add_option("--save-chain", o.save_chain, "Write the chain to FILE instead of rendering")
      ->type_name("FILE");
  render->add_option("--frames", o.frames, "Frames to render: 1-240, 1-240x2, 1,5,10-20")
      ->type_name("LIST");
  render
      ->add_option("--chunk", o.chunk,
                   "The K-th of N chunks of the frames; slurm: the array task's")
      ->type_name("K/N|slurm");
  render->add_flag("--skip-missing", o.skip_missing, "Render the frames there are, skip the rest");
  render->add_flag("--skip-existing", o.skip_existing, "Leave frames whose output exists");
  render->add_flag("--keep-going", o.keep_going, "Render the other frames when one fails");
  render->add_option("--jobs", o.jobs, "Frames at once (default: from the cores and frame size)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  render->add_option("--threads", o.threads, "Cores rqfx may use, shared by the frames at once")
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  render
      ->add_option("--progress", o.progress,
                   "auto (a line on a terminal), line, plain (per frame), none")
      ->type_name("MODE")
      ->check(CLI::IsMember({"auto", "line", "plain", "none"}));
  render->add_flag("-q,--quiet", o.quiet, "Print only errors");
  // Kept as text so that empty can mean the input's depth. The member check leaves MakeShot with
  // just "8", "16", "32" or empty to tell apart.
  render->add_option("--depth", o.depth, "Render depth: 8, 16 or 32 (default: the input's)")
      ->type_name("BITS")
      ->check(CLI::IsMember({"8", "16", "32"}));
  render->add_option("--path", o.path, "Render path: smart (default) or plain")
      ->type_name("PATH")
      ->check(CLI::IsMember({"smart", "plain"}));
  render
      ->add_option("--format", o.format,
                   "Output pixel type: uint8, uint16, half, float (default: the input's)")
      ->type_name("TYPE")
      ->check(CLI::IsMember({"uint8", "uint16", "half", "float"}));
  render
      ->add_option("--compression", o.compression,
                   "Output codec, e.g. zip:6, lzw, piz, dwaa:45 (default: fast)")
      ->type_name("NAME[:LEVEL]");
  render->add_option("--quality", o.quality, "JPEG quality 1-100 (default 90)")
      ->type_name("N")
      ->check(CLI::Range(1, 100));
}

// rqfx --version: the tool's version and that of every module found.
int Version(const Options& o) {
  std::cout << "rqfx " << RQFX_VERSION << "\n";
  const auto dirs = rqfx::PluginDirs(o.plugins);
  const auto modules = rqfx::FindModules(dirs);
  if (modules.empty()) std::cerr << "rqfx: warning: " << rqfx::NoModulesText(dirs) << "\n";
  for (const rqfx::ModuleFile& m : modules) {
    // The try stands inside the loop, so a module that does not load costs its own line and a
    // warning while the others are still listed. The exit status stays 0.
    try {
      auto host = rqfx::LoadHost(m.path);
      std::cout << "  " << std::left << std::setw(24) << host->match_name() << std::setw(23)
                << rqfx::VersionText(host->version()) << m.path << "\n";
    } catch (const std::exception& e) {
      std::cerr << "rqfx: warning: skipping " << m.path << ": " << e.what() << "\n";
    }
  }
  return 0;
}

// Warnings go to stderr so that stdout holds nothing but the list, which a program reading --json
// depends on. With --json an empty list is printed too; finding no effects is an error status in
// either form.
int List(const Options& o) {
  std::vector<std::string> warnings;
  const auto dirs = rqfx::PluginDirs(o.plugins);
  const nlohmann::json list = rqfx::ListJson(dirs, &warnings);
  for (const std::string& w : warnings) std::cerr << "rqfx: warning: " << w << "\n";
  if (o.json)
    std::cout << list.dump(2) << "\n";
  else if (!list.empty())
    std::cout << rqfx::ListText(list);
  if (list.empty()) {
    std::cerr << "rqfx: warning: " << rqfx::NoModulesText(dirs) << "\n";
    return kExitError;
  }
  return 0;
}

// The readable text is made from the JSON value and not from the host, so whatever InfoJson leaves
// out is absent from both forms.
int Info(const Options& o) {
  auto host = rqfx::LoadHost(rqfx::ResolveEffect(o.effect, rqfx::PluginDirs(o.plugins)));
  const nlohmann::json info = rqfx::InfoJson(*host);
  if (o.json)
    std::cout << info.dump(2) << "\n";
  else
    std::cout << rqfx::InfoText(info);
  return 0;
}

// save declares only --set and --preset, so every option works on the one stage opened from
// EFFECT, and AddPreset refuses a preset of another effect. The file is written from the host,
// which by then holds the values left after all options were applied in order.
int PresetSave(CLI::App* cmd, const Options& o) {
  const auto dirs = rqfx::PluginDirs(o.plugins);
  std::vector<StageBuilder> stages = BuildStages(cmd, o.preset_effect, dirs);
  rqfx::WriteTextFile(o.output, rqfx::PresetText(*stages.front().host));
  return 0;
}

// The shot a render command line asks for; nullopt when it only wrote a chain file
// (--save-chain).  Every effect is loaded and every setting checked.
std::optional<rqfx::ShotOptions> MakeShot(CLI::App* cmd, const Options& o) {
  // True when options name the stages, so that a lone argument is the INPUT. A --preset counts
  // only when there are fewer than two arguments: in 'render in.png --preset soft.json' the effect
  // comes from the preset, in 'render noisecut in.png --preset soft.json' it is the first word.
  const bool chain_options = cmd->count("--effect") + cmd->count("--chain") > 0 ||
                             (cmd->count("--preset") > 0 && o.args.size() < 2);
  std::string effect, input;
  if (o.args.size() == 2) {
    effect = o.args[0];
    input = o.args[1];
  } else if (o.args.size() == 1 && !chain_options && !o.save_chain.empty() && o.output.empty()) {
    // 'render blur --save-chain look.json' renders nothing and so needs no input: the lone word is
    // the effect. As soon as -o is given, the word is taken as an input by the next branch
    // instead.
    effect = o.args[0];
  } else if (o.args.size() == 1) {
    input = o.args[0];
    if (!chain_options) {
      // Both outcomes are errors; the list of names only picks the message. The word is lowered
      // first, so 'render Blur' is told that an input is missing and 'render in.png' that an
      // effect is.
      const auto names = rqfx::ShortNames(rqfx::PluginDirs(o.plugins));
      if (std::find(names.begin(), names.end(), rqfx::Lower(input)) != names.end())
        throw rqfx::UsageError("render needs an input: rqfx render " + input + " INPUT -o OUTPUT");
      throw rqfx::UsageError("render needs an effect: rqfx render EFFECT " + input +
                             " -o OUTPUT, or -e EFFECT for a chain");
    }
  } else if (o.args.size() > 2) {
    throw rqfx::UsageError("render takes EFFECT INPUT, or INPUT with -e EFFECT; got " +
                           std::to_string(o.args.size()) + " arguments");
  }
  // Only a depth asked for by option can be refused here. Without --depth the depth comes from the
  // first frame, which this function does not open.
  if (o.path == "plain" && o.depth == "32")
    throw rqfx::UsageError(
        "--path plain renders 8 and 16 bits only; use --path smart for --depth 32");

  const auto dirs = rqfx::PluginDirs(o.plugins);
  std::vector<StageBuilder> stages = BuildStages(cmd, effect, dirs);
  if (stages.empty())
    throw rqfx::UsageError("render needs an effect: rqfx render EFFECT INPUT -o OUTPUT");
  // Comes before the checks for INPUT and --output, since saving a chain needs neither. The hosts,
  // not the stage records, supply the text.
  if (!o.save_chain.empty()) {
    // Borrowed pointers: stages owns the hosts and keeps them alive past the ChainText call.
    std::vector<const rqhost::Host*> hosts;
    for (const StageBuilder& b : stages) hosts.push_back(b.host.get());
    rqfx::WriteTextFile(o.save_chain, rqfx::ChainText(hosts));
    return std::nullopt;
  }
  if (input.empty()) throw rqfx::UsageError("render needs an INPUT image or sequence");
  if (o.output.empty()) throw rqfx::UsageError("render needs --output (-o OUTPUT)");

  rqfx::ShotOptions shot;
  // Only the records move on. The hosts built for checking stay in stages and are destroyed when
  // this function returns, so the shot must carry everything the render needs.
  for (StageBuilder& b : stages) shot.stages.push_back(std::move(b.stage));
  shot.input = input;
  shot.output = o.output;
  if (!o.frames.empty()) shot.frames = rqfx::ParseFrameList(o.frames);
  // Only when asked: an array whose tasks each render a shot of their own with a
  // plain rqfx render must not find each shot cut into pieces.
  if (o.chunk == "slurm") {
    // Example with the formula given in kRenderFooter: in an array 5-25 with step 5, task 15 gets
    // K = (15 - 5) / 5 + 1 = 3 of N = 5. An empty result has to be an error, because without a
    // chunk every task would render the whole list.
    shot.chunk = rqfx::SlurmChunk([](const char* name) { return std::getenv(name); });
    if (!shot.chunk)
      throw rqfx::UsageError(
          "--chunk slurm outside a Slurm array task (SLURM_ARRAY_TASK_ID is "
          "not set): give --chunk K/N");
  } else if (!o.chunk.empty())
    shot.chunk = rqfx::ParseChunk(o.chunk);
  // With no --depth none of the three matches and shot.depth stays unset, which stands for the
  // depth of the first frame.
  if (o.depth == "8")
    shot.depth = Depth::k8;
  else if (o.depth == "16")
    shot.depth = Depth::k16;
  else if (o.depth == "32")
    shot.depth = Depth::k32;
  shot.path = o.path == "plain" ? RenderPath::kPlain : RenderPath::kSmart;
  // ParseFileType returns an optional, so a name it does not know would quietly leave the type at
  // its default. The member check on --format is what keeps such names out, and the two lists have
  // to agree.
  if (!o.format.empty()) shot.output_settings.type = rqfx::ParseFileType(o.format);
  shot.output_settings.compression = o.compression;
  shot.output_settings.quality = o.quality;
  shot.skip_missing = o.skip_missing;
  shot.skip_existing = o.skip_existing;
  shot.keep_going = o.keep_going;
  shot.jobs = o.jobs;
  shot.threads = o.threads;
  // "auto" has no test of its own: it is what remains after the other three names, the member
  // check having refused everything else.
  shot.progress = o.progress == "line"    ? rqfx::ProgressMode::kLine
                  : o.progress == "plain" ? rqfx::ProgressMode::kPlain
                  : o.progress == "none"  ? rqfx::ProgressMode::kNone
                                          : rqfx::ProgressMode::kAuto;
  shot.quiet = o.quiet;
  shot.verbose = o.verbose;
  return shot;
}

// An empty shot means that MakeShot has written a chain file and the work is done. Otherwise the
// value RenderShot returns becomes the exit status of the process.
int Render(CLI::App* cmd, const Options& o) {
  std::optional<rqfx::ShotOptions> shot = MakeShot(cmd, o);
  if (!shot) return 0;
  return rqfx::RenderShot(*shot);
}

const char* kFarmFooter = R"(
A farm renders a shot as many independent tasks, each an ordinary
'rqfx render ... --frames LIST --chunk K/N' on whichever node the farm manager
picks; a task that fails or is killed is simply started again (--skip-existing
carries on where it stopped, and no partial file is ever left).

  rqfx farm slurm   writes a Slurm job-array script (one task per chunk) and, with
                    --submit, submits it
  rqfx farm check   lists the output frames that are missing or do not read back

Examples:
  rqfx farm slurm --frames 1-1000 --chunk-size 20 -o shot.sbatch -- \
      render shot.####.png -o out/shot.####.png --chain look.json
  rqfx farm slurm --frames 1-1000 --chunk-size 20 --partition render --time 1:00:00 \
      --submit -- render noisecut shot.####.exr -o out/shot.####.exr --set radius=2
  rqfx farm check out/shot.####.png --frames 1-1000
  rqfx farm slurm --frames 1-1000 --chunk-size 20 --missing-only --submit -- \
      render shot.####.png -o out/shot.####.png --chain look.json)";

// Several statements here are carried out by FarmSlurm: the options added only when absent, the
// early check of the render command, and the order of checking and removing frames under
// --missing-only. Keep the two in step.
const char* kFarmSlurmFooter = R"(
Everything after '--' is the render command line of every task, as you would type
it after 'rqfx' (relative paths are taken from the folder you run this in).  Each
task gets --frames LIST --chunk ${SLURM_ARRAY_TASK_ID}/N, and --skip-existing (a
requeued task carries on) and --progress plain (a line per frame in its log)
unless the command line has those.  The script runs
  cd FOLDER && exec RQFX render ARGS... --frames LIST --chunk "$SLURM_ARRAY_TASK_ID/N"
with every argument in single quotes: no file name or value can change what it
does.  The render command line is checked first (its effects and settings, the
input frames, the output folder): a mistake is told once, not in every task's log.
Values that go into #SBATCH lines (--partition, --time, --mem, --job-name,
--logs, --sbatch) may hold only letters, digits and ._,:=/@+-.

The array is 1-N, N = the frames divided by --chunk-size, rounded up; task K
renders chunk K (chunks differ in size by at most one frame).  Every task writes
its log to LOGS/NAME-JOBID_TASK.log (a requeued task appends to it); the folder
is made if needed.  Without
--submit the script goes to -o FILE or to stdout; --submit hands it to
'sbatch --parsable' and prints the job id.  The nodes need rqfx at the path the
script names (--rqfx, by default this rqfx) and the files at the same paths:
install the Debian package on every node and use a shared file system.

--missing-only checks the output frames first (as 'rqfx farm check' does),
removes the ones that do not read back, and makes the array of only the missing
frames, cut into chunks of --chunk-size; when nothing is missing it says so and
submits nothing.

Examples:
  rqfx farm slurm --frames 1001-1240 --chunk-size 10 -o shot.sbatch -- \
      render shot.####.png -o out/shot.####.png -e noisecut --set radius=2 -e smoothing
  sbatch shot.sbatch
  rqfx farm slurm --frames 1-1000 --chunk-size 20 --partition render --mem 4G \
      --cpus-per-task 8 --max-running 50 --sbatch --qos=low --submit -- \
      render shot.####.exr -o out/shot.####.exr --chain look.json --threads 8
  rqfx farm slurm --frames 1-1000 --chunk-size 20 --missing-only --submit -- \
      render shot.####.exr -o out/shot.####.exr --chain look.json)";

const char* kFarmCheckFooter = R"(
Every frame of the list is read back whole (header and pixels).  Each missing or
unreadable frame is printed on stdout as 'PATH: missing' or 'PATH: unreadable:
WHY'; a summary goes to stderr.  Temporaries ('.rqfx-' files) that a task killed
by SIGKILL could not remove are named as warnings; they never count as frames.
Exit status: 0 all there, 1 some missing or unreadable.

Examples:
  rqfx farm check out/shot.####.png --frames 1-1000
  rqfx farm check 'out/shot.%04d.exr' --frames 1001-1240 --threads 8 > missing.txt)";

// Shared by farm slurm and farm check, of which one run takes exactly one; both bind their
// --frames to the same field.
struct FarmOptions {
  std::string frames, partition, time, mem, job_name, logs = "rqfx-logs", rqfx, script;
  // 0 in cpus_per_task and max_running means not given, as their range checks start at 1.
  // chunk_size is checked from 1 up as well, so the frames are not divided by 0.
  long chunk_size = 20, cpus_per_task = 0, max_running = 0;
  // command holds the words after '--', beginning with "render"; sbatch holds one whole option per
  // entry, such as --qos=low.
  std::vector<std::string> sbatch, command;
  bool submit = false, missing_only = false;
  int threads = 0;
  std::string pattern;  // farm check
};

// A number the user gave is taken as it is. hardware_concurrency() may return 0 when it cannot
// tell, and the clamp turns that into 1; 4 cores give 4 threads and 64 give 8.
int CheckThreads(int asked) {
  if (asked > 0) return asked;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// Prints what is missing or unreadable; true when something is.
bool ReportBadFrames(const std::string& pattern, const std::vector<long>& frames, int threads,
                     std::ostream& list_to, std::vector<rqfx::BadFrame>* out) {
  std::vector<rqfx::BadFrame> bad = rqfx::CheckFrames(pattern, frames, threads);
  for (const std::string& t : rqfx::LeftoverTemporaries(pattern))
    std::cerr << "rqfx: warning: " << t << " is the temporary of a write that was killed; "
              << "it is not a frame and may be removed\n";
  // Counted apart from the total to word the summary: of 10 bad frames, 10 missing gives
  // "missing", 0 gives "unreadable" and 4 gives "4 missing, others unreadable".
  size_t missing = 0;
  std::vector<long> list;
  for (const rqfx::BadFrame& b : bad) {
    list_to << b.path << ": " << b.problem << "\n";
    missing += b.missing ? 1 : 0;
    list.push_back(b.frame);
  }
  // The summary goes to stderr. Flushing first keeps it below the list when both streams end up in
  // one terminal or log.
  list_to.flush();
  if (bad.empty())
    std::cerr << "rqfx: all " << frames.size() << " frames of " << pattern << " are there\n";
  else
    std::cerr << "rqfx: " << bad.size() << " of " << frames.size() << " frames of " << pattern
              << " "
              << (missing == bad.size() ? "missing"
                  : missing == 0        ? "unreadable"
                                        : std::to_string(missing) + " missing, others unreadable")
              << ": " << rqfx::FrameListText(list) << "\n";
  // Has to be read before the move below, after which the contents of bad are unspecified.
  const bool any = !bad.empty();
  if (out) *out = std::move(bad);
  return any;
}

// A name without a frame number would stand for the same file at every frame of the list, so it is
// refused before anything is read.
int FarmCheck(const FarmOptions& f) {
  const rqfx::FramePattern pattern(f.pattern);
  if (!pattern.is_sequence())
    throw rqfx::UsageError("'" + f.pattern + "' has no frame number (#### or %04d)");
  return ReportBadFrames(f.pattern, rqfx::ParseFrameList(f.frames), CheckThreads(f.threads),
                         std::cout, nullptr)
             ? kExitError
             : 0;
}

// The path of this executable, for the tasks to run.
std::string SelfPath() {
  // On Linux this link names the running binary. Where it cannot be read, the bare name leaves it
  // to the PATH of the node to find rqfx.
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("rqfx") : p.string();
}

// Runs sbatch --parsable [FILE] (the script on its stdin without a file) and
// returns the job id it prints.
std::string Submit(const std::string& script, const std::string& file) {
  // in carries the script to the child's stdin and out brings its stdout back. The child's stderr
  // is not redirected, so sbatch's own messages reach the user directly, which the failure text
  // below counts on.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("cannot make a pipe for sbatch");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start sbatch");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Once duplicated, the original ends must go. If the child kept in[1], it would hold its own
    // stdin open for writing, and sbatch would wait for an end of the script that does not come.
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    if (file.empty())
      execlp("sbatch", "sbatch", "--parsable", static_cast<char*>(nullptr));
    else
      execlp("sbatch", "sbatch", "--parsable", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed. _exit skips the exit handlers and the buffered output that
    // the child inherited from its parent; 127 is the status tested for after waitpid.
    _exit(127);
  }
  close(in[0]);
  // The parent's copy of the write end has to be closed, or the read loop below would not see end
  // of file after sbatch ends.
  close(out[1]);
  // A dead sbatch must not end us by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (file.empty()) {
    for (size_t done = 0; done < script.size();) {
      // write may take only part of the script, so each round continues from done. When the other
      // side has closed, the loop stops and the exit status checked below tells what happened.
      const ssize_t n = write(in[1], script.data() + done, script.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // This close is the end of file for a script sent on stdin, so it must come before the wait for
  // the answer.
  close(in[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  // The output is read to its end before waiting; the other way round, a child blocked on a full
  // pipe and a parent waiting for it could hold each other up.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    throw std::runtime_error("sbatch was not found (Debian's slurm-client has it)");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("sbatch failed (its message is above); nothing was submitted");
  // "JOBID" or "JOBID;CLUSTER"
  std::string id = rqfx::Trim(text.substr(0, text.find(';')));
  if (id.empty()) throw std::runtime_error("sbatch printed no job id");
  return id;
}

// A job name from the output's file name: "out/shot.####.png" -> "rqfx-shot".
std::string DefaultJobName(const std::string& output) {
  // "out/shot.####.png" becomes "shot.####.png", is cut at the first '#' to "shot." and loses the
  // separator: "shot". A name such as "####.png" leaves nothing, and the job is then called just
  // "rqfx".
  std::string stem = std::filesystem::path(output).filename().string();
  stem = stem.substr(0, stem.find_first_of("#%"));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == '_' || stem.back() == '-'))
    stem.pop_back();
  std::string name = "rqfx";
  if (!stem.empty()) name += "-";
  // A job name may hold only a limited set of characters, so the others become '_': "shot a" gives
  // "rqfx-shot_a". The cast is needed because isalnum is undefined for negative char values, as
  // bytes of non-ASCII names can be.
  for (char c : stem)
    name +=
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
  return name;
}

// Parses the tasks' render command here, lets MakeShot load its effects and check its settings,
// looks at the input and the output folder, and only then removes or writes anything. After that
// it narrows the frames if asked, fills in the job and prints, saves or submits the script.
int FarmSlurm(const FarmOptions& f, const Options& outer) {
  if (f.command.empty() || f.command.front() != "render")
    throw rqfx::UsageError(
        "farm slurm needs the tasks' command after '--': -- render INPUT -o OUTPUT ...");
  // The render command line is read as rqfx render reads it, so a mistake in it
  // shows here and not in every task's log.
  Options ro;
  CLI::App sub{"", "render"};
  // In a task these two options belong to the main command and reach render by falling through.
  // This App stands alone, so it has to declare them itself.
  sub.add_option("--plugins", ro.plugins)->type_name("DIR");
  sub.add_flag("-v,--verbose", ro.verbose);
  AddRenderOptions(&sub, ro);
  std::vector<std::string> args(f.command.begin() + 1, f.command.end());
  // CLI11's parse from a vector expects the words in reverse order and consumes them. That is why
  // the job's arguments are copied afresh from f.command further down.
  std::reverse(args.begin(), args.end());
  try {
    sub.parse(args);
  } catch (const CLI::ParseError& e) {
    throw rqfx::UsageError("the render command after '--': " + rqfx::OneLine(e.what()));
  }
  if (!ro.frames.empty() || !ro.chunk.empty())
    throw rqfx::UsageError(
        "give --frames before '--' and no --chunk after it: each task gets "
        "the frames and its chunk from farm slurm");
  // Besides being pointless in a task, --save-chain would make MakeShot write a file and return an
  // empty optional, and shot is dereferenced below without a test.
  if (!ro.save_chain.empty()) throw rqfx::UsageError("the tasks cannot --save-chain");
  if (ro.output.empty() || !rqfx::FramePattern(ro.output).is_sequence())
    throw rqfx::UsageError(
        "the render command after '--' needs -o with a frame pattern "
        "(out/shot.####.png)");
  std::vector<std::string> render_args(f.command.begin() + 1, f.command.end());
  if (ro.plugins.empty() && !outer.plugins.empty()) {
    // The tasks look for the effects where this command found them.
    std::string dirs;
    // Each folder is made absolute and empty entries are left out: in /w, "a::b" becomes
    // "/w/a:/w/b".
    for (const std::string& d : rqfx::Split(outer.plugins, ':'))
      if (!d.empty()) dirs += (dirs.empty() ? "" : ":") + std::filesystem::absolute(d).string();
    render_args.insert(render_args.begin(), {"--plugins", dirs});
    // MakeShot below searches through ro, so it needs the folders too; the inserted argument only
    // serves the tasks.
    ro.plugins = outer.plugins;
  }
  const std::optional<rqfx::ShotOptions> shot = MakeShot(&sub, ro);
  std::vector<long> frames = rqfx::ParseFrameList(f.frames);
  // What would make every task fail is said once, here.
  const rqfx::FramePattern in(shot->input), out(shot->output);
  // An empty parent path means the current folder, which needs no test.
  const std::filesystem::path out_dir = std::filesystem::path(out.Path(0)).parent_path();
  if (!out_dir.empty() && !std::filesystem::is_directory(out_dir))
    throw rqfx::UsageError("the output folder '" + out_dir.string() + "' does not exist");
  // All missing frames are gathered so that one message names them together. With --skip-missing a
  // sequence passes unchecked, while a single input has to exist in any case.
  if (in.is_sequence() && !ro.skip_missing) {
    std::vector<long> missing;
    for (long fr : frames)
      if (!std::filesystem::exists(in.Path(fr))) missing.push_back(fr);
    if (!missing.empty())
      throw rqfx::UsageError("missing input " +
                             std::string(missing.size() == 1 ? "frame " : "frames ") +
                             rqfx::FrameListText(missing) + " of '" + shot->input +
                             "' (--skip-missing in the render command renders the others)");
  } else if (!in.is_sequence() && !std::filesystem::exists(shot->input)) {
    throw rqfx::UsageError("the input '" + shot->input + "' does not exist");
  }

  // frames and frames_arg must describe the same list: the number of chunks is computed from
  // frames, but each task cuts its chunk out of frames_arg. Whatever narrows one has to rewrite
  // the other, as the block below does at its end.
  std::string frames_arg = f.frames;
  if (f.missing_only) {
    std::vector<rqfx::BadFrame> bad;
    // The list goes to stderr: stdout is for the script or the job id.
    ReportBadFrames(ro.output, frames, CheckThreads(0), std::cerr, &bad);
    if (bad.empty()) {
      std::cerr << "rqfx: nothing to submit\n";
      return 0;
    }
    frames.clear();
    for (const rqfx::BadFrame& b : bad) {
      // A frame that does not read back would be left as it is by --skip-existing.
      if (!b.missing) {
        std::error_code ec;
        std::filesystem::remove(b.path, ec);
        std::cerr << "rqfx: removed " << b.path << ", which does not read back\n";
      }
      frames.push_back(b.frame);
    }
    frames_arg = rqfx::FrameListArg(frames);
  }

  rqfx::SlurmJob job;
  job.rqfx = f.rqfx.empty() ? SelfPath() : f.rqfx;
  // The script changes to this folder before it runs rqfx, so relative paths in the render command
  // mean in a task what they mean here.
  job.workdir = std::filesystem::current_path().string();
  job.render_args = render_args;
  job.frames = frames_arg;
  // Rounded up: 1000 frames in chunks of 20 make 50 tasks, 1001 frames make 51.
  job.chunks = rqfx::ChunkCount(frames.size(), f.chunk_size);
  job.job_name = f.job_name.empty() ? DefaultJobName(ro.output) : f.job_name;
  // Normalizing keeps a trailing slash, so "rqfx-logs/" would end in one; the loop below strips
  // it, but leaves a lone "/" alone.
  job.log_dir = std::filesystem::absolute(f.logs).lexically_normal().string();
  while (job.log_dir.size() > 1 && job.log_dir.back() == '/') job.log_dir.pop_back();
  job.partition = f.partition;
  job.time = f.time;
  job.mem = f.mem;
  job.cpus_per_task = f.cpus_per_task;
  job.max_running = f.max_running;
  job.sbatch = f.sbatch;
  job.add_skip_existing = !ro.skip_existing;
  // Asks whether the option was given, not what its value is: progress starts out as "auto", so
  // the value cannot tell a default from a choice.
  job.add_progress = sub.count("--progress") == 0;
  job.comment = "frames " + rqfx::FrameListText(frames) + " of " + ro.output + " in " +
                std::to_string(job.chunks) + (job.chunks == 1 ? " chunk" : " chunks") +
                " of at most " + std::to_string(f.chunk_size) + " frames";
  // Built before the log folder or a script file is made, so a value that SlurmScript refuses
  // leaves neither behind.
  const std::string script = rqfx::SlurmScript(job);  // checks every #SBATCH value

  // Slurm does not create the folder of a job's log file, so it has to exist before the tasks
  // start. When the script is only printed, nothing is created.
  if (f.submit || !f.script.empty()) std::filesystem::create_directories(job.log_dir);
  if (!f.script.empty()) rqfx::WriteTextFile(f.script, script);
  if (!f.submit) {
    if (f.script.empty()) std::cout << script;
    return 0;
  }
  // With -o the script has been written by now and sbatch is given its name; with an empty name
  // Submit sends the text on stdin.
  const std::string id = Submit(script, f.script);
  // Only the id goes to stdout, so a calling script can capture it; the sentence for people goes
  // to stderr.
  std::cout << id << "\n";
  std::cerr << "rqfx: submitted job " << id << ": " << job.chunks
            << (job.chunks == 1 ? " task" : " tasks") << ", logs in " << job.log_dir << "\n";
  return 0;
}

// The first word that is not an option must be a command, and the word after
// "preset" its command; a typo gets the nearest.
std::string UnknownCommand(int argc, char** argv) {
  // Walks the raw words before CLI11 does. An empty result means no objection, and leaves
  // everything else on the line to the parser.
  bool preset = false, farm = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plugins") {
      // Skips the folder that follows, which would otherwise be taken for the command. The form
      // --plugins=DIR is one word and is passed over with the other options.
      ++i;
      continue;
    }
    if (a == "--" || a.empty()) return "";
    if (a[0] == '-') {
      // A request for help ends the check, so 'rqfx farm --help' shows the help and not the
      // complaint that farm needs a command.
      if (a == "-h" || a == "--help") return "";
      continue;
    }
    // Tested ahead of the command names, so the word after "farm" is judged only as a farm
    // command: 'rqfx farm list' is refused although list is a command. The preset test below works
    // the same way.
    if (farm) {
      if (a == "slurm" || a == "check") return "";
      return "unknown farm command '" + a + "'" + rqfx::DidYouMean(a, {"slurm", "check"}) +
             " (see 'rqfx farm --help')";
    }
    if (a == "farm") {
      farm = true;
      continue;
    }
    if (preset) {
      if (a == "save") return "";
      return "unknown preset command '" + a + "'" + rqfx::DidYouMean(a, {"save"}) +
             " (see 'rqfx preset --help')";
    }
    if (a == "preset") {
      preset = true;
      continue;
    }
    // A known command ends the walk at once, so its own arguments and options are not examined
    // here.
    for (const char* c : kCommands)
      if (a == c) return "";
    return "unknown command '" + a + "'" +
           rqfx::DidYouMean(a,
                            std::vector<std::string>(std::begin(kCommands), std::end(kCommands))) +
           " (commands: list, info, render, preset, serve, gallery, farm, help; see 'rqfx "
           "--help')";
  }
  // Reached when the words ran out: 'rqfx farm' and 'rqfx preset -v' get a message here, while
  // 'rqfx' alone returns empty and is left to main.
  if (farm) return "farm needs a command: slurm or check (see 'rqfx farm --help')";
  return preset ? "preset needs a command: save (see 'rqfx preset --help')" : "";
}

// "The following argument was not expected: --frame" gets the nearest options.
std::string NearestOption(const std::string& message, const std::vector<const CLI::App*>& apps) {
  // Relies on the wording of CLI11's message. For "... not expected: --frame" the words start 10
  // characters after the match, the length of "expected: "; if the wording differs, there is
  // simply no suggestion.
  const size_t colon = message.rfind("expected: ");
  if (colon == std::string::npos) return "";
  std::vector<std::string> names;
  for (const CLI::App* a : apps)
    for (const CLI::Option* op : a->get_options()) {
      // CLI11 keeps names without their dashes. They are put back so that the candidates compare
      // with the word as the user typed it.
      for (const std::string& l : op->get_lnames()) names.push_back("--" + l);
      for (const std::string& s : op->get_snames()) names.push_back("-" + s);
    }
  // Only the first word that looks like an option gets a suggestion; stray file names before it
  // are passed over.
  for (const std::string& word : rqfx::Split(message.substr(colon + 10), ' '))
    if (!word.empty() && word[0] == '-') return rqfx::DidYouMean(word, names);
  return "";
}

}  // namespace

// Declares the command tree with its options bound to local variables, lets UnknownCommand look at
// the raw words, parses, and only then sets up interrupts and image I/O and runs the one command
// chosen. A line that does not parse thus ends before any module is loaded.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{"rqfx: run RQ effect plug-ins on images and image sequences", "rqfx"};
  app.footer(kFooter);
  // No command at all has to be allowed for --version; any other line without one is refused after
  // the parse.
  app.require_subcommand(0, 1);
  // Lets an option that a subcommand does not know go up to the main command, as in 'rqfx list
  // --plugins DIR'. Subcommands inherit the setting when they are created, so it has to come
  // before the first add_subcommand.
  app.fallthrough();
  app.add_option("--plugins", o.plugins, "Folder(s) of effect modules, ':'-separated")
      ->type_name("DIR");
  app.add_flag("-v,--verbose", o.verbose, "Report what was done on stderr");
  bool version = false;
  app.add_flag("-V,--version", version, "Print the version of rqfx and of each effect module");

  CLI::App* list = app.add_subcommand("list", "List the effects found");
  list->add_flag("--json", o.json, "Print JSON");
  list->footer("\nExamples:\n  rqfx list\n  rqfx --plugins ~/rq/plugins list --json");

  CLI::App* info = app.add_subcommand("info", "Describe an effect and its parameters");
  info->add_option("EFFECT", o.effect, "Short name, match name or module path")->required();
  info->add_flag("--json", o.json, "Print JSON");
  info->footer(
      "\nShows each parameter's ASCII key (for --set, presets and chain files), its stored\n"
      "name, type, default, range and what it does, and what the effect needs to change\n"
      "anything at all.\n\nExamples:\n  rqfx info blur\n  rqfx info pseudoshading\n"
      "  rqfx info RQ_Keying_01_ --json");

  CLI::App* render = app.add_subcommand("render", "Render an image or a sequence through effects");
  AddRenderOptions(render, o);
  render->footer(kRenderFooter);

  CLI::App* preset = app.add_subcommand("preset", "Write preset files");
  preset->require_subcommand(1);
  CLI::App* save = preset->add_subcommand("save", "Write a preset of an effect's settings");
  save->add_option("EFFECT", o.preset_effect, "Short name, match name or module path")->required();
  save->add_option("-o,--output", o.output, "The preset file (.json)")
      ->type_name("FILE")
      ->required();
  AddInOrder(save, "--set", "KEY=VALUE", "Set a parameter (repeatable)");
  AddInOrder(save, "--preset", "FILE", "Start from the settings of this preset");
  save->footer(kPresetFooter);
  preset->footer(kPresetFooter);

  CLI::App* help = app.add_subcommand("help", "Show the help of rqfx or of a command");
  help->add_option("COMMAND", o.help_topic, "list, info, render, preset, serve, gallery or farm");

  rqfx::ServeOptions serve_o;
  CLI::App* serve = app.add_subcommand("serve", "Preview effects live in a web browser");
  serve->add_option("--root", serve_o.root, "Folder whose images the page lists (default: .)")
      ->type_name("DIR");
  serve->add_option("--port", serve_o.port, "Port to listen on; 0 picks a free one (default 8470)")
      ->check(CLI::Range(0, 65535))
      ->type_name("N");
  serve
      ->add_option("--host", serve_o.host,
                   "Address to listen on (default 127.0.0.1; others reach it only if you say so)")
      ->type_name("ADDR");
  serve
      ->add_option("--max-side", serve_o.max_side,
                   "Largest width or height of an image it renders (default 16384)")
      ->check(CLI::Range(1, 1 << 20))
      ->type_name("N");
  // The option counts megabytes and ServeOptions bytes. The start value is taken from the struct
  // and the result shifted back before Serve runs: 256 becomes 268435456.
  size_t upload_mb = serve_o.max_upload >> 20;
  serve
      ->add_option("--max-upload", upload_mb,
                   "Largest file dropped onto the page, in MB (default 256)")
      ->check(CLI::Range(1, 1 << 14))
      ->type_name("MB");
  serve->footer(rqfx::kServeFooter);

  rqfx::GalleryOptions gallery_o;
  CLI::App* gallery = app.add_subcommand(
      "gallery", "Write a before/after page of images through chains or presets");
  gallery->add_option("IMAGE", gallery_o.images, "Input images")->required();
  // One file per --chain, so that images following it on the command line are still taken as
  // IMAGE.
  gallery->add_option("--chain", gallery_o.chains, "Chain or preset file (repeatable)")
      ->required()
      ->allow_extra_args(false);
  gallery->add_option("-o,--output", gallery_o.out_dir, "Folder to write the page into")
      ->required();
  gallery
      ->add_option("--depth", gallery_o.depth, "Render depth: 8, 16 or 32 (default: the input's)")
      ->check(CLI::IsMember({"8", "16", "32"}));
  gallery->add_option("--path", gallery_o.path, "Render path: smart (default) or plain")
      ->check(CLI::IsMember({"smart", "plain"}));
  gallery->add_option("--thumb", gallery_o.thumb_size, "Longest side of a thumbnail (default 480)")
      ->check(CLI::Range(16, 4096))
      ->type_name("N");
  gallery->footer(rqfx::kGalleryFooter);

  FarmOptions farm_o;
  CLI::App* farm = app.add_subcommand("farm", "Render a shot on a farm: Slurm job arrays, checks");
  farm->require_subcommand(1);
  farm->footer(kFarmFooter);
  CLI::App* slurm = farm->add_subcommand("slurm", "Write (and submit) a Slurm job array of chunks");
  slurm->add_option("--frames", farm_o.frames, "The frames of the shot: 1-1000, 1-240x2, 1,5,10-20")
      ->type_name("LIST")
      ->required();
  slurm->add_option("--chunk-size", farm_o.chunk_size, "Frames per task at most (default 20)")
      ->type_name("N")
      ->check(CLI::Range(1L, 10000000L));
  slurm->add_option("-o,--script", farm_o.script, "Write the script to FILE (default: stdout)")
      ->type_name("FILE");
  slurm->add_flag("--submit", farm_o.submit, "Submit it with sbatch and print the job id");
  slurm->add_flag("--missing-only", farm_o.missing_only,
                  "Only the frames whose output is missing or unreadable");
  slurm->add_option("--partition", farm_o.partition, "sbatch --partition")->type_name("P");
  slurm->add_option("--time", farm_o.time, "sbatch --time, per task (e.g. 1:00:00)")
      ->type_name("T");
  slurm->add_option("--mem", farm_o.mem, "sbatch --mem, per task (e.g. 4G)")->type_name("M");
  slurm->add_option("--cpus-per-task", farm_o.cpus_per_task, "sbatch --cpus-per-task")
      ->type_name("N")
      ->check(CLI::Range(1L, 4096L));
  slurm->add_option("--job-name", farm_o.job_name, "sbatch --job-name (default rqfx-SHOT)")
      ->type_name("NAME");
  slurm->add_option("--max-running", farm_o.max_running, "Tasks running at once at most")
      ->type_name("N")
      ->check(CLI::Range(1L, 1000000L));
  // The value itself starts with dashes. Because exactly one is expected, CLI11 takes the next
  // word, such as --qos=low, as the value and not as an option of its own.
  slurm
      ->add_option("--sbatch", farm_o.sbatch,
                   "Another sbatch option for the script, e.g. --sbatch --qos=low (repeatable)")
      ->type_name("--OPT=VALUE")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  slurm->add_option("--logs", farm_o.logs, "Folder of the tasks' logs (default rqfx-logs)")
      ->type_name("DIR");
  slurm->add_option("--rqfx", farm_o.rqfx, "rqfx on the nodes (default: this rqfx)")
      ->type_name("PATH");
  // Words after '--' are positional whatever they look like, so the -o and --set of the render
  // command land here and not in farm slurm's own options.
  slurm->add_option("COMMAND", farm_o.command, "-- render ARGS...: the tasks' render command")
      ->type_name("");
  slurm->footer(kFarmSlurmFooter);
  CLI::App* check = farm->add_subcommand("check", "List output frames missing or unreadable");
  check->add_option("PATTERN", farm_o.pattern, "Output frame pattern")->required();
  check->add_option("--frames", farm_o.frames, "The frames that should be there")
      ->type_name("LIST")
      ->required();
  check->add_option("--threads", farm_o.threads, "Files read at once (default: up to 8)")
      ->type_name("N")
      ->check(CLI::Range(1, 256));
  check->footer(kFarmCheckFooter);

  // Done ahead of the parse so that a mistyped command is named as such, together with the nearest
  // one.
  if (const std::string unknown = UnknownCommand(argc, argv); !unknown.empty()) {
    std::cerr << "rqfx: " << unknown << "\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // The help exceptions derive from ParseError, so their handlers must stand before the general
    // one. exit() prints the help text and gives the status to return.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A ParseError with status 0 is not a failure, so it is left to CLI11 as the help requests
    // are.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string msg = rqfx::OneLine(e.what());
    std::string where = "rqfx --help";
    const CLI::App* cmd = &app;
    // Parents stand before their subcommands. With 'preset save' both count as parsed, and the
    // later match wins, so cmd ends as save and its options are the ones searched.
    for (CLI::App* sub : {list, info, render, preset, save, farm, slurm, check})
      if (sub->parsed()) {
        where = "rqfx " + sub->get_name() + " --help";
        cmd = sub;
      }
    // get_name() gives only the last word, "save" or "slurm", so the nested commands need their
    // full path written out.
    if (save->parsed()) where = "rqfx preset save --help";
    if (slurm->parsed()) where = "rqfx farm slurm --help";
    if (check->parsed()) where = "rqfx farm check --help";
    // Only the error about unexpected arguments has words to compare. The main command's options
    // are candidates too, since they may be given after a subcommand.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)
      msg += NearestOption(msg, {cmd, &app});
    std::cerr << "rqfx: " << msg << " (see '" << where << "')\n";
    return kExitUsage;
  }

  // Temporaries of an interrupted write are removed; image I/O is set up before
  // anything else touches the image library.
  rqfx::InstallInterruptCleanup();
  rqfx::ConfigureImageLibrary();
  try {
    // --version wins over a command on the same line: 'rqfx -V list' prints the versions and lists
    // nothing.
    if (version) return Version(o);
    // An App used as a condition is true when it was parsed, which is how the commands below are
    // chosen as well.
    if (*help) {
      if (o.help_topic.empty()) {
        // app.help() would show the help command's own help, as it is the one chosen.
        std::cout << app.get_formatter()->make_help(&app, "rqfx", CLI::AppFormatMode::Normal);
        return 0;
      }
      for (CLI::App* sub : {list, info, render, preset, serve, gallery, farm})
        if (sub->get_name() == o.help_topic) {
          std::cout << app.get_formatter()->make_help(sub, "rqfx " + sub->get_name(),
                                                      CLI::AppFormatMode::Normal);
          return 0;
        }
      std::cerr << "rqfx: no help on '" << o.help_topic << "'"
                << rqfx::DidYouMean(o.help_topic, {"list", "info", "render", "preset", "serve",
                                                   "gallery", "farm"})
                << " (commands: list, info, render, preset, serve, gallery, farm)\n";
      return kExitUsage;
    }
    if (app.get_subcommands().empty()) {
      std::cerr << "rqfx: a command is required: list, info, render, preset, serve, gallery, "
                   "farm or help (see 'rqfx --help')\n";
      return kExitUsage;
    }
    if (*list) return List(o);
    if (*info) return Info(o);
    // save, slurm and check are tested rather than their parents, which cannot be parsed without
    // one of them.
    if (*save) return PresetSave(save, o);
    if (*serve) {
      // --plugins belongs to the main command and was stored in o, so serve and gallery get it
      // copied into their own options here.
      serve_o.plugins = o.plugins;
      serve_o.max_upload = upload_mb << 20;
      return rqfx::Serve(serve_o);
    }
    if (*gallery) {
      gallery_o.plugins = o.plugins;
      return rqfx::Gallery(gallery_o);
    }
    if (*slurm) return FarmSlurm(farm_o, o);
    if (*check) return FarmCheck(farm_o);
    // What is left can only be render: no command at all was answered above, and each other
    // command has returned.
    return Render(render, o);
  } catch (const std::bad_alloc&) {
    // Has a handler of its own because the general one builds a string with OneLine, which would
    // need memory just when there is none.
    std::cerr << "rqfx: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "rqfx: " << rqfx::OneLine(e.what()) << "\n";
  }
  // Both handlers end here, so a failure that arrives as an exception has status 1, whichever
  // command it came from.
  return kExitError;
}
