// Finding effect modules, describing them, and turning KEY=VALUE settings into
// parameter values.
#include "effects.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "param_keys.h"
#include "suggest.h"
#include "text.h"

namespace rqfx {
namespace fs = std::filesystem;
using nlohmann::json;
using rqhost::Host;
using rqhost::ParamEntry;

namespace {

// The loop variable is unsigned so that bytes above 0x7F, common in Shift-JIS, index the digit
// table correctly: 0x8B gives "8B". A signed char would shift to a negative index.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Hex32(A_long v) {
  std::ostringstream s;
  // The width is set after "0x" is written, so the padding zeros go to the number. The cast prints
  // a negative word as its 32-bit pattern: -1 becomes 0xFFFFFFFF, 5 becomes 0x00000005.
  s << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
    << static_cast<uint32_t>(v);
  return s.str();
}

// The stored name of a parameter: at most the array, up to its terminating zero.
std::string RawName(const PF_ParamDef& def) {
  return std::string(def.name, strnlen(def.name, sizeof def.name));
}
std::string Decode(const std::string& sjis) { return rqhost::ShiftJisToUtf8(sjis); }
std::string NameOf(const ParamEntry& e) { return Decode(RawName(e.def)); }

// A float as the decimal a person would type: the shortest text that reads back
// as that float, then as a double, so 0.1f shows as 0.1 and not 0.10000000149.
double Shortest(float f) {
  char buf[64];
  // to_chars writes no terminating zero, and strtod needs one, so the next line puts it at the end
  // position to_chars returned.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

const char* TypeName(PF_ParamType t) {
  switch (t) {
    case PF_Param_FLOAT_SLIDER:
      return "float_slider";
    case PF_Param_SLIDER:
      return "slider";
    case PF_Param_POPUP:
      return "popup";
    case PF_Param_CHECKBOX:
      return "checkbox";
    case PF_Param_COLOR:
      return "color";
    case PF_Param_GROUP_START:
      return "group_start";
    case PF_Param_GROUP_END:
      return "group_end";
    case PF_Param_LAYER:
      return "layer";
    default:
      return "other";
  }
}

// Both group rows sit in the parameter table and take up an index, but hold no value. FindParam
// refuses them and leaves them out of its suggestions.
bool IsGroup(const ParamEntry& e) {
  return e.def.param_type == PF_Param_GROUP_START || e.def.param_type == PF_Param_GROUP_END;
}

json ColorJson(const PF_Pixel& p) {
  return json{{"r", p.red}, {"g", p.green}, {"b", p.blue}, {"a", p.alpha}};
}

// Columns of UTF-8 text on a terminal: East Asian wide characters take two.
size_t DisplayWidth(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    // The lead byte gives the sequence length and the top bits of the code point. For 距 (E8 B7 9D)
    // that is n = 3 and cp = 8, and the two following bytes bring it to 0x8DDD, which is in a wide
    // range and counts 2. A stray continuation byte counts as one narrow character.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0)
      n = 4, cp = c & 0x07;
    else if (c >= 0xE0)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xC0)
      n = 2, cp = c & 0x1F;
    // The size test stops a sequence cut off at the end of the string from being read past it; i
    // then moves beyond the end and the outer loop stops.
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    w += wide ? 2 : 1;
  }
  return w;
}

