#pragma once

// A simulated session for the installer's runs: the named mutexes of one
// machine (shared between the installers of a test), and every program
// started, recorded instead of run.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "winsetup/desktop.h"

namespace quorvane::winsetup::testing {

// The named mutexes of one simulated machine.
struct SimMutexes {
  base::Mutex Mu;
  std::set<std::string> Names QV_GUARDED_BY(Mu);
};

class SimDesktop final : public Desktop {
 public:
  struct Started {
    bool AsShellUser = false;
    std::string Program;
    std::string Args;               // the text after the program (StartAsShellUser)
    std::vector<std::string> Argv;  // the arguments (Start)
    std::string Folder;
    Show Shows = Show::Hidden;      // (Start)
  };

  explicit SimDesktop(std::shared_ptr<SimMutexes> mutexes = std::make_shared<SimMutexes>());

  bool IsElevated = true;
  std::string Self = "C:\\Users\\me\\Downloads\\quorvane-setup.exe";
  std::uint32_t ID = 4242;
  std::string Temp = "C:\\Users\\me\\AppData\\Local\\Temp";
  // What StartAsShellUser and Start fail with, when set.
  std::optional<Error> ShellFails;
  std::optional<Error> StartFails;

  std::vector<Started> Starts() const;

  bool Elevated() override { return IsElevated; }
  Result<std::function<void()>> CreateMutex(std::string_view name) override;
  Result<void> StartAsShellUser(std::string_view program, std::string_view args) override;
  Result<void> Start(std::string_view program, const std::vector<std::string>& args, std::string_view folder,
                     Show show) override;
  Result<std::string> SelfPath() override { return Self; }
  std::uint32_t SelfID() override { return ID; }
  std::string TempDir() override { return Temp; }

 private:
  std::shared_ptr<SimMutexes> mutexes_;
  mutable base::Mutex mu_;
  std::vector<Started> starts_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::winsetup::testing
