#include "acme/providers/dyndns.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace quorvane::acme::providers {

httpc::Request QueryRequest(std::string url, const FormFields& fields) {
  httpc::Request req;
  if (!fields.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + FormBody(fields);
  req.URL = std::move(url);
  return req;
}

httpc::Request FormRequest(std::string url, const FormFields& fields) {
  httpc::Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Body = FormBody(fields);
  req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return req;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + base::EncodeBase64(std::string(user) + ":" + std::string(password));
}

bool IsHTMLAnswer(const httpc::Response& res) {
  // By the body alone: several of these services label their one-word
  // answers text/html.
  std::string head = base::ToLowerASCII(base::TrimSpace(res.Body).substr(0, 5));
  return head.starts_with("<!") || head == "<html" || head == "<head" || head == "<body";
}

namespace {

// The word of words that line is, or nullptr.
const AnswerWord* MatchWord(std::string_view line, const std::vector<AnswerWord>& words) {
  for (const auto& w : words) {
    if (line.size() < w.Text.size() || !base::EqualFoldASCII(line.substr(0, w.Text.size()), w.Text)) continue;
    if (line.size() == w.Text.size() || (w.TakesRest && line[w.Text.size()] == ' ')) return &w;
  }
  return nullptr;
}

}  // namespace

Result<std::string> SendUpdate(const base::Context& ctx, const API& api, std::string_view step, httpc::Request req,
                               const AnswerWords& words) {
  QV_ASSIGN_OR_RETURN(httpc::Response res, api.Expect2xx(ctx, step, std::move(req)));
  if (IsHTMLAnswer(res)) return api.Fail(step, "the answer is a web page, not the service's: " + BodySnippet(res.Body));
  std::string_view line = base::TrimSpace(res.Body);
  if (line.empty()) return api.Fail(step, "the answer is empty");
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return api.Fail(step, "unexpected answer: " + BodySnippet(line));
  }
  if (MatchWord(line, words.Failure)) return api.Fail(step, "refused: " + BodySnippet(line));
  if (!MatchWord(line, words.Success)) return api.Fail(step, "unexpected answer: " + BodySnippet(line));
  return std::string(line);
}

Result<nlohmann::json> SendForJSON(const base::Context& ctx, const API& api, std::string_view step,
                                   httpc::Request req) {
  QV_ASSIGN_OR_RETURN(httpc::Response res, api.Expect2xx(ctx, step, std::move(req)));
  if (IsHTMLAnswer(res)) return api.Fail(step, "the answer is a web page, not the API's: " + BodySnippet(res.Body));
  return ParseJSON(api.Provider(), step, res.Body);
}

std::string ChallengeHost(const DNSChallenge& ch) {
  std::string name = Dotless(ch.FQDN);
  constexpr std::string_view kLabel = "_acme-challenge.";
  if (name.starts_with(kLabel)) name.erase(0, kLabel.size());
  return name;
}

Result<API> ServiceAPI(const Build& b, std::string_view code, std::string_view prefix, int http_timeout_s,
                       const std::vector<std::string>& extra_secrets) {
  QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds(std::string(prefix) + "_HTTP_TIMEOUT", http_timeout_s));
  API api(std::string(code), timeout);
  std::vector<std::string> secrets = b.Secrets;
  secrets.insert(secrets.end(), extra_secrets.begin(), extra_secrets.end());
  api.SetSecrets(std::move(secrets));
  return api;
}

namespace {

class updateProvider final : public DNSProvider {
 public:
  updateProvider(UpdateService service, PropagationTiming timing, API api)
      : service_(std::move(service)), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Update(ctx, "set TXT record", ch, UpdateKind::Set);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Update(ctx, "remove TXT record", ch, UpdateKind::Remove);
  }
  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<void> Update(const base::Context& ctx, std::string_view step, const DNSChallenge& ch, UpdateKind kind) {
    auto req = service_.Request(ch, kind);
    if (!req) return api_.Fail(step, req.error().Message());
    if (!service_.Check) {
      QV_RETURN_IF_ERROR(SendUpdate(ctx, api_, step, std::move(*req), service_.Words));
      return Ok();
    }
    QV_ASSIGN_OR_RETURN(httpc::Response res, api_.Expect2xx(ctx, step, std::move(*req)));
    if (IsHTMLAnswer(res)) return api_.Fail(step, "the answer is a web page, not the service's: " + BodySnippet(res.Body));
    return service_.Check(api_, step, res);
  }

  UpdateService service_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

std::unique_ptr<DNSProvider> NewUpdateProvider(UpdateService service, PropagationTiming timing, API api) {
  return std::make_unique<updateProvider>(std::move(service), timing, std::move(api));
}

Result<std::vector<NamedEntry>> ParseNamedList(std::string_view variable, std::string_view text, EntryValues shape) {
  std::vector<NamedEntry> out;
  std::unordered_map<std::string, std::size_t> seen;
  std::size_t position = 0;
  auto fail = [&](std::string_view what) {
    return Error(std::string(variable) + ": entry " + std::to_string(position) + ": " + std::string(what));
  };
  for (std::string_view raw : base::Split(text, ",")) {
    position++;
    std::string_view entry = base::TrimSpace(raw);
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) return fail("no colon between name and value");
    NamedEntry e;
    e.Position = position;
    e.Name = Dotless(base::TrimSpace(entry.substr(0, colon)));
    if (e.Name.empty()) return fail("the name is empty");
    std::string_view rest = entry.substr(colon + 1);
    // A password may itself hold colons; only record IDs come several to an entry.
    std::vector<std::string_view> parts =
        shape == EntryValues::One ? std::vector<std::string_view>{rest} : base::Split(rest, ":");
    if (parts.size() > 2) return fail("more than two values");
    for (auto part : parts) {
      std::string_view v = base::TrimSpace(part);
      if (v.empty()) return fail("the value is empty");
      e.Values.emplace_back(v);
    }
    auto [it, fresh] = seen.emplace(e.Name, position);
    if (!fresh) return fail("the name " + e.Name + " is given twice (first in entry " + std::to_string(it->second) + ")");
    out.push_back(std::move(e));
  }
  return out;
}

const NamedEntry* EntryFor(const std::vector<NamedEntry>& entries, std::string_view fqdn) {
  std::string name = Dotless(fqdn);
  const NamedEntry* best = nullptr;
  for (const auto& e : entries) {
    if (InZone(name, e.Name) && (!best || e.Name.size() > best->Name.size())) best = &e;
  }
  return best;
}

std::vector<std::string> EntryValuesOf(const std::vector<NamedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.insert(out.end(), e.Values.begin(), e.Values.end());
  return out;
}

}  // namespace quorvane::acme::providers
