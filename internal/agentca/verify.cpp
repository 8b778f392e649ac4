#include "agentca/verify.h"

#include <array>
#include <cctype>
#include <mutex>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "agentca/ca.h"
#include "base/strings.h"

namespace quorvane::agentca {
namespace {

struct VendorRow {
  std::string_view Vendor;
  std::array<std::string_view, 4> Keywords;  // empty entries end the list
  std::string_view Hint;
};

// Searched in this order; within a row the keywords in theirs.
constexpr std::array<VendorRow, 23> kVendors{{
    {"Fortinet FortiGate", {"fortigate", "fortinet"},
     "on the FortiGate, add the server to the exemptions of the SSL/SSH inspection profile of the rule (Security "
     "Profiles > SSL/SSH Inspection > Exempt from SSL Inspection), or use the profile certificate-inspection for "
     "traffic to the server"},
    {"Sophos Firewall", {"sophos"},
     "in Sophos Firewall, add an SSL/TLS inspection rule with the action Don't decrypt for the server, or add it to "
     "the Local TLS exclusion list"},
    {"Palo Alto Networks", {"palo alto", "paloalto", "pan-os"},
     "on the Palo Alto firewall, add a decryption policy rule with the action No Decrypt for the server, or add it "
     "to the decryption exclusions"},
    {"Check Point", {"check point", "checkpoint"}, "in Check Point HTTPS Inspection, add a bypass rule for the server"},
    {"Zscaler", {"zscaler"}, "in Zscaler, add the server to an SSL inspection rule with the action Do Not Inspect"},
    {"Cisco", {"cisco umbrella", "opendns", "cisco"},
     "add the server to the Selective Decryption List (Cisco Umbrella) or to the decryption exemptions of the Cisco "
     "device"},
    {"Netskope", {"netskope"}, "in Netskope, add the server to an SSL Do Not Decrypt policy"},
    {"WatchGuard", {"watchguard"},
     "in the WatchGuard HTTPS proxy action, add the server to the content inspection exceptions"},
    {"SonicWall", {"sonicwall"}, "in SonicWall DPI-SSL, add the server to the exclusions"},
    {"Barracuda", {"barracuda"}, "in the Barracuda SSL inspection, add the server to the exemptions"},
    {"Forcepoint", {"forcepoint", "websense"}, "in Forcepoint, add the server to the SSL decryption bypass"},
    {"Symantec / Blue Coat ProxySG", {"blue coat", "bluecoat", "proxysg", "symantec"},
     "on the ProxySG, add the server to the SSL interception exemptions"},
    {"Skyhigh / McAfee Web Gateway", {"skyhigh", "mcafee"},
     "on the web gateway, add the server to the SSL scanner bypass"},
    {"Cloudflare Zero Trust", {"cloudflare gateway", "cloudflare for teams", "cloudflare zero trust"},
     "in Cloudflare Zero Trust, add an HTTP policy with the action Do Not Inspect for the server"},
    {"Squid / pfSense", {"squid", "pfsense"},
     "add the server to the SSL bump exceptions (ssl_bump splice) of the proxy"},
    {"Untangle / Arista Edge", {"untangle", "arista"},
     "in the SSL Inspector, add a rule that does not inspect traffic to the server"},
    {"Kaspersky", {"kaspersky"},
     "Kaspersky scans encrypted connections on this host: add the server to the exclusions of Encrypted "
     "connections scanning"},
    {"ESET", {"eset"},
     "ESET filters SSL/TLS on this host: exclude the server or quorvane-agent from SSL/TLS protocol filtering"},
    {"Bitdefender", {"bitdefender"},
     "Bitdefender scans encrypted web traffic on this host: add the server to the exceptions"},
    {"Avast / AVG", {"avast", "avg web", "avg technologies"},
     "Avast/AVG scans HTTPS on this host: add the server to the exceptions of the Web Shield"},
    {"Trend Micro", {"trend micro", "trendmicro"}, "in Trend Micro, add the server to the HTTPS inspection exceptions"},
    {"Menlo Security", {"menlo security"}, "in Menlo Security, add the server to the SSL inspection exemptions"},
    {"iboss", {"iboss"}, "in iboss, add the server to the SSL decryption bypass"},
}};

std::string IssuerCN(const X509& cert) {
  const X509_NAME* name = X509_get_issuer_name(&cert);
  return name != nullptr ? ossl::CommonName(*name) : std::string();
}

// Verifies leaf up to one of roots for server authentication; host empty:
// no host-name check. Any certificate in roots is an anchor.
Result<void> VerifyLeaf(X509* leaf, STACK_OF(X509)* untrusted, X509_STORE* roots, std::string_view host,
                        bool partial_chain) {
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, untrusted) != 1) return ossl::OpenSSLError("verify");
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (partial_chain) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (!host.empty()) {
    std::string h(host);
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, h.data(), h.size());
    }
  }
  if (X509_verify_cert(ctx.get()) == 1) return Ok();
  ERR_clear_error();
  return Error(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

Error Refused(const Inspection& found, bool known, const std::string& server) {
  InspectionError e;
  e.Vendor = found.Vendor;
  e.Issuer = found.Issuer;
  e.Hint = found.Hint;
  e.Known = known;
  e.Server = server;
  return e.ToError();
}

}  // namespace

