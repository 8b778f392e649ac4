#pragma once

// Problem reports of failed deployment tasks: a small record built from the
// task with secrets (and on request the installation's names) replaced,
// shown as JSON and sent to the maker's problem-report endpoint only when
// the operator asks for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"

namespace quorvane::problemreport {

// The record as it leaves; JSON keys in the order of the fields.
struct Report {
  int V = 1;
  std::string Product = "quorvane";
  std::string Version;
  std::string InstallID;
  std::string Contact;
  std::string Kind = "deploy";
  std::string Target;
  std::string Executor;  // "server" or "agent"
  std::string AgentVersion;
  std::string Platform;
  std::string OS;
  std::string ErrorKey;
  std::string Error;
  std::int64_t Failures = 0;
  bool NamesReplaced = false;
  std::string Comment;
  bool operator==(const Report&) const = default;

  // Indented by two blanks, without a final line feed. Invalid UTF-8
  // becomes U+FFFD, so encoding never fails.
  std::string JSON() const;
};

// What the caller gathers from the failed task.
struct ReportInput {
  std::string Version;
  std::string InstallID;
  std::string Target;
  bool OnServer = false;
  std::string AgentVersion;
  std::string Platform;
  std::string OS;
  std::string ErrorKey;
  std::string Error;
  std::int64_t Failures = 0;
  std::string Comment;
  // Host names, domains and addresses of the installation to hide.
  std::vector<std::string> Names;
  // Values to hide; those shorter than 4 bytes are ignored.
  std::vector<std::string> Secrets;
};

// The report of input. Secrets always become "[secret]", and so do the
// password and the path and query of every URL (RedactURLs); with replace_names the names, IP addresses and
// domains become numbered placeholders (ip-1, host-2, domain-3.tld). The
// error is cut to 2000 and the trimmed comment to 1000 characters. Pure,
// never fails, safe from any thread.
Report Build(const ReportInput& input, bool replace_names);

// The host name in a configuration value (a URL, host:port, a bare host),
// without port or IPv6 brackets; empty for paths, texts with blanks or
// backslashes, and URLs that do not parse.
std::string HostOf(std::string_view text);

// The parts of a configuration value that may hold a token: the user name
// and password in front of a host ("scheme://user:password@host..." with
// the user alone counting too, or "user:password@host") and, for a URL,
// its path with query and fragment unless that is only "/". Empty when it
// carries none.
std::vector<std::string> URLSecretsOf(std::string_view value);

// text with every URL in it cut to scheme, user name, host and port: its
// password and any path, query and fragment become "[secret]".
std::string RedactURLs(std::string_view text);

// Whether id has the form of a report ID the endpoint hands out.
bool ValidID(std::string_view id);

// A refusal by the report endpoint, found with Error::Find<HTTPError>.
struct HTTPError final : ErrorDetail {
  HTTPError() = default;
  HTTPError(int status, std::string code, base::Duration retry_after)
      : Status(status), Code(std::move(code)), RetryAfter(retry_after) {}

  int Status = 0;
  std::string Code;  // may be empty
  base::Duration RetryAfter{0};  // zero when not given
  bool operator==(const HTTPError& o) const {
    return Status == o.Status && Code == o.Code && RetryAfter == o.RetryAfter;
  }
  // "problem report refused: 429 throttled" or "problem report refused: 429".
  std::string Message() const;
};

// Carried by Send's error when no answer came (connection, name, TLS,
// time-out); its text names the built-in endpoint's host.
extern const Sentinel ErrNotReachable;

// How Send reaches the endpoint when the caller decides.
struct Client {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(20);
  // Roots trusted instead of the system's (PEM); empty: the system's.
  std::string CAPEM;
  httpc::Proxy Proxy;
};

// Posts the report to url, or to the built-in endpoint when url is empty,
// and returns the report ID. Without a client: 20 s and the process's proxy
// choice. Fails with the size error (nothing sent above 32,768 bytes), a
// request error, ErrNotReachable wrapped with the transport error, or an
// error carrying HTTPError (a refusal, or "bad_answer" for an unusable 200
// answer). Never retries. Blocks until the answer or the time-out.
Result<std::string> Send(const base::Context& ctx, const Client* client, std::string_view url, const Report& report);

// The endpoint Send uses for an empty url; empty when the build has none.
std::string DefaultEndpoint();

// The longest the server lets one send hold its request.
std::chrono::nanoseconds SendDeadline();

}  // namespace quorvane::problemreport
