// Parsing, checking and storing parameter values and keys.
#include "settings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "effects.h"
#include "frames.h"
#include "param_keys.h"
#include "text.h"

namespace rqfx {
using nlohmann::json;
using nlohmann::ordered_json;
using rqhost::Host;
using rqhost::ParamEntry;

namespace {

// Accepts a finite decimal number that fills the whole trimmed text. A leading '+' is removed by
// hand because std::from_chars does not take one. `*out` is meaningful only when this returns
// true.
bool ParseDouble(std::string s, double* out) {
  s = Trim(s);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return false;
  // Comparing `r.ptr` with the end rejects trailing text such as "12px", and isfinite rejects
  // "inf" and "nan", which from_chars parses without an error.
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

// Same contract as ParseDouble for integers. "12.0" fails here because parsing stops at the point,
// and a number too large for long long fails through `r.ec`.
bool ParseInt(std::string s, long long* out) {
  s = Trim(s);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Clamps before scaling, so a float channel above 1 becomes 255 instead of wrapping around in the
// byte. 0.5 gives 127.5, which lround takes to 128.
A_u_char Channel8(float f) {
  const double c = std::clamp(static_cast<double>(f), 0.0, 1.0);
  return static_cast<A_u_char>(std::lround(c * 255.0));
}

// #RRGGBB[AA], r,g,b[,a] in 0..255, or the same with floats.
bool ParseColor(const std::string& text, Value* out) {
  const std::string s = Trim(text);
  // Channels are gathered as r, g, b, a. Alpha starts at 255, so "#FF8000" and "255,128,0" both
  // come out opaque.
  int c[4] = {0, 0, 0, 255};
  if (!s.empty() && s[0] == '#') {
    const std::string hex = s.substr(1);
    if (hex.size() != 6 && hex.size() != 8) return false;
    // All digits are checked first because std::stoi would throw its own exception on a non-hex
    // pair, or quietly stop after the first digit of one like "1G".
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
      return false;
    for (size_t k = 0; k < hex.size() / 2; ++k) c[k] = std::stoi(hex.substr(k * 2, 2), nullptr, 16);
  } else {
    const std::vector<std::string> parts = Split(s, ',');
    if (parts.size() != 3 && parts.size() != 4) return false;
    // One channel with a point or an exponent makes the whole colour float. "1,0.5,0" is therefore
    // read as 1.0, 0.5, 0.0, while "1,0,0" is an almost black 8-bit red.
    const bool floats = std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
      return p.find_first_of(".eE") != std::string::npos;
    });
    if (floats) {
      float f[4] = {0, 0, 0, 1};
      for (size_t k = 0; k < parts.size(); ++k) {
        double v;
        // Values above 1 are allowed and kept in the float colour; the FLT_MAX bound keeps the
        // narrowing to float below within range.
        if (!ParseDouble(parts[k], &v) || v < 0 || v > FLT_MAX) return false;
        f[k] = static_cast<float>(v);
      }
      // The pixel structs store alpha first, hence index 3 before 0, 1, 2. The 8-bit colour is
      // filled in as well, as a clamped copy for code that reads only `color`.
      out->float_color = PF_PixelFloat{f[3], f[0], f[1], f[2]};
      out->has_float_color = true;
      out->color = PF_Pixel{Channel8(f[3]), Channel8(f[0]), Channel8(f[1]), Channel8(f[2])};
      return true;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
      long long v;
      if (!ParseInt(parts[k], &v) || v < 0 || v > 255) return false;
      c[k] = static_cast<int>(v);
    }
  }
  out->color = PF_Pixel{static_cast<A_u_char>(c[3]), static_cast<A_u_char>(c[0]),
                        static_cast<A_u_char>(c[1]), static_cast<A_u_char>(c[2])};
  out->has_float_color = false;
  return true;
}

std::string Range(double lo, double hi) { return Number(lo) + ".." + Number(hi); }

// Returns the error instead of throwing it, so that the `throw` stays visible at the call and ends
// the case there.
UsageError OutOfRange(const std::string& shown, const std::string& what, const std::string& range) {
  return UsageError("value " + shown + " for " + what + " is out of range " + range);
}

// Checks a number for the parameter's type and range; `shown` is how the value was
// written.
void CheckNumber(const Host& host, int index, double v, const std::string& shown) {
  const ParamEntry& e = host.params()[static_cast<size_t>(index)];
  const PF_ParamDef& d = e.def;
  const std::string what = DescribeParam(host, index);
  // False for infinities and NaN too, so the slider and popup cases below need no separate test
  // for them.
  const bool whole = std::isfinite(v) && v == std::trunc(v);
  switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER: {
      // The bounds are stored in single precision: compare there, so a value typed
      // the way the range shows it (0.1) passes against the stored 0.1f.
      const float lo = d.u.fs_d.valid_min, hi = d.u.fs_d.valid_max;
      // The FLT_MAX test has to come first, since converting a double outside float's range is
      // undefined. The condition is written as a negated "in range" so that NaN, which fails every
      // comparison, is rejected.
      if (!(std::fabs(v) <= FLT_MAX && static_cast<float>(v) >= lo && static_cast<float>(v) <= hi))
        throw OutOfRange(shown, what, Number(lo) + ".." + Number(hi));
      break;
    }
    case PF_Param_SLIDER:
      if (!whole) throw UsageError(what + " expects a whole number, got '" + shown + "'");
      if (v < d.u.sd.valid_min || v > d.u.sd.valid_max)
        throw OutOfRange(shown, what, Range(d.u.sd.valid_min, d.u.sd.valid_max));
      break;
    // Choices count from 1, so 0 is out of range.
    case PF_Param_POPUP:
      if (!whole || v < 1 || v > d.u.pd.num_choices)
        throw OutOfRange(shown, what, Range(1, d.u.pd.num_choices));
      break;
    case PF_Param_CHECKBOX:
      if (v != 0 && v != 1)
        throw UsageError(what + " expects on/off, true/false or 1/0, got '" + shown + "'");
      break;
    // Types that hold no plain number end here. A colour reaches this point when a bare number was
    // given for it, for example from JSON.
    default:
      throw UsageError(what + " expects " +
                       (d.param_type == PF_Param_COLOR ? "a colour" : "no value") + ", got '" +
                       shown + "'");
  }
}

// One value (not keys) written as text.
Value ParseValue(const Host& host, int index, const std::string& text) {
  const ParamEntry& e = host.params()[static_cast<size_t>(index)];
  const PF_ParamDef& d = e.def;
  const std::string value = Trim(text);
  const std::string what = DescribeParam(host, index);
  // Builds the error with the parameter's description and the trimmed input, so each case supplies
  // only what it expected.
  auto bad = [&](const std::string& expects) {
    return UsageError(what + " expects " + expects + ", got '" + value + "'");
  };
  Value v;
  switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER:
      if (!ParseDouble(value, &v.number)) throw bad("a number");
      break;
    case PF_Param_SLIDER: {
      long long n;
      if (!ParseInt(value, &n)) {
        double dv;
        // The second parse only picks the message: "2.5" is told that a whole number is needed,
        // "abc" that a number is.
        throw bad(ParseDouble(value, &dv) ? "a whole number" : "a number");
      }
      v.number = static_cast<double>(n);
      break;
    }
    case PF_Param_POPUP: {
      long long n;
      // A number is taken as a choice index before the choice texts are looked at, so a choice
      // whose text is itself "2" cannot be picked by that text unless it is the second one. The
      // index is checked by CheckNumber after the switch.
      if (ParseInt(value, &n)) {
        v.number = static_cast<double>(n);
        break;
      }
      const std::vector<std::string> choices = PopupChoices(e);
      // Indices stored are 1-based, which leaves 0 free to mean "no match" in the test below. The
      // loop runs on after a hit, so among choices differing only in case the last one wins.
      for (size_t k = 0; k < choices.size(); ++k)
        if (choices[k] == value || Lower(choices[k]) == Lower(value)) v.number = double(k + 1);
      if (v.number == 0) {
        std::string list;
        for (size_t k = 0; k < choices.size(); ++k)
          list += (k ? ", " : "") + std::to_string(k + 1) + " " + choices[k];
        throw bad("a choice index 1.." + std::to_string(d.u.pd.num_choices) + " or its text (" +
                  list + ")");
      }
      break;
    }
    case PF_Param_CHECKBOX: {
      const std::string l = Lower(value);
      if (l == "on" || l == "true" || l == "1")
        v.number = 1;
      else if (l == "off" || l == "false" || l == "0")
        v.number = 0;
      else
        throw bad("on/off, true/false or 1/0");
      break;
    }
    case PF_Param_COLOR:
      if (!ParseColor(value, &v))
        throw bad(
            "a colour as #RRGGBB, #RRGGBBAA or r,g,b[,a] with channels 0..255 (or floats, "
            "0.2,0.5,1.0)");
      // Returns before the CheckNumber call below, which throws for colours; ParseColor has
      // already checked the channel ranges.
      return v;
    default:
      throw UsageError(what + " takes no value");
  }
  CheckNumber(host, index, v.number, value);
  return v;
}

