#include "first_run.h"

#include "base/hostport.h"
#include "base/inet.h"
#include "base/strings.h"

namespace quorvane::servercmd {

bool prepareLocalAdmin(config::Config& cfg) {
  const auto& auth = cfg.Auth;
  if (!auth.LocalAdminPasswordHash.empty() || !auth.LocalAdminPassword.empty() || !auth.LDAP.URL.empty()) {
    return false;
  }
  if (cfg.Auth.LocalAdminUser.empty()) cfg.Auth.LocalAdminUser = "admin";
  return true;
}

std::string localPageURL(std::string_view addr, bool https, std::string_view path) {
  std::string port = "443";
  if (auto hp = base::SplitHostPort(addr); hp && !hp->Port.empty()) port = hp->Port;
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + port + std::string(path);
}

bool listensOnLoopback(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return false;
  std::string host = hp->Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || base::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    return a == 0 || (a >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    // An IPv4 address written in IPv6 form counts as that address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      const std::uint8_t* b = v6.s6_addr;
      return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
    }
    return false;
  }
  return false;
}

std::unique_ptr<httpd::Server> startLoopback(std::string_view addr, httpd::Handler handler,
                                             const std::optional<httpd::TLSOptions>& tls,
                                             const std::shared_ptr<const logging::Logger>& logger,
                                             std::string_view purpose) {
  if (listensOnLoopback(addr)) return nullptr;
  auto hp = base::SplitHostPort(addr);
  if (!hp) return nullptr;
  const std::string local = "127.0.0.1:" + hp->Port;
  httpd::ServerOptions options;
  options.Addr = local;
  options.Handler = std::move(handler);
  options.TLS = tls;
  options.HeaderTimeout = std::chrono::seconds(10);
  options.BodyReadTimeout = std::chrono::seconds(10);
  options.Logger = logger;
  auto server = httpd::Server::Listen(std::move(options));
  if (!server) {
    logger->Warn(std::string(purpose) +
                     ": could not listen on this computer; set server.http_addr to 127.0.0.1 or 0.0.0.0 for it",
                 {{"addr", local}, {"error", server.error()}});
    return nullptr;
  }
  logger->Info(std::string(purpose) + ": also listening on this computer", {{"addr", local}});
  return std::move(*server);
}

std::string firstSetupNotice(std::string_view url) {
  return "First start: set the admin password in the browser on this computer: " + std::string(url) +
         " (key o opens it).";
}

std::string defaultPasswordNotice(std::string_view url) {
  return "Former default password: it signs in on this computer only. Sign in at " + std::string(url) +
         " and set a new password.";
}

noticeFunc setupNoticeFunc(std::string url, std::function<bool()> pending) {
  return [url = std::move(url), pending = std::move(pending)] { return pending() ? firstSetupNotice(url) : ""; };
}

noticeFunc defaultPasswordNoticeFunc(std::string url, std::function<bool()> pending) {
  return [url = std::move(url), pending = std::move(pending)] { return pending() ? defaultPasswordNotice(url) : ""; };
}

}  // namespace quorvane::servercmd
