#include "winsetup/desktop_testing.h"

namespace quorvane::winsetup::testing {

SimDesktop::SimDesktop(std::shared_ptr<SimMutexes> mutexes) : mutexes_(std::move(mutexes)) {}

std::vector<SimDesktop::Started> SimDesktop::Starts() const {
  base::MutexLock lock(mu_);
  return starts_;
}

Result<std::function<void()>> SimDesktop::CreateMutex(std::string_view name) {
  base::MutexLock lock(mutexes_->Mu);
  if (!mutexes_->Names.insert(std::string(name)).second) {
    return Error("Cannot create a file when that file already exists.").Tag(ErrMutexTaken);
  }
  return std::function<void()>([m = mutexes_, n = std::string(name)] {
    base::MutexLock released(m->Mu);
    m->Names.erase(n);
  });
}

Result<void> SimDesktop::StartAsShellUser(std::string_view program, std::string_view args) {
  if (ShellFails) return *ShellFails;
  base::MutexLock lock(mu_);
  starts_.push_back({.AsShellUser = true, .Program = std::string(program), .Args = std::string(args)});
  return Ok();
}

Result<void> SimDesktop::Start(std::string_view program, const std::vector<std::string>& args, std::string_view folder,
                               Show show) {
  if (StartFails) return *StartFails;
  base::MutexLock lock(mu_);
  starts_.push_back({.Program = std::string(program), .Argv = args, .Folder = std::string(folder), .Shows = show});
  return Ok();
}

}  // namespace quorvane::winsetup::testing
