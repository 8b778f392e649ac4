#pragma once

// The administration pages: the settings dialog with its directory, web
// certificate, DNS resolver and second-factor sections. The notification
// channels, the audit log and the update panel are objects of their own
// beside it (notification_pages.h, audit_log.h, update_panel.h).

#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "httpd/handler.h"
#include "web/admin/server_settings.h"
#include "web/core/wing.h"

namespace quorvane {
namespace crypto {
class Cipher;
}
namespace problemreport {
struct Report;
struct ReportInput;
}  // namespace problemreport
namespace store {
struct Certificate;
struct DeploymentTask;
}  // namespace store
namespace web::views {
struct SettingsData;
struct CRLSettings;
struct LDAPPageData;
struct HTTPSSettings;
struct DNSSettings;
struct ConfigPageData;
struct ProblemDialog;
struct TaskRow;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class SignIn;
class Deployments;
class AdminServices;

// Where the problem reports of failed deployments go.
struct problemSettings {
  // Empty: sending fails as not reachable without any connection.
  std::string Endpoint;
  base::Duration Deadline = std::chrono::seconds(25);
};

// A stored note that a task's error was reported.
struct problemMarkerResult {
  std::string ID;
  base::Time At;
  std::string Error;
};

// The problem reports of failed deployment tasks: what goes into a report,
// the detail page's dialogs, the sending and the markers of sent reports.
// Thread-safe.
class problemReports {
 public:
  problemReports(core::Deps& deps, problemSettings settings);

  // The report input of task; cert may be null.
  problemreport::ReportInput problemInput(const base::Context& ctx, const store::Certificate* cert,
                                          const store::DeploymentTask& task, std::string_view comment);
  // None for a task without a last deployment error.
  std::optional<views::ProblemDialog> problemDialog(const base::Context& ctx, const store::Certificate& cert,
                                                    const store::DeploymentTask& task);
  // Sets Problem on each failed row whose task can be read.
  void addProblemDialogs(const base::Context& ctx, const store::Certificate& cert, std::vector<views::TaskRow>& rows);
  // The marker of task_id's last sent report; none without a valid one.
  std::optional<problemMarkerResult> problemMarker(const base::Context& ctx, std::string_view task_id) const;
  // Sends report within the deadline and gives its ID.
  Result<std::string> send(const base::Context& ctx, const problemreport::Report& report) const;
  // Stores the marker of a report sent now for task.
  Result<void> storeMarker(const base::Context& ctx, const store::DeploymentTask& task, std::string_view id) const;

 private:
  // The installation's ID, made once and kept; empty when it cannot be stored.
  std::string installID(const base::Context& ctx);

  core::Deps& deps_;
  problemSettings settings_;
  // Two first reports at once must not make two IDs.
  base::Mutex installMu_;
};

// inner's services with the problem dialogs of reports; reports must
// outlive the result.
std::unique_ptr<AdminServices> withProblemDialogs(std::unique_ptr<AdminServices> inner, problemReports& reports);
struct settingsRequest;
struct ldapForm;

// Its state is the server program's settings it edits and the locks that
// keep their changes whole. Thread-safe.
class Admin final : public core::Wing {
 public:
  struct Inputs {
    // Seals the second factor's secrets; absent: it cannot be set.
    crypto::Cipher* Cipher = nullptr;
    // Absent: the resolvers are set in the configuration file only.
    DNSConfig* DNS = nullptr;
    // Absent: the directory settings cannot be changed here.
    std::optional<ConfigDeps> Config;
    // The web interface's certificate and key files.
    std::string TLSCertFile;
    std::string TLSKeyFile;
    // Every certificate by common name, for the choice of the web
    // interface's certificate.
    std::function<Result<std::vector<store::Certificate>>(const base::Context&)> ListCertificates;
    // The section "crl" in the context's language; absent: left empty.
    std::function<views::CRLSettings(const base::Context&)> CRLSettings;
    // Absent: no report can be made.
    problemReports* Problems = nullptr;
  };

  // sign_in and deployments must outlive this object.
  Admin(core::Deps& deps, SignIn& sign_in, Deployments& deployments, Inputs inputs);
  ~Admin();

  void handleHTTPSUse(httpd::Request& r, httpd::Response& w);
  void handleSaveDNS(httpd::Request& r, httpd::Response& w);
  void handleTestDNS(httpd::Request& r, httpd::Response& w);
  void handleSettingsPage(httpd::Request& r, httpd::Response& w);
  void handleLDAPSettingsPage(httpd::Request& r, httpd::Response& w);
  void handleLDAPTest(httpd::Request& r, httpd::Response& w);
  void handleLDAPSave(httpd::Request& r, httpd::Response& w);
  void handleLDAPGroups(httpd::Request& r, httpd::Response& w);
  void handleLDAPCheck(httpd::Request& r, httpd::Response& w);
  void handleTwoFactorSetup(httpd::Request& r, httpd::Response& w);
  void handleTwoFactorEnable(httpd::Request& r, httpd::Response& w);
  void handleTwoFactorDisable(httpd::Request& r, httpd::Response& w);
  // The configuration editor; each answers 404 without configuration access.
  void handleConfigPage(httpd::Request& r, httpd::Response& w);
  void handleConfigSave(httpd::Request& r, httpd::Response& w);
  void handleConfigTestProxy(httpd::Request& r, httpd::Response& w);
  void handleConfigRestart(httpd::Request& r, httpd::Response& w);
  void handleConfigBack(httpd::Request& r, httpd::Response& w);
  void handleProblemReport(httpd::Request& r, httpd::Response& w);

