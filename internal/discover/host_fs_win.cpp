#include <windows.h>

#include <string>

#include "base/wintext.h"
#include "deploy/probe.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr long long kFileTimeToUnix = 11644473600LL;

std::optional<std::wstring> Wide(const std::string& path) {
  auto w = base::WideFromUtf8(path);
  if (!w || w->find(L'\0') != std::wstring::npos) return std::nullopt;
  // "C:" alone names the drive's current folder, not its root.
  if (w->size() == 2 && (*w)[1] == L':') w->push_back(L'\\');
  return std::move(*w);
}

base::Time FromFileTime(const FILETIME& ft) {
  const long long ticks = static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const auto since = std::chrono::duration<long long, std::ratio<1, 10000000>>(ticks) - std::chrono::seconds(kFileTimeToUnix);
  return base::Time(std::chrono::duration_cast<base::Time::duration>(since));
}

hostStat FromInfo(const BY_HANDLE_FILE_INFORMATION& info, DWORD type) {
  const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return hostStat{.dir = dir,
                  .regular = !dir && type == FILE_TYPE_DISK,
                  .link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                  .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                  .mtime = FromFileTime(info.ftLastWriteTime)};
}

// A handle for reading attributes only (folders too); without follow the
// reparse point itself is opened.
HANDLE OpenForAttributes(const std::wstring& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

HANDLE Raw(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::optional<hostStat> statHost(const std::string& path, bool follow) {
  auto w = Wide(path);
  if (!w) return std::nullopt;
  HANDLE h = OpenForAttributes(*w, follow);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return FromInfo(info, type);
}

bool hostMayExecute(const std::string&) { return true; }

Result<hostFile> hostFile::Open(const std::string& path) {
  auto w = Wide(path);
  if (!w) return Error("the name is not valid UTF-8");
  // Folders open too, so a read of one is told apart from a missing file.
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(base::LastErrorText());
  return hostFile(reinterpret_cast<std::intptr_t>(h));
}

hostFile::hostFile(hostFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

hostFile::~hostFile() {
  if (Raw(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(Raw(handle_));
}

Result<hostStat> hostFile::Stat() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(Raw(handle_), &info)) return Error(base::LastErrorText());
  return FromInfo(info, ::GetFileType(Raw(handle_)));
}

Result<std::size_t> hostFile::Read(char* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
  if (!::ReadFile(Raw(handle_), buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return Error(base::WinErrorText(err));
  }
  return static_cast<std::size_t>(got);
}

bool listHostFolder(const std::string& folder, const std::function<void(std::string_view, entryKind)>& each) {
  auto w = Wide(folder);
  if (!w) return false;
  if (!w->empty() && w->back() != L'\\' && w->back() != L'/') w->push_back(L'\\');
  w->push_back(L'*');
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(w->c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  // A folder lists "." and ".."; only an empty drive root lists nothing.
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::string name = base::Utf8FromWide(fd.cFileName);
    if (name == "." || name == "..") continue;
    // A linked folder is a link, as on Unix: not walked into.
    const bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    each(name, dir && !link ? entryKind::Folder : entryKind::NotFolder);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return true;
}

Result<std::string> readHostLink(const std::string& path) {
  auto st = statHost(path, false);
  if (!st || !st->link) return Error("not a link");
  auto w = Wide(path);
  if (!w) return Error("the name is not valid UTF-8");
  HANDLE h = OpenForAttributes(*w, true);
  if (h == INVALID_HANDLE_VALUE) return Error(base::LastErrorText());
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= buf.size()) return Error(base::WinErrorText(n == 0 ? err : ERROR_INSUFFICIENT_BUFFER));
  buf.resize(n);
  // The final path comes in the long form: "\\?\C:\..." or "\\?\UNC\host\share\...".
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf = buf.substr(4);
  }
  return base::Utf8FromWide(buf);
}

// Windows files have no Unix owners and modes; the Windows truster judges them.
Result<unixStat> sysLstat(const std::string& path) {
  return Error("lstat " + path + ": Unix owners and modes are not available on Windows");
}

// The deployment targets' probe has the Winsock connection; the network
// scanner's dialer is built for Unix sockets only.
std::optional<std::string> presentedLeaf(const base::Context& ctx, const std::string& ip, int port,
                                         std::chrono::steady_clock::time_point deadline) {
  auto der = deploy::presentedLeaf(ctx, ip, std::to_string(port), deadline);
  if (!der) return std::nullopt;
  return std::move(*der);
}

std::string hostSignalText(int signal) { return "signal " + std::to_string(signal); }

}  // namespace quorvane::discover
