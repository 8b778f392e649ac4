#include "acme/providers/common.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "acme/providers/session.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "dns/dns.h"
#include "i18n/message.h"
#include "netproxy/proxy.h"

namespace quorvane::acme::providers {

Error MissingVariables(const std::vector<std::string>& names) {
  if (names.size() == 1) return i18n::E("err.dns.missing", names.front());
  return i18n::E("err.dns.missing", i18n::OrList(names));
}

std::optional<std::string> Vars::Get(std::string_view name) const {
  auto it = settings_.find(std::string(name));
  if (it == settings_.end()) return std::nullopt;
  std::string_view v = base::TrimSpace(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string Vars::Or(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return v ? *v : std::string(fallback);
}

Result<std::string> Vars::Require(std::string_view name) const {
  if (auto v = Get(name)) return *v;
  return MissingVariables({std::string(name)});
}

Result<std::string> Vars::RequireAny(std::initializer_list<std::string_view> names) const {
  std::vector<std::string> all;
  for (auto name : names) {
    if (auto v = Get(name)) return *v;
    all.emplace_back(name);
  }
  return MissingVariables(all);
}

Result<int> Vars::Int(std::string_view name, int fallback) const {
  auto v = Get(name);
  if (!v) return fallback;
  auto n = base::ParseInt(*v);
  if (!n || *n < 0 || *n > 1'000'000'000) {
    return Error(std::string(name) + ": not a whole number: " + base::Quote(*v));
  }
  return static_cast<int>(*n);
}

Result<std::chrono::seconds> Vars::Seconds(std::string_view name, int fallback) const {
  QV_ASSIGN_OR_RETURN(int n, Int(name, fallback));
  return std::chrono::seconds(n);
}

Result<bool> Vars::Bool(std::string_view name, bool fallback) const {
  auto v = Get(name);
  if (!v) return fallback;
  std::string lower = base::ToLowerASCII(*v);
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return Error(std::string(name) + ": not true or false: " + base::Quote(*v));
}

Result<PropagationTiming> TimingOf(const Vars& vars, std::string_view prefix, int timeout_s, int interval_s,
                                   int sequence_s) {
  std::string p(prefix);
  QV_ASSIGN_OR_RETURN(auto timeout, vars.Seconds(p + "_PROPAGATION_TIMEOUT", timeout_s));
  QV_ASSIGN_OR_RETURN(auto interval, vars.Seconds(p + "_POLLING_INTERVAL", interval_s));
  QV_ASSIGN_OR_RETURN(auto sequence, vars.Seconds(p + "_SEQUENCE_INTERVAL", sequence_s));
  if (interval.count() == 0) interval = std::chrono::seconds(1);
  return PropagationTiming{.Timeout = timeout, .Interval = interval, .Sequence = sequence};
}

std::string Build::BaseURL(std::string_view code, std::string_view fallback) const {
  if (auto it = Options.BaseURLForTest.find(code); it != Options.BaseURLForTest.end()) return it->second;
  return std::string(fallback);
}

bool SecretVariable(std::string_view name) {
  if (name.ends_with("_PATH") || name.ends_with("_FILE")) return false;
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASS", "CREDENTIAL"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    for (const std::string& form : {secret, URLEscape(secret)}) {
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
        text.replace(at, form.size(), "[secret]");
      }
    }
  }
  return text;
}

namespace {

bool HoldsSecret(const std::string& text, const std::vector<std::string>& secrets) {
  return RedactSecrets(text, secrets) != text;
}

Error Redacted(Error err, const std::vector<std::string>& secrets) {
  if (!HoldsSecret(err.Message(), secrets)) return err;
  return Error(RedactSecrets(err.Message(), secrets));
}

// Every provider behind a factory: whatever an integration or a server's
// answer put into an error, the credential's secrets do not leave in it.
class redactingProvider final : public DNSProvider {
 public:
  redactingProvider(std::unique_ptr<DNSProvider> inner, std::vector<std::string> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    auto r = inner_->Present(ctx, ch);
    if (!r) return Redacted(std::move(r).error(), secrets_);
    return r;
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    auto r = inner_->CleanUp(ctx, ch);
    if (!r) return Redacted(std::move(r).error(), secrets_);
    return r;
  }
  PropagationTiming Timing() const override { return inner_->Timing(); }

