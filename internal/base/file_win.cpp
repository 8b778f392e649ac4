// The Windows form of file.h: wide Win32 calls, UTF-8 paths. Who may read a
// file is its folder's access list (winacl's work), so the POSIX mode bits
// have nothing to set here.
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "base/handle_win.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/wintext.h"

namespace quorvane::base {

namespace {

std::string Shown(const std::filesystem::path& p) { return Quote(Utf8FromWide(p.native())); }

Result<std::wstring> RandomSuffix() {
  QV_ASSIGN_OR_RETURN(std::string raw, RandomBytes(8));
  static constexpr char kHex[] = "0123456789abcdef";
  std::wstring out;
  for (unsigned char c : raw) {
    out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
    out.push_back(static_cast<wchar_t>(kHex[c & 15]));
  }
  return out;
}

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, FileMode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  // A fresh random name each try: CREATE_NEW never opens a file someone else made.
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; attempt++) {
    QV_ASSIGN_OR_RETURN(std::wstring suffix, RandomSuffix());
    tmp = dir / (L"." + path.filename().native() + L".tmp-" + suffix);
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    err = ::GetLastError();
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS) break;
  }
  WinHandle file(h);
  if (!file.Valid()) return Error("create temporary file for " + Shown(path) + ": " + WinErrorText(err));
  auto fail = [&](std::string_view step) {
    DWORD e = ::GetLastError();
    file.Close();
    ::DeleteFileW(tmp.c_str());
    return Error(std::string(step) + " " + Shown(path) + ": " + WinErrorText(e));
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file.Get(), p, chunk, &wrote, nullptr)) return fail("write");
    p += wrote;
    left -= wrote;
  }
  if (!::FlushFileBuffers(file.Get())) return fail("sync");
  if (!file.Close()) return fail("close");
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return Error("rename into " + Shown(path) + ": " + WinErrorText(e));
  }
  return Ok();
}

Result<void> ReplaceFileKeepingMode(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  return WriteFileAtomic(path, data, mode);
}

Result<void> MkdirOwnerOnly(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("create folder " + Shown(dir) + ": " + ec.message());
  return Ok();
}

Result<void> MakeFolders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // "C:" alone names the drive's current folder, not its root.
    if (at == at.root_name()) continue;
    if (::CreateDirectoryW(at.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) continue;
    return Error(Utf8FromWide(at.native()) + ": " + LastErrorText());
  }
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(Utf8FromWide(dir.native()) + ": not a folder");
  }
  return Ok();
}

int MakeTempFile(const std::filesystem::path& dir, std::string_view prefix, std::filesystem::path& path) {
  for (int tries = 0; tries < 16; tries++) {
    auto suffix = RandomSuffix();
    if (!suffix) {
      errno = EIO;
      return -1;
    }
    std::filesystem::path candidate = dir / (std::wstring(prefix.begin(), prefix.end()) + suffix->substr(0, 6));
    const int fd = ::_wopen(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      path = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int WriteAccess(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    // Windows refuses every write to a file marked read-only, whoever asks;
    // asked first, so the answer does not depend on the account's rights
    // (wine run as root opens such a file for writing).
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return EACCES;
    const int fd = ::_wopen(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno;
    ::_close(fd);
    return 0;
  }
  std::filesystem::path probe;
  const int fd = MakeTempFile(path, ".quorvane-probe-", probe);
  if (fd < 0) return errno;
  ::_close(fd);
  return ::_wunlink(probe.c_str()) == 0 ? 0 : errno;
}

Result<FileVersion> ReadFileVersion(const std::filesystem::path& path) {
  // Backup semantics open folders too, which then are no regular file.
  WinHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info)) {
    return Error("stat " + Shown(path) + ": " + LastErrorText());
  }
  auto wide = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
  // FILETIME counts 100 ns steps.
  const std::uint64_t written = wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return FileVersion{.Size = wide(info.nFileSizeHigh, info.nFileSizeLow),
                     .ModifiedNS = static_cast<std::int64_t>(written * 100),
                     .ID = wide(info.nFileIndexHigh, info.nFileIndexLow),
                     .Device = info.dwVolumeSerialNumber,
                     .Regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes) {
  WinHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return Error("open " + Shown(path) + ": " + LastErrorText());
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.Get(), buf, sizeof buf, &n, nullptr)) {
      return Error("read " + Shown(path) + ": " + LastErrorText());
    }
    if (n == 0) break;
    if (out.size() + n > max_bytes) {
      return Error("read " + Shown(path) + ": file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, n);
  }
  return out;
}

Result<TempDir> TempDir::Make(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return Error("create temporary folder: no temporary folder: " + LastErrorText());
  QV_ASSIGN_OR_RETURN(std::wstring wide_prefix, WideFromUtf8(prefix));
  DWORD err = 0;
  for (int attempt = 0; attempt < 8; attempt++) {
    QV_ASSIGN_OR_RETURN(std::wstring suffix, RandomSuffix());
    std::filesystem::path dir = std::filesystem::path(std::wstring(base, n)) / (wide_prefix + L"-" + suffix);
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return TempDir(dir);
    err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) break;
  }
  return Error("create temporary folder: " + WinErrorText(err));
}

}  // namespace quorvane::base
