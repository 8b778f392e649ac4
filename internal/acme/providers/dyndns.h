#pragma once

// Dynamic-DNS update URLs and query-string APIs: requests whose address or
// form carries the credential, plain-text answers read against each
// service's own words, and the "name:value,..." lists some services take
// as their credential. Included by acme/providers/*.cpp only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/dns_provider.h"
#include "acme/providers/common.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"

namespace quorvane::acme::providers {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// GET url with fields appended to its query, each value percent-encoded.
httpc::Request QueryRequest(std::string url, const FormFields& fields);
// POST url with fields as an application/x-www-form-urlencoded body.
httpc::Request FormRequest(std::string url, const FormFields& fields);
// "Basic <base64 of user:password>".
std::string BasicAuth(std::string_view user, std::string_view password);

// One word (or phrase) a service answers with. With TakesRest it may be
// followed, on the same line, by a space and more text ("good 192.0.2.1").
struct AnswerWord {
  std::string_view Text;
  bool TakesRest = false;
};
// The words of one service's plain-text answers, compared in any case.
struct AnswerWords {
  std::vector<AnswerWord> Success;
  std::vector<AnswerWord> Failure;
};

// Sends an update and reads its plain-text answer: a status outside 2xx
// fails as API::StatusError does; an HTML page, an empty answer, more than
// one line, a failure word or a word outside the table fails as
// "<provider>: <step>: ..." quoting a bounded snippet. Returns the answer's
// line on success.
Result<std::string> SendUpdate(const base::Context& ctx, const API& api, std::string_view step, httpc::Request req,
                               const AnswerWords& words);

// Sends a request to an API that answers in JSON: a status outside 2xx
// fails as API::StatusError does, an HTML page or garbage as
// "<provider>: <step>: ...".
Result<nlohmann::json> SendForJSON(const base::Context& ctx, const API& api, std::string_view step,
                                   httpc::Request req);

// Whether the answer is an HTML page (by how its body begins), which a
// service that answers in plain text, JSON or XML only sends when something
// else (a sign-in or error page) stands in its place.
bool IsHTMLAnswer(const httpc::Response& res);

// The name the TXT record of ch is for, with the leading "_acme-challenge."
// taken off: what services that hold one TXT value per host name take.
std::string ChallengeHost(const DNSChallenge& ch);

// One entry of a "name:value,name:value" list.
struct NamedEntry {
  std::string Name;                 // lower case, no trailing dot
  std::vector<std::string> Values;  // one, or with OneOrTwo one or two
  std::size_t Position = 0;         // 1 for the first entry
};
enum class EntryValues { One, OneOrTwo };

// Parses the list a variable holds: entries separated by commas, name and
// value by the first colon (OneOrTwo: "name:a[:b]"), white space around each
// part trimmed. A missing colon, an empty name or value, a name given twice
// or a surplus value fails naming the variable and the entry's position,
// never a value.
Result<std::vector<NamedEntry>> ParseNamedList(std::string_view variable, std::string_view text, EntryValues shape);

// The entry with the longest name that is fqdn or lies above it; nullptr
// when none does.
const NamedEntry* EntryFor(const std::vector<NamedEntry>& entries, std::string_view fqdn);

// The values of entries, for an API's secrets.
std::vector<std::string> EntryValuesOf(const std::vector<NamedEntry>& entries);

// The API of code with the time-out of prefix_HTTP_TIMEOUT (default
// http_timeout_s) and the credential's secrets, plus extra ones (the
// values of a name:value list).
Result<API> ServiceAPI(const Build& b, std::string_view code, std::string_view prefix, int http_timeout_s,
                       const std::vector<std::string>& extra_secrets = {});

// Whether an update sets the challenge's value or takes it away.
enum class UpdateKind { Set, Remove };

// A service driven by one request per change.
struct UpdateService {
  AnswerWords Words;
  // The request that sets or removes ch's value; an error (no key for the
  // name, say) ends the call before anything is sent.
  std::function<Result<httpc::Request>(const DNSChallenge& ch, UpdateKind kind)> Request;
  // For services that answer in JSON or XML instead: reads a 2xx answer
  // that is no HTML page (Words then go unused); an error is the service's
  // refusal or an answer it would not give.
  std::function<Result<void>(const API& api, std::string_view step, const httpc::Response& res)> Check = nullptr;
};

// A provider that sends service's requests through api: steps "set TXT
// record" and "remove TXT record".
std::unique_ptr<DNSProvider> NewUpdateProvider(UpdateService service, PropagationTiming timing, API api);

// The DNS API that Zonomi and RimuHosting share (dyndns.jsp with action,
// name, type, value and api_key): code, its variable prefix and its address.
DNSProviderFactory DynDNSJSPFactory(std::string_view code, std::string_view prefix, std::string_view url,
                                    const BuiltinOptions& options);

}  // namespace quorvane::acme::providers
