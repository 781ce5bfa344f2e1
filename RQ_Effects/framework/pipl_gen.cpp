// Writes one effect's resource description (the PiPL the host reads before it
// loads the bundle) as source text for the resource compiler, Rez.  It is built
// per effect with the effect's own header, so the match name, version and flags
// come from the same constants that PF_Cmd_ABOUT and PF_Cmd_GLOBAL_SETUP answer
// with (the effect's Identity): the description cannot drift from the module.
//
//   RQ_<Name>_description OUT.r
//
// Build definitions: RQ_EFFECT_HEADER (the effect's header, "blur.h") and
// RQ_EFFECT_NAMESPACE (its namespace, blur).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include RQ_EFFECT_HEADER

namespace {

using Effect = RQ_EFFECT_NAMESPACE::Identity;

// Every effect of the set is listed under one category.
constexpr const char* kCategory = "RQ Effects";
constexpr const char* kEntryPoint = "EntryPointFunc";
// The resource id the host looks the description up by.
constexpr int kResourceId = 16000;

// The display name follows from the match name: "RQ_BandingReducer_01_" is listed
// as "RQ Banding Reducer" (the prefix, then the name split at its capitals; the
// version suffix stays in the match name only).  Empty when the match name is not
// of that shape.
std::string DisplayName(std::string_view match) {
  constexpr std::string_view prefix = "RQ_";
  if (match.size() < prefix.size() + 5 || match.substr(0, prefix.size()) != prefix) return {};
  const std::string_view suffix = match.substr(match.size() - 4);  // "_01_"
  if (suffix[0] != '_' || suffix[3] != '_' || suffix[1] < '0' || suffix[1] > '9' ||
      suffix[2] < '0' || suffix[2] > '9')
    return {};
  const std::string_view stem = match.substr(prefix.size(), match.size() - prefix.size() - 4);
  std::string name = "RQ";
  for (size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (!upper && !lower) return {};
    if (upper) name += ' ';
    name += c;
  }
  return name;
}

// Rez strings take the C escapes; the names here are plain ASCII letters, digits,
// spaces and underscores, checked before they are written.
bool PlainAscii(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
          c == '_'))
      return false;
  return !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.r\n", argv[0]);
    return 2;
  }
  const std::string match = Effect::kMatchName;
  const std::string name = DisplayName(match);
  if (name.empty() || !PlainAscii(match) || !PlainAscii(name) || !PlainAscii(kCategory) ||
      name.size() > PF_MAX_EFFECT_NAME_LEN || match.size() > PF_MAX_EFFECT_NAME_LEN) {
    std::fprintf(stderr, "%s: match name \"%s\" does not give a display name\n", argv[0],
                 match.c_str());
    return 1;
  }

  // Numbers are written in decimal, which every Rez reads alike; the hex form is
  // beside them for the reader.
  char version[64], flags[64], flags2[64];
  std::snprintf(version, sizeof version, "%lu }, /* 0x%08lX */",
                static_cast<unsigned long>(Effect::kVersion),
                static_cast<unsigned long>(Effect::kVersion));
  std::snprintf(flags, sizeof flags, "%lu }, /* 0x%08lX */",
                static_cast<unsigned long>(static_cast<A_u_long>(Effect::kOutFlags)),
                static_cast<unsigned long>(static_cast<A_u_long>(Effect::kOutFlags)));
  std::snprintf(flags2, sizeof flags2, "%lu }, /* 0x%08lX */",
                static_cast<unsigned long>(static_cast<A_u_long>(Effect::kOutFlags2)),
                static_cast<unsigned long>(static_cast<A_u_long>(Effect::kOutFlags2)));

  std::string text;
  text += "/* " + match + ": the host's resource description of the effect, written at build\n";
  text +=
      "   time from the effect's identity by its description generator.  Not to be edited. */\n";
  text += "#include \"AEConfig.h\"\n";
  text += "#include \"AE_EffectVers.h\"\n";
  text += "#include <AE_General.r>\n\n";
  text += "resource 'PiPL' (" + std::to_string(kResourceId) + ") {\n";
  text += "\t{\n";
  text += "\t\tKind { AEEffect },\n";
  text += "\t\tName { \"" + name + "\" },\n";
  text += "\t\tCategory { \"" + std::string(kCategory) + "\" },\n";
  text += "\t\tCodeMacIntel64 { \"" + std::string(kEntryPoint) + "\" },\n";
  text += "\t\tCodeMacARM64 { \"" + std::string(kEntryPoint) + "\" },\n";
  text += "\t\tAE_PiPL_Version { 2, 0 },\n";
  text += "\t\tAE_Effect_Spec_Version { PF_PLUG_IN_VERSION, PF_PLUG_IN_SUBVERS },\n";
  text += "\t\tAE_Effect_Version { " + std::string(version) + "\n";
  text += "\t\tAE_Effect_Info_Flags { 0 },\n";
  text += "\t\tAE_Effect_Global_OutFlags { " + std::string(flags) + "\n";
  text += "\t\tAE_Effect_Global_OutFlags_2 { " + std::string(flags2) + "\n";
  text += "\t\tAE_Effect_Match_Name { \"" + match + "\" },\n";
  text += "\t\tAE_Reserved_Info { 0 }\n";
  text += "\t}\n";
  text += "};\n";

  // Written beside the target and moved over it, so that a build stopped half way
  // never leaves a truncated description that looks current.
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], out.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
