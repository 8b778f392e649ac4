#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace quorvane::httpd {

enum class SameSiteMode { Default, Lax, Strict, None };

// One cookie, as a request carries it (Name and Value only) or as a
// response sets it.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  base::Time Expires{};  // zero: no Expires attribute
  // 0: no Max-Age attribute; below 0: delete the cookie now ("Max-Age=0").
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = SameSiteMode::Default;
};

// The Set-Cookie header value. Bytes a cookie value may not hold are dropped
// and a value with a blank or comma is quoted; an invalid name gives "".
std::string FormatSetCookie(const Cookie& cookie);

// The cookies of a Cookie header line, in order; pairs with an invalid name
// or value are skipped.
std::vector<Cookie> ParseCookieHeader(std::string_view line);

}  // namespace quorvane::httpd
