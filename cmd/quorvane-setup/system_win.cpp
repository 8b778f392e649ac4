// The installer's environment on Windows: this system's layers, the progress
// window, and the payload appended to the running program.
#include <cstdlib>
#include <map>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "setup.h"
#include "setupui/setupui.h"
#include "svc/command.h"
#include "version/version.h"
#include "winsetup/archive.h"
#include "winsetup/machine.h"

extern char** environ;

namespace quorvane::setupcmd {
namespace {

class boxWindow final : public Window {
 public:
  explicit boxWindow(std::unique_ptr<setupui::Box> box) : box_(std::move(box)) {}
  void Begin(std::string_view key, double fraction) override { box_->Begin(key, fraction); }
  void Finish(std::string_view key, std::string_view address) override { box_->Finish(key, address); }
  void Fail(std::string_view key) override { box_->Fail(key); }
  void Wait() override { box_->Wait(); }

 private:
  std::unique_ptr<setupui::Box> box_;
};

// The environment as the program found it at its start.
config::Environment processEnvironment() {
  config::Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace

Env SystemEnv() {
  static const std::unique_ptr<winsetup::Desktop> desktop = winsetup::NewWin32Desktop();
  static const winsetup::MachineLayers layers = winsetup::NewMachineLayers();
  Env env;
  env.Session = desktop.get();
  env.Known = layers.Known;
  env.Clock = &base::RealClock::Get();
  env.Config = processEnvironment();
  env.Version = std::string(version::Version);
  env.OpenWindow = [](std::string lang, std::function<void()> open_log) -> Result<std::unique_ptr<Window>> {
    setupui::Deps deps{.Lang = std::move(lang), .OnOpenLog = std::move(open_log)};
    QV_ASSIGN_OR_RETURN(auto box, setupui::Open(std::move(deps)));
    return std::unique_ptr<Window>(std::make_unique<boxWindow>(std::move(box)));
  };
  env.PayloadTree = []() -> Result<std::shared_ptr<const winsetup::Tree>> {
    QV_ASSIGN_OR_RETURN(std::string self, desktop->SelfPath());
    return winsetup::OpenArchive(base::PathFromUTF8(self));
  };
  const config::Environment cfg_env = env.Config;
  env.NewMachine = [cfg_env](const logging::Logger& log, std::string setup_exe) {
    auto m = std::make_shared<winsetup::Machine>(log, std::move(setup_exe), layers);
    m->Env = cfg_env;
    return std::shared_ptr<winsetup::System>(m);
  };
  env.Remove = [cfg_env](const logging::Logger& log, const winsetup::Inventory& inv) {
    winsetup::Machine m(log, "", layers);
    m.Env = cfg_env;
    return winsetup::Remove(base::Context::Background(), m, inv, *desktop, svc::Win32Commands());
  };
  env.HeldBy = [](const logging::Logger& log, std::string_view addr) {
    winsetup::Machine m(log, "", layers);
    return m.HeldBy(addr);
  };
  env.WaitWeb = [](std::string_view url, std::chrono::milliseconds limit) {
    return winsetup::WaitWeb(url, limit, base::RealClock::Get());
  };
  env.Bindable = [](std::string_view addr) { return winsetup::Bindable(addr); };
  return env;
}

}  // namespace quorvane::setupcmd
