// EfficientIP SOLIDserver through its REST API: TXT resource records of
// a DNS server (and view) added, listed and deleted by id. Follows the
// SOLIDserver REST API guide ("Authentication": X-IPM-Username and
// X-IPM-Password headers, each base64 encoded; the services dns_rr_add,
// dns_rr_list with WHERE, limit and offset (204 for an empty listing) and
// dns_rr_delete with rr_id; errors as errno and errmsg).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "base/base64.h"

namespace quorvane::acme::providers {
namespace {

constexpr int kEfficientIPPage = 100;

std::string EfficientIPErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  const auto& e = j.is_array() && !j.empty() ? j[0] : j;
  std::string msg = StringAt(e, "errmsg");
  std::string no = StringAt(e, "errno");
  return no.empty() ? msg : msg + " (" + no + ")";
}

class efficientipProvider final : public RESTProvider {
 public:
  efficientipProvider(std::string base, RESTSettings settings, std::string server, std::string view)
      : RESTProvider(std::move(base), std::move(settings)), server_(std::move(server)), view_(std::move(view)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    std::string url = base_ + "/rest/dns_rr_add?dns_name=" + URLEscape(server_) + "&rr_name=" +
                      URLEscape(Dotless(ch.FQDN)) + "&rr_type=TXT&value1=" + URLEscape(ch.Value) +
                      "&rr_ttl=" + std::to_string(ttl_);
    if (!view_.empty()) url += "&dnsview_name=" + URLEscape(view_);
    httpc::Request req;
    req.Method = "POST";
    req.URL = std::move(url);
    QV_ASSIGN_OR_RETURN(auto j, CreateRecord(ctx, api_, std::move(req)));
    if (!j.is_array() || j.empty() || IDOf(j[0], "ret_oid").empty()) {
      return api_.Fail("create record", "the answer names no new record: " + Shown(j));
    }
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string name = Dotless(ch.FQDN);
    // The filter is the API's own query language: only names and values
    // that cannot end its quoting go into it.
    if (name.find_first_of("'\\") != std::string::npos || ch.Value.find_first_of("'\\") != std::string::npos) {
      return api_.Fail("list records", "the name or value holds a quote");
    }
    std::string where = "rr_full_name='" + name + "' and rr_type='TXT' and value1='" + ch.Value + "' and dns_name='" +
                        server_ + "'";
    if (!view_.empty()) where += " and dnsview_name='" + view_ + "'";
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", "0",
                                              [&](const base::Context& c, const std::string& offset) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "list records", Get(
                                                    base_ + "/rest/dns_rr_list?WHERE=" + URLEscape(where) + "&limit=" +
                                                    std::to_string(kEfficientIPPage) + "&offset=" + offset)));
                                                if (res.Status == 204) return Page{};
                                                if (res.Status < 200 || res.Status > 299) return api_.StatusError("list records", res);
                                                QV_ASSIGN_OR_RETURN(auto j, ParseJSON("efficientip", "list records", res.Body));
                                                if (auto why = api_.FailureIn(j); !why.empty()) {
                                                  return api_.Fail("list records", "the provider reports an error: " + why);
                                                }
                                                if (!j.is_array()) return api_.Fail("list records", "the answer is no list: " + Shown(j));
                                                Page p{.Items = j.get<std::vector<nlohmann::json>>(), .Next = std::nullopt};
                                                // Only an empty listing (204) ends it: a
                                                // server may answer fewer than asked.
                                                if (!p.Items.empty()) {
                                                  p.Next = std::to_string(std::stoll(offset) + static_cast<long long>(p.Items.size()));
                                                }
                                                return p;
                                              }));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "rr_id", .Name = "rr_full_name", .Type = "rr_type",
                                                   .Value = "value1", .TTL = "", .Nest = ""}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return Dotless(n) == name; })) {
      QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api_, base_ + "/rest/dns_rr_delete?rr_id=" + URLEscape(id)));
    }
    return Ok();
  }

 private:
  std::string server_, view_;
};

}  // namespace

DNSProviderFactory EfficientIPFactory(const BuiltinOptions& options) {
  return MakeFactory("efficientip", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("EFFICIENTIP_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("EFFICIENTIP_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string base, ServerFromHost(b, "efficientip", "EFFICIENTIP_HOSTNAME"));
    QV_ASSIGN_OR_RETURN(std::string server, b.V.Require("EFFICIENTIP_DNS_NAME"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "efficientip", "EFFICIENTIP", {.HTTPTimeout = 10}));
    QV_RETURN_IF_ERROR(ApplyTLS(b, "efficientip", settings.Api, "EFFICIENTIP_INSECURE_SKIP_VERIFY"));
    settings.Api.SetHeader("X-IPM-Username", base::EncodeBase64(user));
    settings.Api.SetHeader("X-IPM-Password", base::EncodeBase64(password));
    settings.Api.SetErrorText(EfficientIPErrorText);
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) -> std::string {
      const auto& e = j.is_array() && !j.empty() ? j[0] : j;
      return e.is_object() && e.contains("errno") ? StringAt(e, "errmsg") + " (" + StringAt(e, "errno") + ")" : "";
    });
    for (const std::string& v : {server, b.V.Or("EFFICIENTIP_VIEW_NAME", "")}) {
      if (v.find_first_of("'\\") != std::string::npos) {
        return Error("efficientip: EFFICIENTIP_DNS_NAME or EFFICIENTIP_VIEW_NAME: a name without quotes is needed");
      }
    }
    return std::unique_ptr<DNSProvider>(std::make_unique<efficientipProvider>(
        std::move(base), std::move(settings), std::move(server), b.V.Or("EFFICIENTIP_VIEW_NAME", "")));
  });
}

}  // namespace quorvane::acme::providers
