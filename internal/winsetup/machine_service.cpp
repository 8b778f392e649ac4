#include "winsetup/machine.h"

#include <fstream>

#include "appsentry/appsentry.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/wake.h"
#include "logging/logging.h"
#include "svc/svc.h"
#include "svc/win_system.h"
#include "version/version.h"
#include "winreg/winreg.h"
#include "winsetup/machine_internal.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

constexpr std::string_view kProgramName = "quorvane-server.exe";
constexpr std::string_view kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quorvane-server";

// Closes what a service operation opened, in the reverse order, on every way out.
class scmSession {
 public:
  explicit scmSession(svc::WinSystem& scm) : scm_(scm) {}
  scmSession(const scmSession&) = delete;
  scmSession& operator=(const scmSession&) = delete;
  ~scmSession() {
    if (service_ != 0) (void)scm_.CloseServiceHandle(service_);
    if (manager_ != 0) (void)scm_.CloseServiceHandle(manager_);
  }
  Result<void> Connect() {
    QV_ASSIGN_OR_RETURN(manager_, scm_.Connect());
    return Ok();
  }
  Result<void> Open() {
    QV_ASSIGN_OR_RETURN(service_, scm_.OpenService(manager_, svc::ServerSpec().Name));
    return Ok();
  }
  svc::SCHandle manager() const { return manager_; }
  svc::SCHandle service() const { return service_; }
  void adopt(svc::SCHandle service) { service_ = service; }

 private:
  svc::WinSystem& scm_;
  svc::SCHandle manager_ = 0;
  svc::SCHandle service_ = 0;
};

// The Windows command-line rule for one part.
std::string quotePart(std::string_view part) {
  if (part.empty()) return "\"\"";
  const bool enclose = part.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t slashes = 0;
  for (char c : part) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  out.append(enclose ? slashes * 2 : slashes, '\\');
  if (enclose) out += '"';
  return out;
}

Result<void> sleepOrDone(const base::Context& ctx, const base::Clock& clock) {
  if (!base::Sleep(ctx, clock, kPollEvery)) return *ctx.Err();
  return Ok();
}

std::string limitText(std::chrono::milliseconds limit) { return base::FormatDuration(limit); }

// Streams the file in overlapping blocks: a text cut at a block's end is
// found whole in the next one.
template <class Fn>
bool eachBlock(std::string_view path, Fn&& fn) {
  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kOverlap = 256;  // longer than any version or revision text
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  if (!in) return false;
  std::string window;
  std::vector<char> buf(kBlock);
  while (true) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(buf.data(), got);
    const bool last = got < buf.size();
    if (fn(std::string_view(window), last)) return true;
    if (last) break;
    if (window.size() > kOverlap) window.erase(0, window.size() - kOverlap);
  }
  return !in.bad();
}

// Waits until the service is in the wanted state, polling every 200 ms.
Result<void> waitState(const base::Context& ctx, const base::Clock& clock, svc::WinSystem& scm,
                              svc::SCHandle service, svc::ServiceState want, std::chrono::milliseconds limit) {
  const base::Time deadline = clock.Now() + limit;
  svc::ServiceState last = svc::ServiceState::Stopped;
  while (true) {
    QV_ASSIGN_OR_RETURN(svc::ServiceStatus st, scm.QueryStatus(service));
    last = st.State;
    if (last == want) return Ok();
    if (clock.Now() >= deadline) break;
    QV_RETURN_IF_ERROR(sleepOrDone(ctx, clock));
  }
  return Error("service state " + std::to_string(svc::StateNumber(last)) + " after " + limitText(limit) + ", want " +
               std::to_string(svc::StateNumber(want)));
}

}  // namespace

Error joinErrors(const std::vector<Error>& errs) {
  std::string text;
  const Sentinel* tag = nullptr;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
    for (const Error* n = &e; n != nullptr && tag == nullptr; n = n->Cause()) tag = n->OwnTag();
  }
  Error joined(text);
  if (tag != nullptr) joined.Tag(*tag);
  return joined;
}

std::string serviceCommand(std::string_view program, std::string_view config) {
  std::string out = quotePart(program) + " service run";
  if (!config.empty()) out += " -config " + quotePart(config);
  return out;
}