// Pads by terminal columns, not bytes, or Japanese names would shift the columns after them: 距離 is
// six bytes but four columns. Text already as wide as asked comes back unchanged.
std::string Pad(const std::string& s, size_t width) {
  const size_t w = DisplayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Left-aligned columns, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // Two passes: the first finds the widest cell of each column, the second writes the rows. Rows
  // may differ in length, so the width list grows as longer ones turn up.
  std::vector<size_t> widths;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], DisplayWidth(r[i]));
    }
  std::string out;
  for (const auto& r : rows) {
    // A row's last cell gets no padding, and trailing spaces are stripped because a row may end in
    // empty cells, as the end-of-group rows of InfoText do.
    std::string line;
    for (size_t i = 0; i < r.size(); ++i)
      line += i + 1 < r.size() ? Pad(r[i], widths[i] + 2) : r[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding modules

std::vector<std::string> PluginDirs(const std::string& option) {
  // The sources are tried in turn and not merged: a non-empty option hides the environment
  // variable, and either one hides the built-in folders. Empty parts are dropped, so a list of
  // just ":" gives no folders at all and does not fall back to the defaults.
  std::string list = option;
  if (list.empty())
    if (const char* env = std::getenv("RQFX_PLUGIN_PATH")) list = env;
  std::vector<std::string> dirs;
  if (!list.empty()) {
    for (const std::string& d : Split(list, ':'))
      if (!d.empty()) dirs.push_back(d);
    return dirs;
  }
  // Beside the executable: an installed PREFIX/bin/rqfx finds PREFIX/lib/rqfx/plugins,
  // build/bin/rqfx finds build/plugins.
  std::error_code ec;
  // On Linux this link points at the running binary, so the default folders follow the executable
  // and not the working directory. If it cannot be read, the result is an empty list.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return dirs;
  // lexically_normal removes the ".." from the text alone, without looking at the disk, so a
  // folder that does not exist still gives a readable path for messages.
  for (const char* rel : {RQFX_PLUGIN_RELDIR, "../plugins"})
    dirs.push_back((exe.parent_path() / rel).lexically_normal().string());
  return dirs;
}

std::vector<ModuleFile> FindModules(const std::vector<std::string>& dirs) {
  std::vector<ModuleFile> out;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and
    // the search goes on with the next folder.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".so" && it->is_regular_file(ec)) files.push_back(it->path());
    // Directory order is unspecified, so sorting makes the result repeatable. It also settles a
    // clash inside one folder: RQ_Blur.so and blur.so both shorten to "blur", and RQ_Blur.so,
    // sorting first, is kept.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      std::string stem = p.stem().string();
      if (Lower(stem.substr(0, 3)) == "rq_") stem = stem.substr(3);
      ModuleFile m{p.string(), Lower(stem)};
      // The first folder that has a module of this name wins.
      if (std::none_of(out.begin(), out.end(),
                       [&](const ModuleFile& o) { return o.short_name == m.short_name; }))
        out.push_back(m);
    }
  }
  return out;
}

