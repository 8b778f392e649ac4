#include "winsetup/machine_layers.h"

#include "winsetup/protect_internal.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

std::string knownFolder(Folders& folders, KnownFolder id, std::string_view env) {
  if (auto dir = folders.Known(id); dir && !dir->empty()) return *dir;
  return env.empty() ? std::string() : folders.Env(env);
}

}  // namespace

std::string DefaultDir(Folders& folders) {
  const std::string program_files = knownFolder(folders, KnownFolder::ProgramFiles, "ProgramFiles");
  return cleanPath(program_files + "\\Quorvane");
}

std::vector<std::string> protectedDirs(Folders& folders) {
  const std::pair<KnownFolder, std::string_view> kFolders[] = {
      {KnownFolder::Windows, "SystemRoot"},
      {KnownFolder::System, ""},
      {KnownFolder::ProgramFiles, "ProgramFiles"},
      {KnownFolder::ProgramFilesX86, "ProgramFiles(x86)"},
      {KnownFolder::ProgramData, "ProgramData"},
      {KnownFolder::UserProfiles, ""},
      {KnownFolder::Profile, "USERPROFILE"},
      {KnownFolder::Desktop, ""},
      {KnownFolder::Downloads, ""},
      {KnownFolder::Documents, ""},
  };
  std::vector<std::string> out;
  for (const auto& [id, env] : kFolders) {
    if (std::string dir = knownFolder(folders, id, env); !dir.empty()) out.push_back(std::move(dir));
  }
  return out;
}

folderLister filesLister(FileSystem& files) {
  return [&files](std::string_view dir) -> Result<std::vector<listedEntry>> {
    QV_ASSIGN_OR_RETURN(auto entries, files.List(dir));
    std::vector<listedEntry> out;
    for (auto& e : entries) out.push_back({.Name = std::move(e.Name), .Regular = e.Kind == PathKind::File});
    return out;
  };
}

}  // namespace quorvane::winsetup
