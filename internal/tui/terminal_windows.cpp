// The Windows console: virtual-terminal mode on both handles, so the
// console takes the same escape sequences and sends the same key strings
// as a POSIX terminal; size changes come as input records.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "tui/terminal.h"

namespace quorvane::tui {
namespace {

std::string lastErrorText(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

std::string utf8Of(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wideOf(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

class windowsTerminal final : public Terminal {
 public:
  windowsTerminal(HANDLE in, HANDLE out, HANDLE wake) : in_(in), out_(out), wake_(wake) {}
  ~windowsTerminal() override {
    Restore();
    CloseHandle(wake_);
  }

  Result<void> Enter() override {
    if (entered_) return Ok();
    if (!GetConsoleMode(in_, &savedIn_)) return Error(lastErrorText("read the console input mode"));
    if (!GetConsoleMode(out_, &savedOut_)) return Error(lastErrorText("read the console output mode"));
    savedCP_ = GetConsoleOutputCP();
    DWORD in = savedIn_;
    in &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE);
    in |= ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
    if (!SetConsoleMode(in_, in)) return Error(lastErrorText("set the console input mode"));
    const DWORD out = savedOut_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                      DISABLE_NEWLINE_AUTO_RETURN;
    if (!SetConsoleMode(out_, out)) {
      SetConsoleMode(in_, savedIn_);
      return Error(lastErrorText("set the console output mode"));
    }
    SetConsoleOutputCP(CP_UTF8);
    entered_ = true;
    (void)Write("\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[0m\x1b[2J");
    return Ok();
  }

  void Restore() override {
    if (!entered_) return;
    entered_ = false;
    (void)Write("\x1b[0m\x1b[?2004l\x1b[?25h\x1b[?1049l");
    SetConsoleMode(in_, savedIn_);
    SetConsoleMode(out_, savedOut_);
    SetConsoleOutputCP(savedCP_);
  }

  TermSize Size() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_, &info)) return {};
    return {info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  ReadResult Read(std::chrono::milliseconds timeout) override {
    const HANDLE handles[2] = {wake_, in_};
    const DWORD wait = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
    const DWORD got = WaitForMultipleObjects(2, handles, FALSE, wait);
    if (got == WAIT_TIMEOUT) return {ReadStatus::Timeout, {}};
    if (got == WAIT_OBJECT_0) return {ReadStatus::Woken, {}};
    if (got != WAIT_OBJECT_0 + 1) return {ReadStatus::Closed, {}};
    INPUT_RECORD records[128];
    DWORD n = 0;
    if (!ReadConsoleInputW(in_, records, 128, &n)) return {ReadStatus::Closed, {}};
    std::wstring text;
    bool resized = false;
    for (DWORD i = 0; i < n; ++i) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) resized = true;
      if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
      const wchar_t c = r.Event.KeyEvent.uChar.UnicodeChar;
      for (WORD k = 0; c != 0 && k < r.Event.KeyEvent.wRepeatCount; ++k) text += c;
    }
    if (!text.empty()) return {ReadStatus::Data, utf8Of(text)};
    if (resized) return {ReadStatus::Resized, {}};
    return {ReadStatus::Timeout, {}};
  }

  void Wake() override { SetEvent(wake_); }

  Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
      if (!WriteFile(out_, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) {
        return Error(lastErrorText("write to the console"));
      }
      bytes.remove_prefix(wrote);
    }
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> KeyStrings() override { return {}; }

 private:
  HANDLE in_;
  HANDLE out_;
  HANDLE wake_;
  DWORD savedIn_ = 0;
  DWORD savedOut_ = 0;
  UINT savedCP_ = 0;
  bool entered_ = false;
};

}  // namespace

Result<std::unique_ptr<Terminal>> NewTerminal() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode) ||
      !GetConsoleMode(out, &mode)) {
    return Error("standard input and output are not a console");
  }
  // Auto-reset: one Wake ends one Read.
  const HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return Error(lastErrorText("make an event"));
  return std::unique_ptr<Terminal>(std::make_unique<windowsTerminal>(in, out, wake));
}

Result<std::unique_ptr<Terminal>> NewTerminalOn(int, int) {
  return Error("a console by descriptor is not available on Windows");
}

void openInBrowser(const std::string& address) {
  // The shell opens the address with the default browser; no command
  // interpreter parses it.
  const std::wstring url = wideOf(address);
  ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace quorvane::tui
