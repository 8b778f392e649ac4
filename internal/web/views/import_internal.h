#pragma once

// The import pages' form address and upload fields; no other package
// includes this.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/forms.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// "/certificates/{id}/import" when a certificate is replaced (even with
// ForCA set), else "/ca/certificates/import" with ForCA, else
// "/certificates/import".
std::string importAction(const ImportPageData& data);

// The multipart form to action that the page script sends, with the CSRF
// field first and then what fields writes.
void writeUploadForm(html::Writer& w, const std::string& action, const User& user,
                     const std::function<void()>& fields);
// The inputs "files" (several), "pem" and "password" with the hints of
// these catalogue keys.
void writeUploadFields(const base::Context& ctx, html::Writer& w, std::string_view files_hint,
                       std::string_view password_hint);

}  // namespace quorvane::web::views
