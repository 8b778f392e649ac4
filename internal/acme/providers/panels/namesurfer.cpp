// FusionLayer NameSurfer through its JSON-RPC 1.0 endpoint
// (.../API/NSService_10/jsonrpc10). The vendor's API description ("NameSurfer
// API v1.0", "Calculating message digests") documents how every call is
// authorised: the key name and a digest, the lower-case hex HMAC-SHA256
// under the secret of "<key name>&<the call's documented parameters>&<secret>".
// The names and parameters of its DNS record methods could not be found in
// any public page; the calls here follow the description given to us:
// listZones(view), searchDNSRecords(zone, name, type, view),
// addDNSRecord(zone, name, type, data, ttl, view) and
// deleteDNSRecord(zone, name, type, data, view), each with the key name and
// the digest first, names relative to the zone ("@" its apex), answers as
// {"result", "error", "id"}.

#include <atomic>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

class namesurferProvider final : public RESTProvider {
 public:
  namesurferProvider(std::string base, RESTSettings settings, std::string key, std::string secret, std::string view)
      : RESTProvider(std::move(base), std::move(settings)), key_(std::move(key)), secret_(std::move(secret)),
        view_(std::move(view)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, ch));
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, "list records", where, ch.Value));
    if (there) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "addDNSRecord",
                            {where.first, where.second, "TXT", ch.Value},
                            {where.first, where.second, "TXT", ch.Value, ttl_, view_}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, ch));
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, "list records", where, ch.Value));
    if (!there) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "deleteDNSRecord",
                            {where.first, where.second, "TXT", ch.Value},
                            {where.first, where.second, "TXT", ch.Value, view_}));
    return Ok();
  }

 private:
  // The digest of a call over its documented parameters.
  std::string Digest(const std::vector<std::string>& signed_params) const {
    std::string text = key_;
    for (const auto& p : signed_params) text += "&" + p;
    text += "&" + secret_;
    return Hex(HMACSHA256(secret_, text));
  }

  // One JSON-RPC 1.0 call: the key name and the digest, then params.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view method,
                              const std::vector<std::string>& signed_params, nlohmann::json params) const {
    static std::atomic<long long> next_id{1};
    const long long id = next_id++;
    nlohmann::json args = nlohmann::json::array({key_, Digest(signed_params)});
    for (auto& p : params) args.push_back(std::move(p));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, JSONRequest("POST", base_, {{"method", method}, {"params", args}, {"id", id}})));
    if (!j.is_object()) return api_.Fail(step, "the answer is no JSON-RPC response: " + Shown(j));
    // A server that could not read the call answers its error with id null.
    const bool failed = j.contains("error") && !j["error"].is_null();
    if (!j.contains("id") || (j["id"] != nlohmann::json(id) && !(failed && j["id"].is_null()))) {
      return api_.Fail(step, "the answer is for another call (id " + (j.contains("id") ? BodySnippet(j["id"].dump()) : "missing") + ")");
    }
    if (failed) {
      const auto& e = j["error"];
      std::string message = e.is_string() ? e.get<std::string>() : e.is_object() ? StringAt(e, "message") : "";
      return api_.Fail(step, "NameSurfer refused the call: " + BodySnippet(message.empty() ? e.dump() : message));
    }
    if (!j.contains("result")) return api_.Fail(step, "the answer holds neither result nor error");
    return j["result"];
  }

  // The zone of ch and ch's name relative to it.
  Result<std::pair<std::string, std::string>> Locate(const base::Context& ctx, const DNSChallenge& ch) const {
    QV_ASSIGN_OR_RETURN(auto result, Call(ctx, "find zone", "listZones", {view_}, {view_}));
    if (!result.is_array()) return api_.Fail("find zone", "the answer is no list of zones: " + Shown(result));
    std::vector<std::string> zones;
    for (const auto& z : result) zones.push_back(z.is_object() ? StringAt(z, "name") : "");
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api_, ch.FQDN, zones));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    return std::pair{zone, rel.empty() ? std::string("@") : rel};
  }

  Result<bool> Holds(const base::Context& ctx, std::string_view step, const std::pair<std::string, std::string>& where,
                     const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto result, Call(ctx, step, "searchDNSRecords", {where.first, where.second, "TXT"},
                                          {where.first, where.second, "TXT", view_}));
    if (!result.is_array()) return api_.Fail(step, "the answer is no list of records: " + Shown(result));
    for (const auto& r : result) {
      if (!r.is_object()) return api_.Fail(step, "a record is no object: " + Shown(r));
      if (StringAt(r, "type") == "TXT" && StringAt(r, "name") == where.second && Unquoted(StringAt(r, "data")) == value) {
        return true;
      }
    }
    return false;
  }

  std::string key_, secret_, view_;
};

}  // namespace

DNSProviderFactory NameSurferFactory(const BuiltinOptions& options) {
  return MakeFactory("namesurfer", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "namesurfer", "NAMESURFER_BASE_URL"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NAMESURFER_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("NAMESURFER_API_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "namesurfer", "NAMESURFER",
                                                        {.TTL = 300, .PropagationTimeout = 120}));
    QV_RETURN_IF_ERROR(ApplyTLS(b, "namesurfer", settings.Api, "NAMESURFER_INSECURE_SKIP_VERIFY"));
    return std::unique_ptr<DNSProvider>(std::make_unique<namesurferProvider>(
        std::move(base), std::move(settings), std::move(key), std::move(secret), b.V.Or("NAMESURFER_VIEW", "")));
  });
}

}  // namespace quorvane::acme::providers
