#pragma once

// The records of the management API: how a certificate and a project are
// answered, and the bodies the project routes read. Shared by the .cpp
// files of package web and its tests only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/certificate.h"
#include "store/project_repo.h"
#include "web/core/http.h"

namespace quorvane::web {

// writeJSON for a value already written as JSON text: Content-Type
// "application/json", the status, the text and a line end.
void writeJSONText(httpd::Response& w, int status, std::string_view json);

// RFC 3339 in UTC with "Z"; a fraction of a second, without trailing zeros,
// only when t has one. The zero time gives "".
std::string apiTime(base::Time t);

// Appends the certificateDTO of c: keys in their fixed order, optional
// ones left out when empty, false or absent. No alternative names are
// "null" for a stored certificate and "[]" in the answer to a create
// (created). Invalid UTF-8 in any text is written as U+FFFD, so no stored
// value can break a list. Never EAB data, listeners, retry state or the
// stored form of the last error.
void appendCertificateDTO(std::string& out, const store::Certificate& c, bool created = false);

// Appends the projectDTO of p with its number of certificates. A stored
// CA of the discontinued Buypass choices is given as the choice that took
// its place.
void appendProjectDTO(std::string& out, const store::Project& p, std::int64_t certificates);

// The body of POST /api/v1/projects and PUT /api/v1/projects/{id}: every
// key a string, a missing one empty.
struct projectRequest {
  std::string Name;
  std::string DNSProvider;
  std::string DNSCredentialID;
  std::string CA;
  std::string AccountEmail;

  std::vector<JSONMember> jsonMembers();
};

// How a project's CA choice is read: as typed (the project form) or
// trimmed and in lower case (the API).
enum class caSpelling { AsTyped, Lowered };

// The project id from the fields of the project form or an API body: name,
// provider and e-mail trimmed, the provider in lower case, the CA as ca
// says; the credential is the caller's. Refused in this order: no name
// ("err.project.name"), a CA that is none of caChoices
// ("err.project.unknown_ca"), an e-mail without "@" ("err.project.email").
Result<store::Project> projectFrom(std::string_view id, const projectRequest& fields, caSpelling ca);

// The body of PUT /api/v1/certificates/{id}/project.
struct certificateProjectRequest {
  std::string ProjectID;
  bool DNSFromProject = false;

  std::vector<JSONMember> jsonMembers();
};

// The message the project routes answer when the server has no project store.
inline constexpr std::string_view kProjectsUnavailable = "projects are not available on this server";

}  // namespace quorvane::web
