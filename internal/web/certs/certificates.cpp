// The certificate request: its JSON and form readings, the conversion into a
// certificate, challenge and CA names, and the check of HTTP-01 settings.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "base/strings.h"
#include "dnsname/dnsname.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"
#include "web/certs/certpages_internal.h"
#include "web/views/cert_pages.h"
#include "web/views/forms.h"

namespace quorvane::web {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<JSONMember> certificateRequest::jsonMembers() {
  return {
      jsonField("common_name", CommonName),
      jsonField("sans", SANs),
      jsonField("wildcard", Wildcard),
      jsonField("key_type", KeyType),
      jsonField("challenge", Challenge),
      jsonField("ca", CA),
      jsonField("account_email", AccountEmail),
      jsonField("dns_provider", DNSProvider),
      jsonField("dns_credential_id", DNSCredentialID),
      jsonField("http_iface", HTTPIface),
      jsonField("http_port", HTTPPort),
      jsonField("http_webroot", HTTPWebroot),
      jsonField("http_agent_id", HTTPAgentID),
      jsonField("tls_iface", TLSIface),
      jsonField("tls_port", TLSPort),
      jsonField("renew_before_days", RenewBeforeDays),
      jsonField("eab_kid", EABKID),
      {"eab_hmac",
       [this](const nlohmann::json& v) -> Result<void> {
         std::string text;
         QV_RETURN_IF_ERROR(jsonField("eab_hmac", text).Read(v));
         EABHMAC = base::Secret(std::move(text));
         return Ok();
       }},
      jsonField("project_id", ProjectID),
      jsonField("dns_from_project", DNSFromProject),
  };
}

certificateRequest formCertificateRequest(const httpd::Values& form) {
  certificateRequest req;
  req.CommonName = form.Get("common_name");
  req.SANs = splitCSV(form.Get("sans"));
  req.Wildcard = !form.Get("wildcard").empty();
  req.KeyType = form.Get("key_type");
  req.CA = form.Get("ca");
  req.AccountEmail = form.Get("account_email");
  req.DNSProvider = form.Get("dns_provider");
  req.DNSCredentialID = form.Get("dns_credential_id");
  req.EABKID = form.Get("eab_kid");
  req.EABHMAC = base::Secret(form.Get("eab_hmac"));
  return req;
}

Result<store::Certificate> certificateRequest::toCertificate() const {
  std::string cn = trimmed(CommonName);
  if (cn.empty()) return i18n::E("err.cert.common_name").Tag(ErrCommonNameField);
  std::string email = trimmed(AccountEmail);
  if (email.empty()) return i18n::E("err.cert.account_email");
  QV_ASSIGN_OR_RETURN(std::string challenge, parseChallenge(Challenge));

  std::vector<std::string> names;
  if (Wildcard) {
    if (challenge != acme::kDNS01) return i18n::E("err.cert.wildcard_dns");
    std::string_view base = cn;
    if (startsWith(base, "*.")) base.remove_prefix(2);
    if (startsWith(base, "www.")) base.remove_prefix(4);
    names.reserve(SANs.size() + 1);
    names.emplace_back(base);
    cn = "*." + std::string(base);
  }
  names.insert(names.end(), SANs.begin(), SANs.end());

  if (challenge == acme::kDNS01 && base::TrimSpace(DNSProvider).empty()) return i18n::E("err.cert.dns_provider");

  std::string webroot, agent;
  if (challenge == acme::kHTTP01) {
    webroot = trimmed(HTTPWebroot);
    agent = trimmed(HTTPAgentID);
  }
  if (!agent.empty() && webroot.empty()) return i18n::E("err.cert.webroot_required");
  if (webroot.find('\0') != std::string::npos) return i18n::E("err.cert.webroot_char");

  acme::ParsedKeyType key = acme::ParseKeyType(KeyType);
  if (!key.OK) return i18n::E("err.cert.key_type", KeyType);
  // A lead below 0 puts the renewal after the expiry; none of the CAs
  // issues for longer than the upper bound.
  if (RenewBeforeDays < 0 || RenewBeforeDays > kMaxRenewBeforeDays) {
    return i18n::E("err.cert.renew_before_days", kMaxRenewBeforeDays);
  }
  QV_ASSIGN_OR_RETURN(certificateNames checked, checkCertificateNames(cn, names));

  store::Certificate cert;
  cert.SANs = std::move(checked.SANs);
  cert.CommonName = std::move(checked.CommonName);
  cert.KeyType = std::move(key.KeyType);
  cert.ChallengeType = std::move(challenge);
  cert.CADirURL = resolveCADir(CA);
  cert.AccountEmail = std::move(email);
  cert.DNSProvider = trimmed(DNSProvider);
  cert.DNSCredentialID = trimmed(DNSCredentialID);
  cert.HTTPIface = trimmed(HTTPIface);
  cert.HTTPPort = trimmed(HTTPPort);
  cert.HTTPWebroot = std::move(webroot);
  cert.HTTPAgentID = std::move(agent);
  cert.TLSIface = trimmed(TLSIface);
  cert.TLSPort = trimmed(TLSPort);
  cert.RenewBeforeDays = RenewBeforeDays;
  cert.EABKID = trimmed(EABKID);
  cert.EABHMAC = trimmed(EABHMAC.View());
  return cert;
}

Result<certificateNames> checkCertificateNames(std::string_view common_name, const std::vector<std::string>& names) {
  std::string cn = trimmed(common_name);
  // The store keeps the names joined with commas: a comma inside a name
  // would read back as two names.
  if (cn.find(',') != std::string::npos) return i18n::E("err.cert.name_comma", cn).Tag(ErrCommonNameField);
  for (const auto& name : names) {
    if (name.find(',') != std::string::npos) return i18n::E("err.cert.name_comma", name).Tag(ErrSANsField);
  }
  // Each name as a CA takes it, internationalised ones in their ASCII form:
  // a name that is none would only come back from the CA as a failed order.
  auto checked_cn = dnsname::CheckHostName(cn);
  if (!checked_cn) return std::move(checked_cn).error().Tag(ErrCommonNameField);
  std::vector<std::string> ascii;
  ascii.reserve(names.size());
  for (const auto& name : names) {
    std::string_view n = base::TrimSpace(name);
    // Empty entries of a list are dropped with the duplicates.
    if (n.empty()) continue;
    auto checked = dnsname::CheckHostName(n);
    if (!checked) return std::move(checked).error().Tag(ErrSANsField);
    ascii.push_back(std::move(*checked));
  }
  certificateNames out{.CommonName = std::move(*checked_cn)};
  out.SANs = cleanSANs(out.CommonName, ascii);
  if (out.SANs.size() + 1 > kMaxCertificateNames) return i18n::E("err.invalid_form");
  return out;
}

Result<void> certificateRequest::setFormChallenge(std::string_view choice, std::string_view webroot,
                                                  std::string_view agent) {
  Challenge = choice;
  HTTPWebroot.clear();
  HTTPAgentID.clear();
  if (choice == "http-01-agent") {
    Challenge = acme::kHTTP01;
    HTTPWebroot = webroot;
    HTTPAgentID = agent;
    if (base::TrimSpace(agent).empty()) return i18n::E("err.cert.webroot_agent");
    if (webroot.empty()) return i18n::E("err.cert.webroot_agent_path");
  } else if (choice == "http-01-webroot") {
    Challenge = acme::kHTTP01;
    HTTPWebroot = webroot;
    if (webroot.empty()) return i18n::E("err.cert.webroot_server");
  }
  return Ok();
}

Result<std::string> parseChallenge(std::string_view text) {
  std::string name = base::ToLowerASCII(base::TrimSpace(text));
  if (name.empty()) return i18n::E("err.cert.challenge_required");
  if (name == "http" || name == acme::kHTTP01) return std::string(acme::kHTTP01);
  if (name == "dns" || name == acme::kDNS01) return std::string(acme::kDNS01);
  if (name == "alpn" || name == "tls-alpn" || name == acme::kTLSALPN01) return std::string(acme::kTLSALPN01);
  return i18n::E("err.cert.challenge_unknown");
}

std::vector<std::string> normalizeSANs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string_view n = base::TrimSpace(name);
    if (!n.empty()) out.emplace_back(n);
  }
  return out;
}

