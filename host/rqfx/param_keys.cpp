// The keys and glosses of the twelve effects' parameters, by match name and index.
// Repeated groups are numbered as their stored names are (Gradation's "target0" to
// "target15", ColorChange's "変更色0" to "変更色15" become entry0 .. entry15), so a
// key and the name the host shows point at the same group.
#include "param_keys.h"

#include <cctype>
#include <functional>
#include <map>
#include <set>

namespace rqfx {
using rqhost::Host;
using rqhost::ParamEntry;

namespace {

// Builds one effect's rows in index order.
class Rows {
 public:
  // Starting with one empty row makes the first Add land at index 1. Without it each later row
  // would sit one index too low, and Fits would reject the set because its size is one short.
  Rows() : rows_(1) {}  // index 0, the input layer
  Rows& Add(const std::string& key, const std::string& gloss) {
    rows_.push_back(ParamDoc{key, gloss});
    return *this;
  }
  // A group: its start (keyed by the prefix), its rows, its end.
  Rows& Group(const std::string& prefix, const std::string& gloss,
              const std::function<void(const std::string&)>& body) {
    // The start row takes the bare prefix, while the body gets it with a dot appended:
    // Group("shade", ...) yields "shade", then keys such as "shade.range".
    Add(prefix, gloss);
    body(prefix + ".");
    // The group end takes an index of its own in the host's parameter table, so it needs a row
    // here too. Its empty key is what Fits expects at that index.
    rows_.push_back(ParamDoc{});
    return *this;
  }
  // Moves the rows out and leaves the builder spent, so each effect function calls it last, in its
  // return value.
  std::vector<ParamDoc> Take() { return std::move(rows_); }

