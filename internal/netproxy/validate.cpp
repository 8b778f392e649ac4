#include "netproxy/proxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <cstring>
#include <set>

#include "base/hostport.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "netproxy/url_internal.h"

namespace quorvane::netproxy {
namespace internal {

std::optional<boost::urls::url_view> ParseURLRef(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  boost::urls::url_view v = *parsed;
  if (v.has_authority()) {
    auto start = text.find("//");
    if (start == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(start + 2);
    auto end = rest.find_first_of("/?#");
    if (rest.substr(0, end) != std::string_view(v.encoded_authority())) return std::nullopt;
    auto path = std::string_view(v.encoded_path());
    if (!path.empty() && path.front() != '/') return std::nullopt;
  }
  return v;
}

bool IPAddr::Loopback() const {
  if (V4) return Bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Bytes == kLoop;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddr ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.V4 = true;
    ip.Bytes[10] = ip.Bytes[11] = 0xff;
    std::memcpy(ip.Bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.Bytes.data(), &v6, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.V4 = std::memcmp(ip.Bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IPNet::Contains(const IPAddr& ip) const {
  if (Base.V4 != ip.V4) return false;
  int offset = Base.V4 ? 12 : 0;
  int bits = Prefix;
  for (int i = offset; i < 16 && bits > 0; i++, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((Base.Bytes[i] & mask) != (ip.Bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = text.substr(0, slash);
  auto prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return std::nullopt;
  for (char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  // An address written in IPv6 form is an IPv6 network, even when mapped.
  bool v4 = addr.find(':') == std::string_view::npos;
  IPNet net;
  net.Base = *ip;
  net.Base.V4 = v4;
  net.Prefix = std::stoi(std::string(prefix));
  if (net.Prefix > (v4 ? 32 : 128)) return std::nullopt;
  return net;
}

}  // namespace internal

namespace {

bool AllowedExceptionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '*' || c == '[' || c == ']' || c == '/' || c == '-';
}

bool ListSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool DecimalPortInRange(std::string_view port) { return base::ParsePort(port).has_value(); }

// The address as an error quotes it: what stands between the user name's
// ":" and the last "@" becomes "xxxxx", also in an address that does not
// parse (so a password with a stray "/" or "@" in it is hidden too).
std::string HidePassword(std::string_view addr) {
  auto scheme_end = addr.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto at = addr.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(addr);
  auto colon = addr.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(addr);
  return std::string(addr.substr(0, colon + 1)) + "xxxxx" + std::string(addr.substr(at));
}

}  // namespace

Result<void> Validate(std::string_view address) {
  auto addr = std::string(base::TrimSpace(address));
  if (addr.empty()) return Ok();
  // Errors reach logs and pages: they never quote the password.
  const std::string shown = HidePassword(addr);
  auto parsed = internal::ParseURLRef(addr);
  // An opaque URL ("proxy.corp:8080") has a scheme but no "//" after it.
  if (!parsed || (parsed->has_scheme() && !parsed->has_authority())) return i18n::E("err.proxy.not_url", shown);
  const auto& u = *parsed;
  if (!u.has_scheme()) return i18n::E("err.proxy.scheme_missing", shown);
  auto scheme = std::string(u.scheme());
  if (!base::EqualFoldASCII(scheme, "http") && !base::EqualFoldASCII(scheme, "https")) {
    return i18n::E("err.proxy.scheme", scheme);
  }
  if (std::string(u.host_address()).empty()) return i18n::E("err.proxy.no_host", shown);
  auto port = std::string(u.port());
  if (port.empty()) return i18n::E("err.proxy.no_port", shown);
  if (!DecimalPortInRange(port)) return i18n::E("err.proxy.port", port);
  auto path = std::string_view(u.encoded_path());
  if ((!path.empty() && path != "/") || !std::string_view(u.encoded_query()).empty() ||
      !std::string_view(u.encoded_fragment()).empty()) {
    return i18n::E("err.proxy.path", shown);
  }
  return Ok();
}

Result<void> ValidateException(std::string_view entry) {
  auto e = std::string(base::TrimSpace(entry));
  if (e.empty()) return i18n::E("err.proxy.exception_empty");
  if (e.find("://") != std::string::npos) return i18n::E("err.proxy.exception_url", e);
  for (char c : e) {
    if (!AllowedExceptionChar(c)) return i18n::E("err.proxy.exception_chars", e);
  }
  if (e.find('/') != std::string::npos && !internal::ParseCIDR(e)) return i18n::E("err.proxy.exception_cidr", e);
  return Ok();
}

std::vector<std::string> SplitList(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && ListSeparator(text[i])) i++;
      std::size_t start = i;
      while (i < text.size() && !ListSeparator(text[i])) i++;
      if (i > start) out.emplace_back(text.substr(start, i - start));
    }
  }
  return out;
}

Result<void> ValidateExceptions(const std::vector<std::string>& texts) {
  for (const auto& entry : SplitList(texts)) {
    QV_RETURN_IF_ERROR(ValidateException(entry));
  }
  return Ok();
}

std::string NoProxy(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) {
    auto entries = SplitList(list);
    all.insert(all.end(), entries.begin(), entries.end());
  }
  auto direct = SplitList(std::vector<std::string>(kAlwaysDirect.begin(), kAlwaysDirect.end()));
  all.insert(all.end(), direct.begin(), direct.end());
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& entry : all) {
    if (seen.insert(base::ToLowerASCII(entry)).second) kept.push_back(std::move(entry));
  }
  return base::Join(kept, ",");
}

std::string Redact(std::string_view address) {
  auto u = internal::ParseURLRef(base::TrimSpace(address));
  if (!u || std::string(u->host_address()).empty()) return "";
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

std::string Mask(std::string_view address) {
  auto view = internal::ParseURLRef(base::TrimSpace(address));
  if (!view || std::string(view->host_address()).empty()) return std::string(address);
  boost::urls::url u(*view);
  u.normalize_scheme();
  if (u.has_password()) u.set_password("xxxxx");
  return std::string(u.buffer());
}

PasswordSplit SplitPassword(std::string_view address) {
  auto trimmed = std::string(base::TrimSpace(address));
  auto view = internal::ParseURLRef(trimmed);
  if (!view || !view->has_password()) return {.Address = trimmed, .Password = base::Secret()};
  boost::urls::url u(*view);
  base::Secret password(std::string(u.password()));
  if (std::string(u.user()).empty()) {
    u.remove_userinfo();
  } else {
    u.remove_password();
  }
  return {.Address = std::string(u.buffer()), .Password = std::move(password)};
}

std::string WithPassword(std::string_view address, std::string_view password) {
  auto trimmed = std::string(base::TrimSpace(address));
  if (trimmed.empty() || password.empty()) return trimmed;
  auto view = internal::ParseURLRef(trimmed);
  if (!view || std::string(view->host_address()).empty()) return trimmed;
  boost::urls::url u(*view);
  u.set_password(password);
  return std::string(u.buffer());
}

}  // namespace quorvane::netproxy
