#pragma once

// The revocation pieces of the local CA that the certificate detail page
// places for certificates a local CA issued; no other package includes
// this.
//
// As in certificates_internal.h: context first, components capture by
// value, the Write forms write straight into w.

#include <functional>
#include <optional>

#include "base/clock.h"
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

// The pieces the detail page places, which it takes as a dependency: the
// page itself is built with these, tests build it with recording stand-ins.
struct RevocationPieces {
  std::function<void(const base::Context&, html::Writer&, const std::optional<CertRevocation>&)> meta =
      writeCertRevocationMeta;
  std::function<void(const base::Context&, html::Writer&, const User&, const CertDetail&)> sections =
      writeCertRevocationSections;
  std::function<void(const base::Context&, html::Writer&, const User&, const CertDetail&)> actions = writeCertActions;
  std::function<void(const base::Context&, html::Writer&, const User&, const CertDetail&)> dialogs = writeCertDialogs;
};

// CertificateDetailPage with pieces in place of the local CA's own.
html::Component certificateDetailPage(const base::Context& ctx, const base::Clock& clock, CertDetail d, User user,
                                      RevocationPieces pieces);

}  // namespace quorvane::web::views
