// The Windows form of the deployment's file handling. Who may read a file
// is its access list: a new owner-only file gets winacl's private rules, a
// replaced file the rules of the one it replaces, anything else what its
// folder passes on.
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/handle_win.h"
#include "base/wintext.h"
#include "deploy/deploy_internal.h"
#include "deploy/files_internal.h"
#include "deploy/gitea_deployer_internal.h"
#include "winacl/system.h"
#include "winacl/winacl.h"

namespace quorvane::deploy {
namespace {

std::string Shown(const std::filesystem::path& path) { return base::Utf8FromWide(path.native()); }

Error SysError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return fileOpError(op, Shown(path), Error(base::WinErrorText(code)));
}

quorvane::Result<void> WriteAll(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return SysError("write", path, ::GetLastError());
    data.remove_prefix(n);
  }
  return Ok();
}

// The rules a written file gets before its first byte.
quorvane::Result<void> GiveRules(const std::filesystem::path& file, const std::filesystem::path* replaced,
                                 mode_t mode) {
  switch (rulesFor(replaced != nullptr, mode)) {
    case fileRules::KeptFromReplaced:
      return winacl::KeepAccess(Shown(*replaced), Shown(file));
    case fileRules::OwnerOnly:
      return winacl::Private(Shown(file));
    case fileRules::Inherited:
      break;
  }
  return Ok();
}

}  // namespace

// Files here have no owner to compare; a reparse point is nobody's to remove.
bool ownStagedEntry(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

quorvane::Result<bool> makeFolder(const std::filesystem::path& dir, mode_t mode) {
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return false;
    return SysError("mkdir", dir, code);
  }
  if (rulesFor(false, mode) == fileRules::OwnerOnly) {
    if (auto rules = winacl::Private(Shown(dir)); !rules) {
      ::RemoveDirectoryW(dir.c_str());
      return fileOpError("mkdir", Shown(dir), rules.error());
    }
  }
  return true;
}

quorvane::Result<void> writeInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // An existing file keeps its access list: CREATE_ALWAYS only truncates it.
  const bool existed = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  base::WinHandle h(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return SysError("open", path, ::GetLastError());
  if (!existed) {
    if (auto rules = GiveRules(path, nullptr, mode); !rules) return fileOpError("open", Shown(path), rules.error());
  }
  QV_RETURN_IF_ERROR(WriteAll(h.Get(), data, path));
  if (!h.Close()) return SysError("close", path, ::GetLastError());
  return Ok();
}

quorvane::Result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error(base::WinErrorText(::GetLastError()));
  }
  return Ok();
}

quorvane::Result<std::optional<fileHead>> readFileHead(const std::filesystem::path& path, std::size_t limit) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<fileHead>{};
    return Error(base::WinErrorText(code));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error(base::ErrnoText(EISDIR));
  base::WinHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<fileHead>{};
    return Error(base::WinErrorText(code));
  }
  // A pipe or device under a file's name is refused before any read waits on it.
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK) return Error("not a regular file");
  fileHead head;
  head.data.resize(limit + 1);
  std::size_t got = 0;
  while (got < head.data.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(head.data.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(h.Get(), head.data.data() + got, want, &n, nullptr)) return Error(base::LastErrorText());
    if (n == 0) break;
    got += n;
  }
  head.more = got > limit;
  head.data.resize(std::min(got, limit));
  return std::optional<fileHead>(std::move(head));
}

// Windows files have no owner to copy here: a replaced file keeps the
// access list of the one it replaces, which fileSet already does.
void chownLike(const std::filesystem::path&, const std::filesystem::path&) {}

std::string signalText(int signal) { return std::to_string(signal); }

// MOVEFILE_WRITE_THROUGH has made each rename durable already.
void syncFolder(const std::filesystem::path&) {}

namespace {

// The owner of a path, not following a link there; empty when unknown.
std::string OwnerOf(winacl::System& sys, const std::filesystem::path& path) {
  auto opened = sys.OpenPath(Shown(path), winacl::kReadControl);
  if (!opened) return "";
  auto owner = sys.Owner(opened->H);
  sys.Close(opened->H);
  return owner ? *owner : "";
}

// What sits at a key's path, without following a link there.
keyPathFacts KeyFacts(const std::filesystem::path& path, const std::filesystem::path& dir) {
  keyPathFacts at;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return at;
  at.entry = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? keyPathFacts::Entry::Link
             : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? keyPathFacts::Entry::Other
                                                                : keyPathFacts::Entry::File;
  auto sys = winacl::NewWin32System();
  at.self = sys->TokenUser().value_or("");
  at.owner = OwnerOf(*sys, path);
  at.folder_owner = OwnerOf(*sys, dir);
  // An owner that cannot be read is nobody's to trust.
  if (at.owner.empty()) at.owner = "?";
  return at;
}

constexpr std::string_view kAdmins[] = {winacl::kSystemSID, winacl::kAdminsSID, winacl::kTrustedInstallerSID};

}  // namespace

quorvane::Result<void> fileSet::StageAs(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                        const wrapFn& wrap, bool key) {
  const std::filesystem::path target = key ? path : fileBehind(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  bool replacing = std::filesystem::is_regular_file(target, ec);
  if (key) {
    // A key's file is owner-only whatever it replaces.
    if (auto place = keyPlacementFor(path, KeyFacts(target, dir), kAdmins); !place) {
      return wrap(std::move(place).error());
    }
    replacing = false;
    mode = 0600;
  }
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, randomFileName());
    temp = stagedTempPath(dir, name);
    // CREATE_NEW never opens a file someone else put there.
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return wrap(SysError("open", temp, code));
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return wrap(SysError("open", temp, ERROR_FILE_EXISTS));
  base::WinHandle h(raw);
  auto fail = [&](Error err) -> quorvane::Result<void> {
    h.Close();
    ::DeleteFileW(temp.c_str());
    return wrap(std::move(err));
  };
  if (auto rules = GiveRules(temp, replacing ? &target : nullptr, mode); !rules) {
    return fail(fileOpError("rules", Shown(temp), rules.error()));
  }
  if (auto w = WriteAll(h.Get(), data, temp); !w) return fail(w.error());
  // Content and rules on the disk before the rename can show them.
  if (!::FlushFileBuffers(h.Get())) return fail(SysError("sync", temp, ::GetLastError()));
  if (!h.Close()) return fail(SysError("close", temp, ::GetLastError()));
  staged_.push_back(
      staged{.target = target, .temp = std::move(temp), .data = data, .mode = mode, .wrap = wrap, .key = key});
  return Ok();
}

// The rules were given and the content synced when the file was staged.
quorvane::Result<void> fileSet::Finish(staged&) { return Ok(); }

void fileSet::Discard(staged& s) {
  if (!s.temp.empty()) ::DeleteFileW(s.temp.c_str());
  s.temp.clear();
}

quorvane::Result<void> fileSet::Place(const staged& s) {
  if (!::MoveFileExW(s.temp.c_str(), s.target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return SysError("rename", s.target, ::GetLastError());
  }
  return Ok();
}

// A folder cannot be swapped with another in one step here: the files go
// one by one, certificates first.
quorvane::Result<bool> fileSet::SwapFolder(std::vector<staged>&) { return false; }

}  // namespace quorvane::deploy
