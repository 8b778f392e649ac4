#include <array>
#include <utility>

#include "base/strings.h"
#include "remoteinstall/linux_internal.h"

namespace quorvane::remoteinstall {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kUnameArch = {{
    {"x86", "386"},
    {"i386", "386"},
    {"i486", "386"},
    {"i586", "386"},
    {"i686", "386"},
    {"x86_64", "amd64"},
    {"amd64", "amd64"},
    {"arm", "arm"},
    {"armv6l", "arm"},
    {"armv7l", "arm"},
    {"armv8l", "arm"},
    {"aarch64", "arm64"},
    {"arm64", "arm64"},
}};

}  // namespace

std::optional<std::string> archFromUname(std::string_view text) {
  std::string v = base::ToLowerASCII(base::TrimSpace(text));
  for (const auto& [name, arch] : kUnameArch) {
    if (v == name) return std::string(arch);
  }
  return std::nullopt;
}

}  // namespace quorvane::remoteinstall
