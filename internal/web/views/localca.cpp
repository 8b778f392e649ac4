#include "web/views/localca.h"

#include <algorithm>
#include <cmath>

#include "web/views/views_internal.h"

namespace quorvane::web::views {

std::vector<std::string> IssuePurposes(std::string_view ca_purpose) {
  if (ca_purpose == "any") return {"tls-server", "tls-client", "tls", "email", "codesign"};
  if (ca_purpose == "tls") return {"tls-server", "tls-client", "tls"};
  for (std::string_view single : {"tls-server", "tls-client", "email", "codesign"}) {
    if (ca_purpose == single) return {std::string(single)};
  }
  return {};
}

std::int64_t IntermediateMaxYears(base::Time root_not_after, base::Time now) {
  double hours = static_cast<double>(nanosBetween(now, root_not_after)) / 3.6e12;
  double years = std::trunc(hours / 24 / 365);
  return static_cast<std::int64_t>(std::clamp(years, 1.0, 10.0));
}

}  // namespace quorvane::web::views
