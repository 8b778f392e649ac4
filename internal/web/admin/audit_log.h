#pragma once

// The audit log's page: its entries filtered by text, category, actor and
// period, their targets named as they are known now.

#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane::web {

struct auditNames;

// Thread-safe.
class AuditLog final : public core::Wing {
 public:
  explicit AuditLog(core::Deps& deps) : core::Wing(deps) {}

  void handleAuditPage(httpd::Request& r, httpd::Response& w);

 private:
  // The labels of certificate and agent targets; a list that cannot be read
  // leaves its map empty.
  auditNames auditTargetNames(const base::Context& ctx) const;
};

}  // namespace quorvane::web
