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
#include "settings.h"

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

// "no effect modules in DIR (the folder does not exist); ...", for an empty search.
std::string NoModulesText(const std::vector<std::string>& dirs);

// The short names of the modules found, for suggestions.
std::vector<std::string> ShortNames(const std::vector<std::string>& dirs);

// rqfx list: one entry per loadable module (match_name, short_name, path).
nlohmann::json ListJson(const std::vector<std::string>& dirs, std::vector<std::string>* warnings);
std::string ListText(const nlohmann::json& list);

// rqfx info: the module's identity and parameter table.
nlohmann::json InfoJson(const rqhost::Host& host);
std::string InfoText(const nlohmann::json& info);

// The parameter a KEY names: its index, its ASCII key ("shade.range", any case),
// its decoded name, Group/Name where a name repeats, or the last part of a key
// where that part is unique ("range" when only one key ends in it).  Throws
// UsageError, with the nearest keys when there is no such parameter.
int FindParam(const rqhost::Host& host, const std::string& key);

// A parameter's decoded name, and Group/Name inside a group.
std::string ParamName(const rqhost::ParamEntry& e);
std::string ParamLabel(const rqhost::Host& host, int index);
// The decoded choices of a popup.
std::vector<std::string> PopupChoices(const rqhost::ParamEntry& e);
// "parameter 3 'radius' (半径, slider)", for messages.
std::string DescribeParam(const rqhost::Host& host, int index);

// A module version word as text: "3.0.0 develop build 1" for 0x00180001.
std::string VersionText(A_u_long version);

// Printable name of a PF_Err code, e.g. "PF_Err_OUT_OF_MEMORY"; empty if unknown.
std::string ErrorName(PF_Err err);

}  // namespace rqfx