Ver InstalledVersion(std::string_view program) {
  std::string revision;
  bool readable = eachBlock(program, [&](std::string_view window, bool) {
    revision = version::RevisionIn(window);
    return !revision.empty();
  });
  if (!readable || revision.empty()) return {};
  std::string found;
  readable = eachBlock(program, [&](std::string_view window, bool last) {
    std::string text = VersionIn(window, revision);
    if (text.empty()) return false;
    // A match at the very end of a window may be cut; the next window has it whole.
    const std::size_t at = window.find(text);
    if (!last && at + text.size() + 128 > window.size()) return false;
    found = std::move(text);
    return true;
  });
  if (!readable) return {};
  return ParseVer(found).first;
}

Machine::Machine(const logging::Logger& log, std::string setup_exe, MachineLayers layers)
    : Log(&log), SetupExe(std::move(setup_exe)), layers_(layers) {}

Result<winsetup::Inventory> Machine::Inventory(const base::Context&) {
  winsetup::Inventory inv;
  scmSession scm(*layers_.SCM);
  if (auto c = scm.Connect(); !c) return Wrap("connect to the service manager (run elevated)", std::move(c).error());
  if (scm.Open()) {
    auto cfg = layers_.SCM->QueryConfig(scm.service());
    if (!cfg) return Wrap("service config", std::move(cfg).error());
    inv.ServicePresent = true;
    inv.ServiceCommand = cfg->BinaryPath;
    inv.ServiceExe = ServiceExeOf(cfg->BinaryPath);
    inv.ServiceConfig = ConfigOf(cfg->BinaryPath);
    inv.ServiceDisabled = cfg->StartType == svc::kStartDisabled;
    if (auto st = layers_.SCM->QueryStatus(scm.service())) inv.ServiceRunning = st->State != svc::ServiceState::Stopped;
    if (!inv.ServiceExe.empty()) {
      auto kind = layers_.Files->Look(parentOf(inv.ServiceExe));
      inv.ServiceDirOK = kind && *kind == PathKind::Folder;
    }
  }
  inv.AppsDir = appsentry::InstallLocation(*layers_.Registry);
  if (!inv.AppsDir.empty()) {
    auto kind = layers_.Files->Look(cleanPath(inv.AppsDir + "\\" + std::string(kProgramName)));
    inv.AppsDirOK = kind && *kind == PathKind::File;
  }
  inv.Dir = Target(DefaultDir(*layers_.Known), protectedDirs(*layers_.Known), inv);
  auto is_file = [&](const std::string& p) {
    auto kind = layers_.Files->Look(p);
    return kind && *kind == PathKind::File;
  };
  std::string exe = inv.ServiceExe;
  if (exe.empty() || !is_file(exe)) exe = cleanPath(inv.Dir + "\\" + std::string(kProgramName));
  if (is_file(exe)) {
    inv.ExePresent = true;
    inv.Installed = InstalledVersion(exe);
  }
  return inv;
}


namespace {

// Waits for the stopped service's process to end, ending it when it stays.
Result<void> waitExit(const logging::Logger& log, Processes& procs, ProcHandle process) {
  if (process == 0) return Ok();
  QV_ASSIGN_OR_RETURN(bool ended, procs.Wait(process, std::chrono::seconds(5)));
  if (ended) return Ok();
  log.Warn("process of the stopped service still there, ending it");
  if (auto t = procs.Terminate(process, 1); !t) return Wrap("end the stopped service's process", std::move(t).error());
  QV_ASSIGN_OR_RETURN(ended, procs.Wait(process, std::chrono::seconds(10)));
  if (ended) return Ok();
  return Error("the stopped service's process does not end");
}

}  // namespace

Result<void> endProcess(Processes& procs, std::uint32_t pid) {
  QV_ASSIGN_OR_RETURN(ProcHandle h, procs.Open(pid, Terminate));
  auto ended = procs.Terminate(h, 1);
  procs.Close(h);
  return ended;
}

void mayEndAnyProcess(const logging::Logger& log, Processes& procs) {
  if (auto r = procs.EnableDebugPrivilege(); !r) log.Warn("processes of other users may stay", {{"error", r.error()}});
}

