#pragma once

// For the tests of the certificate pages: the view-model builders behind
// the pages, the clock of the server and its administration services.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "web/certs/certpages_internal.h"
#include "web/core/admin_services.h"
#include "web/server.h"
#include "web/views/forms.h"

namespace quorvane::web {

struct CertPagesForTest {
  static void SetClock(Server& s, const base::Clock& clock) { s.deps_.clock = &clock; }
  static void SetAdminServices(Server& s, std::unique_ptr<AdminServices> admin) { s.admin_ = std::move(admin); }
  static std::vector<views::TaskRow> TaskRows(const Server& s, const base::Context& ctx, std::string_view id) {
    return s.taskRows(ctx, id);
  }
  static certTaskRows TasksByCertificate(const Server& s, const base::Context& ctx) {
    return s.tasksByCertificate(ctx);
  }
  static void ApplyAgentCounts(const Server& s, const base::Context& ctx, std::vector<views::CertRow>& rows) {
    s.applyAgentCounts(ctx, rows);
  }
  static std::string HTTPValidationLabel(const Server& s, const base::Context& ctx, const store::Certificate& c) {
    return s.httpValidationLabel(ctx, c);
  }
  static std::set<std::string> SupportedDeployerTypes(const Server& s, const base::Context& ctx) {
    return s.supportedDeployerTypes(ctx);
  }
  static editAgents EditAgentOptions(const Server& s, const base::Context& ctx, std::string_view type,
                                     std::string_view agent) {
    return s.editAgentOptions(ctx, type, agent);
  }
  static std::optional<views::DeployPickerData> Picker(const Server& s, const base::Context& ctx, std::string_view id,
                                                       std::optional<views::DeployPreset> preset,
                                                       std::string_view edit_task) {
    return s.deployPickerData(ctx, id, std::move(preset), edit_task);
  }
  static Result<std::vector<views::ProjectGroup>> Groups(Server& s, const base::Context& ctx) {
    return s.certificateGroups(ctx, s.projectOptions(ctx));
  }
  static views::CertDetail Detail(Server& s, const httpd::Request& r, const store::Certificate& c, bool operate) {
    return s.certDetail(r, c, operate);
  }
};

}  // namespace quorvane::web
