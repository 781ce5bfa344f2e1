// rqfx gallery: a static page showing images before and after chains and presets,
// the sheet a supervisor looks at when choosing a look.
//
// DIR/index.html holds a table: one row per image, the image as it is in the first
// column and through each chain or preset in the next, with the settings printed
// under every picture.  Thumbnails link to the full-size pictures in DIR/img/.
// Pictures are shown as the preview page shows them (8-bit PNG; 16-bit renders
// narrowed, float renders of float files with the sRGB curve).
#include <filesystem>
#include <fstream>
#include <iostream>

#include "chain.h"
#include "effects.h"
#include "embedded_files.h"
#include "image_io.h"
#include "preview.h"
#include "serve.h"
#include "settings.h"

namespace rqfx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using rqhost::Depth;
using rqhost::RenderPath;
using rqhost::World;

// Escapes text for element content and for attribute values in double quotes, which is how this
// page writes its attributes; a single quote passes unchanged. Each input character is looked at
// once, so the '&' of an entity just added is not escaped again. Bytes of UTF-8 text pass through
// as they are.
std::string Html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A file name part from any text: letters, digits, '-' and '_'.
std::string Slug(const std::string& s) {
  std::string out;
  // The char is taken as unsigned because isalnum is undefined for negative values. Each byte of a
  // multi-byte UTF-8 letter is replaced by itself, so one letter may give several '_'.
  for (unsigned char c : s) out += std::isalnum(c) || c == '-' || c == '_' ? char(c) : '_';
  // Never empty and at most 60 characters. Different texts can give the same slug ("a b" and "a.b"
  // both give "a_b"), so callers put a number in front.
  return out.empty() ? std::string("x") : out.substr(0, 60);
}

// A chain file or a preset, told apart by the "format" they declare.
std::vector<Stage> ReadLook(const std::string& path, const std::vector<std::string>& dirs) {
  std::ifstream f(path);
  // With exceptions off, a missing or malformed file gives a discarded value, which is not an
  // object, and so goes on to ReadChain.
  const json j = json::parse(f, nullptr, false);
  if (j.is_object() && j.value("format", "") == "rqfx-preset") return {ReadPreset(path, dirs)};
  return ReadChain(path, dirs);
}

// One line a stage: the effect and the parameters that differ from its defaults.
std::vector<std::string> SettingsLines(const std::vector<Stage>& stages) {
  std::vector<std::string> lines;
  for (const Stage& stage : stages) {
    const auto host = LoadStage(stage);
    const auto plain = LoadHost(stage.module);
    const auto now = SettingsJson(*host), def = SettingsJson(*plain);
    std::string line = stage.effect + ":";
    bool any = false;
    for (size_t i = 0; i < now.size() && i < def.size(); ++i) {
      if (now[i]["value"] == def[i]["value"]) continue;
      const auto& v = now[i]["value"];
      line += std::string(any ? "," : "") + " " + now[i]["key"].get<std::string>() + " = " +
              (v.is_string() ? v.get<std::string>() : v.dump()) + " (" +
              now[i]["name"].get<std::string>() + ")";
      any = true;
    }
    lines.push_back(any ? line : line + " defaults");
  }
  return lines;
}

struct Picture {
  std::string full, thumb;  // relative to the page
  int width = 0, height = 0;
  std::string error;
};

// Writes the full picture and its thumbnail and returns their paths. The img folder under dir must
// exist already, since WriteImage refuses a missing folder.
Picture Save(const World& w, bool srgb, const fs::path& dir, const std::string& name, int thumb) {
  const Rgba8 shown = DisplayImage(w, srgb);
  // The same relative path serves as the link in the page and, joined to dir, as the file to
  // write.
  Picture p{"img/" + name + ".png", "img/" + name + "_thumb.png", w.width(), w.height(), ""};
  WriteImage((dir / p.full).string(), ToWorld(shown));
  WriteImage((dir / p.thumb).string(), ToWorld(Shrink(shown, thumb)));
  return p;
}

