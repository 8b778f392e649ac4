// The one way a new or changed certificate is made ready and stored, for
// the certificate forms, the management API and the bulk set-up alike.

#include "web/certs/prepare.h"

#include <utility>

#include "acme/acme.h"
#include "i18n/message.h"
#include "store/certificate_repo.h"
#include "store/dns_credential_repo.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"

namespace quorvane::web {

namespace {

void takeProject(store::Certificate& cert, const projectChoice& choice) {
  cert.ProjectID.clear();
  cert.DNSFromProject = false;
  if (!choice.Project) return;
  cert.ProjectID = choice.Project->ID;
  cert.DNSFromProject = choice.Follows;
}

}  // namespace

Result<preparedCertificate> CertPages::prepareCertificate(const base::Context& ctx,
                                                          const certificateSource& from) const {
  preparedCertificate out;
  if (from.Request != nullptr) {
    QV_ASSIGN_OR_RETURN(projectChoice choice, formProject(ctx, from.Request->ProjectID, *from.Request));
    QV_ASSIGN_OR_RETURN(out.Cert, from.Request->toCertificate());
    takeProject(out.Cert, choice);
  } else {
    out.Cert = *from.Made;
    // The DNS settings of a certificate that follows its project are the
    // project's as they are now.
    certificateRequest links{.Challenge = out.Cert.ChallengeType,
                             .DNSProvider = out.Cert.DNSProvider,
                             .DNSCredentialID = out.Cert.DNSFromProject ? "project" : out.Cert.DNSCredentialID};
    QV_ASSIGN_OR_RETURN(projectChoice choice, formProject(ctx, out.Cert.ProjectID, links));
    QV_ASSIGN_OR_RETURN(certificateNames names, checkCertificateNames(out.Cert.CommonName, out.Cert.SANs));
    out.Cert.CommonName = std::move(names.CommonName);
    out.Cert.SANs = std::move(names.SANs);
    out.Cert.DNSProvider = std::move(links.DNSProvider);
    out.Cert.DNSCredentialID = std::move(links.DNSCredentialID);
    takeProject(out.Cert, choice);
  }
  if (from.Stored != nullptr && from.Request != nullptr) {
    keepCustomCA(*from.Stored, out.Cert, *from.Request);
    // The form has no listener fields: what the API set stays.
    out.Cert.HTTPIface = from.Stored->HTTPIface;
    out.Cert.HTTPPort = from.Stored->HTTPPort;
    out.Cert.TLSIface = from.Stored->TLSIface;
    out.Cert.TLSPort = from.Stored->TLSPort;
  }
  if (from.NewCredential != nullptr) {
    QV_ASSIGN_OR_RETURN(out.Credential, credentials_.wizardCredential(*from.NewCredential, out.Cert));
  }
  // A credential built from the form had its secrets checked just now.
  if (!out.Credential) QV_RETURN_IF_ERROR(credentials_.validateDNS01(ctx, out.Cert));
  QV_RETURN_IF_ERROR(validateHTTP01(ctx, out.Cert));
  QV_RETURN_IF_ERROR(validateTLSALPN(out.Cert));
  return out;
}

Result<void> CertPages::storeCertificate(const base::Context& ctx, preparedCertificate& p,
                                         const store::Certificate* stored,
                                         const std::function<Result<void>(store::Tx&)>& also) const {
  return writeInTransaction(ctx, "store certificate", [&](store::Tx& tx) -> Result<void> {
    if (p.Credential) {
      QV_RETURN_IF_ERROR(deps_.dnsCreds->Create(tx, *p.Credential));
      p.Cert.DNSCredentialID = p.Credential->ID;
      QV_RETURN_IF_ERROR(recordAuditIn(tx, ctx, "credential_create", p.Credential->Name, p.Credential->Provider));
    }
    if (stored != nullptr) {
      p.Cert.ID = stored->ID;
      QV_ASSIGN_OR_RETURN(bool found, deps_.certs->Update(tx, p.Cert, !p.Cert.SameIssuance(*stored)));
      if (!found) return i18n::E("err.cert_vanished");
      QV_RETURN_IF_ERROR(recordAuditIn(tx, ctx, "certificate_update", p.Cert.CommonName, p.Cert.ID));
    } else {
      QV_RETURN_IF_ERROR(deps_.certs->Create(tx, p.Cert));
      QV_RETURN_IF_ERROR(recordAuditIn(tx, ctx, "certificate_create", p.Cert.CommonName, ""));
    }
    return also ? also(tx) : Ok();
  });
}

}  // namespace quorvane::web
