#pragma once

// The audit page's sorting, period and row building. The administration only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "store/audit_repo.h"
#include "web/views/certs.h"

namespace quorvane::web {

// The area of an action: the first of domains, deployments, agents,
// credentials, security and notifications whose prefix it starts with,
// else "system".
std::string auditCategory(std::string_view action);

// The start of period ("24h", "7d", "30d") before now; the days go back by
// calendar days in the local zone. The zero time for any other period.
base::Time auditSince(std::string_view period, base::Time now);

// The names a target ID may stand for: certificate ID to common name,
// agent ID to display name.
struct auditNames {
  std::map<std::string, std::string> Certificates;
  std::map<std::string, std::string> Agents;
};

struct auditRowsResult {
  std::vector<views::AuditRow> Rows;
  bool Limited = false;  // a 501st matching entry was there
};

// The rows of entries (in their order) in area (empty for any) whose texts
// in ctx's language hold search in any case (empty for any); at most 500.
auditRowsResult auditRows(const base::Context& ctx, const std::vector<store::AuditEntry>& entries,
                          std::string_view area, std::string_view search, const auditNames& names);

}  // namespace quorvane::web
