#include "deploy/win_system_sim_win.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>

#include "base/wintext.h"
#include "ossl/ossl.h"

namespace quorvane::deploy::testing {
namespace {

std::size_t SimAddrSize(const SOCKADDR_STORAGE& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// What makes two records the same binding: the address and port, or the
// host name (letter case ignored) and port.
std::string SimIdentity(const simSslRecord& r) {
  std::string out(r.SNI ? "sni " : "ip ");
  if (r.SNI) {
    for (wchar_t c : r.Host) out += static_cast<char>(std::towlower(c));
    const auto* port = reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&r.Addr)->sin_port);
    return out + " " + std::string(port, 2);
  }
  return out + std::string(reinterpret_cast<const char*>(&r.Addr), SimAddrSize(r.Addr));
}

std::string SimAddressText(const SOCKADDR_STORAGE& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return ipBindingKey(bindingFamily::IPv4, std::span(b, 4), ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
  return ipBindingKey(bindingFamily::IPv6, std::span(b, 16), ntohs(in6.sin6_port));
}

std::wstring SimText(PCWSTR p) { return p == nullptr ? std::wstring() : std::wstring(p); }

// The settings of a record handed to set or remove.
void SimReadParam(const HTTP_SERVICE_CONFIG_SSL_PARAM& p, simSslRecord& r) {
  r.Hash = p.pSslHash == nullptr ? "" : std::string(static_cast<const char*>(p.pSslHash), p.SslHashLength);
  r.AppId = p.AppId;
  r.CertStoreName = SimText(p.pSslCertStoreName);
  r.CertCheckMode = p.DefaultCertCheckMode;
  r.RevocationFreshnessTime = p.DefaultRevocationFreshnessTime;
  r.RevocationUrlRetrievalTimeout = p.DefaultRevocationUrlRetrievalTimeout;
  r.CtlIdentifier = SimText(p.pDefaultSslCtlIdentifier);
  r.CtlStoreName = SimText(p.pDefaultSslCtlStoreName);
  r.Flags = p.DefaultFlags;
}

simSslRecord SimRead(HTTP_SERVICE_CONFIG_ID id, const void* record) {
  simSslRecord r;
  if (id == kConfigSslSniCertInfo) {
    const auto& s = *static_cast<const sniSet*>(record);
    r.SNI = true;
    r.Addr = s.KeyDesc.IpPort;
    r.Host = SimText(s.KeyDesc.Host);
    SimReadParam(s.ParamDesc, r);
    return r;
  }
  const auto& s = *static_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(record);
  if (s.KeyDesc.pIpPort != nullptr) {
    std::memcpy(&r.Addr, s.KeyDesc.pIpPort,
                s.KeyDesc.pIpPort->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  SimReadParam(s.ParamDesc, r);
  return r;
}

// One answer as HTTP.sys lays it out: the record, then everything it
// points to, with the pointers made for an answer standing at base.
class simAnswerWriter {
 public:
  explicit simAnswerWriter(std::size_t record_size, char* base) : bytes_(record_size), base_(base) {}

  void* put(const void* data, std::size_t size) {
    bytes_.resize((bytes_.size() + 7) / 8 * 8);
    const std::size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    // Only an address: a size-only pass has no base.
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(base_) + at);
  }
  PWSTR text(const std::wstring& s) {
    if (s.empty()) return nullptr;
    return static_cast<PWSTR>(put(s.c_str(), (s.size() + 1) * sizeof(wchar_t)));
  }
  template <typename T>
  T& record() {
    return *reinterpret_cast<T*>(bytes_.data());
  }
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
  char* base_;
};

// Where a stray pointer leads: memory that is no part of any answer.
char* SimStrayTarget() {
  static char outside[64] = {1};
  return outside;
}

void SimWriteParam(simAnswerWriter& w, const simSslRecord& r, HTTP_SERVICE_CONFIG_SSL_PARAM& p) {
  p.SslHashLength = static_cast<ULONG>(r.Hash.size());
  p.pSslHash = r.Hash.empty() ? nullptr : w.put(r.Hash.data(), r.Hash.size());
  if (r.Stray) p.pSslHash = SimStrayTarget();
  p.AppId = r.AppId;
  p.pSslCertStoreName = w.text(r.CertStoreName);
  p.DefaultCertCheckMode = r.CertCheckMode;
  p.DefaultRevocationFreshnessTime = r.RevocationFreshnessTime;
  p.DefaultRevocationUrlRetrievalTimeout = r.RevocationUrlRetrievalTimeout;
  p.pDefaultSslCtlIdentifier = w.text(r.CtlIdentifier);
  p.pDefaultSslCtlStoreName = w.text(r.CtlStoreName);
  p.DefaultFlags = r.Flags;
}

// Written piece by piece because every put may move the record: each pointer is
// computed first and stored after.
std::vector<char> SimAnswer(const simSslRecord& r, char* base) {
  if (r.SNI) {
    simAnswerWriter w(sizeof(sniSet), base);
    w.record<sniSet>().KeyDesc.IpPort = r.Addr;
    PWSTR host = w.text(r.Host);
    w.record<sniSet>().KeyDesc.Host = r.Stray ? reinterpret_cast<PWSTR>(SimStrayTarget()) : host;
    HTTP_SERVICE_CONFIG_SSL_PARAM p{};
    SimWriteParam(w, r, p);
    w.record<sniSet>().ParamDesc = p;
    return w.bytes();
  }
  simAnswerWriter w(sizeof(HTTP_SERVICE_CONFIG_SSL_SET), base);
  auto* addr = static_cast<PSOCKADDR>(w.put(&r.Addr, sizeof r.Addr));
  w.record<HTTP_SERVICE_CONFIG_SSL_SET>().KeyDesc.pIpPort =
      r.Stray ? reinterpret_cast<PSOCKADDR>(SimStrayTarget()) : addr;
  HTTP_SERVICE_CONFIG_SSL_PARAM p{};
  SimWriteParam(w, r, p);
  w.record<HTTP_SERVICE_CONFIG_SSL_SET>().ParamDesc = p;
  return w.bytes();
}

}  // namespace

bool simSslRecord::operator==(const simSslRecord& o) const {
  return SimIdentity(*this) == SimIdentity(o) && Hash == o.Hash && std::memcmp(&AppId, &o.AppId, sizeof AppId) == 0 &&
         CertStoreName == o.CertStoreName && CertCheckMode == o.CertCheckMode &&
         RevocationFreshnessTime == o.RevocationFreshnessTime &&
         RevocationUrlRetrievalTimeout == o.RevocationUrlRetrievalTimeout && CtlIdentifier == o.CtlIdentifier &&
         CtlStoreName == o.CtlStoreName && Flags == o.Flags;
}

void PrintTo(const simSslRecord& r, std::ostream* out) {
  const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&r.Addr)->sin_port);
  const std::string key = r.SNI ? sniBindingKey(base::Utf8FromWide(r.Host), port) : SimAddressText(r.Addr);
  *out << key << " hash " << ossl::Hex(r.Hash, ossl::HexCase::Upper) << " store " << base::Utf8FromWide(r.CertStoreName)
       << " check " << r.CertCheckMode << " freshness " << r.RevocationFreshnessTime << " timeout "
       << r.RevocationUrlRetrievalTimeout << " trust list " << base::Utf8FromWide(r.CtlIdentifier) << " in "
       << base::Utf8FromWide(r.CtlStoreName) << " flags " << r.Flags;
}

