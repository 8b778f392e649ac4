#pragma once

// Steps most provider APIs share, each named in its errors: finding the
// zone, reading a listing page by page, creating and deleting one record,
// rewriting a whole record set, and waiting for an asynchronous job.
// Included by the files of acme/providers only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/providers/common.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::acme::providers {

// What most REST integrations read beside their credential: the TTL of new
// records (raised to the provider's minimum), the HTTP time-out and the
// propagation timing.
struct RESTDefaults {
  int TTL = 120;
  int MinTTL = 0;
  int HTTPTimeout = 30;
  int PropagationTimeout = 60;
  int PollingInterval = 2;
  int Sequence = 0;
};
struct RESTSettings {
  int TTL = 0;
  PropagationTiming Timing;
  API Api;
};
// <prefix>_TTL, <prefix>_HTTP_TIMEOUT and TimingOf(prefix), with an API
// named code that keeps the build's secrets out of its errors.
Result<RESTSettings> ReadRESTSettings(const Build& b, std::string_view code, std::string_view prefix,
                                      const RESTDefaults& defaults);
// url without trailing slashes.
std::string WithoutTrailingSlash(std::string url);
// The API address var names, else the code's usual one; without trailing
// slashes, and only http or https.
Result<std::string> APIAddress(const Build& b, std::string_view var, std::string_view code, std::string_view usual);

// The state most REST integrations keep: their API address, the TTL of new
// records, the timing and the API.
class RESTProvider : public DNSProvider {
 public:
  RESTProvider(std::string base, RESTSettings settings)
      : base_(WithoutTrailingSlash(std::move(base))), ttl_(settings.TTL), timing_(settings.Timing),
        api_(std::move(settings.Api)) {}
  PropagationTiming Timing() const override { return timing_; }

 protected:
  std::string base_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

// The zone of fqdn by exact-name lookups over ZoneCandidates, longest
// first: the first candidate for which exists answers true. Fails with
// "<provider>: find zone: ..." when none does or a lookup fails.
Result<std::string> FindZoneByName(const base::Context& ctx, const API& api, std::string_view fqdn,
                                   const std::function<Result<bool>(const base::Context&, const std::string&)>& exists);
// The longest of zones (a complete listing) that holds fqdn, or
// "<provider>: find zone: no zone of this account holds ...".
Result<std::string> FindZoneInListing(const API& api, std::string_view fqdn, const std::vector<std::string>& zones);

// One page of a listing and where the next one is (nullopt or empty: this
// was the last).
struct Page {
  std::vector<nlohmann::json> Items;
  std::optional<std::string> Next;
};
using PageFetch = std::function<Result<Page>(const base::Context& ctx, const std::string& cursor)>;

// Every item of a listing, fetching from first on until a page has no next
// one. More than kMaxPages pages, or a next page equal to the one just
// read, fail with "<provider>: <step>: ..." rather than loop.
Result<std::vector<nlohmann::json>> ListPages(const base::Context& ctx, const API& api, std::string_view step,
                                              std::string first, const PageFetch& fetch);

// Every item of a listing paged by number: GET url_of(page) for page 1,
// 2, ..., the items in the array member key of each answer (what names
// them in errors), while more_after(answer, page) says another page follows.
Result<std::vector<nlohmann::json>> ListNumberedPages(
    const base::Context& ctx, const API& api, std::string_view step, const std::function<std::string(int)>& url_of,
    std::string_view key, std::string_view what, const std::function<bool(const nlohmann::json&, int)>& more_after);

// An answer as text fit for an error (BodySnippet of its JSON form).
std::string Shown(const nlohmann::json& j);

// A whole number member of j; fallback when absent or no whole number.
long long IntAt(const nlohmann::json& j, std::string_view key, long long fallback);

// The URL of rel="next" in an HTTP Link header (RFC 8288), or nullopt.
std::optional<std::string> NextLink(std::string_view link_header);

// The id member key of item as text: a string as it is, a whole number in
// decimal; empty for anything else.
std::string IDOf(const nlohmann::json& item, std::string_view key = "id");

// The array member key of j (a path of members for "a/b"), or
// "<provider>: <step>: the answer lists no <what>".
Result<std::vector<nlohmann::json>> ArrayAt(const API& api, std::string_view step, const nlohmann::json& j,
                                            std::string_view key, std::string_view what);

// Where a provider's record objects keep their fields; Nest names an
// object member that holds all but the id (JSON:API "attributes"). An
// empty key is a field the provider does not send.
struct RecordFields {
  std::string_view ID = "id", Name = "name", Type = "type", Value = "content", TTL = "ttl", Nest = "";
};
// A record of a listing; Name as the provider wrote it, Value unquoted.
struct ListedRecord {
  std::string ID, Name, Type, Value;
};
// The records of a listing, checked: every record has an id, its name,
// type and value are text, its TTL is no negative number, and no id comes
// twice. Anything else fails with "<provider>: <step>: ...".
Result<std::vector<ListedRecord>> ReadRecords(const API& api, std::string_view step,
                                              const std::vector<nlohmann::json>& items, const RecordFields& fields);
// The ids among records of the TXT records with value whose name is
// accepted by at_name.
std::vector<std::string> TXTRecordIDs(const std::vector<ListedRecord>& records, std::string_view value,
                                      const std::function<bool(const std::string&)>& at_name);

// Reads items as records (ReadRecords, errors named "list records") and
// deletes each TXT record with value whose name at_name accepts, at
// url_of(its id), as DeleteRecordByID does.
Result<void> DeleteTXTRecords(const base::Context& ctx, const API& api, const std::vector<nlohmann::json>& items,
                              const RecordFields& fields, std::string_view value,
                              const std::function<bool(const std::string&)>& at_name,
                              const std::function<std::string(const std::string&)>& url_of);

// A zone as a provider addresses it: its name, and its id where the API
// uses one in paths (else the name again).
struct ZoneRef {
  std::string Name, ID;
};
// The zone of fqdn by exact-name searches: for each candidate, longest
// first, GET url_of(candidate) lists zones in the array at key (the answer
// itself for an empty key); the one whose name_key is the candidate gives
// its id_key.
Result<ZoneRef> SearchZone(const base::Context& ctx, const API& api, std::string_view fqdn,
                           const std::function<std::string(const std::string&)>& url_of, std::string_view key,
                           std::string_view name_key = "name", std::string_view id_key = "id");
// The longest zone of a complete listing that holds fqdn, with its id.
Result<ZoneRef> ZoneFromListing(const API& api, std::string_view fqdn, const std::vector<nlohmann::json>& zones,
                                std::string_view name_key = "name", std::string_view id_key = "id");

// An API that keeps one record per value: how it finds the zone, creates
// a TXT record, lists the zone's records and deletes one by id. The calls
// get the provider's API.
struct PlainRecordsAPI {
  std::function<Result<ZoneRef>(const base::Context&, const API&, std::string_view fqdn)> FindZone;
  // The create request for value at rel (relative name, empty at the
  // apex) and fqdn (full name, no dot).
  std::function<httpc::Request(const ZoneRef&, const std::string& rel, const std::string& fqdn,
                               const std::string& value)>
      Create;
  // Every record the zone lists at rel (or more), across pages.
  std::function<Result<std::vector<nlohmann::json>>(const base::Context&, const API&, const ZoneRef&,
                                                    const std::string& rel)>
      List;
  RecordFields Fields;
  // Whether listed names are full names rather than relative ones.
  bool FullNames = false;
  std::function<std::string(const ZoneRef&, const std::string& id)> DeleteURL;
};
// Present creates our record; CleanUp deletes ours alone.
class PlainRecordsProvider final : public DNSProvider {
 public:
  PlainRecordsProvider(RESTSettings settings, PlainRecordsAPI calls)
      : api_(std::move(settings.Api)), timing_(settings.Timing), calls_(std::move(calls)) {}
  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override;
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override;
  PropagationTiming Timing() const override { return timing_; }

