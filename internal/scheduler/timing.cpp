#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/timefmt.h"
#include "ossl/ossl.h"
#include "scheduler/timing_internal.h"

namespace quorvane::scheduler {
namespace {

// AddDate takes an int; a renewal window beyond that range is no real setting.
int ClampDays(std::int64_t days) {
  return static_cast<int>(
      std::clamp<std::int64_t>(days, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

base::Duration Between(base::Time from, base::Time to) {
  return std::chrono::duration_cast<base::Duration>(to - from);
}

using base::Plus;

}  // namespace

bool due(const store::RenewalCandidate& cert, base::Time now) {
  if (!base::IsZero(cert.NextAttemptAt) && cert.NextAttemptAt > now) return false;
  if (cert.Status == store::kStatusPending || cert.Status == store::kStatusError) return true;
  if (!base::IsZero(cert.RenewAt)) return now >= cert.RenewAt;
  if (base::IsZero(cert.NotAfter)) return true;
  return now >= renewAt(cert);
}

base::Time renewAt(const store::RenewalCandidate& cert) {
  base::Time base = base::AddDate(cert.NotAfter, 0, 0, -ClampDays(cert.RenewBeforeDays));
  bool renewed = !base::IsZero(cert.LastRenewedAt);
  if (renewed && base <= cert.LastRenewedAt) {
    // life * 2 / 3 without the overflow of the product.
    std::int64_t life = Between(cert.LastRenewedAt, cert.NotAfter).count();
    base = Plus(cert.LastRenewedAt, base::Duration(life / 3 * 2 + life % 3 * 2 / 3));
  }
  base::Duration spread = Between(base, cert.NotAfter) / 6;
  if (renewed) spread = std::min(spread, Between(cert.LastRenewedAt, base) / 2);
  if (spread <= base::Duration::zero()) return base;
  double j = jitter(cert.ID, cert.NotAfter);
  double shift = (2 * j - 1) * static_cast<double>(spread.count());
  return Plus(base, base::Duration(static_cast<std::int64_t>(std::trunc(shift))));
}

double jitter(std::string_view id, base::Time not_after) {
  std::string text(id);
  text += '|';
  text += std::to_string(base::ToUnix(not_after));
  std::string digest = ossl::SHA256(text);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

base::Duration backoff(std::int64_t retry_count, base::Duration base, base::Duration max) {
  std::int64_t attempt = std::max<std::int64_t>(retry_count + 1, 1);
  base::Duration d = base;
  for (std::int64_t i = 1; i < attempt && d < max; ++i) {
    if (d >= max - d) return max;  // doubling would reach the bound
    d += d;
  }
  return std::min(d, max);
}

std::optional<base::Time> expiryStage(base::Time not_after, base::Time now) {
  std::optional<base::Time> reached;
  for (int days : kExpiryStages) {
    base::Time start = base::AddDate(not_after, 0, 0, -days);
    if (now >= start) reached = start;
  }
  return reached;
}

std::int64_t daysLeft(base::Time not_after, base::Time now) {
  double hours = std::chrono::duration<double, std::ratio<3600>>(not_after - now).count();
  return static_cast<std::int64_t>(hours / 24);
}

}  // namespace quorvane::scheduler
