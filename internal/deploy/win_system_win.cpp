// The Windows system layer over the system itself: the certificate stores
// through crypt32 (cert_store.h), the SSL bindings through HTTP.sys's
// configuration API and the services through the service control manager.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <http.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/duration.h"
#include "base/strings.h"
#include "base/wintext.h"
#include "deploy/cert_store.h"
#include "deploy/truststore_deployer_internal.h"
#include "deploy/win_system.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using std::chrono::milliseconds;

Error SysError(DWORD code) { return Error(base::WinSystemMessage(code)); }

// The SNI form of HTTP.sys's SSL records (Windows 8 and later), which the
// toolchain's http.h does not declare: the key is a host name and a port.
constexpr HTTP_SERVICE_CONFIG_ID kConfigSslSniCertInfo = static_cast<HTTP_SERVICE_CONFIG_ID>(5);
struct sniKey {
  SOCKADDR_STORAGE IpPort;
  PWSTR Host;
};
struct sniSet {
  sniKey KeyDesc;
  HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};
struct sniQuery {
  HTTP_SERVICE_CONFIG_QUERY_TYPE QueryDesc;
  sniKey KeyDesc;
  DWORD dwToken;
};

std::string HashHex(const HTTP_SERVICE_CONFIG_SSL_PARAM& p) {
  if (p.pSslHash == nullptr || p.SslHashLength == 0) return "";
  return ossl::Hex(std::string_view(static_cast<const char*>(p.pSslHash), p.SslHashLength), ossl::HexCase::Upper);
}

std::string AddressKey(const SOCKADDR* sa) {
  if (sa == nullptr) return ipBindingKey(bindingFamily::Other, {}, 0);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return ipBindingKey(bindingFamily::IPv4, std::span(b, 4), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return ipBindingKey(bindingFamily::IPv6, std::span(b, 16), ntohs(in6->sin6_port));
  }
  return ipBindingKey(bindingFamily::Other, {}, 0);
}

