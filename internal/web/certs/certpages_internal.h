#pragma once

// The view models of the certificate pages as the handlers build them from
// the store: certificate rows, task rows with their executors and stagger
// holds, the labels of deployment types, and the return path of a delete.
// Shared by the .cpp files of package web and its tests only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/certificate.h"
#include "store/deployment_task_repo.h"
#include "web/certs/certdata_internal.h"
#include "web/certs/certpages.h"
#include "web/views/certs.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"

namespace quorvane::web {

// The task rows of every certificate, by certificate ID, each list in store
// order (sort order, then creation time). When the tasks were listed, also
// the number of distinct agents with a task per certificate, counted from
// the same rows (a certificate without one is absent).
struct certTaskRows {
  std::map<std::string, std::vector<views::TaskRow>, std::less<>> ByCert;
  bool Listed = false;
  std::map<std::string, std::int64_t> AgentCounts;
};

// The certificate form's values for a stored certificate; never its EAB key.
views::CertFormValues certFormValues(const store::Certificate& cert);
// The names of a form field (comma-separated) with those of added appended
// where they are not among them yet (compared exactly), joined with ", ".
std::string addNames(std::string_view names, std::string_view added);

// The rows of the certificate table: all of list with limit 0 (or a limit
// at least its length), else its first limit certificates. AgentCount and
// Tasks stay empty.
std::vector<views::CertRow> toRows(const std::vector<store::Certificate>& list, std::size_t limit);

// Not imported, and issued from the Let's Encrypt staging or the Buypass test directory.
bool stagingCertificate(const store::Certificate& cert);

// The executor texts of task rows in one language, looked up once for many rows.
struct taskRowTexts {
  std::string Server;   // "detail.executor_server", with the primary address when known
  std::string Removed;  // "detail.executor_removed"
};
taskRowTexts taskRowTextsIn(const base::Context& ctx);

// One task as the pages show it (taskRow of certpages.h) with texts looked
// up once for many rows.
views::TaskRow taskRow(const taskRowTexts& texts, const store::DeploymentTask& task,
                       const std::map<std::string, std::string>& names);

// The number of distinct agents among one certificate's tasks, as
// AgentCountByCertificate counts them: tasks on the server count for none.
std::int64_t distinctAgents(std::span<const store::DeploymentTask> tasks);

// The rows of the tasks of one certificate, appended to out, held back
// where a sibling was handed out shortly before.
void appendTaskRows(std::vector<views::TaskRow>& out, std::span<const store::DeploymentTask> tasks,
                    const taskRowTexts& texts, const std::map<std::string, std::string>& names, base::Time now);

// Until when a staggered task waits for a sibling (another task of the same
// certificate and type) handed out or deployed shortly before; zero when it
// is not held. siblings are the tasks of its certificate, itself among them
// or not.
base::Time staggerHeldUntil(const store::DeploymentTask& task, std::span<const store::DeploymentTask> siblings,
                            base::Time now);

// The English label and the logo code of a deployment type: the catalogue's
// (the type as logo code when the entry has none), else the type as both.
struct deployTypeLabel {
  std::string Label;
  std::string Logo;
};
deployTypeLabel deployLabel(std::string_view type);

// The agents offered as executors when a task is edited, and whether the
// executor is fixed (a local task stays on its agent).
struct editAgents {
  std::vector<views::AgentOption> Agents;
  bool Fixed = false;
};

// Where a delete returns to: next when it is "/ca" or a page under "/ca/"
// (no "?", "#", backslash or control character, no second slash right
// after "/ca/"), else "/certificates".
std::string deleteReturnPath(std::string_view next);

}  // namespace quorvane::web
