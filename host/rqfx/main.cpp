// rqfx: lists the effect modules, describes their parameters, and renders an image
// file through one of them with our host.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "atomic_output.h"
#include "effects.h"
#include "host.h"
#include "image_io.h"
#include "serve.h"

namespace {

using rqhost::Depth;
using rqhost::RenderPath;

// Exit codes.
constexpr int kExitError = 1;        // bad input, missing file, unknown name ...
constexpr int kExitUsage = 2;        // the command line does not parse
constexpr int kExitPluginError = 3;  // the effect returned an error

const char* kFooter = R"(
Effects are looked up in --plugins DIR, else in $RQFX_PLUGIN_PATH (folders
separated by ':'), else beside the executable: PREFIX/lib/rqfx/plugins for an
installed PREFIX/bin/rqfx, then the plugins folder next to its folder (build/bin/rqfx
uses build/plugins).  In a list of folders the first one holding an effect wins.

Examples:
  rqfx list
  rqfx info blur
  rqfx info RQ_Blur_01_ --json
  rqfx render blur in.png -o out.png --set 1=12.5
  rqfx render blur in.png -o out.exr --depth 32 --set "ブラーサイズ=4" --set "ブラー品質=低品質"

Exit status: 0 success, 1 bad input or file, 2 bad command line, 3 the effect
reported an error.)";

const char* kRenderFooter = R"(
EFFECT is a short name (blur, any case), a match name (RQ_Blur_01_) or the path of a
module (.so). KEY is a parameter's index, its name, or Group/Name where a name
repeats. VALUE is a number for sliders; a colour as #RRGGBB, #RRGGBBAA or
r,g,b[,a] with channels 0..255; a checkbox as on/off, true/false or 1/0; a popup
as its 1-based index or its choice text. Values outside a parameter's valid range
are refused.

The render depth defaults to the input's (8-bit file: 8, 16-bit: 16, half or
float: 32); the input is converted when another depth is asked for. The output is
written at the render depth: PNG holds 8 or 16 bits, TGA 8, TIFF 8, 16 or 32
(float); EXR is always float (8 and 16-bit renders are widened exactly). Colour
is straight in PNG, TIFF and TGA files and premultiplied in EXR files, as each
format has it; effects always see straight colour (an EXR pixel of alpha 0 has
colour 0). An input without alpha gets full alpha. The plain path renders 8 and
16 bits only. INPUT must be a regular file. Nothing is written unless the whole
render succeeds: an existing output is replaced whole (keeping its permissions,
written through a symbolic link) or left as it was.

Examples:
  rqfx render blur photo.png -o soft.png --set 1=8
  rqfx render blur photo.png -o soft16.tif --depth 16 --path plain --set 2=1
  rqfx render RQ_Blur_01_ plate.exr -o plate_blur.exr --set "ブラーサイズ=2.5")";

struct Options {
  std::string plugins;
  bool verbose = false;
  bool json = false;
  std::string effect, input, output, depth, path = "smart";
  std::vector<std::string> sets;
};

