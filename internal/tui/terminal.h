#pragma once

// The terminal the console draws on, behind the few operations the loop
// needs, so the loop runs the same over a real terminal and in tests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::tui {

struct TermSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const TermSize&) const = default;
};

enum class ReadStatus {
  Data,     // Bytes holds input
  Timeout,  // nothing within the time-out
  Resized,  // the window changed size
  Woken,    // Wake was called
  Closed,   // the terminal went away
};

struct ReadResult {
  ReadStatus Status = ReadStatus::Timeout;
  std::string Bytes;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw input, the alternate screen, a hidden cursor and bracketed paste.
  virtual Result<void> Enter() = 0;
  // Gives the terminal back as Enter found it; does nothing when not entered.
  virtual void Restore() = 0;
  // {0, 0} when unknown.
  virtual TermSize Size() = 0;
  // Blocks until input, a size change, Wake or the time-out (none when
  // negative). Only the console's loop thread reads.
  virtual ReadResult Read(std::chrono::milliseconds timeout) = 0;
  // Makes a blocked or the next Read return Woken. Safe from any thread.
  virtual void Wake() = 0;
  virtual Result<void> Write(std::string_view bytes) = 0;
  // The terminal description's key strings as {bytes, key name}.
  virtual std::vector<std::pair<std::string, std::string>> KeyStrings() = 0;
};

// Restores the terminal on every way out of a scope, also an exception.
class TerminalSession {
 public:
  explicit TerminalSession(Terminal& t) : t_(t) {}
  ~TerminalSession() { t_.Restore(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

 private:
  Terminal& t_;
};

// The process's own terminal on standard input and output. Fails when
// either is no terminal.
Result<std::unique_ptr<Terminal>> NewTerminal();
// The same over other descriptors of one terminal (a pseudo-terminal in
// tests); it does not own them.
Result<std::unique_ptr<Terminal>> NewTerminalOn(int in_fd, int out_fd);

// Opens address in the desktop's browser without waiting; no command
// interpreter sees it. Failures are not reported.
void openInBrowser(const std::string& address);

}  // namespace quorvane::tui