// Both steps run inside the try, so a failure in the constructor or in Setup reaches the caller as
// a UsageError with the same text. If Setup throws, the unique_ptr destroys the half-prepared
// host.
std::unique_ptr<Host> LoadHost(const std::string& module_path) {
  try {
    auto host = std::make_unique<Host>(module_path);
    host->Setup();
    return host;
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
}

namespace {
std::string DirList(const std::vector<std::string>& dirs) {
  std::string s;
  for (const std::string& d : dirs) s += (s.empty() ? "" : ":") + d;
  return s.empty() ? std::string("(none)") : s;
}
}  // namespace

std::string NoModulesText(const std::vector<std::string>& dirs) {
  std::error_code ec;
  // One existing folder is enough to leave out the remark about missing folders, since the search
  // then did look somewhere. With an empty list any_of is false, and the plural wording follows
  // "(none)".
  const bool any_dir = std::any_of(dirs.begin(), dirs.end(),
                                   [&](const std::string& d) { return fs::is_directory(d, ec); });
  return "no effect modules in " + DirList(dirs) +
         (any_dir ? ""
                  : (dirs.size() == 1 ? " (the folder does not exist)"
                                      : " (none of the folders exists)")) +
         "; give the folder with --plugins DIR or RQFX_PLUGIN_PATH";
}

std::vector<std::string> ShortNames(const std::vector<std::string>& dirs) {
  std::vector<std::string> names;
  for (const ModuleFile& m : FindModules(dirs)) names.push_back(m.short_name);
  return names;
}

// Goes from cheap to costly: a path is taken as it is, then names are compared with the file
// names, and modules are loaded one by one when neither settles it.
std::string ResolveEffect(const std::string& effect, const std::vector<std::string>& dirs) {
  // A slash or a ".so" ending marks a path, which skips the plug-in folders altogether. The file
  // must exist, but whether it is an effect shows when it is loaded.
  if (effect.find('/') != std::string::npos || fs::path(effect).extension() == ".so") {
    std::error_code ec;
    if (!fs::is_regular_file(effect, ec))
      throw UsageError("effect module '" + effect + "' does not exist");
    return effect;
  }
  std::vector<ModuleFile> modules = FindModules(dirs);
  if (modules.empty()) throw UsageError("unknown effect '" + effect + "': " + NoModulesText(dirs));
  const std::string want = Lower(effect);
  for (const ModuleFile& m : modules)
    if (m.short_name == want || Lower(fs::path(m.path).stem().string()) == want) return m.path;
  // A match name needs the module loaded to read it.  "RQ_Blur_01_" is most likely
  // in RQ_Blur.so, so that one is asked first.
  std::stable_partition(modules.begin(), modules.end(), [&](const ModuleFile& m) {
    return want.rfind("rq_" + m.short_name + "_", 0) == 0;
  });
  std::vector<std::string> names;
  for (const ModuleFile& m : modules) {
    // The short name is added before loading, so a module that fails to load can still be
    // suggested; its match name joins the list once it is known.
    names.push_back(m.short_name);
    try {
      Host host(m.path);
      // About is enough to learn the match name, so the Setup that LoadHost runs is left out here.
      host.About(nullptr);
      if (Lower(host.match_name()) == want) return m.path;
      names.push_back(host.match_name());
    } catch (const std::exception&) {
      // Not an effect module: it cannot be the one asked for.
    }
  }
  throw UsageError("unknown effect '" + effect + "'" + DidYouMean(effect, names) +
                   " (plug-in folders: " + DirList(dirs) + "; 'rqfx list' shows the effects)");
}

// ---------------------------------------------------------------------------
// list and info

json ListJson(const std::vector<std::string>& dirs, std::vector<std::string>* warnings) {
  // A module that throws is left out and the rest are still listed. The reason goes to warnings,
  // which may be null when the caller does not want it.
  json list = json::array();
  for (const ModuleFile& m : FindModules(dirs)) {
    try {
      Host host(m.path);
      host.About(nullptr);
      list.push_back(
          json{{"match_name", host.match_name()}, {"short_name", m.short_name}, {"path", m.path}});
    } catch (const std::exception& e) {
      if (warnings) warnings->push_back(std::string("skipping ") + m.path + ": " + e.what());
    }
  }
  return list;
}

// Reads the fields ListJson wrote, so a key renamed there must be renamed here too.
std::string ListText(const json& list) {
  std::vector<std::vector<std::string>> rows{{"SHORT NAME", "MATCH NAME", "MODULE"}};
  for (const json& e : list)
    rows.push_back({e["short_name"].get<std::string>(), e["match_name"].get<std::string>(),
                    e["path"].get<std::string>()});
  return Table(rows);
}

json InfoJson(const Host& host) {
  json info;
  info["match_name"] = host.match_name();
  info["about"] = host.about();
  info["path"] = host.module_path();
  info["version"] = host.version();
  info["out_flags"] = host.out_flags();
  info["out_flags2"] = host.out_flags2();
  info["num_params"] = host.num_params();
  // doc.params is indexed like host.params(), so entry i of one describes entry i of the other.
  const EffectDoc doc = DocumentEffect(host);
  if (!doc.description.empty()) info["description"] = doc.description;
  if (!doc.needs.empty()) info["needs"] = doc.needs;
  json params = json::array();
  const auto& table = host.params();
  // Entry 0 is the input layer and is left out. The index written is still the table position, the
  // same number FindParam accepts.
  for (size_t i = 1; i < table.size(); ++i) {
    const ParamEntry& e = table[i];
    const PF_ParamDef& d = e.def;
    json p;
    p["index"] = i;
    p["type"] = TypeName(d.param_type);
    p["disk_id"] = d.uu.id;
    // A group end gets no key or name, so a reader of this JSON must check the type before asking
    // for them, as InfoText does.
    if (d.param_type != PF_Param_GROUP_END) {
      p["key"] = doc.params[i].key;
      p["name"] = NameOf(e);
      // The undecoded bytes are kept beside the decoded name so that the stored name can be
      // compared exactly.
      p["name_bytes"] = Hex(RawName(d));
      if (!doc.params[i].gloss.empty()) p["gloss"] = doc.params[i].gloss;
    }
    if (!e.group.empty()) p["group"] = Decode(e.group);
    p["flags"] = d.flags;
    switch (d.param_type) {
      case PF_Param_FLOAT_SLIDER:
        p["default"] = Shortest(d.u.fs_d.dephault);
        p["valid_min"] = Shortest(d.u.fs_d.valid_min);
        p["valid_max"] = Shortest(d.u.fs_d.valid_max);
        p["slider_min"] = Shortest(d.u.fs_d.slider_min);
        p["slider_max"] = Shortest(d.u.fs_d.slider_max);
        p["precision"] = d.u.fs_d.precision;
        p["display_flags"] = d.u.fs_d.display_flags;
        break;
      case PF_Param_SLIDER:
        p["default"] = d.u.sd.dephault;
        p["valid_min"] = d.u.sd.valid_min;
        p["valid_max"] = d.u.sd.valid_max;
        p["slider_min"] = d.u.sd.slider_min;
        p["slider_max"] = d.u.sd.slider_max;
        break;
      case PF_Param_POPUP:
        p["default"] = d.u.pd.dephault;
        p["num_choices"] = d.u.pd.num_choices;
        p["choices"] = PopupChoices(e);
        break;
      case PF_Param_CHECKBOX:
        // Any nonzero default becomes 1, and InfoText reads it back as an int, so it must stay a
        // number and not become a JSON boolean.
        p["default"] = d.u.bd.dephault ? 1 : 0;
        p["label"] = Decode(e.label);
        break;
      case PF_Param_COLOR:
        p["default"] = ColorJson(d.u.cd.dephault);
        break;
      default:
        break;
    }
    params.push_back(p);
  }
  info["params"] = params;
  return info;
}

// Works from the JSON of InfoJson alone, without the host, so the two must agree on field names
// and types.
std::string InfoText(const json& info) {
  std::ostringstream s;
  std::string about = info["about"].get<std::string>();
  // Puts a multi-line about text on one line. The replacement contains no "\r\n", so every round
  // removes one and the loop ends.
  for (size_t pos; (pos = about.find("\r\n")) != std::string::npos;) about.replace(pos, 2, " / ");
  s << "Match name:   " << info["match_name"].get<std::string>() << "\n";
  if (info.contains("description"))
    s << "Does:         " << info["description"].get<std::string>() << "\n"
      << "Needs:        " << info.value("needs", std::string("-")) << "\n";
  s << "Module:       " << info["path"].get<std::string>() << "\n"
    << "About:        " << about << "\n"
    << "Version:      " << Hex32(info["version"].get<A_long>()) << "\n"
    << "Out flags:    " << Hex32(info["out_flags"].get<A_long>()) << "\n"
    << "Out flags 2:  " << Hex32(info["out_flags2"].get<A_long>()) << "\n"
    << "Parameters:   " << info["num_params"].get<A_long>() << " (the input layer included)\n\n";

  std::vector<std::vector<std::string>> rows{
      {"#", "KEY", "NAME", "TYPE", "DEFAULT", "RANGE", "WHAT IT DOES"}};
  // Nesting depth of the current row. A group end lowers it before the indent is made, so it lines
  // up with its start; a group start raises it after its own indent. The floor of 0 matters
  // because a negative depth cast to size_t would ask for a huge string.
  int depth = 0;
  for (const json& p : info["params"]) {
    const std::string type = p["type"].get<std::string>();
    if (type == "group_end") depth = std::max(0, depth - 1);
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    std::vector<std::string> r(7);
    r[0] = std::to_string(p["index"].get<int>());
    r[3] = type;
    if (type == "group_end") {
      r[2] = indent + "(end of group)";
      rows.push_back(r);
      continue;
    }
    r[1] = p["key"].get<std::string>();
    r[2] = indent + p["name"].get<std::string>();
    r[6] = p.value("gloss", std::string());
    // Integers are printed directly and the rest go through Number. Float slider values are stored
    // as doubles, so they take the second way.
    auto num = [](const json& v) {
      return v.is_number_integer() ? std::to_string(v.get<long long>()) : Number(v.get<double>());
    };
    if (type == "float_slider" || type == "slider") {
      r[4] = num(p["default"]);
      r[5] = num(p["valid_min"]) + " .. " + num(p["valid_max"]);
    } else if (type == "popup") {
      const auto& choices = p["choices"];
      const int def = p["default"].get<int>();
      r[4] = std::to_string(def);
      // Popup values count from 1 and the array from 0: default 2 of the choices A and B reads
      // choices[1] and shows "2 (B)". A default outside the list shows as the bare number.
      if (def >= 1 && def <= static_cast<int>(choices.size()))
        r[4] += " (" + choices[static_cast<size_t>(def - 1)].get<std::string>() + ")";
      for (size_t k = 0; k < choices.size(); ++k)
        r[5] += (k ? ", " : "") + std::to_string(k + 1) + " " + choices[k].get<std::string>();
    } else if (type == "checkbox") {
      r[4] = p["default"].get<int>() ? "on" : "off";
      r[5] = "on/off";
    } else if (type == "color") {
      const json& c = p["default"];
      // Eight-bit channels need 10 bytes with the closing zero. Red 255, green 128, blue 0 and
      // alpha 255 give "#FF8000FF".
      char buf[16];
      std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", c["r"].get<unsigned>(),
                    c["g"].get<unsigned>(), c["b"].get<unsigned>(), c["a"].get<unsigned>());
      r[4] = buf;
      r[5] = "colour";
    } else if (type == "group_start") {
      r[3] = "group";
      ++depth;
    }
    rows.push_back(r);
  }
  s << Table(rows)
    << "\nSet a parameter with --set KEY=VALUE (KEY, NAME or #); keys over a shot with\n"
       "--set \"KEY=@FRAME:VALUE,@FRAME:VALUE\".  Colours: #RRGGBB[AA], r,g,b[,a] in 0..255,\n"
       "or floats (0.2,0.5,1.0) for 32-bit renders.\n";
  return s.str();
}

