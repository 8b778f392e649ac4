#include "acme/providers/records.h"

#include <algorithm>
#include <set>

#include "base/duration.h"
#include "base/strings.h"
#include "base/wake.h"

namespace quorvane::acme::providers {

Result<RESTSettings> ReadRESTSettings(const Build& b, std::string_view code, std::string_view prefix,
                                      const RESTDefaults& defaults) {
  const std::string p(prefix);
  QV_ASSIGN_OR_RETURN(int ttl, b.V.Int(p + "_TTL", defaults.TTL));
  QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds(p + "_HTTP_TIMEOUT", defaults.HTTPTimeout));
  QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, prefix, defaults.PropagationTimeout, defaults.PollingInterval,
                                            defaults.Sequence));
  API api(std::string(code), timeout);
  api.SetSecrets(b.Secrets);
  return RESTSettings{.TTL = std::max(ttl, defaults.MinTTL), .Timing = timing, .Api = std::move(api)};
}

std::string WithoutTrailingSlash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

Result<std::string> APIAddress(const Build& b, std::string_view var, std::string_view code, std::string_view usual) {
  std::string url = WithoutTrailingSlash(b.V.Or(var, b.BaseURL(code, usual)));
  if (auto parts = SplitURL(url); !parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
    return Error(std::string(var) + ": not an http or https address: " + base::Quote(url));
  }
  return url;
}

namespace {

// err under "<provider>: <step>", unless it names the provider already
// (errors of the API's own calls do).
Error Named(const API& api, std::string_view step, Error err) {
  if (err.Message().starts_with(api.Provider() + ": ")) return err;
  return Wrap(api.Provider() + ": " + std::string(step), std::move(err));
}

}  // namespace

Result<std::string> FindZoneByName(const base::Context& ctx, const API& api, std::string_view fqdn,
                                   const std::function<Result<bool>(const base::Context&, const std::string&)>& exists) {
  for (const auto& candidate : ZoneCandidates(fqdn)) {
    auto found = exists(ctx, candidate);
    if (!found) return Named(api, "find zone", std::move(found).error());
    if (*found) return candidate;
  }
  return api.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
}

Result<std::string> FindZoneInListing(const API& api, std::string_view fqdn, const std::vector<std::string>& zones) {
  if (auto best = LongestZone(fqdn, zones)) return *best;
  return api.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
}

Result<std::vector<nlohmann::json>> ListPages(const base::Context& ctx, const API& api, std::string_view step,
                                              std::string first, const PageFetch& fetch) {
  std::vector<nlohmann::json> all;
  std::string cursor = std::move(first);
  for (int page = 0;; page++) {
    if (page >= kMaxPages) {
      return api.Fail(step, "the listing goes on beyond " + std::to_string(kMaxPages) + " pages");
    }
    QV_RETURN_IF_ERROR(ctx.Check());
    auto got = fetch(ctx, cursor);
    if (!got) return got.error();
    for (auto& item : got->Items) all.push_back(std::move(item));
    if (!got->Next || got->Next->empty()) return all;
    // A server that names the same page again would keep us here.
    if (*got->Next == cursor) return api.Fail(step, "the listing names the same page as the next one");
    cursor = std::move(*got->Next);
  }
}

Result<std::vector<nlohmann::json>> ListNumberedPages(
    const base::Context& ctx, const API& api, std::string_view step, const std::function<std::string(int)>& url_of,
    std::string_view key, std::string_view what, const std::function<bool(const nlohmann::json&, int)>& more_after) {
  return ListPages(ctx, api, step, "1", [&](const base::Context& c, const std::string& cursor) -> Result<Page> {
    const int page = std::stoi(cursor);
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url_of(page))));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, key, what));
    Page p{.Items = std::move(items), .Next = std::nullopt};
    if (more_after(j, page)) p.Next = std::to_string(page + 1);
    return p;
  });
}