std::vector<std::string> cleanSANs(std::string_view common_name, const std::vector<std::string>& names) {
  std::string key = base::ToLowerASCII(base::TrimSpace(common_name));
  std::vector<std::string> list = normalizeSANs(names);
  list.insert(list.begin(), key);
  std::vector<std::string> cleaned = store::CleanDomains(list);
  // The key as the cleaning wrote it (a trailing dot gone): the list leaves
  // out the common name in either spelling.
  std::vector<std::string> key_list = store::CleanDomains({key});
  std::string cleaned_key = key_list.empty() ? key : key_list.front();
  std::erase_if(cleaned, [&](const std::string& n) { return n == key || n == cleaned_key; });
  return cleaned;
}

std::string resolveCADir(std::string_view ca) {
  std::string choice = base::ToLowerASCII(base::TrimSpace(ca));
  if (choice.empty() || choice == "staging" || choice == "stage" || choice == "test") {
    return std::string(acme::kLetsEncryptStaging);
  }
  if (choice == "production" || choice == "prod" || choice == "live") return std::string(acme::kLetsEncryptProduction);
  if (choice == "zerossl") return std::string(kZeroSSLDirectory);
  if (choice == "google") return std::string(kGoogleDirectory);
  return std::string(ca);
}

std::string caChoice(std::string_view dir_url) {
  if (dir_url == acme::kBuypassProduction) return "production";
  if (dir_url == acme::kBuypassTest) return "staging";
  for (std::string_view choice : caChoices) {
    if (resolveCADir(choice) == dir_url) return std::string(choice);
  }
  // A directory of its own is offered as itself, so the form neither shows
  // nor saves a CA the certificate does not use.
  if (!base::TrimSpace(dir_url).empty()) return std::string(base::TrimSpace(dir_url));
  return "staging";
}

