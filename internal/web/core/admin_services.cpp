#include "web/core/admin_services.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/strings.h"
#include "certimport/parse.h"
#include "httpd/request.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "web/core/http.h"

namespace quorvane::web {
namespace {

class absentServices final : public AdminServices {
 public:
  Result<std::vector<knownCA>> knownCAs(const base::Context&) override { return std::vector<knownCA>{}; }
  void linkImported(const base::Context&, const std::vector<knownCA>&) override {}
  bool canRenewImported(const base::Context&) override { return false; }
  caDomainSplit caDomainGroup(const base::Context&, std::vector<views::CertRow> rows) override {
    return caDomainSplit{.Group = std::nullopt, .Rows = std::move(rows)};
  }
  std::optional<views::CertRevocation> certRevocation(const base::Context&, const store::Certificate&) override {
    return std::nullopt;
  }
  Result<std::int64_t> revokeCertificate(const base::Context&, const store::Certificate&, std::int64_t, bool) override {
    return i18n::E("err.crl.not_revocable");
  }
  void revokeSupersededIfDeployed(const base::Context&, const store::Certificate&) override {}
  inTransaction revokeSupersededIn(const base::Context&, const store::Certificate&) override { return {}; }
  void addProblemDialogs(const base::Context&, const store::Certificate&, std::vector<views::TaskRow>&) override {}
};

struct leafNames {
  bool HostOrIP = false;
  bool Email = false;
};

leafNames namesOf(const X509& leaf) {
  leafNames out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS || n->type == GEN_IPADD) out.HostOrIP = true;
    if (n->type == GEN_EMAIL) out.Email = true;
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool localKeyType(std::string_view type) {
  return std::find(localca::KeyTypes.begin(), localca::KeyTypes.end(), type) != localca::KeyTypes.end();
}

}  // namespace

std::unique_ptr<AdminServices> absentAdminServices() { return std::make_unique<absentServices>(); }

bool issuedBy(const X509& leaf, const X509& ca) {
  const X509_NAME* issuer = X509_get_issuer_name(&leaf);
  const X509_NAME* subject = X509_get_subject_name(&ca);
  if (issuer == nullptr || subject == nullptr || !ossl::SameNameDER(*issuer, *subject)) return false;
  EVP_PKEY* key = X509_get0_pubkey(&ca);
  return key != nullptr && X509_verify(ossl::Mut(leaf), key) == 1;
}

std::string leafPurpose(const X509& cert, std::string_view ca_purpose) {
  std::string purpose = localca::PurposeOf(cert);
  // A leaf without extended key usage is taken for a server certificate.
  if (purpose == "any") purpose = "tls-server";
  if (purpose != "tls-server" && purpose != "tls" && purpose != "tls-client") return "";
  auto issues = localca::LeafPurposes(ca_purpose);
  auto has = [&](std::string_view p) { return std::find(issues.begin(), issues.end(), p) != issues.end(); };
  if (has(purpose)) return purpose;
  if (purpose == "tls" && has("tls-server")) return "tls-server";
  return "";
}

std::optional<store::Takeover> takeover(const X509& cert, std::string_view key_type, const store::LocalCA& ca) {
  if (!ca.HasKey() || (ca.Root() && !ca.Imported)) return std::nullopt;
  leafNames names = namesOf(cert);
  if (!names.HostOrIP || names.Email) return std::nullopt;
  std::string purpose = leafPurpose(cert, ca.Purpose);
  if (purpose.empty()) return std::nullopt;

  auto lifetime = ossl::NotAfter(cert) - ossl::NotBefore(cert);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  // Nearest whole day, halves up.
  std::int64_t days = (seconds + 43200) / 86400;
  std::int64_t most = purpose == "tls-client" ? 3650 : 825;
  days = std::clamp<std::int64_t>(days, 1, most);

  std::string renew_key = "rsa2048";
  if (localKeyType(key_type)) {
    renew_key = std::string(key_type);
  } else if (const EVP_PKEY* pub = X509_get0_pubkey(&cert); pub != nullptr && localKeyType(localca::KeyTypeOf(*pub))) {
    renew_key = localca::KeyTypeOf(*pub);
  }
  return store::Takeover{.Purpose = purpose,
                         .ValidityDays = days,
                         .KeyType = renew_key,
                         .RenewBeforeDays = std::clamp<std::int64_t>(days / 3, 1, 30)};
}

const knownCA* issuingCA(const X509& cert, const std::vector<knownCA>& cas) {
  auto found = std::find_if(cas.begin(), cas.end(), [&](const knownCA& ca) { return ca.Cert && issuedBy(cert, *ca.Cert); });
  return found == cas.end() ? nullptr : &*found;
}

std::optional<store::LocalCA> placeImported(store::Imported& rec, const certimport::Result& res,
                                            const std::vector<knownCA>& cas, bool renew_wished) {
  if (res.IsCA || !res.Leaf) return std::nullopt;
  const knownCA* found = issuingCA(*res.Leaf, cas);
  if (found == nullptr) return std::nullopt;
  rec.LocalCAID = found->CA.ID;
  rec.Material.ChainPEM = found->CA.CertificatePEM + found->CA.ChainPEM;
  if (renew_wished) {
    if (auto renew = takeover(*res.Leaf, res.KeyType, found->CA)) {
      rec.Renew = std::move(renew);
      rec.Issuer = found->CA.Name;
    }
  }
  return found->CA;
}

std::int64_t formReason(httpd::Request& r) {
  std::string_view text = r.FormValue("reason");
  std::int64_t reason = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), reason);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return reason;
}

problemFlashResult problemFlash(const httpd::Request& r) {
  const httpd::Values& q = r.Query();
  std::string lang = i18n::FromContext(uiContext(r));
  std::string_view reported = q.Get("reported");
  bool valid_id = reported.size() > 2 && reported.size() <= 14 && reported.starts_with("R-") &&
                  std::all_of(reported.begin() + 2, reported.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (valid_id) return {.Text = i18n::T(lang, "problem.flash.sent", std::string(reported))};
  std::string_view code = q.Get("problem_error");
  if (code == "network" || code == "throttled" || code == "other") {
    return {.Text = i18n::T(lang, "problem.err." + std::string(code)),
            .Error = true,
            .TaskID = std::string(q.Get("problem_task"))};
  }
  return {};
}

}  // namespace quorvane::web
