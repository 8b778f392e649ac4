// The listening TCP sockets of a Windows host from the IP helper's
// connection tables, and their processes from the process table and the
// processes themselves: no PowerShell, which a locked-down host may not run
// and which takes seconds to start.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/wintext.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::wstring_view kHomeOption = L"-Dkc.home.dir=";
constexpr std::size_t kMaxHomeText = 400;
// NtQueryInformationProcess's class for the command line (Windows 8.1 on).
constexpr int kProcessCommandLineInformation = 60;

struct handleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using ownedHandle = std::unique_ptr<void, handleCloser>;

// One table of listening sockets with their owning processes, grown until
// it fits (8-byte words keep its rows aligned), or the system's error code.
std::pair<std::vector<std::uint64_t>, DWORD> ListenTable(ULONG family) {
  DWORD size = 0;
  std::vector<std::uint64_t> buf;
  for (int tries = 0; tries < 8; tries++) {
    const DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, TRUE, family,
                                           TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {rc == NO_ERROR ? std::move(buf) : std::vector<std::uint64_t>{}, rc};
    // The table may grow between the two calls.
    buf.assign(size / sizeof(std::uint64_t) + 16, 0);
    size = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
  }
  return {{}, ERROR_INSUFFICIENT_BUFFER};
}

std::string AddressText(int family, const void* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, addr, text, sizeof text) == nullptr) return {};
  return text;
}

int PortOf(DWORD port) { return ntohs(static_cast<u_short>(port & 0xFFFF)); }

// The name of every process by its ID, from one snapshot.
std::map<DWORD, std::string> ProcessNames() {
  std::map<DWORD, std::string> out;
  ownedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap.get(), &pe); more; more = ::Process32NextW(snap.get(), &pe)) {
    out[pe.th32ProcessID] = base::Utf8FromWide(pe.szExeFile);
  }
  return out;
}

std::string ImagePath(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
  buf.resize(n);
  return base::Utf8FromWide(buf);
}

using queryFunc = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

queryFunc QueryProcess() {
  static const auto query = reinterpret_cast<queryFunc>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line as the system keeps it for the process (Windows 8.1 on).
std::optional<std::wstring> KeptCommandLine(HANDLE process) {
  ULONG size = 0;
  (void)QueryProcess()(process, kProcessCommandLineInformation, nullptr, 0, &size);
  if (size < sizeof(UNICODE_STRING)) return std::nullopt;
  std::vector<std::uint64_t> buf(size / sizeof(std::uint64_t) + 1, 0);
  if (QueryProcess()(process, kProcessCommandLineInformation, buf.data(), size, &size) < 0) return std::nullopt;
  const auto* line = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  if (line->Buffer == nullptr) return std::nullopt;
  return std::wstring(line->Buffer, line->Length / sizeof(wchar_t));
}

// The command line from the process's own start parameters, where older
// systems keep it alone.
std::wstring StartCommandLine(DWORD pid) {
  ownedHandle h(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (h == nullptr) return {};
  PROCESS_BASIC_INFORMATION basic{};
  if (QueryProcess()(h.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || basic.PebBaseAddress == nullptr) {
    return {};
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!::ReadProcessMemory(h.get(), basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !::ReadProcessMemory(h.get(), peb.ProcessParameters, &params, sizeof params, nullptr)) {
    return {};
  }
  std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (line.empty() || !::ReadProcessMemory(h.get(), params.CommandLine.Buffer, line.data(), params.CommandLine.Length, nullptr)) {
    return {};
  }
  return line;
}

// The command line the process was started with; empty when it cannot be read.
std::wstring CommandLine(HANDLE process, DWORD pid) {
  if (QueryProcess() == nullptr) return {};
  if (auto kept = KeptCommandLine(process)) return std::move(*kept);
  return StartCommandLine(pid);
}

// The SID of the account the process runs as, in its "S-1-..." form.
std::string OwnerSID(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  ownedHandle token(raw);
  DWORD size = 0;
  (void)::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint64_t> buf(size / sizeof(std::uint64_t) + 1, 0);
  if (!::GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::string out = base::Utf8FromWide(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

hostProcess hostProcessInfo(int pid, std::string name) {
  hostProcess p{.name = std::move(name), .path = {}, .kc = {}, .sid = {}};
  if (pid <= 0) return p;
  ownedHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (h == nullptr) return p;
  p.path = ImagePath(h.get());
  const std::wstring line = CommandLine(h.get(), static_cast<DWORD>(pid));
  const auto at = line.find(kHomeOption);
  if (at == std::wstring::npos) return p;
  p.kc = base::Utf8FromWide(std::wstring_view(line).substr(at + kHomeOption.size(), kMaxHomeText));
  p.sid = OwnerSID(h.get());
  return p;
}

Result<std::vector<listener>> hostTCPListeners() {
  const auto [v4, rc4] = ListenTable(AF_INET);
  if (rc4 != NO_ERROR) return Error("read the IPv4 listeners: " + base::WinErrorText(rc4));
  // A host without IPv6 has no table for it.
  const auto [v6, rc6] = ListenTable(AF_INET6);
  if (rc6 != NO_ERROR && rc6 != ERROR_NOT_SUPPORTED) {
    return Error("read the IPv6 listeners: " + base::WinErrorText(rc6));
  }
  std::vector<listener> out;
  if (!v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& row = t->table[i];
      out.push_back({.Addr = AddressText(AF_INET, &row.dwLocalAddr), .Port = PortOf(row.dwLocalPort),
                     .PID = static_cast<int>(row.dwOwningPid)});
    }
  }
  if (!v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& row = t->table[i];
      out.push_back({.Addr = AddressText(AF_INET6, row.ucLocalAddr), .Port = PortOf(row.dwLocalPort),
                     .PID = static_cast<int>(row.dwOwningPid)});
    }
  }
  // Each process is looked at once, however many ports it holds.
  const std::map<DWORD, std::string> names = ProcessNames();
  std::map<int, hostProcess> seen;
  for (auto& l : out) {
    auto it = seen.find(l.PID);
    if (it == seen.end()) {
      auto name = names.find(static_cast<DWORD>(l.PID));
      it = seen.emplace(l.PID, hostProcessInfo(l.PID, name == names.end() ? "" : name->second)).first;
    }
    l.Name = it->second.name;
    l.Path = it->second.path;
    l.KC = it->second.kc;
    l.SID = it->second.sid;
  }
  return out;
}

}  // namespace quorvane::discover
