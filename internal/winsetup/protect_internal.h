#pragma once

// Included by winsetup/*.cpp only: the Windows protection plan, kept apart
// from the platform so that its rules run over simulated platforms.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winacl/winacl.h"
#include "winsetup/protect.h"

namespace quorvane::winsetup {

// The folders and files one installation's hardening covers.
struct protectPlan {
  std::vector<std::string> Trees;  // folders hardened whole, cleaned; none inside another
  std::string ProgramDir;          // the folder of Exe when the program file takes part
  std::string OwnedIn;             // a program folder that is no tree: only its own files count
  std::vector<std::string> Files;  // single files
  std::vector<std::string> Shared; // data folders left alone

  // The bare name of an entry below root ("/" between parts) when it lies
  // directly in ProgramDir; nullopt otherwise or without a program folder.
  std::optional<std::string> programName(std::string_view root, std::string_view rel) const;
};

// Compares paths only; touches no file.
protectPlan planProtect(const Layout& layout, bool keep_self, std::string_view default_dir,
                        const std::vector<std::string>& shared_dirs);

// A program file's bare name: ends in ".exe" or holds ".exe." (any case).
bool programFile(std::string_view name);
// What the self-update and the installer leave beside their programs.
bool updateLeftover(std::string_view name);

// One entry of a listed folder.
struct listedEntry {
  std::string Name;
  bool Regular = false;  // a file that is neither a folder nor a link
};
// Lists a folder; a missing folder fails with winacl::ErrNotThere.
using folderLister = std::function<Result<std::vector<listedEntry>>(std::string_view dir)>;

class FileSystem;
// The regular files and the rest of a folder of the file system.
folderLister filesLister(FileSystem& files);

// The Windows Protect over a platform: plans with default_dir and
// shared_dirs, asks the platform for the service's account before every
// call and merges the reports.
ProtectReport protectOn(winacl::Platform& platform, const folderLister& list, const Layout& layout,
                        const ProtectOptions& options, std::string_view default_dir,
                        const std::vector<std::string>& shared_dirs);

}  // namespace quorvane::winsetup
