// Settings sections whose content is not written yet: each shows an empty
// panel, and its tab and footer behave as they will with the content.

#include "web/views/configview.h"
#include "web/views/dns_section.h"
#include "web/views/https_section.h"

namespace quorvane::web::views {

html::Component configSection(const base::Context&, std::string, User, ConfigPageData) {
  return [](html::Writer&) {};
}

html::Component httpsSection(const base::Context&, User, HTTPSSettings) {
  return [](html::Writer&) {};
}

html::Component dnsSection(const base::Context&, User, DNSSettings) {
  return [](html::Writer&) {};
}

}  // namespace quorvane::web::views
