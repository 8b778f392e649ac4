#include "web/views/frame.h"

namespace quorvane::web::views {

std::string_view HeaderStatus::Level() const {
  if (Errored > 0) return "crit";
  if (Renewing > 0) return "warn";
  return "ok";
}

bool User::IsAdmin() const { return Role == "admin"; }
bool User::CanOperate() const { return Role == "admin" || Role == "operator"; }

}  // namespace quorvane::web::views
