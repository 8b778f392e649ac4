#pragma once

// Bulk setup of found applications from a template certificate, and the
// flash lines of the agent pages.

#include <cstdint>
#include <string>
#include <vector>

#include "store/certificate.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// What one bulk run made, and the labels of the applications it could not set up.
struct bulkResult {
  std::int64_t Tasks = 0;
  std::int64_t Certificates = 0;
  std::vector<std::string> Failed;
};

// The new certificate for names (the first is the common name) with the
// template's issuance settings; web root and HTTP agent are not taken.
store::Certificate fromTemplate(const store::Certificate& tmpl, const std::vector<std::string>& names);

// The summary of a bulk run for the agent detail page's query, or "".
std::string setupFlash(const httpd::Request& r);
// The flash line of the agent pages after a command: the text of the first
// of "restart", "scan", "update" and "remove" whose query value is
// "requested", in the request's language; empty for none.
std::string commandFlash(const httpd::Request& r);

}  // namespace quorvane::web
