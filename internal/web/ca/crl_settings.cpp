// The revocation lists on the pages: the settings section "crl" with its
// save and self-check, a CA's list panel and signing a list anew by hand.

#include <openssl/asn1.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "crlserver/service.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/ca/crl_settings_internal.h"
#include "web/core/http.h"
#include "web/views/localca.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

constexpr std::int64_t kRootListDays = 180;
constexpr std::int64_t kListDays = 7;

// The trimmed field as a whole number; 0 for an empty or unreadable value.
std::int64_t crlFormPort(httpd::Request& r) {
  return base::ParseInt(base::TrimSpace(r.PostFormValue("port"))).value_or(0);
}

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
// Base64 characters that cover the DER up to and past the longest serial:
// two sequence headers, the version and a 20-byte integer take at most 41
// bytes.
constexpr std::size_t kSerialPrefixChars = 64;

// One DER header at der: the tag byte and the content's length; the header
// is removed from der. Nothing for a malformed header.
std::optional<std::pair<unsigned char, std::size_t>> derHeader(std::string_view& der) {
  if (der.size() < 2) return std::nullopt;
  auto tag = static_cast<unsigned char>(der[0]);
  auto first = static_cast<unsigned char>(der[1]);
  std::size_t at = 2;
  std::size_t len = first;
  if (first & 0x80) {
    std::size_t n = first & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(der[2 + i]);
    at += n;
  }
  der.remove_prefix(at);
  return std::pair{tag, len};
}


