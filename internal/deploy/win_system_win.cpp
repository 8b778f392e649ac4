// The Windows system layer over the system itself: the certificate stores
// through crypt32 (cert_store.h), the SSL bindings through HTTP.sys's
// configuration API and the services through the service control manager.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <http.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/strings.h"
#include "base/wintext.h"
#include "deploy/cert_store.h"
#include "deploy/truststore_deployer_internal.h"
#include "deploy/win_system.h"
#include "deploy/win_system_win.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using std::chrono::milliseconds;

Error SysError(DWORD code) { return Error(base::WinSystemMessage(code)); }

// Whether size bytes at p lie wholly inside the answer.
bool Inside(const std::vector<char>& answer, const void* p, std::size_t size) {
  const char* begin = answer.data();
  const char* at = static_cast<const char*>(p);
  return p != nullptr && at >= begin && size <= answer.size() &&
         at - begin <= static_cast<std::ptrdiff_t>(answer.size() - size);
}

// The upper-case hexadecimal of the hash the record points to; empty when
// it has none or the bytes lie outside the answer.
std::string HashOf(const std::vector<char>& answer, const HTTP_SERVICE_CONFIG_SSL_PARAM& p) {
  if (p.SslHashLength == 0 || !Inside(answer, p.pSslHash, p.SslHashLength)) return "";
  return ossl::Hex(std::string_view(static_cast<const char*>(p.pSslHash), p.SslHashLength), ossl::HexCase::Upper);
}

