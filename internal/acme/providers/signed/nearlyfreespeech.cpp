// NearlyFreeSpeech.NET member API: the DNS resource of a domain (listRRs,
// addRR, removeRR as form posts), every request carrying an
// X-NFSN-Authentication of login, time, a random salt and a SHA-1 over
// those, the API key, the URI and the body's SHA-1. The owner's API wiki
// (members.nearlyfreespeech.net/wiki/API) could not be read here; this
// follows the scheme as described for this integration, with errors as
// {"error", "debug"} bodies.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/random.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNFSNAPI = "https://api.nearlyfreespeech.net";

std::string NFSNErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object()) return "";
  std::string e = StringAt(j, "error"), debug = StringAt(j, "debug");
  return debug.empty() ? e : e + ": " + debug;
}

class nearlyfreespeechProvider final : public RESTProvider {
 public:
  nearlyfreespeechProvider(std::string base, RESTSettings settings, std::string login, std::string key,
                           const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), login_(std::move(login)), key_(std::move(key)),
        clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto res, Post(ctx, "create record", "/dns/" + URLEscape(zone) + "/addRR",
                                       {{"name", RelativeName(Dotless(ch.FQDN), zone)}, {"type", "TXT"},
                                        {"data", ch.Value}, {"ttl", std::to_string(ttl_)}}));
    return Checked("create record", res);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto res, Post(ctx, "list records", "/dns/" + URLEscape(zone) + "/listRRs",
                                       {{"name", rel}, {"type", "TXT"}}));
    QV_RETURN_IF_ERROR(Checked("list records", res));
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("nearlyfreespeech", "list records", res.Body));
    if (!j.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(j));
    bool ours = false;
    for (const auto& r : j) {
      if (StringAt(r, "name") == rel && StringAt(r, "type") == "TXT" && StringAt(r, "data") == ch.Value) ours = true;
    }
    if (!ours) return Ok();
    QV_ASSIGN_OR_RETURN(auto del, Post(ctx, "delete record", "/dns/" + URLEscape(zone) + "/removeRR",
                                       {{"name", rel}, {"type", "TXT"}, {"data", ch.Value}}));
    return Checked("delete record", del);
  }

 private:
  // The salt is random, so two requests in one second never share it.
  Result<httpc::Response> Post(const base::Context& ctx, std::string_view step, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& form) const {
    static constexpr char kSaltChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(16));
    std::string salt;
    for (unsigned char c : raw) salt.push_back(kSaltChars[c % (sizeof kSaltChars - 1)]);
    httpc::Request req;
    req.Method = "POST";
    req.URL = base_ + path;
    req.Body = FormBody(form);
    req.Header = {{"Accept", "application/json"},
                  {"Content-Type", "application/x-www-form-urlencoded"},
                  {"X-NFSN-Authentication", NFSNAuthentication(login_, key_, path, req.Body, clock_.Now(), salt)}};
    return api_.Send(ctx, step, std::move(req));
  }

  Result<void> Checked(std::string_view step, const httpc::Response& res) const {
    if (res.Status == 401) {
      std::string detail = NFSNErrorText(res);
      std::string lower = base::ToLowerASCII(detail);
      if (lower.find("timestamp") != std::string::npos || lower.find("sync") != std::string::npos) {
        return RequestTimeRefused(api_, step, "HTTP 401: " + detail);
      }
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    // Changes answer with nothing; anything else must be JSON, and a 200
    // may still carry an error body.
    if (base::TrimSpace(res.Body).empty()) return Ok();
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("nearlyfreespeech", step, res.Body));
    if (j.is_object() && j.contains("error")) return api_.Fail(step, "the provider refused: " + NFSNErrorText(res));
    return Ok();
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto res, Post(c, "find zone", "/dns/" + URLEscape(z) + "/listRRs", {{"type", "SOA"}}));
      if (res.Status == 404) return false;
      QV_RETURN_IF_ERROR(Checked("find zone", res));
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("nearlyfreespeech", "find zone", res.Body));
      if (!j.is_array()) return api_.Fail("find zone", "the answer lists no records: " + Shown(j));
      return true;
    });
  }

  std::string login_, key_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory NearlyFreeSpeechFactory(const BuiltinOptions& options) {
  return MakeFactory("nearlyfreespeech", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string login, b.V.Require("NEARLYFREESPEECH_LOGIN"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NEARLYFREESPEECH_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "nearlyfreespeech", "NEARLYFREESPEECH",
                                                        {.TTL = 3600, .MinTTL = 1, .Sequence = 60}));
    settings.Api.SetErrorText(NFSNErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<nearlyfreespeechProvider>(
        b.BaseURL("nearlyfreespeech", kNFSNAPI), std::move(settings), std::move(login), std::move(key), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
