#include "winsetup/machine_testing.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "winacl/system.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup::testing {

namespace {

// The UTF-16 units of a UTF-8 text: one per character, two above U+FFFF.
std::size_t utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (const unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

void SimProcesses::Add(SimProcess p) {
  std::lock_guard lock(mu_);
  order_.push_back(p.ID);
  procs_[p.ID] = std::move(p);
}

void SimProcesses::SetSelf(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  self_ = pid;
}

void SimProcesses::OnEnd(std::uint32_t pid, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_end_[pid] = std::move(fn);
}

void SimProcesses::FailSnapshot(Error err) {
  std::lock_guard lock(mu_);
  snapshot_fail_ = std::move(err);
}

void SimProcesses::FailDebugPrivilege(Error err) {
  std::lock_guard lock(mu_);
  debug_fail_ = std::move(err);
}

void SimProcesses::FailTerminate(std::uint32_t pid, Error err) {
  std::lock_guard lock(mu_);
  terminate_fail_.insert_or_assign(pid, std::move(err));
}

bool SimProcesses::Running(std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  return procs_.contains(pid);
}

int SimProcesses::OpenHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(handles_.size());
}

std::vector<std::uint32_t> SimProcesses::CloseMessages() const {
  std::lock_guard lock(mu_);
  return closes_;
}

int SimProcesses::Terminations() const {
  std::lock_guard lock(mu_);
  return terminations_;
}

Result<std::vector<ProcessEntry>> SimProcesses::Snapshot() {
  std::lock_guard lock(mu_);
  if (snapshot_fail_) return *snapshot_fail_;
  std::vector<ProcessEntry> out;
  for (std::uint32_t id : order_) {
    if (auto it = procs_.find(id); it != procs_.end()) out.push_back({.ID = id, .Image = baseOf(it->second.Path)});
  }
  return out;
}

std::uint32_t SimProcesses::Self() {
  std::lock_guard lock(mu_);
  return self_;
}

Result<ProcHandle> SimProcesses::Open(std::uint32_t pid, unsigned) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return Error("The parameter is incorrect.");
  if (it->second.Unreadable) return Error("Access is denied.");
  handles_[next_] = pid;
  return next_++;
}

Result<std::string> SimProcesses::ImagePath(ProcHandle h) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return Error("The handle is invalid.");
  auto p = procs_.find(it->second);
  if (p == procs_.end()) return Error("The parameter is incorrect.");
  // The system's image path buffer holds 32,768 units with the terminator.
  if (utf16Units(p->second.Path) >= 32768) return Error("The data area passed to a system call is too small.");
  return p->second.Path;
}

void SimProcesses::end(std::uint32_t pid) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (procs_.erase(pid) == 0) return;
    if (auto it = on_end_.find(pid); it != on_end_.end()) hook = it->second;
  }
  if (hook) hook();
  ended_.Signal();
}

Result<void> SimProcesses::Terminate(ProcHandle h, std::uint32_t) {
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Error("The handle is invalid.");
    pid = it->second;
    terminations_++;
    if (auto f = terminate_fail_.find(pid); f != terminate_fail_.end()) return f->second;
    auto p = procs_.find(pid);
    if (p == procs_.end() || p->second.SurvivesEnd) return Ok();
  }
  end(pid);
  return Ok();
}

Result<bool> SimProcesses::Wait(ProcHandle h, std::chrono::milliseconds limit) {
  const base::Time deadline = clock_.Now() + limit;
  while (true) {
    {
      std::lock_guard lock(mu_);
      auto it = handles_.find(h);
      if (it == handles_.end()) return Error("The handle is invalid.");
      if (!procs_.contains(it->second)) return true;
    }
    if (clock_.Now() >= deadline) return false;
    clock_.SleepUntil(ended_, deadline);
  }
}

void SimProcesses::Close(ProcHandle h) {
  std::lock_guard lock(mu_);
  handles_.erase(h);
}