 private:
  std::unique_ptr<DNSProvider> inner_;
  std::vector<std::string> secrets_;
};

}  // namespace

DNSProviderFactory MakeFactory(std::string_view code, const BuiltinOptions& options, ProviderMaker make,
                               std::vector<std::string> extra) {
  DNSProviderFactory f;
  f.Code = std::string(code);
  if (auto p = dns::Get(code)) {
    for (const auto& field : p->Fields) f.Variables.push_back(field.EnvVar);
  }
  for (auto& name : extra) {
    if (std::find(f.Variables.begin(), f.Variables.end(), name) == f.Variables.end()) {
      f.Variables.push_back(std::move(name));
    }
  }
  f.New = [options, make = std::move(make)](const DNSSettings& settings) -> Result<std::unique_ptr<DNSProvider>> {
    Vars vars(settings);
    std::vector<std::string> secrets;
    for (const auto& [name, value] : settings) {
      if (!SecretVariable(name)) continue;
      if (auto v = vars.Get(name)) secrets.push_back(std::move(*v));
    }
    const base::Clock& clock = options.Clock ? *options.Clock : base::RealClock::Get();
    auto made = make(Build{.V = vars, .Options = options, .Clock = clock, .Secrets = secrets});
    if (!made) return Redacted(std::move(made).error(), secrets);
    return std::unique_ptr<DNSProvider>(std::make_unique<redactingProvider>(std::move(*made), std::move(secrets)));
  };
  return f;
}

Result<std::string> ReadVariableFile(std::string_view variable, const std::string& path) {
  auto text = base::ReadFile(path, kMaxKeyFileBytes);
  if (!text) return Wrap(std::string(variable), std::move(text).error());
  return text;
}

std::string Dotless(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

bool InZone(std::string_view name, std::string_view zone) {
  if (zone.empty()) return false;
  if (name == zone) return true;
  return name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

std::string RelativeName(std::string_view name, std::string_view zone) {
  if (name == zone) return "";
  if (!InZone(name, zone)) return std::string(name);
  return std::string(name.substr(0, name.size() - zone.size() - 1));
}

std::vector<std::string> ZoneCandidates(std::string_view fqdn) {
  std::string name = Dotless(fqdn);
  std::vector<std::string> out;
  while (!name.empty()) {
    auto dot = name.find('.');
    if (dot == std::string::npos) {
      if (out.empty()) out.push_back(name);
      break;
    }
    out.push_back(name);
    name = name.substr(dot + 1);
  }
  return out;
}

std::optional<std::string> LongestZone(std::string_view fqdn, const std::vector<std::string>& zones) {
  std::string name = Dotless(fqdn);
  std::optional<std::string> best;
  for (const auto& z : zones) {
    std::string zone = Dotless(z);
    if (InZone(name, zone) && (!best || zone.size() > best->size())) best = zone;
  }
  return best;
}

std::string Quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

std::string Unquoted(std::string_view value) {
  // Long values come back from some servers as several quoted strings.
  std::string out;
  bool any = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ') {
      i++;
      continue;
    }
    if (value[i] != '"') return std::string(value);
    auto end = value.find('"', i + 1);
    if (end == std::string_view::npos) return std::string(value);
    out.append(value.substr(i + 1, end - i - 1));
    any = true;
    i = end + 1;
  }
  return any ? out : std::string(value);
}

std::optional<URLParts> SplitURL(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  URLParts p;
  p.Scheme = base::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?");
  p.Authority = std::string(rest.substr(0, slash));
  p.PathAndQuery = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.PathAndQuery.starts_with('?')) p.PathAndQuery.insert(0, "/");
  if (p.Authority.empty()) return std::nullopt;
  return p;
}

