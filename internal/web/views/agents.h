#pragma once

// Records of the agent pages: the agent list with its filter bar, the
// enrolment card, remote installations and the agent detail page with the
// applications its last scan found.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "remoteinstall/log_line.h"

namespace quorvane::web::views {

// One service shown in an agent row.
struct AgentService {
  std::string Kind;
  std::string Label;
};

struct AgentFilter;

// One agent.
struct AgentRow {
  std::string ID;
  std::int64_t Number = 0;  // 0 when it has none
  std::string Name;
  std::string Hostname;
  std::string FQDN;
  std::string Status;  // "online" or "offline"
  std::vector<std::string> Capabilities;
  base::Time LastSeen;
  base::Time CreatedAt;
  std::vector<std::string> Addresses;
  std::string RemoteAddr;
  std::string Version;
  std::string Platform;
  std::string Application;
  bool CanRestart = false;
  bool CanScan = false;
  bool RestartPending = false;
  bool OnServer = false;
  bool CanUpdate = false;
  bool UpdatePending = false;
  std::string ServerVersion;  // full form
  bool CanRemove = false;
  bool RemovePending = false;
  std::string RemoveError;  // stored encoded messages
  std::string OSName;
  std::vector<AgentService> Services;
  std::int64_t Deployments = 0;
  std::int64_t DeployFailed = 0;

  // "A007", "A1234"; "" for number 0.
  std::string Code() const;
  // The first address, else a remote address that is not loopback, else "".
  std::string IP() const;
  // Addresses joined with ", ", plus a non-loopback remote address not yet listed.
  std::string AddressList() const;
  // Hostname when it has a dot or there is no FQDN, else FQDN; upper case.
  std::string HostLabel() const;
  // Name; else the application (with the host label when known); else the
  // host label; else the ID.
  std::string DisplayName() const;
  // Name is set and differs from Hostname.
  bool HasCustomName() const;
  bool IsCertifiedApp() const;
  // "glimmerant" or "certified-app" agents follow their application's version.
  bool OwnVersions() const;
  // ServerVersion is set, Version differs exactly, and OwnVersions is false.
  bool Outdated() const;
  // Application; else glimmerant for "glimmerant" agents; else generic.
  std::string ApplicationLabel(std::string_view generic, std::string_view glimmerant) const;
  // title for "certified-app" agents, else "".
  std::string ApplicationTitle(std::string_view title) const;
  // "never" when unset, else date and time.
  std::string LastSeenIn(const base::Context& ctx) const;
  // "—" when unset, else date and time.
  std::string CreatedIn(const base::Context& ctx) const;
  // Ok colours when online, else crit.
  std::string_view statusClass() const;

  // "windows", "linux" or "": the platform's prefix, else the OS name.
  std::string OSFamily() const;
  // OSName, else "Linux" or "Windows" after the family, else "".
  std::string OSLabel() const;
  // "os-" and the code of the first system whose text occurs in the
  // lower-case OS name, else "os-linux"/"os-windows" after the family, else "".
  std::string OSLogo() const;

  // The services to show in a row of limited width: those the filter chose
  // first, each group in the row's order.
  struct ShownServicesResult {
    std::vector<AgentService> Shown;
    std::int64_t More = 0;
  };
  ShownServicesResult ShownServices(const AgentFilter& filter, std::int64_t limit) const;
  // title of every service, in the row's order, joined with ", ".
  std::string ServiceTitle(const std::function<std::string(const AgentService&)>& title) const;
};

// One service chip of the filter bar.
struct AgentFacet {
  std::string Value;
  std::string Label;
  std::int64_t Count = 0;
};

// One hidden form field carrying the current filter.
struct AgentQueryField {
  std::string Name;
  std::string Value;
};

// The agent list's filter, as the list's address carries it. Every method
// that builds an address works on a copy.
struct AgentFilter {
  std::string Q;       // trimmed, at most 100 bytes
  std::string Status;  // "", "online", "offline" or "update"
  std::string OS;      // "", "windows" or "linux"
  std::vector<std::string> Services;  // at most 20 distinct kinds of 1 to 40 bytes
  std::string Sort;  // "" for the default order by number
  bool Desc = false;