// ---------------------------------------------------------------------------
// Parameters by key

std::string ParamName(const ParamEntry& e) { return NameOf(e); }

// The at() call throws for an index outside the table, while DescribeParam uses unchecked indexing
// and so needs a valid index from its caller.
std::string ParamLabel(const Host& host, int index) {
  const ParamEntry& e = host.params().at(static_cast<size_t>(index));
  return e.group.empty() ? NameOf(e) : Decode(e.group) + "/" + NameOf(e);
}

// Element k holds the text of popup value k + 1. A parameter without choice text gives an empty
// list.
std::vector<std::string> PopupChoices(const ParamEntry& e) {
  std::vector<std::string> out;
  if (e.choices.empty()) return out;
  for (const std::string& c : Split(e.choices, '|')) out.push_back(Decode(c));
  return out;
}

std::string DescribeParam(const Host& host, int index) {
  const ParamEntry& e = host.params()[static_cast<size_t>(index)];
  const std::string key = DocumentEffect(host).params[static_cast<size_t>(index)].key;
  return "parameter " + std::to_string(index) + " '" + key + "' (" + ParamLabel(host, index) +
         ", " + TypeName(e.def.param_type) + ")";
}

// Tries the strictest reading first and stops at the first one that matches: index, key, exact
// name, Group/Name, either ignoring case, then the last part of a key. Reordering these steps
// would change what existing settings mean.
int FindParam(const Host& host, const std::string& key_text) {
  const std::string key = Trim(key_text);
  const auto& table = host.params();
  const int last = static_cast<int>(table.size()) - 1;
  auto checked = [&](int i) {
    if (IsGroup(table[static_cast<size_t>(i)]))
      throw UsageError("'" + key + "' of " + host.match_name() + " is a group and takes no value");
    return i;
  };
  long long index = 0;
  const auto parsed = std::from_chars(key.data(), key.data() + key.size(), index);
  // The first character must be a digit because from_chars would also accept "-1", and the whole
  // key must be consumed, so "3d" goes on to the name search. A key of digits alone is an index,
  // even if a parameter has that name.
  if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0])) &&
      parsed.ptr == key.data() + key.size()) {
    // Too many digits are still consumed but set an error; -1 then makes the range check below
    // report them.
    if (parsed.ec != std::errc()) index = -1;
    if (index < 1 || index > last)
      throw UsageError("parameter index " + key + " out of range 1.." + std::to_string(last) +
                       " for " + host.match_name());
    if (IsGroup(table[static_cast<size_t>(index)]))
      throw UsageError("parameter " + key + " of " + host.match_name() +
                       " is a group and takes no value");
    return static_cast<int>(index);
  }
  const std::vector<ParamDoc> docs = DocumentEffect(host).params;
  const std::string lower = Lower(key);
  for (int i = 1; i <= last; ++i)
    if (!docs[static_cast<size_t>(i)].key.empty() && docs[static_cast<size_t>(i)].key == lower)
      return checked(i);
  // Names: exactly, then Group/Name, then ignoring case.
  auto find = [&](auto&& same) {
    std::vector<int> found;
    for (int i = 1; i <= last; ++i) {
      const ParamEntry& e = table[static_cast<size_t>(i)];
      if (e.def.param_type != PF_Param_GROUP_END && same(i, e)) found.push_back(i);
    }
    return found;
  };
  // Each later pass runs just when the earlier ones found nothing, so an exact "Blur" is not
  // ambiguous beside a "blur".
  std::vector<int> found = find([&](int, const ParamEntry& e) { return NameOf(e) == key; });
  if (found.empty())
    found = find([&](int i, const ParamEntry&) { return ParamLabel(host, i) == key; });
  if (found.empty())
    found = find([&](int i, const ParamEntry& e) {
      return Lower(NameOf(e)) == lower || Lower(ParamLabel(host, i)) == lower;
    });
  // The last part of a key, where it is unique ("range" of a single range).
  if (found.empty())
    found = find([&](int i, const ParamEntry&) {
      const std::string& k = docs[static_cast<size_t>(i)].key;
      const size_t dot = k.rfind('.');
      return dot != std::string::npos && k.substr(dot + 1) == lower;
    });
  if (found.empty()) {
    std::vector<std::string> names;
    for (int i = 1; i <= last; ++i)
      if (!IsGroup(table[static_cast<size_t>(i)])) {
        names.push_back(docs[static_cast<size_t>(i)].key);
        names.push_back(NameOf(table[static_cast<size_t>(i)]));
      }
    throw UsageError("unknown parameter '" + key + "' for " + host.match_name() +
                     DidYouMean(key, names) + " ('rqfx info " + host.match_name() +
                     "' lists them)");
  }
  // Every suggested form carries the index, which tells the candidates apart even if their keys
  // and labels do not.
  if (found.size() > 1) {
    std::string forms;
    for (int i : found) {
      const ParamEntry& e = table[static_cast<size_t>(i)];
      std::string form = docs[static_cast<size_t>(i)].key;
      if (!e.group.empty())
        form += " (" + ParamLabel(host, i) + ", index " + std::to_string(i) + ")";
      else
        form += " (index " + std::to_string(i) + ")";
      forms += (forms.empty() ? "" : ", ") + form;
    }
    throw UsageError("ambiguous parameter name '" + key + "' for " + host.match_name() +
                     ": use one of " + forms);
  }
  return checked(found[0]);
}

