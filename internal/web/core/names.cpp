// What logs and audit entries show of a typed name, the name every page
// gives an agent, and whether a request comes from this computer.

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/hostport.h"
#include "base/inet.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "store/agent_repo.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

constexpr std::size_t kLogNameChars = 128;

}  // namespace

std::string logName(std::string_view typed) {
  std::string out;
  std::size_t chars = 0;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(typed.data());
  const auto n = static_cast<std::int32_t>(typed.size());
  while (i < n) {
    if (chars == kLogNameChars) return out + "...";
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    bool printable = c >= 0 && (c == ' ' || (u_isprint(c) && !u_isUWhiteSpace(c) && u_charType(c) != U_FORMAT_CHAR));
    if (printable) {
      out.append(typed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.push_back('?');
    }
    chars++;
  }
  return out;
}

std::size_t charCount(std::string_view text) {
  std::size_t chars = 0;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    chars++;
  }
  return chars;
}

bool isLoopbackIP(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string host(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isLocalRequest(const httpd::Request& r) {
  for (std::string_view h : {"X-Forwarded-For", "X-Forwarded-Host", "X-Real-Ip", "Forwarded"}) {
    if (!r.Header().Get(h).empty()) return false;
  }
  auto remote = base::SplitHostPort(r.RemoteAddr());
  if (!remote || !isLoopbackIP(remote->Host)) return false;
  std::string host = r.Host();
  if (auto split = base::SplitHostPort(host)) host = split->Host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  if (!host.empty() && host.back() == '.') host.pop_back();
  return base::ToLowerASCII(host) == "localhost" || isLoopbackIP(host);
}
std::string agentDisplayName(const store::Agent& agent) {
  std::string_view host = agent.Hostname;
  std::string_view short_host = host.substr(0, host.find('.'));
  std::string base = agent.Name;
  if (base.empty() && !agent.Application.empty()) {
    base = agent.Application;
    if (!short_host.empty()) base += fmt::format(" ({})", short_host);
  }
  if (base.empty()) base = short_host;
  if (base.empty()) base = agent.ID;
  if (agent.Number > 0) return fmt::format("Agent {:03d} ({})", agent.Number, base);
  return base;
}

}  // namespace quorvane::web
