// Chains of effects, and the preset and chain files that keep them.
//
// A preset holds one effect's settings, a chain file a list of stages, each an
// effect and its settings:
//
//   {"format": "rqfx-preset", "version": 1, "effect": "RQ_NoiseCut_01_",
//    "params": [{"id": 1, "key": "distance", "name": "距離", "value": 5}, ...]}
//
//   {"format": "rqfx-chain", "version": 1,
//    "stages": [{"effect": "RQ_NoiseCut_01_", "params": [...]}, ...]}
//
// Parameters are stored by disk id, which stays the same across versions of an
// effect as the host's saved projects rely on; the key and the name beside it are
// for people reading the file (see settings.h for the values).  rqfx writes every
// parameter; a file may list fewer, and the others keep their defaults.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "settings.h"

namespace rqfx {

// One stage: an effect and its settings, applied in order (a later one wins).
struct Stage {
  std::string module;  // path of the effect's module
  std::string effect;  // the match name
  std::vector<Setting> settings;
};

// The stage's effect loaded, with its settings applied.
std::unique_ptr<rqhost::Host> LoadStage(const Stage& stage);

// The files' text for loaded effects (every parameter at its current setting, one
// parameter a line).
std::string PresetText(const rqhost::Host& host);
std::string ChainText(const std::vector<const rqhost::Host*>& stages);

// Reads a preset or a chain file, resolving each effect in the plug-in folders.
// Throws UsageError naming the file (and the stage) for anything wrong in it.
Stage ReadPreset(const std::string& path, const std::vector<std::string>& dirs);
std::vector<Stage> ReadChain(const std::string& path, const std::vector<std::string>& dirs);

// Writes a text file whole or not at all (a temporary file renamed over it).
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace rqfx