Result<void> Machine::StopService(const base::Context& ctx) {
  svc::WinSystem& scm = *layers_.SCM;
  const base::Clock& clock = *layers_.Clock;
  scmSession session(scm);
  QV_RETURN_IF_ERROR(session.Connect());
  if (!session.Open()) return Ok();
  QV_ASSIGN_OR_RETURN(svc::ServiceStatus status, scm.QueryStatus(session.service()));
  if (status.State == svc::ServiceState::Stopped) return Ok();
  mayEndAnyProcess(*Log, *layers_.Procs);

  // The manager must not restart a process ended below; the actions come
  // back on every way out.
  struct recoveryBack {
    svc::WinSystem& scm;
    svc::SCHandle service;
    const logging::Logger& log;
    bool taken = false;
    ~recoveryBack() {
      if (!taken) return;
      if (auto r = svc::SetRecovery(scm, service); !r) log.Warn("recovery actions not set back", {{"error", r.error()}});
    }
  } recovery{scm, session.service(), *Log};
  if (auto r = scm.SetFailureActions(session.service(), svc::FailureActions{}); !r) {
    Log->Warn("recovery actions not taken away", {{"error", r.error()}});
  } else {
    recovery.taken = true;
  }

  struct processCloser {
    Processes& procs;
    ProcHandle h = 0;
    ~processCloser() {
      if (h != 0) procs.Close(h);
    }
  } process{*layers_.Procs};
  if (status.ProcessID != 0) {
    if (auto h = layers_.Procs->Open(status.ProcessID, Synchronize | Terminate)) process.h = *h;
  }

  if (auto stop = scm.StopService(session.service()); !stop && !stop.error().Is(svc::ErrServiceNotActive)) {
    Log->Warn("stop refused", {{"error", stop.error()}});
  }
  if (auto waited = waitState(ctx, clock, scm, session.service(), svc::ServiceState::Stopped, std::chrono::seconds(30));
      !waited) {
    // A caller that gave up wants no process ended on its behalf.
    if (ctx.Done()) return waited;
    QV_ASSIGN_OR_RETURN(svc::ServiceStatus again, scm.QueryStatus(session.service()));
    Log->Warn("service did not stop, ending its process", {{"pid", again.ProcessID}});
    if (again.ProcessID != 0) {
      if (auto e = endProcess(*layers_.Procs, again.ProcessID); !e) {
        Log->Error("service process not ended", {{"pid", again.ProcessID}, {"error", e.error()}});
      }
    }
    QV_RETURN_IF_ERROR(
        waitState(ctx, clock, scm, session.service(), svc::ServiceState::Stopped, std::chrono::seconds(10)));
  }
  return waitExit(*Log, *layers_.Procs, process.h);
}

Result<void> Machine::StartService(const base::Context& ctx) {
  svc::WinSystem& scm = *layers_.SCM;
  const base::Clock& clock = *layers_.Clock;
  scmSession session(scm);
  QV_RETURN_IF_ERROR(session.Connect());
  QV_RETURN_IF_ERROR(session.Open());
  if (auto start = scm.StartService(session.service()); !start && !start.error().Is(svc::ErrServiceAlreadyRunning)) {
    return start;
  }
  QV_RETURN_IF_ERROR(
      waitState(ctx, clock, scm, session.service(), svc::ServiceState::Running, std::chrono::seconds(90)));
  // A service that fails at once reaches running first: watch it a while.
  const base::Time until = clock.Now() + std::chrono::seconds(5);
  while (clock.Now() < until) {
    QV_RETURN_IF_ERROR(sleepOrDone(ctx, clock));
    QV_ASSIGN_OR_RETURN(svc::ServiceStatus st, scm.QueryStatus(session.service()));
    if (st.State != svc::ServiceState::Running) {
      return Error("the service stopped right after its start, state " + std::to_string(svc::StateNumber(st.State)));
    }
  }
  return Ok();
}

