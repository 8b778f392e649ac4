// Gandi's legacy XML-RPC API (v4), for accounts that still hold a v4 key.
// Follows doc.rpc.gandi.net: the Domain API reference and its FAQ ("How to
// manage your zones"): every method takes the API key first; domain.list
// pages with items_per_page and page (from 0); domain.info names the
// domain's zone_id; a zone is changed by making a new version from the
// active one (domain.zone.version.new), adding or deleting records in it
// (domain.zone.record.add, domain.zone.record.delete, listed with
// domain.zone.record.list; version 0 is the active one) and activating it
// (domain.zone.version.set). Keys of the current Gandi API belong to the
// gandiv5 code. Of these pages only the FAQ could be read here (paging,
// zone listing and cloning); the version and record methods follow this
// program's reading of the reference.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/xmlrpc.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

using xmlrpc::Value;

constexpr std::string_view kGandiRPC = "https://rpc.gandi.net/xmlrpc/";
constexpr int kGandiPageSize = 100;

class gandiProvider final : public RESTProvider {
 public:
  gandiProvider(std::string url, RESTSettings settings, std::string key)
      : RESTProvider(url, std::move(settings)), url_(std::move(url)), key_(std::move(key)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, ch.FQDN));
    const auto& [zone_id, rel] = where;
    QV_ASSIGN_OR_RETURN(bool present, Holds(ctx, zone_id, rel, ch.Value));
    if (present) return Ok();
    QV_ASSIGN_OR_RETURN(auto version, NewVersion(ctx, zone_id));
    Value record = Value::Struct({{"name", Value::String(rel)},
                                  {"type", Value::String("TXT")},
                                  {"value", Value::String(ch.Value)},
                                  {"ttl", Value::Int(ttl_)}});
    QV_RETURN_IF_ERROR(Call(ctx, "add record", "domain.zone.record.add", {Value::Int(zone_id), Value::Int(version), record}));
    return Activate(ctx, zone_id, version);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, ch.FQDN));
    const auto& [zone_id, rel] = where;
    QV_ASSIGN_OR_RETURN(bool present, Holds(ctx, zone_id, rel, ch.Value));
    if (!present) return Ok();
    QV_ASSIGN_OR_RETURN(auto version, NewVersion(ctx, zone_id));
    Value match = Value::Struct(
        {{"name", Value::String(rel)}, {"type", Value::String("TXT")}, {"value", Value::String(ch.Value)}});
    QV_ASSIGN_OR_RETURN(auto removed, Call(ctx, "delete record", "domain.zone.record.delete",
                                           {Value::Int(zone_id), Value::Int(version), match}));
    if (removed.Type() != Value::Kind::Int) return api_.Fail("delete record", "the answer is no count of records");
    return Activate(ctx, zone_id, version);
  }

 private:
  // A fault about the key itself most likely means a key of the current
  // API, which this one does not know.
  Result<Value> Call(const base::Context& ctx, std::string_view step, std::string_view method, std::vector<Value> args) const {
    std::vector<Value> params = {Value::String(key_)};
    for (auto& a : args) params.push_back(std::move(a));
    // The endpoint ends in a slash, which the address kept in base_ lost.
    httpc::Request req{.Method = "POST", .URL = url_};
    req.Header.emplace_back("Content-Type", "text/xml");
    req.Body = xmlrpc::EncodeCall(method, params);
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, step, std::move(req)));
    auto answer = xmlrpc::DecodeResponse(res.Body);
    if (!answer) return api_.Fail(step, answer.error().Message());
    if (answer->Fault) {
      std::string what = "fault " + std::to_string(answer->Fault->Code) + ": " + BodySnippet(answer->Fault->Text);
      const std::string lower = base::ToLowerASCII(answer->Fault->Text);
      if (lower.find("apikey") != std::string::npos || lower.find("api key") != std::string::npos) {
        what += "; this code needs a key of Gandi's v4 API, for a key of the current API choose gandiv5";
      }
      return api_.Fail(step, what);
    }
    return std::move(answer->Result);
  }

  // The zone_id of the account's domain that holds fqdn, and fqdn's name
  // in it ("@" at the apex).
  Result<std::pair<std::int32_t, std::string>> Locate(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto domains, ListPages(ctx, api_, "find zone", "0",
                                                [&](const base::Context& c, const std::string& page) -> Result<Page> {
                                                  return DomainPage(c, std::stoi(page));
                                                }));
    std::vector<std::string> names;
    for (const auto& d : domains) names.push_back(d.get<std::string>());
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api_, fqdn, names));
    QV_ASSIGN_OR_RETURN(auto info, Call(ctx, "find zone", "domain.info", {Value::String(zone)}));
    const Value* id = info.Find("zone_id");
    if (!id || id->Type() != Value::Kind::Int) {
      return api_.Fail("find zone", "the domain " + zone + " has no zone of its own (zone_id)");
    }
    std::string rel = RelativeName(Dotless(fqdn), zone);
    return std::pair{id->AsInt(), rel.empty() ? std::string("@") : rel};
  }

  Result<Page> DomainPage(const base::Context& ctx, int page) const {
    Value opts = Value::Struct({{"items_per_page", Value::Int(kGandiPageSize)}, {"page", Value::Int(page)}});
    QV_ASSIGN_OR_RETURN(auto list, Call(ctx, "find zone", "domain.list", {opts}));
    if (list.Type() != Value::Kind::Array) return api_.Fail("find zone", "the answer is no list of domains");
    Page out;
    for (const auto& d : list.Items()) {
      std::string fqdn = Dotless(d.Text("fqdn"));
      if (d.Type() != Value::Kind::Struct || fqdn.empty()) return api_.Fail("find zone", "a listed domain has no fqdn");
      out.Items.emplace_back(fqdn);
    }
    // Pages are read until one comes back empty: a server may hold pages
    // to fewer items than asked for.
    if (!out.Items.empty()) out.Next = std::to_string(page + 1);
    return out;
  }

  // Whether the active version holds our value at rel.
  Result<bool> Holds(const base::Context& ctx, std::int32_t zone_id, const std::string& rel, const std::string& value) const {
    Value opts = Value::Struct({{"name", Value::String(rel)}, {"type", Value::String("TXT")}});
    QV_ASSIGN_OR_RETURN(auto list, Call(ctx, "list records", "domain.zone.record.list",
                                        {Value::Int(zone_id), Value::Int(0), opts}));
    if (list.Type() != Value::Kind::Array) return api_.Fail("list records", "the answer is no list of records");
    bool found = false;
    for (const auto& r : list.Items()) {
      if (r.Type() != Value::Kind::Struct) return api_.Fail("list records", "a listed record is no struct");
      found = found || (r.Text("name") == rel && r.Text("type") == "TXT" && Unquoted(r.Text("value")) == value);
    }
    return found;
  }

  Result<std::int32_t> NewVersion(const base::Context& ctx, std::int32_t zone_id) const {
    QV_ASSIGN_OR_RETURN(auto v, Call(ctx, "new zone version", "domain.zone.version.new", {Value::Int(zone_id)}));
    if (v.Type() != Value::Kind::Int || v.AsInt() <= 0) return api_.Fail("new zone version", "the answer is no version number");
    return v.AsInt();
  }

  Result<void> Activate(const base::Context& ctx, std::int32_t zone_id, std::int32_t version) const {
    QV_ASSIGN_OR_RETURN(auto done, Call(ctx, "activate zone version", "domain.zone.version.set",
                                        {Value::Int(zone_id), Value::Int(version)}));
    if (done.Type() != Value::Kind::Bool || !done.AsBool()) {
      return api_.Fail("activate zone version", "the API did not activate version " + std::to_string(version));
    }
    return Ok();
  }

  std::string url_, key_;
};

}  // namespace

DNSProviderFactory GandiFactory(const BuiltinOptions& options) {
  return MakeFactory("gandi", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("GANDI_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "gandi", "GANDI",
                                                        {.TTL = 300, .HTTPTimeout = 60, .PropagationTimeout = 2400,
                                                         .PollingInterval = 60}));
    return std::unique_ptr<DNSProvider>(
        std::make_unique<gandiProvider>(b.BaseURL("gandi", kGandiRPC), std::move(settings), key));
  });
}

}  // namespace quorvane::acme::providers