  // A search, status, system or service is chosen (the sort does not count).
  bool Active() const;
  // Sort, or "number".
  std::string SortKey() const;
  bool HasService(std::string_view kind) const;
  // "/agents", or "/agents?" and the form-encoded filter.
  std::string URL() const;
  std::string WithStatus(std::string_view status) const;
  std::string WithOS(std::string_view os) const;
  // Without kind when it was chosen, else with kind added at the end.
  std::string ToggleService(std::string_view kind) const;
  // Sorted by key: the other direction when it is the current key, else
  // descending for "seen", "services" and "deployments".
  std::string SortBy(std::string_view key) const;
  // "ascending" or "descending" when the list is sorted by key, else "".
  std::string SortState(std::string_view key) const;
  // Without search, status, system and services; the sort kept.
  std::string Reset() const;
  // The filter but its search text, for a form that supplies "q" itself.
  std::vector<AgentQueryField> HiddenFields() const;

  bool operator==(const AgentFilter&) const = default;
};

// The query's values, key to values in their order, form-decoded.
using AgentQuery = std::map<std::string, std::vector<std::string>, std::less<>>;

// The filter a list request asks for; what is not valid is left out.
AgentFilter ParseAgentFilter(const AgentQuery& query);

// The filter bar's data.
struct AgentListView {
  AgentFilter Filter;
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t> Status;
  std::map<std::string, std::int64_t> OS;
  std::vector<AgentFacet> Services;
};

// One agent setup package download.
struct SetupDownload {
  std::string Platform;
  std::string Label;
  bool OK = false;
};

// How agents enrol with this server.
struct EnrollInfo {
  std::string Token;      // only for administrators
  std::string Transport;  // "refused" when agents are turned away
  std::string ServerURL;
  bool AgentPort = false;
  bool ViaWeb = false;
  std::string Fingerprint;  // "sha256:AB:CD:..."
  std::vector<SetupDownload> Downloads;
  std::string MissingDir;

  // The agent configuration: "agent:", then server_url, enroll_token and,
  // with AgentPort and a fingerprint, server_ca_fingerprint, each value a
  // YAML double-quoted scalar (escaped, so a crafted host name cannot add
  // keys) and every line ending in a line feed. Setup packages carry the same text.
  std::string YAML() const;
};

// One remote installation of an agent.
struct InstallJob {
  std::string ID;
  std::string Platform;
  std::string Target;
  base::Time Started;
  base::Time Finished;  // unset while running
  bool OK = false;
  std::vector<std::string> Lines;
  std::vector<remoteinstall::LogLine> Log;
  std::string HostKeyType;
  std::string HostKeyFingerprint;  // empty when no decision is pending