std::string InspectionError::Text() const {
  if (Known) {
    return fmt::format(
        "TLS inspection by {} detected: the connection to {} is re-signed with {} instead of the server's own "
        "certificate, so the agent refuses it (the inspecting device could read the enrollment token and the agent's "
        "secret). Fix: {}. Do not trust that CA on the agent instead",
        Vendor, Server, base::Quote(Issuer), Hint);
  }
  return fmt::format(
      "the server's certificate is not trusted: it was issued by {}, neither a public CA nor the Quorvane agent CA. "
      "Most likely a firewall or proxy with TLS inspection between agent and server replaces the certificate: exempt "
      "{} from TLS inspection there, or let the agent reach the server without it",
      base::Quote(Issuer), Server);
}

Error InspectionError::ToError() const {
  return Error(Text()).SetDetail(std::make_shared<InspectionError>(*this));
}

std::string PinnedError::Text() const {
  return fmt::format(
      "the certificate presented for {} was issued by {}, which this system's certificate store trusts, but this "
      "agent accepts only the agent CA of its Quorvane server. Either something between agent and server presents "
      "that certificate (TLS inspection whose CA is rolled out to this system, a redirected name), or the server was "
      "moved to a public certificate",
      Server, base::Quote(Issuer));
}

Error PinnedError::ToError() const { return Error(Text()).SetDetail(std::make_shared<PinnedError>(*this)); }

ossl::X509StorePtr StoreOfDER(std::span<const std::string> certs) {
  ossl::X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const auto& der : certs) {
    auto cert = ossl::ParseCertDER(der);
    // One unreadable entry of a system store must not cost the others.
    if (!cert) continue;
    (void)X509_STORE_add_cert(store.get(), cert->get());
  }
  ERR_clear_error();
  return store;
}

std::string PeerVerifier::serverLabel() const { return ServerName.empty() ? "the Quorvane server" : ServerName; }

Result<void> PeerVerifier::Verify(std::span<const std::string> raw) const {
  auto way = VerifyWay(raw);
  if (!way) return std::move(way).error();
  return Ok();
}

