#include "winsetup/machine.h"

#include "logging/logging.h"
#include "winacl/system.h"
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

Result<void> Machine::ApplyExtras(std::string_view, std::string_view, std::string_view, std::uint64_t) {
  return Error("the Apps & Features entry and the shortcut are not written by this build");
}

}  // namespace quorvane::winsetup
