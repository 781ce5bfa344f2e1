// rqfx: lists the effect modules, describes their parameters, renders images and
// image sequences through one effect or a chain of them with our host, and keeps
// settings in preset and chain files.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "chain.h"
#include "effects.h"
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
constexpr int kExitUsage = 2;  // the command line does not parse

const char* const kCommands[] = {"list", "info", "render", "preset", "serve", "gallery", "help"};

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

'rqfx help COMMAND' or 'rqfx COMMAND --help' tells more.
Exit status: 0 success, 1 bad input or file, 2 bad command line, 3 an effect
reported an error, 130/143 interrupted (Ctrl-C / SIGTERM).)";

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

Output does not depend on --jobs or --threads (BandingReducer's random dither
aside, which differs from run to run by design).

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

struct Options {
  std::string plugins;
  bool verbose = false;
  bool json = false;
  std::string effect;             // info
  std::vector<std::string> args;  // render: [EFFECT] INPUT
  std::string output, depth, path = "smart";
  std::string frames, progress = "auto", save_chain;
  std::string format, compression;
  int quality = 0;
  bool skip_missing = false, skip_existing = false, keep_going = false, quiet = false;
  int jobs = 0, threads = 0;
  std::string preset_effect;  // preset save
  std::string help_topic;
};

// One stage as the command line builds it: its effect loaded, so every setting is
// checked as it comes, and the parameters --set has named.
struct StageBuilder {
  rqfx::Stage stage;
  std::unique_ptr<rqhost::Host> host;
  std::map<int, std::string> set_by_option;
};

StageBuilder OpenStage(const std::string& effect, const std::vector<std::string>& dirs) {
  StageBuilder b;
  b.host = rqfx::LoadHost(rqfx::ResolveEffect(effect, dirs));
  b.stage.module = b.host->module_path();
  b.stage.effect = b.host->match_name();
  return b;
}

StageBuilder StageOf(const rqfx::Stage& stage) {
  StageBuilder b;
  b.stage = stage;
  b.host = rqfx::LoadStage(stage);
  return b;
}

void AddSet(StageBuilder& b, const std::string& text) {
  rqfx::Setting s = rqfx::ParseSetting(*b.host, text);
  if (auto it = b.set_by_option.find(s.index); it != b.set_by_option.end())
    throw rqfx::UsageError(rqfx::DescribeParam(*b.host, s.index) + " of " + b.stage.effect +
                           " is set twice (--set " + it->second + " and --set " + text + ")");
  b.set_by_option[s.index] = text;
  rqfx::ApplySetting(*b.host, s);
  b.stage.settings.push_back(std::move(s));
}

void AddPreset(std::vector<StageBuilder>& stages, const std::string& path,
               const std::vector<std::string>& dirs) {
  const rqfx::Stage preset = rqfx::ReadPreset(path, dirs);
  if (stages.empty()) {
    stages.push_back(StageOf(preset));
    return;
  }
  StageBuilder& b = stages.back();
  if (b.stage.module != preset.module)
    throw rqfx::UsageError("preset '" + path + "' is for " + preset.effect + ", not for " +
                           b.stage.effect);
  for (const rqfx::Setting& s : preset.settings) {
    rqfx::ApplySetting(*b.host, s);
    b.stage.settings.push_back(s);
  }
}

