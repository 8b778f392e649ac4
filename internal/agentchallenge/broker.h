#pragma once

// Hands HTTP-01 challenges to agents: each Present and CleanUp of an order
// becomes a job for one agent, fetched by the agent's long poll (Next) and
// finished by the agent's report (Complete) or a time-out.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/http_solver.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::agentchallenge {

// One job of the agent protocol.
struct Job {
  std::string ID;       // 32 lower-case hexadecimal characters
  std::string Action;   // "present" or "cleanup"
  std::string Webroot;  // the web root on the agent's host
  std::string Token;    // the file name
  std::string KeyAuth;  // the file content; "present" only
  bool operator==(const Job&) const = default;
};

inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kCleanup = "cleanup";

// The JSON array of jobs with the keys id, action, webroot, token and
// key_auth, the last left out when empty.
std::string EncodeJobs(const std::vector<Job>& jobs);
// The jobs of such an array; fails on anything else.
Result<std::vector<Job>> DecodeJobs(std::string_view json);

class Broker;

// The HTTP-01 solver for one agent and one web root on its host. Present
// and CleanUp block until the agent has reported, the broker's time-out
// passes or ctx ends.
class Provider final : public acme::HTTPSolver {
 public:
  Provider(Broker& broker, std::string agent_id, std::string webroot)
      : broker_(&broker), agent_id_(std::move(agent_id)), webroot_(std::move(webroot)) {}

  // The domain is not used.
  Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;
  Result<void> CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;

 private:
  Broker* broker_;
  std::string agent_id_;
  std::string webroot_;
};

// Polls of one agent that may wait at once.
inline constexpr std::size_t kMaxPollsPerAgent = 8;

// Thread-safe. Nothing is persisted: jobs die with the process.
class Broker {
 public:
  // timeout bounds a job from queueing to the agent's report; waits run on clock.
  explicit Broker(base::Duration timeout, const base::Clock& clock = base::RealClock::Get());
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A solver bound to this broker, the agent and the web root.
  agentchallenge::Provider Provider(std::string agent_id, std::string webroot);

  // The agent's jobs in queue order, marked as fetched. Waits until there
  // is at least one or ctx ends (then the list is empty); the caller bounds
  // the wait through ctx. Several polls of one agent may wait at once.
  std::vector<Job> Next(const base::Context& ctx, std::string_view agent_id);

  // A long poll that waits without a thread. Offer hands the agent's queued
  // jobs to the poll and says whether its answer was accepted; it runs on
  // the thread that queued a job (or in Await), never under the broker's
  // lock, and should not block. Jobs count as fetched only when accepted;
  // refused ones go back to the head of the queue for the next poll.
  using Offer = std::function<bool(const std::vector<Job>& jobs)>;

  // Registers a poll for the agent: jobs queued already are offered before
  // Await returns; otherwise the poll waits, behind the agent's earlier
  // polls, until a job is queued, Cancel is called or ctx ends. Each poll
  // gets at most one offer. Of more than kMaxPollsPerAgent polls of one
  // agent, the oldest is offered an empty list and let go. Returns the
  // poll's number for Cancel.
  std::uint64_t Await(const base::Context& ctx, std::string_view agent_id, Offer offer);
  // Ends the poll's wait unless it ended already; never blocks.
  void Cancel(std::uint64_t poll);

  // The agent's outcome of a fetched job (error_text empty on success).
  // False, and nothing changes, when the job is unknown, finished, timed
  // out or another agent's.
  bool Complete(std::string_view agent_id, std::string_view job_id, std::string_view error_text);

  // Called after a job's time-out passed and before it is withdrawn.
  void SetTimeoutHookForTest(std::function<void(const Job&)> hook);
  // The agent's polls that wait for a job now.
  int WaitingPollsForTest(std::string_view agent_id);

 private:
  friend class agentchallenge::Provider;
  struct outcome;
  struct entry;
  struct gate;
  struct poll;

  // Offers the agent's queued jobs to its first waiting poll until one accepts.
  void offerQueued(const std::string& agent_id);

  // Queues one job for the agent and waits for its outcome.
  Result<void> run(const base::Context& ctx, const std::string& agent_id, Job job);

  const base::Duration timeout_;
  const base::Clock& clock_;
  std::function<void(const Job&)> timeout_hook_;

  base::Mutex mu_;
  std::map<std::string, std::vector<entry>, std::less<>> queued_ QV_GUARDED_BY(mu_);
  std::map<std::string, entry, std::less<>> pending_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<gate>, std::less<>> wake_ QV_GUARDED_BY(mu_);
  // Waiting polls of each agent, oldest first.
  std::map<std::string, std::vector<std::shared_ptr<poll>>, std::less<>> polls_ QV_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::string> pollAgents_ QV_GUARDED_BY(mu_);
  std::uint64_t lastPoll_ QV_GUARDED_BY(mu_) = 0;
};

// A broker with the given job time-out (the server uses 120 seconds).
std::unique_ptr<Broker> NewBroker(base::Duration timeout, const base::Clock& clock = base::RealClock::Get());

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> newJobID();

}  // namespace quorvane::agentchallenge
