// The reading side of the local CA: the tree, one CA, its downloads and
// the three forms.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

#include "httpd/request.h"
#include "httpd/response.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/certs/certpages.h"
#include "web/core/admin_services.h"
#include "web/core/http.h"
#include "web/views/localca.h"
#include "web/views/localca_pages.h"

namespace quorvane::web {

namespace {

std::string subjectRFC2253(const X509& cert) {
  const X509_NAME* name = X509_get_subject_name(&cert);
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (name == nullptr || !bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> permittedDNS(const X509& cert) {
  std::vector<std::string> out;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(&cert, NID_name_constraints, nullptr, nullptr));
  if (nc == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    const GENERAL_SUBTREE* sub = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    if (sub->base == nullptr || sub->base->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = sub->base->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  NAME_CONSTRAINTS_free(nc);
  return out;
}

bool issuedCertificate(const store::Certificate& c) {
  return !c.LocalCAID.empty() && !c.IsCA && (c.Internal() || c.Imported());
}

// The IDs of the path are ours: anything longer is no CA of this store and
// need not reach it.
constexpr std::size_t kMaxIDBytes = 64;

}  // namespace

std::string fileBase(std::string_view name) {
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "ca" : out;
}

std::int64_t yearsLeft(base::Time expiry, base::Time now) { return views::IntermediateMaxYears(expiry, now); }

views::LocalCARow caRow(const store::LocalCA& ca, const std::map<std::string, std::int64_t, std::less<>>* counts) {
  views::LocalCARow row{.ID = ca.ID,
                        .Name = ca.Name,
                        .Root = ca.Root(),
                        .Purpose = ca.Purpose,
                        .KeyType = ca.KeyType,
                        .NotAfter = ca.NotAfter,
                        .CertificateID = ca.CertificateID,
                        .FileBase = fileBase(ca.Name),
                        .Imported = ca.Imported,
                        .HasKey = ca.HasKey()};
  if (counts != nullptr) {
    if (auto it = counts->find(ca.ID); it != counts->end()) row.Issued = it->second;
  }
  if (auto cert = localca::ParseCert(ca.CertificatePEM); cert && *cert) {
    row.Subject = subjectRFC2253(**cert);
    if (const X509_NAME* issuer = X509_get_issuer_name(cert->get()); issuer != nullptr) {
      row.Issuer = ossl::CommonName(*issuer);
    }
    row.Thumbprint = localca::Thumbprint(**cert);
    row.Constraints = permittedDNS(**cert);
  }
  return row;
}

CA::CA(core::Deps& deps, Inputs inputs)
    : core::Wing(deps),
      issuer_(inputs.Issuer),
      cas_(inputs.CAs),
      db_(inputs.DB),
      cipher_(inputs.Cipher),
      admin_(inputs.Admin),
      projects_(std::move(inputs.Projects)),
      certPages_(inputs.Certs),
      crl_(inputs.CRL),
      renderCRLSettings_(std::move(inputs.RenderCRLSettings)) {}

CA::~CA() = default;

void CA::SetAdminServicesForTest(AdminServices* admin) { admin_ = admin; }

bool CA::available() const { return issuer_ != nullptr && cas_ != nullptr && deps_.certs != nullptr; }

bool CA::guard(httpd::Response& w, const httpd::Request& r) const {
  if (available()) return true;
  uiError(w, r, 404, "err.localca.off");
  return false;
}

std::optional<store::LocalCA> CA::loadCA(httpd::Response& w, httpd::Request& r) {
  if (!guard(w, r)) return std::nullopt;
  std::string_view id = r.PathValue("id");
  if (id.empty() || id.size() > kMaxIDBytes) {
    uiError(w, r, 404, "err.localca.not_found");
    return std::nullopt;
  }
  auto got = cas_->Get(r.Context(), id);
  if (!got || !*got) {
    uiError(w, r, 404, "err.localca.not_found");
    return std::nullopt;
  }
  return std::move(**got);
}

Result<caList> CA::localCAs(const base::Context& ctx) const {
  caList out;
  QV_ASSIGN_OR_RETURN(out.CAs, cas_->List(ctx));
  QV_RETURN_IF_ERROR(deps_.certs->EachShown(ctx, [&](const store::Certificate& c) -> Result<void> {
    if (!issuedCertificate(c)) return Ok();
    out.Counts[c.LocalCAID]++;
    out.Issued.push_back(certRow(c));
    return Ok();
  }));
  return out;
}

namespace {

// The certificates of ca_id in common-name order (byte order, as the store
// sorts them).
std::vector<views::CertRow> certsOf(const caList& list, std::string_view ca_id) {
  std::vector<views::CertRow> out;
  for (const auto& row : list.Issued) {
    if (row.LocalCAID == ca_id) out.push_back(row);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const views::CertRow& a, const views::CertRow& b) { return a.CommonName < b.CommonName; });
  return out;
}

}  // namespace

Result<views::LocalCAListData> CA::caTree(const base::Context& ctx) {
  if (auto known = admin_->knownCAs(ctx); known) admin_->linkImported(ctx, *known);
  QV_ASSIGN_OR_RETURN(caList list, localCAs(ctx));
  // Certificates by CA first, so the tree does not walk every certificate
  // once per CA.
  std::map<std::string, std::vector<views::CertRow>, std::less<>> by_ca;
  for (auto& row : list.Issued) by_ca[row.LocalCAID].push_back(std::move(row));
  auto certs = [&](std::string_view id) {
    auto it = by_ca.find(id);
    return it == by_ca.end() ? std::vector<views::CertRow>{} : std::move(it->second);
  };
  views::LocalCAListData data;
  for (const auto& ca : list.CAs) {
    if (!ca.Root()) continue;
    views::LocalCARow root = caRow(ca, &list.Counts);
    root.Certs = certs(ca.ID);
    for (const auto& child : list.CAs) {
      if (child.ParentID != ca.ID) continue;
      views::LocalCARow row = caRow(child, &list.Counts);
      row.Certs = certs(child.ID);
      root.Children.push_back(std::move(row));
    }
    data.Roots.push_back(std::move(root));
  }
  return data;
}

void CA::handleLocalCAPage(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  const base::Context& ctx = r.Context();
  auto data = caTree(ctx);
  if (!data) {
    deps_.logger->Error("list local CAs", {{"error", data.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  data->Flash = importFlash(r);
  renderCAPage(w, r, [&](const base::Context& lc, const base::Clock& clock, const views::User& user) {
    return views::LocalCAPage(lc, clock, user, std::move(*data));
  });
}

void CA::renderCAPage(httpd::Response& w, httpd::Request& r, const pageOf& page) {
  const base::Context& ctx = r.Context();
  auto user = userFrom(ctx).value_or(CurrentUser{});
  views::User vu = viewUser(ctx, user.Username, user.Role, user.CSRF);
  const base::Clock& clock = now();
  renderPage(w, r, [&](const base::Context& lc, html::Writer& out) { page(lc, clock, vu)(out); });
}

void CA::handleLocalCADetail(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  const base::Context& ctx = r.Context();
  auto list = localCAs(ctx);
  if (!list) {
    deps_.logger->Error("list local CAs", {{"error", list.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  views::LocalCADetailData data;
  data.CA = caRow(*ca, &list->Counts);
  data.Root = data.CA;
  for (const auto& other : list->CAs) {
    if (other.ID == ca->ParentID) data.Root = caRow(other, &list->Counts);
    if (other.ParentID == ca->ID) data.CA.InUse = true;
  }
  data.Issued = certsOf(*list, ca->ID);
  if (!data.Issued.empty()) data.CA.InUse = true;
  data.CRL = caCRLInfo(r.Context(), *ca);
  renderCAPage(w, r, [&](const base::Context& lc, const base::Clock& clock, const views::User& user) {
    return views::LocalCADetailPage(lc, clock, user, std::move(data));
  });
}

void CA::handleCADownload(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  std::string_view format = r.PathValue("format");
  std::string base = fileBase(ca->Name);
  std::string body, type, file;
  if (format == "cer" || format == "pem" || format == "chain") {
    auto block = ossl::FirstPEMBlock(ca->CertificatePEM);
    if (!block) {
      deps_.logger->Error("download local CA", {{"ca", ca->ID}, {"error", "no PEM block in the CA certificate"}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    if (format == "cer") {
      body = std::string(block->Bytes.View());
      type = "application/pkix-cert";
      file = base + ".cer";
    } else if (format == "pem") {
      body = ca->CertificatePEM;
      type = "application/x-pem-file";
      file = base + ".pem";
    } else {
      body = ca->CertificatePEM + ca->ChainPEM;
      type = "application/x-pem-file";
      file = base + "-chain.pem";
    }
  } else if (format == "crl") {
    auto crl = cas_->CRL(r.Context(), ca->ID);
    if (!crl || crl->Number == 0) {
      uiError(w, r, 404, "err.crl.none");
      return;
    }
    body = std::move(crl->DER);
    type = "application/pkix-crl";
    file = base + ".crl";
  } else {
    uiError(w, r, 404, "err.localca.not_found");
    return;
  }
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + file + "\"");
  w.WriteHeader(200);
  w.Write(body);
}

void CA::renderForm(httpd::Response& w, httpd::Request& r, views::LocalCAFormData data) {
  renderCAPage(w, r, [&](const base::Context& lc, const base::Clock&, const views::User& user) {
    return views::LocalCAFormPage(lc, std::move(data), user);
  });
}

void CA::handleRootForm(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  renderForm(w, r, views::LocalCAFormData{.Mode = "root", .DefaultKey = "rsa4096", .MaxYears = 10});
}

void CA::handleIntermediateForm(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  if (!ca->HasKey()) {
    uiError(w, r, 400, "err.localca.no_key", ca->Name);
    return;
  }
  if (!ca->Root()) {
    uiError(w, r, 400, "err.localca.not_root");
    return;
  }
  renderForm(w, r,
             views::LocalCAFormData{
                 .Mode = "intermediate",
                 .Parent = caRow(*ca, nullptr),
                 .Purposes = {std::begin(views::kIntermediatePurposes), std::end(views::kIntermediatePurposes)},
                 .DefaultKey = "rsa3072",
                 .MaxYears = yearsLeft(ca->NotAfter, timeNow())});
}

void CA::handleIssueForm(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  if (!ca->HasKey()) {
    uiError(w, r, 400, "err.localca.no_key", ca->Name);
    return;
  }
  if (ca->Root() && !ca->Imported) {
    uiError(w, r, 400, "err.localca.root_issues");
    return;
  }
  renderForm(w, r,
             views::LocalCAFormData{.Mode = "issue",
                                    .Parent = caRow(*ca, nullptr),
                                    .Purposes = views::IssuePurposes(ca->Purpose),
                                    .DefaultKey = "rsa2048",
                                    .MaxYears = 0,
                                    .Projects = projects_ ? projects_(r.Context()) : std::vector<views::ProjectOption>{}});
}

}  // namespace quorvane::web
