#include "windows_host.h"

#include <cstdio>

#include "base/file.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "svc/win_system.h"
#include "winacl/system.h"

namespace quorvane::agentcmd {
namespace {

bool isDriveRoot(std::string_view p) { return p.size() == 3 && p[1] == ':' && p[2] == '\\'; }

winacl::ACE fullAccess(std::string_view sid, bool inherit) {
  return {.Type = winacl::kAllowRule, .Mask = winacl::kFileAllAccess, .SID = std::string(sid), .Inherit = inherit};
}

// SYSTEM and the Administrators with full access, passed on to what the
// folder will hold when inherit is set.
std::vector<winacl::ACE> adminRules(bool inherit) {
  return {fullAccess(winacl::kSystemSID, inherit), fullAccess(winacl::kAdminsSID, inherit)};
}

winacl::ACE usersReadExecute() {
  return {.Type = winacl::kAllowRule, .Mask = kReadExecute, .SID = std::string(winacl::kUsersSID), .Inherit = false};
}

Result<void> setRules(winacl::System& sys, std::string_view path, std::vector<winacl::ACE> rules) {
  winacl::ACL acl{.Null = false, .Entries = std::move(rules)};
  if (auto r = sys.SetNamedRules(path, acl, winacl::Protection::Protected); !r) {
    return Error::Wrap("protect " + std::string(path), std::move(r).error());
  }
  return Ok();
}

// Whether the entry is there; an error other than "not there" is returned.
Result<bool> entryThere(winacl::System& sys, std::string_view path) {
  auto kind = sys.Lstat(path);
  if (kind) return true;
  if (kind.error().Is(winacl::ErrNotThere)) return false;
  return std::move(kind).error();
}

Error createError(std::string_view dir, const Error& cause) {
  return Error::Wrap("create " + std::string(dir) + " (run as administrator?)", cause);
}

std::string baseName(std::string_view path) {
  std::size_t at = path.rfind('\\');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The program file of the folder or one of its update companions, in any
// letter case.
bool removablePath(std::string_view dir, std::string_view path) {
  const std::string clean = winClean(path);
  if (!sameWinPath(winParent(clean), dir)) return false;
  const std::string name = base::ToLowerASCII(baseName(clean));
  const std::string program = base::ToLowerASCII(kWindowsProgramFile);
  return name == program || name == program + ".old" || name == program + ".new";
}

}  // namespace

std::string winClean(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); i++) {
    char c = path[i] == '/' ? '\\' : path[i];
    // The two leading backslashes of a network path stay.
    if (c == '\\' && !out.empty() && out.back() == '\\' && out.size() > 1) continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '\\' && !isDriveRoot(out) && out != "\\\\") out.pop_back();
  return out;
}

std::string winJoin(std::string_view dir, std::string_view name) {
  std::string d = winClean(dir);
  if (d.empty()) return winClean(name);
  if (d.back() != '\\') d.push_back('\\');
  std::string_view n = name;
  while (!n.empty() && (n.front() == '\\' || n.front() == '/')) n.remove_prefix(1);
  return winClean(d + std::string(n));
}

std::string winParent(std::string_view path) {
  const std::string p = winClean(path);
  if (isDriveRoot(p)) return "";
  std::size_t at = p.rfind('\\');
  if (at == std::string::npos) return "";
  // "C:\x" has the folder "C:\".
  if (at == 2 && p[1] == ':') return p.substr(0, 3);
  return p.substr(0, at);
}

bool sameWinPath(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(winClean(a)) == base::ToLowerASCII(winClean(b));
}

std::string windowsInstallDir(std::string_view program_files) {
  std::string_view root = base::TrimSpace(program_files);
  return winJoin(root.empty() ? kDefaultProgramFiles : root, kWindowsInstallFolder);
}

Result<void> requireElevatedAdmin(winacl::System& sys, std::string_view refusal) {
  auto elevated = sys.TokenElevated();
  if (!elevated) return Wrap("check for administrator rights", std::move(elevated).error());
  if (!*elevated) return Error(std::string(refusal));
  auto member = sys.AdminMember();
  if (!member) return Wrap("check for administrator rights", std::move(member).error());
  if (!*member) return Error(std::string(refusal));
  return Ok();
}

Result<void> prepareInstallDirWindows(winacl::System& sys, std::string_view dir_in, std::string_view config_path,
                                      std::string_view data_dir, std::string_view program) {
  const std::string dir = winClean(dir_in);
  std::vector<std::string> missing;
  for (std::string p = dir; !p.empty(); p = winParent(p)) {
    auto there = entryThere(sys, p);
    if (!there) return createError(dir, there.error());
    if (*there) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto r = sys.CreateFolder(*it, nullptr); !r && !r.error().Is(winacl::ErrAlreadyExists)) {
      return createError(dir, r.error());
    }
  }
  auto kind = sys.Lstat(dir);
  if (!kind) return createError(dir, kind.error());
  if (*kind != winacl::PathKind::Folder) return createError(dir, Error("not a folder"));

  std::vector<winacl::ACE> folder = adminRules(true);
  folder.push_back(usersReadExecute());
  QV_RETURN_IF_ERROR(setRules(sys, dir, std::move(folder)));
  for (std::string_view own : {config_path, data_dir}) {
    if (own.empty()) continue;
    QV_ASSIGN_OR_RETURN(bool there, entryThere(sys, own));
    if (there) QV_RETURN_IF_ERROR(setRules(sys, own, adminRules(sys.Lstat(own).value_or(winacl::PathKind::File) ==
                                                                  winacl::PathKind::Folder)));
  }
  if (!program.empty()) {
    QV_ASSIGN_OR_RETURN(bool there, entryThere(sys, program));
    if (there) QV_RETURN_IF_ERROR(protectProgramWindows(sys, program));
  }
  return Ok();
}