std::uint16_t PortOf(const SOCKADDR_STORAGE& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// A record's settings apart from the query buffer they point into: the
// store name copied into store, the hash and the CTL names dropped (a set
// gives its own hash; the CTL settings are not carried over).
HTTP_SERVICE_CONFIG_SSL_PARAM OwnParam(const HTTP_SERVICE_CONFIG_SSL_PARAM& p, std::wstring& store) {
  HTTP_SERVICE_CONFIG_SSL_PARAM out = p;
  if (p.pSslCertStoreName != nullptr) store = p.pSslCertStoreName;
  out.pSslCertStoreName = nullptr;
  out.pSslHash = nullptr;
  out.SslHashLength = 0;
  out.pDefaultSslCtlIdentifier = nullptr;
  out.pDefaultSslCtlStoreName = nullptr;
  return out;
}

// One HTTP.sys session of the configuration API.
class httpConfig {
 public:
  static quorvane::Result<httpConfig> open() {
    if (ULONG rc = ::HttpInitialize(HTTPAPI_VERSION HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr); rc != NO_ERROR) {
      return Error("HttpInitialize: " + base::WinSystemMessage(rc));
    }
    return httpConfig();
  }
  httpConfig(httpConfig&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  httpConfig& operator=(httpConfig&&) = delete;
  ~httpConfig() {
    if (live_) ::HttpTerminate(HTTP_INITIALIZE_CONFIG, nullptr);
  }

  // Calls visit with every record of the kind in HTTP.sys's order.
  template <typename Query, typename Set, typename Visit>
  quorvane::Result<void> each(HTTP_SERVICE_CONFIG_ID id, Visit visit) const {
    std::vector<char> buf(4096);
    for (DWORD token = 0;; token++) {
      Query q{};
      q.QueryDesc = HttpServiceConfigQueryNext;
      q.dwToken = token;
      ULONG need = 0;
      ULONG rc = ::HttpQueryServiceConfiguration(nullptr, id, &q, sizeof q, buf.data(), static_cast<ULONG>(buf.size()),
                                                 &need, nullptr);
      if (rc == ERROR_INSUFFICIENT_BUFFER) {
        buf.resize(need);
        rc = ::HttpQueryServiceConfiguration(nullptr, id, &q, sizeof q, buf.data(), static_cast<ULONG>(buf.size()),
                                             &need, nullptr);
      }
      if (rc == ERROR_NO_MORE_ITEMS) return Ok();
      if (rc != NO_ERROR) return SysError(rc);
      visit(*reinterpret_cast<const Set*>(buf.data()));
    }
  }

 private:
  httpConfig() = default;
  bool live_ = true;
};

struct ipRecord {
  sslBinding binding;
  SOCKADDR_STORAGE addr{};
  HTTP_SERVICE_CONFIG_SSL_PARAM param{};
  std::wstring store;
  GUID app{};
};

struct sniRecord {
  sslBinding binding;
  SOCKADDR_STORAGE addr{};
  std::wstring host;
  HTTP_SERVICE_CONFIG_SSL_PARAM param{};
  std::wstring store;
};

class scHandle {
 public:
  explicit scHandle(SC_HANDLE h) : h_(h) {}
  ~scHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

class liveWinSystem final : public winSystem, public trustStores {
 public:
  quorvane::Result<void> deleteCert(std::string_view store, std::string_view thumbprint) const override {
    auto s = certStore::open(store, storeLocation::LocalMachine, storeAccess::Writable);
    if (!s) return i18n::Wrap(s.error(), "err.deploy.open_store", store);
    auto removed = s->remove(thumbprint);
    if (!removed) return i18n::Wrap(removed.error(), "err.deploy.delete", thumbprint);
    return Ok();
  }

  bool hasCert(std::string_view store, std::string_view thumbprint) const override {
    auto s = certStore::open(store, storeLocation::LocalMachine, storeAccess::ReadOnly);
    return s && s->has(thumbprint);
  }

  quorvane::Result<std::string> importPFX(std::string_view pfx, std::string_view password, std::string_view store,
                                          std::string_view friendly_name) const override {
    auto container = pfxStore::import(pfx, password, storeLocation::LocalMachine);
    if (!container) return i18n::Wrap(container.error(), "err.deploy.read_pfx");
    auto target = certStore::open(store, storeLocation::LocalMachine, storeAccess::Writable);
    if (!target) return i18n::Wrap(target.error(), "err.deploy.open_store", store);
    std::optional<certStore> ca;
    bool ca_tried = false;
    std::string last;
    for (std::size_t i = 0; i < container->size(); i++) {
      if (container->hasKey(i)) {
        auto thumb = container->addTo(i, *target, addMode::ReplaceExisting);
        if (!thumb) return i18n::Wrap(thumb.error(), "err.deploy.add_to_store", store);
        if (!friendly_name.empty()) {
          if (auto named = target->setFriendlyName(*thumb, friendly_name); !named) {
            return i18n::Wrap(named.error(), "err.deploy.add_to_store", store);
          }
        }
        if (auto usable = keyUsable(*target, *thumb); !usable) {
          (void)target->remove(*thumb);
          return i18n::Wrap(usable.error(), "err.deploy.key_unusable");
        }
        last = *thumb;
        continue;
      }
      // The chain goes to "CA" as far as it can; a failure there leaves the
      // keyed certificate usable, so it is no error.
      if (!ca && !ca_tried) {
        ca_tried = true;
        if (auto opened = certStore::open("CA", storeLocation::LocalMachine, storeAccess::Writable)) {
          ca.emplace(std::move(*opened));
        } else {
          ca_tried = false;  // tried again at the next certificate
          continue;
        }
      }
      if (ca) (void)ca->add(container->der(i), addMode::KeepExisting);
    }
    if (last.empty()) return i18n::E("err.deploy.pfx_no_key");
    return last;
  }

  quorvane::Result<void> addCert(std::string_view store, std::string_view der) const override {
    auto s = certStore::open(store, storeLocation::LocalMachine, storeAccess::Writable);
    if (!s) return i18n::Wrap(s.error(), "err.deploy.open_store", store);
    if (auto parsed = ossl::ParseCertDER(der); !parsed) return i18n::Wrap(parsed.error(), "err.deploy.parse_cert");
    if (auto added = s->add(der, addMode::KeepExisting); !added) {
      return i18n::Wrap(added.error(), "err.deploy.add_to_store", store);
    }
    return Ok();
  }

  quorvane::Result<std::vector<sslBinding>> sslBindings() const override {
    QV_ASSIGN_OR_RETURN(httpConfig config, httpConfig::open());
    std::vector<sslBinding> out;
    QV_ASSIGN_OR_RETURN(auto ips, ipRecords(config));
    for (auto& r : ips) out.push_back(r.binding);
    QV_ASSIGN_OR_RETURN(auto snis, sniRecords(config));
    for (auto& r : snis) out.push_back(r.binding);
    return out;
  }

  quorvane::Result<void> rebind(const sslBinding& binding, std::string_view thumbprint) const override {
    const std::string hash = decodeThumbprint(thumbprint);
    if (hash.empty()) return i18n::E("err.deploy.thumbprint", base::Quote(thumbprint));
    QV_ASSIGN_OR_RETURN(httpConfig config, httpConfig::open());
    QV_ASSIGN_OR_RETURN(auto ips, ipRecords(config));
    QV_ASSIGN_OR_RETURN(auto snis, sniRecords(config));
    // HTTP.sys changes a record only by deleting it and setting it anew; a
    // failed set puts the old hash back.
    if (!binding.SNI) {
      for (auto& r : ips) {
        if (r.binding.Key != binding.Key) continue;
        HTTP_SERVICE_CONFIG_SSL_SET set{};
        set.KeyDesc.pIpPort = reinterpret_cast<PSOCKADDR>(&r.addr);
        set.ParamDesc = r.param;
        set.ParamDesc.pSslCertStoreName = r.store.empty() ? nullptr : r.store.data();
        if (ULONG rc = ::HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr);
            rc != NO_ERROR) {
          return i18n::Wrap(SysError(rc), "err.deploy.remove_binding");
        }
        return setWithRestore(binding.Key, HttpServiceConfigSSLCertInfo, set, set.ParamDesc, hash, r.binding.Hash);
      }
    } else {
      for (auto& r : snis) {
        if (r.binding.Key != binding.Key) continue;
        sniSet set{};
        set.KeyDesc.IpPort = r.addr;
        set.KeyDesc.Host = r.host.data();
        set.ParamDesc = r.param;
        set.ParamDesc.pSslCertStoreName = r.store.empty() ? nullptr : r.store.data();
        if (ULONG rc = ::HttpDeleteServiceConfiguration(nullptr, kConfigSslSniCertInfo, &set, sizeof set, nullptr);
            rc != NO_ERROR) {
          return i18n::Wrap(SysError(rc), "err.deploy.remove_binding");
        }
        return setWithRestore(binding.Key, kConfigSslSniCertInfo, set, set.ParamDesc, hash, r.binding.Hash);
      }
    }
    return i18n::E("err.deploy.binding_missing", binding.Key);
  }

  quorvane::Result<void> restartService(std::string_view name, std::chrono::nanoseconds wait,
                                        std::chrono::nanoseconds settle) const override {
    scHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return i18n::Wrap(SysError(::GetLastError()), "err.deploy.service_manager");
    QV_ASSIGN_OR_RETURN(std::wstring wide, base::WideFromUtf8(name));
    scHandle service(::OpenServiceW(manager.get(), wide.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return i18n::Wrap(SysError(::GetLastError()), "err.deploy.service", name);
    QV_ASSIGN_OR_RETURN(DWORD before, stateOf(service.get()));
    if (before != SERVICE_STOPPED) {
      SERVICE_STATUS status{};
      if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) && before == SERVICE_RUNNING) {
        return i18n::Wrap(SysError(::GetLastError()), "err.deploy.service_stop", name);
      }
      QV_RETURN_IF_ERROR(waitFor(service.get(), name, SERVICE_STOPPED, wait));
    }
    if (!::StartServiceW(service.get(), 0, nullptr)) {
      return i18n::Wrap(SysError(::GetLastError()), "err.deploy.service_start", name);
    }
    QV_RETURN_IF_ERROR(waitFor(service.get(), name, SERVICE_RUNNING, wait));
    std::this_thread::sleep_for(settle);
    auto after = stateOf(service.get());
    if (!after || *after == SERVICE_RUNNING) return Ok();
    return i18n::E("err.deploy.service_stopped_after_start", name);
  }

  bool serviceExists(std::string_view name) const override {
    scHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    auto wide = base::WideFromUtf8(name);
    if (!manager || !wide) return false;
    scHandle service(::OpenServiceW(manager.get(), wide->c_str(), SERVICE_QUERY_STATUS));
    return static_cast<bool>(service);
  }

  std::vector<std::string> servicesNamed(const std::vector<std::string>& words) const override {
    scHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager) return {};
    std::vector<std::string> out;
    std::vector<BYTE> buf(64 * 1024);
    DWORD resume = 0;
    for (;;) {
      DWORD need = 0, count = 0;
      BOOL ok = ::EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                        buf.data(), static_cast<DWORD>(buf.size()), &need, &count, &resume, nullptr);
      DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
      if (!ok && code != ERROR_MORE_DATA) return out;
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; i++) {
        const std::string display = base::ToLowerASCII(base::Utf8FromWide(entries[i].lpDisplayName));
        const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return display.find(base::ToLowerASCII(w)) != std::string::npos;
        });
        if (all) out.push_back(base::Utf8FromWide(entries[i].lpServiceName));
      }
      if (ok) return out;
      if (need > buf.size()) buf.resize(need);
    }
  }

 private:
  static quorvane::Result<std::vector<ipRecord>> ipRecords(const httpConfig& config) {
    std::vector<ipRecord> out;
    auto listed = config.each<HTTP_SERVICE_CONFIG_SSL_QUERY, HTTP_SERVICE_CONFIG_SSL_SET>(
        HttpServiceConfigSSLCertInfo, [&](const HTTP_SERVICE_CONFIG_SSL_SET& s) {
          ipRecord r;
          r.binding = sslBinding{.Key = AddressKey(s.KeyDesc.pIpPort), .SNI = false, .Hash = HashHex(s.ParamDesc)};
          if (s.KeyDesc.pIpPort != nullptr) {
            const int len = s.KeyDesc.pIpPort->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            std::memcpy(&r.addr, s.KeyDesc.pIpPort, static_cast<std::size_t>(len));
          }
          r.param = OwnParam(s.ParamDesc, r.store);
          out.push_back(std::move(r));
        });
    if (!listed) return i18n::Wrap(listed.error(), "err.deploy.query_ssl");
    return out;
  }

  static quorvane::Result<std::vector<sniRecord>> sniRecords(const httpConfig& config) {
    std::vector<sniRecord> out;
    auto listed = config.each<sniQuery, sniSet>(kConfigSslSniCertInfo, [&](const sniSet& s) {
      sniRecord r;
      r.host = s.KeyDesc.Host != nullptr ? s.KeyDesc.Host : L"";
      r.addr = s.KeyDesc.IpPort;
      r.binding = sslBinding{.Key = sniBindingKey(base::Utf8FromWide(r.host), PortOf(s.KeyDesc.IpPort)),
                             .SNI = true,
                             .Hash = HashHex(s.ParamDesc)};
      r.param = OwnParam(s.ParamDesc, r.store);
      out.push_back(std::move(r));
    });
    if (!listed) return i18n::Wrap(listed.error(), "err.deploy.query_sni");
    return out;
  }

  template <typename Set>
  static quorvane::Result<void> setWithRestore(const std::string& key, HTTP_SERVICE_CONFIG_ID id, Set& set,
                                               HTTP_SERVICE_CONFIG_SSL_PARAM& param, const std::string& hash,
                                               const std::string& old_hex) {
    auto put = [&](std::string bytes) -> quorvane::Result<void> {
      param.pSslHash = bytes.data();
      param.SslHashLength = static_cast<ULONG>(bytes.size());
      ULONG rc = ::HttpSetServiceConfiguration(nullptr, id, &set, sizeof set, nullptr);
      param.pSslHash = nullptr;
      if (rc != NO_ERROR) return SysError(rc);
      return Ok();
    };
    auto s = put(hash);
    if (s) return Ok();
    Error err = i18n::Wrap(s.error(), "err.deploy.set_binding");
    if (auto back = put(decodeThumbprint(old_hex)); !back) return withUnrestored(std::move(err), key, back.error());
    return err;
  }

  static quorvane::Result<DWORD> stateOf(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service, &status)) return SysError(::GetLastError());
    return status.dwCurrentState;
  }

  static quorvane::Result<void> waitFor(SC_HANDLE service, std::string_view name, DWORD target,
                                        std::chrono::nanoseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      QV_ASSIGN_OR_RETURN(DWORD state, stateOf(service));
      if (state == target) return Ok();
      if (target == SERVICE_RUNNING && state == SERVICE_STOPPED) {
        return i18n::E("err.deploy.service_stopped_starting", name);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        const std::string state_text = target == SERVICE_RUNNING ? i18n::MsgArg("msg.deploy.state_running")
                                                                 : i18n::MsgArg("msg.deploy.state_stopped");
        return i18n::E("err.deploy.service_not_state", name, state_text, base::FormatDuration(wait));
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
  }
};

std::shared_ptr<liveWinSystem> liveSystem() {
  static const auto sys = std::make_shared<liveWinSystem>();
  return sys;
}

}  // namespace

std::shared_ptr<const winSystem> newWinSystem() { return liveSystem(); }

std::shared_ptr<const trustStores> newTrustStores() { return liveSystem(); }

}  // namespace quorvane::deploy
