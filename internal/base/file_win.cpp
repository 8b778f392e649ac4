// The Windows form of file.h: wide Win32 calls, UTF-8 paths. The POSIX mode
// bits become access lists: an owner-only file or a new folder gets
// protected rules of its own, a public file inherits its folder's.
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which these two need.
#include <aclapi.h>
#include <sddl.h>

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

// A security descriptor the system allocated; LocalFree releases it.
class LocalDescriptor {
 public:
  LocalDescriptor() = default;
  LocalDescriptor(LocalDescriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  LocalDescriptor& operator=(LocalDescriptor&&) = delete;
  LocalDescriptor(const LocalDescriptor&) = delete;
  ~LocalDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR Get() const { return sd_; }
  PSECURITY_DESCRIPTOR* Out() { return &sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The SID text of the account this process runs as; empty for the system
// or an administrator, whom the rules name already.
Result<std::wstring> OwnAccount() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error("open the process token: " + LastErrorText());
  }
  WinHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buf.data(), size, &size)) {
    return Error("read the process account: " + LastErrorText());
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (::IsWellKnownSid(user, WinLocalSystemSid)) return std::wstring();
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  BOOL member = FALSE;
  // Membership that cannot be checked counts as none: the account keeps its rule.
  if (::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) &&
      ::CheckTokenMembership(nullptr, admins, &member) && member) {
    return std::wstring();
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user, &text)) return Error("write the process account: " + LastErrorText());
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// The account does not change while the process runs.
Result<LocalDescriptor> OwnerOnlyDescriptor(bool folder = false) {
  static const Result<std::wstring> own = OwnAccount();
  if (!own) return own.error();
  QV_ASSIGN_OR_RETURN(std::wstring rules, WideFromUtf8(OwnerOnlyRules(folder, Utf8FromWide(*own))));
  LocalDescriptor sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, sd.Out(), nullptr)) {
    return Error("owner-only access rules: " + LastErrorText());
  }
  return sd;
}

// The descriptor a new file written as mode gets: none (the folder's rules)
// for a public file or a program.
Result<LocalDescriptor> DescriptorFor(FileMode mode) {
  if (mode != FileMode::OwnerOnly) return LocalDescriptor();
  return OwnerOnlyDescriptor();
}

// The rules for the file that replaces the one at path: the old file's list
// when it is its own (protected, or holding no inherited rule: wine marks
// none as protected), set protected; none when it inherits its folder's,
// which the new file there inherits as well. A missing file, or one whose
// list cannot be read, gives mode's.
Result<LocalDescriptor> KeptDescriptor(const std::filesystem::path& path, FileMode mode) {
  LocalDescriptor sd;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(LongPath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, sd.Out()) != ERROR_SUCCESS ||
      dacl == nullptr) {
    return DescriptorFor(mode);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool own = ::GetSecurityDescriptorControl(sd.Get(), &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  bool inherits = false;
  for (DWORD i = 0; !own && !inherits && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    inherits = ::GetAce(dacl, i, &ace) && (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE) != 0;
  }
  if (!own && inherits) return LocalDescriptor();
  if (!::SetSecurityDescriptorControl(sd.Get(), SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Error("keep the access rules of " + Shown(path) + ": " + LastErrorText());
  }
  return sd;
}

// The file gets its rules when it is made, before its first byte.
Result<void> WriteThroughTemporary(const std::filesystem::path& path, std::string_view data,
                                   const LocalDescriptor& rules) {
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = rules.Get(),
                         .bInheritHandle = FALSE};
  const std::filesystem::path target = LongPath(path);
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  // A fresh random name each try: CREATE_NEW never opens a file someone else made.
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; attempt++) {
    QV_ASSIGN_OR_RETURN(std::wstring suffix, RandomSuffix());
    tmp = dir / (L"." + target.filename().native() + L".tmp-" + suffix);
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    err = ::GetLastError();
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS) break;
  }
  WinHandle file(h);
  if (!file.Valid()) return WinSystemError("create temporary file for " + Shown(path), err);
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
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return Error("rename into " + Shown(path) + ": " + WinErrorText(e));
  }
  return Ok();
}

}  // namespace