Result<Way> PeerVerifier::VerifyWay(std::span<const std::string> raw) const {
  if (raw.empty()) return Error("the server presented no certificate");
  std::vector<ossl::X509Ptr> certs;
  certs.reserve(raw.size());
  for (const auto& der : raw) {
    auto c = ossl::ParseCertDER(der);
    if (!c) return Wrap("parse the server's certificate", std::move(c).error());
    certs.push_back(std::move(*c));
  }
  X509* leaf = certs.front().get();
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return ossl::OpenSSLError("verify");
  for (std::size_t i = 1; i < certs.size(); i++) {
    // The stack owns its entries.
    if (sk_X509_push(untrusted.get(), ossl::Share(*certs[i]).release()) <= 0) return ossl::OpenSSLError("verify");
  }

  if (!CAPEM.empty()) {
    ossl::X509StorePtr roots(X509_STORE_new());
    int added = 0;
    for (const auto& block : ossl::DecodePEMBlocks(CAPEM)) {
      if (block.Damaged || block.Type != "CERTIFICATE") continue;
      auto ca = ossl::ParseCertDER(block.Bytes.View());
      if (ca && X509_STORE_add_cert(roots.get(), ca->get()) == 1) added++;
    }
    ERR_clear_error();
    if (added > 0 && VerifyLeaf(leaf, untrusted.get(), roots.get(), "", true)) return WayAgentCA;
  }

  if (std::string want = NormalizeFingerprint(Fingerprint); !want.empty()) {
    for (std::size_t i = 0; i < certs.size(); i++) {
      if (X509_check_ca(certs[i].get()) == 0) continue;
      if (FingerprintDER(raw[i]) != want) continue;
      ossl::X509StorePtr roots(X509_STORE_new());
      X509_STORE_add_cert(roots.get(), certs[i].get());
      // Server authentication as on the agent CA's way: an agent's client
      // certificate from the same CA must not pass for the server.
      if (VerifyLeaf(leaf, untrusted.get(), roots.get(), "", true)) return WayFingerprint;
    }
  }

  std::vector<X509*> chain;
  for (auto& c : certs) chain.push_back(c.get());
  const X509& last = *certs.back();
  X509_STORE* system = Roots ? Roots() : DefaultSystemRoots();
  bool trusted = system != nullptr && VerifyLeaf(leaf, untrusted.get(), system, ServerName, false).has_value();
  if (trusted && !Pinned) return WaySystemStore;
  if (trusted) {
    if (auto found = DetectInspection(chain)) {
      return Refused(*found, true, serverLabel());
    }
    PinnedError pinned;
    pinned.Issuer = IssuerCN(last);
    pinned.Server = serverLabel();
    return pinned.ToError();
  }
  if (IssuerCN(last) == kCACommonName || ossl::SubjectCommonName(last) == kCACommonName) {
    return Error(fmt::format(
        "the server's certificate is not trusted (issuer {}, last certificate in its chain {}): if this is the agent "
        "CA of your Quorvane server, set agent.server_ca_fingerprint to the fingerprint shown under Agents",
        base::Quote(IssuerCN(last)), FingerprintDER(raw.back())));
  }
  if (auto found = DetectInspection(chain)) {
    return Refused(*found, true, serverLabel());
  }
  return Refused({.Issuer = IssuerCN(last)}, false, serverLabel());
}

std::string NormalizeFingerprint(std::string_view text) {
  std::string s = base::ToUpperASCII(base::TrimSpace(text));
  if (s.starts_with("SHA256:")) s.erase(0, 7);
  std::string hex;
  for (char c : s) {
    if (c != ':' && c != ' ' && c != '-') hex += c;
  }
  if (hex.size() != 64) return "";
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return "";
  }
  std::string out = "sha256:";
  for (std::size_t i = 0; i < 64; i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

std::optional<Inspection> DetectInspection(std::span<X509* const> chain) {
  std::vector<std::string> values;
  for (X509* c : chain) {
    const X509_NAME* issuer = X509_get_issuer_name(c);
    const X509_NAME* subject = X509_get_subject_name(c);
    if (issuer != nullptr) values.push_back(ossl::CommonName(*issuer));
    if (subject != nullptr) values.push_back(ossl::CommonName(*subject));
    if (issuer != nullptr) {
      for (auto& o : ossl::NameValues(*issuer, NID_organizationName)) values.push_back(std::move(o));
      for (auto& o : ossl::NameValues(*issuer, NID_organizationalUnitName)) values.push_back(std::move(o));
    }
  }
  std::string text = base::ToLowerASCII(base::Join(values, "\n"));
  for (const auto& row : kVendors) {
    for (std::string_view word : row.Keywords) {
      if (word.empty()) break;
      if (containsWord(text, word)) {
        return Inspection{.Vendor = std::string(row.Vendor),
                          .Issuer = chain.empty() ? std::string() : IssuerCN(*chain.back()),
                          .Hint = std::string(row.Hint)};
      }
    }
  }
  return std::nullopt;
}

bool containsWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    if (at == 0) return true;
    char before = text[at - 1];
    bool alnum = (before >= 'a' && before <= 'z') || (before >= '0' && before <= '9');
    if (!alnum) return true;
    from = at + 1;
  }
}

}  // namespace quorvane::agentca
