// The uninstall command: the agent taken off its host by hand.
#include <cstdio>

#include "base/file.h"
#include "base/strings.h"
#include "base/wake.h"
#include "cli/flags.h"
#include "install.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

class discardWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::shared_ptr<logging::Logger> discardLogger() { return logging::New("error", "text", std::make_shared<discardWriter>()); }

Result<void> removeWithRetry(const fs::path& path, const base::Clock& clock,
                             const std::function<Result<void>(const fs::path&)>& remove) {
  Result<void> last = Ok();
  for (int attempt = 0; attempt < kRemoveAttempts; attempt++) {
    last = remove(path);
    if (last) return last;
    // Only Windows keeps a program file busy for a while.
    std::string m = base::ToLowerASCII(last.error().Message());
    if (m.find("used by another process") == std::string::npos && m.find("access is denied") == std::string::npos) {
      return last;
    }
    if (attempt + 1 < kRemoveAttempts) base::Sleep(base::Context::Background(), clock, kRemoveRetryWait);
  }
  return last;
}

Result<void> runUninstall(const process& proc, std::span<const std::string> words, const base::Clock& clock) {
  cli::FlagSet flags("uninstall", proc.Err);
  std::string dir_flag;
  flags.StringVar(&dir_flag, "dir", defaultInstallDir(proc.Env), "installation folder of the agent");
  QV_RETURN_IF_ERROR(flags.Parse(words));
  QV_RETURN_IF_ERROR(requireAdmin(adminTask::Uninstall));
  std::error_code ec;
  fs::path dir = fs::absolute(base::PathFromUTF8(dir_flag), ec);
  if (ec) return Error("make " + base::Quote(dir_flag) + " absolute: " + ec.message());
  dir = dir.lexically_normal();
  if (dir.filename().empty() && dir != dir.root_path()) dir = dir.parent_path();
  const fs::path program = dir / programFileName();
  const fs::path config_path = dir / kConfigFileName;
  systemOps& ops = hostOps();
  const base::Context bg = base::Context::Background();

  auto status = ops.ServiceStatus(bg);
  const bool registered = status && *status != "not installed";
  if (!registered && !present(program) && !present(config_path)) {
    printLine(proc, "no agent installed in " + base::UTF8Of(dir) + " - nothing to do");
    return Ok();
  }

  config::Agent section = config::Default().Agent;
  const bool has_config = present(config_path);
  if (auto loaded = config::Load(base::UTF8Of(config_path), proc.Env)) section = loaded->Agent;
  if (section.DataDir.empty()) section.DataDir = std::string(kDataDirName);
  if (const fs::path data = base::PathFromUTF8(section.DataDir); !data.is_absolute()) {
    section.DataDir = base::UTF8Of((dir / data).lexically_normal());
  }

  auto a = newAgent(section, discardLogger(), clock, realHostFacts());
  if (has_config) a->configPath = base::UTF8Of(config_path);
  bool identity = false;
  if (auto ident = a->loadIdentity(); ident && !ident->ID.empty()) {
    identity = true;
    a->setIdentity(ident->ID, ident->Secret.Clone());
    if (auto c = a->serverClient(*ident)) a->setClient(*c);
  }

  removalLists lists;
  const std::string& name = serviceSpec().Name;
  if (registered) {
    (void)ops.ServiceStop(bg);
    if (auto r = ops.ServiceUninstall(bg); !r && !serviceMissing(r.error())) {
      return Error::WithCause("unregister the service " + name + ": " + r.error().Message() + " (nothing was removed)",
                              r.error());
    }
    lists.removed.push_back("service " + name);
  }

  removalPlan plan = a->planRemoval(program);
  removeConfigAndIdentity(plan, lists);
  pendingStep pending;
  auto running = ops.RunningProgram();
  if (running && sameFile(*running, program)) {
    QV_ASSIGN_OR_RETURN(pending, removeProgram(plan, lists));
  } else {
    for (const auto& p : plan.programs) {
      std::error_code status_ec;
      if (fs::exists(fs::symlink_status(p, status_ec))) note(lists, p, removeWithRetry(p, clock));
    }
    if (dir != dir.root_path() && removeEmptyDir(dir)) lists.removed.push_back(base::UTF8Of(dir));
  }

  if (identity) {
    auto [ctx, cancel] = base::WithTimeout(bg, kUninstallReportTimeout);
    if (auto r = a->reportRemoved(ctx, true, true, lists); !r) {
      printLine(proc, "warning: the server could not be told (" + r.error().Message() +
                          "); delete the agent there under Agents");
    } else {
      printLine(proc, "the server deleted the agent's record");
    }
    cancel();
  }
  std::string removed = "removed:", not_removed = "not removed:";
  for (const auto& e : lists.removed) removed += " " + e;
  for (const auto& e : lists.notRemoved) not_removed += " " + e;
  printLine(proc, removed);
  printLine(proc, not_removed);
  if (!lists.notRemoved.empty()) return Error(std::to_string(lists.notRemoved.size()) + " items could not be removed");
  printLine(proc, "agent uninstalled");
  if (pending) ops.FinishRemoval(pending, false);
  return Ok();
}

}  // namespace quorvane::agentcmd
