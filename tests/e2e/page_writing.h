#pragma once

// Shared by the page test host and its fixture files: how a test page picks
// its language and answers with rendered markup.

#include <string>

#include "base/context.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/catalog.h"

namespace quorvane::e2e {

// The request's language, chosen as the real pages choose it.
inline base::Context RequestLang(httpd::Request& r) {
  std::string lang = i18n::Resolve(r.Cookie("dorvik_lang").value_or(""), r.Header().Get("Accept-Language"));
  return i18n::WithLang(r.Context(), lang);
}

// Answers 200 with the rendered component, or 500 when rendering fails.
inline void WriteHTML(httpd::Response& w, const base::Context& ctx, const html::Component& c) {
  auto markup = html::RenderToString(ctx, c);
  if (!markup) {
    httpd::TextError(w, "render failed", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*markup);
}

}  // namespace quorvane::e2e
