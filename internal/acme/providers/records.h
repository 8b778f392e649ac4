#pragma once

// Steps most provider APIs share, each named in its errors: finding the
// zone, reading a listing page by page, creating and deleting one record,
// rewriting a whole record set, and waiting for an asynchronous job.
// Included by acme/providers/*.cpp only.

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

// The URL of rel="next" in an HTTP Link header (RFC 8288), or nullopt.
std::optional<std::string> NextLink(std::string_view link_header);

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