// "@1:0,@48:12": keys split where a comma is followed by '@' (colours hold commas).
std::vector<Keyframe> ParseKeys(const Host& host, int index, const std::string& text) {
  // Turns the list into keyframes sorted by frame, with no frame used twice. Every value passes
  // through ParseValue, so keys obey the same ranges as a single value. Bad input throws, and no
  // partial list is returned.
  std::vector<Keyframe> keys;
  const std::string what = DescribeParam(host, index);
  size_t start = 0;
  for (;;) {
    size_t next = text.find(",@", start);
    const std::string item =
        Trim(text.substr(start, next == std::string::npos ? next : next - start));
    const size_t colon = item.find(':');
    long long frame = -1;
    // The reset to -1 matters when ParseInt fails late: "@12x:5" has already put 12 into `frame`
    // before the 'x' is noticed. Negative frames typed by the user are caught by the same `frame <
    // 0` test.
    if (item.empty() || item[0] != '@' || colon == std::string::npos ||
        !ParseInt(item.substr(1, colon - 1), &frame) || frame > kMaxFrame)
      frame = -1;
    if (frame < 0)
      throw UsageError(what + " expects keys as @FRAME:VALUE,@FRAME:VALUE (frames 0.." +
                       std::to_string(kMaxFrame) + "), got '" + item + "'");
    for (const Keyframe& k : keys)
      if (k.frame == frame)
        throw UsageError(what + " has two keys at frame " + std::to_string(frame));
    keys.push_back(
        Keyframe{static_cast<long>(frame), ParseValue(host, index, item.substr(colon + 1))});
    if (next == std::string::npos) break;
    // Steps over the comma but not the '@', which the next item must start with. In "@1:0,@48:12"
    // the comma is at 4, so the second item starts at 5 and reads "@48:12".
    start = next + 1;
  }
  // Keys may be typed in any order. Frames are unique by now, so the sorted order is unambiguous.
  std::sort(keys.begin(), keys.end(),
            [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
  return keys;
}

// Reads the current setting from `e.value`, whereas the parsing and range checks use the
// definition in `e.def`. A type without a value leaves the Value at its defaults.
Value ValueOf(const ParamEntry& e) {
  Value v;
  const PF_ParamDef& d = e.value;
  switch (d.param_type) {
    case PF_Param_FLOAT_SLIDER:
      v.number = d.u.fs_d.value;
      break;
    case PF_Param_SLIDER:
      v.number = d.u.sd.value;
      break;
    case PF_Param_POPUP:
      v.number = d.u.pd.value;
      break;
    case PF_Param_CHECKBOX:
      v.number = d.u.bd.value != 0 ? 1 : 0;
      break;
    case PF_Param_COLOR:
      v.color = d.u.cd.value;
      v.has_float_color = e.has_float_color;
      v.float_color = e.float_color;
      break;
    default:
      break;
  }
  return v;
}

// Must list the same types that ParseValue and ValueOf handle; SettingsJson and the id lookup in
// SettingsFromJson use it to pass over the rest.
bool TakesValue(const ParamEntry& e) {
  switch (e.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_SLIDER:
    case PF_Param_POPUP:
    case PF_Param_CHECKBOX:
    case PF_Param_COLOR:
      return true;
    default:
      return false;
  }
}

// A float as the decimal a person would type, kept exact: the shortest text that
// reads back as that float.
double Shortest(float f) {
  // Going through text avoids the digits that widening exposes: 0.1f converted directly to double
  // would be written as 0.10000000149011612, while its text "0.1" gives the double 0.1.
  double d;
  const std::string s = Number(f);
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

// Writes forms that ValueFromJson reads back: a number, a boolean for a checkbox, "#RRGGBBAA" for
// an 8-bit colour, or an array in r, g, b, a order for a float colour. Sliders and popups are
// written as integers.
ordered_json ValueJson(const ParamEntry& e, const Value& v) {
  switch (e.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
      return v.number;
    case PF_Param_CHECKBOX:
      return v.number != 0;
    case PF_Param_COLOR: {
      if (v.has_float_color)
        return ordered_json::array({Shortest(v.float_color.red), Shortest(v.float_color.green),
                                    Shortest(v.float_color.blue), Shortest(v.float_color.alpha)});
      char buf[16];
      std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", v.color.red, v.color.green, v.color.blue,
                    v.color.alpha);
      return buf;
    }
    default:
      return static_cast<long long>(v.number);
  }
}

Value ValueFromJson(const Host& host, int index, const json& j) {
  const ParamEntry& e = host.params()[static_cast<size_t>(index)];
  const PF_ParamType type = e.def.param_type;
  // A string is parsed exactly as on the command line whatever the type, so "on", "50" and
  // "#FF0000FF" work here too.
  if (j.is_string()) return ParseValue(host, index, j.get<std::string>());
  Value v;
  if (type == PF_Param_COLOR) {
    if (!j.is_array() || (j.size() != 3 && j.size() != 4) ||
        !std::all_of(j.begin(), j.end(), [](const json& c) { return c.is_number(); }))
      throw UsageError(DescribeParam(host, index) +
                       " expects a colour as \"#RRGGBBAA\" or [r, g, b, a] in floats, got " +
                       j.dump());
    // The float form: channels written with a point even when whole ([1, 0, 0]).
    std::string floats;
    for (const json& c : j) {
      std::string n = Number(c.get<double>());
      // Without the added ".0", [1, 0, 0] would become "1,0,0" and ParseColor would read it as
      // channels in 0..255. As "1.0,0.0,0.0" it is full red.
      if (n.find_first_of(".eE") == std::string::npos) n += ".0";
      floats += (floats.empty() ? "" : ",") + n;
    }
    return ParseValue(host, index, floats);
  }
  // Booleans are accepted for checkboxes alone; for other types they fail the is_number test
  // below. A checkbox may also be given as 0 or 1, which CheckNumber verifies.
  if (type == PF_Param_CHECKBOX && j.is_boolean()) {
    v.number = j.get<bool>() ? 1 : 0;
    return v;
  }
  if (!j.is_number())
    throw UsageError(DescribeParam(host, index) + " expects a number, got " + j.dump());
  v.number = j.get<double>();
  CheckNumber(host, index, v.number, j.dump());
  return v;
}

}  // namespace

// Splits at the first '=', so a value may itself contain one. Only parses and checks: the host is
// const here, and ApplySetting does the storing.
Setting ParseSetting(const Host& host, const std::string& key_value) {
  const size_t eq = key_value.find('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError("--set expects KEY=VALUE, got '" + key_value + "'");
  Setting s;
  s.index = FindParam(host, key_value.substr(0, eq));
  s.text = Trim(key_value.substr(eq + 1));
  // A leading '@' is what marks a keyed value. Exactly one of `keys` and `value` is filled, and
  // ApplySetting tells them apart by whether `keys` is empty.
  if (!s.text.empty() && s.text[0] == '@')
    s.keys = ParseKeys(host, s.index, s.text);
  else
    s.value = ParseValue(host, s.index, s.text);
  return s;
}

void ApplySetting(Host& host, const Setting& s) {
  const ParamEntry& e = host.params().at(static_cast<size_t>(s.index));
  if (!s.keys.empty()) {
    std::vector<rqhost::ParamKey> keys;
    for (const Keyframe& k : s.keys) {
      rqhost::ParamKey p;
      // Keyframes count in frames while the host's keys are placed in its own time units;
      // CurrentSetting does the reverse conversion.
      p.time = host.FrameTime(static_cast<A_long>(k.frame));
      p.number = k.value.number;
      p.color = k.value.color;
      p.float_color = k.value.float_color;
      p.has_float_color = k.value.has_float_color;
      keys.push_back(p);
    }
    // A keyed setting ends here, since `s.value` was never filled in by the parsers.
    host.SetKeys(s.index, std::move(keys));
    return;
  }
  switch (e.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
      host.SetFloat(s.index, s.value.number);
      break;
    case PF_Param_COLOR:
      host.SetColor(s.index, s.value.color);
      // The float colour is passed on only when one was given; otherwise `float_color` holds
      // nothing meaningful.
      if (s.value.has_float_color) host.SetFloatColor(s.index, s.value.float_color);
      break;
    default:
      // Sliders, popups and checkboxes arrive here. Parsing has already ensured a whole number
      // within range, so the cast drops no fraction.
      host.SetInt(s.index, static_cast<A_long>(s.value.number));
      break;
  }
}

// The text is parsed completely before anything is stored, so a malformed setting throws without
// changing the host.
void ApplySetting(Host& host, const std::string& key_value) {
  ApplySetting(host, ParseSetting(host, key_value));
}

// Reads a parameter back into the form ApplySetting takes. `text` stays empty because nothing was
// typed.
Setting CurrentSetting(const Host& host, int index) {
  const ParamEntry& e = host.params().at(static_cast<size_t>(index));
  Setting s;
  s.index = index;
  s.value = ValueOf(e);
  for (const rqhost::ParamKey& k : e.keys) {
    // Starts from the current value and then overwrites each field that a key carries.
    Value v = s.value;
    v.number = k.number;
    v.color = k.color;
    v.float_color = k.float_color;
    v.has_float_color = k.has_float_color;
    // The length of one frame in host time, at least 1 so that the division below cannot be by
    // zero. With a step of 100, a key at time 4800 is frame 48.
    const A_long step = std::max<A_long>(host.FrameTime(1), 1);
    s.keys.push_back(Keyframe{static_cast<long>(k.time / step), v});
  }
  return s;
}

ordered_json SettingsJson(const Host& host) {
  const EffectDoc doc = DocumentEffect(host);
  ordered_json list = ordered_json::array();
  // Starts at 1 because entry 0 of an After Effects parameter list is the input layer. `i` also
  // indexes `doc.params`, so skipped entries must still advance it.
  for (size_t i = 1; i < host.params().size(); ++i) {
    const ParamEntry& e = host.params()[i];
    if (!TakesValue(e)) continue;
    const Setting s = CurrentSetting(host, static_cast<int>(i));
    ordered_json value;
    if (s.keys.empty()) {
      value = ValueJson(e, s.value);
    } else {
      ordered_json keys = ordered_json::array();
      for (const Keyframe& k : s.keys)
        keys.push_back(ordered_json{{"frame", k.frame}, {"value", ValueJson(e, k.value)}});
      // The object wrapper is how SettingsFromJson recognises keys; an array would be confused
      // with a float colour.
      value = ordered_json{{"keys", keys}};
    }
    list.push_back(ordered_json{{"id", e.def.uu.id},
                                {"key", doc.params[i].key},
                                {"name", ParamLabel(host, static_cast<int>(i))},
                                {"value", value}});
  }
  return list;
}

// Reads the list SettingsJson writes, and also hand-written entries. The host is not changed, so
// one bad entry throws before any setting from the list is applied. Settings keep the order of the
// list, and a parameter named twice yields two of them.
std::vector<Setting> SettingsFromJson(const Host& host, const json& list) {
  if (!list.is_array()) throw UsageError("\"params\" must be a list");
  std::vector<Setting> out;
  for (size_t n = 0; n < list.size(); ++n) {
    const json& item = list[n];
    const std::string where = "parameter entry " + std::to_string(n + 1);
    if (!item.is_object()) throw UsageError(where + " is not an object");
    int index = 0;
    try {
      // The id takes precedence: when it is present, "key" and "name" are not consulted, even if
      // no parameter has that id.
      if (item.contains("id")) {
        if (!item["id"].is_number_integer()) throw UsageError("\"id\" must be a whole number");
        const long long id = item["id"].get<long long>();
        // Index 0 is never a candidate, so it can stand for "not found" and also stops the loop at
        // the first match.
        for (size_t i = 1; i < host.params().size() && index == 0; ++i)
          if (host.params()[i].def.uu.id == id && TakesValue(host.params()[i]))
            index = static_cast<int>(i);
        if (index == 0)
          throw UsageError(host.match_name() + " has no parameter with id " + std::to_string(id) +
                           " that takes a value");
      } else if (item.contains("key") && item["key"].is_string()) {
        index = FindParam(host, item["key"].get<std::string>());
      } else if (item.contains("name") && item["name"].is_string()) {
        index = FindParam(host, item["name"].get<std::string>());
      } else {
        throw UsageError("has no \"id\", \"key\" or \"name\"");
      }
      if (!item.contains("value"))
        throw UsageError(DescribeParam(host, index) + " has no \"value\"");
      const json& value = item["value"];
      Setting s;
      s.index = index;
      // Keeps the value as JSON text, so a string keeps its quotes here, unlike the plain text
      // ParseSetting stores.
      s.text = value.dump();
      if (value.is_object()) {
        if (!value.contains("keys") || !value["keys"].is_array() || value["keys"].empty())
          throw UsageError(DescribeParam(host, index) +
                           " expects {\"keys\": [{\"frame\": F, \"value\": V}, ...]}");
        for (const json& k : value["keys"]) {
          // The order of the tests matters: `k["frame"]` and its conversion to long long are
          // reached only once it is known to exist and to be an integer.
          if (!k.is_object() || !k.contains("frame") || !k["frame"].is_number_integer() ||
              !k.contains("value") || k["frame"].get<long long>() < 0 ||
              k["frame"].get<long long>() > kMaxFrame)
            throw UsageError(DescribeParam(host, index) + " has a bad key " + k.dump() +
                             " (expected {\"frame\": 0.." + std::to_string(kMaxFrame) +
                             ", \"value\": V})");
          const long frame = static_cast<long>(k["frame"].get<long long>());
          for (const Keyframe& other : s.keys)
            if (other.frame == frame)
              throw UsageError(DescribeParam(host, index) + " has two keys at frame " +
                               std::to_string(frame));
          s.keys.push_back(Keyframe{frame, ValueFromJson(host, index, k["value"])});
        }
        // Same guarantees as ParseKeys: frames are unique and ascending whatever order the JSON
        // had.
        std::sort(s.keys.begin(), s.keys.end(),
                  [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
      } else {
        s.value = ValueFromJson(host, index, value);
      }
      out.push_back(std::move(s));
    } catch (const UsageError& e) {
      // Puts the entry's position, counted from 1, in front of errors from this loop and from the
      // helpers it calls, for example "parameter entry 3: ...".
      throw UsageError(where + ": " + e.what());
    }
  }
  return out;
}

}  // namespace rqfx
