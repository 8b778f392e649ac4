#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"
#include "crlserver/service.h"
#include "i18n/message.h"

namespace quorvane::crlserver {

Result<std::string> NormalizeURL(std::string_view base_url, int port) {
  std::string_view text = base::TrimSpace(base_url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return i18n::E("err.crl.url_required");

  Error invalid = i18n::E("err.crl.url_invalid", text);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid;
  const boost::urls::url_view& u = *parsed;
  if (base::ToLowerASCII(std::string_view(u.scheme())) != "http" || !u.has_authority()) return invalid;
  std::string host(u.encoded_host());
  if (host.empty() || u.has_userinfo() || !std::string_view(u.encoded_path()).empty() || u.has_query() ||
      u.has_fragment()) {
    return invalid;
  }
  // The parser takes a few malformed authorities ("h:8o") as a host with an
  // odd port; what goes into certificates must be exactly host and port.
  std::string url_port(u.port());
  for (char c : url_port) {
    if (c < '0' || c > '9') return invalid;
  }
  auto authority = text.substr(text.find("//") + 2);
  if (authority != std::string_view(u.encoded_authority())) return invalid;

  if (url_port.empty()) url_port = "80";
  std::string want = std::to_string(port);
  if (url_port != want) return i18n::E("err.crl.port_mismatch", url_port, want);

  std::string out = "http://" + base::ToLowerASCII(host);
  if (port != kDefaultPort) out += ":" + want;
  return out;
}

}  // namespace quorvane::crlserver
