#include "deploy/win_system_sim.h"

#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/duration.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy::testing {
namespace {

using std::chrono::milliseconds;

// A library context with the legacy provider for the RC2-40 of legacy
// PKCS#12 files, made once and kept for the life of the test binary. The
// default context stays as it is.
OSSL_LIB_CTX* LegacyLibContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

std::string ThumbprintOf(const X509& cert) {
  return ossl::Hex(ossl::SHA1(ossl::CertDER(cert)), ossl::HexCase::Upper);
}

}  // namespace

Error SysError(std::string_view text) { return Error(std::string(text)); }

SimWinSystem::SimWinSystem(const base::Clock& clock) : clock_(clock) {
  base::MutexLock l(mu_);
  for (const char* s : {"My", "CA", "Root"}) stores_[s];
}

void SimWinSystem::AddCert(std::string_view store, std::string_view der, bool has_key, std::string_view friendly_name) {
  base::MutexLock l(mu_);
  stores_[std::string(store)].push_back(simCert{.Thumbprint = ossl::Hex(ossl::SHA1(der), ossl::HexCase::Upper),
                                                .DER = std::string(der),
                                                .HasKey = has_key,
                                                .FriendlyName = std::string(friendly_name)});
}

std::vector<simCert> SimWinSystem::Certs(std::string_view store) const {
  base::MutexLock l(mu_);
  auto it = stores_.find(store);
  return it == stores_.end() ? std::vector<simCert>{} : it->second;
}

void SimWinSystem::AddBinding(simBinding binding) {
  base::MutexLock l(mu_);
  bindings_.push_back(std::move(binding));
}

std::vector<simBinding> SimWinSystem::Bindings() const {
  base::MutexLock l(mu_);
  return bindings_;
}

void SimWinSystem::AddService(simService spec) {
  base::MutexLock l(mu_);
  services_.push_back(service{.spec = std::move(spec), .due = {}});
}

simState SimWinSystem::StateOf(std::string_view name) const {
  auto s = queryService(name);
  return s ? *s : simState::Stopped;
}

void SimWinSystem::Fail(std::string_view op, Error err, std::string_view arg, int times, int skip) {
  base::MutexLock l(mu_);
  fails_.push_back(
      failRule{.op = std::string(op), .arg = std::string(arg), .err = std::move(err), .times = times, .skip = skip});
}

std::vector<std::string> SimWinSystem::Calls() const {
  base::MutexLock l(mu_);
  return calls_;
}

std::vector<std::string> SimWinSystem::Changes() const {
  base::MutexLock l(mu_);
  return changes_;
}

std::optional<Error> SimWinSystem::failing(std::string_view op, std::string_view arg) const {
  base::MutexLock l(mu_);
  for (auto& r : fails_) {
    if (r.op != op || (!r.arg.empty() && r.arg != arg) || r.times == 0) continue;
    if (r.skip > 0) {
      r.skip--;
      continue;
    }
    if (r.times > 0) r.times--;
    return r.err;
  }
  return std::nullopt;
}

void SimWinSystem::call(std::string text) const {
  base::MutexLock l(mu_);
  calls_.push_back(std::move(text));
}

void SimWinSystem::change(std::string text) const {
  base::MutexLock l(mu_);
  changes_.push_back(std::move(text));
}

std::optional<std::size_t> SimWinSystem::findLocked(std::string_view store, std::string_view thumbprint) const {
  const std::string want = decodeThumbprint(withoutSpaces(thumbprint));
  if (want.empty()) return std::nullopt;
  auto it = stores_.find(store);
  if (it == stores_.end()) return std::nullopt;
  for (std::size_t i = 0; i < it->second.size(); i++) {
    if (ossl::SHA1(it->second[i].DER) == want) return i;
  }
  return std::nullopt;
}

bool SimWinSystem::hasCert(std::string_view store, std::string_view thumbprint) const {
  call(fmt::format("hasCert {} {}", store, thumbprint));
  if (failing("openStore", store)) return false;
  base::MutexLock l(mu_);
  // A read-only open finds only stores that exist.
  if (!stores_.contains(store)) return false;
  return findLocked(store, thumbprint).has_value();
}

quorvane::Result<void> SimWinSystem::deleteLocked(std::string_view store, std::string_view thumbprint) const {
  if (auto e = failing("openStore", store)) return i18n::Wrap(*e, "err.deploy.open_store", store);
  std::optional<Error> refused = failing("deleteFromStore", store);
  base::MutexLock l(mu_);
  auto& certs = stores_[std::string(store)];
  auto found = findLocked(store, thumbprint);
  if (!found) return Ok();
  if (refused) return i18n::Wrap(*refused, "err.deploy.delete", thumbprint);
  certs.erase(certs.begin() + static_cast<std::ptrdiff_t>(*found));
  return Ok();
}