namespace {

Result<void> registerEventSource(winreg::Registry& registry) {
  if (registry.Open(kEventSourceKey, winreg::Query)) return Ok();
  QV_ASSIGN_OR_RETURN(auto key, registry.Create(kEventSourceKey));
  QV_RETURN_IF_ERROR(key->SetDWord("CustomSource", 1));
  QV_RETURN_IF_ERROR(key->SetExpandString("EventMessageFile", "%SystemRoot%\\System32\\EventCreate.exe"));
  return key->SetDWord("TypesSupported", 7);
}

Result<void> applyService(svc::WinSystem& scm, winreg::Registry& registry, std::string_view program,
                          std::string_view config) {
  const svc::Spec& spec = svc::ServerSpec();
  scmSession session(scm);
  QV_RETURN_IF_ERROR(session.Connect());
  const std::string command = serviceCommand(program, config);
  if (!session.Open()) {
    svc::ServiceRecord record{.Name = spec.Name,
                              .DisplayName = spec.DisplayName,
                              .Description = spec.Description,
                              .BinaryPath = command,
                              .AutoStart = true,
                              .Account = "",
                              .ErrorControl = svc::kErrorIgnore};
    auto created = scm.CreateService(session.manager(), record);
    if (!created) return Wrap("create service", std::move(created).error());
    session.adopt(*created);
  } else {
    if (auto cfg = scm.QueryConfig(session.service()); !cfg) return Wrap("service config", std::move(cfg).error());
    auto changed = scm.ChangeConfig(session.service(), {.BinaryPath = command,
                                                        .DisplayName = spec.DisplayName,
                                                        .Description = spec.Description,
                                                        .AutoStart = true});
    if (!changed) return Wrap("update service", std::move(changed).error());
  }
  if (auto r = svc::SetRecovery(scm, session.service()); !r) return Wrap("recovery actions", std::move(r).error());
  if (auto r = registerEventSource(registry); !r) return Wrap("event source", std::move(r).error());
  return Ok();
}

}  // namespace

Result<void> Machine::ApplyService(std::string_view exe, std::string_view config) {
  const base::Clock& clock = *layers_.Clock;
  const base::Time deadline = clock.Now() + std::chrono::seconds(30);
  bool warned = false;
  while (true) {
    auto applied = applyService(*layers_.SCM, *layers_.Registry, exe, config);
    if (applied || !applied.error().Is(svc::ErrServiceMarkedForDelete) || clock.Now() >= deadline) return applied;
    if (!warned) {
      Log->Warn("old service still marked for deletion, waiting");
      warned = true;
    }
    // No context: a run that was asked to stop still needs its service back.
    (void)base::Sleep(base::Context::Background(), clock, kPollEvery);
  }
}

Result<void> Machine::RevertService(const winsetup::Inventory& inv) {
  svc::WinSystem& scm = *layers_.SCM;
  scmSession session(scm);
  QV_RETURN_IF_ERROR(session.Connect());
  if (!session.Open()) return Ok();
  if (inv.ServicePresent) {
    QV_ASSIGN_OR_RETURN(svc::ServiceConfig cfg, scm.QueryConfig(session.service()));
    if (cfg.BinaryPath == inv.ServiceCommand) return Ok();
    return scm.ChangeConfig(session.service(), {.BinaryPath = inv.ServiceCommand});
  }
  QV_RETURN_IF_ERROR(scm.DeleteService(session.service()));
  if (auto r = layers_.Registry->DeleteKey(kEventSourceKey); !r) {
    Log->Info("no event source removed", {{"error", r.error()}});
  }
  return Ok();
}

Result<void> Machine::DeleteService() {
  svc::WinSystem& scm = *layers_.SCM;
  scmSession session(scm);
  if (auto c = session.Connect(); !c) return Wrap("connect to the service manager (run elevated)", c.error());
  if (session.Open()) {
    auto deleted = scm.DeleteService(session.service());
    if (!deleted && !deleted.error().Is(svc::ErrServiceMarkedForDelete)) {
      return Wrap("delete service", deleted.error());
    }
    Log->Info("service removed", {{"name", svc::ServerSpec().Name}});
  }
  if (auto r = layers_.Registry->DeleteKey(kEventSourceKey); !r) {
    Log->Info("no event source removed", {{"error", r.error()}});
  }
  return Ok();
}

}  // namespace quorvane::winsetup