// The stages in the order the command line gives them.
std::vector<StageBuilder> BuildStages(CLI::App* cmd, const std::string& first_effect,
                                      const std::vector<std::string>& dirs) {
  std::vector<StageBuilder> stages;
  if (!first_effect.empty()) stages.push_back(OpenStage(first_effect, dirs));
  std::map<const CLI::Option*, size_t> seen;
  for (const CLI::Option* op : cmd->parse_order()) {
    const std::string name = op->get_name();
    const size_t k = seen[op]++;
    if (k >= op->results().size()) continue;
    const std::string value = op->results()[k];
    if (name == "--effect") {
      stages.push_back(OpenStage(value, dirs));
    } else if (name == "--preset") {
      AddPreset(stages, value, dirs);
    } else if (name == "--chain") {
      for (const rqfx::Stage& s : rqfx::ReadChain(value, dirs)) stages.push_back(StageOf(s));
    } else if (name == "--set") {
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
  cmd->add_option(name, what)
      ->type_name(type)
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// rqfx --version: the tool's version and that of every module found.
int Version(const Options& o) {
  std::cout << "rqfx " << RQFX_VERSION << "\n";
  const auto dirs = rqfx::PluginDirs(o.plugins);
  const auto modules = rqfx::FindModules(dirs);
  if (modules.empty()) std::cerr << "rqfx: warning: " << rqfx::NoModulesText(dirs) << "\n";
  for (const rqfx::ModuleFile& m : modules) {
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

int Info(const Options& o) {
  auto host = rqfx::LoadHost(rqfx::ResolveEffect(o.effect, rqfx::PluginDirs(o.plugins)));
  const nlohmann::json info = rqfx::InfoJson(*host);
  if (o.json)
    std::cout << info.dump(2) << "\n";
  else
    std::cout << rqfx::InfoText(info);
  return 0;
}

int PresetSave(CLI::App* cmd, const Options& o) {
  const auto dirs = rqfx::PluginDirs(o.plugins);
  std::vector<StageBuilder> stages = BuildStages(cmd, o.preset_effect, dirs);
  rqfx::WriteTextFile(o.output, rqfx::PresetText(*stages.front().host));
  return 0;
}

int Render(CLI::App* cmd, const Options& o) {
  const bool chain_options = cmd->count("--effect") + cmd->count("--chain") > 0 ||
                             (cmd->count("--preset") > 0 && o.args.size() < 2);
  std::string effect, input;
  if (o.args.size() == 2) {
    effect = o.args[0];
    input = o.args[1];
  } else if (o.args.size() == 1 && !chain_options && !o.save_chain.empty() && o.output.empty()) {
    effect = o.args[0];
  } else if (o.args.size() == 1) {
    input = o.args[0];
    if (!chain_options) {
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
  if (o.path == "plain" && o.depth == "32")
    throw rqfx::UsageError(
        "--path plain renders 8 and 16 bits only; use --path smart for --depth 32");

  const auto dirs = rqfx::PluginDirs(o.plugins);
  std::vector<StageBuilder> stages = BuildStages(cmd, effect, dirs);
  if (stages.empty())
    throw rqfx::UsageError("render needs an effect: rqfx render EFFECT INPUT -o OUTPUT");
  if (!o.save_chain.empty()) {
    std::vector<const rqhost::Host*> hosts;
    for (const StageBuilder& b : stages) hosts.push_back(b.host.get());
    rqfx::WriteTextFile(o.save_chain, rqfx::ChainText(hosts));
    return 0;
  }
  if (input.empty()) throw rqfx::UsageError("render needs an INPUT image or sequence");
  if (o.output.empty()) throw rqfx::UsageError("render needs --output (-o OUTPUT)");

  rqfx::ShotOptions shot;
  for (StageBuilder& b : stages) shot.stages.push_back(std::move(b.stage));
  shot.input = input;
  shot.output = o.output;
  if (!o.frames.empty()) shot.frames = rqfx::ParseFrameList(o.frames);
  if (o.depth == "8")
    shot.depth = Depth::k8;
  else if (o.depth == "16")
    shot.depth = Depth::k16;
  else if (o.depth == "32")
    shot.depth = Depth::k32;
  shot.path = o.path == "plain" ? RenderPath::kPlain : RenderPath::kSmart;
  if (!o.format.empty()) shot.output_settings.type = rqfx::ParseFileType(o.format);
  shot.output_settings.compression = o.compression;
  shot.output_settings.quality = o.quality;
  shot.skip_missing = o.skip_missing;
  shot.skip_existing = o.skip_existing;
  shot.keep_going = o.keep_going;
  shot.jobs = o.jobs;
  shot.threads = o.threads;
  shot.progress = o.progress == "line"    ? rqfx::ProgressMode::kLine
                  : o.progress == "plain" ? rqfx::ProgressMode::kPlain
                  : o.progress == "none"  ? rqfx::ProgressMode::kNone
                                          : rqfx::ProgressMode::kAuto;
  shot.quiet = o.quiet;
  shot.verbose = o.verbose;
  return rqfx::RenderShot(shot);
}

// The first word that is not an option must be a command, and the word after
// "preset" its command; a typo gets the nearest.
std::string UnknownCommand(int argc, char** argv) {
  bool preset = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plugins") {
      ++i;
      continue;
    }
    if (a == "--" || a.empty()) return "";
    if (a[0] == '-') {
      if (a == "-h" || a == "--help") return "";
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
    for (const char* c : kCommands)
      if (a == c) return "";
    return "unknown command '" + a + "'" +
           rqfx::DidYouMean(a,
                            std::vector<std::string>(std::begin(kCommands), std::end(kCommands))) +
           " (commands: list, info, render, preset, serve, gallery, help; see 'rqfx --help')";
  }
  return preset ? "preset needs a command: save (see 'rqfx preset --help')" : "";
}

// "The following argument was not expected: --frame" gets the nearest options.
std::string NearestOption(const std::string& message, const std::vector<const CLI::App*>& apps) {
  const size_t colon = message.rfind("expected: ");
  if (colon == std::string::npos) return "";
  std::vector<std::string> names;
  for (const CLI::App* a : apps)
    for (const CLI::Option* op : a->get_options()) {
      for (const std::string& l : op->get_lnames()) names.push_back("--" + l);
      for (const std::string& s : op->get_snames()) names.push_back("-" + s);
    }
  for (const std::string& word : rqfx::Split(message.substr(colon + 10), ' '))
    if (!word.empty() && word[0] == '-') return rqfx::DidYouMean(word, names);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"rqfx: run RQ effect plug-ins on images and image sequences", "rqfx"};
  app.footer(kFooter);
  app.require_subcommand(0, 1);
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
  render->add_option("ARGS", o.args, "[EFFECT] INPUT: an image or a frame pattern")->type_name("");
  render->add_option("-o,--output", o.output, "Output image or frame pattern")->type_name("OUTPUT");
  AddInOrder(render, "-e,--effect", "EFFECT",
             "Start a stage of a chain with this effect (repeatable)");
  AddInOrder(render, "--set", "KEY=VALUE", "Set a parameter of the current stage (repeatable)");
  AddInOrder(render, "--preset", "FILE", "Settings of the current stage from a preset file");
  AddInOrder(render, "--chain", "FILE", "Add the stages of a chain file");
  render->add_option("--save-chain", o.save_chain, "Write the chain to FILE instead of rendering")
      ->type_name("FILE");
  render->add_option("--frames", o.frames, "Frames to render: 1-240, 1-240x2, 1,5,10-20")
      ->type_name("LIST");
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
  help->add_option("COMMAND", o.help_topic, "list, info, render, preset, serve or gallery");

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

  if (const std::string unknown = UnknownCommand(argc, argv); !unknown.empty()) {
    std::cerr << "rqfx: " << unknown << "\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string msg = rqfx::OneLine(e.what());
    std::string where = "rqfx --help";
    const CLI::App* cmd = &app;
    for (CLI::App* sub : {list, info, render, preset, save})
      if (sub->parsed()) {
        where = "rqfx " + sub->get_name() + " --help";
        cmd = sub;
      }
    if (save->parsed()) where = "rqfx preset save --help";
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
    if (version) return Version(o);
    if (*help) {
      if (o.help_topic.empty()) {
        // app.help() would show the help command's own help, as it is the one chosen.
        std::cout << app.get_formatter()->make_help(&app, "rqfx", CLI::AppFormatMode::Normal);
        return 0;
      }
      for (CLI::App* sub : {list, info, render, preset, serve, gallery})
        if (sub->get_name() == o.help_topic) {
          std::cout << app.get_formatter()->make_help(sub, "rqfx " + sub->get_name(),
                                                      CLI::AppFormatMode::Normal);
          return 0;
        }
      std::cerr << "rqfx: no help on '" << o.help_topic << "'"
                << rqfx::DidYouMean(o.help_topic,
                                    {"list", "info", "render", "preset", "serve", "gallery"})
                << " (commands: list, info, render, preset, serve, gallery)\n";
      return kExitUsage;
    }
    if (app.get_subcommands().empty()) {
      std::cerr << "rqfx: a command is required: list, info, render, preset, serve, gallery or "
                   "help (see 'rqfx --help')\n";
      return kExitUsage;
    }
    if (*list) return List(o);
    if (*info) return Info(o);
    if (*save) return PresetSave(save, o);
    if (*serve) {
      serve_o.plugins = o.plugins;
      serve_o.max_upload = upload_mb << 20;
      return rqfx::Serve(serve_o);
    }
    if (*gallery) {
      gallery_o.plugins = o.plugins;
      return rqfx::Gallery(gallery_o);
    }
    return Render(render, o);
  } catch (const std::bad_alloc&) {
    std::cerr << "rqfx: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "rqfx: " << rqfx::OneLine(e.what()) << "\n";
  }
  return kExitError;
}