Result<void> SimProcesses::EnableDebugPrivilege() {
  std::lock_guard lock(mu_);
  if (debug_fail_) return *debug_fail_;
  return Ok();
}

void SimProcesses::EachTopLevel(const std::function<void(std::uint64_t, std::uint32_t)>& each) {
  std::vector<std::uint32_t> with_windows;
  {
    std::lock_guard lock(mu_);
    for (std::uint32_t id : order_) {
      if (auto it = procs_.find(id); it != procs_.end() && it->second.HasWindow) with_windows.push_back(id);
    }
  }
  for (std::uint32_t id : with_windows) each(std::uint64_t{id} * 16, id);
}

void SimProcesses::PostClose(std::uint64_t window) {
  const auto pid = static_cast<std::uint32_t>(window / 16);
  bool closes = false;
  {
    std::lock_guard lock(mu_);
    closes_.push_back(pid);
    auto it = procs_.find(pid);
    closes = it != procs_.end() && !it->second.IgnoresClose;
  }
  if (closes) end(pid);
}

void SimTCP::Listen(IPFamily family, int port, std::uint32_t pid) { rows_[family].push_back({port, pid}); }

void SimTCP::SetRaw(IPFamily family, std::vector<std::uint8_t> bytes) { raw_[family] = std::move(bytes); }

void SimTCP::Fail(IPFamily family, Error err) { fail_.insert_or_assign(family, std::move(err)); }

std::vector<std::uint8_t> SimTCP::Table(IPFamily family, const std::vector<std::pair<int, std::uint32_t>>& rows) {
  const std::size_t row = family == IPFamily::IPv4 ? 24 : 56;
  const std::size_t port_at = family == IPFamily::IPv4 ? 8 : 20;
  const std::size_t pid_at = family == IPFamily::IPv4 ? 20 : 52;
  std::vector<std::uint8_t> out(4 + rows.size() * row, 0);
  const auto count = static_cast<std::uint32_t>(rows.size());
  std::memcpy(out.data(), &count, 4);
  for (std::size_t i = 0; i < rows.size(); i++) {
    std::uint8_t* r = out.data() + 4 + i * row;
    r[port_at] = static_cast<std::uint8_t>(rows[i].first >> 8);
    r[port_at + 1] = static_cast<std::uint8_t>(rows[i].first & 0xff);
    r[port_at + 2] = 0xab;  // the high half holds nothing of the port
    std::memcpy(r + pid_at, &rows[i].second, 4);
  }
  return out;
}

Result<std::vector<std::uint8_t>> SimTCP::Listeners(IPFamily family) {
  if (auto f = fail_.find(family); f != fail_.end()) return f->second;
  if (auto r = raw_.find(family); r != raw_.end()) return r->second;
  return Table(family, rows_[family]);
}

std::string SimFiles::key(std::string_view path) { return base::ToLowerASCII(cleanPath(path)); }

bool SimFiles::hasChildren(const std::string& k) const {
  const std::string prefix = k.ends_with('\\') ? k : k + "\\";
  auto it = nodes_.upper_bound(k);
  return it != nodes_.end() && it->first.starts_with(prefix);
}

void SimFiles::AddFolder(std::string_view path) {
  nodes_[key(path)] = {.kind = PathKind::Folder, .name = baseOf(path)};
}

void SimFiles::AddFile(std::string_view path, bool in_use) {
  nodes_[key(path)] = {.kind = PathKind::File, .in_use = in_use, .name = baseOf(path)};
}

void SimFiles::AddLink(std::string_view path) { nodes_[key(path)] = {.kind = PathKind::Link, .name = baseOf(path)}; }

void SimFiles::FailDeleteAtRestart(Error err) { pending_fail_ = std::move(err); }

void SimFiles::FailSetSecurity(Error err) { security_fail_ = std::move(err); }

bool SimFiles::Exists(std::string_view path) const { return nodes_.contains(key(path)); }