 private:
  API api_;
  PropagationTiming timing_;
  PlainRecordsAPI calls_;
};

// Creates one record: the request's JSON answer, errors named "create record".
Result<nlohmann::json> CreateRecord(const base::Context& ctx, const API& api, httpc::Request req);
// Deletes one record by its URL; a record that is gone already (404, 410)
// counts as deleted. Errors named "delete record".
Result<void> DeleteRecordByID(const base::Context& ctx, const API& api, std::string url);

// A record set (all values of one name and type) as the provider holds it.
struct RecordSet {
  bool Exists = false;
  std::vector<std::string> Values;
  std::string ETag;  // for If-Match, where the provider has one
  int TTL = 0;
};
// The TXT set at name (with its trailing dot) among RRsets in the
// PowerDNS style ({"name", "type", "ttl", "records": [{"content"}]}); a
// set at the name listed twice, or records without text, fail.
Result<RecordSet> TXTSetOfRRSets(const API& api, std::string_view step, const std::vector<nlohmann::json>& sets,
                                 const std::string& name, int ttl);

// The TXT set of an answer j that holds its values as text in the array at
// key (ArrayAt's path) and its TTL at ttl_key (ttl where absent); a value
// that is no text fails.
Result<RecordSet> TXTSetOfValues(const API& api, std::string_view step, const nlohmann::json& j, std::string_view key,
                                 std::string_view ttl_key, int ttl);

enum class WriteOutcome { Written, Conflict };
// How one provider reads and writes a record set. Read fails on anything
// short of a complete set. Write sends next (no values: delete the set),
// with next.ETag as If-Match where documented; Conflict means the provider
// refused because the set changed since it was read (412).
struct RecordSetIO {
  std::function<Result<RecordSet>(const base::Context&)> Read;
  std::function<Result<WriteOutcome>(const base::Context&, const RecordSet& next)> Write;
};
enum class SetChange { Add, Remove };

// Adds value to the set, or removes it, keeping every other value: read,
// change, write, read again to confirm. A conflict reads and writes once
// more. Nothing is written when a read fails. Succeeds without a write when
// the set already is as wanted. Errors name "read record set", "write
// record set" or "confirm record set".
Result<void> RewriteRecordSet(const base::Context& ctx, const API& api, const RecordSetIO& io,
                              std::string_view value, SetChange change);

// The state of an asynchronous job of the provider.
struct JobStatus {
  bool Done = false;
  bool Failed = false;
  std::string Message;  // the provider's words for a failure
};

// Checks the job every interval until it is done; a failed job is an error
// with its message, and a job not done within limit is an error too (both
// "<provider>: <step>: ..."). Sleeps on clock; ends with ctx.
Result<void> PollJob(const base::Context& ctx, const API& api, const base::Clock& clock, std::string_view step,
                     std::chrono::nanoseconds interval, std::chrono::nanoseconds limit,
                     const std::function<Result<JobStatus>(const base::Context&)>& check);

}  // namespace quorvane::acme::providers
