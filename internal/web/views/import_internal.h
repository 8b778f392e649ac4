#pragma once

// The import page's form address; no other package includes this.

#include <string>

#include "web/views/forms.h"

namespace quorvane::web::views {

// "/certificates/{id}/import" when a certificate is replaced (even with
// ForCA set), else "/ca/certificates/import" with ForCA, else
// "/certificates/import".
std::string importAction(const ImportPageData& data);

}  // namespace quorvane::web::views
