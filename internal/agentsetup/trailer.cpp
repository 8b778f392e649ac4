#include "agentsetup/trailer.h"

#include <fmt/format.h>

namespace quorvane::agentsetup {

Result<std::string> Append(std::string_view program, std::string_view config) {
  if (config.empty() || config.size() > kMaxConfigBytes) {
    return Error(fmt::format("configuration of {} bytes, want 1 to {}", config.size(), kMaxConfigBytes));
  }
  std::string out;
  out.reserve(program.size() + config.size() + kTrailerBytes);
  out.append(program).append(config);
  std::uint64_t n = config.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(kMarker);
  return out;
}

Result<std::optional<std::string>> Extract(std::string_view data) {
  if (data.size() < kTrailerBytes || !data.ends_with(kMarker)) return std::optional<std::string>{};
  std::size_t length_at = data.size() - kTrailerBytes;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; i++) n = (n << 8) | static_cast<unsigned char>(data[length_at + i]);
  if (n == 0 || n > kMaxConfigBytes || n > length_at) {
    return Error("setup package: damaged configuration trailer");
  }
  return std::optional<std::string>(data.substr(length_at - n, n));
}

}  // namespace quorvane::agentsetup
