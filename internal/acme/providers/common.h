#pragma once

// Pieces every integration shares: reading its variables, the standard
// timing variables, zone names, and API calls with bounded, clear failures.
// Included by the files of acme/providers only.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/dns_provider.h"
#include "acme/providers/providers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"

namespace quorvane::acme::providers {

// "missing A" or "missing A or B" (err.dns.missing with an "or" list).
Error MissingVariables(const std::vector<std::string>& names);

// A provider's variables as a credential and the environment gave them.
// Values are trimmed; a blank value counts as absent.
class Vars {
 public:
  explicit Vars(const DNSSettings& settings) : settings_(settings) {}

  std::optional<std::string> Get(std::string_view name) const;
  std::string Or(std::string_view name, std::string_view fallback) const;
  // The value, or err.dns.missing naming the variable.
  Result<std::string> Require(std::string_view name) const;
  // The first of names that has a value, or err.dns.missing naming all.
  Result<std::string> RequireAny(std::initializer_list<std::string_view> names) const;
  // A whole number of seconds; absent gives fallback.
  Result<std::chrono::seconds> Seconds(std::string_view name, int fallback) const;
  Result<int> Int(std::string_view name, int fallback) const;
  // "true"/"false", "1"/"0", "yes"/"no" in any case; absent gives fallback.
  Result<bool> Bool(std::string_view name, bool fallback) const;

 private:
  const DNSSettings& settings_;
};

// The standard propagation timing of prefix: prefix_PROPAGATION_TIMEOUT,
// prefix_POLLING_INTERVAL and prefix_SEQUENCE_INTERVAL, in seconds. Only
// providers whose catalogue entry lists the sequence variable ever receive
// it; sequence_s is the default of providers that keep one value per name.
Result<PropagationTiming> TimingOf(const Vars& vars, std::string_view prefix, int timeout_s, int interval_s,
                                   int sequence_s = 0);

// Whether a variable's value is secret by its name (KEY, SECRET, TOKEN,
// PASS or CREDENTIAL in it); names of files (_PATH, _FILE) are not.
bool SecretVariable(std::string_view name);

// text with every secret (and its URL-escaped form) replaced by "[secret]".
// Values shorter than four bytes are left alone: they would garble the
// text and hide nothing.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

// Everything a provider constructor gets.
struct Build {
  const Vars& V;
  const BuiltinOptions& Options;
  const base::Clock& Clock;
  // The values of the secret variables among the provider's settings.
  const std::vector<std::string>& Secrets;
  // The API address: the test override for code, else fallback.
  std::string BaseURL(std::string_view code, std::string_view fallback) const;
};

using ProviderMaker = std::function<Result<std::unique_ptr<DNSProvider>>(const Build& build)>;

// A factory for code whose variables are the catalogue's fields of code
// plus extra.
DNSProviderFactory MakeFactory(std::string_view code, const BuiltinOptions& options, ProviderMaker make,
                               std::vector<std::string> extra = {});

// Names, without a trailing dot and in lower case.
std::string Dotless(std::string_view name);
// Whether name is zone or lies below it (names as Dotless gives them).
bool InZone(std::string_view name, std::string_view zone);
// name relative to zone: "_acme-challenge.www" for "_acme-challenge.www.example.com"
// in "example.com"; empty for the apex.
std::string RelativeName(std::string_view name, std::string_view zone);
// The names a zone of fqdn could have, longest first, down to two labels
// (a one-label name when fqdn has just one).
std::vector<std::string> ZoneCandidates(std::string_view fqdn);
// The longest of zones that holds fqdn, or nullopt.
std::optional<std::string> LongestZone(std::string_view fqdn, const std::vector<std::string>& zones);

// A TXT value in quotes, as zone-file based APIs take it; and back.
std::string Quoted(std::string_view value);
std::string Unquoted(std::string_view value);

// The parts of an absolute URL: "https", "host:port", "/path?query".
struct URLParts {
  std::string Scheme, Authority, PathAndQuery;
};
std::optional<URLParts> SplitURL(std::string_view url);

// Percent-encodes everything but letters, digits and "-._~".
std::string URLEscape(std::string_view s);
// application/x-www-form-urlencoded body from pairs.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

// A key, certificate or credentials file a variable names: read once, at
// most 64 KiB. Errors name the variable and the path, never the content.
inline constexpr std::size_t kMaxKeyFileBytes = 64u << 10;
Result<std::string> ReadVariableFile(std::string_view variable, const std::string& path);

// At most this many pages are read from any listing; a longer listing fails
// rather than loop without end.
inline constexpr int kMaxPages = 100;

// The status of a refused answer, attached to StatusError's errors: a
// caller holding a token from an identity service fetches a new one on 401.
struct HTTPStatus final : ErrorDetail {
  explicit HTTPStatus(long status) : Status(status) {}
  long Status;
};
// Whether err (or its cause) is an answer with HTTP 401.
bool Unauthorized(const Error& err);

// Calls to one provider's API. Every request carries Header, runs at most
// Timeout and reads at most 4 MiB; the proxy comes from the process's
// selector. Failures name the provider and the step.
class API {
 public:
  API(std::string provider, std::chrono::nanoseconds timeout) : provider_(std::move(provider)), timeout_(timeout) {}