quorvane::Result<void> SimWinSystem::deleteCert(std::string_view store, std::string_view thumbprint) const {
  call(fmt::format("deleteCert {} {}", store, thumbprint));
  if (auto e = failing("deleteCert", store)) return *e;
  return deleteLocked(store, thumbprint);
}

quorvane::Result<std::string> SimWinSystem::importPFX(std::string_view pfx, std::string_view password,
                                                      std::string_view store, std::string_view friendly_name) const {
  call(fmt::format("importPFX {} {}", store, friendly_name));
  if (auto e = failing("importPFX", store)) return *e;
  if (password.find('\0') != std::string_view::npos) return Error("invalid argument");

  // The temporary store of the container: the keyed certificate, then the others.
  struct imported {
    ossl::X509Ptr cert;
    bool has_key;
    std::string friendly;  // the container's own friendly name
  };
  std::vector<imported> certs;
  {
    const auto* p = reinterpret_cast<const unsigned char*>(pfx.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size())),
                                                        PKCS12_free);
    if (!p12) return i18n::Wrap(ossl::OpenSSLError("decode PKCS#12"), "err.deploy.read_pfx");
    const std::string pw(password);
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* cas = nullptr;
    // PKCS12_parse takes its algorithms from this thread's default context.
    OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(LegacyLibContext());
    const int parsed = PKCS12_parse(p12.get(), pw.c_str(), &key, &leaf, &cas);
    OSSL_LIB_CTX_set0_default(previous);
    if (parsed != 1) {
      return i18n::Wrap(ossl::OpenSSLError("open PKCS#12"), "err.deploy.read_pfx");
    }
    ossl::PKeyPtr key_owner(key);
    ossl::X509StackPtr ca_owner(cas);
    if (leaf != nullptr) {
      int len = 0;
      const unsigned char* alias = X509_alias_get0(leaf, &len);
      std::string friendly = alias != nullptr ? std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(len)) : "";
      certs.push_back({ossl::X509Ptr(leaf), key != nullptr, std::move(friendly)});
    }
    for (int i = 0; cas != nullptr && i < sk_X509_num(cas); i++) {
      certs.push_back({ossl::Share(*sk_X509_value(cas, i)), false, ""});
    }
  }
  if (auto e = failing("readPFX")) return i18n::Wrap(*e, "err.deploy.read_pfx");
  if (auto e = failing("openStore", store)) return i18n::Wrap(*e, "err.deploy.open_store", store);

  std::string last;
  bool ca_open = false;
  for (const auto& c : certs) {
    const std::string der = ossl::CertDER(*c.cert);
    const std::string thumb = ThumbprintOf(*c.cert);
    if (c.has_key) {
      if (auto e = failing("addToStore", store)) return i18n::Wrap(*e, "err.deploy.add_to_store", store);
      {
        base::MutexLock l(mu_);
        auto& target = stores_[std::string(store)];
        // The added copy replaces the one there, properties and all.
        if (auto found = findLocked(store, thumb)) target.erase(target.begin() + static_cast<std::ptrdiff_t>(*found));
        const std::string friendly = friendly_name.empty() ? c.friendly : std::string(friendly_name);
        target.push_back(simCert{.Thumbprint = thumb, .DER = der, .HasKey = true, .FriendlyName = friendly});
      }
      if (auto e = failing("keyUsable")) {
        (void)deleteLocked(store, thumb);
        return i18n::Wrap(*e, "err.deploy.key_unusable");
      }
      last = thumb;
      continue;
    }
    // The "CA" store opens once; a failed opening skips the certificate and
    // is tried again at the next one.
    if (!ca_open) {
      if (failing("openStore", "CA")) continue;
      ca_open = true;
    }
    if (failing("addToStore", "CA")) continue;
    base::MutexLock l(mu_);
    if (!findLocked("CA", thumb)) stores_["CA"].push_back(simCert{.Thumbprint = thumb, .DER = der});
  }
  if (last.empty()) return i18n::E("err.deploy.pfx_no_key");
  return last;
}

quorvane::Result<void> SimWinSystem::addCert(std::string_view store, std::string_view der) const {
  call(fmt::format("addCert {}", store));
  if (auto e = failing("openStore", store)) return i18n::Wrap(*e, "err.deploy.open_store", store);
  auto cert = ossl::ParseCertDER(der);
  if (!cert) return i18n::Wrap(cert.error(), "err.deploy.parse_cert");
  if (auto e = failing("addToStore", store)) return i18n::Wrap(*e, "err.deploy.add_to_store", store);
  const std::string thumb = ThumbprintOf(**cert);
  base::MutexLock l(mu_);
  if (!findLocked(store, thumb)) stores_[std::string(store)].push_back(simCert{.Thumbprint = thumb, .DER = std::string(der)});
  return Ok();
}