Error WinSystemError(std::string_view what, unsigned long code) {
  Error e(std::string(what) + ": " + WinErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.Tag(ErrNotExist);
  return e;
}

std::filesystem::path LongPath(const std::filesystem::path& path) {
  // Below this the plain form works for every call, and stays the one users see.
  constexpr std::size_t kShortestLongPath = 248;
  const std::wstring& given = path.native();
  if (given.size() < kShortestLongPath && path.is_absolute()) return path;
  if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return path;
  // A share's path is absolute as it stands; the C library's path
  // arithmetic does not know its root, so only its slashes are turned.
  if (given.size() > 2 && (given[0] == L'\\' || given[0] == L'/') && (given[1] == L'\\' || given[1] == L'/')) {
    std::wstring text = given;
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (text.size() < kShortestLongPath) return path;
    return L"\\\\?\\UNC\\" + text.substr(2);
  }
  std::error_code ec;
  const std::filesystem::path full = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return path;
  // The prefix turns the system's own clean-up off: no "." or "..", no
  // forward slashes.
  const std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.size() < kShortestLongPath) return path;
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return L"\\\\?\\" + text;
  return path;
}

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  QV_ASSIGN_OR_RETURN(LocalDescriptor rules, DescriptorFor(mode));
  return WriteThroughTemporary(path, data, rules);
}

Result<void> ReplaceFileKeepingMode(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  QV_ASSIGN_OR_RETURN(LocalDescriptor rules, KeptDescriptor(path, mode));
  return WriteThroughTemporary(path, data, rules);
}

// Existing folders keep their rules here: the installation's are winacl's,
// which also grants the service's account.
Result<void> MkdirOwnerOnly(const std::filesystem::path& dir) {
  if (auto made = MakeFolders(dir); !made) {
    return Error("create folder " + Shown(dir) + ": " + made.error().Message());
  }
  return Ok();
}

Result<void> MakeFolders(const std::filesystem::path& dir) {
  QV_ASSIGN_OR_RETURN(LocalDescriptor rules, OwnerOnlyDescriptor(true));
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = rules.Get(),
                         .bInheritHandle = FALSE};
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // "C:" alone names the drive's current folder, not its root.
    if (at == at.root_name()) continue;
    // A drive's root refuses creation rather than saying it exists.
    const std::filesystem::path made = LongPath(at);
    const DWORD there = ::GetFileAttributesW(made.c_str());
    if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (::CreateDirectoryW(made.c_str(), &sa) || ::GetLastError() == ERROR_ALREADY_EXISTS) continue;
    return Error(Utf8FromWide(at.native()) + ": " + LastErrorText());
  }
  const DWORD attrs = ::GetFileAttributesW(LongPath(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(Utf8FromWide(dir.native()) + ": not a folder");
  }
  return Ok();
}

int MakeTempFile(const std::filesystem::path& dir, std::string_view prefix, std::filesystem::path& path) {
  auto rules = OwnerOnlyDescriptor();
  if (!rules) {
    errno = EACCES;
    return -1;
  }
  for (int tries = 0; tries < 16; tries++) {
    auto suffix = RandomSuffix();
    if (!suffix) {
      errno = EIO;
      return -1;
    }
    std::filesystem::path candidate = dir / (std::wstring(prefix.begin(), prefix.end()) + suffix->substr(0, 6));
    const std::filesystem::path made = LongPath(candidate);
    // The handle is not inherited: bInheritHandle stays false.
    SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = rules->Get(),
                           .bInheritHandle = FALSE};
    HANDLE h = ::CreateFileW(made.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS) continue;
      errno = err == ERROR_ACCESS_DENIED ? EACCES : err == ERROR_PATH_NOT_FOUND ? ENOENT : EIO;
      return -1;
    }
    // The descriptor owns the handle from here on.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(h);
      ::DeleteFileW(made.c_str());
      return -1;
    }
    path = std::move(candidate);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int WriteAccess(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    // Windows refuses every write to a file marked read-only, whoever asks;
    // asked first, so the answer does not depend on the account's rights
    // (wine run as root opens such a file for writing).
    const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return EACCES;
    const int fd = ::_wopen(LongPath(path).c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno;
    ::_close(fd);
    return 0;
  }
  std::filesystem::path probe;
  const int fd = MakeTempFile(path, ".quorvane-probe-", probe);
  if (fd < 0) return errno;
  ::_close(fd);
  return ::_wunlink(LongPath(probe).c_str()) == 0 ? 0 : errno;
}

Result<FileVersion> ReadFileVersion(const std::filesystem::path& path) {
  // Backup semantics open folders too, which then are no regular file.
  WinHandle file(::CreateFileW(LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info)) {
    return WinSystemError("stat " + Shown(path), ::GetLastError());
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
  WinHandle file(::CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return WinSystemError("open " + Shown(path), ::GetLastError());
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