// One table cell: the linked thumbnail, or the message when the picture has an error. The settings
// are printed in both cases, so a failed look still shows what was tried.
std::string Cell(const Picture& p, const std::vector<std::string>& lines) {
  std::string s = "<td>";
  if (p.error.empty())
    s += "<a href=\"" + Html(p.full) + "\"><img src=\"" + Html(p.thumb) +
         "\" loading=\"lazy\" alt=\"\"></a>";
  else
    s += "<div class=\"error\">" + Html(p.error) + "</div>";
  for (const std::string& l : lines) s += "<div class=\"setting\">" + Html(l) + "</div>";
  return s + "</td>\n";
}

}  // namespace

const char* const kGalleryFooter = R"(
Each IMAGE is rendered through each chain file or preset (as `rqfx render --chain`
and `--preset` read them) and shown beside the original in DIR/index.html, with
the settings that differ from the effects' defaults printed under each picture.
Thumbnails link to full-size pictures in DIR/img/.  Pictures are 8-bit PNGs as the
preview shows them: 16-bit renders are narrowed, float renders of float files get
the sRGB curve.  An image or chain that fails gets a message in its place and a
non-zero exit.

Examples:
  rqfx gallery shot/*.png --chain warm.json --chain soft.json -o looks
  rqfx gallery key.exr --chain keying_preset.json --depth 32 -o review)";

// Reads the looks, renders image by image into table rows, and writes the page last. Bad options,
// unreadable looks and an output folder that cannot be made throw out of here; a failure within
// one image or look is written into the table and the run goes on, returning 1 at the end.
int Gallery(const GalleryOptions& o) {
  const std::vector<std::string> dirs = PluginDirs(o.plugins);
  // Left empty, each image is rendered at the depth of its own file.
  std::optional<Depth> depth;
  if (!o.depth.empty()) depth = static_cast<Depth>(std::stoi(o.depth));
  const RenderPath path = o.path == "plain" ? RenderPath::kPlain : RenderPath::kSmart;
  // An unset depth does not equal k32 and passes here; the files' own depths are checked image by
  // image below.
  if (path == RenderPath::kPlain && depth == Depth::k32)
    throw UsageError("--path plain renders 8 and 16 bits only; use --path smart for --depth 32");

  // Every chain is read before anything is rendered, so a typo fails at once.
  struct Look {
    std::string file, title;
    std::vector<Stage> stages;
    std::vector<std::string> lines;
  };
  std::vector<Look> looks;
  for (const std::string& file : o.chains) {
    Look look{file, fs::path(file).stem().string(), ReadLook(file, dirs), {}};
    // Worked out once per look and repeated under its picture in every row.
    look.lines = SettingsLines(look.stages);
    looks.push_back(std::move(look));
  }
  const fs::path out(o.out_dir);
  std::error_code ec;
  fs::create_directories(out / "img", ec);
  if (ec) throw UsageError("cannot make '" + (out / "img").string() + "': " + ec.message());

  std::string rows;
  int failures = 0, done = 0;
  // One step for the original and one per look: 3 images through 2 looks make 9.
  const int total = static_cast<int>(o.images.size() * (looks.size() + 1));
  for (size_t i = 0; i < o.images.size(); ++i) {
    const std::string& file = o.images[i];
    // The position in the list keeps images of the same name from different folders apart:
    // a/shot.png and b/shot.png become 1_shot and 2_shot.
    const std::string base = std::to_string(i + 1) + "_" + Slug(fs::path(file).stem().string());
    std::string row = "<tr><th>" + Html(fs::path(file).filename().string());
    try {
      ImageInfo info;
      const World src = [&] {
        // The probe reads no pixels, so a float image that the plain path cannot render is refused
        // before the costly read.
        const ImageInfo probe = ProbeImage(file);
        if (path == RenderPath::kPlain && depth.value_or(probe.file_depth) == Depth::k32)
          throw UsageError("'" + file +
                           "' is a float image and --path plain renders 8 and 16 bits");
        return ReadImage(file, depth, &info);
      }();
      // Taken from the file, not the render: an 8-bit PNG rendered with --depth 32 does not get
      // the curve.
      const bool srgb = info.file_depth == Depth::k32;
      row += "<small>" + std::to_string(info.width) + "\u00d7" + std::to_string(info.height) +
             ", " +
             (src.depth() == Depth::k32 ? std::string("float")
                                        : std::to_string(int(src.depth())) + "-bit") +
             "</small></th>\n";
      row += Cell(Save(src, srgb, out, base + "_before", o.thumb_size), {"as it is"});
      std::cerr << "rqfx gallery: [" << ++done << "/" << total << "] " << file << "\n";
      for (size_t k = 0; k < looks.size(); ++k) {
        Picture pic;
        try {
          // Every look starts from its own copy of the source, so looks do not build on each
          // other.
          World cur = src.Clone();
          for (const Stage& stage : looks[k].stages) {
            const auto host = LoadStage(stage);
            World in = cur.Clone(), next(cur.depth(), cur.width(), cur.height());
            const PF_Err err = host->Render(in, next, path);
            // A returned error code becomes an exception, so it ends the chain and is reported in
            // the same way as a thrown one.
            if (err != PF_Err_NONE)
              throw EffectError(host->match_name() + " failed with error " + std::to_string(err) +
                                (ErrorName(err).empty() ? "" : " (" + ErrorName(err) + ")") + ": " +
                                (host->message().empty() ? "no message" : host->message()));
            // The output feeds the next stage; a look without stages shows the source unchanged.
            cur = std::move(next);
          }
          pic = Save(cur, srgb, out,
                     base + "_" + std::to_string(k + 1) + "_" + Slug(looks[k].title), o.thumb_size);
        } catch (const std::exception& e) {
          // Costs this one cell only: the message takes the picture's place and the next look
          // still runs.
          pic.error = e.what();
          ++failures;
          std::cerr << "rqfx gallery: " << file << " through " << looks[k].file << ": " << e.what()
                    << "\n";
        }
        row += Cell(pic, looks[k].lines);
        std::cerr << "rqfx gallery: [" << ++done << "/" << total << "] " << file << " through "
                  << looks[k].file << "\n";
      }
    } catch (const std::exception& e) {
      ++failures;
      std::cerr << "rqfx gallery: " << file << ": " << e.what() << "\n";
      row += "</th><td colspan=\"" + std::to_string(looks.size() + 1) + "\"><div class=\"error\">" +
             Html(e.what()) + "</div></td>\n";
      // Reading or saving the original failed before this row counted a step, so all its steps are
      // added at once and the progress still ends at the total.
      done += static_cast<int>(looks.size() + 1);
    }
    rows += row + "</tr>\n";
  }

  // The columns follow the order of the cells in a row: name, original, then the looks as given.
  std::string head = "<tr><th></th><th>Before</th>";
  for (const Look& l : looks)
    head += "<th>" + Html(l.title) + "<small>" + Html(l.file) + "</small></th>";
  head += "</tr>\n";
  const EmbeddedFile* css = FindEmbeddedFile("/gallery.css");
  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Before and after</title>\n<style>\n" +
      (css ? std::string(EmbeddedText(*css)) : std::string()) +
      "</style>\n</head>\n<body>\n<h1>Before and after</h1>\n<p class=\"note\">" +
      std::to_string(o.images.size()) + " image(s) through " + std::to_string(looks.size()) +
      " chain(s) or preset(s); click a picture for its full size.</p>\n<table>\n<thead>\n" + head +
      "</thead>\n<tbody>\n" + rows + "</tbody>\n</table>\n</body>\n</html>\n";
  WriteTextFile((out / "index.html").string(), page);
  std::cerr << "rqfx gallery: wrote " << (out / "index.html").string() << "\n";
  return failures ? 1 : 0;
}

}  // namespace rqfx
