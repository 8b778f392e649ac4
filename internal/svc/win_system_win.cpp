// The service control manager and process operations over Win32 (wide
// calls; UTF-8 at the edges). Errors carry the system's own text.
#include <windows.h>
#include <tlhelp32.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/wintext.h"
#include "svc/win_system.h"

namespace quorvane::svc {
namespace {

// The service control manager's limit of a service's key name.
constexpr std::size_t kMaxServiceName = 256;
// Far above the 8 KB the manager documents for a configuration, so a long
// command line still reads; anything larger is refused, not allocated.
constexpr DWORD kMaxConfigBytes = 64 * 1024;

Error SystemError(DWORD code) {
  Error err(base::WinSystemMessage(code));
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST: err.Tag(ErrServiceDoesNotExist); break;
    case ERROR_SERVICE_ALREADY_RUNNING: err.Tag(ErrServiceAlreadyRunning); break;
    case ERROR_SERVICE_NOT_ACTIVE: err.Tag(ErrServiceNotActive); break;
    case ERROR_SERVICE_MARKED_FOR_DELETE: err.Tag(ErrServiceMarkedForDelete); break;
    default: break;
  }
  return err;
}

Error LastError() { return SystemError(::GetLastError()); }

SC_HANDLE Raw(SCHandle h) { return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(h)); }
SCHandle Wrap(SC_HANDLE h) { return static_cast<SCHandle>(reinterpret_cast<std::uintptr_t>(h)); }

Result<std::wstring> Wide(std::string_view text, std::string_view what) {
  auto w = base::WideFromUtf8(text);
  if (!w) return Error(std::string(what) + " is not valid UTF-8");
  if (w->find(L'\0') != std::wstring::npos) return Error(std::string(what) + " holds a NUL");
  return *w;
}

Result<std::wstring> ServiceName(std::string_view name) {
  if (name.empty()) return Error("service name is empty");
  if (name.size() > kMaxServiceName) {
    return Error("service name is longer than " + std::to_string(kMaxServiceName) + " characters");
  }
  if (name.find_first_of("/\\") != std::string_view::npos) return Error("service name holds a slash");
  return Wide(name, "service name");
}

// What the running service shares with its control handler, which the
// manager calls on a thread of its own.
struct Dispatched {
  std::wstring name;
  Program* program = nullptr;
  const base::Context* ctx = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stop = nullptr;
  Result<void> result = Ok();
};
std::mutex dispatch_mu;
Dispatched* dispatched = nullptr;

