#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane::netproxy {

// Destinations every exception list built here ends with, in this order.
inline constexpr std::array<std::string_view, 7> kAlwaysDirect = {
    "localhost", "127.0.0.1", "::1", ".local", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

// Checks a proxy address: an http or https URL with host and port and no
// path, query or fragment; optionally with a user name and password.
// Surrounding white space is ignored and the empty text is valid. Fails
// with a localisable error whose key starts with "err.proxy.".
Result<void> Validate(std::string_view address);

// Checks one exception entry: a name, domain (".corp", "*.corp"), IP
// address, CIDR range, bracketed IPv6 address, each optionally with
// ":port", or "*". Fails with an "err.proxy.exception_" error.
Result<void> ValidateException(std::string_view entry);

// The entries of exception texts, each split at runs of commas,
// semicolons and white space; empty pieces are dropped.
std::vector<std::string> SplitList(const std::vector<std::string>& texts);

// The first failure of ValidateException over SplitList(texts).
Result<void> ValidateExceptions(const std::vector<std::string>& texts);

// The lists' entries followed by kAlwaysDirect, later duplicates (compared
// without case) dropped, joined by ",".
std::string NoProxy(const std::vector<std::vector<std::string>>& lists);

// Scheme, "://", host and port of a proxy address; empty text when it does
// not parse or has no host. Safe to log.
std::string Redact(std::string_view address);

// The address with its password replaced by "xxxxx" (user name kept); the
// input unchanged when it does not parse or has no host.
std::string Mask(std::string_view address);

struct PasswordSplit {
  std::string Address;    // the address without password; an empty user name goes too
  base::Secret Password;  // empty when the address carried none
};
// Splits the password off a proxy address. An address that does not parse
// or has no password comes back trimmed and unchanged.
PasswordSplit SplitPassword(std::string_view address);

// The address carrying password (":password@" when it has no user name);
// the trimmed address unchanged when either is empty or it does not parse.
std::string WithPassword(std::string_view address, std::string_view password);

// How outbound requests choose their proxy: one proxy for https targets,
// one for http targets, and exception rules. "localhost" and loopback
// addresses are always direct. A Selector is a value, immutable after
// construction and safe to share between threads; an HTTP client asks it
// per request, so no process environment is involved.
class Selector {
 public:
  // Direct for every target.
  Selector() = default;
  // Proxy addresses as the proxy environment variables hold them ("proxy:3128"
  // means http://proxy:3128); no_proxy is a comma-separated exception list.
  // With cgi set, http targets never use the http proxy.
  static Selector Make(std::string_view https_proxy, std::string_view http_proxy, std::string_view no_proxy,
                       bool cgi = false);

  // The proxy address (credentials included) for target_url, or nullopt for
  // a direct connection (also for a URL that does not parse).
  std::optional<std::string> ProxyFor(std::string_view target_url) const;

  const std::string& HTTPSProxy() const { return https_; }
  const std::string& HTTPProxy() const { return http_; }
  const std::string& NoProxyList() const { return no_proxy_; }

 private:
  struct Rules;  // the parsed exception list, shared by copies
  bool UseProxy(std::string_view host, std::string_view port) const;
  std::string https_, http_, no_proxy_;
  bool cgi_ = false;
  std::shared_ptr<const Rules> rules_;
};

// The selector for requests through address with the given exception
// texts (kAlwaysDirect added). An empty address takes the process's default
// choice (Default in discovery.h): the environment the process started
// with, a system proxy, or direct. Fails with Validate's or
// ValidateExceptions' error.
Result<Selector> Transport(std::string_view address, const std::vector<std::string>& exceptions);

struct ApplyResult {
  std::string Proxy;    // Redact of the address
  std::string NoProxy;  // the final exception list
  bool Applied = false;
};
// Makes address the process's proxy for every outbound client: the
// configured exceptions come first, then the NO_PROXY and no_proxy values
// the process started with, then kAlwaysDirect. An empty address changes
// nothing. Fails with the validation error and changes nothing. Called once
// at start-up; the process environment itself is never changed.
Result<ApplyResult> Apply(std::string_view address, const std::vector<std::string>& exceptions);

// The process's selector now: the one Apply set, else the proxy environment
// captured at start (InitProcess). Thread-safe.
Selector ProcessSelector();

// Redact of the proxy the process uses for target_url now; empty text for a
// direct connection or a URL that does not parse.
std::string InUse(std::string_view target_url);

// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, NO_PROXY and no_proxy as
// a child process should see them for the process's selector. Proxy
// passwords are left out on purpose: a child never gets them, so a proxy
// that needs one answers the child 407. Variables without a value are
// absent.
std::map<std::string, std::string> ChildEnvironment();

// A test fetch that was answered with a status of 400 or more: the error's
// text is "answered " followed by the status line ("407 Proxy
// Authentication Required").
inline constexpr Sentinel ErrStatus{"answered with a failure status"};
// The status line of the ErrStatus error in err's chain, if any.
std::optional<std::string> StatusOf(const Error& err);

// Fetches target_url through the selector of Transport(address,
// exceptions), following up to 10 redirects (each hop choosing its proxy
// anew), and reads up to 64 KiB of the answer. A status below 400 is
// success; 400 or more fails with ErrStatus; a failed exchange fails with a
// netdiag-classified error. ctx bounds the whole exchange; there is no time
// limit of its own.
Result<void> Check(const base::Context& ctx, std::string_view target_url, std::string_view address,
                   const std::vector<std::string>& exceptions);

}  // namespace quorvane::netproxy
