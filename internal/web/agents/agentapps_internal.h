#pragma once

// Shared by the .cpp files of package web (and its tests and benchmarks)
// only: the name and coverage rules that compare what agents find with the
// managed certificates, the application plans of an agent's last scan, the
// links they lead to and the deploy presets made from them.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "deploy/catalog.h"
#include "discover/report.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "store/deployment_task_repo.h"
#include "web/certs/presets.h"
#include "web/views/agents.h"
#include "web/views/forms.h"

namespace quorvane::httpd {
class Request;
class Response;
}

namespace quorvane::web {

using settingsMap = std::map<std::string, std::string>;

// Names. Comparisons work on lower-case forms; international names are not
// converted to their ASCII form.
bool dnsName(std::string_view s);
bool publicName(std::string_view s);
// The names an application serves: its hosts, or without hosts the names of
// its certificate unless that is self-signed; trimmed, without one trailing
// ".", lower-cased, DNS names only, without repeats; the public ones when
// there are any, else the others.
std::vector<std::string> certNames(const discover::App& app);
// Appends name unless names holds it already (exact comparison).
void appendNew(std::vector<std::string>& names, std::string_view name);

// Coverage grade of name by the certificate: 2 an identical name, 1 through
// a wildcard only, 0 not covered.
int covers(const store::Certificate& cert, std::string_view name);
// The names of grade 0, in input order, repeats kept.
std::vector<std::string> uncovered(const store::Certificate& cert, const std::vector<std::string>& names);
// The certificate with the highest score (3 per identical name, 2 per
// wildcard cover), the first of certs on a tie; nullptr when none scores.
const store::Certificate* bestCertificate(const std::vector<store::Certificate>& certs,
                                          const std::vector<std::string>& names);

// The certificates indexed by their lower-cased names and by the parent
// domains of their wildcard names, for many bestCertificate questions over
// one list: the same answer without visiting every certificate. The names
// are kept in one text, with lists of places in it sorted by the names'
// hashes, so building and dropping an index of thousands of certificates
// takes a few allocations, not one per name.
class certIndex {
 public:
  // certs must outlive the index and stay unchanged.
  explicit certIndex(const std::vector<store::Certificate>& certs);
  const store::Certificate* best(const std::vector<std::string>& names) const;

 private:
  // One name of a certificate: its hash, its place in names_ and the
  // certificate's position.
  struct key {
    std::size_t Hash = 0;
    std::size_t At = 0;
    std::size_t Size = 0;
    std::size_t Cert = 0;
  };
  std::string_view text(const key& k) const { return std::string_view(names_).substr(k.At, k.Size); }
  // Sorts keys by hash, certificate and name, each name of a certificate once.
  void order(std::vector<key>& keys) const;
  // The positions of the certificates with key name, in ascending order.
  void find(const std::vector<key>& keys, std::string_view name, std::vector<std::size_t>& out) const;

  const std::vector<store::Certificate>& certs_;
  // Every lower-cased name, one after the other.
  std::string names_;
  std::vector<key> exact_;
  // The parts after "*." of the wildcard names.
  std::vector<key> wildcard_;
};

// Target matching.
// The base name a certificate gets inside a target: lower case, "*." as
// "wildcard.", "certificate" for none, every other character than "-", ".",
// digits and a to z as one "_".
std::string certFileName(std::string_view common_name);
// A copy with every "{name}" replaced by name.
settingsMap fillSuggestion(const settingsMap& settings, std::string_view name);
bool hasPlaceholder(const settingsMap& settings);
// The task's configuration as a JSON object, or nullopt when it is none.
std::optional<nlohmann::json> taskConfig(const store::DeploymentTask& task);
// The lower-cased first non-empty string of the target keys, or "".
std::string taskTarget(const store::DeploymentTask& task);
// Whether the task and the settings name the same target (letter case aside).
bool sameTarget(const store::DeploymentTask& task, const settingsMap& settings);
// The targets the placeholder-free suggestions of a report name, lower-cased.
std::set<std::string> claimedTargets(const std::vector<discover::App>& apps);
// The task of the agent that already serves the suggestion, or nullptr.
const store::DeploymentTask* coveringTask(const std::vector<store::DeploymentTask>& tasks, std::string_view cert_id,
                                          std::string_view type, const settingsMap& settings,
                                          const std::set<std::string>& claimed);
// The lower-cased certificate file of an unmanaged application, else "".
std::string fileKey(const discover::App& app);
// File key to the positions of the applications using it, keys of two or more only.
std::map<std::string, std::vector<std::size_t>> sharedFiles(const std::vector<discover::App>& apps);

// Plans.
// Kind, name, source, certificate file and container joined with "|".
std::string appKey(const discover::App& app);
bool internalApp(const discover::App& app);
// The agent reports no capabilities, or the type among them.
bool agentRuns(const store::Agent& agent, std::string_view type);
std::vector<std::string> hostNames(const discover::App& app);
// The names not beginning with "*.", in order.
std::vector<std::string> createNames(const std::vector<std::string>& names);

// Links: queries are form-encoded with their keys in byte order.
std::string createURL(const std::vector<std::string>& names, std::string_view agent_id);
std::string addNamesURL(std::string_view cert_id, const std::vector<std::string>& names);
std::string findURL(std::string_view cert_id, std::string_view agent_id, std::string_view app_query);

struct planCerts;

// The bulk action planned for one application.
struct appAction {
  std::string Kind;  // "deploy", "create" or ""
  // deploy: of the certificates its plan holds, which outlive the plan.
  const store::Certificate* Cert = nullptr;
  std::vector<std::string> Names;  // create; the first becomes the common name
  std::string Type;
  settingsMap Config;  // deploy: "{name}" filled; create: as reported
};

// The plan of an agent's last scan: one row and one action per application,
// the report they came from (null without a readable report) and the
// certificates the actions name, each shared with the other plans made from
// them and never changed.
struct appPlans {
  std::vector<views::AgentApp> Rows;
  std::vector<appAction> Actions;
  std::shared_ptr<const discover::Report> Report;
  std::shared_ptr<const planCerts> Certs;
};

}  // namespace quorvane::web
