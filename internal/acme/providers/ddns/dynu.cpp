// Dynu through its API v2 (https://www.dynu.com/en-US/Support/API): the
// API-Key header, the domain found by host name (/dns/getroot), its records
// listed, one added and one deleted by ID.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/byid.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

// A domain as the API addresses it: its id, and the node our name is
// below it.
struct dynuRoot {
  std::string ID, Node;
};

class dynuProvider final : public ByIDProvider<dynuRoot> {
 public:
  using ByIDProvider::ByIDProvider;

 private:
  Result<RecordsByID<dynuRoot>> Find(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(dynuRoot r, Root(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, r, ch));
    return RecordsByID<dynuRoot>{r, std::move(ids)};
  }

  Result<void> Add(const base::Context& ctx, const dynuRoot& r, const DNSChallenge& ch) override {
    nlohmann::json body = {{"nodeName", r.Node}, {"recordType", "TXT"}, {"ttl", ttl_}, {"state", true},
                           {"group", ""},        {"textData", ch.Value}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", base_ + "/dns/" + r.ID + "/record", body)));
    return Ok();
  }

  Result<void> Remove(const base::Context& ctx, const dynuRoot& r, const std::string& id) override {
    return DeleteRecordByID(ctx, api_, base_ + "/dns/" + r.ID + "/record/" + URLEscape(id));
  }

  Result<dynuRoot> Root(const base::Context& ctx, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, "find domain", Get(base_ + "/dns/getroot/" + URLEscape(Dotless(fqdn)))));
    dynuRoot r{IDOf(j), StringAt(j, "node")};
    if (r.ID.empty()) return api_.Fail("find domain", "the answer names no domain: " + BodySnippet(j.dump()));
    return r;
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const dynuRoot& r, const DNSChallenge& ch) {
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, "list records", Get(base_ + "/dns/" + r.ID + "/record")));
    if (!j.is_object() || !j.contains("dnsRecords") || !j["dnsRecords"].is_array()) {
      return api_.Fail("list records", "the answer lists no records: " + BodySnippet(j.dump()));
    }
    std::vector<std::string> ids;
    for (const auto& rec : j["dnsRecords"]) {
      if (StringAt(rec, "recordType") == "TXT" && Dotless(StringAt(rec, "nodeName")) == Dotless(r.Node) &&
          StringAt(rec, "textData") == ch.Value) {
        ids.push_back(IDOf(rec));
      }
    }
    return ids;
  }
};

}  // namespace

DNSProviderFactory DynuFactory(const BuiltinOptions& options) {
  return MakeFactory("dynu", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("DYNU_API_KEY"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("DYNU_TTL", 300));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DYNU", 180, 10));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "dynu", "DYNU", 30));
    api.SetHeader("API-Key", key);
    api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "type"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<dynuProvider>(b.BaseURL("dynu", "https://api.dynu.com/v2"), ttl, timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
