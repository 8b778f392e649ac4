#include "winsetup/machine.h"

#include <filesystem>
#include <system_error>

#include "appsentry/appsentry.h"
#include "base/file.h"
#include "logging/logging.h"
#include "winacl/system.h"
#include "winsetup/machine_internal.h"
#include "winsetup/protect_internal.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

Result<void> refuseLink(FileSystem& files, std::string_view folder) {
  auto kind = files.Look(folder);
  if (kind && *kind == PathKind::Link) return Error::Wrap(folder, Error(ErrIsLink));
  return Ok();
}

}  // namespace

Result<void> PrepareProgramDir(FileSystem& files, std::string_view folder) {
  QV_ASSIGN_OR_RETURN(PathKind kind, files.Look(folder));
  switch (kind) {
    case PathKind::Missing: return SecureDir(files, folder, kProgramDirRules);
    case PathKind::Link: return Error::Wrap(folder, Error(ErrIsLink));
    case PathKind::Folder: return Ok();
    case PathKind::File: break;
  }
  return Error(std::string(folder) + " is a file, not a folder");
}

Result<void> SecureDir(FileSystem& files, std::string_view folder, std::string_view sddl) {
  QV_RETURN_IF_ERROR(refuseLink(files, folder));
  QV_RETURN_IF_ERROR(files.CreateFolders(folder));
  return files.SetSecurity(folder, sddl, true);
}

Result<void> SetSDDL(FileSystem& files, std::string_view path, std::string_view sddl) {
  return files.SetSecurity(path, sddl, false);
}

Result<void> deleteAtReboot(FileSystem& files, std::string_view path) {
  if (auto r = files.DeleteAtRestart(path); !r) {
    return Wrap("schedule " + std::string(path) + " for deletion", std::move(r).error());
  }
  return Ok();
}

Removal removeFile(FileSystem& files, std::string_view path) {
  auto removed = files.Remove(path);
  if (removed || removed.error().Is(winacl::ErrNotThere)) return {};
  if (auto r = deleteAtReboot(files, path); !r) return {.Err = std::move(r).error()};
  return {.Left = 1};
}

Removal removeTree(FileSystem& files, std::string_view folder) {
  auto entries = files.List(folder);
  if (!entries) {
    if (entries.error().Is(winacl::ErrNotThere)) return {};
    return {.Err = std::move(entries).error()};
  }
  Removal out;
  for (const auto& e : *entries) {
    const std::string path = cleanPath(std::string(folder) + "\\" + e.Name);
    // Links count as entries of their own: what they point to is not ours.
    Removal r = e.Kind == PathKind::Folder ? removeTree(files, path) : removeFile(files, path);
    out.Left += r.Left;
    if (r.Err) {
      out.Err = std::move(r.Err);
      return out;
    }
  }
  if (!files.RemoveFolder(folder)) {
    if (auto r = deleteAtReboot(files, folder); !r) {
      out.Err = std::move(r).error();
      return out;
    }
    out.Left++;
  }
  return out;
}

Result<void> Machine::PrepareDir(std::string_view dir) {
  QV_RETURN_IF_ERROR(PrepareProgramDir(*layers_.Files, dir));
  Protect(Layout{.Exe = cleanPath(std::string(dir) + "\\quorvane-server.exe")});
  return Ok();
}

Result<void> Machine::SecureFile(std::string_view path) { return SetSDDL(*layers_.Files, path, kProgramFileRules); }

Result<void> Machine::DeleteAtReboot(std::string_view path) { return deleteAtReboot(*layers_.Files, path); }

void Machine::Protect(const Layout& layout) {
  ProtectReport report = protectOn(*layers_.ACL, filesLister(*layers_.Files), layout, {.Fix = true}, DefaultDir(*layers_.Known),
                                   protectedDirs(*layers_.Known));
  report.Log(*Log);
}

std::string WebURLOf(std::string_view config, const config::Environment& env) {
  const ServerFacts facts = ServerOf(config, env);
  return WebURL(facts.Listen, facts.HTTPS);
}

std::string shortcutPath(Folders& folders) {
  auto programs = folders.Known(KnownFolder::CommonPrograms);
  // Where Windows keeps all users' Start menu programs under ProgramData.
  const std::string dir =
      programs ? *programs : base::UTF8Of(base::PathFromUTF8(folders.Env("ProgramData")) / "Microsoft" / "Windows" / "Start Menu" / "Programs");
  return base::UTF8Of(base::PathFromUTF8(dir) / "Quorvane.url");
}

Result<void> writeShortcut(std::string_view path, std::string_view url, std::string_view icon) {
  const std::string content = "[InternetShortcut]\r\nURL=" + std::string(url) + "\r\nIconFile=" + std::string(icon) +
                              "\r\nIconIndex=0\r\n";
  return base::WriteFileAtomic(base::PathFromUTF8(path), content, base::FileMode::Public);
}

Result<void> Machine::ApplyExtras(std::string_view dir, std::string_view config, std::string_view version,
                                  std::uint64_t size) {
  const std::string installed = base::UTF8Of(base::PathFromUTF8(dir) / "quorvane-setup.exe");
  const std::string uninstaller = isFile(installed) ? installed : SetupExe;
  std::error_code ec;
  if (auto bytes = std::filesystem::file_size(base::PathFromUTF8(uninstaller), ec); !ec) size += bytes;
  std::vector<Error> errs;
  if (auto entry = appsentry::Write(*layers_.Registry, version, dir, uninstaller, uninstaller, size); !entry) {
    errs.push_back(entry.error());
  }
  if (auto link = writeShortcut(shortcutPath(*layers_.Known), WebURLOf(config, Env), uninstaller); !link) {
    errs.push_back(link.error());
  }
  if (errs.empty()) return Ok();
  return joinErrors(errs);
}

}  // namespace quorvane::winsetup
