#include "acme/providers/oauth.h"

#include <nlohmann/json.hpp>

namespace quorvane::acme::providers {

std::string OAuthErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object()) return "";
  if (j.contains("error") && j["error"].is_object()) {
    std::string msg = StringAt(j["error"], "message");
    std::string code = StringAt(j["error"], "code");
    if (code.empty()) code = StringAt(j["error"], "status");
    return code.empty() ? msg : msg + " (" + code + ")";
  }
  std::string err = StringAt(j, "error");
  std::string desc = StringAt(j, "error_description");
  if (err.empty()) return StringAt(j, "message");
  return desc.empty() ? err : err + ": " + desc;
}

Result<BearerToken> FetchToken(const base::Context& ctx, const API& api, std::string_view step, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& form, const base::Clock& clock) {
  QV_ASSIGN_OR_RETURN(TokenGrant grant, FetchGrant(ctx, api, step, url, form, clock));
  return grant.Token;
}

Result<TokenGrant> FetchGrant(const base::Context& ctx, const API& api, std::string_view step, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& form, const base::Clock& clock) {
  httpc::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = FormBody(form);
  req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.Header.emplace_back("Accept", "application/json");
  QV_ASSIGN_OR_RETURN(httpc::Response res, api.Send(ctx, step, std::move(req)));
  // Rate limits and server errors read as everywhere else (with the wait
  // the server asks for); refusals in OAuth's own words.
  if (res.Status == 429 || res.Status >= 500) return api.StatusError(step, res);
  if (res.Status < 200 || res.Status > 299) {
    std::string why = OAuthErrorText(res);
    return api.Fail(step, "HTTP " + std::to_string(res.Status) + (why.empty() ? "" : ": " + BodySnippet(why)));
  }
  QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api.Provider(), step, res.Body));
  TokenGrant g;
  BearerToken& t = g.Token;
  t.Value = StringAt(j, "access_token");
  if (t.Value.empty()) return api.Fail(step, "the answer holds no access token");
  g.Refresh = StringAt(j, "refresh_token");
  long long seconds = 3600;
  if (j.contains("expires_in")) {
    g.ExpiryKnown = true;
    if (j["expires_in"].is_number_integer()) seconds = j["expires_in"].get<long long>();
    // Some endpoints write the number as text.
    if (j["expires_in"].is_string()) seconds = std::atoll(j["expires_in"].get<std::string>().c_str());
  }
  t.Expires = clock.Now() + std::chrono::seconds(seconds);
  return g;
}

Result<TokenGrant> PasswordGrant(const base::Context& ctx, const API& api, std::string_view step,
                                 const std::string& url, std::string_view user, std::string_view password,
                                 std::vector<std::pair<std::string, std::string>> extra, const base::Clock& clock) {
  extra.insert(extra.begin(), {{"grant_type", "password"}, {"username", std::string(user)},
                               {"password", std::string(password)}});
  return FetchGrant(ctx, api, step, url, extra, clock);
}

Result<TokenGrant> RefreshGrant(const base::Context& ctx, const API& api, std::string_view step,
                                const std::string& url, std::string_view refresh,
                                std::vector<std::pair<std::string, std::string>> extra, const base::Clock& clock) {
  extra.insert(extra.begin(), {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh)}});
  return FetchGrant(ctx, api, step, url, extra, clock);
}

bool Fresh(const BearerToken& token, const base::Clock& clock) {
  return !token.Value.empty() && clock.Now() + std::chrono::minutes(1) < token.Expires;
}

}  // namespace quorvane::acme::providers
