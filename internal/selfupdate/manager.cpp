#include "selfupdate/manager.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvane::selfupdate {

void Manager::Run(const base::Context& ctx) { ctx.Wait(); }

Error ErrNotConfigured() { return Error("the update feed is not configured"); }

UpdateStatus Manager::Status() const { return UpdateStatus{.Mode = options_.Mode.empty() ? "off" : options_.Mode}; }
Result<SignedManifest> Manager::Signed(const base::Context&) { return ErrNotConfigured(); }
Result<SignedManifest> Manager::VerifySigned(std::string_view, std::string_view) { return ErrNotConfigured(); }
Result<std::string> Manager::FetchFrom(const base::Context&, std::string_view, std::string_view, std::string_view,
                                       const Manifest&) {
  return ErrNotConfigured();
}
Result<FetchedProgram> Manager::FetchProgram(const base::Context&, std::string_view, std::string_view,
                                             std::string_view) {
  return ErrNotConfigured();
}

std::unique_ptr<Manager> NewManager(ManagerOptions options) {
  return std::make_unique<Manager>(std::move(options));
}

bool InContainer() {
  const char* flag = std::getenv("QUORVANE_CONTAINER");
  if (flag != nullptr && std::string_view(flag) == "1") return true;
  std::error_code ec;
  return std::filesystem::exists("/.dockerenv", ec) || std::filesystem::exists("/run/.containerenv", ec);
}

}  // namespace quorvane::selfupdate
