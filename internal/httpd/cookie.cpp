#include "httpd/cookie.h"

#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/headers.h"

namespace quorvane::httpd {
namespace {

bool ValidCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool ValidCookiePathByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != ';'; }

std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (ValidCookieValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

bool ValidCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  for (unsigned char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  if (!ValidHeaderName(c.Name)) return "";
  std::string out = c.Name + "=" + SanitizeCookieValue(c.Value);
  if (!c.Path.empty()) {
    std::string path;
    for (unsigned char ch : c.Path) {
      if (ValidCookiePathByte(ch)) path.push_back(static_cast<char>(ch));
    }
    out += "; Path=" + path;
  }
  if (!c.Domain.empty()) {
    std::string_view d = c.Domain;
    if (d.front() == '.') d.remove_prefix(1);
    if (ValidCookieDomain(d)) out += "; Domain=" + std::string(d);
  }
  if (!base::IsZero(c.Expires) && base::ToUTC(c.Expires).Year >= 1601) out += "; Expires=" + FormatHTTPDate(c.Expires);
  if (c.MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(c.MaxAge);
  } else if (c.MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.SameSite) {
    case SameSiteMode::Default:
      break;
    case SameSiteMode::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSiteMode::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSiteMode::None:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::vector<Cookie> ParseCookieHeader(std::string_view line) {
  std::vector<Cookie> out;
  for (std::string_view part : base::Split(line, ";")) {
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    std::string_view name = part, value;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      name = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    if (!ValidHeaderName(name)) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool ok = true;
    for (unsigned char c : value) ok = ok && ValidCookieValueByte(c);
    if (!ok) continue;
    out.push_back(Cookie{.Name = std::string(name), .Value = std::string(value)});
  }
  return out;
}

}  // namespace quorvane::httpd