simSslRecord AddressRecord(std::vector<std::uint8_t> addr, std::uint16_t port, std::string hash) {
  simSslRecord r;
  r.Hash = std::move(hash);
  if (addr.size() == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&r.Addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, addr.data(), 4);
    return r;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.Addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, addr.data(), std::min<std::size_t>(addr.size(), 16));
  return r;
}

simSslRecord HostRecord(std::wstring host, std::uint16_t port, std::string hash) {
  simSslRecord r = AddressRecord({0, 0, 0, 0}, port, std::move(hash));
  r.SNI = true;
  r.Host = std::move(host);
  return r;
}

void SimHttpStore::Add(simSslRecord record) {
  std::lock_guard l(mu_);
  records_.push_back(std::move(record));
}

std::vector<simSslRecord> SimHttpStore::Records() const {
  std::lock_guard l(mu_);
  return records_;
}

void SimHttpStore::Fail(std::string_view op, ULONG code, HTTP_SERVICE_CONFIG_ID kind, int times) {
  std::lock_guard l(mu_);
  fails_.push_back(failRule{.op = std::string(op), .kind = kind, .code = code, .times = times});
}

int SimHttpStore::OpenSessions() const {
  std::lock_guard l(mu_);
  return sessions_;
}

ULONG SimHttpStore::failing(std::string_view op, HTTP_SERVICE_CONFIG_ID kind) const {
  for (auto& r : fails_) {
    if (r.op != op || r.times == 0 || (op != "initialize" && r.kind != kind)) continue;
    if (r.times > 0) r.times--;
    return r.code;
  }
  return NO_ERROR;
}

