#pragma once

// Bulk setup of found applications from a template certificate.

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

}  // namespace quorvane::web
