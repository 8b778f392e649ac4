#pragma once

// An in-memory Windows machine for the tests of the Windows targets: the
// LocalMachine certificate stores, the HTTP.sys SSL bindings and services
// whose state changes take time on a fake clock. Every system call the
// layer makes can be made to fail, and a call log shows the order of the
// operations.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "deploy/truststore_deployer_internal.h"
#include "deploy/win_system.h"

namespace quorvane::deploy::testing {

enum class simState { Stopped, StartPending, StopPending, Running, Paused };

struct simCert {
  std::string Thumbprint;  // upper-case hexadecimal
  std::string DER;
  bool HasKey = false;
  std::string FriendlyName;
};

// An address binding when SNI is false (Family and Addr), else a host
// binding (Host). AppID, CertStoreName and Flags stand for the settings a
// rebind must keep.
struct simBinding {
  bool SNI = false;
  bindingFamily Family = bindingFamily::IPv4;
  std::vector<std::uint8_t> Addr = {0, 0, 0, 0};
  std::string Host;
  std::uint16_t Port = 443;
  std::string Hash;  // upper-case hexadecimal; empty for none
  std::string AppID = "{4dc3e181-e14b-4a21-b022-59fc669b0914}";
  std::string CertStoreName = "MY";
  unsigned Flags = 0;
};

// A service and how it behaves when controlled.
struct simService {
  std::string Name;
  std::string DisplayName;
  simState State = simState::Running;
  std::chrono::nanoseconds StopTakes{0};   // stop pending this long
  std::chrono::nanoseconds StartTakes{0};  // start pending this long
  bool StuckStarting = false;              // start pending for ever
  bool DiesStarting = false;               // stopped instead of running after StartTakes
  std::optional<std::chrono::nanoseconds> DiesAfter;  // running this long after its start, then stopped
};

// The system calls that Fail can break, with what their arg matches:
//   openStore (store), addToStore (store), deleteFromStore (store),
//   readPFX, keyUsable, httpInitialize, querySSL, querySNI,
//   deleteBinding (key), setBinding (key), serviceManager,
//   openService (name), queryService (name), stopService (name),
//   startService (name), serviceConfig (name);
// and the whole operations importPFX (store), deleteCert (store),
// rebind (key), restartService (name), sslBindings.
class SimWinSystem final : public winSystem, public trustStores {
 public:
  // Sleeps of restartService go through clock (a FakeClock in tests).
  explicit SimWinSystem(const base::Clock& clock);

  // The model. Stores "My", "CA" and "Root" exist from the start.
  void AddCert(std::string_view store, std::string_view der, bool has_key, std::string_view friendly_name = "");
  std::vector<simCert> Certs(std::string_view store) const;
  void AddBinding(simBinding binding);
  std::vector<simBinding> Bindings() const;
  void AddService(simService service);
  simState StateOf(std::string_view name) const;

  // After skip matching calls pass, the next times calls of op whose
  // argument equals arg (any when arg is empty) fail with err; times < 0
  // means every call from then on.
  void Fail(std::string_view op, Error err, std::string_view arg = "", int times = -1, int skip = 0);
  // The operations of winSystem in call order, as "op arg...".
  std::vector<std::string> Calls() const;
  // The binding and service changes in order: "delete KEY", "set KEY HASH",
  // "stop NAME", "start NAME".
  std::vector<std::string> Changes() const;

  quorvane::Result<void> deleteCert(std::string_view store, std::string_view thumbprint) const override;
  bool hasCert(std::string_view store, std::string_view thumbprint) const override;
  quorvane::Result<std::string> importPFX(std::string_view pfx, std::string_view password, std::string_view store,
                                          std::string_view friendly_name) const override;
  quorvane::Result<void> rebind(const sslBinding& binding, std::string_view thumbprint) const override;
  quorvane::Result<void> restartService(std::string_view name, std::chrono::nanoseconds wait,
                                        std::chrono::nanoseconds settle) const override;
  bool serviceExists(std::string_view name) const override;
  std::vector<std::string> servicesNamed(const std::vector<std::string>& words) const override;
  quorvane::Result<std::vector<sslBinding>> sslBindings() const override;

  // The trust installer's store access, over the same stores.
  quorvane::Result<void> addCert(std::string_view store, std::string_view der) const override;

 private:
  struct failRule {
    std::string op, arg;
    Error err;
    int times;
    int skip;
  };
  struct service {
    simService spec;
    std::vector<std::pair<base::Time, simState>> due;  // scheduled changes, in time order
  };

  std::optional<Error> failing(std::string_view op, std::string_view arg = "") const;
  void call(std::string text) const;
  void change(std::string text) const;
  std::optional<std::size_t> findLocked(std::string_view store, std::string_view thumbprint) const;
  quorvane::Result<void> deleteLocked(std::string_view store, std::string_view thumbprint) const;
  std::string keyOf(const simBinding& b) const;
  quorvane::Result<simState> queryService(std::string_view name) const;
  quorvane::Result<void> waitFor(std::string_view name, simState target, std::chrono::nanoseconds wait) const;
  void sleep(std::chrono::nanoseconds d) const;

  const base::Clock& clock_;
  mutable base::Mutex mu_;
  mutable std::map<std::string, std::vector<simCert>, std::less<>> stores_ QV_GUARDED_BY(mu_);
  mutable std::vector<simBinding> bindings_ QV_GUARDED_BY(mu_);
  mutable std::vector<service> services_ QV_GUARDED_BY(mu_);
  mutable std::vector<failRule> fails_ QV_GUARDED_BY(mu_);
  mutable std::vector<std::string> calls_ QV_GUARDED_BY(mu_);
  mutable std::vector<std::string> changes_ QV_GUARDED_BY(mu_);
};

// A system error as the layer's calls report one ("Access is denied.").
Error SysError(std::string_view text = "Access is denied.");

}  // namespace quorvane::deploy::testing
