#include <windows.h>

#include "base/wintext.h"
#include "windows_host.h"

namespace quorvane::agentcmd {
namespace {

// The system's own text; callers add what was done to which path.
Error lastError() { return Error(base::WinSystemMessage(GetLastError())); }

class win32Files final : public winFiles {
 public:
  bool Exists(std::string_view path) override {
    auto w = base::WideFromUtf8(path);
    return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Result<void> Move(std::string_view from, std::string_view to) override {
    QV_ASSIGN_OR_RETURN(std::wstring f, base::WideFromUtf8(from));
    QV_ASSIGN_OR_RETURN(std::wstring t, base::WideFromUtf8(to));
    // Write-through: the swap is on disk before the service restarts.
    if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastError();
    }
    return Ok();
  }

  Result<void> Copy(std::string_view from, std::string_view to) override {
    QV_ASSIGN_OR_RETURN(std::wstring f, base::WideFromUtf8(from));
    QV_ASSIGN_OR_RETURN(std::wstring t, base::WideFromUtf8(to));
    if (!CopyFileW(f.c_str(), t.c_str(), FALSE)) return lastError();
    return Ok();
  }

  Result<void> Remove(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring p, base::WideFromUtf8(path));
    if (DeleteFileW(p.c_str())) return Ok();
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return Error(base::WinSystemMessage(code));
  }

  Result<void> RemoveFolder(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring p, base::WideFromUtf8(path));
    if (!RemoveDirectoryW(p.c_str())) return lastError();
    return Ok();
  }

  Result<void> RemoveAtReboot(std::string_view path) override {
    QV_ASSIGN_OR_RETURN(std::wstring p, base::WideFromUtf8(path));
    // No new name: the system deletes the entry at its next start (a
    // folder only when it is empty then). Needs administrator rights.
    if (!MoveFileExW(p.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return lastError();
    return Ok();
  }

  bool WaitProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit) override {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A process that cannot be opened has ended already (or never was).
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
  }

  std::uint32_t ProcessID() override { return GetCurrentProcessId(); }

  std::string TempFolder() override {
    wchar_t buf[MAX_PATH + 2] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    return winClean(base::Utf8FromWide(std::wstring_view(buf, n)));
  }
};

}  // namespace

std::unique_ptr<winFiles> NewWin32Files() { return std::make_unique<win32Files>(); }

}  // namespace quorvane::agentcmd
