#include <windows.h>

#include <vector>

#include "base/file.h"
#include "base/handle_win.h"
#include "base/wintext.h"
#include "i18n/message.h"
#include "webroot/webroot.h"
#include "webroot/webroot_internal.h"

namespace quorvane::webroot {
namespace {

namespace fs = std::filesystem;

Error lastError(std::string_view op, const fs::path& path) {
  return opError(op, path, Error(base::LastErrorText()));
}

// Opens a folder without following a link, shared for reading and writing
// but not deletion: while it is held, nobody renames it or puts a link in
// its place.
base::WinHandle openFolderNoFollow(const fs::path& path) {
  return base::WinHandle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool plainFolder(const base::WinHandle& h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isLink(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<void> writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr)) {
      return Error(base::LastErrorText());
    }
    data.remove_prefix(wrote);
  }
  return Ok();
}

// Leaves a "web.config" that exists in the folder as it is, else writes ours.
Result<void> ensureIISConfig(const fs::path& folder) {
  const fs::path file = folder / "web.config";
  if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) return Ok();
  base::WinHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.Valid()) {
    // Another order wrote the same bytes just now.
    if (GetLastError() == ERROR_FILE_EXISTS) return Ok();
    return i18n::Wrap(lastError("open", file), "err.webroot.write", base::UTF8Of(file));
  }
  if (auto r = writeAll(out.Get(), kIISConfig); !r) {
    return i18n::Wrap(std::move(r).error(), "err.webroot.write", base::UTF8Of(file));
  }
  return Ok();
}

}  // namespace

Result<void> writeChallenge(std::string_view root, std::string_view token, std::string_view key_auth, bool iis) {
  QV_ASSIGN_OR_RETURN(fs::path file, challengePath(root, token));
  const fs::path root_path = base::PathFromUTF8(root).lexically_normal();
  const std::string root_text(root);
  DWORD attrs = GetFileAttributesW(root_path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return i18n::Wrap(lastError("stat", root_path), "err.webroot.root", root_text);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return i18n::E("err.cert.webroot_not_dir", root_text);

  // The web root itself is the operator's choice and may be a link; below
  // it nothing is followed, and every folder stays held until the write ends.
  const fs::path folder = file.parent_path();
  std::vector<base::WinHandle> held;
  fs::path walked = root_path;
  for (const char* name : kChallengeDirs) {
    walked /= name;
    if (!CreateDirectoryW(walked.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return i18n::Wrap(lastError("mkdir", walked), "err.webroot.create", base::UTF8Of(folder));
    }
    base::WinHandle next = openFolderNoFollow(walked);
    if (!next.Valid()) return i18n::Wrap(lastError("open", walked), "err.webroot.create", base::UTF8Of(folder));
    if (!plainFolder(next)) {
      return i18n::E("err.webroot.not_plain", base::UTF8Of(folder), base::UTF8Of(walked));
    }
    held.push_back(std::move(next));
  }
  if (iis) QV_RETURN_IF_ERROR(ensureIISConfig(folder));

  if (isLink(file)) return i18n::E("err.webroot.write_link", base::UTF8Of(file));
  base::WinHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.Valid()) return i18n::Wrap(lastError("open", file), "err.webroot.write_file");
  if (auto r = writeAll(out.Get(), key_auth); !r) return i18n::Wrap(std::move(r).error(), "err.webroot.write_file");
  return Ok();
}

Result<void> Remove(std::string_view root, std::string_view token) {
  QV_ASSIGN_OR_RETURN(fs::path file, challengePath(root, token));
  std::vector<base::WinHandle> held;
  fs::path walked = base::PathFromUTF8(root).lexically_normal();
  for (const char* name : kChallengeDirs) {
    walked /= name;
    base::WinHandle next = openFolderNoFollow(walked);
    if (!next.Valid()) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
      return i18n::Wrap(opError("open", walked, Error(base::WinErrorText(code))), "err.webroot.remove_file");
    }
    if (!plainFolder(next)) {
      return i18n::E("err.webroot.remove_not_plain", base::UTF8Of(walked));
    }
    held.push_back(std::move(next));
  }
  // DeleteFile removes a link itself, never what it points to.
  if (!DeleteFileW(file.c_str())) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return i18n::Wrap(opError("remove", file, Error(base::WinErrorText(code))), "err.webroot.remove_file");
    }
  }
  return Ok();
}

}  // namespace quorvane::webroot
