#include "program_identity.h"

#include <array>
#include <utility>

namespace quorvane::agentcmd {
namespace {

constexpr std::array kExeSuffixes{std::pair<std::string_view, std::string_view>{"windows", ".exe"}};

constexpr std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace

const svc::Spec& serviceSpec() {
  static const svc::Spec spec{.Name = "quorvane-agent",
                              .DisplayName = "Quorvane Agent",
                              .Description = "Quorvane deployment agent: installs certificates on this system."};
  return spec;
}

std::string_view exeSuffix() {
  for (const auto& [os, suffix] : kExeSuffixes) {
    if (os == BuildOS()) return suffix;
  }
  return "";
}

std::string programFileName() { return "quorvane-agent" + std::string(exeSuffix()); }

systemOps& hostOps() {
  static systemOps ops = realSystemOps();
  return ops;
}

}  // namespace quorvane::agentcmd
