#include "netproxy/proxy.h"

#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "netproxy/discovery.h"

namespace quorvane::netproxy {
namespace {

struct ProcessState {
  Captured captured;
  std::shared_ptr<const WinHTTP> system;
  Selector selector;
};

Selector SelectorOfCaptured(const Captured& c) { return Selector::Make(c.HTTPSProxy, c.HTTPProxy, c.NoProxy, c.CGI); }

// Written at start-up (InitProcess, Apply) and read by request threads, so a
// reader takes a snapshot under the lock and works on it without the lock.
class ProcessProxy {
 public:
  std::shared_ptr<const ProcessState> Get() {
    base::MutexLock lock(mu_);
    if (!state_) state_ = std::make_shared<ProcessState>(ProcessState{{}, NewWinHTTP(), Selector()});
    return state_;
  }
  void Set(std::shared_ptr<const ProcessState> s) {
    base::MutexLock lock(mu_);
    state_ = std::move(s);
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<const ProcessState> state_ QV_GUARDED_BY(mu_);
};

ProcessProxy& Process() {
  static ProcessProxy p;
  return p;
}

std::string WithoutPassword(const std::string& address) {
  if (address.empty()) return address;
  return SplitPassword(address).Address;
}

}  // namespace

void InitProcess(const std::map<std::string, std::string>& env, std::unique_ptr<WinHTTP> system) {
  auto captured = Capture(env);
  auto selector = SelectorOfCaptured(captured);
  std::shared_ptr<const WinHTTP> sys = system ? std::move(system) : NewWinHTTP();
  Process().Set(std::make_shared<ProcessState>(ProcessState{std::move(captured), std::move(sys), std::move(selector)}));
}

Captured ProcessCaptured() { return Process().Get()->captured; }

Choice Default() {
  auto state = Process().Get();
  return Default(state->captured, *state->system);
}

Choice Resolve(std::string_view address, const std::vector<std::string>& exceptions) {
  auto trimmed = std::string(base::TrimSpace(address));
  if (!trimmed.empty()) {
    return {.URL = trimmed, .Exceptions = exceptions, .Source = std::string(kSourceConfig), .BypassAll = false};
  }
  return Default();
}

Result<Selector> Transport(std::string_view address, const std::vector<std::string>& exceptions) {
  auto trimmed = std::string(base::TrimSpace(address));
  if (!trimmed.empty()) {
    QV_RETURN_IF_ERROR(Validate(trimmed));
    QV_RETURN_IF_ERROR(ValidateExceptions(exceptions));
    return Selector::Make(trimmed, trimmed, NoProxy({exceptions}));
  }
  auto state = Process().Get();
  auto choice = Default(state->captured, *state->system);
  if (choice.Source == kSourceEnvironment) return SelectorOfCaptured(state->captured);
  if (!choice.URL.empty() && !choice.BypassAll) return Selector::Make(choice.URL, choice.URL, NoProxy({choice.Exceptions}));
  return Selector();
}

Result<ApplyResult> Apply(std::string_view address, const std::vector<std::string>& exceptions) {
  auto trimmed = std::string(base::TrimSpace(address));
  if (trimmed.empty()) return ApplyResult{};
  QV_RETURN_IF_ERROR(Validate(trimmed));
  QV_RETURN_IF_ERROR(ValidateExceptions(exceptions));
  auto state = Process().Get();
  auto existing = SplitList(state->captured.NoProxyValues);
  auto final_list = NoProxy({exceptions, existing});
  auto next = std::make_shared<ProcessState>(*state);
  next->selector = Selector::Make(trimmed, trimmed, final_list, state->captured.CGI);
  Process().Set(std::move(next));
  return ApplyResult{.Proxy = Redact(trimmed), .NoProxy = final_list, .Applied = true};
}

Selector ProcessSelector() { return Process().Get()->selector; }

std::string InUse(std::string_view target_url) {
  auto proxy = ProcessSelector().ProxyFor(target_url);
  return proxy ? Redact(*proxy) : "";
}

std::map<std::string, std::string> ChildEnvironment() {
  auto selector = ProcessSelector();
  std::map<std::string, std::string> env;
  auto put = [&env](const char* upper, const char* lower, const std::string& value) {
    if (value.empty()) return;
    env[upper] = value;
    env[lower] = value;
  };
  put("HTTPS_PROXY", "https_proxy", WithoutPassword(selector.HTTPSProxy()));
  put("HTTP_PROXY", "http_proxy", WithoutPassword(selector.HTTPProxy()));
  put("NO_PROXY", "no_proxy", selector.NoProxyList());
  return env;
}

}  // namespace quorvane::netproxy
