#include "selfupdate/manager.h"

#include <filesystem>
#include <system_error>

namespace quorvane::selfupdate {

void Manager::Run(const base::Context& ctx) { ctx.Wait(); }

std::unique_ptr<Manager> NewManager(ManagerOptions options) {
  return std::make_unique<Manager>(std::move(options));
}

bool InContainer() {
  std::error_code ec;
  return std::filesystem::exists("/.dockerenv", ec) || std::filesystem::exists("/run/.containerenv", ec);
}

}  // namespace quorvane::selfupdate