std::string trimmedBase(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

// Decoding each of thousands of certificates whole (their public keys above
// all) would take most of a list page's time; the serial sits in the first
// few dozen bytes.
std::optional<std::string> pemSerial(std::string_view pem) {
  std::size_t begin = pem.find(kCertBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : pem.substr(begin + kCertBegin.size())) {
    if (c == '-' || b64.size() == kSerialPrefixChars) break;
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  b64.resize(b64.size() / 4 * 4);
  auto decoded = base::DecodeBase64(b64);
  if (!decoded) return std::nullopt;
  std::string_view der = *decoded;
  // Into the certificate's and then the signed part's sequence.
  for (int depth = 0; depth < 2; depth++) {
    auto seq = derHeader(der);
    if (!seq || seq->first != 0x30) return std::nullopt;
  }
  // Past the version, which is there except in version 1 certificates.
  std::string_view rest = der;
  if (auto version = derHeader(rest); version && version->first == 0xa0) {
    if (rest.size() < version->second) return std::nullopt;
    der = rest.substr(version->second);
  }
  std::string_view at = der;
  auto integer = derHeader(at);
  if (!integer || integer->first != 0x02 || integer->second == 0 || at.size() < integer->second) return std::nullopt;
  std::size_t whole = der.size() - at.size() + integer->second;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(whole));
  if (serial == nullptr) return std::nullopt;
  std::string hex = localca::SerialHex(*serial);
  ASN1_INTEGER_free(serial);
  return hex;
}

views::CRLSettings CA::crlSettings(const base::Context& ctx, std::string error) const {
  views::CRLSettings out{.Port = crlserver::kDefaultPort, .Error = std::move(error)};
  if (issuer_ == nullptr || crl_ == nullptr) return out;
  std::string lang = i18n::FromContext(ctx);
  crlserver::ServiceStatus st = crl_->Status();
  out.Available = true;
  out.Enabled = st.Settings.Enabled;
  out.BaseURL = st.Settings.BaseURL;
  out.Port = st.Settings.Port;
  out.Listening = st.Listening;
  out.Suggestion = crl_->Suggestion();
  if (st.ListenErr) out.ListenErr = i18n::ErrorIn(lang, *st.ListenErr);
  out.FirewallManaged = st.FirewallManaged;
  if (st.FirewallErr) out.FirewallErr = i18n::ErrorIn(lang, *st.FirewallErr);
  if (st.Check) {
    const crlserver::CheckResult& c = *st.Check;
    out.Check = views::CRLCheck{
        .At = c.At,
        .OK = !c.Err,
        .Detail = c.Err ? i18n::ErrorIn(lang, *c.Err) : views::T(ctx, "crl.status.check_ok", c.URL, std::to_string(c.Size))};
  }
  std::string base = trimmedBase(out.URLValue());
  if (base.empty() || cas_ == nullptr) return out;
  auto cas = cas_->List(ctx);
  if (!cas || cas->empty()) return out;
  const store::LocalCA* chosen = &cas->front();
  for (const auto& ca : *cas) {
    if (!ca.Root()) {
      chosen = &ca;
      break;
    }
  }
  out.Example = base + "/crl/" + chosen->ID + ".crl";
  return out;
}

std::optional<views::CRLInfo> CA::caCRLInfo(const base::Context& ctx, const store::LocalCA& ca) const {
  if (issuer_ == nullptr || crl_ == nullptr || cas_ == nullptr || !ca.HasKey()) return std::nullopt;
  crlserver::Settings settings = crl_->Settings();
  views::CRLInfo out{.Served = settings.Enabled, .ListDays = ca.Root() && !ca.Imported ? kRootListDays : kListDays};
  auto cert = localca::ParseCert(ca.CertificatePEM);
  if (!cert || !*cert || !localca::CanSignCRL(**cert)) {
    out.Unable = true;
    return out;
  }
  if (auto list = cas_->CRL(ctx, ca.ID); list && list->Number > 0) {
    out.Signed = true;
    out.Number = list->Number;
    out.ThisUpdate = list->ThisUpdate;
    out.NextUpdate = list->NextUpdate;
  }
  if (!settings.BaseURL.empty()) out.URL = settings.BaseURL + "/crl/" + ca.ID + ".crl";
  auto revoked = cas_->Revoked(ctx, ca.ID, timeNow());
  if (!revoked) {
    deps_.logger->Error("list revoked certificates", {{"ca", ca.ID}, {"error", revoked.error()}});
    return out;
  }
  // Which entries' certificates still exist and their current serials, in
  // one pass over the certificates rather than one lookup per entry.
  std::set<std::string, std::less<>> wanted;
  for (const auto& e : *revoked) {
    if (!e.CertificateID.empty()) wanted.insert(e.CertificateID);
  }
  std::set<std::string, std::less<>> existing;
  std::map<std::string, std::string, std::less<>> current;
  if (!wanted.empty() && deps_.certs != nullptr) {
    // Reading a serial costs a few dozen bytes of the text, so it is done
    // in the pass rather than after copying every text out.
    auto read = deps_.certs->EachCertificatePEM(ctx, [&](std::string_view id, std::int64_t, std::string_view pem) {
      if (!wanted.contains(id)) return Result<void>{};
      existing.emplace(id);
      if (auto serial = pemSerial(pem)) current.emplace(id, std::move(*serial));
      return Result<void>{};
    });
    if (!read) {
      // Without the certificates the entries stay listed, without links.
      deps_.logger->Error("list revoked certificates", {{"ca", ca.ID}, {"error", read.error()}});
      existing.clear();
      current.clear();
    }
  }
  out.Revoked.reserve(revoked->size());
  for (auto& e : *revoked) {
    bool exists = existing.contains(e.CertificateID);
    auto serial = current.find(e.CertificateID);
    out.Revoked.push_back(views::RevokedRow{
        .CertificateID = exists ? e.CertificateID : std::string(),
        .CommonName = std::move(e.CommonName),
        .Serial = e.Serial,
        .RevokedAt = e.RevokedAt,
        .NotAfter = e.NotAfter,
        .Reason = e.Reason,
        .Earlier = exists && serial != current.end() && serial->second != e.Serial});
  }
  return out;
}

void CA::handleSaveCRL(httpd::Request& r, httpd::Response& w) {
  if (crl_ == nullptr) return uiError(w, r, 404, "err.localca.off");
  if (auto parsed = parseFormBody(r); !parsed) return uiError(w, r, 400, "err.invalid_form");
  std::int64_t port = crlFormPort(r);
  bool enabled = r.PostFormValue("enabled") == "1";
  std::string base_url(r.PostFormValue("base_url"));
  // Refused here as well: a number beyond int would wrap into a valid port.
  Result<void> saved = port < 1 || port > 65535
                           ? Result<void>(i18n::E("err.crl.port_invalid", std::to_string(port)))
                           : crl_->Save(r.Context(), crlserver::Settings{.Enabled = enabled,
                                                                          .BaseURL = base_url,
                                                                          .Port = static_cast<int>(port)});
  if (!saved) {
    views::CRLSettings again = crlSettings(uiContext(r), errText(r, saved.error()));
    again.Enabled = enabled;
    again.BaseURL = std::move(base_url);
    if (port > 0) again.Port = port;
    if (renderCRLSettings_) return renderCRLSettings_(r, w, std::move(again));
    return uiErr(w, r, 400, saved.error());
  }
  crlserver::Settings now = crl_->Settings();
  recordAudit(r.Context(), "crl_settings", now.BaseURL,
              std::string(now.Enabled ? "on" : "off") + " port " + std::to_string(now.Port));
  httpd::Redirect(r, w, "/settings?s=crl&crl=saved", 303);
}

void CA::handleCheckCRL(httpd::Request& r, httpd::Response& w) {
  if (crl_ == nullptr) return uiError(w, r, 404, "err.localca.off");
  // The outcome is kept as the service's last check, which the section shows.
  (void)crl_->Check(r.Context());
  httpd::Redirect(r, w, "/settings?s=crl", 303);
}

void CA::handleCRLSign(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  if (auto signed_list = issuer_->SignCRL(r.Context(), ca->ID); !signed_list) {
    return uiErr(w, r, 400, signed_list.error());
  }
  recordAudit(r.Context(), "crl_sign", ca->Name, "");
  httpd::Redirect(r, w, "/ca/" + ca->ID, 303);
}

}  // namespace quorvane::web
