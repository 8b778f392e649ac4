#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"
#include "store/sealer.h"

namespace quorvane::store {

// One place a certificate is delivered to, run by one agent or by the server.
struct DeploymentTask {
  std::string ID;
  std::string CertificateID;
  std::string Type;
  // The target's options as a JSON object; plain here, sealed in the table.
  std::string Config;
  std::string AgentID;
  bool OnServer = false;
  std::int64_t SortOrder = 0;
  base::Time CreatedAt;
  base::Time LastDeployAt;
  // The certificate expiry the task last delivered, or gave up on.
  base::Time LastDeployedNotAfter;
  std::string LastDeployError;
  std::string LastDeployErrorMsg;
  std::int64_t DeployFailures = 0;
  base::Time NextRetryAt;
  base::Time ClaimedAt;
};

// What a list of every task shows of one: views into the row being read,
// valid only while the visit that is handed it runs. CreatedAt is the
// stored text, which orders a certificate's tasks of equal SortOrder as
// the ordered lists do.
struct ShownTask {
  std::string_view ID;
  std::string_view CertificateID;
  std::string_view Type;
  std::string_view AgentID;
  bool OnServer = false;
  std::int64_t SortOrder = 0;
  std::string_view CreatedAt;
  base::Time LastDeployAt;
  std::string_view LastDeployError;
  std::string_view LastDeployErrorMsg;
  base::Time NextRetryAt;
  base::Time ClaimedAt;
};

// A due task with what it delivers, as one read gives them.
struct TaskDelivery {
  DeploymentTask Task;
  std::string CommonName;
  std::string CertificatePEM;
  std::string ChainPEM;
  // Encrypted with the secret cipher, as stored.
  std::string PrivateKeyEnc;
  // The certificate's Material::Rev.
  std::int64_t MaterialRev = 0;
};

// How failed deployments are retried.
struct RetryPolicy {
  // The delay after the first failure; zero or less turns retries off.
  base::Duration Interval{0};
  // The longest delay; below Interval counts as Interval.
  base::Duration MaxInterval{0};
  // Retries after a first failure before giving up on the expiry; 0: no limit.
  std::int64_t Retries = 0;

  // The delay after the n-th failure in a row (n >= 1): Interval doubled per
  // further failure, at most the cap. nullopt: no retry.
  std::optional<base::Duration> Delay(std::int64_t n) const;
};

// The tasks of one agent, and how many of them carry a last error.
struct AgentDeployCount {
  std::int64_t Total = 0;
  std::int64_t Failed = 0;
};

// Deployment tasks with the due rule, the result rule and the staggered
// claim. Stateless over the shared DB; safe from any thread.
class DeploymentTaskRepo {
 public:
  explicit DeploymentTaskRepo(DB& db) : db_(db) {}

