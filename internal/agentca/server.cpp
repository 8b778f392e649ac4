#include "agentca/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>

#include "agentca/ca_internal.h"
#include "base/strings.h"
#include "localca/keys.h"

namespace quorvane::agentca {
namespace {

constexpr int kPortDays = 365;
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

bool LoopbackOrLinkLocal(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 16) == 0xa9fe;
  }
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip);
}

}  // namespace

ServerCert::ServerCert(const CA& ca, std::vector<std::string> names) : ca_(ca), names_(std::move(names)) {}

Result<std::shared_ptr<const TLSCertificate>> ServerCert::GetCertificate() {
  base::MutexLock lock(mu_);
  if (cert_ && until_ - ca_.Clock().Now() > kRenewBefore) return cert_;
  QV_ASSIGN_OR_RETURN(Issued issued, issueServer());
  cert_ = std::move(issued.Cert);
  until_ = issued.Until;
  return cert_;
}

Result<ServerCert::Issued> ServerCert::issueServer() const {
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, localca::GenerateKey("ec256"));
  QV_ASSIGN_OR_RETURN(ossl::BNPtr serial, randSerial());
  Profile profile{.CommonName = std::string(kPortCommonName),
                  .Usages = {localca::KeyUsage::DigitalSignature},
                  .ExtUsages = {localca::ExtKeyUsage::ServerAuth}};
  for (const auto& name : names_) {
    if (name.empty()) continue;
    if (auto ip = localca::ParseIP(name)) {
      profile.Names.IPs.push_back(*ip);
    } else {
      profile.Names.DNS.push_back(name);
    }
  }
  auto leaf = IssueProfile(ca_.Clock(), profile, *serial, *key, &ca_.Cert(), ca_.Key(), kPortDays);
  if (!leaf) return Wrap("issue agent port certificate", std::move(leaf).error());

  auto tls = std::make_shared<TLSCertificate>();
  tls->Certificate = {ossl::CertDER(**leaf), ossl::CertDER(ca_.Cert())};
  tls->PrivateKey = std::move(key);
  base::Time until = ossl::NotAfter(**leaf);
  tls->Leaf = std::move(*leaf);
  return Issued{.Cert = std::move(tls), .Until = until};
}

std::unique_ptr<ServerCert> NewServerCert(const CA& ca) { return std::make_unique<ServerCert>(ca, LocalNames()); }

std::vector<std::string> LocalNames() {
  std::vector<std::string> names = {"localhost"};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.emplace_back(host);
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return names;
  for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (LoopbackOrLinkLocal(a->ifa_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (inet_ntop(family, raw, text, sizeof text) != nullptr) names.emplace_back(text);
  }
  freeifaddrs(addrs);
  return names;
}

}  // namespace quorvane::agentca