// The fields are 3, 4, 4, 2 and 9 bits wide from bit 21 down, and higher bits are ignored.
// 0x00189605 splits into 3, 1, 2, 3 and 5 and reads "3.1.2 release build 5". The two-bit mask
// keeps the stage inside its four names.
std::string VersionText(A_u_long v) {
  static const char* const kStages[] = {"develop", "alpha", "beta", "release"};
  return std::to_string((v >> 19) & 0x7) + "." + std::to_string((v >> 15) & 0xF) + "." +
         std::to_string((v >> 11) & 0xF) + " " + kStages[(v >> 9) & 0x3] + " build " +
         std::to_string(v & 0x1FF);
}

// An unknown code gives an empty string, so a caller has to test for that before printing the
// name.
std::string ErrorName(PF_Err err) {
  switch (err) {
    case PF_Err_NONE:
      return "PF_Err_NONE";
    case PF_Err_OUT_OF_MEMORY:
      return "PF_Err_OUT_OF_MEMORY";
    case PF_Err_INTERNAL_STRUCT_DAMAGED:
      return "PF_Err_INTERNAL_STRUCT_DAMAGED";
    case PF_Err_INVALID_INDEX:
      return "PF_Err_INVALID_INDEX";
    case PF_Err_UNRECOGNIZED_PARAM_TYPE:
      return "PF_Err_UNRECOGNIZED_PARAM_TYPE";
    case PF_Err_INVALID_CALLBACK:
      return "PF_Err_INVALID_CALLBACK";
    case PF_Err_BAD_CALLBACK_PARAM:
      return "PF_Err_BAD_CALLBACK_PARAM";
    case PF_Interrupt_CANCEL:
      return "PF_Interrupt_CANCEL";
    default:
      return "";
  }
}

}  // namespace rqfx
