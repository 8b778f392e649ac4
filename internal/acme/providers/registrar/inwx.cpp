// INWX's domain robot through its JSON-RPC interface: a session per
// operation, unlocked with a one-time password when the account uses
// two-factor sign-in.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/signing.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kINWXAPI = "https://api.domrobot.com/jsonrpc/";
constexpr std::string_view kINWXSandbox = "https://api.ote.domrobot.com/jsonrpc/";
constexpr int kINWXOK = 1000;
constexpr int kINWXObjectMissing = 2303;

class inwxProvider final : public DNSProvider {
 public:
  inwxProvider(std::string url, std::string user, std::string pass, std::string otp_secret, int ttl,
               PropagationTiming timing, const base::Clock& clock)
      : url_(std::move(url)), user_(std::move(user)), pass_(std::move(pass)), otp_secret_(std::move(otp_secret)),
        ttl_(ttl), timing_(timing), clock_(clock), api_("inwx", std::chrono::seconds(30)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return InSession(ctx, [&](session& s) -> Result<void> {
      QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, s, ch.FQDN));
      nlohmann::json params = {{"domain", domain}, {"name", RelativeName(Dotless(ch.FQDN), domain)},
                               {"type", "TXT"}, {"content", ch.Value}, {"ttl", ttl_}};
      QV_RETURN_IF_ERROR(Call(ctx, s, "nameserver.createRecord", params));
      return Ok();
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return InSession(ctx, [&](session& s) -> Result<void> {
      QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, s, ch.FQDN));
      std::string rel = RelativeName(Dotless(ch.FQDN), domain);
      QV_ASSIGN_OR_RETURN(auto info, Call(ctx, s, "nameserver.info", {{"domain", domain}, {"type", "TXT"}, {"name", rel}}));
      if (!info.contains("record") || !info["record"].is_array()) return Ok();
      for (const auto& r : info["record"]) {
        // Names come back in full or relative, depending on the call.
        std::string name = Dotless(StringAt(r, "name"));
        if (name != rel && name != Dotless(ch.FQDN)) continue;
        if (StringAt(r, "type") != "TXT" || Unquoted(StringAt(r, "content")) != ch.Value) continue;
        nlohmann::json id = r.contains("id") ? r["id"] : nlohmann::json();
        QV_RETURN_IF_ERROR(Call(ctx, s, "nameserver.deleteRecord", {{"id", id}}));
      }
      return Ok();
    });
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  struct session {
    std::string Cookie;
  };

  // The answer's resData when code is 1000; INWX answers HTTP 200 also for
  // failures and puts the outcome in code and msg.
  Result<nlohmann::json> Call(const base::Context& ctx, session& s, const std::string& method, nlohmann::json params,
                              int* code_out = nullptr) const {
    auto req = JSONRequest("POST", url_, {{"method", method}, {"params", params}});
    if (!s.Cookie.empty()) req.Header.emplace_back("Cookie", s.Cookie);
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, method, std::move(req)));
    for (const auto& [k, v] : res.Header) {
      if (!base::EqualFoldASCII(k, "Set-Cookie")) continue;
      std::string_view pair = std::string_view(v).substr(0, v.find(';'));
      if (pair.starts_with("domrobot=")) s.Cookie = std::string(pair);
    }
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("inwx", method, res.Body));
    int code = j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : 0;
    if (code_out != nullptr) *code_out = code;
    if (code != kINWXOK) {
      std::string msg = StringAt(j, "msg");
      if (auto reason = StringAt(j, "reason"); !reason.empty()) msg += ": " + reason;
      return api_.Fail(method, "code " + std::to_string(code) + (msg.empty() ? "" : " (" + msg + ")"));
    }
    return j.contains("resData") ? j["resData"] : nlohmann::json::object();
  }

  Result<void> InSession(const base::Context& ctx, const std::function<Result<void>(session&)>& work) const {
    session s;
    QV_ASSIGN_OR_RETURN(auto login, Call(ctx, s, "account.login", {{"user", user_}, {"pass", pass_}}));
    std::string tfa = StringAt(login, "tfa");
    if (!tfa.empty() && tfa != "0") {
      if (otp_secret_.empty()) {
        (void)Call(ctx, s, "account.logout", nlohmann::json::object());
        return MissingVariables({"INWX_SHARED_SECRET"});
      }
      QV_ASSIGN_OR_RETURN(std::string key, DecodeBase32(otp_secret_));
      QV_RETURN_IF_ERROR(Call(ctx, s, "account.unlock", {{"tan", TOTP(key, clock_.Now())}}));
    }
    auto result = work(s);
    (void)Call(ctx, s, "account.logout", nlohmann::json::object());
    return result;
  }

  Result<std::string> FindDomain(const base::Context& ctx, session& s, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      int code = 0;
      auto info = Call(ctx, s, "nameserver.info", {{"domain", candidate}}, &code);
      if (info) return candidate;
      if (code != kINWXObjectMissing) return std::move(info).error();
    }
    return api_.Fail("find domain", "no domain of this account holds " + Dotless(fqdn));
  }

  std::string url_, user_, pass_, otp_secret_;
  int ttl_;
  PropagationTiming timing_;
  const base::Clock& clock_;
  API api_;
};

}  // namespace

DNSProviderFactory INWXFactory(const BuiltinOptions& options) {
  return MakeFactory("inwx", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("INWX_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string pass, b.V.Require("INWX_PASSWORD"));
    std::string otp = b.V.Or("INWX_SHARED_SECRET", "");
    if (!otp.empty() && !DecodeBase32(otp)) return Error("INWX_SHARED_SECRET: not valid base32");
    QV_ASSIGN_OR_RETURN(bool sandbox, b.V.Bool("INWX_SANDBOX", false));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("INWX_TTL", 300));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "INWX", 360, 2));
    std::string url = b.BaseURL("inwx", sandbox ? kINWXSandbox : kINWXAPI);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<inwxProvider>(url, user, pass, otp, ttl, timing, b.Clock));
  });
}

}  // namespace quorvane::acme::providers
