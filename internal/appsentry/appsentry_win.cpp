#include <windows.h>

#include <string>

#include "appsentry/appsentry.h"
#include "base/wintext.h"
#include "winreg/winreg.h"

namespace quorvane::appsentry {
namespace {

// This program's file, looked up afresh: an update may have renamed it.
Result<std::string> runningProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error(base::WinSystemMessage(::GetLastError()));
    if (n < buf.size()) return base::Utf8FromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Error("program path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<void> SyncVersion(std::string_view version) {
  QV_ASSIGN_OR_RETURN(std::string program, runningProgram());
  return SyncVersionIn(*winreg::NewWin32Registry(), program, version);
}

}  // namespace quorvane::appsentry