  // The settings section of the web interface's own certificate; never
  // fails: what cannot be read is left out.
  views::HTTPSSettings httpsSettings(const base::Context& ctx) const;
  // The resolver section; null selection: the saved one; null results: none.
  views::DNSSettings dnsSettings(const std::vector<std::string>* selection,
                                 const std::vector<resolvers::ProbeResult>* results) const;
  // The settings frame of the request opened at the section "crl" with crl
  // as its data, as a refused save of the revocation lists answers (200).
  void renderCRLSettings(httpd::Request& r, httpd::Response& w, views::CRLSettings crl);

 private:
  // The settings side of the second factor. confirmAdmin with the form's
  // fields; answers a refusal or wait itself and runs confirmed only when
  // the change may go ahead.
  void confirmTwoFactorChange(httpd::Response& w, httpd::Request& r, const settingsRequest& q,
                              std::function<void(httpd::Response&)> confirmed);

  // The settings dialog's frame and its directory section.
  settingsRequest settingsRequestOf(httpd::Response& w, httpd::Request& r);
  views::SettingsData settingsData(const settingsRequest& q, std::string_view section);
  // The dialog's body for HX-Target "set-body", else the stand-alone page; status 200.
  void renderSettings(httpd::Response& w, const settingsRequest& q, const views::SettingsData& data);
  void writeSettingsError(httpd::Response& w, const settingsRequest& q, int status);
  void showSettings(httpd::Response& w, const settingsRequest& q, std::string_view section);
  std::map<std::string, std::string> configEnv() const;
  // The editor's record over the file as it is now; submitted (configForm's
  // values) replaces the shown values of a page shown again. Never fails:
  // a file that cannot be read gives Error and no groups.
  views::ConfigPageData configPageData(const base::Context& ctx, const std::map<std::string, std::string>* submitted);
  // The settings dialog with page in section ("server" for a section that
  // edits no configuration key).
  void renderConfig(httpd::Response& w, const settingsRequest& q, std::string_view section,
                    views::ConfigPageData page);
  // After the save's file write: marks the written secrets pending, audits
  // the keys (never a value) and logs them.
  void recordConfigSave(const base::Context& ctx, const std::map<std::string, std::string>& written, bool password);
  // Calls restart after the delay in a task of its own, unless the wing is
  // destroyed first.
  void scheduleRestart(std::function<Result<void>()> restart);
  views::LDAPPageData ldapPageData(const base::Context& ctx, const std::map<std::string, std::string>* form);
  Result<ldapForm> ldapFromRequest(httpd::Request& r);
  void renderLDAP(httpd::Response& w, const settingsRequest& q, views::LDAPPageData page);
  void renderLDAPError(httpd::Response& w, const settingsRequest& q, const std::map<std::string, std::string>* form,
                       const Error& err);

  SignIn& signIn_;
  Deployments& deployments_;
  crypto::Cipher* cipher_ = nullptr;
  DNSConfig* dns_ = nullptr;
  std::optional<ConfigDeps> config_;
  std::string tlsCertFile_, tlsKeyFile_;
  std::function<Result<std::vector<store::Certificate>>(const base::Context&)> listCertificates_;
  std::function<views::CRLSettings(const base::Context&)> crlSettings_;
  problemReports* problems_ = nullptr;
  // Serialises directory saves across the file, the live client and Running.
  base::Mutex ldapSaveMu_;
  // Serialises the set-up of a pending second factor with its count of
  // wrong codes since the set-up began.
  base::Mutex totpPendingMu_;
  int totpPendingFails_ QV_GUARDED_BY(totpPendingMu_) = 0;
  // Serialises choices of the web interface's certificate.
  base::Mutex httpsUseMu_;
  // Guards Running of config_ and the secrets saved in the editor since start.
  base::Mutex configMu_;
  std::set<std::string> configSecrets_ QV_GUARDED_BY(configMu_);
  // When this server started, for the restarting page's poll.
  base::Time startedAt_;
  // The delayed restart; ends with the wing.
  base::Context restartCtx_ = base::Context::Background();
  base::CancelFunc cancelRestart_;
  base::TaskGroup restartTasks_;
};

}  // namespace quorvane::web