ULONG SimHttpStore::initialize() const {
  std::lock_guard l(mu_);
  if (ULONG rc = failing("initialize", {}); rc != NO_ERROR) return rc;
  sessions_++;
  return NO_ERROR;
}

void SimHttpStore::terminate() const {
  std::lock_guard l(mu_);
  sessions_--;
}

ULONG SimHttpStore::query(HTTP_SERVICE_CONFIG_ID id, const void* q, ULONG query_size, void* out, ULONG out_size,
                          ULONG* needed) const {
  std::lock_guard l(mu_);
  if (sessions_ <= 0) return ERROR_INVALID_HANDLE;
  if (ULONG rc = failing("query", id); rc != NO_ERROR) return rc;
  const bool sni = id == kConfigSslSniCertInfo;
  if (query_size != (sni ? sizeof(sniQuery) : sizeof(sslQuery))) return ERROR_INVALID_PARAMETER;
  const DWORD token = sni ? static_cast<const sniQuery*>(q)->dwToken : static_cast<const sslQuery*>(q)->dwToken;
  std::vector<const simSslRecord*> kind;
  for (const auto& r : records_) {
    if (r.SNI == sni) kind.push_back(&r);
  }
  if (token >= kind.size()) return ERROR_NO_MORE_ITEMS;
  const std::size_t size = SimAnswer(*kind[token], nullptr).size();
  *needed = static_cast<ULONG>(size);
  if (out == nullptr || out_size < size) return ERROR_INSUFFICIENT_BUFFER;
  const auto bytes = SimAnswer(*kind[token], static_cast<char*>(out));
  std::memcpy(out, bytes.data(), bytes.size());
  return NO_ERROR;
}

ULONG SimHttpStore::change(std::string_view op, HTTP_SERVICE_CONFIG_ID id, ULONG size) const {
  if (sessions_ <= 0) return ERROR_INVALID_HANDLE;
  if (ULONG rc = failing(op, id); rc != NO_ERROR) return rc;
  // A record goes in as the record alone, whatever it points to.
  if (size != (id == kConfigSslSniCertInfo ? sizeof(sniSet) : sizeof(HTTP_SERVICE_CONFIG_SSL_SET))) {
    return ERROR_INVALID_PARAMETER;
  }
  return NO_ERROR;
}

ULONG SimHttpStore::remove(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const {
  std::lock_guard l(mu_);
  if (ULONG rc = change("remove", id, size); rc != NO_ERROR) return rc;
  const std::string identity = SimIdentity(SimRead(id, record));
  const auto erased = std::erase_if(records_, [&](const simSslRecord& r) { return SimIdentity(r) == identity; });
  return erased == 0 ? ERROR_FILE_NOT_FOUND : NO_ERROR;
}

ULONG SimHttpStore::set(HTTP_SERVICE_CONFIG_ID id, void* record, ULONG size) const {
  std::lock_guard l(mu_);
  if (ULONG rc = change("set", id, size); rc != NO_ERROR) return rc;
  simSslRecord r = SimRead(id, record);
  if (r.Hash.empty()) return ERROR_INVALID_PARAMETER;
  const std::string identity = SimIdentity(r);
  if (std::any_of(records_.begin(), records_.end(),
                  [&](const simSslRecord& o) { return SimIdentity(o) == identity; })) {
    return ERROR_ALREADY_EXISTS;
  }
  records_.push_back(std::move(r));
  return NO_ERROR;
}

}  // namespace quorvane::deploy::testing
