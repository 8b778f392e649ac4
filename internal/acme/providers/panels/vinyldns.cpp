// VinylDNS: TXT record sets of a zone, changed through record-set changes
// that the service applies asynchronously and that are polled to their
// end. Follows vinyldns.io/api ("Authentication": AWS Signature Version 4
// with the service name "VinylDNS"; "Get Zone by Name"; "List RecordSets"
// with recordNameFilter, startFrom and nextId; "Create RecordSet", "Update
// RecordSet", "Delete RecordSet", each answered 202 with a change; "Get
// RecordSet Change": Pending, Complete or Failed with its systemMessage).

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

class vinyldnsProvider final : public RESTProvider {
 public:
  vinyldnsProvider(std::string base, RESTSettings settings, SigV4Credentials creds, bool quote, const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), creds_(std::move(creds)), quote_(quote), clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Add);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Remove);
  }

 private:
  struct Where {
    std::string ZoneID, Name;
    std::string SetID;  // of the set last read; empty: none
    nlohmann::json Set;
  };

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    Where w{.ZoneID = zone.ID, .Name = RelativeName(Dotless(ch.FQDN), zone.Name), .SetID = "", .Set = nullptr};
    if (w.Name.empty()) w.Name = zone.Name + ".";
    RecordSetIO io{
        .Read = [&](const base::Context& c) { return ReadSet(c, w); },
        .Write = [&](const base::Context& c, const RecordSet& next) { return WriteSet(c, w, next); },
    };
    return RewriteRecordSet(ctx, api_, io, quote_ ? Quoted(ch.Value) : ch.Value, change);
  }

  // A signed request for path below the API with query and body.
  httpc::Request Signed(std::string method, const std::string& path, const Query& query,
                        const nlohmann::json* body = nullptr) const {
    auto parts = SplitURL(base_);
    std::string prefix = parts ? parts->PathAndQuery : "/";
    if (prefix == "/") prefix.clear();
    SigV4Request sreq{.Method = method, .Host = parts ? parts->Authority : "", .Path = prefix + path, .Query = query,
                      .Header = {}, .Body = body ? body->dump() : ""};
    httpc::Request req = body ? JSONRequest(method, "", *body) : Get("");
    req.Method = std::move(method);
    req.URL = base_ + path + (query.empty() ? "" : "?" + CanonicalQuery(query));
    for (auto& h : SignV4(sreq, creds_, "us-east-1", "VinylDNS", clock_.Now())) req.Header.push_back(std::move(h));
    return req;
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "find zone", Signed("GET", "/zones/name/" + URLEscape(candidate), {})));
      if (res.Status == 404) continue;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("find zone", res);
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("vinyldns", "find zone", res.Body));
      const auto* z = j.contains("zone") && j["zone"].is_object() ? &j["zone"] : nullptr;
      std::string id = z ? IDOf(*z) : "";
      if (id.empty() || !z || Dotless(StringAt(*z, "name")) != candidate) {
        return api_.Fail("find zone", "the answer names no zone: " + Shown(j));
      }
      return ZoneRef{.Name = candidate, .ID = id};
    }
    return api_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
  }

  Result<RecordSet> ReadSet(const base::Context& ctx, Where& w) const {
    const std::string path = "/zones/" + URLEscape(w.ZoneID) + "/recordsets";
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "read record set", "",
                                              [&](const base::Context& c, const std::string& from) -> Result<Page> {
                                                Query q = {{"recordNameFilter", w.Name}, {"maxItems", "100"}};
                                                if (!from.empty()) q.emplace_back("startFrom", from);
                                                QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read record set", Signed("GET", path, q)));
                                                QV_ASSIGN_OR_RETURN(auto sets, ArrayAt(api_, "read record set", j, "recordSets", "record sets"));
                                                Page p{.Items = std::move(sets), .Next = std::nullopt};
                                                if (j.contains("nextId") && !j["nextId"].is_null()) p.Next = IDOf(j, "nextId");
                                                return p;
                                              }));
    RecordSet out;
    w.SetID.clear();
    for (const auto& s : items) {
      if (!s.is_object() || StringAt(s, "type") != "TXT" || Dotless(StringAt(s, "name")) != Dotless(w.Name)) continue;
      if (out.Exists) return api_.Fail("read record set", "the zone lists the TXT set at " + w.Name + " twice");
      out.Exists = true;
      out.TTL = static_cast<int>(IntAt(s, "ttl", ttl_));
      w.SetID = IDOf(s);
      w.Set = s;
      if (w.SetID.empty() || !s.contains("records") || !s["records"].is_array()) {
        return api_.Fail("read record set", "a record set without id or records: " + Shown(s));
      }
      for (const auto& r : s["records"]) {
        if (!r.is_object() || !r.contains("text") || !r["text"].is_string()) {
          return api_.Fail("read record set", "a TXT record without text: " + Shown(r));
        }
        out.Values.push_back(r["text"].get<std::string>());
      }
    }
    return out;
  }

  Result<WriteOutcome> WriteSet(const base::Context& ctx, const Where& w, const RecordSet& next) const {
    const std::string sets = "/zones/" + URLEscape(w.ZoneID) + "/recordsets";
    nlohmann::json records = nlohmann::json::array();
    for (const auto& v : next.Values) records.push_back({{"text", v}});
    httpc::Request req;
    if (next.Values.empty()) {
      req = Signed("DELETE", sets + "/" + URLEscape(w.SetID), {});
    } else {
      nlohmann::json body = {{"zoneId", w.ZoneID}, {"name", w.Name}, {"type", "TXT"},
                             {"ttl", next.Exists ? next.TTL : ttl_}, {"records", records}};
      if (next.Exists && !w.SetID.empty()) {
        body["id"] = w.SetID;
        if (w.Set.contains("ownerGroupId")) body["ownerGroupId"] = w.Set["ownerGroupId"];
        req = Signed("PUT", sets + "/" + URLEscape(w.SetID), {}, &body);
      } else {
        req = Signed("POST", sets, {}, &body);
      }
    }
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "write record set", std::move(req)));
    if (res.Status == 409) return WriteOutcome::Conflict;
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("write record set", res);
    QV_ASSIGN_OR_RETURN(auto change, ParseJSON("vinyldns", "write record set", res.Body));
    std::string change_id = IDOf(change);
    std::string set_id = change.contains("recordSet") ? IDOf(change["recordSet"]) : "";
    if (change_id.empty() || set_id.empty()) {
      return api_.Fail("write record set", "the answer holds no change: " + Shown(change));
    }
    const std::string url = sets + "/" + URLEscape(set_id) + "/changes/" + URLEscape(change_id);
    QV_RETURN_IF_ERROR(PollJob(ctx, api_, clock_, "write record set", timing_.Interval, timing_.Timeout,
                               [&](const base::Context& c) -> Result<JobStatus> {
                                 QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "check change", Signed("GET", url, {})));
                                 std::string status = StringAt(j, "status");
                                 if (status == "Complete") return JobStatus{.Done = true};
                                 if (status == "Pending") return JobStatus{};
                                 return JobStatus{.Failed = true, .Message = StringAt(j, "systemMessage")};
                               }));
    return WriteOutcome::Written;
  }

  SigV4Credentials creds_;
  bool quote_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory VinylDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("vinyldns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "vinyldns", "VINYLDNS_HOST"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("VINYLDNS_ACCESS_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("VINYLDNS_SECRET_KEY"));
    QV_ASSIGN_OR_RETURN(bool quote, b.V.Bool("VINYLDNS_QUOTE_VALUE", false));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "vinyldns", "VINYLDNS",
                                                        {.TTL = 30, .PropagationTimeout = 120, .PollingInterval = 4}));
    return std::unique_ptr<DNSProvider>(std::make_unique<vinyldnsProvider>(
        std::move(base), std::move(settings), SigV4Credentials{.AccessKeyID = key, .SecretAccessKey = secret,
                                                               .SessionToken = ""},
        quote, b.Clock));
  });
}

}  // namespace quorvane::acme::providers
