#pragma once

// Records of the certificate form, the project cards and form, the import
// page, the first-certificate wizard and the deployment target picker.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/views/agents.h"
#include "web/views/certs.h"
#include "web/views/credentials.h"
#include "web/views/localca.h"

namespace quorvane::web::views {

// The values of the certificate form when a certificate is edited.
struct CertFormValues {
  std::string ID;     // not serialised; empty for a new certificate
  std::string Title;  // not serialised
  std::string CommonName;       // "common_name"; a wildcard without "*."
  std::string SANs;             // "sans"
  bool Wildcard = false;        // "wildcard"
  std::string KeyType;          // "key_type"
  std::string Challenge;        // "challenge"
  std::string CA;               // "ca"
  std::string AccountEmail;     // "account_email"
  std::string DNSProvider;      // "dns_provider"
  std::string DNSCredentialID;  // "dns_credential_id"
  std::string HTTPWebroot;      // "http_webroot"
  std::string HTTPAgentID;      // "http_agent_id"
  std::string EABKID;           // "eab_kid"
  std::string ProjectID;        // "project_id"

  // "/certificates" for a new certificate, else "/certificates/" + ID + "/edit".
  std::string action() const;
  // The prefill of "quorvane-cert-prefill": the thirteen serialised fields
  // in order. Invalid UTF-8 becomes U+FFFD.
  std::string JSON() const;
};

// The name fields of the form for a stored certificate.
struct CertFormNames {
  std::string CommonName;
  std::string SANs;
  bool Wildcard = false;
};
// A common name "*.base" gives "base" with Wildcard set, and "base" leaves
// the further names; the rest are joined with ", ".
CertFormNames FormNamesOf(std::string_view common_name, const std::vector<std::string>& sans);

// The certificates of one local CA on the certificates page.
struct CAGroup {
  LocalCARow CA;
  std::int64_t Depth = 0;
  std::vector<CertRow> Rows;
  std::int64_t Expiring = 0;

  // Rows that are not CA certificates.
  std::int64_t Certs() const;
};

// One project card of the certificates page.
struct ProjectGroup {
  ProjectOption Project;  // all empty for certificates without a project
  std::vector<CertRow> Rows;
  std::vector<CAGroup> CAs;
};

// The project form page.
struct ProjectFormData {
  ProjectOption Project;
  std::vector<DNSProviderOption> Providers;
  std::vector<CredOption> Creds;
};

// The certificate list: the cards in their order and what the short form offers.
struct CertificatesPageData {
  std::vector<ProjectGroup> Groups;
  std::vector<ProjectOption> Projects;
  std::vector<CredOption> Creds;
  std::vector<DNSProviderOption> Providers;
  std::vector<HTTPAgentOption> Agents;
};

// The page that imports certificate files.
struct ImportPageData {
  std::optional<CertRow> Cert;
  std::vector<ProjectOption> Projects;
  bool ForCA = false;
  bool CanRenew = false;
};

// The first-certificate wizard.
struct WizardData {
  std::string CommonName;
  bool Self = false;  // the query value "self" is exactly "1"
  std::vector<DNSProviderOption> Providers;
  std::vector<CredOption> Creds;
  std::vector<HTTPAgentOption> Agents;
  std::vector<ProjectOption> Projects;
  std::string ProjectID;
  std::string SANs;
  std::string AgentID;
  std::string Preset;
};

// The wizard's query fields ("common_name", "self", "project", "sans",
// "agent", "preset"); first_value gives a parameter's first value or "".
// The option lists stay empty for the handler to fill.
WizardData WizardFromQuery(const std::function<std::string(std::string_view)>& first_value);

// One option field of a target type.
struct DeployField {
  std::string Key;
  std::string Label;
  std::string Placeholder;
  std::string Help;
  bool Required = false;
  bool Secret = false;
  bool Textarea = false;
  bool Switch = false;
};

// One target type in the picker.
struct DeployCard {
  std::string Type;
  std::string Label;
  std::string Description;
  std::string LogoCode;
  bool Compatible = false;
  std::string Reason;  // "picker.no_agent_support" or "picker.withdrawn"
  std::string ReasonDetail;  // catalogue key of what the reason means for the user; may be empty
  bool Custom = false;
  bool Server = false;
  bool AgentOK = false;
  std::vector<DeployField> Fields;
};

// Values the picker preselects.
struct DeployPreset {
  std::string Type;                           // "type"
  std::string AgentID;                        // "agent"
  bool Server = false;                        // "server", left out when false
  std::map<std::string, std::string> Config;  // "config"
  bool FromScan = false;                      // never serialised
  std::string UntrustedMsg;                   // never serialised
  std::string UntrustedReason;                // never serialised

  // The "deploy-preset" island. Invalid UTF-8 becomes U+FFFD.
  std::string JSON() const;
};

// The deployment target picker of one certificate.
struct DeployPickerData {
  std::string CertID;
  std::string CommonName;
  std::vector<DeployCard> Cards;
  std::vector<AgentOption> Agents;
  std::optional<DeployPreset> Preset;
  std::string EditTaskID;
  bool AgentFixed = false;
  bool Suggested = false;
};

// The key types the certificate forms offer: "ec256", "ec384", "rsa2048",
// "rsa4096" (a fresh list).
std::vector<std::string> certKeyTypes();

}  // namespace quorvane::web::views
