// TransIP REST API v6: a bearer token from a login whose JSON body is
// signed with the account's RSA key (SHA-512), then the domain's DNS
// entries added and removed one by one. Follows api.transip.nl/rest/docs
// ("Authentication": POST /auth with login, a unique nonce, read_only,
// expiration_time, label, global_key and the Signature header; "Domains":
// get a domain; "DNS": list, add and remove a DNS entry). Errors are
// {"error": "..."} bodies.

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/random.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kTransIPAPI = "https://api.transip.nl/v6";

std::string TransIPErrorText(const httpc::Response& res) { return MessageAndCode(res.Body, "error", ""); }

class transipProvider final : public RESTProvider {
 public:
  transipProvider(std::string base, RESTSettings settings, std::string account, std::string key_pem)
      : RESTProvider(std::move(base), std::move(settings)), account_(std::move(account)), key_(std::move(key_pem)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto req, Authed(ctx, "POST", DNSURL(zone), Entry(zone, ch)));
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, "create record", std::move(req)));
    return Answered("create record", res);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto list, Authed(ctx, "GET", DNSURL(zone), nullptr));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", std::move(list)));
    QV_ASSIGN_OR_RETURN(auto entries, ArrayAt(api_, "list records", j, "dnsEntries", "records"));
    const std::string rel = Rel(zone, ch);
    bool ours = false;
    for (const auto& e : entries) {
      if (StringAt(e, "name") == rel && StringAt(e, "type") == "TXT" && StringAt(e, "content") == ch.Value) ours = true;
    }
    if (!ours) return Ok();
    QV_ASSIGN_OR_RETURN(auto del, Authed(ctx, "DELETE", DNSURL(zone), Entry(zone, ch)));
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "delete record", std::move(del)));
    if (res.Status == 404) return Ok();
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("delete record", res);
    return Answered("delete record", res);
  }

 private:
  // Changes answer with an empty body; anything else is the provider's
  // error, even with a 2xx status.
  Result<void> Answered(std::string_view step, const httpc::Response& res) const {
    if (res.Body.find_first_not_of(" \t\r\n") == std::string::npos) return Ok();
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("transip", step, res.Body));
    if (std::string e = StringAt(j, "error"); !e.empty()) return api_.Fail(step, "the provider refused: " + BodySnippet(e));
    return Ok();
  }

  static std::string Rel(const std::string& zone, const DNSChallenge& ch) {
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    return rel.empty() ? "@" : rel;
  }
  nlohmann::json Entry(const std::string& zone, const DNSChallenge& ch) const {
    return {{"dnsEntry", {{"name", Rel(zone, ch)}, {"expire", ttl_}, {"type", "TXT"}, {"content", ch.Value}}}};
  }
  std::string DNSURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone) + "/dns"; }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto req, Authed(c, "GET", base_ + "/domains/" + URLEscape(z), nullptr));
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "find zone", std::move(req)));
      if (res.Status == 404) return false;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("find zone", res);
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("transip", "find zone", res.Body));
      if (!j.contains("domain") || Dotless(StringAt(j["domain"], "name")) != z) {
        return api_.Fail("find zone", "the answer names no domain: " + Shown(j));
      }
      return true;
    });
  }

  // A request with the bearer token, signing in first when there is none.
  Result<httpc::Request> Authed(const base::Context& ctx, std::string method, std::string url,
                                const nlohmann::json& body) {
    QV_ASSIGN_OR_RETURN(std::string token, Token(ctx));
    httpc::Request req = body.is_null() ? Get(std::move(url)) : JSONRequest(method, std::move(url), body);
    req.Method = std::move(method);
    req.Header.emplace_back("Authorization", "Bearer " + token);
    return req;
  }

  Result<std::string> Token(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (!token_.empty()) return token_;
    // The service refuses a nonce it has seen; it comes from the random source.
    QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(16));
    nlohmann::json login = {{"login", account_}, {"nonce", Hex(raw)}, {"read_only", false},
                            {"expiration_time", "30 minutes"}, {"label", "quorvane " + Hex(raw).substr(0, 8)},
                            {"global_key", true}};
    const std::string body = login.dump();
    auto sig = SignRS512(key_, body);
    if (!sig) return api_.Fail("sign in", "sign the login: " + sig.error().Message());
    httpc::Request req;
    req.Method = "POST";
    req.URL = base_ + "/auth";
    req.Body = body;
    req.Header = {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                  {"Signature", base::EncodeBase64(*sig)}};
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "sign in", std::move(req)));
    std::string token = StringAt(j, "token");
    if (token.empty()) return api_.Fail("sign in", "the answer holds no token: " + BodySnippet(StringAt(j, "error")));
    token_ = token;
    return token_;
  }

  std::string account_, key_;
  std::mutex mu_;
  std::string token_;
};

}  // namespace

DNSProviderFactory TransIPFactory(const BuiltinOptions& options) {
  return MakeFactory("transip", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string account, b.V.Require("TRANSIP_ACCOUNT_NAME"));
    QV_ASSIGN_OR_RETURN(std::string path, b.V.Require("TRANSIP_PRIVATE_KEY_PATH"));
    QV_ASSIGN_OR_RETURN(std::string pem, ReadVariableFile("TRANSIP_PRIVATE_KEY_PATH", path));
    auto key = LoadPrivateKeyPEM(pem, "");
    if (!key) return Error("TRANSIP_PRIVATE_KEY_PATH " + path + ": " + key.error().Message());
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "transip", "TRANSIP",
                                                        {.TTL = 10, .MinTTL = 1, .PropagationTimeout = 600,
                                                         .PollingInterval = 10}));
    settings.Api.SetErrorText(TransIPErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<transipProvider>(
        WithoutTrailingSlash(b.BaseURL("transip", kTransIPAPI)), std::move(settings), std::move(account),
        std::move(*key)));
  });
}

}  // namespace quorvane::acme::providers
