#pragma once

#include <windows.h>

#include <utility>

namespace quorvane::base {

// Owns a Win32 handle and closes it once. The calls that make handles say
// "none" in two ways, nullptr (events, jobs, processes) or
// INVALID_HANDLE_VALUE (CreateFileW): both are held as no handle. Neither
// making nor moving one touches the thread's last error, so it can still be
// read after a failed call.
class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  WinHandle(WinHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle() { Close(); }

  bool Valid() const { return h_ != nullptr; }
  HANDLE Get() const { return h_; }
  // For calls that hand a new handle back through a pointer (CreatePipe):
  // what was held before is closed first.
  HANDLE* Out() {
    Close();
    return &h_;
  }
  // Closes now, for a file whose last write only a successful close
  // confirms: false when the system refused; true when nothing was held.
  bool Close() {
    if (h_ == nullptr) return true;
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quorvane::base
