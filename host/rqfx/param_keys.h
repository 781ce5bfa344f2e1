// ASCII keys and one-line descriptions of the effects' parameters.
//
// The effects store their parameter names as the host shows them, mostly in
// Japanese; those names, their order and disk ids are part of saved projects and
// stay as they are.  rqfx adds a stable ASCII key for every parameter, derived from
// what it means ("distance", "shade.range", repeated groups numbered as the stored
// names are: "entry3.enabled"), so every effect can be driven without typing
// Japanese.  The keys live here, by match name and parameter index, never in the
// effects: the host learns a parameter table only through PARAMS_SETUP.
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace rqfx {

struct ParamDoc {
  std::string key;    // empty for a group end (it takes no value and has no key)
  std::string gloss;  // what it does, one line; empty where rqfx knows nothing
};

struct EffectDoc {
  std::string description;       // what the effect does, one line
  std::string needs;             // what it needs to change anything at all
  std::vector<ParamDoc> params;  // by parameter index; index 0 (the input layer) empty
};

// The keys and descriptions of a loaded effect.  Effects rqfx does not know (or
// whose table no longer matches) get keys derived from their stored names: the
// name in snake_case when it is ASCII, "p<index>" otherwise, prefixed with the
// group's key.
EffectDoc DocumentEffect(const rqhost::Host& host);

}  // namespace rqfx