 private:
  std::vector<ParamDoc> rows_;
};

std::string N(int i) { return std::to_string(i); }

EffectDoc Smoothing() {
  Rows r;
  // One lambda fills both groups. Called with "alpha." and then "color.", it gives
  // "alpha.threshold", "color.threshold" and so on, so the two passes keep the same row order.
  // With start and end rows each group takes five indexes: 1 to 5 and 6 to 10.
  auto pass = [&](const std::string& p) {
    r.Add(p + "threshold",
          "edge similarity in percent: the higher, the smaller a step that counts as an edge");
    r.Add(p + "power", "lengthens the transitions and raises their tone curve (percent)");
    r.Add(p + "weight", "how much of a sine-shaped curve the linear transition takes (percent)");
  };
  r.Group("alpha", "alpha pass: smooths the outline against transparency", pass);
  r.Group("color", "colour pass: smooths the edges between flat colours", pass);
  return {
      "smooths jagged (aliased) line art: an alpha pass along the outline, a colour pass "
      "between flat colours",
      "hard-edged line art; soft or photographic images hardly change", r.Take()};
}

EffectDoc PseudoShading() {
  Rows r;
  // These colours count from 1, "line.color1" to "line.color4", unlike the numbered groups of the
  // other effects, which count from 0.
  r.Group("line", "the line art that places the shade and highlight", [&](const std::string& p) {
    for (int i = 1; i <= 4; ++i)
      r.Add(p + "color" + N(i),
            "line colour " + N(i) + ": pixels of exactly this red, green, blue are line art");
  });
  // The shade and highlight groups have the same five rows in the same order. Only the gloss of
  // the range differs, so the caller passes it in.
  auto band = [&](const std::string& p, const std::string& range) {
    r.Add(p + "emphasis", "widens the line region by this many pixels before the fade");
    r.Add(p + "range", range);
    r.Add(p + "strength", "strength of the blend (its weight is clamped to 0..1)");
    r.Add(p + "tone", "shape of the fade: 1 linear, 0 a soft sine curve, -1 steeper");
    r.Add(p + "mode", "blend: multiply, screen, add or subtract");
  };
  r.Group("shade", "shade: a soft band beside the line art", [&](const std::string& p) {
    band(p, "reach of the shade in pixels (below 0.001: none)");
  });
  r.Group("highlight", "highlight: a soft band away from the line art", [&](const std::string& p) {
    band(p, "reach of the highlight in pixels (below 0.001, the default 0: none)");
  });
  return {"a soft shade beside chosen line-art colours and a highlight away from them",
          "pixels of a line colour (default black); the highlight also needs highlight.range "
          "above 0",
          r.Take()};
}

EffectDoc Gradation() {
  Rows r;
  // Each target takes four indexes (start, colour, channel, end), so target i starts at 1 + 4 * i
  // and target15 ends at 64. The channels below take five each, from 65 on: channel c starts at 65
  // + 5 * c. With the input layer that makes 105 rows.
  for (int i = 0; i < 16; ++i)
    r.Group("target" + N(i), "target colour " + N(i), [&](const std::string& p) {
      r.Add(p + "color", "colour whose pixels are blurred (red, green, blue match exactly)");
      r.Add(p + "channel", "the blur channel (ch0..ch7) this colour belongs to");
    });
  for (int c = 0; c < 8; ++c)
    r.Group("channel" + N(c), "blur channel ch" + N(c), [&](const std::string& p) {
      r.Add(p + "quality", "blur quality: Low or High");
      r.Add(p + "range", "blur radius in pixels (0: the channel does nothing)");
      r.Add(p + "segmentation", "blurs every connected area of the channel on its own");
    });
  return {"blurs chosen flat colours into one another, on their own pixels only",
          "two or more different target colours in one blur channel whose range is above 0 "
          "(the defaults, all white in ch0, change nothing)",
          r.Take()};
}

EffectDoc Diffusion() {
  Rows r;
  r.Add("color", "the colour that glows: pixels of exactly this red, green, blue emit light");
  // The body ignores the prefix it is given and writes its keys in full, so they read
  // "ignore3.enabled" and not "ignore.ignore3.enabled". The rows still lie inside one group: its
  // start is index 2, colour i uses 3 + 2 * i and 4 + 2 * i, and the end is 35, which puts
  // "amount" at 36.
  r.Group("ignore", "colours that receive no glow", [&](const std::string&) {
    for (int i = 0; i < 16; ++i) {
      r.Add("ignore" + N(i) + ".enabled", "use ignore colour " + N(i));
      r.Add("ignore" + N(i) + ".color", "pixels of this colour get no glow (when enabled)");
    }
  });
  r.Add("amount",
        "reach of the glow in pixels (its four layers blur 100, 60, 25 and 15 percent of it, "
        "at least 5)");
  r.Add("expansion", "widens the glowing region by up to this many pixels");
  r.Add("intensity", "light intensity (0: no glow)");
  r.Add("mode", "blend: normal, multiply, screen, add or subtract");
  return {"a four-layer glow spreading from the pixels of one colour",
          "pixels of exactly the diffusion colour (default white)", r.Take()};
}

EffectDoc BandingReducer() {
  Rows r;
  r.Add("edge_threshold",
        "edge strength in percent of full scale above which a pixel is protected (kept)");
  r.Add("edge_expansion", "grows the protected edges by this many pixels");
  r.Add("radius", "radius of the smoothing disc in pixels");
  r.Add("strength", "random dither in percent of full scale (it differs from run to run)");
  return {"removes the banding of smooth gradients and protects edges, with a small random dither",
          "smooth areas whose steps stay within the edge threshold; the dither makes every run "
          "differ a little",
          r.Take()};
}

EffectDoc NoiseCut() {
  Rows r;
  r.Add("distance", "spatial spread in pixels (the Gaussian weight on distance)");
  r.Add("luminance", "value spread in percent of full scale (the Gaussian weight on difference)");
  // The window is 2 * radius + 1 pixels wide, which is how 1 gives 3x3 and 4 gives 9x9.
  r.Add("radius", "half-width of the square window in pixels (1: 3x3 .. 4: 9x9)");
  return {"removes noise and keeps edges: a bilateral filter over a square window",
          "nothing: the defaults already filter", r.Take()};
}

EffectDoc ColorChange() {
  Rows r;
  r.Add("tolerance",
        "colour distance in percent (summed over red, green, blue) that still counts as a match");
  r.Add("apply_all", "master switch: off leaves the image unchanged");
  for (int i = 0; i < 16; ++i)
    r.Group("entry" + N(i), "colour pair " + N(i), [&](const std::string& p) {
      // The lambda holds i by reference. That works because Group runs the body before it returns,
      // while i is still this pair's number; a body kept for later would read a changed or dead
      // variable. Pair i starts at index 3 + 5 * i, after the two ungrouped rows.
      r.Add(p + "enabled", "use pair " + N(i) + " (every pair starts off)");
      r.Add(p + "from", "the colour to find");
      r.Add(p + "to", "its replacement (alpha stays)");
    });
  return {"replaces listed colours, within a tolerance, by others; alpha stays",
          "an enabled pair (entry0.enabled=on) whose 'from' colour occurs in the image", r.Take()};
}

EffectDoc ExpandRegion() {
  Rows r;
  r.Add("color", "colour of the region: pixels of exactly this red, green, blue");
  r.Add("expand", "growth in pixels in every direction (a square)");
  r.Add("transparent", "makes every other pixel transparent");
  return {"grows the region of one colour by a square; optionally clears everything else",
          "pixels of exactly the region colour (default white); expand 0 only makes them opaque",
          r.Take()};
}

EffectDoc Keying() {
  Rows r;
  // There are no rows before the groups here, so key i starts at index 1 + 5 * i: key0 covers 1 to
  // 5 and key15 covers 76 to 80.
  for (int i = 0; i < 16; ++i)
    r.Group("key" + N(i), "key colour " + N(i), [&](const std::string& p) {
      r.Add(p + "enabled", "use key " + N(i) + " (every key starts off)");
      r.Add(p + "color", "the colour to make transparent");
      r.Add(p + "tolerance",
            "distance in percent (summed over red, green, blue, in 8-bit units) that still keys");
    });
  return {"makes listed colours transparent, each within its own tolerance",
          "an enabled key (key0.enabled=on) whose colour occurs in the image", r.Take()};
}

EffectDoc Scroll() {
  Rows r;
  r.Add("shift_x",
        "horizontal shift in pixels: positive moves the picture left (output x shows input x + "
        "shift)");
  r.Add("shift_y",
        "vertical shift in pixels: positive moves the picture up (output y shows input y + shift)");
  r.Add("loop", "wraps around: what leaves one edge comes back at the other");
  return {"shifts the image by whole pixels, optionally wrapping around",
          "a shift_x or shift_y other than 0", r.Take()};
}

EffectDoc CustomMask() {
  Rows r;
  r.Add("color", "colour of the matte");
  r.Add("blur", "blur of the matte in pixels");
  return {"a matte of one colour in the shape of the input's alpha, softened by a blur",
          "an input with alpha (its colours are replaced by the mask colour)", r.Take()};
}

// Rows get their index from the order of the calls alone. Swapping these two would still pass
// Fits, which compares only the row count and where the empty keys are, but each key and gloss
// would then belong to the other parameter.
EffectDoc Blur() {
  Rows r;
  r.Add("size", "blur radius in pixels (whole pixels at 8 and 16 bits: 2.9 blurs by 2)");
  r.Add("quality", "low or high quality");
  return {"the host's fast blur at a chosen size and quality",
          "size above 0 (at 8 and 16 bits at least 1)", r.Take()};
}

const std::map<std::string, EffectDoc (*)()>& Table() {
  // Built on the first call and kept for the life of the program. It holds function pointers, so
  // an effect's rows are built only when that effect is looked up. The names must match the host's
  // match name exactly, including the trailing underscore.
  static const std::map<std::string, EffectDoc (*)()> table = {
      {"RQ_Smoothing_02_", Smoothing},
      {"RQ_PseudoShading_02_", PseudoShading},
      {"RQ_Gradation_01_", Gradation},
      {"RQ_Diffusion_01_", Diffusion},
      {"RQ_BandingReducer_01_", BandingReducer},
      {"RQ_NoiseCut_01_", NoiseCut},
      {"RQ_ColorChange_01_", ColorChange},
      {"RQ_ExpandRegion_01_", ExpandRegion},
      {"RQ_Keying_01_", Keying},
      {"RQ_Scroll_01_", Scroll},
      {"RQ_CustomMask_01_", CustomMask},
      {"RQ_Blur_01_", Blur},
  };
  return table;
}

// "regionColor" -> "region_color", "Alpha-AnthiAlias" -> "alpha_anthialias"; empty
// when the name is not ASCII.
std::string SnakeCase(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // The character functions of <cctype> are undefined for negative values, which a plain char
    // can hold, hence the conversion before any of them is called.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // One such byte rejects the whole name, even if the rest is ASCII, so that DerivedRows falls
    // back to an index key instead of using a fragment.
    if (c >= 0x80) return "";
    if (std::isalnum(c)) {
      // A break is put only between a lower-case letter and a capital. Runs of capitals and
      // capitals after digits stay joined: "RGBColor" gives "rgbcolor" and "Color2Red" gives
      // "color2red".
      if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])))
        out += '_';
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '_') {
      // A run of other characters becomes a single underscore, and none is put at the front. "Blur
      // (px)" becomes "blur_px_" here, and the loop below strips the last underscore.
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // A name without a letter or digit also ends up empty, which the caller handles like a non-ASCII
  // one.
  return out;
}

