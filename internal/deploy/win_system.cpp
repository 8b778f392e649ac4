#include "deploy/win_system.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/hostport.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

// RFC 5952 text of an IPv6 address: lower-case groups without leading
// zeros, the longest run of two or more zero groups (the first of equals)
// as "::". Written here because inet_ntop prints some IPv4-compatible forms
// ("::1.2.3.4") that the listing must not.
std::string IPv6Text(std::span<const std::uint8_t> a) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; i++) g[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) j++;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

bool IsV4Mapped(std::span<const std::uint8_t> a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

std::string IPv4Text(std::span<const std::uint8_t> a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

Error NotWindowsError() { return i18n::E("err.deploy.not_windows"); }

}  // namespace

std::string ipBindingKey(bindingFamily family, std::span<const std::uint8_t> addr, std::uint16_t port) {
  if (family == bindingFamily::IPv4 && addr.size() == 4) return base::JoinHostPort(IPv4Text(addr), std::to_string(port));
  if (family == bindingFamily::IPv6 && addr.size() == 16) {
    if (IsV4Mapped(addr)) return base::JoinHostPort(IPv4Text(addr.subspan(12)), std::to_string(port));
    return base::JoinHostPort(IPv6Text(addr), std::to_string(port));
  }
  return ":" + std::to_string(port);
}

std::string sniBindingKey(std::string_view host, std::uint16_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

Error withUnrestored(Error err, std::string_view key, const Error& restore) {
  std::string text = err.Message() + "; binding " + std::string(key) + " could not be restored: " + restore.Message();
  return Error::WithCause(std::move(text), std::move(err));
}

bool exchangeOwned(const winSystem& sys, const sslBinding& binding) {
  auto colon = binding.Key.rfind(':');
  const std::string_view port =
      colon == std::string::npos ? std::string_view(binding.Key) : std::string_view(binding.Key).substr(colon + 1);
  if (port != "443" && port != "444") return false;
  return sys.serviceExists(kExchangeService);
}

quorvane::Result<void> noWinSystem::deleteCert(std::string_view, std::string_view) const { return NotWindowsError(); }
bool noWinSystem::hasCert(std::string_view, std::string_view) const { return false; }
quorvane::Result<std::string> noWinSystem::importPFX(std::string_view, std::string_view, std::string_view,
                                                     std::string_view) const {
  return NotWindowsError();
}
quorvane::Result<void> noWinSystem::rebind(const sslBinding&, std::string_view) const { return NotWindowsError(); }
quorvane::Result<void> noWinSystem::restartService(std::string_view, std::chrono::nanoseconds,
                                                   std::chrono::nanoseconds) const {
  return NotWindowsError();
}
bool noWinSystem::serviceExists(std::string_view) const { return false; }
std::vector<std::string> noWinSystem::servicesNamed(const std::vector<std::string>&) const { return {}; }
quorvane::Result<std::vector<sslBinding>> noWinSystem::sslBindings() const { return NotWindowsError(); }

// Windows builds take the live layer of win_system_win.cpp.
#ifndef _WIN32
std::shared_ptr<const winSystem> newWinSystem() { return std::make_shared<noWinSystem>(); }
#endif

}  // namespace quorvane::deploy
