#pragma once

// Providers whose API lists a zone's records and adds and deletes them one
// at a time by ID, each in a call of its own.
// Included by the files of acme/providers only.

#include <string>
#include <utility>
#include <vector>

#include "acme/dns_provider.h"
#include "acme/providers/common.h"

namespace quorvane::acme::providers {

// Where our records are: the zone as the API addresses it, and the IDs of
// the TXT records at our name that hold our value.
template <typename Zone>
struct RecordsByID {
  Zone At;
  std::vector<std::string> IDs;
};

// Present adds our record unless one holds our value already, so a retry
// adds no second one; CleanUp deletes every record that holds it.
template <typename Zone>
class ByIDProvider : public DNSProvider {
 public:
  ByIDProvider(std::string base, int ttl, PropagationTiming timing, API api)
      : base_(std::move(base)), ttl_(ttl), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) final {
    QV_ASSIGN_OR_RETURN(RecordsByID<Zone> found, Find(ctx, ch));
    if (!found.IDs.empty()) return Ok();
    return Add(ctx, found.At, ch);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) final {
    QV_ASSIGN_OR_RETURN(RecordsByID<Zone> found, Find(ctx, ch));
    for (const auto& id : found.IDs) QV_RETURN_IF_ERROR(Remove(ctx, found.At, id));
    return Ok();
  }
  PropagationTiming Timing() const override { return timing_; }

 protected:
  virtual Result<RecordsByID<Zone>> Find(const base::Context& ctx, const DNSChallenge& ch) = 0;
  virtual Result<void> Add(const base::Context& ctx, const Zone& zone, const DNSChallenge& ch) = 0;
  virtual Result<void> Remove(const base::Context& ctx, const Zone& zone, const std::string& id) = 0;

  std::string base_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace quorvane::acme::providers
