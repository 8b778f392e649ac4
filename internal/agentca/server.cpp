#include "agentca/server.h"

#include <openssl/x509.h>

#include <chrono>

#include "agentca/ca_internal.h"
#include "base/strings.h"
#include "localca/keys.h"

namespace quorvane::agentca {
namespace {

constexpr int kPortDays = 365;
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

// Addresses no peer reaches the port by: 127/8, 169.254/16, ::1 and fe80::/10.
bool LoopbackOrLinkLocal(std::string_view ip) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ip[i]); };
  if (ip.size() == 4) return byte(0) == 127 || (byte(0) == 169 && byte(1) == 254);
  if (ip.size() != 16) return false;
  if (byte(0) == 0xfe && (byte(1) & 0xc0) == 0x80) return true;
  return ip == std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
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
  if (std::string host = machineHostName(); !host.empty()) names.push_back(std::move(host));
  for (auto& address : machineAddresses()) {
    auto ip = localca::ParseIP(address);
    if (ip && !LoopbackOrLinkLocal(*ip)) names.push_back(std::move(address));
  }
  return names;
}

}  // namespace quorvane::agentca
