#include "svc/win_system_sim.h"

namespace quorvane::svc {
namespace {

Error invalidHandle() { return Error("The handle is invalid."); }

}  // namespace

SimWinSystem::SimWinSystem() : executable_("C:\\Program Files\\Quorvane\\quorvane-server.exe") {}

void SimWinSystem::SetExecutable(std::string path) {
  std::lock_guard lock(mu_);
  executable_ = std::move(path);
}

void SimWinSystem::SetIsService(bool under_manager) {
  std::lock_guard lock(mu_);
  under_manager_ = under_manager;
}

void SimWinSystem::Fail(SimSCMOp op, Error err) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::move(err));
}

void SimWinSystem::AddService(ServiceRecord record, ServiceState state) {
  std::lock_guard lock(mu_);
  std::string name = record.Name;
  Entry& e = services_[name];
  const std::uint32_t start = record.AutoStart ? kStartAuto : kStartDemand;
  e.record = std::move(record);
  e.state = state;
  e.start_type = start;
  e.running_since = NowLocked();
}

void SimWinSystem::DisableService(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = services_.find(std::string(name)); it != services_.end()) it->second.start_type = kStartDisabled;
}

void SimWinSystem::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  NotifyChanged();
}

std::optional<ServiceRecord> SimWinSystem::Record(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::string(name));
  if (it == services_.end()) return std::nullopt;
  return it->second.record;
}

std::optional<ServiceState> SimWinSystem::StateOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::string(name));
  if (it == services_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<FailureActions> SimWinSystem::FailureActionsOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::string(name));
  if (it == services_.end()) return std::nullopt;
  return it->second.failure_actions;
}

std::vector<std::string> SimWinSystem::DetachedLaunches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

int SimWinSystem::OpenHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(handles_.size());
}

bool SimWinSystem::Dispatching(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::string(name));
  return it != services_.end() && it->second.dispatching;
}

void SimWinSystem::SetClock(const base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

void SimWinSystem::SetBehaviour(std::string_view name, SimServiceBehaviour behaviour) {
  std::lock_guard lock(mu_);
  services_[std::string(name)].behaviour = behaviour;
}

void SimWinSystem::SetState(std::string_view name, ServiceState state) {
  {
    std::lock_guard lock(mu_);
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return;
    it->second.state = state;
    if (state == ServiceState::Running) it->second.running_since = NowLocked();
  }
  changed_.notify_all();
}

std::optional<std::string> SimWinSystem::DescriptionOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::string(name));
  if (it == services_.end()) return std::nullopt;
  return it->second.record.Description;
}

int SimWinSystem::Calls(SimSCMOp op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

base::Time SimWinSystem::NowLocked() const { return clock_ != nullptr ? clock_->Now() : base::Time{}; }

void SimWinSystem::AdvanceLocked(Entry& entry) {
  const base::Time now = NowLocked();
  if (entry.state == ServiceState::StopPending && !entry.dispatching && entry.behaviour.StopTakes &&
      now >= entry.stop_due) {
    entry.state = ServiceState::Stopped;
  }
  if (entry.state == ServiceState::Running && entry.behaviour.StopsAfterStart &&
      now >= entry.running_since + *entry.behaviour.StopsAfterStart) {
    entry.state = ServiceState::Stopped;
  }
}

std::optional<Error> SimWinSystem::FailureLocked(SimSCMOp op) {
  calls_[op]++;
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<SimWinSystem::Entry*> SimWinSystem::ServiceLocked(SCHandle h) {
  auto it = handles_.find(h);
  if (it == handles_.end() || it->second.manager) return invalidHandle();
  auto svc = services_.find(it->second.name);
  // A service deleted behind an open handle.
  if (svc == services_.end()) return Error(ErrServiceMarkedForDelete);
  return &svc->second;
}

Result<SCHandle> SimWinSystem::Connect() {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Connect)) return *err;
  SCHandle h = next_handle_++;
  handles_[h] = OpenHandle{.manager = true};
  return h;
}

Result<SCHandle> SimWinSystem::OpenService(SCHandle manager, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Open)) return *err;
  auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.manager) return invalidHandle();
  if (services_.find(std::string(name)) == services_.end()) return Error(ErrServiceDoesNotExist);
  SCHandle h = next_handle_++;
  handles_[h] = OpenHandle{.name = std::string(name)};
  return h;
}

Result<SCHandle> SimWinSystem::CreateService(SCHandle manager, const ServiceRecord& record) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Create)) return *err;
  auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.manager) return invalidHandle();
  if (services_.count(record.Name) > 0) return Error("The specified service already exists.");
  services_[record.Name] = Entry{.record = record, .start_type = record.AutoStart ? kStartAuto : kStartDemand};
  SCHandle h = next_handle_++;
  handles_[h] = OpenHandle{.name = record.Name};
  return h;
}

Result<void> SimWinSystem::DeleteService(SCHandle service) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Delete)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  services_.erase(entry->record.Name);
  return Ok();
}

