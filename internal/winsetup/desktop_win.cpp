// The installer's session over Win32 (wide calls, UTF-8 at the edges).
#include <windows.h>
#include <userenv.h>

#include <memory>
#include <vector>

#include "base/file.h"
#include "base/handle_win.h"
#include "base/wintext.h"
#include "svc/win_system.h"
#include "winsetup/desktop.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

Error lastSystemError() { return Error(base::WinSystemMessage(::GetLastError())); }

Result<std::wstring> wideText(std::string_view text) {
  auto w = base::WideFromUtf8(text);
  if (!w) return Error("text is not valid UTF-8");
  return *w;
}

// The desktop user's token with the rights asked for.
Result<base::WinHandle> shellToken(DWORD rights) {
  HWND shell = ::GetShellWindow();
  if (shell == nullptr) return Error("no shell on this desktop");
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return Error("no shell process");
  base::WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.Valid()) return Wrap("open shell", lastSystemError());
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.Get(), rights, &token)) return Wrap("shell token", lastSystemError());
  return base::WinHandle(token);
}

class win32Desktop final : public Desktop {
 public:
  bool Elevated() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    base::WinHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
  }

  Result<std::function<void()>> CreateMutex(std::string_view name) override {
    QV_ASSIGN_OR_RETURN(std::wstring w, wideText(name));
    HANDLE h = ::CreateMutexW(nullptr, FALSE, w.c_str());
    const DWORD err = ::GetLastError();
    if (h != nullptr && err == ERROR_ALREADY_EXISTS) ::CloseHandle(h);
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      return Error(base::WinSystemMessage(err)).Tag(ErrMutexTaken);
    }
    if (h == nullptr) return Error(base::WinSystemMessage(err));
    return std::function<void()>([h] { ::CloseHandle(h); });
  }

  Result<void> StartAsShellUser(std::string_view program, std::string_view args) override {
    QV_ASSIGN_OR_RETURN(std::wstring app, wideText(program));
    QV_ASSIGN_OR_RETURN(std::wstring tail, wideText(args));
    QV_ASSIGN_OR_RETURN(base::WinHandle shell, shellToken(TOKEN_DUPLICATE | TOKEN_QUERY));
    HANDLE dup = nullptr;
    constexpr DWORD kPrimaryRights = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT |
                                     TOKEN_ADJUST_SESSIONID;
    if (!::DuplicateTokenEx(shell.Get(), kPrimaryRights, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
      return Wrap("duplicate token", lastSystemError());
    }
    base::WinHandle primary(dup);
    void* env = nullptr;
    if (!::CreateEnvironmentBlock(&env, primary.Get(), FALSE)) return Wrap("environment", lastSystemError());
    std::unique_ptr<void, decltype(&::DestroyEnvironmentBlock)> env_owned(env, &::DestroyEnvironmentBlock);
    std::wstring line = L"\"" + app + L"\"" + tail;
    const std::wstring folder = base::PathFromUTF8(parentOf(program)).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessWithTokenW(primary.Get(), 0, app.c_str(), line.data(), CREATE_UNICODE_ENVIRONMENT, env,
                                   folder.c_str(), &si, &pi)) {
      return Wrap("CreateProcessWithToken", lastSystemError());
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return Ok();
  }

  Result<void> Start(std::string_view program, const std::vector<std::string>& args, std::string_view folder,
                     Show show) override {
    QV_ASSIGN_OR_RETURN(std::string line8, svc::WindowsCommandLine(program, args));
    QV_ASSIGN_OR_RETURN(std::wstring app, wideText(program));
    QV_ASSIGN_OR_RETURN(std::wstring line, wideText(line8));
    QV_ASSIGN_OR_RETURN(std::wstring dir, wideText(folder));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The program's first ShowWindow takes this state; a console program
    // started hidden gets no console window either.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show == Show::Hidden ? SW_HIDE : SW_SHOWNORMAL;
    const DWORD flags = show == Show::Hidden ? CREATE_NO_WINDOW : 0;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
      return lastSystemError();
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return Ok();
  }

  Result<std::string> SelfPath() override {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return lastSystemError();
    path.resize(n);
    return base::Utf8FromWide(path);
  }

  std::uint32_t SelfID() override { return ::GetCurrentProcessId(); }

  std::string TempDir() override {
    std::wstring path(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    if (n == 0 || n >= path.size()) return ".";
    path.resize(n);
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return base::Utf8FromWide(path);
  }
};

}  // namespace

std::unique_ptr<Desktop> NewWin32Desktop() { return std::make_unique<win32Desktop>(); }

}  // namespace quorvane::winsetup
