// How agents enrol with this server: the address they should use, the
// enrolment token, the agent CA's fingerprint and the setup downloads, as
// the agent list, the setup download route and remote installation see them.

#include "web/agents/enroll_internal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "agentca/ca.h"
#include "base/file.h"
#include "base/hostport.h"
#include "base/inet.h"
#include "i18n/catalog.h"
#include "ossl/ossl.h"
#include "selfupdate/updates.h"
#include "web/agentapi/programs.h"
#include "web/core/http.h"
#include "web/agents/agentpages.h"
#include "web/core/account.h"
#include "web/views/agents.h"

namespace quorvane::web {

namespace {

// Far above any real chain, so a huge file costs no more than this to read.
constexpr std::size_t kMaxWebCertFile = 4u << 20;

bool IsIPAddress(std::string_view s) {
  const std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Every block of type "CERTIFICATE" that parses, in file order.
std::vector<ossl::X509Ptr> CertificatesOf(std::string_view pem) {
  std::vector<ossl::X509Ptr> out;
  for (const auto& block : ossl::DecodePEMBlocks(pem)) {
    if (block.Damaged || block.Type != "CERTIFICATE") continue;
    if (auto cert = ossl::ParseCertDER(block.Bytes.View())) out.push_back(std::move(*cert));
  }
  return out;
}

// The leaf's DNS names in certificate order.
std::vector<std::string> DNSNamesOf(X509* leaf) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

class systemWebNameVerifier final : public webNameVerifier {
 public:
  bool Verify(X509* leaf, const std::vector<X509*>& intermediates, std::string_view name,
              base::Time at) const override {
    ossl::X509StorePtr store(X509_STORE_new());
    auto free_stack = [](STACK_OF(X509)* s) { sk_X509_free(s); };
    std::unique_ptr<STACK_OF(X509), decltype(free_stack)> chain(sk_X509_new_null(), free_stack);
    ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !chain || !ctx || X509_STORE_set_default_paths(store.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    for (X509* x : intermediates) sk_X509_push(chain.get(), x);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
    if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
      ERR_clear_error();
      return false;
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
  }
};

class boundedResolver final : public netscan::Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view name) const override {
    QV_RETURN_IF_ERROR(ctx.Check());
    const std::string text(name);
    if (text.empty() || text.find('\0') != std::string::npos) return Error("lookup " + text + ": no such host");
    if (IsIPAddress(text)) return std::vector<std::string>{text};
    return boundedLookupHost(ctx, text);
  }

  Result<std::vector<std::string>> LookupAddr(const base::Context& ctx, std::string_view ip,
                                              base::Duration timeout) const override {
    return netscan::SystemResolver().LookupAddr(ctx, ip, timeout);
  }
};

// The host part of an address for name on the web listen address.
std::string webHostPort(std::string_view name, std::string_view listen_addr) {
  auto hp = base::SplitHostPort(listen_addr);
  if (!hp || hp->Port.empty() || hp->Port == "443") return std::string(name);
  return base::JoinHostPort(name, hp->Port);
}

}  // namespace

void awaitLookup(const base::Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const bool& done) {
  // How often a waiting forward lookup looks at its context.
  constexpr std::chrono::milliseconds kLookupWaitSlice{50};
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kNameLookupLimit);
  while (!done && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kLookupWaitSlice));
  }
}

const hostIdentityInfo& hostIdentity() {
  static const hostIdentityInfo identity = ReadHostIdentity();
  return identity;
}

std::unique_ptr<webNameVerifier> newSystemWebNameVerifier() { return std::make_unique<systemWebNameVerifier>(); }

const netscan::Resolver& boundedSystemResolver() {
  static const boundedResolver r;
  return r;
}

const netscan::Resolver& AgentPages::resolver() const {
  return resolver_ != nullptr ? *resolver_ : boundedSystemResolver();
}

bool AgentPages::pointsHere(const base::Context& ctx, std::string_view name, std::string_view host) const {
  auto [lookup_ctx, cancel] = base::WithTimeout(ctx, kNameLookupLimit);
  auto addrs = resolver().LookupHost(lookup_ctx, name);
  cancel();
  if (!addrs) return false;
  const hostIdentityInfo& self = hostIdentity();
  for (const auto& a : *addrs) {
    if (a == host || self.Addresses.contains(a)) return true;
  }
  return false;
}

