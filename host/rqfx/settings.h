// Parameter settings: a value (or keys over the shot) for one parameter, as typed
// in --set KEY=VALUE, as stored in preset and chain files, and as the host holds it.
//
// Values by parameter type:
//   float slider  a number                       3.5
//   slider        a whole number                 -12
//   popup         its 1-based index or its text  2, 高品質
//   checkbox      on/off, true/false, 1/0        on
//   colour        #RRGGBB, #RRGGBBAA, or r,g,b[,a] with channels 0..255; channels
//                 written with a decimal point are a float colour (0.2,0.5,1.0;
//                 above 1 allowed), which 32-bit renders use as given and 8 and
//                 16-bit renders as its 8-bit form (clamped to 0..1, rounded)
// Keys over the shot: "@FRAME:VALUE,@FRAME:VALUE,..." ("@1:0,@48:12").  Sliders
// and colours move linearly between keys; popups and checkboxes hold a key's value
// until the next; before the first key and after the last the values hold.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host.h"

namespace rqfx {

struct Value {
  double number = 0;  // float slider; slider, popup and checkbox as whole numbers
  PF_Pixel color{};   // colour, 8-bit form
  PF_PixelFloat float_color{};
  bool has_float_color = false;  // a colour given as floats
};

struct Keyframe {
  long frame = 0;
  Value value;
};

struct Setting {
  int index = 0;               // the parameter
  Value value;                 // when not animated
  std::vector<Keyframe> keys;  // animated when not empty, by ascending frame
  std::string text;            // the value as written, for messages
};

// A KEY=VALUE setting (KEY as FindParam takes it).  Throws UsageError for an unknown
// or ambiguous key, a value of the wrong kind or outside the valid range.
Setting ParseSetting(const rqhost::Host& host, const std::string& key_value);

// Gives the host's parameter the setting's value or keys.
void ApplySetting(rqhost::Host& host, const Setting& setting);
// ParseSetting, then ApplySetting.
void ApplySetting(rqhost::Host& host, const std::string& key_value);

// What the host holds for a parameter now (its keys, or its one value).
Setting CurrentSetting(const rqhost::Host& host, int index);

// The settings of every parameter that takes a value, in table order:
//   [{"id": 3, "key": "radius", "name": "半径", "value": 2}, ...]
// with "value" a number, true/false, "#RRGGBBAA", [r, g, b, a] (a float colour) or
// {"keys": [{"frame": 1, "value": ...}, ...]}.
nlohmann::ordered_json SettingsJson(const rqhost::Host& host);

// Reads such a list back.  A parameter is found by "id" (its disk id); "key" or
// "name" serve where a hand-written entry has no id.  Values are checked as --set
// checks them, and where a value is a string it is read as --set reads it.
// Throws UsageError naming the entry.
std::vector<Setting> SettingsFromJson(const rqhost::Host& host, const nlohmann::json& list);

}  // namespace rqfx
