// The values the build configuration fixes, and nothing else: the feed-test
// server replaces this whole object with its own.

#include "problemreport/build_values.h"
#include "problemreport/problemreport.h"

namespace quorvane::problemreport {

std::string DefaultEndpoint() {
  constexpr std::string_view host = QV_REPORT_HOST;
  if (host.empty()) return "";
  return "https://" + std::string(host) + "/customer/api/v1/problem-report";
}

std::chrono::nanoseconds SendDeadline() { return std::chrono::seconds(25); }

}  // namespace quorvane::problemreport
