#include "web/views/import_internal.h"
#include "web/views/cert_pages.h"
#include "web/views/layout.h"

namespace quorvane::web::views {

std::string importAction(const ImportPageData& data) {
  if (data.Cert) return "/certificates/" + data.Cert->ID + "/import";
  if (data.ForCA) return "/ca/certificates/import";
  return "/certificates/import";
}

html::Component CertificateImportPage(const base::Context& ctx, ImportPageData data, User user) {
  return [ctx, data = std::move(data), user = std::move(user)](html::Writer& w) {
    Layout(ctx, "Import certificate", user, [](html::Writer&) {})(w);
    w.NameFailure("import");
  };
}

}  // namespace quorvane::web::views