std::string Shown(const nlohmann::json& j) {
  return BodySnippet(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

long long IntAt(const nlohmann::json& j, std::string_view key, long long fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

std::optional<std::string> NextLink(std::string_view link_header) {
  // <url>; rel="next", <url>; rel="last"
  std::size_t at = 0;
  while (at < link_header.size()) {
    auto open = link_header.find('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = link_header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    auto end = link_header.find('<', close);
    std::string_view params = link_header.substr(close + 1, end == std::string_view::npos ? end : end - close - 1);
    std::string lower = base::ToLowerASCII(params);
    for (std::string_view form : {"rel=\"next\"", "rel=next"}) {
      auto pos = lower.find(form);
      if (pos != std::string::npos &&
          (pos + form.size() == lower.size() || lower[pos + form.size()] == ';' || lower[pos + form.size()] == ',' ||
           lower[pos + form.size()] == ' ')) {
        return std::string(link_header.substr(open + 1, close - open - 1));
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    at = end;
  }
  return std::nullopt;
}

std::string IDOf(const nlohmann::json& item, std::string_view key) {
  if (!item.is_object()) return "";
  auto it = item.find(key);
  if (it == item.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return "";
}

Result<std::vector<nlohmann::json>> ArrayAt(const API& api, std::string_view step, const nlohmann::json& j,
                                            std::string_view key, std::string_view what) {
  const nlohmann::json* at = &j;
  for (const auto& member : base::Split(key, "/")) {
    if (!at->is_object() || !at->contains(member)) {
      at = nullptr;
      break;
    }
    at = &(*at)[std::string(member)];
  }
  if (!at || !at->is_array()) return api.Fail(step, "the answer lists no " + std::string(what) + ": " + Shown(j));
  return at->get<std::vector<nlohmann::json>>();
}

Result<std::vector<ListedRecord>> ReadRecords(const API& api, std::string_view step,
                                              const std::vector<nlohmann::json>& items, const RecordFields& fields) {
  std::vector<ListedRecord> out;
  std::set<std::string> ids;
  for (const auto& item : items) {
    if (!item.is_object()) return api.Fail(step, "a listed record is no object");
    const nlohmann::json& body = fields.Nest.empty() ? item : item.value(std::string(fields.Nest), nlohmann::json());
    if (!body.is_object()) return api.Fail(step, "a listed record has no attributes");
    ListedRecord r;
    r.ID = IDOf(item, fields.ID);
    if (r.ID.empty()) return api.Fail(step, "a listed record has no id");
    if (!ids.insert(r.ID).second) return api.Fail(step, "the record id " + BodySnippet(r.ID) + " is listed twice");
    auto text = [&](std::string_view key, std::string& to) -> Result<void> {
      if (key.empty()) return Ok();
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return Ok();
      if (!it->is_string()) return api.Fail(step, "the " + std::string(key) + " of a listed record is no text");
      to = it->get<std::string>();
      return Ok();
    };
    QV_RETURN_IF_ERROR(text(fields.Name, r.Name));
    QV_RETURN_IF_ERROR(text(fields.Type, r.Type));
    QV_RETURN_IF_ERROR(text(fields.Value, r.Value));
    r.Value = Unquoted(r.Value);
    if (!fields.TTL.empty()) {
      auto it = body.find(fields.TTL);
      if (it != body.end() && it->is_number() && it->get<double>() < 0) {
        return api.Fail(step, "a listed record has a negative TTL");
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> TXTRecordIDs(const std::vector<ListedRecord>& records, std::string_view value,
                                      const std::function<bool(const std::string&)>& at_name) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (base::EqualFoldASCII(r.Type, "TXT") && r.Value == value && at_name(r.Name)) out.push_back(r.ID);
  }
  return out;
}

Result<void> DeleteTXTRecords(const base::Context& ctx, const API& api, const std::vector<nlohmann::json>& items,
                              const RecordFields& fields, std::string_view value,
                              const std::function<bool(const std::string&)>& at_name,
                              const std::function<std::string(const std::string&)>& url_of) {
  QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api, "list records", items, fields));
  for (const auto& id : TXTRecordIDs(records, value, at_name)) {
    QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api, url_of(id)));
  }
  return Ok();
}

Result<ZoneRef> SearchZone(const base::Context& ctx, const API& api, std::string_view fqdn,
                           const std::function<std::string(const std::string&)>& url_of, std::string_view key,
                           std::string_view name_key, std::string_view id_key) {
  for (const auto& candidate : ZoneCandidates(fqdn)) {
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(url_of(candidate))));
    std::vector<nlohmann::json> zones;
    if (key.empty()) {
      if (!j.is_array()) return api.Fail("find zone", "the answer lists no zones: " + Shown(j));
      zones = j.get<std::vector<nlohmann::json>>();
    } else {
      QV_ASSIGN_OR_RETURN(zones, ArrayAt(api, "find zone", j, key, "zones"));
    }
    for (const auto& z : zones) {
      if (Dotless(StringAt(z, name_key)) != candidate) continue;
      std::string id = IDOf(z, id_key);
      if (id.empty()) return api.Fail("find zone", "the zone " + candidate + " has no id");
      return ZoneRef{candidate, id};
    }
  }
  return api.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
}

Result<ZoneRef> ZoneFromListing(const API& api, std::string_view fqdn, const std::vector<nlohmann::json>& zones,
                                std::string_view name_key, std::string_view id_key) {
  std::vector<std::string> names;
  for (const auto& z : zones) names.push_back(StringAt(z, name_key));
  QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api, fqdn, names));
  for (const auto& z : zones) {
    if (Dotless(StringAt(z, name_key)) == zone && !IDOf(z, id_key).empty()) return ZoneRef{zone, IDOf(z, id_key)};
  }
  return api.Fail("find zone", "the zone " + zone + " has no id");
}

Result<void> PlainRecordsProvider::Present(const base::Context& ctx, const DNSChallenge& ch) {
  QV_ASSIGN_OR_RETURN(ZoneRef zone, calls_.FindZone(ctx, api_, ch.FQDN));
  const std::string fqdn = Dotless(ch.FQDN);
  QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, calls_.Create(zone, RelativeName(fqdn, zone.Name), fqdn, ch.Value)));
  return Ok();
}

