// The Windows security and file operations of the access rules over Win32
// (wide calls, UTF-8 at the edges). Errors carry the system's own text.
#include <windows.h>
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/wintext.h"
#include "winacl/system.h"

namespace quorvane::winacl {
namespace {

Error systemError(DWORD code) {
  Error err(base::WinSystemMessage(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) err.Tag(ErrNotThere);
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) err.Tag(ErrAlreadyExists);
  return err;
}

Error lastError() { return systemError(::GetLastError()); }

Result<std::wstring> wide(std::string_view text) {
  auto w = base::WideFromUtf8(text);
  if (!w) return Error("text is not valid UTF-8");
  if (w->find(L'\0') != std::wstring::npos) return Error("text holds a NUL");
  return *w;
}

// A path for the file calls, in the long form beyond MAX_PATH.
Result<std::wstring> WidePath(std::string_view path) {
  // The wide form refuses text that is not UTF-8, which the path would replace.
  QV_RETURN_IF_ERROR(wide(path));
  return base::LongPath(base::PathFromUTF8(path)).native();
}

HANDLE raw(Handle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
Handle wrap(HANDLE h) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h)); }

// Frees what the system allocated with LocalAlloc.
struct localFree {
  void operator()(void* p) const { ::LocalFree(p); }
};
using localPtr = std::unique_ptr<void, localFree>;

Result<std::string> sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return lastError();
  localPtr owned(text);
  return base::Utf8FromWide(text);
}

Result<localPtr> sidOf(std::string_view text) {
  QV_ASSIGN_OR_RETURN(std::wstring w, wide(text));
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(w.c_str(), &sid)) return lastError();
  return localPtr(sid);
}

// The access list of a descriptor as this package reads it.
Result<Descriptor> descriptorOf(PSECURITY_DESCRIPTOR sd) {
  Descriptor out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.Protected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return lastError();
  if (!present) return out;
  ACL list;
  if (dacl == nullptr) {
    list.Null = true;
    out.DACL = list;
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* raw_ace = nullptr;
    ACE entry;
    if (!::GetAce(dacl, i, &raw_ace)) {
      entry.Unreadable = true;
      list.Entries.push_back(entry);
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw_ace);
    entry.Type = header->AceType;
    entry.Inherit = (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
                    (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    entry.Inherited = (header->AceFlags & INHERITED_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both kinds share this layout: header, mask, then the SID.
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw_ace);
      entry.Mask = ace->Mask;
      auto sid = sidText(const_cast<DWORD*>(&ace->SidStart));
      if (sid) {
        entry.SID = *sid;
      } else {
        entry.Unreadable = true;
      }
    } else {
      entry.Unreadable = true;
    }
    list.Entries.push_back(entry);
  }
  out.DACL = list;
  return out;
}

// An access list in the system's form; the buffer owns it.
Result<std::vector<std::uint64_t>> buildACL(const ACL& acl, std::vector<localPtr>& sids) {
  DWORD size = sizeof(::ACL);
  for (const auto& e : acl.Entries) {
    QV_ASSIGN_OR_RETURN(localPtr sid, sidOf(e.SID));
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid.get());
    sids.push_back(std::move(sid));
  }
  std::vector<std::uint64_t> buf((size + 7) / 8);
  auto* list = reinterpret_cast<::ACL*>(buf.data());
  if (!::InitializeAcl(list, size, ACL_REVISION)) return lastError();
  for (std::size_t i = 0; i < acl.Entries.size(); i++) {
    const auto& e = acl.Entries[i];
    const DWORD flags = e.Inherit ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    const BOOL ok = e.Type == kDenyRule ? ::AddAccessDeniedAceEx(list, ACL_REVISION, flags, e.Mask, sids[i].get())
                                        : ::AddAccessAllowedAceEx(list, ACL_REVISION, flags, e.Mask, sids[i].get());
    if (!ok) return lastError();
  }
  return buf;
}

SECURITY_INFORMATION daclInfo(Protection protection) {
  return DACL_SECURITY_INFORMATION |
         (protection == Protection::Protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

Result<std::wstring> pathOfHandle(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; attempt++) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return lastError();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
  return Error("the folder's path keeps growing");
}

Result<Opened> openWide(const std::wstring& path, std::uint32_t rights) {
  HANDLE h = ::CreateFileW(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  return Opened{.H = wrap(h), .Granted = rights};
}

Result<HANDLE> processToken(DWORD access) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), access, &token)) return lastError();
  return token;
}

