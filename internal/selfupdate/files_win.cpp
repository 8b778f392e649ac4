#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "base/random.h"
#include "ossl/ossl.h"
#include "selfupdate/files_internal.h"

namespace quorvane::selfupdate {
namespace {

// The callers read errno, as after the POSIX calls.
int failWithLastError() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
  }
  return -1;
}

}  // namespace

Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix) {
  for (int tries = 0;; tries++) {
    QV_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(8));
    std::filesystem::path path = dir / (std::string(prefix) + ossl::Hex(random, ossl::HexCase::Lower));
    int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) return TempFile{.FD = fd, .Path = std::move(path)};
    if (errno != EEXIST || tries >= 8) return sysError("create", path, errno);
  }
}

long writeSome(int fd, const char* data, std::size_t n) {
  return ::_write(fd, data, n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n));
}

int syncFD(int fd) { return ::_commit(fd); }

int closeFD(int fd) { return ::_close(fd); }

// NTFS journals its folder entries; a folder cannot be opened to be synced.
void syncFolder(const std::filesystem::path&) {}

bool entryExists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void removeQuietly(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

std::filesystem::path runningProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

int openForReading(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int renameEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return failWithLastError();
}

int linkEntry(const std::filesystem::path& existing, const std::filesystem::path& name) {
  return ::CreateHardLinkW(name.c_str(), existing.c_str(), nullptr) ? 0 : failWithLastError();
}

int unlinkEntry(const std::filesystem::path& path) { return ::DeleteFileW(path.c_str()) ? 0 : failWithLastError(); }

// Windows files carry no mode bits: who may run or read them is the
// folder's access rules.
int setMode(const std::filesystem::path&, unsigned) { return 0; }

int setModeFD(int, unsigned) { return 0; }

}  // namespace quorvane::selfupdate
