#include "web/views/import_internal.h"

namespace quorvane::web::views {

std::string importAction(const ImportPageData& data) {
  if (data.Cert) return "/certificates/" + data.Cert->ID + "/import";
  if (data.ForCA) return "/ca/certificates/import";
  return "/certificates/import";
}

}  // namespace quorvane::web::views
