#pragma once

// The projects: the project form with its save and delete, the project
// routes of the management API and a certificate's project assignment.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane::store {
struct DNSCredential;
struct Project;
}  // namespace quorvane::store

namespace quorvane::web {

class Credentials;

// Holds no state of its own. Thread-safe.
class Projects final : public core::Wing {
 public:
  // credentials offers the project form's choices and makes the credential
  // entered in passing; it must outlive this object.
  Projects(core::Deps& deps, const Credentials& credentials);

  // Handlers of the web interface, in the order of the route table.
  void handleProjectPage(httpd::Request& r, httpd::Response& w);
  void handleSaveProject(httpd::Request& r, httpd::Response& w);
  void handleDeleteProject(httpd::Request& r, httpd::Response& w);

  // Handlers of the management API.
  void handleSetCertificateProject(httpd::Request& r, httpd::Response& w);
  void handleListProjects(httpd::Request& r, httpd::Response& w);
  void handleCreateProject(httpd::Request& r, httpd::Response& w);
  void handleGetProject(httpd::Request& r, httpd::Response& w);
  void handleUpdateProject(httpd::Request& r, httpd::Response& w);
  void handleDeleteProjectAPI(httpd::Request& r, httpd::Response& w);

  // Stores project in one transaction with fresh, the credential made for
  // it (may be null; the project then uses it), and their audit entries
  // ("credential_create", then "project_create", or "project_update" when
  // project has an ID). False, with nothing written, when the project to
  // update is gone.
  Result<bool> storeProject(const base::Context& ctx, store::Project& project, store::DNSCredential* fresh) const;

 private:
  // Answers "unavailable" and returns false when there is no project store.
  bool projectsAvailable(httpd::Response& w) const;
  // Certificates per project ID from one aggregate read; all zero (empty)
  // when the read fails, which is logged.
  std::map<std::string, std::int64_t, std::less<>> projectCertCounts(const base::Context& ctx) const;

  const Credentials& credentials_;
};

}  // namespace quorvane::web
