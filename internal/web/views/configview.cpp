// The small helpers of the configuration editor's controls that other
// settings sections share.

#include "web/views/configview.h"
#include "web/views/text.h"

namespace quorvane::web::views {

std::string optionLabel(const base::Context& ctx, std::string_view key, std::string_view value) {
  std::string label_key = "cfg.o.";
  label_key.append(key).append(".").append(value);
  return tOr(ctx, label_key, value);
}

std::string secretPlaceholder(const base::Context& ctx, bool set) {
  return T(ctx, set ? "cfg.secret_keep" : "cfg.secret_none");
}

}  // namespace quorvane::web::views
