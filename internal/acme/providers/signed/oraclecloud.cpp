// Oracle Cloud Infrastructure DNS (API 20180115): TXT values added and
// removed one by one with domain record set patches, every request signed
// with an HTTP signature (RSA-SHA256) by the API key of a user. Follows
// docs.oracle.com/iaas/Content/API/Concepts/signingrequests.htm (the
// signed headers, x-content-sha256 on bodies, the key id, the 5-minute
// clock window) and the DNS API reference: GetZone, GetRRSet (pages by
// opc-next-page), PatchRRSet (ADD and REMOVE operations).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

std::string OCIErrorText(const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); }

class oraclecloudProvider final : public DNSProvider {
 public:
  struct Config {
    std::string Base, KeyID, KeyPEM, Compartment;
  };
  oraclecloudProvider(Config c, RESTSettings settings, const base::Clock& clock)
      : c_(std::move(c)), api_(std::move(settings.Api)), ttl_(settings.TTL), timing_(settings.Timing), clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    return Patch(ctx, "create record", zone, Dotless(ch.FQDN), "ADD", ch.Value);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = Dotless(ch.FQDN);
    const std::string first = SetPath(zone, name) + "?compartmentId=" + URLEscape(c_.Compartment);
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", first,
                                              [&](const base::Context& cx, const std::string& path) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto res, Exchange(cx, "list records", "GET", path, ""));
                                                if (res.Status == 404) return Page{};
                                                QV_ASSIGN_OR_RETURN(auto j, Checked("list records", res));
                                                QV_ASSIGN_OR_RETURN(auto data, ArrayAt(api_, "list records", j, "items", "records"));
                                                Page p{.Items = std::move(data), .Next = std::nullopt};
                                                if (auto next = res.Get("opc-next-page"); !next.empty()) {
                                                  p.Next = first + "&page=" + URLEscape(next);
                                                }
                                                return p;
                                              }));
    bool ours = false;
    for (const auto& item : items) {
      if (!item.is_object()) return api_.Fail("list records", "a listed record is no object");
      if (StringAt(item, "rtype") == "TXT" && Unquoted(StringAt(item, "rdata")) == ch.Value) ours = true;
    }
    if (!ours) return Ok();
    return Patch(ctx, "delete record", zone, name, "REMOVE", ch.Value);
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  static std::string SetPath(const std::string& zone, const std::string& name) {
    return "/20180115/zones/" + URLEscape(zone) + "/records/" + URLEscape(name) + "/TXT";
  }

  Result<void> Patch(const base::Context& ctx, std::string_view step, const std::string& zone, const std::string& name,
                     std::string_view op, const std::string& value) const {
    nlohmann::json item = {{"operation", op}, {"domain", name}, {"rtype", "TXT"}, {"rdata", Quoted(value)}};
    if (op == "ADD") item["ttl"] = ttl_;
    nlohmann::json body = {{"items", nlohmann::json::array({item})}};
    QV_ASSIGN_OR_RETURN(auto res, Exchange(ctx, step, "PATCH",
                                           SetPath(zone, name) + "?compartmentId=" + URLEscape(c_.Compartment),
                                           body.dump()));
    QV_ASSIGN_OR_RETURN(auto j, Checked(step, res));
    QV_RETURN_IF_ERROR(ArrayAt(api_, step, j, "items", "records"));
    return Ok();
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& cx, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto res, Exchange(cx, "find zone", "GET",
                                             "/20180115/zones/" + URLEscape(z) + "?compartmentId=" +
                                                 URLEscape(c_.Compartment),
                                             ""));
      if (res.Status == 404) return false;
      QV_ASSIGN_OR_RETURN(auto j, Checked("find zone", res));
      if (Dotless(StringAt(j, "name")) != z) return api_.Fail("find zone", "the answer names no zone: " + Shown(j));
      return true;
    });
  }

  // One signed request: date, (request-target) and host, and on a body
  // its length, type and SHA-256 too.
  Result<httpc::Response> Exchange(const base::Context& ctx, std::string_view step, std::string method,
                                   const std::string& path, std::string body) const {
    auto parts = SplitURL(c_.Base);
    if (!parts) return api_.Fail(step, "not an API address: " + c_.Base);
    std::string prefix = parts->PathAndQuery == "/" ? "" : parts->PathAndQuery;
    std::vector<std::pair<std::string, std::string>> signed_headers = {{"date", HTTPDate(clock_.Now())},
                                                                       {"host", parts->Authority}};
    if (method != "GET" && method != "DELETE") {
      signed_headers.emplace_back("content-length", std::to_string(body.size()));
      signed_headers.emplace_back("content-type", "application/json");
      signed_headers.emplace_back("x-content-sha256", base::EncodeBase64(SHA256Digest(body)));
    }
    auto auth = HTTPSignature(c_.KeyID, c_.KeyPEM, method, prefix + path, signed_headers);
    if (!auth) return api_.Fail(step, "sign the request: " + auth.error().Message());
    httpc::Request req;
    req.Method = method;
    req.URL = c_.Base + path;
    req.Header = {{"Accept", "application/json"}, {"Authorization", *auth}};
    for (const auto& [k, v] : signed_headers) {
      // libcurl sets Host and Content-Length from the URL and the body.
      if (k != "host" && k != "content-length") req.Header.emplace_back(k, v);
    }
    req.Body = std::move(body);
    return api_.Send(ctx, step, std::move(req));
  }

  Result<nlohmann::json> Checked(std::string_view step, const httpc::Response& res) const {
    if (res.Status == 401 && DateFarFrom(res, clock_.Now(), std::chrono::minutes(5))) {
      return RequestTimeRefused(api_, step, "HTTP 401: " + OCIErrorText(res));
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    return ParseJSON(api_.Provider(), step, res.Body);
  }

  Config c_;
  API api_;
  int ttl_;
  PropagationTiming timing_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory OracleCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("oraclecloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    if (auto auth = b.V.Or("OCI_AUTH_TYPE", ""); !auth.empty()) {
      return Error("OCI_AUTH_TYPE: only the API key of a user is supported here, not " + base::Quote(auth));
    }
    QV_ASSIGN_OR_RETURN(std::string compartment, b.V.Require("OCI_COMPARTMENT_OCID"));
    QV_ASSIGN_OR_RETURN(std::string region, b.V.RequireAny({"OCI_REGION", "TF_VAR_region"}));
    QV_ASSIGN_OR_RETURN(std::string tenancy, b.V.RequireAny({"OCI_TENANCY_OCID", "TF_VAR_tenancy_ocid"}));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.RequireAny({"OCI_USER_OCID", "TF_VAR_user_ocid"}));
    QV_ASSIGN_OR_RETURN(std::string fingerprint, b.V.RequireAny({"OCI_FINGERPRINT", "TF_VAR_fingerprint"}));
    QV_ASSIGN_OR_RETURN(std::string key_path, b.V.RequireAny({"OCI_PRIVATE_KEY_PATH", "TF_VAR_private_key_path"}));
    const std::string key_var = b.V.Get("OCI_PRIVATE_KEY_PATH") ? "OCI_PRIVATE_KEY_PATH" : "TF_VAR_private_key_path";
    QV_ASSIGN_OR_RETURN(std::string pem, ReadVariableFile(key_var, key_path));
    auto key = LoadPrivateKeyPEM(pem, b.V.Or("OCI_PRIVATE_KEY_PASSWORD", ""));
    if (!key) return Error(key_var + " " + key_path + ": " + key.error().Message());
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "oraclecloud", "OCI", {.TTL = 120, .MinTTL = 1,
                                                                                  .HTTPTimeout = 60}));
    settings.Api.SetErrorText(OCIErrorText);
    oraclecloudProvider::Config c{
        .Base = WithoutTrailingSlash(b.BaseURL("oraclecloud", "https://dns." + region + ".oraclecloud.com")),
        .KeyID = tenancy + "/" + user + "/" + fingerprint, .KeyPEM = std::move(*key), .Compartment = compartment};
    return std::unique_ptr<DNSProvider>(std::make_unique<oraclecloudProvider>(std::move(c), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