// rqfx --version: the tool's version and that of every module found.
int Version(const Options& o) {
  std::cout << "rqfx " << RQFX_VERSION << "\n";
  for (const rqfx::ModuleFile& m : rqfx::FindModules(rqfx::PluginDirs(o.plugins))) {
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
  else
    std::cout << rqfx::ListText(list);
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

int Render(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<Depth> depth;
  if (o.depth == "8")
    depth = Depth::k8;
  else if (o.depth == "16")
    depth = Depth::k16;
  else if (o.depth == "32")
    depth = Depth::k32;
  const RenderPath path = o.path == "plain" ? RenderPath::kPlain : RenderPath::kSmart;
  if (path == RenderPath::kPlain && depth == Depth::k32)
    throw rqfx::UsageError(
        "--path plain renders 8 and 16 bits only; use --path smart for --depth 32");

  auto host = rqfx::LoadHost(rqfx::ResolveEffect(o.effect, rqfx::PluginDirs(o.plugins)));
  for (const std::string& s : o.sets) rqfx::ApplySetting(*host, s);

  rqfx::ImageReader reader(o.input);
  const rqfx::ImageInfo info = reader.info();
  const Depth d = depth.value_or(info.file_depth);
  if (path == RenderPath::kPlain && d == Depth::k32)
    throw rqfx::UsageError("--path plain renders 8 and 16 bits only and '" + o.input +
                           "' is a float image; use --depth 8 or 16, or --path smart");
  rqfx::CheckOutput(o.output, d);

  // Both frames are made before the file is decoded, so a frame too large for
  // the memory at hand fails here, at once and in our own allocation.
  rqhost::World input(d, info.width, info.height);
  rqhost::World output(d, info.width, info.height);
  reader.ReadInto(input);
  const PF_Err err = host->Render(input, output, path);
  if (err != PF_Err_NONE) {
    const std::string name = rqfx::ErrorName(err);
    const std::string msg = host->message().empty() ? std::string("no message") : host->message();
    std::cerr << "rqfx: " << host->match_name() << " failed with error " << err
              << (name.empty() ? "" : " (" + name + ")") << ": " << msg << "\n";
    return kExitPluginError;
  }
  rqfx::WriteImage(o.output, output);

  if (o.verbose) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cerr << "rqfx: " << host->match_name() << ": " << o.input << " (" << info.width << "x"
              << info.height << ", " << int(info.file_depth) << "-bit " << info.format << ") -> "
              << o.output << " at " << int(d) << " bits, "
              << (path == RenderPath::kPlain ? "plain" : "smart") << " path, " << ms.count()
              << " ms\n";
    const rqhost::LeakReport leaks = host->Leaks();
    if (leaks.any())
      std::cerr << "rqfx: warning: the effect left behind " << leaks.ToString() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"rqfx: run RQ effect plug-ins on image files"};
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

  CLI::App* info = app.add_subcommand("info", "Describe an effect and its parameters");
  info->add_option("EFFECT", o.effect, "Short name, match name or module path")->required();
  info->add_flag("--json", o.json, "Print JSON");
  info->footer("\nExamples:\n  rqfx info blur\n  rqfx info blur --json");

  CLI::App* render = app.add_subcommand("render", "Render an image file through an effect");
  render->add_option("EFFECT", o.effect, "Short name, match name or module path")->required();
  render->add_option("INPUT", o.input, "Input image (PNG, TIFF, TGA, EXR, ...)")->required();
  render->add_option("-o,--output", o.output, "Output image (.png, .tif, .tga, .exr)")->required();
  render->add_option("--depth", o.depth, "Render depth: 8, 16 or 32 (default: the input's)")
      ->check(CLI::IsMember({"8", "16", "32"}));
  render->add_option("--path", o.path, "Render path: smart (default) or plain")
      ->check(CLI::IsMember({"smart", "plain"}));
  render->add_option("--set", o.sets, "Set a parameter (repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  render->footer(kRenderFooter);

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

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string msg = e.what();
    for (char& c : msg)
      if (c == '\n') c = ' ';
    std::cerr << "rqfx: " << msg << " (see 'rqfx --help')\n";
    return kExitUsage;
  }

  // Temporaries of an interrupted write are removed; image I/O is set up before
  // anything else touches the image library.
  rqfx::InstallInterruptCleanup();
  rqfx::ConfigureImageLibrary();
  try {
    if (version) return Version(o);
    if (app.get_subcommands().empty()) {
      std::cerr << "rqfx: a command is required: list, info, render, serve or gallery (see 'rqfx "
                   "--help')\n";
      return kExitUsage;
    }
    if (*list) return List(o);
    if (*info) return Info(o);
    if (*serve) {
      serve_o.plugins = o.plugins;
      serve_o.max_upload = upload_mb << 20;
      return rqfx::Serve(serve_o);
    }
    if (*gallery) {
      gallery_o.plugins = o.plugins;
      return rqfx::Gallery(gallery_o);
    }
    return Render(o);
  } catch (const std::bad_alloc&) {
    std::cerr << "rqfx: out of memory\n";
  } catch (const std::exception& e) {
    std::string msg = e.what();
    for (char& c : msg)
      if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "rqfx: " << msg << "\n";
  }
  return kExitError;
}
