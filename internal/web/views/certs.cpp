#include "web/views/certs.h"

#include <algorithm>

#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

std::string_view TaskRow::DeployStatus() const { return DeployStatusOf(LastDeployAt, LastDeployError); }

std::string_view TaskRow::DeployStatusOf(base::Time last_deploy_at, std::string_view last_deploy_error) {
  if (base::IsZero(last_deploy_at)) return "pending";
  if (!last_deploy_error.empty()) return "failed";
  return "ok";
}

std::string_view TaskRow::DeployStatusClass() const {
  if (!base::IsZero(HeldUntil)) return "bg-warn-bg text-warn ring-warn/25";
  auto status = DeployStatus();
  if (status == "ok") return "bg-ok-bg text-ok ring-ok/25";
  if (status == "failed") return "bg-crit-bg text-crit ring-crit/25";
  return "bg-warn-bg text-warn ring-warn/25";
}

bool TaskRow::Editable() const { return Type != "self"; }

std::string TaskRow::DeployErrorIn(const base::Context& ctx) const {
  return Localized(ctx, LastDeployErrorMsg, LastDeployError);
}

std::string TaskRow::DeployLabelIn(const base::Context& ctx) const {
  auto status = DeployStatus();
  if (status == "ok") return T(ctx, "detail.deploy_ok", dateTimeIn(ctx, LastDeployAt));
  if (status == "failed") {
    if (!base::IsZero(NextRetryAt)) {
      return T(ctx, "detail.deploy_failed_retry", dateTimeIn(ctx, NextRetryAt), DeployErrorIn(ctx));
    }
    return T(ctx, "detail.deploy_failed", DeployErrorIn(ctx));
  }
  return T(ctx, "detail.deploy_pending");
}

std::string TaskRow::DeployShortIn(const base::Context& ctx) const {
  if (!base::IsZero(HeldUntil)) return T(ctx, "detail.deploy_staggered", dateTimeIn(ctx, HeldUntil));
  if (DeployStatus() == "failed") {
    if (!base::IsZero(NextRetryAt)) return T(ctx, "detail.deploy_failed_short_retry", dateTimeIn(ctx, NextRetryAt));
    return T(ctx, "detail.deploy_failed_short");
  }
  return DeployLabelIn(ctx);
}

std::string CertRow::ChallengeLogoCode() const {
  if (Challenge == "dns-01" && !DNSProvider.empty()) return DNSProvider;
  return "";
}

bool CertRow::HasExpiry() const { return !base::IsZero(NotAfter); }

bool CertRow::Issuing() const { return Status == "pending" && LastError.empty(); }

std::string CertRow::ExpiryLabelIn(const base::Context& ctx) const {
  if (!HasExpiry()) return "\u2014";
  return dateIn(ctx, NotAfter);
}

std::string CertRow::ExpiryRelativeIn(const base::Context& ctx, const base::Clock& clock) const {
  if (!HasExpiry()) return "\u2014";
  auto days = wholeDaysLeft(NotAfter, clock.Now());
  if (days < 0) return T(ctx, "expiry.expired");
  if (days == 0) return T(ctx, "expiry.today");
  if (days == 1) return T(ctx, "expiry.one");
  return T(ctx, "expiry.days", days);
}

std::string_view CertRow::ExpiryUrgencyClass(const base::Clock& clock) const {
  if (!HasExpiry()) return "text-slate-500";
  auto days = wholeDaysLeft(NotAfter, clock.Now());
  if (days < 0) return "text-crit font-semibold";
  if (days < 15) return "text-crit";
  if (days > 30) return "text-slate-300";
  return "text-warn";
}

std::string CertRow::AgentLabelIn(const base::Context& ctx) const {
  if (AgentCount == 1) return T(ctx, "certs.agents_one");
  return T(ctx, "certs.agents_n", AgentCount);
}

std::string CertRow::LastErrorIn(const base::Context& ctx) const { return Localized(ctx, LastErrorMsg, LastError); }

std::int64_t CertRow::DeployedCount() const {
  return std::ranges::count_if(Tasks, [](const TaskRow& t) { return t.DeployStatus() == "ok"; });
}

std::string_view CertRow::DeploySummaryClass() const {
  bool pending = false;
  for (const auto& t : Tasks) {
    auto status = t.DeployStatus();
    if (status == "failed") return "bg-crit-bg text-crit";
    if (status == "pending") pending = true;
  }
  if (pending) return "bg-warn-bg text-warn";
  return "bg-ok-bg text-ok";
}

std::vector<Step> CertDetail::Steps() const {
  bool issued = Cert.HasExpiry();
  bool error = Cert.Status == "error";
  bool active = Cert.Status == "active";
  bool deployed = std::ranges::any_of(Tasks, [](const TaskRow& t) { return t.DeployStatus() == "ok"; });
  bool failed = std::ranges::any_of(Tasks, [](const TaskRow& t) { return t.DeployStatus() == "failed"; });
  return {
      Step{.Key = "defined", .Done = true, .Error = false},
      Step{.Key = "issued", .Done = issued, .Error = error && !issued},
      Step{.Key = "active", .Done = active, .Error = error},
      Step{.Key = "deployed", .Done = active && deployed, .Error = failed},
  };
}

std::string HistoryRow::DetailIn(const base::Context& ctx) const { return Localized(ctx, DetailMsg, Detail); }

std::string AuditRow::DetailIn(const base::Context& ctx) const { return Localized(ctx, DetailMsg, Detail); }

bool AuditData::Filtered() const {
  return !Query.empty() || !Category.empty() || !Actor.empty() || !Period.empty();
}

}  // namespace quorvane::web::views
