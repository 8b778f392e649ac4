// Imported certificates and their CAs: the counts of an import as the
// query of its redirect, and the flash the CA page turns them into.

#include <charconv>
#include <string>

#include "httpd/request.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "web/ca/ca.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

// A whole decimal number, or 0 for anything else.
std::int64_t wholeNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

std::string importTally::query() const {
  // Sorted by name, as an encoded query lists its parameters.
  const std::pair<std::string_view, std::int64_t> counts[] = {
      {"duplicate", Duplicate}, {"expired", Expired}, {"foreign", Foreign}, {"imported", Imported}, {"renewed", Renewed}};
  httpd::Values v;
  for (const auto& [name, n] : counts) {
    if (n > 0) v.Add(std::string(name), std::to_string(n));
  }
  return v.Encode();
}

std::string importFlash(const httpd::Request& r) {
  const httpd::Values& q = r.Query();
  std::int64_t imported = wholeNumber(q.Get("imported"));
  if (imported <= 0) return "";
  std::string lang = i18n::FromContext(uiContext(r));
  std::string out = i18n::T(lang, "localca.certs.flash", imported);
  const std::pair<std::string_view, std::string_view> parts[] = {{"renewed", "localca.certs.flash_renewed"},
                                                                 {"duplicate", "localca.certs.flash_duplicate"},
                                                                 {"foreign", "localca.certs.flash_foreign"},
                                                                 {"expired", "localca.certs.flash_expired"}};
  for (const auto& [param, key] : parts) {
    if (std::int64_t n = wholeNumber(q.Get(param)); n > 0) out += " " + i18n::T(lang, key, n);
  }
  return out;
}

}  // namespace quorvane::web