  void SetHeader(std::string name, std::string value);
  // "Authorization: Bearer <token>".
  void SetBearer(std::string_view token);
  // A token in a header of the provider's choosing, after scheme
  // ("Authorization: Token <token>"), or bare when scheme is empty.
  void SetToken(std::string header, std::string_view scheme, std::string_view token);
  // "Authorization: Basic <base64 of user:password>".
  void SetBasicAuth(std::string_view user, std::string_view password);
  // Keys in headers the provider names, each bare ("X-API-Key: <key>",
  // "X-API-Secret: <secret>").
  void SetKeyHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> headers);
  // For self-hosted servers: ca_pem (when not empty) as the only trust root,
  // or no checks of the server at all when insecure.
  void SetTLS(std::string ca_pem, bool insecure) {
    ca_pem_ = std::move(ca_pem);
    insecure_ = insecure;
  }
  // A client certificate (leaf first, PEM) and its key (PEM) for every
  // request, for APIs that authenticate by certificate too.
  void SetClientCertificate(std::string cert_pem, std::string key_pem) {
    client_cert_pem_ = std::move(cert_pem);
    client_key_pem_ = std::move(key_pem);
  }
  // Values that never appear in an error: a request whose URL holds one
  // names its URL by scheme and host only, and texts are redacted.
  void SetSecrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
  // Extracts the provider's own error message from an error response body
  // (empty when it has none).
  void SetErrorText(std::function<std::string(const httpc::Response&)> f) { error_text_ = std::move(f); }
  // For APIs that report failures inside a 2xx answer: f gives the
  // provider's message when a JSON answer is such a failure, else empty.
  void SetAnswerCheck(std::function<std::string(const nlohmann::json&)> f) { answer_check_ = std::move(f); }
  // The provider's message when answer reports a failure; empty otherwise.
  std::string FailureIn(const nlohmann::json& answer) const;
  // For APIs whose every request is signed: sign adds the signature's
  // headers just before the request leaves, with every other header set.
  void SetSigner(std::function<void(httpc::Request&)> sign) { signer_ = std::move(sign); }
  // For signed APIs: whether a refused answer is one of the request time,
  // which StatusError then tells as TimeRefused does.
  void SetTimeRefusal(std::function<bool(const httpc::Response&)> f) { time_refusal_ = std::move(f); }

  // Sends the request; a transport failure becomes "<provider>: <step>: ...".
  Result<httpc::Response> Send(const base::Context& ctx, std::string_view step, httpc::Request req) const;
  // Send, then a status outside 200..299 fails with StatusError.
  Result<httpc::Response> Expect2xx(const base::Context& ctx, std::string_view step, httpc::Request req) const;
  // Expect2xx, then the body as JSON (garbage fails clearly).
  Result<nlohmann::json> JSON(const base::Context& ctx, std::string_view step, httpc::Request req) const;
  // DELETE url, expecting a 2xx answer.
  Result<void> Delete(const base::Context& ctx, std::string_view step, std::string url) const;
  // The first zone candidate of fqdn (longest first) for which GET
  // url_of(candidate) answers 2xx with a body that names it; the statuses in
  // not_found mean "not this candidate".
  Result<std::string> ProbeZone(const base::Context& ctx, std::string_view fqdn,
                                const std::function<std::string(const std::string&)>& url_of,
                                const std::function<bool(const nlohmann::json&, const std::string&)>& names,
                                std::initializer_list<long> not_found = {404}) const;

  // "<provider>: <step>: HTTP 401: <message>", with the provider's own
  // message where it gives one; rate limits and server errors say so.
  Error StatusError(std::string_view step, const httpc::Response& res) const;
  // "<provider>: <step>: <what>".
  Error Fail(std::string_view step, std::string_view what) const;
  // "<provider>: <step>: the provider refused the request time (<detail>);
  // check this machine's clock"; detail is the provider's code and message.
  Error TimeRefused(std::string_view step, std::string_view detail) const;

  const std::string& Provider() const { return provider_; }

 private:
  std::string provider_;
  std::chrono::nanoseconds timeout_;
  std::vector<std::pair<std::string, std::string>> header_;
  std::function<std::string(const httpc::Response&)> error_text_;
  std::function<std::string(const nlohmann::json&)> answer_check_;
  std::function<void(httpc::Request&)> signer_;
  std::function<bool(const httpc::Response&)> time_refusal_;
  std::vector<std::string> secrets_;
  std::string ca_pem_;
  bool insecure_ = false;
  std::string client_cert_pem_, client_key_pem_;
};

// A request with a JSON body (Content-Type set).
httpc::Request JSONRequest(std::string method, std::string url, const nlohmann::json& body);
httpc::Request Get(std::string url);

// text as JSON without exceptions; discarded when it is no JSON or nests
// deeper than 256 levels, which no provider's answer does: parsing a few
// hundred kilobytes of brackets would cost a second of CPU each time.
nlohmann::json ParseBounded(std::string_view text);

// The body as JSON, or a clear error naming the step.
Result<nlohmann::json> ParseJSON(std::string_view provider, std::string_view step, std::string_view body);

// Text of the response body fit for an error message: at most 200 bytes,
// valid UTF-8, control characters replaced.
std::string BodySnippet(std::string_view body);

// Looks up a string member of an object; empty when absent or not a string.
std::string StringAt(const nlohmann::json& j, std::string_view key);

// "<message> (<code>)" from the string members of a JSON error body (the
// code left out when absent); empty for a body that is no JSON object.
std::string MessageAndCode(std::string_view body, std::string_view message_key, std::string_view code_key);

// One request of a login session: method url (with body as JSON when
// given) carrying token as Bearer. A 401 means the session ended and is
// tagged ErrSessionExpired (session.h), so Session::Run logs in once more;
// other answers outside 2xx fail with StatusError. The body as JSON, null
// when empty.
Result<nlohmann::json> BearerSessionCall(const base::Context& ctx, const API& api, std::string_view step,
                                         std::string method, std::string url, const std::optional<nlohmann::json>& body,
                                         const std::string& token);

}  // namespace quorvane::acme::providers