Result<void> protectProgramWindows(winacl::System& sys, std::string_view program) {
  std::vector<winacl::ACE> rules = adminRules(false);
  rules.push_back(usersReadExecute());
  return setRules(sys, program, std::move(rules));
}

Result<void> swapProgramWindows(winFiles& files, std::string_view program_in) {
  const std::string program = winClean(program_in);
  const std::string next = program + ".new";
  const std::string old = program + ".old";
  if (files.Exists(old)) {
    if (auto r = files.Remove(old); !r) {
      return Error::Wrap("remove the program of an earlier update " + old, std::move(r).error());
    }
  }
  if (auto r = files.Move(program, old); !r) {
    return Error::Wrap("move the running program " + program + " to " + old, std::move(r).error());
  }
  if (auto r = files.Move(next, program); !r) {
    std::string text = "rename " + next + " to " + program + ": " + r.error().Message();
    if (auto back = files.Move(old, program); !back) {
      text += "; the running program stays at " + old + " (" + back.error().Message() + ")";
    }
    return Error::WithCause(std::move(text), r.error());
  }
  return Ok();
}

Result<pendingStep> removeProgramWindows(winFiles& files, svc::WinSystem& win, const removalPlan& plan,
                                         removalLists& lists) {
  const std::string dir = winClean(base::UTF8Of(plan.programDir));
  std::vector<std::string> held;
  for (const auto& p : plan.programs) {
    const std::string path = winClean(base::UTF8Of(p));
    if (!files.Exists(path)) continue;
    if (auto r = files.Remove(path); r) {
      lists.removed.push_back(path);
    } else {
      held.push_back(path);
    }
  }
  const bool deletable_dir = !dir.empty() && !isDriveRoot(dir);
  if (held.empty()) {
    if (deletable_dir && files.RemoveFolder(dir)) lists.removed.push_back(dir);
    return pendingStep();
  }
  auto fail_held = [&lists, &held](const Error& why) -> Result<pendingStep> {
    for (const auto& path : held) lists.notRemoved.push_back(path + ": " + why.Message());
    return pendingStep();
  };
  auto self = win.Executable();
  if (!self) return fail_held(Wrap("find the running program", std::move(self).error()));
  const std::string pid = std::to_string(files.ProcessID());
  // A copy of its own: the running program file is one of those to delete.
  const std::string helper = winJoin(files.TempFolder(), "quorvane-agent-remove-" + pid + ".exe");
  if (auto r = files.Copy(*self, helper); !r) {
    return fail_held(Wrap("copy the program to " + helper + " for the removal", std::move(r).error()));
  }
  std::vector<std::string> args{std::string(kFinishRemovalCommand), "-pid", pid, "-dir", dir};
  args.insert(args.end(), held.begin(), held.end());
  auto command_line = svc::WindowsCommandLine(helper, args);
  if (!command_line) {
    (void)files.Remove(helper);
    return fail_held(command_line.error());
  }
  for (const auto& path : held) lists.removed.push_back(path);
  return pendingStep([&win, line = std::move(*command_line)] { (void)win.StartDetached(line); });
}

finishedRemoval finishRemovalWindows(winFiles& files, std::uint32_t pid, std::string_view dir_in,
                                     std::span<const std::string> paths, std::chrono::milliseconds limit) {
  finishedRemoval out;
  const std::string dir = winClean(dir_in);
  // The step goes on after the limit: what is still held is left to the
  // next reboot.
  (void)files.WaitProcessEnd(pid, limit);
  bool left = false;
  for (const auto& given : paths) {
    const std::string path = winClean(given);
    if (dir.empty() || isDriveRoot(dir) || !removablePath(dir, path)) {
      out.refused.push_back(given);
      continue;
    }
    if (files.Remove(path)) {
      out.removed.push_back(path);
    } else if (files.RemoveAtReboot(path)) {
      out.atReboot.push_back(path);
      left = true;
    } else {
      out.refused.push_back(given);
    }
  }
  if (dir.empty() || isDriveRoot(dir) || !files.Exists(dir)) return out;
  if (files.RemoveFolder(dir)) {
    out.removed.push_back(dir);
  } else if (left && files.RemoveAtReboot(dir)) {
    // Deleted at the reboot after the files marked before it, and only
    // when it is empty then.
    out.atReboot.push_back(dir);
  }
  return out;
}

Result<void> runFinishRemoval(const process& proc, std::span<const std::string> words, winFiles& files,
                              svc::WinSystem& win, std::chrono::milliseconds limit) {
  cli::FlagSet flags(std::string(kFinishRemovalCommand), proc.Err);
  std::string pid_text, dir;
  flags.StringVar(&pid_text, "pid", "", "process to wait for");
  flags.StringVar(&dir, "dir", "", "folder of the program files");
  QV_RETURN_IF_ERROR(flags.Parse(words));
  auto pid = base::ParseInt(pid_text);
  if (!pid || *pid <= 0 || *pid > 0xFFFFFFFFll) return Error("invalid -pid " + base::Quote(pid_text));
  if (dir.empty()) return Error("-dir is missing");
  finishedRemoval done = finishRemovalWindows(files, static_cast<std::uint32_t>(*pid), dir, flags.Args(), limit);
  for (const auto& p : done.removed) printLine(proc, "removed: " + p);
  for (const auto& p : done.atReboot) printLine(proc, "removed at the next reboot: " + p);
  for (const auto& p : done.refused) printLine(proc, "not removed: " + p);
  if (auto self = win.Executable()) (void)files.RemoveAtReboot(*self);
  if (!done.refused.empty()) return Error(std::to_string(done.refused.size()) + " items could not be removed");
  return Ok();
}

}  // namespace quorvane::agentcmd
