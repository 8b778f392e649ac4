#include "netproxy/discovery.h"

#include "base/hostport.h"
#include "base/strings.h"
#include "netproxy/proxy.h"

namespace quorvane::netproxy {
namespace {

std::string EnvValue(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

std::string FirstSet(const std::map<std::string, std::string>& env, const std::string& a, const std::string& b) {
  auto v = EnvValue(env, a);
  return v.empty() ? EnvValue(env, b) : v;
}

std::vector<std::string> SplitAt(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && separators.find(s[i]) != std::string_view::npos) i++;
    std::size_t start = i;
    while (i < s.size() && separators.find(s[i]) == std::string_view::npos) i++;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view AfterScheme(std::string_view s) {
  auto pos = s.find("://");
  return pos == std::string_view::npos ? s : s.substr(pos + 3);
}

bool Octet(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  int n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 255;
}

// "10.*" is 10.0.0.0/8, "192.168.*" 192.168.0.0/16; "10.*.0.1" means nothing
// a range can say and is dropped (empty result); anything else stays as it is.
std::string RewriteIPv4Wildcard(const std::string& entry) {
  auto parts = base::Split(entry, ".");
  if (parts.size() > 4) return entry;
  std::vector<std::string> numeric;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (parts[i] == "*") {
      for (std::size_t j = i + 1; j < parts.size(); j++) {
        if (parts[j] != "*") return "";
      }
      break;
    }
    if (!Octet(parts[i])) return entry;
    numeric.emplace_back(parts[i]);
  }
  if (numeric.empty() || numeric.size() > 3) return entry;
  auto n = numeric.size();
  while (numeric.size() < 4) numeric.emplace_back("0");
  return base::Join(numeric, ".") + "/" + std::to_string(8 * n);
}

}  // namespace

Captured Capture(const std::map<std::string, std::string>& env) {
  Captured c;
  c.HTTPSProxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  c.HTTPProxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  c.NoProxy = FirstSet(env, "NO_PROXY", "no_proxy");
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto v = EnvValue(env, name);
    if (!v.empty()) c.NoProxyValues.push_back(v);
  }
  c.CGI = !EnvValue(env, "REQUEST_METHOD").empty();
  return c;
}

WindowsProxy ParseWindowsProxy(std::string_view proxy, std::string_view bypass) {
  std::string https, http, bare;
  bool have_bare = false;
  for (const auto& field : SplitAt(proxy, "; \t")) {
    auto eq = field.find('=');
    if (eq == std::string::npos) {
      if (!have_bare) bare = field;
      have_bare = true;
      continue;
    }
    auto scheme = field.substr(0, eq);
    if (base::EqualFoldASCII(scheme, "https")) {
      https = field.substr(eq + 1);
    } else if (base::EqualFoldASCII(scheme, "http")) {
      http = field.substr(eq + 1);
    }
  }
  std::string candidate;
  for (const auto* v : {&https, &http, &bare}) {
    auto t = std::string(base::TrimSpace(*v));
    if (!t.empty()) {
      candidate = t;
      break;
    }
  }
  WindowsProxy out;
  std::string hostport(AfterScheme(candidate));
  while (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
  if (hostport.empty()) return out;
  if (!base::SplitHostPort(hostport)) {
    auto first = hostport.find_first_not_of("[]");
    auto last = hostport.find_last_not_of("[]");
    auto host = first == std::string::npos ? "" : hostport.substr(first, last - first + 1);
    hostport = host.find(':') == std::string::npos ? host + ":80" : "[" + host + "]:80";
  }
  out.Address = "http://" + hostport;
  if (!Validate(out.Address)) {
    out.Address.clear();
    return out;
  }
  out.Usable = true;
  for (const auto& raw : SplitAt(bypass, " ,;\r\t\n")) {
    std::string entry(AfterScheme(raw));
    if (entry == "*") {
      out.Exceptions.clear();
      out.BypassAll = true;
      return out;
    }
    if (base::EqualFoldASCII(entry, "<local>")) continue;
    if (entry.find('*') != std::string::npos && !entry.starts_with("*")) entry = RewriteIPv4Wildcard(entry);
    if (entry.empty() || !ValidateException(entry)) continue;
    std::string_view rest = entry;
    if (rest.starts_with("*.")) rest.remove_prefix(2);
    if (rest.find('*') != std::string_view::npos) continue;
    out.Exceptions.push_back(entry);
  }
  return out;
}

Choice Default(const Captured& captured, const WinHTTP& system) {
  for (const auto* v : {&captured.HTTPSProxy, &captured.HTTPProxy}) {
    auto t = std::string(base::TrimSpace(*v));
    if (!t.empty()) return {.URL = t, .Exceptions = {}, .Source = std::string(kSourceEnvironment), .BypassAll = false};
  }
  for (const auto& setting : QuerySystemProxies(system)) {
    auto parsed = ParseWindowsProxy(setting.Proxy, setting.Bypass);
    if (!parsed.Usable) continue;
    if (parsed.BypassAll) return {.URL = "", .Exceptions = {}, .Source = setting.Source, .BypassAll = true};
    return {.URL = parsed.Address, .Exceptions = parsed.Exceptions, .Source = setting.Source, .BypassAll = false};
  }
  return {};
}

}  // namespace quorvane::netproxy