  bool Running() const;
  bool AwaitsHostKey() const;
  // The command that prints the waiting host key's fingerprint on the target.
  std::string HostKeyCommand() const;
  // Lines joined with line feeds without a structured log, else each log
  // line rendered in the UI language.
  std::string LogIn(const base::Context& ctx) const;
};

// The agents page.
struct AgentsPageData {
  std::vector<AgentRow> Rows;
  AgentListView List;
  EnrollInfo Enroll;
  std::vector<InstallJob> Jobs;
  std::string Flash;
  bool FlashError = false;
};

// One deployment task of an agent.
struct AgentDeployment {
  std::string ID;
  std::string CertID;
  std::string Domain;
  std::string Type;
  std::string Label;
};

// A certificate offered on the agent page.
struct DomainOption {
  std::string ID;
  std::string Name;
  bool IsCA = false;
};

// An agent offered for HTTP-01 validation.
struct HTTPAgentOption {
  std::string ID;
  std::string Name;
  bool Supported = false;  // reports "http01-webroot"
};

// One application found by an agent's last scan, with its plan.
struct AgentApp {
  std::string Kind;
  std::string Label;
  std::string LogoCode;
  std::string Name;
  std::string Source;
  std::vector<std::string> Hosts;
  std::vector<std::string> Listen;
  bool TLS = false;
  std::string CertFile;
  std::string KeyFile;
  bool HasCert = false;
  std::string CertSubject;
  std::string CertIssuer;
  base::Time CertExpires;
  bool SelfSigned = false;
  std::string Thumbprint;
  std::string ManagedByMsg;
  std::string Managed;
  std::string ManagedBy;
  std::string Container;
  std::string RenewedBy;
  std::string RenewalDetail;
  std::string MatchID;
  std::string MatchName;
  std::string DeployURL;
  bool Deployed = false;
  std::string CreateURL;
  std::string ChooseURL;
  std::string SuggestType;
  std::map<std::string, std::string> SuggestConfig;
  std::int64_t Index = 0;
  std::string Scan;  // ScanStamp of the scan
  std::vector<std::string> SharedWith;
  std::vector<std::string> Missing;
  std::string AddNamesURL;
  std::string PartialID;
  std::string PartialName;
  std::string Bulk;  // "deploy", "create" or ""
  bool Untrusted = false;
  std::string UntrustedReason;
  std::string UntrustedMsg;
  std::string Key;
  bool Ignored = false;
  bool Internal = false;

  std::string ExpiresIn(const base::Context& ctx) const;
  // "text-crit" when expired (now or past), "text-warn" below 30 days left,
  // else "text-slate-200".
  std::string_view ExpiryClass(const base::Clock& clock) const;
  // FindQuery of Index and Scan when a type is suggested, else "".
  std::string SuggestQuery() const;
};

// The agent detail page.
// The rows one page of an application list of the agent detail page shows.
inline constexpr std::size_t kAppsPerPage = 50;

struct AgentDetail {
  AgentRow Agent;
  std::vector<AgentDeployment> Tasks;
  std::vector<AgentApp> Apps;
  base::Time ScannedAt;
  std::vector<std::string> ScanErrors;
  std::vector<std::string> ScanErrorsMsg;
  bool ScanPending = false;
  std::string Flash;
  // The new-deployment form's refusal of its last submission, shown beside
  // its field, and the text that was typed there (empty when none is kept).
  std::string DeployError;
  std::string DeployTyped;
  // What the certificate pickers start with; they ask the server for the
  // rest as they are typed into. The first is by common name; a template
  // is a certificate without an HTTP-01 web root.
  std::size_t CertCount = 0;
  std::optional<DomainOption> FirstCert;
  std::optional<DomainOption> FirstTemplate;
  // The page shown of each application list longer than kAppsPerPage, from
  // 1; a page past the last shows the last.
  std::int64_t AppsPage = 1;

  // Apps with a bulk action.
  std::int64_t BulkCount() const;
  // Some app's bulk action is "create".
  bool BulkCreates() const;
  std::string ScanStamp() const;
  std::string ScannedIn(const base::Context& ctx) const;
  // "ignored": the ignored apps; "internal": internal ones not ignored; "":
  // all others; in scan order.
  std::vector<AgentApp> AppsIn(std::string_view fold) const;
};

// The agent list page inside the layout.
html::Component AgentsPage(const base::Context& ctx, User user, AgentsPageData data);
// One agent's page inside the layout; clock gives the expiry colours.
html::Component AgentDetailPage(const base::Context& ctx, const base::Clock& clock, User user, AgentDetail data);

// CreateURL of app; with a suggested type followed by "&preset=" and the
// query-escaped FindQuery of its Index and Scan.
std::string createWithPreset(const AgentApp& app);

}  // namespace quorvane::web::views
