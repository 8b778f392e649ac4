#pragma once

// An in-memory model of the Windows file rules the swap and the removal
// meet: a running program may be renamed but not deleted, a file held open
// by another process can be neither, a folder goes only when empty, and
// deletions at the next reboot are only recorded.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "windows_host.h"

namespace quorvane::agentcmd::testing {

class SimFiles final : public winFiles {
 public:
  void AddFile(std::string_view path, std::string content = "x") {
    std::lock_guard lock(mu_);
    files_[key(path)] = {std::string(path), std::move(content)};
  }
  void AddFolder(std::string_view path) {
    std::lock_guard lock(mu_);
    folders_[key(path)] = std::string(path);
  }
  // The image of a running process: renaming it is allowed, deleting not.
  void SetRunning(std::string_view path) {
    std::lock_guard lock(mu_);
    running_.insert(key(path));
  }
  // Held open by another process without sharing deletion.
  void SetHeld(std::string_view path) {
    std::lock_guard lock(mu_);
    held_.insert(key(path));
  }
  void FailMove(std::string_view from, Error err) {
    std::lock_guard lock(mu_);
    move_fail_.insert_or_assign(key(from), std::move(err));
  }
  void FailCopy(Error err) {
    std::lock_guard lock(mu_);
    copy_fail_ = std::move(err);
  }
  // The process ends once WaitProcessEnd is asked, or never; its end
  // frees the running image.
  void SetProcessEnds(bool ends) {
    std::lock_guard lock(mu_);
    process_ends_ = ends;
  }
  std::string Content(std::string_view path) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(path));
    return it == files_.end() ? std::string() : it->second.content;
  }
  std::vector<std::string> AtReboot() const {
    std::lock_guard lock(mu_);
    return at_reboot_;
  }
  std::vector<std::string> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  bool Exists(std::string_view path) override {
    std::lock_guard lock(mu_);
    return files_.contains(key(path)) || folders_.contains(key(path));
  }
  Result<void> Move(std::string_view from, std::string_view to) override {
    std::lock_guard lock(mu_);
    if (auto it = move_fail_.find(key(from)); it != move_fail_.end()) return it->second;
    auto it = files_.find(key(from));
    if (it == files_.end()) return Error("The system cannot find the file specified.");
    if (held_.contains(key(from)) || held_.contains(key(to)) || running_.contains(key(to))) return busy();
    if (!folders_.contains(key(winParent(to)))) return Error("The system cannot find the path specified.");
    entry moved = it->second;
    moved.path = std::string(to);
    files_.erase(it);
    files_[key(to)] = std::move(moved);
    if (running_.erase(key(from)) > 0) running_.insert(key(to));
    return Ok();
  }
  Result<void> Copy(std::string_view from, std::string_view to) override {
    std::lock_guard lock(mu_);
    if (copy_fail_) return *copy_fail_;
    auto it = files_.find(key(from));
    if (it == files_.end()) return Error("The system cannot find the file specified.");
    files_[key(to)] = {std::string(to), it->second.content};
    return Ok();
  }
  Result<void> Remove(std::string_view path) override {
    std::lock_guard lock(mu_);
    if (!files_.contains(key(path))) return Ok();
    if (running_.contains(key(path))) return Error("Access is denied.");
    if (held_.contains(key(path))) return busy();
    files_.erase(key(path));
    return Ok();
  }
  Result<void> RemoveFolder(std::string_view path) override {
    std::lock_guard lock(mu_);
    if (!folders_.contains(key(path))) return Error("The system cannot find the file specified.");
    const std::string prefix = key(path) + "\\";
    auto inside = [&prefix](const auto& e) { return e.first.starts_with(prefix); };
    if (std::any_of(files_.begin(), files_.end(), inside) || std::any_of(folders_.begin(), folders_.end(), inside)) {
      return Error("The directory is not empty.");
    }
    folders_.erase(key(path));
    return Ok();
  }
  Result<void> RemoveAtReboot(std::string_view path) override {
    std::lock_guard lock(mu_);
    at_reboot_.emplace_back(path);
    return Ok();
  }
  bool WaitProcessEnd(std::uint32_t pid, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    waits_.push_back(std::to_string(pid));
    if (process_ends_) running_.clear();
    return process_ends_;
  }
  std::uint32_t ProcessID() override { return 4242; }
  std::string TempFolder() override { return "C:\\Windows\\Temp"; }

 private:
  struct entry {
    std::string path;
    std::string content;
  };
  static std::string key(std::string_view path) { return base::ToLowerASCII(winClean(path)); }
  static Error busy() {
    return Error("The process cannot access the file because it is being used by another process.");
  }

  mutable std::mutex mu_;
  std::map<std::string, entry> files_;
  std::map<std::string, std::string> folders_;
  std::set<std::string> running_;
  std::set<std::string> held_;
  std::map<std::string, Error> move_fail_;
  std::optional<Error> copy_fail_;
  bool process_ends_ = true;
  std::vector<std::string> at_reboot_;
  std::vector<std::string> waits_;
};

}  // namespace quorvane::agentcmd::testing