std::optional<std::string> AgentPages::publicWebName(const base::Context& ctx, std::string_view host) const {
  if (tlsCertFile_.empty()) return std::nullopt;
  auto pem = base::ReadFile(tlsCertFile_, kMaxWebCertFile);
  if (!pem) return std::nullopt;
  std::vector<ossl::X509Ptr> certs = CertificatesOf(*pem);
  if (certs.empty()) return std::nullopt;
  X509* leaf = certs.front().get();
  std::vector<X509*> intermediates;
  for (std::size_t i = 1; i < certs.size(); i++) intermediates.push_back(certs[i].get());

  std::vector<std::string> candidates = {std::string(host)};
  for (auto& n : DNSNamesOf(leaf)) candidates.push_back(std::move(n));
  const base::Time at = now().Now();
  for (std::size_t i = 0; i < candidates.size(); i++) {
    const std::string& name = candidates[i];
    if (name.empty() || name.starts_with("*.") || IsIPAddress(name)) continue;
    // The certificate check comes before the lookup: both must hold, and
    // it costs no name server a question.
    if (!webNames_->Verify(leaf, intermediates, name, at)) continue;
    if (i > 0 && !pointsHere(ctx, name, host)) continue;
    return name;
  }
  return std::nullopt;
}

std::pair<std::vector<views::SetupDownload>, std::string> AgentPages::setupDownloadsIn(const base::Context& ctx) const {
  const bool feed = updates_ != nullptr && updates_->Status().Enabled;
  std::string lang = i18n::FromContext(ctx);
  std::vector<views::SetupDownload> rows;
  std::string missing;
  for (const auto& p : agentPlatforms) {
    const bool local = programs_.hasLocalProgram(p);
    if (!local && !feed) missing = programs_.programFolder().string();
    const std::string key = "agents.platform." + std::string(p.Key);
    auto label = i18n::Lookup(lang, key);
    if (!label) label = i18n::Lookup("en", key);
    rows.push_back(views::SetupDownload{
        .Platform = std::string(p.Key), .Label = std::string(label ? *label : p.Label), .OK = feed || local});
  }
  return {std::move(rows), std::move(missing)};
}

views::EnrollInfo AgentPages::enrollInfo(const httpd::Request& r, const CurrentUser& user) const {
  views::EnrollInfo info;
  const bool admin = user.Role == "admin";
  if (admin) info.Token = std::string(enrollToken_.View());
  bool secure = false;
  {
    std::shared_lock lock(deps_.account->mu);
    secure = deps_.account->auth.Secure;
  }
  if (agentListenAddr_.empty() && !secure) info.Transport = "refused";
  if (agentCA_ != nullptr) info.Fingerprint = agentCA_->Fingerprint();
  if (admin) std::tie(info.Downloads, info.MissingDir) = setupDownloadsIn(uiContext(r));

  const std::string& header = r.Host();
  std::string host = header;
  if (auto hp = base::SplitHostPort(header)) {
    host = hp->Host;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // An IPv6 host without a port keeps no brackets of its own, or the
    // agent port's address would get two pairs.
    host = host.substr(1, host.size() - 2);
  }

  if (secure) {
    if (auto name = publicWebName(r.Context(), host)) {
      info.ServerURL = "https://" + webHostPort(*name, httpAddr_);
      info.ViaWeb = true;
      return info;
    }
  }
  if (!agentListenAddr_.empty()) {
    if (auto hp = base::SplitHostPort(agentListenAddr_)) {
      std::string agent_host = hp->Host;
      if (agent_host.empty() || agent_host == "0.0.0.0" || agent_host == "::") agent_host = host;
      info.ServerURL = "https://" + base::JoinHostPort(agent_host, hp->Port);
      info.AgentPort = true;
    }
  }
  if (info.ServerURL.empty()) info.ServerURL = std::string(secure || r.TLS() ? "https" : "http") + "://" + header;
  return info;
}

}  // namespace quorvane::web
