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

namespace rqfx {
namespace fs = std::filesystem;
using nlohmann::json;
using rqhost::Host;
using rqhost::ParamEntry;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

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
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::string Number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
std::string Number(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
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

bool IsGroup(const ParamEntry& e) {
  return e.def.param_type == PF_Param_GROUP_START || e.def.param_type == PF_Param_GROUP_END;
}

std::vector<std::string> Choices(const ParamEntry& e) {
  std::vector<std::string> out;
  if (e.choices.empty()) return out;
  for (const std::string& c : Split(e.choices, '|')) out.push_back(Decode(c));
  return out;
}

json ColorJson(const PF_Pixel& p) {
  return json{{"r", p.red}, {"g", p.green}, {"b", p.blue}, {"a", p.alpha}};
}

// Columns of UTF-8 text on a terminal: East Asian wide characters take two.
size_t DisplayWidth(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0)
      n = 4, cp = c & 0x07;
    else if (c >= 0xE0)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xC0)
      n = 2, cp = c & 0x1F;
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

std::string Pad(const std::string& s, size_t width) {
  const size_t w = DisplayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Left-aligned columns, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], DisplayWidth(r[i]));
    }
  std::string out;
  for (const auto& r : rows) {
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
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return dirs;
  for (const char* rel : {RQFX_PLUGIN_RELDIR, "../plugins"})
    dirs.push_back((exe.parent_path() / rel).lexically_normal().string());
  return dirs;
}

std::vector<ModuleFile> FindModules(const std::vector<std::string>& dirs) {
  std::vector<ModuleFile> out;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".so" && it->is_regular_file(ec)) files.push_back(it->path());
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

std::string ResolveEffect(const std::string& effect, const std::vector<std::string>& dirs) {
  if (effect.find('/') != std::string::npos || fs::path(effect).extension() == ".so") {
    std::error_code ec;
    if (!fs::is_regular_file(effect, ec))
      throw UsageError("effect module '" + effect + "' does not exist");
    return effect;
  }
  const std::vector<ModuleFile> modules = FindModules(dirs);
  const std::string want = Lower(effect);
  for (const ModuleFile& m : modules)
    if (m.short_name == want || Lower(fs::path(m.path).stem().string()) == want) return m.path;
  // A match name needs the module loaded to read it.
  for (const ModuleFile& m : modules) {
    try {
      Host host(m.path);
      host.About(nullptr);
      if (Lower(host.match_name()) == want) return m.path;
    } catch (const std::exception&) {
      // Not an effect module: it cannot be the one asked for.
    }
  }
  throw UsageError("unknown effect '" + effect + "' (plug-in folders: " + DirList(dirs) +
                   "; 'rqfx list' shows the effects)");
}

// ---------------------------------------------------------------------------
// list and info