std::vector<ParamDoc> DerivedRows(const Host& host) {
  const auto& table = host.params();
  // One row per parameter from the start, filled by index. Row 0 and the group ends are simply
  // left empty, and no gloss is ever set.
  std::vector<ParamDoc> rows(table.size());
  std::vector<std::string> prefixes;  // of the open groups
  std::set<std::string> used;
  for (size_t i = 1; i < table.size(); ++i) {
    const ParamEntry& e = table[i];
    if (e.def.param_type == PF_Param_GROUP_END) {
      // An end closes the innermost open group. The check matters for a table with an end too
      // many, since pop_back on an empty vector is undefined.
      if (!prefixes.empty()) prefixes.pop_back();
      continue;
    }
    std::string key = SnakeCase(e.def.name);
    if (key.empty()) key = "p" + std::to_string(i);
    // The stack holds full keys, not single names, so its last element is enough at any depth: "c"
    // in group "b" in group "a" becomes "a.b.c".
    if (!prefixes.empty()) key = prefixes.back() + "." + key;
    // Tested after the prefix is added, so equal names in different groups stay as they are. A
    // second "size" in the same group at index 5 becomes "size_5".
    if (used.count(key)) key += "_" + std::to_string(i);
    used.insert(key);
    rows[i].key = key;
    // Pushed last, so a group does not prefix itself, and with any index suffix included, so the
    // children of two groups of the same name get different prefixes.
    if (e.def.param_type == PF_Param_GROUP_START) prefixes.push_back(key);
  }
  return rows;
}

// A table row set fits the module when it has a row per parameter and keys exactly
// where the module has something other than a group end.
bool Fits(const std::vector<ParamDoc>& rows, const Host& host) {
  // This must come first: the loop uses one index for both tables and would read past the end of a
  // shorter one.
  if (rows.size() != host.params().size()) return false;
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].key.empty() != (host.params()[i].def.param_type == PF_Param_GROUP_END))
      return false;
  return true;
}

}  // namespace

EffectDoc DocumentEffect(const Host& host) {
  const auto it = Table().find(host.match_name());
  if (it != Table().end()) {
    EffectDoc doc = it->second();
    // On a mismatch the description and all glosses are dropped along with the keys, because a row
    // at the wrong index would describe another parameter. An unknown match name takes the same
    // way out below.
    if (Fits(doc.params, host)) return doc;
  }
  return EffectDoc{"", "", DerivedRows(host)};
}

}  // namespace rqfx