Result<void> PlainRecordsProvider::CleanUp(const base::Context& ctx, const DNSChallenge& ch) {
  QV_ASSIGN_OR_RETURN(ZoneRef zone, calls_.FindZone(ctx, api_, ch.FQDN));
  const std::string fqdn = Dotless(ch.FQDN);
  const std::string rel = RelativeName(fqdn, zone.Name);
  QV_ASSIGN_OR_RETURN(auto items, calls_.List(ctx, api_, zone, rel));
  const bool full = calls_.FullNames;
  return DeleteTXTRecords(
      ctx, api_, items, calls_.Fields, ch.Value,
      [&](const std::string& n) {
        std::string name = Dotless(n);
        return full ? name == fqdn : name == rel || (rel.empty() && name == "@");
      },
      [&](const std::string& id) { return calls_.DeleteURL(zone, id); });
}

Result<nlohmann::json> CreateRecord(const base::Context& ctx, const API& api, httpc::Request req) {
  return api.JSON(ctx, "create record", std::move(req));
}

Result<void> DeleteRecordByID(const base::Context& ctx, const API& api, std::string url) {
  httpc::Request req;
  req.Method = "DELETE";
  req.URL = std::move(url);
  QV_ASSIGN_OR_RETURN(httpc::Response res, api.Send(ctx, "delete record", std::move(req)));
  if (res.Status == 404 || res.Status == 410) return Ok();
  if (res.Status < 200 || res.Status > 299) return api.StatusError("delete record", res);
  auto j = ParseBounded(res.Body);
  if (std::string why = j.is_discarded() ? "" : api.FailureIn(j); !why.empty()) {
    return api.Fail("delete record", "the provider reports an error: " + BodySnippet(why));
  }
  return Ok();
}

namespace {

Result<RecordSet> ReadSet(const base::Context& ctx, const API& api, const RecordSetIO& io, std::string_view step) {
  auto set = io.Read(ctx);
  if (!set) return Named(api, step, std::move(set).error());
  return set;
}

bool Holds(const RecordSet& set, std::string_view value) {
  return std::find(set.Values.begin(), set.Values.end(), value) != set.Values.end();
}

}  // namespace

