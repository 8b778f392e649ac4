// Beget's API, its DNS functions. Follows beget.com/en/kb/api/ ("Basic
// principles of operation with API": login and passwd in every call,
// input_format=json with the arguments as JSON in input_data, by GET or
// POST; "DNS administration functions": dns/getData with the fqdn gives
// the name's records by type, dns/changeRecords with fqdn and records sets
// them). changeRecords replaces every record of the name, so each change
// reads the name's records, edits our TXT value alone and writes all of
// them back, then reads again. The login and password go in the POST body,
// which the API accepts, never in the URL.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kBegetAPI = "https://api.beget.com/api";

// The message of an answer that reports a failure, at the top or inside
// "answer"; empty for a success.
std::string BegetFailure(const nlohmann::json& j) {
  if (!j.is_object()) return "";
  const nlohmann::json* level = &j;
  for (int depth = 0; depth < 2; depth++) {
    const std::string status = StringAt(*level, "status");
    if (status == "error") {
      std::string text = StringAt(*level, "error_text");
      if (text.empty() && level->contains("errors") && (*level)["errors"].is_array() && !(*level)["errors"].empty()) {
        const auto& first = (*level)["errors"][0];
        text = MessageAndCode(first.dump(), "error_text", "error_code");
      }
      return text.empty() ? "the answer reports an error: " + Shown(*level) : text;
    }
    if (status != "success") return "the answer reports no success: " + Shown(*level);
    if (!level->contains("answer")) return "";
    level = &(*level)["answer"];
  }
  return "";
}

class begetProvider final : public RewritingProvider {
 public:
  begetProvider(std::string base, RESTSettings settings, std::string login, std::string password)
      : RewritingProvider(std::move(base), std::move(settings)), login_(std::move(login)),
        password_(std::move(password)) {}

 private:
  // The result of one call of section/method with args.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view method,
                              const nlohmann::json& args) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step,
                                          FormRequest(base_ + "/dns/" + std::string(method),
                                                      {{"login", login_}, {"passwd", password_}, {"input_format", "json"},
                                                       {"output_format", "json"}, {"input_data", args.dump()}})));
    if (!j.contains("answer") || !j["answer"].is_object() || !j["answer"].contains("result")) {
      return api_.Fail(step, "the answer holds no result: " + Shown(j));
    }
    return j["answer"]["result"];
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    const std::string fqdn = Dotless(ch.FQDN);
    // The name's records as last read, by type; the write keeps all but our TXT values.
    nlohmann::json records;
    RecordSetIO io{
        .Read = [&](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto data, Call(c, "read records", "getData", {{"fqdn", fqdn}}));
          if (!data.is_object()) return api_.Fail("read records", "the answer holds no records: " + Shown(data));
          if (IntAt(data, "set_type", 1) != 1) {
            return api_.Fail("read records", "the name is set up for NS or CNAME records, which a TXT record cannot join");
          }
          records = data.contains("records") && data["records"].is_object() ? data["records"] : nlohmann::json::object();
          RecordSet set{.Exists = false, .Values = {}, .ETag = "", .TTL = ttl_};
          for (const auto& [type, list] : records.items()) {
            if (!list.is_array()) return api_.Fail("read records", "the " + type + " records are no list");
            for (const auto& r : list) {
              if (!r.is_object() || (r.contains("value") && !r["value"].is_string() && !r["value"].is_null())) {
                return api_.Fail("read records", "a record without text: " + Shown(r));
              }
              if (type == "TXT" && !StringAt(r, "value").empty()) set.Values.push_back(StringAt(r, "value"));
            }
          }
          set.Exists = !set.Values.empty();
          return set;
        },
        .Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [type, list] : records.items()) {
            // The name servers the answer shows are the domain's, not records of this name.
            if (type == "DNS" || type == "DNS_IP" || type == "TXT") continue;
            out[type] = list;
          }
          nlohmann::json txt = nlohmann::json::array();
          for (const auto& v : next.Values) txt.push_back({{"priority", 10}, {"value", v}});
          out["TXT"] = txt;
          QV_ASSIGN_OR_RETURN(auto done, Call(c, "write records", "changeRecords", {{"fqdn", fqdn}, {"records", out}}));
          if (done != true) return api_.Fail("write records", "the change was not made: " + Shown(done));
          return WriteOutcome::Written;
        },
    };
    return RewriteRecordSet(ctx, api_, io, ch.Value, change);
  }

  std::string login_, password_;
};

}  // namespace

DNSProviderFactory BegetFactory(const BuiltinOptions& options) {
  return MakeFactory("beget", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string login, b.V.Require("BEGET_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("BEGET_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "beget", "BEGET",
                                                        {.TTL = 120, .HTTPTimeout = 30, .PropagationTimeout = 300,
                                                         .PollingInterval = 30}));
    settings.Api.SetAnswerCheck(BegetFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return BegetFailure(ParseBounded(res.Body)); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<begetProvider>(b.BaseURL("beget", kBegetAPI), std::move(settings), login, password));
  });
}

}  // namespace quorvane::acme::providers
