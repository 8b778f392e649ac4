#include "acme/providers/panels.h"

#include <memory>
#include <mutex>
#include <set>

#include "acme/providers/records.h"
#include "base/strings.h"
#include "logging/logging.h"

namespace quorvane::acme::providers {
namespace {

bool LoopbackHost(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h = base::ToLowerASCII(host);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

}  // namespace

void WarnAbout(const Build& b, std::string_view code, std::string_view warning) {
  if (b.Options.Warn) return b.Options.Warn(code, warning);
  static const logging::Logger logger(logging::Level::Warn, logging::Format::Text,
                                      std::make_shared<logging::FDWriter>(2));
  logger.Warn("dns provider setting", {{"provider", code}, {"warning", warning}});
}

Result<std::string> CheckServerURL(const Build& b, std::string_view code, std::string_view var, std::string_view url) {
  auto fail = [&](std::string_view what) {
    return Error(std::string(code) + ": " + std::string(var) + ": " + std::string(what));
  };
  auto parts = SplitURL(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
    return fail("the address must start with http:// or https:// and name a host");
  }
  if (parts->Authority.find('@') != std::string::npos) {
    return fail("the address holds a user name or password; give them in their own variables");
  }
  if (parts->Authority.starts_with(':') || parts->Authority.starts_with("[]")) return fail("the address names no host");
  if (parts->PathAndQuery.find_first_of("?#") != std::string::npos) {
    return fail("the address holds a query or fragment; give the server's address alone");
  }
  std::string out = WithoutTrailingSlash(std::string(url));
  if (parts->Scheme == "http" && !LoopbackHost(parts->Authority)) {
    static std::mutex mu;
    static std::set<std::string> warned;
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = warned.insert(std::string(code) + " " + out).second;
    }
    if (first) {
      WarnAbout(b, code,
                std::string(var) + " uses plain http to another host: credentials and records cross the network "
                                   "unencrypted");
    }
  }
  return out;
}

Result<std::string> ServerFromHost(const Build& b, std::string_view code, std::string_view var, int port) {
  QV_ASSIGN_OR_RETURN(std::string host, b.V.Require(var));
  if (host.find("://") != std::string::npos) return CheckServerURL(b, code, var, host);
  if (host.find_first_of(":/@?#[] ") != std::string::npos) {
    return Error(std::string(code) + ": " + std::string(var) +
                 ": give a host name, or an address that starts with http:// or https://");
  }
  return CheckServerURL(b, code, var, "https://" + host + (port ? ":" + std::to_string(port) : ""));
}

Result<std::string> ServerURL(const Build& b, std::string_view code, std::string_view var) {
  QV_ASSIGN_OR_RETURN(std::string url, b.V.Require(var));
  return CheckServerURL(b, code, var, url);
}

Result<void> ApplyTLS(const Build& b, std::string_view code, API& api, std::string_view var, bool var_verifies,
                      std::string_view ca_var) {
  QV_ASSIGN_OR_RETURN(bool set, b.V.Bool(var, var_verifies));
  const bool insecure = var_verifies ? !set : set;
  std::string ca;
  if (!ca_var.empty()) {
    if (auto path = b.V.Get(ca_var)) {
      QV_ASSIGN_OR_RETURN(ca, ReadVariableFile(ca_var, *path));
      if (ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return Error(std::string(code) + ": " + std::string(ca_var) + ": " + *path + " holds no PEM certificate");
      }
    }
  }
  if (insecure) WarnAbout(b, code, "TLS certificate checks of the server are off (" + std::string(var) + ")");
  api.SetTLS(std::move(ca), insecure);
  return Ok();
}

}  // namespace quorvane::acme::providers
