#include "resolvers/resolvers.h"

#include <algorithm>

#include "base/hostport.h"
#include "base/strings.h"

namespace quorvane::resolvers {
namespace {

const std::vector<Preset>& PresetTable() {
  static const std::vector<Preset> kPresets = {
      {"cloudflare", "Cloudflare", {"1.1.1.1:53", "1.0.0.1:53"}},
      {"google", "Google Public DNS", {"8.8.8.8:53", "8.8.4.4:53"}},
      {"quad9", "Quad9", {"9.9.9.9:53", "149.112.112.112:53"}},
      {"opendns", "Cisco OpenDNS", {"208.67.222.222:53", "208.67.220.220:53"}},
      {"adguard", "AdGuard DNS", {"94.140.14.14:53", "94.140.15.15:53"}},
      {"dns4eu", "DNS4EU (EU)", {"86.54.11.1:53", "86.54.11.201:53"}},
      {"controld", "Control D", {"76.76.2.0:53", "76.76.10.0:53"}},
      {"dnssb", "DNS.SB", {"185.222.222.222:53", "45.11.45.11:53"}},
      {"level3", "Level3 / Lumen", {"4.2.2.1:53", "4.2.2.2:53"}},
      {"verisign", "Verisign Public DNS", {"64.6.64.6:53", "64.6.65.6:53"}},
  };
  return kPresets;
}

std::string NormalizeAddress(std::string_view entry) {
  // No resolver's name or address holds a blank or a control character; one
  // that did would not survive the next trim either.
  for (unsigned char c : entry) {
    if (c <= ' ' || c == 0x7f) return "";
  }
  if (auto hp = base::SplitHostPort(entry)) {
    return !hp->Host.empty() && !hp->Port.empty() ? std::string(entry) : "";
  }
  // A host without port: a name, an address, or an IPv6 address in brackets.
  std::string_view rest = entry;
  if (rest.starts_with("[") && rest.ends_with("]")) rest = rest.substr(1, rest.size() - 2);
  if (rest.empty() || rest.find_first_of("[]") != std::string_view::npos) return "";
  std::string addr = base::JoinHostPort(rest, "53");
  auto back = base::SplitHostPort(addr);
  return back && back->Host == rest ? addr : "";
}

}  // namespace

std::span<const Preset> Presets() { return PresetTable(); }

std::optional<Preset> Lookup(std::string_view code) {
  for (const auto& p : PresetTable()) {
    if (base::EqualFoldASCII(p.Code, code)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> Normalize(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  auto add = [&out](std::string addr) {
    if (!addr.empty() && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  };
  for (const auto& raw : entries) {
    auto entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    if (auto preset = Lookup(entry)) {
      for (auto addr : preset->Addrs) add(std::string(addr));
      continue;
    }
    add(NormalizeAddress(entry));
  }
  return out;
}

}  // namespace quorvane::resolvers
