#pragma once

// Two ways of changing one TXT value where the API holds more than that
// value in one object: an answers list (one record per name, many values,
// each value an answer of its own) and a whole zone (every record of the
// zone read and written back at once). Both keep everything else exactly
// as it was read, and write nothing after an incomplete read.
// Also: a zone listing checked for zones it names twice, the text of an
// answer that reports a failure, and the calls of the plainest REST shape.
// Included by the files of acme/providers only.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/providers/records.h"

namespace quorvane::acme::providers {

// A record whose answers list holds the values of one name and type.
struct AnswersListIO {
  // The record at the name, or nullopt when there is none; fails on
  // anything short of the whole record.
  std::function<Result<std::optional<nlohmann::json>>(const base::Context&)> Read;
  // The answers list of a record that was read (an error when it has none).
  std::function<Result<std::vector<nlohmann::json>>(const nlohmann::json& record)> Answers;
  // Whether an answer is the one holding value.
  std::function<bool(const nlohmann::json& answer, std::string_view value)> Holds;
  // The answer that holds value.
  std::function<nlohmann::json(std::string_view value)> Answer;
  // Writes answers into the record that was read (nullopt: there was none);
  // an empty list means the record goes.
  std::function<Result<void>(const base::Context&, const std::optional<nlohmann::json>& record,
                             const std::vector<nlohmann::json>& answers)>
      Write;
};

// GET url as JSON for the step; a 404 is no such record (nullopt).
Result<std::optional<nlohmann::json>> ReadIfFound(const base::Context& ctx, const API& api, std::string_view step,
                                                  const std::string& url);

// Adds our answer to the record's list, or removes it, keeping every other
// answer as the provider gave it; the record is deleted only when ours
// was its last answer. Rides on RewriteRecordSet (read, write, confirm).
Result<void> RewriteAnswers(const base::Context& ctx, const API& api, const AnswersListIO& io,
                            std::string_view value, SetChange change);

// A zone whose records are read and written as one list.
struct WholeZoneIO {
  // Every record of the zone; fails unless the listing was complete.
  std::function<Result<std::vector<nlohmann::json>>(const base::Context&)> Read;
  // Whether a record is our TXT value (at our name).
  std::function<bool(const nlohmann::json& record, std::string_view value)> Ours;
  // Our TXT record for value.
  std::function<nlohmann::json(std::string_view value)> Make;
  // Replaces the zone's records with records.
  std::function<Result<void>(const base::Context&, const std::vector<nlohmann::json>& records)> Write;
};

// Adds our record to the zone, or removes it: reads every record, changes
// only ours, writes all back, then reads again and checks that the zone
// is what was written. Errors name "read zone", "write zone" or
// "confirm zone".
Result<void> RewriteZone(const base::Context& ctx, const API& api, const WholeZoneIO& io, std::string_view value,
                         SetChange change);

// A provider whose Present and CleanUp are one rewrite, adding or
// removing our value.
class RewritingProvider : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;
  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Add);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Remove);
  }

 protected:
  virtual Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) = 0;
};

// A provider that keeps our value in the record set at the challenge's
// name: both calls are RewriteRecordSet over the reader and writer SetAt
// gives. They outlive SetAt, so they hold what they use by value.
class RecordSetProvider : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 protected:
  virtual Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) = 0;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) final {
    QV_ASSIGN_OR_RETURN(RecordSetIO io, SetAt(ctx, ch));
    return RewriteRecordSet(ctx, api_, io, ch.Value, change);
  }
};

// Fails with "<provider>: <step>: a record's <key> is no text: ..." unless
// record is an object whose members keys are all text.
Result<void> RequireText(const API& api, std::string_view step, const nlohmann::json& record,
                         std::initializer_list<const char*> keys);

// The provider's message at message_key of an answer that reports a
// failure, or the answer itself when it has none.
std::string NoSuccess(const nlohmann::json& answer, std::string_view message_key);

// The plainest REST shape: GET base + Zones lists the zones (the array at
// ZonesKey, "" for the answer itself); a zone's records sit at
// base + Zones + "/" + id + Records (the array at RecordsKey), created by
// POST of Body there and deleted at their URL plus "/" + record id.
struct ZoneRecordsShape {
  std::string Zones, ZonesKey, NameKey = "name", IDKey = "id";
  std::string Records, RecordsKey;
  RecordFields Fields;
  bool FullNames = false;
  // The create body for value at rel (relative, empty at the apex) or fqdn.
  std::function<nlohmann::json(const std::string& rel, const std::string& fqdn, const std::string& value, int ttl)> Body;
};
PlainRecordsAPI ZoneRecordsCalls(std::string base, ZoneRecordsShape shape, int ttl);

// ZoneFromListing, but a listing that names one zone twice fails with
// "<provider>: find zone: ...": which of the two holds our records cannot
// be told.
Result<ZoneRef> DistinctZoneFromListing(const API& api, std::string_view fqdn, const std::vector<nlohmann::json>& zones,
                                        std::string_view name_key, std::string_view id_key);

}  // namespace quorvane::acme::providers
