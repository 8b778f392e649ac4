// Servercow DNS API v1: the records of a domain, where the TXT record at a
// name holds its values as one content list that a POST replaces; the
// user and password in X-Auth-Username and X-Auth-Password. Follows
// wiki.servercow.de/en/domains/dns_api/api-syntax (GET, POST and DELETE
// on dns/v1/domains/{domain}; "content" a list for TXT; answers with
// "message" or "error").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kServercowAPI = "https://api.servercow.de/dns/v1";

class servercowProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return DomainURL(z); },
                                              [](const nlohmann::json& j, const std::string&) { return j.is_array(); }));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    const std::string url = DomainURL(zone);
    AnswersListIO io{
        .Read = [&](const base::Context& c) -> Result<std::optional<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read record", Get(url)));
          if (!j.is_array()) return api_.Fail("read record", "the answer lists no records: " + Shown(j));
          std::optional<nlohmann::json> found;
          for (const auto& r : j) {
            if (!r.is_object() || !r.contains("name") || !r["name"].is_string() || !r.contains("type") ||
                !r["type"].is_string()) {
              return api_.Fail("read record", "a record without name or type: " + Shown(r));
            }
            if (r["type"] != "TXT" || r["name"] != rel) continue;
            if (found) return api_.Fail("read record", "the TXT record at " + rel + " is listed twice");
            found = r;
          }
          return found;
        },
        .Answers = [&](const nlohmann::json& record) -> Result<std::vector<nlohmann::json>> {
          const auto content = record.contains("content") ? record["content"] : nlohmann::json();
          std::vector<nlohmann::json> values;
          if (content.is_string()) values.push_back(content);
          if (content.is_array()) values.assign(content.begin(), content.end());
          if (values.empty()) return api_.Fail("read record", "the record holds no content: " + Shown(record));
          for (const auto& v : values) {
            if (!v.is_string()) return api_.Fail("read record", "a value of the record is no text: " + Shown(record));
          }
          return values;
        },
        .Holds = [](const nlohmann::json& v, std::string_view value) { return Unquoted(v.get<std::string>()) == value; },
        .Answer = [](std::string_view value) { return nlohmann::json(value); },
        .Write = [&](const base::Context& c, const std::optional<nlohmann::json>& record,
                     const std::vector<nlohmann::json>& values) -> Result<void> {
          if (values.empty()) {
            QV_RETURN_IF_ERROR(api_.JSON(c, "delete record", JSONRequest("DELETE", url, {{"type", "TXT"}, {"name", rel}})));
            return Ok();
          }
          // The TTL belongs to the whole record: the others' values keep theirs.
          long long ttl = record ? IntAt(*record, "ttl", ttl_) : ttl_;
          nlohmann::json body = {{"type", "TXT"}, {"name", rel}, {"content", values}, {"ttl", ttl}};
          QV_RETURN_IF_ERROR(api_.JSON(c, "write record", JSONRequest("POST", url, body)));
          return Ok();
        },
    };
    return RewriteAnswers(ctx, api_, io, ch.Value, change);
  }

  std::string DomainURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone); }
};

}  // namespace

DNSProviderFactory ServercowFactory(const BuiltinOptions& options) {
  return MakeFactory("servercow", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("SERVERCOW_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("SERVERCOW_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "servercow", "SERVERCOW",
                                                        {.TTL = 120, .MinTTL = 0, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"X-Auth-Username", user}, {"X-Auth-Password", password}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", ""); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) { return StringAt(j, "error"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<servercowProvider>(b.BaseURL("servercow", kServercowAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
