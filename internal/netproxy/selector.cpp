#include "netproxy/proxy.h"

#include <optional>
#include <string>

#include "base/hostport.h"
#include "base/strings.h"
#include "netproxy/url_internal.h"

namespace quorvane::netproxy {

struct Selector::Rules {
  struct Domain {
    std::string Suffix;  // always starts with "."
    std::string Port;    // empty: any port
    bool MatchesItself = false;
  };
  struct Address {
    internal::IPAddr IP;
    std::string Port;
  };
  bool AllDirect = false;
  std::vector<internal::IPNet> Nets;
  std::vector<Address> Addresses;
  std::vector<Domain> Domains;
};

namespace {

// The environment variables allow a proxy without scheme; it means http.
std::string NormalizeProxy(std::string_view value) {
  auto v = std::string(base::TrimSpace(value));
  if (v.empty()) return v;
  auto parsed = internal::ParseURLRef(v);
  if (parsed && parsed->has_scheme() && !std::string(parsed->host_address()).empty()) return v;
  auto prefixed = "http://" + v;
  if (internal::ParseURLRef(prefixed)) return prefixed;
  return v;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

}  // namespace

Selector Selector::Make(std::string_view https_proxy, std::string_view http_proxy, std::string_view no_proxy,
                        bool cgi) {
  Selector s;
  s.https_ = NormalizeProxy(https_proxy);
  s.http_ = NormalizeProxy(http_proxy);
  s.no_proxy_ = std::string(no_proxy);
  s.cgi_ = cgi;
  auto rules = std::make_shared<Rules>();
  for (auto piece : base::Split(no_proxy, ",")) {
    auto entry = base::ToLowerASCII(base::TrimSpace(piece));
    if (entry.empty()) continue;
    if (entry == "*") {
      rules->AllDirect = true;
      break;
    }
    if (auto net = internal::ParseCIDR(entry)) {
      rules->Nets.push_back(*net);
      continue;
    }
    std::string host = entry, port;
    if (auto hp = base::SplitHostPort(entry)) {
      if (hp->Host.empty()) continue;  // ":80" names no host
      host = hp->Host;
      port = hp->Port;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto ip = internal::ParseIP(host)) {
      rules->Addresses.push_back({.IP = *ip, .Port = port});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host = host.substr(1);
    bool itself = host.front() != '.';
    if (itself) host = "." + host;
    rules->Domains.push_back({.Suffix = host, .Port = port, .MatchesItself = itself});
  }
  s.rules_ = std::move(rules);
  return s;
}

bool Selector::UseProxy(std::string_view host, std::string_view port) const {
  auto h = base::ToLowerASCII(host);
  if (h == "localhost") return false;
  auto ip = internal::ParseIP(h);
  if (ip && ip->Loopback()) return false;
  if (!rules_) return true;
  if (rules_->AllDirect) return false;
  if (ip) {
    for (const auto& net : rules_->Nets) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& a : rules_->Addresses) {
      if (a.IP == *ip && (a.Port.empty() || a.Port == port)) return false;
    }
  }
  for (const auto& d : rules_->Domains) {
    bool match = h.ends_with(d.Suffix) || (d.MatchesItself && h == std::string_view(d.Suffix).substr(1));
    if (match && (d.Port.empty() || d.Port == port)) return false;
  }
  return true;
}

std::optional<std::string> Selector::ProxyFor(std::string_view target_url) const {
  // Most programs have no proxy: then no request pays for parsing its URL.
  if (http_.empty() && https_.empty()) return std::nullopt;
  auto u = internal::ParseURLRef(target_url);
  if (!u || !u->has_scheme()) return std::nullopt;
  auto scheme = base::ToLowerASCII(std::string(u->scheme()));
  const std::string* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_;
  } else if (scheme == "http") {
    if (cgi_) return std::nullopt;  // HTTP_PROXY may be set by a client in a CGI request
    proxy = &http_;
  }
  if (proxy == nullptr || proxy->empty()) return std::nullopt;
  auto host = std::string(u->host_address());
  auto port = std::string(u->port());
  if (port.empty()) port = DefaultPort(scheme);
  if (!UseProxy(host, port)) return std::nullopt;
  return *proxy;
}

}  // namespace quorvane::netproxy