std::string SimWinSystem::keyOf(const simBinding& b) const {
  if (b.SNI) return sniBindingKey(b.Host, b.Port);
  return ipBindingKey(b.Family, b.Addr, b.Port);
}

quorvane::Result<std::vector<sslBinding>> SimWinSystem::sslBindings() const {
  call("sslBindings");
  if (auto e = failing("sslBindings")) return *e;
  if (auto e = failing("httpInitialize")) return Error("HttpInitialize: " + e->Message());
  std::vector<sslBinding> out;
  for (bool sni : {false, true}) {
    if (auto e = failing(sni ? "querySNI" : "querySSL")) {
      return i18n::Wrap(*e, sni ? "err.deploy.query_sni" : "err.deploy.query_ssl");
    }
    base::MutexLock l(mu_);
    for (const auto& b : bindings_) {
      if (b.SNI == sni) out.push_back(sslBinding{.Key = keyOf(b), .SNI = b.SNI, .Hash = b.Hash});
    }
  }
  return out;
}

quorvane::Result<void> SimWinSystem::rebind(const sslBinding& binding, std::string_view thumbprint) const {
  call(fmt::format("rebind {} {}", binding.Key, thumbprint));
  if (auto e = failing("rebind", binding.Key)) return *e;
  const std::string hash = decodeThumbprint(thumbprint);
  if (hash.empty()) return i18n::E("err.deploy.thumbprint", base::Quote(thumbprint));
  if (auto e = failing("httpInitialize")) return Error("HttpInitialize: " + e->Message());
  for (bool sni : {false, true}) {
    if (auto e = failing(sni ? "querySNI" : "querySSL")) {
      return i18n::Wrap(*e, sni ? "err.deploy.query_sni" : "err.deploy.query_ssl");
    }
    if (sni != binding.SNI) continue;
    std::optional<simBinding> record;
    {
      base::MutexLock l(mu_);
      auto it = std::find_if(bindings_.begin(), bindings_.end(),
                             [&](const simBinding& b) { return b.SNI == sni && keyOf(b) == binding.Key; });
      if (it != bindings_.end()) {
        record = *it;
      }
    }
    if (!record) continue;
    // HTTP.sys changes a binding by deleting it and setting it anew, so a
    // failed set leaves the key without any binding until it is put back.
    if (auto e = failing("deleteBinding", binding.Key)) return i18n::Wrap(*e, "err.deploy.remove_binding");
    change("delete " + binding.Key);
    {
      base::MutexLock l(mu_);
      std::erase_if(bindings_, [&](const simBinding& b) { return b.SNI == sni && keyOf(b) == binding.Key; });
    }
    auto set = [&](const std::string& h) -> quorvane::Result<void> {
      if (auto e = failing("setBinding", binding.Key)) return *e;
      change("set " + binding.Key + " " + h);
      simBinding b = *record;
      b.Hash = h;
      base::MutexLock l(mu_);
      bindings_.push_back(std::move(b));
      return Ok();
    };
    if (auto s = set(ossl::Hex(hash, ossl::HexCase::Upper)); !s) {
      Error err = i18n::Wrap(s.error(), "err.deploy.set_binding");
      if (auto back = set(record->Hash); !back) return withUnrestored(std::move(err), binding.Key, back.error());
      return err;
    }
    return Ok();
  }
  return i18n::E("err.deploy.binding_missing", binding.Key);
}

quorvane::Result<simState> SimWinSystem::queryService(std::string_view name) const {
  if (auto e = failing("queryService", name)) return *e;
  const base::Time now = clock_.Now();
  base::MutexLock l(mu_);
  for (auto& s : services_) {
    if (s.spec.Name != name) continue;
    while (!s.due.empty() && s.due.front().first <= now) {
      s.spec.State = s.due.front().second;
      s.due.erase(s.due.begin());
    }
    return s.spec.State;
  }
  return SysError("The specified service does not exist as an installed service.");
}

void SimWinSystem::sleep(std::chrono::nanoseconds d) const {
  base::Notifier n;
  const base::Time until = base::Plus(clock_.Now(), d);
  while (clock_.Now() < until) clock_.SleepUntil(n, until);
}