Result<void> SimWinSystem::StartService(SCHandle service) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Start)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  AdvanceLocked(*entry);
  if (entry->state != ServiceState::Stopped) return Error(ErrServiceAlreadyRunning);
  entry->state = ServiceState::Running;
  entry->running_since = NowLocked();
  return Ok();
}

Result<void> SimWinSystem::StopService(SCHandle service) {
  {
    std::lock_guard lock(mu_);
    if (auto err = FailureLocked(SimSCMOp::Stop)) return *err;
    QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
    AdvanceLocked(*entry);
    if (entry->state == ServiceState::Stopped) return Error(ErrServiceNotActive);
    if (entry->behaviour.StopTakes && !entry->dispatching) {
      if (entry->state != ServiceState::StopPending) entry->stop_due = NowLocked() + *entry->behaviour.StopTakes;
      entry->state = ServiceState::StopPending;
    } else if (entry->dispatching) {
      entry->state = ServiceState::StopPending;
      entry->stop_requested = true;
    } else {
      entry->state = ServiceState::Stopped;
    }
  }
  changed_.notify_all();
  return Ok();
}

Result<ServiceState> SimWinSystem::QueryState(SCHandle service) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Query)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  AdvanceLocked(*entry);
  return entry->state;
}

Result<ServiceStatus> SimWinSystem::QueryStatus(SCHandle service) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Query)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  AdvanceLocked(*entry);
  const std::uint32_t pid = entry->state == ServiceState::Stopped ? 0 : entry->behaviour.ProcessID;
  return ServiceStatus{.State = entry->state, .ProcessID = pid};
}

Result<ServiceConfig> SimWinSystem::QueryConfig(SCHandle service) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::QueryConfig)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  return ServiceConfig{.BinaryPath = entry->record.BinaryPath,
                       .StartType = entry->start_type,
                       .Account = entry->record.Account,
                       .DisplayName = entry->record.DisplayName};
}

Result<void> SimWinSystem::ChangeConfig(SCHandle service, const ConfigChange& change) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::ChangeConfig)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  entry->record.BinaryPath = change.BinaryPath;
  if (change.DisplayName) entry->record.DisplayName = *change.DisplayName;
  if (change.Description) entry->record.Description = *change.Description;
  if (change.AutoStart) {
    entry->start_type = kStartAuto;
    entry->record.AutoStart = true;
  }
  return Ok();
}

Result<void> SimWinSystem::SetFailureActions(SCHandle service, const FailureActions& actions) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::SetFailureActions)) return *err;
  QV_ASSIGN_OR_RETURN(Entry * entry, ServiceLocked(service));
  entry->failure_actions = actions;
  return Ok();
}

Result<void> SimWinSystem::CloseServiceHandle(SCHandle h) {
  std::lock_guard lock(mu_);
  if (handles_.erase(h) == 0) return invalidHandle();
  if (auto err = FailureLocked(SimSCMOp::Close)) return *err;
  return Ok();
}

Result<bool> SimWinSystem::IsService() {
  std::lock_guard lock(mu_);
  return under_manager_;
}

Result<void> SimWinSystem::Dispatch(const base::Context& ctx, std::string_view name, Program& program) {
  std::string key(name);
  {
    std::lock_guard lock(mu_);
    auto it = services_.find(key);
    if (it == services_.end()) return Error("The service process could not connect to the service controller.");
    it->second.state = ServiceState::StartPending;
    it->second.dispatching = true;
    it->second.stop_requested = false;
  }
  auto started = program.Start();
  if (!started) {
    std::lock_guard lock(mu_);
    services_[key].state = ServiceState::Stopped;
    services_[key].dispatching = false;
    return started;
  }
  // Registered outside the lock: the callback takes it, and ending the
  // registration waits for a running callback.
  auto reg = ctx.OnDone([this] { NotifyChanged(); });
  {
    std::unique_lock lock(mu_);
    services_[key].state = ServiceState::Running;
    changed_.wait(lock, [&] {
      auto it = services_.find(key);
      return it == services_.end() || it->second.stop_requested || ctx.Done();
    });
  }
  reg.Reset();
  auto stopped = program.Stop();
  std::lock_guard lock(mu_);
  if (auto it = services_.find(key); it != services_.end()) {
    it->second.state = ServiceState::Stopped;
    it->second.dispatching = false;
  }
  return stopped;
}

void SimWinSystem::WaitInterrupt(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] { NotifyChanged(); });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return interrupted_ || ctx.Done(); });
  }
  reg.Reset();
}

void SimWinSystem::NotifyChanged() {
  // Taking the lock orders this wake-up after a waiter's check.
  { std::lock_guard lock(mu_); }
  changed_.notify_all();
}

Result<std::string> SimWinSystem::Executable() {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::Executable)) return *err;
  return executable_;
}

Result<void> SimWinSystem::StartDetached(std::string_view command_line) {
  std::lock_guard lock(mu_);
  if (auto err = FailureLocked(SimSCMOp::StartDetached)) return *err;
  launches_.emplace_back(command_line);
  return Ok();
}

}  // namespace quorvane::svc