void Report(Dispatched& d, DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  ::SetServiceStatus(d.status, &st);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void* context) {
  auto* d = static_cast<Dispatched*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(*d, SERVICE_STOP_PENDING);
      ::SetEvent(d->stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Dispatched* d = nullptr;
  {
    std::lock_guard lock(dispatch_mu);
    d = dispatched;
  }
  if (d == nullptr) return;
  d->status = ::RegisterServiceCtrlHandlerExW(d->name.c_str(), ControlHandler, d);
  if (d->status == nullptr) {
    d->result = LastError();
    return;
  }
  Report(*d, SERVICE_START_PENDING);
  auto started = d->program->Start();
  if (!started) {
    d->result = started;
    Report(*d, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(*d, SERVICE_RUNNING);
  auto reg = d->ctx->OnDone([d] { ::SetEvent(d->stop); });
  ::WaitForSingleObject(d->stop, INFINITE);
  reg.Reset();
  d->result = d->program->Stop();
  Report(*d, SERVICE_STOPPED, d->result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

HANDLE interrupt_event = nullptr;

BOOL WINAPI ConsoleHandler(DWORD) {
  ::SetEvent(interrupt_event);
  return TRUE;
}

class winSystem final : public WinSystem {
 public:
  Result<SCHandle> Connect() override {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h == nullptr) return LastError();
    return Wrap(h);
  }

  Result<SCHandle> OpenService(SCHandle manager, std::string_view name) override {
    QV_ASSIGN_OR_RETURN(std::wstring wide, ServiceName(name));
    SC_HANDLE h = ::OpenServiceW(Raw(manager), wide.c_str(), SERVICE_ALL_ACCESS);
    if (h == nullptr) return LastError();
    return Wrap(h);
  }

  Result<SCHandle> CreateService(SCHandle manager, const ServiceRecord& record) override {
    QV_ASSIGN_OR_RETURN(std::wstring name, ServiceName(record.Name));
    QV_ASSIGN_OR_RETURN(std::wstring display, Wide(record.DisplayName.empty() ? record.Name : record.DisplayName,
                                                   "display name"));
    QV_ASSIGN_OR_RETURN(std::wstring binary, Wide(record.BinaryPath, "command line"));
    QV_ASSIGN_OR_RETURN(std::wstring description, Wide(record.Description, "description"));
    std::optional<std::wstring> account;
    if (!record.Account.empty() && record.Account != "LocalSystem") {
      QV_ASSIGN_OR_RETURN(account, Wide(record.Account, "account"));
    }
    SC_HANDLE h = ::CreateServiceW(Raw(manager), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS,
                                   record.AutoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                   record.ErrorControl, binary.c_str(), nullptr, nullptr, nullptr,
                                   account ? account->c_str() : nullptr, nullptr);
    if (h == nullptr) return LastError();
    if (!description.empty()) {
      SERVICE_DESCRIPTIONW desc{description.data()};
      ::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &desc);
    }
    return Wrap(h);
  }

  Result<void> DeleteService(SCHandle service) override {
    if (!::DeleteService(Raw(service))) return LastError();
    return Ok();
  }

  Result<void> StartService(SCHandle service) override {
    if (!::StartServiceW(Raw(service), 0, nullptr)) return LastError();
    return Ok();
  }

  Result<void> StopService(SCHandle service) override {
    SERVICE_STATUS st{};
    if (!::ControlService(Raw(service), SERVICE_CONTROL_STOP, &st)) return LastError();
    return Ok();
  }

  Result<ServiceState> QueryState(SCHandle service) override {
    QV_ASSIGN_OR_RETURN(ServiceStatus st, QueryStatus(service));
    return st.State;
  }

  Result<ServiceStatus> QueryStatus(SCHandle service) override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(Raw(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                                &needed)) {
      return LastError();
    }
    ServiceStatus out{.ProcessID = st.dwProcessId};
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: out.State = ServiceState::Stopped; break;
      case SERVICE_START_PENDING: out.State = ServiceState::StartPending; break;
      case SERVICE_STOP_PENDING: out.State = ServiceState::StopPending; break;
      case SERVICE_RUNNING: out.State = ServiceState::Running; break;
      case SERVICE_CONTINUE_PENDING: out.State = ServiceState::StartPending; break;
      case SERVICE_PAUSE_PENDING:
      case SERVICE_PAUSED: out.State = ServiceState::Paused; break;
      default: return Error("service state " + std::to_string(st.dwCurrentState) + " is not known");
    }
    return out;
  }

  Result<ServiceConfig> QueryConfig(SCHandle service) override {
    DWORD needed = 0;
    ::QueryServiceConfigW(Raw(service), nullptr, 0, &needed);
    DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return SystemError(err);
    if (needed < sizeof(QUERY_SERVICE_CONFIGW) || needed > kMaxConfigBytes) {
      return Error("service configuration of " + std::to_string(needed) + " bytes");
    }
    std::vector<std::uint64_t> buf((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(Raw(service), cfg, static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)), &needed)) {
      return LastError();
    }
    auto text = [](const wchar_t* w) { return w == nullptr ? std::string() : base::Utf8FromWide(w); };
    return ServiceConfig{.BinaryPath = text(cfg->lpBinaryPathName),
                         .StartType = cfg->dwStartType,
                         .Account = text(cfg->lpServiceStartName),
                         .DisplayName = text(cfg->lpDisplayName)};
  }

  Result<void> ChangeConfig(SCHandle service, const ConfigChange& change) override {
    QV_ASSIGN_OR_RETURN(std::wstring binary, Wide(change.BinaryPath, "command line"));
    std::optional<std::wstring> display;
    if (change.DisplayName) {
      QV_ASSIGN_OR_RETURN(display, Wide(*change.DisplayName, "display name"));
    }
    // SERVICE_NO_CHANGE and null pointers keep the rest, the password
    // among it, as registered.
    if (!::ChangeServiceConfigW(Raw(service), change.AutoStart ? SERVICE_WIN32_OWN_PROCESS : SERVICE_NO_CHANGE,
                                change.AutoStart ? SERVICE_AUTO_START : SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                display ? display->c_str() : nullptr)) {
      return LastError();
    }
    if (change.AutoStart) {
      SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
      // A manager that does not know the setting (wine) starts nothing
      // delayed, so there is nothing to turn off.
      if (!::ChangeServiceConfig2W(Raw(service), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
          ::GetLastError() != ERROR_INVALID_LEVEL) {
        return LastError();
      }
    }
    if (change.Description) {
      QV_ASSIGN_OR_RETURN(std::wstring description, Wide(*change.Description, "description"));
      SERVICE_DESCRIPTIONW desc{description.data()};
      if (!::ChangeServiceConfig2W(Raw(service), SERVICE_CONFIG_DESCRIPTION, &desc)) return LastError();
    }
    return Ok();
  }

  Result<void> SetFailureActions(SCHandle service, const FailureActions& actions) override {
    std::vector<SC_ACTION> list;
    for (const auto& a : actions.Actions) {
      SC_ACTION sc{};
      switch (a.Type) {
        case FailureActionType::None: sc.Type = SC_ACTION_NONE; break;
        case FailureActionType::Restart: sc.Type = SC_ACTION_RESTART; break;
        case FailureActionType::Reboot: sc.Type = SC_ACTION_REBOOT; break;
        case FailureActionType::RunCommand: sc.Type = SC_ACTION_RUN_COMMAND; break;
      }
      sc.Delay = static_cast<DWORD>(a.Delay.count());
      list.push_back(sc);
    }
    QV_ASSIGN_OR_RETURN(std::wstring reboot, Wide(actions.RebootMessage, "reboot message"));
    QV_ASSIGN_OR_RETURN(std::wstring command, Wide(actions.Command, "failure command"));
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(actions.ResetPeriod.count());
    fa.lpRebootMsg = reboot.empty() ? nullptr : reboot.data();
    fa.lpCommand = command.empty() ? nullptr : command.data();
    fa.cActions = static_cast<DWORD>(list.size());
    fa.lpsaActions = list.empty() ? nullptr : list.data();
    if (!::ChangeServiceConfig2W(Raw(service), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return LastError();
    return Ok();
  }

  Result<void> CloseServiceHandle(SCHandle h) override {
    if (!::CloseServiceHandle(Raw(h))) return LastError();
    return Ok();
  }

  // The manager starts services from services.exe: this process is a
  // service when that is its parent.
  Result<bool> IsService() override {
    const DWORD self = ::GetCurrentProcessId();
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return LastError();
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    DWORD parent = 0;
    std::vector<std::pair<DWORD, std::wstring>> names;
    for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
      if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
      names.emplace_back(e.th32ProcessID, e.szExeFile);
    }
    ::CloseHandle(snap);
    for (const auto& [pid, exe] : names) {
      if (pid == parent) return base::EqualFoldASCII(base::Utf8FromWide(exe), "services.exe");
    }
    return false;
  }

  Result<void> Dispatch(const base::Context& ctx, std::string_view name, Program& program) override {
    QV_ASSIGN_OR_RETURN(std::wstring wide, ServiceName(name));
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) return LastError();
    Dispatched d{.name = wide, .program = &program, .ctx = &ctx, .stop = stop};
    {
      std::lock_guard lock(dispatch_mu);
      if (dispatched != nullptr) {
        ::CloseHandle(stop);
        return Error("a service is already dispatched in this process");
      }
      dispatched = &d;
    }
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
    // Returns once the service has reported stopped.
    BOOL ok = ::StartServiceCtrlDispatcherW(table);
    DWORD err = ::GetLastError();
    {
      std::lock_guard lock(dispatch_mu);
      dispatched = nullptr;
    }
    ::CloseHandle(stop);
    if (!ok) return SystemError(err);
    return d.result;
  }

  void WaitInterrupt(const base::Context& ctx) override {
    static std::once_flag once;
    std::call_once(once, [] {
      interrupt_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      ::SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    });
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto reg = ctx.OnDone([done] { ::SetEvent(done); });
    HANDLE waits[] = {interrupt_event, done};
    ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    reg.Reset();
    ::CloseHandle(done);
  }

  Result<std::string> Executable() override {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return LastError();
      if (n < buf.size()) return base::Utf8FromWide(std::wstring_view(buf.data(), n));
      if (buf.size() >= 32768) return Error("program path is too long");
      buf.resize(buf.size() * 2);
    }
  }

  Result<void> StartDetached(std::string_view command_line) override {
    QV_ASSIGN_OR_RETURN(std::wstring line, Wide(command_line, "command line"));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                          &si, &pi)) {
      return LastError();
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return Ok();
  }
};

}  // namespace

std::unique_ptr<WinSystem> NewWin32System() { return std::make_unique<winSystem>(); }

}  // namespace quorvane::svc
