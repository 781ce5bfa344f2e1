// Stages, presets and chain files.
#include "chain.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomic_output.h"
#include "effects.h"
#include "image_io.h"
#include "text.h"

namespace rqfx {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using rqhost::Host;

namespace {

// Written into both kinds of file, and also the highest version CheckFormat accepts, so raising it
// makes new files unreadable to builds with a lower number.
constexpr int kFormatVersion = 1;
constexpr const char* kPresetFormat = "rqfx-preset";
constexpr const char* kChainFormat = "rqfx-chain";

// Turns each failure to find, open or parse the file into a UsageError that starts from `what` and
// the path. The checks use the error_code overloads, so a path that cannot be examined is reported
// as not existing instead of throwing a filesystem error.
json ReadJson(const std::string& path, const std::string& what) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw UsageError(what + " '" + path + "' does not exist");
  if (!fs::is_regular_file(path, ec)) throw UsageError(what + " '" + path + "' is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + what + " '" + path + "': " + std::strerror(errno));
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 2, ..." without the tag.
    std::string msg = e.what();
    // Searching backwards from position 0 can match only at the very start, so a message that
    // merely contains "[json." further on stays whole.
    if (const size_t tag = msg.find("] "); msg.rfind("[json.", 0) == 0 && tag != std::string::npos)
      msg = msg.substr(tag + 2);
    throw UsageError("cannot read " + what + " '" + path + "': " + OneLine(msg));
  }
}

// The "format" and "version" of a file, checked.
void CheckFormat(const json& j, const std::string& path, const char* want) {
  // The order of these tests matters: operator[] on a const json with a missing key is undefined
  // behaviour, so contains must come first.
  if (!j.is_object() || !j.contains("format") || !j["format"].is_string())
    throw UsageError("'" + path + "' is not an rqfx preset or chain file (no \"format\")");
  const std::string format = j["format"].get<std::string>();
  if (format != want) {
    if (format == kPresetFormat || format == kChainFormat)
      throw UsageError("'" + path + "' is " +
                       (format == kChainFormat ? "a chain file: read it with --chain"
                                               : "a preset: read it with --preset"));
    throw UsageError("'" + path + "' is not an rqfx preset or chain file (format '" + format +
                     "')");
  }
  // A version of 1.0 or "1" fails here, as only JSON integers pass. The type test also guards the
  // get that follows it.
  if (!j.contains("version") || !j["version"].is_number_integer() ||
      j["version"].get<long long>() < 1)
    throw UsageError("'" + path + "' has no valid \"version\"");
  if (j["version"].get<long long>() > kFormatVersion)
    throw UsageError("'" + path + "' was written by a newer rqfx (format version " +
                     j["version"].dump() + "; this one reads " + std::to_string(kFormatVersion) +
                     ")");
}

// ordered_json keeps insertion order, so "effect" is written before "params".
ordered_json StageJson(const Host& host) {
  return ordered_json{{"effect", host.match_name()}, {"params", SettingsJson(host)}};
}

// JSON on one line, with a space after each separator.
std::string Compact(const ordered_json& j) {
  // Recursion ends at scalars, where dump also quotes and escapes strings.
  if (!j.is_object() && !j.is_array()) return j.dump();
  const bool object = j.is_object();
  std::string out = object ? "{" : "[";
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it != j.begin()) out += ", ";
    if (object) out += ordered_json(it.key()).dump() + ": ";
    out += Compact(it.value());
  }
  return out + (object ? "}" : "]");
}

// Indented JSON with every parameter entry (an object with an "id") on one line.
void Pretty(const ordered_json& j, const std::string& indent, std::string* out) {
  // Only the first element decides for an array: [0.5, 1] stays on one line, while a list of
  // objects is opened up with one entry per line.
  const bool nested =
      (j.is_object() && !j.contains("id")) || (j.is_array() && !j.empty() && j.front().is_object());
  // An empty object has no "id" and so counts as nested; this test sends it to Compact, which
  // gives {} on one line.
  if (!nested || j.empty()) {
    *out += Compact(j);
    return;
  }
  const bool object = j.is_object();
  *out += object ? "{\n" : "[\n";
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it != j.begin()) *out += ",\n";
    *out += indent + "  ";
    if (object) *out += ordered_json(it.key()).dump() + ": ";
    Pretty(it.value(), indent + "  ", out);
  }
  *out += "\n" + indent + (object ? "}" : "]");
}