  DeploymentTaskRepo& WithSealer(const Sealer* sealer) {
    sealer_ = sealer;
    return *this;
  }
  DeploymentTaskRepo& WithRetry(RetryPolicy policy) {
    policy_ = policy;
    return *this;
  }
  DeploymentTaskRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts the task, filling ID (when empty), CreatedAt and Config ("{}"
  // when empty) in the caller's record. Unknown certificate or agent IDs
  // fail with the foreign-key error and write nothing.
  Result<void> Create(const base::Context& ctx, DeploymentTask& task) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Create(Tx& tx, DeploymentTask& task) const;
  // nullopt when no task has this ID.
  Result<std::optional<DeploymentTask>> Get(const base::Context& ctx, std::string_view id) const;
  Result<std::vector<DeploymentTask>> ListByCertificate(const base::Context& ctx, std::string_view cert_id) const;
  // Every task the agent runs, due or not.
  Result<std::vector<DeploymentTask>> ListAssignedToAgent(const base::Context& ctx, std::string_view agent_id) const;
  // The tasks table's change counter: it moves on with every write of a
  // row, so a value read again means no task changed since.
  Result<std::int64_t> ChangeCount(const base::Context& ctx) const;
  // ListAssignedToAgent of every agent that has tasks, by agent ID, in one statement.
  Result<std::map<std::string, std::vector<DeploymentTask>>> ListAssignedToAgents(const base::Context& ctx) const;
  // The agent's due tasks: the certificate has an expiry the task has not
  // delivered or given up on, and no retry delay is pending.
  Result<std::vector<DeploymentTask>> ListByAgent(const base::Context& ctx, std::string_view agent_id) const;
  // ListByAgent with each task's certificate name and material, in one
  // statement: what the agent's poll hands out.
  Result<std::vector<TaskDelivery>> ListByAgentWithMaterial(const base::Context& ctx,
                                                            std::string_view agent_id) const;
  // The due tasks the server runs itself.
  Result<std::vector<DeploymentTask>> ListPendingServer(const base::Context& ctx) const;
  Result<std::vector<DeploymentTask>> List(const base::Context& ctx) const;
  // The rows of List without their configuration: Config stays empty and
  // nothing is unsealed, so lists that show only the run state need no key
  // and pay for no decryption.
  Result<std::vector<DeploymentTask>> ListWithoutConfig(const base::Context& ctx) const;
  // Hands every task to visit as the table holds them (in no promised
  // order), with only what the certificate list shows and nothing
  // unsealed; a failing visit ends the read with its error. The connection
  // is held for the whole read: visit must not use the store.
  using ShownVisit = std::function<Result<void>(const ShownTask&)>;
  Result<void> EachShown(const base::Context& ctx, const ShownVisit& visit) const;
  // How many tasks ended their last deployment with an error; one query, nothing unsealed.
  Result<std::int64_t> CountFailed(const base::Context& ctx) const;
  // Whether the certificate has tasks and every one delivered its current
  // expiry and material and ended without an error. The material counts:
  // a renewal within the same second keeps the expiry.
  Result<bool> DeliveredCurrent(const base::Context& ctx, std::string_view cert_id) const;
  // The certificate's stored PEM when DeliveredCurrent holds, read with it
  // in one statement; nullopt otherwise.
  Result<std::optional<std::string>> DeliveredCertificate(const base::Context& ctx, std::string_view cert_id) const;
  // The same within the caller's transaction on this repository's database.
  Result<std::optional<std::string>> DeliveredCertificate(Tx& tx, std::string_view cert_id) const;

  // Records a run: an empty error_text is a success that stores the delivered
  // expiry and material; a failure counts up and schedules the retry of the
  // policy, or gives up on that material. material_rev is the certificate's
  // Material::Rev the run deployed; without it the current one counts. One
  // statement each, so concurrent results for one task never lose a count.
  // An unknown task ID is no error. also, when set, runs in the same
  // transaction after the result: both are stored or neither.
  using Also = std::function<Result<void>(Tx& tx)>;
  Result<void> RecordDeployResult(const base::Context& ctx, std::string_view id, base::Time not_after,
                                  std::string_view error_text, std::string_view error_msg,
                                  std::optional<std::int64_t> material_rev = std::nullopt,
                                  const Also& also = nullptr) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> RecordDeployResult(Tx& tx, std::string_view id, base::Time not_after, std::string_view error_text,
                                  std::string_view error_msg, std::optional<std::int64_t> material_rev) const;
  // Hands the task out unless a sibling (same certificate and type) was
  // handed out or finished less than gap before now.
  Result<bool> ClaimStaggered(const base::Context& ctx, const DeploymentTask& task, base::Duration gap,
                              base::Time now) const;

  // Writes type, config, agent and server flag and resets the run state.
  Result<void> Update(const base::Context& ctx, DeploymentTask& task) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Update(Tx& tx, DeploymentTask& task) const;
  Result<void> Redeploy(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Redeploy(Tx& tx, std::string_view id) const;
  Result<void> RedeployCertificate(const base::Context& ctx, std::string_view cert_id) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> RedeployCertificate(Tx& tx, std::string_view cert_id) const;
  Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Delete(Tx& tx, std::string_view id) const;

  // Per agent: its tasks and the failed ones among them.
  Result<std::map<std::string, AgentDeployCount>> CountByAgent(const base::Context& ctx) const;
  // Per certificate: how many distinct agents deploy it.
  Result<std::map<std::string, std::int64_t>> AgentCountByCertificate(const base::Context& ctx) const;

 private:
  template <class... Args>
  Result<std::vector<DeploymentTask>> list(const base::Context& ctx, std::string_view phrase, std::string_view sql,
                                           const Args&... args) const;
  Result<DeploymentTask> scan(const Stmt& row) const;

  DB& db_;
  const Sealer* sealer_ = nullptr;
  RetryPolicy policy_;
  const base::Clock* clock_ = &base::RealClock::Get();
};

}  // namespace quorvane::store