class win32System final : public System {
 public:
  Result<std::string> CanonicalSID(std::string_view text) override {
    QV_ASSIGN_OR_RETURN(localPtr sid, sidOf(text));
    return sidText(sid.get());
  }

  Result<std::string> TokenUser() override {
    QV_ASSIGN_OR_RETURN(HANDLE token, processToken(TOKEN_QUERY));
    std::vector<std::uint64_t> buf(64);
    DWORD size = 0;
    BOOL ok = ::GetTokenInformation(token, ::TokenUser, buf.data(), static_cast<DWORD>(buf.size() * 8), &size);
    if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && size < (1u << 16)) {
      buf.resize((size + 7) / 8);
      ok = ::GetTokenInformation(token, ::TokenUser, buf.data(), static_cast<DWORD>(buf.size() * 8), &size);
    }
    DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return systemError(err);
    return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }

  Result<bool> TokenElevated() override {
    QV_ASSIGN_OR_RETURN(HANDLE token, processToken(TOKEN_QUERY));
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return systemError(err);
    return elevation.TokenIsElevated != 0;
  }

  Result<bool> AdminMember() override {
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return lastError();
    BOOL member = FALSE;
    if (!::CheckTokenMembership(nullptr, admins, &member)) return lastError();
    return member != FALSE;
  }

  Result<AccountName> LookupSID(std::string_view text) override {
    QV_ASSIGN_OR_RETURN(localPtr sid, sidOf(text));
    std::wstring name(256, L'\0'), domain(256, L'\0');
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!::LookupAccountSidW(nullptr, sid.get(), name.data(), &name_size, domain.data(), &domain_size, &use)) {
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || name_size > 4096 || domain_size > 4096) return lastError();
      name.assign(name_size, L'\0');
      domain.assign(domain_size, L'\0');
      if (!::LookupAccountSidW(nullptr, sid.get(), name.data(), &name_size, domain.data(), &domain_size, &use)) {
        return lastError();
      }
    }
    name.resize(name_size);
    domain.resize(domain_size);
    return AccountName{.Name = base::Utf8FromWide(name), .Domain = base::Utf8FromWide(domain),
                       .User = use == SidTypeUser};
  }

  Result<std::vector<std::string>> LocalGroups(std::string_view user) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wide(user));
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS rc =
        ::NetUserGetLocalGroups(nullptr, w.c_str(), 0, LG_INCLUDE_INDIRECT, &buf, MAX_PREFERRED_LENGTH, &read, &total);
    if (rc != NERR_Success) {
      if (buf != nullptr) ::NetApiBufferFree(buf);
      return systemError(rc);
    }
    std::vector<std::string> out;
    const auto* groups = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buf);
    for (DWORD i = 0; i < read; i++) out.push_back(base::Utf8FromWide(groups[i].lgrui0_name));
    ::NetApiBufferFree(buf);
    return out;
  }

  Result<std::string> LookupName(std::string_view account) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wide(account));
    std::vector<std::uint64_t> sid(SECURITY_MAX_SID_SIZE / 8 + 1);
    DWORD sid_size = static_cast<DWORD>(sid.size() * 8);
    std::wstring domain(256, L'\0');
    DWORD domain_size = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!::LookupAccountNameW(nullptr, w.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
      return lastError();
    }
    return sidText(sid.data());
  }

  Result<Handle> OpenPrivilegeToken() override {
    QV_ASSIGN_OR_RETURN(HANDLE token, processToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY));
    return wrap(token);
  }

  Result<std::optional<bool>> AdjustPrivilege(Handle token, std::string_view name, bool enable) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wide(name));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    if (!::LookupPrivilegeValueW(nullptr, w.c_str(), &tp.Privileges[0].Luid)) return lastError();
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    TOKEN_PRIVILEGES previous{};
    DWORD size = 0;
    if (!::AdjustTokenPrivileges(raw(token), FALSE, &tp, sizeof previous, &previous, &size)) return lastError();
    if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) return systemError(ERROR_NOT_ALL_ASSIGNED);
    if (previous.PrivilegeCount == 0) return std::optional<bool>{};
    return std::optional<bool>{(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0};
  }

  Result<VolumeFacts> Volume(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wide(path));
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size()))) return lastError();
    root.resize(::wcsnlen(root.c_str(), root.size()));
    VolumeFacts facts;
    facts.Remote = ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
    DWORD flags = 0;
    if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return lastError();
    facts.PersistentACLs = (flags & FILE_PERSISTENT_ACLS) != 0;
    return facts;
  }

  Result<Opened> OpenPath(std::string_view path, std::uint32_t rights) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, WidePath(path));
    return openWide(w, rights);
  }

  Result<Opened> OpenAt(Handle folder, std::string_view name, std::uint32_t rights, OpenKind kind) override {
    if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || name == "." || name == "..") {
      return Error("The filename, directory name, or volume label syntax is incorrect.");
    }
    QV_ASSIGN_OR_RETURN(std::wstring base, pathOfHandle(raw(folder)));
    QV_ASSIGN_OR_RETURN(std::wstring leaf, wide(name));
    QV_ASSIGN_OR_RETURN(Opened opened, openWide(base + L"\\" + leaf, rights));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw(opened.H), &info)) {
      Error err = lastError();
      ::CloseHandle(raw(opened.H));
      return err;
    }
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (kind == OpenKind::Folder && !is_folder) {
      ::CloseHandle(raw(opened.H));
      return systemError(ERROR_DIRECTORY);
    }
    if (kind == OpenKind::NonFolder && is_folder) {
      ::CloseHandle(raw(opened.H));
      return Error("The file is a directory.");
    }
    return opened;
  }

  Result<std::vector<DirEntry>> List(Handle folder) override {
    // A new file object of its own, so the caller's handle keeps its state.
    HANDLE dup = ::ReOpenFile(raw(folder), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    if (dup == INVALID_HANDLE_VALUE) return lastError();
    std::vector<DirEntry> out;
    std::vector<std::uint64_t> buf(8192);
    FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
    Result<std::vector<DirEntry>> result = out;
    while (true) {
      if (!::GetFileInformationByHandleEx(dup, cls, buf.data(), static_cast<DWORD>(buf.size() * 8))) {
        DWORD err = ::GetLastError();
        if (err != ERROR_NO_MORE_FILES) result = systemError(err);
        break;
      }
      cls = FileFullDirectoryInfo;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data());
      const std::size_t limit = buf.size() * 8;
      std::size_t at = 0;
      while (at + sizeof(FILE_FULL_DIR_INFO) <= limit) {
        const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + at);
        const std::size_t name_at = at + offsetof(FILE_FULL_DIR_INFO, FileName);
        if (name_at + e->FileNameLength > limit) break;
        std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          out.push_back({.Name = base::Utf8FromWide(name),
                         .Folder = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         .Reparse = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
        }
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
    ::CloseHandle(dup);
    if (!result) return result;
    return out;
  }

  Result<FileFacts> Facts(Handle h) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw(h), &info)) return lastError();
    return FileFacts{.Folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                     .Reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                     .HardLinks = static_cast<int>(info.nNumberOfLinks)};
  }

  Result<std::string> Owner(Handle h) override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetSecurityInfo(raw(h), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                 nullptr, &sd);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    localPtr owned(sd);
    if (owner == nullptr) return Error("the entry has no owner");
    return sidText(owner);
  }

  Result<Descriptor> Security(Handle h) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetSecurityInfo(raw(h), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                 nullptr, &sd);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    localPtr owned(sd);
    return descriptorOf(sd);
  }

  Result<void> SetOwner(Handle h, std::string_view sid_text) override {
    QV_ASSIGN_OR_RETURN(localPtr sid, sidOf(sid_text));
    DWORD rc = ::SetSecurityInfo(raw(h), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid.get(), nullptr, nullptr,
                                 nullptr);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    return Ok();
  }

  Result<void> SetRules(Handle h, const ACL& acl, Protection protection) override {
    std::vector<localPtr> sids;
    std::vector<std::uint64_t> buf;
    if (!acl.Null) {
      QV_ASSIGN_OR_RETURN(buf, buildACL(acl, sids));
    }
    DWORD rc = ::SetSecurityInfo(raw(h), SE_FILE_OBJECT, daclInfo(protection), nullptr, nullptr,
                                 acl.Null ? nullptr : reinterpret_cast<::ACL*>(buf.data()), nullptr);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    return Ok();
  }

  Result<void> MarkDelete(Handle h) override {
    FILE_DISPOSITION_INFO info{TRUE};
    if (!::SetFileInformationByHandle(raw(h), FileDispositionInfo, &info, sizeof info)) return lastError();
    return Ok();
  }

  void Close(Handle h) override { ::CloseHandle(raw(h)); }

  Result<void> CreateFolder(std::string_view path, const Descriptor* rules) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, WidePath(path));
    if (rules == nullptr || !rules->DACL) {
      if (!::CreateDirectoryW(w.c_str(), nullptr)) return lastError();
      return Ok();
    }
    std::vector<localPtr> sids;
    std::vector<std::uint64_t> buf;
    if (!rules->DACL->Null) {
      QV_ASSIGN_OR_RETURN(buf, buildACL(*rules->DACL, sids));
    }
    SECURITY_DESCRIPTOR sd{};
    if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return lastError();
    if (!::SetSecurityDescriptorDacl(&sd, TRUE, rules->DACL->Null ? nullptr : reinterpret_cast<::ACL*>(buf.data()),
                                     FALSE)) {
      return lastError();
    }
    if (rules->Protected.value_or(false) && !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return lastError();
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    if (!::CreateDirectoryW(w.c_str(), &sa)) return lastError();
    return Ok();
  }

  Result<void> CreateFileExclusive(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, WidePath(path));
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    ::CloseHandle(h);
    return Ok();
  }

  Result<PathKind> Lstat(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, WidePath(path));
    WIN32_FIND_DATAW fd{};
    HANDLE find = ::FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      // A drive root lists no entry of its own.
      const DWORD attributes = ::GetFileAttributesW(w.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
    }
    ::FindClose(find);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK ? PathKind::Symlink : PathKind::Irregular;
    }
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Irregular;
    return PathKind::File;
  }

  Result<Descriptor> NamedSecurity(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, WidePath(path));
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    localPtr owned(sd);
    return descriptorOf(sd);
  }

  Result<void> SetNamedRules(std::string_view path, const ACL& acl, Protection protection) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, WidePath(path));
    std::vector<localPtr> sids;
    std::vector<std::uint64_t> buf;
    if (!acl.Null) {
      QV_ASSIGN_OR_RETURN(buf, buildACL(acl, sids));
    }
    DWORD rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, daclInfo(protection), nullptr, nullptr,
                                       acl.Null ? nullptr : reinterpret_cast<::ACL*>(buf.data()), nullptr);
    if (rc != ERROR_SUCCESS) return systemError(rc);
    return Ok();
  }

  Result<Descriptor> ParseSDDL(std::string_view sddl) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wide(sddl));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return lastError();
    }
    localPtr owned(sd);
    return descriptorOf(sd);
  }

  Result<std::string> ServiceLogon(std::string_view service) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wide(service));
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return lastError();
    SC_HANDLE svc = ::OpenServiceW(manager, w.c_str(), SERVICE_QUERY_CONFIG);
    if (svc == nullptr) {
      Error err = lastError();
      ::CloseServiceHandle(manager);
      return err;
    }
    Result<std::string> out = Error("service configuration unreadable");
    DWORD needed = 0;
    ::QueryServiceConfigW(svc, nullptr, 0, &needed);
    if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= sizeof(QUERY_SERVICE_CONFIGW) &&
        needed <= 64 * 1024) {
      std::vector<std::uint64_t> buf((needed + 7) / 8);
      auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (::QueryServiceConfigW(svc, cfg, static_cast<DWORD>(buf.size() * 8), &needed)) {
        out = cfg->lpServiceStartName == nullptr ? std::string() : base::Utf8FromWide(cfg->lpServiceStartName);
      } else {
        out = lastError();
      }
    }
    ::CloseServiceHandle(svc);
    ::CloseServiceHandle(manager);
    return out;
  }
};

}  // namespace

std::shared_ptr<System> NewWin32System() { return std::make_shared<win32System>(); }

}  // namespace quorvane::winacl
