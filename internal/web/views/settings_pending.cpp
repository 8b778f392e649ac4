// Settings sections whose content is not written yet: each shows an empty
// panel, and its tab and footer behave as they will with the content.

#include "web/views/configview.h"

namespace quorvane::web::views {

html::Component configSection(const base::Context&, std::string, User, ConfigPageData) {
  return [](html::Writer&) {};
}

}  // namespace quorvane::web::views
