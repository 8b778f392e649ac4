// G-Core DNS and EdgeCenter DNS, one API under two addresses: the TXT
// RRset at a name holds the values as resource records, each with its
// content list; the permanent token in "Authorization: APIKey". Follows
// api.gcore.com/docs/dns ("zones/{name}", "zones/{zoneName}/{rrsetName}/
// {rrsetType}": GET, POST creates, PUT replaces, DELETE; errors with
// "error") and EdgeCenter's copy of that reference
// (apidocs.edgecenter.ru/dns).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

class gcoreProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return base_ + "/v2/zones/" + URLEscape(z); },
                                              [](const nlohmann::json& j, const std::string& z) { return Dotless(StringAt(j, "name")) == z; }));
    const std::string url = base_ + "/v2/zones/" + URLEscape(zone) + "/" + URLEscape(Dotless(ch.FQDN)) + "/TXT";
    AnswersListIO io{
        .Read = [&](const base::Context& c) { return ReadIfFound(c, api_, "read record set", url); },
        .Answers = [&](const nlohmann::json& set) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, "read record set", set, "resource_records", "resource records"));
          for (const auto& r : records) {
            bool text = r.is_object() && r.contains("content") && r["content"].is_array();
            for (const auto& part : text ? r["content"] : nlohmann::json::array()) text = text && part.is_string();
            if (!text) return api_.Fail("read record set", "a resource record's content is no text: " + Shown(r));
          }
          return records;
        },
        .Holds = [](const nlohmann::json& r, std::string_view value) {
          return r["content"].size() == 1 && Unquoted(r["content"][0].get<std::string>()) == value;
        },
        .Answer = [](std::string_view value) { return nlohmann::json{{"content", {value}}, {"enabled", true}}; },
        .Write = [&](const base::Context& c, const std::optional<nlohmann::json>& set,
                     const std::vector<nlohmann::json>& records) -> Result<void> {
          if (records.empty()) return DeleteRecordByID(c, api_, url);
          long long ttl = set ? IntAt(*set, "ttl", ttl_) : ttl_;
          nlohmann::json body = {{"ttl", ttl}, {"resource_records", records}};
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest(set ? "PUT" : "POST", url, body)));
          return Ok();
        },
    };
    return RewriteAnswers(ctx, api_, io, ch.Value, change);
  }
};

// The integration of code, whose variables start with prefix.
DNSProviderFactory GcoreAPIFactory(std::string_view code, std::string prefix, std::string_view address,
                                   const BuiltinOptions& options) {
  return MakeFactory(code, options, [code = std::string(code), prefix = std::move(prefix),
                                     address = std::string(address)](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require(prefix + "_PERMANENT_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, code, prefix,
                                                        {.TTL = 120, .MinTTL = 0, .HTTPTimeout = 10,
                                                         .PropagationTimeout = 360, .PollingInterval = 20}));
    settings.Api.SetToken("Authorization", "APIKey", token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", ""); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) { return StringAt(j, "error"); });
    return std::unique_ptr<DNSProvider>(std::make_unique<gcoreProvider>(b.BaseURL(code, address), std::move(settings)));
  });
}

}  // namespace

DNSProviderFactory GcoreFactory(const BuiltinOptions& options) {
  return GcoreAPIFactory("gcore", "GCORE", "https://api.gcore.com/dns", options);
}

DNSProviderFactory EdgeCenterFactory(const BuiltinOptions& options) {
  return GcoreAPIFactory("edgecenter", "EDGECENTER", "https://api.edgecenter.ru/dns", options);
}

}  // namespace quorvane::acme::providers
