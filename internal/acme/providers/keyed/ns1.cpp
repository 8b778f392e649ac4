// NS1 (IBM NS1 Connect) API v1: one TXT record per name whose answers
// list holds the values; the key in the X-NSONE-Key header. Follows
// developer.ibm.com/apis/catalog/ns1--ibm-ns1-connect-api/ ("zones/{zone}";
// "zones/{zone}/{domain}/{type}": GET, PUT creates, POST changes the
// fields given, DELETE; answers as {"answer": [rdata...]}; error bodies
// with "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNS1API = "https://api.nsone.net/v1";

class ns1Provider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return base_ + "/zones/" + URLEscape(z); },
                                              [](const nlohmann::json& j, const std::string& z) { return Dotless(StringAt(j, "zone")) == z; }));
    const std::string domain = Dotless(ch.FQDN);
    const std::string url = base_ + "/zones/" + URLEscape(zone) + "/" + URLEscape(domain) + "/TXT";
    AnswersListIO io{
        .Read = [&](const base::Context& c) { return ReadIfFound(c, api_, "read record", url); },
        .Answers = [&](const nlohmann::json& record) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto answers, ArrayAt(api_, "read record", record, "answers", "answers"));
          for (const auto& a : answers) {
            if (!a.is_object() || !a.contains("answer") || !a["answer"].is_array()) {
              return api_.Fail("read record", "an answer holds no rdata list: " + Shown(a));
            }
            for (const auto& part : a["answer"]) {
              if (!part.is_string()) return api_.Fail("read record", "an answer's rdata is no text: " + Shown(a));
            }
          }
          return answers;
        },
        .Holds = [](const nlohmann::json& a, std::string_view value) {
          return a["answer"].size() == 1 && Unquoted(a["answer"][0].get<std::string>()) == value;
        },
        .Answer = [](std::string_view value) { return nlohmann::json{{"answer", {value}}}; },
        .Write = [&](const base::Context& c, const std::optional<nlohmann::json>& record,
                     const std::vector<nlohmann::json>& answers) -> Result<void> {
          if (answers.empty()) return DeleteRecordByID(c, api_, url);
          if (!record) {
            nlohmann::json body = {{"zone", zone}, {"domain", domain}, {"type", "TXT"}, {"ttl", ttl_},
                                   {"answers", answers}};
            QV_RETURN_IF_ERROR(api_.JSON(c, "create record", JSONRequest("PUT", url, body)));
            return Ok();
          }
          // Only the answers change; the record's other fields stay.
          QV_RETURN_IF_ERROR(api_.JSON(c, "update record", JSONRequest("POST", url, {{"answers", answers}})));
          return Ok();
        },
    };
    return RewriteAnswers(ctx, api_, io, ch.Value, change);
  }
};

}  // namespace

DNSProviderFactory NS1Factory(const BuiltinOptions& options) {
  return MakeFactory("ns1", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NS1_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ns1", "NS1",
                                                        {.TTL = 120, .MinTTL = 0, .HTTPTimeout = 10,
                                                         .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"X-NSONE-Key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      // Records and zones never carry a top-level message; errors do.
      return j.is_object() && !j.contains("zone") ? StringAt(j, "message") : std::string();
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<ns1Provider>(b.BaseURL("ns1", kNS1API), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