bool caKnown(std::string_view dir_url) {
  if (dir_url == acme::kBuypassProduction || dir_url == acme::kBuypassTest) return true;
  return std::any_of(caChoices.begin(), caChoices.end(),
                     [&](std::string_view choice) { return resolveCADir(choice) == dir_url; });
}

bool isAbsPath(std::string_view path, pathOS os) {
  if (os == pathOS::Unix) return startsWith(path, "/");
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':') return sep(path[2]);
  // "\\host\share" and whatever follows it.
  if (path.size() < 5 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return false;
  std::size_t host_end = path.find_first_of("\\/", 2);
  if (host_end == std::string_view::npos) return false;
  return host_end + 1 < path.size() && !sep(path[host_end + 1]);
}

Result<void> CertPages::validateHTTP01(const base::Context& ctx, const store::Certificate& cert) const {
  if (!cert.HTTPAgentID.empty()) {
    if (challenges_ == nullptr || deps_.agents == nullptr) return i18n::E("err.cert.http_agents_off");
    auto found = deps_.agents->Get(ctx, cert.HTTPAgentID);
    if (!found) return i18n::Wrap(std::move(found).error(), "err.load_agent");
    if (!found->has_value()) return i18n::E("err.agent_unknown", cert.HTTPAgentID);
    const store::Agent& agent = **found;
    if (!canPlaceHTTP01(agent)) return i18n::E("err.cert.agent_no_http01", agentDisplayName(agent));
    return Ok();
  }
  const std::string& root = cert.HTTPWebroot;
  if (root.empty()) return Ok();
  if (!isAbsPath(root, kServerPathOS)) return i18n::E("err.cert.webroot_absolute", root);
  // The file system would stop reading the path at a NUL and look at another folder.
  if (root.find('\0') != std::string::npos) return i18n::E("err.cert.webroot_char");
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(std::filesystem::path(root), ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return i18n::Wrap(Error("stat " + root + ": " + why), "err.cert.webroot_unusable", root);
  }
  if (st.type() != std::filesystem::file_type::directory) return i18n::E("err.cert.webroot_not_dir", root);
  return Ok();
}

views::CertFormValues certFormValues(const store::Certificate& cert) {
  views::CertFormValues v;
  v.ID = cert.ID;
  v.Title = cert.CommonName;
  views::CertFormNames names = views::FormNamesOf(cert.CommonName, cert.SANs);
  v.CommonName = std::move(names.CommonName);
  v.SANs = std::move(names.SANs);
  v.Wildcard = names.Wildcard;
  acme::ParsedKeyType key = acme::ParseKeyType(cert.KeyType);
  v.KeyType = key.OK ? key.KeyType : cert.KeyType;
  v.Challenge = cert.ChallengeType;
  if (cert.ChallengeType == acme::kHTTP01 && !cert.HTTPWebroot.empty()) {
    v.Challenge = cert.HTTPAgentID.empty() ? "http-01-webroot" : "http-01-agent";
  }
  v.CA = caChoice(cert.CADirURL);
  v.AccountEmail = cert.AccountEmail;
  v.DNSProvider = cert.DNSProvider;
  v.DNSCredentialID = cert.DNSFromProject ? "project" : cert.DNSCredentialID;
  v.HTTPWebroot = cert.HTTPWebroot;
  v.HTTPAgentID = cert.HTTPAgentID;
  v.EABKID = cert.EABKID;
  v.ProjectID = cert.ProjectID;
  return v;
}

std::string addNames(std::string_view names, std::string_view added) {
  std::vector<std::string> list = splitCSV(names);
  std::set<std::string, std::less<>> present(list.begin(), list.end());
  for (auto& name : splitCSV(added)) {
    if (present.insert(name).second) list.push_back(std::move(name));
  }
  return base::Join(list, ", ");
}

void CertPages::handleEditCertificatePage(httpd::Request& r, httpd::Response& w) {
  base::Context ctx = uiContext(r);
  auto cert = deps_.certs->Get(ctx, r.PathValue("id"));
  if (!cert) return pageNotFound(r, w);
  if (cert->Imported()) return httpd::Redirect(r, w, "/certificates/" + cert->ID + "/import", 303);
  if (cert->Internal()) return httpd::Redirect(r, w, "/ca/" + cert->LocalCAID, 303);
  views::CertFormValues values = certFormValues(*cert);
  if (r.Query().Has("add_sans")) values.SANs = addNames(values.SANs, r.Query().Get("add_sans"));
  auto projects = projectOptions(ctx);
  auto creds = credentials_.credOptions(ctx);
  auto providers = dnsProviderOptions(ctx);
  auto agents = httpAgentOptions(ctx);
  views::User user = requestUser(r);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::CertificateEditPage(c, values, user, projects, creds, providers, agents)(out);
  });
}

void CertPages::handleEditCertificateForm(httpd::Request& r, httpd::Response& w) {
  auto cert = deps_.certs->Get(r.Context(), r.PathValue("id"));
  if (!cert) return uiError(w, r, 404, "err.cert_not_found");
  if (cert->Imported() || cert->Internal()) return uiError(w, r, 400, "err.import.edit");
  saveCertificateForm(r, w, &*cert);
}

}  // namespace quorvane::web