json ListJson(const std::vector<std::string>& dirs, std::vector<std::string>* warnings) {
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
  json params = json::array();
  const auto& table = host.params();
  for (size_t i = 1; i < table.size(); ++i) {
    const ParamEntry& e = table[i];
    const PF_ParamDef& d = e.def;
    json p;
    p["index"] = i;
    p["type"] = TypeName(d.param_type);
    p["disk_id"] = d.uu.id;
    if (d.param_type != PF_Param_GROUP_END) {
      p["name"] = NameOf(e);
      p["name_bytes"] = Hex(RawName(d));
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
        p["choices"] = Choices(e);
        break;
      case PF_Param_CHECKBOX:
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

std::string InfoText(const json& info) {
  std::ostringstream s;
  std::string about = info["about"].get<std::string>();
  for (size_t pos; (pos = about.find("\r\n")) != std::string::npos;) about.replace(pos, 2, " / ");
  s << "Match name:   " << info["match_name"].get<std::string>() << "\n"
    << "Module:       " << info["path"].get<std::string>() << "\n"
    << "About:        " << about << "\n"
    << "Version:      " << Hex32(info["version"].get<A_long>()) << "\n"
    << "Out flags:    " << Hex32(info["out_flags"].get<A_long>()) << "\n"
    << "Out flags 2:  " << Hex32(info["out_flags2"].get<A_long>()) << "\n"
    << "Parameters:   " << info["num_params"].get<A_long>() << " (the input layer included)\n\n";

  std::vector<std::vector<std::string>> rows{
      {"#", "TYPE", "NAME", "DEFAULT", "VALID", "SLIDER", "MORE"}};
  int depth = 0;
  for (const json& p : info["params"]) {
    const std::string type = p["type"].get<std::string>();
    if (type == "group_end") depth = std::max(0, depth - 1);
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    std::vector<std::string> r(7);
    r[0] = std::to_string(p["index"].get<int>());
    r[1] = type;
    r[2] = indent +
           (type == "group_end" ? std::string("(end of group)") : p["name"].get<std::string>());
    auto num = [](const json& v) {
      return v.is_number_integer() ? std::to_string(v.get<long long>()) : Number(v.get<double>());
    };
    if (type == "float_slider" || type == "slider") {
      r[3] = num(p["default"]);
      r[4] = num(p["valid_min"]) + " .. " + num(p["valid_max"]);
      r[5] = num(p["slider_min"]) + " .. " + num(p["slider_max"]);
      if (type == "float_slider") r[6] = "precision " + num(p["precision"]);
    } else if (type == "popup") {
      const auto& choices = p["choices"];
      const int def = p["default"].get<int>();
      r[3] = std::to_string(def);
      if (def >= 1 && def <= static_cast<int>(choices.size()))
        r[3] += " (" + choices[static_cast<size_t>(def - 1)].get<std::string>() + ")";
      r[4] = "1 .. " + std::to_string(choices.size());
      std::string list;
      for (size_t k = 0; k < choices.size(); ++k)
        list += (k ? ", " : "") + std::to_string(k + 1) + " " + choices[k].get<std::string>();
      r[6] = list;
    } else if (type == "checkbox") {
      r[3] = p["default"].get<int>() ? "on" : "off";
      r[6] = p["label"].get<std::string>();
      if (!r[6].empty()) r[6] = "label \"" + r[6] + "\"";
    } else if (type == "color") {
      const json& c = p["default"];
      char buf[16];
      std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", c["r"].get<unsigned>(),
                    c["g"].get<unsigned>(), c["b"].get<unsigned>(), c["a"].get<unsigned>());
      r[3] = buf;
    } else if (type == "group_start") {
      r[6] = (p["flags"].get<A_long>() & PF_ParamFlag_START_COLLAPSED) ? "starts collapsed" : "";
    }
    if (type == "group_start") ++depth;
    rows.push_back(r);
  }
  s << Table(rows);
  return s.str();
}

// ---------------------------------------------------------------------------
// Settings

namespace {

std::string Describe(const Host& host, int index) {
  const ParamEntry& e = host.params()[static_cast<size_t>(index)];
  std::string name = NameOf(e);
  if (!e.group.empty()) name = Decode(e.group) + "/" + name;
  return "parameter " + std::to_string(index) + " '" + name + "' (" + TypeName(e.def.param_type) +
         ")";
}

bool ParseDouble(std::string s, double* out) {
  s = Trim(s);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

bool ParseInt(std::string s, long long* out) {
  s = Trim(s);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseChannel(const std::string& s, int* out) {
  long long v;
  if (!ParseInt(s, &v) || v < 0 || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseColor(const std::string& text, PF_Pixel* out) {
  const std::string s = Trim(text);
  int c[4] = {0, 0, 0, 255};
  if (!s.empty() && s[0] == '#') {
    const std::string hex = s.substr(1);
    if (hex.size() != 6 && hex.size() != 8) return false;
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
      return false;
    for (size_t k = 0; k < hex.size() / 2; ++k) c[k] = std::stoi(hex.substr(k * 2, 2), nullptr, 16);
  } else {
    const std::vector<std::string> parts = Split(s, ',');
    if (parts.size() != 3 && parts.size() != 4) return false;
    for (size_t k = 0; k < parts.size(); ++k)
      if (!ParseChannel(parts[k], &c[k])) return false;
  }
  *out = PF_Pixel{static_cast<A_u_char>(c[3]), static_cast<A_u_char>(c[0]),
                  static_cast<A_u_char>(c[1]), static_cast<A_u_char>(c[2])};
  return true;
}

}  // namespace

int FindParam(const Host& host, const std::string& key_text) {
  const std::string key = Trim(key_text);
  const auto& table = host.params();
  const int last = static_cast<int>(table.size()) - 1;
  long long index;
  if (ParseInt(key, &index)) {
    if (index < 1 || index > last)
      throw UsageError("parameter index " + key + " out of range 1.." + std::to_string(last) +
                       " for " + host.match_name());
    if (IsGroup(table[static_cast<size_t>(index)]))
      throw UsageError("parameter " + key + " of " + host.match_name() +
                       " is a group and takes no value");
    return static_cast<int>(index);
  }
  auto find = [&](const std::string& group, const std::string& name, bool with_group) {
    std::vector<int> found;
    for (int i = 1; i <= last; ++i) {
      const ParamEntry& e = table[static_cast<size_t>(i)];
      if (e.def.param_type == PF_Param_GROUP_END || NameOf(e) != name) continue;
      if (with_group && Decode(e.group) != group) continue;
      found.push_back(i);
    }
    return found;
  };
  std::vector<int> found = find("", key, false);
  if (found.empty()) {
    const size_t slash = key.rfind('/');
    if (slash != std::string::npos) found = find(key.substr(0, slash), key.substr(slash + 1), true);
  }
  if (found.empty())
    throw UsageError("unknown parameter '" + key + "' for " + host.match_name() + " ('rqfx info " +
                     host.match_name() + "' lists them)");
  if (found.size() > 1) {
    std::string forms;
    for (int i : found) {
      const ParamEntry& e = table[static_cast<size_t>(i)];
      const std::string form =
          e.group.empty() ? std::to_string(i) : Decode(e.group) + "/" + NameOf(e);
      forms += (forms.empty() ? "" : ", ") + form + " (index " + std::to_string(i) + ")";
    }
    throw UsageError("ambiguous parameter name '" + key + "' for " + host.match_name() +
                     ": use one of " + forms);
  }
  if (IsGroup(table[static_cast<size_t>(found[0])]))
    throw UsageError("'" + key + "' of " + host.match_name() + " is a group and takes no value");
  return found[0];
}

void ApplySetting(Host& host, const std::string& setting) {
  const size_t eq = setting.find('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError("--set expects KEY=VALUE, got '" + setting + "'");
  const int index = FindParam(host, setting.substr(0, eq));
  const std::string value = Trim(setting.substr(eq + 1));
  const ParamEntry& e = host.params()[static_cast<size_t>(index)];
  const PF_ParamDef& d = e.def;
  const std::string what = Describe(host, index);
  auto bad = [&](const std::string& expects) {
    return UsageError(what + " expects " + expects + ", got '" + value + "'");
  };

  switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: {
      double v;
      if (!ParseDouble(value, &v)) throw bad("a number");
      // The bounds are stored in single precision: compare there, so a value typed
      // the way the range shows it (0.1) passes against the stored 0.1f.
      const float lo = d.u.fs_d.valid_min, hi = d.u.fs_d.valid_max;
      const bool inside =
          std::fabs(v) <= FLT_MAX && static_cast<float>(v) >= lo && static_cast<float>(v) <= hi;
      if (!inside)
        throw UsageError("value " + value + " for " + what + " is out of range " + Number(lo) +
                         ".." + Number(hi));
      host.SetFloat(index, v);
      break;
    }
    case PF_Param_SLIDER: {
      long long v;
      if (!ParseInt(value, &v)) {
        double dv;
        throw bad(ParseDouble(value, &dv) ? "a whole number" : "a number");
      }
      if (v < d.u.sd.valid_min || v > d.u.sd.valid_max)
        throw UsageError("value " + value + " for " + what + " is out of range " +
                         std::to_string(d.u.sd.valid_min) + ".." +
                         std::to_string(d.u.sd.valid_max));
      host.SetInt(index, static_cast<A_long>(v));
      break;
    }
    case PF_Param_POPUP: {
      const std::vector<std::string> choices = Choices(e);
      const long long n = d.u.pd.num_choices;
      long long v;
      if (ParseInt(value, &v)) {
        if (v < 1 || v > n)
          throw UsageError("value " + value + " for " + what + " is out of range 1.." +
                           std::to_string(n));
      } else {
        v = 0;
        for (size_t k = 0; k < choices.size() && k < static_cast<size_t>(std::max<long long>(n, 0));
             ++k)
          if (choices[k] == value || Lower(choices[k]) == Lower(value))
            v = static_cast<long long>(k + 1);
        if (v == 0) {
          std::string list;
          for (size_t k = 0; k < choices.size(); ++k)
            list += (k ? ", " : "") + std::to_string(k + 1) + " " + choices[k];
          throw bad("a choice index 1.." + std::to_string(n) + " or its text (" + list + ")");
        }
      }
      host.SetInt(index, static_cast<A_long>(v));
      break;
    }
    case PF_Param_CHECKBOX: {
      const std::string v = Lower(value);
      if (v == "on" || v == "true" || v == "1")
        host.SetInt(index, 1);
      else if (v == "off" || v == "false" || v == "0")
        host.SetInt(index, 0);
      else
        throw bad("on/off, true/false or 1/0");
      break;
    }
    case PF_Param_COLOR: {
      PF_Pixel c;
      if (!ParseColor(value, &c))
        throw bad("a colour as #RRGGBB, #RRGGBBAA or r,g,b[,a] with channels 0..255");
      host.SetColor(index, c);
      break;
    }
    default:
      throw UsageError(what + " cannot be set from the command line");
  }
}

std::string VersionText(A_u_long v) {
  static const char* const kStages[] = {"develop", "alpha", "beta", "release"};
  return std::to_string((v >> 19) & 0x7) + "." + std::to_string((v >> 15) & 0xF) + "." +
         std::to_string((v >> 11) & 0xF) + " " + kStages[(v >> 9) & 0x3] + " build " +
         std::to_string(v & 0x1FF);
}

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