std::string PrettyText(const ordered_json& j) {
  std::string out;
  Pretty(j, "", &out);
  return out + "\n";
}

// Loads the module because parameters can only be read against a live host. That host is dropped
// on return, and LoadStage loads a fresh one from the stage. `where` prefixes every UsageError
// rethrown here, so the user sees which file and stage failed.
Stage StageFromJson(const json& j, const std::vector<std::string>& dirs, const std::string& where) {
  if (!j.is_object() || !j.contains("effect") || !j["effect"].is_string())
    throw UsageError(where + ": no \"effect\"");
  const std::string name = j["effect"].get<std::string>();
  std::unique_ptr<Host> host;
  try {
    host = LoadHost(ResolveEffect(name, dirs));
  } catch (const UsageError& e) {
    throw UsageError(where + ": " + e.what());
  }
  // Path and name come from the loaded host, not from the file's text. Without "params" the
  // settings stay empty and LoadStage applies nothing.
  Stage stage{host->module_path(), host->match_name(), {}};
  try {
    if (j.contains("params")) stage.settings = SettingsFromJson(*host, j["params"]);
  } catch (const UsageError& e) {
    throw UsageError(where + " (" + stage.effect + "): " + e.what());
  }
  return stage;
}

}  // namespace

// Settings are applied in their stored order. If one throws, the unique_ptr releases the host.
std::unique_ptr<Host> LoadStage(const Stage& stage) {
  std::unique_ptr<Host> host = LoadHost(stage.module);
  for (const Setting& s : stage.settings) ApplySetting(*host, s);
  return host;
}

std::string PresetText(const Host& host) {
  ordered_json j{{"format", kPresetFormat}, {"version", kFormatVersion}};
  const ordered_json stage = StageJson(host);
  // The stage's members go to the top level beside "format" and "version", which lets ReadPreset
  // hand the whole document to StageFromJson.
  for (auto it = stage.begin(); it != stage.end(); ++it) j[it.key()] = it.value();
  return PrettyText(j);
}

// The pointers must not be null. An empty vector gives "stages": [], which ReadChain rejects.
std::string ChainText(const std::vector<const Host*>& stages) {
  ordered_json list = ordered_json::array();
  for (const Host* h : stages) list.push_back(StageJson(*h));
  return PrettyText(
      ordered_json{{"format", kChainFormat}, {"version", kFormatVersion}, {"stages", list}});
}

Stage ReadPreset(const std::string& path, const std::vector<std::string>& dirs) {
  const json j = ReadJson(path, "preset");
  CheckFormat(j, path, kPresetFormat);
  return StageFromJson(j, dirs, path);
}

std::vector<Stage> ReadChain(const std::string& path, const std::vector<std::string>& dirs) {
  const json j = ReadJson(path, "chain file");
  CheckFormat(j, path, kChainFormat);
  if (!j.contains("stages") || !j["stages"].is_array() || j["stages"].empty())
    throw UsageError("'" + path + "' has no \"stages\"");
  std::vector<Stage> stages;
  // Messages count stages from 1, so a bad entry at index 0 is reported as "stage 1".
  for (size_t i = 0; i < j["stages"].size(); ++i)
    stages.push_back(
        StageFromJson(j["stages"][i], dirs, path + ": stage " + std::to_string(i + 1)));
  return stages;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  try {
    AtomicOutput file(path);
    // Throwing here destroys the uncommitted file, which removes its temporary and leaves an
    // existing target untouched.
    if (!file.WriteAt(text.data(), text.size(), 0))
      throw UsageError("cannot write '" + path + "': " + file.error());
    file.Commit();
  } catch (const ImageError& e) {
    // Opening and committing report ImageError; callers of this function get the same text as a
    // UsageError.
    throw UsageError(e.what());
  }
}

}  // namespace rqfx
