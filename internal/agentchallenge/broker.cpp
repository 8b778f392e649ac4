#include "agentchallenge/broker.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/duration.h"
#include "base/json_text.h"
#include "base/random.h"
#include "base/wake.h"

namespace quorvane::agentchallenge {

// The outcome slot of one job: filled at most once, by the agent's report.
struct Broker::outcome {
  base::Mutex mu;
  bool set QV_GUARDED_BY(mu) = false;
  std::optional<std::string> err QV_GUARDED_BY(mu);
  base::Notifier signal;

  // Fills the slot unless it is full; never blocks.
  void Set(std::optional<std::string> e) {
    {
      base::MutexLock lock(mu);
      if (set) return;
      set = true;
      err = std::move(e);
    }
    signal.Signal();
  }
  // The outcome if it arrived: nullopt while none did; inside, nullopt on success.
  std::optional<std::optional<std::string>> Peek() {
    base::MutexLock lock(mu);
    if (!set) return std::nullopt;
    return err;
  }
};

struct Broker::entry {
  Job job;
  std::string agentID;
  std::shared_ptr<outcome> done;
};

// The wake channel of one agent's waiting polls; closed once, when a job arrives.
struct Broker::gate {
  std::vector<base::Notifier*> waiters;
  void Close() {
    for (auto* n : waiters) n->Signal();
  }
};

// One waiting long poll; its registration on the request's context ends with it.
struct Broker::poll {
  std::uint64_t id = 0;
  Offer offer;
  base::DoneRegistration done;
};

namespace {

std::string_view Verb(std::string_view action) { return action == kPresent ? "place" : "remove"; }

}  // namespace

std::string EncodeJobs(const std::vector<Job>& jobs) {
  std::string out = "[";
  for (const auto& j : jobs) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    base::AppendJSONString(out, j.ID);
    out += ",\"action\":";
    base::AppendJSONString(out, j.Action);
    out += ",\"webroot\":";
    base::AppendJSONString(out, j.Webroot);
    out += ",\"token\":";
    base::AppendJSONString(out, j.Token);
    if (!j.KeyAuth.empty()) {
      out += ",\"key_auth\":";
      base::AppendJSONString(out, j.KeyAuth);
    }
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<Job>> DecodeJobs(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return Error("decode challenge jobs: not a JSON array");
  std::vector<Job> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return Error("decode challenge jobs: an element is no object");
    Job j;
    for (auto [field, key] : {std::pair{&j.ID, "id"}, std::pair{&j.Action, "action"}, std::pair{&j.Webroot, "webroot"},
                              std::pair{&j.Token, "token"}, std::pair{&j.KeyAuth, "key_auth"}}) {
      auto it = item.find(key);
      if (it == item.end()) continue;
      if (!it->is_string()) return Error(std::string("decode challenge jobs: \"") + key + "\" is no string");
      *field = it->get<std::string>();
    }
    out.push_back(std::move(j));
  }
  return out;
}

Result<std::string> newJobID() {
  QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(16));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

Result<void> Provider::Present(const base::Context& ctx, std::string_view, std::string_view token,
                               std::string_view key_auth) {
  return broker_->run(ctx, agent_id_,
                      {.ID = {}, .Action = std::string(kPresent), .Webroot = webroot_, .Token = std::string(token),
                       .KeyAuth = std::string(key_auth)});
}

Result<void> Provider::CleanUp(const base::Context& ctx, std::string_view, std::string_view token, std::string_view) {
  return broker_->run(ctx, agent_id_,
                      {.ID = {}, .Action = std::string(kCleanup), .Webroot = webroot_, .Token = std::string(token),
                       .KeyAuth = {}});
}

Broker::Broker(base::Duration timeout, const base::Clock& clock) : timeout_(timeout), clock_(clock) {}

Broker::~Broker() = default;

agentchallenge::Provider Broker::Provider(std::string agent_id, std::string webroot) {
  return agentchallenge::Provider(*this, std::move(agent_id), std::move(webroot));
}

void Broker::SetTimeoutHookForTest(std::function<void(const Job&)> hook) { timeout_hook_ = std::move(hook); }

int Broker::WaitingPollsForTest(std::string_view agent_id) {
  base::MutexLock lock(mu_);
  std::size_t n = 0;
  if (auto it = wake_.find(agent_id); it != wake_.end()) n += it->second->waiters.size();
  if (auto it = polls_.find(agent_id); it != polls_.end()) n += it->second.size();
  return static_cast<int>(n);
}

std::uint64_t Broker::Await(const base::Context& ctx, std::string_view agent_id, Offer offer) {
  auto p = std::make_shared<poll>();
  p->offer = std::move(offer);
  std::shared_ptr<poll> evicted;
  {
    base::MutexLock lock(mu_);
    p->id = ++lastPoll_;
    auto& list = polls_[std::string(agent_id)];
    list.push_back(p);
    pollAgents_.emplace(p->id, std::string(agent_id));
    if (list.size() > kMaxPollsPerAgent) {
      evicted = std::move(list.front());
      list.erase(list.begin());
      pollAgents_.erase(evicted->id);
    }
  }
  if (evicted) evicted->offer({});
  // Registered outside the lock: a context that ended already runs the
  // callback at once, and Cancel takes the lock.
  const std::uint64_t id = p->id;
  base::DoneRegistration reg = ctx.OnDone([this, id] { Cancel(id); });
  {
    base::MutexLock lock(mu_);
    // Still waiting: the poll keeps its registration; else it is dropped below.
    if (pollAgents_.contains(id)) std::swap(p->done, reg);
  }
  offerQueued(std::string(agent_id));
  return id;
}

void Broker::Cancel(std::uint64_t id) {
  std::shared_ptr<poll> gone;
  {
    base::MutexLock lock(mu_);
    auto a = pollAgents_.find(id);
    if (a == pollAgents_.end()) return;
    auto it = polls_.find(a->second);
    if (it != polls_.end()) {
      auto& list = it->second;
      auto pos = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->id == id; });
      if (pos != list.end()) {
        gone = std::move(*pos);
        list.erase(pos);
      }
      if (list.empty()) polls_.erase(it);
    }
    pollAgents_.erase(a);
  }
  // gone's registration ends here, outside the lock: ending it may wait for
  // a callback that itself waits for the lock.
}

