#pragma once

// Shared by the .cpp files of netproxy only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace quorvane::netproxy::internal {

// A URL reference as the proxy rules read it. Boost.URL is lenient in a few
// places ("http://h:abc" parses with an empty port), so the authority is
// also checked against the raw text.
std::optional<boost::urls::url_view> ParseURLRef(std::string_view text);

// An IPv4 or IPv6 address; IPv4 is kept in its IPv4-mapped IPv6 form.
struct IPAddr {
  std::array<std::uint8_t, 16> Bytes{};
  bool V4 = false;
  bool Loopback() const;
  bool operator==(const IPAddr&) const = default;
};
std::optional<IPAddr> ParseIP(std::string_view text);

// A network in CIDR notation, such as 10.0.0.0/8 or fd00::/8.
struct IPNet {
  IPAddr Base;
  int Prefix = 0;
  bool Contains(const IPAddr& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace quorvane::netproxy::internal
