// The child program of the Windows process tests: each mode is one thing a
// test needs a child to do.
//   args            prints each argument it got as [arg] lines (UTF-8), as
//                   the programs read them (base::ProgramArguments)
//   env NAME        prints [value] of NAME, [] when unset
//   stdin           copies its standard input to its output
//   exit N          exits with N
//   pwd             prints its working folder
//   spam N          writes N bytes
//   streams [N]     prints [out] to its output and [err] to its standard error,
//                   then exits with N (0 when not given)
//   sleep           sleeps until killed
//   tree FILE       starts "sleep" as a grandchild, writes its pid to FILE, sleeps
//   shows FILE      writes to FILE how it was asked to show its window: the
//                   show state when the starter set one, else "default"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>
#include <shellapi.h>

#include "base/process.h"
#include "base/wintext.h"

namespace {

void Out(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

int main(int narrow_argc, char** narrow_argv) {
  using quorvane::base::Utf8FromWide;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    const auto args = quorvane::base::ProgramArguments(narrow_argc, narrow_argv);
    for (std::size_t i = 1; i < args.size(); i++) Out("[" + args[i] + "]\n");
  } else if (mode == L"env" && argc > 2) {
    wchar_t buf[32767];
    DWORD n = ::GetEnvironmentVariableW(argv[2], buf, 32767);
    Out("[" + Utf8FromWide(std::wstring_view(buf, n)) + "]\n");
  } else if (mode == L"stdin") {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) Out(std::string(buf, n));
  } else if (mode == L"exit" && argc > 2) {
    return std::wcstol(argv[2], nullptr, 10);
  } else if (mode == L"pwd") {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    Out(Utf8FromWide(std::wstring_view(buf, n)) + "\n");
  } else if (mode == L"spam" && argc > 2) {
    Out(std::string(static_cast<std::size_t>(std::wcstol(argv[2], nullptr, 10)), 'x'));
  } else if (mode == L"streams") {
    Out("[out]\n");
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "[err]\n", 6, &n, nullptr);
    if (argc > 2) return std::wcstol(argv[2], nullptr, 10);
  } else if (mode == L"sleep") {
    ::Sleep(INFINITE);
  } else if (mode == L"tree" && argc > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"child sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
    std::string pid = std::to_string(pi.dwProcessId);
    HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    ::WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
    ::CloseHandle(f);
    ::Sleep(INFINITE);
  } else if (mode == L"shows" && argc > 2) {
    STARTUPINFOW si{};
    ::GetStartupInfoW(&si);
    const std::string shows =
        (si.dwFlags & STARTF_USESHOWWINDOW) != 0 ? std::to_string(si.wShowWindow) : std::string("default");
    HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    ::WriteFile(f, shows.data(), static_cast<DWORD>(shows.size()), &n, nullptr);
    ::CloseHandle(f);
  } else {
    return 2;
  }
  return 0;
}