Result<RecordSet> TXTSetOfRRSets(const API& api, std::string_view step, const std::vector<nlohmann::json>& sets,
                                 const std::string& name, int ttl) {
  RecordSet set;
  for (const auto& s : sets) {
    if (!base::EqualFoldASCII(StringAt(s, "name"), name) || StringAt(s, "type") != "TXT") continue;
    if (set.Exists) return api.Fail(step, "the TXT record set at " + name + " is listed twice");
    set.Exists = true;
    set.TTL = static_cast<int>(IntAt(s, "ttl", ttl));
    if (!s.contains("records") || !s["records"].is_array()) {
      return api.Fail(step, "the record set has no records: " + Shown(s));
    }
    for (const auto& r : s["records"]) {
      if (!r.is_object() || !r.contains("content") || !r["content"].is_string()) {
        return api.Fail(step, "a record of the set has no text content");
      }
      set.Values.push_back(Unquoted(r["content"].get<std::string>()));
    }
  }
  return set;
}

Result<RecordSet> TXTSetOfValues(const API& api, std::string_view step, const nlohmann::json& j, std::string_view key,
                                 std::string_view ttl_key, int ttl) {
  QV_ASSIGN_OR_RETURN(auto values, ArrayAt(api, step, j, key, "values"));
  RecordSet set{.Exists = true, .Values = {}, .ETag = "", .TTL = static_cast<int>(IntAt(j, ttl_key, ttl))};
  for (const auto& v : values) {
    if (!v.is_string()) return api.Fail(step, "a value of the record set is no text");
    set.Values.push_back(Unquoted(v.get<std::string>()));
  }
  return set;
}

Result<void> RewriteRecordSet(const base::Context& ctx, const API& api, const RecordSetIO& io,
                              std::string_view value, SetChange change) {
  const bool add = change == SetChange::Add;
  for (int attempt = 0;; attempt++) {
    QV_ASSIGN_OR_RETURN(RecordSet set, ReadSet(ctx, api, io, "read record set"));
    if (Holds(set, value) == add) return Ok();
    RecordSet next = set;
    if (add) {
      next.Values.emplace_back(value);
    } else {
      std::erase(next.Values, std::string(value));
    }
    auto wrote = io.Write(ctx, next);
    if (!wrote) return Named(api, "write record set", std::move(wrote).error());
    if (*wrote == WriteOutcome::Conflict) {
      // Someone changed the set between our read and our write: their
      // change stays, ours is made again on what they left.
      if (attempt == 0) continue;
      return api.Fail("write record set", "the record set changed again while it was written");
    }
    QV_ASSIGN_OR_RETURN(RecordSet after, ReadSet(ctx, api, io, "confirm record set"));
    if (Holds(after, value) != add) {
      return api.Fail("confirm record set", add ? "the new value is not in the record set after the write"
                                                : "the value is still in the record set after the write");
    }
    return Ok();
  }
}

Result<void> PollJob(const base::Context& ctx, const API& api, const base::Clock& clock, std::string_view step,
                     std::chrono::nanoseconds interval, std::chrono::nanoseconds limit,
                     const std::function<Result<JobStatus>(const base::Context&)>& check) {
  const base::Time deadline = clock.Now() + limit;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  while (true) {
    auto status = check(ctx);
    if (!status) return Named(api, step, std::move(status).error());
    if (status->Failed) {
      std::string why = BodySnippet(status->Message);
      return api.Fail(step, why.empty() ? "the job failed" : "the job failed: " + why);
    }
    if (status->Done) return Ok();
    if (clock.Now() >= deadline) {
      return api.Fail(step, "the job is not done after " + base::FormatDuration(limit));
    }
    auto left = std::chrono::duration_cast<base::Duration>(deadline - clock.Now());
    if (!base::Sleep(ctx, clock, std::min<base::Duration>(interval, left))) return *ctx.Err();
  }
}

}  // namespace quorvane::acme::providers
