#pragma once

// The view models of the certificate pages as the handlers build them from
// the store: certificate rows, task rows with their executors and stagger
// holds, the labels of deployment types, and the return path of a delete.
// Shared by the .cpp files of package web and its tests only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "store/certificate.h"
#include "store/deployment_task_repo.h"
#include "web/certs/certdata_internal.h"
#include "web/certs/certpages.h"
#include "web/views/certs.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"

namespace quorvane::web {

// The memory the certificate list's data works in: the rows' array, the
// tasks as read, their texts side by side in one buffer, the rows by ID and
// the tasks' order by row. Kept by the pages between reads (see
// listScratchPool), so a request reuses the pages a former one faulted in.
struct listedText {
  std::size_t Offset = 0;
  std::size_t Size = 0;
};
struct listedTask {
  std::uint32_t Row = 0;  // its certificate's row
  std::int64_t SortOrder = 0;
  bool OnServer = false;
  listedText ID, Type, AgentID, CreatedAt, LastDeployError, LastDeployErrorMsg;
  base::Time LastDeployAt, NextRetryAt, ClaimedAt;
};
// The rows' IDs by their hash, for finding the row of each task read: an
// open-addressing table, at most half full, over a compact copy of the IDs,
// so a look-up touches no row.
class rowIndex {
 public:
  void Build(const std::vector<views::CertRow>& rows);
  // The index of the row with this ID; nullopt when none has it.
  std::optional<std::uint32_t> Find(std::string_view id) const;
  void Clear();

 private:
  std::string_view idOf(std::uint32_t row) const;

  // Each slot 0 for none, else the row's index + 1 in the low half and
  // the high half of its ID's hash above.
  std::vector<std::uint64_t> slots_;
  std::string ids_;
  std::vector<std::uint32_t> ends_;  // where each row's ID ends in ids_
};

// Tasks is in the order the table handed them out.
struct taskListScratch {
  // Holds no rows between reads, only its capacity.
  std::vector<views::CertRow> Rows;
  std::vector<listedTask> Tasks;
  std::string Texts;
  rowIndex RowsByID;
  // The tasks' indexes row by row; RunEnds[i] is where row i's end.
  std::vector<std::uint32_t> Order;
  std::vector<std::uint32_t> RunEnds;

  listedText Keep(std::string_view text) {
    listedText at{.Offset = Texts.size(), .Size = text.size()};
    Texts.append(text);
    return at;
  }
  std::string_view View(listedText at) const { return std::string_view(Texts).substr(at.Offset, at.Size); }
  void Clear() {
    Rows.clear();
    Tasks.clear();
    Texts.clear();
    RowsByID.Clear();
    Order.clear();
    RunEnds.clear();
  }
};

class listScratchPool;

// Gives a taken scratch back to its pool when the lease ends.
struct scratchReturn {
  listScratchPool* Pool = nullptr;
  void operator()(taskListScratch* scratch) const;
};
using scratchLease = std::unique_ptr<taskListScratch, scratchReturn>;

// One scratch kept for the next read; a read that finds it taken makes its
// own. One that grew past the limits is dropped instead of kept, so a page
// of a huge list does not pin its memory. Thread-safe.
class listScratchPool {
 public:
  static constexpr std::size_t kMaxKeptRows = 1 << 15;
  static constexpr std::size_t kMaxKeptTasks = 1 << 18;
  static constexpr std::size_t kMaxKeptTexts = std::size_t{32} << 20;

  // The kept scratch, or a new one; it comes back when the lease ends.
  scratchLease Take();

 private:
  friend struct scratchReturn;
  void Give(std::unique_ptr<taskListScratch> scratch);

  base::Mutex mu_;
  std::unique_ptr<taskListScratch> spare_ QV_GUARDED_BY(mu_);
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
// The same over the agent IDs of the tasks (empty for none); sorts ids.
std::int64_t distinctAgentIDs(std::vector<std::string_view>& ids);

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