quorvane::Result<void> SimWinSystem::waitFor(std::string_view name, simState target,
                                             std::chrono::nanoseconds wait) const {
  const base::Time deadline = base::Plus(clock_.Now(), wait);
  for (;;) {
    QV_ASSIGN_OR_RETURN(simState state, queryService(name));
    if (state == target) return Ok();
    if (target == simState::Running && state == simState::Stopped) {
      return i18n::E("err.deploy.service_stopped_starting", name);
    }
    if (clock_.Now() > deadline) {
      const std::string state_text = target == simState::Running ? i18n::MsgArg("msg.deploy.state_running")
                                                                 : i18n::MsgArg("msg.deploy.state_stopped");
      return i18n::E("err.deploy.service_not_state", name, state_text, base::FormatDuration(wait));
    }
    sleep(milliseconds(500));
  }
}

quorvane::Result<void> SimWinSystem::restartService(std::string_view name, std::chrono::nanoseconds wait,
                                                    std::chrono::nanoseconds settle) const {
  call(fmt::format("restartService {}", name));
  if (auto e = failing("restartService", name)) return *e;
  if (auto e = failing("serviceManager")) return i18n::Wrap(*e, "err.deploy.service_manager");
  if (auto e = failing("openService", name)) return i18n::Wrap(*e, "err.deploy.service", name);
  {
    base::MutexLock l(mu_);
    bool known = std::any_of(services_.begin(), services_.end(), [&](const service& s) { return s.spec.Name == name; });
    if (!known) {
      return i18n::Wrap(SysError("The specified service does not exist as an installed service."),
                        "err.deploy.service", name);
    }
  }
  QV_ASSIGN_OR_RETURN(simState before, queryService(name));
  auto control = [&](bool start) -> quorvane::Result<void> {
    if (auto e = failing(start ? "startService" : "stopService", name)) return *e;
    const base::Time now = clock_.Now();
    base::MutexLock l(mu_);
    for (auto& s : services_) {
      if (s.spec.Name != name) continue;
      if (!start) {
        if (s.spec.State != simState::Running && s.spec.State != simState::Paused) {
          return SysError("The service cannot accept control messages at this time.");
        }
        changes_.push_back("stop " + std::string(name));
        s.spec.State = simState::StopPending;
        s.due = {{now + s.spec.StopTakes, simState::Stopped}};
        return Ok();
      }
      if (s.spec.State != simState::Stopped) return SysError("An instance of the service is already running.");
      changes_.push_back("start " + std::string(name));
      s.spec.State = simState::StartPending;
      s.due.clear();
      if (s.spec.StuckStarting) return Ok();
      s.due.emplace_back(now + s.spec.StartTakes, s.spec.DiesStarting ? simState::Stopped : simState::Running);
      if (s.spec.DiesAfter && !s.spec.DiesStarting) {
        s.due.emplace_back(now + s.spec.StartTakes + *s.spec.DiesAfter, simState::Stopped);
      }
      return Ok();
    }
    return SysError("The specified service does not exist as an installed service.");
  };
  if (before != simState::Stopped) {
    if (auto stopped = control(false); !stopped && before == simState::Running) {
      return i18n::Wrap(stopped.error(), "err.deploy.service_stop", name);
    }
    QV_RETURN_IF_ERROR(waitFor(name, simState::Stopped, wait));
  }
  if (auto started = control(true); !started) return i18n::Wrap(started.error(), "err.deploy.service_start", name);
  QV_RETURN_IF_ERROR(waitFor(name, simState::Running, wait));
  sleep(settle);
  auto after = queryService(name);
  if (!after || *after == simState::Running) return Ok();
  return i18n::E("err.deploy.service_stopped_after_start", name);
}

bool SimWinSystem::serviceExists(std::string_view name) const {
  call(fmt::format("serviceExists {}", name));
  if (failing("serviceManager") || failing("openService", name)) return false;
  base::MutexLock l(mu_);
  return std::any_of(services_.begin(), services_.end(), [&](const service& s) { return s.spec.Name == name; });
}

std::vector<std::string> SimWinSystem::servicesNamed(const std::vector<std::string>& words) const {
  call("servicesNamed " + base::Join(words, " "));
  if (failing("serviceManager")) return {};
  std::vector<simService> listed;
  {
    base::MutexLock l(mu_);
    for (const auto& s : services_) listed.push_back(s.spec);
  }
  std::vector<std::string> out;
  for (const auto& s : listed) {
    if (failing("openService", s.Name) || failing("serviceConfig", s.Name)) continue;
    const std::string display = base::ToLowerASCII(s.DisplayName);
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return display.find(base::ToLowerASCII(w)) != std::string::npos;
    });
    if (all) out.push_back(s.Name);
  }
  return out;
}

}  // namespace quorvane::deploy::testing