std::string SimFiles::RulesOf(std::string_view path) const {
  auto it = nodes_.find(key(path));
  return it == nodes_.end() ? "" : it->second.sddl;
}

bool SimFiles::OwnedByAdmins(std::string_view path) const {
  auto it = nodes_.find(key(path));
  return it != nodes_.end() && it->second.admins;
}

std::vector<std::string> SimFiles::PendingDeletes() const { return pending_; }

Result<PathKind> SimFiles::Look(std::string_view path) {
  auto it = nodes_.find(key(path));
  return it == nodes_.end() ? PathKind::Missing : it->second.kind;
}

Result<void> SimFiles::CreateFolders(std::string_view path) {
  const std::string cleaned = cleanPath(path);
  std::vector<std::string> chain;
  for (std::string p = cleaned; parentOf(p) != p; p = parentOf(p)) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto found = nodes_.find(key(*it));
    if (found == nodes_.end()) {
      AddFolder(*it);
    } else if (found->second.kind != PathKind::Folder) {
      return Error("Cannot create a file when that file already exists.");
    }
  }
  return Ok();
}

Result<void> SimFiles::SetSecurity(std::string_view path, std::string_view sddl, bool admins_owner) {
  if (security_fail_) return *security_fail_;
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return Error(winacl::ErrNotThere);
  it->second.sddl = std::string(sddl);
  if (admins_owner) it->second.admins = true;
  return Ok();
}

void SimFiles::FailList(std::string_view folder, Error err) { list_fail_.insert_or_assign(key(folder), std::move(err)); }

Result<std::vector<FolderEntry>> SimFiles::List(std::string_view folder) {
  const std::string k = key(folder);
  if (auto f = list_fail_.find(k); f != list_fail_.end()) return f->second;
  auto self = nodes_.find(k);
  if (self == nodes_.end()) return Error(winacl::ErrNotThere);
  if (self->second.kind != PathKind::Folder) return Error("The directory name is invalid.");
  std::vector<FolderEntry> out;
  const std::string prefix = k + "\\";
  for (auto it = nodes_.upper_bound(k); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    out.push_back({.Name = it->second.name, .Kind = it->second.kind});
  }
  return out;
}

Result<void> SimFiles::Remove(std::string_view path) {
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return Error(winacl::ErrNotThere);
  if (it->second.kind == PathKind::Folder) return Error("Access is denied.");
  if (it->second.in_use) return Error("The process cannot access the file because it is being used by another process.");
  nodes_.erase(it);
  return Ok();
}

Result<void> SimFiles::Rename(std::string_view from, std::string_view to) {
  auto it = nodes_.find(key(from));
  if (it == nodes_.end()) return Error(winacl::ErrNotThere);
  if (it->second.kind == PathKind::Folder) return Error("Access is denied.");
  if (nodes_.contains(key(to))) return Error("Cannot create a file when that file already exists.");
  node moved = it->second;
  moved.name = baseOf(to);
  nodes_.erase(it);
  nodes_.emplace(key(to), std::move(moved));
  return Ok();
}

Result<void> SimFiles::RemoveFolder(std::string_view folder) {
  const std::string k = key(folder);
  auto it = nodes_.find(k);
  if (it == nodes_.end()) return Error(winacl::ErrNotThere);
  if (hasChildren(k)) return Error("The directory is not empty.");
  nodes_.erase(it);
  return Ok();
}

Result<void> SimFiles::DeleteAtRestart(std::string_view path) {
  if (pending_fail_) return *pending_fail_;
  pending_.push_back(cleanPath(path));
  return Ok();
}

Result<std::string> SimFolders::Known(KnownFolder folder) {
  auto it = KnownDirs.find(folder);
  if (it == KnownDirs.end()) return Error("The system cannot find the file specified.");
  return it->second;
}

std::string SimFolders::Env(std::string_view name) {
  auto it = Vars.find(std::string(name));
  return it == Vars.end() ? "" : it->second;
}

}  // namespace quorvane::winsetup::testing
