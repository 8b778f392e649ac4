// Removal of the agent from its host: the plan, deleting what it names, the
// report to the server and the end of the process.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wake.h"
#include "install.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kStateFiles{kIDFile,         kCertFile,        kKeyFile,
                                                      kCAFile,         kSecretFile,      kReenrollMarker,
                                                      kUpdateFloorFile, kTrustFile};

bool isRoot(const fs::path& p) { return p.empty() || p == p.root_path(); }

programRun runProgramReal(const fs::path& program, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args.push_back(base::UTF8Of(program));
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // The service commands of the installed program need the service manager
  // on the search path, nothing else of this environment.
  if (const char* path = std::getenv("PATH")) cmd.Env = std::map<std::string, std::string>{{"PATH", path}};
  auto ran = base::RunCommand(base::Context::Background(), cmd);
  if (!ran) return {.Output = "", .Err = std::move(ran).error()};
  if (ran->ExitCode != 0) {
    return {.Output = ran->Output,
            .Err = Error(ran->Signal != 0 ? "signal: " + std::to_string(ran->Signal)
                                          : "exit status " + std::to_string(ran->ExitCode))};
  }
  return {.Output = ran->Output, .Err = std::nullopt};
}

}  // namespace

systemOps realSystemOps() {
  return {
      .RunProgram = runProgramReal,
      .FinishRemoval = finishRemovalHost,
      .RunningProgram = [] { return runningProgram(); },
      .ServiceStatus = [](const base::Context& ctx) { return serviceSpec().Status(ctx); },
      .ServiceStop = [](const base::Context& ctx) { return serviceSpec().Stop(ctx); },
      .ServiceUninstall = [](const base::Context& ctx) { return serviceSpec().Uninstall(ctx); },
  };
}

std::span<const std::string_view> stateFiles() { return kStateFiles; }

removalPlan agent::planRemoval(const fs::path& program) const {
  removalPlan plan;
  std::error_code ec;
  if (!configPath.empty()) {
    fs::path abs = fs::absolute(base::PathFromUTF8(configPath), ec);
    if (!ec) plan.configPath = abs;
  }
  fs::path data = fs::absolute(dataDir(), ec);
  if (!ec) plan.dataDir = data.lexically_normal();
  fs::path prog = program;
  if (prog.empty()) {
    if (auto p = hostOps().RunningProgram()) prog = *p;
  }
  if (!prog.empty()) {
    fs::path resolved = fs::canonical(prog, ec);
    if (!ec) prog = resolved;
    plan.programs = {prog, programWithSuffix(prog, ".old"), programWithSuffix(prog, ".new")};
    plan.programDir = prog.parent_path();
  }
  // The folder goes whole only when it is the agent's own: named as setup
  // names it, not the program's folder and never a root.
  fs::path dir = plan.dataDir;
  if (!dir.empty() && dir.filename().empty()) dir = dir.parent_path();
  plan.ownDataDir = !plan.dataDir.empty() && dir.filename() == kDataDirName && dir != plan.programDir && !isRoot(dir);
  return plan;
}

void note(removalLists& lists, const fs::path& path, const Result<void>& outcome) {
  if (outcome) {
    lists.removed.push_back(base::UTF8Of(path));
  } else {
    lists.notRemoved.push_back(base::UTF8Of(path) + ": " + outcome.error().Message());
  }
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<void> removeFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    return Error("remove " + base::UTF8Of(path) + ": " + base::ErrnoText(EISDIR));
  }
  // A missing file is no failure: what is to be gone is gone.
  fs::remove(path, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return Ok();
  return Error("remove " + base::UTF8Of(path) + ": " + base::ErrnoText(ec.value()));
}

bool removeEmptyDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  return fs::remove(dir, ec) && !ec;
}

bool serviceMissing(const Error& err) {
  std::string m = base::ToLowerASCII(err.Message());
  return m.find("not installed") != std::string::npos || m.find("does not exist") != std::string::npos ||
         m.find("not exist") != std::string::npos;
}

void removeConfigAndIdentity(const removalPlan& plan, removalLists& lists) {
  if (!plan.configPath.empty() && present(plan.configPath)) note(lists, plan.configPath, removeFile(plan.configPath));
  if (plan.dataDir.empty()) return;
  if (plan.ownDataDir) {
    if (!present(plan.dataDir)) return;
    std::error_code ec;
    fs::remove_all(plan.dataDir, ec);
    note(lists, plan.dataDir, ec ? Result<void>(Error("remove " + base::UTF8Of(plan.dataDir) + ": " + ec.message())) : Ok());
    return;
  }
  for (std::string_view name : stateFiles()) {
    fs::path p = plan.dataDir / name;
    if (present(p)) note(lists, p, removeFile(p));
  }
  if (!isRoot(plan.dataDir)) (void)removeEmptyDir(plan.dataDir);
}

std::string removalReport(bool ok, bool local, const removalLists& lists) {
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
  nlohmann::json body = {{"errors", list(lists.notRemoved)}, {"local", local}, {"ok", ok}, {"removed", list(lists.removed)}};
  return body.dump();
}

Result<void> agent::reportRemoved(const base::Context& ctx, bool ok, bool local, const removalLists& lists) {
  const std::string body = removalReport(ok, local, lists);
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kReportAttempts; attempt++) {
    auto sent = doRequest(ctx, "POST", "/api/v1/agents/" + pathSegment(agentID()) + "/removed", body, nullptr);
    if (sent) return Ok();
    last = std::move(sent).error();
    logger->Error("cannot confirm the removal to the server", {{"attempt", attempt}, {"error", *last}});
    if (!base::Sleep(ctx, clock, kReportRetryWait)) return *last;
  }
  return *last;
}

void agent::removeNow(const base::Context& ctx) {
  bool expected = false;
  if (!removing.compare_exchange_strong(expected, true)) return;
  removalPlan plan = planRemoval({});
  std::string program = plan.programs.empty() ? std::string() : base::UTF8Of(plan.programs.front());
  logger->Warn("removing this agent from its host on the server's request",
               {{"program", program}, {"config", base::UTF8Of(plan.configPath)}, {"data_dir", base::UTF8Of(plan.dataDir)}});
  removalLists lists;
  const std::string& name = serviceSpec().Name;
  if (inService) {
    if (auto r = hostOps().ServiceUninstall(ctx); !r && !serviceMissing(r.error())) {
      logger->Error("cannot unregister the service; the agent stays installed", {{"error", r.error()}});
      removalLists failed{.removed = {}, .notRemoved = {"unregister service " + name + ": " + r.error().Message()}};
      (void)reportRemoved(ctx, false, false, failed);
      removing.store(false);
      return;
    }
    lists.removed.push_back("service " + name);
  }
  removeConfigAndIdentity(plan, lists);
  pendingStep pending;
  if (auto r = removeProgram(plan, lists); !r) {
    lists.notRemoved.push_back("program " + program + ": " + r.error().Message());
  } else {
    pending = std::move(*r);
  }
  (void)reportRemoved(ctx, true, false, lists);
  logger->Warn("agent removed from this host",
               {{"removed", static_cast<int>(lists.removed.size())}, {"not_removed", static_cast<int>(lists.notRemoved.size())}});
  hostOps().FinishRemoval(pending, inService);
}

}  // namespace quorvane::agentcmd