std::string URLEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += URLEscape(k) + "=" + URLEscape(v);
  }
  return out;
}

void API::SetHeader(std::string name, std::string value) { header_.emplace_back(std::move(name), std::move(value)); }

void API::SetBearer(std::string_view token) { SetToken("Authorization", "Bearer", token); }

void API::SetBasicAuth(std::string_view user, std::string_view password) {
  SetToken("Authorization", "Basic", base::EncodeBase64(std::string(user) + ":" + std::string(password)));
}

void API::SetKeyHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  for (const auto& [name, key] : headers) SetToken(std::string(name), "", key);
}

void API::SetToken(std::string header, std::string_view scheme, std::string_view token) {
  SetHeader(std::move(header), scheme.empty() ? std::string(token) : std::string(scheme) + " " + std::string(token));
}

Result<httpc::Response> API::Send(const base::Context& ctx, std::string_view step, httpc::Request req) const {
  for (const auto& h : header_) req.Header.push_back(h);
  req.Header.emplace_back("User-Agent", "Quorvane");
  if (signer_) signer_(req);
  req.Timeout = timeout_;
  req.MaxResponseBytes = 4u << 20;
  req.WhenTooLarge = httpc::OverLimit::Fail;
  req.MaxRedirects = 0;
  if (!ca_pem_.empty()) req.CAPEM = ca_pem_;
  req.InsecureSkipVerify = insecure_;
  if (!client_cert_pem_.empty()) {
    req.ClientCertPEM = client_cert_pem_;
    req.ClientKeyPEM = base::Secret(client_key_pem_);
  }
  if (HoldsSecret(req.URL, secrets_)) req.ShortURLInErrors = true;
  if (auto proxy = netproxy::ProcessSelector().ProxyFor(req.URL)) req.Proxy.URL = *proxy;
  auto res = httpc::Do(ctx, req);
  if (!res) return Redacted(Wrap(provider_ + ": " + std::string(step), std::move(res).error()), secrets_);
  return res;
}

Result<httpc::Response> API::Expect2xx(const base::Context& ctx, std::string_view step, httpc::Request req) const {
  QV_ASSIGN_OR_RETURN(httpc::Response res, Send(ctx, step, std::move(req)));
  if (res.Status < 200 || res.Status > 299) return StatusError(step, res);
  return res;
}

Result<nlohmann::json> API::JSON(const base::Context& ctx, std::string_view step, httpc::Request req) const {
  QV_ASSIGN_OR_RETURN(httpc::Response res, Expect2xx(ctx, step, std::move(req)));
  QV_ASSIGN_OR_RETURN(auto j, ParseJSON(provider_, step, res.Body));
  if (std::string why = FailureIn(j); !why.empty()) return Fail(step, "the provider reports an error: " + BodySnippet(why));
  return j;
}

std::string API::FailureIn(const nlohmann::json& answer) const {
  return answer_check_ ? answer_check_(answer) : "";
}

Result<void> API::Delete(const base::Context& ctx, std::string_view step, std::string url) const {
  httpc::Request req;
  req.Method = "DELETE";
  req.URL = std::move(url);
  QV_RETURN_IF_ERROR(Expect2xx(ctx, step, std::move(req)));
  return Ok();
}

Result<std::string> API::ProbeZone(const base::Context& ctx, std::string_view fqdn,
                                   const std::function<std::string(const std::string&)>& url_of,
                                   const std::function<bool(const nlohmann::json&, const std::string&)>& names,
                                   std::initializer_list<long> not_found) const {
  for (const auto& candidate : ZoneCandidates(fqdn)) {
    QV_ASSIGN_OR_RETURN(httpc::Response res, Send(ctx, "find domain", Get(url_of(candidate))));
    if (std::find(not_found.begin(), not_found.end(), res.Status) != not_found.end()) continue;
    if (res.Status < 200 || res.Status > 299) return StatusError("find domain", res);
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON(provider_, "find domain", res.Body));
    if (names(j, candidate)) return candidate;
    return Fail("find domain", "the answer names no domain: " + BodySnippet(res.Body));
  }
  return Fail("find domain", "no domain of this account holds " + Dotless(fqdn));
}