std::uint16_t PortOf(const SOCKADDR* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

std::string AddressKey(const SOCKADDR* sa) {
  const std::uint16_t port = PortOf(sa);
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return ipBindingKey(bindingFamily::IPv4, std::span(b, 4), port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return ipBindingKey(bindingFamily::IPv6, std::span(b, 16), port);
  }
  return ipBindingKey(bindingFamily::Other, {}, port);
}

// The key of an address record: empty unless the address the record
// points to (as long as the largest one, an IPv6 address) lies inside the
// answer.
std::string IPKeyOf(const std::vector<char>& answer) {
  const auto& set = *reinterpret_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(answer.data());
  if (!Inside(answer, set.KeyDesc.pIpPort, sizeof(sockaddr_in6))) return "";
  return AddressKey(set.KeyDesc.pIpPort);
}

// The key of an SNI record: its host name, which must start inside the
// answer and is cut at its end, and the port of its address.
std::string SNIKeyOf(const std::vector<char>& answer) {
  const auto& set = *reinterpret_cast<const sniSet*>(answer.data());
  std::wstring host;
  if (Inside(answer, set.KeyDesc.Host, sizeof(wchar_t))) {
    const auto* end = reinterpret_cast<const wchar_t*>(answer.data() + answer.size());
    for (const wchar_t* c = set.KeyDesc.Host; c < end && *c != L'\0'; c++) host += *c;
  }
  return sniBindingKey(base::Utf8FromWide(host), PortOf(reinterpret_cast<const SOCKADDR*>(&set.KeyDesc.IpPort)));
}

// The two kinds of SSL record: how they are asked for and where their
// settings stand.
struct recordKind {
  HTTP_SERVICE_CONFIG_ID id;
  bool sni;
  ULONG set_size;
  const char* failure;
};
constexpr recordKind kIPRecords{HttpServiceConfigSSLCertInfo, false, sizeof(HTTP_SERVICE_CONFIG_SSL_SET),
                                "err.deploy.query_ssl"};
// Not constexpr, as kConfigSslSniCertInfo is not.
const recordKind kSNIRecords{kConfigSslSniCertInfo, true, sizeof(sniSet), "err.deploy.query_sni"};

HTTP_SERVICE_CONFIG_SSL_PARAM& ParamOf(const recordKind& kind, std::vector<char>& answer) {
  if (kind.sni) return reinterpret_cast<sniSet*>(answer.data())->ParamDesc;
  return reinterpret_cast<HTTP_SERVICE_CONFIG_SSL_SET*>(answer.data())->ParamDesc;
}

// One answer of HTTP.sys's configuration store, its pointers into itself.
// The callback returns true to end the enumeration.
using bindingVisit = std::function<quorvane::Result<bool>(const recordKind&, const sslBinding&, std::vector<char>&)>;

// One session of the configuration API.
class httpConfig {
 public:
  static quorvane::Result<httpConfig> open(std::shared_ptr<const httpServerApi> api) {
    if (ULONG rc = api->initialize(); rc != NO_ERROR) return Error("HttpInitialize: " + base::WinSystemMessage(rc));
    return httpConfig(std::move(api));
  }
  httpConfig(httpConfig&& other) noexcept = default;
  httpConfig& operator=(httpConfig&&) = delete;
  ~httpConfig() {
    if (api_) api_->terminate();
  }

  const httpServerApi& api() const { return *api_; }

  // Every IP record, then every SNI record, in HTTP.sys's order, until
  // visit ends it.
  quorvane::Result<void> each(const bindingVisit& visit) const {
    for (const recordKind* kind : {&kIPRecords, &kSNIRecords}) {
      for (DWORD token = 0;; token++) {
        auto answer = kind->sni ? query(*kind, next<sniQuery>(token)) : query(*kind, next<sslQuery>(token));
        if (!answer) return i18n::Wrap(answer.error(), kind->failure);
        if (answer->empty()) break;
        // A record shorter than its kind cannot be read.
        if (answer->size() < kind->set_size) return i18n::Wrap(SysError(ERROR_INVALID_DATA), kind->failure);
        const sslBinding b{.Key = kind->sni ? SNIKeyOf(*answer) : IPKeyOf(*answer),
                           .SNI = kind->sni,
                           .Hash = HashOf(*answer, ParamOf(*kind, *answer))};
        QV_ASSIGN_OR_RETURN(bool stop, visit(*kind, b, *answer));
        if (stop) return Ok();
      }
    }
    return Ok();
  }

 private:
  explicit httpConfig(std::shared_ptr<const httpServerApi> api) : api_(std::move(api)) {}

  template <typename Query>
  static Query next(DWORD token) {
    Query q{};
    q.QueryDesc = HttpServiceConfigQueryNext;
    q.dwToken = token;
    return q;
  }

  // The answer to one query, asked first without a buffer to learn its
  // size; empty when there are no more records.
  template <typename Query>
  quorvane::Result<std::vector<char>> query(const recordKind& kind, Query q) const {
    ULONG need = 0;
    ULONG rc = api_->query(kind.id, &q, sizeof q, nullptr, 0, &need);
    if (rc == NO_ERROR || rc == ERROR_NO_MORE_ITEMS) return std::vector<char>();
    if (rc != ERROR_INSUFFICIENT_BUFFER) return SysError(rc);
    std::vector<char> answer(need);
    rc = api_->query(kind.id, &q, sizeof q, answer.data(), need, &need);
    if (rc != NO_ERROR) return SysError(rc);
    answer.resize(std::min<std::size_t>(answer.size(), need));
    return answer;
  }

  std::shared_ptr<const httpServerApi> api_;
};

class systemHttp final : public httpServerApi {
 public:
  ULONG initialize() const override {
    return ::HttpInitialize(HTTPAPI_VERSION HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr);
  }
  void terminate() const override { ::HttpTerminate(HTTP_INITIALIZE_CONFIG, nullptr); }
  ULONG query(HTTP_SERVICE_CONFIG_ID id, const void* q, ULONG query_size, void* out, ULONG out_size,
              ULONG* needed) const override {
    return ::HttpQueryServiceConfiguration(nullptr, id, const_cast<void*>(q), query_size, out, out_size, needed,
                                           nullptr);
  }
  ULONG remove(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const override {
    return ::HttpDeleteServiceConfiguration(nullptr, id, record, size, nullptr);
  }
  ULONG set(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const override {
    return ::HttpSetServiceConfiguration(nullptr, id, record, size, nullptr);
  }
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
  liveWinSystem(bool user, std::shared_ptr<const httpServerApi> http)
      : location_(user ? storeLocation::CurrentUser : storeLocation::LocalMachine), http_(std::move(http)) {}

  quorvane::Result<void> deleteCert(std::string_view store, std::string_view thumbprint) const override {
    auto s = certStore::open(store, location_, storeAccess::Writable);
    if (!s) return i18n::Wrap(s.error(), "err.deploy.open_store", store);
    auto removed = s->remove(thumbprint);
    if (!removed) return i18n::Wrap(removed.error(), "err.deploy.delete", thumbprint);
    return Ok();
  }

  bool hasCert(std::string_view store, std::string_view thumbprint) const override {
    auto s = certStore::open(store, location_, storeAccess::ReadOnly);
    return s && s->has(thumbprint);
  }

  quorvane::Result<std::string> importPFX(std::string_view pfx, std::string_view password, std::string_view store,
                                          std::string_view friendly_name) const override {
    auto container = pfxStore::import(pfx, password, location_);
    if (!container) return i18n::Wrap(container.error(), "err.deploy.read_pfx");
    auto target = certStore::open(store, location_, storeAccess::Writable);
    if (!target) return i18n::Wrap(target.error(), "err.deploy.open_store", store);
    std::optional<certStore> ca;
    std::string last;
    for (std::size_t i = 0; i < container->size(); i++) {
      if (!container->hasKey(i)) {
        // The chain goes to "CA" as far as it can: the keyed certificate
        // serves without it, so a store that does not open is tried again
        // at the next certificate and is no error.
        if (!ca) {
          auto opened = certStore::open("CA", location_, storeAccess::Writable);
          if (!opened) continue;
          ca.emplace(std::move(*opened));
        }
        (void)ca->add(container->der(i), addMode::KeepExisting);
        continue;
      }
      auto thumb = container->addTo(i, *target, addMode::ReplaceExisting);
      if (!thumb) return i18n::Wrap(thumb.error(), "err.deploy.add_to_store", store);
      // The name is only a label in the store's views; the certificate
      // serves without it.
      if (!friendly_name.empty()) (void)target->setFriendlyName(*thumb, friendly_name);
      if (auto usable = keyUsable(*target, *thumb); !usable) {
        (void)deleteCert(store, *thumb);
        return i18n::Wrap(usable.error(), "err.deploy.key_unusable");
      }
      last = *thumb;
    }
    if (last.empty()) return i18n::E("err.deploy.pfx_no_key");
    return last;
  }

  quorvane::Result<void> addCert(std::string_view store, std::string_view der) const override {
    auto s = certStore::open(store, location_, storeAccess::Writable);
    if (!s) return i18n::Wrap(s.error(), "err.deploy.open_store", store);
    if (auto parsed = ossl::ParseCertDER(der); !parsed) return i18n::Wrap(parsed.error(), "err.deploy.parse_cert");
    if (auto added = s->add(der, addMode::KeepExisting); !added) {
      return i18n::Wrap(added.error(), "err.deploy.add_to_store", store);
    }
    return Ok();
  }

  quorvane::Result<std::vector<sslBinding>> sslBindings() const override {
    QV_ASSIGN_OR_RETURN(httpConfig config, httpConfig::open(http_));
    std::vector<sslBinding> out;
    auto listed = config.each([&](const recordKind&, const sslBinding& b,
                                  std::vector<char>&) -> quorvane::Result<bool> {
      out.push_back(b);
      return false;
    });
    if (!listed) return listed.error();
    return out;
  }

  quorvane::Result<void> rebind(const sslBinding& binding, std::string_view thumbprint) const override {
    std::string hash = decodeThumbprint(thumbprint);
    if (hash.empty()) return i18n::E("err.deploy.thumbprint", base::Quote(thumbprint));
    QV_ASSIGN_OR_RETURN(httpConfig config, httpConfig::open(http_));
    bool found = false;
    // The first record of that key and kind; its old hash is not compared.
    auto changed = config.each([&](const recordKind& kind, const sslBinding& b,
                                   std::vector<char>& answer) -> quorvane::Result<bool> {
      if (b.Key != binding.Key || b.SNI != binding.SNI) return false;
      found = true;
      QV_RETURN_IF_ERROR(repoint(config.api(), kind, binding.Key, answer, hash));
      return true;
    });
    if (!changed) return changed.error();
    if (!found) return i18n::E("err.deploy.binding_missing", binding.Key);
    return Ok();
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
  // HTTP.sys changes a record only by deleting it and setting it anew.
  // The answer goes back as it came, with only the hash pointing elsewhere,
  // so that its application, store, client-certificate and revocation
  // settings stay; a failed set puts the old hash back.
  static quorvane::Result<void> repoint(const httpServerApi& api, const recordKind& kind, const std::string& key,
                                        std::vector<char>& answer, std::string& hash) {
    if (ULONG rc = api.remove(kind.id, answer.data(), kind.set_size); rc != NO_ERROR) {
      return i18n::Wrap(SysError(rc), "err.deploy.remove_binding");
    }
    HTTP_SERVICE_CONFIG_SSL_PARAM& param = ParamOf(kind, answer);
    const HTTP_SERVICE_CONFIG_SSL_PARAM old = param;
    param.pSslHash = hash.data();
    param.SslHashLength = static_cast<ULONG>(hash.size());
    const ULONG rc = api.set(kind.id, answer.data(), kind.set_size);
    param.pSslHash = old.pSslHash;
    param.SslHashLength = old.SslHashLength;
    if (rc == NO_ERROR) return Ok();
    Error err = i18n::Wrap(SysError(rc), "err.deploy.set_binding");
    if (ULONG back = api.set(kind.id, answer.data(), kind.set_size); back != NO_ERROR) {
      return withUnrestored(std::move(err), key, SysError(back));
    }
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

  const storeLocation location_;
  const std::shared_ptr<const httpServerApi> http_;
};

std::shared_ptr<liveWinSystem> liveSystem() {
  static const auto sys = std::make_shared<liveWinSystem>(false, systemHttpApi());
  return sys;
}

}  // namespace

std::shared_ptr<const httpServerApi> systemHttpApi() {
  static const auto api = std::make_shared<systemHttp>();
  return api;
}

std::shared_ptr<const winSystem> newLiveWinSystem(bool user, std::shared_ptr<const httpServerApi> http) {
  return std::make_shared<liveWinSystem>(user, std::move(http));
}

std::shared_ptr<const winSystem> newWinSystem() { return liveSystem(); }

std::shared_ptr<const trustStores> newTrustStores() { return liveSystem(); }

}  // namespace quorvane::deploy
