#pragma once

// The catalogue of deployment target types: labels, descriptions, logos,
// platforms, flags and the option fields of each type's form.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::deploy {

// One option field of a type's configuration form. Texts are English; pages
// look up "deploy.<type>.<key>.label|help" (type "ssh" for the three SSH
// types), then "deploy.field.<key>.label|help", before using these.
struct FieldSpec {
  std::string Key;
  std::string Label;
  // For a switch its default: "no" when exactly "no", otherwise "yes".
  std::string Placeholder;
  std::string Help;
  bool Required = false;
  bool Secret = false;    // never preset from a link, left out of problem reports
  bool Textarea = false;
  bool Switch = false;    // stored as the text "yes" or "no"
  bool Command = false;   // is or leads to a command the target runs
};

// One target type. Label and Description are English; pages look up
// "deploy.<type>.label" and "deploy.<type>.desc" first.
struct DeployerInfo {
  std::string Type;
  std::string Label;
  std::string Description;
  std::string LogoCode;
  std::vector<std::string> Platforms;  // empty: any
  bool Server = false;                 // the server may run it itself
  bool ServerOnly = false;             // no agent is offered
  std::chrono::seconds Stagger{0};     // gap between agents for one certificate
  bool Local = false;                  // belongs to the agent on the target host
  bool Custom = false;                 // the operator-defined template type
  bool Withdrawn = false;              // no new tasks ("err.deploy.withdrawn")
  std::vector<FieldSpec> Fields;       // in form order

  // True when Platforms is empty or holds platform.
  bool SupportsPlatform(std::string_view platform) const;
};

// The 27 types in picker order, as a new list the caller may keep or change.
std::vector<DeployerInfo> Catalog();

// Flags of a type; false or zero for a key the catalogue does not hold.
// These read the one table and copy nothing.
bool IsLocal(std::string_view type);
bool ServerCapable(std::string_view type);
bool Withdrawn(std::string_view type);
std::chrono::seconds StaggerGap(std::string_view type);

// Whether an agent's capability list marks an application connected as an
// agent ("glimmerant" or "certified-app"), whose version is its own.
bool OwnVersions(const std::vector<std::string>& capabilities);

}  // namespace quorvane::deploy