void Broker::offerQueued(const std::string& agent_id) {
  while (true) {
    std::shared_ptr<poll> p;
    std::vector<Job> jobs;
    {
      base::MutexLock lock(mu_);
      auto q = queued_.find(agent_id);
      auto w = polls_.find(agent_id);
      if (q == queued_.end() || w == polls_.end()) return;
      p = std::move(w->second.front());
      w->second.erase(w->second.begin());
      if (w->second.empty()) polls_.erase(w);
      pollAgents_.erase(p->id);
      // Pending before the answer leaves, so a quick report finds its job.
      for (auto& e : q->second) {
        jobs.push_back(e.job);
        std::string id = e.job.ID;
        pending_.insert_or_assign(std::move(id), std::move(e));
      }
      queued_.erase(q);
    }
    if (p->offer(jobs)) return;
    p.reset();
    // Refused (the poll timed out or lost its client): back to the head of
    // the queue, in order, unless they timed out meanwhile.
    base::MutexLock lock(mu_);
    std::vector<entry> back;
    for (const auto& j : jobs) {
      auto it = pending_.find(j.ID);
      if (it == pending_.end()) continue;
      back.push_back(std::move(it->second));
      pending_.erase(it);
    }
    if (back.empty()) continue;
    auto& list = queued_[agent_id];
    list.insert(list.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  }
}

Result<void> Broker::run(const base::Context& ctx, const std::string& agent_id, Job job) {
  QV_ASSIGN_OR_RETURN(job.ID, newJobID());
  auto done = std::make_shared<outcome>();
  {
    base::MutexLock lock(mu_);
    queued_[agent_id].push_back(entry{job, agent_id, done});
    if (auto it = wake_.find(agent_id); it != wake_.end()) {
      it->second->Close();
      wake_.erase(it);
    }
  }
  offerQueued(agent_id);

  auto fail = [&](const std::optional<std::string>& err) -> Result<void> {
    if (err) return Error(*err);
    return Ok();
  };
  base::Time deadline = base::Plus(clock_.Now(), timeout_);
  auto reg = ctx.OnDone([done] { done->signal.Signal(); });
  while (true) {
    if (auto o = done->Peek()) return fail(*o);
    if (ctx.Done() || clock_.Now() >= deadline) break;
    // The agent takes its time: an order on a renewal fiber lets the others run.
    base::PauseUntil(done->signal, clock_, deadline);
  }

  if (timeout_hook_) timeout_hook_(job);
  {
    base::MutexLock lock(mu_);
    pending_.erase(job.ID);
    if (auto it = queued_.find(agent_id); it != queued_.end()) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const entry& e) { return e.job.ID == job.ID; }),
                 list.end());
      if (list.empty()) queued_.erase(it);
    }
  }
  // The agent may have reported after the timer fired and before the job was withdrawn.
  if (auto o = done->Peek()) return fail(*o);
  if (auto err = ctx.Err()) return *err;
  return Error("agent " + agent_id + " did not " + std::string(Verb(job.Action)) +
               " the http-01 challenge file within " + base::FormatDuration(timeout_) +
               ": is it running and up to date?");
}

std::vector<Job> Broker::Next(const base::Context& ctx, std::string_view agent_id) {
  base::Notifier woken;
  auto reg = ctx.OnDone([&woken] { woken.Signal(); });
  while (true) {
    std::shared_ptr<gate> g;
    {
      base::MutexLock lock(mu_);
      if (auto it = queued_.find(agent_id); it != queued_.end()) {
        std::vector<Job> jobs;
        for (auto& e : it->second) {
          jobs.push_back(e.job);
          std::string id = e.job.ID;
          pending_.insert_or_assign(std::move(id), std::move(e));
        }
        queued_.erase(it);
        return jobs;
      }
      auto [w, inserted] = wake_.try_emplace(std::string(agent_id));
      if (inserted) w->second = std::make_shared<gate>();
      g = w->second;
      g->waiters.push_back(&woken);
    }
    if (!ctx.Done()) woken.Wait();
    {
      base::MutexLock lock(mu_);
      std::erase(g->waiters, &woken);
      // The last poll to give up on an unclosed channel takes it away.
      if (g->waiters.empty()) {
        if (auto it = wake_.find(agent_id); it != wake_.end() && it->second == g) wake_.erase(it);
      }
    }
    if (ctx.Done()) return {};
  }
}

bool Broker::Complete(std::string_view agent_id, std::string_view job_id, std::string_view error_text) {
  std::shared_ptr<outcome> done;
  std::string action;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(job_id);
    if (it == pending_.end() || it->second.agentID != agent_id) return false;
    done = it->second.done;
    action = it->second.job.Action;
    pending_.erase(it);
  }
  std::optional<std::string> err;
  if (!error_text.empty()) {
    err = "agent " + std::string(agent_id) + " could not " + std::string(Verb(action)) +
          " the http-01 challenge file: " + std::string(error_text);
  }
  done->Set(std::move(err));
  return true;
}

std::unique_ptr<Broker> NewBroker(base::Duration timeout, const base::Clock& clock) {
  return std::make_unique<Broker>(timeout, clock);
}

}  // namespace quorvane::agentchallenge
