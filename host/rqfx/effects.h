// The rqfx command's view of effect modules: where they are, which one a name on
// the command line means, how their parameters read, and how a KEY=VALUE setting
// becomes a parameter value.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

namespace rqfx {

// A mistake on the command line or a module that will not load; one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plug-in folders, in search order: the --plugins value if given, else
// RQFX_PLUGIN_PATH, else <folder of this executable>/../lib/rqfx/plugins (installed)
// and <folder of this executable>/../plugins (the build tree).  The first two may be
// colon-separated lists.  Folders that do not exist are skipped when searched.
std::vector<std::string> PluginDirs(const std::string& option);

// A module file found in the plug-in folders.
struct ModuleFile {
  std::string path;
  std::string short_name;  // file name without "RQ_" and ".so", lower case: "blur"
};
std::vector<ModuleFile> FindModules(const std::vector<std::string>& dirs);

// The module an EFFECT argument names: a module path, a short name (any case), a
// file stem ("RQ_Blur") or a match name ("RQ_Blur_01_").  Throws UsageError.
std::string ResolveEffect(const std::string& effect, const std::vector<std::string>& dirs);

// A host with the module loaded and set up; load failures become UsageError.
std::unique_ptr<rqhost::Host> LoadHost(const std::string& module_path);

// rqfx list: one entry per loadable module (match_name, short_name, path).
nlohmann::json ListJson(const std::vector<std::string>& dirs, std::vector<std::string>* warnings);
std::string ListText(const nlohmann::json& list);

// rqfx info: the module's identity and parameter table.
nlohmann::json InfoJson(const rqhost::Host& host);
std::string InfoText(const nlohmann::json& info);

// Applies one KEY=VALUE setting to the host's current values.  Throws UsageError for
// an unknown or ambiguous key, a value of the wrong kind or outside the valid range.
void ApplySetting(rqhost::Host& host, const std::string& setting);

// The parameter a key names (index, decoded name or Group/Name); throws UsageError.
int FindParam(const rqhost::Host& host, const std::string& key);

// A module version word as text: "3.0.0 develop build 1" for 0x00180001.
std::string VersionText(A_u_long version);

// Printable name of a PF_Err code, e.g. "PF_Err_OUT_OF_MEMORY"; empty if unknown.
std::string ErrorName(PF_Err err);

}  // namespace rqfx
