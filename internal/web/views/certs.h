#pragma once

// Records of certificates and their deployment tasks, the certificate
// detail page, the dashboard and the audit log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace quorvane::web::views {

// The problem-report dialog of a failed deployment task.
struct ProblemDialog {
  std::string Redacted;  // the report, redacted, as JSON indented by two spaces
  std::string Plain;     // the same without redaction
  std::string ReportedID;
  base::Time ReportedAt;
};

// One deployment task.
struct TaskRow {
  std::string ID;
  std::string Type;    // deployment target type code
  std::string Config;  // stored options, a JSON object
  std::string Agent;   // who runs it, as shown
  std::int64_t SortIdx = 0;
  base::Time LastDeployAt;  // unset while it never ran
  std::string LastDeployError;
  std::string LastDeployErrorMsg;  // stored localisable form; may be empty
  base::Time NextRetryAt;
  base::Time HeldUntil;  // set while staggering holds it back
  std::string Label;     // English label of the type
  std::string Logo;
  std::optional<ProblemDialog> Problem;

  // "pending" while it never ran, else "failed" while its last error is set,
  // else "ok". HeldUntil does not enter it. Every deploy status of the pages
  // comes from here.
  std::string_view DeployStatus() const;
  // The same for a task's last deployment time and error, without a row.
  static std::string_view DeployStatusOf(base::Time last_deploy_at, std::string_view last_deploy_error);
  // Warn colours while held, else by the deploy status.
  std::string_view DeployStatusClass() const;
  // False only for the type "self".
  bool Editable() const;
  // The last error in the UI language (its stored form, else the English text).
  std::string DeployErrorIn(const base::Context& ctx) const;
  // The long state text: deployed at, failed with or without retry, pending.
  std::string DeployLabelIn(const base::Context& ctx) const;
  // The short state text: staggered while held, failed with or without
  // retry, else as DeployLabelIn.
  std::string DeployShortIn(const base::Context& ctx) const;
};

// One certificate in lists and tables.
struct CertRow {
  std::string ID;
  std::string CommonName;
  std::vector<std::string> SANs;
  std::string Status;  // "pending", "renewing", "active", "error" or "revoked"
  std::string Challenge;
  std::string DNSProvider;
  std::string ProjectID;
  base::Time NotAfter;  // unset before the first issuance
  std::string LastError;
  std::string LastErrorMsg;
  std::int64_t AgentCount = 0;
  std::vector<TaskRow> Tasks;
  bool Staging = false;
  bool Imported = false;
  bool IsCA = false;
  bool Internal = false;
  std::string LocalCAID;

  // DNSProvider for a "dns-01" certificate with a provider, else "".
  std::string ChallengeLogoCode() const;
  bool HasExpiry() const;
  // The first issuance is under way: "pending" without an error.
  bool Issuing() const;
  // "—" when unset, else the date of NotAfter.
  std::string ExpiryLabelIn(const base::Context& ctx) const;
  // "—", or by whole days left: expired, today, in 1 day, in N days.
  std::string ExpiryRelativeIn(const base::Context& ctx, const base::Clock& clock) const;
  // By whole days left: below 0 "text-crit font-semibold", below 15
  // "text-crit", 15 to 30 "text-warn", above "text-slate-300"; unset "text-slate-500".
  std::string_view ExpiryUrgencyClass(const base::Clock& clock) const;
  // "1 agent" or "N agents" (also for 0).
  std::string AgentLabelIn(const base::Context& ctx) const;
  std::string LastErrorIn(const base::Context& ctx) const;
  // Tasks whose deploy status is "ok".
  std::int64_t DeployedCount() const;
  // Crit when some task failed, else warn when some is pending, else ok.
  std::string_view DeploySummaryClass() const;
};

// An agent offered in a form.
struct AgentOption {
  std::string ID;
  std::string Name;  // display name
};

// One step of the detail page's progress stepper.
struct Step {
  std::string Key;  // "defined", "issued", "active" or "deployed"
  bool Done = false;
  bool Error = false;

  bool operator==(const Step&) const = default;
};

// One history entry of a certificate.
struct HistoryRow {
  std::string Event;
  std::string Detail;
  std::string DetailMsg;
  base::Time CreatedAt;

  std::string DetailIn(const base::Context& ctx) const;
};

// One issuance of a local-CA certificate.
struct IssuanceRow {
  std::string Serial;  // lower-case hexadecimal
  base::Time IssuedAt;
  base::Time NotAfter;
  bool Current = false;
  bool Revoked = false;
  std::int64_t Reason = 0;

  // now is after NotAfter.
  bool Expired(base::Time now) const;
};

// Revocation state of a certificate of the local CA.
struct CertRevocation {
  bool Possible = false;
  std::string CAName;
  std::string Serial;
  std::string CRLURL;
  bool Revoked = false;
  bool RevokeSuperseded = false;
  std::vector<IssuanceRow> Issuances;
  base::Time ListNextUpdate;
  bool CanReissue = false;
  // When the block was built: what Valid judges expiry by.
  base::Time Now;

  // The issuances neither revoked nor expired at Now, in their order.
  std::vector<IssuanceRow> Valid() const;
};

// A serial of at most 12 characters unchanged, else its first 4, "…" and
// its last 4.
std::string ShortSerial(std::string_view serial);
// "crl.reason." and the code in decimal.
std::string reasonKey(std::int64_t reason);

// The certificate detail page.
struct CertDetail {
  CertRow Cert;  // without AgentCount and Tasks
  std::string Account;
  std::string KeyType;  // display name
  std::string CADir;
  std::string DNS;
  std::string HTTPValidation;
  std::string Issuer;
  bool HasKey = false;
  std::string Purpose;
  std::int64_t ValidityDays = 0;
  std::optional<CertRevocation> Revocation;
  std::vector<HistoryRow> History;
  std::vector<TaskRow> Tasks;
  std::vector<AgentOption> Agents;
  std::string Flash;
  bool FlashError = false;
  std::string ProblemReopen;

  // Always "defined", "issued", "active", "deployed", in that order.
  std::vector<Step> Steps() const;
};

// One deployment on the dashboard.
struct DashboardDeployment {
  std::string CertID;
  std::string Domain;
  TaskRow Task;
};

// One segment of the dashboard's health meter.
struct MeterSegment {
  std::string Key;  // "active", "pending" or "error"
  std::int64_t Count = 0;
  std::string ColorClass;
  std::string Width;
};

// The dashboard's figures.
struct DashboardData {
  std::int64_t Total = 0;
  std::int64_t Active = 0;
  std::int64_t Expiring = 0;
  std::int64_t Errored = 0;
  std::vector<CertRow> Recent;
  std::int64_t AgentsOnline = 0;
  std::int64_t AgentsTotal = 0;
  std::vector<DashboardDeployment> Deployments;
};

// One audit entry.
struct AuditRow {
  std::string Actor;
  std::string Action;
  std::string Target;
  std::string Detail;
  std::string DetailMsg;
  base::Time CreatedAt;
  std::string Category;
  std::string TargetLabel;
  std::string TargetURL;

  std::string DetailIn(const base::Context& ctx) const;
};

// The audit log page.
struct AuditData {
  std::vector<AuditRow> Rows;
  std::string Query;
  std::string Category;
  std::string Actor;
  std::string Period;
  std::vector<std::string> Actors;
  bool Limited = false;

  // Any of the four filters is set.
  bool Filtered() const;
};

}  // namespace quorvane::web::views
