#pragma once

// The revocation pieces of the local CA that the certificate detail page
// places for certificates a local CA issued; no other package includes
// this.
//
// As in certificates_internal.h: context first, components capture by
// value, the Write forms write straight into w.

#include <optional>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// Serial and revocation-list rows of the metadata; nothing when absent.
html::Component certRevocationMeta(const base::Context& ctx, std::optional<CertRevocation> revocation);
void writeCertRevocationMeta(const base::Context& ctx, html::Writer& w, const std::optional<CertRevocation>& revocation);

// The renewal setting and the issuance table; nothing without Revocation.
html::Component certRevocationSections(const base::Context& ctx, User user, CertDetail d);
void writeCertRevocationSections(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d);

// Reissue, revoke and delete for operators.
html::Component certActions(const base::Context& ctx, User user, CertDetail d);
void writeCertActions(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d);

// The revoke and delete dialogs for operators.
html::Component certDialogs(const base::Context& ctx, User user, CertDetail d);
void writeCertDialogs(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d);

// The pieces as the detail page calls them; tests put recording stand-ins
// in and restore the table afterwards.
struct RevocationPieces {
  void (*meta)(const base::Context&, html::Writer&, const std::optional<CertRevocation>&) = writeCertRevocationMeta;
  void (*sections)(const base::Context&, html::Writer&, const User&, const CertDetail&) = writeCertRevocationSections;
  void (*actions)(const base::Context&, html::Writer&, const User&, const CertDetail&) = writeCertActions;
  void (*dialogs)(const base::Context&, html::Writer&, const User&, const CertDetail&) = writeCertDialogs;
};
RevocationPieces& detailRevocationPieces();

}  // namespace quorvane::web::views
