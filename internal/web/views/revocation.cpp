#include "web/views/revocation_internal.h"

#include <utility>

namespace quorvane::web::views {

void writeCertRevocationMeta(const base::Context&, html::Writer&, const std::optional<CertRevocation>&) {}
void writeCertRevocationSections(const base::Context&, html::Writer&, const User&, const CertDetail&) {}
void writeCertActions(const base::Context&, html::Writer&, const User&, const CertDetail&) {}
void writeCertDialogs(const base::Context&, html::Writer&, const User&, const CertDetail&) {}

html::Component certRevocationMeta(const base::Context& ctx, std::optional<CertRevocation> revocation) {
  return [ctx, revocation = std::move(revocation)](html::Writer& w) { writeCertRevocationMeta(ctx, w, revocation); };
}

html::Component certRevocationSections(const base::Context& ctx, User user, CertDetail d) {
  return [ctx, user = std::move(user), d = std::move(d)](html::Writer& w) {
    writeCertRevocationSections(ctx, w, user, d);
  };
}

html::Component certActions(const base::Context& ctx, User user, CertDetail d) {
  return [ctx, user = std::move(user), d = std::move(d)](html::Writer& w) { writeCertActions(ctx, w, user, d); };
}

html::Component certDialogs(const base::Context& ctx, User user, CertDetail d) {
  return [ctx, user = std::move(user), d = std::move(d)](html::Writer& w) { writeCertDialogs(ctx, w, user, d); };
}

RevocationPieces& detailRevocationPieces() {
  static RevocationPieces pieces;
  return pieces;
}

}  // namespace quorvane::web::views
