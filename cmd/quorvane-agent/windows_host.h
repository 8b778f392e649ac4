#pragma once

// The agent's installation rules on Windows hosts: rights, folder, access
// rules, the program swap of an update and the removal of a running
// program. They stand on the Windows layers (winacl, svc) and on winFiles,
// so they run over simulations on any system.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install.h"
#include "windows_files.h"

namespace quorvane::winacl {
class System;
}
namespace quorvane::svc {
class WinSystem;
}

namespace quorvane::agentcmd {

inline constexpr std::string_view kSetupNeedsAdmin =
    "the setup installs a service and needs administrator rights: run it from an elevated prompt";
inline constexpr std::string_view kUninstallNeedsAdmin =
    "the uninstall removes a service and needs administrator rights: run it from an elevated prompt";
inline constexpr std::string_view kWindowsInstallFolder = "Quorvane Agent";
// The program's file name in Windows builds (programFileName there).
inline constexpr std::string_view kWindowsProgramFile = "quorvane-agent.exe";
inline constexpr std::string_view kDefaultProgramFiles = "C:\\Program Files";
// The command the detached helper of a removal runs.
inline constexpr std::string_view kFinishRemovalCommand = "finish-removal";
// How long the helper waits for the agent's process to end before it
// deletes what it can and leaves the rest to the next reboot.
inline constexpr auto kFinishRemovalWait = std::chrono::seconds(60);

// Read and execute, as the system numbers them: what Users get on the
// program and on the installation folder itself.
inline constexpr std::uint32_t kReadExecute = 0x001200A9;

// A Windows path with forward slashes turned into backslashes, repeated
// backslashes folded (but the two of a network path) and trailing ones
// dropped, except after a drive ("C:\").
std::string winClean(std::string_view path);
std::string winJoin(std::string_view dir, std::string_view name);
// The folder of a path; empty for a path without one.
std::string winParent(std::string_view path);
// Both name the same path, ignoring letter case and slash forms.
bool sameWinPath(std::string_view a, std::string_view b);

// The installation folder: the Program Files folder's "Quorvane Agent";
// an empty program_files stands for "C:\Program Files".
std::string windowsInstallDir(std::string_view program_files);

// Ok when the process holds an elevated administrator token; refusal is
// the text returned otherwise. A failed query returns its error wrapped.
Result<void> requireElevatedAdmin(winacl::System& sys, std::string_view refusal);

// Creates the installation folder with its parents and protects it: the
// folder and everything created in it later (agent.yaml, agent-data) for
// SYSTEM and the Administrators only; Users may open the folder itself and
// read and run the program. Entries already there get their rules now.
Result<void> prepareInstallDirWindows(winacl::System& sys, std::string_view dir, std::string_view config_path,
                                      std::string_view data_dir, std::string_view program);
// The program's rules: full access for SYSTEM and the Administrators, read
// and execute for Users, nothing inherited.
Result<void> protectProgramWindows(winacl::System& sys, std::string_view program);

// Puts the verified program path+".new" in place of the running program:
// the running one moves to path+".old" (an old one there is deleted first)
// and is put back when the new one cannot follow.
Result<void> swapProgramWindows(winFiles& files, std::string_view program);

// Deletes what it can of the plan's program files and folder. What the
// running process holds is left to a helper: a copy of the running program
// in the temporary folder, started detached once the pending step runs,
// which waits for this process to end. Those files are listed as removed;
// they go at the latest at the next reboot.
Result<pendingStep> removeProgramWindows(winFiles& files, svc::WinSystem& win, const removalPlan& plan,
                                         removalLists& lists);

// What the helper does: waits up to limit for process pid, then deletes
// each file that is the program of dir or one of its update companions
// (nothing else), and the folder when empty; what it still cannot delete
// is marked for deletion at the next reboot.
struct finishedRemoval {
  std::vector<std::string> removed;
  std::vector<std::string> atReboot;
  std::vector<std::string> refused;
};
finishedRemoval finishRemovalWindows(winFiles& files, std::uint32_t pid, std::string_view dir,
                                     std::span<const std::string> paths, std::chrono::milliseconds limit);

// The helper's command: "-pid", "-dir" and the files; it also marks its
// own program file for deletion at the next reboot.
Result<void> runFinishRemoval(const process& proc, std::span<const std::string> words, winFiles& files,
                              svc::WinSystem& win, std::chrono::milliseconds limit = kFinishRemovalWait);

}  // namespace quorvane::agentcmd
