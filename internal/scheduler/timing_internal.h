#pragma once

// The scheduler's timing rules, shared by scheduler.cpp and the package's tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "store/certificate.h"

namespace quorvane::scheduler {

// Days before expiry at which a warning is due, most distant first. The
// first also bounds the certificates examined.
inline constexpr std::array<int, 4> kExpiryStages{30, 14, 7, 1};

// Whether the candidate is due at now: never while a retry delay is pending;
// at once when pending, failed or without expiry; else from its renewal time
// on (the kept RenewAt when set, else renewAt).
bool due(const store::RenewalCandidate& cert, base::Time now);
inline bool due(const store::Certificate& cert, base::Time now) { return due(cert.Candidate(), now); }

// When the certificate should renew: RenewBeforeDays before expiry (or after
// two thirds of a lifetime shorter than that window), moved by up to a sixth
// of the remaining time either way by the certificate's jitter.
base::Time renewAt(const store::RenewalCandidate& cert);
inline base::Time renewAt(const store::Certificate& cert) { return renewAt(cert.Candidate()); }

// A value in [0, 1) fixed by the ID and the expiry second, spread evenly
// across certificates.
double jitter(std::string_view id, base::Time not_after);

// The delay after the failure with this retry count (the count before the
// failure): base doubling per failure in a row, never above max.
base::Duration backoff(std::int64_t retry_count, base::Duration base, base::Duration max);

// The start of the most advanced warning stage reached at now, if any.
std::optional<base::Time> expiryStage(base::Time not_after, base::Time now);

// Whole days left until not_after, truncated toward zero.
std::int64_t daysLeft(base::Time not_after, base::Time now);

}  // namespace quorvane::scheduler