Error API::StatusError(std::string_view step, const httpc::Response& res) const {
  std::string text = "HTTP " + std::to_string(res.Status);
  if (res.Status == 429) {
    text += " (rate limited";
    if (auto after = res.Get("Retry-After"); !after.empty()) text += ", retry after " + BodySnippet(after) + " s";
    text += ")";
  } else if (res.Status >= 500) {
    text += " (server error)";
  } else if (res.Status == 401 || res.Status == 403) {
    text += " (authentication refused)";
  }
  std::string detail = error_text_ ? error_text_(res) : std::string();
  if (detail.empty()) detail = BodySnippet(res.Body);
  if (time_refusal_ && time_refusal_(res)) {
    return TimeRefused(step, detail).SetDetail(std::make_shared<HTTPStatus>(res.Status));
  }
  if (!detail.empty()) text += ": " + BodySnippet(detail);
  return Fail(step, text).SetDetail(std::make_shared<HTTPStatus>(res.Status));
}

bool Unauthorized(const Error& err) {
  const auto* status = err.Find<HTTPStatus>();
  return status != nullptr && status->Status == 401;
}

Error API::Fail(std::string_view step, std::string_view what) const {
  return Error(RedactSecrets(provider_ + ": " + std::string(step) + ": " + std::string(what), secrets_));
}

Error API::TimeRefused(std::string_view step, std::string_view detail) const {
  return Fail(step, "the provider refused the request time (" + BodySnippet(detail) + "); check this machine's clock");
}

httpc::Request JSONRequest(std::string method, std::string url, const nlohmann::json& body) {
  httpc::Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = body.dump();
  req.Header.emplace_back("Content-Type", "application/json");
  req.Header.emplace_back("Accept", "application/json");
  return req;
}

httpc::Request Get(std::string url) {
  httpc::Request req;
  req.URL = std::move(url);
  req.Header.emplace_back("Accept", "application/json");
  return req;
}

nlohmann::json ParseBounded(std::string_view text) {
  constexpr int kMaxDepth = 256;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Result<nlohmann::json> ParseJSON(std::string_view provider, std::string_view step, std::string_view body) {
  auto j = ParseBounded(body);
  if (j.is_discarded()) {
    return Error(std::string(provider) + ": " + std::string(step) + ": the answer is no JSON: " + BodySnippet(body));
  }
  return j;
}

std::string BodySnippet(std::string_view body) {
  std::string_view cut = base::TrimSpace(body.substr(0, 200));
  std::string out = base::ToValidUTF8(cut);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (body.size() > 200) out += "…";
  return out;
}

std::string MessageAndCode(std::string_view body, std::string_view message_key, std::string_view code_key) {
  auto j = ParseBounded(body);
  std::string msg = StringAt(j, message_key);
  std::string code = StringAt(j, code_key);
  return code.empty() ? msg : msg + " (" + code + ")";
}

std::string StringAt(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<nlohmann::json> BearerSessionCall(const base::Context& ctx, const API& api, std::string_view step,
                                         std::string method, std::string url, const std::optional<nlohmann::json>& body,
                                         const std::string& token) {
  httpc::Request req = body ? JSONRequest(method, std::move(url), *body) : Get(std::move(url));
  req.Method = std::move(method);
  req.Header.emplace_back("Authorization", "Bearer " + token);
  QV_ASSIGN_OR_RETURN(auto res, api.Send(ctx, step, std::move(req)));
  if (res.Status == 401) return api.StatusError(step, res).Tag(ErrSessionExpired);
  if (res.Status < 200 || res.Status > 299) return api.StatusError(step, res);
  if (res.Body.empty()) return nlohmann::json();
  return ParseJSON(api.Provider(), step, res.Body);
}

}  // namespace quorvane::acme::providers
